/*++
Module: device.cpp (simulated platform, I/O manager)
    Device objects and device stacks: creation with the device extension,
    deletion that waits for the last reference, attach and detach.
--*/
#include "io_internal.h"

#include <cstring>
#include <optional>

namespace sim {
namespace io {

namespace {

constexpr ULONG kDeviceTag = poolTag("Devi");

struct DeviceBlock {
    DEVICE_OBJECT device;
    DeviceRecord record;
    // The device extension follows, 16-byte aligned.
};

// Rounds the block size up to a multiple of 16 so the extension starts aligned: a 200-byte
// DeviceBlock would put the extension at offset 208.
size_t extensionOffset() { return (sizeof(DeviceBlock) + 15) & ~size_t(15); }

// Ends the record's lifetime explicitly, since it was constructed with placement new inside pool
// memory, then frees the whole block under the device tag.
void destroyDevice(void* body)
{
    auto* block = static_cast<DeviceBlock*>(body);
    block->record.~DeviceRecord();
    ExFreePoolWithTag(block, kDeviceTag);
}

}  // namespace

OBJECT_TYPE g_deviceType = {"Device", &destroyDevice};

// Yields the image holding the return address, or nullptr when that image is this one, so calls
// made from inside the I/O manager are not charged to a driver.
const void* callerImage(const void* returnAddress)
{
    const void* image = imageOf(returnAddress);
    return image == imageOf(reinterpret_cast<const void*>(&callerImage)) ? nullptr : image;
}

// Walks attachedTo links downward to the device with nothing beneath it; the lock keeps the chain
// still during the walk.
PDEVICE_OBJECT bottomOfStack(PDEVICE_OBJECT device)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    while (deviceRecord(device)->attachedTo != nullptr) {
        device = deviceRecord(device)->attachedTo;
    }
    return device;
}

}  // namespace io
}  // namespace sim

using namespace sim;
using namespace sim::io;

extern "C" {

// Accepts any version up to 6.30: 6.0x30 and 1.0x10 are available, while 6.0x31 and 7.0 are not.
BOOLEAN IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion)
{
    // The machine offers the WDM level of a current desktop system, 6.30.
    return MajorVersion < 6 || (MajorVersion == 6 && MinorVersion <= 0x30);
}

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject)
{
    (void)DeviceName;  // names are not looked up: devices are opened through interfaces
    *DeviceObject = nullptr;
    // Only a caller outside this image gets a ScopedCurrentImage, held until the function returns.
    std::optional<ScopedCurrentImage> charge;
    if (const void* image = callerImage(__builtin_return_address(0))) {
        charge.emplace(image);
    }
    size_t bytes = extensionOffset() + DeviceExtensionSize;
    void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kDeviceTag);
    if (memory == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Pool memory arrives poisoned, so the device object and the extension are zeroed here.
    std::memset(memory, 0, bytes);
    auto* block = static_cast<DeviceBlock*>(memory);
    new (&block->record) DeviceRecord();
    PDEVICE_OBJECT device = &block->device;
    device->Type = 3;
    device->Size = (USHORT)sizeof(DEVICE_OBJECT);
    device->DriverObject = DriverObject;
    // The device starts as initializing.
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    device->Characteristics = DeviceCharacteristics;
    // The extension pointer stays null when no extension bytes were asked for.
    device->DeviceExtension = DeviceExtensionSize != 0 ? static_cast<char*>(memory) + extensionOffset() : nullptr;
    device->DeviceType = DeviceType;
    device->StackSize = 1;
    // DeviceObjectExtension points at the record, which is where deviceRecord-style lookups can
    // reach it.
    device->DeviceObjectExtension = reinterpret_cast<struct _DEVOBJ_EXTENSION*>(&block->record);
    registerObject(device, &g_deviceType);
    {
        // Pushes the device onto the front of the driver's singly linked device list.
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        device->NextDevice = DriverObject->DeviceObject;
        DriverObject->DeviceObject = device;
    }
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    {
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        DeviceRecord* record = deviceRecord(DeviceObject);
        // Deleting twice or while still attached to a lower device is a bug check.
        if (record->deleted) {
            bugCheck("IoDeleteDevice: the device was deleted already");
            return;
        }
        if (record->attachedTo != nullptr) {
            bugCheck("IoDeleteDevice: the device is still attached to a lower device (IoDetachDevice first)");
            return;
        }
        // Marking the record deleted makes later attaches to this device fail.
        record->deleted = true;
        // Walks the driver's list by link pointer so the head and inner nodes unlink the same way;
        // a device not found leaves the list unchanged.
        PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject;
        while (*link != nullptr && *link != DeviceObject) {
            link = &(*link)->NextDevice;
        }
        if (*link == DeviceObject) {
            *link = DeviceObject->NextDevice;
        }
        DeviceObject->NextDevice = nullptr;
    }
    // The reference drop happens after the lock is released.
    ObfDereferenceObject(DeviceObject);
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    // The source attaches to the current top of the target's stack, not necessarily to
    // TargetDevice itself.
    PDEVICE_OBJECT top = IoGetAttachedDevice(TargetDevice);
    if (deviceRecord(top)->deleted) {
        return nullptr;
    }
    // The attachment keeps the lower device's memory: a bus driver deletes its
    // PDO at removal before the function driver above has detached.
    ObfReferenceObject(top);
    top->AttachedDevice = SourceDevice;
    deviceRecord(SourceDevice)->attachedTo = top;
    // One more stack location than the device below: a top with StackSize 1 gives the source 2.
    SourceDevice->StackSize = (CCHAR)(top->StackSize + 1);
    SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    return top;
}

// TargetDevice is the lower device; detaching clears both links and drops the reference taken on
// it at attach.
VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    PDEVICE_OBJECT above = TargetDevice->AttachedDevice;
    if (above == nullptr) {
        bugCheck("IoDetachDevice: nothing is attached to the device");
        return;
    }
    deviceRecord(above)->attachedTo = nullptr;
    TargetDevice->AttachedDevice = nullptr;
    ObfDereferenceObject(TargetDevice);
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject)
{
    // The recursive lock lets IoAttachDeviceToDeviceStack and IoGetAttachedDeviceReference call
    // this while they already hold it.
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    while (DeviceObject->AttachedDevice != nullptr) {
        DeviceObject = DeviceObject->AttachedDevice;
    }
    return DeviceObject;
}

// The caller receives a reference on the top device and must release it with ObDereferenceObject.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    PDEVICE_OBJECT top = IoGetAttachedDevice(DeviceObject);
    ObfReferenceObject(top);
    return top;
}

}  // extern "C"
