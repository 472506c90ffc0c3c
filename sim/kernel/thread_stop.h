/*++
Module: thread_stop.h (simulated platform, kernel)
    Stopping a known thread for good when its process ends: a thread waiting
    for user mode leaves its wait, a thread running user code stops at its
    next entry into the machine; either way it parks forever and counts as
    ended (its thread object is signalled, settle() and resetMachine() no
    longer see it).
--*/
#pragma once

#include <sim/machine.h>

#ifndef STATUS_THREAD_IS_TERMINATING
#define STATUS_THREAD_IS_TERMINATING ((NTSTATUS)0xC000004BL)
#endif

namespace sim::detail {

// Marks the thread; ends a user-mode wait it is in. Never waits.
void requestThreadStop(Thread* thread);
// True when the calling thread is known and marked.
bool stopRequestedHere();
// Parks the calling known thread for good (counts as its exit).
[[noreturn]] void parkCurrentThread();
// An entry into the machine: parks the calling thread when it is marked.
void stopPoint();
// One more reference on a thread record, dropped with releaseThread.
void retainThread(Thread* thread);
// Threads parked since the machine started.
uint64_t parkedThreadCount();

}  // namespace sim::detail
