/*++
Module: Power.cpp
    The child device's power requests and the function device's power state
    machine for system and device set-power and query-power requests, the
    capabilities map, and the save and restore of the client channels around
    a stay below D0.

    Model: each request gets a PowerContext and runs the machine with one of
    three events: a new request (dispatch routine), the forwarded request
    completed (completion routine), the requested device request completed
    (PoRequestPowerIrp callback). A run goes from step to step until a step
    hands the request on or finishes it. Whoever receives the request next
    may finish and free the context before the hand-off returns, so a step
    that hands off returns what it read beforehand and never touches the
    context again.

    Re-initialisation after D0 needs PASSIVE_LEVEL and a device that is
    already powered, so it runs after the lower stack has completed the D0
    request: the completion routine hands the context back to the waiting
    dispatch routine, which sets the engine up and finishes the request.
--*/
#include "Power.h"

#include "Driver.h"
#include "UsbEngine.h"

namespace {

enum class PowerEvent {
    NewRequest,     // from the dispatch routine
    Forwarded,      // the forwarded request completed
    DeviceDone,     // the device request we asked for completed
    PassiveResume,  // a device power-up's completion, handed back to the dispatch routine
};

enum class Step {
    Begin,
    DeviceRequest,
    DeviceDown,
    Forward,
    SystemUpDone,
    ComputeDeviceState,
    RequestDevice,
    SystemDownForward,
    SystemDownDone,
    DeviceUpDone,
    Finish,
};

NTSTATUS runPowerMachine(PowerContext* context, PowerEvent event);

// The streams run from start until stop or removal; between them the engine
// is ours to stop and set up again around a power transition.
bool engineInService(const DeviceRecord* record)
{
    const LONG pnp = record->pnpState;
    return record->control && record->control->engine &&
           (pnp == PNP_STARTED || pnp == PNP_STOP_PENDING || pnp == PNP_REMOVE_PENDING);
}

// Leaving D0: nothing may be in flight when the device loses power, and the
// clients' channels are kept aside for the return.
VOID suspendEngine(DeviceRecord* record)
{
    saveClientChannels(record->control);
    stopAllStreaming(record->control);
}

// Back in D0, at passive level, with the lower stack done: the engine set up
// again with the live settings, then the clients' channels enabled again.
VOID resumeEngine(DeviceRecord* record)
{
    NTSTATUS status = reinitControlObject(record->control);
    if (!NT_SUCCESS(status)) {
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "power: engine set-up after D0 failed %X\n", status);
    }
    // Enabling a channel retries the stream start, so the clients keep their
    // channels even when the set-up failed.
    restoreClientChannels(record->control);
}

NTSTATUS NTAPI onForwardedComplete(PDEVICE_OBJECT, PIRP irp, PVOID argument)
{
    auto* context = static_cast<PowerContext*>(argument);
    context->status = irp->IoStatus.Status;
    if (context->passiveResume) {
        // The dispatch routine owns the context from here on and finishes
        // the request; the signal is the last thing done with it.
        KeSetEvent(context->passiveResume, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    return runPowerMachine(context, PowerEvent::Forwarded);
}

VOID NTAPI onDeviceRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID argument, PIO_STATUS_BLOCK ioStatus)
{
    auto* context = static_cast<PowerContext*>(argument);
    context->status = ioStatus->Status;
    runPowerMachine(context, PowerEvent::DeviceDone);
}

Step firstStep(const PowerContext* context, PowerEvent event)
{
    switch (event) {
    case PowerEvent::NewRequest: return Step::Begin;
    case PowerEvent::PassiveResume: return Step::DeviceUpDone;
    case PowerEvent::Forwarded:
        switch (context->state) {
        case POWER_SYSTEM_UP_FORWARDED: return Step::SystemUpDone;
        case POWER_SYSTEM_DOWN_FORWARDED: return Step::SystemDownDone;
        case POWER_DEVICE_UP_FORWARDED: return Step::DeviceUpDone;
        default: return Step::Finish;  // 6, 9, 10
        }
    case PowerEvent::DeviceDone:
        return context->state == POWER_SYSTEM_DOWN_DEVICE_PENDING ? Step::SystemDownForward : Step::Finish;
    }
    return Step::Finish;
}

NTSTATUS runPowerMachine(PowerContext* context, PowerEvent event)
{
    DeviceRecord* record = context->record;
    PIRP irp = context->irp;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const bool setPower = stack->MinorFunction == IRP_MN_SET_POWER;
    // What this run returns to its caller; a run that chooses nothing (the
    // callback's and the passive resume's) returns success.
    NTSTATUS result = STATUS_SUCCESS;

    Step step = firstStep(context, event);
    for (;;) {
        switch (step) {
        case Step::Begin:
            IoMarkIrpPending(irp);
            result = STATUS_PENDING;
            if (stack->Parameters.Power.Type == SystemPowerState) {
                if (stack->Parameters.Power.State.SystemState >= record->systemPower) {
                    context->state = POWER_SYSTEM_DOWN_DEVICE_PENDING;
                    step = Step::ComputeDeviceState;
                } else {
                    context->state = POWER_SYSTEM_UP_FORWARDED;
                    step = Step::Forward;
                }
            } else {
                context->state = POWER_DEVICE_RECEIVED;
                step = Step::DeviceRequest;
            }
            break;

        case Step::DeviceRequest: {
            const bool higher = stack->Parameters.Power.State.DeviceState < record->devicePower;
            if (setPower) {
                if (higher) {
                    context->state = POWER_DEVICE_UP_FORWARDED;
                    step = Step::Forward;
                } else {
                    step = Step::DeviceDown;
                }
            } else {
                context->state = higher ? POWER_DEVICE_QUERY_UP_FORWARDED : POWER_DEVICE_QUERY_DOWN_FORWARDED;
                step = Step::Forward;
            }
            break;
        }

        case Step::DeviceDown:
            context->state = POWER_DEVICE_DOWN_FORWARDED;
            if (stack->Parameters.Power.State.DeviceState > record->devicePower) {
                record->devicePower = stack->Parameters.Power.State.DeviceState;
            }
            step = Step::Forward;
            break;

        case Step::Forward:
            // Hand-off: the completion routine may finish and free the
            // context before PoCallDriver returns.
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, onForwardedComplete, context, TRUE, TRUE, TRUE);
            PoCallDriver(record->lowerDevice, irp);
            return result;

        case Step::SystemUpDone:
            if (!NT_SUCCESS(context->status)) {
                step = Step::Finish;
                break;
            }
            if (setPower) record->systemPower = stack->Parameters.Power.State.SystemState;
            context->state = POWER_SYSTEM_UP_DEVICE_PENDING;
            result = STATUS_MORE_PROCESSING_REQUIRED;  // the system request stays with us
            step = Step::ComputeDeviceState;
            break;

        case Step::ComputeDeviceState:
            context->requestedDeviceState =
                deviceStateForSystem(&record->capabilities, stack->Parameters.Power.State.SystemState);
            context->minorFunction = stack->MinorFunction;
            step = Step::RequestDevice;
            break;

        case Step::RequestDevice: {
            POWER_STATE state;
            state.DeviceState = context->requestedDeviceState;
            // Hand-off: the callback may finish and free the context before
            // PoRequestPowerIrp returns; only a failure leaves it ours.
            NTSTATUS status = PoRequestPowerIrp(record->physicalDevice, context->minorFunction, state,
                                                onDeviceRequestDone, context, nullptr);
            if (!NT_SUCCESS(status)) {
                context->status = status;
                step = Step::Finish;
                break;
            }
            return result;
        }

        case Step::SystemDownForward:
            if (!NT_SUCCESS(context->status)) {
                step = Step::Finish;
                break;
            }
            context->state = POWER_SYSTEM_DOWN_FORWARDED;
            step = Step::Forward;
            break;

        case Step::SystemDownDone:
            if (setPower) record->systemPower = stack->Parameters.Power.State.SystemState;
            step = Step::Finish;
            break;

        case Step::DeviceUpDone:
            if (NT_SUCCESS(context->status) && setPower) {
                context->previousDeviceState = record->devicePower;
                record->devicePower = stack->Parameters.Power.State.DeviceState;
                if (event == PowerEvent::PassiveResume && context->previousDeviceState > PowerDeviceD0) {
                    resumeEngine(record);
                }
            }
            step = Step::Finish;
            break;

        case Step::Finish: {
            const NTSTATUS status = context->status;
            PoStartNextPowerIrp(irp);
            if (event == PowerEvent::Forwarded) {
                // In the completion routine: the request goes on upward with
                // the outcome of the machine.
                irp->IoStatus.Status = status;
                result = status;
            } else {
                irp->IoStatus.Status = status;
                IoCompleteRequest(irp, IO_NO_INCREMENT);
            }
            IoReleaseRemoveLock(&record->removeLock, context);
            context->state = POWER_FINISHED;
            ExFreePoolWithTag(context, POWER_CONTEXT_TAG);
            return result;
        }
        }
    }
}

}  // namespace

DEVICE_POWER_STATE deviceStateForSystem(const DEVICE_CAPABILITIES* capabilities, SYSTEM_POWER_STATE system)
{
    if (system == PowerSystemWorking) return PowerDeviceD0;
    DEVICE_POWER_STATE mapped = PowerDeviceD3;
    if (system > PowerSystemUnspecified && system < PowerSystemMaximum) mapped = capabilities->DeviceState[system];
    // A state of higher power (or none) than D3 is raised to D3; nothing
    // beyond D3 exists.
    return mapped == PowerDeviceD3 ? mapped : PowerDeviceD3;
}

VOID saveClientChannels(ControlObject* object)
{
    UsbEngine* engine = object->engine;
    if (!engine) return;
    EngineMutexGuard guard(engine);
    for (ULONG slot = 0; slot < CLIENT_SLOT_COUNT; ++slot) {
        for (ULONG direction = 0; direction < MIX_DIRECTIONS; ++direction) {
            const ULONG mask = loadShared(engine->mixer.channelMask[slot][direction]) & CLIENT_CHANNEL_MASK;
            object->savedChannelMasks[slot][direction] = mask;
            for (ULONG channel = 0; channel < CLIENT_CHANNELS; ++channel) {
                if (mask & (1u << channel)) setChannelEnabled(engine, slot, direction, channel, FALSE);
            }
        }
    }
}

VOID restoreClientChannels(ControlObject* object)
{
    UsbEngine* engine = object->engine;
    if (!engine) return;
    EngineMutexGuard guard(engine);
    const ULONG channels[MIX_DIRECTIONS] = {engine->clientChannelsOut, engine->clientChannelsIn};
    for (ULONG slot = 0; slot < CLIENT_SLOT_COUNT; ++slot) {
        for (ULONG direction = 0; direction < MIX_DIRECTIONS; ++direction) {
            const ULONG mask = object->savedChannelMasks[slot][direction];
            for (ULONG channel = 0; channel < channels[direction] && channel < CLIENT_CHANNELS; ++channel) {
                if (mask & (1u << channel)) setChannelEnabled(engine, slot, direction, channel, TRUE);
            }
        }
        // The ASIO slot's masks are written whole, as its start command does.
        if (slot == CLIENT_SLOT_ASIO) {
            setAsioChannelMasks(engine, object->savedChannelMasks[slot][MIX_OUTPUT],
                                object->savedChannelMasks[slot][MIX_INPUT]);
        }
        for (ULONG direction = 0; direction < MIX_DIRECTIONS; ++direction)
            object->savedChannelMasks[slot][direction] = 0;
    }
}

NTSTATUS PdoDispatchPower(PDEVICE_OBJECT child, PIRP irp)
{
    PAGED_CODE();
    PoStartNextPowerIrp(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE: return completeRequestInfo(irp, STATUS_NOT_SUPPORTED, 0);
    case IRP_MN_SET_POWER:
        if (stack->Parameters.Power.Type == DevicePowerState) {
            PoSetPowerState(child, DevicePowerState, stack->Parameters.Power.State);
        }
        return completeRequest(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_POWER: return completeRequest(irp, STATUS_SUCCESS);
    default:  // IRP_MN_POWER_SEQUENCE and anything else keep their status
        return completeRequest(irp, irp->IoStatus.Status);
    }
}

NTSTATUS FdoDispatchPower(DeviceRecord* record, PIRP irp)
{
    PAGED_CODE();
    NTSTATUS status = IoAcquireRemoveLock(&record->removeLock, irp);
    if (!NT_SUCCESS(status)) {
        PoStartNextPowerIrp(irp);
        return completeRequestInfo(irp, status, 0);
    }

    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction != IRP_MN_SET_POWER && stack->MinorFunction != IRP_MN_QUERY_POWER) {
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        status = PoCallDriver(record->lowerDevice, irp);
        IoReleaseRemoveLock(&record->removeLock, irp);
        return status;
    }

    const bool deviceSet = stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState;
    const DEVICE_POWER_STATE target = stack->Parameters.Power.State.DeviceState;
    const bool inService = engineInService(record);
    // Leaving D0: stop before the lower stack powers the device down, so no
    // transfer meets a device without power.
    if (deviceSet && target > PowerDeviceD0 && record->devicePower == PowerDeviceD0 && inService) {
        suspendEngine(record);
    }
    // Coming back from below D0 to a started device: the engine is set up
    // again once the lower stack has completed D0. A D0 while in D0 leaves
    // the running streams alone.
    const bool resume = deviceSet && target == PowerDeviceD0 && record->devicePower > PowerDeviceD0 && inService &&
                        KeGetCurrentIrql() == PASSIVE_LEVEL;

    auto* context =
        static_cast<PowerContext*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(PowerContext), POWER_CONTEXT_TAG));
    if (!context) {
        PoStartNextPowerIrp(irp);
        status = completeRequestInfo(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        IoReleaseRemoveLock(&record->removeLock, irp);
        return status;
    }
    RtlZeroMemory(context, sizeof *context);
    context->record = record;
    context->irp = irp;

    // Held from here until the machine finishes the request.
    status = IoAcquireRemoveLock(&record->removeLock, context);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(context, POWER_CONTEXT_TAG);
        PoStartNextPowerIrp(irp);
        status = completeRequestInfo(irp, status, 0);
        IoReleaseRemoveLock(&record->removeLock, irp);
        return status;
    }

    KEVENT resumed;
    if (resume) {
        KeInitializeEvent(&resumed, NotificationEvent, FALSE);
        context->passiveResume = &resumed;
    }
    status = runPowerMachine(context, PowerEvent::NewRequest);
    if (resume) {
        // A device power-up is always forwarded; its completion routine
        // hands the context back here instead of finishing.
        KeWaitForSingleObject(&resumed, Executive, KernelMode, FALSE, nullptr);
        runPowerMachine(context, PowerEvent::PassiveResume);
    }
    IoReleaseRemoveLock(&record->removeLock, irp);
    return status;
}
