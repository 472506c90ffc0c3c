// The engine's start on the simulated device: descriptors, configuration,
// streaming alternate settings, clock and mode requests, the transfers in
// flight and the published values; and the ways a start can fail.
#include "EngineRig.h"

#include "DeviceRequests.h"

namespace {

std::vector<uint8_t> configurationBytes()
{
    auto c = simdev::configurationDescriptor();
    return std::vector<uint8_t>(c.begin(), c.end());
}

// Renumbers every streaming interface's alternate setting 2, so the device
// has none.
std::vector<uint8_t> withoutAlternateTwo()
{
    auto c = configurationBytes();
    for (size_t i = 0; i + 1 < c.size() && c[i] != 0; i += c[i]) {
        if (c[i + 1] == 0x04 && c[i + 3] == 2) c[i + 3] = 5;
    }
    return c;
}

}  // namespace

TEST_F(EngineRig, StartConfiguresTheDeviceAndFillsEveryStream)
{
    plug();
    ASSERT_EQ(api->initStatus, STATUS_SUCCESS);
    sim::advanceMs(20);

    simdev::DeviceState state = device->state();
    EXPECT_EQ(state.configuration, 1);
    EXPECT_EQ(state.alternateSetting[simdev::INTERFACE_PLAYBACK], 2);
    EXPECT_EQ(state.alternateSetting[simdev::INTERFACE_CAPTURE], 2);
    EXPECT_EQ(state.sampleRate, 48000u);
    EXPECT_EQ(state.mode, DEVICE_MODE_NORMAL);

    auto clock = classRequestsTo(0x0100, 0x0100);
    ASSERT_FALSE(clock.empty());
    EXPECT_EQ(clock.back().data, (std::vector<uint8_t>{0x80, 0xBB, 0x00, 0x00}));
    auto mode = classRequestsTo(0x2000, 0x0300);
    ASSERT_GE(mode.size(), 3u);
    const size_t n = mode.size();
    EXPECT_EQ(mode[n - 3].data, std::vector<uint8_t>{DEVICE_MODE_UNLOCK_FIRST});
    EXPECT_EQ(mode[n - 2].data, std::vector<uint8_t>{DEVICE_MODE_UNLOCK_SECOND});
    EXPECT_EQ(mode[n - 1].data, std::vector<uint8_t>{DEVICE_MODE_NORMAL});

    EXPECT_EQ(inFlight(engine->feedbackStream), 10);
    EXPECT_EQ(inFlight(engine->captureStream), 10);
    EXPECT_EQ(inFlight(engine->playbackStream), 4);
    EXPECT_EQ(engine->running, 1);
    EXPECT_EQ(api->status->bufferFrames, 256u);
    EXPECT_EQ(api->status->sampleRate, 48000u);
    EXPECT_EQ(api->status->bufferCount, 4u);
    EXPECT_GE(api->rateEvents.load(), 1);
    // The device is being fed: the playback path runs from the first period.
    EXPECT_GT(device->counters().framesReceived, 0u);
    EXPECT_GT(api->walkedFrames.load(), 0u);
}

TEST_F(EngineRig, StartBuildsTheStoredSettingsAndRepairsWhatIsOutOfRange)
{
    SettingsRecord stored = defaults();
    stored.sampleRate = 96000;
    stored.bufferFrames = 4096;  // out of range: 256
    stored.bufferCount = 6;
    storeSettings(stored);
    plug();
    ASSERT_EQ(api->initStatus, STATUS_SUCCESS);
    EXPECT_EQ(device->state().sampleRate, 96000u);
    EXPECT_EQ(api->status->bufferFrames, 256u);
    EXPECT_EQ(api->status->bufferCount, 6u);
    EXPECT_EQ(inFlight(engine->playbackStream), 6);
    // 96 kHz, 256 frames: 16 packets per transfer.
    EXPECT_EQ(engine->packetsPerTransfer, 16u);
}

// A pipe reset the host controller refuses, and what the initialisation
// leaves. It starts the streams twice: once from the settings apply, which
// finds a new buffer count, and once at its end.
struct RefusedReset {
    uint8_t endpoint = 0;  // 0: every reset goes through
    uint32_t count = 0;
    bool running = false;
    LONG feedback = 0, capture = 0, playback = 0;  // transfers in flight; -1: no stream
    size_t resets = 0;                             // resets of the endpoint the port saw
};

struct StartFailure {
    const char* name;
    void (*arrange)(simdev::Faults&);
    NTSTATUS initStatus;
    bool streams;
    RefusedReset refused{};
};

class EngineStartFailure : public EngineRig, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(EngineStartFailure, EndsAsTheDeviceAllows)
{
    const StartFailure& c = GetParam();
    SettingsRecord stored = defaults();
    stored.sampleRate = 88200;
    storeSettings(stored);
    simdev::Faults faults;
    c.arrange(faults);
    device->setFaults(faults);
    if (c.refused.endpoint != 0) sim::usb::refusePipeResets(device, c.refused.endpoint, c.refused.count);
    plug();
    EXPECT_EQ(api->initStatus, c.initStatus);
    if (NT_SUCCESS(c.initStatus)) {
        ASSERT_NE(engine, nullptr);
        sim::advanceMs(10);
        if (c.refused.endpoint == 0) {
            EXPECT_EQ(engine->running != 0, c.streams);
            EXPECT_EQ(engine->playbackStream != nullptr, c.streams);
        } else {
            EXPECT_EQ(engine->running != 0, c.refused.running);
            EXPECT_EQ(inFlight(engine->feedbackStream), c.refused.feedback);
            EXPECT_EQ(inFlight(engine->captureStream), c.refused.capture);
            EXPECT_EQ(inFlight(engine->playbackStream), c.refused.playback);
            size_t resets = 0, refusals = 0;
            for (const auto& r : sim::usb::pipeResets(pdo)) {
                if (r.endpoint != c.refused.endpoint) continue;
                ++resets;
                if (r.status != USBD_STATUS_SUCCESS) ++refusals;
            }
            EXPECT_EQ(resets, c.refused.resets);
            EXPECT_EQ(refusals, std::min<size_t>(resets, c.refused.count));
        }
    } else {
        // A start that failed before the settings were built leaves the
        // stored record as it was.
        SettingsRecord after;
        ASSERT_TRUE(storedSettings(&after));
        EXPECT_EQ(after.sampleRate, 88200u);
        EXPECT_EQ(std::memcmp(&after, &stored, sizeof(after)), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineStartFailure,
    ::testing::Values(StartFailure{"TotalLengthBelowNine",
                                   [](simdev::Faults& f) {
                                       f.configurationOverride = configurationBytes();
                                       f.configurationOverride[2] = 8;
                                       f.configurationOverride[3] = 0;
                                   },
                                   STATUS_DEVICE_DATA_ERROR, false},
                      StartFailure{"WrongTypeOnceThenRetried",
                                   [](simdev::Faults& f) {
                                       f.descriptor.kind = simdev::DescriptorFault::Kind::WrongType;
                                       f.descriptor.type = 2;
                                       f.descriptor.count = 1;
                                   },
                                   STATUS_SUCCESS, true},
                      StartFailure{"ShortTwiceThenRetried",
                                   [](simdev::Faults& f) {
                                       f.descriptor.kind = simdev::DescriptorFault::Kind::Short;
                                       f.descriptor.type = 1;
                                       f.descriptor.count = 2;
                                   },
                                   STATUS_SUCCESS, true},
                      StartFailure{"WrongTypeThreeTimesFails",
                                   [](simdev::Faults& f) {
                                       f.descriptor.kind = simdev::DescriptorFault::Kind::WrongType;
                                       f.descriptor.type = 1;
                                       f.descriptor.count = 3;
                                   },
                                   STATUS_DEVICE_DATA_ERROR, false},
                      StartFailure{"StalledStringDescriptor",
                                   [](simdev::Faults& f) {
                                       f.descriptor.kind = simdev::DescriptorFault::Kind::Stall;
                                       f.descriptor.type = 3;
                                       f.descriptor.count = 100;
                                   },
                                   STATUS_UNSUCCESSFUL, false},
                      StartFailure{"MissingAlternateSetting",
                                   [](simdev::Faults& f) { f.configurationOverride = withoutAlternateTwo(); },
                                   STATUS_SUCCESS, false},
                      // The feedback pipe is reset first: each start frees its record and
                      // tries no other stream.
                      StartFailure{"FeedbackResetRefused",
                                   [](simdev::Faults&) {},
                                   STATUS_SUCCESS,
                                   false,
                                   {simdev::EP_FEEDBACK, sim::usb::REFUSE_ALWAYS, false, -1, -1, -1, 2}},
                      // Capture and playback pipes are reset twice per start, before the
                      // record is allocated and again as their transfers are built: one
                      // refusal is absorbed by the second reset.
                      StartFailure{"CaptureResetRefusedOnce",
                                   [](simdev::Faults&) {},
                                   STATUS_SUCCESS,
                                   true,
                                   {simdev::EP_CAPTURE, 1, true, 10, 10, 4, 4}},
                      StartFailure{"PlaybackResetRefusedOnce",
                                   [](simdev::Faults&) {},
                                   STATUS_SUCCESS,
                                   true,
                                   {simdev::EP_PLAYBACK, 1, true, 10, 10, 4, 4}},
                      // The first start frees the capture record without transfers and ends
                      // there, leaving the feedback stream alone and not running; the second
                      // finds that record, only marks the engine running and creates nothing.
                      StartFailure{"CaptureResetRefused",
                                   [](simdev::Faults&) {},
                                   STATUS_SUCCESS,
                                   false,
                                   {simdev::EP_CAPTURE, sim::usb::REFUSE_ALWAYS, true, 10, -1, -1, 2}},
                      // A playback record is kept even without transfers and the engine
                      // runs; the second start retires it at once (nothing to wait for) and
                      // ends the same way.
                      StartFailure{"PlaybackResetRefused",
                                   [](simdev::Faults&) {},
                                   STATUS_SUCCESS,
                                   true,
                                   {simdev::EP_PLAYBACK, sim::usb::REFUSE_ALWAYS, true, 10, 10, 0, 4}}),
    [](const ::testing::TestParamInfo<StartFailure>& info) { return info.param.name; });

// After a start whose capture or playback pipe reset was refused, the first
// channel enable finds the stream dead, stops what is left and starts all
// three streams once the device lets its pipes be reset again.
class EngineRefusedReset : public EngineRig, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(EngineRefusedReset, FirstEnableRestartsEveryStream)
{
    sim::usb::refusePipeResets(device, GetParam(), sim::usb::REFUSE_ALWAYS);
    plug();
    ASSERT_EQ(api->initStatus, STATUS_SUCCESS);
    ASSERT_FALSE(inFlight(engine->playbackStream) >= 2 && inFlight(engine->captureStream) >= 2);

    sim::usb::refusePipeResets(device, GetParam(), 0);
    api->setChannelEnabled(engine, 0, 0, 0, TRUE);
    sim::advanceMs(10);
    EXPECT_EQ(engine->running, 1);
    EXPECT_EQ(inFlight(engine->feedbackStream), 10);
    EXPECT_EQ(inFlight(engine->captureStream), 10);
    EXPECT_EQ(inFlight(engine->playbackStream), 4);
    EXPECT_NE(api->isChannelEnabled(engine, 0, 0, 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Endpoints, EngineRefusedReset, ::testing::Values(simdev::EP_CAPTURE, simdev::EP_PLAYBACK),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                             return info.param == simdev::EP_CAPTURE ? "Capture" : "Playback";
                         });

TEST_F(EngineRig, StoredDeviceInputRouteIsServedFromTheFirstCapture)
{
    // Device input 1 routed to the WaveRT client's input channel 5, which
    // takes its routed buffer: the capture completions use the routed
    // buffers from the first transfer of the first start.
    SettingsRecord stored = defaults();
    stored.routing[3][0].active = 1;
    stored.routing[3][0].targetSlot = 0;
    stored.routing[3][0].targetChannel = 4;
    stored.routing[0][4].linked = 1;
    storeSettings(stored);
    device->setInputSource(simdev::InputSource::ramp());
    plug();
    ASSERT_EQ(api->initStatus, STATUS_SUCCESS);

    // The order itself: the routed buffers were allocated before any stream
    // the start left running (a capture transfer may complete at once).
    uint64_t routed = 0, firstStream = UINT64_MAX;
    const void* streams[] = {engine->feedbackStream, engine->captureStream, engine->playbackStream};
    for (const sim::PoolAllocation& a : sim::poolOutstanding()) {
        if (a.address == engine->mixer.routedAllocation) routed = a.sequence;
        for (const void* s : streams) {
            if (s != nullptr && a.address == s) firstStream = std::min(firstStream, a.sequence);
        }
    }
    ASSERT_NE(routed, 0u);
    ASSERT_NE(firstStream, UINT64_MAX);
    EXPECT_LT(routed, firstStream);

    PairRing ring;
    ASSERT_EQ(api->registerFifoRing(engine, 0, 1, 4, &ring.header), STATUS_SUCCESS);
    api->setChannelEnabled(engine, 0, 1, 4, TRUE);
    sim::advanceMs(100);
    // Frames arrive in ring position 4 mod 2 = 0 of the pair: a block of
    // silence (the route is one block behind the device input), then
    // consecutive ramp values, left-justified.
    uint32_t readable = ringReadable(&ring.header);
    ASSERT_GT(readable, 1024u);
    uint32_t rd = ring.header.readIndex & ring.header.smallMask;
    auto at = [&](uint32_t i) { return ring.data[size_t((rd + i) & ring.header.smallMask) * 2]; };
    uint32_t i = 0;
    while (i < readable && at(i) == 0) ++i;
    EXPECT_EQ(i, engine->bufferFrames);
    const uint32_t first = at(i) >> 8;
    for (uint32_t k = 0; i + k < readable; ++k) {
        ASSERT_EQ(at(i + k), ((first + k) & 0xFFFFFF) << 8) << "frame " << i + k;
    }
}

TEST_F(EngineRig, FeatureUnitRequestsCarryTheDevicesOwnValues)
{
    plug();
    device->clearRecords();
    SettingsRecord r = live();
    r.outputVolume[0] = -1536;  // -6 dB
    r.inputMute[1] = 7;
    api->applyClientRecord(engine, &r, FALSE);

    auto volume = classRequestsTo(0x0201, 0x0300);
    ASSERT_EQ(volume.size(), 1u);
    EXPECT_EQ(volume[0].data, (std::vector<uint8_t>{0x00, 0xFA}));
    auto mute = classRequestsTo(0x0102, 0x0600);
    ASSERT_EQ(mute.size(), 1u);
    EXPECT_EQ(mute[0].data, std::vector<uint8_t>{1});
    EXPECT_EQ(device->state().volume[0][0], -1536);
    EXPECT_EQ(device->state().mute[1][1], 1);
}

TEST_F(EngineRig, InterfacesAreSelectedByTheNumbersTheyHave)
{
    // Interface 2 renumbered 3: the configuration has interfaces 0, 1 and 3.
    auto c = simdev::configurationDescriptor();
    std::vector<uint8_t> bytes(c.begin(), c.end());
    for (size_t i = 0; i + 2 < bytes.size() && bytes[i] != 0; i += bytes[i]) {
        if (bytes[i + 1] == 0x04 && bytes[i + 2] == 2) bytes[i + 2] = 3;
    }
    simdev::Faults f;
    f.configurationOverride = bytes;
    device->setFaults(f);
    plug();
    ASSERT_EQ(api->initStatus, STATUS_SUCCESS);
    ASSERT_EQ(engine->interfaceCount, 3u);
    EXPECT_EQ(engine->interfaces[0]->InterfaceNumber, 0);
    EXPECT_EQ(engine->interfaces[1]->InterfaceNumber, 1);
    EXPECT_EQ(engine->interfaces[2]->InterfaceNumber, 3);
    // Interface 1 reached its streaming setting; interface 2 does not exist,
    // so there is no capture pipe and the streams run without capture.
    EXPECT_EQ(device->state().alternateSetting[simdev::INTERFACE_PLAYBACK], 2);
    EXPECT_EQ(engine->captureStream, nullptr);
    EXPECT_NE(engine->playbackStream, nullptr);
}

// A configuration whose interface information cannot be kept (an allocation
// fails part-way) leaves no handle behind: a later start never selects
// interfaces of a configuration the engine has no record of.
TEST_F(EngineRig, FailedInterfaceCopyLeavesNoConfiguration)
{
    plug();
    ASSERT_NE(engine, nullptr);
    api->stopEngineStreams(engine);
    bool sawFailure = false;
    for (uint64_t n = 1; n <= 12; ++n) {
        sim::poolFailNthAllocation(n);
        const NTSTATUS status = api->selectConfiguration(engine);
        sim::poolClearFailures();
        SCOPED_TRACE(testing::Message() << "allocation " << n << " failed, status " << std::hex << status);
        if (NT_SUCCESS(status)) {
            EXPECT_NE(engine->configurationHandle, nullptr);
            continue;
        }
        sawFailure = true;
        if (engine->configurationHandle != nullptr) {
            // A handle only with every interface copy behind it.
            ASSERT_NE(engine->interfaces, nullptr);
            ASSERT_GT(engine->interfaceCount, 0u);
            for (ULONG i = 0; i < engine->interfaceCount; ++i) EXPECT_NE(engine->interfaces[i], nullptr);
        }
    }
    EXPECT_TRUE(sawFailure);
    EXPECT_EQ(api->selectConfiguration(engine), STATUS_SUCCESS);
}
