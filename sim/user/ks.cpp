/*++
Module: ks.cpp (simulated platform, user mode)
    The user-mode entry of kernel streaming: a pin is created relative to an
    open filter handle, its create request naming the pin object class and
    carrying the connect request with its data format (and the format's
    attribute list when it is flagged).
--*/
#include <ks.h>
#include <windows.h>

#include <sim/portcls.h>

#include "../io/io_internal.h"

#include <cstring>
#include <string>
#include <vector>

namespace sim {
namespace pc {

NTSTATUS createPinRaw(HANDLE filter, const void* request, size_t bytes, HANDLE* pin)
{
    std::u16string prefix = std::u16string(KSSTRING_Pin) + u"\\";
    std::vector<uint8_t> name(prefix.size() * sizeof(char16_t) + bytes);
    std::memcpy(name.data(), prefix.data(), prefix.size() * sizeof(char16_t));
    if (bytes != 0) {
        std::memcpy(name.data() + prefix.size() * sizeof(char16_t), request, bytes);
    }
    if (name.size() % 2 != 0) {
        name.push_back(0);
    }
    return io::openRelativeFile(filter, name.data(), name.size(), GENERIC_READ | GENERIC_WRITE, pin);
}

}  // namespace pc
}  // namespace sim

extern "C" DWORD KsCreatePin(HANDLE FilterHandle, PKSPIN_CONNECT Connect, ACCESS_MASK DesiredAccess,
                             PHANDLE ConnectionHandle)
{
    (void)DesiredAccess;
    if (Connect == nullptr || ConnectionHandle == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    auto* format = reinterpret_cast<const KSDATAFORMAT*>(Connect + 1);
    size_t bytes = sizeof(KSPIN_CONNECT) + format->FormatSize;
    if ((format->Flags & KSDATAFORMAT_ATTRIBUTES) != 0) {
        size_t listAt = (format->FormatSize + 7) & ~size_t(7);
        auto* list = reinterpret_cast<const KSMULTIPLE_ITEM*>(reinterpret_cast<const uint8_t*>(format) + listAt);
        bytes = sizeof(KSPIN_CONNECT) + listAt + list->Size;
    }
    HANDLE pin = nullptr;
    NTSTATUS status = sim::pc::createPinRaw(FilterHandle, Connect, bytes, &pin);
    if (!NT_SUCCESS(status)) {
        *ConnectionHandle = INVALID_HANDLE_VALUE;
        return RtlNtStatusToDosError(status);
    }
    *ConnectionHandle = pin;
    return ERROR_SUCCESS;
}
