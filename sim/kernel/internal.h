/*++
Module: internal.h (simulated platform, kernel)
    State shared by the kernel modules of the machine: the per-thread record
    (IRQL, wait block), the machine record (clock, waiters, known threads, bus
    queue) and the few routines the modules call across files.
--*/
#pragma once

#include <wdm/ke.h>
#include <sim/machine.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sim::detail {

inline constexpr int64_t kInfinite = INT64_MAX;

// One per OS thread, known to the machine or not.
struct ThreadState {
    KIRQL irql = PASSIVE_LEVEL;
    int spinLocksHeld = 0;
    bool known = false;  // started by createThread
    bool bus = false;    // the bus thread (in real time also the pacer)
    Thread* record = nullptr;
    const void* currentImage = nullptr;  // set by ScopedCurrentImage

    // Wait block, guarded by Machine::lock. waiting is true from the moment
    // the thread registers until the wait is satisfied or times out; the
    // party that satisfies it clears it, so a woken thread counts as running
    // before it is scheduled.
    bool waiting = false;
    PVOID* objects = nullptr;
    ULONG count = 0;
    WAIT_TYPE waitType = WaitAny;
    int64_t deadline = kInfinite;
    NTSTATUS result = STATUS_SUCCESS;
    std::condition_variable cv;
    // Bumped (and notified) by whoever ends the wait, under Machine::lock.
    // A known thread sleeps on it without the lock, so the thread that ends
    // its wait never wakes it only for it to find the lock still taken, and
    // it blocks without taking the lock again after waking whoever holds for
    // it (see waitCore).
    std::atomic<uint32_t> wakes{0};
    // The last value of `wakes` the thread went on after: while the two
    // differ, it was woken but the OS has not run it yet.
    std::atomic<uint32_t> resumed{0};
    // Set while the thread sleeps on `wakes`: only then does ending its wait
    // need a futex wake.
    std::atomic<bool> sleeping{false};

    // The machine's bus record, which self() answers instead while the
    // thread runs the bus's part: the bus thread always, a known thread while
    // it runs a held batch or paced run (see clock.cpp).
    ThreadState* role = nullptr;

    // Ending a process (thread_stop.cpp): a wait the thread made for user
    // mode, which a stop request ends at once.
    bool userWait = false;
};

ThreadState& self();

// Neither started by createThread nor one of the machine's own: a test's or
// a tool's thread, which drives the machine and is never waited for.
inline bool unknownThread(const ThreadState& t) { return !t.known && !t.bus; }

struct WorkItem {
    bool tick = false;   // a microframe for the handlers
    bool paced = false;  // real time: the microframes up to Machine::pacedTo
    uint64_t microframe = 0;
    std::function<void()> fn;  // otherwise: queued work
};

struct HandlerEntry {
    HandlerId id;
    MicroframeHandler fn;
    bool removed = false;
};

struct Machine {
    std::mutex lock;
    // Notified when a known thread blocks or exits, the bus goes idle or a
    // handler finishes: what settle() and removeMicroframeHandler wait for.
    std::condition_variable stateChanged;

    std::atomic<int64_t> now{0};
    ClockMode mode = ClockMode::Stepped;
    // mode == RealTime, written with it: read without the lock where only
    // real time has work to do (each transfer's submission marks its end).
    std::atomic<bool> realTime{false};

    std::vector<ThreadState*> waiters;  // FIFO: the order waits began
    // No waiter's deadline comes before this (one may come later: the next
    // look for expired waits finds none and moves it on).
    int64_t nextDeadline = kInfinite;
    std::vector<Thread*> known;  // live known threads

    std::deque<WorkItem> busQueue;
    bool busBusy = false;
    std::condition_variable busIdled;  // notified when busBusy goes false
    std::condition_variable busCv;
    std::thread busThread;

    std::vector<std::shared_ptr<HandlerEntry>> handlers;
    HandlerId nextHandlerId = 1;
    HandlerId runningHandler = 0;
    uint64_t handlersVersion = 0;  // bumped by every add and remove
    int handlerRemovers = 0;       // threads waiting for a running handler to return
    // The bus thread's copy of `handlers`, taken again only when the version
    // moved: handlers added during a microframe start with the next one.
    std::vector<std::shared_ptr<HandlerEntry>> busHandlers;
    uint64_t busHandlersVersion = UINT64_MAX;
    bool busHandlersInUse = false;  // the bus thread is walking busHandlers

    // A batch (see clock.cpp): microframes the bus thread may still step by
    // itself for the thread that moves the clock (batchOwner) while nothing
    // can tell the difference. The owner reads what is left when the bus
    // thread stops.
    uint64_t batchLeft = 0;
    const ThreadState* batchOwner = nullptr;
    bool batchForWait = false;  // owner is an unknown thread in a wait: stop when it ends
    int settlers = 0;           // threads in settle()
    int steppersWaiting = 0;    // threads waiting for advanceMutex

    // Real time (see clock.cpp): the bus thread paces the clock. pacerStop
    // is set while it does not (stepped mode, or on the way there); the wall
    // time and virtual time pacing started at; the last microframe let go,
    // whether a paced item is queued or running, the microframes where
    // something can be seen (markMicroframeDue) and the virtual time the
    // pacing sleeps until (lowered, with busCv notified, to wake it sooner).
    bool pacerStop = true;
    std::chrono::steady_clock::time_point pacerStart{};
    int64_t pacerStartTicks = 0;
    uint64_t pacedTo = 0;
    bool pacedQueued = false;
    std::set<uint64_t> dueMicroframes;
    int64_t pacerWake = 0;
    // Real time: known threads whose waits the bus ended while it ran paced
    // microframes; the next paced microframe waits until they block again.
    std::vector<const ThreadState*> readiedByBus;
    // Of those, the ones whose wait ended (`wakes` moved) but whose sleep the
    // bus has not ended yet: it does so once it lets go of the lock.
    std::vector<ThreadState*> unkicked;
    std::vector<ThreadState*> kicking;  // the bus thread's, see kickWoken
    std::chrono::steady_clock::time_point readiedHoldUntil{};
    bool busHolding = false;  // the bus waits for them (on busCv)
    // The known thread that runs a held batch or paced run for the bus
    // thread (see clock.cpp), and the bus's identity it runs it under:
    // DISPATCH_LEVEL, onBusThread(), a wait block of its own.
    const ThreadState* borrower = nullptr;
    ThreadState busRole;
    // Real time: the bus thread sleeps with nothing to run (a borrower may
    // then run the bus's part); a paced run waits for the threads it
    // readied (readiedByBus), with no paced item queued; the bus thread left
    // it so and wakes when their hold runs out.
    bool busIdle = false;
    bool pacedHeld = false;
    bool heldByBus = false;
    // catchUpClock(): requests made, and the last one the pacer let go.
    uint64_t catchUpsAsked = 0;
    uint64_t catchUpsPaced = 0;

    // Serialises the steps of the clock (advance and the idle waits).
    std::mutex advanceMutex;
};

// The machine, created (with its bus thread) on first use and never
// destroyed, so threads still blocked at process exit find it intact.
Machine& machine();

// With Machine::lock held: satisfy what the current object states allow, in
// the order the waits began.
void dispatchWaitersLocked(Machine& m);
// With Machine::lock held: w's wait ended (waiting cleared, result set);
// wakes it, whichever way it sleeps.
void wakeWaiterLocked(ThreadState* w);
// Bus thread, Machine::lock held by `lock`: ends the sleep of the known
// threads whose waits paced microframes ended (Machine::unkicked), with the
// lock let go meanwhile; with none, the lock stays held.
void kickWoken(Machine& m, std::unique_lock<std::mutex>& lock);
// With Machine::lock held: time the waits whose deadline has passed out.
void expireTimersLocked(Machine& m);
// With Machine::lock held: moves the clock to target (at most the next
// microframe boundary) and queues the microframe if the boundary is reached.
void stepClockLocked(Machine& m, int64_t target);
// With Machine::lock held, real time: something happens at virtual time
// `tick` (a wait's deadline, a due microframe); wakes the pacer if it sleeps
// past it.
void pacerDueLocked(Machine& m, int64_t tick);
// The same for the next due microframe, once a thread waits on an object.
void pacerNextDueLocked(Machine& m);
// With Machine::lock held, on the bus thread in real time: a paced
// microframe ended the wait of known thread w (see clock.cpp).
void noteReadiedByBusLocked(Machine& m, const ThreadState* w);
// Every known thread but `except` blocked or gone and the bus idle.
bool quiescentLocked(Machine& m, const ThreadState* except);
void settleExcept(const ThreadState* except);
// With Machine::lock held by `lock`, for an unknown thread registered as a
// waiter in stepped mode: settle and step the clock until the wait ends.
void idleWaitLocked(Machine& m, std::unique_lock<std::mutex>& lock, ThreadState& t);
// Known thread t (the caller), Machine::lock held by `lock`, t registered as
// a waiter and about to sleep: runs the batch or paced run that waits for
// the known threads it woke, if t was the last it waited for (see
// clock.cpp). Returns whether the bus thread must be told that t blocked.
bool borrowBusLocked(Machine& m, std::unique_lock<std::mutex>& lock, ThreadState& t);

// The thread record (a dispatcher object first, so the header is the object).
void threadExitedLocked(Machine& m, Thread* thread);

void clearDebugOutputState();
void clearPoolFailures();
// The framework's call record and an injected bind failure (wdf.cpp).
void clearFrameworkRecords();

}  // namespace sim::detail

struct sim::Thread {
    DISPATCHER_HEADER header;  // first: the thread object is this header
    std::string name;
    int refs = 2;                               // creator and running thread
    sim::detail::ThreadState* state = nullptr;  // set once the thread runs

    // Ending a process (thread_stop.cpp): set once, never cleared; the
    // thread parks for good at its next entry into the machine.
    std::atomic<bool> stopRequested{false};
};
