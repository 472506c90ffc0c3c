// A test-only driver that registers the control interface and answers the
// identify handshake with the words the test chose for each device, so that
// enumeration can meet many interfaces and wrong answers without as many
// streaming devices. It also answers the settings read with chosen words.
#include <wdm.h>

#include <sim/process.h>

#include <cstring>

#include "TestDriverApi.h"
#include "TestDriverPnp.h"

namespace {

// The tests fill devices[n] through the exported pointer before adding device n, because addDevice
// numbers devices from the added counter in this table and dispatchControl reads the entry at that
// number.
HandshakeDriverApi g_api;  // zero at load; the tests reset it between cases

NTSTATUS dispatchFile(PDEVICE_OBJECT device, PIRP irp)
{
    // The index comes from the device extension, which addDevice set from the added counter, so
    // the second device added counts into records[1].
    HandshakeDeviceRecord& record = g_api.records[testdrv::ext(device)->index];
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_CREATE: InterlockedIncrement(&record.opens); break;
    case IRP_MJ_CLEANUP:
        InterlockedIncrement(&record.cleanups);
        // Each cleanup overwrites cleanupSequence with the next number from the shared sequence
        // counter, so comparing two devices' values shows which one was cleaned up last.
        record.cleanupSequence = InterlockedIncrement(&g_api.sequence);
        break;
    // DriverEntry routes only create, cleanup and close here, so the default branch counts closes.
    default: InterlockedIncrement(&record.closes); break;
    }
    return testdrv::complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS dispatchControl(PDEVICE_OBJECT device, PIRP irp)
{
    const ULONG index = testdrv::ext(device)->index;
    const HandshakeDeviceAnswers& answers = g_api.devices[index];
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const auto& p = stack->Parameters.DeviceIoControl;
    // A request with any other code, or with a buffer that is not exactly CONTROL_MESSAGE_BYTES in
    // both directions, fails without being counted in messages.
    if (p.IoControlCode != IOCTL_CONTROL_MESSAGE || p.InputBufferLength != CONTROL_MESSAGE_BYTES ||
        p.OutputBufferLength != CONTROL_MESSAGE_BYTES) {
        return testdrv::complete(irp, STATUS_INVALID_PARAMETER, 0);
    }
    InterlockedIncrement(&g_api.records[index].messages);
    auto* m = static_cast<ControlMessage*>(irp->AssociatedIrp.SystemBuffer);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (m->group == CONTROL_GROUP_DEVICE && m->command == DEVICE_IDENTIFY) {
        m->flag = answers.answer0;
        m->identify1 = answers.answer1;
        status = STATUS_SUCCESS;
    } else if (m->group == CONTROL_GROUP_PANEL && m->command == PANEL_GET_SETTINGS && !answers.failSettings) {
        // The 852-byte record is zeroed and only words 0 and 2 are filled, so GOOD_ANSWER copies
        // 48000 and 4 into the caller's memory; the copy's status becomes the request's status.
        ULONG words[852 / 4] = {};
        words[0] = answers.sampleRate;
        words[2] = answers.bufferCount;
        void* target = fromWireAddress<void>(m->settingsAddress);
        status = sim_copy_to_user(target, words, sizeof words);
    }
    return testdrv::complete(irp, status, CONTROL_MESSAGE_BYTES);
}

NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    // The index is the count before this device, so the third device gets 2; devices beyond
    // TEST_DRIVER_MAX_DEVICES are refused, but the counter still advances.
    const LONG index = InterlockedIncrement(&g_api.added) - 1;
    if (index >= LONG(TEST_DRIVER_MAX_DEVICES)) return STATUS_INSUFFICIENT_RESOURCES;
    return testdrv::addDevice(driver, pdo, &GUID_DEVINTERFACE_CONTROL, ULONG(index));
}

}  // namespace

// Exported so the tests can reach the table with dlsym.
extern "C" __attribute__((visibility("default"))) HandshakeDriverApi* handshakeDriverApi() { return &g_api; }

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
