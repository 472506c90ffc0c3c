/*++
Module: UsbEngine.cpp
    The engine's lifecycle (creation, first and repeated initialisation,
    deletion) and every request it sends to the device: descriptor reads with
    retries, configuration and interface selection, the synchronous request
    path, pipe reset, and the clock, Feature Unit and device-mode requests.

    Execution context: PASSIVE_LEVEL, UsbEngine.controlMutex held (taken by
    the public entry points; it is re-acquirable).
--*/
#include "UsbEngine.h"

#include <cstring>

#include "ControlObject.h"
#include "DeviceRequests.h"
#include "IsoTransfers.h"

namespace {

// Every message goes to DbgPrintEx at error level for the IHV audio component with exactly three
// arguments; unused ones default to 0, and a format with fewer specifiers leaves them unread.
void debugPrint(const char* format, ULONG a, ULONG b = 0, ULONG c = 0)
{
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, format, a, b, c);
}

// Selects no configuration: the device's last request at a stop or removal.
void unconfigure(UsbEngine* engine)
{
    // With neither a configuration handle nor a configuration descriptor, nothing was configured
    // and nothing is sent. Otherwise a select-configuration URB with a null descriptor asks the
    // USB stack to deconfigure the device. If the allocation fails, the request is silently
    // skipped.
    if (engine->configurationHandle == nullptr && engine->configDescriptor == nullptr) return;
    auto* urb = static_cast<PURB>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(struct _URB_SELECT_CONFIGURATION), ENGINE_POOL_TAG));
    if (urb == nullptr) return;
    std::memset(urb, 0, sizeof(struct _URB_SELECT_CONFIGURATION));
    urb->UrbSelectConfiguration.Hdr.Length = sizeof(struct _URB_SELECT_CONFIGURATION);
    urb->UrbSelectConfiguration.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = nullptr;
    // The result is ignored. If deviceClosed is already set, sendUrbSync refuses the request and
    // nothing reaches the device.
    sendUrbSync(engine, urb);
    ExFreePoolWithTag(urb, ENGINE_POOL_TAG);
}

// Frees every per-interface copy and then the array, and clears the pipe table in the same step.
// appendPipes stores pointers into those copies, so entries left in the table would point at freed
// memory. The function can be called on an engine that holds no copies.
void freeInterfaceCopies(UsbEngine* engine)
{
    if (engine->interfaces != nullptr) {
        for (ULONG i = 0; i < engine->interfaceCount; ++i) {
            if (engine->interfaces[i] != nullptr) ExFreePoolWithTag(engine->interfaces[i], ENGINE_POOL_TAG);
        }
        ExFreePoolWithTag(engine->interfaces, ENGINE_POOL_TAG);
    }
    engine->interfaces = nullptr;
    engine->interfaceCount = 0;
    engine->pipeCount = 0;
    std::memset(engine->pipes, 0, sizeof(engine->pipes));
}

void appendPipes(UsbEngine* engine, PUSBD_INTERFACE_INFORMATION info)
{
    // Pipe pointers are added in interface order, up to ENGINE_MAX_PIPES in all. Pipes beyond that
    // limit are dropped without notice.
    for (ULONG p = 0; p < info->NumberOfPipes && engine->pipeCount < ENGINE_MAX_PIPES; ++p) {
        engine->pipes[engine->pipeCount++] = &info->Pipes[p];
    }
}

// Bytes of interface information with n pipes.
ULONG interfaceInfoBytes(ULONG pipes)
{
    // The size is the header up to the Pipes array plus one entry per pipe. For example, 2 pipes
    // give offsetof(Pipes) + 2 × sizeof(USBD_PIPE_INFORMATION), and 0 pipes give the header alone.
    return static_cast<ULONG>(offsetof(USBD_INTERFACE_INFORMATION, Pipes) + pipes * sizeof(USBD_PIPE_INFORMATION));
}

// A class request to the audio control interface (bmRequestType 0x21, CUR).
NTSTATUS sendClassRequest(UsbEngine* engine, USHORT value, USHORT index, PVOID data, ULONG length)
{
    // A full URB union is allocated, but the header length names the vendor/class request. Every
    // send failure, including STATUS_DEVICE_NOT_READY from a closed device, is reported as
    // STATUS_DEVICE_DATA_ERROR. Only an allocation failure keeps its own status, and sendClockRate
    // tells the two apart by that.
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(URB), ENGINE_POOL_TAG));
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(urb, 0, sizeof(URB));
    auto& r = urb->UrbControlVendorClassRequest;
    r.Hdr.Length = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    r.Hdr.Function = URB_FUNCTION_CLASS_INTERFACE;
    r.TransferFlags = USBD_TRANSFER_DIRECTION_OUT;
    r.TransferBufferLength = length;
    r.TransferBuffer = data;
    r.TransferBufferMDL = nullptr;
    r.RequestTypeReservedBits = 0;
    r.Request = DEVICE_REQUEST_CUR;
    r.Value = value;
    r.Index = index;
    NTSTATUS status = sendUrbSync(engine, urb);
    ExFreePoolWithTag(urb, ENGINE_POOL_TAG);
    if (!NT_SUCCESS(status)) {
        debugPrint("class request wValue %04X wIndex %04X failed %X\n", value, index, status);
        return STATUS_DEVICE_DATA_ERROR;
    }
    return STATUS_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lifecycle
// ---------------------------------------------------------------------------

void createUsbEngine(UsbEngine* engine, PDEVICE_OBJECT functionDevice, PDEVICE_OBJECT physicalDevice,
                     ControlObject* controlObject)
{
    // The wire format is fixed here: 3-byte samples and 12-byte frames in both directions. The
    // second streaming interface is number 1 and the first is number 2. Capture uses 8 packets at
    // a 1024-byte stride, 8192 bytes per transfer. Nothing is allocated or sent to the device, so
    // creation cannot fail.
    engine->functionDevice = functionDevice;
    engine->physicalDevice = physicalDevice;
    engine->controlObject = controlObject;
    engine->deviceChannelsOut = DEVICE_CHANNELS;
    engine->deviceChannelsIn = DEVICE_CHANNELS;
    engine->clientChannelsOut = CLIENT_CHANNELS;
    engine->clientChannelsIn = CLIENT_CHANNELS;
    engine->bytesPerSampleOut = WIRE_BYTES_PER_SAMPLE;
    engine->bytesPerSampleIn = WIRE_BYTES_PER_SAMPLE;
    engine->frameBytesOut = WIRE_FRAME_BYTES;
    engine->frameBytesIn = WIRE_FRAME_BYTES;
    engine->firstStreamingInterface = 2;
    engine->secondStreamingInterface = 1;
    engine->firstStreamingAlternate = STREAMING_ALTERNATE_SETTING;
    engine->secondStreamingAlternate = STREAMING_ALTERNATE_SETTING;
    engine->capturePackets = CAPTURE_PACKETS;
    engine->capturePacketStride = CAPTURE_PACKET_STRIDE;
    engine->captureTransferBytes = CAPTURE_TRANSFER_BYTES;
    KeInitializeSpinLock(&engine->playbackLock);
    KeInitializeSpinLock(&engine->captureLock);
    KeInitializeSpinLock(&engine->feedbackLock);
    // A kernel mutex can be re-acquired by the thread that owns it. This is what lets entry points
    // that already hold controlMutex call others that take it again.
    KeInitializeMutex(&engine->controlMutex, 0);
}

void engineLock(UsbEngine* engine)
{
    // The wait has no timeout and is not alertable. Each engineLock must be matched by exactly one
    // engineUnlock.
    KeWaitForSingleObject(&engine->controlMutex, Executive, KernelMode, FALSE, nullptr);
}

void engineUnlock(UsbEngine* engine) { KeReleaseMutex(&engine->controlMutex, FALSE); }

NTSTATUS initUsbDevice(UsbEngine* engine, PUCHAR transferArea, ULONG transferBytes, StatusBlock* status,
                       BOOLEAN reinitialise)
{
    PAGED_CODE();
    // The guard holds controlMutex for the whole initialisation, including the stream start at the
    // end.
    EngineMutexGuard guard(engine);
    // deviceClosed is cleared before any request. sendUrbSync refuses everything while it is set,
    // and closeUsbDevice leaves it at 1. A re-initialisation after a stop can only reach the
    // device because of this reset.
    engine->missedNotifications = 0;
    engine->planTotal = 0;
    InterlockedExchange(&engine->deviceClosed, 0);

    // The first initialisation checks the caller's area and status block. It then reads the device
    // descriptor, the configuration header, the full configuration and two strings, and selects
    // the configuration. Each read gets 2 extra attempts, so up to 3 sends.
    if (!reinitialise) {
        if (transferArea == nullptr || status == nullptr || transferBytes < TRANSFER_AREA_USED) {
            return STATUS_INVALID_PARAMETER;
        }
        PVOID descriptor = nullptr;
        NTSTATUS st =
            getDescriptor(engine, 0, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 2, sizeof(USB_DEVICE_DESCRIPTOR), &descriptor);
        if (!NT_SUCCESS(st)) return st;
        if (engine->deviceDescriptor != nullptr) ExFreePoolWithTag(engine->deviceDescriptor, ENGINE_POOL_TAG);
        engine->deviceDescriptor = static_cast<PUSB_DEVICE_DESCRIPTOR>(descriptor);

        // The 9-byte header is read first to learn wTotalLength, and a second read then fetches
        // exactly that many bytes. A total below the header size is rejected as device data error.
        st = getDescriptor(engine, 0, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 2, sizeof(USB_CONFIGURATION_DESCRIPTOR),
                           &descriptor);
        if (!NT_SUCCESS(st)) return st;
        // wTotalLength is copied out before the header buffer is freed.
        USHORT totalLength = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptor)->wTotalLength;
        ExFreePoolWithTag(descriptor, ENGINE_POOL_TAG);
        if (totalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return STATUS_DEVICE_DATA_ERROR;
        st = getDescriptor(engine, 0, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 2, totalLength, &descriptor);
        if (!NT_SUCCESS(st)) return st;
        if (engine->configDescriptor != nullptr) ExFreePoolWithTag(engine->configDescriptor, ENGINE_POOL_TAG);
        engine->configDescriptor = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptor);

        // The strings are read only to confirm that the device answers. A failure here fails the
        // whole initialisation.
        st = readStringDescriptor(engine, engine->deviceDescriptor->iManufacturer);
        if (!NT_SUCCESS(st)) return st;
        st = readStringDescriptor(engine, engine->deviceDescriptor->iProduct);
        if (!NT_SUCCESS(st)) return st;
        st = selectConfiguration(engine);
        if (!NT_SUCCESS(st)) return st;
    }

    // On a first initialisation scratch is built from defaults overlaid with registry values. On a
    // re-initialisation it is copied from the live engine->settings.
    SettingsRecord scratch;
    if (!reinitialise) {
        settingsDefaults(&scratch);
        engineLoadRegistry(engine, &scratch);
        EngineCurrentValues current{};
        // The buffer geometry and the shared sample rate are taken from the validated values, not
        // from the raw registry record.
        validateLoadedSettings(&scratch, status, &current);
        engine->bufferFrames = current.bufferFrames;
        engine->bufferCount = current.bufferCount;
        storeShared(engine->sampleRate, ULONG(current.sampleRate));
        engine->transferArea = transferArea;
        engine->status = status;
        // The caller's area is carved into fixed slices. Playback buffer i starts at i ×
        // PLAYBACK_BUFFER_STRIDE, and capture buffer i starts at CAPTURE_AREA_OFFSET + i ×
        // CAPTURE_BUFFER_STRIDE. For example, i = 1 puts playback one stride in. The size check
        // against TRANSFER_AREA_USED above guards this layout.
        for (ULONG i = 0; i < ENGINE_MAX_TRANSFERS; ++i) {
            engine->playbackBuffers[i] = transferArea + i * PLAYBACK_BUFFER_STRIDE;
            engine->captureBuffers[i] = transferArea + CAPTURE_AREA_OFFSET + i * CAPTURE_BUFFER_STRIDE;
        }
        engine->captureFill = 0;
    } else {
        std::memcpy(&scratch, &engine->settings, sizeof(scratch));
        // A stop undid the configuration: the start selects it again.
        if (engine->configurationHandle == nullptr) {
            // If the reselect fails, the function returns before the settings are applied and
            // before the streams start.
            NTSTATUS st = selectConfiguration(engine);
            if (!NT_SUCCESS(st)) return st;
        }
    }

    // One block for the engine's life: a re-initialisation may find feedback
    // transfers still pointing into it (each zeroes its own word when it is
    // created), so it is never replaced.
    if (engine->feedbackValues == nullptr) {
        // The words use their own pool tag. deleteUsbEngine frees them only when no abandoned
        // transfer remains.
        engine->feedbackValues = static_cast<PULONG>(
            ExAllocatePoolWithTag(NonPagedPoolNx, FEEDBACK_TRANSFERS * sizeof(ULONG), FEEDBACK_POOL_TAG));
        // No feedback transfer may run without its words, and the playback
        // stream must not run unpaced: the initialisation fails instead.
        if (engine->feedbackValues == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        std::memset(engine->feedbackValues, 0, FEEDBACK_TRANSFERS * sizeof(ULONG));
    }

    // The routed buffers exist before the apply can start the streams: a
    // stored device-input route is served from the first capture completion.
    if (!reinitialise && engine->mixer.routedAllocation == nullptr) {
        // Any allocation failure is reported as STATUS_NO_MEMORY. A re-initialisation keeps the
        // buffers from the first initialisation and does not allocate them again.
        if (!NT_SUCCESS(engineAllocRoutedBuffers(engine))) return STATUS_NO_MEMORY;
    }

    clearModeWords(&scratch);
    engineApplySettings(engine, &scratch);
    // settingsBuilt is set only here. saveLiveSettings and deleteUsbEngine write the registry only
    // when it is set, so a first initialisation that failed earlier never stores unapplied
    // settings.
    engine->settingsBuilt = TRUE;

    // The result of starting the streams is not checked; the initialisation reports success once
    // the settings are applied.
    startStreams(engine);
    return STATUS_SUCCESS;
}

// The flag is set atomically without taking controlMutex, so this can be called while another
// thread holds it.
void markEngineStopping(UsbEngine* engine) { InterlockedExchange(&engine->stopping, 1); }

NTSTATUS saveLiveSettings(UsbEngine* engine)
{
    EngineMutexGuard guard(engine);
    // Before a successful initialisation there is nothing to save, and success is returned.
    if (!engine->settingsBuilt) return STATUS_SUCCESS;
    return engineSaveRegistry(engine, &engine->settings);
}

void closeUsbDevice(UsbEngine* engine, BOOLEAN deviceGone)
{
    EngineMutexGuard guard(engine);
    // A device that is gone gets nothing, not even what the stream stop
    // would send (the alternate settings 0).
    if (deviceGone) InterlockedExchange(&engine->deviceClosed, 1);
    // Whether the device is open is read before stopStreams. When deviceGone set the flag first,
    // the stop's own requests are refused by sendUrbSync.
    const bool open = !loadShared(engine->deviceClosed, std::memory_order_acquire);
    stopStreams(engine);
    // A present device gets a 1 ms pause after the stop, then the deconfigure request. The delay
    // is -10000 in 100 ns units, with the negative sign meaning relative time.
    if (open) {
        LARGE_INTEGER oneMs;
        oneMs.QuadPart = -10000;
        KeDelayExecutionThread(KernelMode, FALSE, &oneMs);
        unconfigure(engine);
    }
    // From here every request fails with STATUS_DEVICE_NOT_READY until initUsbDevice clears the
    // flag.
    InterlockedExchange(&engine->deviceClosed, 1);
    // Dropping the handle makes the next re-initialisation select the configuration again. The
    // descriptors are kept so that this reselect works.
    engine->configurationHandle = nullptr;
    freeInterfaceCopies(engine);
}

BOOLEAN deleteUsbEngine(UsbEngine* engine)
{
    EngineMutexGuard guard(engine);
    // This repeats closeUsbDevice's stop, pause and deconfigure, but only if the device was not
    // already closed.
    if (!loadShared(engine->deviceClosed, std::memory_order_acquire)) {
        stopStreams(engine);
        LARGE_INTEGER oneMs;
        oneMs.QuadPart = -10000;
        KeDelayExecutionThread(KernelMode, FALSE, &oneMs);
        unconfigure(engine);
    }
    engine->configurationHandle = nullptr;
    freeInterfaceCopies(engine);
    if (engine->configDescriptor != nullptr) ExFreePoolWithTag(engine->configDescriptor, ENGINE_POOL_TAG);
    if (engine->deviceDescriptor != nullptr) ExFreePoolWithTag(engine->deviceDescriptor, ENGINE_POOL_TAG);
    engine->configDescriptor = nullptr;
    engine->deviceDescriptor = nullptr;

    // The save result is ignored; deletion continues either way.
    if (engine->settingsBuilt) engineSaveRegistry(engine, &engine->settings);

    freeEngineIrps(engine);
    engineFreeRoutedBuffers(engine);
    if (engine->captureBlockData != nullptr) ExFreePoolWithTag(engine->captureBlockData, ENGINE_POOL_TAG);
    if (engine->playbackBlockData != nullptr) ExFreePoolWithTag(engine->playbackBlockData, ENGINE_POOL_TAG);
    engine->captureBlockData = nullptr;
    engine->playbackBlockData = nullptr;
    std::memset(&engine->captureBlocks, 0, sizeof(engine->captureBlocks));
    std::memset(&engine->playbackBlocks, 0, sizeof(engine->playbackBlocks));
    // The feedback words are freed last, and only when no abandoned stream transfer is left.
    // Otherwise they stay allocated and FALSE is returned.
    if (reapAbandonedStreams(engine) != 0) {
        // Feedback transfers among them still point into these words.
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL,
                   "engine deleted with transfers the USB stack never gave back: their memory stays\n");
        return FALSE;
    }
    if (engine->feedbackValues != nullptr) ExFreePoolWithTag(engine->feedbackValues, FEEDBACK_POOL_TAG);
    engine->feedbackValues = nullptr;
    return TRUE;
}

// ---------------------------------------------------------------------------
// Descriptors and configuration
// ---------------------------------------------------------------------------

NTSTATUS getDescriptor(UsbEngine* engine, UCHAR recipient, UCHAR descriptorType, UCHAR index, USHORT languageId,
                       ULONG extraAttempts, ULONG length, PVOID* out)
{
    PAGED_CODE();
    *out = nullptr;
    USHORT function;
    // Recipient 0 maps to the device, 1 to an interface and 2 to an endpoint. Any other value is
    // rejected before anything is allocated.
    switch (recipient) {
    case 0: function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE; break;
    case 1: function = URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE; break;
    case 2: function = URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT; break;
    default: return STATUS_INVALID_PARAMETER;
    }
    if (length == 0) return STATUS_INVALID_PARAMETER;
    auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, length, ENGINE_POOL_TAG));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    auto* urb = static_cast<PURB>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), ENGINE_POOL_TAG));
    if (urb == nullptr) {
        ExFreePoolWithTag(buffer, ENGINE_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    NTSTATUS status = STATUS_DEVICE_DATA_ERROR;
    // The request is sent up to extraAttempts + 1 times; for example, 2 gives 3 sends. The buffer
    // and URB are zeroed again each time because the stack writes into both.
    for (ULONG attempt = 0; attempt <= extraAttempts; ++attempt) {
        std::memset(buffer, 0, length);
        std::memset(urb, 0, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
        auto& r = urb->UrbControlDescriptorRequest;
        r.Hdr.Length = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
        r.Hdr.Function = function;
        r.TransferBufferLength = length;
        r.TransferBuffer = buffer;
        r.Index = index;
        r.DescriptorType = descriptorType;
        r.LanguageId = languageId;
        status = sendUrbSync(engine, urb);
        // Success needs exactly length bytes back and byte 1, the descriptor type, equal to the
        // requested type. A short reply counts as a failure, so callers must ask for an exact
        // length.
        if (NT_SUCCESS(status) && r.TransferBufferLength == length && buffer[1] == descriptorType) break;
        if (NT_SUCCESS(status)) status = STATUS_DEVICE_DATA_ERROR;
        debugPrint("descriptor type %u index %u attempt failed %X\n", descriptorType, index, status);
    }
    ExFreePoolWithTag(urb, ENGINE_POOL_TAG);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(buffer, ENGINE_POOL_TAG);
        return status;
    }
    *out = buffer;
    return STATUS_SUCCESS;
}

NTSTATUS readStringDescriptor(UsbEngine* engine, UCHAR index)
{
    PAGED_CODE();
    PVOID head = nullptr;
    // The first 4 bytes give bLength in byte 0, and the second read asks for exactly that many
    // bytes. For example, bLength 26 leads to a 26-byte read. A bLength below 4 is rejected.
    NTSTATUS status = getDescriptor(engine, 0, USB_STRING_DESCRIPTOR_TYPE, index, 0, 2, 4, &head);
    if (!NT_SUCCESS(status)) return status;
    UCHAR length = static_cast<PUCHAR>(head)[0];
    ExFreePoolWithTag(head, ENGINE_POOL_TAG);
    if (length < 4) return STATUS_DEVICE_DATA_ERROR;
    PVOID whole = nullptr;
    status = getDescriptor(engine, 0, USB_STRING_DESCRIPTOR_TYPE, index, 0, 2, length, &whole);
    if (NT_SUCCESS(status)) ExFreePoolWithTag(whole, ENGINE_POOL_TAG);  // the text is not kept
    return status;
}

NTSTATUS selectConfiguration(UsbEngine* engine)
{
    PAGED_CODE();
    PUSB_CONFIGURATION_DESCRIPTOR config = engine->configDescriptor;
    // A missing descriptor or one with no interfaces is reported as STATUS_INSUFFICIENT_RESOURCES.
    if (config == nullptr || config->bNumInterfaces == 0) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG count = config->bNumInterfaces;

    auto* list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(
        ExAllocatePoolWithTag(NonPagedPoolNx, (count + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY), ENGINE_POOL_TAG));
    if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The list has count + 1 zeroed entries. The final null entry ends the list for
    // USBD_CreateConfigurationRequestEx.
    std::memset(list, 0, (count + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY));
    ULONG found = 0;
    // Interface numbers are probed upward from 0, taking alternate setting 0 of each, until
    // bNumInterfaces have been found. The search gives up once number 256 has been passed.
    for (LONG number = 0; found < count; ++number) {
        if (number > 256) {
            ExFreePoolWithTag(list, ENGINE_POOL_TAG);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        PUSB_INTERFACE_DESCRIPTOR descriptor =
            USBD_ParseConfigurationDescriptorEx(config, config, number, 0, -1, -1, -1);
        if (descriptor != nullptr) list[found++].InterfaceDescriptor = descriptor;
    }

    // USBD allocates this URB, so it is released with the untagged ExFreePool.
    PURB urb = USBD_CreateConfigurationRequestEx(config, list);
    ExFreePoolWithTag(list, ENGINE_POOL_TAG);
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

    NTSTATUS status = sendUrbSync(engine, urb);
    // If the send fails, the previous copies and handle are left untouched.
    if (!NT_SUCCESS(status)) {
        ExFreePool(urb);
        return status;
    }

    // The old copies are freed only after the new configuration is accepted. Their pipe pointers
    // are cleared with them.
    freeInterfaceCopies(engine);
    engine->configurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    engine->interfaces = static_cast<PUSBD_INTERFACE_INFORMATION*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, count * sizeof(PUSBD_INTERFACE_INFORMATION), ENGINE_POOL_TAG));
    if (engine->interfaces == nullptr) {
        // No interfaces to go with the handle: the configuration is not used.
        engine->configurationHandle = nullptr;
        ExFreePool(urb);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(engine->interfaces, 0, count * sizeof(PUSBD_INTERFACE_INFORMATION));
    engine->interfaceCount = count;

    // The interface entries in the URB vary in length and are walked by each one's Length. Each is
    // copied so that the URB can be freed, and the pipe table points into these copies.
    auto* info = &urb->UrbSelectConfiguration.Interface;
    for (ULONG i = 0; i < count; ++i) {
        auto* copy = static_cast<PUSBD_INTERFACE_INFORMATION>(
            ExAllocatePoolWithTag(NonPagedPoolNx, info->Length, ENGINE_POOL_TAG));
        if (copy == nullptr) {
            freeInterfaceCopies(engine);
            engine->configurationHandle = nullptr;
            ExFreePool(urb);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memcpy(copy, info, info->Length);
        engine->interfaces[i] = copy;
        appendPipes(engine, copy);
        info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(info) + info->Length);
    }
    // A send that succeeded is reported as STATUS_SUCCESS when the URB header status is
    // USBD_STATUS_SUCCESS. Otherwise the send's own status is returned.
    status = urb->UrbHeader.Status == USBD_STATUS_SUCCESS ? STATUS_SUCCESS : status;
    ExFreePool(urb);
    return status;
}

NTSTATUS selectInterface(UsbEngine* engine, UCHAR interfaceNumber, UCHAR alternateSetting)
{
    PAGED_CODE();
    // An interface can only be selected within a configured device with a descriptor to parse.
    if (engine->configDescriptor == nullptr || engine->configurationHandle == nullptr) {
        return STATUS_DEVICE_DOES_NOT_EXIST;
    }
    PUSB_INTERFACE_DESCRIPTOR descriptor = USBD_ParseConfigurationDescriptorEx(
        engine->configDescriptor, engine->configDescriptor, interfaceNumber, alternateSetting, -1, -1, -1);
    if (descriptor == nullptr) return STATUS_INVALID_PARAMETER;

    ULONG pipes = descriptor->bNumEndpoints;
    ULONG infoBytes = interfaceInfoBytes(pipes);
    // The URB is the header part up to Interface, plus interface information sized for this
    // alternate setting's endpoint count.
    ULONG urbBytes = static_cast<ULONG>(offsetof(struct _URB_SELECT_INTERFACE, Interface)) + infoBytes;
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, urbBytes, ENGINE_POOL_TAG));
    auto* scratch =
        static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePoolWithTag(NonPagedPoolNx, infoBytes, ENGINE_POOL_TAG));
    if (urb == nullptr || scratch == nullptr) {
        if (urb != nullptr) ExFreePoolWithTag(urb, ENGINE_POOL_TAG);
        if (scratch != nullptr) ExFreePoolWithTag(scratch, ENGINE_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(urb, 0, urbBytes);
    urb->UrbSelectInterface.Hdr.Length = static_cast<USHORT>(urbBytes);
    urb->UrbSelectInterface.Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
    urb->UrbSelectInterface.ConfigurationHandle = engine->configurationHandle;
    PUSBD_INTERFACE_INFORMATION request = &urb->UrbSelectInterface.Interface;
    request->Length = static_cast<USHORT>(infoBytes);
    request->InterfaceNumber = interfaceNumber;
    request->AlternateSetting = alternateSetting;
    request->NumberOfPipes = pipes;
    // Each pipe asks for a maximum transfer size of 0x10000 bytes (64 KiB).
    for (ULONG p = 0; p < pipes; ++p) request->Pipes[p].MaximumTransferSize = 0x10000;

    NTSTATUS status = sendUrbSync(engine, urb);
    // On success the stack has filled in the pipe handles, and they are kept. On failure the copy
    // holds zero pipes.
    if (NT_SUCCESS(status)) {
        std::memcpy(scratch, request, infoBytes);
    } else {
        // The stack has dropped the old setting's pipes: none are kept.
        std::memset(scratch, 0, infoBytes);
        scratch->Length = static_cast<USHORT>(infoBytes);
        scratch->InterfaceNumber = interfaceNumber;
        scratch->AlternateSetting = alternateSetting;
    }

    // The pipe table is rebuilt from every copy in order, so no entry still points into the copy
    // about to be freed.
    engine->pipeCount = 0;
    std::memset(engine->pipes, 0, sizeof(engine->pipes));
    bool replaced = false;
    if (engine->interfaces == nullptr) {
        ExFreePoolWithTag(scratch, ENGINE_POOL_TAG);
        ExFreePoolWithTag(urb, ENGINE_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG i = 0; i < engine->interfaceCount; ++i) {
        PUSBD_INTERFACE_INFORMATION copy = engine->interfaces[i];
        if (copy == nullptr) {
            if (!replaced) ExFreePoolWithTag(scratch, ENGINE_POOL_TAG);
            ExFreePoolWithTag(urb, ENGINE_POOL_TAG);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // Only the first copy with this interface number is replaced; it is freed and scratch
        // takes its slot. If no copy matches, scratch is freed at the end.
        if (!replaced && copy->InterfaceNumber == interfaceNumber) {
            ExFreePoolWithTag(copy, ENGINE_POOL_TAG);
            engine->interfaces[i] = copy = scratch;
            replaced = true;
        }
        appendPipes(engine, copy);
    }
    if (!replaced) ExFreePoolWithTag(scratch, ENGINE_POOL_TAG);
    ExFreePoolWithTag(urb, ENGINE_POOL_TAG);
    // The send status is returned even though the pipe table has already been rebuilt, so a
    // failure also leaves that interface with no pipes.
    return status;
}

NTSTATUS sendUrbSync(UsbEngine* engine, PURB urb)
{
    PAGED_CODE();
    // Between a stop and the next start, and once the device is gone or its
    // removal has passed down, nothing is sent.
    if (loadShared(engine->deviceClosed, std::memory_order_acquire)) return STATUS_DEVICE_NOT_READY;
    // The event and the status block live on this stack frame. This is why a pending request is
    // always waited for before the function returns.
    KEVENT event;
    IO_STATUS_BLOCK ioStatus{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, engine->physicalDevice, nullptr, 0, nullptr,
                                             0, TRUE, &event, &ioStatus);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The URB travels in Argument1 of the next stack location of an internal device-control IRP.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS status = IoCallDriver(engine->physicalDevice, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return status;
}

NTSTATUS resetPipe(UsbEngine* engine, USBD_PIPE_HANDLE pipe)
{
    // A null handle is rejected without sending anything.
    if (pipe == nullptr) return STATUS_INVALID_PARAMETER;
    auto* urb =
        static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(struct _URB_PIPE_REQUEST), ENGINE_POOL_TAG));
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(urb, 0, sizeof(struct _URB_PIPE_REQUEST));
    urb->UrbPipeRequest.Hdr.Length = sizeof(struct _URB_PIPE_REQUEST);
    urb->UrbPipeRequest.Hdr.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    urb->UrbPipeRequest.PipeHandle = pipe;
    NTSTATUS status = sendUrbSync(engine, urb);
    ExFreePoolWithTag(urb, ENGINE_POOL_TAG);
    // Any success code is reported as STATUS_SUCCESS, and failures pass through unchanged.
    return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}

EnginePipes findStreamPipes(const UsbEngine* engine)
{
    EnginePipes roles{};
    for (ULONG i = 0; i < engine->pipeCount; ++i) {
        PUSBD_PIPE_INFORMATION pipe = engine->pipes[i];
        // Only isochronous pipes are considered. An OUT pipe becomes playback, an IN pipe with
        // 4-byte packets becomes feedback, and a larger IN pipe becomes capture. A later pipe in
        // the same role overwrites an earlier one, and a role with no pipe stays null.
        if (pipe == nullptr || pipe->PipeType != UsbdPipeTypeIsochronous) continue;
        if ((pipe->EndpointAddress & 0x80) == 0) {
            roles.playback = pipe;
        } else if (pipe->MaximumPacketSize == 4) {
            roles.feedback = pipe;
        } else if (pipe->MaximumPacketSize > 4) {
            roles.capture = pipe;
        }
    }
    return roles;
}

// ---------------------------------------------------------------------------
// Class requests
// ---------------------------------------------------------------------------

NTSTATUS sendClockRate(UsbEngine* engine, ULONG rate)
{
    EngineMutexGuard guard(engine);
    // The rate is sent in 4 bytes, least significant first. For example, 48000 (0x0000BB80) goes
    // out as 80 BB 00 00.
    UCHAR data[4] = {UCHAR(rate), UCHAR(rate >> 8), UCHAR(rate >> 16), UCHAR(rate >> 24)};
    NTSTATUS status = sendClassRequest(engine, deviceRequestValue(DEVICE_CS_SAMPLING_FREQUENCY, 0),
                                       deviceRequestIndex(DEVICE_ENTITY_CLOCK), data, sizeof(data));
    // Only an allocation failure returns without signalling. A refused request still signals the
    // rate event, and the stored rate is then unchanged.
    if (status == STATUS_INSUFFICIENT_RESOURCES) return status;
    if (NT_SUCCESS(status)) {
        // The new rate goes to the shared value, the status block and the settings.
        // setBufferFrames is then run again with the current frame count.
        storeShared(engine->sampleRate, rate);
        if (engine->status != nullptr) engine->status->sampleRate = rate;
        engine->settings.sampleRate = rate;
        setBufferFrames(engine, engine->bufferFrames);
    }
    if (engine->controlObject != nullptr) signalEventSlot(engine->controlObject, EVENT_SLOT_RATE);
    return status;
}

NTSTATUS sendFeatureUnitRequest(UsbEngine* engine, ULONG direction, LONG value, ULONG channelIndex, BOOLEAN mute)
{
    // Valid channel indexes are 0 to DEVICE_CHANNELS − 1, sent as channel numbers 1 upward.
    // Direction 0 selects the playback Feature Unit and 1 the capture one.
    if (channelIndex >= DEVICE_CHANNELS || direction > 1) return STATUS_INVALID_PARAMETER;
    UCHAR channel = static_cast<UCHAR>(channelIndex + 1);
    USHORT index = deviceRequestIndex(direction == 0 ? DEVICE_ENTITY_FEATURE_PLAYBACK : DEVICE_ENTITY_FEATURE_CAPTURE);
    if (mute) {
        // Mute is one byte: 1 for any nonzero value, else 0.
        UCHAR data = value != 0 ? 1 : 0;
        return sendClassRequest(engine, deviceRequestValue(DEVICE_FU_MUTE, channel), index, &data, 1);
    }
    // Volume is the low 16 bits of value, least significant byte first. For example, -256
    // (0xFFFFFF00) goes out as 00 FF.
    UCHAR data[2] = {UCHAR(value), UCHAR(ULONG(value) >> 8)};
    return sendClassRequest(engine, deviceRequestValue(DEVICE_FU_VOLUME, channel), index, data, 2);
}

NTSTATUS sendDeviceModeByte(UsbEngine* engine, UCHAR value)
{
    // The mode byte is sent to the playback Feature Unit with channel number 0.
    UCHAR data = value;
    return sendClassRequest(engine, deviceRequestValue(DEVICE_FU_MODE, 0),
                            deviceRequestIndex(DEVICE_ENTITY_FEATURE_PLAYBACK), &data, 1);
}
