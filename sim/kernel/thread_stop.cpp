/*++
Module: thread_stop.cpp (simulated platform, kernel)
    Stopping the threads of an ending process at the machine boundary. A
    thread is marked; a user-mode wait it is in ends at once with
    STATUS_THREAD_IS_TERMINATING, and waitCore parks it instead of
    returning; a thread running user code parks at its next stop point (every
    user-mode wait and every Win32 entry calls one). A kernel-mode wait is
    never cut short: a thread inside a driver finishes what the driver does
    and parks on its way back, as a thread in kernel mode is only ended when
    it returns to user mode.

    Parking is the thread's exit as far as the machine is concerned: the
    record leaves the known list and its object is signalled. The OS thread
    then blocks on its own condition variable forever; nothing wakes it, so
    the user code it was running never runs again.
--*/
#include "internal.h"
#include "thread_stop.h"

#include <sim/machine.h>

#include <algorithm>

namespace sim::detail {

namespace {
uint64_t g_parked = 0;  // guarded by Machine::lock
}

void requestThreadStop(Thread* thread)
{
    Machine& m = machine();
    std::lock_guard<std::mutex> lock(m.lock);
    thread->stopRequested.store(true);
    ThreadState* s = thread->state;
    if (s != nullptr && s->waiting && s->userWait) {
        s->waiting = false;
        s->result = STATUS_THREAD_IS_TERMINATING;
        m.waiters.erase(std::remove(m.waiters.begin(), m.waiters.end(), s), m.waiters.end());
        wakeWaiterLocked(s);
    }
    m.stateChanged.notify_all();
}

bool stopRequestedHere()
{
    const ThreadState& t = self();
    return t.known && t.record != nullptr && t.record->stopRequested.load();
}

void parkCurrentThread()
{
    // A parked thread runs no more code: what belongs to it (its windows)
    // goes now, while its record is still set.
    sim::runThreadEndHooks();
    Machine& m = machine();
    ThreadState& t = self();
    std::unique_lock<std::mutex> lock(m.lock);
    m.waiters.erase(std::remove(m.waiters.begin(), m.waiters.end(), &t), m.waiters.end());
    t.waiting = false;
    Thread* record = t.record;
    t.record = nullptr;
    t.known = false;
    ++g_parked;
    if (record != nullptr) {
        threadExitedLocked(m, record);
    }
    for (;;) {
        t.cv.wait(lock);
    }
}

void stopPoint()
{
    if (stopRequestedHere()) {
        parkCurrentThread();
    }
}

void retainThread(Thread* thread)
{
    Machine& m = machine();
    std::lock_guard<std::mutex> lock(m.lock);
    ++thread->refs;
}

uint64_t parkedThreadCount()
{
    Machine& m = machine();
    std::lock_guard<std::mutex> lock(m.lock);
    return g_parked;
}

}  // namespace sim::detail
