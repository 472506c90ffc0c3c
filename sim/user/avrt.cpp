/*++
Module: avrt.cpp (simulated platform, user mode)
    The built-in "avrt.dll": the multimedia class scheduler's three calls,
    recorded for tests, with the DLL present, absent (it does not load) or
    failing (every call fails with a chosen error). A task handle is a
    record of the machine, valid until reverted.
--*/
#include "user_internal.h"

#include <avrt.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace sim::user {

namespace {

struct Avrt {
    std::mutex lock;
    AvrtMode mode = AvrtMode::Present;
    DWORD failError = ERROR_INVALID_FUNCTION;
    std::vector<AvrtCall> calls;
    // Handles of tasks that are set and not yet reverted. resetAvrt empties this set, so any
    // handle issued before a reset fails afterwards with ERROR_INVALID_HANDLE.
    std::set<uintptr_t> tasks;  // live task handles
    // Each successful AvSetMmThreadCharacteristicsA adds 4 before using the value, so the first
    // handle is 0x5A004 and the next 0x5A008. resetAvrt rewinds neither this nor nextIndex, so
    // handles and indexes are not reused after a reset.
    uintptr_t nextTask = 0x5A000;
    DWORD nextIndex = 1;
};

Avrt& avrt()
{
    // Allocated once and never destroyed, so the state stays usable even for calls made while
    // other statics are being torn down.
    static auto* a = new Avrt;
    return *a;
}

// The task names the service knows.
bool knownTask(std::string_view name)
{
    static const char* const names[] = {"Audio",    "Capture",   "Distribution",  "Games",
                                        "Playback", "Pro Audio", "Window Manager"};
    for (const char* known : names) {
        std::string_view k(known);
        // Lengths are compared first, then each character case-insensitively: "pro audio" matches
        // "Pro Audio", while "Audi" matches nothing.
        if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(),
                                                  [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            return true;
        }
    }
    return false;
}

// Records the call; returns the error to fail with (0: go on). Lock held.
DWORD beginLocked(Avrt& a, AvrtCall call)
{
    // Every call is recorded, even in Failing mode, where it is marked failed. Callers that reject
    // their arguments later mark it failed through calls.back(), which works only because the lock
    // is still held and no other call has been appended.
    call.thread = currentThread();
    call.succeeded = a.mode != AvrtMode::Failing;
    a.calls.push_back(std::move(call));
    return a.mode == AvrtMode::Failing ? a.failError : 0;
}

}  // namespace

bool avrtPresent()
{
    Avrt& a = avrt();
    std::lock_guard<std::mutex> guard(a.lock);
    return a.mode != AvrtMode::Absent;
}

// Names are matched exactly, including case. Any other name gives null, which GetProcAddress turns
// into ERROR_PROC_NOT_FOUND.
void* avrtExport(std::string_view name)
{
    if (name == "AvSetMmThreadCharacteristicsA") {
        return reinterpret_cast<void*>(&AvSetMmThreadCharacteristicsA);
    }
    if (name == "AvSetMmThreadPriority") {
        return reinterpret_cast<void*>(&AvSetMmThreadPriority);
    }
    if (name == "AvRevertMmThreadCharacteristics") {
        return reinterpret_cast<void*>(&AvRevertMmThreadCharacteristics);
    }
    return nullptr;
}

}  // namespace sim::user

namespace sim {

void setAvrtMode(AvrtMode mode, DWORD failError)
{
    user::Avrt& a = user::avrt();
    std::lock_guard<std::mutex> guard(a.lock);
    a.mode = mode;
    // A zero error is replaced because beginLocked's return of 0 means "go on". With zero kept,
    // Failing mode would record the call as failed yet carry on.
    a.failError = failError != 0 ? failError : ERROR_INVALID_FUNCTION;
}

std::vector<AvrtCall> avrtCalls()
{
    user::Avrt& a = user::avrt();
    std::lock_guard<std::mutex> guard(a.lock);
    // Returns a copy, so tests inspect the record without holding the lock.
    return a.calls;
}

void resetAvrt()
{
    user::Avrt& a = user::avrt();
    std::lock_guard<std::mutex> guard(a.lock);
    a.mode = AvrtMode::Present;
    a.failError = ERROR_INVALID_FUNCTION;
    a.calls.clear();
    a.tasks.clear();
}

}  // namespace sim

using namespace sim;
using namespace sim::user;

extern "C" {

HANDLE WINAPI AvSetMmThreadCharacteristicsA(LPCSTR TaskName, LPDWORD TaskIndex)
{
    enterMachine();
    Avrt& a = avrt();
    std::lock_guard<std::mutex> guard(a.lock);
    AvrtCall call;
    call.function = "AvSetMmThreadCharacteristicsA";
    // A null name is recorded as an empty string.
    call.taskName = TaskName != nullptr ? TaskName : "";
    if (DWORD error = beginLocked(a, call)) {
        SetLastError(error);
        return nullptr;
    }
    // Either pointer null gives ERROR_INVALID_PARAMETER. Both present but a name the service does
    // not know gives ERROR_INVALID_TASK_NAME.
    if (TaskName == nullptr || TaskIndex == nullptr || !knownTask(TaskName)) {
        a.calls.back().succeeded = false;
        SetLastError(TaskName != nullptr && TaskIndex != nullptr ? ERROR_INVALID_TASK_NAME : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A nonzero index passed in is kept. A zero one is numbered from the counter, so the first two
    // such callers get 1 and then 2.
    if (*TaskIndex == 0) {
        *TaskIndex = a.nextIndex++;
    }
    auto task = reinterpret_cast<HANDLE>(a.nextTask += 4);
    a.tasks.insert(reinterpret_cast<uintptr_t>(task));
    a.calls.back().task = task;
    return task;
}

BOOL WINAPI AvSetMmThreadPriority(HANDLE AvrtHandle, AVRT_PRIORITY Priority)
{
    enterMachine();
    Avrt& a = avrt();
    std::lock_guard<std::mutex> guard(a.lock);
    AvrtCall call;
    call.function = "AvSetMmThreadPriority";
    call.priority = Priority;
    call.task = AvrtHandle;
    if (DWORD error = beginLocked(a, call)) {
        SetLastError(error);
        return FALSE;
    }
    // The handle is checked before the priority, so an unknown handle with an out-of-range
    // priority reports ERROR_INVALID_HANDLE.
    if (a.tasks.count(reinterpret_cast<uintptr_t>(AvrtHandle)) == 0) {
        a.calls.back().succeeded = false;
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (Priority < AVRT_PRIORITY_VERYLOW || Priority > AVRT_PRIORITY_CRITICAL) {
        a.calls.back().succeeded = false;
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE AvrtHandle)
{
    enterMachine();
    Avrt& a = avrt();
    std::lock_guard<std::mutex> guard(a.lock);
    AvrtCall call;
    call.function = "AvRevertMmThreadCharacteristics";
    call.task = AvrtHandle;
    if (DWORD error = beginLocked(a, call)) {
        SetLastError(error);
        return FALSE;
    }
    // erase returns how many entries it removed. Reverting the same handle twice fails the second
    // time with ERROR_INVALID_HANDLE.
    if (a.tasks.erase(reinterpret_cast<uintptr_t>(AvrtHandle)) == 0) {
        a.calls.back().succeeded = false;
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"
