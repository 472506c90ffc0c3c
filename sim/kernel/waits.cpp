/*++
Module: waits.cpp (simulated platform, kernel)
    IRQL per thread, spin locks, events, mutexes, semaphores, fast mutexes and
    the waits on them, with the IRQL rules a real machine stops on.
    How waits meet the clock and settle() is described in clock.cpp.
--*/
#include "internal.h"
#include "thread_stop.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <unordered_map>

namespace sim::detail {

namespace {

std::string irqlText(KIRQL irql) { return std::to_string((int)irql); }

bool signaledFor(const DISPATCHER_HEADER* h, const ThreadState* t)
{
    if (h->Type == SimObjectMutex) {
        auto* mutex = reinterpret_cast<const KMUTEX*>(h);
        return h->SignalState > 0 || mutex->OwnerThread == t;
    }
    return h->SignalState > 0;
}

void consume(DISPATCHER_HEADER* h, ThreadState* t)
{
    switch (h->Type) {
    case SimObjectSynchronizationEvent: h->SignalState = 0; break;
    case SimObjectSemaphore: h->SignalState -= 1; break;
    case SimObjectMutex: {
        auto* mutex = reinterpret_cast<KMUTEX*>(h);
        mutex->OwnerThread = t;
        mutex->RecursionCount += 1;
        h->SignalState = 1 - mutex->RecursionCount;
        break;
    }
    default:  // notification events and threads stay signalled
        break;
    }
}

bool trySatisfyLocked(ThreadState* t)
{
    if (t->count == 0) {
        return false;  // a pure delay: only the clock ends it
    }
    auto header = [t](ULONG i) { return static_cast<DISPATCHER_HEADER*>(t->objects[i]); };
    if (t->waitType == WaitAny) {
        for (ULONG i = 0; i < t->count; ++i) {
            if (signaledFor(header(i), t)) {
                consume(header(i), t);
                t->result = STATUS_WAIT_0 + (NTSTATUS)i;
                return true;
            }
        }
        return false;
    }
    for (ULONG i = 0; i < t->count; ++i) {
        if (!signaledFor(header(i), t)) {
            return false;
        }
    }
    for (ULONG i = 0; i < t->count; ++i) {
        consume(header(i), t);
    }
    t->result = STATUS_WAIT_0;
    return true;
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

uint32_t* futexWord(ThreadState& t) { return reinterpret_cast<uint32_t*>(&t.wakes); }

// A plain futex rather than atomic::wait, which spins and yields first: on
// a busy machine each of those yields is a switch of its own, and on one
// core a spin only keeps the thread it waits for from running. A wait that
// ended before the thread got here (it ran the microframe that ended it
// itself, see borrowBusLocked) costs no system call.
void sleepUntilWoken(ThreadState& t, uint32_t seen)
{
    uint32_t now = seen;
    // From here a waker sees `sleeping` or this thread sees its bump.
    t.sleeping.store(true, std::memory_order_seq_cst);
    while ((now = t.wakes.load(std::memory_order_seq_cst)) == seen) {
        syscall(SYS_futex, futexWord(t), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    }
    t.sleeping.store(false, std::memory_order_relaxed);
    t.resumed.store(now, std::memory_order_release);
}

// deadline: absolute virtual time, kInfinite, or (poll) test only.
// userWait: a wait made for user mode, which ending the thread's process
// leaves (thread_stop.cpp); the thread then parks instead of returning.
NTSTATUS waitCore(ULONG count, PVOID* objects, WAIT_TYPE type, int64_t deadline, bool poll, bool userWait = false)
{
    if (userWait) {
        stopPoint();
    }
    Machine& m = machine();
    ThreadState& t = self();
    std::unique_lock<std::mutex> lock(m.lock);
    if (userWait && stopRequestedHere()) {
        // The stop came after the check above but before this wait was
        // entered, so it found no wait to end: nothing would end this one.
        lock.unlock();
        parkCurrentThread();
    }
    t.userWait = userWait;
    t.objects = objects;
    t.count = count;
    t.waitType = type;
    t.result = STATUS_TIMEOUT;
    if (trySatisfyLocked(&t)) {
        return t.result;
    }
    if (poll || deadline <= m.now.load()) {
        return STATUS_TIMEOUT;
    }
    t.deadline = deadline;
    t.waiting = true;
    m.waiters.push_back(&t);
    m.nextDeadline = std::min(m.nextDeadline, deadline);
    if (unknownThread(t)) {
        // Real time: no paced microframe waits for this thread to block
        // again, so the pacer wakes when its time is up or the bus may wake
        // it (see clock.cpp).
        if (deadline != kInfinite) {
            pacerDueLocked(m, deadline);
        }
        if (count != 0) {
            pacerNextDueLocked(m);
        }
    }
    if (unknownThread(t)) {
        idleWaitLocked(m, lock, t);
        lock.unlock();
    } else {
        // Those who wait for this thread to block are told once the lock
        // is free, and the thread sleeps without it: whoever ends the wait
        // bumps `wakes` under the lock (before the unlock only the thread
        // itself can, running the bus's part), and writes the result before.
        const uint32_t seen = t.wakes.load(std::memory_order_relaxed);
        bool tellBus = false;
        if (t.known) {
            tellBus = borrowBusLocked(m, lock, t);
        }
        lock.unlock();
        if (t.known) {
            m.stateChanged.notify_all();
            if (tellBus) {
                m.busCv.notify_one();  // a held batch or paced microframe may wait for this thread
            }
        }
        sleepUntilWoken(t, seen);
    }
    // Only this thread reads its wait block once the wait has ended.
    t.objects = nullptr;
    t.count = 0;
    t.userWait = false;
    if (userWait && t.result == STATUS_THREAD_IS_TERMINATING) {
        parkCurrentThread();
    }
    return t.result;
}

bool deadlineFrom(PLARGE_INTEGER timeout, int64_t* deadline, bool* poll)
{
    *poll = false;
    if (timeout == nullptr) {
        *deadline = kInfinite;
        return true;
    }
    LONGLONG v = timeout->QuadPart;
    if (v == 0) {
        *poll = true;
        *deadline = 0;
        return false;
    }
    if (v > 0) {
        *deadline = v;  // absolute virtual time
    } else {
        int64_t now = machine().now.load();
        *deadline = (v == INT64_MIN || -v > kInfinite - now) ? kInfinite : now - v;
    }
    return true;
}

bool validObject(const DISPATCHER_HEADER* h)
{
    return h != nullptr && h->Type >= SimObjectNotificationEvent && h->Type <= SimObjectThread;
}

void acquireSpinLockWord(PKSPIN_LOCK SpinLock, const char* routine)
{
    ThreadState& t = self();
    auto me = reinterpret_cast<ULONG_PTR>(&t);
    std::atomic_ref<ULONG_PTR> word(*SpinLock);
    if (word.load(std::memory_order_relaxed) == me) {
        bugCheck(std::string(routine) + ": spin lock already held by this thread (recursive acquisition deadlocks)");
        return;
    }
    ULONG_PTR expected = 0;
    while (!word.compare_exchange_weak(expected, me, std::memory_order_acquire, std::memory_order_relaxed)) {
        expected = 0;
        std::this_thread::yield();
    }
    t.spinLocksHeld += 1;
}

bool releaseSpinLockWord(PKSPIN_LOCK SpinLock, const char* routine)
{
    ThreadState& t = self();
    auto me = reinterpret_cast<ULONG_PTR>(&t);
    std::atomic_ref<ULONG_PTR> word(*SpinLock);
    if (word.load(std::memory_order_relaxed) != me) {
        bugCheck(std::string(routine) + ": spin lock not held by this thread");
        return false;
    }
    word.store(0, std::memory_order_release);
    t.spinLocksHeld -= 1;
    return true;
}

// Ends the sleep of a known thread whose `wakes` moved.
void wakeFutex(ThreadState* w) { syscall(SYS_futex, futexWord(*w), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

}  // namespace

// Both run at every change of state and every microframe: they drop the
// ended waits in place, in the order the waits began (that order decides
// who gets a semaphore or synchronization event first).
template <typename Ends>
void dropEndedWaitsLocked(Machine& m, Ends ends)
{
    auto kept = m.waiters.begin();
    for (auto it = m.waiters.begin(); it != m.waiters.end(); ++it) {
        ThreadState* w = *it;
        if (w->waiting && ends(w)) {
            w->waiting = false;
            if (w->known && m.mode == ClockMode::RealTime && self().bus) {
                // A paced microframe ended the wait: the bus goes on with the
                // lock, so the thread is only told once the bus lets it go
                // (kickWoken), instead of waking to find the lock taken. A
                // borrower ends its own wait: it does not sleep.
                w->wakes.fetch_add(1, std::memory_order_release);
                noteReadiedByBusLocked(m, w);
                if (w != m.borrower) {
                    m.unkicked.push_back(w);
                }
            } else {
                wakeWaiterLocked(w);
            }
        } else {
            *kept++ = w;
        }
    }
    m.waiters.erase(kept, m.waiters.end());
}

void wakeWaiterLocked(ThreadState* w)
{
    w->wakes.fetch_add(1, std::memory_order_seq_cst);
    if (!unknownThread(*w)) {
        // The thread cannot exit before the machine lock is free, so its
        // word is still there. One not yet asleep (or running the bus's
        // part itself) needs no wake.
        if (w->sleeping.load(std::memory_order_seq_cst)) {
            wakeFutex(w);
        }
    } else {
        w->cv.notify_one();
    }
}

void kickWoken(Machine& m, std::unique_lock<std::mutex>& lock)
{
    if (m.unkicked.empty()) return;
    std::vector<ThreadState*>& kicking = m.kicking;  // only the bus thread uses it
    kicking.swap(m.unkicked);
    lock.unlock();
    // Outside the lock, or the woken thread, run at once on this processor,
    // would find it taken. A thread that went on without sleeping (it saw
    // `wakes` move) may have ended meanwhile: a futex wake of a word that is
    // gone, or in use as another thread's word, only wakes a sleeper that
    // checks its word again (as one that unlocks a mutex may).
    for (ThreadState* w : kicking) {
        wakeFutex(w);
    }
    kicking.clear();
    lock.lock();
}

void dispatchWaitersLocked(Machine& m)
{
    dropEndedWaitsLocked(m, [](ThreadState* w) { return trySatisfyLocked(w); });
}

void expireTimersLocked(Machine& m)
{
    const int64_t now = m.now.load();
    if (now < m.nextDeadline) {
        return;  // at every microframe: most pass no deadline
    }
    int64_t next = kInfinite;
    dropEndedWaitsLocked(m, [now, &next](ThreadState* w) {
        if (w->deadline > now) {
            next = std::min(next, w->deadline);
            return false;
        }
        w->result = STATUS_TIMEOUT;
        return true;
    });
    m.nextDeadline = next;
}

// Events whose KeSetEvent calls a test counts (sim::watchEventSignals).
// Guarded by Machine::lock. Empty unless a test watches something, so the
// signal path pays one emptiness check.
std::unordered_map<const void*, uint64_t> g_watchedEvents;

}  // namespace sim::detail

using namespace sim;
using namespace sim::detail;

extern "C" {

// ---------------------------------------------------------------------------
// IRQL
// ---------------------------------------------------------------------------
KIRQL KeGetCurrentIrql(void) { return self().irql; }

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
    ThreadState& t = self();
    if (NewIrql < t.irql) {
        bugCheck("KeRaiseIrql to IRQL " + irqlText(NewIrql) + " from higher IRQL " + irqlText(t.irql));
        return;
    }
    *OldIrql = t.irql;
    t.irql = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel(void)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

void KeLowerIrql(KIRQL NewIrql)
{
    ThreadState& t = self();
    if (NewIrql > t.irql) {
        bugCheck("KeLowerIrql to IRQL " + irqlText(NewIrql) + " from lower IRQL " + irqlText(t.irql));
        return;
    }
    if (NewIrql < DISPATCH_LEVEL && t.spinLocksHeld != 0) {
        bugCheck("KeLowerIrql below DISPATCH_LEVEL while holding " + std::to_string(t.spinLocksHeld) + " spin lock(s)");
        return;
    }
    if (NewIrql < DISPATCH_LEVEL && t.bus) {
        bugCheck(
            "KeLowerIrql below DISPATCH_LEVEL on the bus thread (completion and microframe code runs at "
            "DISPATCH_LEVEL)");
        return;
    }
    t.irql = NewIrql;
}

// ---------------------------------------------------------------------------
// Spin locks
// ---------------------------------------------------------------------------
void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { std::atomic_ref<ULONG_PTR>(*SpinLock).store(0); }

void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql)
{
    ThreadState& t = self();
    if (t.irql > DISPATCH_LEVEL) {
        bugCheck("KeAcquireSpinLock at IRQL " + irqlText(t.irql));
        return;
    }
    *OldIrql = t.irql;
    t.irql = DISPATCH_LEVEL;
    acquireSpinLockWord(SpinLock, "KeAcquireSpinLock");
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock)
{
    KIRQL old = PASSIVE_LEVEL;
    KeAcquireSpinLock(SpinLock, &old);
    return old;
}

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    if (releaseSpinLockWord(SpinLock, "KeReleaseSpinLock")) {
        KeLowerIrql(NewIrql);
    }
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    ThreadState& t = self();
    if (t.irql != DISPATCH_LEVEL) {
        bugCheck("KeAcquireSpinLockAtDpcLevel at IRQL " + irqlText(t.irql) + " (needs DISPATCH_LEVEL)");
        return;
    }
    acquireSpinLockWord(SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    releaseSpinLockWord(SpinLock, "KeReleaseSpinLockFromDpcLevel");
}

// ---------------------------------------------------------------------------
// Events, mutexes, semaphores
// ---------------------------------------------------------------------------
void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    Machine& m = machine();
    std::lock_guard<std::mutex> lock(m.lock);
    Event->Header = {};
    Event->Header.Type = Type == NotificationEvent ? SimObjectNotificationEvent : SimObjectSynchronizationEvent;
    Event->Header.SignalState = State ? 1 : 0;
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    (void)Increment;
    (void)Wait;
    if (!validObject(&Event->Header)) {
        bugCheck("KeSetEvent on an object that is not an initialised event");
        return 0;
    }
    Machine& m = machine();
    std::lock_guard<std::mutex> lock(m.lock);
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    if (!g_watchedEvents.empty()) {
        auto watched = g_watchedEvents.find(Event);
        if (watched != g_watchedEvents.end()) ++watched->second;
    }
    dispatchWaitersLocked(m);
    return previous;
}

LONG KeResetEvent(PRKEVENT Event)
{
    Machine& m = machine();
    std::lock_guard<std::mutex> lock(m.lock);
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

void KeClearEvent(PRKEVENT Event) { (void)KeResetEvent(Event); }

LONG KeReadStateEvent(PRKEVENT Event)
{
    Machine& m = machine();
    std::lock_guard<std::mutex> lock(m.lock);
    return Event->Header.SignalState;
}

void KeInitializeMutex(PRKMUTEX Mutex, ULONG Level)
{
    (void)Level;
    Machine& m = machine();
    std::lock_guard<std::mutex> lock(m.lock);
    Mutex->Header = {};
    Mutex->Header.Type = SimObjectMutex;
    Mutex->Header.SignalState = 1;
    Mutex->OwnerThread = nullptr;
    Mutex->RecursionCount = 0;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait)
{
    (void)Wait;
    Machine& m = machine();
    std::unique_lock<std::mutex> lock(m.lock);
    if (Mutex->Header.Type != SimObjectMutex || Mutex->OwnerThread != &self() || Mutex->RecursionCount <= 0) {
        lock.unlock();
        bugCheck("KeReleaseMutex: the mutex is not owned by the calling thread");
        return 0;
    }
    LONG previous = Mutex->Header.SignalState;
    Mutex->RecursionCount -= 1;
    Mutex->Header.SignalState = 1 - Mutex->RecursionCount;
    if (Mutex->RecursionCount == 0) {
        Mutex->OwnerThread = nullptr;
        dispatchWaitersLocked(m);
    }
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex)
{
    Machine& m = machine();
    std::lock_guard<std::mutex> lock(m.lock);
    return Mutex->Header.SignalState;
}

void KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit)
{
    Machine& m = machine();
    std::lock_guard<std::mutex> lock(m.lock);
    Semaphore->Header = {};
    Semaphore->Header.Type = SimObjectSemaphore;
    Semaphore->Header.SignalState = Count;
    Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait)
{
    (void)Increment;
    (void)Wait;
    Machine& m = machine();
    std::unique_lock<std::mutex> lock(m.lock);
    LONG previous = Semaphore->Header.SignalState;
    if (Adjustment <= 0 || previous > Semaphore->Limit - Adjustment) {
        lock.unlock();
        bugCheck("KeReleaseSemaphore: count " + std::to_string(previous) + " + " + std::to_string(Adjustment) +
                 " exceeds the limit " + std::to_string(Semaphore->Limit));
        return previous;
    }
    Semaphore->Header.SignalState = previous + Adjustment;
    dispatchWaitersLocked(m);
    return previous;
}

// ---------------------------------------------------------------------------
// Waits
// ---------------------------------------------------------------------------
NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray)
{
    (void)WaitReason;
    (void)WaitMode;
    (void)Alertable;
    ThreadState& t = self();
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS || (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == nullptr)) {
        bugCheck("KeWaitForMultipleObjects with " + std::to_string(Count) + " objects" +
                 (WaitBlockArray == nullptr ? " and no wait block array" : ""));
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG i = 0; i < Count; ++i) {
        auto* h = static_cast<DISPATCHER_HEADER*>(Object[i]);
        if (!validObject(h)) {
            bugCheck("wait on object " + std::to_string(i) + " that is not an initialised dispatcher object");
            return STATUS_INVALID_PARAMETER;
        }
        if (h->Type == SimObjectMutex && t.irql >= DISPATCH_LEVEL) {
            bugCheck("mutex acquired at IRQL " + irqlText(t.irql) + " (DISPATCH_LEVEL or above)");
            return STATUS_UNSUCCESSFUL;
        }
    }
    int64_t deadline = 0;
    bool poll = false;
    deadlineFrom(Timeout, &deadline, &poll);
    if (t.irql > DISPATCH_LEVEL || (t.irql == DISPATCH_LEVEL && !poll)) {
        bugCheck("wait with a nonzero time-out at IRQL " + irqlText(t.irql) +
                 " (DISPATCH_LEVEL or above may only test the state)");
        return STATUS_UNSUCCESSFUL;
    }
    return waitCore(Count, Object, WaitType, deadline, poll, WaitMode == UserMode);
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout)
{
    PVOID objects[1] = {Object};
    return KeWaitForMultipleObjects(1, objects, WaitAny, WaitReason, WaitMode, Alertable, Timeout, nullptr);
}

// ---------------------------------------------------------------------------
// Fast mutex
// ---------------------------------------------------------------------------
void ExInitializeFastMutex(PFAST_MUTEX FastMutex)
{
    FastMutex->Count = 1;
    FastMutex->Owner = nullptr;
    FastMutex->OldIrql = PASSIVE_LEVEL;
    KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, TRUE);
}

void ExAcquireFastMutex(PFAST_MUTEX FastMutex)
{
    ThreadState& t = self();
    if (t.irql > APC_LEVEL) {
        bugCheck("ExAcquireFastMutex at IRQL " + irqlText(t.irql) + " (above APC_LEVEL)");
        return;
    }
    if (__atomic_load_n(&FastMutex->Owner, __ATOMIC_ACQUIRE) == &t) {
        bugCheck("ExAcquireFastMutex: already owned by this thread (a fast mutex is not re-acquirable)");
        return;
    }
    KIRQL old = t.irql;
    KeWaitForSingleObject(&FastMutex->Event, Executive, KernelMode, FALSE, nullptr);
    t.irql = APC_LEVEL;
    FastMutex->OldIrql = old;
    FastMutex->Count = 0;
    __atomic_store_n(&FastMutex->Owner, &t, __ATOMIC_RELEASE);
}

void ExReleaseFastMutex(PFAST_MUTEX FastMutex)
{
    ThreadState& t = self();
    if (__atomic_load_n(&FastMutex->Owner, __ATOMIC_ACQUIRE) != &t) {
        bugCheck("ExReleaseFastMutex: not owned by this thread");
        return;
    }
    KIRQL old = (KIRQL)FastMutex->OldIrql;
    FastMutex->Count = 1;
    __atomic_store_n(&FastMutex->Owner, nullptr, __ATOMIC_RELEASE);
    KeSetEvent(&FastMutex->Event, IO_NO_INCREMENT, FALSE);
    KeLowerIrql(old);
}

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency)
{
    if (PerformanceFrequency != nullptr) {
        PerformanceFrequency->QuadPart = kTicksPerSecond;
    }
    LARGE_INTEGER value;
    value.QuadPart = machine().now.load();
    return value;
}

void KeStallExecutionProcessor(ULONG MicroSeconds)
{
    ThreadState& t = self();
    if (t.bus || t.irql >= DISPATCH_LEVEL || MicroSeconds == 0) {
        return;  // see clock.cpp: a busy-wait that would stop the bus takes no virtual time
    }
    waitCore(0, nullptr, WaitAny, machine().now.load() + (int64_t)MicroSeconds * 10, false);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval)
{
    (void)WaitMode;
    (void)Alertable;
    ThreadState& t = self();
    if (t.irql > APC_LEVEL) {
        bugCheck("KeDelayExecutionThread at IRQL " + irqlText(t.irql) + " (above APC_LEVEL)");
        return STATUS_UNSUCCESSFUL;
    }
    if (Interval == nullptr) {
        bugCheck("KeDelayExecutionThread without an interval");
        return STATUS_INVALID_PARAMETER;
    }
    int64_t deadline = 0;
    bool poll = false;
    if (deadlineFrom(Interval, &deadline, &poll)) {
        waitCore(0, nullptr, WaitAny, deadline, false, WaitMode == UserMode);
    } else if (WaitMode == UserMode) {
        stopPoint();
    }
    return STATUS_SUCCESS;
}

}  // extern "C"

namespace sim {

void watchEventSignals(PVOID event)
{
    Machine& m = machine();
    std::lock_guard<std::mutex> lock(m.lock);
    g_watchedEvents[event] = 0;
}

uint64_t eventSignalCount(PVOID event)
{
    Machine& m = machine();
    std::lock_guard<std::mutex> lock(m.lock);
    auto watched = g_watchedEvents.find(event);
    return watched != g_watchedEvents.end() ? watched->second : 0;
}

void unwatchEventSignals(PVOID event)
{
    Machine& m = machine();
    std::lock_guard<std::mutex> lock(m.lock);
    g_watchedEvents.erase(event);
}

}  // namespace sim
