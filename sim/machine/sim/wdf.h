/*++
Module: sim/wdf.h (simulated platform)
    What tests see of the kernel-mode framework beyond a driver's calls: the
    calls every image made, in order, and a failing bind.
--*/
#pragma once

#include <wdf.h>

#include <ostream>
#include <vector>

namespace sim {
namespace wdf {

// The framework calls made since the machine was last reset, oldest first
// (a refused call too).
std::vector<WDF_MINIPORT_CALL> calls();

// The next WdfMiniportBind fails with this status and binds nothing.
void failNextBind(NTSTATUS status);

}  // namespace wdf
}  // namespace sim

// Test output names a call as the table does.
inline void PrintTo(WDF_MINIPORT_CALL call, std::ostream* os)
{
    *os << (call < WdfCallCount ? WdfMiniportCalls[call].Name : "(no call)");
}
