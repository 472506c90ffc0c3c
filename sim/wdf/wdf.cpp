/*++
Module: wdf.cpp (simulated platform, kernel-mode driver framework)
    The binding of driver images to the framework, framework driver objects
    in miniport mode and framework miniport devices, and the record of every
    call made. Every object record comes from nonpaged pool with the tag the
    driver configured and is charged to the driver's image, so a record the
    driver fails to delete is a leak at its unload. Records are kept in one
    table so that a handle that is not a live object is caught instead of
    read through.
--*/
#include <wdf.h>

#include <sim/machine.h>
#include <sim/pool.h>
#include <sim/wdf.h>

#include "../io/io_internal.h"
#include "../kernel/internal.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace {

struct DriverRecord;

enum class Kind { Driver, Device };

// Common header at offset zero of both record types. The object table maps a handle, which is the
// record's own address, to this header, and `kind` decides which record type the header is cast
// back to.
struct ObjectRecord {
    Kind kind;
    ULONG tag;
    DriverRecord* driver;  // the owning driver (itself for a driver)
};

// The header must stay the first member so that the record's address equals its header's. The
// reinterpret_casts between ObjectRecord* and DriverRecord* depend on this. `liveDevices` counts
// devices created and not yet deleted; it changes only under g_lock.
struct DriverRecord {
    ObjectRecord header;  // first: the handle points here
    PDRIVER_OBJECT driverObject;
    const void* image;
    ULONG liveDevices;
};

// The header is also first here, because WdfObjectDelete casts the header it finds in the table to
// a DeviceRecord.
struct DeviceRecord {
    ObjectRecord header;
    PDEVICE_OBJECT deviceObject;
    PDEVICE_OBJECT attached;
    PDEVICE_OBJECT pdo;
};

std::mutex g_lock;
std::set<PDRIVER_OBJECT> g_bindings;      // bound driver objects; under g_lock
std::vector<WDF_MINIPORT_CALL> g_calls;   // under g_lock
// One-shot status for the next WdfMiniportBind that gets past its argument checks; STATUS_SUCCESS
// means none is pending.
NTSTATUS g_bindFailure = STATUS_SUCCESS;  // under g_lock

void record(WDF_MINIPORT_CALL call)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_calls.push_back(call);
}

// The map is created on first use and never destroyed, so it stays usable during static
// destruction. It has no lock of its own: every caller holds g_lock.
std::map<const void*, ObjectRecord*>& objects()
{
    static auto* table = new std::map<const void*, ObjectRecord*>();
    return *table;
}

// Caller holds g_lock. Any handle that is not in the table gives null, including one already
// deleted.
ObjectRecord* lookupLocked(const void* handle)
{
    auto it = objects().find(handle);
    return it == objects().end() ? nullptr : it->second;
}

std::string pointerText(const void* p)
{
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

// The framework driver an image created; null when it has none.
DriverRecord* driverOfImageLocked(const void* image)
{
    // A linear scan over all records. When several drivers share one image, the driver with the
    // lowest address wins, since the map is ordered by address.
    for (const auto& entry : objects()) {
        if (entry.second->kind == Kind::Driver && reinterpret_cast<DriverRecord*>(entry.second)->image == image) {
            return reinterpret_cast<DriverRecord*>(entry.second);
        }
    }
    return nullptr;
}

// The framework driver made for a driver object; null when it has none.
DriverRecord* driverOfObjectLocked(PDRIVER_OBJECT driverObject)
{
    for (const auto& entry : objects()) {
        if (entry.second->kind == Kind::Driver &&
            reinterpret_cast<DriverRecord*>(entry.second)->driverObject == driverObject) {
            return reinterpret_cast<DriverRecord*>(entry.second);
        }
    }
    return nullptr;
}

bool boundLocked(PDRIVER_OBJECT driverObject) { return g_bindings.count(driverObject) != 0; }

// Drops a driver object's binding; whether it had one.
bool forgetBinding(PDRIVER_OBJECT driverObject)
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_bindings.erase(driverObject) != 0;
}

}  // namespace

namespace sim {
namespace wdf {

// Returns a copy taken under the lock, so the caller can inspect it while other threads keep
// recording.
std::vector<WDF_MINIPORT_CALL> calls()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_calls;
}

void failNextBind(NTSTATUS status)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_bindFailure = status;
}

}  // namespace wdf

// Clears only the call record and any pending bind failure. The bindings and the object table are
// left as they are.
void detail::clearFrameworkRecords()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_calls.clear();
    g_bindFailure = STATUS_SUCCESS;
}

void io::frameworkCheckDriverUnload(PDRIVER_OBJECT driverObject, const void* image)
{
    // The binding is erased before the bug check, so a driver object that is unloaded while bound
    // is reported once and is not bound afterwards.
    if (forgetBinding(driverObject)) {
        bugCheck("driver image " + imageName(image) + " unloaded while bound to the framework");
    }
}

}  // namespace sim

extern "C" {

NTSTATUS WdfMiniportBind(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath)
{
    // The call is recorded before any check, so rejected calls appear in the record too.
    record(WdfCallVersionBind);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        sim::bugCheck("WdfMiniportBind above PASSIVE_LEVEL");
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (DriverObject == nullptr || RegistryPath == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::unique_lock<std::mutex> guard(g_lock);
    if (g_bindFailure != STATUS_SUCCESS) {
        // Returns the injected status and resets it in one step, so exactly one bind fails. The
        // driver object is not bound in that case.
        return std::exchange(g_bindFailure, STATUS_SUCCESS);
    }
    if (!g_bindings.insert(DriverObject).second) {
        guard.unlock();
        sim::bugCheck("WdfMiniportBind: driver object " + pointerText(DriverObject) + " is bound already");
        return STATUS_INVALID_DEVICE_STATE;
    }
    return STATUS_SUCCESS;
}

VOID WdfMiniportUnbind(PDRIVER_OBJECT DriverObject)
{
    record(WdfCallVersionUnbind);
    const char* fault = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // The fault is chosen under the lock, but the bug check happens after the lock is
        // released. A bound driver object can be unbound only after its framework driver is gone
        // through WdfDriverMiniportUnload.
        if (!boundLocked(DriverObject)) {
            fault = " is not bound to the framework";
        } else if (driverOfObjectLocked(DriverObject) != nullptr) {
            fault = " still has its framework driver";
        } else {
            g_bindings.erase(DriverObject);
        }
    }
    if (fault != nullptr) {
        sim::bugCheck("WdfMiniportUnbind: driver object " + pointerText(DriverObject) + fault);
    }
}

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER* Driver)
{
    (void)RegistryPath;
    (void)DriverAttributes;
    record(WdfCallDriverCreate);
    // Cleared first, so every failure path leaves the caller's handle null.
    if (Driver != nullptr) {
        *Driver = nullptr;
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        sim::bugCheck("WdfDriverCreate above PASSIVE_LEVEL");
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The config size must match exactly; any other size is rejected.
    if (DriverObject == nullptr || DriverConfig == nullptr || DriverConfig->Size != sizeof(WDF_DRIVER_CONFIG)) {
        return STATUS_INVALID_PARAMETER;
    }
    bool bound;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        bound = boundLocked(DriverObject);
    }
    if (!bound) {
        sim::bugCheck("WdfDriverCreate: driver object " + pointerText(DriverObject) + " is not bound to the framework");
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Only the miniport mode exists here: the port class library owns the
    // dispatch table, so the framework must not install its own.
    if ((DriverConfig->DriverInitFlags & WdfDriverInitNoDispatchOverride) == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // Only one framework driver may exist per driver object. A second create fails with this
        // status and no bug check.
        if (driverOfObjectLocked(DriverObject) != nullptr) {
            return STATUS_INVALID_DEVICE_STATE;
        }
    }
    // The calling image is found from the return address. The allocation below is charged to that
    // image, and the image is stored so that WdfGetDriver and device creation can find it.
    const void* image = sim::io::callerImage(__builtin_return_address(0));
    // A zero DriverPoolTag falls back to the framework's default tag.
    ULONG tag = DriverConfig->DriverPoolTag != 0 ? DriverConfig->DriverPoolTag : sim::poolTag("FxDr");
    // Stays empty when no image was found, so nothing is charged. When an image was found, the
    // charge scope lasts until this function returns, which covers the allocation.
    std::optional<sim::ScopedCurrentImage> charge;
    if (image != nullptr) {
        charge.emplace(image);
    }
    auto* record = static_cast<DriverRecord*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(DriverRecord), tag));
    if (record == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *record = DriverRecord{{Kind::Driver, tag, record}, DriverObject, image, 0};
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // Keyed by the record's address, which is also the handle handed back to the caller.
        objects()[record] = &record->header;
    }
    if (Driver != nullptr) {
        *Driver = reinterpret_cast<WDFDRIVER>(record);
    }
    return STATUS_SUCCESS;
}

WDFDRIVER WdfGetDriver(void)
{
    // Not recorded as a call. It answers null when the calling image created no framework driver.
    const void* image = sim::io::callerImage(__builtin_return_address(0));
    std::lock_guard<std::mutex> guard(g_lock);
    return reinterpret_cast<WDFDRIVER>(driverOfImageLocked(image));
}

NTSTATUS WdfDeviceMiniportCreate(WDFDRIVER Driver, PWDF_OBJECT_ATTRIBUTES Attributes, PDEVICE_OBJECT DeviceObject,
                                 PDEVICE_OBJECT AttachedDeviceObject, PDEVICE_OBJECT Pdo, WDFDEVICE* Device)
{
    (void)Attributes;
    record(WdfCallDeviceMiniportCreate);
    // Only Device and DeviceObject are required. AttachedDeviceObject and Pdo are stored as given,
    // even when null.
    if (Device == nullptr || DeviceObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Device = nullptr;
    DriverRecord* driver;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        ObjectRecord* object = lookupLocked(Driver);
        if (object == nullptr || object->kind != Kind::Driver) {
            sim::bugCheck("WdfDeviceMiniportCreate: " + pointerText(Driver) + " is not a framework driver");
            return STATUS_INVALID_HANDLE;
        }
        driver = object->driver;
    }
    std::optional<sim::ScopedCurrentImage> charge;
    // The device is charged to the driver's image, not to this caller's, and it reuses the
    // driver's tag.
    if (driver->image != nullptr) {
        charge.emplace(driver->image);
    }
    auto* record =
        static_cast<DeviceRecord*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(DeviceRecord), driver->header.tag));
    if (record == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *record = DeviceRecord{{Kind::Device, driver->header.tag, driver}, DeviceObject, AttachedDeviceObject, Pdo};
    {
        std::lock_guard<std::mutex> guard(g_lock);
        objects()[record] = &record->header;
        // Incremented under the same lock as the table insertion, so an unload can never see the
        // device in the table while the count lacks it.
        ++driver->liveDevices;
    }
    *Device = reinterpret_cast<WDFDEVICE>(record);
    return STATUS_SUCCESS;
}

VOID WdfObjectDelete(WDFOBJECT Object)
{
    record(WdfCallObjectDelete);
    DeviceRecord* device;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // A stale or foreign handle is bug-checked here instead of being read through.
        ObjectRecord* object = lookupLocked(Object);
        if (object == nullptr) {
            sim::bugCheck("WdfObjectDelete: " + pointerText(Object) + " is not a live framework object");
            return;
        }
        if (object->kind == Kind::Driver) {
            sim::bugCheck("WdfObjectDelete on the framework driver: it goes with WdfDriverMiniportUnload");
            return;
        }
        device = reinterpret_cast<DeviceRecord*>(object);
        // Once erased from the table, the record cannot be reached through its handle, so it is
        // freed after the lock is dropped.
        objects().erase(Object);
        --device->header.driver->liveDevices;
    }
    ExFreePoolWithTag(device, device->header.tag);
}

VOID WdfDriverMiniportUnload(WDFDRIVER Driver)
{
    record(WdfCallDriverMiniportUnload);
    DriverRecord* driver;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        ObjectRecord* object = lookupLocked(Driver);
        if (object == nullptr || object->kind != Kind::Driver) {
            sim::bugCheck("WdfDriverMiniportUnload: " + pointerText(Driver) + " is not a framework driver");
            return;
        }
        driver = object->driver;
        // Example: two devices created and one deleted leaves liveDevices at 1, so the bug check
        // names 1 device and the driver's tag. The driver record stays in the table in that case.
        if (driver->liveDevices != 0) {
            ULONG live = driver->liveDevices;
            sim::bugCheck("WdfDriverMiniportUnload: " + std::to_string(live) +
                          " framework miniport device(s) of the driver were never deleted (tag \"" +
                          sim::poolTagText(driver->header.tag) + "\")");
            return;
        }
        // After this erase, driverOfObjectLocked no longer finds the driver, so WdfMiniportUnbind
        // for its driver object passes its check.
        objects().erase(Driver);
    }
    // Freed with the tag it was allocated with.
    ExFreePoolWithTag(driver, driver->header.tag);
}

}  // extern "C"
