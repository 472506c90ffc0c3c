// User-mode access to the control driver for the end-to-end tests: finds the
// interface through SetupAPI, opens it and sends ControlMessages with
// DeviceIoControl, as a client program would.
#pragma once

#include <windows.h>
#include <setupapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "ControlProtocol.h"

namespace kolvivu::test {

// Paths of the enabled control interfaces.
inline std::vector<std::string> controlInterfacePaths()
{
    std::vector<std::string> paths;
    HDEVINFO set =
        SetupDiGetClassDevsA(&GUID_DEVINTERFACE_CONTROL, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return paths;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_CONTROL, i, &data); ++i) {
        DWORD needed = 0;
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr);
        std::vector<char> buffer(needed);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, needed, nullptr, nullptr)) {
            paths.emplace_back(detail->DevicePath);
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

inline ControlMessage message(uint32_t group, uint32_t command)
{
    ControlMessage m;
    std::memset(&m, 0, sizeof m);
    m.group = group;
    m.command = command;
    return m;
}

struct Reply {
    bool ok;
    DWORD error;       // GetLastError after a failure, 0 after success
    DWORD returned;    // bytes returned
    ControlMessage m;  // the output buffer
};

// One handle on the control interface, opened for overlapped I/O so that
// pended notification requests never block the test thread.
class ControlClient {
public:
    ControlClient() = default;
    explicit ControlClient(const std::string& path) { open(path); }
    ~ControlClient() { close(); }
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    bool open(const std::string& path)
    {
        close();
        m_handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        if (m_handle == INVALID_HANDLE_VALUE) return false;
        m_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        return true;
    }
    void close()
    {
        if (m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
        if (m_event) CloseHandle(m_event);
        m_handle = INVALID_HANDLE_VALUE;
        m_event = nullptr;
    }
    HANDLE handle() const { return m_handle; }

    // Any code and lengths; the output buffer starts filled with 0xEE, so a
    // request that returns no data leaves it so. A buffer of up to one
    // message lies on this thread's stack, which the machine knows to be
    // mapped without trying its pages (a heap buffer costs two such tries per
    // request); a larger one on the heap.
    Reply raw(ULONG code, const void* in, DWORD inBytes, DWORD outBytes)
    {
        alignas(ControlMessage) unsigned char local[sizeof(ControlMessage)];
        std::vector<unsigned char> large;
        unsigned char* out = local;
        if (outBytes > sizeof local) {
            large.resize(outBytes);
            out = large.data();
        }
        std::memset(out, 0xEE, outBytes > sizeof local ? outBytes : sizeof local);
        OVERLAPPED ov{};
        // The low bit keeps this request off a completion port the handle
        // may be bound to: only the pended waits are meant to arrive there.
        ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(m_event) | 1);
        ResetEvent(m_event);
        DWORD returned = 0;
        BOOL ok = DeviceIoControl(m_handle, code, const_cast<void*>(in), inBytes, out, outBytes, &returned, &ov);
        DWORD error = ok ? 0 : GetLastError();
        if (!ok && error == ERROR_IO_PENDING) {
            ok = GetOverlappedResult(m_handle, &ov, &returned, TRUE);
            error = ok ? 0 : GetLastError();
        }
        Reply r{ok != FALSE, error, returned, {}};
        std::memcpy(&r.m, out, sizeof r.m);
        return r;
    }

    Reply send(const ControlMessage& m) { return raw(IOCTL_CONTROL_MESSAGE, &m, sizeof m, sizeof m); }

    // Submits an overlapped IOCTL_CONTROL_NOTIFY with the block's message as
    // input and output; returns GetLastError (ERROR_IO_PENDING while it waits).
    DWORD submitNotify(OVERLAPPED* ov, ControlMessage* m)
    {
        DWORD returned = 0;
        BOOL ok = DeviceIoControl(m_handle, IOCTL_CONTROL_NOTIFY, m, sizeof *m, m, sizeof *m, &returned, ov);
        return ok ? 0 : GetLastError();
    }

private:
    HANDLE m_handle = INVALID_HANDLE_VALUE;
    HANDLE m_event = nullptr;
};

// A pended notification request: the overlapped structure followed by the
// message it carries in and out.
struct NotifyBlock {
    OVERLAPPED overlapped;
    ControlMessage message;
};

}  // namespace kolvivu::test
