/*++
Module: Driver.h
    The function device's record (device extension), the child device's
    record, the dispatch routines of the driver object and the small request
    routines the control driver's modules share.
--*/
#pragma once

#include <wdm.h>

#include "ControlObject.h"

inline constexpr ULONG RELATIONS_TAG = poolTagOf("Zel3");
inline constexpr ULONG CHILD_ID_TAG = poolTagOf("Zel6");

inline constexpr ULONG MAX_CHILD_DEVICES = 16;
inline constexpr ULONG CHILD_INDEX = 1;

enum PnpState : LONG {
    PNP_NOT_STARTED = 0,
    PNP_STARTED = 1,
    PNP_STOP_PENDING = 2,
    PNP_REMOVE_PENDING = 3,
    PNP_SURPRISE_REMOVED = 4,
    PNP_REMOVED = 5,
};

// Device extension of the function device.
struct DeviceRecord {
    ULONG isChild;            // 0 here; bit 0 marks a ChildRecord
    volatile LONG openCount;  // informational
    PDEVICE_OBJECT functionDevice;
    PDEVICE_OBJECT lowerDevice;
    PDEVICE_OBJECT physicalDevice;
    PDRIVER_OBJECT driverObject;
    volatile LONG pnpState;
    LONG previousPnpState;
    DEVICE_POWER_STATE devicePower;
    SYSTEM_POWER_STATE systemPower;
    DEVICE_CAPABILITIES capabilities;
    IO_REMOVE_LOCK removeLock;
    LIST_ENTRY notifyList;  // pending IOCTL_CONTROL_NOTIFY requests, oldest first
    KSPIN_LOCK notifyLock;
    IO_CSQ notifyQueue;
    PDEVICE_OBJECT children[MAX_CHILD_DEVICES];
    ULONG childCount;
    volatile LONG linkReferences;
    ControlObject* control;
    ULONG startSampleRate;
    UNICODE_STRING interfaceName;      // empty once released
    volatile LONG64 lastOpenIdentity;  // running count of opens, never reused
};

// Device extension of the child device.
struct ChildRecord {
    ULONG isChild;  // 1
    ULONG index;    // CHILD_INDEX
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT parent;  // the function device
};

inline bool isChildDevice(PDEVICE_OBJECT device)
{
    return (*static_cast<const ULONG*>(device->DeviceExtension) & 1) != 0;
}
inline DeviceRecord* deviceRecord(PDEVICE_OBJECT device) { return static_cast<DeviceRecord*>(device->DeviceExtension); }

// The identity the driver gave a handle's file object at create (kept in its
// FsContext). Ownership of mappings and ring memory is keyed on it, not on
// the file object's address, which a later open may reuse. 0: none.
inline ULONG64 openIdentity(PFILE_OBJECT file)
{
    return file ? static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(file->FsContext)) : 0;
}

// Set (in the file object's FsContext2) when the handle's clean-up begins. A
// request that took the file object before another thread closed the handle
// may still arrive after that; it acts for a handle that is gone.
inline VOID markHandleCleanedUp(PFILE_OBJECT file)
{
    if (file) InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&file->FsContext2), file);
}
inline bool handleCleanedUp(PFILE_OBJECT file)
{
    return file && InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&file->FsContext2), nullptr,
                                                     nullptr) != nullptr;
}

// --- dispatch routines --------------------------------------------------------------
extern "C" DRIVER_DISPATCH DispatchCreate;
extern "C" DRIVER_DISPATCH DispatchClose;
extern "C" DRIVER_DISPATCH DispatchDeviceControl;
extern "C" DRIVER_DISPATCH DispatchInternalDeviceControl;
extern "C" DRIVER_DISPATCH DispatchPower;
extern "C" DRIVER_DISPATCH DispatchPnp;
extern "C" DRIVER_DISPATCH DispatchPassDown;

// --- shared request routines ------------------------------------------------------------
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS completeRequest(PIRP irp, NTSTATUS status);
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS completeRequestInfo(PIRP irp, NTSTATUS status, ULONG_PTR information);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS forwardAndWait(PDEVICE_OBJECT lowerDevice, PIRP irp);
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS passDown(PDEVICE_OBJECT lowerDevice, PIRP irp);

// --- notification queue and handle clean-up (Dispatch.cpp) ------------------------------
_IRQL_requires_max_(PASSIVE_LEVEL) VOID initNotificationQueue(DeviceRecord* record);
// Completes with STATUS_CANCELLED every queued request of caller, or every
// queued request at all when caller is null.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID cancelQueuedNotifications(DeviceRecord* record, PFILE_OBJECT caller);
// The handle's share of IRP_MJ_CLEANUP, in the closing process.
_IRQL_requires_max_(PASSIVE_LEVEL) VOID cleanupHandle(DeviceRecord* record, PFILE_OBJECT caller);
// Oldest queued request, or null; for the capture completion.
_IRQL_requires_max_(DISPATCH_LEVEL) PIRP takeOldestNotification(DeviceRecord* record);
