/*++
Module: io_internal.h (simulated platform, I/O manager)
    Records shared by the I/O manager's sources: object headers and handle
    tables, the private parts of device and file objects and request packets,
    user requests of the Win32 layer, and the Plug and Play hooks.
--*/
#pragma once

#include <wdm.h>

#include <sim/machine.h>
#include <sim/pool.h>
#include <sim/process.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct _OBJECT_TYPE {
    const char* name;
    // Runs when the last reference goes; frees the body.
    void (*destroy)(void* body);
};

namespace sim {

struct Process {
    Process(std::string processName, bool isSystem) : name(std::move(processName)), system(isSystem)
    {
        KeInitializeEvent(&requestsDone, NotificationEvent, TRUE);
    }
    std::string name;
    bool system = false;
    bool terminated = false;
    // The process's user requests that were issued and have not finished,
    // and the event set while there are none; guarded by io::g_lock. While
    // the process ends, `exiting` refuses new ones.
    size_t requestsInFlight = 0;
    KEVENT requestsDone;
    bool exiting = false;
    struct HandleEntry {
        void* object;
        ACCESS_MASK access;
    };
    std::map<uintptr_t, HandleEntry> handles;  // guarded by io::g_lock
    uintptr_t nextHandle = 0;
};

namespace io {

// One lock for the I/O manager's tables; never held across a call into a
// driver or a wait.
extern std::recursive_mutex g_lock;

struct DeviceNode;

// ---------------------------------------------------------------------------
// Objects.
// ---------------------------------------------------------------------------
extern OBJECT_TYPE g_eventType;
extern OBJECT_TYPE g_fileType;
extern OBJECT_TYPE g_deviceType;
extern OBJECT_TYPE g_threadType;
extern OBJECT_TYPE g_portType;

// Registers body as an object of the type with one reference.
void registerObject(void* body, POBJECT_TYPE type);
POBJECT_TYPE objectType(const void* body);  // nullptr: not a live object
LONG_PTR objectReferences(const void* body);

// Handles. Kernel handles go to the system process's table.
HANDLE insertHandle(Process* process, void* object, ACCESS_MASK access);
// Takes a reference on the object when found.
NTSTATUS referenceHandle(Process* process, HANDLE handle, POBJECT_TYPE type, ACCESS_MASK access, void** object);
// Removes the handle; returns the object (reference kept for the caller).
void* removeHandle(Process* process, HANDLE handle);
bool isKernelHandle(HANDLE handle);
// CloseHandle of the Win32 layer for the current process.
bool closeHandle(HANDLE handle);
// A create relative to an open file (its handle in the current process):
// the new file object names the same device, holds a reference on the
// related file object until it goes, and carries the name bytes given (a
// relative name, which may hold binary data after a prefix). The create
// request goes to the top of the device's stack from user mode.
NTSTATUS openRelativeFile(HANDLE related, const void* name, size_t nameBytes, ACCESS_MASK access, HANDLE* handle);

// ---------------------------------------------------------------------------
// Device objects.
// ---------------------------------------------------------------------------
struct DeviceRecord {
    PDEVICE_OBJECT attachedTo = nullptr;  // the device below in the stack
    DeviceNode* node = nullptr;           // set on PDOs the machine knows
    std::atomic<bool> deleted{false};
    // IRP_MN_REMOVE_DEVICE has reached this device: no request may follow it
    // until the Plug and Play manager builds a new stack on it.
    std::atomic<bool> removed{false};
    DEVICE_POWER_STATE powerState = PowerDeviceD0;
};

inline DeviceRecord* deviceRecord(PDEVICE_OBJECT device)
{
    return reinterpret_cast<DeviceRecord*>(device->DeviceObjectExtension);
}
PDEVICE_OBJECT bottomOfStack(PDEVICE_OBJECT device);

// ---------------------------------------------------------------------------
// File objects and user requests (Win32 device I/O).
// ---------------------------------------------------------------------------
struct UserIo;

struct FilePrivate {
    DeviceNode* node = nullptr;
    bool opened = false;  // create succeeded: cleanup and close follow
    LONG handleCount = 0;
    Process* creator = nullptr;
    std::vector<UserIo*> pending;  // guarded by g_lock
    void* port = nullptr;          // completion port (referenced)
    ULONG_PTR portKey = 0;
    // Packets set aside at open for the handle's cleanup and close, which
    // never fail for want of memory.
    PIRP reservedCleanup = nullptr;
    PIRP reservedClose = nullptr;
};

inline FilePrivate* filePrivate(PFILE_OBJECT file) { return reinterpret_cast<FilePrivate*>(file->SimPrivate); }

struct UserIo {
    std::atomic<int> refs{2};  // the issuer and the completion
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    Process* process = nullptr;
    PFILE_OBJECT file = nullptr;
    void* overlapped = nullptr;  // user OVERLAPPED or null
    PKEVENT event = nullptr;     // referenced event object to signal
    bool postToPort = false;
    PIRP irp = nullptr;         // while outstanding
    int cancelPins = 0;         // cancellers holding the packet alive
    PIRP retiredIrp = nullptr;  // completed while pinned: freed by the last canceller
    bool completed = false;
};
// Detaches the completed packet from its request and frees it, or leaves it
// to a canceller that holds it.
void retireUserIrp(UserIo* request, PIRP irp);
void releaseUserRequest(UserIo* request);
// The end of a process's I/O, before its handles close: refuses the
// process's new requests, cancels the pending ones and waits until every
// request it issued has finished, so that no request of it reaches a driver
// after the clean-up of its handle. endRequestRundown lets requests in again.
void runDownRequests(Process* process);
void endRequestRundown(Process* process);
// Runs after the request's packet completed: fills the overlapped record,
// signals its event and posts to the completion port.
// A request that failed without ever pending reports only to its issuer, as
// on the platform: the overlapped record, event and port stay untouched.
void finishUserRequest(UserIo* request, const IO_STATUS_BLOCK& status, bool pendingReturned);

// ---------------------------------------------------------------------------
// Request packets.
// ---------------------------------------------------------------------------
enum class IrpKind : uint32_t {
    Driver = 1,    // IoAllocateIrp: owned by its allocator
    Threaded = 2,  // IoBuild*: freed by the I/O manager at completion
    User = 3,      // Win32 I/O
};

struct IrpPrivate {
    uint64_t magic;
    IrpKind kind;
    Process* process;  // the issuing process (buffers live there)
    UserIo* user;      // User kind
    ULONG outputLength;
};

PIRP allocateIrp(CCHAR stackSize, IrpKind kind);
IrpPrivate* irpPrivate(PIRP irp);

// Sends a fresh request built by fill to the top of the device's stack and
// waits for it; used for the machine's own Plug and Play and power requests.
// File requests (create, cleanup, close) name their file object and come
// from user mode.
// A packet from reserveIrp (taken over: the call uses or frees it) spares
// the allocation.
NTSTATUS sendAndWait(PDEVICE_OBJECT device, const std::function<void(PIO_STACK_LOCATION)>& fill, NTSTATUS initialStatus,
                     ULONG_PTR* information, PFILE_OBJECT file = nullptr, KPROCESSOR_MODE mode = KernelMode,
                     PIRP reserved = nullptr);
// A packet for a later sendAndWait to the device's stack; nullptr when
// memory is short. freeReservedIrp releases one that was never sent.
PIRP reserveIrp(PDEVICE_OBJECT device);
void freeReservedIrp(PIRP irp);

// ---------------------------------------------------------------------------
// User memory.
// ---------------------------------------------------------------------------
NTSTATUS checkUserRange(Process* process, const void* address, SIZE_T length);
size_t viewCount(const Process* process);
// User views (of any process) that map the MDL's pages.
size_t mdlViewCount(PMDL mdl);
// Called after a user view of the MDL went: pages freed meanwhile go back.
void pagesViewUnmapped(PMDL mdl);

// ---------------------------------------------------------------------------
// Work that must run at PASSIVE_LEVEL in the system process: inline when the
// caller is there already, else on a short-lived machine thread.
// ---------------------------------------------------------------------------
void runPassive(std::function<void()> work, bool allowInline);

// Set while CloseHandle runs, so that a removal the close allows runs inline.
extern thread_local bool t_closingHandle;

// Started device stacks (their PDOs, referenced), parents before children.
std::vector<PDEVICE_OBJECT> startedDevicesTopDown();

// Plug and Play hooks used by the object and file code.
void fileClosed(DeviceNode* node);
void fileOpened(DeviceNode* node);
// Resolves a user-mode interface path to its device (referenced PDO) and
// the reference string; nullptr when no enabled interface has that path.
PDEVICE_OBJECT openInterfacePath(const std::string& path, std::u16string* referenceString, DeviceNode** node);
bool nodeAcceptsOpen(DeviceNode* node);

// The image of a driver routine's caller, so pool charges go to the driver.
const void* callerImage(const void* returnAddress);
// A driver about to be unloaded with its image: a framework binding it never
// gave back is a bug check (wdf.cpp).
void frameworkCheckDriverUnload(PDRIVER_OBJECT driverObject, const void* image);

// ---------------------------------------------------------------------------
// Named pipes and windows of the Win32 layer (sim/user/).
// ---------------------------------------------------------------------------
// The known thread behind a thread object; nullptr for another object.
Thread* threadOfObject(void* object);
// What a wait on the object's handle waits on; nullptr when it is not waitable.
PVOID waitableOf(void* object);
// "\\server\pipe\name": CreateFileA opens such a path as a pipe client.
bool isPipePath(const char* path);
HANDLE openPipeClient(const char* path, ULONG desiredAccess, ULONG flagsAndAttributes);

}  // namespace io
}  // namespace sim
