/*++
Module: sim/enumeration.h (simulated platform)
    Fault injection for user-mode device-interface enumeration (setup API).
--*/
#pragma once

#include <cstdint>

namespace sim {

// Fault: the next detail fetch (SetupDiGetDeviceInterfaceDetailA with a
// record) for the member at this index of its set fails with
// ERROR_INVALID_USER_BUFFER, once. The size query still answers.
// NO_DETAIL_FAULT lifts it.
inline constexpr uint32_t NO_DETAIL_FAULT = UINT32_MAX;
void failInterfaceDetail(uint32_t memberIndex);

}  // namespace sim
