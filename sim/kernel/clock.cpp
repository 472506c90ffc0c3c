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

Borrowed batches. A microframe that wakes a known thread holds the batch:
the bus thread sleeps, and the next microframe runs once every known thread
is blocked again, as before. But it runs on the thread that blocked last: on
its way into the wait, under the machine lock, that thread takes the bus's
part (borrowBusLocked) and steps the batch itself, as the bus thread would
have, until a microframe wakes a known thread (itself, whose wait then ends
without a sleep, or another, which it wakes and then sleeps) or the batch
closes (then the bus thread, woken, ends or continues it). The microframes
and what they wake come in the same order at the same virtual times; what
changes is the processor they run on: a thread that waits for the bus's
completions, which a microframe wakes again and again, costs no handoff
between threads, and on one processor nobody waits for a thread that
cannot run. While it runs the bus's part the thread is the bus, to the
machine and to the code it calls: one bus record (DISPATCH_LEVEL,
onBusThread(), no thread record, its own wait block), the default process,
no current image; its own state is put back before its wait goes on.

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
before the next one (only while the clock is less than kReadiedHoldLagLimit
behind): it acts at the virtual time that woke it, as if the pacing had woken
right then, so the bus wakes neither at the completions nor at the deadlines
of known threads. Such a thread's sleep ends only once the microframe (or
bus work) that woke it is over and the bus lets go of the lock, so it does
not wake just to find the lock taken. The run then waits for the threads it
woke (Machine::pacedHeld) and the bus thread sleeps; the one that blocks
last goes on with the run itself, as with borrowed batches, until a
microframe wakes a known thread again, bus work comes in (the bus thread
runs it and the rest of the run) or the run is over. The bus thread lets a
hold it made itself run out after kReadiedHold (counted once the OS has run
the thread); one a borrower left it looks at when it next wakes anyway, so
a thread that blocks within a turn costs no wake at all. An unknown thread
that starts a wait wakes the bus if it sleeps past what is then due. In real
time the clock stands only on boundaries and never runs ahead of the wall clock.
--*/
#include "internal.h"

#include <sim/catchup.h>
#include <sim/pool.h>
#include <sim/process.h>

#include <algorithm>
#include <cerrno>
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

// Lock held, stepped, on the bus (the bus thread or a borrower): the next
// microframe of the batch.
void stepBatchLocked(Machine& m, std::unique_lock<std::mutex>& lock)
{
    --m.batchLeft;
    const int64_t boundary = (m.now.load() / kTicksPerMicroframe + 1) * kTicksPerMicroframe;
    m.now.store(boundary);
    expireTimersLocked(m);
    runMicroframeLocked(m, lock, (uint64_t)(boundary / kTicksPerMicroframe));
    checkBusThreadLocked(self(), lock);
}

// Bus thread, lock held, stepped: a microframe of the batch woke a known
// thread. Its owner would now wait (in settle()) for that thread to block
// again and then step on; the bus holds the batch for it instead, still
// busy, so the batch goes on without a round trip through the owner. The
// thread that blocks last runs the batch on itself (borrowBatchLocked), and
// the bus thread sleeps until the batch closes. Returns true when the batch
// may continue here; false when something else ended the hold (work queued,
// a settle(), a thread that wants to step, the mode).
bool batchHoldLocked(Machine& m, std::unique_lock<std::mutex>& lock)
{
    if (!batchOpenLocked(m)) {
        return false;
    }
    m.busHolding = true;  // a known thread that blocks or exits notifies busCv
    m.busCv.wait(lock, [&m] {
        return m.borrower == nullptr && (!batchOpenLocked(m) || knownThreadsBlockedLocked(m, m.batchOwner));
    });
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

bool anyReadiedRunningLocked(const Machine& m)
{
    return std::any_of(m.readiedByBus.begin(), m.readiedByBus.end(),
                       [&m](const ThreadState* s) { return knownRunningLocked(m, s); });
}

// Lock held, real time, on the bus (the bus thread or a borrower), before
// paced microframe mf: do known threads an earlier one woke still run? They
// run until they block again, as they would have with the clock on time, so
// what they do next happens at the virtual time that woke them, however late
// the pacer let the microframes go. A clock too far behind, or pacing that
// stops, holds for none.
bool readiedRunningLocked(Machine& m, std::unique_lock<std::mutex>& lock, uint64_t mf)
{
    // The microframe that woke them is over: they may run now.
    kickWoken(m, lock);
    auto& r = m.readiedByBus;
    r.erase(std::remove_if(r.begin(), r.end(), [&m](const ThreadState* s) { return !knownRunningLocked(m, s); }),
            r.end());
    if (r.empty() || m.pacerStop || m.pacedTo > mf + kReadiedHoldLagLimit) {
        r.clear();
        m.readiedHoldUntil = {};
        return false;
    }
    return true;
}

// Bus thread, lock held, real time, readied threads running: has their hold
// run out? A thread that runs on for kReadiedHold (counted once the OS has
// run it) holds nothing back.
bool readiedHoldOverLocked(Machine& m, uint64_t mf)
{
    const auto now = std::chrono::steady_clock::now();
    if (m.readiedHoldUntil == std::chrono::steady_clock::time_point{}) {
        m.readiedHoldUntil = now + kReadiedHold;
        return false;
    }
    if (now < m.readiedHoldUntil) {
        return false;
    }
    // A thread woken but not yet run by the OS (a busy machine) has not had
    // its turn: its kReadiedHold starts again, while the clock is not too
    // far behind. The longer the run, the more wakes of such a thread would
    // otherwise fall together.
    const bool unrun = std::any_of(m.readiedByBus.begin(), m.readiedByBus.end(), [](const ThreadState* s) {
        return s->resumed.load(std::memory_order_acquire) != s->wakes.load(std::memory_order_acquire);
    });
    if (unrun && m.pacedTo <= mf + kReadiedHoldLagLimit) {
        m.readiedHoldUntil = now + kReadiedHold;
        return false;
    }
    m.readiedByBus.clear();
    m.readiedHoldUntil = {};
    return true;
}

void queuePacedRestLocked(Machine& m)
{
    WorkItem rest;
    rest.paced = true;
    m.busQueue.push_back(std::move(rest));
    m.busBusy = true;
}

enum class Paced {
    Done,   // every microframe let go has run
    Held,   // readied threads run: the run waits for them (Machine::pacedHeld)
    Queued  // bus work came in: the rest runs after it, on the bus thread
};

// Lock held, real time, on the bus: the microframes the pacer let go, each
// at its own virtual time, until readied threads hold the run. Work a
// microframe queued runs before the next one: the rest goes to the back of
// the queue. The bus thread lets a hold run out (`byBus`); a borrower
// leaves that to the bus thread.
Paced runPacedStepsLocked(Machine& m, std::unique_lock<std::mutex>& lock, bool byBus)
{
    for (;;) {
        const uint64_t mf = (uint64_t)(m.now.load() / kTicksPerMicroframe) + 1;
        if (mf > m.pacedTo) {
            m.pacedQueued = false;
            return Paced::Done;
        }
        if (readiedRunningLocked(m, lock, mf) && !(byBus && readiedHoldOverLocked(m, mf))) {
            if (!byBus) {
                m.readiedHoldUntil = {};  // a new hold, timed from when the bus thread sees it
            }
            m.pacedHeld = true;
            return Paced::Held;
        }
        m.now.store((int64_t)mf * kTicksPerMicroframe);
        expireTimersLocked(m);
        runMicroframeLocked(m, lock, mf);
        checkBusThreadLocked(self(), lock);
        if (!m.busQueue.empty() && mf < m.pacedTo) {
            queuePacedRestLocked(m);
            return Paced::Queued;
        }
    }
}

// Bus thread, lock held, real time: a held run goes on here once no readied
// thread runs any more (one exited, or blocked when it could not go on with
// the run itself) or their hold ran out.
void resumeHeldRunLocked(Machine& m, std::unique_lock<std::mutex>& lock)
{
    if (!m.pacedHeld || m.borrower != nullptr) {
        return;
    }
    const uint64_t mf = (uint64_t)(m.now.load() / kTicksPerMicroframe) + 1;
    if (readiedRunningLocked(m, lock, mf) && !readiedHoldOverLocked(m, mf)) {
        m.heldByBus = true;  // its sleep ends with the hold
        return;
    }
    m.pacedHeld = false;
    m.heldByBus = false;
    queuePacedRestLocked(m);
}

// Real time: the virtual time the wall clock has reached.
int64_t wallTicksLocked(const Machine& m)
{
    return m.pacerStartTicks +
           std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - m.pacerStart)
                   .count() /
               100;
}

// Bus thread, lock held, real time: what pacing asks for now. Lets the
// microframes up to the wall clock go (queued as one paced item) and sets
// pacerWake to the next moment something can be seen: the first boundary at
// or after an unknown thread's deadline, the next due microframe while an
// unknown thread is blocked on an object, and at most kPacerMaxSleep on.
void paceLocked(Machine& m)
{
    const uint64_t asked = m.catchUpsAsked;
    const uint64_t targetMf = (uint64_t)(wallTicksLocked(m) / kTicksPerMicroframe);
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

// Bus thread, lock held, nothing to run here: sleeps until work comes, and
// in real time also until pacing is due again (or someone wants it sooner)
// or the hold it left a run in runs out. Meanwhile a known thread may run a
// held run (see borrowPacedLocked).
void busIdleLocked(Machine& m, std::unique_lock<std::mutex>& lock)
{
    m.busIdle = true;
    auto work = [&m] {
        return m.borrower == nullptr &&
               (!m.busQueue.empty() || (m.pacedHeld && (m.pacerStop || !anyReadiedRunningLocked(m))));
    };
    if (!pacingLocked(m)) {
        m.busCv.wait(lock, [&m, &work] { return work() || pacingLocked(m); });
    } else {
        const int64_t next = m.pacerWake;
        auto wake = m.pacerStart + std::chrono::nanoseconds((next - m.pacerStartTicks) * 100);
        if (m.pacedHeld && m.heldByBus) {
            wake = std::min(wake, m.readiedHoldUntil);
        }
        m.busCv.wait_until(lock, wake, [&m, &work, next] { return work() || !pacingLocked(m) || m.pacerWake < next; });
    }
    m.busIdle = false;
}

ThreadState& ownState();

void busThreadMain(Machine* m)
{
    // The bus thread runs as the bus, as a thread that borrows its part
    // does: one record, whichever thread runs the bus's work.
    ownState().role = &m->busRole;
    ThreadState& t = self();

    std::unique_lock<std::mutex> lock(m->lock);
    for (;;) {
        // Microframes go only when the pacer is due: the bus thread also
        // wakes for work, for a hold that ran out, or early.
        if (pacingLocked(*m) && wallTicksLocked(*m) >= m->pacerWake) {
            paceLocked(*m);
        }
        resumeHeldRunLocked(*m, lock);
        if (m->busQueue.empty() || m->borrower != nullptr) {
            busIdleLocked(*m, lock);
            continue;
        }
        m->busBusy = true;
        WorkItem item = std::move(m->busQueue.front());
        m->busQueue.pop_front();
        if (item.tick) {
            runMicroframeLocked(*m, lock, item.microframe);
        } else if (item.paced) {
            // A run that readied threads hold waits for them without the
            // bus thread: it sleeps until the hold runs out, and the thread
            // that blocks last goes on with the run itself.
            m->heldByBus = runPacedStepsLocked(*m, lock, true) == Paced::Held;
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
                stepBatchLocked(*m, lock);
            }
        } while (batchHoldLocked(*m, lock));
        if (m->busQueue.empty()) {
            m->busBusy = false;
            m->stateChanged.notify_all();
            m->busIdled.notify_all();
        }
    }
}

}  // namespace

namespace {

// The calling thread's own record (initial-exec: the machine's library is
// loaded with the program, and self() runs on every call into the machine).
ThreadState& ownState()
{
    thread_local ThreadState state [[gnu::tls_model("initial-exec")]];
    return state;
}

}  // namespace

ThreadState& self()
{
    ThreadState& state = ownState();
    return state.role != nullptr ? *state.role : state;
}

Machine& machine()
{
    static Machine* m = [] {
        auto* created = new Machine;
        created->busRole.bus = true;
        created->busRole.irql = DISPATCH_LEVEL;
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

// A known thread that runs the bus's part (see borrowBusLocked): bus work
// sees the bus's thread state and none of the process, image or error
// number of the thread it runs on.
class BorrowedBus {
public:
    BorrowedBus(Machine& m, ThreadState& t) : m_machine(m), m_thread(t), m_errno(errno)
    {
        m.borrower = &t;
        t.role = &m.busRole;
    }
    ~BorrowedBus()
    {
        m_thread.role = nullptr;
        m_machine.borrower = nullptr;
        errno = m_errno;
    }
    BorrowedBus(const BorrowedBus&) = delete;
    BorrowedBus& operator=(const BorrowedBus&) = delete;

private:
    Machine& m_machine;
    ThreadState& m_thread;
    ScopedProcess m_noProcess{nullptr};
    ScopedCurrentImage m_noImage{nullptr};
    int m_errno;
};

// Stepped: the batch the bus thread holds for the known threads to block.
bool borrowBatchLocked(Machine& m, std::unique_lock<std::mutex>& lock, ThreadState& t)
{
    if (!m.busHolding) {
        return false;
    }
    if (m.borrower != nullptr || !batchMayContinueLocked(m)) {
        return true;  // the bus thread looks again
    }
    {
        BorrowedBus bus(m, t);
        while (batchMayContinueLocked(m)) {
            stepBatchLocked(m, lock);
        }
    }
    // Still open: the batch holds for the thread a microframe woke (t
    // itself, or one that runs it when it blocks). Closed: the bus thread
    // ends or continues it.
    return !batchOpenLocked(m);
}

// Real time: the paced run readied threads hold while the bus thread sleeps.
bool borrowPacedLocked(Machine& m, std::unique_lock<std::mutex>& lock, ThreadState& t)
{
    if (!m.pacedHeld || m.borrower != nullptr || anyReadiedRunningLocked(m)) {
        return false;  // not held, or another readied thread goes on with it
    }
    if (!m.busIdle || !m.busQueue.empty() || !pacingLocked(m)) {
        return true;  // the bus thread goes on with it
    }
    Paced end;
    {
        BorrowedBus bus(m, t);
        m.pacedHeld = false;
        m.heldByBus = false;
        m.busBusy = true;
        end = runPacedStepsLocked(m, lock, false);
    }
    if (m.busQueue.empty()) {
        m.busBusy = false;
        m.stateChanged.notify_all();  // catchUpClock() and setClockMode() wait for the run's end
        m.busIdled.notify_all();
    }
    return end == Paced::Queued;
}

}  // namespace

bool borrowBusLocked(Machine& m, std::unique_lock<std::mutex>& lock, ThreadState& t)
{
    return m.mode == ClockMode::Stepped ? borrowBatchLocked(m, lock, t) : borrowPacedLocked(m, lock, t);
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
            m.busCv.notify_one();  // a batch that holds for a known thread ends
        }
    }
    std::unique_lock<std::mutex> step(m.advanceMutex);
    std::lock_guard<std::mutex> lock(m.lock);
    --m.steppersWaiting;
    return step;
}

}  // namespace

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
    if (m.busHolding || m.pacedHeld) {
        m.busCv.notify_one();  // a batch or paced run may wait for this thread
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

}  // namespace sim::detail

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
    m.realTime.store(mode == ClockMode::RealTime);
    if (mode == ClockMode::RealTime) {
        m.pacerStop = false;
        m.pacerStart = std::chrono::steady_clock::now();
        m.pacerStartTicks = m.now.load();
        m.pacedTo = (uint64_t)(m.pacerStartTicks / kTicksPerMicroframe);
        m.pacerWake = INT64_MIN;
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
        m.pacedHeld = false;
        m.heldByBus = false;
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
    if (!m.realTime.load()) {
        return;  // stepped: the clock stops at every microframe anyway
    }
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

}  // namespace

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
    m.nextDeadline = INT64_MIN;  // the clock went back: look at every wait again
    lock.unlock();
    clearDebugOutputState();
    clearPoolFailures();
    clearFrameworkRecords();
}

}  // namespace sim
