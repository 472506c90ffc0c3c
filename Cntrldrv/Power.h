/*++
Module: Power.h
    IRP_MJ_POWER of the control driver. The child device answers its power
    requests itself. The function device runs system and device set-power
    and query-power requests through a small asynchronous state machine: a
    system power-down first powers the device down and then passes the
    system request on; a system power-up first passes the system request
    down and then powers the device up. On the way out of D0 the client
    channels are put aside and the streams stopped; on the return to D0 the
    engine is set up again and the channels enabled again.

    Execution context: the dispatch routines run at PASSIVE_LEVEL (the
    function device is power-pageable). The completion routine and the
    device-request callback may run at DISPATCH_LEVEL; there the machine
    only forwards, records and completes.
--*/
#pragma once

#include <wdm.h>

#include "ControlObject.h"

struct DeviceRecord;

inline constexpr ULONG POWER_CONTEXT_TAG = poolTagOf("Zel3");

// One per set-power or query-power request of the function device, nonpaged.
struct PowerContext {
    DeviceRecord* record;                     // the function device's record
    PIRP irp;                                 // the power request being handled
    LONG state;                               // PowerMachineState
    NTSTATUS status;                          // last forwarded or requested request's status
    DEVICE_POWER_STATE requestedDeviceState;  // for a system request
    DEVICE_POWER_STATE previousDeviceState;   // before a device power-up
    UCHAR minorFunction;                      // for the device request
    // Set for a device power-up that sets the engine up again: the
    // completion routine signals it and hands the context back to the
    // dispatch routine, which finishes the request at PASSIVE_LEVEL.
    PKEVENT passiveResume;
};

enum PowerMachineState : LONG {
    POWER_CREATED = 0,
    POWER_SYSTEM_UP_FORWARDED = 1,
    POWER_SYSTEM_UP_DEVICE_PENDING = 2,
    POWER_SYSTEM_DOWN_DEVICE_PENDING = 3,
    POWER_SYSTEM_DOWN_FORWARDED = 4,
    POWER_DEVICE_UP_FORWARDED = 5,
    POWER_DEVICE_DOWN_FORWARDED = 6,
    POWER_DEVICE_QUERY_UP_FORWARDED = 9,
    POWER_DEVICE_QUERY_DOWN_FORWARDED = 10,
    POWER_DEVICE_RECEIVED = 11,
    POWER_FINISHED = 12,
};

_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS PdoDispatchPower(PDEVICE_OBJECT child, PIRP irp);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS FdoDispatchPower(DeviceRecord* record, PIRP irp);

// The device state used while the system is in `system`: D0 for S0; else
// the capabilities' state for it, raised to D3, since the device keeps
// nothing running in a reduced-power state.
_IRQL_requires_max_(DISPATCH_LEVEL) DEVICE_POWER_STATE
    deviceStateForSystem(const DEVICE_CAPABILITIES* capabilities, SYSTEM_POWER_STATE system);

// Save step: every client slot's channel masks are put aside and the enabled
// channels disabled. Restore step: every channel of the saved masks is
// enabled again (and the ASIO slot's masks written back whole); the saved
// masks are then empty. Passive level.
_IRQL_requires_max_(PASSIVE_LEVEL) VOID saveClientChannels(ControlObject* object);
_IRQL_requires_max_(PASSIVE_LEVEL) VOID restoreClientChannels(ControlObject* object);
