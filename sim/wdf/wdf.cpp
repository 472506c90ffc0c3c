/*++
Module: wdf.cpp (simulated platform, kernel-mode driver framework)
    Framework driver objects in miniport mode and framework miniport devices.
    Every record comes from nonpaged pool with the tag the driver configured
    and is charged to the driver's image, so a record the driver fails to
    delete is a leak at its unload. Records are kept in one table so that a
    handle that is not a live object is caught instead of read through.
--*/
#include <wdf.h>

#include <sim/machine.h>

#include "../io/io_internal.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

namespace {

struct DriverRecord;

enum class Kind { Driver, Device };

struct ObjectRecord {
    Kind kind;
    ULONG tag;
    DriverRecord* driver;  // the owning driver (itself for a driver)
};

struct DriverRecord {
    ObjectRecord header;  // first: the handle points here
    PDRIVER_OBJECT driverObject;
    const void* image;
    ULONG liveDevices;
};

struct DeviceRecord {
    ObjectRecord header;
    PDEVICE_OBJECT deviceObject;
    PDEVICE_OBJECT attached;
    PDEVICE_OBJECT pdo;
};

std::mutex g_lock;

std::map<const void*, ObjectRecord*>& objects()
{
    static auto* table = new std::map<const void*, ObjectRecord*>();
    return *table;
}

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

} // namespace

extern "C" {

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER* Driver)
{
    (void)RegistryPath;
    (void)DriverAttributes;
    if (Driver != nullptr) {
        *Driver = nullptr;
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        sim::bugCheck("WdfDriverCreate above PASSIVE_LEVEL");
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (DriverObject == nullptr || DriverConfig == nullptr || DriverConfig->Size != sizeof(WDF_DRIVER_CONFIG)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only the miniport mode exists here: the port class library owns the
    // dispatch table, so the framework must not install its own.
    if ((DriverConfig->DriverInitFlags & WdfDriverInitNoDispatchOverride) == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    const void* image = sim::io::callerImage(__builtin_return_address(0));
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (const auto& entry : objects()) {
            if (entry.second->kind == Kind::Driver &&
                reinterpret_cast<DriverRecord*>(entry.second)->driverObject == DriverObject) {
                return STATUS_INVALID_DEVICE_STATE;
            }
        }
    }
    ULONG tag = DriverConfig->DriverPoolTag != 0 ? DriverConfig->DriverPoolTag : sim::poolTag("FxDr");
    std::optional<sim::ScopedCurrentImage> charge;
    if (image != nullptr) {
        charge.emplace(image);
    }
    auto* record = static_cast<DriverRecord*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DriverRecord), tag));
    if (record == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *record = DriverRecord{{Kind::Driver, tag, record}, DriverObject, image, 0};
    {
        std::lock_guard<std::mutex> guard(g_lock);
        objects()[record] = &record->header;
    }
    if (Driver != nullptr) {
        *Driver = reinterpret_cast<WDFDRIVER>(record);
    }
    return STATUS_SUCCESS;
}

WDFDRIVER WdfGetDriver(void)
{
    const void* image = sim::io::callerImage(__builtin_return_address(0));
    std::lock_guard<std::mutex> guard(g_lock);
    for (const auto& entry : objects()) {
        if (entry.second->kind == Kind::Driver && reinterpret_cast<DriverRecord*>(entry.second)->image == image) {
            return reinterpret_cast<WDFDRIVER>(entry.second);
        }
    }
    return nullptr;
}

NTSTATUS WdfDeviceMiniportCreate(WDFDRIVER Driver, PWDF_OBJECT_ATTRIBUTES Attributes, PDEVICE_OBJECT DeviceObject,
                                 PDEVICE_OBJECT AttachedDeviceObject, PDEVICE_OBJECT Pdo, WDFDEVICE* Device)
{
    (void)Attributes;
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
    if (driver->image != nullptr) {
        charge.emplace(driver->image);
    }
    auto* record = static_cast<DeviceRecord*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DeviceRecord),
                                                                     driver->header.tag));
    if (record == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *record = DeviceRecord{{Kind::Device, driver->header.tag, driver}, DeviceObject, AttachedDeviceObject, Pdo};
    {
        std::lock_guard<std::mutex> guard(g_lock);
        objects()[record] = &record->header;
        ++driver->liveDevices;
    }
    *Device = reinterpret_cast<WDFDEVICE>(record);
    return STATUS_SUCCESS;
}

VOID WdfObjectDelete(WDFOBJECT Object)
{
    DeviceRecord* device;
    {
        std::lock_guard<std::mutex> guard(g_lock);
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
        objects().erase(Object);
        --device->header.driver->liveDevices;
    }
    ExFreePoolWithTag(device, device->header.tag);
}

VOID WdfDriverMiniportUnload(WDFDRIVER Driver)
{
    DriverRecord* driver;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        ObjectRecord* object = lookupLocked(Driver);
        if (object == nullptr || object->kind != Kind::Driver) {
            sim::bugCheck("WdfDriverMiniportUnload: " + pointerText(Driver) + " is not a framework driver");
            return;
        }
        driver = object->driver;
        if (driver->liveDevices != 0) {
            ULONG live = driver->liveDevices;
            sim::bugCheck("WdfDriverMiniportUnload: " + std::to_string(live) +
                          " framework miniport device(s) of the driver were never deleted (tag \"" +
                          sim::poolTagText(driver->header.tag) + "\")");
            return;
        }
        objects().erase(Driver);
    }
    ExFreePoolWithTag(driver, driver->header.tag);
}

} // extern "C"
