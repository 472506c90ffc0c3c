/*++
Module: catchup.h (simulated platform)
    For a host that looks at the simulated hardware from outside the
    machine, on the real-time clock.
--*/
#pragma once

namespace sim {

// Real time, from a thread the machine does not know: lets the clock catch
// up with the wall clock now and returns once the bus has run what fell due
// (at most about 100 ms later). Does nothing in stepped mode.
void catchUpClock();

}  // namespace sim
