/*++
Module: DeviceSet.cpp
    Enumeration and handshake, selection, the control-message transport and
    the members both clients share; the rate-change announcements.

    Every member builds its ControlMessage on the stack, zero-filled, and
    sends it synchronously: the control driver answers IOCTL_CONTROL_MESSAGE
    at once, so no overlapped structure is needed even on the overlapped
    handles (those are overlapped so that notification requests can wait on
    them meanwhile). A reply field is read from the record whether or not the
    call succeeded; a failed request returns no data, so it then reads as the
    zero it was sent with.
--*/
#include "DeviceSet.h"

#include "Win32Handles.h"

#include <cfgmgr32.h>

#include <cstdio>
#include <cstring>

namespace kolvivu::client {
namespace {

ControlMessage blankMessage(uint32_t group, uint32_t command)
{
    ControlMessage m;
    std::memset(&m, 0, sizeof m);
    m.group = group;
    m.command = command;
    return m;
}

}  // namespace

DeviceSet::DeviceSet() : m_count(0), m_current(0) { m_handles.fill(INVALID_HANDLE_VALUE); }

DeviceSet::~DeviceSet() = default;

int32_t DeviceSet::open(const GUID* interfaceClass)
{
    if (m_count > 0) return m_count;
    return enumerate(interfaceClass != nullptr ? *interfaceClass : GUID_DEVINTERFACE_CONTROL);
}

int32_t DeviceSet::enumerate(const GUID& interfaceClass)
{
    m_count = 0;
    m_current = 0;
    InfoList info(SetupDiGetClassDevsA(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!info.valid()) return 0;

    SP_DEVICE_INTERFACE_DATA data;
    std::memset(&data, 0, sizeof data);
    data.cbSize = sizeof data;
    for (DWORD member = 0;
         m_count < MAX_DEVICES && SetupDiEnumDeviceInterfaces(info.get(), nullptr, &interfaceClass, member, &data);
         ++member) {
        DWORD detailBytes = 0;
        SetupDiGetDeviceInterfaceDetailA(info.get(), &data, nullptr, 0, &detailBytes, nullptr);
        // A size that cannot hold the record's own header is a failed fetch.
        if (detailBytes < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) break;
        LocalBlock<SP_DEVICE_INTERFACE_DETAIL_DATA_A> detail(
            static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(LocalAlloc(LPTR, detailBytes)));
        if (!detail) break;
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!SetupDiGetDeviceInterfaceDetailA(info.get(), &data, detail.get(), detailBytes, nullptr, nullptr)) break;
        FileHandle handle(CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                                      nullptr));
        // A handle that fails the handshake is closed here and its slot stays
        // empty: a slot never keeps a closed handle, whose value the process
        // may hand to another object.
        if (handle.valid() && identify(handle.get())) {
            m_handles[m_count] = handle.release();
            ++m_count;
            ++m_current;
        }
    }
    // The index now stands past the set: callers select before their first
    // request, and a request sent before that is refused, not misdirected.
    return m_count;
}

bool DeviceSet::identify(HANDLE handle)
{
    ControlMessage m = blankMessage(CONTROL_GROUP_DEVICE, DEVICE_IDENTIFY);
    m.flag = IDENTIFY_REQUEST_0;
    m.identify1 = IDENTIFY_REQUEST_1;
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(handle, IOCTL_CONTROL_MESSAGE, &m, sizeof m, &m, sizeof m, &returned, nullptr);
    return ok && m.flag == IDENTIFY_ANSWER_0 && m.identify1 == IDENTIFY_ANSWER_1;
}

void DeviceSet::select(int32_t device)
{
    if (m_count == 0) return;
    m_current = device >= 0 && device < m_count ? m_count - 1 - device : m_count - 1;
}

void DeviceSet::closeAll()
{
    for (int32_t slot = MAX_DEVICES - 1; slot >= 0; --slot) {
        if (m_handles[slot] != INVALID_HANDLE_VALUE) CloseHandle(m_handles[slot]);
        m_handles[slot] = INVALID_HANDLE_VALUE;
    }
    m_count = 0;
    m_current = 0;
}

HANDLE DeviceSet::slotHandle(int32_t slot) const
{
    return slot >= 0 && slot < m_count ? m_handles[slot] : INVALID_HANDLE_VALUE;
}

HANDLE DeviceSet::deviceHandle(int32_t device) const
{
    return device >= 0 && device < m_count ? m_handles[m_count - 1 - device] : INVALID_HANDLE_VALUE;
}

bool DeviceSet::send(ControlMessage* message)
{
    if (!currentHeld()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    DWORD returned = 0;
    return DeviceIoControl(m_handles[m_current], IOCTL_CONTROL_MESSAGE, message, sizeof *message, message,
                           sizeof *message, &returned, nullptr) != FALSE;
}

bool DeviceSet::getSettings(SettingsBlock* block)
{
    ControlMessage m = blankMessage(CONTROL_GROUP_PANEL, PANEL_GET_SETTINGS);
    m.settingsAddress = toWireAddress(block);
    return send(&m);
}

uint32_t DeviceSet::getBufferFrames()
{
    ControlMessage m = blankMessage(CONTROL_GROUP_PANEL, PANEL_GET_BUFFER_FRAMES);
    send(&m);
    return m.bufferFrames;
}

bool DeviceSet::setBufferFrames(uint32_t frames, uint32_t refuseIfBusy)
{
    ControlMessage m = blankMessage(CONTROL_GROUP_PANEL, PANEL_SET_BUFFER_FRAMES);
    m.bufferFrames = frames;
    m.refuseIfBusy = refuseIfBusy;
    return send(&m);
}

void DeviceSet::setSettings(const SettingsBlock& record)
{
    LocalBlock<SettingsBlock> copy(static_cast<SettingsBlock*>(LocalAlloc(LMEM_FIXED, sizeof(SettingsBlock))));
    if (!copy) return;
    std::memcpy(copy.get(), &record, sizeof record);
    ControlMessage m = blankMessage(CONTROL_GROUP_PANEL, PANEL_SET_SETTINGS);
    m.settingsAddress = toWireAddress(copy.get());
    send(&m);
}

void DeviceSet::mapStatusBlock(uint32_t flag, uint64_t* mappingHandle, uint64_t* address)
{
    ControlMessage m = blankMessage(CONTROL_GROUP_PANEL, PANEL_MAP_STATUS_BLOCK);
    m.flag = flag;
    m.statusBlockAddress = address != nullptr ? *address : 0;
    m.mappingHandle = mappingHandle != nullptr ? *mappingHandle : 0;
    if (!currentHeld()) return;
    const bool ok = send(&m);
    // The driver removes the old mapping before it makes a new one: a reply
    // of 0 (or a failed request) means nothing is mapped any more.
    if (address != nullptr) *address = ok ? m.statusBlockAddress : 0;
    if (mappingHandle != nullptr) *mappingHandle = ok ? m.mappingHandle : 0;
}

// ---------------------------------------------------------------------------
// Rate-change announcements to the audio driver's private interface.
// ---------------------------------------------------------------------------
namespace {

uint32_t announce(uint32_t command, uint32_t newRate, uint32_t oldRate, bool reportOpenFailure)
{
    GUID guid = GUID_DEVINTERFACE_WAVERT_PRIVATE;
    LocalBlock<char> list;
    ULONG length = 0;
    if (CM_Get_Device_Interface_List_Size_ExA(&length, &guid, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT, nullptr) ==
        CR_SUCCESS) {
        list.reset(static_cast<char*>(LocalAlloc(LPTR, length)));
        if (list && CM_Get_Device_Interface_List_ExA(&guid, nullptr, list.get(), length,
                                                     CM_GET_DEVICE_INTERFACE_LIST_PRESENT, nullptr) != CR_SUCCESS) {
            list.reset();
        }
    }
    // No list, or an empty one, names no interface: the open fails as for a
    // missing file.
    FileHandle handle(CreateFileA(list ? list.get() : "", GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!handle.valid()) {
        if (reportOpenFailure) {
            std::printf("Failed to open device. Error %d\n", (int)GetLastError());
            std::fflush(stdout);
        }
        return 0;
    }
    ControlMessage m = blankMessage(CONTROL_GROUP_DEVICE, command);
    m.newRate = newRate;
    m.oldRate = oldRate;
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(handle.get(), IOCTL_CONTROL_NOTIFY, &m, sizeof m, &m, sizeof m, &returned, nullptr);
    return ok ? m.flag : 0;
}

}  // namespace

uint32_t announceRateChange(uint32_t oldRate, uint32_t newRate)
{
    return announce(DEVICE_RATE_CHANGE_BEGIN, newRate, oldRate, false);
}

uint32_t confirmRateChange(uint32_t newRate) { return announce(DEVICE_RATE_CHANGE_END, newRate, 0, true); }

}  // namespace kolvivu::client
