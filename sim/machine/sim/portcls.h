/*++
Module: sim/portcls.h (simulated platform)
    What tests and tools see of the port class library beyond the adapter
    driver's interface: the events the WaveRT ports' event writers recorded,
    the content-rights table behind the DRM ports, the power changes passed
    to adapters, and live-object counts
    that show teardown broke every reference cycle.
--*/
#pragma once

#include <drmk.h>

#include <cstdint>
#include <vector>

namespace sim {
namespace pc {

// The event writer counts every event by type and keeps the latest
// kEtwRecordsKept of them (a stream writes one per packet, so a whole run's
// would grow for as long as it streams).
struct EtwRecord {
    uint32_t type;
    uint64_t data[4];
};
inline constexpr size_t kEtwRecordsKept = 4096;
// The records kept, oldest first.
std::vector<EtwRecord> etwEvents();
// Events of this type written since the last clear, kept or not.
uint64_t etwEventCount(uint32_t type);
void clearEtwEvents();

// Rights of a content identifier the DRM ports report (0: the default, no restriction).
void setContentRights(ULONG contentId, const DRMRIGHTS& rights);
void clearContentRights();

// Every device power change the library passed to an adapter's power
// interface, oldest first: the device, the state, the adapter's answer to the
// query that went before the change.
struct AdapterPowerRecord {
    const void* device;  // the adapter's device object
    ULONG state;         // a DEVICE_POWER_STATE
    NTSTATUS queryStatus;
};
std::vector<AdapterPowerRecord> adapterPowerChanges();
void clearAdapterPowerChanges();

// Port objects and library device records alive.
size_t livePorts();
size_t liveDevices();

}  // namespace pc
}  // namespace sim

#include <ntdef.h>

namespace sim {
namespace pc {
// A pin create with the request bytes exactly as given (connect request,
// format, attribute list), for tests of malformed requests.
NTSTATUS createPinRaw(HANDLE filter, const void* request, size_t bytes, HANDLE* pin);
// The next PcInitializeAdapterDriver fails with this status and changes nothing.
void failNextInitializeAdapterDriver(NTSTATUS status);
}  // namespace pc
}  // namespace sim
