/*++
Module: process_end.cpp (simulated platform, user mode)
    The user side of simulated processes: each process's user record (its
    program, its threads, its loader lock), the start and exit of user
    threads under the loader lock, process handles, and the end of a process.

    Ending a process, by a crash (sim::terminateProcess), TerminateProcess or
    the return of a program's entry, goes in this order:
      1. the process is marked ending; no new thread of it runs user code
         (a normal exit takes the loader lock first, so no thread is
         stopped inside a DllMain);
      2. each of its threads is stopped at the machine boundary: a thread
         waiting for user mode leaves its wait, a thread in user code stops
         at its next entry into the machine; either way it parks for good and
         counts as ended (thread_stop.cpp). The ender waits for all of them
         (a machine wait, so the clock goes on while a thread inside a driver
         finishes);
      3. on a normal exit only, its DLLs get their process detach;
      4. its I/O runs down: its new requests are refused, its pending ones
         cancelled, and the ender waits until every request it issued has
         finished;
      5. its handles close in it, so cleanup requests run in that process;
      6. its process handles become signalled.
--*/
#include "user_internal.h"

#include "../kernel/thread_stop.h"

#include <algorithm>
#include <unordered_map>

namespace sim::user {

namespace {

constexpr DWORD kStillActive = 0x103;
constexpr DWORD kCrashExitCode = 0xC0000005;  // what a crashed process reports

struct Processes {
    std::mutex lock;
    std::unordered_map<const Process*, UserProcess*> records;
};

Processes& processes()
{
    static auto* p = new Processes;
    return *p;
}

struct ProcessHandleBody {
    UserProcess* process;
};

void destroyProcessHandle(void* body) { delete static_cast<ProcessHandleBody*>(body); }

// Step 1 and 2 of the end: returns false when another ender went first.
bool stopThreads(UserProcess& p, DWORD exitCode)
{
    std::vector<Thread*> threads;
    {
        std::lock_guard<std::mutex> guard(p.lock);
        if (p.ending) {
            return false;
        }
        p.ending = true;
        p.exitCode = exitCode;
        threads.swap(p.threads);
    }
    Thread* me = currentThread();
    for (Thread* t : threads) {
        if (t != me) {
            detail::requestThreadStop(t);
        }
    }
    for (Thread* t : threads) {
        if (t != me) {
            KeWaitForSingleObject(threadObject(t), Executive, KernelMode, FALSE, nullptr);
        }
        forgetThreadPriority(t);
        releaseThread(t);
    }
    return true;
}

}  // namespace

OBJECT_TYPE g_processType = {"Process", &destroyProcessHandle};

UserProcess& userProcess(Process* process)
{
    Processes& all = processes();
    std::lock_guard<std::mutex> guard(all.lock);
    UserProcess*& record = all.records[process];
    if (record == nullptr) {
        record = new UserProcess;
        record->process = process;
        KeInitializeEvent(&record->ended, NotificationEvent, FALSE);
        KeInitializeMutex(&record->loaderLock, 0);
    }
    return *record;
}

void enterMachine() { detail::stopPoint(); }

void acquireLoaderLock(UserProcess& p)
{
    // A user-mode wait: a thread stuck on the loader lock leaves it when
    // its process ends.
    KeWaitForSingleObject(&p.loaderLock, UserRequest, UserMode, FALSE, nullptr);
}

void releaseLoaderLock(UserProcess& p) { KeReleaseMutex(&p.loaderLock, FALSE); }

void runUserThread(const std::function<void()>& body, bool mainThread)
{
    UserProcess& p = currentUserProcess();
    Thread* self = currentThread();
    bool ending;
    {
        std::lock_guard<std::mutex> guard(p.lock);
        ending = p.ending;
        if (!ending && self != nullptr) {
            detail::retainThread(self);
            p.threads.push_back(self);
        }
    }
    if (self != nullptr && (ending || detail::stopRequestedHere())) {
        detail::parkCurrentThread();
    }
    if (!mainThread) {
        acquireLoaderLock(p);
        notifyThreadAttach(p, true);
        releaseLoaderLock(p);
    }
    body();
    if (!mainThread) {
        acquireLoaderLock(p);
        notifyThreadAttach(p, false);
        releaseLoaderLock(p);
    }
    bool mine = false;
    {
        std::lock_guard<std::mutex> guard(p.lock);
        auto it = std::find(p.threads.begin(), p.threads.end(), self);
        if (it != p.threads.end()) {
            p.threads.erase(it);
            mine = true;
        }
    }
    if (mine) {
        forgetThreadPriority(self);
        releaseThread(self);
    }
}

void endProcess(Process* process, DWORD exitCode, bool normalExit)
{
    UserProcess& p = userProcess(process);
    // A normal exit takes the loader lock before it stops the other
    // threads, so that none of them is stopped inside a DllMain.
    ScopedProcess inside(process);
    if (normalExit) {
        acquireLoaderLock(p);
    }
    if (!stopThreads(p, exitCode)) {
        if (normalExit) {
            releaseLoaderLock(p);
        }
        KeWaitForSingleObject(&p.ended, Executive, KernelMode, FALSE, nullptr);
        return;
    }
    if (normalExit) {
        detachAllModules(p);
        releaseLoaderLock(p);
    }
    sim::terminateProcess(process);
}

// Called by sim::terminateProcess before it closes the handles (a crash
// arrives here first) and after.
void stopProcessThreads(Process* process) { stopThreads(userProcess(process), kCrashExitCode); }

void processHandlesClosed(Process* process) { KeSetEvent(&userProcess(process).ended, IO_NO_INCREMENT, FALSE); }

HANDLE openProcessHandle(Process* process)
{
    auto* body = new ProcessHandleBody{&userProcess(process)};
    io::registerObject(body, &g_processType);
    return io::insertHandle(currentProcess(), body, 0x1FFFFF);
}

PVOID processWaitable(void* object) { return &static_cast<ProcessHandleBody*>(object)->process->ended; }

}  // namespace sim::user

namespace sim {

std::u16string processImagePath(const Process* process)
{
    return user::userProcess(const_cast<Process*>(process)).imagePath;
}

bool processEnded(const Process* process)
{
    return KeReadStateEvent(&user::userProcess(const_cast<Process*>(process)).ended) != 0;
}

DWORD processExitCode(const Process* process)
{
    user::UserProcess& p = user::userProcess(const_cast<Process*>(process));
    std::lock_guard<std::mutex> guard(p.lock);
    return p.ending ? p.exitCode : user::kStillActive;
}

void waitForProcessEnd(Process* process)
{
    KeWaitForSingleObject(&user::userProcess(process).ended, Executive, KernelMode, FALSE, nullptr);
}

uint64_t parkedThreadCount() { return detail::parkedThreadCount(); }

}  // namespace sim

using namespace sim;
using namespace sim::user;

extern "C" {

BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode)
{
    enterMachine();
    void* object = nullptr;
    NTSTATUS status = io::referenceHandle(currentProcess(), hProcess, &g_processType, PROCESS_TERMINATE, &object);
    if (!NT_SUCCESS(status)) {
        SetLastError(RtlNtStatusToDosError(status));
        return FALSE;
    }
    UserProcess* p = static_cast<ProcessHandleBody*>(object)->process;
    ObfDereferenceObject(object);
    bool alreadyEnding;
    {
        std::lock_guard<std::mutex> guard(p->lock);
        alreadyEnding = p->ending;
    }
    if (alreadyEnding) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    bool self = p->process == currentProcess();
    endProcess(p->process, uExitCode, false);
    if (self && currentThread() != nullptr) {
        detail::parkCurrentThread();
    }
    return TRUE;
}

}  // extern "C"
