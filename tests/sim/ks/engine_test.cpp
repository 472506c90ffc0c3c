// The simulated audio engine against the test adapter: endpoint discovery,
// 60 virtual seconds of event-mode and timer-mode playback that arrive bit
// exact at the test stream's sink with no glitch, and exactly the glitches a
// fault of the test stream causes.
#include <gtest/gtest.h>

#include <AudioEngine.h>

#include <ksmedia.h>
#include <sim/machine.h>
#include <sim/pnp.h>
#include <sim/pool.h>
#include <sim/portcls.h>
#include <sim/registry.h>

#include <dlfcn.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <vector>

#include "test_ks.h"

namespace {

// 48000 frames a second of 16-bit stereo at 4 bytes a frame gives 192000 bytes a second. The
// tests' 1920-byte slack is 480 frames, which is 10 ms.
constexpr uint64_t kBytesPerSecond = 48000 * 4;

// Each test gets a fresh simulated machine with the bus and the test adapter installed, the
// capture filter enabled and a sink large enough for every render test.
class Engine : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::resetMachine();
        // Both images are opened by the test as well as by the machine, so their exported counters
        // can be reset before the device starts. They also stay readable until TearDown closes the
        // images.
        m_busImage = dlopen(SIMKS_BUS_IMAGE, RTLD_NOW);
        m_adapterImage = dlopen(SIMKS_ADAPTER_IMAGE, RTLD_NOW);
        ASSERT_NE(m_adapterImage, nullptr);
        m_api = static_cast<SimKsAdapterApi*>(dlsym(m_adapterImage, "g_simKsAdapter"));
        *static_cast<SimKsBusCounters*>(dlsym(m_busImage, "g_simKsBus")) = {};
        *m_api = {};
        // The capture filter is a third port-class object, so withCapture needs maxObjects of 3,
        // not the default of 2.
        m_api->maxObjects = 3;
        m_api->withCapture = 1;
        sim::pnp::installDriver(SIMKS_BUS_ID, SIMKS_BUS_IMAGE);
        sim::pnp::installDriver(SIMKS_ADAPTER_ID, SIMKS_ADAPTER_IMAGE);
        m_root = sim::pnp::createRootDevice({SIMKS_BUS_ID, "0000", {SIMKS_BUS_ID}, {}, true, true});
        ASSERT_NE(m_root, nullptr);
        // 61 seconds of room, which is 11712000 bytes, leaves one second of headroom over the
        // longest (60 s) render test, so consumed bytes never reach sinkCapacity.
        m_sink.assign(61 * kBytesPerSecond, 0);
        m_api->sink = m_sink.data();
        m_api->sinkCapacity = m_sink.size();
        // The engine is made after the root device exists. Each test then asks it for endpoints.
        m_engine = std::make_unique<sim::audio::Engine>();
    }
    void TearDown() override
    {
        // The engine goes first, so its streams and handles are closed before the device is
        // removed.
        m_engine.reset();
        // A test that already removed the device leaves it Unknown. It must not be reported
        // missing a second time.
        if (sim::pnp::deviceState(m_root) != sim::pnp::DeviceState::Unknown) {
            sim::pnp::reportDeviceMissing(m_root);
        }
        sim::settle();
        // These leak checks run after settle(), so every stream, miniport, port and buffer-page
        // allocation (pool tag MmPg) from the test must be gone by then.
        EXPECT_EQ(m_api->liveStreams, 0);
        EXPECT_EQ(m_api->liveMiniports, 0);
        EXPECT_EQ(sim::pc::livePorts(), 0u);
        EXPECT_EQ(sim::poolTagStats(sim::poolTag("MmPg")).outstanding, 0u);
        // The image keeps this pointer, but m_sink is owned by the fixture. Clearing it means
        // nothing can write through it after this point.
        m_api->sink = nullptr;
        sim::pnp::uninstallAllDrivers();
        sim::registry::reset();
        sim::resetMachine();
        // The images are closed last because m_api points into the adapter image.
        dlclose(m_adapterImage);
        dlclose(m_busImage);
    }
    // The bytes hold the ramp from frame 0 on: returns the first frame that differs, or the count.
    static uint64_t exactFrames(const uint8_t* bytes, uint64_t size)
    {
        // Any trailing partial frame (size not a multiple of 4) is ignored. The ramp is checked
        // against both the engine's rampFrame and simKsRampFrame, so the two definitions must
        // agree frame by frame.
        uint64_t frames = size / 4;
        for (uint64_t i = 0; i < frames; ++i) {
            uint32_t got;
            std::memcpy(&got, bytes + i * 4, 4);
            if (got != sim::audio::rampFrame(i) || got != simKsRampFrame(i)) return i;
        }
        return frames;
    }
    // This returns a pointer into the caller's vector. When the vector is a temporary, as in
    // play(*find(m_engine->endpoints(), ...)), the pointer is valid only until the end of that
    // full expression.
    const sim::audio::Endpoint* find(const std::vector<sim::audio::Endpoint>& endpoints, bool capture)
    {
        for (const auto& e : endpoints) {
            if (e.capture == capture) return &e;
        }
        return nullptr;
    }

    void* m_busImage = nullptr;
    void* m_adapterImage = nullptr;
    SimKsAdapterApi* m_api = nullptr;
    PDEVICE_OBJECT m_root = nullptr;
    std::vector<uint8_t> m_sink;
    std::unique_ptr<sim::audio::Engine> m_engine;
};

TEST_F(Engine, FindsTheEndpointsWithTheTopologyAndConnectorOfTheRenderOne)
{
    auto endpoints = m_engine->endpoints();
    // The capture filter is enabled in SetUp, so there are exactly two endpoints: the render one
    // and the capture one.
    ASSERT_EQ(endpoints.size(), 2u);
    const sim::audio::Endpoint* capture = find(endpoints, true);
    ASSERT_NE(capture, nullptr);
    EXPECT_NE(capture->wavePath.find("TestWaveIn"), std::string::npos);
    EXPECT_EQ(capture->pin, 1u);
    // The capture filter has no physical connection to the topology filter, so it has no topology
    // path.
    EXPECT_TRUE(capture->topologyPath.empty());
    ASSERT_NE(find(endpoints, false), nullptr);
    const auto& e = *find(endpoints, false);
    EXPECT_NE(e.wavePath.find("TestWave"), std::string::npos);
    EXPECT_EQ(e.pin, 0u);
    EXPECT_NE(e.topologyPath.find("TestTopo"), std::string::npos);
    // The render chain runs from wave pin 0, across the physical connection into topology pin 0,
    // and out of topology pin 1, whose category is the speaker.
    EXPECT_EQ(e.topologyPin, 0u);
    EXPECT_EQ(e.connectorPin, 1u);
    EXPECT_TRUE(e.connectorCategory == KSNODETYPE_SPEAKER);
    EXPECT_FALSE(e.connectorName.empty());
}

// Each case is one stream to open. modeAttribute becomes StreamConfig::signalProcessingMode, and
// capture selects the capture endpoint instead of the render one.
struct PlayCase {
    const char* name;
    sim::audio::Mode mode;
    bool modeAttribute;
    bool capture;
};

class EnginePlay : public Engine, public ::testing::WithParamInterface<PlayCase> {};

TEST_P(EnginePlay, SixtyVirtualSecondsArriveBitExactWithoutAGlitch)
{
    auto endpoints = m_engine->endpoints();
    const sim::audio::Endpoint* endpoint = find(endpoints, GetParam().capture);
    ASSERT_NE(endpoint, nullptr);
    sim::audio::StreamConfig config;
    config.mode = GetParam().mode;
    config.signalProcessingMode = GetParam().modeAttribute;
    auto stream = m_engine->play(*endpoint, config);
    ASSERT_NE(stream, nullptr);
    // The format is not set in the config, so the 48 kHz rate must come from negotiating against
    // the pin's data ranges.
    EXPECT_EQ(stream->format().WaveFormatEx.nSamplesPerSec, 48000u);  // from the data intersection
    sim::advanceMs(60000);
    auto counters = stream->counters();
    std::vector<uint8_t> captured = stream->captured();
    // The counters and captured bytes are copied out before the stream closes, so closing it adds
    // nothing to them.
    stream.reset();
    EXPECT_EQ(counters.glitches, 0u);
    if (GetParam().capture) {
        // The capture start may lose up to three 10 ms periods: 60 * 192000 - 3 * 1920 = 11514240
        // bytes at least.
        EXPECT_GE(captured.size(), 60 * kBytesPerSecond - 3 * 1920);
        EXPECT_EQ(exactFrames(captured.data(), captured.size()), captured.size() / 4);
    } else {
        // Render may fall short by at most two 10 ms periods, which is 11516160 bytes at least.
        // Every byte that did arrive must be the ramp from frame 0.
        EXPECT_GE(m_api->sinkBytes, 60 * kBytesPerSecond - 2 * 1920);
        EXPECT_EQ(exactFrames(m_sink.data(), m_api->sinkBytes), m_api->sinkBytes / 4);
        EXPECT_EQ(m_api->writePacketsRefused, 0u);
    }
}

// There are three render and two capture variants. Only render in event mode is also run with the
// signal-processing mode attribute.
INSTANTIATE_TEST_SUITE_P(Modes, EnginePlay,
                         ::testing::Values(PlayCase{"RenderEvent", sim::audio::Mode::Event, false, false},
                                           PlayCase{"RenderEventWithModeAttribute", sim::audio::Mode::Event, true,
                                                    false},
                                           PlayCase{"RenderTimer", sim::audio::Mode::Timer, false, false},
                                           PlayCase{"CaptureEvent", sim::audio::Mode::Event, false, true},
                                           PlayCase{"CaptureTimer", sim::audio::Mode::Timer, false, true}),
                         [](const ::testing::TestParamInfo<PlayCase>& info) { return std::string(info.param.name); });

TEST_F(Engine, ASkippedNotificationIsExactlyOneGlitch)
{
    // The 50th packet completes without its event being signalled. The engine counts this as one
    // skipped packet and one glitch, not as a missed notification.
    m_api->skipNotificationOf = 50;
    // Default config: the stream uses the engine's default mode and period, and the render
    // endpoint.
    auto stream = m_engine->play(*find(m_engine->endpoints(), false), {});
    ASSERT_NE(stream, nullptr);
    sim::advanceMs(2000);
    auto counters = stream->counters();
    stream.reset();
    EXPECT_EQ(counters.glitches, 1u);
    EXPECT_EQ(counters.skippedPackets, 1u);
    EXPECT_EQ(counters.missedNotifications, 0u);
}

TEST_F(Engine, AStreamThatMovesLateGivesAMissedNotificationAndASkip)
{
    m_api->stallAtPacket = 100;
    // There are 8 microframes a millisecond, so 280 microframes is 35 ms, which is 3.5 of the
    // default 10 ms periods.
    m_api->stallMicroframes = 8 * 35;  // 3.5 periods
    auto stream = m_engine->play(*find(m_engine->endpoints(), false), {});
    ASSERT_NE(stream, nullptr);
    sim::advanceMs(2000);
    auto counters = stream->counters();
    stream.reset();
    EXPECT_EQ(counters.missedNotifications, 1u);
    EXPECT_EQ(counters.skippedPackets, 1u);
    // A single stall is counted twice: once as the missed notification and once as the packet
    // skipped on catching up. Together they give 2 glitches.
    EXPECT_EQ(counters.glitches, 2u);
}

// Faults of the test stream, each counted as exactly its glitches. In timer
// mode the late stream catches up by more than the engine wrote ahead (two
// 20 ms periods) but less than the buffer (three periods): a render stream
// overtakes what was written once; a capture stream loses nothing, so
// nothing is counted and the recording stays whole.
struct FaultCase {
    // The name is used only to name the generated test.
    const char* name;
    bool capture;
    sim::audio::Mode mode;
    uint32_t periodMs;
    uint32_t stallAtPacket;
    uint32_t stallMicroframes;
    uint32_t refuseWritePacket;
    // This is built with glitches() below, so its glitches field is always the sum of the four
    // causes.
    sim::audio::StreamCounters expected;  // glitches, missed, refused, skipped, overtaken
};

class EngineFault : public Engine, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(EngineFault, CountsExactlyTheGlitchesOfTheFault)
{
    const FaultCase& c = GetParam();
    m_api->stallAtPacket = c.stallAtPacket;
    m_api->stallMicroframes = c.stallMicroframes;
    m_api->refuseWritePacket = c.refuseWritePacket;
    sim::audio::StreamConfig config;
    config.mode = c.mode;
    config.periodMs = c.periodMs;
    auto stream = m_engine->play(*find(m_engine->endpoints(), c.capture), config);
    ASSERT_NE(stream, nullptr);
    // Two virtual seconds are enough to reach packet 50 or 100 and recover from the stall.
    sim::advanceMs(2000);
    auto counters = stream->counters();
    std::vector<uint8_t> captured = stream->captured();
    stream.reset();
    EXPECT_EQ(counters.glitches, c.expected.glitches);
    EXPECT_EQ(counters.missedNotifications, c.expected.missedNotifications);
    EXPECT_EQ(counters.refusedWritePackets, c.expected.refusedWritePackets);
    EXPECT_EQ(counters.skippedPackets, c.expected.skippedPackets);
    EXPECT_EQ(counters.overtaken, c.expected.overtaken);
    // Only timer-mode capture is expected to lose nothing. With 20 ms periods and three periods of
    // slack, it must hold at least 384000 - 11520 = 372480 bytes of unbroken ramp.
    if (c.capture && c.mode == sim::audio::Mode::Timer) {
        EXPECT_GE(captured.size(), 2 * kBytesPerSecond - 3 * 20 * kBytesPerSecond / 1000);
        EXPECT_EQ(exactFrames(captured.data(), captured.size()), captured.size() / 4);
    }
}

// The glitch total is derived from the causes, so a case cannot list an inconsistent total. For
// example, glitches(1, 0, 1, 0) expects 2 glitches.
sim::audio::StreamCounters glitches(uint64_t missed, uint64_t refused, uint64_t skipped, uint64_t overtaken)
{
    sim::audio::StreamCounters c;
    c.glitches = missed + refused + skipped + overtaken;
    c.missedNotifications = missed;
    c.refusedWritePackets = refused;
    c.skippedPackets = skipped;
    c.overtaken = overtaken;
    return c;
}

// In the timer cases, 8 * 45 microframes is 45 ms. That is more than the 40 ms (two 20 ms periods)
// written ahead but less than the 60 ms buffer, which gives one overtake for render and none for
// capture.
INSTANTIATE_TEST_SUITE_P(Cases, EngineFault,
                         ::testing::Values(FaultCase{"WritePacketRefused", false, sim::audio::Mode::Event, 10, 0, 0, 50,
                                                     glitches(0, 1, 0, 0)},
                                           FaultCase{"CaptureMovesLate", true, sim::audio::Mode::Event, 10, 100, 8 * 35,
                                                     0, glitches(1, 0, 1, 0)},
                                           FaultCase{"TimerRenderMovesLate", false, sim::audio::Mode::Timer, 20, 50,
                                                     8 * 45, 0, glitches(0, 0, 0, 1)},
                                           FaultCase{"TimerCaptureMovesLateWithinItsBuffer", true,
                                                     sim::audio::Mode::Timer, 20, 50, 8 * 45, 0, glitches(0, 0, 0, 0)}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(Engine, PlaysAWavFileAndRecordsIntoOne)
{
    std::string dir = ::testing::TempDir();
    // The process id keeps the file names apart when test processes share the temporary directory.
    std::string source = dir + "/simks_source_" + std::to_string(getpid()) + ".wav";
    std::string sink = dir + "/simks_sink_" + std::to_string(getpid()) + ".wav";
    // One second of a pattern a ramp would not give.
    std::vector<short> samples(2 * 48000);
    // This writes 96000 shorts (48000 stereo frames, 192000 bytes). Multiplying by the prime 7919
    // and masking to 15 bits keeps successive samples from stepping by one as the ramp does.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = (short)((i * 7919) & 0x7FFF);
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(source.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    // sf_writef_short counts frames, so 48000 frames means one second of audio.
    sf_writef_short(file, samples.data(), 48000);
    sf_close(file);

    sim::audio::StreamConfig play;
    play.wavSource = source;
    // Render and capture run at the same time on the one adapter. Render plays from the file, and
    // capture writes into the other file.
    auto render = m_engine->play(*find(m_engine->endpoints(), false), play);
    sim::audio::StreamConfig record;
    record.wavSink = sink;
    auto capture = m_engine->play(*find(m_engine->endpoints(), true), record);
    ASSERT_NE(render, nullptr);
    ASSERT_NE(capture, nullptr);
    // 1.5 s is longer than the one-second source, so the render sink also receives half a second
    // after the file ends.
    sim::advanceMs(1500);
    // The recording is in the file as it is made, not kept in memory.
    EXPECT_GE(std::filesystem::file_size(sink), 48000u * 4);
    EXPECT_TRUE(capture->captured().empty());
    capture->finish();
    // framesWritten is read after finish(), so the count matches the frames the file was closed
    // with.
    const uint64_t captured = capture->counters().framesWritten * 4;
    EXPECT_EQ(capture->sinkError(), "");
    render.reset();
    capture.reset();
    ASSERT_GE(m_api->sinkBytes, 48000u * 4);
    // This compares the first 192000 sink bytes with the source samples' in-memory byte layout.
    EXPECT_EQ(std::memcmp(m_sink.data(), samples.data(), 48000 * 4), 0);
    for (uint64_t i = 48000 * 4; i < m_api->sinkBytes; ++i) ASSERT_EQ(m_sink[i], 0) << i;  // silence after the end

    SF_INFO readInfo{};
    file = sf_open(sink.c_str(), SFM_READ, &readInfo);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(readInfo.channels, 2);
    EXPECT_EQ(readInfo.samplerate, 48000);
    // readInfo.frames stereo frames need two shorts each.
    std::vector<short> recorded((size_t)readInfo.frames * 2);
    sf_readf_short(file, recorded.data(), readInfo.frames);
    sf_close(file);
    // The file must hold exactly the frames the stream reported writing.
    EXPECT_EQ((uint64_t)readInfo.frames * 4, captured);
    // The recording is the capture stream's ramp, not the played file: the test adapter's capture
    // source is simKsRampFrame.
    EXPECT_EQ(exactFrames(reinterpret_cast<const uint8_t*>(recorded.data()), recorded.size() * 2), recorded.size() / 2);
    std::remove(source.c_str());
    std::remove(sink.c_str());
}

// A sink file that stops taking frames (here: it may grow no further) is
// named with the reason; the stream goes on.
TEST_F(Engine, ASinkThatStopsTakingFramesSaysWhy)
{
    // The child runs the test again from the start, with a machine of its own.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // The threadsafe style re-executes the test binary for the child, so the lambda runs in a
    // process whose engine and machine were set up by that child's own SetUp.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string sink = ::testing::TempDir() + "/simks_full_sink_" + std::to_string(getpid()) + ".wav";
    const auto captureUntilFull = [&] {
        // SIGXFSZ is ignored, so writing past RLIMIT_FSIZE fails with EFBIG ("File too large")
        // instead of killing the child.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit small{64 * 1024, 64 * 1024};
        // 64 KiB holds about a third of a second of 192000 bytes a second, so the one-second
        // capture must hit the limit.
        setrlimit(RLIMIT_FSIZE, &small);
        sim::audio::StreamConfig record;
        record.wavSink = sink;
        auto capture = m_engine->play(*find(m_engine->endpoints(), true), record);
        // A distinct exit code makes a failed open fail the expectation instead of matching.
        if (capture == nullptr) _exit(3);
        sim::advanceMs(1000);
        std::fprintf(stderr, "[%s] running %d\n", capture->sinkError().c_str(), int(capture->running()));
        std::remove(sink.c_str());
        // _exit ends the child at once with code 0. The regular expression then checks stderr for
        // the sink path, the reason and that running() was still true.
        _exit(0);
    };
    EXPECT_EXIT(captureUntilFull(), ::testing::ExitedWithCode(0),
                "\\[.*simks_full_sink_.*File too large.*\\] running 1");
    // The flag is restored so later tests keep the original death-test style.
    GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(Engine, SleepPausesTheStreamAndWakeRunsItAgainWithoutAGlitch)
{
    auto stream = m_engine->play(*find(m_engine->endpoints(), false), {});
    ASSERT_NE(stream, nullptr);
    sim::advanceMs(1000);
    // Suspending to S3 moves the stream out of RUN. The recorded states below show how it returns.
    ASSERT_EQ(sim::power::setSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    sim::advanceMs(3000);  // asleep: no notification comes, and none is missed
    ASSERT_EQ(sim::power::setSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    sim::advanceMs(1000);
    auto counters = stream->counters();
    stream.reset();
    EXPECT_EQ(counters.glitches, 0u);
    // The state digits are KSSTATE values (0 STOP, 1 ACQUIRE, 2 PAUSE, 3 RUN). The sequence reads
    // 1-2-3 at start, 3→2 for sleep, 2→3 on wake, and 3-2-1-0 at close.
    EXPECT_EQ(std::string(m_api->states, m_api->stateCount), "12323210");
    // Only the two awake seconds move data: 384000 bytes, give or take two 10 ms periods.
    EXPECT_GE(m_api->sinkBytes, 2 * kBytesPerSecond - 2 * 1920);
    EXPECT_LE(m_api->sinkBytes, 2 * kBytesPerSecond + 2 * 1920);
    // The ramp is unbroken across sleep, so the stream resumed where it paused instead of
    // restarting.
    EXPECT_EQ(exactFrames(m_sink.data(), m_api->sinkBytes), m_api->sinkBytes / 4);
}

// STOP on request and RUN again: nothing moves while stopped, the stream
// starts again from packet and position 0 with its buffer primed anew, and
// what arrives is two unbroken runs of the ramp with no glitch counted.
class EngineStop : public Engine, public ::testing::WithParamInterface<PlayCase> {};

TEST_P(EngineStop, StopAndRunAgainLeaveTwoUnbrokenRuns)
{
    const PlayCase& c = GetParam();
    sim::audio::StreamConfig config;
    config.mode = c.mode;
    auto stream = m_engine->play(*find(m_engine->endpoints(), c.capture), config);
    ASSERT_NE(stream, nullptr);
    // Captured bytes are counted on the engine side. Rendered bytes are counted in the adapter's
    // sink.
    auto moved = [&] { return c.capture ? (uint64_t)stream->captured().size() : m_api->sinkBytes; };
    sim::advanceMs(500);
    ASSERT_TRUE(stream->stop());
    EXPECT_FALSE(stream->running());
    const uint64_t atStop = moved();
    sim::advanceMs(200);
    // After 200 ms stopped, not one byte more may have moved.
    EXPECT_EQ(moved(), atStop);
    ASSERT_TRUE(stream->run());
    sim::advanceMs(500);
    auto counters = stream->counters();
    std::vector<uint8_t> bytes =
        c.capture ? stream->captured()
                  : std::vector<uint8_t>(m_sink.begin(), m_sink.begin() + (ptrdiff_t)m_api->sinkBytes);
    stream.reset();
    EXPECT_EQ(counters.glitches, 0u);
    // The state sequence is one full start and stop (1,2,3,2,1,0), then the same again after
    // run().
    EXPECT_EQ(std::string(m_api->states, m_api->stateCount), "123210123210");
    // 500 ms plus 500 ms is one second of running. Each start may lose up to two 10 ms periods,
    // hence 192000 - 4 * 1920 bytes at least.
    ASSERT_GE(bytes.size(), kBytesPerSecond - 4 * 1920);
    // Runs of the ramp: each frame follows the one before, except at one break.
    uint32_t first;
    std::memcpy(&first, bytes.data(), 4);
    EXPECT_EQ(first, sim::audio::rampFrame(0));
    size_t breaks = 0;
    for (size_t i = 4; i + 4 <= bytes.size(); i += 4) {
        uint32_t before, frame;
        std::memcpy(&before, bytes.data() + i - 4, 4);
        std::memcpy(&frame, bytes.data() + i, 4);
        // Only the low 15 bits of the previous frame are used to predict the next one.
        // simKsRampFrame masks its counter the same way, so the wrap after 32767 back to 0 is not
        // a break. The single allowed break is where the second run restarts at frame 0.
        if (frame != sim::audio::rampFrame((before & 0x7FFF) + 1)) ++breaks;
    }
    EXPECT_EQ(breaks, 1u);
}

// Render in both modes and capture in event mode are run. The first case's modeAttribute is not
// used here.
INSTANTIATE_TEST_SUITE_P(Modes, EngineStop,
                         ::testing::Values(PlayCase{"RenderEvent", sim::audio::Mode::Event, false, false},
                                           PlayCase{"RenderTimer", sim::audio::Mode::Timer, false, false},
                                           PlayCase{"CaptureEvent", sim::audio::Mode::Event, false, true}),
                         [](const ::testing::TestParamInfo<PlayCase>& info) { return std::string(info.param.name); });

TEST_F(Engine, AFormatChangeReopensThePin)
{
    // The exported function raises the format-change event on wave pin 0.
    auto formatChange = reinterpret_cast<SimKsFormatChange>(dlsym(m_adapterImage, "simKsFormatChange"));
    auto stream = m_engine->play(*find(m_engine->endpoints(), false), {});
    ASSERT_NE(stream, nullptr);
    sim::advanceMs(500);
    formatChange();
    sim::advanceMs(500);
    auto counters = stream->counters();
    EXPECT_EQ(counters.formatChanges, 1u);
    // A second NewStream call with only one live stream shows that the engine closed the old pin
    // and opened a new one, not that it kept both.
    EXPECT_EQ(m_api->newStreamCalls, 2u);
    EXPECT_EQ(m_api->liveStreams, 1);
    EXPECT_EQ(counters.glitches, 0u);
    stream.reset();
}

TEST_F(Engine, InterfaceRemovalClosesTheStreamSoTheDeviceCanGo)
{
    auto stream = m_engine->play(*find(m_engine->endpoints(), false), {});
    ASSERT_NE(stream, nullptr);
    sim::advanceMs(500);
    // Removing the device removes its interfaces. The engine must close its stream before the
    // device can reach Unknown.
    sim::pnp::reportDeviceMissing(m_root);
    sim::settle();
    // After settle(), 50 virtual milliseconds give the engine time to see the removal.
    sim::advanceMs(50);
    EXPECT_TRUE(stream->removed());
    EXPECT_EQ(sim::pnp::deviceState(m_root), sim::pnp::DeviceState::Unknown);
    stream.reset();
}

}  // namespace
