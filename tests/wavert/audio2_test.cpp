// Audio end to end through both drivers, the control driver's mixer settings
// at work: speaker 3 mixed into outputs 1/2, microphones 2 and 3 on the
// loopback inputs and on a routed device input, the panel's rate change with
// the format-change events it raises, and a link change under running
// streams.
#include "WaveFilterRig.h"

#include "../cntrldrv/ControlClient.h"
#include "SettingsRecord.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace kolvivu::wavert::test {
namespace {

// The device's 24-bit sample of a ring sample.
int32_t deviceSample(uint32_t ringSample) { return int32_t(ringSample) >> 8; }

// Ring samples of ramp frame k: each 16-bit sample in the upper half.
uint32_t rampLeft(uint64_t k) { return (sim::audio::rampFrame(k) & 0xFFFF) << 16; }
uint32_t rampRight(uint64_t k) { return sim::audio::rampFrame(k) & 0xFFFF0000u; }

// The ramp frame a device output frame carries (its left sample's counter).
uint64_t rampIndexOf(int32_t left) { return uint64_t(uint32_t(left) << 8 >> 16) & 0x7FFF; }

// After the leading silence of device output pair (first, first + 1): the
// frames that continue the ramp from the first one played, whatever frame
// that is.
struct RampRun {
    size_t start = 0;
    size_t matched = 0;
};

RampRun rampAt(const std::vector<int32_t>& out, size_t first)
{
    const size_t frames = out.size() / 4;
    RampRun run;
    while (run.start < frames && out[4 * run.start + first] == 0 && out[4 * run.start + first + 1] == 0) ++run.start;
    if (run.start == frames) return run;
    const uint64_t k0 = rampIndexOf(out[4 * run.start + first]);
    for (size_t f = run.start; f < frames; ++f) {
        const uint64_t k = k0 + (f - run.start);
        if (out[4 * f + first] != deviceSample(rampLeft(k)) || out[4 * f + first + 1] != deviceSample(rampRight(k))) {
            break;
        }
        ++run.matched;
    }
    return run;
}

// Every non-silent frame of output pair (first, first + 1) is a ramp frame
// and none repeats the one before it; the number of such frames.
size_t rampFramesOnly(const std::vector<int32_t>& out, size_t first)
{
    const size_t frames = out.size() / 4;
    int64_t last = -1;
    size_t ramp = 0;
    for (size_t f = 0; f < frames; ++f) {
        const int32_t left = out[4 * f + first];
        const int32_t right = out[4 * f + first + 1];
        if (left == 0 && right == 0) continue;
        const uint64_t k = rampIndexOf(left);
        if (left != deviceSample(rampLeft(k)) || right != deviceSample(rampRight(k)) || int64_t(k) == last) {
            ADD_FAILURE() << "foreign or repeated frame " << f << " on pair " << first;
            return ramp;
        }
        last = int64_t(k);
        ++ramp;
    }
    return ramp;
}

// Captured 32-bit stereo frames.
uint32_t capturedSample(const std::vector<uint8_t>& bytes, size_t frame, int channel)
{
    uint32_t v;
    std::memcpy(&v, bytes.data() + 8 * frame + 4 * channel, 4);
    return v;
}

// The device input ramp in captured frames: each non-silent frame holds the
// counter (left) and its complement (right), and every counter is above the
// one before it (consecutive within a run of non-silent frames). Returns the
// number of counter frames.
size_t inputRampOnly(const std::vector<uint8_t>& bytes)
{
    const size_t frames = bytes.size() / 8;
    int64_t last = -1;
    bool inRun = false;
    size_t ramp = 0;
    for (size_t f = 0; f < frames; ++f) {
        const uint32_t left = capturedSample(bytes, f, 0);
        const uint32_t right = capturedSample(bytes, f, 1);
        if (left == 0 && right == 0) {
            inRun = false;
            continue;
        }
        const uint32_t counter = left >> 8;
        const bool ok = (left & 0xFF) == 0 && right == ((~counter & 0xFFFFFF) << 8) &&
                        (inRun ? int64_t(counter) == last + 1 : int64_t(counter) > last);
        if (!ok) {
            ADD_FAILURE() << "foreign or stale frame " << f << ": " << std::hex << left << " " << right << " after "
                          << last;
            return ramp;
        }
        last = counter;
        inRun = true;
        ++ramp;
    }
    return ramp;
}

class Audio2 : public WaveFilterTest {
protected:
    void SetUp() override
    {
        WaveFilterTest::SetUp();
        if (HasFatalFailure()) return;
        host->device().setRecordOutput(true);
        auto paths = kolvivu::test::controlInterfacePaths();
        ASSERT_EQ(paths.size(), 1u);
        ASSERT_TRUE(panel.open(paths[0]));
    }

    SettingsRecord settings()
    {
        SettingsRecord record{};
        ControlMessage get = kolvivu::test::message(CONTROL_GROUP_PANEL, PANEL_GET_SETTINGS);
        get.settingsAddress = toWireAddress(&record);
        EXPECT_TRUE(panel.send(get).ok);
        return record;
    }

    void apply(SettingsRecord record)
    {
        ControlMessage set = kolvivu::test::message(CONTROL_GROUP_PANEL, PANEL_SET_SETTINGS);
        set.settingsAddress = toWireAddress(&record);
        ASSERT_TRUE(panel.send(set).ok);
    }

    // Device inputs 1/2 routed to the WaveRT slot's input channels 5/6,
    // which take the routed buffers (linked) or not.
    static void routeInputsToFiveSix(SettingsRecord& r, bool linked)
    {
        for (uint32_t k = 0; k < 2; ++k) {
            r.routing[3][k].active = 1;
            r.routing[3][k].targetSlot = CLIENT_SLOT_WAVERT;
            r.routing[3][k].targetChannel = 4 + k;
            r.routing[CLIENT_SLOT_WAVERT][4 + k].linked = linked ? 1 : 0;
        }
    }

    static sim::audio::StreamConfig timed()
    {
        sim::audio::StreamConfig config;
        config.mode = sim::audio::Mode::Timer;
        return config;
    }

    kolvivu::test::ControlClient panel;
};

// Speaker 3 (timer mode) writes the WaveRT slot's channels 5/6, which reach
// the device only mixed into outputs 1/2.
TEST_F(Audio2, SpeakerThreeMixedIntoOutputsOneTwo)
{
    SettingsRecord r = settings();
    r.mixVirtual34 = 1;
    apply(r);
    auto speaker = open("WaveSpeaker3", timed());
    ASSERT_NE(speaker, nullptr);
    run(3000);
    const std::vector<int32_t> out = host->device().outputSamples();
    const size_t frames = out.size() / 4;
    ASSERT_GT(frames, size_t(2 * deviceRate()));
    const RampRun played = rampAt(out, 0);
    EXPECT_LT(played.start, size_t(deviceRate()) / 5);
    EXPECT_GE(played.start + played.matched + deviceRate() / 100, frames);
    EXPECT_EQ(rampAt(out, 2).start, frames) << "outputs 3/4 stay silent";
    EXPECT_EQ(speaker->counters().glitches, 0u);
}

// Microphone 2 holds device inputs 3/4, which the device makes from outputs
// 3/4 (speaker 2's ramp); microphone 3 holds device inputs 1/2 (a counter
// and its complement) routed to the WaveRT slot's channels 5/6.
TEST_F(Audio2, MicrophonesTwoAndThreeHoldTheLoopbackAndTheRoutedInput)
{
    host->device().setInputSource(simdev::InputSource::ramp());
    SettingsRecord r = settings();
    routeInputsToFiveSix(r, true);
    apply(r);
    auto speaker = open("WaveSpeaker2", timed());
    auto mic2 = open("WaveMic2", timed());
    auto mic3 = open("WaveMic3", timed());
    ASSERT_NE(speaker, nullptr);
    ASSERT_NE(mic2, nullptr);
    ASSERT_NE(mic3, nullptr);
    run(2000);

    const std::vector<uint8_t> loop = mic2->captured();
    const size_t frames = loop.size() / 8;
    ASSERT_GT(frames, size_t(deviceRate()));
    size_t f = 0;
    while (f < frames && capturedSample(loop, f, 0) == 0 && capturedSample(loop, f, 1) == 0) ++f;
    ASSERT_LT(f, size_t(deviceRate()) / 2);
    const uint64_t k0 = rampIndexOf(deviceSample(capturedSample(loop, f, 0)));
    for (size_t g = f; g < frames; ++g) {
        const uint64_t k = k0 + (g - f);
        ASSERT_EQ(capturedSample(loop, g, 0), rampLeft(k)) << "frame " << g;
        ASSERT_EQ(capturedSample(loop, g, 1), rampRight(k)) << "frame " << g;
    }

    const std::vector<uint8_t> routed = mic3->captured();
    EXPECT_GT(inputRampOnly(routed), size_t(deviceRate()));
    // One run: the route never dropped a block.
    size_t first = 0;
    while (first < routed.size() / 8 && capturedSample(routed, first, 0) == 0) ++first;
    EXPECT_EQ(first + inputRampOnly(std::vector<uint8_t>(routed.begin() + 8 * first, routed.end())), routed.size() / 8);
    EXPECT_EQ(mic2->counters().glitches, 0u);
    EXPECT_EQ(mic3->counters().glitches, 0u);
}

// An auto-reset event enabled as the format-change event of a filter pin.
struct FormatChangeWatch {
    HANDLE event = nullptr;
    KSEVENTDATA data{};
};

// Signalled exactly once since the last look.
bool signalledOnce(HANDLE event)
{
    return WaitForSingleObject(event, 0) == WAIT_OBJECT_0 && WaitForSingleObject(event, 0) == (DWORD)WAIT_TIMEOUT;
}

// The panel's rate change (announcement, settings, confirmation) while an
// event-mode and a timer-mode speaker play: each announcement signals every
// subscribed filter pin once, the old rate's format is refused afterwards,
// and the engine reopens its pins at the new rate and plays bit-exact again.
TEST_F(Audio2, RateChangeSignalsEachPinOnceRefusesTheOldFormatAndPlaysOnAtTheNewRate)
{
    const uint32_t old = settings().sampleRate;
    const uint32_t rate = old == 96000 ? 48000 : 96000;
    auto event = open("WaveSpeaker1");
    auto timer = open("WaveSpeaker2", timed());
    ASSERT_NE(event, nullptr);
    ASSERT_NE(timer, nullptr);
    run(300);

    const std::pair<const char*, ULONG> pins[] = {{"WaveSpeaker1", 0}, {"WaveSpeaker3", 0}, {"WaveMic1", 1}};
    std::vector<FormatChangeWatch> watches(std::size(pins));
    for (size_t i = 0; i < watches.size(); ++i) {
        watches[i].event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        watches[i].data.NotificationType = KSEVENTF_EVENT_HANDLE;
        watches[i].data.EventHandle.Event = watches[i].event;
        KSE_PIN e{};
        e.Event.Set = KSEVENTSETID_PinCapsChange;
        e.Event.Id = KSEVENT_PINCAPS_FORMATCHANGE;
        e.Event.Flags = KSEVENT_TYPE_ENABLE;
        e.PinId = pins[i].second;
        DWORD bytes = 0;
        ASSERT_TRUE(DeviceIoControl(filter(pins[i].first), IOCTL_KS_ENABLE_EVENT, &e, sizeof e, &watches[i].data,
                                    sizeof watches[i].data, &bytes, nullptr))
            << pins[i].first;
    }
    HANDLE announcement = openPrivate();
    ASSERT_NE(announcement, INVALID_HANDLE_VALUE);
    auto announce = [&](uint32_t command, uint32_t newRate, uint32_t oldRate) {
        ControlMessage m{};
        m.group = CONTROL_GROUP_DEVICE;
        m.command = command;
        m.newRate = newRate;
        m.oldRate = oldRate;
        DWORD returned = 0;
        EXPECT_TRUE(DeviceIoControl(announcement, IOCTL_CONTROL_NOTIFY, &m, sizeof m, nullptr, 0, &returned, nullptr));
    };

    announce(DEVICE_RATE_CHANGE_BEGIN, rate, old);
    for (size_t i = 0; i < watches.size(); ++i)
        EXPECT_TRUE(signalledOnce(watches[i].event)) << "begin " << pins[i].first;
    SettingsRecord r = settings();
    r.sampleRate = rate;
    apply(r);
    for (const FormatChangeWatch& w : watches) WaitForSingleObject(w.event, 0);
    announce(DEVICE_RATE_CHANGE_END, rate, 0);
    for (size_t i = 0; i < watches.size(); ++i) EXPECT_TRUE(signalledOnce(watches[i].event)) << "end " << pins[i].first;
    run(300);

    EXPECT_EQ(createPin("WaveSpeaker3", 0, bytesOfFormat(deviceFormat(old, false))), STATUS_NO_MATCH);
    EXPECT_EQ(createPin("WaveMic1", 1, bytesOfFormat(deviceFormat(old, true))), STATUS_NO_MATCH);
    HANDLE pin = nullptr;
    EXPECT_EQ(createPin("WaveSpeaker3", 0, bytesOfFormat(deviceFormat(rate, false)), &pin), STATUS_SUCCESS);
    if (pin != nullptr) closePin(pin);

    EXPECT_GE(event->counters().formatChanges, 1u);
    EXPECT_GE(timer->counters().formatChanges, 1u);
    EXPECT_EQ(event->format().WaveFormatEx.nSamplesPerSec, rate);
    EXPECT_EQ(timer->format().WaveFormatEx.nSamplesPerSec, rate);
    host->device().clearRecords();
    run(2000);
    const std::vector<int32_t> out = host->device().outputSamples();
    const size_t frames = out.size() / 4;
    ASSERT_GT(frames, size_t(rate));
    for (size_t pair : {0u, 2u}) {
        const RampRun played = rampAt(out, pair);
        EXPECT_LT(played.start, size_t(rate) / 5) << "pair " << pair;
        EXPECT_GE(played.start + played.matched + rate / 100, frames) << "pair " << pair;
    }

    for (size_t i = 0; i < watches.size(); ++i) {
        DWORD bytes = 0;
        EXPECT_TRUE(DeviceIoControl(filter(pins[i].first), IOCTL_KS_DISABLE_EVENT, &watches[i].data,
                                    sizeof watches[i].data, nullptr, 0, &bytes, nullptr));
        CloseHandle(watches[i].event);
    }
    CloseHandle(announcement);
}

// The engine's tone source through the real driver: the tone's 16-bit
// samples reach outputs 1/2 in the upper bits, frame for frame.
TEST_F(Audio2, ToneSourceArrivesSampleForSample)
{
    sim::audio::StreamConfig config;
    config.toneHz = 997.0;
    auto tone = open("WaveSpeaker1", config);
    ASSERT_NE(tone, nullptr);
    run(1000);
    const uint32_t rate = deviceRate();
    const std::vector<int32_t> out = host->device().outputSamples();
    const size_t frames = out.size() / 4;
    // Source frame 0 is silent (the sine starts at 0): the first sound is frame 1.
    size_t f = 0;
    while (f < frames && out[4 * f] == 0 && out[4 * f + 1] == 0) ++f;
    ASSERT_LT(f, size_t(rate) / 5);
    const size_t start = f - 1;
    size_t matched = 0;
    for (; f < frames; ++f, ++matched) {
        const double phase = 2.0 * M_PI * config.toneHz * double(f - start) / rate;
        const auto sample = (int16_t)std::lround(16384.0 * std::sin(phase));
        if (out[4 * f] != sample * 256 || out[4 * f + 1] != sample * 256) break;
    }
    EXPECT_GE(f + rate / 100, frames) << "tone broke off at frame " << f;
    EXPECT_GT(matched, size_t(rate) / 2);
    EXPECT_EQ(tone->counters().glitches, 0u);
}

// Timer mode at every engine period: the position can pass what the engine
// wrote ahead of it. Every time the engine counts that (a lapping glitch),
// the device output leaves the ramp once (a run of silence or of stale
// frames, after which the ramp goes on where it left off), and it leaves it
// nowhere else; at long periods nothing starves.
class TimerLapping : public Audio2, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(TimerLapping, EngineCountsEachBreakOfTheRampAsOneGlitch)
{
    sim::audio::StreamConfig config = timed();
    config.periodMs = GetParam();
    auto speaker = open("WaveSpeaker2", config);
    ASSERT_NE(speaker, nullptr);
    run(1000);
    const sim::audio::StreamCounters counters = speaker->counters();
    const std::vector<int32_t> out = host->device().outputSamples();
    const size_t frames = out.size() / 4;
    size_t f = 0;
    while (f < frames && out[4 * f + 2] == 0 && out[4 * f + 3] == 0) ++f;
    ASSERT_LT(f, frames);
    size_t breaks = 0;
    int64_t next = -1;  // the ramp frame that continues the source
    bool away = false;
    for (; f < frames; ++f) {
        const bool silent = out[4 * f + 2] == 0 && out[4 * f + 3] == 0;
        const int64_t k = silent ? -1 : int64_t(rampIndexOf(out[4 * f + 2]));
        if (!silent) {
            ASSERT_EQ(out[4 * f + 3], deviceSample(rampRight(uint64_t(k)))) << "foreign frame " << f;
        }
        if (!silent && (next < 0 || k == next)) {
            next = (k + 1) & 0x7FFF;
            away = false;
        } else if (!away) {
            ++breaks;
            away = true;
        }
    }
    EXPECT_EQ(counters.overtaken, breaks);
    EXPECT_EQ(counters.glitches, breaks);
}

INSTANTIATE_TEST_SUITE_P(Periods, TimerLapping, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 8u, 10u, 15u, 20u),
                         [](const auto& info) { return std::to_string(info.param) + "ms"; });

// Device inputs 1/2 routed and linked to the WaveRT slot's channels 5/6 while
// speakers in event and timer mode and microphones 1 and 3 in timer mode run;
// then the panel changes the link (a list of link states, one per step).
// The control driver zero-fills the input ring's free room without touching
// the stream's indices, so microphone 3 holds the routed input or silence,
// never a stale or foreign frame, and the other streams go on undisturbed.
class Audio2Link : public Audio2 {
protected:
    void runLinkSteps(const std::vector<bool>& steps)
    {
        host->device().setInputSource(simdev::InputSource::ramp());
        SettingsRecord r = settings();
        routeInputsToFiveSix(r, true);
        apply(r);
        auto event = open("WaveSpeaker1");
        auto timer = open("WaveSpeaker2", timed());
        auto mic1 = open("WaveMic1", timed());
        auto mic3 = open("WaveMic3", timed());
        ASSERT_NE(event, nullptr);
        ASSERT_NE(timer, nullptr);
        ASSERT_NE(mic1, nullptr);
        ASSERT_NE(mic3, nullptr);
        run(300);
        for (bool linked : steps) {
            routeInputsToFiveSix(r, linked);
            apply(r);
            run(250);
        }

        const std::vector<int32_t> out = host->device().outputSamples();
        EXPECT_GT(rampFramesOnly(out, 0), size_t(deviceRate()) / 3);
        EXPECT_GT(rampFramesOnly(out, 2), size_t(deviceRate()) / 3);
        const std::vector<uint8_t> one = mic1->captured();
        size_t first = 0;
        while (first < one.size() / 8 && capturedSample(one, first, 0) == 0 && capturedSample(one, first, 1) == 0) {
            ++first;
        }
        EXPECT_EQ(first + inputRampOnly(std::vector<uint8_t>(one.begin() + 8 * first, one.end())), one.size() / 8)
            << "microphone 1 broke off";
        const std::vector<uint8_t> three = mic3->captured();
        EXPECT_GT(inputRampOnly(three), size_t(deviceRate()) / 5);
        if (!steps.empty()) {
            // The last 100 ms: silence after the link went, the counter
            // (checked above) after it came back.
            const size_t frames = three.size() / 8;
            for (size_t f = frames - std::min<size_t>(frames, deviceRate() / 10); f < frames; ++f) {
                const bool silent = (capturedSample(three, f, 0) | capturedSample(three, f, 1)) == 0;
                ASSERT_EQ(silent, !steps.back()) << "frame " << f;
            }
        }
        EXPECT_EQ(event->counters().glitches, 0u);
        EXPECT_EQ(timer->counters().glitches, 0u);
        EXPECT_EQ(mic1->counters().glitches, 0u);
    }
};

TEST_F(Audio2Link, ClearingTheLinkUnderRunningStreamsLeavesNothingForeignOrStale) { runLinkSteps({false}); }

// Linking again after the link was cleared: what the device-input routes
// summed into the routed queue while nothing took it is gone, and the routed
// input comes back as the counter, after silence.
TEST_F(Audio2Link, LinkingAgainBringsBackTheRoutedInput) { runLinkSteps({false, true}); }

// Device inputs 3/4 (the loopback of speaker 2's ramp on outputs 3/4)
// routed to the WaveRT slot's input channels 1/2, which take them (linked)
// while microphone 1 records; then the panel removes the routes and the
// link. Microphone 1 holds the looped-back ramp, then at once device inputs
// 1/2 (the counter and its complement): no silence between the two, nothing
// repeated, nothing foreign.
TEST_F(Audio2, RemovingALinkUnderRunningStreamsGoesOnWithTheDeviceInputWithoutSilence)
{
    host->device().setInputSource(simdev::InputSource::ramp());
    SettingsRecord r = settings();
    for (uint32_t k = 0; k < 2; ++k) {
        r.routing[3][2 + k].active = 1;
        r.routing[3][2 + k].targetSlot = CLIENT_SLOT_WAVERT;
        r.routing[3][2 + k].targetChannel = k;
        r.routing[CLIENT_SLOT_WAVERT][k].linked = 1;
    }
    apply(r);
    auto speaker = open("WaveSpeaker2", timed());
    auto mic1 = open("WaveMic1", timed());
    ASSERT_NE(speaker, nullptr);
    ASSERT_NE(mic1, nullptr);
    run(400);
    for (uint32_t k = 0; k < 2; ++k) {
        r.routing[3][2 + k].active = 0;
        r.routing[CLIENT_SLOT_WAVERT][k].linked = 0;
    }
    apply(r);
    run(300);

    const std::vector<uint8_t> bytes = mic1->captured();
    const size_t frames = bytes.size() / 8;
    size_t f = 0;
    while (f < frames && capturedSample(bytes, f, 0) == 0 && capturedSample(bytes, f, 1) == 0) ++f;
    ASSERT_LT(f, frames);
    // The looped-back ramp, frame after frame.
    const uint64_t k0 = rampIndexOf(deviceSample(capturedSample(bytes, f, 0)));
    size_t routed = 0;
    for (; f < frames; ++f, ++routed) {
        const uint64_t k = k0 + routed;
        if (capturedSample(bytes, f, 0) != rampLeft(k) || capturedSample(bytes, f, 1) != rampRight(k)) break;
    }
    EXPECT_GT(routed, size_t(deviceRate()) / 5);
    // Then the device input's counter, from the very next frame to the end.
    ASSERT_LT(f, frames);
    const uint32_t c0 = capturedSample(bytes, f, 0) >> 8;
    size_t direct = 0;
    for (; f < frames; ++f, ++direct) {
        const uint32_t counter = (c0 + uint32_t(direct)) & 0xFFFFFF;
        if (capturedSample(bytes, f, 0) != counter << 8 || capturedSample(bytes, f, 1) != (~counter & 0xFFFFFF) << 8)
            break;
    }
    EXPECT_EQ(f, frames) << "after " << routed << " routed frames and " << direct
                         << " device-input frames: " << std::hex << capturedSample(bytes, f, 0) << " "
                         << capturedSample(bytes, f, 1);
    EXPECT_GT(direct, size_t(deviceRate()) / 5);
    EXPECT_EQ(mic1->counters().glitches, 0u);
    EXPECT_EQ(speaker->counters().glitches, 0u);
}

// On the real-time clock the streams' and the panel's requests meet the
// completions: speaker 1 (event mode) pauses and runs over and over while
// the panel removes and restores the routes (and with them the link) of
// device inputs 3/4 (the loopback of speaker 2's ramp) to microphone 1's
// channels 1/2. The hold of a restarted output and the zeroing of an input
// ring's free room touch the rings only as their one-writer, one-reader rule
// allows (ThreadSanitizer checks the build that runs it), and every sample
// played or recorded is silence or its source's.
TEST_F(Audio2, RestartsAndLinkChangesOnTheRealTimeClockPlayAndRecordOnlySourceSamples)
{
    host->device().setInputSource(simdev::InputSource::ramp());
    SettingsRecord r = settings();
    for (uint32_t k = 0; k < 2; ++k) {
        r.routing[3][2 + k].targetSlot = CLIENT_SLOT_WAVERT;
        r.routing[3][2 + k].targetChannel = k;
    }
    auto event = open("WaveSpeaker1");
    auto speaker = open("WaveSpeaker2", timed());
    auto mic1 = open("WaveMic1", timed());
    ASSERT_NE(event, nullptr);
    ASSERT_NE(speaker, nullptr);
    ASSERT_NE(mic1, nullptr);

    sim::setClockMode(sim::ClockMode::RealTime);
    std::atomic<bool> done{false};
    std::thread restarts([&] {
        while (!done.load()) {
            EXPECT_TRUE(event->pause());
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            EXPECT_TRUE(event->run());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
        for (uint32_t k = 0; k < 2; ++k) {
            r.routing[3][2 + k].active = (i & 1) == 0 ? 1 : 0;
            r.routing[CLIENT_SLOT_WAVERT][k].linked = (i & 1) == 0 ? 1 : 0;
        }
        apply(r);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    done = true;
    restarts.join();
    sim::setClockMode(sim::ClockMode::Stepped);
    sim::settle();

    // A channel pair is started and stopped one channel after the other,
    // and a link change resets its targets one after the other: a pass in
    // between may carry one channel of a frame and silence in the other.
    // Each sample is silence or the source's, and a frame's two samples
    // are one source frame where both are there.
    const std::vector<int32_t> out = host->device().outputSamples();
    size_t played = 0;
    for (size_t f = 0; f < out.size() / 4; ++f) {
        const int32_t left = out[4 * f];
        const int32_t right = out[4 * f + 1];
        const uint64_t k = rampIndexOf(left != 0 ? left : right);
        const bool ok =
            (left == 0 || left == deviceSample(rampLeft(k))) && (right == 0 || right == deviceSample(rampRight(k)));
        ASSERT_TRUE(ok) << "output frame " << f << ": " << std::hex << left << " " << right;
        played += left != 0 && right != 0;
    }
    EXPECT_GT(played, 0u);
    const std::vector<uint8_t> bytes = mic1->captured();
    size_t looped = 0;
    size_t counted = 0;
    for (size_t f = 0; f < bytes.size() / 8; ++f) {
        const uint32_t left = capturedSample(bytes, f, 0);
        const uint32_t right = capturedSample(bytes, f, 1);
        const uint64_t k = left != 0 ? left >> 16 : (right >> 16) & 0x7FFF;
        const uint32_t counter = left != 0 ? left >> 8 : ~(right >> 8) & 0xFFFFFF;
        const bool isLoop = (left == 0 || left == rampLeft(k)) && (right == 0 || right == rampRight(k));
        const bool isCounter =
            (left == 0 || left == counter << 8) && (right == 0 || right == (~counter & 0xFFFFFF) << 8);
        ASSERT_TRUE(isLoop || isCounter) << "recorded frame " << f << ": " << std::hex << left << " " << right;
        looped += isLoop && left != 0 && right != 0;
        counted += !isLoop && left != 0 && right != 0;
    }
    EXPECT_GT(looped, 0u);
    EXPECT_GT(counted, 0u);
}

}  // namespace
}  // namespace kolvivu::wavert::test
