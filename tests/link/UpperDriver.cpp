// A test-only driver that the machine loads on the control driver's child
// device by its hardware ID, in the audio driver's place. It binds the way
// the audio driver does: at every start it sends the link interface query to
// its own device, which passes it down to the child; at stop, surprise
// removal and removal it closes its stream and releases the link once,
// before the request goes down. Its one stream owns a pointer-addressed ring
// in its own nonpaged memory, registered and removed over the link.
#include <wdm.h>

#include <cstring>
#include <utility>

#include "ControlProtocol.h"
#include "LinkDispatch.h"
#include "LinkQuery.h"
#include "SharedRing.h"
#include "UpperDriverApi.h"

namespace {

constexpr ULONG STREAM_TAG = 0x73547055;  // "UpTs"
// The ring holds 32768 frames, so its data area is 32768 × 2 channels × 4 bytes = 262144 bytes.
constexpr ULONG RING_FRAMES = 32768;
constexpr ULONG STREAM_CHANNELS = 2;
// A playback stream gets this many frames written before its ring is registered.
constexpr ULONG PREFILL_FRAMES = 2048;

// Device extension of this driver's device; lower is the device returned by the attach and the
// target of every forwarded request.
struct UpperExtension {
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
};

// Allocated as one pool block: this record, then the frame data that frames points to.
struct Stream {
    SharedRing ring;  // header; the frames follow the record
    UpperStreamSpec spec;
    PUCHAR frames;
};

// The table the tests read; DriverEntry zeroes it, so the link, counters and ring start null.
UpperDriverApi g_api;
PDEVICE_OBJECT g_device;  // the one device this driver serves
Stream* g_stream;

// Both the dispatch function and its context must be set; a failed query or a release zeroes the
// whole link, which makes this false.
bool linkHeld() { return g_api.link.MessageDisPatch != nullptr && g_api.link.dispatchContext != nullptr; }

void callLink(ULONG code, LinkMessage* message)
{
    // Without a held link the message is dropped and the caller learns nothing.
    if (linkHeld()) g_api.link.MessageDisPatch(g_api.link.dispatchContext, code, message);
}

// Writes up to n frames of the stream's two samples; the control driver
// reads them from the other side.
void feed(Stream* stream, ULONG n)
{
    void* first;
    void* second;
    uint32_t firstCount, secondCount;
    // The writable space can come back as two regions; both are filled, and the write position
    // advances by the returned count, which may be less than n.
    const uint32_t count = ringWriteRegions(&stream->ring, n, &first, &firstCount, &second, &secondCount);
    for (auto [area, frames] : {std::pair{first, firstCount}, std::pair{second, secondCount}}) {
        auto* samples = static_cast<int32_t*>(area);
        for (uint32_t i = 0; i < frames; ++i) {
            samples[2 * i] = stream->spec.left;
            samples[2 * i + 1] = stream->spec.right;
        }
    }
    ringAdvanceWrite(&stream->ring, count);
}

VOID periodCallback(PVOID, PVOID context, ULONG period)
{
    // Counting calls made below DISPATCH_LEVEL lets a test check the level the callbacks arrive
    // at.
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) InterlockedIncrement(&g_api.callbacksBelowDispatch);
    g_api.lastPeriod = period;
    auto* stream = static_cast<Stream*>(context);
    // A playback stream is topped up by one period's frames per call; other directions only count.
    if (stream->spec.direction == 0) feed(stream, period);
    InterlockedIncrement(&g_api.callbacks);
}

void pairMessage(const UpperStreamSpec& spec, LinkMessage* m)
{
    // Zeroing leaves every word not set here at 0.
    std::memset(m, 0, sizeof *m);
    m->words.word0 = spec.direction;
    m->words.word1 = spec.pair;
    m->words.word3 = STREAM_CHANNELS;
}

void registerRing(const UpperStreamSpec& spec, SharedRing* ring)
{
    LinkMessage m;
    pairMessage(spec, &m);
    m.fifo.ring = ring;
    // A null ring is sent with 0 channels; closeStream uses this to remove the registration.
    m.fifo.ringChannels = ring != nullptr ? STREAM_CHANNELS : 0;
    callLink(LINK_REGISTER_FIFO, &m);
}

void registerPeriod(const UpperStreamSpec& spec, PLINK_PERIOD_CALLBACK callback, PVOID context)
{
    LinkMessage m;
    std::memset(&m, 0, sizeof m);
    m.period.word0 = spec.direction;
    // A null callback is sent with 0 period frames, which is how the callback is removed.
    m.period.word1 = callback != nullptr ? spec.periodFrames : 0;
    m.period.word2 = spec.endpoint;
    m.period.periodCallback = callback;
    m.period.periodContext = context;
    callLink(LINK_REGISTER_PERIOD_CALLBACK, &m);
}

void closeStream()
{
    Stream* stream = g_stream;
    // With no stream open this does nothing, so releaseLink can always call it.
    if (stream == nullptr) return;
    LinkMessage m;
    pairMessage(stream->spec, &m);
    callLink(LINK_STOP_CHANNELS, &m);
    // The callback is removed only when openStream registered one.
    if (stream->spec.periodFrames != 0) registerPeriod(stream->spec, nullptr, nullptr);
    registerRing(stream->spec, nullptr);
    // Only now may memory the control driver could reach go back.
    g_stream = nullptr;
    g_api.ring = nullptr;
    ExFreePoolWithTag(stream, STREAM_TAG);
}

NTSTATUS openStream(const UpperStreamSpec* spec)
{
    // At most one stream, and only while a link is held.
    if (g_stream != nullptr || !linkHeld()) return STATUS_INVALID_DEVICE_STATE;
    const SIZE_T dataBytes = SIZE_T(RING_FRAMES) * STREAM_CHANNELS * 4;
    auto* stream = static_cast<Stream*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Stream) + dataBytes, STREAM_TAG));
    if (stream == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(stream, 0, sizeof *stream);
    stream->spec = *spec;
    stream->frames = reinterpret_cast<PUCHAR>(stream + 1);
    // The frame stride is 8 bytes: two 4-byte samples.
    ringInit(&stream->ring, STREAM_CHANNELS * 4, RING_FRAMES, stream->frames, STREAM_CHANNELS, 4, 1);
    if (spec->direction == 0) feed(stream, PREFILL_FRAMES);
    // The stream is published before the link messages go out, so a close always finds it.
    g_stream = stream;
    g_api.ring = &stream->ring;

    registerRing(*spec, &stream->ring);
    if (spec->periodFrames != 0) registerPeriod(*spec, periodCallback, stream);
    LinkMessage m;
    pairMessage(*spec, &m);
    callLink(LINK_RUN_CHANNELS, &m);
    return STATUS_SUCCESS;
}

void releaseLink()
{
    // The stream goes first because closing it needs the link.
    closeStream();
    if (g_api.link.InterfaceDereference != nullptr) {
        g_api.link.InterfaceDereference(g_api.link.Context);
        ++g_api.linkReleases;
    }
    // Zeroing after the single dereference makes a later release, such as remove after stop,
    // dereference nothing.
    std::memset(&g_api.link, 0, sizeof g_api.link);
}

NTSTATUS onLowerDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Keeps the request so the waiting dispatch routine can complete it after reading its status.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS forwardAndWait(PDEVICE_OBJECT lower, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    // Invoked on success, error and cancel alike, so the wait below always ends.
    IoSetCompletionRoutine(irp, onLowerDone, &done, TRUE, TRUE, TRUE);
    // The wait happens only when the lower driver answered STATUS_PENDING.
    if (IoCallDriver(lower, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    return irp->IoStatus.Status;
}

NTSTATUS passDown(PDEVICE_OBJECT lower, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

NTSTATUS dispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    auto* ext = static_cast<UpperExtension*>(device->DeviceExtension);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The start goes down first; the link is queried only after the lower devices have
        // started.
        NTSTATUS status = forwardAndWait(ext->lower, irp);
        if (NT_SUCCESS(status)) {
            ++g_api.starts;
            g_api.lastQueryStatus = queryControlLink(device, &g_api.link);
            if (!NT_SUCCESS(g_api.lastQueryStatus)) std::memset(&g_api.link, 0, sizeof g_api.link);
        }
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    case IRP_MN_STOP_DEVICE:
    // The link is released before the request goes down, so the child sees no held reference when
    // the request reaches it.
    case IRP_MN_SURPRISE_REMOVAL: releaseLink(); return passDown(ext->lower, irp);
    case IRP_MN_REMOVE_DEVICE: {
        releaseLink();
        // Kept in a local because the extension disappears with IoDeleteDevice.
        PDEVICE_OBJECT lower = ext->lower;
        NTSTATUS status = passDown(lower, irp);
        IoDetachDevice(lower);
        IoDeleteDevice(device);
        g_device = nullptr;
        return status;
    }
    default: return passDown(ext->lower, irp);
    }
}

NTSTATUS dispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    // Lets the next power request start before this one is forwarded.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(static_cast<UpperExtension*>(device->DeviceExtension)->lower, irp);
}

NTSTATUS dispatchOther(PDEVICE_OBJECT device, PIRP irp)
{
    return passDown(static_cast<UpperExtension*>(device->DeviceExtension)->lower, irp);
}

NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(UpperExtension), nullptr, FILE_DEVICE_SOUND, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    auto* ext = static_cast<UpperExtension*>(device->DeviceExtension);
    ext->self = device;
    ext->lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (ext->lower == nullptr) {
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    device->Flags |= DO_POWER_PAGABLE;
    // Until this flag is cleared, nothing can attach above this device.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    g_device = device;
    return STATUS_SUCCESS;
}

}  // namespace

// Exported so the tests find the table with dlsym.
extern "C" __attribute__((visibility("default"))) UpperDriverApi* upperDriverApi() { return &g_api; }

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    std::memset(&g_api, 0, sizeof g_api);
    g_api.call = callLink;
    g_api.openStream = openStream;
    g_api.closeStream = closeStream;
    driver->DriverExtension->AddDevice = addDevice;
    // Every major function is forwarded unchanged, except PnP and power, which are set next.
    for (auto& dispatch : driver->MajorFunction) dispatch = dispatchOther;
    driver->MajorFunction[IRP_MJ_PNP] = dispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = dispatchPower;
    return STATUS_SUCCESS;
}
