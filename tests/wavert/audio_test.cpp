// Audio end to end through both drivers: the engine's counter ramp played on
// speaker endpoints reaches the device's outputs bit-exact after a leading
// silence; stream control while streaming; the control driver's buffer-size
// change under running streams.
#include "WaveRtFixture.h"

#include "../cntrldrv/ControlClient.h"

namespace kolvivu::wavert::test {
namespace {

// The device's 24-bit sample of a ring sample.
int32_t deviceSample(uint32_t ringSample) { return int32_t(ringSample) >> 8; }

// Ring samples of ramp frame k: each 16-bit sample in the upper half.
uint32_t rampLeft(uint64_t k) { return (sim::audio::rampFrame(k) & 0xFFFF) << 16; }
uint32_t rampRight(uint64_t k) { return sim::audio::rampFrame(k) & 0xFFFF0000u; }

// Frames of device output pair (first, first + 1) that continue the ramp
// from its first frame, after the leading silence; the index of the first
// frame that breaks it (or the end).
struct RampRun {
    size_t start = 0;
    size_t matched = 0;
};

RampRun rampAt(const std::vector<int32_t>& out, size_t first)
{
    const size_t frames = out.size() / 4;
    RampRun run;
    while (run.start < frames && out[4 * run.start + first] == 0 && out[4 * run.start + first + 1] == 0) ++run.start;
    for (size_t f = run.start; f < frames; ++f) {
        const uint64_t k = f - run.start;
        if (out[4 * f + first] != deviceSample(rampLeft(k)) || out[4 * f + first + 1] != deviceSample(rampRight(k))) {
            break;
        }
        ++run.matched;
    }
    return run;
}

class Audio : public WaveRtFixture {
protected:
    void SetUp() override
    {
        WaveRtFixture::SetUp();
        host->device().setRecordOutput(true);
    }
};

TEST_F(Audio, EventAndTimerSpeakersArriveBitExactAtTheirOutputPairs)
{
    auto event = open("WaveSpeaker1");
    sim::audio::StreamConfig timed;
    timed.mode = sim::audio::Mode::Timer;
    auto timer = open("WaveSpeaker2", timed);
    ASSERT_NE(event, nullptr);
    ASSERT_NE(timer, nullptr);
    ASSERT_EQ(event->format().WaveFormatEx.wBitsPerSample, 32);
    run(3000);
    const std::vector<int32_t> out = host->device().outputSamples();
    const size_t frames = out.size() / 4;
    ASSERT_GT(frames, size_t(2 * deviceRate()));
    for (size_t pair : {0u, 2u}) {
        const RampRun r = rampAt(out, pair);
        EXPECT_LT(r.start, size_t(deviceRate()) / 5) << "pair " << pair;
        // Bit-exact up to the end, less what the last transfers left half-done.
        EXPECT_GE(r.start + r.matched + deviceRate() / 100, frames) << "pair " << pair;
    }
    EXPECT_EQ(event->counters().glitches, 0u);
    EXPECT_EQ(timer->counters().glitches, 0u);
    // No device under- or overrun once the streams run (the capture side's
    // start-up takes its first 30 ms).
    for (const auto& x : host->device().xruns()) {
        EXPECT_TRUE(x.kind == simdev::XrunKind::CaptureOverrun && x.microframe < 8 * 100)
            << "xrun at microframe " << x.microframe << " kind " << int(x.kind);
    }
}

TEST_F(Audio, SixteenBitRenderReachesTheDeviceShiftedLeft)
{
    auto event = open("WaveSpeaker1", config16());
    ASSERT_NE(event, nullptr);
    run(2000);
    const std::vector<int32_t> out = host->device().outputSamples();
    const size_t frames = out.size() / 4;
    // 16-bit frames in the ring's upper halves: the same device samples as
    // the 24-in-32 path's ramp.
    const RampRun r = rampAt(out, 0);
    EXPECT_GE(r.start + r.matched + deviceRate() / 100, frames);
    EXPECT_GT(r.matched, size_t(deviceRate()));
    EXPECT_EQ(event->counters().glitches, 0u);
}

TEST_F(Audio, PauseRunAndStopWhileStreaming)
{
    auto event = open("WaveSpeaker1");
    ASSERT_NE(event, nullptr);
    run(500);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(event->pause());
        run(50);
        ASSERT_TRUE(event->run());
        run(300);
    }
    EXPECT_EQ(event->counters().refusedWritePackets, 0u);
    EXPECT_EQ(event->counters().skippedPackets, 0u);
    // After the last RUN the output continues the ramp with no foreign
    // samples: every frame played is a ramp frame later than the one before.
    const std::vector<int32_t> out = host->device().outputSamples();
    const size_t frames = out.size() / 4;
    int64_t last = -1;
    size_t ramp = 0;
    for (size_t f = 0; f < frames; ++f) {
        const int32_t left = out[4 * f];
        const int32_t right = out[4 * f + 1];
        if (left == 0 && right == 0) continue;  // silence between RUNs
        const uint64_t k = uint64_t(uint32_t(left) << 8 >> 16) & 0x7FFF;
        ASSERT_EQ(right, deviceSample(rampRight(k))) << "frame " << f;
        ASSERT_EQ(left, deviceSample(rampLeft(k))) << "frame " << f;
        if (last >= 0) {
            ASSERT_NE(int64_t(k), last) << "repeated frame " << f;
        }
        last = int64_t(k);
        ++ramp;
    }
    EXPECT_GT(ramp, size_t(deviceRate()));
}

// Every non-silent frame of device output pair (first, first + 1) is a ramp
// frame, none repeats the one before it; the number of such frames.
size_t rampFramesOnly(const std::vector<int32_t>& out, size_t first)
{
    const size_t frames = out.size() / 4;
    int64_t last = -1;
    size_t ramp = 0;
    for (size_t f = 0; f < frames; ++f) {
        const int32_t left = out[4 * f + first];
        const int32_t right = out[4 * f + first + 1];
        if (left == 0 && right == 0) continue;
        const uint64_t k = uint64_t(uint32_t(left) << 8 >> 16) & 0x7FFF;
        EXPECT_EQ(right, deviceSample(rampRight(k))) << "pair " << first << " frame " << f;
        EXPECT_EQ(left, deviceSample(rampLeft(k))) << "pair " << first << " frame " << f;
        if (right != deviceSample(rampRight(k)) || int64_t(k) == last) {
            ADD_FAILURE() << "foreign or repeated frame " << f << " on pair " << first;
            return ramp;
        }
        last = int64_t(k);
        ++ramp;
    }
    return ramp;
}

// The panel changes the control driver's buffer size while an event-mode and
// a timer-mode speaker and a timer-mode microphone run: the control driver
// empties the output rings by moving only its own index, so the streams'
// indices keep describing their rings and nothing stale or foreign plays.
TEST_F(Audio, BufferSizeChangesUnderRunningStreamsPlayNothingForeign)
{
    kolvivu::test::ControlClient panel;
    auto paths = kolvivu::test::controlInterfacePaths();
    ASSERT_EQ(paths.size(), 1u);
    ASSERT_TRUE(panel.open(paths[0]));
    auto event = open("WaveSpeaker1");
    sim::audio::StreamConfig timed;
    timed.mode = sim::audio::Mode::Timer;
    auto timer = open("WaveSpeaker2", timed);
    auto mic = open("WaveMic1", timed);
    ASSERT_NE(event, nullptr);
    ASSERT_NE(timer, nullptr);
    ASSERT_NE(mic, nullptr);
    run(300);
    for (uint32_t frames : {128u, 512u, 64u, 1024u, 256u}) {
        ControlMessage set = kolvivu::test::message(CONTROL_GROUP_PANEL, PANEL_SET_BUFFER_FRAMES);
        set.bufferFrames = frames;
        ASSERT_TRUE(panel.send(set).ok) << frames;
        run(250);
    }
    const std::vector<int32_t> out = host->device().outputSamples();
    EXPECT_GT(rampFramesOnly(out, 0), size_t(deviceRate()));
    EXPECT_GT(rampFramesOnly(out, 2), size_t(deviceRate()));
    EXPECT_FALSE(mic->captured().empty());
}

// Microphone 1 holds device inputs 1/2, a frame counter and its complement:
// every captured frame after the leading silence is the next counter value,
// in timer mode (queries move 5 ms at a time) and in event mode, where the
// control driver never calls a capture stream's period callback, so the
// stream gets no notification and the engine reads nothing.
TEST_F(Audio, MicrophoneOneHoldsTheInputRampAndEventModeCaptureGetsNoNotification)
{
    host->device().setInputSource(simdev::InputSource::ramp());
    sim::audio::StreamConfig timed;
    timed.mode = sim::audio::Mode::Timer;
    auto mic = open("WaveMic1", timed);
    ASSERT_NE(mic, nullptr);
    ASSERT_EQ(mic->format().WaveFormatEx.wBitsPerSample, 32);
    run(2000);
    const std::vector<uint8_t> bytes = mic->captured();
    const size_t frames = bytes.size() / 8;
    ASSERT_GT(frames, size_t(deviceRate()));
    size_t f = 0;
    auto sampleAt = [&](size_t frame, int channel) {
        int32_t v;
        std::memcpy(&v, bytes.data() + 8 * frame + 4 * channel, 4);
        return uint32_t(v) >> 8;
    };
    while (f < frames && sampleAt(f, 0) == 0 && sampleAt(f, 1) == 0) ++f;
    ASSERT_LT(f, size_t(deviceRate()) / 5);
    size_t checked = 0;
    for (size_t g = f + 1; g < frames; ++g, ++checked) {
        ASSERT_EQ(sampleAt(g, 0), (sampleAt(g - 1, 0) + 1) & 0xFFFFFF) << "frame " << g;
        ASSERT_EQ(sampleAt(g, 1), ~sampleAt(g, 0) & 0xFFFFFF) << "frame " << g;
    }
    EXPECT_GT(checked, size_t(deviceRate()));
    EXPECT_EQ(mic->counters().glitches, 0u);

    auto eventMic = open("WaveMic2");
    ASSERT_NE(eventMic, nullptr);
    run(500);
    EXPECT_TRUE(eventMic->captured().empty());
    EXPECT_GT(eventMic->counters().missedNotifications, 0u);
}

// Microphone 1 at 16 bits: each captured sample is the upper 16 bits of the
// device's 24-bit counter (and its complement), so the left sample steps by
// one every 256 frames; the lower bits would step every frame.
TEST_F(Audio, SixteenBitCaptureTakesTheUpperSixteenBits)
{
    host->device().setInputSource(simdev::InputSource::ramp());
    auto mic = open("WaveMic1", config16(sim::audio::Mode::Timer));
    ASSERT_NE(mic, nullptr);
    ASSERT_EQ(mic->format().WaveFormatEx.wBitsPerSample, 16);
    run(2000);
    const std::vector<uint8_t> bytes = mic->captured();
    const size_t frames = bytes.size() / 4;
    ASSERT_GT(frames, size_t(deviceRate()));
    auto sampleAt = [&](size_t frame, int channel) {
        uint16_t v;
        std::memcpy(&v, bytes.data() + 4 * frame + 2 * channel, 2);
        return v;
    };
    size_t f = 0;
    while (f < frames && sampleAt(f, 0) == 0 && sampleAt(f, 1) == 0) ++f;
    ASSERT_LT(f, size_t(deviceRate()) / 5);
    size_t steps = 0;
    size_t lastStep = 0;
    for (size_t g = f; g < frames; ++g) {
        ASSERT_EQ(sampleAt(g, 1), uint16_t(~sampleAt(g, 0))) << "frame " << g;
        if (g == f || sampleAt(g, 0) == sampleAt(g - 1, 0)) continue;
        ASSERT_EQ(sampleAt(g, 0), uint16_t(sampleAt(g - 1, 0) + 1)) << "frame " << g;
        if (steps++ > 0) {
            ASSERT_EQ(g - lastStep, 256u) << "frame " << g;
        }
        lastStep = g;
    }
    EXPECT_GT(steps, size_t(deviceRate()) / 256);
    EXPECT_EQ(mic->counters().glitches, 0u);
}

// The panel's settings, read and written on a control handle of its own.
bool readSettings(kolvivu::test::ControlClient& panel, SettingsRecord* record)
{
    auto paths = kolvivu::test::controlInterfacePaths();
    if (paths.size() != 1 || !panel.open(paths[0])) return false;
    ControlMessage get = kolvivu::test::message(CONTROL_GROUP_PANEL, PANEL_GET_SETTINGS);
    get.settingsAddress = toWireAddress(record);
    return panel.send(get).ok;
}

bool writeSettings(kolvivu::test::ControlClient& panel, SettingsRecord* record)
{
    ControlMessage set = kolvivu::test::message(CONTROL_GROUP_PANEL, PANEL_SET_SETTINGS);
    set.settingsAddress = toWireAddress(record);
    return panel.send(set).ok;
}

// One announcement with its rates on the private interface.
void announce(uint32_t command, uint32_t newRate, uint32_t oldRate)
{
    const std::string path = privatePath();
    ASSERT_FALSE(path.empty());
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ControlMessage m{};
    m.group = CONTROL_GROUP_DEVICE;
    m.command = command;
    m.newRate = newRate;
    m.oldRate = oldRate;
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_CONTROL_NOTIFY, &m, sizeof m, nullptr, 0, &returned, nullptr));
    CloseHandle(h);
}

struct RateCase {
    uint32_t rate;
    int32_t ppm;
    uint32_t seconds;  // virtual seconds of streaming
};

class AudioRates : public Audio, public ::testing::WithParamInterface<RateCase> {};

// Captured 32-bit stereo frames after the leading silence: the frames that
// continue what the first one holds, by `next` (the frame after a frame).
template <class Next>
size_t capturedRun(const std::vector<uint8_t>& bytes, size_t* start, Next next)
{
    const size_t frames = bytes.size() / 8;
    auto at = [&](size_t f, int channel) {
        uint32_t v;
        std::memcpy(&v, bytes.data() + 8 * f + 4 * channel, 4);
        return v;
    };
    size_t f = 0;
    while (f < frames && at(f, 0) == 0 && at(f, 1) == 0) ++f;
    *start = f;
    size_t matched = f < frames ? 1 : 0;
    for (size_t g = f + 1; g < frames; ++g, ++matched) {
        uint32_t left = at(g - 1, 0);
        uint32_t right = at(g - 1, 1);
        next(&left, &right);
        if (at(g, 0) != left || at(g, 1) != right) break;
    }
    return matched;
}

// The panel's rate change (announcement, settings, confirmation), then an
// event-mode and a timer-mode speaker at the new rate with the device clock
// off by the case's ppm: bit-exact at their output pairs, no glitch, no
// device under- or overrun, and positions that agree with the frames moved.
// Beside them microphone 1 holds the device's input counter and microphone 2
// the loopback of outputs 3/4, speaker 2's ramp, both bit-exact.
TEST_P(AudioRates, SpeakersAndMicrophonesBitExactAtEveryRateAndClock)
{
    const RateCase& c = GetParam();
    host->device().setClockPpm(c.ppm);
    host->device().setInputSource(simdev::InputSource::ramp());
    kolvivu::test::ControlClient panel;
    SettingsRecord record{};
    ASSERT_TRUE(readSettings(panel, &record));
    const uint32_t old = record.sampleRate;
    if (c.rate != old) {
        announce(DEVICE_RATE_CHANGE_BEGIN, c.rate, old);
        record.sampleRate = c.rate;
        ASSERT_TRUE(writeSettings(panel, &record));
        announce(DEVICE_RATE_CHANGE_END, c.rate, 0);
        run(100);
    }
    auto event = open("WaveSpeaker1");
    sim::audio::StreamConfig timed;
    timed.mode = sim::audio::Mode::Timer;
    auto timer = open("WaveSpeaker2", timed);
    auto mic1 = open("WaveMic1", timed);
    auto mic2 = open("WaveMic2", timed);
    ASSERT_NE(event, nullptr);
    ASSERT_NE(timer, nullptr);
    ASSERT_NE(mic1, nullptr);
    ASSERT_NE(mic2, nullptr);
    ASSERT_EQ(event->format().WaveFormatEx.nSamplesPerSec, c.rate);
    host->device().clearRecords();
    run(1000 * c.seconds);
    const std::vector<int32_t> out = host->device().outputSamples();
    const size_t frames = out.size() / 4;
    const size_t allButOneSecond = size_t(c.seconds - 1) * c.rate;
    ASSERT_GT(frames, allButOneSecond);
    for (size_t pair : {0u, 2u}) {
        const RampRun r = rampAt(out, pair);
        EXPECT_LT(r.start, size_t(c.rate) / 5) << "pair " << pair;
        EXPECT_GE(r.start + r.matched + c.rate / 100, frames) << "pair " << pair;
    }
    // The engine wrote every frame that played, and the device played what
    // the engine wrote less what the rings and buffers hold.
    const uint64_t written = event->counters().framesWritten;
    const RampRun r = rampAt(out, 0);
    EXPECT_GE(written, r.matched);
    EXPECT_LE(written - r.matched, uint64_t(c.rate) / 5);
    EXPECT_EQ(event->counters().glitches, 0u);
    EXPECT_EQ(timer->counters().glitches, 0u);
    for (const auto& x : host->device().xruns()) {
        ADD_FAILURE() << "xrun at microframe " << x.microframe << " kind " << int(x.kind);
        break;
    }

    for (auto* mic : {mic1.get(), mic2.get()}) {
        SCOPED_TRACE(mic == mic1.get() ? "mic 1" : "mic 2");
        const std::vector<uint8_t> bytes = mic->captured();
        size_t start = 0;
        const size_t matched = mic == mic1.get() ? capturedRun(bytes, &start,
                                                               [](uint32_t* left, uint32_t* right) {
                                                                   *left = (*left + 0x100) & 0xFFFFFF00u;
                                                                   *right = (~*left >> 8 & 0xFFFFFF) << 8;
                                                               })
                                                 : capturedRun(bytes, &start, [](uint32_t* left, uint32_t* right) {
                                                       const uint64_t k = uint64_t(*left >> 16) + 1;
                                                       *left = rampLeft(k);
                                                       *right = rampRight(k);
                                                   });
        EXPECT_LT(start, size_t(c.rate) / 2);
        EXPECT_GT(matched, allButOneSecond);
        EXPECT_EQ(start + matched, bytes.size() / 8);
        EXPECT_EQ(mic->counters().glitches, 0u);
    }
}

std::vector<RateCase> rateCases()
{
    // One case streams a whole minute; the others ten seconds.
    std::vector<RateCase> cases;
    for (uint32_t rate : {44100u, 48000u, 96000u, 192000u}) {
        for (int32_t ppm : {-500, 0, 500}) cases.push_back({rate, ppm, rate == 48000 && ppm == 500 ? 60u : 10u});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, AudioRates, ::testing::ValuesIn(rateCases()), [](const auto& info) {
    return std::to_string(info.param.rate) + "Hz_" + (info.param.ppm < 0 ? "minus" : "plus") +
           std::to_string(std::abs(info.param.ppm)) + "ppm_" + std::to_string(info.param.seconds) + "s";
});

struct EventCase {
    uint32_t rate;
    uint32_t bufferFrames;
    uint32_t periodMs;
};

class EventModeEndToEnd : public Audio, public ::testing::WithParamInterface<EventCase> {};

// An event-mode speaker through both drivers at every control-driver buffer
// size and engine period: the control driver takes a whole buffer from the
// ring while the period callback adds one period per call, and neither
// waits on the other for good. After the leading silence every frame at
// outputs 1/2 is the ramp (a short take would break it with silence), no
// glitch, no missed notification.
TEST_P(EventModeEndToEnd, NoStallNoShortTakeBitExact)
{
    const EventCase& c = GetParam();
    kolvivu::test::ControlClient panel;
    SettingsRecord record{};
    ASSERT_TRUE(readSettings(panel, &record));
    record.sampleRate = c.rate;
    ASSERT_TRUE(writeSettings(panel, &record));
    // The settings record carries the size only to the next start: the
    // running size is the buffer-size command's.
    ControlMessage size = kolvivu::test::message(CONTROL_GROUP_PANEL, PANEL_SET_BUFFER_FRAMES);
    size.bufferFrames = c.bufferFrames;
    ASSERT_TRUE(panel.send(size).ok);
    run(50);

    sim::audio::StreamConfig config;
    config.periodMs = c.periodMs;
    auto speaker = open("WaveSpeaker1", config);
    ASSERT_NE(speaker, nullptr);
    ASSERT_EQ(speaker->format().WaveFormatEx.nSamplesPerSec, c.rate);
    ASSERT_EQ(usbEngine()->bufferFrames, c.bufferFrames);
    host->device().clearRecords();
    run(600);
    const std::vector<int32_t> out = host->device().outputSamples();
    const size_t frames = out.size() / 4;
    ASSERT_GT(frames, size_t(c.rate) / 2);
    const RampRun r = rampAt(out, 0);
    EXPECT_LT(r.start, size_t(c.rate) / 5);
    EXPECT_GE(r.start + r.matched + c.rate / 100 + c.bufferFrames, frames);
    EXPECT_GT(r.matched, size_t(c.rate) / 4);
    EXPECT_EQ(speaker->counters().glitches, 0u);
    EXPECT_EQ(speaker->counters().missedNotifications, 0u);
    EXPECT_EQ(speaker->counters().refusedWritePackets, 0u);
}

std::vector<EventCase> eventCases()
{
    std::vector<EventCase> cases;
    for (uint32_t rate : {48000u, 192000u}) {
        for (uint32_t frames : {32u, 64u, 128u, 256u, 512u, 1024u, 2048u}) {
            for (uint32_t ms : {3u, 5u, 10u, 20u}) cases.push_back({rate, frames, ms});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, EventModeEndToEnd, ::testing::ValuesIn(eventCases()), [](const auto& info) {
    return std::to_string(info.param.rate) + "Hz_N" + std::to_string(info.param.bufferFrames) + "_" +
           std::to_string(info.param.periodMs) + "ms";
});

struct ResumeCase {
    uint32_t rate;
    uint32_t bufferFrames;
    bool sleep;  // the system sleeps and wakes; else the engine pauses and runs its streams
};

void PrintTo(const ResumeCase& c, std::ostream* os)
{
    *os << c.rate << " Hz, " << c.bufferFrames << " frames, " << (c.sleep ? "sleep" : "pause");
}

class ResumeAfterPause : public Audio, public ::testing::WithParamInterface<ResumeCase> {};

// The ramp frame device output pair (first, first + 1) holds at frame f, or
// -1 for silence and anything that is not a ramp frame.
int64_t rampFrameAt(const std::vector<int32_t>& out, size_t first, size_t f)
{
    const int32_t left = out[4 * f + first];
    const int32_t right = out[4 * f + first + 1];
    const uint64_t k = uint64_t(uint32_t(left) << 8 >> 16) & 0x7FFF;
    if (left != deviceSample(rampLeft(k)) || right != deviceSample(rampRight(k))) return -1;
    return (left == 0 && right == 0) ? -1 : int64_t(k);
}

// The system sleeps and wakes (or the engine pauses and runs its streams)
// while an event-mode speaker (outputs 1/2) and a timer-mode one (outputs
// 3/4) play. What the pause flushed is lost; from the first frame played
// after the new RUN each pair continues its ramp frame by frame to the end:
// no silence inserted after the first resumed frames, nothing repeated,
// nothing foreign.
TEST_P(ResumeAfterPause, OutputContinuesTheSourceFromTheFirstResumedFrame)
{
    const ResumeCase& c = GetParam();
    kolvivu::test::ControlClient panel;
    SettingsRecord record{};
    ASSERT_TRUE(readSettings(panel, &record));
    record.sampleRate = c.rate;
    ASSERT_TRUE(writeSettings(panel, &record));
    ControlMessage frames = kolvivu::test::message(CONTROL_GROUP_PANEL, PANEL_SET_BUFFER_FRAMES);
    frames.bufferFrames = c.bufferFrames;
    ASSERT_TRUE(panel.send(frames).ok);
    run(50);

    auto event = open("WaveSpeaker1");
    sim::audio::StreamConfig timed;
    timed.mode = sim::audio::Mode::Timer;
    auto timer = open("WaveSpeaker2", timed);
    ASSERT_NE(event, nullptr);
    ASSERT_NE(timer, nullptr);
    ASSERT_EQ(event->format().WaveFormatEx.nSamplesPerSec, c.rate);
    ASSERT_EQ(usbEngine()->bufferFrames, c.bufferFrames);
    run(300);
    if (c.sleep) {
        ASSERT_EQ(sim::power::setSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    } else {
        ASSERT_TRUE(event->pause());
        ASSERT_TRUE(timer->pause());
    }
    run(100);
    const size_t paused = host->device().outputSamples().size() / 4;
    if (c.sleep) {
        ASSERT_EQ(sim::power::setSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    } else {
        ASSERT_TRUE(event->run());
        ASSERT_TRUE(timer->run());
    }
    run(400);
    ASSERT_EQ(usbEngine()->bufferFrames, c.bufferFrames);

    const std::vector<int32_t> out = host->device().outputSamples();
    const size_t played = out.size() / 4;
    for (size_t pair : {0u, 2u}) {
        SCOPED_TRACE(pair == 0 ? "event mode, outputs 1/2" : "timer mode, outputs 3/4");
        int64_t before = -1;
        for (size_t f = paused; f-- > 0 && before < 0;) before = rampFrameAt(out, pair, f);
        ASSERT_GE(before, 0) << "nothing played before the pause";
        size_t f = paused;
        while (f < played && out[4 * f + pair] == 0 && out[4 * f + pair + 1] == 0) ++f;
        ASSERT_LT(f, played) << "nothing played after the new start";
        const int64_t resumed = rampFrameAt(out, pair, f);
        ASSERT_GE(resumed, 0) << "foreign frame " << f;
        const uint64_t skipped = uint64_t(resumed - before) & 0x7FFF;
        EXPECT_TRUE(skipped >= 1 && skipped < uint64_t(c.rate) / 10)
            << "resumed at ramp frame " << resumed << " after " << before;
        size_t matched = 0;
        for (size_t g = f; g < played; ++g, ++matched) {
            if (rampFrameAt(out, pair, g) != int64_t((uint64_t(resumed) + matched) & 0x7FFF)) break;
        }
        EXPECT_EQ(f + matched, played) << "the ramp broke " << matched << " frames after the first resumed frame " << f;
    }
    EXPECT_EQ(event->counters().glitches, 0u);
    EXPECT_EQ(timer->counters().glitches, 0u);
}

std::vector<ResumeCase> resumeCases()
{
    std::vector<ResumeCase> cases;
    for (uint32_t rate : {48000u, 192000u}) {
        for (uint32_t frames : {32u, 256u, 2048u}) {
            for (bool sleep : {true, false}) cases.push_back({rate, frames, sleep});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, ResumeAfterPause, ::testing::ValuesIn(resumeCases()), [](const auto& info) {
    return std::to_string(info.param.rate) + "Hz_N" + std::to_string(info.param.bufferFrames) +
           (info.param.sleep ? "_sleep" : "_pause");
});

}  // namespace
}  // namespace kolvivu::wavert::test
