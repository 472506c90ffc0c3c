// A test-only driver that registers the audio driver's private interface
// and records every rate-change announcement it receives (IOCTL_CONTROL_NOTIFY),
// answering flag 0 as the audio driver does.
#include <wdm.h>

#include "TestDriverApi.h"
#include "TestDriverPnp.h"

namespace {

RateDriverApi g_api;  // zero at load; the tests reset it between cases
// Kept outside the table, so resetting g_api between tests leaves it running. The incremented
// value is used as the index, so the first device gets 1.
volatile LONG g_added;

NTSTATUS dispatchFile(PDEVICE_OBJECT, PIRP irp) { return testdrv::complete(irp, STATUS_SUCCESS, 0); }

NTSTATUS dispatchControl(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const auto& p = stack->Parameters.DeviceIoControl;
    // Only well-formed notices are recorded; anything else fails with
    // STATUS_INVALID_DEVICE_REQUEST and leaves count unchanged.
    if (p.IoControlCode != IOCTL_CONTROL_NOTIFY || p.InputBufferLength != CONTROL_MESSAGE_BYTES ||
        p.OutputBufferLength != CONTROL_MESSAGE_BYTES) {
        return testdrv::complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    auto* m = static_cast<ControlMessage*>(irp->AssociatedIrp.SystemBuffer);
    // Concurrent notices get distinct slots. count keeps growing past 64, while notices beyond the
    // 64th are counted but not stored.
    const LONG slot = InterlockedIncrement(&g_api.count) - 1;
    if (slot < LONG(sizeof g_api.notices / sizeof g_api.notices[0])) {
        RateNotice& notice = g_api.notices[slot];
        notice.group = m->group;
        notice.command = m->command;
        notice.newRate = m->newRate;
        notice.oldRate = m->oldRate;
        // The hook runs on the sender's thread before the request completes, so the sender stays
        // blocked until the hook returns.
        notice.observed = g_api.observe != nullptr ? g_api.observe() : 0;
    }
    // flag 0 goes back in the shared buffer, and the full message size is reported as returned.
    m->flag = 0;
    return testdrv::complete(irp, STATUS_SUCCESS, CONTROL_MESSAGE_BYTES);
}

NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    return testdrv::addDevice(driver, pdo, &GUID_DEVINTERFACE_WAVERT_PRIVATE, ULONG(InterlockedIncrement(&g_added)));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) RateDriverApi* rateDriverApi() { return &g_api; }

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->DriverExtension->AddDevice = &addDevice;
    driver->MajorFunction[IRP_MJ_PNP] = &testdrv::dispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = &testdrv::dispatchPower;
    driver->MajorFunction[IRP_MJ_CREATE] = &dispatchFile;
    driver->MajorFunction[IRP_MJ_CLEANUP] = &dispatchFile;
    driver->MajorFunction[IRP_MJ_CLOSE] = &dispatchFile;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &dispatchControl;
    return STATUS_SUCCESS;
}
