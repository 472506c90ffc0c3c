/*++
Module: setupapi.cpp (simulated platform, user mode)
    Device-interface enumeration for user mode: setup API interface sets and
    the configuration manager's interface lists, both read from the Plug and
    Play manager's interface table.
--*/
#include <cfgmgr32.h>
#include <setupapi.h>

#include <sim/enumeration.h>
#include <sim/pnp.h>

#include <atomic>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Tag stored in every InterfaceSet; asSet accepts a handle only while the pointed-to set still
// carries this value.
constexpr uint32_t kSetMagic = 0x53444931;  // "SDI1"

// The object behind an HDEVINFO from SetupDiGetClassDevsA: a vector of interface records filled
// once at creation and read by the enumerate, detail and destroy calls.
struct InterfaceSet {
    uint32_t magic = kSetMagic;
    std::vector<sim::pnp::InterfaceInfo> members;
};

// Turns a handle back into its set, or nullptr for null, INVALID_HANDLE_VALUE or a pointer whose
// first field is not the tag; it reads that field, so the handle must point at readable memory.
InterfaceSet* asSet(HDEVINFO handle)
{
    auto* set = static_cast<InterfaceSet*>(handle);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && set->magic == kSetMagic ? set : nullptr;
}

// Records error as the thread's last error and returns FALSE, so each failing path ends in a
// single return statement.
BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// Interfaces of the class guid for the configuration manager calls; without
// CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES the second argument of deviceInterfaces is true, as
// DIGCF_PRESENT makes it in SetupDiGetClassDevsA.
std::vector<sim::pnp::InterfaceInfo> listFor(const GUID* guid, DEVINSTID_A device, ULONG flags)
{
    auto all = sim::pnp::deviceInterfaces(guid, (flags & CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) == 0);
    if (device == nullptr) {
        return all;
    }
    // Restrict to one device instance: its path, '\' written as '#', starts the link.
    std::string prefix = device;
    // Both sides are upper-cased, so the match ignores case; for example "root\dev\0000" becomes
    // "ROOT#DEV#0000".
    for (char& c : prefix) {
        c = c == '\\' ? '#' : (char)std::toupper((unsigned char)c);
    }
    std::vector<sim::pnp::InterfaceInfo> out;
    for (const auto& info : all) {
        // The first four characters of the link are skipped, so the comparison starts where the
        // instance path does; each link must be at least that long.
        std::string body = info.path.substr(4);
        for (char& c : body) {
            c = (char)std::toupper((unsigned char)c);
        }
        // The prefix must be followed by '#', so instance "ROOT#DEV#0" does not match a link for
        // "ROOT#DEV#00".
        if (body.compare(0, prefix.size(), prefix) == 0 && body.size() > prefix.size() && body[prefix.size()] == '#') {
            out.push_back(info);
        }
    }
    return out;
}

// Member index whose next detail request fails once; NO_DETAIL_FAULT means nothing is armed. It is
// atomic, so one thread can set it while another reads it.
std::atomic<uint32_t> g_failDetailAt{sim::NO_DETAIL_FAULT};

}  // namespace

// memberIndex is a position in the set's full member list (Reserved minus one), not the
// class-filtered enumeration index.
void sim::failInterfaceDetail(uint32_t memberIndex) { g_failDetailAt.store(memberIndex); }

extern "C" {

HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent, DWORD Flags)
{
    (void)Enumerator;
    (void)hwndParent;
    // Only interface sets are built: the call fails without DIGCF_DEVICEINTERFACE, or with no
    // class and no DIGCF_ALLCLASSES.
    if ((Flags & DIGCF_DEVICEINTERFACE) == 0 || (ClassGuid == nullptr && (Flags & DIGCF_ALLCLASSES) == 0)) {
        fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto* set = new InterfaceSet();
    // With DIGCF_ALLCLASSES every class is taken and ClassGuid is ignored.
    set->members =
        sim::pnp::deviceInterfaces((Flags & DIGCF_ALLCLASSES) ? nullptr : ClassGuid, (Flags & DIGCF_PRESENT) != 0);
    return set;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData)
{
    (void)DeviceInfoData;
    InterfaceSet* set = asSet(DeviceInfoSet);
    if (set == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (DeviceInterfaceData == nullptr || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        return fail(ERROR_INVALID_USER_BUFFER);
    }
    // seen counts only members that pass the class filter, so MemberIndex is a position in the
    // filtered list; with members A, B, A and filter A, index 1 returns the third member.
    DWORD seen = 0;
    for (size_t i = 0; i < set->members.size(); ++i) {
        const auto& member = set->members[i];
        if (InterfaceClassGuid != nullptr && !(member.interfaceClass == *InterfaceClassGuid)) {
            continue;
        }
        if (seen++ == MemberIndex) {
            DeviceInterfaceData->InterfaceClassGuid = member.interfaceClass;
            DeviceInterfaceData->Flags = member.enabled ? SPINT_ACTIVE : 0;
            // Reserved holds the position plus one in the full list; zero is left to mean never
            // filled, which the detail call rejects.
            DeviceInterfaceData->Reserved = i + 1;
            return TRUE;
        }
    }
    return fail(ERROR_NO_MORE_ITEMS);
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData)
{
    (void)DeviceInfoData;
    InterfaceSet* set = asSet(DeviceInfoSet);
    if (set == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (DeviceInterfaceData == nullptr || DeviceInterfaceData->Reserved == 0 ||
        DeviceInterfaceData->Reserved > set->members.size()) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const std::string& path = set->members[DeviceInterfaceData->Reserved - 1].path;
    // Header bytes up to DevicePath, plus the path and its terminator; a 40-character path with
    // DevicePath at offset 4 would need 45 bytes.
    DWORD required = (DWORD)(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    if (RequiredSize != nullptr) {
        *RequiredSize = required;
    }
    // This is a size probe: the required size is already written, and ERROR_INSUFFICIENT_BUFFER
    // tells the caller to allocate. A nonzero size with no buffer is a caller error instead.
    if (DeviceInterfaceDetailData == nullptr) {
        return fail(DeviceInterfaceDetailDataSize != 0 ? ERROR_INVALID_USER_BUFFER : ERROR_INSUFFICIENT_BUFFER);
    }
    // cbSize must be the fixed struct size; the allocated size arrives separately in
    // DeviceInterfaceDetailDataSize.
    if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        return fail(ERROR_INVALID_USER_BUFFER);
    }
    uint32_t faultAt = (uint32_t)(DeviceInterfaceData->Reserved - 1);
    // This fires only when the armed index is this member, and it disarms in the same atomic step,
    // so exactly one call fails.
    if (g_failDetailAt.compare_exchange_strong(faultAt, sim::NO_DETAIL_FAULT)) {
        return fail(ERROR_INVALID_USER_BUFFER);
    }
    if (DeviceInterfaceDetailDataSize < required) {
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // The terminator is copied too; the check above guaranteed room for it.
    std::memcpy(DeviceInterfaceDetailData->DevicePath, path.c_str(), path.size() + 1);
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    InterfaceSet* set = asSet(DeviceInfoSet);
    if (set == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    set->magic = 0;
    delete set;
    return TRUE;
}

CONFIGRET CM_Get_Device_Interface_List_Size_ExA(PULONG pulLen, GUID* InterfaceClassGuid, DEVINSTID_A pDeviceID,
                                                ULONG ulFlags, HMACHINE hMachine)
{
    (void)hMachine;
    if (pulLen == nullptr || InterfaceClassGuid == nullptr) {
        return CR_INVALID_POINTER;
    }
    // CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES is the only flag accepted; any other bit gives
    // CR_INVALID_FLAG.
    if ((ulFlags & ~ULONG(CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES)) != 0) {
        return CR_INVALID_FLAG;
    }
    // The length in characters starts at 1 for the list's final terminator, and each path adds its
    // length plus its own terminator: paths of 10 and 12 give 1 + 11 + 13 = 25, and an empty list
    // gives 1.
    ULONG length = 1;
    for (const auto& info : listFor(InterfaceClassGuid, pDeviceID, ulFlags)) {
        length += (ULONG)info.path.size() + 1;
    }
    *pulLen = length;
    return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_Interface_List_ExA(GUID* InterfaceClassGuid, DEVINSTID_A pDeviceID, PCHAR Buffer,
                                           ULONG BufferLen, ULONG ulFlags, HMACHINE hMachine)
{
    (void)hMachine;
    if (Buffer == nullptr || InterfaceClassGuid == nullptr) {
        return CR_INVALID_POINTER;
    }
    if ((ulFlags & ~ULONG(CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES)) != 0) {
        return CR_INVALID_FLAG;
    }
    // Builds the same double-terminated list that the size call measured, so a buffer of that size
    // fits unless the table changed in between.
    std::string list;
    for (const auto& info : listFor(InterfaceClassGuid, pDeviceID, ulFlags)) {
        list += info.path;
        list.push_back('\0');
    }
    list.push_back('\0');
    // Nothing is written unless the whole list fits.
    if (BufferLen < list.size()) {
        return CR_BUFFER_SMALL;
    }
    std::memcpy(Buffer, list.data(), list.size());
    return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_Interface_List_SizeA(PULONG pulLen, GUID* InterfaceClassGuid, DEVINSTID_A pDeviceID,
                                             ULONG ulFlags)
{
    // The non-Ex form passes a null machine, which the Ex form ignores.
    return CM_Get_Device_Interface_List_Size_ExA(pulLen, InterfaceClassGuid, pDeviceID, ulFlags, nullptr);
}

CONFIGRET CM_Get_Device_Interface_ListA(GUID* InterfaceClassGuid, DEVINSTID_A pDeviceID, PCHAR Buffer, ULONG BufferLen,
                                        ULONG ulFlags)
{
    return CM_Get_Device_Interface_List_ExA(InterfaceClassGuid, pDeviceID, Buffer, BufferLen, ulFlags, nullptr);
}

}  // extern "C"
