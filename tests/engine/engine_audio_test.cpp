// Audio through the engine on the simulated device, over long stretches of
// virtual time: client output rings reach the device outputs bit-exact, the
// device inputs reach the client input rings left-justified, with no gap,
// repeat or reorder at any rate and device clock drift; and the loopback
// mode returns outputs 1/2 on inputs 3/4 with a constant delay.
#include "EngineRig.h"

#include "DeviceRequests.h"

namespace {

constexpr uint32_t kMask24 = 0xFFFFFF;

// The value client channel k carries in frame seq: distinct per channel, so a
// swapped channel shows as well as a lost or repeated frame.
inline uint32_t counterValue(uint64_t seq, uint32_t k) { return uint32_t(seq * 4 + k) & kMask24; }

// Tops a pair ring up to 4096 readable frames, frame j carrying j + 1 on the
// left and its 24-bit complement on the right; *written counts the frames.
void feedNumbered(PairRing& out, uint64_t* written)
{
    while (ringReadable(&out.header) < 4096) {
        const uint32_t w = out.header.writeIndex & out.header.smallMask;
        out.data[size_t(w) * 2] = uint32_t(*written + 1) << 8;
        out.data[size_t(w) * 2 + 1] = uint32_t(~(*written + 1) & kMask24) << 8;
        ringAdvanceWrite(&out.header, 1);
        ++*written;
    }
}

// Writes frames into the clients' output rings until each holds `level`:
// channels 1/2 through a WaveRT-style pair ring, channels 3/4 through
// ASIO-style mono rings, all from one running counter.
struct OutputFeeder {
    PairRing pair;
    AsioRing asio[2];
    uint64_t next = 1;  // seq of the next frame written

    void top(uint32_t level)
    {
        uint32_t have = ringReadable(&pair.header);
        for (; have < level; ++have, ++next) {
            uint32_t w = pair.header.writeIndex & pair.header.smallMask;
            pair.data[size_t(w) * 2] = counterValue(next, 0) << 8;
            pair.data[size_t(w) * 2 + 1] = counterValue(next, 1) << 8;
            ringAdvanceWrite(&pair.header, 1);
            for (uint32_t k = 0; k < 2; ++k) {
                uint32_t word = counterValue(next, 2 + k) << 8;
                ringWriteOffset(asio[k].header, &word, 1);
            }
        }
    }
};

// Follows the device's recorded outputs: leading silence, then every frame
// the next counter value on all four channels.
struct OutputChecker {
    bool started = false;
    uint64_t expect = 1;
    uint64_t frames = 0;

    void consume(const std::vector<int32_t>& samples)
    {
        for (size_t i = 0; i + 3 < samples.size(); i += 4) {
            if (!started) {
                if (samples[i] == 0 && samples[i + 1] == 0) continue;
                started = true;
            }
            for (uint32_t k = 0; k < 4; ++k) {
                ASSERT_EQ(uint32_t(samples[i + k]) & kMask24, counterValue(expect, k))
                    << "output " << k + 1 << " at counted frame " << frames;
            }
            ++expect;
            ++frames;
        }
    }
};

// Reads a pointer-addressed pair ring the engine fills with the device's
// ramp (input 1 the counter, input 2 its complement), left-justified.
struct RampReader {
    bool started = false;
    uint32_t expect = 0;
    uint64_t frames = 0;

    void drain(PairRing& ring)
    {
        uint32_t n = ringReadable(&ring.header);
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t r = ring.header.readIndex & ring.header.smallMask;
            uint32_t a = ring.data[size_t(r) * 2], b = ring.data[size_t(r) * 2 + 1];
            ASSERT_EQ(a & 0xFF, 0u) << "input 1 not left-justified";
            if (started) {
                ASSERT_EQ(a >> 8, expect) << "input 1 at frame " << frames;
            }
            ASSERT_EQ(b >> 8, ~(a >> 8) & kMask24) << "input 2 at frame " << frames;
            started = true;
            expect = ((a >> 8) + 1) & kMask24;
            ++frames;
            ringAdvanceRead(&ring.header, 1);
        }
    }
};

struct Drift {
    uint32_t rate;
    int32_t ppm;
    uint32_t frames = 256;  // buffer period
};

class EngineAudio : public EngineRig, public ::testing::WithParamInterface<Drift> {};

}  // namespace

TEST_P(EngineAudio, SixtySecondsArriveBitExactBothWays)
{
    const Drift d = GetParam();
    SettingsRecord stored = defaults();
    stored.sampleRate = d.rate;
    stored.bufferFrames = d.frames;
    storeSettings(stored);
    device->setClockPpm(d.ppm);
    device->setInputSource(simdev::InputSource::ramp());
    plug();
    ASSERT_EQ(api->initStatus, STATUS_SUCCESS);
    ASSERT_EQ(device->state().sampleRate, d.rate);

    OutputFeeder out;
    PairRing in;
    AsioRing asioIn[2];
    ASSERT_EQ(api->registerFifoRing(engine, 0, 0, 0, &out.pair.header), STATUS_SUCCESS);
    ASSERT_EQ(api->registerFifoRing(engine, 0, 0, 1, &out.pair.header), STATUS_SUCCESS);
    ASSERT_EQ(api->registerFifoRing(engine, 0, 1, 0, &in.header), STATUS_SUCCESS);
    ASSERT_EQ(api->registerFifoRing(engine, 0, 1, 1, &in.header), STATUS_SUCCESS);
    for (uint32_t k = 0; k < 2; ++k) {
        ASSERT_EQ(api->attachAsioRing(engine, 0, 2 + k, &out.asio[k].view), STATUS_SUCCESS);
        ASSERT_EQ(api->attachAsioRing(engine, 1, 2 + k, &asioIn[k].view), STATUS_SUCCESS);
    }
    out.top(4096);
    for (uint32_t c = 0; c < 2; ++c) {
        api->setChannelEnabled(engine, 0, 0, c, TRUE);
        api->setChannelEnabled(engine, 0, 1, c, TRUE);
        api->setChannelEnabled(engine, 2, 0, 2 + c, TRUE);
        api->setChannelEnabled(engine, 2, 1, 2 + c, TRUE);
    }
    api->setAsioChannelMasks(engine, 0x0C, 0x0C);
    // The start itself selects, deselects and selects the streaming settings
    // again; what the device lost in between is not the streams' doing.
    device->clearRecords();
    const simdev::DeviceCounters atStart = device->counters();

    OutputChecker outputs;
    RampReader inputs;
    // Inputs 3/4 carry outputs 3/4 (device mode 2): the ASIO input rings
    // must show the ASIO output counter, once it has come round.
    bool loopStarted = false;
    uint64_t loopExpect = 0, loopFrames = 0;
    const uint64_t seconds = 60;
    for (uint64_t ms = 0; ms < seconds * 1000; ms += 10) {
        sim::advanceMs(10);
        out.top(4096);
        inputs.drain(in);
        if (HasFatalFailure()) return;
        uint32_t n = ringReadableOffset(&asioIn[0].view);
        ASSERT_EQ(n, ringReadableOffset(&asioIn[1].view));
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t a, b;
            ringReadOffset(asioIn[0].header, &a, 1);
            ringReadOffset(asioIn[1].header, &b, 1);
            if (!loopStarted && a == 0) continue;
            if (!loopStarted) {
                loopStarted = true;
                loopExpect = ((a >> 8) - 2) / 4;  // the seq whose channel 3 is a
            }
            ASSERT_EQ(a >> 8, counterValue(loopExpect, 2)) << "input 3 at frame " << loopFrames;
            ASSERT_EQ(b >> 8, counterValue(loopExpect, 3)) << "input 4 at frame " << loopFrames;
            ++loopExpect;
            ++loopFrames;
        }
        if (ms % 1000 == 990) {
            outputs.consume(device->outputSamples());
            if (HasFatalFailure()) return;
            ASSERT_TRUE(device->xruns().empty()) << "device FIFO ran out or over by second " << ms / 1000;
            device->clearRecords();
        }
    }
    // Everything the device made reached the clients, less what is still on
    // its way (at most the transfers in flight and one block).
    simdev::DeviceCounters c = device->counters();
    EXPECT_EQ(c.captureDropped, atStart.captureDropped);
    const uint64_t perSecond = uint64_t(d.rate);
    EXPECT_GT(outputs.frames, (seconds - 1) * perSecond * 999 / 1000);
    EXPECT_LE(c.captureSent - atStart.captureSent - inputs.frames, 10 * 8 * 26 + engine->bufferFrames);
    EXPECT_GT(loopFrames, (seconds - 1) * perSecond * 999 / 1000);
}

INSTANTIATE_TEST_SUITE_P(Rates, EngineAudio,
                         ::testing::Values(Drift{44100, -500}, Drift{44100, 0}, Drift{44100, 500}, Drift{192000, -500},
                                           Drift{192000, 0}, Drift{192000, 500},
                                           // Periods shorter than a transfer (several blocks mixed per
                                           // completion) and longer than many.
                                           Drift{192000, 0, 32}, Drift{44100, 0, 2048}),
                         [](const ::testing::TestParamInfo<Drift>& info) {
                             return std::to_string(info.param.rate) + (info.param.ppm < 0 ? "_minus" : "_plus") +
                                    std::to_string(std::abs(info.param.ppm)) + "ppm_" +
                                    std::to_string(info.param.frames) + "frames";
                         });

TEST_F(EngineRig, LoopbackModeReturnsOutputsOneTwoOnInputsThreeFourWithAConstantDelay)
{
    plug();
    ASSERT_EQ(api->initStatus, STATUS_SUCCESS);
    SettingsRecord r = live();
    r.loopbackMode = 1;
    api->applyClientRecord(engine, &r, FALSE);
    ASSERT_EQ(device->state().mode, DEVICE_MODE_LOOPBACK);

    PairRing out;
    PairRing in34;
    ASSERT_EQ(api->registerFifoRing(engine, 0, 0, 0, &out.header), STATUS_SUCCESS);
    ASSERT_EQ(api->registerFifoRing(engine, 0, 0, 1, &out.header), STATUS_SUCCESS);
    ASSERT_EQ(api->registerFifoRing(engine, 0, 1, 2, &in34.header), STATUS_SUCCESS);
    ASSERT_EQ(api->registerFifoRing(engine, 0, 1, 3, &in34.header), STATUS_SUCCESS);
    uint64_t written = 0;  // frames written; frame j carries j + 1
    auto feed = [&] { feedNumbered(out, &written); };
    feed();
    for (uint32_t c = 0; c < 2; ++c) api->setChannelEnabled(engine, 0, 0, c, TRUE);
    for (uint32_t c = 2; c < 4; ++c) api->setChannelEnabled(engine, 0, 1, c, TRUE);

    uint64_t received = 0;
    bool haveDelay = false;
    int64_t delay = 0;
    uint64_t counted = 0;
    for (int step = 0; step < 500; ++step) {
        sim::advanceMs(10);
        feed();
        uint32_t n = ringReadable(&in34.header);
        for (uint32_t i = 0; i < n; ++i, ++received) {
            uint32_t r = in34.header.readIndex & in34.header.smallMask;
            uint32_t v = in34.data[size_t(r) * 2] >> 8;
            uint32_t w = in34.data[size_t(r) * 2 + 1] >> 8;
            ringAdvanceRead(&in34.header, 1);
            if (v == 0 && w == 0) continue;  // before the first output came round
            ASSERT_EQ(w, ~v & kMask24);
            // Frame `received` of input 3 carries output frame v - 1.
            int64_t d = int64_t(received) - int64_t(v - 1);
            if (!haveDelay) {
                haveDelay = true;
                delay = d;
            }
            ASSERT_EQ(d, delay) << "at received frame " << received;
            ++counted;
        }
    }
    EXPECT_GT(counted, 48000u * 4);
    EXPECT_GT(delay, 0);
}

// Periods shorter than a playback transfer: each completion mixes as many
// blocks as its frames need, counted against a running frame balance. Channels
// switched on and off while the streams run, at every microframe phase and with
// a fast device clock (transfers one frame longer now and then), never leave
// that balance short: each run of output plays its frames without a hole.
TEST_F(EngineRig, ShortPeriodsSwitchedOnAndOffKeepEveryRunWhole)
{
    SettingsRecord stored = defaults();
    stored.sampleRate = 48000;
    stored.bufferFrames = 32;
    storeSettings(stored);
    device->setClockPpm(500);
    plug();
    ASSERT_EQ(api->initStatus, STATUS_SUCCESS);

    PairRing out;
    ASSERT_EQ(api->registerFifoRing(engine, 0, 0, 0, &out.header), STATUS_SUCCESS);
    ASSERT_EQ(api->registerFifoRing(engine, 0, 0, 1, &out.header), STATUS_SUCCESS);
    uint64_t written = 0;  // frame j carries j + 1
    auto feed = [&] { feedNumbered(out, &written); };
    sim::advanceMs(20);
    device->clearRecords();

    const int cycles = 24;
    for (int k = 0; k < cycles; ++k) {
        feed();
        sim::advance(uint64_t(k % 8));  // the switch at every microframe of a transfer
        for (uint32_t c = 0; c < 2; ++c) api->setChannelEnabled(engine, 0, 0, c, TRUE);
        for (int ms = 0; ms < 40; ms += 10) {
            sim::advanceMs(10);
            feed();
        }
        for (uint32_t c = 0; c < 2; ++c) api->setChannelEnabled(engine, 0, 0, c, FALSE);
        sim::advanceMs(10);
    }
    ASSERT_TRUE(device->xruns().empty());

    // The device played runs of consecutive frames separated by silence, one
    // run per switched-on stretch (a switch-off may drop what was on its way,
    // never replay it): a frame lost inside a stretch shows as a hole that
    // splits its run.
    const std::vector<int32_t> samples = device->outputSamples();
    uint64_t expect = 0, runs = 0, frames = 0;
    bool inRun = false;
    for (size_t i = 0; i + 3 < samples.size(); i += 4) {
        uint32_t v = uint32_t(samples[i]) & kMask24;
        if (v == 0) {
            inRun = false;
            continue;
        }
        ASSERT_EQ(uint32_t(samples[i + 1]) & kMask24, ~v & kMask24);
        if (inRun) {
            ASSERT_EQ(v, expect) << "frame " << frames << " repeats or skips";
        } else {
            ASSERT_GE(v, expect) << "run " << runs << " replays frames";
            ++runs;
        }
        inRun = true;
        expect = v + 1;
        ++frames;
    }
    EXPECT_EQ(runs, uint64_t(cycles));
    EXPECT_GT(frames, uint64_t(cycles) * 30 * 48);
}
