// Stream control on the simulated device: rate changes idle and with clients,
// refused clock requests, buffer size and count changes, the stop command
// and the first-enable / last-disable rules, dead streams restarted; and the
// transfer faults: per-packet errors, late transfers, spontaneous cancel, bad
// feedback, completion routines that cannot be attached, removal mid-stream.
#include "EngineRig.h"

#include <usbioctl.h>

#include "DeviceRequests.h"

namespace {

simdev::Faults stalledClock()
{
    simdev::Faults f;
    f.stalledControls.push_back({DEVICE_ENTITY_CLOCK, DEVICE_CS_SAMPLING_FREQUENCY});
    return f;
}

}  // namespace

// --- rate --------------------------------------------------------------------------

struct RateCase {
    const char* name;
    bool clientEnabled;
    bool refused;
    uint32_t publishedRate;  // StatusBlock.sampleRate afterwards
};

class EngineRate : public EngineRig, public ::testing::WithParamInterface<RateCase> {};

TEST_P(EngineRate, ChangesOrKeepsTheRateAsTheDeviceAnswers)
{
    const RateCase& c = GetParam();
    plug();
    ASSERT_EQ(api->initStatus, STATUS_SUCCESS);
    if (c.clientEnabled) api->setChannelEnabled(engine, 0, 0, 0, TRUE);
    if (c.refused) device->setFaults(stalledClock());
    device->clearRecords();
    const int events = api->rateEvents.load();

    EXPECT_EQ(api->setEngineSampleRate(engine, 96000, FALSE), STATUS_SUCCESS);
    sim::advanceMs(20);

    auto clock = classRequestsTo(0x0100, 0x0100);
    ASSERT_FALSE(clock.empty());
    EXPECT_EQ(clock.front().data, (std::vector<uint8_t>{0x00, 0x77, 0x01, 0x00}));  // 96000
    EXPECT_EQ(clock.front().stalled, c.refused);
    EXPECT_GT(api->rateEvents.load(), events);
    EXPECT_EQ(api->status->sampleRate, c.publishedRate);
    EXPECT_EQ(device->state().sampleRate, c.refused ? 48000u : 96000u);
    // Whatever the device said, the streams run again for the engine's rate.
    EXPECT_EQ(engine->running, 1);
    EXPECT_EQ(inFlight(engine->playbackStream), 4);
    EXPECT_EQ(inFlight(engine->captureStream), 10);
    EXPECT_EQ(api->isChannelEnabled(engine, 0, 0, 0) != 0, c.clientEnabled);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineRate,
                         ::testing::Values(RateCase{"Idle", false, false, 96000},
                                           RateCase{"WithClient", true, false, 96000},
                                           RateCase{"IdleRefused", false, true, 48000},
                                           // The stop-and-restart road publishes the rate it asked for.
                                           RateCase{"WithClientRefused", true, true, 96000}),
                         [](const ::testing::TestParamInfo<RateCase>& info) { return info.param.name; });

TEST_F(EngineRig, RateOutsideTheTableOrUnchangedSendsNothing)
{
    plug();
    sim::advanceMs(5);
    device->clearRecords();
    const int events = api->rateEvents.load();
    const StreamRecord* playback = engine->playbackStream;
    for (ULONG rate : {22050u, 0u, 384000u, 48001u}) {
        EXPECT_EQ(api->setEngineSampleRate(engine, rate, TRUE), STATUS_INVALID_PARAMETER) << rate;
    }
    EXPECT_EQ(api->setEngineSampleRate(engine, 48000, FALSE), STATUS_SUCCESS);
    EXPECT_TRUE(device->requests().empty());
    EXPECT_EQ(api->rateEvents.load(), events);
    EXPECT_EQ(engine->playbackStream, playback);  // never stopped
    EXPECT_EQ(api->status->sampleRate, 48000u);
}

// --- buffer size and count ----------------------------------------------------------

TEST_F(EngineRig, BufferSizeChangesWhileRunningAndIsClampedAndSaved)
{
    plug();
    PairRing ring;
    api->registerFifoRing(engine, 0, 0, 0, &ring.header);
    api->setChannelEnabled(engine, 0, 0, 0, TRUE);
    sim::advanceMs(10);

    struct Case {
        ULONG asked, set, packets;
    };
    for (Case c : {Case{128, 128, 16}, Case{10, 32, 8}, Case{5000, 2048, 16}, Case{47, 47, 8}}) {
        api->setBufferFrames(engine, c.asked);
        sim::advanceMs(10);
        EXPECT_EQ(api->status->bufferFrames, c.set) << c.asked;
        EXPECT_EQ(live().bufferFrames, c.set);
        SettingsRecord stored;
        ASSERT_TRUE(storedSettings(&stored));
        EXPECT_EQ(stored.bufferFrames, c.set);
        EXPECT_EQ(engine->packetsPerTransfer, c.packets);
        EXPECT_EQ(engine->running, 1);
        EXPECT_EQ(inFlight(engine->playbackStream), 4);
        EXPECT_NE(api->isChannelEnabled(engine, 0, 0, 0), 0u) << "the client keeps its channel";
    }
}

TEST_F(EngineRig, BufferCountChangedByAnApplyRestartsThePlaybackStream)
{
    plug();
    struct Case {
        uint32_t asked, set;
    };
    for (Case c : {Case{7, 7}, Case{10, 2}, Case{9, 9}}) {
        SettingsRecord r = live();
        r.bufferCount = c.asked;
        api->applyClientRecord(engine, &r, FALSE);
        sim::advanceMs(10);
        EXPECT_EQ(api->status->bufferCount, c.set) << c.asked;
        EXPECT_EQ(live().bufferCount, c.set);
        EXPECT_EQ(inFlight(engine->playbackStream), LONG(c.set));
    }
}

// --- stop and the channel rules ---------------------------------------------------------

TEST_F(EngineRig, StopLeavesStreamsStoppedUntilAFirstChannelIsEnabledAgain)
{
    plug();
    api->setChannelEnabled(engine, 0, 0, 0, TRUE);
    api->stopEngineStreams(engine);
    EXPECT_EQ(engine->running, 0);
    EXPECT_EQ(engine->playbackStream, nullptr);
    EXPECT_EQ(device->state().alternateSetting[simdev::INTERFACE_PLAYBACK], 0);
    EXPECT_EQ(device->state().alternateSetting[simdev::INTERFACE_CAPTURE], 0);

    // Another channel while one is still enabled: no restart.
    api->setChannelEnabled(engine, 0, 0, 1, TRUE);
    EXPECT_EQ(engine->running, 0);
    // Every channel off, then a first one: the streams start.
    api->setChannelEnabled(engine, 0, 0, 0, FALSE);
    api->setChannelEnabled(engine, 0, 0, 1, FALSE);
    EXPECT_EQ(engine->running, 0);
    api->setChannelEnabled(engine, 2, 1, 0, TRUE);
    api->setAsioChannelMasks(engine, 0, 1);
    EXPECT_EQ(engine->running, 1);
    sim::advanceMs(5);
    EXPECT_EQ(inFlight(engine->captureStream), 10);
    // The ASIO slot streams and no wait is pended: every capture transfer
    // (one per millisecond) counts itself missed.
    const ULONG missed = engine->missedNotifications;
    sim::advanceMs(10);
    EXPECT_EQ(engine->missedNotifications - missed, 10u);
    EXPECT_EQ(device->state().alternateSetting[simdev::INTERFACE_PLAYBACK], 2);
}

TEST_F(EngineRig, FirstEnableStartsSecondKeepsLastDisableClearsRoutesAndRuns)
{
    plug();
    api->stopEngineStreams(engine);
    api->setChannelEnabled(engine, 0, 1, 0, TRUE);
    ASSERT_EQ(engine->running, 1);
    const StreamRecord* playback = engine->playbackStream;
    api->setChannelEnabled(engine, 0, 1, 1, TRUE);
    EXPECT_EQ(engine->playbackStream, playback) << "a second enable must not restart";
    sim::advanceMs(20);

    // Leave something in a routed buffer as a route would, then disable the
    // last channel.
    engine->mixer.routed[0][0][0].address[5] = 0x1234500;
    engine->mixer.routedFill[0][0] = 6;
    api->setChannelEnabled(engine, 0, 1, 0, FALSE);
    api->setChannelEnabled(engine, 0, 1, 1, FALSE);
    EXPECT_EQ(engine->running, 1);
    EXPECT_EQ(engine->playbackStream, playback);
    EXPECT_EQ(engine->mixer.routed[0][0][0].address[5], 0);
    EXPECT_EQ(api->anyChannelEnabled(engine), 0u);
}

TEST_F(EngineRig, EnableAfterTransferErrorsRestartsTheDeadStreams)
{
    plug();
    sim::advanceMs(5);
    // The device stops answering capture tokens: each capture transfer
    // retires on its errors until none is left.
    simdev::Faults f;
    f.packetErrors.push_back({simdev::EP_CAPTURE, 0, 1000000, simdev::PacketResult::NoResponse});
    device->setFaults(f);
    sim::advanceMs(30);
    EXPECT_EQ(inFlight(engine->captureStream), 0);
    EXPECT_EQ(engine->captureAlive, 0);
    EXPECT_EQ(inFlight(engine->playbackStream), 4) << "playback is not touched";

    device->setFaults({});
    api->setChannelEnabled(engine, 0, 1, 0, TRUE);
    sim::advanceMs(10);
    EXPECT_EQ(engine->captureAlive, 1);
    EXPECT_EQ(inFlight(engine->captureStream), 10);
    EXPECT_EQ(inFlight(engine->feedbackStream), 10);
    EXPECT_EQ(inFlight(engine->playbackStream), 4);
}

// --- transfer faults ------------------------------------------------------------------

struct DeadEndpoint {
    const char* name;
    uint8_t endpoint;
    simdev::PacketResult result;
    bool playback, capture, feedback;  // which streams keep their transfers
};

class EnginePacketErrors : public EngineRig, public ::testing::WithParamInterface<DeadEndpoint> {};

// An endpoint whose every packet fails retires its stream's transfers (a
// playback or feedback transfer when all its packets failed, a capture
// transfer at its first packet that the device did not answer), leaves the
// other streams running, and the removal that follows is prompt and clean.
TEST_P(EnginePacketErrors, RetireOnlyTheStreamThatFails)
{
    const DeadEndpoint& c = GetParam();
    plug();
    sim::advanceMs(5);
    simdev::Faults f;
    f.packetErrors.push_back({c.endpoint, 0, 0xFFFFFFFFu, c.result});
    device->setFaults(f);
    sim::advanceMs(40);
    EXPECT_EQ(inFlight(engine->playbackStream), c.playback ? 4 : 0);
    EXPECT_EQ(inFlight(engine->captureStream), c.capture ? 10 : 0);
    EXPECT_EQ(inFlight(engine->feedbackStream), c.feedback ? 10 : 0);
    const int64_t before = sim::now();
    unplug();
    EXPECT_LT(sim::now() - before, 200 * 10000) << "deletion waited out its time-outs";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnginePacketErrors,
    ::testing::Values(
        DeadEndpoint{"PlaybackXact", simdev::EP_PLAYBACK, simdev::PacketResult::TransactionError, false, true, true},
        DeadEndpoint{"CaptureXact", simdev::EP_CAPTURE, simdev::PacketResult::TransactionError, true, false, true},
        DeadEndpoint{"CaptureNoResponse", simdev::EP_CAPTURE, simdev::PacketResult::NoResponse, true, false, true},
        DeadEndpoint{"FeedbackNoResponse", simdev::EP_FEEDBACK, simdev::PacketResult::NoResponse, true, true, false}),
    [](const ::testing::TestParamInfo<DeadEndpoint>& info) { return info.param.name; });

TEST_F(EngineRig, LateTransfersResubmitOnPlaybackAndRetireOnCapture)
{
    plug();
    sim::advanceMs(5);
    sim::usb::injectLateTransfers(pdo, simdev::EP_PLAYBACK, 2);
    sim::usb::injectLateTransfers(pdo, simdev::EP_CAPTURE, 1);
    sim::advanceMs(50);
    EXPECT_EQ(inFlight(engine->playbackStream), 4);
    EXPECT_EQ(inFlight(engine->captureStream), 9);
}

namespace {

// Aborts a pipe the way the stack itself may: its queued transfers complete
// cancelled, with the packets the controller never reached marked so.
void abortPipe(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE pipe)
{
    URB urb{};
    urb.UrbPipeRequest.Hdr.Length = sizeof(struct _URB_PIPE_REQUEST);
    urb.UrbPipeRequest.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
    urb.UrbPipeRequest.PipeHandle = pipe;
    KEVENT done;
    IO_STATUS_BLOCK ioStatus{};
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr, 0, TRUE, &done,
                                             &ioStatus);
    ASSERT_NE(irp, nullptr);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &urb;
    if (IoCallDriver(pdo, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
}

}  // namespace

TEST_F(EngineRig, CancelByTheStackIsResubmittedCancelOfThePacketRetires)
{
    plug();
    sim::advanceMs(5);
    abortPipe(pdo, engine->playbackStream->pipe->PipeHandle);
    abortPipe(pdo, engine->captureStream->pipe->PipeHandle);
    sim::advanceMs(20);
    EXPECT_EQ(inFlight(engine->playbackStream), 4);
    EXPECT_EQ(inFlight(engine->captureStream), 10);

    // A packet cancelled by its sender is not resubmitted, stopping or not.
    IoCancelIrp(engine->playbackIrps[3]);
    sim::advanceMs(20);
    EXPECT_EQ(inFlight(engine->playbackStream), 3);
}

TEST_F(EngineRig, DamagedFeedbackKeepsTheLastGoodValue)
{
    plug();
    sim::advanceMs(50);
    const ULONG good = engine->samplesPerMicroframe;
    EXPECT_EQ(good, 6u);
    struct Case {
        simdev::FeedbackFault kind;
        uint32_t value;
    };
    for (Case c : {Case{simdev::FeedbackFault::Fixed, 0xFFFFFFFFu}, Case{simdev::FeedbackFault::Zero, 0},
                   Case{simdev::FeedbackFault::Fixed, 12u << 16}}) {
        simdev::Faults f;
        f.feedback = c.kind;
        f.feedbackValue = c.value;
        device->setFaults(f);
        sim::advanceMs(50);
        EXPECT_EQ(engine->samplesPerMicroframe, good) << c.value;
        EXPECT_EQ(inFlight(engine->playbackStream), 4) << "no packet beyond the endpoint";
    }
    // A value inside the window is taken: 48012 Hz.
    simdev::Faults f;
    f.feedback = simdev::FeedbackFault::Fixed;
    f.feedbackValue = 393316;
    device->setFaults(f);
    sim::advanceMs(20);
    EXPECT_EQ(engine->samplesPerMicroframe, 6u);
    EXPECT_EQ(engine->remainder, 12u);
}

TEST_F(EngineRig, TransfersWhoseCompletionCannotBeAttachedRetire)
{
    plug();
    sim::advanceMs(5);
    // Every resubmission fails to attach its completion routine.
    sim::poolFailTag(sim::poolTag("IoCr"), true);
    sim::advanceMs(30);
    sim::poolFailTag(sim::poolTag("IoCr"), false);
    EXPECT_EQ(inFlight(engine->playbackStream), 0);
    EXPECT_EQ(inFlight(engine->captureStream), 0);
    EXPECT_EQ(inFlight(engine->feedbackStream), 0);
    EXPECT_EQ(engine->playbackAlive, 0);
    // The stop finds every stream retired and does not wait out its time-outs.
    const int64_t before = sim::now();
    api->stopEngineStreams(engine);
    EXPECT_LT(sim::now() - before, 100 * 10000) << "stop waited for transfers that had retired";
    EXPECT_EQ(engine->playbackStream, nullptr);
}

TEST_F(EngineRig, RemovalMidStreamRetiresEveryTransferAndLeavesNoPool)
{
    plug();
    PairRing ring;
    api->registerFifoRing(engine, 0, 0, 0, &ring.header);
    api->setChannelEnabled(engine, 0, 0, 0, TRUE);
    sim::advanceMs(25);
    const int64_t before = sim::now();
    unplug();  // surprise removal, then removal: the engine is deleted
    EXPECT_LT(sim::now() - before, 200 * 10000) << "deletion waited out its time-outs";
    // TearDown checks that no pool of the engine's tags is left.
}
