// Arithmetic of the isochronous streams: the microframe plan, packet offsets,
// plan geometry, feedback values and their window, 24-bit packing and the
// reading of received capture packets.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "TransferMath.h"

namespace {

std::vector<uint32_t> planRun(uint32_t rate, uint32_t microframes, uint32_t* acc)
{
    std::vector<uint32_t> counts;
    for (uint32_t i = 0; i < microframes; ++i) {
        counts.push_back(rate / 8000 + nextMicroframeSamples(rate % 8000, acc));
    }
    return counts;
}

// Runs check with each packing code this processor can run (the SSE2 forms,
// then the byte-shuffle forms where it has them); leaves the SSE2 forms.
template <typename Check>
void forEachPacking(const Check& check)
{
    for (bool shuffles : {false, true}) {
        if (selectSamplePacking(shuffles) != shuffles) continue;
        SCOPED_TRACE(shuffles ? "byte shuffles" : "SSE2");
        check();
    }
    selectSamplePacking(false);
}

}  // namespace

TEST(MicroframePlan, GivesTheExtraSampleOneMicroframeLateAt44100)
{
    uint32_t acc = 0;
    auto first = planRun(44100, 16, &acc);
    EXPECT_EQ(first, (std::vector<uint32_t>{5, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5}));
    EXPECT_EQ(std::accumulate(first.begin(), first.end(), 0u), 87u);
    auto second = planRun(44100, 16, &acc);
    EXPECT_EQ(std::accumulate(second.begin(), second.end(), 0u), 88u);
}

TEST(MicroframePlan, DeliversExactlyTheRateOverOneSecondForEveryTableRate)
{
    for (uint32_t rate : {44100u, 48000u, 88200u, 96000u, 176400u, 192000u}) {
        uint32_t acc = 0;
        auto counts = planRun(rate, 8000, &acc);
        uint64_t total = std::accumulate(counts.begin(), counts.end(), uint64_t{0});
        // The extra sample comes one microframe late, so at most one is still
        // owed at the end of the second; no microframe carries more than one.
        EXPECT_LE(rate - total, 1u) << rate;
        for (uint32_t c : counts) ASSERT_TRUE(c == rate / 8000 || c == rate / 8000 + 1) << rate;
    }
}

TEST(PacketOffsets, AreRunningSumsOfTheEarlierPackets)
{
    uint32_t counts[4] = {5, 6, 5, 6};
    uint32_t offsets[4] = {99, 99, 99, 99};
    packetOffsets(4, counts, offsets, 12);
    EXPECT_EQ(std::vector<uint32_t>(offsets, offsets + 4), (std::vector<uint32_t>{0, 60, 132, 192}));
    uint32_t one[2] = {99, 99};
    packetOffsets(1, counts, one, 12);
    EXPECT_EQ(one[0], 0u);
    EXPECT_EQ(one[1], 99u);
}

TEST(PlanGeometry, FollowsThePeriodLengthInMilliseconds)
{
    struct Case {
        uint32_t rate, frames, packets, depth;
    };
    const Case cases[] = {
        {48000, 256, 16, 8}, {48000, 64, 8, 4},  {48000, 32, 8, 8},     {48000, 47, 8, 8},
        {48000, 48, 8, 4},   {48000, 96, 16, 8}, {192000, 256, 8, 4},   {44100, 44, 8, 8},
        {44100, 45, 8, 4},   {44100, 88, 16, 8}, {192000, 2048, 16, 8},
    };
    for (const Case& c : cases) {
        TransferGeometry g = planGeometry(c.rate, c.frames);
        EXPECT_EQ(g.packetsPerTransfer, c.packets) << c.rate << "/" << c.frames;
        EXPECT_EQ(g.blockDepth, c.depth) << c.rate << "/" << c.frames;
    }
}

TEST(Feedback, ConvertsSixteenDotSixteenToWholeHertz)
{
    struct Case {
        uint32_t f, hz;
    };
    // The largest value must not overflow: the product needs 45 bits.
    for (Case c : {Case{393216, 48000}, Case{361267, 44099}, Case{393316, 48012}, Case{0xFFFFFFFFu, 524287999u}}) {
        EXPECT_EQ(feedbackToRateHz(c.f), c.hz) << c.f;
    }
}

TEST(Feedback, WindowAcceptsDriftAndRefusesDamage)
{
    struct Case {
        uint32_t measured, nominal;
        bool ok;
    };
    const Case cases[] = {
        {48000, 48000, true},  {48024, 48000, true},   {47976, 48000, true},  // +-500 ppm
        {48750, 48000, true},  {47250, 48000, true},                          // edge of 1/64
        {48751, 48000, false}, {47249, 48000, false},  {0, 48000, false},          {96000, 48000, false},
        {44100, 48000, false}, {192096, 192000, true}, {524287999, 192000, false}, {48000, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(feedbackRateAcceptable(c.measured, c.nominal), c.ok) << c.measured << " vs " << c.nominal;
    }
}

TEST(SamplePacking, RoundTripsTwentyFourBitsAndDropsTheLowByte)
{
    forEachPacking([&] {
        const uint32_t words[] = {0x7FFFFF00u, 0x80000000u, 0xFFFFFF00u, 0x00000100u, 0x123456ABu};
        uint8_t wire[15];
        packSamples24(words, wire, 5);
        EXPECT_EQ(std::vector<uint8_t>(wire, wire + 15),
                  (std::vector<uint8_t>{0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x56,
                                        0x34, 0x12}));
        uint32_t back[5];
        unpackSamples24(wire, back, 5);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(back[i], words[i] & 0xFFFFFF00u) << i;
    });
}

// Whole groups of four samples and the tail alike: every byte as the
// byte-by-byte definition has it, and nothing written past the last sample.
TEST(SamplePacking, EveryLengthMatchesTheBytewiseFormat)
{
    forEachPacking([&] {
        for (uint32_t n = 0; n <= 40; ++n) {
            std::vector<uint32_t> words(n);
            for (uint32_t i = 0; i < n; ++i) words[i] = 0x9E3779B9u * (i + 1) ^ (i << 28);
            std::vector<uint8_t> wire(size_t(n) * 3 + 4, 0xEE);
            packSamples24(words.data(), wire.data(), n);
            for (uint32_t i = 0; i < n; ++i) {
                EXPECT_EQ(wire[i * 3], uint8_t(words[i] >> 8)) << n << " " << i;
                EXPECT_EQ(wire[i * 3 + 1], uint8_t(words[i] >> 16)) << n << " " << i;
                EXPECT_EQ(wire[i * 3 + 2], uint8_t(words[i] >> 24)) << n << " " << i;
            }
            for (size_t i = size_t(n) * 3; i < wire.size(); ++i) EXPECT_EQ(wire[i], 0xEE) << n;

            // Unpacked from a copy of exactly n samples, so a read past them shows.
            const std::vector<uint8_t> exact(wire.begin(), wire.begin() + size_t(n) * 3);
            std::vector<uint32_t> back(n + 1, 0xEEEEEEEEu);
            unpackSamples24(exact.data(), back.data(), n);
            for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(back[i], words[i] & 0xFFFFFF00u) << n << " " << i;
            EXPECT_EQ(back[n], 0xEEEEEEEEu) << n;
        }
    });
}

// Packets are read where they arrived, each cut to whole frames (and to the
// stride); taken in one call or in pieces that end inside a packet (a block
// boundary), the frames come out whole, in order and nothing more.
TEST(CapturePackets, UnpacksWholeFramesOfEachPacketInOrder)
{
    forEachPacking([&] {
        struct Case {
            std::vector<uint32_t> lengths;
            uint32_t frames;
        };
        const Case cases[] = {
            {{48, 0, 96}, 12},  // the 12 frames of three packets
            {{50, 24}, 6},      // 50 bytes hold 4 whole frames, the 2 extra are dropped
            {{11, 12}, 1},
            {{2000, 12}, 86},  // a length beyond the stride is cut to it (85 whole frames)
        };
        for (const Case& c : cases) {
            const uint32_t n = static_cast<uint32_t>(c.lengths.size());
            std::vector<uint8_t> buf(n * 1024);
            for (size_t k = 0; k < buf.size(); ++k) buf[k] = static_cast<uint8_t>(k * 7 + k / 251);
            // What counts of each packet, joined: the frames expected in order.
            std::vector<uint8_t> joined;
            for (uint32_t i = 0; i < n; ++i) {
                uint32_t len = std::min(c.lengths[i], 1024u);
                len -= len % 12;
                joined.insert(joined.end(), buf.begin() + i * 1024, buf.begin() + i * 1024 + len);
            }
            ASSERT_EQ(joined.size(), size_t(c.frames) * 12);
            std::vector<uint32_t> expected(size_t(c.frames) * 4);
            unpackSamples24(joined.data(), expected.data(), c.frames * 4);

            CapturePackets received{buf.data(), c.lengths.data(), n, 1024, 12, 0, 0};
            EXPECT_EQ(capturePacketFrames(&received), c.frames);
            for (uint32_t piece : {c.frames + 3, 5u, 1u}) {
                received.packet = received.offset = 0;
                std::vector<uint32_t> words(size_t(c.frames + 3) * 4, 0xEEEEEEEEu);
                uint32_t done = 0;
                while (uint32_t got = unpackCaptureFrames(&received, words.data() + size_t(done) * 4, piece))
                    done += got;
                EXPECT_EQ(done, c.frames) << "pieces of " << piece;
                EXPECT_EQ(std::vector<uint32_t>(words.begin(), words.begin() + expected.size()), expected)
                    << "pieces of " << piece;
                EXPECT_EQ(words[expected.size()], 0xEEEEEEEEu) << "pieces of " << piece;
            }
        }

        // Packets that fill their stride to the end of the buffer (whole groups
        // of four samples and tails): nothing is read past it (a sanitizer build
        // shows a read beyond the allocation).
        struct Full {
            uint32_t stride, frameBytes;
        };
        for (const Full& c : {Full{12, 12}, Full{24, 12}, Full{48, 12}, Full{18, 6}, Full{30, 6}, Full{9, 9}}) {
            std::vector<uint8_t> full(size_t(c.stride) * 2);
            for (size_t k = 0; k < full.size(); ++k) full[k] = static_cast<uint8_t>(k + 1);
            const uint32_t lengths[] = {c.stride, c.stride};
            const uint32_t frames = 2 * c.stride / c.frameBytes;
            const uint32_t samples = frames * c.frameBytes / 3;
            std::vector<uint32_t> expected(samples);
            for (uint32_t i = 0; i < samples; ++i)
                expected[i] =
                    uint32_t(full[3 * i]) << 8 | uint32_t(full[3 * i + 1]) << 16 | uint32_t(full[3 * i + 2]) << 24;
            CapturePackets received{full.data(), lengths, 2, c.stride, c.frameBytes, 0, 0};
            std::vector<uint32_t> words(samples);
            ASSERT_EQ(unpackCaptureFrames(&received, words.data(), frames), frames) << c.stride;
            EXPECT_EQ(words, expected) << c.stride;
        }
    });
}
