/*++
Module: sim/machine.h (simulated platform)
    The machine's own controls for tests and tools: the virtual clock (stepped
    or real time), the bus thread and its microframe service, threads known to
    the machine, settle(), bug checks and the captured debug output.
    The time and wait model is described at the top of sim/kernel/clock.cpp.
--*/
#pragma once

#include <ntdef.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

// ---------------------------------------------------------------------------
// Virtual clock: 100 ns ticks; one USB microframe is 125 us (8000 per second).
// ---------------------------------------------------------------------------
inline constexpr int64_t kTicksPerSecond = 10'000'000;
inline constexpr int64_t kTicksPerMicroframe = 1250;
inline constexpr int64_t kMicroframesPerSecond = kTicksPerSecond / kTicksPerMicroframe;

int64_t now();                 // virtual time in 100 ns ticks since machine start
uint64_t currentMicroframe();  // microframes completed since machine start

enum class ClockMode { Stepped, RealTime };
// Stepped (the default): time moves only in advance() and in the waits of
// threads the machine does not know (see clock.cpp). RealTime: the clock
// follows wall time, one microframe per 125 us; a pacing thread lets the
// bus run the microframes in batches, on time where anyone could tell.
void setClockMode(ClockMode mode);
ClockMode clockMode();

// Stepped mode: runs the next n microframes; each one runs the microframe
// handlers, wakes the timed waits that fall due, then settles, so everything
// those microframes trigger has run before advance returns.
void advance(uint64_t microframes);
// Advance by whole microframes covering at least the given milliseconds.
inline void advanceMs(uint64_t ms) { advance(ms * 8); }

// Returns when every known thread (other than the caller) is blocked in a
// machine wait or has exited and the bus thread has no work.
void settle();

// ---------------------------------------------------------------------------
// Bus thread: one machine-owned thread at DISPATCH_LEVEL that runs the
// microframe handlers and the work queued to it, in order.
// ---------------------------------------------------------------------------
using MicroframeHandler = std::function<void(uint64_t microframe)>;
using HandlerId = uint64_t;

// Called once per microframe, in registration order, on the bus thread.
HandlerId addMicroframeHandler(MicroframeHandler handler);
// After return the handler is not running and never runs again (when called
// from the handler itself, it is not called again).
void removeMicroframeHandler(HandlerId id);

// A handler's work at that microframe can be seen outside the bus (a
// transfer completes). In real time the clock is paced to such microframes
// on time; those between them may run in one go when the pacer next wakes.
// Ignored in stepped mode.
void markMicroframeDue(uint64_t microframe);

// Runs fn on the bus thread soon: after the work already queued, never inline
// in the caller, even when the caller is the bus thread.
void queueBusWork(std::function<void()> fn);
bool onBusThread();

// ---------------------------------------------------------------------------
// Threads known to the machine (the stand-in for system and Win32 threads).
// The thread object is a dispatcher object, signalled when the body returns.
// ---------------------------------------------------------------------------
struct Thread;

// Starts body on a new thread at PASSIVE_LEVEL. The thread counts as running
// from this call on, so settle() right after waits for it to block.
Thread* createThread(std::function<void()> body, std::string name = {});
// Waitable with KeWaitForSingleObject / KeWaitForMultipleObjects.
PVOID threadObject(Thread* thread);
bool threadExited(Thread* thread);
// Drops the creator's reference; the record goes when the thread has exited
// too. The thread itself runs on.
void releaseThread(Thread* thread);
// The calling thread's record, nullptr for a thread the machine did not start.
Thread* currentThread();
// An opaque identity for any thread (known or not), used as mutex owner.
PVOID currentThreadId();

// ---------------------------------------------------------------------------
// Thread ends. Every hook runs once for each known thread that ends, on that
// thread, in registration order: after its body returned, or when the
// machine stops it for good without returning (a parked thread calls
// runThreadEndHooks). User-mode state that belongs to a thread (its windows
// and message queue) goes here. Hooks never call user code.
// ---------------------------------------------------------------------------
using ThreadEndHook = void (*)(Thread* thread);
void addThreadEndHook(ThreadEndHook hook);
// Runs the calling known thread's end hooks now, unless they already ran.
void runThreadEndHooks();

// ---------------------------------------------------------------------------
// Bug checks: a contract broken as a real machine would stop on it. The
// default handler prints the message and aborts; tests install a recorder to
// show a fault is caught (the faulting call then returns without its effect).
// ---------------------------------------------------------------------------
using BugCheckHandler = std::function<void(const std::string& message)>;
BugCheckHandler setBugCheckHandler(BugCheckHandler handler);  // returns the previous one
void bugCheck(const std::string& message);

class ScopedBugCheckRecorder {
public:
    ScopedBugCheckRecorder();
    ~ScopedBugCheckRecorder();
    ScopedBugCheckRecorder(const ScopedBugCheckRecorder&) = delete;
    ScopedBugCheckRecorder& operator=(const ScopedBugCheckRecorder&) = delete;
    std::vector<std::string> messages() const;
    size_t count() const;

private:
    struct State;
    State* m_state;
    BugCheckHandler m_previous;
};

// ---------------------------------------------------------------------------
// Signal counting: how often KeSetEvent was called on one event object (a
// KEVENT, or the object a Win32 event handle refers to), whether or not the
// event was already signalled, which its state alone cannot tell. Watching
// starts the count at 0; unwatch before the event's memory goes.
// ---------------------------------------------------------------------------
void watchEventSignals(PVOID event);
uint64_t eventSignalCount(PVOID event);
void unwatchEventSignals(PVOID event);

// ---------------------------------------------------------------------------
// Debug output of DbgPrint/DbgPrintEx, captured for tests.
// ---------------------------------------------------------------------------
std::string debugOutput();
void clearDebugOutput();
void setDebugEcho(bool toStderr);

// ---------------------------------------------------------------------------
// Machine reset between tests: no known thread may be alive. Clears handlers,
// queued work, injected pool failures and the captured output, returns to
// stepped mode and puts the clock back to 0. Pool allocations stay.
// ---------------------------------------------------------------------------
void resetMachine();

}  // namespace sim
