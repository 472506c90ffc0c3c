// The mixer and router driven through real rings: an audio-driver style
// pointer-addressed stereo ring per channel pair, an ASIO style
// offset-addressed ring per channel (through a RingView), the routed buffers
// and a playback block ring. Every source carries its own bit, so each sum
// shows exactly which inputs it holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Mixer.h"

namespace {

// Device input d, audio-driver output channel c, ASIO output channel c.
constexpr int32_t devIn(uint32_t d) { return 0x100 << d; }      // bits 8..11
constexpr int32_t waveOut(uint32_t c) { return 0x1000 << c; }   // bits 12..17
constexpr int32_t asioOut(uint32_t c) { return 0x40000 << c; }  // bits 18..23

class HeapPool : public MixerPool {
public:
    int live = 0;
    void* allocateNonPaged(size_t bytes) override
    {
        ++live;
        void* p = std::malloc(bytes);
        std::memset(p, 0x5C, bytes);  // the mixer must zero it itself
        return p;
    }
    void freeNonPaged(void* memory) override
    {
        --live;
        std::free(memory);
    }
};

// A pointer-addressed ring of stereo frames, as the audio driver makes one.
struct WaveRing {
    std::vector<int32_t> data;
    SharedRing ring{};
    explicit WaveRing(uint32_t frames, uint32_t channels = 2) : data(size_t(frames) * channels)
    {
        ringInit(&ring, channels * 4, frames, data.data(), channels, 4, 1);
    }
    // Places both indices at frame position start (an empty ring there).
    void startAt(uint32_t start) { ring.writeIndex = ring.readIndex = start; }
    void write(uint32_t frames, int32_t left, int32_t right)
    {
        std::vector<int32_t> f;
        for (uint32_t i = 0; i < frames; ++i) {
            f.push_back(left);
            f.push_back(right);
        }
        ASSERT_EQ(ringWrite(&ring, f.data(), frames), frames);
    }
    // Reads up to frames frames; one vector of samples per channel.
    std::vector<std::vector<int32_t>> take(uint32_t frames)
    {
        std::vector<int32_t> f(size_t(frames) * ring.channels);
        uint32_t got = ringRead(&ring, f.data(), frames);
        std::vector<std::vector<int32_t>> out(ring.channels);
        for (uint32_t i = 0; i < got; ++i)
            for (uint32_t c = 0; c < ring.channels; ++c) out[c].push_back(f[size_t(i) * ring.channels + c]);
        return out;
    }
};

// An offset-addressed mono ring, as the ASIO driver lays one into its ring memory.
struct AsioRing {
    std::vector<uint8_t> memory;
    SharedRingOffset* header;
    RingView view;
    explicit AsioRing(uint32_t size) : memory(RING_OFFSET_HEADER_BYTES + size_t(size) * 4)
    {
        header = reinterpret_cast<SharedRingOffset*>(memory.data());
        ringInitOffset(RING_OFFSET_HEADER_BYTES, header, 4, size);
        view = ringMakeView(header, size, 4, RING_OFFSET_HEADER_BYTES);
    }
    void write(uint32_t n, int32_t value)
    {
        std::vector<int32_t> v(n, value);
        ASSERT_EQ(ringWriteOffset(header, v.data(), n), n);
    }
    std::vector<int32_t> read(uint32_t n)
    {
        std::vector<int32_t> v(n);
        v.resize(ringReadOffset(header, v.data(), n));
        return v;
    }
};

class MixerTest : public ::testing::Test {
protected:
    static constexpr uint32_t N = 64;

    std::unique_ptr<MixerTables> tables = std::make_unique<MixerTables>();
    HeapPool pool;
    SettingsRecord settings{};
    StatusBlock status{};
    MixContext cx{};
    std::vector<int32_t> blockData;
    SharedRing blocks{};
    std::vector<int32_t> capture;

    void SetUp() override
    {
        settingsDefaults(&settings);
        ASSERT_EQ(allocRoutedBuffers(tables.get(), &pool), STATUS_SUCCESS);
        cx = MixContext{&settings, &status, N, true};
        status.metersOn = 1;
        blockData.assign(size_t(4) * N * 4, 0);
        ringInit(&blocks, N * 16, 4, blockData.data(), 4, 4, 1);
        // Not zero, as a block used before: the mix must write every cell.
        std::fill(blockData.begin(), blockData.end(), 0x5A5A5A5A);
        capture.resize(size_t(N) * 4);
        for (uint32_t i = 0; i < N; ++i)
            for (uint32_t d = 0; d < 4; ++d) capture[size_t(i) * 4 + d] = devIn(d);
    }
    void TearDown() override
    {
        freeRoutedBuffers(tables.get(), &pool);
        EXPECT_EQ(pool.live, 0);
    }

    void enable(uint32_t slot, uint32_t direction, uint32_t mask) { tables->channelMask[slot][direction] |= mask; }
    void route(uint32_t slot, uint32_t channel, uint32_t targetSlot, uint32_t targetChannel, int32_t muted = 0)
    {
        settings.routing[slot][channel] =
            RoutingEntry{1, settings.routing[slot][channel].linked, targetSlot, 0, targetChannel, muted, 0};
    }
    void link(uint32_t slot, uint32_t channel) { settings.routing[slot][channel].linked = 1; }

    void attachWave(uint32_t direction, uint32_t pair, WaveRing& w)
    {
        ASSERT_EQ(registerFifoRing(tables.get(), 0, direction, 2 * pair, &w.ring), STATUS_SUCCESS);
        ASSERT_EQ(registerFifoRing(tables.get(), 0, direction, 2 * pair + 1, &w.ring), STATUS_SUCCESS);
    }
    void attachAsio(uint32_t direction, uint32_t channel, AsioRing& a)
    {
        ASSERT_EQ(attachAsioRing(tables.get(), direction, channel, &a.view), STATUS_SUCCESS);
    }

    void deliver() { deliverCaptureBlock(tables.get(), &cx, capture.data()); }

    // A capture block whose every sample differs from the others. Each
    // column's loudest sample stands alone at a frame of its own, in the
    // last steps of a stretch when the first ring wraps after 27 frames.
    // Returns the four columns' meter readings.
    static int32_t distinctSample(uint32_t d, uint32_t i)
    {
        static constexpr uint32_t loudest[4] = {26, 25, 63, 62};
        if (i == loudest[d]) return d % 2 == 0 ? INT32_MIN : INT32_MAX - int32_t(d);
        uint32_t x = (d + 1) * 2654435761u ^ (i * 40503u);
        x ^= x >> 13;
        return int32_t(x * 2246822519u) >> 2;
    }
    std::vector<uint8_t> fillDistinctCapture()
    {
        for (uint32_t i = 0; i < N; ++i)
            for (uint32_t d = 0; d < 4; ++d) capture[size_t(i) * 4 + d] = distinctSample(d, i);
        std::vector<uint8_t> meters;
        for (uint32_t d = 0; d < 4; ++d) {
            int32_t largest = 0;
            for (uint32_t i = 0; i < N; ++i) {
                const int32_t x = distinctSample(d, i);
                largest = std::max(largest, x ^ (x >> 31));
            }
            meters.push_back(uint8_t(largest >> 24));
        }
        return meters;
    }

    // The audio driver's first `pairs` stereo input rings, each of 128
    // frames with room[p] free and its read position at start[p], all their
    // inputs enabled and one block of fillDistinctCapture delivered: ring p
    // holds device inputs 2p and 2p + 1 (the ring of channels 5/6 silence
    // over what its last lap left) in every frame it has room for and no
    // more, and the meters read whole columns.
    void expectStereoInputRingsFilled(const char* name, uint32_t pairs, const uint32_t* room, const uint32_t* start,
                                      const std::vector<uint8_t>& meters)
    {
        std::vector<std::unique_ptr<WaveRing>> w;
        for (uint32_t p = 0; p < pairs; ++p) {
            w.push_back(std::make_unique<WaveRing>(128));
            if (p == 2) w[p]->data.assign(w[p]->data.size(), 0x77);  // an earlier lap's audio
            w[p]->startAt(start[p]);
            ringAdvanceWrite(&w[p]->ring, 128 - room[p]);
            attachWave(MIX_INPUT, p, *w[p]);
        }
        enable(CLIENT_SLOT_WAVERT, MIX_INPUT, (1u << 2 * pairs) - 1);
        std::memset(status.peak, 0, sizeof status.peak);

        deliver();

        for (uint32_t p = 0; p < pairs; ++p) {
            ringAdvanceRead(&w[p]->ring, 128 - room[p]);
            const uint32_t frames = std::min(room[p], N);
            auto got = w[p]->take(N + 1);
            for (uint32_t j = 0; j < 2; ++j) {
                std::vector<int32_t> column;
                for (uint32_t i = 0; i < frames; ++i) column.push_back(p < 2 ? distinctSample(2 * p + j, i) : 0);
                EXPECT_EQ(got[j], column) << name << " input " << 2 * p + j;
            }
        }
        for (uint32_t d = 0; d < 4; ++d) EXPECT_EQ(status.peak[MIX_INPUT][d], meters[d]) << name << " " << d;
    }
    void mix() { mixPlaybackBlock(tables.get(), &cx, &blocks); }

    // Device output d of the oldest mixed block (consumed).
    std::vector<std::vector<int32_t>> takeBlock()
    {
        void *a, *b;
        uint32_t ca, cb;
        EXPECT_EQ(ringReadRegions(&blocks, 1, &a, &ca, &b, &cb), 1u);
        auto* p = static_cast<int32_t*>(a);
        std::vector<std::vector<int32_t>> out(4);
        for (uint32_t i = 0; i < N; ++i)
            for (uint32_t d = 0; d < 4; ++d) out[d].push_back(p[size_t(i) * 4 + d]);
        ringAdvanceRead(&blocks, 1);
        return out;
    }
};

std::vector<int32_t> filled(size_t n, int32_t v) { return std::vector<int32_t>(n, v); }

// --- capture delivery -------------------------------------------------------------

TEST_F(MixerTest, UnlinkedInputsTakeTheDeviceInputsAndChannelsFiveSixCarryNoInput)
{
    WaveRing w12(256), w56(256);
    attachWave(MIX_INPUT, 0, w12);
    attachWave(MIX_INPUT, 2, w56);
    w56.data.assign(w56.data.size(), 0x77);  // an earlier lap's audio
    std::vector<std::unique_ptr<AsioRing>> asio;
    for (uint32_t c = 0; c < 6; ++c) {
        asio.push_back(std::make_unique<AsioRing>(256));
        std::memset(asio.back()->memory.data() + RING_OFFSET_HEADER_BYTES, 0x77, 256 * 4);
        attachAsio(MIX_INPUT, c, *asio.back());
    }
    enable(CLIENT_SLOT_WAVERT, MIX_INPUT, 0x33);
    enable(CLIENT_SLOT_ASIO, MIX_INPUT, 0x3F);

    deliver();

    auto pair12 = w12.take(N + 1);
    EXPECT_EQ(pair12[0], filled(N, devIn(0)));
    EXPECT_EQ(pair12[1], filled(N, devIn(1)));
    // Audio-driver channels 5/6: the committed frames are silence, not
    // what the ring held from its last lap.
    auto pair56 = w56.take(N + 1);
    EXPECT_EQ(pair56[0], filled(N, 0));
    EXPECT_EQ(pair56[1], filled(N, 0));
    for (uint32_t c = 0; c < 6; ++c)
        EXPECT_EQ(asio[c]->read(N + 1), filled(N, c < 4 ? devIn(c) : 0)) << "ASIO input " << c;
    for (uint32_t d = 0; d < 4; ++d) EXPECT_EQ(status.peak[MIX_INPUT][d], 0) << d;  // small values
}

// The four device inputs into the two stereo rings of channels 1-4, each
// ring with its own room and wrap: every frame it has room for holds its two
// columns, nothing more is committed, and the meters read whole columns.
TEST_F(MixerTest, FourDeviceInputsFillTwoStereoRingsOfTheirOwnRoomAndWrap)
{
    struct Case {
        const char* name;
        uint32_t room[2];   // free frames of each 128-frame ring
        uint32_t start[2];  // each ring's read position
    };
    const Case cases[] = {
        {"whole periods, wrapping apart", {128, 128}, {100, 37}},
        {"whole periods, wrapping after an odd stretch", {128, 128}, {101, 38}},
        {"equal short room", {N - 5, N - 5}, {120, 3}},
        {"unequal room", {N, N - 9}, {90, 127}},
        {"one ring full", {0, 128}, {10, 70}},
    };
    const std::vector<uint8_t> meters = fillDistinctCapture();
    for (const Case& k : cases) expectStereoInputRingsFilled(k.name, 2, k.room, k.start, meters);
}

// All six inputs of the audio driver's slot into its three stereo rings,
// each with its own room and wrap: the rings of channels 1-4 hold their
// columns and the ring of channels 5/6 silence over what its last lap left,
// in every frame each ring has room for and no more; the meters read whole
// columns.
TEST_F(MixerTest, SixInputsFillThreeStereoRingsOfTheirOwnRoomAndWrap)
{
    struct Case {
        const char* name;
        uint32_t room[3];   // free frames of each 128-frame ring
        uint32_t start[3];  // each ring's read position
    };
    const Case cases[] = {
        {"whole periods, none wrapping", {128, 128, 128}, {0, 10, 64}},
        {"whole periods, the 5/6 ring wrapping alone", {128, 128, 128}, {0, 10, 100}},
        {"whole periods, the 1/2 ring wrapping", {128, 128, 128}, {101, 10, 20}},
        {"equal short room, none wrapping", {N - 5, N - 5, N - 5}, {3, 40, 60}},
        {"equal short room, all wrapping", {N - 5, N - 5, N - 5}, {97, 126, 70}},
        {"less room in the 5/6 ring", {128, 128, 20}, {0, 0, 0}},
        {"the 5/6 ring full", {128, 128, 0}, {0, 0, 0}},
    };
    const std::vector<uint8_t> meters = fillDistinctCapture();
    for (const Case& k : cases) expectStereoInputRingsFilled(k.name, 3, k.room, k.start, meters);
}

// The four device inputs into the ASIO rings of channels 1-4, each ring with
// its own room and wrap: every sample it has room for holds its column in
// order and nothing more is committed, also where two channels share a ring
// (each channel's frames after the other's).
TEST_F(MixerTest, FourDeviceInputsFillFourAsioRingsOfTheirOwnRoomAndWrap)
{
    struct Case {
        const char* name;
        uint32_t room[4];     // free samples of each 128-sample ring
        uint32_t start[4];    // each ring's read position
        bool shared = false;  // channels 1 and 2 write one ring
    };
    const Case cases[] = {
        {"whole periods, wrapping apart", {128, 128, 128, 128}, {101, 70, 127, 0}},
        {"equal short room, wrapping apart", {N - 3, N - 3, N - 3, N - 3}, {97, 10, 126, 66}},
        {"unequal room", {128, N - 7, 128, 1}, {101, 70, 127, 0}},
        {"one ring full", {128, 128, 0, 128}, {101, 70, 127, 0}},
        {"two channels in one ring", {128, 128, 128, 128}, {101, 101, 127, 0}, true},
    };
    auto sample = [](uint32_t d, uint32_t i) { return int32_t((d + 1) * 0x01000193u ^ (i * 0x9E3779B9u)); };
    for (uint32_t i = 0; i < N; ++i)
        for (uint32_t d = 0; d < 4; ++d) capture[size_t(i) * 4 + d] = sample(d, i);
    for (const Case& k : cases) {
        std::vector<std::unique_ptr<AsioRing>> rings;
        for (uint32_t d = 0; d < 4; ++d) {
            rings.push_back(std::make_unique<AsioRing>(128));
            rings[d]->header->readIndex = k.start[d];
            rings[d]->header->writeIndex = (k.start[d] + 128 - k.room[d]) % 256;
            attachAsio(MIX_INPUT, d, *rings[k.shared && d == 1 ? 0 : d]);
        }
        enable(CLIENT_SLOT_ASIO, MIX_INPUT, 0xF);

        deliver();

        for (uint32_t d = 0; d < 4; ++d) {
            if (k.shared && d == 1) continue;
            rings[d]->header->readIndex = (rings[d]->header->readIndex + 128 - k.room[d]) % 256;
            std::vector<int32_t> expected;
            for (uint32_t c : k.shared&& d == 0 ? std::vector<uint32_t>{0, 1} : std::vector<uint32_t>{d})
                for (uint32_t i = 0; i < N && expected.size() < k.room[d]; ++i) expected.push_back(sample(c, i));
            EXPECT_EQ(rings[d]->read(129), expected) << k.name << " input " << d;
        }
    }
}

TEST_F(MixerTest, LinkedInputTakesTheRoutedOutputInsteadOfTheDeviceInput)
{
    WaveRing out34(256);
    attachWave(MIX_OUTPUT, 1, out34);
    out34.write(N, waveOut(2), waveOut(3));
    enable(CLIENT_SLOT_WAVERT, MIX_OUTPUT, 1u << 2);
    route(CLIENT_SLOT_WAVERT, 2, CLIENT_SLOT_ASIO, 0);
    link(CLIENT_SLOT_ASIO, 0);
    AsioRing in1(256), in2(256);
    attachAsio(MIX_INPUT, 0, in1);
    attachAsio(MIX_INPUT, 1, in2);
    enable(CLIENT_SLOT_ASIO, MIX_INPUT, 0x3);

    mix();
    deliver();

    EXPECT_EQ(in1.read(N + 1), filled(N, waveOut(2)));  // not devIn(0)
    EXPECT_EQ(in2.read(N + 1), filled(N, devIn(1)));
    EXPECT_EQ(takeBlock()[2], filled(N, waveOut(2)));  // and still on its device output
    // The delivered buffer is zeroed, so a later block cannot repeat it.
    EXPECT_EQ(std::vector<int32_t>(tables->routed[CLIENT_SLOT_ASIO][0][0].address,
                                   tables->routed[CLIENT_SLOT_ASIO][0][0].address + N),
              filled(N, 0));
    EXPECT_EQ(tables->routedRead[CLIENT_SLOT_ASIO][MIX_INPUT][0], 1u);
}

TEST_F(MixerTest, RoutedSumsSaturateAtBothEnds)
{
    struct Case {
        int32_t wave, asio, sum;
    };
    const Case cases[] = {
        {2147483392, 4096, 2147483647},
        {-2147483392, -4096, -2147483647 - 1},
        {2147483392, -4096, 2147479296},
        {waveOut(0), asioOut(0), waveOut(0) | asioOut(0)},
    };
    for (const Case& c : cases) {
        SetUp();
        WaveRing w(256);
        attachWave(MIX_OUTPUT, 0, w);
        w.write(N, c.wave, 0);
        AsioRing a(256), in(256);
        attachAsio(MIX_OUTPUT, 0, a);
        a.write(N, c.asio);
        attachAsio(MIX_INPUT, 1, in);
        enable(CLIENT_SLOT_WAVERT, MIX_OUTPUT, 0x1);
        enable(CLIENT_SLOT_ASIO, MIX_OUTPUT, 0x1);
        enable(CLIENT_SLOT_ASIO, MIX_INPUT, 0x2);
        route(CLIENT_SLOT_WAVERT, 0, CLIENT_SLOT_ASIO, 1);
        route(CLIENT_SLOT_ASIO, 0, CLIENT_SLOT_ASIO, 1);
        link(CLIENT_SLOT_ASIO, 1);

        mix();
        deliver();

        EXPECT_EQ(in.read(N + 1), filled(N, c.sum)) << c.wave << " + " << c.asio;
        EXPECT_EQ(takeBlock()[0], filled(N, c.sum));  // device output 1 saturates the same way
        TearDown();
        tables = std::make_unique<MixerTables>();
    }
}

TEST_F(MixerTest, DeviceInputRouteArrivesOneBlockLate)
{
    route(CLIENT_SLOT_3, 1, CLIENT_SLOT_WAVERT, 4);
    link(CLIENT_SLOT_WAVERT, 4);
    WaveRing in56(256);
    attachWave(MIX_INPUT, 2, in56);
    in56.data.assign(in56.data.size(), 0x77);  // an earlier lap's audio
    // Channel 6 shares the ring unlinked: silence beside the routed channel.
    enable(CLIENT_SLOT_WAVERT, MIX_INPUT, 3u << 4);

    std::vector<std::vector<int32_t>> got;
    for (int32_t blockNo = 1; blockNo <= 3; ++blockNo) {
        for (uint32_t i = 0; i < N; ++i) capture[size_t(i) * 4 + 1] = devIn(1) * blockNo;
        deliver();
        auto pair = in56.take(N + 1);
        got.push_back(pair[0]);
        EXPECT_EQ(pair[1], filled(N, 0)) << "block " << blockNo;
        mix();
        takeBlock();
    }
    EXPECT_EQ(got[0], filled(N, 0));
    EXPECT_EQ(got[1], filled(N, devIn(1)));
    EXPECT_EQ(got[2], filled(N, devIn(1) * 2));
}

// While its target is not linked, a device-input route keeps summing into
// the buffer no one takes; linking again starts the queue over empty: one
// block of silence, then the route's blocks as they come.
TEST_F(MixerTest, LinkingAgainStartsTheRoutedQueueClean)
{
    route(CLIENT_SLOT_3, 1, CLIENT_SLOT_WAVERT, 4);
    WaveRing in56(1024);
    attachWave(MIX_INPUT, 2, in56);
    enable(CLIENT_SLOT_WAVERT, MIX_INPUT, 1u << 4);
    auto cycle = [&](int32_t blockNo) {
        for (uint32_t i = 0; i < N; ++i) capture[size_t(i) * 4 + 1] = devIn(1) * blockNo;
        deliver();
        mix();
        takeBlock();
        return in56.take(N + 1)[0];
    };
    for (int32_t blockNo = 1; blockNo <= 12; ++blockNo) cycle(blockNo);

    link(CLIENT_SLOT_WAVERT, 4);
    resetRoutedPositions(tables.get(), CLIENT_SLOT_WAVERT, MIX_INPUT, 4);
    EXPECT_EQ(cycle(13), filled(N, 0));
    EXPECT_EQ(cycle(14), filled(N, devIn(1) * 13));
    EXPECT_EQ(cycle(15), filled(N, devIn(1) * 14));
}

TEST_F(MixerTest, InputRingNearItsEndIsWrittenAcrossTheWrap)
{
    WaveRing in(128);
    in.startAt(100);  // 28 frames to the end, 36 after the wrap
    attachWave(MIX_INPUT, 0, in);
    AsioRing ain(128);
    ain.header->writeIndex = ain.header->readIndex = 120;
    attachAsio(MIX_INPUT, 0, ain);
    enable(CLIENT_SLOT_WAVERT, MIX_INPUT, 0x1);
    enable(CLIENT_SLOT_ASIO, MIX_INPUT, 0x1);

    for (int round = 0; round < 2; ++round) {
        deliver();
        EXPECT_EQ(in.take(N + 1)[0], filled(N, devIn(0))) << round;
        EXPECT_EQ(ain.read(N + 1), filled(N, devIn(0))) << round;
    }
}

// --- playback mix -------------------------------------------------------------------

TEST_F(MixerTest, OutputsSumPerDeviceChannelAndFeedMeters)
{
    WaveRing w12(256), w34(256);
    attachWave(MIX_OUTPUT, 0, w12);
    attachWave(MIX_OUTPUT, 1, w34);
    w12.write(N, waveOut(0), waveOut(1));
    w34.write(N, waveOut(2), 305419776);
    std::vector<std::unique_ptr<AsioRing>> asio;
    for (uint32_t c = 0; c < 4; ++c) {
        asio.push_back(std::make_unique<AsioRing>(256));
        asio.back()->write(N, asioOut(c));
        attachAsio(MIX_OUTPUT, c, *asio.back());
    }
    enable(CLIENT_SLOT_WAVERT, MIX_OUTPUT, 0xF);
    enable(CLIENT_SLOT_ASIO, MIX_OUTPUT, 0xF);

    mix();

    auto out = takeBlock();
    EXPECT_EQ(out[0], filled(N, waveOut(0) | asioOut(0)));
    EXPECT_EQ(out[1], filled(N, waveOut(1) | asioOut(1)));
    EXPECT_EQ(out[2], filled(N, waveOut(2) | asioOut(2)));
    EXPECT_EQ(out[3], filled(N, 305419776 + asioOut(3)));
    EXPECT_EQ(status.peak[MIX_OUTPUT][3], 18);
    EXPECT_EQ(ringReadable(&w12.ring), 0u);  // a pair's ring advances once
    EXPECT_EQ(asio[0]->header->lastCount, N);
    EXPECT_EQ(ringReadableOffset(asio[0]->header), 0);
}

TEST_F(MixerTest, MuteOfExactlyOneKeepsTheChannelOffTheDeviceButFeedsTheRoute)
{
    for (int32_t muted : {0, 1, 2, -1}) {
        SetUp();
        AsioRing a(256), in(256);
        attachAsio(MIX_OUTPUT, 1, a);
        a.write(N, asioOut(1));
        attachAsio(MIX_INPUT, 5, in);
        enable(CLIENT_SLOT_ASIO, MIX_OUTPUT, 0x2);
        enable(CLIENT_SLOT_ASIO, MIX_INPUT, 1u << 5);
        route(CLIENT_SLOT_ASIO, 1, CLIENT_SLOT_ASIO, 5, muted);
        link(CLIENT_SLOT_ASIO, 5);

        mix();
        deliver();

        EXPECT_EQ(takeBlock()[1], filled(N, muted == 1 ? 0 : asioOut(1))) << muted;
        EXPECT_EQ(in.read(N + 1), filled(N, asioOut(1))) << muted;
        TearDown();
        tables = std::make_unique<MixerTables>();
    }
}

// A routing entry keeps its channel off the device only while active with
// muted exactly 1, whatever its target; it feeds its target only while
// active with a target inside the table. One entry on channel 2 of a slot,
// on each path that channel can take.
TEST_F(MixerTest, OneRoutingEntryDecidesItsChannelsDeviceOutputAndRouteOnEveryPath)
{
    struct Entry {
        const char* name;
        int32_t active, muted;
        uint32_t targetSlot;
        bool heard, fed;
    };
    const Entry entries[] = {
        {"routed and muted", 1, 1, CLIENT_SLOT_ASIO, false, true},
        {"inactive, muted", 0, 1, CLIENT_SLOT_ASIO, true, false},
        {"muted, target outside the table", 1, 1, 7, false, false},
        {"routed", 1, 0, CLIENT_SLOT_ASIO, true, true},
        {"muted 2, target outside the table", 1, 2, 7, true, false},
    };
    struct Layout {
        const char* name;
        uint32_t waveMask, asioMask, slot;  // slot: where the entry is
    };
    const Layout layouts[] = {
        {"stereo ring", 0x3, 0, CLIENT_SLOT_WAVERT},
        {"ASIO pair", 0, 0x3, CLIENT_SLOT_ASIO},
        {"ASIO channel alone", 0, 0x2, CLIENT_SLOT_ASIO},
        {"four outputs of both", 0xF, 0xF, CLIENT_SLOT_ASIO},
    };
    for (const Layout& l : layouts) {
        for (const Entry& e : entries) {
            TearDown();
            tables = std::make_unique<MixerTables>();
            settings = SettingsRecord{};
            SetUp();
            WaveRing w01(256), w23(256);
            attachWave(MIX_OUTPUT, 0, w01);
            attachWave(MIX_OUTPUT, 1, w23);
            w01.write(N, waveOut(0), waveOut(1));
            w23.write(N, waveOut(2), waveOut(3));
            std::vector<std::unique_ptr<AsioRing>> asio;
            for (uint32_t c = 0; c < 4; ++c) {
                asio.push_back(std::make_unique<AsioRing>(256));
                asio.back()->write(N, asioOut(c));
                attachAsio(MIX_OUTPUT, c, *asio.back());
            }
            enable(CLIENT_SLOT_WAVERT, MIX_OUTPUT, l.waveMask);
            enable(CLIENT_SLOT_ASIO, MIX_OUTPUT, l.asioMask);
            settings.routing[l.slot][1] = RoutingEntry{e.active, 0, e.targetSlot, 0, 5, e.muted, 0};

            mix();

            const auto out = takeBlock();
            for (uint32_t d = 0; d < 4; ++d) {
                const bool entryHere = d == 1;
                int32_t expect = 0;
                if (((l.waveMask >> d) & 1u) != 0 && (!entryHere || l.slot != CLIENT_SLOT_WAVERT || e.heard))
                    expect |= waveOut(d);
                if (((l.asioMask >> d) & 1u) != 0 && (!entryHere || l.slot != CLIENT_SLOT_ASIO || e.heard))
                    expect |= asioOut(d);
                EXPECT_EQ(out[d], filled(N, expect)) << l.name << ", " << e.name << ", output " << d;
            }
            const int32_t source = l.slot == CLIENT_SLOT_WAVERT ? waveOut(1) : asioOut(1);
            const int32_t* routed = tables->routed[CLIENT_SLOT_ASIO][5][0].address;
            EXPECT_EQ(tables->routedWrite[CLIENT_SLOT_ASIO][MIX_INPUT][5], e.fed ? 1u : 0u) << l.name << ", " << e.name;
            EXPECT_EQ(std::vector<int32_t>(routed, routed + N), filled(N, e.fed ? source : 0))
                << l.name << ", " << e.name;
        }
    }
}

// Three routes of one slot into one target add in the order of their
// channels, after the device input's: the sums saturate, so another order
// gives another sum.
TEST_F(MixerTest, RoutesIntoOneTargetAddInChannelOrder)
{
    const int32_t near = 2147483647 - 0x800;  // + 0x1000 saturates, - 0x1000 does not
    capture.assign(size_t(N) * 4, 0);
    for (uint32_t i = 0; i < N; ++i) capture[size_t(i) * 4] = near;
    std::vector<std::unique_ptr<AsioRing>> asio;
    const int32_t values[3] = {0x1000, -0x1000, 0x400};
    for (uint32_t c = 0; c < 3; ++c) {
        asio.push_back(std::make_unique<AsioRing>(256));
        asio.back()->write(N, values[c]);
        attachAsio(MIX_OUTPUT, c, *asio.back());
        route(CLIENT_SLOT_ASIO, c, CLIENT_SLOT_WAVERT, 4);
    }
    route(CLIENT_SLOT_3, 0, CLIENT_SLOT_WAVERT, 4);
    enable(CLIENT_SLOT_ASIO, MIX_OUTPUT, 0x7);

    deliver();
    mix();

    // near + 0x1000 saturates, - 0x1000, + 0x400.
    const int32_t sum = 2147483647 - 0x1000 + 0x400;
    const int32_t* routed = tables->routed[CLIENT_SLOT_WAVERT][4][0].address;
    EXPECT_EQ(std::vector<int32_t>(routed, routed + N), filled(N, sum));
    EXPECT_EQ(tables->routedWrite[CLIENT_SLOT_WAVERT][MIX_INPUT][4], 1u);
}

TEST_F(MixerTest, ChannelsFiveAndSixReachRoutesButNoDeviceOutput)
{
    WaveRing w56(256);
    attachWave(MIX_OUTPUT, 2, w56);
    w56.write(N, waveOut(4), waveOut(5));
    enable(CLIENT_SLOT_WAVERT, MIX_OUTPUT, 0x30);
    route(CLIENT_SLOT_WAVERT, 5, CLIENT_SLOT_WAVERT, 0);
    link(CLIENT_SLOT_WAVERT, 0);
    WaveRing in12(256);
    attachWave(MIX_INPUT, 0, in12);
    enable(CLIENT_SLOT_WAVERT, MIX_INPUT, 0x3);

    mix();
    deliver();

    auto out = takeBlock();
    for (uint32_t d = 0; d < 4; ++d) EXPECT_EQ(out[d], filled(N, 0)) << d;
    EXPECT_EQ(ringReadable(&w56.ring), 0u);
    auto pair12 = in12.take(N + 1);
    EXPECT_EQ(pair12[0], filled(N, waveOut(5)));
    EXPECT_EQ(pair12[1], filled(N, devIn(1)));
}

TEST_F(MixerTest, BothVirtualPairsAddIntoOutputsOneAndTwo)
{
    settings.mixVirtual12 = 1;
    settings.mixVirtual34 = 1;
    WaveRing w34(256);
    attachWave(MIX_OUTPUT, 1, w34);
    w34.write(N, waveOut(2), waveOut(3));
    AsioRing a5(256), a6(256);
    attachAsio(MIX_OUTPUT, 4, a5);
    attachAsio(MIX_OUTPUT, 5, a6);
    a5.write(N, asioOut(4));
    a6.write(N / 2, asioOut(5));  // ASIO: what is there is mixed
    enable(CLIENT_SLOT_WAVERT, MIX_OUTPUT, 0xC);
    enable(CLIENT_SLOT_ASIO, MIX_OUTPUT, 0x30);

    mix();

    auto out = takeBlock();
    EXPECT_EQ(out[0], filled(N, waveOut(2) | asioOut(4)));
    std::vector<int32_t> right = filled(N, waveOut(3));
    for (uint32_t i = 0; i < N / 2; ++i) right[i] |= asioOut(5);
    EXPECT_EQ(out[1], right);
    EXPECT_EQ(out[2], filled(N, waveOut(2)));
    EXPECT_EQ(out[3], filled(N, waveOut(3)));
    EXPECT_EQ(ringReadable(&w34.ring), 0u);
    EXPECT_EQ(ringReadableOffset(a6.header), 0);
}

TEST_F(MixerTest, MutedVirtualSourceSilencesItsDeviceOutput)
{
    settings.mixVirtual12 = 1;
    WaveRing w12(256), w34(256);
    attachWave(MIX_OUTPUT, 0, w12);
    attachWave(MIX_OUTPUT, 1, w34);
    w12.write(N, waveOut(0), waveOut(1));
    w34.write(N, waveOut(2), waveOut(3));
    enable(CLIENT_SLOT_WAVERT, MIX_OUTPUT, 0xF);
    settings.routing[0][2] = RoutingEntry{1, 0, 3, 0, 0, 1, 0};  // channel 3 muted, routed to slot 3

    mix();

    auto out = takeBlock();
    EXPECT_EQ(out[0], filled(N, 0));  // also what channel 1 put there
    EXPECT_EQ(out[1], filled(N, waveOut(1) | waveOut(3)));
    EXPECT_EQ(out[2], filled(N, 0));
}

// A mono stream's ring holds one sample a frame: the second channel of a
// virtual pair must read its own frame, not the next one (nor past the data).
TEST_F(MixerTest, VirtualPairFromMonoRingsReadsEachFrameOnce)
{
    settings.mixVirtual12 = 1;
    WaveRing w3(N, 1), w4(N, 1);
    std::vector<int32_t> f3, f4;
    for (uint32_t i = 0; i < N; ++i) {
        f3.push_back(waveOut(2) | int32_t(i + 1) << 24);
        f4.push_back(waveOut(3) | int32_t(i + 1) << 24);
    }
    ASSERT_EQ(ringWrite(&w3.ring, f3.data(), N), N);
    ASSERT_EQ(ringWrite(&w4.ring, f4.data(), N), N);
    ASSERT_EQ(registerFifoRing(tables.get(), 0, MIX_OUTPUT, 2, &w3.ring), STATUS_SUCCESS);
    ASSERT_EQ(registerFifoRing(tables.get(), 0, MIX_OUTPUT, 3, &w4.ring), STATUS_SUCCESS);
    enable(CLIENT_SLOT_WAVERT, MIX_OUTPUT, 0xC);

    mix();

    auto out = takeBlock();
    EXPECT_EQ(out[0], f3);
    EXPECT_EQ(out[1], f4);
    EXPECT_EQ(out[2], f3);
    EXPECT_EQ(out[3], f4);
    EXPECT_EQ(ringReadable(&w3.ring), 0u);
    EXPECT_EQ(ringReadable(&w4.ring), 0u);
}

TEST_F(MixerTest, AudioDriverRingShortOfAPeriodContributesNothingAndStays)
{
    WaveRing w(256);
    attachWave(MIX_OUTPUT, 0, w);
    w.write(N - 1, waveOut(0), waveOut(1));
    AsioRing a(256);
    attachAsio(MIX_OUTPUT, 0, a);
    a.write(N - 1, asioOut(0));
    enable(CLIENT_SLOT_WAVERT, MIX_OUTPUT, 0x3);
    enable(CLIENT_SLOT_ASIO, MIX_OUTPUT, 0x1);

    mix();

    auto out = takeBlock();
    std::vector<int32_t> left = filled(N, asioOut(0));
    left[N - 1] = 0;
    EXPECT_EQ(out[0], left);
    EXPECT_EQ(out[1], filled(N, 0));
    EXPECT_EQ(ringReadable(&w.ring), N - 1);
    EXPECT_EQ(w.ring.counters[0], 0u);
    EXPECT_EQ(ringReadableOffset(a.header), 0);
}

// The audio driver's stream stops its channels, flushes its ring and moves
// one more chunk in as it pauses, and publishes its new start in one piece
// some periods after it runs again. Started over that chunk, the channel
// takes nothing from the ring, not even a whole period, until the stream
// publishes again; then the chunk comes first and the new frames follow
// without a gap. The ASIO channel beside it plays throughout.
TEST_F(MixerTest, OutputStartedOverAFlushedRingsFramesWaitsForTheNextPublication)
{
    WaveRing w(256);
    w.startAt(100);
    attachWave(MIX_OUTPUT, 0, w);
    AsioRing a(256);
    attachAsio(MIX_OUTPUT, 2, a);
    enable(CLIENT_SLOT_ASIO, MIX_OUTPUT, 0x4);
    for (uint32_t c = 0; c < 2; ++c) holdOutputStart(tables.get(), CLIENT_SLOT_WAVERT, c, false);
    ringFlush(&w.ring);
    w.write(N + N / 2, waveOut(0), waveOut(1));
    enable(CLIENT_SLOT_WAVERT, MIX_OUTPUT, 0x3);
    for (uint32_t c = 0; c < 2; ++c) holdOutputStart(tables.get(), CLIENT_SLOT_WAVERT, c, true);

    a.write(N, asioOut(2));
    mix();
    auto held = takeBlock();
    EXPECT_EQ(held[0], filled(N, 0));
    EXPECT_EQ(held[1], filled(N, 0));
    EXPECT_EQ(held[2], filled(N, asioOut(2)));
    EXPECT_EQ(ringReadable(&w.ring), N + N / 2);

    w.write(N, waveOut(2), waveOut(3));
    mix();
    mix();
    EXPECT_EQ(takeBlock()[0], filled(N, waveOut(0)));
    std::vector<int32_t> joined = filled(N / 2, waveOut(0));
    joined.resize(N, waveOut(2));
    EXPECT_EQ(takeBlock()[0], joined);
    EXPECT_EQ(ringReadable(&w.ring), N / 2);
}

// Only a flush while the channel was off holds it: frames a writer keeps in
// the ring (or wrote before the first start after registering it) are read
// at once. A hold ends with the channel's stop or a new registration.
TEST_F(MixerTest, OutputHoldNeedsAFlushWhileOffAndEndsWithAStopOrARegistration)
{
    enable(CLIENT_SLOT_WAVERT, MIX_OUTPUT, 0x3);
    for (const char* c : {"kept filled", "registered filled", "stop", "registration"}) {
        SCOPED_TRACE(c);
        const std::string how = c;
        WaveRing w(256);
        if (how == "registered filled") w.write(N, waveOut(0), waveOut(1));
        attachWave(MIX_OUTPUT, 0, w);
        for (uint32_t k = 0; k < 2; ++k) holdOutputStart(tables.get(), CLIENT_SLOT_WAVERT, k, false);
        if (how == "stop" || how == "registration") ringFlush(&w.ring);
        if (how != "registered filled") w.write(N, waveOut(0), waveOut(1));
        for (uint32_t k = 0; k < 2; ++k) holdOutputStart(tables.get(), CLIENT_SLOT_WAVERT, k, true);
        if (how == "stop") {
            for (uint32_t k = 0; k < 2; ++k) holdOutputStart(tables.get(), CLIENT_SLOT_WAVERT, k, false);
        } else if (how == "registration") {
            attachWave(MIX_OUTPUT, 0, w);
        }
        mix();
        EXPECT_EQ(takeBlock()[0], filled(N, waveOut(0)));
        EXPECT_EQ(ringReadable(&w.ring), 0u);
        ASSERT_EQ(registerFifoRing(tables.get(), 0, MIX_OUTPUT, 0, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(registerFifoRing(tables.get(), 0, MIX_OUTPUT, 1, nullptr), STATUS_SUCCESS);
    }
}

TEST_F(MixerTest, OutputRingPeriodAcrossTheWrapIsMixedWhole)
{
    WaveRing w(128);
    w.startAt(100);
    attachWave(MIX_OUTPUT, 0, w);
    std::vector<int32_t> frames;
    for (uint32_t i = 0; i < N; ++i) {
        frames.push_back(int32_t(i + 1) << 8);
        frames.push_back(0);
    }
    ASSERT_EQ(ringWrite(&w.ring, frames.data(), N), N);
    enable(CLIENT_SLOT_WAVERT, MIX_OUTPUT, 0x1);

    mix();

    std::vector<int32_t> expected;
    for (uint32_t i = 0; i < N; ++i) expected.push_back(int32_t(i + 1) << 8);
    EXPECT_EQ(takeBlock()[0], expected);
    EXPECT_EQ(ringReadable(&w.ring), 0u);
}

// The audio driver's outputs 1-4 alone, from two stereo rings that wrap at
// their own places: every column is the ring's channel sample for sample,
// and each meter finds its column's loudest sample wherever it falls (any
// frame of a four-frame step, a pair or a single frame before a wrap).
TEST_F(MixerTest, AudioDriverOutputsAloneMeterTheLoudestSampleWhereverItFalls)
{
    struct Case {
        const char* name;
        uint32_t start[2];    // each 128-frame ring's read position
        uint32_t loudest[4];  // the frame of each column's loudest sample
    };
    const Case cases[] = {
        {"one run, each frame of a step", {0, 0}, {0, 5, 10, 15}},
        {"one run, the last step", {0, 0}, {63, 62, 61, 60}},
        {"first ring wraps after an odd stretch", {101, 38}, {25, 26, 63, 29}},
        {"both wrap apart", {126, 90}, {1, 39, 37, 63}},
        {"second ring wraps after a pair", {60, 98}, {29, 28, 30, 31}},
    };
    const int32_t loud[4] = {INT32_MIN, 0x61000000, -0x62000000, 0x7FFFFF00};
    for (const Case& k : cases) {
        auto sample = [&](uint32_t c, uint32_t i) {
            if (i == k.loudest[c]) return loud[c];
            const int32_t x = int32_t((i * 2654435761u ^ (c + 1) * 40503u) & 0xFFFF) << 8;
            return (i + c) % 3 == 0 ? -x : x;
        };
        WaveRing w[2] = {WaveRing(128), WaveRing(128)};
        for (uint32_t p = 0; p < 2; ++p) {
            w[p].startAt(k.start[p]);
            std::vector<int32_t> frames;
            for (uint32_t i = 0; i < N; ++i) {
                frames.push_back(sample(2 * p, i));
                frames.push_back(sample(2 * p + 1, i));
            }
            ASSERT_EQ(ringWrite(&w[p].ring, frames.data(), N), N);
            attachWave(MIX_OUTPUT, p, w[p]);
        }
        enable(CLIENT_SLOT_WAVERT, MIX_OUTPUT, 0xF);

        mix();

        auto out = takeBlock();
        for (uint32_t c = 0; c < 4; ++c) {
            std::vector<int32_t> column;
            int32_t largest = 0;
            for (uint32_t i = 0; i < N; ++i) {
                column.push_back(sample(c, i));
                largest = std::max(largest, sample(c, i) ^ (sample(c, i) >> 31));
            }
            EXPECT_EQ(out[c], column) << k.name << " output " << c;
            EXPECT_EQ(status.peak[MIX_OUTPUT][c], uint8_t(largest >> 24)) << k.name << " output " << c;
        }
    }
}

// A stereo ring's two channels are moved together, the same samples in one
// mono ring per channel one channel at a time: both layouts must leave the
// same block, meters, routed buffers and client inputs, also where a period
// wraps, sums saturate, one channel of a pair is muted, routed or disabled.
TEST_F(MixerTest, StereoRingsGiveWhatTheirChannelsInMonoRingsGive)
{
    struct Case {
        const char* name;
        uint32_t mask[2];    // slots 0 and 1, both directions
        int32_t mutedRight;  // -1: channel 1 of slot 0 not routed
        uint32_t start;
        uint32_t stagger = 0;  // each next channel pair's rings start this much later
        bool route56 = false;  // channels 5 and 6 of both slots routed to ASIO inputs
    };
    const Case cases[] = {
        {"one slot", {0xF, 0}, -1, 0},
        {"two slots add and wrap", {0xF, 0xF}, -1, 101},
        {"two slots, pairs wrapping apart", {0xF, 0xF}, -1, 101, 9},
        {"pair half enabled", {0x7, 0xE}, -1, 90},
        {"right muted off the device", {0xF, 0x3}, 1, 0},
        {"right routed and heard", {0x3F, 0x3}, 0, 121},
        {"channels 5 and 6 routed", {0x3F, 0x30}, -1, 77, 0, true},
    };
    // Large samples of both signs, different in every frame, slot and channel.
    auto sample = [](uint32_t slot, uint32_t c, uint32_t i) {
        uint32_t x = (slot * 8 + c + 1) * 2654435761u ^ (i * 40503u);
        x ^= x >> 13;
        return int32_t(x * 2246822519u);
    };

    auto hasBit = [](uint32_t mask, uint32_t c) { return ((mask >> c) & 1u) != 0; };
    struct Result {
        std::vector<std::vector<int32_t>> block, inputs;
        std::vector<uint8_t> peaks, routed;
    };
    auto run = [&](const Case& k, bool stereo) {
        TearDown();
        tables = std::make_unique<MixerTables>();
        SetUp();
        for (uint32_t i = 0; i < N; ++i)
            for (uint32_t d = 0; d < 4; ++d) capture[size_t(i) * 4 + d] = sample(3, d, i);
        std::vector<std::unique_ptr<WaveRing>> rings;
        SharedRing* in[2][6] = {};
        for (uint32_t slot = 0; slot < 2; ++slot) {
            for (uint32_t c = 0; c < 6; ++c) {
                for (uint32_t direction : {uint32_t(MIX_OUTPUT), uint32_t(MIX_INPUT)}) {
                    if (stereo && (c & 1) == 1) {
                        SharedRing* left = tables->fifoRings[slot][direction][c - 1];
                        EXPECT_EQ(registerFifoRing(tables.get(), slot, direction, c, left), STATUS_SUCCESS);
                        continue;
                    }
                    rings.push_back(std::make_unique<WaveRing>(128, stereo ? 2 : 1));
                    WaveRing& w = *rings.back();
                    w.startAt((k.start + k.stagger * (slot * 3 + c / 2)) % 128);
                    EXPECT_EQ(registerFifoRing(tables.get(), slot, direction, c, &w.ring), STATUS_SUCCESS);
                    if (direction == MIX_INPUT) continue;
                    std::vector<int32_t> frames;
                    for (uint32_t i = 0; i < N; ++i)
                        for (uint32_t j = 0; j < w.ring.channels; ++j) frames.push_back(sample(slot, c + j, i));
                    EXPECT_EQ(ringWrite(&w.ring, frames.data(), N), N);
                }
                in[slot][c] = tables->fifoRings[slot][MIX_INPUT][c];
            }
            enable(slot, MIX_OUTPUT, k.mask[slot]);
            enable(slot, MIX_INPUT, k.mask[slot]);
        }
        if (k.mutedRight >= 0) {
            route(CLIENT_SLOT_WAVERT, 1, CLIENT_SLOT_ASIO, 5, k.mutedRight);
            route(CLIENT_SLOT_1, 0, CLIENT_SLOT_ASIO, 5);
        }
        if (k.route56) {
            for (uint32_t slot = 0; slot < 2; ++slot) {
                route(slot, 4, CLIENT_SLOT_ASIO, 4);
                route(slot, 5, CLIENT_SLOT_ASIO, 5 - slot * 2);
            }
        }

        mix();
        deliver();

        Result r;
        r.block = takeBlock();
        r.peaks.assign(&status.peak[0][0], &status.peak[0][0] + sizeof status.peak);
        auto* routed = static_cast<uint8_t*>(tables->routedAllocation);
        r.routed.assign(routed, routed + tables->routedBytes);
        for (uint32_t slot = 0; slot < 2; ++slot)
            for (uint32_t c = 0; c < 6; ++c) {
                // Enabled channels only: a shared ring also commits frames
                // for its disabled channel.
                if (stereo && (c & 1) == 1) continue;  // read with its left channel
                SharedRing* ring = in[slot][c];
                std::vector<int32_t> f(size_t(N + 1) * ring->channels);
                const uint32_t got = ringRead(ring, f.data(), N + 1);
                for (uint32_t j = 0; j < ring->channels; ++j) {
                    if (!hasBit(k.mask[slot], c + j)) continue;
                    std::vector<int32_t> column;
                    for (uint32_t i = 0; i < got; ++i) column.push_back(f[size_t(i) * ring->channels + j]);
                    r.inputs.push_back(column);
                }
            }
        return r;
    };
    // Meter byte of a run, from the samples one by one.
    auto meter = [](const std::vector<int32_t>& run) {
        int32_t largest = 0;
        for (int32_t x : run) largest = std::max(largest, x < 0 ? ~x : x);
        return uint8_t(largest >> 24);
    };
    for (const Case& k : cases) {
        Result mono = run(k, false), stereo = run(k, true);
        if (k.mask[0] == 0xF && k.mask[1] == 0xF && k.mutedRight < 0) {
            // Both slots on every device channel: each output is the two
            // slots' saturating sum, each input the captured column, and
            // every meter the top byte of its largest magnitude.
            for (uint32_t d = 0; d < 4; ++d) {
                std::vector<int32_t> sum, captured;
                for (uint32_t i = 0; i < N; ++i) {
                    sum.push_back(satAdd(sample(0, d, i), sample(1, d, i)));
                    captured.push_back(sample(3, d, i));
                }
                EXPECT_EQ(mono.block[d], sum) << k.name << " output " << d;
                EXPECT_EQ(mono.inputs[d], captured) << k.name << " input " << d;
                EXPECT_EQ(mono.peaks[MIX_OUTPUT * 4 + d], meter(sum)) << k.name << " output " << d;
                EXPECT_EQ(mono.peaks[MIX_INPUT * 4 + d], meter(captured)) << k.name << " input " << d;
            }
        }
        if (k.route56) {
            // ASIO input 5 takes both slots' channel 5 summed, input 6 slot
            // 0's channel 6 and input 4 slot 1's (first routed buffers).
            auto routedRun = [&](uint32_t c) {
                std::vector<int32_t> run(N);
                const size_t at = (size_t(CLIENT_SLOT_ASIO) * 6 + c) * ROUTED_QUEUE_DEPTH * ROUTED_BUFFER_BYTES;
                std::memcpy(run.data(), mono.routed.data() + at, size_t(N) * 4);
                return run;
            };
            std::vector<int32_t> sum5, right0, right1;
            for (uint32_t i = 0; i < N; ++i) {
                sum5.push_back(satAdd(sample(0, 4, i), sample(1, 4, i)));
                right0.push_back(sample(0, 5, i));
                right1.push_back(sample(1, 5, i));
            }
            EXPECT_EQ(routedRun(4), sum5) << k.name;
            EXPECT_EQ(routedRun(5), right0) << k.name;
            EXPECT_EQ(routedRun(3), right1) << k.name;
        }
        EXPECT_EQ(stereo.block, mono.block) << k.name;
        EXPECT_EQ(stereo.peaks, mono.peaks) << k.name;
        EXPECT_EQ(stereo.routed, mono.routed) << k.name;
        EXPECT_EQ(stereo.inputs, mono.inputs) << k.name;
    }
}

// The audio driver's stereo rings alone are mixed without the walk over
// every slot's channels; what they leave must be what that walk leaves. The
// same pass with the ASIO slot's channel 6 enabled (no ring, no device
// output, no route) takes the walk, and both must leave the same block,
// meters, ring positions and routed buffers: for every way of enabling the
// pairs, rings wrapping or short of a period, meters off or no stream, and
// the settings that keep the pass on the walk.
TEST_F(MixerTest, AudioDriverRingsAloneMixAsTheWalkOverEverySlot)
{
    enum Twist { NONE, ONE_RING_TWO_PAIRS, VIRTUAL_PAIR, MUTED_ROUTE, INPUT_ROUTE };
    struct Case {
        const char* name;
        uint32_t mask;
        uint32_t start[3];   // each 128-frame ring's read position
        uint32_t frames[3];  // frames written into each ring
        bool metersOn = true;
        bool streams = true;
        Twist twist = NONE;
    };
    const Case cases[] = {
        {"three pairs wrapping apart", 0x3F, {101, 70, 127}, {N, N, N}},
        {"outputs 1-4", 0x0F, {0, 90, 0}, {N, N, N}},
        {"first pair alone", 0x03, {120, 0, 0}, {N, N, N}},
        {"second pair alone", 0x0C, {0, 99, 0}, {N, N, N}},
        {"channels 5 and 6 alone", 0x30, {0, 0, 100}, {N, N, N}},
        {"first and third pairs", 0x33, {7, 0, 93}, {N, N, N}},
        {"half a pair", 0x07, {0, 0, 0}, {N, N, N}},
        {"meters off", 0x3F, {101, 70, 127}, {N, N, N}, false},
        {"no stream", 0x0C, {0, 99, 0}, {N, N, N}, true, false},
        {"second ring short", 0x3F, {0, 90, 0}, {N, N - 1, N}},
        {"third ring short", 0x3F, {0, 0, 90}, {N, N, N - 1}},
        {"one ring for two pairs", 0x0F, {30, 30, 0}, {2 * N, 0, 0}, true, true, ONE_RING_TWO_PAIRS},
        {"virtual pair of channels 5 and 6", 0x3F, {0, 0, 0}, {N, N, N}, true, true, VIRTUAL_PAIR},
        {"channel 2 muted and routed", 0x3F, {0, 0, 0}, {N, N, N}, true, true, MUTED_ROUTE},
        {"device input routed", 0x0F, {0, 0, 0}, {N, N, N}, true, true, INPUT_ROUTE},
    };
    auto sample = [](uint32_t c, uint32_t i) {
        uint32_t x = (c + 1) * 2654435761u ^ (i * 40503u);
        x ^= x >> 13;
        return int32_t(x * 2246822519u);
    };
    struct Result {
        std::vector<std::vector<int32_t>> block;
        std::vector<uint8_t> peaks, routed;
        std::vector<uint32_t> readable, routedWrite;
    };
    auto run = [&](const Case& k, bool walk) {
        TearDown();
        tables = std::make_unique<MixerTables>();
        SetUp();
        status.metersOn = k.metersOn ? 1 : 0;
        cx.streamsExist = k.streams;
        std::memset(status.peak, 0x7B, sizeof status.peak);
        std::vector<std::unique_ptr<WaveRing>> rings;
        for (uint32_t p = 0; p < 3; ++p) {
            rings.push_back(std::make_unique<WaveRing>(128));
            WaveRing& w = *rings.back();
            w.startAt(k.start[p]);
            std::vector<int32_t> frames;
            for (uint32_t i = 0; i < k.frames[p]; ++i) {
                frames.push_back(sample(2 * p, i));
                frames.push_back(sample(2 * p + 1, i));
            }
            if (k.frames[p] != 0) {
                EXPECT_EQ(ringWrite(&w.ring, frames.data(), k.frames[p]), k.frames[p]);
            }
            WaveRing& registered = k.twist == ONE_RING_TWO_PAIRS && p == 1 ? *rings[0] : w;
            attachWave(MIX_OUTPUT, p, registered);
        }
        enable(CLIENT_SLOT_WAVERT, MIX_OUTPUT, k.mask);
        if (walk) enable(CLIENT_SLOT_ASIO, MIX_OUTPUT, 0x20);
        if (k.twist == VIRTUAL_PAIR) settings.mixVirtual34 = 1;
        if (k.twist == MUTED_ROUTE) route(CLIENT_SLOT_WAVERT, 1, CLIENT_SLOT_ASIO, 3, 1);
        if (k.twist == INPUT_ROUTE) route(CLIENT_SLOT_3, 0, CLIENT_SLOT_ASIO, 4);

        mix();

        Result r;
        r.block = takeBlock();
        r.peaks.assign(&status.peak[0][0], &status.peak[0][0] + sizeof status.peak);
        auto* routed = static_cast<uint8_t*>(tables->routedAllocation);
        r.routed.assign(routed, routed + tables->routedBytes);
        for (const auto& w : rings) r.readable.push_back(ringReadable(&w->ring));
        r.routedWrite.assign(&tables->routedWrite[0][0][0],
                             &tables->routedWrite[0][0][0] + sizeof tables->routedWrite / 4);
        return r;
    };
    for (const Case& k : cases) {
        const Result alone = run(k, false), walked = run(k, true);
        EXPECT_EQ(alone.block, walked.block) << k.name;
        EXPECT_EQ(alone.peaks, walked.peaks) << k.name;
        EXPECT_EQ(alone.readable, walked.readable) << k.name;
        EXPECT_EQ(alone.routed, walked.routed) << k.name;
        EXPECT_EQ(alone.routedWrite, walked.routedWrite) << k.name;
    }
}

// Every output source at once against a sample-by-sample reference: stereo
// audio-driver rings, six ASIO mono rings wrapping at their own places with
// equal, unequal and odd counts, both virtual pairs, meters and routes.
// The sums are saturating and taken in the mix's own order: audio driver,
// ASIO, then each virtual pair's audio-driver and ASIO channels.
TEST_F(MixerTest, AllSourcesMatchTheSampleBySampleReference)
{
    struct Case {
        const char* name;
        uint32_t counts[6];  // ASIO frames written per channel
        uint32_t starts[6];  // ASIO ring start positions (size 128)
        bool virtual12, virtual34;
        bool audioDriver = true;   // the audio driver's outputs enabled too
        uint32_t asioMask = 0x3F;  // a disabled channel's count is 0
        uint32_t waveStart = 100;  // the audio driver's rings start here (+ pair)
        uint32_t frames = N;       // the buffer period
        bool meters = true;
    };
    const Case cases[] = {
        {"whole periods, wraps apart", {N, N, N, N, N, N}, {100, 120, 0, 127, 70, 64}, true, true},
        {"odd equal counts", {N - 1, N - 1, 37, 37, 5, 5}, {126, 127, 100, 60, 126, 2}, true, true},
        {"unequal counts", {N, N - 3, 0, 11, 1, 0}, {125, 127, 10, 120, 0, 50}, true, false},
        {"one sample each", {1, 1, 1, 1, 1, 1}, {127, 127, 127, 0, 127, 0}, false, true},
        {"four frames and a pair or a pair and one", {6, 6, 7, 7, 6, 6}, {0, 0, 126, 126, 0, 0}, true, true},
        {"ASIO alone, whole periods", {N, N, N, N, N, N}, {100, 120, 0, 127, 70, 64}, true, true, false},
        {"ASIO alone, short counts, output 4 off",
         {N, N - 3, 0, 0, N, 0},
         {125, 127, 10, 120, 0, 50},
         true,
         true,
         false,
         0x37},
        {"every source a whole period in one run", {N, N, N, N, N, N}, {0, 0, 0, 0, 0, 0}, true, true, true, 0x3F, 0},
        {"one virtual pair, odd period in one run",
         {N, N, N, N, N, N},
         {0, 0, 0, 0, 0, 0},
         true,
         false,
         true,
         0x3F,
         0,
         N - 1},
        {"odd period, wraps apart", {N, N, N, 9, N, N}, {100, 120, 0, 127, 70, 64}, true, true, true, 0x3F, 100, N - 3},
        {"whole periods in one run, no virtual pair",
         {N, N, N, N, N, N},
         {0, 0, 0, 0, 0, 0},
         false,
         false,
         true,
         0x3F,
         0},
        {"whole periods in one run but a virtual source short",
         {N, N, N, N, N - 5, N},
         {0, 0, 0, 0, 0, 0},
         true,
         true,
         true,
         0x3F,
         0},
        {"whole periods in one run but outputs 3/4 short",
         {N, N, N - 2, N, N, N},
         {0, 0, 0, 0, 0, 0},
         true,
         true,
         true,
         0x3F,
         0},
        {"whole periods in one run, meters off, period of two less",
         {N, N, N, N, N, N},
         {0, 0, 0, 0, 0, 0},
         true,
         true,
         true,
         0x3F,
         0,
         N - 2,
         false},
    };
    auto sample = [](uint32_t source, uint32_t i) {
        uint32_t x = (source + 1) * 2654435761u ^ (i * 40503u);
        x ^= x >> 15;
        return int32_t(x * 2246822519u);
    };
    auto meter = [](const std::vector<int32_t>& v, uint32_t from, uint32_t to) {
        int32_t largest = 0;
        for (uint32_t i = from; i < to; ++i) largest = std::max(largest, v[i] < 0 ? ~v[i] : v[i]);
        return uint8_t(largest >> 24);
    };

    for (const Case& k : cases) {
        TearDown();
        tables = std::make_unique<MixerTables>();
        settings = SettingsRecord{};
        status = StatusBlock{};
        SetUp();
        cx.bufferFrames = k.frames;
        status.metersOn = k.meters;
        settings.mixVirtual12 = k.virtual12;
        settings.mixVirtual34 = k.virtual34;
        std::vector<std::unique_ptr<WaveRing>> waves;
        std::vector<std::unique_ptr<AsioRing>> asio;
        for (uint32_t p = 0; p < 3; ++p) {
            waves.push_back(std::make_unique<WaveRing>(128));
            waves.back()->startAt(k.waveStart + p);
            std::vector<int32_t> frames;
            for (uint32_t i = 0; i < N; ++i)
                for (uint32_t j = 0; j < 2; ++j) frames.push_back(sample(2 * p + j, i));
            ASSERT_EQ(ringWrite(&waves.back()->ring, frames.data(), N), N);
            attachWave(MIX_OUTPUT, p, *waves.back());
        }
        for (uint32_t c = 0; c < 6; ++c) {
            asio.push_back(std::make_unique<AsioRing>(128));
            AsioRing& a = *asio.back();
            if (k.starts[c] != 0) {
                a.write(k.starts[c], 0);
                a.read(k.starts[c]);
            }
            std::vector<int32_t> v;
            for (uint32_t i = 0; i < k.counts[c]; ++i) v.push_back(sample(6 + c, i));
            if (!v.empty()) {
                ASSERT_EQ(ringWriteOffset(a.header, v.data(), k.counts[c]), k.counts[c]);
            }
            attachAsio(MIX_OUTPUT, c, a);
        }
        enable(CLIENT_SLOT_WAVERT, MIX_OUTPUT, k.audioDriver ? 0x3F : 0);
        enable(CLIENT_SLOT_ASIO, MIX_OUTPUT, k.asioMask);
        route(CLIENT_SLOT_ASIO, 0, CLIENT_SLOT_WAVERT, 4);
        route(CLIENT_SLOT_ASIO, 1, CLIENT_SLOT_WAVERT, 5);

        mix();

        // What the pass takes: a whole period of each audio-driver channel,
        // up to one of each ASIO channel; the block's frames past the period
        // keep what they held.
        const uint32_t F = k.frames;
        uint32_t taken[6];
        for (uint32_t c = 0; c < 6; ++c) taken[c] = std::min(k.counts[c], F);
        std::vector<std::vector<int32_t>> expect(4, std::vector<int32_t>(N, 0));
        for (auto& column : expect) std::fill(column.begin() + F, column.end(), 0x5A5A5A5A);
        auto add = [&](uint32_t d, uint32_t source, uint32_t count) {
            for (uint32_t i = 0; i < count; ++i) expect[d][i] = satAdd(expect[d][i], sample(source, i));
        };
        if (k.audioDriver)
            for (uint32_t d = 0; d < 4; ++d) add(d, d, F);
        for (uint32_t d = 0; d < 4; ++d) add(d, 6 + d, taken[d]);
        std::vector<uint8_t> peaks;
        for (uint32_t d = 0; d < 4; ++d) peaks.push_back(k.meters ? meter(expect[d], 0, taken[d]) : 0);
        for (uint32_t first : {2u, 4u}) {
            if (!(first == 2 ? k.virtual12 : k.virtual34)) continue;
            if (k.audioDriver)
                for (uint32_t j = 0; j < 2; ++j) add(j, first + j, F);
            for (uint32_t j = 0; j < 2; ++j) add(j, 6 + first + j, taken[first + j]);
        }

        EXPECT_EQ(takeBlock(), expect) << k.name;
        for (uint32_t d = 0; d < 4; ++d) EXPECT_EQ(status.peak[MIX_OUTPUT][d], peaks[d]) << k.name << " output " << d;
        for (uint32_t c = 0; c < 6; ++c)
            EXPECT_EQ(ringReadableOffset(asio[c]->header), int32_t(k.counts[c] - taken[c])) << k.name << " ASIO " << c;
        // ASIO outputs 1 and 2 reach the audio driver's inputs 5 and 6.
        for (uint32_t j = 0; j < 2; ++j) {
            const int32_t* routed = tables->routed[CLIENT_SLOT_WAVERT][4 + j][0].address;
            for (uint32_t i = 0; i < taken[j]; ++i)
                ASSERT_EQ(routed[i], sample(6 + j, i)) << k.name << " route " << j << " frame " << i;
        }
    }
}

TEST_F(MixerTest, NoWritableBlockTakesNothingFromTheClients)
{
    WaveRing w(256);
    attachWave(MIX_OUTPUT, 0, w);
    w.write(2 * N, waveOut(0), waveOut(1));
    enable(CLIENT_SLOT_WAVERT, MIX_OUTPUT, 0x3);
    ringAdvanceWrite(&blocks, 4);  // full
    std::vector<int32_t> before = blockData;

    mix();

    EXPECT_EQ(ringReadable(&w.ring), 2 * N);
    EXPECT_EQ(ringReadable(&blocks), 4u);
    EXPECT_EQ(blockData, before);
}

// The passes read the live record while an apply may be copying a new one
// over it: a route whose target lies outside the table is dropped there too.
TEST_F(MixerTest, RoutesToTargetsOutsideTheTableAreDroppedByThePasses)
{
    settings.routing[CLIENT_SLOT_3][0] = RoutingEntry{1, 0, 4, 0, 0, 0, 0};
    settings.routing[CLIENT_SLOT_3][1] = RoutingEntry{1, 0, 0, 0, 6, 0, 0};
    settings.routing[CLIENT_SLOT_ASIO][0] = RoutingEntry{1, 0, 0xFFFFFFFFu, 0, 0, 0, 0};
    AsioRing out(256), in(256);
    attachAsio(MIX_OUTPUT, 0, out);
    out.write(N, asioOut(0));
    attachAsio(MIX_INPUT, 0, in);
    enable(CLIENT_SLOT_ASIO, MIX_OUTPUT, 0x1);
    enable(CLIENT_SLOT_ASIO, MIX_INPUT, 0x1);

    mix();
    deliver();

    EXPECT_EQ(takeBlock()[0], filled(N, asioOut(0)));
    EXPECT_EQ(in.read(N + 1), filled(N, devIn(0)));
    for (uint32_t t = 0; t < CLIENT_SLOT_COUNT; ++t)
        for (uint32_t d = 0; d < MIX_DIRECTIONS; ++d)
            for (uint32_t c = 0; c < CLIENT_CHANNELS; ++c) {
                EXPECT_EQ(tables->routedWrite[t][d][c], 0u) << t << d << c;
                EXPECT_EQ(tables->routedRead[t][d][c], 0u) << t << d << c;
            }
}

TEST_F(MixerTest, WithoutRoutedBuffersLinksDeliverSilenceAndRoutesAreDropped)
{
    freeRoutedBuffers(tables.get(), &pool);
    route(CLIENT_SLOT_3, 0, CLIENT_SLOT_ASIO, 0);
    route(CLIENT_SLOT_ASIO, 0, CLIENT_SLOT_ASIO, 0);
    link(CLIENT_SLOT_ASIO, 0);
    AsioRing out(256), in(256);
    attachAsio(MIX_OUTPUT, 0, out);
    out.write(N, asioOut(0));
    attachAsio(MIX_INPUT, 0, in);
    enable(CLIENT_SLOT_ASIO, MIX_INPUT, 0x1);
    enable(CLIENT_SLOT_ASIO, MIX_OUTPUT, 0x1);

    mix();
    deliver();
    deliver();

    EXPECT_EQ(takeBlock()[0], filled(N, asioOut(0)));
    EXPECT_EQ(in.read(3 * N), filled(2 * N, 0));
}

// --- meters -------------------------------------------------------------------------

TEST(MixerMeters, PeakBytes)
{
    struct Case {
        std::vector<int32_t> samples;
        uint8_t peak;
    };
    const Case cases[] = {
        {{-2147483647 - 1}, 127},
        {{2147483647}, 127},
        {{0, 305419776, -305419776}, 18},
        {{-1, 0}, 0},
        {{16777216}, 1},
        {{-16777217}, 1},
        {{-16777216}, 0},
        {{}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(peakOf(c.samples.data(), 1, uint32_t(c.samples.size())), c.peak);
}

TEST(MixerMeters, StreamsAbsentGiveZeroAndMetersOffKeepTheLastValues)
{
    SettingsRecord settings;
    settingsDefaults(&settings);
    StatusBlock status{};
    auto tables = std::make_unique<MixerTables>();
    std::vector<int32_t> block(32 * 4, -2147483647 - 1);
    MixContext cx{&settings, &status, 32, true};

    status.metersOn = 1;
    deliverCaptureBlock(tables.get(), &cx, block.data());
    EXPECT_EQ(status.peak[MIX_INPUT][2], 127);

    status.metersOn = 0;
    block.assign(block.size(), 0);
    deliverCaptureBlock(tables.get(), &cx, block.data());
    EXPECT_EQ(status.peak[MIX_INPUT][2], 127);

    cx.streamsExist = false;
    measurePeak(&cx, block.data(), 4, MIX_INPUT, 2, 32);
    EXPECT_EQ(status.peak[MIX_INPUT][2], 0);

    status.peak[0][1] = 5;
    clearMeters(&status);
    EXPECT_EQ(status.peak[0][1], 0);
}

// --- registrations and small operations ------------------------------------------------

TEST(MixerRegistration, OutOfBoundsOrMalformedRingsAreRefusedAndChangeNothing)
{
    auto tables = std::make_unique<MixerTables>();
    std::vector<int32_t> data(64 * 2);
    SharedRing ring{};
    ringInit(&ring, 8, 64, data.data(), 2, 4, 1);
    SharedRing mono = ring;
    mono.channels = 0;
    SharedRing narrow = ring;
    narrow.channels = 3;  // 12 bytes a frame in 8-byte elements

    EXPECT_EQ(registerFifoRing(tables.get(), 4, 0, 0, &ring), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(registerFifoRing(tables.get(), 0, 2, 0, &ring), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(registerFifoRing(tables.get(), 0, 0, 6, &ring), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(registerFifoRing(tables.get(), 0, 0, 0, &mono), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(registerFifoRing(tables.get(), 0, 0, 0, &narrow), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(tables->fifoRings[0][0][0], nullptr);
    EXPECT_EQ(registerFifoRing(tables.get(), 3, 1, 5, &ring), STATUS_SUCCESS);
    EXPECT_EQ(tables->fifoRings[3][1][5], &ring);
    EXPECT_EQ(registerFifoRing(tables.get(), 3, 1, 5, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(tables->fifoRings[3][1][5], nullptr);

    std::vector<uint8_t> memory(40 + 64 * 4);
    auto* h = reinterpret_cast<SharedRingOffset*>(memory.data());
    ringInitOffset(40, h, 4, 64);
    RingView view = ringMakeView(h, 64, 4, 40);
    RingView wide = ringMakeView(h, 32, 8, 40);
    EXPECT_EQ(attachAsioRing(tables.get(), 2, 0, &view), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(attachAsioRing(tables.get(), 0, 6, &view), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(attachAsioRing(tables.get(), 0, 0, &wide), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(tables->asioViews[CLIENT_SLOT_ASIO][0][0].header, nullptr);
    EXPECT_EQ(attachAsioRing(tables.get(), 1, 5, &view), STATUS_SUCCESS);
    EXPECT_EQ(tables->asioViews[CLIENT_SLOT_ASIO][1][5].header, h);
    detachAllAsioRings(tables.get());
    EXPECT_EQ(tables->asioViews[CLIENT_SLOT_ASIO][1][5].header, nullptr);
}

// The clears zero what the routes wrote, however many blocks they left in
// the queues and wherever: after a whole clear no byte of the allocation is
// set; a target's reset leaves the other targets' blocks alone.
TEST_F(MixerTest, ClearsLeaveNothingTheRoutesWrote)
{
    WaveRing out12(1024);
    attachWave(MIX_OUTPUT, 0, out12);
    enable(CLIENT_SLOT_WAVERT, MIX_OUTPUT, 0x3);
    route(CLIENT_SLOT_WAVERT, 0, CLIENT_SLOT_ASIO, 5);
    route(CLIENT_SLOT_3, 2, CLIENT_SLOT_1, 3);
    route(CLIENT_SLOT_3, 3, CLIENT_SLOT_WAVERT, 0);
    auto fill = [&] {
        for (int i = 0; i < 12; ++i) {  // more blocks than a queue holds
            out12.write(N, waveOut(0), waveOut(1));
            mix();
            takeBlock();
            deliver();
        }
    };
    auto setSamples = [&](uint32_t slot, uint32_t channel) {
        size_t set = 0;
        for (uint32_t k = 0; k < ROUTED_QUEUE_DEPTH; ++k)
            for (uint32_t i = 0; i < ROUTED_BUFFER_SAMPLES; ++i)
                set += tables->routed[slot][channel][k].address[i] != 0;
        return set;
    };

    fill();
    ASSERT_NE(setSamples(CLIENT_SLOT_ASIO, 5), 0u);
    ASSERT_NE(setSamples(CLIENT_SLOT_1, 3), 0u);
    resetRoutedPositions(tables.get(), CLIENT_SLOT_1, MIX_INPUT, 3);
    EXPECT_EQ(setSamples(CLIENT_SLOT_1, 3), 0u);
    EXPECT_NE(setSamples(CLIENT_SLOT_ASIO, 5), 0u);
    EXPECT_NE(setSamples(CLIENT_SLOT_WAVERT, 0), 0u);

    fill();
    EXPECT_EQ(clearRoutedBuffers(tables.get(), true), STATUS_SUCCESS);
    const auto* base = static_cast<const uint8_t*>(tables->routedAllocation);
    EXPECT_EQ(std::count(base, base + tables->routedBytes, 0), std::ptrdiff_t(tables->routedBytes));

    fill();  // the marks start again after a clear
    EXPECT_EQ(clearRoutedBuffers(tables.get(), true), STATUS_SUCCESS);
    EXPECT_EQ(std::count(base, base + tables->routedBytes, 0), std::ptrdiff_t(tables->routedBytes));
}

TEST(MixerRoutedBuffers, LayoutClearAndRateRefused)
{
    auto tables = std::make_unique<MixerTables>();
    HeapPool pool;
    ASSERT_EQ(allocRoutedBuffers(tables.get(), &pool), STATUS_SUCCESS);
    ASSERT_EQ(allocRoutedBuffers(tables.get(), &pool), STATUS_SUCCESS);  // replaces, no leak
    EXPECT_EQ(pool.live, 1);
    auto* base = static_cast<uint8_t*>(tables->routedAllocation);
    EXPECT_EQ(tables->routedBytes, 1966080u);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(tables->routed[2][3][7].address), base + ((2 * 6 + 3) * 10 + 7) * 8192);
    EXPECT_EQ(tables->routed[3][5][9].stride, 1u);
    for (size_t i = 0; i < 1966080; i += 4096) ASSERT_EQ(base[i], 0) << i;

    base[100] = 9;
    EXPECT_EQ(clearRoutedBuffers(tables.get(), false), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(base[100], 9);

    freeRoutedBuffers(tables.get(), &pool);
    EXPECT_EQ(pool.live, 0);
    EXPECT_EQ(tables->routed[2][3][7].address, nullptr);

    StatusBlock status{};
    setRateRefused(&status);
    EXPECT_EQ(status.rateRefused, 1u);
}

TEST(MixerArithmetic, SaturatingAddition)
{
    struct Case {
        int32_t a, b, sum;
    };
    const Case cases[] = {
        {2147483392, 4096, 2147483647},         {2147483647, 2147483647, 2147483647},
        {-2147483647 - 1, -1, -2147483647 - 1}, {-2147483647 - 1, -2147483647 - 1, -2147483647 - 1},
        {2147483647, -2147483647 - 1, -1},      {-256, 256, 0},
        {0, -2147483647 - 1, -2147483647 - 1},
    };
    for (const Case& c : cases) EXPECT_EQ(satAdd(c.a, c.b), c.sum) << c.a << " + " << c.b;
}

}  // namespace
