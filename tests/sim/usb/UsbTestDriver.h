/*++
Module: UsbTestDriver.h (tests)
    A small function driver of the tests' own for the simulated USB stack: it
    talks to the device's PDO as a real driver would (synchronous control
    requests; feedback, capture and playback streams resubmitted from their
    completion routines, the playback packets sized from the feedback value
    truncated to whole Hz) and records what its completions saw.
--*/
#pragma once

#include <wdm.h>

#include <usb.h>
#include <usbdlib.h>
#include <usbioctl.h>

#include <sim/machine.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "AudioDevice.h"
#include "Descriptors.h"
#include "ClassRequests.h"

namespace usbtest {
// Set around every IoCallDriver of the test driver, on whichever thread makes
// it: a completion routine that finds it set ran inside the submitting call.
inline thread_local bool t_inSubmit = false;

inline NTSTATUS callPdo(PDEVICE_OBJECT pdo, PIRP irp)
{
    // The outer value is restored afterwards, so a submit nested inside an inline completion
    // leaves the enclosing call's flag set. The flag is per thread.
    const bool outer = t_inSubmit;
    t_inSubmit = true;
    const NTSTATUS s = IoCallDriver(pdo, irp);
    t_inSubmit = outer;
    return s;
}

// ---------------------------------------------------------------------------
// The test's function driver: synchronous requests.
// ---------------------------------------------------------------------------
struct TestDriver {
    PDEVICE_OBJECT pdo;
    // The full configuration descriptor. selectConfiguration and selectInterface parse it, so
    // readConfiguration must run first.
    std::vector<uint8_t> config;
    // Set by a successful selectConfiguration and needed by every selectInterface.
    USBD_CONFIGURATION_HANDLE configHandle = nullptr;
    // Each copy is replaced after SELECT_INTERFACE succeeds, and pipe() finds its handles here.
    std::vector<std::vector<uint8_t>> interfaces;  // copies of the interface records

    // Builds an internal-IOCTL IRP tied to a stack event and status block. If the PDO returns
    // STATUS_PENDING, it waits on the event and takes the status from the block; otherwise it
    // returns the status directly. The wait is needed because the event and block live on this
    // frame.
    NTSTATUS send(PURB urb)
    {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr, 0, TRUE,
                                                 &done, &iosb);
        if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        // The bus driver reads the URB for IOCTL_INTERNAL_USB_SUBMIT_URB from Argument1 of the
        // next stack location.
        IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
        NTSTATUS s = callPdo(pdo, irp);
        if (s == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            s = iosb.Status;
        }
        return s;
    }

    NTSTATUS getDescriptor(UCHAR type, UCHAR index, ULONG length, std::vector<uint8_t>* out)
    {
        URB urb{};
        // The buffer is sized to the request length first, then cut to the byte count the reply
        // reports, even on failure.
        out->assign(length, 0);
        UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, index, 0, out->data(),
                                     nullptr, length, nullptr);
        const NTSTATUS s = send(&urb);
        out->resize(urb.UrbControlDescriptorRequest.TransferBufferLength);
        return s;
    }

    NTSTATUS classRequest(bool in, USHORT value, USHORT index, std::vector<uint8_t>* data, USBD_STATUS* usbd = nullptr)
    {
        URB urb{};
        UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                              in ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT, 0, simdev::REQUEST_CUR,
                              value, index, data->data(), nullptr, static_cast<ULONG>(data->size()), nullptr);
        const NTSTATUS s = send(&urb);
        // The optional USBD status lets callers tell a stall apart from other failures.
        if (usbd) *usbd = urb.UrbHeader.Status;
        return s;
    }

    NTSTATUS setRate(uint32_t rate)
    {
        // The rate is sent little-endian: 48000 = 0x0000BB80 becomes 80 BB 00 00. wValue and
        // wIndex are the pair the device model takes as a sample-rate set.
        std::vector<uint8_t> d = {uint8_t(rate), uint8_t(rate >> 8), uint8_t(rate >> 16), uint8_t(rate >> 24)};
        return classRequest(false, 0x0100, 0x0100, &d);
    }

    NTSTATUS readConfiguration()
    {
        std::vector<uint8_t> head;
        // Bytes 2 and 3 of the 9-byte head hold wTotalLength, little-endian, which sizes the
        // second, full read.
        NTSTATUS s = getDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 9, &head);
        if (!NT_SUCCESS(s)) return s;
        return getDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, head[2] | head[3] << 8, &config);
    }

    NTSTATUS selectConfiguration()
    {
        // Builds one list entry per interface at alternate setting 0, ending with a null entry.
        // USBD_CreateConfigurationRequestEx allocates the URB and points each entry's Interface
        // into it.
        auto* cfg = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
        std::vector<USBD_INTERFACE_LIST_ENTRY> list;
        for (LONG i = 0; i < cfg->bNumInterfaces; ++i)
            list.push_back({USBD_ParseConfigurationDescriptorEx(cfg, cfg, i, 0, -1, -1, -1), nullptr});
        list.push_back({nullptr, nullptr});
        PURB urb = USBD_CreateConfigurationRequestEx(cfg, list.data());
        if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        const NTSTATUS s = send(urb);
        if (NT_SUCCESS(s)) {
            configHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
            interfaces.clear();
            for (auto& e : list)
                if (e.Interface)
                    interfaces.emplace_back(reinterpret_cast<uint8_t*>(e.Interface),
                                            reinterpret_cast<uint8_t*>(e.Interface) + e.Interface->Length);
        }
        // The URB is freed whether the request succeeded or not. The Interface pointers lead into
        // it, so the records are copied before this.
        ExFreePool(urb);
        return s;
    }

    NTSTATUS selectInterface(UCHAR number, UCHAR alt)
    {
        auto* cfg = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
        // A missing interface or alternate setting is refused before anything is sent.
        PUSB_INTERFACE_DESCRIPTOR id = USBD_ParseConfigurationDescriptorEx(cfg, cfg, number, alt, -1, -1, -1);
        if (id == nullptr) return STATUS_INVALID_PARAMETER;
        // The URB size leaves room for one pipe record per endpoint of the chosen alternate
        // setting.
        const USHORT size = static_cast<USHORT>(GET_SELECT_INTERFACE_REQUEST_SIZE(id->bNumEndpoints));
        std::vector<uint8_t> mem(size);
        auto* urb = reinterpret_cast<PURB>(mem.data());
        UsbBuildSelectInterfaceRequest(urb, size, configHandle, number, alt);
        const NTSTATUS s = send(urb);
        // The returned record replaces the stored one for that interface, so pipe() hands out the
        // new setting's pipe handles.
        if (NT_SUCCESS(s))
            for (auto& copy : interfaces)
                if (reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(copy.data())->InterfaceNumber == number)
                    copy.assign(reinterpret_cast<uint8_t*>(&urb->UrbSelectInterface.Interface),
                                reinterpret_cast<uint8_t*>(&urb->UrbSelectInterface.Interface) +
                                    urb->UrbSelectInterface.Interface.Length);
        return s;
    }

    USBD_PIPE_INFORMATION pipe(UCHAR endpoint)
    {
        for (auto& copy : interfaces) {
            auto* rec = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(copy.data());
            for (ULONG p = 0; p < rec->NumberOfPipes; ++p)
                if (rec->Pipes[p].EndpointAddress == endpoint) return rec->Pipes[p];
        }
        return {};
    }

    // Configured with both streaming interfaces at alternate setting 2.
    NTSTATUS bringUp(uint32_t rate)
    {
        // The steps run in order, and the first failure stops the rest and is returned: the
        // descriptor must be read before configuring, and the rate is set before the interfaces
        // are selected.
        NTSTATUS s = readConfiguration();
        if (NT_SUCCESS(s)) s = selectConfiguration();
        if (NT_SUCCESS(s)) s = setRate(rate);
        if (NT_SUCCESS(s)) s = selectInterface(simdev::INTERFACE_CAPTURE, 2);
        if (NT_SUCCESS(s)) s = selectInterface(simdev::INTERFACE_PLAYBACK, 2);
        return s;
    }
};

// ---------------------------------------------------------------------------
// The test driver's streams: feedback, capture and playback, each a ring of
// transfers resubmitted from their completion routines, the playback packets
// sized from the feedback value truncated to whole Hz as the control driver
// does it.
// ---------------------------------------------------------------------------
enum class Kind { Feedback, Capture, Playback };

struct Streams;

// One reusable transfer: its IRP, URB storage and data buffer. seq numbers each submission within
// its kind, and retried marks that the single retry has been spent.
struct Xfer {
    Streams* owner;
    Kind kind;
    PIRP irp;
    std::vector<uint8_t> urb;
    std::vector<uint8_t> buffer;
    uint64_t seq = 0;
    bool retried = false;
};

struct Streams {
    TestDriver& drv;
    // Completion checks.
    std::atomic<int> notDispatch{0}, offBusThread{0}, inline_{0}, outOfOrder{0}, failed{0}, failedAtOnce{0};
    bool retryOnce = false;  // resubmit a failed transfer once
    // Both arrays are indexed by int(Kind). nextSeq holds the last number handed out, and lastSeq
    // the last one seen at completion.
    uint64_t nextSeq[3] = {}, lastSeq[3] = {};
    // Plan (bus thread only once streaming).
    uint32_t base, remainder, accumulator = 0;
    // A frame is 12 bytes throughout; both counts divide byte lengths by 12.
    uint64_t framesSent = 0, framesCaptured = 0;
    std::atomic<bool> stopping{false};
    // Counts transfers not yet retired; idle is set when the count reaches 0.
    std::atomic<int> inFlight{0};
    KEVENT idle;
    std::vector<std::unique_ptr<Xfer>> xfers;

    Streams(TestDriver& d, uint32_t rate) : drv(d), base(rate / 8000), remainder(rate % 8000)
    {
        KeInitializeEvent(&idle, NotificationEvent, FALSE);
    }
    ~Streams()
    {
        // Every IRP is freed here, so any streaming must have been stopped first.
        for (auto& x : xfers) IoFreeIrp(x->irp);
    }

    // Always returns STATUS_MORE_PROCESSING_REQUIRED, so each IRP stays with this driver for
    // reuse. A transfer is either resubmitted — after success, or once after failure when
    // retryOnce is set — or retired, which decrements inFlight.
    static NTSTATUS onComplete(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        auto* x = static_cast<Xfer*>(context);
        Streams& s = *x->owner;
        const int k = int(x->kind);
        if (KeGetCurrentIrql() != DISPATCH_LEVEL) ++s.notDispatch;
        if (!sim::onBusThread()) ++s.offBusThread;
        if (t_inSubmit) {
            // Only a refusal may complete inside the submitting call.
            ++(NT_SUCCESS(irp->IoStatus.Status) ? s.inline_ : s.failedAtOnce);
        } else if (!s.stopping) {
            // Cancelled transfers complete in the order they were cancelled.
            if (x->seq < s.lastSeq[k]) ++s.outOfOrder;
            s.lastSeq[k] = x->seq;
        }
        if (x->kind == Kind::Capture) {
            // Packets that arrived count, also in a transfer cancelled midway.
            auto& iso = reinterpret_cast<PURB>(x->urb.data())->UrbIsochronousTransfer;
            for (ULONG p = 0; p < iso.NumberOfPackets; ++p)
                if (USBD_SUCCESS(iso.IsoPacket[p].Status)) s.framesCaptured += iso.IsoPacket[p].Length / 12;
        }
        if (!NT_SUCCESS(irp->IoStatus.Status) && s.retryOnce && !x->retried && !s.stopping) {
            x->retried = true;
            s.submit(x);
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
        // A failure, or any completion after stop began, retires the transfer. Failures during
        // stopping are not counted as failed.
        if (!NT_SUCCESS(irp->IoStatus.Status) || s.stopping) {
            if (!NT_SUCCESS(irp->IoStatus.Status) && !s.stopping) ++s.failed;
            if (--s.inFlight == 0) KeSetEvent(&s.idle, IO_NO_INCREMENT, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
        auto& iso = reinterpret_cast<PURB>(x->urb.data())->UrbIsochronousTransfer;
        // The feedback value is in 16.16 samples per microframe, and this truncates it to whole
        // Hz. For example, 393216 × 8000 >> 16 = 48000, giving base 6 and remainder 0.
        if (x->kind == Kind::Feedback && iso.IsoPacket[0].Length == 4) {
            uint32_t f;
            std::memcpy(&f, x->buffer.data(), 4);
            const uint64_t hz = (uint64_t(f) * 8000) >> 16;
            s.base = uint32_t(hz / 8000);
            s.remainder = uint32_t(hz % 8000);
        }
        s.submit(x);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    // Returns base, plus one extra frame on the call after the accumulator reaches 8000. For
    // 44100, the accumulator goes 0→4100 (5), →8200 (5), →4300 (6), →8400 (5), →4500 (6). The
    // unsigned wrap in remainder - 8000 still gives the right sum.
    uint32_t nextCount()
    {
        uint32_t extra = 0;
        if (accumulator < 8000) {
            accumulator += remainder;
        } else {
            accumulator += remainder - 8000;
            extra = 1;
        }
        return base + extra;
    }

    // Rebuilds the URB from zero on each submission, since the bus driver writes statuses and
    // lengths into it. Feedback uses one 4-byte packet and capture eight 1024-byte slots. Playback
    // uses eight packets of nextCount() × 12 bytes, so at 48000 that is 8 × 72 = 576 bytes.
    void submit(Xfer* x)
    {
        const ULONG packets = x->kind == Kind::Feedback ? 1 : 8;
        auto* urb = reinterpret_cast<PURB>(x->urb.data());
        std::memset(urb, 0, x->urb.size());
        auto& iso = urb->UrbIsochronousTransfer;
        urb->UrbHeader.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(packets));
        urb->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
        iso.PipeHandle = drv.pipe(x->kind == Kind::Feedback  ? simdev::EP_FEEDBACK
                                  : x->kind == Kind::Capture ? simdev::EP_CAPTURE
                                                             : simdev::EP_PLAYBACK)
                             .PipeHandle;
        iso.TransferFlags = USBD_START_ISO_TRANSFER_ASAP |
                            (x->kind == Kind::Playback ? 0 : USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
        iso.NumberOfPackets = packets;
        iso.TransferBuffer = x->buffer.data();
        if (x->kind == Kind::Feedback) {
            iso.TransferBufferLength = 4;
        } else if (x->kind == Kind::Capture) {
            for (ULONG p = 0; p < packets; ++p) iso.IsoPacket[p].Offset = p * 1024;
            iso.TransferBufferLength = 8192;
        } else {
            ULONG offset = 0;
            for (ULONG p = 0; p < packets; ++p) {
                iso.IsoPacket[p].Offset = offset;
                offset += nextCount() * 12;
            }
            iso.TransferBufferLength = offset;
            framesSent += offset / 12;
        }
        // Resets the IRP's status and cancel state so it can go down again.
        IoReuseIrp(x->irp, STATUS_SUCCESS);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(x->irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = urb;
        // The completion routine is set to run on success, error and cancel, so every outcome
        // reaches onComplete and inFlight always falls.
        IoSetCompletionRoutine(x->irp, onComplete, x, TRUE, TRUE, TRUE);
        // seq is set before the call because the completion may run inside it.
        x->seq = ++nextSeq[int(x->kind)];
        callPdo(drv.pdo, x->irp);
    }

    void start(Kind kind, int count)
    {
        for (int i = 0; i < count; ++i) {
            auto x = std::make_unique<Xfer>();
            x->owner = this;
            x->kind = kind;
            // The PDO's StackSize gives the IRP one stack location for each driver below.
            x->irp = IoAllocateIrp(drv.pdo->StackSize, FALSE);
            // URB storage sized for 8 packets fits every kind; feedback uses only the first
            // packet.
            x->urb.assign(GET_ISO_URB_SIZE(8), 0);
            x->buffer.assign(kind == Kind::Feedback ? 4 : 8192, 0);
            // The count is raised before submit, since a completion inside submit may already
            // decrement it.
            ++inFlight;
            submit(x.get());
            xfers.push_back(std::move(x));
        }
    }

    void startAll()
    {
        start(Kind::Feedback, 10);
        start(Kind::Capture, 10);
        start(Kind::Playback, 4);
    }

    // Cancels every transfer and waits until all have come back. The wait is
    // on the event even when the count already reads 0: the completion that
    // took it there may still be signalling it.
    void stop()
    {
        // stopping is set before cancelling, so completions retire their transfers instead of
        // resubmitting them.
        stopping = true;
        for (auto& x : xfers) IoCancelIrp(x->irp);
        // With no transfers, idle is never set, so the wait is skipped.
        if (!xfers.empty()) KeWaitForSingleObject(&idle, Executive, KernelMode, FALSE, nullptr);
    }
};

}  // namespace usbtest
