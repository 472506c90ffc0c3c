/*++
Module: win32.cpp (simulated platform, user mode)
    The Win32 layer over the I/O manager: last error, handles of the current
    simulated process, events, waits, threads, device files with their
    create, cleanup and close requests, device I/O control (synchronous and
    overlapped), cancellation and I/O completion ports.
--*/
#include "../io/io_internal.h"

#include <windows.h>

#include <sim/pnp.h>

// Process and thread records of the user side (process_end.cpp): threads
// start and exit under the loader lock, process handles are waitable, and a
// thread of an ending process parks at its next entry.
#include "user_internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>

namespace sim {
namespace io {
namespace {

// Pool tag for the system buffers that DeviceIoControl allocates for buffered and direct requests;
// the setup-failure path frees with the same tag.
constexpr ULONG kBufferTag = poolTag("IoBf");

// Per-thread last error. Only fail, failStatus, SetLastError and GetLastError touch it, so one
// thread's failure never shows in another thread's GetLastError.
thread_local DWORD t_lastError = 0;

// Body of a thread object. destroyThread releases the wrapped Thread once the last reference to
// the object is dropped.
struct ThreadBody {
    Thread* thread;
};

// One completion queued on a port. GetQueuedCompletionStatus copies bytes, key and overlapped out
// and turns a failure status into FALSE with the mapped error.
struct Packet {
    DWORD bytes;
    ULONG_PTR key;
    LPOVERLAPPED overlapped;
    NTSTATUS status;
};

// Queued completions, guarded by lock. The ready semaphore is released once per queued packet and
// once per waiter at close. The waiters field counts threads inside GetQueuedCompletionStatus so
// that closePort can wake each of them.
struct Port {
    std::mutex lock;
    std::deque<Packet> packets;
    KSEMAPHORE ready;
    bool closed = false;
    LONG waiters = 0;
};

void destroyThread(void* body)
{
    auto* t = static_cast<ThreadBody*>(body);
    releaseThread(t->thread);
    delete t;
}

void destroyPort(void* body) { delete static_cast<Port*>(body); }

void destroyFile(void* body);

// Packets posted after the port is closed are dropped. The semaphore is released outside the
// mutex, one count per packet, so each count lets exactly one waiter take one packet.
void postPacket(Port* port, const Packet& packet)
{
    {
        std::lock_guard<std::mutex> guard(port->lock);
        if (port->closed) {
            return;
        }
        port->packets.push_back(packet);
    }
    KeReleaseSemaphore(&port->ready, IO_NO_INCREMENT, 1, FALSE);
}

// Closing discards queued packets and wakes every thread already waiting. Each of them then finds
// an empty queue with closed set and reports ERROR_ABANDONED_WAIT_0. The waiter count is read
// under the same lock that sets closed, so a later waiter sees closed itself.
void closePort(Port* port)
{
    LONG waiters;
    {
        std::lock_guard<std::mutex> guard(port->lock);
        port->closed = true;
        port->packets.clear();
        waiters = port->waiters;
    }
    if (waiters > 0) {
        KeReleaseSemaphore(&port->ready, IO_NO_INCREMENT, waiters, FALSE);
    }
}

// Returns FALSE so BOOL functions can write return fail(...); callers that return a handle ignore
// the result.
BOOL fail(DWORD error)
{
    t_lastError = error;
    return FALSE;
}

BOOL failStatus(NTSTATUS status)
{
    t_lastError = RtlNtStatusToDosError(status);
    return FALSE;
}

// Converts milliseconds to a relative kernel timeout in 100 ns units, where negative means
// relative: 250 ms gives -2,500,000. INFINITE gives nullptr, meaning no timeout. The storage must
// outlive the wait that uses the pointer.
PLARGE_INTEGER timeoutFor(DWORD milliseconds, LARGE_INTEGER* storage)
{
    if (milliseconds == INFINITE) {
        return nullptr;
    }
    storage->QuadPart = -int64_t(milliseconds) * 10000;
    return storage;
}

// Returns the file with a reference the caller must drop, or nullptr for a bad handle or a
// non-file object. It sets no last error; callers choose the error.
PFILE_OBJECT referenceFile(HANDLE handle)
{
    void* object = nullptr;
    if (!NT_SUCCESS(referenceHandle(currentProcess(), handle, &g_fileType, 0, &object))) {
        return nullptr;
    }
    return static_cast<PFILE_OBJECT>(object);
}

// Sends a create, cleanup or close request to the file's device and waits for it. Share access is
// filled in only for a create, from the file's SharedRead and SharedWrite flags. When given,
// reserved is the packet set aside at open for this request.
NTSTATUS sendFileRequest(PFILE_OBJECT file, UCHAR major, PIRP reserved = nullptr)
{
    return sendAndWait(
        file->DeviceObject,
        [&](PIO_STACK_LOCATION stack) {
            stack->MajorFunction = major;
            if (major == IRP_MJ_CREATE) {
                stack->Parameters.Create.ShareAccess =
                    (USHORT)((file->SharedRead ? FILE_SHARE_READ : 0) | (file->SharedWrite ? FILE_SHARE_WRITE : 0));
            }
        },
        STATUS_SUCCESS, nullptr, file, UserMode, reserved);
}

// Hands over the packet set aside for the request (nullptr when none is left).
PIRP takeReserved(PIRP* slot)
{
    // Taking under g_lock empties the slot, so each reserved packet is handed out at most once and
    // later takers get nullptr.
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    PIRP irp = *slot;
    *slot = nullptr;
    return irp;
}

// Runs when the last reference to a file goes. A file that never opened gets no close and no
// fileClosed, so fileOpened and fileClosed stay paired.
void destroyFile(void* body)
{
    auto file = static_cast<PFILE_OBJECT>(body);
    auto finish = [file] {
        FilePrivate* priv = filePrivate(file);
        if (priv->opened) {
            // Uses the close packet reserved at open, so a close never fails for lack of memory.
            sendFileRequest(file, IRP_MJ_CLOSE, takeReserved(&priv->reservedClose));
        }
        // Frees whichever reserved packets were not used; the close slot is already empty if the
        // close above took it.
        freeReservedIrp(takeReserved(&priv->reservedCleanup));
        freeReservedIrp(takeReserved(&priv->reservedClose));
        // Drops the reference CreateIoCompletionPort added when it associated the port.
        if (priv->port != nullptr) {
            ObfDereferenceObject(priv->port);
        }
        // Node and device are copied out before priv and file are deleted. The device reference is
        // dropped only after the file is gone, and fileClosed is told last.
        DeviceNode* node = priv->opened ? priv->node : nullptr;
        PDEVICE_OBJECT pdo = file->DeviceObject;
        if (file->RelatedFileObject != nullptr) {
            ObfDereferenceObject(file->RelatedFileObject);
        }
        delete[] file->FileName.Buffer;
        delete priv;
        delete file;
        ObfDereferenceObject(pdo);
        if (node != nullptr) {
            fileClosed(node);
        }
    };
    // A close that CloseHandle causes runs at once; one caused by a late
    // completion runs on a machine thread, outside the completing driver.
    runPassive(finish, t_closingHandle);
}

// Keeps a pending request and its packet alive for a canceller; g_lock held.
void pinRequest(UserIo* request, std::vector<UserIo*>* chosen)
{
    // The cancel pin stops retireUserIrp from freeing the packet while the canceller uses it, and
    // the extra ref keeps the UserIo itself alive after it completes.
    request->cancelPins++;
    request->refs++;
    chosen->push_back(request);
}

// Cancels the packets of pinned requests and lets them go.
void cancelPinnedRequests(const std::vector<UserIo*>& chosen)
{
    // For each request, reads the live or retired packet under the lock but cancels it outside the
    // lock. The last pin to go frees a packet that retireUserIrp parked. Then the ref taken by
    // pinRequest is released.
    for (UserIo* request : chosen) {
        PIRP irp;
        {
            std::lock_guard<std::recursive_mutex> guard(g_lock);
            irp = request->irp != nullptr ? request->irp : request->retiredIrp;
        }
        if (irp != nullptr) {
            IoCancelIrp(irp);
        }
        PIRP retired = nullptr;
        {
            std::lock_guard<std::recursive_mutex> guard(g_lock);
            if (--request->cancelPins == 0) {
                retired = request->retiredIrp;
                request->retiredIrp = nullptr;
            }
        }
        if (retired != nullptr) {
            IoFreeIrp(retired);
        }
        releaseUserRequest(request);
    }
}

}  // namespace

// Each type's destroy callback runs when the last reference to an object of that type is dropped.
OBJECT_TYPE g_fileType = {"File", &destroyFile};
OBJECT_TYPE g_threadType = {"Thread", &destroyThread};
OBJECT_TYPE g_portType = {"IoCompletion", &destroyPort};

// fetch_sub returns the old count, so an old value of 1 means this caller held the last reference.
void releaseUserRequest(UserIo* request)
{
    if (request->refs.fetch_sub(1) == 1) {
        delete request;
    }
}

// Clearing request->irp stops new pins, because every pin requires a live packet. If a canceller
// still holds a pin, the packet is parked in retiredIrp for the last canceller to free.
void retireUserIrp(UserIo* request, PIRP irp)
{
    {
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        request->irp = nullptr;
        if (request->cancelPins > 0) {
            request->retiredIrp = irp;
            return;
        }
    }
    IoFreeIrp(irp);
}

// Completes a user request. It records the status and removes the request from its file's pending
// list under g_lock, along with the port and key. Notification follows: OVERLAPPED, event, the
// file's Event and a port packet. An error that arrives without pending skips all notification,
// because DeviceIoControl is still waiting on done and returns the result itself.
void finishUserRequest(UserIo* request, const IO_STATUS_BLOCK& status, bool pendingReturned)
{
    PFILE_OBJECT file = request->file;
    void* port = nullptr;
    ULONG_PTR key = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        request->iosb = status;
        request->completed = true;
        FilePrivate* priv = filePrivate(file);
        // The request is always on the list here, because DeviceIoControl adds it before calling
        // the driver.
        priv->pending.erase(std::find(priv->pending.begin(), priv->pending.end(), request));
        port = priv->port;
        key = priv->portKey;
    }
    if (pendingReturned || !NT_ERROR(status.Status)) {
        if (request->overlapped != nullptr) {
            auto* ov = static_cast<LPOVERLAPPED>(request->overlapped);
            // InternalHigh is stored before Internal. GetOverlappedResult polls Internal for a
            // value other than pending and then reads InternalHigh, so the byte count is already
            // in place when it gets there.
            __atomic_store_n(&ov->InternalHigh, status.Information, __ATOMIC_SEQ_CST);
            // The status goes through ULONG so that GetOverlappedResult's (NTSTATUS)(ULONG) cast
            // gives back the same value.
            __atomic_store_n(&ov->Internal, (ULONG_PTR)(ULONG)status.Status, __ATOMIC_SEQ_CST);
        }
        if (request->event != nullptr) {
            KeSetEvent(request->event, IO_NO_INCREMENT, FALSE);
        }
        KeSetEvent(&file->Event, IO_NO_INCREMENT, FALSE);
        if (request->postToPort && port != nullptr) {
            postPacket(static_cast<Port*>(port), Packet{(DWORD)status.Information, key,
                                                        static_cast<LPOVERLAPPED>(request->overlapped), status.Status});
        }
    }
    if (request->event != nullptr) {
        ObfDereferenceObject(request->event);
        request->event = nullptr;
    }
    // The process is copied before releaseUserRequest, which may delete the request.
    Process* process = request->process;
    KeSetEvent(&request->done, IO_NO_INCREMENT, FALSE);
    // Drops the file reference DeviceIoControl took when it looked up the handle.
    ObfDereferenceObject(file);
    releaseUserRequest(request);
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    // When the last request of the process finishes, this sets requestsDone, which runDownRequests
    // waits on.
    if (--process->requestsInFlight == 0) {
        KeSetEvent(&process->requestsDone, IO_NO_INCREMENT, FALSE);
    }
}

// Stops an ending process's I/O. Setting exiting makes DeviceIoControl refuse new requests, and
// the same lock also guards its in-flight count. Each of the process's requests with a live packet
// is pinned and cancelled. The wait then covers every counted request, including ones on files
// whose handles are already closed.
void runDownRequests(Process* process)
{
    std::vector<UserIo*> chosen;
    {
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        process->exiting = true;
        for (const auto& entry : process->handles) {
            if (objectType(entry.second.object) != &g_fileType) {
                continue;
            }
            for (UserIo* request : filePrivate(static_cast<PFILE_OBJECT>(entry.second.object))->pending) {
                if (request->process == process && request->irp != nullptr &&
                    std::find(chosen.begin(), chosen.end(), request) == chosen.end()) {
                    pinRequest(request, &chosen);
                }
            }
        }
    }
    cancelPinnedRequests(chosen);
    // Requests in a driver's dispatch finish on their own threads.
    KeWaitForSingleObject(&process->requestsDone, Executive, KernelMode, FALSE, nullptr);
}

// Lets the process issue device I/O again after rundown.
void endRequestRundown(Process* process)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    process->exiting = false;
}

// t_closingHandle makes a file destruction triggered here run inline, and the previous value is
// restored so nested closes keep the outer setting. Returns false when the handle is not in the
// current process's table.
bool closeHandle(HANDLE handle)
{
    bool previous = t_closingHandle;
    t_closingHandle = true;
    void* object = removeHandle(currentProcess(), handle);
    if (object == nullptr) {
        t_closingHandle = previous;
        return false;
    }
    POBJECT_TYPE type = objectType(object);
    if (type == &g_fileType) {
        auto file = static_cast<PFILE_OBJECT>(object);
        bool last;
        {
            std::lock_guard<std::recursive_mutex> guard(g_lock);
            FilePrivate* priv = filePrivate(file);
            // handleCount spans every process, since duplicateHandleInto adds to it, so cleanup
            // goes out only when the last handle of an opened file closes.
            last = --priv->handleCount == 0 && priv->opened;
        }
        if (last) {
            // Cleanup runs in the closer's thread and process.
            sendFileRequest(file, IRP_MJ_CLEANUP, takeReserved(&filePrivate(file)->reservedCleanup));
        }
    } else if (type == &g_portType) {
        // Closing a port handle closes the port itself and wakes its waiters, even if other
        // references remain.
        closePort(static_cast<Port*>(object));
    }
    ObfDereferenceObject(object);
    t_closingHandle = previous;
    return true;
}

}  // namespace io

// Copies a handle of the current process into the target with the same access. The reference and
// the file handleCount are raised under the same lock as the lookup, so a concurrent closeHandle
// cannot see a count of zero in between. Returns nullptr if the handle is unknown.
HANDLE duplicateHandleInto(Process* target, HANDLE handle)
{
    using namespace io;
    void* object = nullptr;
    ACCESS_MASK access = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        Process* source = currentProcess();
        auto it = source->handles.find(reinterpret_cast<uintptr_t>(handle));
        if (it == source->handles.end()) return nullptr;
        object = it->second.object;
        access = it->second.access;
        ObfReferenceObject(object);
        if (objectType(object) == &g_fileType) ++filePrivate(static_cast<PFILE_OBJECT>(object))->handleCount;
    }
    return insertHandle(target, object, access);
}

}  // namespace sim

using namespace sim;
using namespace sim::io;

extern "C" {

// Last error of the calling thread only.
DWORD GetLastError(void) { return t_lastError; }
void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

// Linear lookup. Several statuses share one error, and any status not in the table gives
// ERROR_MR_MID_NOT_FOUND.
ULONG RtlNtStatusToDosError(NTSTATUS Status)
{
    struct Entry {
        NTSTATUS status;
        ULONG error;
    };
    static const Entry table[] = {
        {STATUS_SUCCESS, ERROR_SUCCESS},
        {STATUS_PENDING, ERROR_IO_PENDING},
        {STATUS_TIMEOUT, WAIT_TIMEOUT},
        {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
        {STATUS_DEVICE_BUSY, ERROR_BUSY},
        {STATUS_NO_MORE_ENTRIES, ERROR_NO_MORE_ITEMS},
        {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
        {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
        {STATUS_ACCESS_VIOLATION, ERROR_NOACCESS},
        {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {STATUS_INVALID_PARAMETER_2, ERROR_INVALID_PARAMETER},
        {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
        {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
        {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
        {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
        {STATUS_OBJECT_TYPE_MISMATCH, ERROR_INVALID_HANDLE},
        {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {STATUS_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
        {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
        {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
        {STATUS_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED},
        {STATUS_DEVICE_NOT_READY, ERROR_NOT_READY},
        {STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT},
        {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
        {STATUS_INVALID_USER_BUFFER, ERROR_INVALID_USER_BUFFER},
        {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
        {STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND},
        {STATUS_INVALID_BUFFER_SIZE, ERROR_INVALID_USER_BUFFER},
        {STATUS_NOT_FOUND, ERROR_NOT_FOUND},
        {STATUS_DEVICE_DOES_NOT_EXIST, ERROR_NO_SUCH_DEVICE},
        {STATUS_NO_MATCH, ERROR_NO_MATCH},
    };
    for (const Entry& entry : table) {
        if (entry.status == Status) {
            return entry.error;
        }
    }
    return ERROR_MR_MID_NOT_FOUND;
}

BOOL CloseHandle(HANDLE hObject)
{
    user::enterMachine();
    // Null and INVALID_HANDLE_VALUE are rejected before any lookup; all three failures report
    // ERROR_INVALID_HANDLE.
    if (hObject == nullptr || hObject == INVALID_HANDLE_VALUE || !closeHandle(hObject)) {
        return fail(ERROR_INVALID_HANDLE);
    }
    return TRUE;
}

HANDLE CreateEventExA(LPSECURITY_ATTRIBUTES lpEventAttributes, LPCSTR lpName, DWORD dwFlags, DWORD dwDesiredAccess)
{
    user::enterMachine();
    (void)lpEventAttributes;
    // Named events are refused with ERROR_INVALID_PARAMETER.
    if (lpName != nullptr) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* event = new KEVENT();
    // Manual reset maps to a notification event, which stays signaled and releases all waiters.
    // Auto reset maps to a synchronization event, which releases one waiter and resets.
    KeInitializeEvent(event, (dwFlags & CREATE_EVENT_MANUAL_RESET) ? NotificationEvent : SynchronizationEvent,
                      (dwFlags & CREATE_EVENT_INITIAL_SET) ? TRUE : FALSE);
    registerObject(event, &g_eventType);
    return insertHandle(currentProcess(), event, dwDesiredAccess);
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName)
{
    // Full access, so the handle passes the EVENT_MODIFY_STATE check in changeEvent.
    return CreateEventExA(
        lpEventAttributes, lpName,
        (bManualReset ? CREATE_EVENT_MANUAL_RESET : 0) | (bInitialState ? CREATE_EVENT_INITIAL_SET : 0),
        EVENT_ALL_ACCESS);
}

// Needs EVENT_MODIFY_STATE on the handle; a bad or wrong-type handle fails with the status mapped
// to a Win32 error.
static BOOL changeEvent(HANDLE hEvent, bool set)
{
    user::enterMachine();
    void* object = nullptr;
    NTSTATUS status = referenceHandle(currentProcess(), hEvent, &g_eventType, EVENT_MODIFY_STATE, &object);
    if (!NT_SUCCESS(status)) {
        return failStatus(status);
    }
    if (set) {
        KeSetEvent(static_cast<PKEVENT>(object), IO_NO_INCREMENT, FALSE);
    } else {
        KeClearEvent(static_cast<PKEVENT>(object));
    }
    ObfDereferenceObject(object);
    return TRUE;
}

BOOL SetEvent(HANDLE hEvent) { return changeEvent(hEvent, true); }
BOOL ResetEvent(HANDLE hEvent) { return changeEvent(hEvent, false); }

// Each handle is referenced for the whole wait and mapped to a dispatcher object. An event waits
// on itself, a thread on its thread object, a file on its Event and a process on its waitable. Any
// bad handle or other type fails the call with ERROR_INVALID_HANDLE, and every reference taken so
// far is dropped.
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds)
{
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS) {
        fail(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<void*> objects;
    std::vector<PVOID> waitables;
    bool valid = true;
    for (DWORD i = 0; i < nCount && valid; ++i) {
        void* object = nullptr;
        if (!NT_SUCCESS(referenceHandle(currentProcess(), lpHandles[i], nullptr, 0, &object))) {
            valid = false;
            break;
        }
        objects.push_back(object);
        POBJECT_TYPE type = objectType(object);
        if (type == &g_eventType) {
            waitables.push_back(object);
        } else if (type == &g_threadType) {
            waitables.push_back(threadObject(static_cast<ThreadBody*>(object)->thread));
        } else if (type == &g_fileType) {
            waitables.push_back(&static_cast<PFILE_OBJECT>(object)->Event);
        } else if (type == &user::g_processType) {
            waitables.push_back(user::processWaitable(object));
        } else {
            valid = false;
        }
    }
    DWORD result = WAIT_FAILED;
    if (valid) {
        LARGE_INTEGER storage;
        // Wait blocks for the kernel wait, sized for the largest count allowed above.
        KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS];
        NTSTATUS status = KeWaitForMultipleObjects(nCount, waitables.data(), bWaitAll ? WaitAll : WaitAny, UserRequest,
                                                   UserMode, FALSE, timeoutFor(dwMilliseconds, &storage), blocks);
        // STATUS_WAIT_0 plus i becomes index i, so a wait satisfied by the second handle returns
        // 1. A timeout becomes WAIT_TIMEOUT.
        result = status == STATUS_TIMEOUT ? WAIT_TIMEOUT : (DWORD)(status - STATUS_WAIT_0);
    } else {
        fail(ERROR_INVALID_HANDLE);
    }
    for (void* object : objects) {
        ObfDereferenceObject(object);
    }
    return result;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId)
{
    (void)lpThreadAttributes;
    // The stack size is a minimum that Windows rounds up to its own
    // granularity and default; every machine thread has at least the OS
    // default stack, far above what any size asks for here.
    (void)dwStackSize;
    (void)dwCreationFlags;
    user::enterMachine();
    // Thread IDs are synthetic: the first is 0x100, the next 0x104, and so on. They are handed out
    // only when the caller asks for one.
    static std::atomic<DWORD> nextId{0x100};
    Process* process = currentProcess();
    Thread* thread = createThread(
        [process, lpStartAddress, lpParameter] {
            // The new thread runs inside the creating process, so its handle and I/O calls use
            // that process's table.
            ScopedProcess inside(process);
            user::runUserThread([&] { lpStartAddress(lpParameter); }, false);
        },
        "win32");
    auto* body = new ThreadBody{thread};
    registerObject(body, &g_threadType);
    if (lpThreadId != nullptr) {
        *lpThreadId = nextId.fetch_add(4);
    }
    // The handle gets a fixed access mask, whatever the caller asked for.
    return insertHandle(process, body, 0x1FFFFF);
}

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE hTemplateFile)
{
    (void)lpSecurityAttributes;
    (void)dwCreationDisposition;
    (void)hTemplateFile;
    if (lpFileName == nullptr) {
        fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Pipe paths go to the pipe client open; every other name must resolve to a device interface.
    if (isPipePath(lpFileName)) {
        return openPipeClient(lpFileName, dwDesiredAccess, dwFlagsAndAttributes);  // pipes.cpp
    }
    std::u16string reference;
    DeviceNode* node = nullptr;
    PDEVICE_OBJECT pdo = openInterfacePath(lpFileName, &reference, &node);
    if (pdo == nullptr) {
        fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto file = new FILE_OBJECT();
    file->Type = 5;
    file->Size = (CSHORT)sizeof(FILE_OBJECT);
    file->DeviceObject = pdo;  // holds the reference openInterfacePath took
    // GENERIC_ALL counts as both read and write access.
    file->ReadAccess = (dwDesiredAccess & (GENERIC_READ | GENERIC_ALL)) != 0;
    file->WriteAccess = (dwDesiredAccess & (GENERIC_WRITE | GENERIC_ALL)) != 0;
    file->SharedRead = (dwShareMode & FILE_SHARE_READ) != 0;
    file->SharedWrite = (dwShareMode & FILE_SHARE_WRITE) != 0;
    // Without FILE_FLAG_OVERLAPPED the file is synchronous. DeviceIoControl then waits even when
    // given an OVERLAPPED, and CreateIoCompletionPort refuses the file.
    file->Flags = (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) ? 0 : FO_SYNCHRONOUS_IO;
    if (!reference.empty()) {
        // The reference string becomes the file name with a leading backslash and a terminating
        // NUL that Length excludes: "pin" gives "\pin", Length 8 and MaximumLength 10. An empty
        // reference leaves the name empty.
        std::u16string name = u"\\" + reference;
        file->FileName.Buffer = new WCHAR[name.size() + 1];
        std::memcpy(file->FileName.Buffer, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
        file->FileName.Length = (USHORT)(name.size() * sizeof(WCHAR));
        file->FileName.MaximumLength = (USHORT)((name.size() + 1) * sizeof(WCHAR));
    }
    KeInitializeEvent(&file->Event, NotificationEvent, FALSE);
    auto* priv = new FilePrivate();
    priv->node = node;
    priv->creator = currentProcess();
    file->SimPrivate = reinterpret_cast<struct _SIM_FILE_PRIVATE*>(priv);
    // The file is registered before anything can fail, so the failure path can drop it through
    // destroyFile. That frees whatever was reserved and the device reference.
    registerObject(file, &g_fileType);
    // What cleanup and close will need is set aside now: an open that cannot
    // have it fails, a close never does.
    priv->reservedCleanup = reserveIrp(pdo);
    priv->reservedClose = reserveIrp(pdo);
    NTSTATUS status = priv->reservedCleanup != nullptr && priv->reservedClose != nullptr
                          ? sendFileRequest(file, IRP_MJ_CREATE)
                          : STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(status)) {
        // t_closingHandle makes destroyFile run inline here. Since opened is still false, it sends
        // no close and skips fileClosed.
        bool previous = t_closingHandle;
        t_closingHandle = true;
        ObfDereferenceObject(file);  // a failed create has no cleanup or close
        t_closingHandle = previous;
        failStatus(status);
        return INVALID_HANDLE_VALUE;
    }
    {
        // opened and handleCount are set only after a successful create; closeHandle and
        // destroyFile read them under this lock.
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        priv->opened = true;
        priv->handleCount = 1;
    }
    // Paired with fileClosed in destroyFile.
    fileOpened(node);
    return insertHandle(currentProcess(), file, dwDesiredAccess | SYNCHRONIZE);
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                     DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped)
{
    user::enterMachine();
    Process* process = currentProcess();
    // This reference stays with the request until finishUserRequest drops it. Every earlier
    // failure drops it directly.
    PFILE_OBJECT file = referenceFile(hDevice);
    if (file == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    // An armed injected failure stops the call before anything is allocated or sent.
    if (DWORD injected = user::injectedIoControlFailure(lpInBuffer, nInBufferSize)) {
        ObfDereferenceObject(file);
        return fail(injected);
    }
    // The low bit of the event handle asks for no completion packet.
    PKEVENT event = nullptr;
    bool skipPort = false;
    if (lpOverlapped != nullptr && lpOverlapped->hEvent != nullptr) {
        auto value = reinterpret_cast<uintptr_t>(lpOverlapped->hEvent);
        // The low bit is stripped before the event lookup; it only decides whether a port packet
        // is posted.
        skipPort = (value & 1) != 0;
        void* object = nullptr;
        NTSTATUS status = referenceHandle(process, reinterpret_cast<HANDLE>(value & ~uintptr_t(1)), &g_eventType,
                                          EVENT_MODIFY_STATE, &object);
        if (!NT_SUCCESS(status)) {
            ObfDereferenceObject(file);
            return failStatus(status);
        }
        event = static_cast<PKEVENT>(object);
    }
    // Drops the event and file references held so far and returns FALSE with the mapped error.
    auto abandon = [&](NTSTATUS status) {
        if (event != nullptr) {
            ObfDereferenceObject(event);
        }
        ObfDereferenceObject(file);
        return failStatus(status);
    };
    // The request goes to the top of the attached device stack. The extra reference on it is
    // dropped after the call or on failure.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
    PIRP irp;
    {
        ScopedCurrentImage charge(nullptr);
        irp = allocateIrp(top->StackSize, IrpKind::User);
    }
    if (irp == nullptr) {
        ObfDereferenceObject(top);
        return abandon(STATUS_INSUFFICIENT_RESOURCES);
    }
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = file;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->FileObject = file;
    next->Parameters.DeviceIoControl.IoControlCode = dwIoControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = nInBufferSize;
    next->Parameters.DeviceIoControl.OutputBufferLength = nOutBufferSize;
    irpPrivate(irp)->outputLength = nOutBufferSize;
    // The low two bits of the control code pick the transfer method.
    ULONG method = dwIoControlCode & 3;
    NTSTATUS setup = STATUS_SUCCESS;
    if (method == METHOD_NEITHER) {
        // METHOD_NEITHER passes the caller's raw pointers, with no copy and no range check.
        next->Parameters.DeviceIoControl.Type3InputBuffer = lpInBuffer;
        irp->UserBuffer = lpOutBuffer;
    } else {
        // The buffered method uses one system buffer for input and output, so it needs the larger
        // size. For example, 16 bytes in and 64 out give 64 bytes, with the input in the first 16
        // and the rest zeroed. The direct methods buffer only the input. A size of zero allocates
        // nothing.
        ULONG bytes = method == METHOD_BUFFERED ? std::max(nInBufferSize, nOutBufferSize) : nInBufferSize;
        if (bytes != 0) {
            void* buffer;
            {
                ScopedCurrentImage charge(nullptr);
                buffer = ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kBufferTag);
            }
            if (buffer == nullptr) {
                setup = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                std::memset(buffer, 0, bytes);
                irp->AssociatedIrp.SystemBuffer = buffer;
                // IRP_DEALLOCATE_BUFFER lets completion free the buffer; until the packet is sent,
                // the failure path below frees it itself.
                irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
                if (lpInBuffer != nullptr && nInBufferSize != 0) {
                    setup = checkUserRange(process, lpInBuffer, nInBufferSize);
                    if (NT_SUCCESS(setup)) {
                        std::memcpy(buffer, lpInBuffer, nInBufferSize);
                    }
                }
            }
        }
        irp->UserBuffer = lpOutBuffer;
        if (NT_SUCCESS(setup) && method == METHOD_BUFFERED && nOutBufferSize != 0) {
            // With the buffered method, IRP_INPUT_OPERATION marks the system buffer to be copied
            // back to UserBuffer on completion, so the output range must be valid.
            irp->Flags |= IRP_INPUT_OPERATION;
            setup = checkUserRange(process, lpOutBuffer, nOutBufferSize);
        }
        if (NT_SUCCESS(setup) && method != METHOD_BUFFERED && lpOutBuffer != nullptr && nOutBufferSize != 0) {
            setup = checkUserRange(process, lpOutBuffer, nOutBufferSize);
            if (NT_SUCCESS(setup)) {
                ScopedCurrentImage charge(nullptr);
                // For the direct methods the output buffer is described by an MDL attached to this
                // packet.
                if (IoAllocateMdl(lpOutBuffer, nOutBufferSize, FALSE, FALSE, irp) == nullptr) {
                    setup = STATUS_INSUFFICIENT_RESOURCES;
                }
            }
        }
    }
    if (NT_SUCCESS(setup)) {
        // A process that is ending issues nothing more: its handles are going.
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        // This is checked under the lock runDownRequests uses to set exiting, so a request is
        // either refused here or counted before rundown waits. The first request in flight clears
        // requestsDone.
        if (process->exiting) {
            setup = STATUS_INVALID_HANDLE;
        } else if (process->requestsInFlight++ == 0) {
            KeClearEvent(&process->requestsDone);
        }
    }
    if (!NT_SUCCESS(setup)) {
        // The packet was never sent, so the buffer, the MDL, the packet and the device reference
        // are all freed here.
        if (irp->AssociatedIrp.SystemBuffer != nullptr) {
            ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kBufferTag);
        }
        if (irp->MdlAddress != nullptr) {
            IoFreeMdl(irp->MdlAddress);
        }
        IoFreeIrp(irp);
        ObfDereferenceObject(top);
        return abandon(setup);
    }
    auto* request = new UserIo();
    KeInitializeEvent(&request->done, NotificationEvent, FALSE);
    request->process = process;
    request->file = file;  // keeps the reference taken above until completion
    request->overlapped = lpOverlapped;
    request->event = event;
    request->irp = irp;
    irpPrivate(irp)->user = request;
    {
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        // Whether a packet is posted is fixed at issue time; a port associated later never sees
        // this request.
        request->postToPort = lpOverlapped != nullptr && !skipPort && filePrivate(file)->port != nullptr;
        // The pending list lets CancelIoEx, runDownRequests and finishUserRequest find the
        // request.
        filePrivate(file)->pending.push_back(request);
    }
    if (lpOverlapped != nullptr) {
        // The OVERLAPPED reads pending with 0 bytes before the driver can complete, so
        // GetOverlappedResult waits until finishUserRequest writes the result.
        __atomic_store_n(&lpOverlapped->Internal, (ULONG_PTR)STATUS_PENDING, __ATOMIC_SEQ_CST);
        __atomic_store_n(&lpOverlapped->InternalHigh, (ULONG_PTR)0, __ATOMIC_SEQ_CST);
    }
    if (event != nullptr) {
        // Both events are cleared before the call, because completion can happen inside
        // IofCallDriver and set them.
        KeClearEvent(event);
    }
    KeClearEvent(&file->Event);
    bool synchronousFile = (file->Flags & FO_SYNCHRONOUS_IO) != 0;
    NTSTATUS status = IofCallDriver(top, irp);
    ObfDereferenceObject(top);
    if (status == STATUS_PENDING) {
        // Only an overlapped call on an overlapped file returns at once with ERROR_IO_PENDING. The
        // result then arrives through the OVERLAPPED, the event or the port, and only this
        // thread's reference to the request is dropped.
        if (lpOverlapped != nullptr && !synchronousFile) {
            releaseUserRequest(request);
            return fail(ERROR_IO_PENDING);
        }
        KeWaitForSingleObject(&request->done, UserRequest, UserMode, FALSE, nullptr);
    } else {
        LARGE_INTEGER zero{};
        // A driver that did not return pending must already have completed, so a zero-timeout
        // probe of done should succeed.
        if (KeWaitForSingleObject(&request->done, UserRequest, UserMode, FALSE, &zero) == STATUS_TIMEOUT) {
            bugCheck("DeviceIoControl: the driver returned without pending and without completing the request");
            KeWaitForSingleObject(&request->done, UserRequest, UserMode, FALSE, nullptr);
        }
    }
    IO_STATUS_BLOCK result = request->iosb;
    releaseUserRequest(request);
    if (lpBytesReturned != nullptr) {
        // A failed request returns no data; a warning returns what it carried.
        *lpBytesReturned = NT_ERROR(result.Status) ? 0 : (DWORD)result.Information;
    }
    if (!NT_SUCCESS(result.Status)) {
        return failStatus(result.Status);
    }
    return TRUE;
}

BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait)
{
    // Loops until Internal leaves pending. It waits on the OVERLAPPED event with the low bit
    // stripped, or else on the file handle. The file's Event is set by every completion on that
    // file, so each wake re-checks this request's own status. Without bWait it fails at once with
    // ERROR_IO_INCOMPLETE.
    while (__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_SEQ_CST) == (ULONG_PTR)STATUS_PENDING) {
        if (!bWait) {
            return fail(ERROR_IO_INCOMPLETE);
        }
        HANDLE waitOn =
            lpOverlapped->hEvent != nullptr
                ? reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(lpOverlapped->hEvent) & ~uintptr_t(1))
                : hFile;
        // A failed wait keeps the last error it set.
        if (WaitForSingleObject(waitOn, INFINITE) == WAIT_FAILED) {
            return FALSE;
        }
    }
    NTSTATUS status = (NTSTATUS)(ULONG)__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_SEQ_CST);
    if (lpNumberOfBytesTransferred != nullptr) {
        *lpNumberOfBytesTransferred = (DWORD)__atomic_load_n(&lpOverlapped->InternalHigh, __ATOMIC_SEQ_CST);
    }
    // Warning and error statuses both give FALSE with the mapped error.
    return NT_SUCCESS(status) ? TRUE : failStatus(status);
}

BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped)
{
    user::enterMachine();
    PFILE_OBJECT file = referenceFile(hFile);
    if (file == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    Process* process = currentProcess();
    std::vector<UserIo*> chosen;
    {
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        // Only requests of the calling process with a live packet qualify. A null lpOverlapped
        // selects all of them on this file. They are pinned under the lock and cancelled after it
        // is released.
        for (UserIo* request : filePrivate(file)->pending) {
            if (request->process == process && request->irp != nullptr &&
                (lpOverlapped == nullptr || request->overlapped == lpOverlapped)) {
                pinRequest(request, &chosen);
            }
        }
    }
    cancelPinnedRequests(chosen);
    ObfDereferenceObject(file);
    // ERROR_NOT_FOUND means nothing matched. A match gives TRUE even if its request completes
    // before the cancel reaches it.
    return chosen.empty() ? fail(ERROR_NOT_FOUND) : TRUE;
}

HANDLE CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort, ULONG_PTR CompletionKey,
                              DWORD NumberOfConcurrentThreads)
{
    (void)NumberOfConcurrentThreads;
    Process* process = currentProcess();
    void* portObject = nullptr;
    if (ExistingCompletionPort != nullptr) {
        // An existing port is referenced only for this call; the reference is dropped before the
        // same handle is returned.
        if (!NT_SUCCESS(referenceHandle(process, ExistingCompletionPort, &g_portType, 0, &portObject))) {
            fail(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
    } else {
        auto* port = new Port();
        // The semaphore starts at zero, so waiters block until a packet is posted or the port is
        // closed.
        KeInitializeSemaphore(&port->ready, 0, 0x7FFFFFFF);
        registerObject(port, &g_portType);
        portObject = port;
    }
    if (FileHandle != INVALID_HANDLE_VALUE) {
        PFILE_OBJECT file = referenceFile(FileHandle);
        // A file can be bound only if it is overlapped and has no port yet. The port reference
        // added for the file is dropped in destroyFile.
        bool ok = file != nullptr && (file->Flags & FO_SYNCHRONOUS_IO) == 0;
        if (ok) {
            std::lock_guard<std::recursive_mutex> guard(g_lock);
            FilePrivate* priv = filePrivate(file);
            ok = priv->port == nullptr;
            if (ok) {
                ObfReferenceObject(portObject);
                priv->port = portObject;
                priv->portKey = CompletionKey;
            }
        }
        if (file != nullptr) {
            ObfDereferenceObject(file);
        }
        if (!ok) {
            // Drops the reference taken or created in this call. A bad file handle gives
            // ERROR_INVALID_HANDLE; a synchronous or already-bound file gives
            // ERROR_INVALID_PARAMETER.
            ObfDereferenceObject(portObject);
            fail(file == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
            return nullptr;
        }
    }
    if (ExistingCompletionPort != nullptr) {
        ObfDereferenceObject(portObject);
        return ExistingCompletionPort;
    }
    // A new port's handle gets a fixed access mask. Passing INVALID_HANDLE_VALUE as the file only
    // creates the port.
    return insertHandle(process, portObject, 0x1F0003);
}

BOOL GetQueuedCompletionStatus(HANDLE CompletionPort, LPDWORD lpNumberOfBytesTransferred, PULONG_PTR lpCompletionKey,
                               LPOVERLAPPED* lpOverlapped, DWORD dwMilliseconds)
{
    *lpOverlapped = nullptr;
    void* object = nullptr;
    if (!NT_SUCCESS(referenceHandle(currentProcess(), CompletionPort, &g_portType, 0, &object))) {
        return fail(ERROR_INVALID_HANDLE);
    }
    auto* port = static_cast<Port*>(object);
    {
        std::lock_guard<std::mutex> guard(port->lock);
        // Counted before waiting, so closePort wakes this thread too.
        port->waiters++;
    }
    LARGE_INTEGER storage;
    NTSTATUS wait =
        KeWaitForSingleObject(&port->ready, UserRequest, UserMode, FALSE, timeoutFor(dwMilliseconds, &storage));
    std::optional<Packet> packet;
    bool closed;
    {
        std::lock_guard<std::mutex> guard(port->lock);
        port->waiters--;
        closed = port->closed;
        // A wake from close finds the queue empty, so only a successful wait with a queued packet
        // yields a result.
        if (wait == STATUS_SUCCESS && !port->packets.empty()) {
            packet = port->packets.front();
            port->packets.pop_front();
        }
    }
    ObfDereferenceObject(object);
    if (!packet) {
        // A timeout on an open port gives WAIT_TIMEOUT; a closed port gives
        // ERROR_ABANDONED_WAIT_0. Either way *lpOverlapped stays null.
        return fail(wait == STATUS_TIMEOUT && !closed ? (DWORD)WAIT_TIMEOUT : (DWORD)ERROR_ABANDONED_WAIT_0);
    }
    *lpNumberOfBytesTransferred = packet->bytes;
    *lpCompletionKey = packet->key;
    *lpOverlapped = packet->overlapped;
    // A packet whose status failed still fills all outputs. The caller tells it apart from a
    // failed dequeue by a non-null *lpOverlapped.
    return NT_SUCCESS(packet->status) ? TRUE : failStatus(packet->status);
}

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes)
{
    // A request for zero bytes allocates one byte, so success always returns a non-null pointer.
    // Only LMEM_ZEROINIT among the flags is looked at.
    void* memory = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, uBytes ? uBytes : 1) : std::malloc(uBytes ? uBytes : 1);
    if (memory == nullptr) {
        fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    return memory;
}

HLOCAL LocalFree(HLOCAL hMem)
{
    // Returns null, which is the success result of LocalFree.
    std::free(hMem);
    return nullptr;
}

}  // extern "C"

// ===========================================================================
// What the pipe and window modules need of this one: the thread behind a
// thread object, and the dispatcher object a wait on an object's handle uses.
// ===========================================================================
namespace sim::io {

Thread* threadOfObject(void* object)
{
    // Returns nullptr for any object that is not a thread.
    return objectType(object) == &g_threadType ? static_cast<ThreadBody*>(object)->thread : nullptr;
}

// Uses the same mapping as WaitForMultipleObjects, minus processes. Any other type gives nullptr.
PVOID waitableOf(void* object)
{
    POBJECT_TYPE type = objectType(object);
    if (type == &g_eventType) {
        return object;
    }
    if (type == &g_threadType) {
        return threadObject(static_cast<ThreadBody*>(object)->thread);
    }
    if (type == &g_fileType) {
        return &static_cast<PFILE_OBJECT>(object)->Event;
    }
    return nullptr;
}

}  // namespace sim::io
// ---------------------------------------------------------------------------
// Creates relative to an open file (kernel streaming's pin creation).
// ---------------------------------------------------------------------------
namespace sim {
namespace io {

NTSTATUS openRelativeFile(HANDLE related, const void* name, size_t nameBytes, ACCESS_MASK access, HANDLE* handle)
{
    *handle = nullptr;
    // The limit keeps both lengths within USHORT. 0xFFFC bytes give 0x7FFE units and a
    // MaximumLength of 0xFFFE, while 0xFFFD would need 0x10000.
    if (nameBytes > 0xFFFC) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    PFILE_OBJECT parent = referenceFile(related);
    if (parent == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    DeviceNode* node;
    {
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        // The new file shares the parent's device node. An open the node refuses fails with
        // STATUS_DELETE_PENDING.
        node = filePrivate(parent)->node;
    }
    if (!nodeAcceptsOpen(node)) {
        ObfDereferenceObject(parent);
        return STATUS_DELETE_PENDING;
    }
    auto file = new FILE_OBJECT();
    file->Type = 5;
    file->Size = (CSHORT)sizeof(FILE_OBJECT);
    file->DeviceObject = parent->DeviceObject;
    // destroyFile drops one device reference per file, so the child takes its own.
    ObfReferenceObject(file->DeviceObject);
    // The parent reference from referenceFile is kept here and dropped in destroyFile.
    file->RelatedFileObject = parent;  // holds the reference taken above
    file->ReadAccess = parent->ReadAccess;
    file->WriteAccess = parent->WriteAccess;
    file->SharedRead = TRUE;
    file->SharedWrite = TRUE;
    file->Flags = FO_SYNCHRONOUS_IO;
    // An odd byte count rounds up to whole WCHARs. For example, 5 bytes give 3 units, a zeroed
    // buffer of 4, Length 5 and MaximumLength 8.
    size_t units = (nameBytes + 1) / 2;
    file->FileName.Buffer = new WCHAR[units + 1]();
    if (nameBytes != 0) {
        std::memcpy(file->FileName.Buffer, name, nameBytes);
    }
    file->FileName.Length = (USHORT)nameBytes;
    file->FileName.MaximumLength = (USHORT)((units + 1) * sizeof(WCHAR));
    KeInitializeEvent(&file->Event, NotificationEvent, FALSE);
    auto* priv = new FilePrivate();
    priv->node = node;
    priv->creator = currentProcess();
    file->SimPrivate = reinterpret_cast<struct _SIM_FILE_PRIVATE*>(priv);
    registerObject(file, &g_fileType);
    // No packets are reserved for this file, so its cleanup and close take nullptr from the empty
    // slots.
    NTSTATUS status = sendFileRequest(file, IRP_MJ_CREATE);
    if (!NT_SUCCESS(status)) {
        bool previous = t_closingHandle;
        t_closingHandle = true;
        ObfDereferenceObject(file);  // a failed create has no cleanup or close
        t_closingHandle = previous;
        // Failures come back as NTSTATUS, with no last error set.
        return status;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        priv->opened = true;
        priv->handleCount = 1;
    }
    fileOpened(node);
    *handle = insertHandle(currentProcess(), file, access | SYNCHRONIZE);
    return STATUS_SUCCESS;
}

}  // namespace io
}  // namespace sim
// ---------------------------------------------------------------------------
// Thread handles for the thread services of threads.cpp.
// ---------------------------------------------------------------------------
namespace sim::io {

Thread* referenceThreadHandle(HANDLE handle, ACCESS_MASK access, void** object)
{
    // On success *object holds a reference the caller must drop. On failure the last error is set
    // and nullptr is returned.
    NTSTATUS status = referenceHandle(currentProcess(), handle, &g_threadType, access, object);
    if (!NT_SUCCESS(status)) {
        failStatus(status);
        return nullptr;
    }
    return static_cast<ThreadBody*>(*object)->thread;
}

}  // namespace sim::io

// ---------------------------------------------------------------------------
// Injected DeviceIoControl failures (sim/user.h).
// ---------------------------------------------------------------------------
namespace sim {
namespace {

// One armed rule: a group compared with the input's first four bytes, a command compared with four
// bytes at offset 8, how many more matches to fail, and the error to return.
struct IoControlFailure {
    std::mutex lock;
    uint32_t group = 0;
    uint32_t command = 0;
    unsigned count = 0;
    DWORD error = 0;
};

IoControlFailure& ioControlFailure()
{
    // Allocated on first use and never destroyed.
    static auto* f = new IoControlFailure;
    return *f;
}

}  // namespace

// Replaces any earlier rule; a count of 0 disarms it.
void failDeviceIoControl(uint32_t group, uint32_t command, unsigned count, DWORD error)
{
    IoControlFailure& f = ioControlFailure();
    std::lock_guard<std::mutex> guard(f.lock);
    f.group = group;
    f.command = command;
    f.count = count;
    f.error = error;
}

namespace user {

DWORD injectedIoControlFailure(const void* input, DWORD bytes)
{
    IoControlFailure& f = ioControlFailure();
    std::lock_guard<std::mutex> guard(f.lock);
    // The command is read at offset 8, so shorter inputs can never match.
    if (f.count == 0 || input == nullptr || bytes < 12) {
        return 0;
    }
    uint32_t group = 0;
    uint32_t command = 0;
    // memcpy reads the fields whatever the input buffer's alignment.
    std::memcpy(&group, input, sizeof group);
    std::memcpy(&command, static_cast<const unsigned char*>(input) + 8, sizeof command);
    if (group != f.group || command != f.command) {
        return 0;
    }
    // Each match uses up one count. With a count of 2, two matching calls fail and the third goes
    // through. An error of 0 still uses up a count but lets the call through.
    --f.count;
    return f.error;
}

}  // namespace user
}  // namespace sim
