/*++
Module: Win32Handles.h
    Owners for the Win32 resources the library holds only for the length of
    one call: a file handle, a LocalAlloc block and a device information set.
    Each closes or frees what it holds when it goes; none can be copied.
--*/
#pragma once

#include <windows.h>
#include <setupapi.h>

#include <memory>

namespace kolvivu::client {

struct CloseFile {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
struct FreeLocal {
    void operator()(void* memory) const { LocalFree(memory); }
};
struct DestroyInfoList {
    void operator()(void* set) const { SetupDiDestroyDeviceInfoList(set); }
};

// A file handle; INVALID_HANDLE_VALUE is held as empty.
class FileHandle {
public:
    explicit FileHandle(HANDLE handle) : m_handle(handle != INVALID_HANDLE_VALUE ? handle : nullptr) {}
    bool valid() const { return m_handle != nullptr; }
    HANDLE get() const { return m_handle.get(); }
    // Hands the handle to a new owner.
    HANDLE release() { return m_handle.release(); }

private:
    std::unique_ptr<void, CloseFile> m_handle;
};

template <class T>
using LocalBlock = std::unique_ptr<T, FreeLocal>;

// A device information set; INVALID_HANDLE_VALUE is held as empty.
class InfoList {
public:
    explicit InfoList(HDEVINFO set) : m_set(set != INVALID_HANDLE_VALUE ? set : nullptr) {}
    bool valid() const { return m_set != nullptr; }
    HDEVINFO get() const { return m_set.get(); }

private:
    std::unique_ptr<void, DestroyInfoList> m_set;
};

}  // namespace kolvivu::client
