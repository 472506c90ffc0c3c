/*++
Module: power.cpp (simulated platform, I/O manager)
    The power manager: power requests to power-pageable stacks dispatched at
    PASSIVE_LEVEL, device power requests made on a driver's behalf with their
    completion callback, recorded device states, and system transitions.
--*/
#include "io_internal.h"

#include <sim/pnp.h>

#include <algorithm>

namespace sim {
namespace io {
namespace {

// System state that setSystemPowerState records once the target state passes its query phase, even
// if some set requests then fail; systemPowerState and PoSetPowerState read it.
SYSTEM_POWER_STATE g_systemState = PowerSystemWorking;

// One record per PoRequestPowerIrp call, allocated there and deleted by powerRequestDone; it
// carries the stack reference that the completion drops.
struct PowerRequest {
    PDEVICE_OBJECT target;  // the device the caller named
    PDEVICE_OBJECT top;     // referenced top of its stack
    UCHAR minor;
    POWER_STATE state;
    PREQUEST_POWER_COMPLETE callback;
    PVOID context;
};

// Runs on the power manager's own stack location. It reports the device the caller named, not the
// stack top, with the final IoStatus. It then frees the IRP itself, so it returns
// STATUS_MORE_PROCESSING_REQUIRED to stop completion from touching the freed IRP.
NTSTATUS powerRequestDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    (void)DeviceObject;
    auto* request = static_cast<PowerRequest*>(Context);
    if (request->callback != nullptr) {
        request->callback(request->target, request->minor, request->state, request->context, &Irp->IoStatus);
    }
    ObfDereferenceObject(request->top);
    delete request;
    IoFreeIrp(Irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS sendSystemRequest(PDEVICE_OBJECT pdo, UCHAR minor, SYSTEM_POWER_STATE state)
{
    // The request is issued under the system process, whatever process the caller runs in.
    ScopedProcess system(systemProcess());
    return sendAndWait(
        pdo,
        [&](PIO_STACK_LOCATION stack) {
            stack->MajorFunction = IRP_MJ_POWER;
            stack->MinorFunction = minor;
            stack->Parameters.Power.Type = SystemPowerState;
            stack->Parameters.Power.State.SystemState = state;
            // Working maps to no action, Hibernate to hibernate, and any other target to sleep.
            stack->Parameters.Power.ShutdownType =
                state == PowerSystemWorking ? PowerActionNone
                                            : (state == PowerSystemHibernate ? PowerActionHibernate : PowerActionSleep);
        },
        STATUS_NOT_SUPPORTED, nullptr);
}

}  // namespace
}  // namespace io

namespace power {

using namespace io;

namespace {

std::mutex g_hookLock;
std::vector<std::pair<uint64_t, SleepHook>>& sleepHooks()
{
    // Allocated once and never deleted, so the list outlives static destruction for late add or
    // remove calls.
    static auto* hooks = new std::vector<std::pair<uint64_t, SleepHook>>();
    return *hooks;
}

void tellSleepHooks(bool sleeping)
{
    // Hooks run on a copy, without the lock, so a hook may add or remove hooks without
    // deadlocking; a hook removed meanwhile may still be called once from the copy.
    std::vector<std::pair<uint64_t, SleepHook>> hooks;
    {
        std::lock_guard<std::mutex> guard(g_hookLock);
        hooks = sleepHooks();
    }
    for (auto& hook : hooks) {
        hook.second(sleeping);
    }
}

}  // namespace

uint64_t addSleepHook(SleepHook hook)
{
    // Ids start at 1 and are returned while the lock is still held, so two callers never get the
    // same id.
    static uint64_t next = 0;
    std::lock_guard<std::mutex> guard(g_hookLock);
    sleepHooks().emplace_back(++next, std::move(hook));
    return next;
}

void removeSleepHook(uint64_t id)
{
    std::lock_guard<std::mutex> guard(g_hookLock);
    auto& hooks = sleepHooks();
    // An unknown id removes nothing.
    hooks.erase(std::remove_if(hooks.begin(), hooks.end(), [id](const auto& h) { return h.first == id; }), hooks.end());
}

NTSTATUS setSystemPowerState(SYSTEM_POWER_STATE state)
{
    SYSTEM_POWER_STATE previous = g_systemState;
    // Hooks hear of a sleep only when leaving Working, and before any device is queried.
    if (state != PowerSystemWorking && previous == PowerSystemWorking) {
        tellSleepHooks(true);
    }
    // Each device comes with a reference, dropped once every request below has been sent.
    std::vector<PDEVICE_OBJECT> devices = startedDevicesTopDown();
    NTSTATUS result = STATUS_SUCCESS;
    if (state != PowerSystemWorking) {
        // For example, a top-down list A, B, C is queried and set as C, B, A. A wake keeps the
        // top-down order and skips the query phase.
        std::reverse(devices.begin(), devices.end());  // children before parents
        std::vector<PDEVICE_OBJECT> queried;
        for (PDEVICE_OBJECT pdo : devices) {
            queried.push_back(pdo);
            NTSTATUS status = sendSystemRequest(pdo, IRP_MN_QUERY_POWER, state);
            if (!NT_SUCCESS(status)) {
                for (PDEVICE_OBJECT q : queried) {
                    // g_systemState still holds the old state here. Every device queried so far,
                    // including the one that refused, is set back to it.
                    sendSystemRequest(q, IRP_MN_SET_POWER, g_systemState);
                }
                result = status;
                break;
            }
        }
    }
    if (NT_SUCCESS(result)) {
        for (PDEVICE_OBJECT pdo : devices) {
            NTSTATUS status = sendSystemRequest(pdo, IRP_MN_SET_POWER, state);
            // The first failing set is returned, but every device is still set and the state is
            // still recorded.
            if (!NT_SUCCESS(status) && NT_SUCCESS(result)) {
                result = status;
            }
        }
        g_systemState = state;
    }
    for (PDEVICE_OBJECT pdo : devices) {
        ObfDereferenceObject(pdo);
    }
    // Hooks hear of waking on a return to Working, or when a sleep from Working ended with any
    // failure, whether from a query or a set.
    if (state == PowerSystemWorking && previous != PowerSystemWorking) {
        tellSleepHooks(false);
    } else if (!NT_SUCCESS(result) && state != PowerSystemWorking && previous == PowerSystemWorking) {
        tellSleepHooks(false);  // the sleep was vetoed: the machine stays awake
    }
    return result;
}

SYSTEM_POWER_STATE systemPowerState() { return g_systemState; }

DEVICE_POWER_STATE devicePowerState(PDEVICE_OBJECT device)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    return deviceRecord(device)->powerState;
}

}  // namespace power
}  // namespace sim

using namespace sim;
using namespace sim::io;

extern "C" {

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    // For example, a DO_POWER_PAGABLE device called at DISPATCH_LEVEL has the call run later
    // through runPassive, and the caller gets STATUS_PENDING. The driver's status is discarded, so
    // the outcome shows only through completion.
    if ((DeviceObject->Flags & DO_POWER_PAGABLE) != 0 && KeGetCurrentIrql() > PASSIVE_LEVEL) {
        // A pageable stack takes its power requests at PASSIVE_LEVEL only.
        runPassive([DeviceObject, Irp] { (void)IofCallDriver(DeviceObject, Irp); }, false);
        return STATUS_PENDING;
    }
    return IofCallDriver(DeviceObject, Irp);
}

VOID PoStartNextPowerIrp(PIRP Irp) { (void)Irp; }

POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State)
{
    POWER_STATE previous{};
    // A system state is only reported, never changed. A device state replaces the recorded one,
    // and the old value is returned.
    if (Type == SystemPowerState) {
        previous.SystemState = power::systemPowerState();
        return previous;
    }
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    previous.DeviceState = deviceRecord(DeviceObject)->powerState;
    deviceRecord(DeviceObject)->powerState = State.DeviceState;
    return previous;
}

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp)
{
    // Other minor codes are refused before anything is referenced or allocated.
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER && MinorFunction != IRP_MN_WAIT_WAKE) {
        return STATUS_INVALID_PARAMETER_2;
    }
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    PIRP irp;
    {
        ScopedCurrentImage charge(nullptr);
        // One more location than the stack needs, for the power manager's own. The allocation is
        // charged to no image.
        irp = allocateIrp((CCHAR)(top->StackSize + 1), IrpKind::Driver);
    }
    if (irp == nullptr) {
        ObfDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* request = new PowerRequest{DeviceObject, top, MinorFunction, PowerState, CompletionFunction, Context};
    // The first location is the power manager's own, for its completion routine.
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = DeviceObject;
    // A request that no driver gives a status reaches the callback as STATUS_NOT_SUPPORTED.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->RequestorMode = KernelMode;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = MinorFunction;
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        next->Parameters.WaitWake.PowerState = PowerState.SystemState;
    } else {
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State = PowerState;
    }
    // The routine runs on success, error and cancel, so the record, the reference and the IRP are
    // freed on every path.
    IoSetCompletionRoutine(irp, &powerRequestDone, request, TRUE, TRUE, TRUE);
    if (Irp != nullptr) {
        *Irp = irp;
    }
    // The caller always gets STATUS_PENDING and learns the outcome only through its callback.
    PoCallDriver(top, irp);
    return STATUS_PENDING;
}

}  // extern "C"
