/*++
Module: clock.cpp (simulated platform, kernel)
    The virtual clock, the bus thread with its microframe service, threads
    known to the machine and settle(): what makes threaded tests deterministic.

The model
---------
Time. One virtual clock in 100 ns ticks; a USB microframe is 1250 ticks
(125 us). The clock never follows the wall clock except in real-time mode.

Threads. Three kinds run code of the machine:
  - known threads, started by createThread (the stand-in for system threads
    and Win32 CreateThread). The machine tracks whether each one is running or
    blocked in a machine wait (KeWaitFor*, KeDelayExecutionThread,
    KeStallExecutionProcessor and what is built on them);
  - the bus thread, owned by the machine, at DISPATCH_LEVEL: it runs the
    microframe handlers (the USB host controller) and work queued to it
    (completions), one item at a time, in FIFO order;
  - unknown threads: the test's own thread, a tool's main thread. They drive
    the machine and are never waited for.

Waits. All dispatcher state (events, mutexes, semaphores, thread objects, the
wait blocks) is guarded by one machine lock. Whoever satisfies a wait (a
KeSetEvent, a release, an expiring deadline) clears the waiter's `waiting`
flag under that lock, so from that instant the waiter counts as running, even
before the OS schedules it. That is what lets settle() see a consistent state.

settle() returns when the bus thread has nothing queued or running and every
known thread other than the caller is blocked in a machine wait (or has
exited). Nothing can then happen until time moves or an unknown thread acts.

Stepped mode (default). The clock moves only
  - in advance(n): for each microframe, move the clock to the boundary, queue
    the microframe to the bus thread, time out the waits that fall due, then
    settle(); so everything those microframes trigger has run on return
    (the bus thread may run several of these steps in a row: see Batches);
  - in the waits of unknown threads. An unknown thread that waits (timed or
    not) and is not satisfied settles the machine; if still unsatisfied,
    nothing but time can satisfy it, so it steps the clock itself, one
    microframe boundary (or its own deadline, if nearer) at a time, settling
    after each step. Its time passes as it would on a real machine: a 10 ms
    wait or stall runs the 80 microframes it spans. An infinite wait that is
    still unsatisfied after kIdleWaitLimit of virtual time is a bug check (the
    machine would hang forever).
Known threads never move the clock: their timed waits expire when advance()
or an unknown thread's wait reaches the deadline.

Batches. Handing each microframe to the bus thread and settling after it is
a round trip between two threads per microframe. So the thread that steps
(advance(), or an unknown thread's wait) takes the first step itself and
leaves the bus thread a count of further microframe boundaries; whenever
the bus thread has run out of work it takes the next step itself (clock to
the boundary, waits that fall due timed out, the microframe's handlers)
without returning, but only while, under the machine lock, the owner's
settle() would return at that instant and no one else could tell:
  - every known thread other than the owner is blocked in a machine wait
    (a completion or an expired deadline that woke one ends the batch: that
    thread runs, and the machine settles, before the next microframe);
  - no unknown thread other than the owner is in a machine wait, and no
    thread is in settle();
  - the owner's own wait, if it is one, is still pending and no other thread
    waits to step the clock; the clock is in stepped mode.
When a batch stops, the owner settles and goes on one step at a time (each
step again offering a batch). A wait's batch ends at its deadline, and one
without a deadline at kIdleWaitLimit, so both end at the same virtual time
and after the same microframes as single steps would.

Stalls (KeStallExecutionProcessor) are waits on the clock, except on the bus
thread or above PASSIVE/APC level, where they take no virtual time (a thread
holding a spin lock must not stop the bus thread, which would deadlock).

Real-time mode. Virtual time follows wall time, one microframe per 125 us;
waits block until signalled or until the clock passes their deadline.
advance() is refused. The bus thread paces the clock itself (no second
thread, no handoff): when idle it sleeps until the next moment an unknown
thread could tell the time: the first boundary at or after its wait's
deadline; while it is blocked on an object (which a completion may signal),
the next microframe a handler marked due (the host controller marks the one
each transfer completes in); and at most kPacerMaxSleep microframes. It then
runs every microframe up to the wall clock in one go, as one paced item of
its queue behind the work already queued: it moves the clock to each
boundary, times out the waits that fall due and runs the handlers, so what
happens keeps its virtual time. Work a microframe queues to the bus runs
before the next microframe, and a known thread a microframe woke (a
completion set its event, its deadline passed) runs until it blocks again
before the next one (for at most kReadiedHold, and only while the clock is
less than kReadiedHoldLagLimit behind): it acts at the virtual time that
woke it, as if the pacing had woken right then, so the bus wakes neither at
the completions nor at the deadlines of known threads. Such a thread's sleep
ends only once the microframe (or bus work) that woke it is over and the bus
lets go of the lock to hold for it, so it does not wake just to find the
lock taken. An unknown thread
that starts a wait wakes the bus if it sleeps past what is then due. In real
time the clock stands only on boundaries and never runs ahead of the wall clock.
--*/
#include "internal.h"

#include <sim/catchup.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace sim::detail {

namespace {

constexpr int64_t kIdleWaitLimit = 60 * kTicksPerSecond;
// Real time: the longest the pacer lets the clock stand (56 ms), so that
// whoever watches the clock or shared memory without a machine wait (a
// client polling a ring with plain sleeps, the panel's meters read every
// 60 ms) still sees it move. Each stand ends in a timed wake of the bus
// thread, and such a wake costs more than the microframes it lets go:
// standing up to 32 ms instead of 16 cut the processor time of streaming by
// about a quarter, and 56 instead of 32 about as much again.
constexpr uint64_t kPacerMaxSleep = 448;
// Real time: how long the next paced microframe waits for the known threads
// the last one woke to block again, and how far behind the wall clock the
// clock may be for it to wait at all. The limit is counted past the longest
// stand (48 ms more: a late wake on a busy machine and the holds of the
// microframes let go in one run), so that a long stand does not eat the
// room the holds need on a busy machine; only threads that keep running
// past kReadiedHold time after time let the clock fall that far behind.
constexpr auto kReadiedHold = std::chrono::milliseconds(2);
constexpr uint64_t kReadiedHoldLagLimit = kPacerMaxSleep + 384;
// Stepped: how long a batch that woke a known thread spins for it to block
// again before it sleeps.
constexpr auto kHoldSpin = std::chrono::microseconds(50);

// Lock held: a removed handler's entry (and what its function holds) goes
// when the microframe that may still be using it ends, as it would without
// the bus thread's copy.
void dropStaleBusHandlersLocked(Machine& m)
{
    if (!m.busHandlersInUse && m.busHandlersVersion != m.handlersVersion) {
        m.busHandlers.clear();
        m.busHandlersVersion = UINT64_MAX;
    }
}

// Bus thread, lock held: one microframe's handlers, in registration order.
void runMicroframeLocked(Machine& m, std::unique_lock<std::mutex>& lock, uint64_t microframe)
{
    if (m.busHandlersVersion != m.handlersVersion) {
        m.busHandlers = m.handlers;
        m.busHandlersVersion = m.handlersVersion;
    }
    // Only this thread replaces busHandlers, and only here, so the loop may
    // drop the lock around each call.
    m.busHandlersInUse = true;
    for (const auto& h : m.busHandlers) {
        if (h->removed) {
            continue;
        }
        m.runningHandler = h->id;
        lock.unlock();
        h->fn(microframe);
        lock.lock();
        m.runningHandler = 0;
        if (m.handlerRemovers != 0) {
            m.stateChanged.notify_all();
        }
    }
    m.busHandlersInUse = false;
    dropStaleBusHandlersLocked(m);
}

// Bus thread, lock held: bus work must leave the thread as it found it.
void checkBusThreadLocked(ThreadState& t, std::unique_lock<std::mutex>& lock)
{
    if (t.irql != DISPATCH_LEVEL || t.spinLocksHeld != 0) {
        std::string message = "bus thread work returned at IRQL " + std::to_string(t.irql) + " holding " +
                              std::to_string(t.spinLocksHeld) + " spin lock(s)";
        t.irql = DISPATCH_LEVEL;
        t.spinLocksHeld = 0;
        lock.unlock();
        bugCheck(message);
        lock.lock();
    }
}

bool knownThreadsBlockedLocked(const Machine& m, const ThreadState* except)
{
    for (const Thread* t : m.known) {
        if (t->state == except && except != nullptr) {
            continue;
        }
        if (t->state == nullptr || !t->state->waiting) {
            return false;
        }
    }
    return true;
}

// Bus thread, lock held: is the batch still open, whatever the known threads
// do? (What batchMayContinueLocked asks but for the known threads.)
bool batchOpenLocked(const Machine& m)
{
    if (m.batchLeft == 0 || m.mode != ClockMode::Stepped || m.settlers != 0 || !m.busQueue.empty()) {
        return false;
    }
    const ThreadState* owner = m.batchOwner;
    if (m.batchForWait && (!owner->waiting || m.steppersWaiting != 0)) {
        // The owner's wait ended: it goes on at this microframe. Or another
        // thread wants to step the clock: a waiting thread steps one
        // microframe at a time, so the two interleave as before.
        return false;
    }
    for (const ThreadState* w : m.waiters) {
        if (w->waiting && !w->known && w != owner) {
            return false;  // an unknown thread waits and would step or settle itself
        }
    }
    return true;
}

// Bus thread, lock held, queue empty: may the bus step the next microframe
// of the batch itself? Only when the owner's settle() would return right now
// and no one else could see the machine between two microframes.
bool batchMayContinueLocked(const Machine& m)
{
    return batchOpenLocked(m) && knownThreadsBlockedLocked(m, m.batchOwner);
}

// Bus thread, lock held, stepped: a microframe of the batch woke a known
// thread. Its owner would now wait (in settle()) for that thread to block
// again and then step on; the bus waits for it here instead, still busy, so
// the batch goes on without a round trip through the owner. Returns true
// when the batch may continue; false when something else ended the wait
// (work queued, a settle(), a thread that wants to step, the mode).
bool batchHoldLocked(Machine& m, std::unique_lock<std::mutex>& lock)
{
    if (!batchOpenLocked(m)) {
        return false;
    }
    m.busHolding = true;  // a known thread that blocks or exits notifies busCv
    auto done = [&m] { return !batchOpenLocked(m) || knownThreadsBlockedLocked(m, m.batchOwner); };
    // The woken thread's turn is usually short: the bus spins for a moment
    // before it sleeps, and looks again whenever someone would have
    // notified it, so such a turn costs neither thread a sleep and a wake.
    const auto spinUntil = std::chrono::steady_clock::now() + kHoldSpin;
    while (!done()) {
        const uint32_t epoch = m.holdEpoch.load(std::memory_order_acquire);
        lock.unlock();
        bool changed = false;
        for (unsigned i = 0; !changed; ++i) {
            if ((i & 63) == 63 && std::chrono::steady_clock::now() >= spinUntil) {
                break;
            }
            cpuRelax();
            changed = m.holdEpoch.load(std::memory_order_acquire) != epoch;
        }
        lock.lock();
        if (!changed) {
            m.busCv.wait(lock, done);
            break;
        }
    }
    m.busHolding = false;
    return batchMayContinueLocked(m);
}

// Real time: an unknown thread blocked on an object. The paced microframes
// do not wait for such a thread (nothing tells when it is done), so the pacer
// lets the clock go on at each microframe that may wake it.
bool unknownObjectWaitsLocked(const Machine& m)
{
    for (const ThreadState* w : m.waiters) {
        if (w->waiting && w->count != 0 && unknownThread(*w)) {
            return true;
        }
    }
    return false;
}

// Lock held: is s a live known thread outside a machine wait?
bool knownRunningLocked(const Machine& m, const ThreadState* s)
{
    for (const Thread* t : m.known) {
        if (t->state == s) {
            return !s->waiting;
        }
    }
    return false;  // exited
}

// Bus thread, lock held, real time, before paced microframe mf: the known
// threads earlier ones woke run until they block again, as they would have
// with the clock on time, so what they do next happens at the virtual time
// that woke them, however late the pacer let the microframes go. A thread
// that runs on for kReadiedHold (counted once the OS has run it), or a clock
// too far behind, holds nothing back. False when bus work came in meanwhile
// or the hold goes on: the rest runs next.
bool holdForReadiedLocked(Machine& m, std::unique_lock<std::mutex>& lock, uint64_t mf)
{
    // The microframe that woke them is over: they may run now.
    kickWoken(m, lock);
    auto running = [&m] {
        auto& r = m.readiedByBus;
        r.erase(std::remove_if(r.begin(), r.end(), [&m](const ThreadState* s) { return !knownRunningLocked(m, s); }),
                r.end());
        return !r.empty();
    };
    if (!running() || m.pacerStop || m.pacedTo > mf + kReadiedHoldLagLimit) {
        m.readiedByBus.clear();
        m.readiedHoldUntil = {};
        return true;
    }
    if (m.readiedHoldUntil == std::chrono::steady_clock::time_point{}) {
        m.readiedHoldUntil = std::chrono::steady_clock::now() + kReadiedHold;
    }
    m.busHolding = true;
    m.busCv.wait_until(lock, m.readiedHoldUntil,
                       [&] { return m.pacerStop || !m.busQueue.empty() || !running(); });
    m.busHolding = false;
    if (!m.pacerStop && running()) {
        const auto now = std::chrono::steady_clock::now();
        if (now < m.readiedHoldUntil) {
            return false;
        }
        // A thread woken but not yet run by the OS (a busy machine) has not
        // had its turn: its kReadiedHold starts again, while the clock is not
        // too far behind. The longer the run, the more wakes of such a
        // thread would otherwise fall together.
        const bool unrun = std::any_of(m.readiedByBus.begin(), m.readiedByBus.end(), [](const ThreadState* s) {
            return s->resumed.load(std::memory_order_acquire) != s->wakes.load(std::memory_order_acquire);
        });
        if (unrun && m.pacedTo <= mf + kReadiedHoldLagLimit) {
            m.readiedHoldUntil = now + kReadiedHold;
            return false;
        }
    }
    m.readiedByBus.clear();
    m.readiedHoldUntil = {};
    return true;
}

// Bus thread, lock held, real time: the microframes the pacer let go, each
// at its own virtual time. Work a microframe queued runs before the next
// one: the rest goes to the back of the queue.
void runPacedLocked(Machine& m, std::unique_lock<std::mutex>& lock, ThreadState& t)
{
    for (;;) {
        const uint64_t mf = (uint64_t)(m.now.load() / kTicksPerMicroframe) + 1;
        if (mf > m.pacedTo) {
            break;
        }
        if (!holdForReadiedLocked(m, lock, mf)) {
            WorkItem rest;
            rest.paced = true;
            m.busQueue.push_back(std::move(rest));
            return;
        }
        m.now.store((int64_t)mf * kTicksPerMicroframe);
        expireTimersLocked(m);
        runMicroframeLocked(m, lock, mf);
        checkBusThreadLocked(t, lock);
        if (!m.busQueue.empty() && mf < m.pacedTo) {
            WorkItem rest;
            rest.paced = true;
            m.busQueue.push_back(std::move(rest));
            return;
        }
    }
    m.pacedQueued = false;
}

// Bus thread, lock held, real time: what pacing asks for now. Lets the
// microframes up to the wall clock go (queued as one paced item) and sets
// pacerWake to the next moment something can be seen: the first boundary at
// or after an unknown thread's deadline, the next due microframe while an
// unknown thread is blocked on an object, and at most kPacerMaxSleep on.
void paceLocked(Machine& m)
{
    const uint64_t asked = m.catchUpsAsked;
    const int64_t wallTicks =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - m.pacerStart).count() /
        100;
    const uint64_t targetMf = (uint64_t)((m.pacerStartTicks + wallTicks) / kTicksPerMicroframe);
    if (targetMf > m.pacedTo) {
        m.pacedTo = targetMf;
        if (!m.pacedQueued) {
            WorkItem item;
            item.paced = true;
            m.busQueue.push_back(std::move(item));
            m.pacedQueued = true;
            m.busBusy = true;
        }
    }
    m.catchUpsPaced = asked;
    auto& due = m.dueMicroframes;
    while (!due.empty() && *due.begin() <= m.pacedTo) {
        due.erase(due.begin());
    }
    uint64_t nextMf = m.pacedTo + kPacerMaxSleep;
    for (const ThreadState* w : m.waiters) {
        if (w->waiting && w->deadline != kInfinite && unknownThread(*w)) {
            const uint64_t mf = (uint64_t)((w->deadline + kTicksPerMicroframe - 1) / kTicksPerMicroframe);
            if (mf > m.pacedTo) {
                nextMf = std::min(nextMf, mf);
            }
        }
    }
    // Only a thread blocked on an object can be woken by what a due
    // microframe does; with none, nothing can tell when they ran.
    if (!due.empty() && unknownObjectWaitsLocked(m)) {
        nextMf = std::min(nextMf, *due.begin());
    }
    m.pacerWake = (int64_t)nextMf * kTicksPerMicroframe;
}

bool pacingLocked(const Machine& m) { return m.mode == ClockMode::RealTime && !m.pacerStop; }

// Bus thread, lock held, queue empty: sleeps until work comes, and in real
// time also until pacing is due again (or someone wants it sooner).
void busIdleLocked(Machine& m, std::unique_lock<std::mutex>& lock)
{
    if (!pacingLocked(m)) {
        m.busCv.wait(lock, [&m] { return !m.busQueue.empty() || pacingLocked(m); });
        return;
    }
    const int64_t next = m.pacerWake;
    const auto wake = m.pacerStart + std::chrono::nanoseconds((next - m.pacerStartTicks) * 100);
    m.busCv.wait_until(lock, wake,
                       [&m, next] { return !m.busQueue.empty() || !pacingLocked(m) || m.pacerWake < next; });
}

void busThreadMain(Machine* m)
{
    ThreadState& t = self();
    t.bus = true;
    t.irql = DISPATCH_LEVEL;

    std::unique_lock<std::mutex> lock(m->lock);
    for (;;) {
        if (pacingLocked(*m)) {
            paceLocked(*m);
        }
        if (m->busQueue.empty()) {
            busIdleLocked(*m, lock);
            continue;
        }
        m->busBusy = true;
        WorkItem item = std::move(m->busQueue.front());
        m->busQueue.pop_front();
        if (item.tick) {
            runMicroframeLocked(*m, lock, item.microframe);
        } else if (item.paced) {
            runPacedLocked(*m, lock, t);
        } else {
            lock.unlock();
            item.fn();
            item.fn = nullptr;  // captured state goes before the bus counts as idle
            lock.lock();
        }
        checkBusThreadLocked(t, lock);
        kickWoken(*m, lock);
        // The batch: what the owner would do after its settle(), done here
        // without the round trip, for as long as no one can observe it.
        do {
            while (batchMayContinueLocked(*m)) {
                --m->batchLeft;
                int64_t boundary = (m->now.load() / kTicksPerMicroframe + 1) * kTicksPerMicroframe;
                m->now.store(boundary);
                expireTimersLocked(*m);
                runMicroframeLocked(*m, lock, (uint64_t)(boundary / kTicksPerMicroframe));
                checkBusThreadLocked(t, lock);
            }
        } while (batchHoldLocked(*m, lock));
        if (m->busQueue.empty()) {
            m->busBusy = false;
            m->stateChanged.notify_all();
            m->busIdled.notify_all();
        }
    }
}

} // namespace

ThreadState& self()
{
    thread_local ThreadState state;
    return state;
}

Machine& machine()
{
    static Machine* m = [] {
        auto* created = new Machine;
        created->busThread = std::thread(busThreadMain, created);
        return created;
    }();
    return *m;
}

void stepClockLocked(Machine& m, int64_t target)
{
    int64_t now = m.now.load();
    int64_t boundary = (now / kTicksPerMicroframe + 1) * kTicksPerMicroframe;
    if (target >= boundary) {
        m.now.store(boundary);
        WorkItem item;
        item.tick = true;
        item.microframe = (uint64_t)(boundary / kTicksPerMicroframe);
        m.busQueue.push_back(std::move(item));
        m.busBusy = true;
        m.busCv.notify_one();
    } else if (target > now) {
        m.now.store(target);
    }
    expireTimersLocked(m);
}

void pacerDueLocked(Machine& m, int64_t tick)
{
    if (m.mode != ClockMode::RealTime) {
        return;
    }
    const int64_t boundary = (tick + kTicksPerMicroframe - 1) / kTicksPerMicroframe * kTicksPerMicroframe;
    if (boundary > (int64_t)m.pacedTo * kTicksPerMicroframe && boundary < m.pacerWake) {
        m.pacerWake = boundary;
        m.busCv.notify_one();
    }
}

void noteReadiedByBusLocked(Machine& m, const ThreadState* w)
{
    if (std::find(m.readiedByBus.begin(), m.readiedByBus.end(), w) == m.readiedByBus.end()) {
        m.readiedByBus.push_back(w);
    }
}

void pacerNextDueLocked(Machine& m)
{
    auto next = m.dueMicroframes.upper_bound(m.pacedTo);
    if (next != m.dueMicroframes.end()) {
        pacerDueLocked(m, (int64_t)*next * kTicksPerMicroframe);
    }
}

bool quiescentLocked(Machine& m, const ThreadState* except)
{
    return !m.busBusy && m.busQueue.empty() && knownThreadsBlockedLocked(m, except);
}

namespace {

bool settleAllowed()
{
    if (self().bus) {
        bugCheck("settle() on the bus thread: the bus can never be idle while it waits for itself");
        return false;
    }
    if (self().irql >= DISPATCH_LEVEL) {
        bugCheck("settle() or advance() at IRQL " + std::to_string(self().irql) +
                 ": a thread holding a spin lock can stop the bus thread");
        return false;
    }
    return true;
}

// Holding advanceMutex and the lock: take one step towards target and let
// the bus thread go on by itself for up to `more` further microframe
// boundaries (see the batch above); returns when the machine has settled,
// with the number of those boundaries the bus thread did not step.
uint64_t stepAndSettleLocked(Machine& m, std::unique_lock<std::mutex>& lock, ThreadState& owner, int64_t target,
                             uint64_t more, bool forWait)
{
    stepClockLocked(m, target);
    m.batchLeft = more;
    m.batchOwner = &owner;
    m.batchForWait = forWait;
    // While the bus is busy (the batch runs, or holds for the known threads
    // it woke) the owner cannot settle: it sleeps until the bus goes idle,
    // and is not woken each time a known thread blocks.
    m.busIdled.wait(lock, [&m] { return !m.busBusy; });
    m.stateChanged.wait(lock, [&] { return quiescentLocked(m, &owner); });
    uint64_t left = m.batchLeft;
    m.batchLeft = 0;
    m.batchOwner = nullptr;
    m.batchForWait = false;
    return left;
}

// advanceMutex, with the wish to take it made known to a running batch.
std::unique_lock<std::mutex> lockStepping(Machine& m)
{
    {
        std::lock_guard<std::mutex> lock(m.lock);
        ++m.steppersWaiting;
        if (m.busHolding) {
            m.holdEpoch.fetch_add(1, std::memory_order_release);
            m.busCv.notify_one();  // a batch that holds for a known thread ends
        }
    }
    std::unique_lock<std::mutex> step(m.advanceMutex);
    std::lock_guard<std::mutex> lock(m.lock);
    --m.steppersWaiting;
    return step;
}

} // namespace

void settleExcept(const ThreadState* except)
{
    Machine& m = machine();
    if (!settleAllowed()) {
        return;
    }
    std::unique_lock<std::mutex> lock(m.lock);
    if (quiescentLocked(m, except)) {
        return;
    }
    ++m.settlers;  // a running batch stops at the next microframe boundary
    if (m.busHolding) {
        m.holdEpoch.fetch_add(1, std::memory_order_release);
        m.busCv.notify_one();  // and one that holds for a known thread ends
    }
    m.stateChanged.wait(lock, [&] { return quiescentLocked(m, except); });
    --m.settlers;
}

void threadExitedLocked(Machine& m, Thread* thread)
{
    thread->state = nullptr;
    thread->header.SignalState = 1;
    m.known.erase(std::remove(m.known.begin(), m.known.end(), thread), m.known.end());
    dispatchWaitersLocked(m);
    m.stateChanged.notify_all();
    if (m.busHolding) {
        m.holdEpoch.fetch_add(1, std::memory_order_release);
        m.busCv.notify_one();
    }
    if (--thread->refs == 0) {
        delete thread;
    }
}

// Used by the waits of unknown threads in stepped mode (see the model above):
// returns once the caller's wait is satisfied or timed out.
void idleWaitLocked(Machine& m, std::unique_lock<std::mutex>& lock, ThreadState& t)
{
    const int64_t started = m.now.load();
    while (t.waiting) {
        if (m.mode != ClockMode::Stepped) {
            t.cv.wait(lock);
            continue;
        }
        lock.unlock();
        settleExcept(&t);
        lock.lock();
        if (!t.waiting) {
            break;
        }
        if (t.deadline == kInfinite && m.now.load() - started > kIdleWaitLimit) {
            t.waiting = false;
            m.waiters.erase(std::remove(m.waiters.begin(), m.waiters.end(), &t), m.waiters.end());
            t.result = STATUS_UNSUCCESSFUL;
            lock.unlock();
            bugCheck("a wait without time-out was never satisfied: after " +
                     std::to_string(kIdleWaitLimit / kTicksPerSecond) +
                     " s of virtual time every thread of the machine is blocked (deadlock)");
            lock.lock();
            break;
        }
        lock.unlock();
        {
            std::unique_lock<std::mutex> step = lockStepping(m);
            std::unique_lock<std::mutex> relock(m.lock);
            if (t.waiting && m.mode == ClockMode::Stepped) {
                const int64_t now = m.now.load();
                const int64_t boundary = (now / kTicksPerMicroframe + 1) * kTicksPerMicroframe;
                // Boundaries after this step that the wait may still pass
                // by itself: up to its deadline, or up to the end of the
                // idle limit for a wait without one (checked again above).
                uint64_t more = 0;
                if (t.deadline == kInfinite) {
                    const int64_t limit = started + kIdleWaitLimit;
                    more = (uint64_t)std::max<int64_t>(
                        0, limit / kTicksPerMicroframe - boundary / kTicksPerMicroframe + 1);
                } else if (t.deadline >= boundary) {
                    more = (uint64_t)(t.deadline / kTicksPerMicroframe - boundary / kTicksPerMicroframe);
                }
                // What the steps trigger runs before the caller goes on,
                // also when a step ended the caller's own wait.
                stepAndSettleLocked(m, relock, t, std::min(boundary, t.deadline), more, true);
            }
        }
        settleExcept(&t);
        lock.lock();
    }
}

} // namespace sim::detail

namespace sim {

using namespace detail;

int64_t now() { return machine().now.load(); }

uint64_t currentMicroframe() { return (uint64_t)(machine().now.load() / kTicksPerMicroframe); }

ClockMode clockMode()
{
    Machine& m = machine();
    std::lock_guard<std::mutex> lock(m.lock);
    return m.mode;
}

void setClockMode(ClockMode mode)
{
    Machine& m = machine();
    std::unique_lock<std::mutex> lock(m.lock);
    if (m.mode == mode) {
        return;
    }
    m.mode = mode;
    if (mode == ClockMode::RealTime) {
        m.pacerStop = false;
        m.pacerStart = std::chrono::steady_clock::now();
        m.pacerStartTicks = m.now.load();
        m.pacedTo = (uint64_t)(m.pacerStartTicks / kTicksPerMicroframe);
        m.busCv.notify_one();
    } else {
        m.pacerStop = true;
        m.busCv.notify_one();
        m.stateChanged.notify_all();
        // The microframes already let go run before the clock is stepped.
        m.stateChanged.wait(lock, [&m] { return !m.pacedQueued; });
        m.dueMicroframes.clear();
        m.readiedByBus.clear();
        m.readiedHoldUntil = {};
    }
    // Waits of unknown threads pick the new rule up.
    for (ThreadState* w : m.waiters) {
        w->cv.notify_one();
    }
}

void advance(uint64_t microframes)
{
    Machine& m = machine();
    if (self().bus) {
        bugCheck("advance() on the bus thread");
        return;
    }
    if (clockMode() != ClockMode::Stepped) {
        // Not a machine fault but a test fault; still stop loudly.
        bugCheck("advance() in real-time mode: the pacing thread owns the clock");
        return;
    }
    ThreadState& me = self();
    std::unique_lock<std::mutex> step = lockStepping(m);
    settleExcept(&me);
    std::unique_lock<std::mutex> lock(m.lock);
    uint64_t left = microframes;
    while (left > 0) {
        int64_t boundary = (m.now.load() / kTicksPerMicroframe + 1) * kTicksPerMicroframe;
        left = stepAndSettleLocked(m, lock, me, boundary, left - 1, false);
    }
}

void settle() { settleExcept(&self()); }

void catchUpClock()
{
    Machine& m = machine();
    if (!unknownThread(self())) {
        return;
    }
    std::unique_lock<std::mutex> lock(m.lock);
    if (m.mode != ClockMode::RealTime || m.pacerStop) {
        return;
    }
    const uint64_t ask = ++m.catchUpsAsked;
    m.pacerWake = INT64_MIN;
    m.busCv.notify_one();
    m.stateChanged.wait_for(lock, std::chrono::milliseconds(100), [&m, ask] {
        return m.mode != ClockMode::RealTime || m.pacerStop || (m.catchUpsPaced >= ask && !m.pacedQueued);
    });
}

HandlerId addMicroframeHandler(MicroframeHandler handler)
{
    Machine& m = machine();
    std::lock_guard<std::mutex> lock(m.lock);
    auto entry = std::make_shared<HandlerEntry>();
    entry->id = m.nextHandlerId++;
    entry->fn = std::move(handler);
    m.handlers.push_back(entry);
    ++m.handlersVersion;
    return entry->id;
}

void removeMicroframeHandler(HandlerId id)
{
    Machine& m = machine();
    std::unique_lock<std::mutex> lock(m.lock);
    for (auto it = m.handlers.begin(); it != m.handlers.end(); ++it) {
        if ((*it)->id == id) {
            (*it)->removed = true;
            m.handlers.erase(it);
            ++m.handlersVersion;
            dropStaleBusHandlersLocked(m);
            break;
        }
    }
    if (!self().bus && m.runningHandler == id) {
        ++m.handlerRemovers;
        m.stateChanged.wait(lock, [&] { return m.runningHandler != id; });
        --m.handlerRemovers;
    }
}

void markMicroframeDue(uint64_t microframe)
{
    Machine& m = machine();
    std::lock_guard<std::mutex> lock(m.lock);
    if (m.mode != ClockMode::RealTime || microframe <= m.pacedTo) {
        return;
    }
    m.dueMicroframes.insert(microframe);
    if (unknownObjectWaitsLocked(m)) {
        pacerDueLocked(m, (int64_t)microframe * kTicksPerMicroframe);
    }
}

void queueBusWork(std::function<void()> fn)
{
    Machine& m = machine();
    std::lock_guard<std::mutex> lock(m.lock);
    WorkItem item;
    item.fn = std::move(fn);
    m.busQueue.push_back(std::move(item));
    m.busBusy = true;
    m.busCv.notify_one();
}

bool onBusThread() { return self().bus; }

Thread* createThread(std::function<void()> body, std::string name)
{
    Machine& m = machine();
    auto* thread = new Thread;
    thread->header = {};
    thread->header.Type = SimObjectThread;
    thread->name = std::move(name);
    {
        std::lock_guard<std::mutex> lock(m.lock);
        m.known.push_back(thread);  // running from now on: state is still null
    }
    std::thread os([thread, body = std::move(body)]() mutable {
        ThreadState& t = self();
        t.known = true;
        t.record = thread;
        Machine& mm = machine();
        {
            std::lock_guard<std::mutex> lock(mm.lock);
            thread->state = &t;
        }
        body();
        body = nullptr;  // captured state goes before the thread counts as exited
        runThreadEndHooks();
        if (t.irql != PASSIVE_LEVEL || t.spinLocksHeld != 0) {
            bugCheck("thread '" + thread->name + "' exited at IRQL " + std::to_string(t.irql) + " holding " +
                     std::to_string(t.spinLocksHeld) + " spin lock(s)");
        }
        std::lock_guard<std::mutex> lock(mm.lock);
        threadExitedLocked(mm, thread);
    });
    os.detach();
    return thread;
}

PVOID threadObject(Thread* thread) { return &thread->header; }

// ---- Thread-end hooks --------------------------------------------------------

namespace {

struct ThreadEndHooks {
    std::mutex lock;
    std::vector<ThreadEndHook> hooks;
};

ThreadEndHooks& threadEndHooks()
{
    static auto* hooks = new ThreadEndHooks();
    return *hooks;
}

thread_local bool t_endHooksRan = false;

} // namespace

void addThreadEndHook(ThreadEndHook hook)
{
    ThreadEndHooks& h = threadEndHooks();
    std::lock_guard<std::mutex> guard(h.lock);
    if (std::find(h.hooks.begin(), h.hooks.end(), hook) == h.hooks.end()) {
        h.hooks.push_back(hook);
    }
}

void runThreadEndHooks()
{
    Thread* thread = currentThread();
    if (thread == nullptr || t_endHooksRan) {
        return;
    }
    t_endHooksRan = true;
    std::vector<ThreadEndHook> hooks;
    {
        ThreadEndHooks& h = threadEndHooks();
        std::lock_guard<std::mutex> guard(h.lock);
        hooks = h.hooks;
    }
    for (ThreadEndHook hook : hooks) {
        hook(thread);
    }
}

// -------------------------------------------------------------------------------

bool threadExited(Thread* thread)
{
    Machine& m = machine();
    std::lock_guard<std::mutex> lock(m.lock);
    return thread->header.SignalState != 0;
}

void releaseThread(Thread* thread)
{
    Machine& m = machine();
    std::lock_guard<std::mutex> lock(m.lock);
    if (--thread->refs == 0) {
        delete thread;
    }
}

Thread* currentThread() { return self().record; }

PVOID currentThreadId() { return &self(); }

void resetMachine()
{
    Machine& m = machine();
    setClockMode(ClockMode::Stepped);
    settle();
    std::unique_lock<std::mutex> lock(m.lock);
    if (!m.known.empty()) {
        std::string names;
        for (Thread* t : m.known) {
            names += (names.empty() ? "'" : ", '") + t->name + "'";
        }
        lock.unlock();
        bugCheck("resetMachine() with live machine threads: " + names);
        return;
    }
    m.handlers.clear();
    ++m.handlersVersion;
    dropStaleBusHandlersLocked(m);
    m.now.store(0);
    lock.unlock();
    clearDebugOutputState();
    clearPoolFailures();
    clearFrameworkRecords();
}

} // namespace sim
