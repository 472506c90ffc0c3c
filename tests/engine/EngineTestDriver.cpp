// A test-only function driver image for the simulated audio interface: it
// creates the USB engine on the device's PDO at start, the way the control
// object does, marks it stopping at surprise removal and deletes it at
// removal. The tests reach the engine through the table it exports.
// The control object's side of the engine (rate event, period-callback walk,
// the queue of pended ASIO waits) is stood in for here and counted.
#include <wdm.h>

#include <cstring>

#include "Driver.h"
#include "EngineTestApi.h"
#include "IsoTransfers.h"
#include "UsbEngine.h"

namespace {

EngineTestApi g_api;
ControlObject* g_fakeControl;  // identity only: the engine passes it back to the stand-ins below

// Sets the event that forwardAndWaitDown waits on, then returns STATUS_MORE_PROCESSING_REQUIRED so
// the I/O manager stops completing the IRP; the start handler keeps ownership and completes it
// itself after starting the engine.
NTSTATUS onStartDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP down and blocks until the lower driver finishes, so the returned status is final;
// start needs the stack below started before the engine talks to the device.
NTSTATUS forwardAndWaitDown(PDEVICE_OBJECT lower, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    // The routine runs on success, error and cancel alike, so the event is always set and the wait
    // below cannot be left hanging.
    IoSetCompletionRoutine(irp, onStartDone, &done, TRUE, TRUE, TRUE);
    // Waits only on STATUS_PENDING; any other return means the completion routine has already run.
    if (IoCallDriver(lower, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    return irp->IoStatus.Status;
}

// Skipping the stack location means no completion comes back here, so the caller must not touch
// the IRP after this call.
NTSTATUS passDownIrp(PDEVICE_OBJECT lower, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

// Frees whatever startEngine obtained, checking each pointer, so it serves both a partly failed
// start and removal.
void freeRig()
{
    if (g_api.engine != nullptr) {
        if (g_api.status != nullptr) deleteUsbEngine(g_api.engine);
        ExFreePoolWithTag(g_api.engine, ENGINE_POOL_TAG);
    }
    if (g_api.transferArea != nullptr) ExFreePoolWithTag(g_api.transferArea, ENGINE_POOL_TAG);
    if (g_api.status != nullptr) ExFreePoolWithTag(g_api.status, ENGINE_POOL_TAG);
    if (g_fakeControl != nullptr) ExFreePoolWithTag(g_fakeControl, ENGINE_POOL_TAG);
    // Nulling the pointers makes a second call do nothing and lets the surprise-removal branch see
    // that no engine exists.
    g_api.engine = nullptr;
    g_api.transferArea = nullptr;
    g_api.status = nullptr;
    g_fakeControl = nullptr;
}

NTSTATUS startEngine(DeviceRecord* record)
{
    g_fakeControl =
        static_cast<ControlObject*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ControlObject), ENGINE_POOL_TAG));
    g_api.engine = static_cast<UsbEngine*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(UsbEngine), ENGINE_POOL_TAG));
    g_api.transferArea = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, 0xC0050, ENGINE_POOL_TAG));
    g_api.status =
        static_cast<StatusBlock*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(StatusBlock), ENGINE_POOL_TAG));
    if (!g_fakeControl || !g_api.engine || !g_api.transferArea || !g_api.status) {
        freeRig();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(static_cast<void*>(g_fakeControl), 0, sizeof(ControlObject));
    std::memset(static_cast<void*>(g_api.engine), 0, sizeof(UsbEngine));
    std::memset(g_api.transferArea, 0, 0xC0050);
    std::memset(g_api.status, 0, sizeof(StatusBlock));
    createUsbEngine(g_api.engine, record->functionDevice, record->physicalDevice, g_fakeControl);
    g_api.initStatus = initUsbDevice(g_api.engine, g_api.transferArea, 0xA0000, g_api.status, FALSE);
    if (!NT_SUCCESS(g_api.initStatus)) {
        freeRig();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// The start request goes down before the engine starts, and is completed here. Surprise removal
// only marks the engine stopping and saves its live settings; the engine's memory stays until the
// remove request.
NTSTATUS dispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    DeviceRecord* record = deviceRecord(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        NTSTATUS status = forwardAndWaitDown(record->lowerDevice, irp);
        if (NT_SUCCESS(status)) status = startEngine(record);
        // A failed engine start fails the device start as a whole.
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    case IRP_MN_SURPRISE_REMOVAL:
        if (g_api.engine != nullptr) {
            markEngineStopping(g_api.engine);
            saveLiveSettings(g_api.engine);
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        return passDownIrp(record->lowerDevice, irp);
    case IRP_MN_REMOVE_DEVICE: {
        // The engine's last requests (unconfigure) still reach the device
        // object below; a device that is gone takes its object with it when
        // the request passes, so we leave the stack first.
        freeRig();
        PDEVICE_OBJECT lower = record->lowerDevice;
        IoDetachDevice(lower);
        irp->IoStatus.Status = STATUS_SUCCESS;
        NTSTATUS status = passDownIrp(lower, irp);
        IoDeleteDevice(device);
        return status;
    }
    default:
        // Minor codes numbered up to IRP_MN_SURPRISE_REMOVAL go down marked successful; later
        // codes keep whatever status they carry.
        if (stack->MinorFunction <= IRP_MN_SURPRISE_REMOVAL) irp->IoStatus.Status = STATUS_SUCCESS;
        return passDownIrp(record->lowerDevice, irp);
    }
}

NTSTATUS dispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    // Called before passing the IRP down, so the next power IRP can be sent.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(deviceRecord(device)->lowerDevice, irp);
}

NTSTATUS dispatchOther(PDEVICE_OBJECT device, PIRP irp) { return passDownIrp(deviceRecord(device)->lowerDevice, irp); }

// Creates the function device with a zeroed DeviceRecord holding itself, the PDO and the device it
// attached to. Clearing DO_DEVICE_INITIALIZING lets the PnP manager send it requests.
NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(DeviceRecord), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    DeviceRecord* record = deviceRecord(device);
    std::memset(static_cast<void*>(record), 0, sizeof(*record));
    record->functionDevice = device;
    record->physicalDevice = pdo;
    record->lowerDevice = IoAttachDeviceToDeviceStack(device, pdo);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

}  // namespace

// --- the control object's side, stood in for --------------------------------------
VOID signalEventSlot(ControlObject*, ULONG slot)
{
    // Only rate-slot signals are counted; tests compare rateEvents before and after a rate change.
    if (slot == EVENT_SLOT_RATE) g_api.rateEvents.fetch_add(1);
}

// Keeps a running total, so a test sees every frame the engine walked.
VOID walkPeriodCallbacks(ControlObject*, ULONG frames) { g_api.walkedFrames.fetch_add(frames); }

// No ASIO wait is ever pended here, so the engine finds the queue empty on every capture
// completion.
PIRP takeOldestNotification(DeviceRecord*) { return nullptr; }

// Resets the table and selects the sample packing before any device is added. It then fills the
// pointers with this image's own functions and routes every major function to pass-through before
// claiming PnP and power.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    g_api.reset();
    selectSamplePacking(true);
    g_api.setEngineSampleRate = setEngineSampleRate;
    g_api.setBufferFrames = setBufferFrames;
    g_api.setChannelEnabled = setChannelEnabled;
    g_api.stopEngineStreams = stopEngineStreams;
    g_api.applyClientRecord = applyClientRecord;
    g_api.copyLiveSettings = copyLiveSettings;
    g_api.registerFifoRing = registerFifoRing;
    g_api.attachAsioRing = attachAsioRing;
    g_api.setAsioChannelMasks = setAsioChannelMasks;
    g_api.isChannelEnabled = isChannelEnabled;
    g_api.anyChannelEnabled = anyChannelEnabled;
    g_api.selectConfiguration = selectConfiguration;
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = dispatchOther;
    driver->MajorFunction[IRP_MJ_PNP] = dispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = dispatchPower;
    driver->DriverExtension->AddDevice = addDevice;
    return STATUS_SUCCESS;
}

// Exported entry matching EngineTestApiEntry; the same table stays valid for as long as the image
// is loaded.
extern "C" __attribute__((visibility("default"))) EngineTestApi* engineTestApi() { return &g_api; }
