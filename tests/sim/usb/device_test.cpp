// The simulated audio interface on its own, driven the way a host controller
// drives it: descriptors, class requests and the mode lock, fault injection,
// the loopback paths, and the clock with its feedback loop.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <filesystem>
#include <vector>

#include "AudioDevice.h"
#include "Descriptors.h"
#include "ClassRequests.h"
#include "ToneSample.h"

using namespace simdev;

// The device model decodes its requests with its own definitions: no host
// driver's header is within its reach, so a wrong constant on the driver's
// side fails on the wire instead of agreeing with itself.
#if __has_include("DeviceRequests.h") || __has_include("ControlProtocol.h")
#error "the device model must not see the control driver's headers"
#endif

namespace {

struct Endpoint {
    uint8_t address, attributes, interval;
    uint16_t maxPacket;
};

// Endpoints of (interface, alternate setting) found by walking the
// configuration descriptor as a host parser would.
std::vector<Endpoint> endpointsOf(const std::vector<uint8_t>& cfg, uint8_t iface, uint8_t alt)
{
    std::vector<Endpoint> eps;
    bool inside = false;
    for (size_t i = 0; i + 1 < cfg.size(); i += cfg[i]) {
        if (cfg[i + 1] == 4) inside = cfg[i + 2] == iface && cfg[i + 3] == alt;
        if (cfg[i + 1] == 5 && inside)
            eps.push_back({cfg[i + 2], cfg[i + 3], cfg[i + 6], static_cast<uint16_t>(cfg[i + 4] | cfg[i + 5] << 8)});
    }
    return eps;
}

ControlOutcome request(AudioDevice& d, uint8_t type, uint8_t req, uint16_t value, uint16_t index,
                       std::vector<uint8_t>& data)
{
    return d.control({type, req, value, index, static_cast<uint16_t>(data.size())}, data.data());
}

ControlOutcome setCur(AudioDevice& d, uint8_t entity, uint8_t selector, uint8_t channel, std::vector<uint8_t> data)
{
    return request(d, REQUEST_TYPE_CLASS_OUT, REQUEST_CUR, static_cast<uint16_t>(selector << 8 | channel),
                   static_cast<uint16_t>(entity << 8 | INTERFACE_CONTROL), data);
}

ControlOutcome setRate(AudioDevice& d, uint32_t rate)
{
    return setCur(d, ENTITY_CLOCK_SOURCE, SELECTOR_SAMPLE_RATE, 0,
                  {uint8_t(rate), uint8_t(rate >> 8), uint8_t(rate >> 16), uint8_t(rate >> 24)});
}

bool setMode(AudioDevice& d, uint8_t mode)
{
    for (uint8_t b : {MODE_UNLOCK_FIRST, MODE_UNLOCK_SECOND, mode})
        if (setCur(d, ENTITY_FEATURE_OUT, SELECTOR_MODE, 0, {b}).stalled) return false;
    return true;
}

void standard(AudioDevice& d, uint8_t type, uint8_t req, uint16_t value, uint16_t index)
{
    std::vector<uint8_t> none;
    ASSERT_FALSE(request(d, type, req, value, index, none).stalled) << int(req) << " " << value << " " << index;
}

// A host in the manner of the control driver: one OUT packet per microframe
// sized from the last feedback value truncated to whole Hz, with the same
// extra-sample accumulator; one capture IN packet per microframe; a feedback
// IN packet every eighth microframe.
struct Host {
    AudioDevice& dev;
    uint32_t rate;
    bool followFeedback = true;
    uint64_t mf = 0;
    uint32_t base = 0, remainder = 0, accumulator = 0;
    uint64_t framesSent = 0, framesCaptured = 0;
    int32_t nextOut = 0;            // frames sent so far; numbers the outputs
    std::vector<int32_t> captured;  // 4 per frame, when keepCapture
    bool keepCapture = false;

    Host(AudioDevice& d, uint32_t r) : dev(d), rate(r), base(r / 8000), remainder(r % 8000)
    {
        dev.busReset(0);
        standard(dev, 0x00, 9, 1, 0);  // SET_CONFIGURATION 1
        EXPECT_FALSE(setRate(dev, rate).stalled);
        standard(dev, 0x01, 11, 2, 2);  // SET_INTERFACE capture alt 2
        standard(dev, 0x01, 11, 2, 1);  // SET_INTERFACE playback alt 2
    }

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

    void run(uint64_t microframes)
    {
        std::vector<uint8_t> pkt(1024);
        for (uint64_t end = mf + microframes; mf < end; ++mf) {
            dev.startMicroframe(mf);
            const uint32_t frames = nextCount();
            for (uint32_t f = 0; f < frames; ++f) {
                const int32_t n = ++nextOut;
                const int32_t s[4] = {n, -n, 0x100000 + n, 0x123456};
                for (int c = 0; c < 4; ++c)
                    for (int b = 0; b < 3; ++b) pkt[f * 12 + c * 3 + b] = uint8_t(uint32_t(s[c]) >> (8 * b));
            }
            dev.isoOut(EP_PLAYBACK, pkt.data(), frames * 12);
            framesSent += frames;

            uint32_t len = 0;
            dev.isoIn(EP_CAPTURE, pkt.data(), 1024, &len);
            framesCaptured += len / 12;
            if (keepCapture)
                for (uint32_t i = 0; i < len / 3; ++i)
                    captured.push_back(
                        int32_t(uint32_t(pkt[3 * i] << 8 | pkt[3 * i + 1] << 16 | pkt[3 * i + 2] << 24)) >> 8);

            if (mf % 8 == 0 && followFeedback) {
                dev.isoIn(EP_FEEDBACK, pkt.data(), 4, &len);
                ASSERT_EQ(len, 4u);
                const uint32_t f = pkt[0] | pkt[1] << 8 | pkt[2] << 16 | uint32_t(pkt[3]) << 24;
                const uint64_t hz = (uint64_t(f) * 8000) >> 16;
                base = uint32_t(hz / 8000);
                remainder = uint32_t(hz % 8000);
            }
        }
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------
TEST(DeviceDescriptors, LayoutTheDriverRelies)
{
    AudioDevice d;
    d.busReset(0);
    std::vector<uint8_t> buf(18);
    ASSERT_FALSE(request(d, 0x80, 6, 0x0100, 0, buf).stalled);
    EXPECT_EQ(buf[0], 18);
    EXPECT_EQ(buf[1], 1);
    EXPECT_EQ(buf[8] | buf[9] << 8, VENDOR_ID);
    EXPECT_EQ(buf[14], STRING_MANUFACTURER);
    EXPECT_EQ(buf[15], STRING_PRODUCT);

    // The 9-byte head tells the full length; the full read matches it.
    buf.assign(9, 0);
    ASSERT_FALSE(request(d, 0x80, 6, 0x0200, 0, buf).stalled);
    const uint16_t total = buf[2] | buf[3] << 8;
    EXPECT_EQ(buf[4], 3);  // bNumInterfaces
    buf.assign(total, 0);
    ASSERT_EQ(request(d, 0x80, 6, 0x0200, 0, buf).length, total);

    // Walking by bLength lands exactly on the end.
    size_t i = 0;
    while (i < buf.size()) {
        ASSERT_GE(buf[i], 2);
        i += buf[i];
    }
    EXPECT_EQ(i, buf.size());

    EXPECT_TRUE(endpointsOf(buf, 1, 0).empty());
    EXPECT_TRUE(endpointsOf(buf, 2, 0).empty());
    const auto play = endpointsOf(buf, 1, 2);
    ASSERT_EQ(play.size(), 2u);
    EXPECT_EQ(play[0].address, 0x01);
    EXPECT_EQ(play[0].attributes & 3, 1);  // isochronous
    EXPECT_EQ(play[0].maxPacket, 312);
    EXPECT_EQ(play[0].interval, 1);
    EXPECT_EQ(play[1].address, 0x81);
    EXPECT_EQ(play[1].maxPacket, 4);
    EXPECT_EQ(play[1].interval, 4);
    const auto cap = endpointsOf(buf, 2, 2);
    ASSERT_EQ(cap.size(), 1u);
    EXPECT_EQ(cap[0].address, 0x82);
    EXPECT_GT(cap[0].maxPacket, 4);

    // Strings at language 0, in two steps as the driver reads them.
    for (uint8_t idx : {STRING_MANUFACTURER, STRING_PRODUCT}) {
        buf.assign(4, 0);
        ASSERT_FALSE(request(d, 0x80, 6, uint16_t(0x0300 | idx), 0, buf).stalled);
        const uint8_t len = buf[0];
        buf.assign(len, 0);
        EXPECT_EQ(request(d, 0x80, 6, uint16_t(0x0300 | idx), 0, buf).length, len);
        EXPECT_EQ(buf[1], 3);
    }
    buf.assign(4, 0);
    EXPECT_TRUE(request(d, 0x80, 6, 0x0309, 0, buf).stalled);  // no such string
}

TEST(DeviceDescriptors, FaultsSpoilTheNextReplies)
{
    struct Case {
        DescriptorFault::Kind kind;
        bool stalled;
        uint32_t length;
        uint8_t type;
    } cases[] = {
        {DescriptorFault::Kind::Stall, true, 0, 0},
        {DescriptorFault::Kind::Short, false, 16, 1},
        {DescriptorFault::Kind::WrongType, false, 18, 2},
    };
    for (const Case& c : cases) {
        AudioDevice d;
        Faults f;
        f.descriptor = {c.kind, 1 /*device only*/, 2, 2};
        d.setFaults(f);
        std::vector<uint8_t> cfg(9);
        EXPECT_FALSE(request(d, 0x80, 6, 0x0200, 0, cfg).stalled);  // other type: untouched
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::vector<uint8_t> buf(18);
            const ControlOutcome o = request(d, 0x80, 6, 0x0100, 0, buf);
            const bool spoiled = attempt < 2;
            EXPECT_EQ(o.stalled, spoiled && c.stalled) << attempt;
            EXPECT_EQ(o.length, spoiled ? c.length : 18u) << attempt;
            if (!o.stalled) {
                EXPECT_EQ(buf[1], spoiled ? c.type : 1) << attempt;
            }
        }
    }

    // A replacement configuration is what the host reads, and what
    // SET_INTERFACE is checked against.
    AudioDevice d;
    d.busReset(0);
    Faults f;
    f.configurationOverride = {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 3, 1, 0, 1, 2, 0x20, 0};
    d.setFaults(f);
    std::vector<uint8_t> buf(64);
    EXPECT_EQ(request(d, 0x80, 6, 0x0200, 0, buf).length, 18u);
    standard(d, 0x00, 9, 1, 0);
    std::vector<uint8_t> none;
    EXPECT_FALSE(request(d, 0x01, 11, 1, 3, none).stalled);
    EXPECT_TRUE(request(d, 0x01, 11, 2, 1, none).stalled);
}

// ---------------------------------------------------------------------------
// Class requests
// ---------------------------------------------------------------------------
TEST(DeviceRequests, AnsweredOrStalledAndRecordedExactly)
{
    struct Case {
        const char* what;
        uint8_t type, req;
        uint16_t value, index;
        std::vector<uint8_t> data;
        bool stalled;
    };
    const Case cases[] = {
        {"rate 44100", 0x21, 1, 0x0100, 0x0100, {0x44, 0xAC, 0, 0}, false},
        {"rate not in the table", 0x21, 1, 0x0100, 0x0100, {0x39, 0x30, 0, 0}, true},
        {"rate with 2 bytes", 0x21, 1, 0x0100, 0x0100, {0x44, 0xAC}, true},
        {"rate read", 0xA1, 1, 0x0100, 0x0100, {0, 0, 0, 0}, false},
        {"rate range: not offered", 0xA1, 2, 0x0100, 0x0100, std::vector<uint8_t>(14), true},
        {"mute FU3 ch1", 0x21, 1, 0x0101, 0x0300, {7}, false},
        {"volume FU6 ch4", 0x21, 1, 0x0204, 0x0600, {0x00, 0xFA}, false},
        {"mute master channel", 0x21, 1, 0x0100, 0x0300, {1}, true},
        {"mute channel 5", 0x21, 1, 0x0105, 0x0300, {1}, true},
        {"unknown unit", 0x21, 1, 0x0101, 0x0400, {1}, true},
        {"unknown selector", 0x21, 1, 0x0301, 0x0300, {1}, true},
        {"other interface", 0x21, 1, 0x0101, 0x0301, {1}, true},
        {"mode on FU6", 0x21, 1, 0x2000, 0x0600, {0x5A}, true},
        {"mode unlock 1", 0x21, 1, 0x2000, 0x0300, {0x5A}, false},
        {"mode unlock 2", 0x21, 1, 0x2000, 0x0300, {0xA5}, false},
        {"mode loopback", 0x21, 1, 0x2000, 0x0300, {0x03}, false},
        {"vendor request", 0x41, 1, 0, 0, {1}, true},
    };
    AudioDevice d;
    d.busReset(0);
    std::vector<uint8_t> none;
    EXPECT_TRUE(setRate(d, 44100).stalled) << "class requests need a configuration";
    standard(d, 0x00, 9, 1, 0);
    d.clearRecords();

    for (const Case& c : cases) {
        std::vector<uint8_t> data = c.data;
        EXPECT_EQ(request(d, c.type, c.req, c.value, c.index, data).stalled, c.stalled) << c.what;
    }
    const auto recs = d.requests();
    ASSERT_EQ(recs.size(), std::size(cases));
    for (size_t i = 0; i < recs.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(recs[i].setup.bmRequestType, c.type) << c.what;
        EXPECT_EQ(recs[i].setup.wValue, c.value) << c.what;
        EXPECT_EQ(recs[i].setup.wIndex, c.index) << c.what;
        EXPECT_EQ(recs[i].setup.wLength, c.data.size()) << c.what;
        EXPECT_EQ(recs[i].stalled, c.stalled) << c.what;
        if (!(c.type & 0x80)) {
            EXPECT_EQ(recs[i].data, c.data) << c.what;
        }
    }
    EXPECT_EQ(recs[3].data, (std::vector<uint8_t>{0x44, 0xAC, 0, 0})) << "read back the rate set";

    const DeviceState s = d.state();
    EXPECT_EQ(s.sampleRate, 44100u);
    EXPECT_EQ(s.mute[0][0], 1);
    EXPECT_EQ(s.volume[1][3], -1536);
    EXPECT_EQ(s.mode, MODE_LOOPBACK);
    EXPECT_EQ(MODE_LOOPBACK, 3);
}

TEST(DeviceRequests, ModeTakesEffectOnlyAfterBothUnlockBytes)
{
    AudioDevice d;
    d.busReset(0);
    standard(d, 0x00, 9, 1, 0);
    auto send = [&](uint8_t b) { return !setCur(d, ENTITY_FEATURE_OUT, SELECTOR_MODE, 0, {b}).stalled; };

    EXPECT_FALSE(send(MODE_LOOPBACK));  // no unlock
    EXPECT_TRUE(send(MODE_UNLOCK_FIRST));
    EXPECT_FALSE(send(MODE_LOOPBACK));  // second unlock missing: starts over
    EXPECT_TRUE(send(MODE_UNLOCK_FIRST));
    EXPECT_TRUE(send(MODE_UNLOCK_SECOND));
    EXPECT_FALSE(send(4));  // not a mode
    EXPECT_EQ(d.state().mode, MODE_NORMAL);
    EXPECT_TRUE(setMode(d, MODE_LOOPBACK));
    EXPECT_EQ(d.state().mode, MODE_LOOPBACK);
    EXPECT_FALSE(send(MODE_NORMAL));  // locked again after a mode
}

TEST(DeviceRequests, InjectedStallsChosenByEntityAndControl)
{
    AudioDevice d;
    d.busReset(0);
    standard(d, 0x00, 9, 1, 0);
    Faults f;
    f.stalledControls = {{ENTITY_FEATURE_IN, SELECTOR_VOLUME}, {ENTITY_CLOCK_SOURCE, 0}};
    d.setFaults(f);
    EXPECT_TRUE(setRate(d, 96000).stalled);
    EXPECT_TRUE(setCur(d, ENTITY_FEATURE_IN, SELECTOR_VOLUME, 1, {0, 0}).stalled);
    EXPECT_FALSE(setCur(d, ENTITY_FEATURE_IN, SELECTOR_MUTE, 1, {1}).stalled);
    EXPECT_FALSE(setCur(d, ENTITY_FEATURE_OUT, SELECTOR_VOLUME, 1, {0, 0}).stalled);
    EXPECT_EQ(d.state().sampleRate, DEFAULT_SAMPLE_RATE);
}

// ---------------------------------------------------------------------------
// Audio paths
// ---------------------------------------------------------------------------
TEST(DeviceAudio, LoopbackInputsFollowTheMode)
{
    // Host output frame n (from 1): n, -n, 0x100000 + n, 0x123456. Inputs 1/2
    // carry the device's ramp source; inputs 3/4 the outputs the mode picks.
    {
        // Unasked, the device keeps nothing of what it plays.
        AudioDevice quiet;
        Host h(quiet, 48000);
        h.run(800);
        EXPECT_GT(quiet.counters().framesPlayed, 0u);
        EXPECT_TRUE(quiet.outputSamples().empty());
    }
    for (uint8_t mode : {MODE_NORMAL, MODE_LOOPBACK}) {
        AudioDevice d;
        d.setInputSource(InputSource::ramp());
        d.setRecordOutput(true);
        Host h(d, 48000);
        ASSERT_TRUE(setMode(d, mode));
        h.keepCapture = true;
        h.run(800);
        const auto out = d.outputSamples();
        ASSERT_GT(out.size(), 400u);
        // Find the first played frame in the captured stream by its loopback.
        size_t frames = h.captured.size() / 4, matched = 0;
        int64_t firstPlayed = -1;
        for (size_t i = 0; i < frames; ++i) {
            const int32_t* in = &h.captured[4 * i];
            EXPECT_EQ(in[0], int32_t(i)) << "ramp on input 1";
            EXPECT_EQ(in[1], int32_t(~i & 0xFFFFFF) << 8 >> 8) << "complement on input 2";
            if (firstPlayed < 0 && (in[2] | in[3]) != 0) firstPlayed = int64_t(i);
            if (firstPlayed >= 0 && size_t(firstPlayed) + matched < frames && matched < out.size() / 4) {
                const int32_t* o = &out[4 * matched];
                EXPECT_EQ(in[2], mode == MODE_NORMAL ? o[2] : o[0]);
                EXPECT_EQ(in[3], mode == MODE_NORMAL ? o[3] : o[1]);
                ++matched;
            }
        }
        EXPECT_GT(matched, 300u);
        // Every played frame is what the host sent, in order.
        for (size_t i = 0; i < out.size() / 4; ++i) ASSERT_EQ(out[4 * i], int32_t(i + 1)) << i;
    }
}

TEST(DeviceAudio, ModeOneStopsTheConverters)
{
    AudioDevice d;
    Host h(d, 48000);
    h.run(80);
    ASSERT_TRUE(setMode(d, MODE_STOPPED));
    const DeviceCounters before = d.counters();
    h.run(80);
    const DeviceCounters after = d.counters();
    EXPECT_EQ(after.framesPlayed, before.framesPlayed);
    EXPECT_EQ(after.captureProduced, before.captureProduced);
    EXPECT_EQ(after.framesReceived, before.framesReceived);
    EXPECT_TRUE(d.xruns().empty());
    ASSERT_TRUE(setMode(d, MODE_NORMAL));
    h.run(80);
    EXPECT_GT(d.counters().framesPlayed, after.framesPlayed);
}

TEST(DeviceAudio, FileSourceFeedsInputsOneAndTwo)
{
    const auto path = std::filesystem::temp_directory_path() / "kolvivu_device_source.wav";
    {
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
        SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        std::vector<int> frames;
        for (int i = 0; i < 100; ++i) {
            frames.push_back((i * 1000) << 8);
            frames.push_back((-i * 77) << 8);
        }
        sf_writef_int(f, frames.data(), 100);
        sf_close(f);
    }
    std::string error;
    InputSource src = InputSource::file(path.string(), &error);
    std::filesystem::remove(path);
    ASSERT_EQ(src.kind(), InputSource::Kind::File) << error;
    AudioDevice d;
    d.setInputSource(src);
    Host h(d, 48000);
    h.keepCapture = true;
    h.run(64);
    ASSERT_GE(h.captured.size() / 4, 150u);
    for (size_t i = 0; i < 150; ++i) {  // past the end it loops
        EXPECT_EQ(h.captured[4 * i], int32_t(i % 100) * 1000) << i;
        EXPECT_EQ(h.captured[4 * i + 1], -int32_t(i % 100) * 77) << i;
    }

    InputSource::file("/nonexistent/none.wav", &error);
    EXPECT_FALSE(error.empty());
}

// The tone generators' table must give libm's integer for every frame: the
// tones the device and the audio engine make, from their first frame, from
// far into a long run (large phases, where the expression's rounding decides
// more often), read out of order, and tones no table can hold.
TEST(DeviceAudio, ToneTableMatchesTheSineExpression)
{
    struct Case {
        double hz;
        uint32_t rate;
        double amplitude;
        uint64_t first;
    };
    const Case cases[] = {
        {1000.0, 48000, 1 << 21, 0},
        {1000.0, 192000, 1 << 21, 0},
        {1000.0, 44100, 16384.0, 0},
        {997.0, 96000, 8388607.0, 0},
        {1000.0, 192000, 1 << 21, 3'000'000'000ull},
        {440.0, 48000, 16384.0, 20'000'000'000ull},
        {440.5, 48000, 16384.0, 0},  // not a whole number of hertz
        {7.0, 192000, 3.0, 0},       // products of 1.5 sit on a boundary
    };
    auto expected = [](const Case& c, uint64_t n) {
        const double phase = 2.0 * std::numbers::pi * c.hz * static_cast<double>(n) / c.rate;
        return std::lround(c.amplitude * std::sin(phase));
    };
    for (const Case& c : cases) {
        ToneTable tone(c.hz, c.rate, c.amplitude);
        for (uint64_t n = c.first; n < c.first + 100000; ++n)
            ASSERT_EQ(tone.sample(n), expected(c, n)) << c.hz << " Hz at " << c.rate << ", frame " << n;
        for (uint64_t n : {c.first + 5, c.first + 123457, c.first + 3, uint64_t{77}})  // out of order
            ASSERT_EQ(tone.sample(n), expected(c, n)) << c.hz << " Hz at " << c.rate << ", frame " << n;
        // Runs of frames, of changing lengths, one of them out of order.
        ToneTable runs(c.hz, c.rate, c.amplitude);
        std::vector<int32_t> got;
        uint64_t n = c.first;
        for (uint64_t length : {1, 7, 256, 4096, 0, 1920, 33333, 3}) {
            if (length == 0) n += 1000;
            got.assign(length, INT32_MIN);
            runs.run(n, length, [&got](uint64_t i, int32_t v) { got[i] = v; });
            for (uint64_t i = 0; i < length; ++i)
                ASSERT_EQ(got[i], expected(c, n + i)) << c.hz << " Hz at " << c.rate << ", frame " << n + i;
            n += length;
        }
    }
}

TEST(DeviceAudio, PacketErrorsAndFeedbackFaults)
{
    AudioDevice d;
    Faults f;
    f.packetErrors = {{EP_CAPTURE, 3, 2, PacketResult::NoResponse}};
    d.setFaults(f);
    Host h(d, 48000);
    std::vector<uint8_t> buf(1024);
    uint32_t len = 99;
    std::vector<PacketResult> results;
    for (uint64_t mf = 0; mf < 6; ++mf) {
        d.startMicroframe(mf);
        results.push_back(d.isoIn(EP_CAPTURE, buf.data(), 1024, &len));
        if (results.back() != PacketResult::Ok) {
            EXPECT_EQ(len, 0u);
        }
    }
    EXPECT_EQ(results,
              (std::vector<PacketResult>{PacketResult::Ok, PacketResult::Ok, PacketResult::Ok, PacketResult::NoResponse,
                                         PacketResult::NoResponse, PacketResult::Ok}));
    // Frames held back by the failed packets are sent later, not lost.
    d.isoIn(EP_CAPTURE, buf.data(), 1024, &len);
    const DeviceCounters c = d.counters();
    EXPECT_EQ(c.captureSent + c.captureBuffered, c.captureProduced);

    auto feedback = [&] {
        d.isoIn(EP_FEEDBACK, buf.data(), 4, &len);
        return uint32_t(buf[0] | buf[1] << 8 | buf[2] << 16 | uint32_t(buf[3]) << 24);
    };
    EXPECT_EQ(feedback(), 393216u);  // 6.0 samples per microframe at 48 kHz
    // Stuck keeps the last value reported before it.
    for (auto [fault, expect] :
         {std::pair{FeedbackFault::Stuck, 393216u}, {FeedbackFault::Zero, 0u}, {FeedbackFault::Fixed, 0x00200000u}}) {
        f = {};
        f.feedback = fault;
        f.feedbackValue = 0x00200000;
        d.setFaults(f);
        EXPECT_EQ(feedback(), expect);
        d.setClockPpm(1000);
        EXPECT_EQ(feedback(), expect) << "fault holds whatever the clock does";
        d.setClockPpm(0);
    }
}

TEST(DeviceAudio, HostWritingTooMuchOverrunsTheFifo)
{
    AudioDevice d;
    d.setFifoFrames(64);
    Host h(d, 48000);
    h.run(8);
    std::vector<uint8_t> pkt(26 * 12);
    for (int i = 0; i < 8; ++i) d.isoOut(EP_PLAYBACK, pkt.data(), uint32_t(pkt.size()));
    const auto x = d.xruns();
    ASSERT_FALSE(x.empty());
    EXPECT_EQ(x.front().kind, XrunKind::PlaybackOverrun);
}

// ---------------------------------------------------------------------------
// Clock and feedback loop: 60 virtual seconds per case.
// ---------------------------------------------------------------------------
struct ClockCase {
    uint32_t rate;
    int32_t ppm;
    bool followFeedback;
};

class DeviceClock : public testing::TestWithParam<ClockCase> {};

TEST_P(DeviceClock, FeedbackKeepsFifoBoundedAndCaptureRunsAtDeviceRate)
{
    const ClockCase c = GetParam();
    AudioDevice d;
    d.setClockPpm(c.ppm);
    Host h(d, c.rate);
    h.followFeedback = c.followFeedback;
    constexpr uint64_t kMicroframes = 60 * 8000;
    h.run(kMicroframes);

    const DeviceCounters k = d.counters();
    if (!c.followFeedback) {
        // The nominal rate against a fast or slow device clock must run the
        // FIFO dry or over: the check below has teeth.
        EXPECT_FALSE(d.xruns().empty());
        return;
    }
    EXPECT_TRUE(d.xruns().empty()) << "first xrun at microframe " << d.xruns().front().microframe;
    EXPECT_GT(k.fifoMin, 0u);
    EXPECT_LT(k.fifoMax, k.fifoCapacity);
    // The level holds near its target, not merely inside the FIFO.
    EXPECT_LE(k.fifoMax - k.fifoMin, 2 * (c.rate / 8000 + 2));

    // Capture: exactly the frames of the device clock, all delivered.
    const uint64_t produced = AudioDevice::clockFrames(c.rate, c.ppm, kMicroframes);
    EXPECT_EQ(k.captureProduced, produced);
    EXPECT_EQ(k.captureDropped, 0u);
    EXPECT_EQ(h.framesCaptured + k.captureBuffered, produced);
    EXPECT_LE(k.captureBuffered, c.rate / 8000 + 1);
    // Playback: what the host sent was played, bar the FIFO's content.
    EXPECT_EQ(k.framesReceived, h.framesSent);
    EXPECT_EQ(k.framesPlayed + k.fifoLevel, h.framesSent);
}

INSTANTIATE_TEST_SUITE_P(RatesAndDrift, DeviceClock,
                         testing::Values(ClockCase{44100, -500, true}, ClockCase{44100, 0, true},
                                         ClockCase{44100, 500, true}, ClockCase{192000, -500, true},
                                         ClockCase{192000, 0, true}, ClockCase{192000, 500, true},
                                         ClockCase{192000, 500, false}, ClockCase{44100, -500, false}),
                         [](const testing::TestParamInfo<ClockCase>& i) {
                             return std::to_string(i.param.rate) + (i.param.ppm < 0 ? "_minus" : "_plus") +
                                    std::to_string(std::abs(i.param.ppm)) + (i.param.followFeedback ? "" : "_nominal");
                         });

TEST(DeviceClockStep, LoopFollowsAStepChangeWithoutXrun)
{
    AudioDevice d;
    d.scheduleClockStep(8000 * 5, 800);
    Host h(d, 96000);
    h.run(8000 * 20);
    EXPECT_TRUE(d.xruns().empty());
    // After the step the feedback reports the faster clock.
    EXPECT_GT(d.counters().lastFeedback, 786432u);  // 12.0 in 16.16
}
