// The USB stack of the simulated machine with the simulated audio interface
// plugged in, driven by a small function driver of the test's own that talks
// to the device's PDO as a real driver would: descriptors, configuration and
// class requests; isochronous streams sized from the feedback endpoint;
// cancel, late transfers, refused requests and removal mid-stream.
#include <gtest/gtest.h>

#include <wdm.h>

#include <sim/machine.h>
#include <sim/pnp.h>
#include <sim/pool.h>
#include <sim/usb.h>

#include <memory>
#include <vector>

#include "AudioDevice.h"
#include "Descriptors.h"
#include "UsbTestDriver.h"

namespace {

using simdev::AudioDevice;
using namespace usbtest;

class UsbStack : public testing::Test {
protected:
    void SetUp() override
    {
        sim::resetMachine();
        device = std::make_shared<AudioDevice>();
        device->setRecordOutput(false);
        pdo = sim::usb::plugDevice(device);
        ASSERT_NE(pdo, nullptr);
        drv.pdo = pdo;
    }
    void TearDown() override
    {
        if (pdo) sim::usb::unplugDevice(pdo);
        sim::settle();
    }

    std::shared_ptr<AudioDevice> device;
    PDEVICE_OBJECT pdo = nullptr;
    TestDriver drv{};
};

// ---------------------------------------------------------------------------
// Control path
// ---------------------------------------------------------------------------
TEST_F(UsbStack, DescriptorsConfigurationAndAlternateSettingTwo)
{
    std::vector<uint8_t> d;
    // Eighteen bytes is the full length of a standard USB device descriptor, so a shorter answer
    // would leave the later field reads past the data.
    ASSERT_EQ(drv.getDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 18, &d), STATUS_SUCCESS);
    ASSERT_EQ(d.size(), 18u);
    const auto* dev = reinterpret_cast<PUSB_DEVICE_DESCRIPTOR>(d.data());
    EXPECT_EQ(dev->idVendor, simdev::VENDOR_ID);
    for (UCHAR index : {dev->iManufacturer, dev->iProduct}) {
        std::vector<uint8_t> s;
        // A string descriptor begins with its own length in byte 0, so the test reads four bytes
        // to learn that length and then asks again for exactly that many.
        ASSERT_EQ(drv.getDescriptor(USB_STRING_DESCRIPTOR_TYPE, index, 4, &s), STATUS_SUCCESS);
        const UCHAR len = s[0];
        ASSERT_EQ(drv.getDescriptor(USB_STRING_DESCRIPTOR_TYPE, index, len, &s), STATUS_SUCCESS);
        EXPECT_EQ(s.size(), len);
    }
    // The configuration descriptor must be read before it can be selected, since
    // selectConfiguration works from what readConfiguration fetched.
    ASSERT_EQ(drv.readConfiguration(), STATUS_SUCCESS);
    ASSERT_EQ(drv.selectConfiguration(), STATUS_SUCCESS);
    ASSERT_EQ(drv.interfaces.size(), 3u);
    for (auto& copy : drv.interfaces)  // alternate setting 0 everywhere: no pipes
        EXPECT_EQ(reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(copy.data())->NumberOfPipes, 0u);
    // After the select, the device reports configuration 1 as set.
    EXPECT_EQ(device->state().configuration, 1);

    // Alternate setting 2 on both streaming interfaces brings up the pipes looked up next.
    // Endpoint 0x01 is OUT, and 0x81 and 0x82 have the IN direction bit set.
    ASSERT_EQ(drv.selectInterface(simdev::INTERFACE_PLAYBACK, 2), STATUS_SUCCESS);
    ASSERT_EQ(drv.selectInterface(simdev::INTERFACE_CAPTURE, 2), STATUS_SUCCESS);
    const USBD_PIPE_INFORMATION out = drv.pipe(0x01), fb = drv.pipe(0x81), cap = drv.pipe(0x82);
    EXPECT_EQ(out.PipeType, UsbdPipeTypeIsochronous);
    EXPECT_EQ(out.MaximumPacketSize, 312);
    EXPECT_EQ(fb.MaximumPacketSize, 4);
    EXPECT_GT(cap.MaximumPacketSize, 4);
    EXPECT_NE(out.PipeHandle, nullptr);
    // Each endpoint gets its own handle, so the playback and feedback pipes must not share one.
    EXPECT_NE(out.PipeHandle, fb.PipeHandle);
    EXPECT_EQ(device->state().alternateSetting[1], 2);
    EXPECT_EQ(device->state().alternateSetting[2], 2);
}

TEST_F(UsbStack, ClassRequestsReachTheDeviceExactlyAndStallsFail)
{
    ASSERT_EQ(drv.bringUp(48000), STATUS_SUCCESS);
    // Records from bringUp are cleared, so the three requests below are the only ones counted.
    device->clearRecords();
    std::vector<uint8_t> volume = {0x00, 0xFA};
    // The record checked below shows this as bmRequestType 0x21, a host-to-device class request to
    // an interface, with both data bytes passed through unchanged.
    ASSERT_EQ(drv.classRequest(false, 0x0201, 0x0300, &volume), STATUS_SUCCESS);
    std::vector<uint8_t> rate(4);
    ASSERT_EQ(drv.classRequest(true, 0x0100, 0x0100, &rate), STATUS_SUCCESS);
    // The device answers the rate query little-endian: 0xBB80 is 48000, the rate given to bringUp.
    EXPECT_EQ(rate, (std::vector<uint8_t>{0x80, 0xBB, 0, 0}));

    USBD_STATUS usbd = 0;
    // Little-endian 12345, a rate the device refuses. The stall reaches the caller as
    // STATUS_UNSUCCESSFUL, with USBD_STATUS_STALL_PID in usbd.
    std::vector<uint8_t> bad = {0x39, 0x30, 0, 0};
    EXPECT_EQ(drv.classRequest(false, 0x0100, 0x0100, &bad, &usbd), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(usbd, USBD_STATUS_STALL_PID);

    const auto recs = device->requests();
    // The stalled request is still recorded, with the data it carried, so there are three records
    // and not two.
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].setup.bmRequestType, 0x21);
    EXPECT_EQ(recs[0].setup.bRequest, 0x01);
    EXPECT_EQ(recs[0].setup.wValue, 0x0201);
    EXPECT_EQ(recs[0].setup.wIndex, 0x0300);
    EXPECT_EQ(recs[0].setup.wLength, 2);
    EXPECT_EQ(recs[0].data, volume);
    // 0xA1 is the device-to-host form of the same class-to-interface request.
    EXPECT_EQ(recs[1].setup.bmRequestType, 0xA1);
    EXPECT_TRUE(recs[2].stalled);
    EXPECT_EQ(recs[2].data, bad);
}

// ---------------------------------------------------------------------------
// What the controller refuses before scheduling: completed at once.
// ---------------------------------------------------------------------------
TEST_F(UsbStack, RefusesWhatARealControllerWould)
{
    ASSERT_EQ(drv.bringUp(48000), STATUS_SUCCESS);
    const USBD_PIPE_HANDLE out = drv.pipe(0x01).PipeHandle;
    const USBD_PIPE_HANDLE stale = out;
    // Selecting the same alternate setting again hands out new pipe handles, which leaves the
    // earlier one stale.
    ASSERT_EQ(drv.selectInterface(simdev::INTERFACE_PLAYBACK, 2), STATUS_SUCCESS);  // new handles
    const USBD_PIPE_HANDLE fresh = drv.pipe(0x01).PipeHandle;
    ASSERT_NE(fresh, stale);

    // Each case builds one isochronous URB that the controller must refuse before scheduling, with
    // the USBD status it should carry.
    struct Case {
        const char* what;
        USBD_PIPE_HANDLE pipe;
        ULONG packets;
        std::vector<ULONG> offsets;
        ULONG length;
        ULONG flags;
        ULONG startFrame;
        USBD_STATUS expect;
    };
    const ULONG asap = USBD_START_ISO_TRANSFER_ASAP;
    // Frames count microframes divided by 8, so this start frame lies 5000 frames ahead of now,
    // beyond what the controller will schedule.
    const ULONG far = ULONG(sim::currentMicroframe() / 8 + 5000);
    // Packet lengths follow from consecutive offsets and the buffer length. In the second case
    // packet 0 runs from 0 to 313, one byte over the 312-byte wMaxPacketSize. In the third, offset
    // 900 lies past a 96-byte buffer. In the fourth, 24 is followed by 12. The fifth has four
    // packets, not a multiple of the eight microframes in a frame. Only the last clears ASAP, so
    // its StartFrame is used.
    const Case cases[] = {
        {"stale pipe handle",
         stale,
         8,
         {0, 72, 144, 216, 288, 360, 432, 504},
         576,
         asap,
         0,
         USBD_STATUS_INVALID_PIPE_HANDLE},
        {"packet above wMaxPacketSize",
         fresh,
         8,
         {0, 313, 320, 330, 340, 350, 360, 370},
         380,
         asap,
         0,
         USBD_STATUS_INVALID_PARAMETER},
        {"offset outside the buffer",
         fresh,
         8,
         {0, 12, 24, 36, 48, 60, 72, 900},
         96,
         asap,
         0,
         USBD_STATUS_INVALID_PARAMETER},
        {"offsets going backwards",
         fresh,
         8,
         {0, 24, 12, 36, 48, 60, 72, 84},
         96,
         asap,
         0,
         USBD_STATUS_INVALID_PARAMETER},
        {"not whole frames", fresh, 4, {0, 12, 24, 36}, 48, asap, 0, USBD_STATUS_INVALID_PARAMETER},
        {"start frame beyond the window",
         fresh,
         8,
         {0, 12, 24, 36, 48, 60, 72, 84},
         96,
         0,
         far,
         USBD_STATUS_BAD_START_FRAME},
    };
    for (const Case& c : cases) {
        // GET_ISO_URB_SIZE makes room for the URB header plus one packet descriptor per packet, so
        // IsoPacket[p] stays inside mem.
        std::vector<uint8_t> mem(GET_ISO_URB_SIZE(c.packets));
        std::vector<uint8_t> buffer(c.length);
        auto* urb = reinterpret_cast<PURB>(mem.data());
        urb->UrbHeader.Length = static_cast<USHORT>(mem.size());
        urb->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
        auto& iso = urb->UrbIsochronousTransfer;
        iso.PipeHandle = c.pipe;
        iso.TransferFlags = c.flags;
        iso.StartFrame = c.startFrame;
        iso.NumberOfPackets = c.packets;
        iso.TransferBuffer = buffer.data();
        iso.TransferBufferLength = c.length;
        for (ULONG p = 0; p < c.packets; ++p) iso.IsoPacket[p].Offset = c.offsets[p];
        // A refused URB must fail at the send call itself, and the case name labels any failure.
        EXPECT_TRUE(NT_ERROR(drv.send(urb))) << c.what;
        EXPECT_EQ(urb->UrbHeader.Status, c.expect) << c.what;
    }
    // Refused requests are never queued, so nothing is left pending on the device.
    EXPECT_EQ(sim::usb::pendingTransfers(pdo), 0u);
}

// ---------------------------------------------------------------------------
// Streaming
// ---------------------------------------------------------------------------
struct ClockCase {
    uint32_t rate;
    // Offset of the device clock from nominal, in parts per million, applied through setClockPpm.
    int32_t ppm;
};

class UsbClocking : public UsbStack, public testing::WithParamInterface<ClockCase> {};

TEST_P(UsbClocking, FeedbackPacedStreamKeepsTheDeviceFifoAndCapturesTheDeviceRate)
{
    const ClockCase c = GetParam();
    // The clock offset is set before bringUp, so the device runs at it from the moment the rate is
    // set.
    device->setClockPpm(c.ppm);
    ASSERT_EQ(drv.bringUp(c.rate), STATUS_SUCCESS);
    Streams s(drv, c.rate);
    s.startAll();
    // 8000 microframes make one second, so this streams for sixty seconds.
    sim::advance(60 * 8000);

    const auto xruns = device->xruns();
    // The gtest message is only evaluated when the check fails, so front() is only read when xruns
    // is not empty.
    EXPECT_TRUE(xruns.empty()) << "first at microframe " << xruns.front().microframe;
    // The counters are read while the streams still run, before stop retires the transfers.
    const simdev::DeviceCounters k = device->counters();
    s.stop();

    // Every stream counter must stay zero: no failed transfers, none completed outside
    // DISPATCH_LEVEL or off the bus thread, none completed inside the submitting call, none out of
    // order.
    EXPECT_EQ(s.failed, 0);
    EXPECT_EQ(s.notDispatch, 0);
    EXPECT_EQ(s.offBusThread, 0);
    EXPECT_EQ(s.inline_, 0);
    EXPECT_EQ(s.outOfOrder, 0);

    // Capture: every frame of the device clock since the rate was set (the
    // capture interface went to alternate setting 2 in the same microframe)
    // reached the driver or waits in the device.
    const uint64_t end = sim::currentMicroframe() + 1;
    // The span includes the current microframe, hence the +1. At 44100 Hz and +500 ppm, one second
    // of 8000 microframes gives about 44100 × 1.0005 ≈ 44122 frames.
    const uint64_t produced = AudioDevice::clockFrames(c.rate, c.ppm, end - k.clockEpoch);
    EXPECT_EQ(k.captureProduced, produced);
    EXPECT_EQ(k.captureDropped, 0u);
    EXPECT_EQ(s.framesCaptured + k.captureBuffered, produced);
    // Playback: everything sent has been received; the level held.
    EXPECT_GT(k.fifoMin, 0u);
    EXPECT_LT(k.fifoMax, k.fifoCapacity);
}

INSTANTIATE_TEST_SUITE_P(SixtySeconds, UsbClocking,
                         testing::Values(ClockCase{44100, -500}, ClockCase{44100, 0}, ClockCase{44100, 500},
                                         ClockCase{192000, -500}, ClockCase{192000, 0}, ClockCase{192000, 500}),
                         [](const testing::TestParamInfo<ClockCase>& i) {
                             // Names become, for example, 44100_minus500 or 192000_plus0; zero ppm
                             // takes the "_plus" branch.
                             return std::to_string(i.param.rate) + (i.param.ppm < 0 ? "_minus" : "_plus") +
                                    std::to_string(std::abs(i.param.ppm));
                         });

TEST_F(UsbStack, CancelledTransferCompletesCancelledOthersRunOn)
{
    ASSERT_EQ(drv.bringUp(48000), STATUS_SUCCESS);
    Streams s(drv, 48000);
    // Four capture transfers are queued back to back on the same pipe.
    s.start(Kind::Capture, 4);
    s.stopping = true;  // completions retire instead of resubmitting
    Xfer* second = s.xfers[1].get();
    // IoCancelIrp returns TRUE only if a cancel routine was set, which shows the controller holds
    // the IRP as cancelable.
    ASSERT_TRUE(IoCancelIrp(second->irp));
    sim::settle();
    EXPECT_EQ(second->irp->IoStatus.Status, STATUS_CANCELLED);
    auto& iso = reinterpret_cast<PURB>(second->urb.data())->UrbIsochronousTransfer;
    EXPECT_EQ(reinterpret_cast<PURB>(second->urb.data())->UrbHeader.Status, USBD_STATUS_CANCELED);
    // A cancelled transfer reports its packets as never accessed by the hardware.
    EXPECT_EQ(iso.IsoPacket[0].Status, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW);
    // Cancelling one transfer leaves the other three in flight.
    EXPECT_EQ(s.inFlight, 3);
    // 40 microframes cover the remaining three transfers at eight packets each.
    sim::advance(40);
    EXPECT_EQ(s.inFlight, 0);
    for (int i : {0, 2, 3}) EXPECT_EQ(s.xfers[i]->irp->IoStatus.Status, STATUS_SUCCESS) << i;
    EXPECT_EQ(s.offBusThread, 0);
}

TEST_F(UsbStack, LateTransfersMissTheirMicroframes)
{
    ASSERT_EQ(drv.bringUp(48000), STATUS_SUCCESS);
    device->setInputSource(simdev::InputSource::ramp());
    // Injected: the second capture transfer misses its slots.
    sim::usb::injectLateTransfers(pdo, simdev::EP_CAPTURE, 0);
    Streams s(drv, 48000);
    s.stopping = true;
    s.start(Kind::Capture, 1);
    sim::usb::injectLateTransfers(pdo, simdev::EP_CAPTURE, 1);
    s.start(Kind::Capture, 1);
    // 24 microframes are enough for both one-frame transfers to complete or fail.
    sim::advance(24);
    ASSERT_EQ(s.inFlight, 0);
    auto* ok = reinterpret_cast<PURB>(s.xfers[0]->urb.data());
    auto* late = reinterpret_cast<PURB>(s.xfers[1]->urb.data());
    EXPECT_EQ(ok->UrbHeader.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(late->UrbHeader.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
    // All eight packets failed, so ErrorCount is 8 and the whole URB fails.
    EXPECT_EQ(late->UrbIsochronousTransfer.ErrorCount, 8u);
    EXPECT_EQ(late->UrbIsochronousTransfer.IsoPacket[7].Status, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW);
    // A failed URB status turns the IRP status into STATUS_UNSUCCESSFUL.
    EXPECT_EQ(s.xfers[1]->irp->IoStatus.Status, STATUS_UNSUCCESSFUL);

    // A start frame that has passed: nothing moves, the transfer fails.
    std::vector<uint8_t> mem(GET_ISO_URB_SIZE(8)), buffer(8192);
    auto* urb = reinterpret_cast<PURB>(mem.data());
    urb->UrbHeader.Length = static_cast<USHORT>(mem.size());
    urb->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
    auto& iso = urb->UrbIsochronousTransfer;
    iso.PipeHandle = drv.pipe(simdev::EP_CAPTURE).PipeHandle;
    iso.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    // One frame before the current one: a start frame already passed.
    iso.StartFrame = ULONG(sim::currentMicroframe() / 8 - 1);
    iso.NumberOfPackets = 8;
    iso.TransferBuffer = buffer.data();
    iso.TransferBufferLength = 8192;
    // Packets sit 1024 bytes apart, so eight of them fill the 8192-byte buffer exactly.
    for (ULONG p = 0; p < 8; ++p) iso.IsoPacket[p].Offset = p * 1024;
    EXPECT_EQ(drv.send(urb), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
    EXPECT_EQ(iso.IsoPacket[0].Status, USBD_STATUS_ISO_NOT_ACCESSED_LATE);
}

TEST_F(UsbStack, PacketErrorsAreCountedInASuccessfulTransfer)
{
    ASSERT_EQ(drv.bringUp(48000), STATUS_SUCCESS);
    simdev::Faults f;
    // Packet 2 of the capture endpoint gets no response; the later asserts check that packet 3 is
    // unaffected.
    f.packetErrors = {{simdev::EP_CAPTURE, 2, 1, simdev::PacketResult::NoResponse}};
    device->setFaults(f);
    Streams s(drv, 48000);
    s.stopping = true;
    s.start(Kind::Capture, 1);
    sim::advance(24);
    auto* urb = reinterpret_cast<PURB>(s.xfers[0]->urb.data());
    // One bad packet does not fail the transfer. It shows only in ErrorCount and in that packet's
    // status.
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbIsochronousTransfer.ErrorCount, 1u);
    EXPECT_EQ(urb->UrbIsochronousTransfer.IsoPacket[2].Status, USBD_STATUS_DEV_NOT_RESPONDING);
    EXPECT_EQ(urb->UrbIsochronousTransfer.IsoPacket[3].Status, USBD_STATUS_SUCCESS);
}

TEST_F(UsbStack, UnplugFailsPendingTransfersAndNewOnesAtOnce)
{
    ASSERT_EQ(drv.bringUp(48000), STATUS_SUCCESS);
    Streams s(drv, 48000);
    // With retryOnce, a failed transfer is sent once more from its completion routine, which is
    // what makes failedAtOnce count.
    s.retryOnce = true;
    s.startAll();
    sim::advance(100);
    ASSERT_GT(sim::usb::pendingTransfers(pdo), 0u);
    // Recorded before the unplug, because each of these transfers must give exactly one at-once
    // failure on resubmission.
    const int inFlight = s.inFlight;

    // Each pending transfer fails on the bus thread; its resubmission from
    // the completion routine fails at once, inside that call.
    sim::usb::unplugDevice(pdo);
    sim::settle();
    EXPECT_EQ(s.inFlight, 0);
    EXPECT_EQ(s.failedAtOnce, inFlight);
    // Even the at-once failures must not be reported as inline completions.
    EXPECT_EQ(s.inline_, 0);
    for (auto& x : s.xfers) {
        EXPECT_EQ(x->irp->IoStatus.Status, STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(reinterpret_cast<PURB>(x->urb.data())->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    }
    EXPECT_EQ(s.offBusThread, 0);

    // Without a driver on the stack nothing holds the PDO: it is gone, and
    // the bus no longer runs the device.
    pdo = nullptr;
    const uint64_t produced = device->counters().captureProduced;
    // Two frames with no new capture data show the device is no longer polled.
    sim::advance(16);
    EXPECT_EQ(device->counters().captureProduced, produced);
}

TEST_F(UsbStack, StopTakesTheConfigurationAndEveryPipe)
{
    ASSERT_EQ(drv.bringUp(48000), STATUS_SUCCESS);
    Streams s(drv, 48000);
    // The retry is what checks that pipe handles die with the stop.
    s.retryOnce = true;  // a failed transfer is sent once more
    s.startAll();
    sim::advance(40);
    ASSERT_GT(sim::usb::pendingTransfers(pdo), 0u);

    IO_STACK_LOCATION stop{};
    stop.MinorFunction = IRP_MN_STOP_DEVICE;
    // IRP_MN_STOP_DEVICE sent straight to the PDO must take down the configuration and cancel
    // every queued transfer.
    ASSERT_EQ(sim::pnp::sendPnpRequest(pdo, stop), STATUS_SUCCESS);
    sim::settle();
    // Queued transfers come back cancelled; their resubmissions on the old
    // pipe handles fail at once, and nothing runs on the bus any more.
    EXPECT_EQ(s.inFlight, 0);
    EXPECT_EQ(sim::usb::pendingTransfers(pdo), 0u);
    // One resubmission per transfer, each failing at once on its old pipe handle.
    EXPECT_EQ(s.failedAtOnce, int(s.xfers.size()));
    EXPECT_EQ(device->state().configuration, 0);
    const uint64_t produced = device->counters().captureProduced;
    sim::advance(16);
    EXPECT_EQ(device->counters().captureProduced, produced);

    URB reset{};
    reset.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    reset.UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    // The pipe handle from before the stop, which must now be refused.
    reset.UrbPipeRequest.PipeHandle = drv.pipe(simdev::EP_CAPTURE).PipeHandle;
    EXPECT_FALSE(NT_SUCCESS(drv.send(&reset)));
    EXPECT_EQ(reset.UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
    // The configuration handle is gone too, so switching the alternate setting fails.
    EXPECT_FALSE(NT_SUCCESS(drv.selectInterface(simdev::INTERFACE_CAPTURE, 2))) << "the old configuration handle";

    // The next start selects a configuration again, and streams run.
    ASSERT_EQ(drv.bringUp(48000), STATUS_SUCCESS);
    Streams again(drv, 48000);
    again.start(Kind::Capture, 2);
    sim::advance(24);
    EXPECT_GT(device->counters().captureProduced, produced);
    again.stop();
}

TEST_F(UsbStack, HeldCancelledTransfersComeBackLateOrOnlyWhenReleased)
{
    ASSERT_EQ(drv.bringUp(48000), STATUS_SUCCESS);
    Streams s(drv, 48000);
    s.stopping = true;  // completions retire
    s.start(Kind::Capture, 2);
    // xfers holds two capture transfers at index 0 and 1, then the feedback transfer at index 2.
    s.start(Kind::Feedback, 1);
    // Cancelled capture transfers are held for 40 microframes before they come back.
    sim::usb::holdCancelledTransfers(pdo, simdev::EP_CAPTURE, 40);
    IoCancelIrp(s.xfers[0]->irp);
    // The hold applies only to the capture endpoint, so this cancelled feedback transfer returns
    // at once.
    IoCancelIrp(s.xfers[2]->irp);  // another pipe: back at once
    sim::settle();
    EXPECT_EQ(s.xfers[2]->irp->IoStatus.Status, STATUS_CANCELLED);
    EXPECT_EQ(sim::usb::heldTransfers(pdo), 1u);
    // 38 microframes is still inside the 40-microframe hold, while the uncancelled capture
    // transfer has had time to finish.
    sim::advance(38);
    EXPECT_EQ(s.inFlight, 1) << "the uncancelled transfer finished, the cancelled one is still held";
    // Three more microframes reach 41, past the hold, so the held transfer comes back cancelled.
    sim::advance(3);
    EXPECT_EQ(s.inFlight, 0);
    EXPECT_EQ(s.xfers[0]->irp->IoStatus.Status, STATUS_CANCELLED);
    EXPECT_EQ(reinterpret_cast<PURB>(s.xfers[0]->urb.data())->UrbHeader.Status, USBD_STATUS_CANCELED);

    sim::usb::holdCancelledTransfers(pdo, simdev::EP_CAPTURE, sim::usb::HOLD_FOREVER);
    s.start(Kind::Capture, 1);
    IoCancelIrp(s.xfers[3]->irp);
    // A full second of 8000 microframes shows that a transfer held forever does not return on its
    // own.
    sim::advance(8000);
    EXPECT_EQ(s.inFlight, 1);
    EXPECT_EQ(sim::usb::heldTransfers(pdo), 1u);
    // Setting the hold back to 0 releases the transfer already held.
    sim::usb::holdCancelledTransfers(pdo, simdev::EP_CAPTURE, 0);  // lifted: given back now
    sim::settle();
    EXPECT_EQ(s.inFlight, 0);
    EXPECT_EQ(s.xfers[3]->irp->IoStatus.Status, STATUS_CANCELLED);
    EXPECT_EQ(s.offBusThread, 0);
}

TEST(UsbRemoval, OrderlyRemovalOrUnplugBothLeaveNoBusDevice)
{
    sim::resetMachine();
    constexpr ULONG deviceTag = sim::poolTag("Devi");
    // Baseline of live allocations under the tag; each pass must come back to it.
    const uint64_t before = sim::poolTagStats(deviceTag).outstanding;
    for (bool orderly : {false, true}) {
        SCOPED_TRACE(orderly ? "removal granted, then unplugged" : "unplugged");
        auto device = std::make_shared<AudioDevice>();
        PDEVICE_OBJECT pdo = sim::usb::plugDevice(device);
        ASSERT_NE(pdo, nullptr);
        if (orderly) {
            ASSERT_EQ(sim::pnp::queryRemoveDevice(pdo), STATUS_SUCCESS);
            // Once removal is granted, the stack reports the device state as Unknown, yet the bus
            // still keeps the PDO while the device stays plugged in.
            EXPECT_EQ(sim::pnp::deviceState(pdo), sim::pnp::DeviceState::Unknown);
            EXPECT_EQ(sim::poolTagStats(deviceTag).outstanding, before + 1) << "present: the bus keeps its PDO";
        }
        sim::usb::unplugDevice(pdo);
        sim::settle();
        // Either path frees the PDO once the device is unplugged and settled.
        EXPECT_EQ(sim::poolTagStats(deviceTag).outstanding, before);
    }
    // Reset once more, so later tests do not start on this test's machine state.
    sim::resetMachine();
}

}  // namespace
