/*++
Module: sim/usb.h (simulated platform)
    The machine's USB port: plugging the simulated audio interface in (the
    host controller's bus reports its physical device object and the Plug
    and Play manager loads the function driver for its hardware ID) and
    pulling it out again, plus the host controller's own fault injection.

    The host controller runs the bus at high speed on the virtual microframe
    clock (sim/machine.h): per pipe a queue of isochronous transfers, one
    packet per pipe and service interval, whole transfers completed on the
    bus thread at DISPATCH_LEVEL. Control transfers are answered by the
    device at once, inside the submitting call.
--*/
#pragma once

#include <wdm.h>

#include <usb.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace simdev {
class AudioDevice;
}

namespace sim {
namespace usb {

// Plugs the device into a port: bus reset, PDO reported present. The PDO's
// instance ID is the port number. A device plugged in again goes back into
// the port it used before, so it is the same device instance (same driver
// key, same settings), unless the earlier PDO is still there (a handle kept
// its stack after the unplug): then it gets a new port. Returns
// the PDO once the Plug and Play manager has dealt with it (driver loaded
// and started, or no driver installed for its hardware ID).
PDEVICE_OBJECT plugDevice(std::shared_ptr<simdev::AudioDevice> device);

// Pulls the device out: every pending transfer completes with
// STATUS_DEVICE_NOT_CONNECTED / USBD_STATUS_DEVICE_GONE on the bus thread,
// new requests fail at once, and the PDO is reported missing (surprise
// removal, then removal once the last handle is closed). The PDO goes away
// at its removal (at once when an orderly removal reached it before); the
// caller must not use it after this call.
void unplugDevice(PDEVICE_OBJECT pdo);

// Fault: the next `count` isochronous transfers submitted to `endpoint`
// keep their microframes but miss them: no data moves, every packet reports
// USBD_STATUS_ISO_NOT_ACCESSED_BY_HW and the transfer completes, when its
// last microframe has passed, with USBD_STATUS_ISOCH_REQUEST_FAILED.
void injectLateTransfers(PDEVICE_OBJECT pdo, uint8_t endpoint, uint32_t count);

// Fault: the host controller refuses resets of the pipe of `endpoint` on
// `device` (URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL): the next `count`
// of them, or every one with REFUSE_ALWAYS, complete with
// USBD_STATUS_STALL_PID and STATUS_UNSUCCESSFUL, as a stack reports a reset
// whose clear-halt request stalled, and leave the pipe as it was. Resets of
// other endpoints go through. Set per device, so it also holds for the
// start that follows the device's next plug-in; a count of 0 lifts it.
constexpr uint32_t REFUSE_ALWAYS = UINT32_MAX;
void refusePipeResets(const std::shared_ptr<simdev::AudioDevice>& device, uint8_t endpoint, uint32_t count);

// Every reset of one of the device's current pipes the port received, in
// order, with the USBD status it completed with.
struct PipeResetRecord {
    uint8_t endpoint;
    USBD_STATUS status;
};
std::vector<PipeResetRecord> pipeResets(PDEVICE_OBJECT pdo);

// Plug and Play stop: IRP_MN_STOP_DEVICE reaching the PDO unconfigures the
// device; every pipe goes (queued transfers complete cancelled) and
// transfers and pipe requests on the old handles fail until a configuration
// is selected again.

// Device power. A device set-power below D0 takes the device's power: the
// transfers still queued fail with USBD_STATUS_DEV_NOT_RESPONDING, new
// requests fail at once the same way, and the device loses its running state
// (unconfigured, alternate settings 0, FIFO and clock stopped; its audio
// controls stay). D0 powers it again, and the port restores the configuration
// and alternate settings the stack had selected, as a USB stack does on
// resume.
struct PowerBehaviour {
    bool asynchronous = false;  // complete power requests on the bus thread, not inside the call
    DEVICE_POWER_STATE failState = PowerDeviceUnspecified;  // fault: a set-power to this device state
    NTSTATUS failStatus = STATUS_SUCCESS;                   // fails with this status and changes nothing
};
void setPowerBehaviour(PDEVICE_OBJECT pdo, PowerBehaviour behaviour);

// Every power request the port received, in order.
struct PowerRequestRecord {
    UCHAR minor;  // IRP_MN_SET_POWER, IRP_MN_QUERY_POWER, ...
    POWER_STATE_TYPE type;
    ULONG state;  // the SYSTEM_POWER_STATE or DEVICE_POWER_STATE value
};
std::vector<PowerRequestRecord> powerRequests(PDEVICE_OBJECT pdo);
// Transfers that were still queued when the device lost its power.
uint64_t transfersLostToPowerOff(PDEVICE_OBJECT pdo);

// Fault: the host controller holds the cancelled transfers of the pipe of
// `endpoint`. A transfer cancelled with IoCancelIrp leaves the schedule at
// once (no more of its packets move) but completes, with STATUS_CANCELLED /
// USBD_STATUS_CANCELED on the bus thread, only `microframes` later, or with
// HOLD_FOREVER never. A hold for a while also ends when the device is
// removed or unplugged; one for ever does not. A count of 0 lifts the fault
// and gives back at once what is held for the endpoint (only while the
// driver that sent those transfers is still loaded). Transfers that finish,
// or that an abort, a reselection, a stop or an unplug takes, are not held.
constexpr uint64_t HOLD_FOREVER = UINT64_MAX;
void holdCancelledTransfers(PDEVICE_OBJECT pdo, uint8_t endpoint, uint64_t microframes);
// Cancelled transfers the port holds right now.
size_t heldTransfers(PDEVICE_OBJECT pdo);

// Isochronous transfers queued on the device's pipes right now.
size_t pendingTransfers(PDEVICE_OBJECT pdo);

// Requests (URBs) that reached the device's PDO after a surprise removal or
// removal request had gone down to it, over every plug-in of the device: a
// function driver fault, 0 for a driver that sends its last requests before
// passing the removal down and none after a surprise removal.
uint64_t requestsAfterRemoval(const std::shared_ptr<simdev::AudioDevice>& device);

}  // namespace usb
}  // namespace sim
