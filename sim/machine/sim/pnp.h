/*++
Module: sim/pnp.h (simulated platform)
    The machine's Plug and Play and power controls: installed drivers by
    hardware ID, devices that arrive and leave, orderly removal and stop with
    vetoes, system power transitions, and listeners for device interfaces.
--*/
#pragma once

#include <wdm.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim {
namespace pnp {

// ---------------------------------------------------------------------------
// Installed drivers (what an INF would install): a hardware or compatible ID
// and the driver image (a shared library exporting DriverEntry) loaded for it.
// ---------------------------------------------------------------------------
void installDriver(const std::string& hardwareId, const std::string& imagePath);
void uninstallAllDrivers();

// A driver that lives inside the machine itself (a bus driver such as the USB
// host controller): its entry runs at once; the driver object stays until
// deleteDriverObject. Its devices are created with IoCreateDevice as usual.
PDRIVER_OBJECT createDriverObject(const std::string& name, PDRIVER_INITIALIZE entry);
void deleteDriverObject(PDRIVER_OBJECT driver);

// ---------------------------------------------------------------------------
// Devices reported by a bus. The bus driver owns the PDO and answers its
// Plug and Play requests (completePdoPnp does the common part); the machine
// then queries the IDs and capabilities, loads the function driver, starts
// the stack and enumerates its children.
// ---------------------------------------------------------------------------
void reportDevicePresent(PDEVICE_OBJECT pdo);
// The device is gone (unplugged): surprise removal of it and its children;
// each device gets its remove request once its last handle is closed,
// children before parents.
void reportDeviceMissing(PDEVICE_OBJECT pdo);

struct PdoIdentity {
    std::string deviceId;                  // "ZEL\\KOLVIVU_01"
    std::string instanceId;                // "0001"
    std::vector<std::string> hardwareIds;  // most specific first
    std::vector<std::string> compatibleIds;
    bool surpriseRemovalOk = true;
    bool removable = true;
};

// The answers a bus driver gives on behalf of its PDO: IDs, capabilities,
// target relation and success for the state changes; other requests keep
// their status. Completes the request and returns its status.
NTSTATUS completePdoPnp(PDEVICE_OBJECT pdo, PIRP irp, const PdoIdentity& identity);
// Set and query power succeed (a device state is recorded with
// PoSetPowerState); other power requests keep their status.
NTSTATUS completePdoPower(PDEVICE_OBJECT pdo, PIRP irp);

// A root-enumerated device (a PDO of the machine's own root bus). It is
// reported present at once; the call returns when its stack has started (or
// failed) and its children are enumerated. The root bus deletes the PDO at
// its removal.
PDEVICE_OBJECT createRootDevice(const PdoIdentity& identity);

// ---------------------------------------------------------------------------
// State and orderly changes.
// ---------------------------------------------------------------------------
enum class DeviceState {
    Unknown,   // not a device the machine knows (or already removed)
    NoDriver,  // no installed driver matches, or its AddDevice failed
    StartFailed,
    Started,
    Stopped,
    SurpriseRemoved,  // waiting for its handles to close before removal
};
DeviceState deviceState(PDEVICE_OBJECT pdo);
std::string deviceInstancePath(PDEVICE_OBJECT pdo);  // "ROOT\\SIMTEST\\0000"
std::vector<PDEVICE_OBJECT> childDevices(PDEVICE_OBJECT pdo);
// Open file objects on the device's stack.
size_t openHandleCount(PDEVICE_OBJECT pdo);

// Query-remove of the device and its children, children first; on success
// each gets its remove request. A child or the device with an open handle,
// or a driver failing the query, vetoes: every device queried gets a
// cancel-remove and the result is STATUS_DEVICE_BUSY (open handle) or the
// failing driver's status.
NTSTATUS queryRemoveDevice(PDEVICE_OBJECT pdo);
// Query-stop then stop of the device's own stack; a veto sends cancel-stop.
NTSTATUS queryStopDevice(PDEVICE_OBJECT pdo);
// Starts a stopped device again (start, capabilities, bus relations). When
// the start fails, the device and its children are surprise-removed: their
// interfaces go, handles still open stay open, and each gets its REMOVE once
// its last handle is closed (at once when none is open).
NTSTATUS startDevice(PDEVICE_OBJECT pdo);

// Sends one Plug and Play request, built from the given stack location, to the
// top of the device's stack and waits for it. The status starts as
// STATUS_NOT_SUPPORTED, as the machine's own requests do.
NTSTATUS sendPnpRequest(PDEVICE_OBJECT pdo, const IO_STACK_LOCATION& request, ULONG_PTR* information = nullptr);

// ---------------------------------------------------------------------------
// Device interfaces, as user mode sees them.
// ---------------------------------------------------------------------------
struct InterfaceInfo {
    GUID interfaceClass;
    std::string path;  // "\\?\ROOT#SIMTEST#0000#{...}\ref"
    bool enabled;
};
std::vector<InterfaceInfo> deviceInterfaces(const GUID* interfaceClass, bool enabledOnly);

struct InterfaceEvent {
    enum Kind { Arrival, Removal } kind;
    GUID interfaceClass;
    std::string path;
};

// Receives the arrival and removal of interfaces of one class (or all when
// no class is given) from its creation on, in order. Events are queued by the
// driver's enable or disable; optional notify runs right then, in the
// driver's context, and must only hand the news on.
class InterfaceListener {
public:
    explicit InterfaceListener(const GUID* interfaceClass, std::function<void()> notify = {});
    ~InterfaceListener();
    InterfaceListener(const InterfaceListener&) = delete;
    InterfaceListener& operator=(const InterfaceListener&) = delete;

    std::optional<InterfaceEvent> poll();
    // Waits up to timeoutMs of virtual time (UINT32_MAX: forever).
    std::optional<InterfaceEvent> wait(uint32_t timeoutMs);

    void deliver(const InterfaceEvent& event);  // used by the machine
    bool wants(const GUID& interfaceClass) const;

private:
    bool m_all;
    GUID m_class;
    std::function<void()> m_notify;
    std::mutex m_lock;
    std::deque<InterfaceEvent> m_events;
    KSEMAPHORE m_ready;
};

}  // namespace pnp

namespace power {

// The system power transition as the power manager sends it: going to sleep,
// query-power then set-power for the system state to every started stack,
// children before parents; waking, set-power S0 parents first. Each request
// is waited for before the next. A failed query sends set-power for the
// current state to the stacks already queried and returns the failure.
NTSTATUS setSystemPowerState(SYSTEM_POWER_STATE state);
SYSTEM_POWER_STATE systemPowerState();
// The state a device last reported with PoSetPowerState (D0 unless it did).
DEVICE_POWER_STATE devicePowerState(PDEVICE_OBJECT device);

// Hooks told, in the thread that changes the system state, before the
// machine leaves the working state (sleeping true, before any power request)
// and after it returned to it (sleeping false, after the set-power requests):
// user-mode threads do not run while a real machine sleeps.
using SleepHook = std::function<void(bool sleeping)>;
uint64_t addSleepHook(SleepHook hook);
void removeSleepHook(uint64_t id);

}  // namespace power
}  // namespace sim
