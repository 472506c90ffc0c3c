/*++
Module: TransferMath.cpp
    Plan, feedback and sample-format arithmetic of the isochronous streams.
    Allocation-free; safe at dispatch level.
--*/
#include "TransferMath.h"

#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define KOLVIVU_SSE2 1
#endif

uint32_t nextMicroframeSamples(uint32_t remainder, uint32_t* accumulator)
{
    if (*accumulator < MICROFRAMES_PER_SECOND) {
        *accumulator += remainder;
        return 0;
    }
    *accumulator += remainder;
    *accumulator -= MICROFRAMES_PER_SECOND;
    return 1;
}

void packetOffsets(uint32_t packets, const uint32_t* counts, uint32_t* offsets,
                   uint32_t frameBytes)
{
    if (packets == 0) return;
    offsets[0] = 0;
    for (uint32_t i = 1; i < packets; ++i) {
        offsets[i] = offsets[i - 1] + counts[i - 1] * frameBytes;
    }
}

TransferGeometry planGeometry(uint32_t rateHz, uint32_t bufferFrames)
{
    uint32_t msFloor = rateHz / 1000;
    uint32_t msCeil = msFloor + (rateHz % 1000 != 0 ? 1 : 0);
    TransferGeometry g;
    g.packetsPerTransfer = bufferFrames < 2 * msFloor ? 8 : 16;
    if (bufferFrames < msCeil) {
        g.blockDepth = 8;
    } else if (bufferFrames < 2 * msFloor) {
        g.blockDepth = 4;
    } else {
        g.blockDepth = 8;
    }
    return g;
}

uint32_t feedbackToRateHz(uint32_t feedback1616)
{
    return static_cast<uint32_t>((static_cast<uint64_t>(feedback1616) * MICROFRAMES_PER_SECOND) >> 16);
}

bool feedbackRateAcceptable(uint32_t measuredHz, uint32_t nominalHz)
{
    if (nominalHz == 0) return false;
    uint32_t window = nominalHz / 64;
    uint32_t diff = measuredHz > nominalHz ? measuredHz - nominalHz : nominalHz - measuredHz;
    return diff <= window;
}

// Four samples are twelve wire bytes, three little-endian words: the loops
// below move whole words instead of single bytes (the wire and every
// platform the driver runs on are little-endian).
#if defined(__BYTE_ORDER__)
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "wire words are little-endian");
#endif

#if KOLVIVU_SSE2
namespace {

// Runs group(k) for k = 0 .. groups - 1, two a turn; returns groups.
template <typename Group>
size_t forEachGroup(size_t groups, const Group& group)
{
    size_t g = 0;
    for (; g + 2 <= groups; g += 2) {
        group(g);
        group(g + 1);
    }
    if (g < groups) group(g);
    return groups;
}

} // namespace
#endif

void packSamples24(const uint32_t* words, uint8_t* wire, uint32_t samples)
{
    uint32_t i = 0;
#if KOLVIVU_SSE2
    // Four samples per register: each 64-bit lane packs its two words into
    // six bytes.
    const __m128i low = _mm_set1_epi64x(0x0000000000FFFFFFll);
    const __m128i high = _mm_set1_epi64x(0x0000FFFFFF000000ll);
    const auto group = [&](const uint32_t* from, uint8_t* to) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        const __m128i y = _mm_or_si128(_mm_and_si128(_mm_srli_epi64(x, 8), low),
                                       _mm_and_si128(_mm_srli_epi64(x, 16), high));
        // Each lane's six bytes as one eight-byte store; the second store
        // overwrites the first one's two spare bytes.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(to), y);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(to + 6), _mm_unpackhi_epi64(y, y));
    };
    // Groups whose last eight-byte store (two bytes beyond their twelve)
    // still fits the wire; those bytes are written again after them.
    const size_t groups = samples >= 4 ? (size_t(samples) * 3 - 2) / 12 : 0;
    const size_t g = forEachGroup(groups, [&](size_t k) { group(words + 4 * k, wire + 12 * k); });
    i = static_cast<uint32_t>(4 * g);
    wire += 12 * size_t(g);
#endif
    for (; i + 4 <= samples; i += 4) {
        const uint32_t s0 = words[i], s1 = words[i + 1], s2 = words[i + 2], s3 = words[i + 3];
        const uint32_t w0 = (s0 >> 8) | ((s1 << 16) & 0xFF000000u);
        const uint32_t w1 = (s1 >> 16) | ((s2 << 8) & 0xFFFF0000u);
        const uint32_t w2 = (s2 >> 24) | (s3 & 0xFFFFFF00u);
        std::memcpy(wire, &w0, 4);
        std::memcpy(wire + 4, &w1, 4);
        std::memcpy(wire + 8, &w2, 4);
        wire += 12;
    }
    for (; i < samples; ++i) {
        uint32_t w = words[i];
        wire[0] = static_cast<uint8_t>(w >> 8);
        wire[1] = static_cast<uint8_t>(w >> 16);
        wire[2] = static_cast<uint8_t>(w >> 24);
        wire += 3;
    }
}

namespace {

// unpackSamples24; with overread the group loads may also read the two
// bytes after the last sample (the caller's buffer goes on), so every whole
// group of four takes the vector path.
void unpack24(const uint8_t* wire, uint32_t* words, uint32_t samples, bool overread)
{
    static_cast<void>(overread);  // only the vector path reads ahead
    uint32_t i = 0;
#if KOLVIVU_SSE2
    // Four samples per register: bytes 0..7 and 6..13 of the group become
    // the two 64-bit lanes, each holding two samples that two shifts put in
    // place.
    const __m128i first = _mm_set1_epi64x(0x00000000FFFFFF00ll);
    const __m128i second = _mm_set1_epi64x(static_cast<long long>(0xFFFFFF0000000000ull));
    const auto group = [&](const uint8_t* from, uint32_t* to) {
        const __m128i x = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(from)),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from + 6)));
        const __m128i w = _mm_or_si128(_mm_and_si128(_mm_slli_epi64(x, 8), first),
                                       _mm_and_si128(_mm_slli_epi64(x, 16), second));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), w);
    };
    // Groups whose second eight-byte load (two bytes beyond their twelve)
    // stays inside the wire.
    const size_t groups = overread ? samples / 4 : samples >= 5 ? (size_t(samples) * 3 - 2) / 12 : 0;
    const size_t g = forEachGroup(groups, [&](size_t k) { group(wire + 12 * k, words + 4 * k); });
    i = static_cast<uint32_t>(4 * g);
    wire += 12 * size_t(g);
#endif
    for (; i + 4 <= samples; i += 4) {
        uint32_t w[3];
        std::memcpy(w, wire, sizeof w);
        words[i] = w[0] << 8;
        words[i + 1] = ((w[0] >> 16) & 0xFF00u) | (w[1] << 16);
        words[i + 2] = ((w[1] >> 8) & 0xFFFF00u) | (w[2] << 24);
        words[i + 3] = w[2] & 0xFFFFFF00u;
        wire += 12;
    }
    for (; i < samples; ++i) {
        words[i] = static_cast<uint32_t>(wire[0]) << 8 | static_cast<uint32_t>(wire[1]) << 16 |
                   static_cast<uint32_t>(wire[2]) << 24;
        wire += 3;
    }
}

} // namespace

void unpackSamples24(const uint8_t* wire, uint32_t* words, uint32_t samples)
{
    unpack24(wire, words, samples, false);
}

namespace {

// Whole frames in a byte count; the device's own frame size divides by a
// constant, without a division instruction on the way through every packet.
inline uint32_t wholeFrames(uint32_t bytes, uint32_t frameBytes)
{
    return frameBytes == WIRE_FRAME_BYTES ? bytes / WIRE_FRAME_BYTES : bytes / frameBytes;
}

// The whole frames of packet i (its length cut to the stride).
inline uint32_t packetFrames(const CapturePackets* received, uint32_t i)
{
    const uint32_t length = received->lengths[i] > received->stride ? received->stride : received->lengths[i];
    return wholeFrames(length, received->frameBytes);
}

} // namespace

uint32_t capturePacketBytes(const CapturePackets* received, uint32_t i)
{
    if (received->frameBytes == 0) return 0;
    return packetFrames(received, i) * received->frameBytes;
}

uint32_t capturePacketFrames(const CapturePackets* received)
{
    if (received->frameBytes == 0) return 0;
    uint32_t frames = 0;
    for (uint32_t i = 0; i < received->packets; ++i) frames += packetFrames(received, i);
    return frames;
}

uint32_t unpackCaptureFrames(CapturePackets* received, uint32_t* words, uint32_t frames)
{
    // Each packet's frames go straight from where they arrived into the
    // words: no pass that first joins the packets into one run.
    const uint32_t frameBytes = received->frameBytes;
    if (frameBytes == 0) return 0;
    const uint32_t frameSamples = frameBytes / WIRE_BYTES_PER_SAMPLE;
    uint32_t done = 0;
    while (done < frames && received->packet < received->packets) {
        const uint32_t packetTotal = packetFrames(received, received->packet);
        const uint32_t left = packetTotal - received->offset;
        const uint32_t n = left < frames - done ? left : frames - done;
        if (n != 0) {
            const size_t from = size_t(received->packet) * received->stride + size_t(received->offset) * frameBytes;
            const size_t to = from + size_t(n) * frameBytes;
            unpack24(received->buffer + from, words + size_t(done) * frameSamples, n * frameSamples,
                     to + 2 <= size_t(received->packets) * received->stride);
        }
        done += n;
        received->offset += n;
        if (received->offset >= packetTotal) {
            ++received->packet;
            received->offset = 0;
        }
    }
    return done;
}
