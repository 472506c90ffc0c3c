/*++
Module: threads.cpp (simulated platform, user mode)
    Small thread and time services: Sleep and timeGetTime on the virtual
    clock, thread priorities (recorded per thread; the machine schedules all
    threads alike) and OutputDebugStringA into the captured debug output.
--*/
#include "user_internal.h"

#include "../kernel/thread_stop.h"

#include <mmsystem.h>

#include <wdm/rtl.h>

#include <unordered_map>

namespace sim::user {

namespace {

// Priorities set through SetThreadPriority, keyed by thread; each entry holds a retain on its
// thread that forgetThreadPriority gives back.
struct Priorities {
    std::mutex lock;
    std::unordered_map<const Thread*, int> byThread;  // threads with a set priority (retained)
};

Priorities& priorities()
{
    static auto* p = new Priorities;
    return *p;
}

// Only the seven named levels are accepted; any other number is rejected.
bool validPriority(int priority)
{
    switch (priority) {
    case THREAD_PRIORITY_IDLE:
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL: return true;
    default: return false;
    }
}

// Threads that were never given a priority report THREAD_PRIORITY_NORMAL.
int priorityOf(const Thread* thread)
{
    Priorities& p = priorities();
    std::lock_guard<std::mutex> guard(p.lock);
    auto it = p.byThread.find(thread);
    return it == p.byThread.end() ? THREAD_PRIORITY_NORMAL : it->second;
}

}  // namespace

// Removes the thread's entry and releases the retain that SetThreadPriority took; with no entry
// there was no retain, so nothing is released.
void forgetThreadPriority(Thread* thread)
{
    Priorities& p = priorities();
    bool held;
    {
        std::lock_guard<std::mutex> guard(p.lock);
        held = p.byThread.erase(thread) != 0;
    }
    if (held) {
        releaseThread(thread);
    }
}

}  // namespace sim::user

namespace sim {

int currentThreadPriority() { return user::priorityOf(currentThread()); }

}  // namespace sim

using namespace sim;
using namespace sim::user;

extern "C" {

void Sleep(DWORD dwMilliseconds)
{
    enterMachine();
    LARGE_INTEGER interval;
    // A negative interval is relative and in 100-nanosecond units, so 5 ms becomes -50000;
    // INFINITE becomes the most negative value.
    interval.QuadPart = dwMilliseconds == INFINITE ? INT64_MIN : -int64_t(dwMilliseconds) * 10000;
    KeDelayExecutionThread(UserMode, FALSE, &interval);
}

DWORD timeGetTime(void)
{
    enterMachine();
    // The virtual clock is divided by 10000, the per-millisecond factor Sleep uses, and truncated
    // to 32 bits, so the result wraps.
    return (DWORD)(uint64_t)(sim::now() / 10000);
}

BOOL SetThreadPriority(HANDLE hThread, int nPriority)
{
    enterMachine();
    void* object = nullptr;
    Thread* thread = io::referenceThreadHandle(hThread, THREAD_SET_INFORMATION, &object);
    if (thread == nullptr) {
        return FALSE;
    }
    // After a successful lookup, the handle's reference is dropped on every path.
    if (!validPriority(nPriority)) {
        ObfDereferenceObject(object);
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // For an exited thread the call still returns TRUE, but nothing is recorded and no retain is
    // taken.
    if (!threadExited(thread)) {
        Priorities& p = priorities();
        std::lock_guard<std::mutex> guard(p.lock);
        // emplace keeps an existing entry, so the assignment is what updates it on a repeated
        // call; the retain is taken only on the first insert, matching the single release.
        auto [it, added] = p.byThread.emplace(thread, nPriority);
        it->second = nPriority;
        if (added) {
            detail::retainThread(thread);
        }
    }
    ObfDereferenceObject(object);
    return TRUE;
}

int GetThreadPriority(HANDLE hThread)
{
    enterMachine();
    void* object = nullptr;
    Thread* thread = io::referenceThreadHandle(hThread, THREAD_QUERY_INFORMATION, &object);
    if (thread == nullptr) {
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    int priority = priorityOf(thread);
    ObfDereferenceObject(object);
    return priority;
}

void OutputDebugStringA(LPCSTR lpOutputString)
{
    enterMachine();
    if (lpOutputString != nullptr) {
        // Passing the text as an argument keeps any '%' in it from being read as a format.
        DbgPrint("%s", lpOutputString);
    }
}

}  // extern "C"
