/*++
Module: object.cpp (simulated platform, I/O manager)
    Object references and types, simulated processes and their handle tables,
    kernel handles closed with ZwClose, and passive-level work.
--*/
#include "io_internal.h"

#include <sim/registry.h>
#include <ntifs.h>

#include <cstdio>
#include <unordered_map>

namespace sim {
namespace io {

// Recursive because nested calls take it again while it is held: referenceHandle calls objectType
// and ObfReferenceObject, and each of those locks it too.
std::recursive_mutex g_lock;

namespace {

// The header lives apart from the body; when references reaches zero, ObfDereferenceObject erases
// it and calls type->destroy on the body.
struct ObjectHeader {
    POBJECT_TYPE type;
    LONG_PTR references;
};

// Object bodies live in their owners' memory; the headers live here so that
// a pointer that is not an object is recognised instead of read through.
std::unordered_map<const void*, ObjectHeader>& objects()
{
    // Allocated once and never deleted, so the table has no destructor and stays usable while
    // other static objects are destroyed.
    static auto* table = new std::unordered_map<const void*, ObjectHeader>();
    return *table;
}

// Destroy routine of the Event type, run on the last dereference; it assumes the body was created
// with new KEVENT.
void destroyEvent(void* body) { delete static_cast<KEVENT*>(body); }

Process* defaultProcessRecord()
{
    static Process* process = new Process{"default", false};
    return process;
}

Process* systemProcessRecord()
{
    static Process* process = new Process{"System", true};
    return process;
}

// Per-thread current process; null stands for the default process, as currentProcess shows.
thread_local Process* t_process = nullptr;

// Only the system process's handles carry this bit, so isKernelHandle can route a handle by its
// value alone.
constexpr uintptr_t kKernelHandleBit = uintptr_t(1) << 63;

// The ZwClose path: takes the handle out of the System table and drops the reference it held. A
// handle not in that table gives STATUS_INVALID_HANDLE and touches no object.
NTSTATUS closeKernelHandle(HANDLE handle)
{
    void* object = removeHandle(systemProcessRecord(), handle);
    if (object == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    ObfDereferenceObject(object);
    return STATUS_SUCCESS;
}

struct Init {
    // Runs during static initialization, so ZwClose reaches closeKernelHandle before any driver
    // code runs.
    Init() { setZwCloseHandler(&closeKernelHandle); }
} g_init;

}  // namespace

OBJECT_TYPE g_eventType = {"Event", &destroyEvent};

void registerObject(void* body, POBJECT_TYPE type)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    // Starts at one reference. Registering a body that is already present overwrites its header
    // and resets the count to 1.
    objects()[body] = ObjectHeader{type, 1};
}

POBJECT_TYPE objectType(const void* body)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    auto it = objects().find(body);
    return it == objects().end() ? nullptr : it->second.type;
}

LONG_PTR objectReferences(const void* body)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    auto it = objects().find(body);
    return it == objects().end() ? 0 : it->second.references;
}

bool isKernelHandle(HANDLE handle) { return (reinterpret_cast<uintptr_t>(handle) & kKernelHandleBit) != 0; }

HANDLE insertHandle(Process* process, void* object, ACCESS_MASK access)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    // User handles are small multiples of 4 as on the platform; kernel handles
    // carry the top bit, so a user handle value never names a kernel object.
    process->nextHandle += 4;
    // Example: if nextHandle is 0 before the call, the first handle is 0x44 and the next is 0x48.
    // In the System process the first would be 0x8000000000000044. No reference is taken here, yet
    // closeKernelHandle drops one, so the caller's reference passes to the handle.
    uintptr_t value = 0x40 + process->nextHandle;
    if (process->system) {
        value |= kKernelHandleBit;
    }
    process->handles[value] = Process::HandleEntry{object, access};
    return reinterpret_cast<HANDLE>(value);
}

NTSTATUS referenceHandle(Process* process, HANDLE handle, POBJECT_TYPE type, ACCESS_MASK access, void** object)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    auto it = process->handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == process->handles.end()) {
        return STATUS_INVALID_HANDLE;
    }
    // The type is checked before access. A null type skips the check, and an access of 0 always
    // passes the mask test.
    if (type != nullptr && objectType(it->second.object) != type) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if ((it->second.access & access) != access) {
        return STATUS_ACCESS_DENIED;
    }
    // The caller owns this extra reference and must drop it with ObfDereferenceObject.
    ObfReferenceObject(it->second.object);
    *object = it->second.object;
    return STATUS_SUCCESS;
}

// Returns the object without dropping its reference; the caller decides whether to, as
// closeKernelHandle does.
void* removeHandle(Process* process, HANDLE handle)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    auto it = process->handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == process->handles.end()) {
        return nullptr;
    }
    void* object = it->second.object;
    process->handles.erase(it);
    return object;
}

void runPassive(std::function<void()> work, bool allowInline)
{
    // Inline only at PASSIVE_LEVEL. Otherwise the work runs on a new thread, and in both cases it
    // runs as the System process.
    if (allowInline && KeGetCurrentIrql() == PASSIVE_LEVEL) {
        ScopedProcess system(systemProcess());
        work();
        return;
    }
    Thread* thread = createThread(
        [work = std::move(work)]() {
            ScopedProcess system(systemProcess());
            work();
        },
        "io-worker");
    releaseThread(thread);
}

}  // namespace io

Process* defaultProcess() { return io::defaultProcessRecord(); }
Process* systemProcess() { return io::systemProcessRecord(); }
Process* currentProcess() { return io::t_process != nullptr ? io::t_process : io::defaultProcessRecord(); }

// Saves and restores the previous value, so nested scopes unwind correctly. A saved null brings
// back the default process.
ScopedProcess::ScopedProcess(Process* process) : m_previous(io::t_process) { io::t_process = process; }
ScopedProcess::~ScopedProcess() { io::t_process = m_previous; }

Process* createProcess(const std::string& name)
{
    // Records are never freed (a driver may still compare a saved process
    // with the current one); the list keeps them reachable.
    static auto* all = new std::vector<Process*>();
    // Static initialization of the list is thread-safe by the language; the lock guards only the
    // push.
    auto* process = new Process{name, false};
    std::lock_guard<std::recursive_mutex> guard(io::g_lock);
    all->push_back(process);
    return process;
}

// The user side of the end of a process (sim/user/process_end.cpp): its
// threads are stopped before its handles close; its process handles are
// signalled after.
namespace user {
void stopProcessThreads(Process* process);
void processHandlesClosed(Process* process);
}  // namespace user

void terminateProcess(Process* process)
{
    // A null process is refused together with the two permanent ones.
    if (process == nullptr || process->system || process == defaultProcess()) {
        bugCheck("terminateProcess: the system and default processes do not exit");
        return;
    }
    user::stopProcessThreads(process);
    // As on the platform, the process's I/O runs down before its handles
    // close: a request still in a driver would otherwise map a view for a
    // handle whose clean-up has already run.
    io::runDownRequests(process);
    {
        ScopedProcess inside(process);
        // Each pass reads the first handle under the lock, then closes it with the lock released.
        // The table is read again every time because closing changes it. Running inside
        // ScopedProcess makes these handles the current process's own.
        for (;;) {
            HANDLE handle;
            {
                std::lock_guard<std::recursive_mutex> guard(io::g_lock);
                if (process->handles.empty()) {
                    break;
                }
                handle = reinterpret_cast<HANDLE>(process->handles.begin()->first);
            }
            io::closeHandle(handle);
        }
    }
    // Counted only after every handle has closed, since closing a handle may unmap views.
    size_t views = io::viewCount(process);
    if (views != 0) {
        bugCheck("PROCESS_HAS_LOCKED_PAGES: process \"" + process->name + "\" exits with " + std::to_string(views) +
                 " user view(s) of driver memory still mapped");
    }
    // Marked terminated before the request rundown ends and before the user side is told that its
    // handles have closed.
    process->terminated = true;
    io::endRequestRundown(process);
    // The record stays: drivers may still compare their saved process with it.
    user::processHandlesClosed(process);
}

std::string processName(const Process* process) { return process->name; }

size_t handleCount(const Process* process)
{
    std::lock_guard<std::recursive_mutex> guard(io::g_lock);
    return process->handles.size();
}

size_t userViewCount(const Process* process) { return io::viewCount(process); }

}  // namespace sim

using namespace sim;
using namespace sim::io;

// The types are exported as pointers to pointers, so a driver dereferences the exported symbol to
// get the POBJECT_TYPE.
static POBJECT_TYPE g_eventTypePointer = &g_eventType;
static POBJECT_TYPE g_fileTypePointer = &g_fileType;
static POBJECT_TYPE g_deviceTypePointer = &g_deviceType;
static POBJECT_TYPE g_threadTypePointer = &g_threadType;

extern "C" {

POBJECT_TYPE* ExEventObjectType = &g_eventTypePointer;
POBJECT_TYPE* IoFileObjectType = &g_fileTypePointer;
POBJECT_TYPE* IoDeviceObjectType = &g_deviceTypePointer;
POBJECT_TYPE* PsThreadType = &g_threadTypePointer;

LONG_PTR ObfReferenceObject(PVOID Object)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    auto it = objects().find(Object);
    // An unknown pointer or a count already at zero is a bug check, and 0 is returned.
    if (it == objects().end() || it->second.references <= 0) {
        char text[96];
        std::snprintf(text, sizeof text, "ObReferenceObject: %p is not a live object", Object);
        bugCheck(text);
        return 0;
    }
    return ++it->second.references;
}

LONG_PTR ObfDereferenceObject(PVOID Object)
{
    POBJECT_TYPE type;
    {
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        auto it = objects().find(Object);
        if (it == objects().end() || it->second.references <= 0) {
            char text[96];
            std::snprintf(text, sizeof text, "ObDereferenceObject: %p is not a live object", Object);
            bugCheck(text);
            return 0;
        }
        LONG_PTR left = --it->second.references;
        if (left > 0) {
            return left;
        }
        type = it->second.type;
        // The header is erased under the lock, and destroy runs after the lock is released. From
        // then on the pointer is no longer recognised as an object.
        objects().erase(it);
    }
    type->destroy(Object);
    return 0;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation)
{
    *Object = nullptr;
    Process* process;
    // A user-mode caller may not use kernel handles. Kernel handles, and any kernel-mode lookup,
    // skip the access check by zeroing DesiredAccess.
    if (isKernelHandle(Handle)) {
        // A user-mode caller may not name the kernel's handles.
        if (AccessMode == UserMode) {
            return STATUS_INVALID_HANDLE;
        }
        process = systemProcess();
        DesiredAccess = 0;
    } else {
        process = currentProcess();
        if (AccessMode == KernelMode) {
            DesiredAccess = 0;
        }
    }
    NTSTATUS status = referenceHandle(process, Handle, ObjectType, DesiredAccess, Object);
    if (NT_SUCCESS(status) && HandleInformation != nullptr) {
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        HandleInformation->HandleAttributes = 0;
        // Reports the access stored when the handle was inserted, not the access that was
        // requested.
        HandleInformation->GrantedAccess = process->handles[reinterpret_cast<uintptr_t>(Handle)].access;
    }
    return status;
}

PEPROCESS PsGetCurrentProcess(void) { return reinterpret_cast<PEPROCESS>(currentProcess()); }

VOID KeStackAttachProcess(PRKPROCESS TargetProcess, PRKAPC_STATE ApcState)
{
    if (TargetProcess == nullptr || ApcState == nullptr) {
        bugCheck("KeStackAttachProcess: no process or no state");
        return;
    }
    // The previous value may be null, meaning the default process; KeUnstackDetachProcess restores
    // exactly that value. Each attach needs its own ApcState for nesting.
    ApcState->SimPreviousProcess = io::t_process;
    ApcState->SimAttached = TRUE;
    io::t_process = reinterpret_cast<sim::Process*>(TargetProcess);
}

VOID KeUnstackDetachProcess(PRKAPC_STATE ApcState)
{
    // SimAttached catches a detach with no attach before it, and a second detach on the same
    // state.
    if (ApcState == nullptr || !ApcState->SimAttached) {
        bugCheck("KeUnstackDetachProcess without KeStackAttachProcess");
        return;
    }
    io::t_process = static_cast<sim::Process*>(ApcState->SimPreviousProcess);
    ApcState->SimAttached = FALSE;
}
PEPROCESS IoGetCurrentProcess(void) { return reinterpret_cast<PEPROCESS>(currentProcess()); }
// The process id is the record's address, so it is stable for as long as the record lives, and
// records are never freed.
HANDLE PsGetCurrentProcessId(void) { return reinterpret_cast<HANDLE>(currentProcess()); }

}  // extern "C"
