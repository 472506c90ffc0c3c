/*++
Module: TransferMath.cpp
    Plan, feedback and sample-format arithmetic of the isochronous streams.
    Allocation-free; safe at dispatch level.
--*/
#include "TransferMath.h"

#include <cstring>

// KOLVIVU_SCALAR_ONLY builds the forms without vector instructions that the
// 32-bit kernel image takes (it is built with general registers only), so
// that the tests on this machine run them too.
#if (defined(__SSE2__) || defined(_M_X64)) && !defined(KOLVIVU_SCALAR_ONLY)
#include <emmintrin.h>
#define KOLVIVU_SSE2 1
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <cpuid.h>
#include <tmmintrin.h>
#define KOLVIVU_SSSE3 1
#endif
#endif

void packetOffsets(uint32_t packets, const uint32_t* counts, uint32_t* offsets, uint32_t frameBytes)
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

namespace {

// Set once while the driver loads (selectSamplePacking), read by every
// pack and unpack after it.
bool g_byteShuffles = false;

#if KOLVIVU_SSE2
// Four samples per register: each 64-bit lane packs its two words into six
// bytes; each lane's six bytes go out as one eight-byte store, the second
// store overwriting the first one's two spare bytes. Every group writes two
// bytes beyond its twelve.
inline void packGroupSse2(const uint32_t* from, uint8_t* to)
{
    const __m128i low = _mm_set1_epi64x(0x0000000000FFFFFFll);
    const __m128i high = _mm_set1_epi64x(0x0000FFFFFF000000ll);
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i y =
        _mm_or_si128(_mm_and_si128(_mm_srli_epi64(x, 8), low), _mm_and_si128(_mm_srli_epi64(x, 16), high));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to), y);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to + 6), _mm_unpackhi_epi64(y, y));
}

// Bytes 0..7 and 6..13 of the group become the two 64-bit lanes, each
// holding two samples that two shifts put in place. Every group reads two
// bytes beyond its twelve.
inline void unpackGroupSse2(const uint8_t* from, uint32_t* to)
{
    const __m128i first = _mm_set1_epi64x(0x00000000FFFFFF00ll);
    const __m128i second = _mm_set1_epi64x(static_cast<long long>(0xFFFFFF0000000000ull));
    const __m128i x = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(from)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from + 6)));
    const __m128i w =
        _mm_or_si128(_mm_and_si128(_mm_slli_epi64(x, 8), first), _mm_and_si128(_mm_slli_epi64(x, 16), second));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), w);
}

void packGroupsSse2(const uint32_t* words, uint8_t* wire, size_t groups)
{
    size_t k = 0;
    for (; k + 2 <= groups; k += 2) {
        packGroupSse2(words + 4 * k, wire + 12 * k);
        packGroupSse2(words + 4 * k + 4, wire + 12 * k + 12);
    }
    if (k < groups) packGroupSse2(words + 4 * k, wire + 12 * k);
}

void unpackGroupsSse2(const uint8_t* wire, uint32_t* words, size_t groups)
{
    size_t k = 0;
    for (; k + 2 <= groups; k += 2) {
        unpackGroupSse2(wire + 12 * k, words + 4 * k);
        unpackGroupSse2(wire + 12 * k + 12, words + 4 * k + 4);
    }
    if (k < groups) unpackGroupSse2(wire + 12 * k, words + 4 * k);
}
#endif

#if KOLVIVU_SSSE3
// The byte-shuffle forms: one shuffle puts a group's twelve wire bytes where
// they belong. Built for processors with the shuffle instruction only; the
// rest of the image stays baseline.
#define KOLVIVU_SHUFFLES __attribute__((target("ssse3")))

// The first three of four groups' words (sixteen from words) stored as
// their wire bytes, each store after the one it overlaps; the fourth group's
// words returned, loaded with the others.
KOLVIVU_SHUFFLES inline __attribute__((always_inline)) __m128i packThreeOfFour(const uint32_t* words, uint8_t* wire,
                                                                               __m128i order)
{
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 4));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 8));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 12));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(wire), _mm_shuffle_epi8(a, order));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(wire + 12), _mm_shuffle_epi8(b, order));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(wire + 24), _mm_shuffle_epi8(c, order));
    return d;
}

// The wire bytes of four words (bytes 1..3 of each) in the register's low
// twelve bytes. Each group is one sixteen-byte store, writing four bytes
// beyond its twelve. With last, one more group follows: the sixteen bytes
// that end with it where it closes a step of four, else eight bytes and four.
KOLVIVU_SHUFFLES void packGroupsShuffled(const uint32_t* words, uint8_t* wire, size_t groups, bool last)
{
    const __m128i order = _mm_setr_epi8(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1);
    // Four groups a step, each store after the one it overlaps; the step
    // count runs down so that the two pointers are all the loop keeps.
    for (size_t steps = groups / 4; steps != 0; --steps, words += 16, wire += 48) {
        const __m128i d = packThreeOfFour(words, wire, order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(wire + 36), _mm_shuffle_epi8(d, order));
    }
    if (last && groups % 4 == 3) {
        // Three groups and the last as one more step: the last goes out as
        // the sixteen bytes that end with it, the third group's final four
        // wire bytes and its own twelve, over the third group's spare bytes.
        const __m128i before = _mm_setr_epi8(11, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
        const __m128i ending = _mm_setr_epi8(-1, -1, -1, -1, 1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15);
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 8));
        const __m128i d = packThreeOfFour(words, wire, order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(wire + 32),
                         _mm_or_si128(_mm_shuffle_epi8(c, before), _mm_shuffle_epi8(d, ending)));
        return;
    }
    for (size_t k = groups % 4; k != 0; --k, words += 4, wire += 12)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(wire),
                         _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words)), order));
    if (last) {
        const __m128i y = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words)), order);
        const uint32_t tail = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(y, 8)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(wire), y);
        std::memcpy(wire + 8, &tail, 4);
    }
}

// Four groups, each from one sixteen-byte load (four bytes beyond its
// twelve), each sample's three bytes shuffled into the top of its word.
KOLVIVU_SHUFFLES inline __attribute__((always_inline)) void shuffleFour(const uint8_t* wire, uint32_t* words,
                                                                        __m128i order)
{
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wire));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wire + 12));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wire + 24));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wire + 36));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(words), _mm_shuffle_epi8(a, order));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(words + 4), _mm_shuffle_epi8(b, order));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(words + 8), _mm_shuffle_epi8(c, order));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(words + 12), _mm_shuffle_epi8(d, order));
}

// The group loop of unpackGroupsShuffled, leaving wire and words after
// the groups; inlined where the capture walk takes a packet's groups
// (unpackGroupsOfPackets), so a packet costs no call.
KOLVIVU_SHUFFLES inline void shuffleGroups(const uint8_t*& wire, uint32_t*& words, size_t groups)
{
    const __m128i order = _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    // Eight groups a step; the step count runs down so that the two
    // pointers are all the loop keeps.
    for (size_t steps = groups / 8; steps != 0; --steps, wire += 96, words += 32) {
        shuffleFour(wire, words, order);
        shuffleFour(wire + 48, words + 16, order);
    }
    if ((groups & 4) != 0) {
        shuffleFour(wire, words, order);
        wire += 48;
        words += 16;
    }
    for (size_t k = groups % 4; k != 0; --k, wire += 12, words += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(words),
                         _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wire)), order));
}

// Each group's twelve bytes from one sixteen-byte load (four bytes beyond
// them), each sample's three bytes shuffled into the top of its word. With
// last, one more group is read from the sixteen bytes that end with it (its
// twelve and the four before them, which the wire holds when it is not the
// first group).
KOLVIVU_SHUFFLES void unpackGroupsShuffled(const uint8_t* wire, uint32_t* words, size_t groups, bool last)
{
    shuffleGroups(wire, words, groups);
    if (last) {
        const __m128i ending = _mm_setr_epi8(-1, 4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15);
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wire - 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(words), _mm_shuffle_epi8(a, ending));
    }
}

bool processorHasShuffles()
{
    unsigned int a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    return (c & bit_SSSE3) != 0;
}
#endif

}  // namespace

bool selectSamplePacking(bool allowShuffles)
{
#if KOLVIVU_SSSE3
    const bool shuffles = allowShuffles && processorHasShuffles();
#else
    static_cast<void>(allowShuffles);
    const bool shuffles = false;
#endif
    // Written only when it changes: a second load of the driver while
    // streams of the first one run leaves the word they read untouched.
    if (g_byteShuffles != shuffles) g_byteShuffles = shuffles;
    return g_byteShuffles;
}

void packSamples24(const uint32_t* words, uint8_t* wire, uint32_t samples)
{
    uint32_t i = 0;
#if KOLVIVU_SSE2
    const size_t bytes = size_t(samples) * 3;
    size_t g = 0;
#if KOLVIVU_SSSE3
    if (g_byteShuffles) {
        // Groups whose sixteen-byte store still fits the wire, then the
        // last whole group if it is left.
        const size_t whole = samples / 4;
        g = bytes >= 16 ? (bytes - 4) / 12 : 0;
        const bool last = g < whole;
        packGroupsShuffled(words, wire, g, last);
        g = whole;
    } else
#endif
    {
        // Groups whose last eight-byte store (two bytes beyond their
        // twelve) still fits the wire; those bytes are written again after
        // them.
        g = bytes >= 14 ? (bytes - 2) / 12 : 0;
        packGroupsSse2(words, wire, g);
    }
    i = static_cast<uint32_t>(4 * g);
    wire += 12 * g;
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

// unpackSamples24 from a wire of which readable bytes (at least the
// samples' own) may be read: the group loads read ahead of the samples
// where the wire goes on.
inline void unpack24(const uint8_t* wire, uint32_t* words, uint32_t samples, size_t readable)
{
    static_cast<void>(readable);  // only the vector paths read ahead
#if KOLVIVU_SSSE3
    // Whole groups with room to read ahead of the last: the common case of
    // a capture packet, straight to the group loop.
    if (g_byteShuffles && samples % 4 == 0 && readable >= size_t(samples) * 3 + 4) {
        unpackGroupsShuffled(wire, words, samples / 4, false);
        return;
    }
#endif
    uint32_t i = 0;
#if KOLVIVU_SSE2
    const size_t whole = samples / 4;
    size_t g = 0;
#if KOLVIVU_SSSE3
    if (g_byteShuffles) {
        // Groups whose sixteen-byte load stays inside what may be read;
        // the last whole group, if left, read back from its end.
        g = readable >= 16 ? (readable - 4) / 12 : 0;
        if (g > whole) g = whole;
        const bool last = g < whole && g != 0;
        unpackGroupsShuffled(wire, words, g, last);
        if (last) ++g;
    } else
#endif
    {
        // Groups whose second eight-byte load (two bytes beyond their
        // twelve) stays inside what may be read.
        g = readable >= 14 ? (readable - 2) / 12 : 0;
        if (g > whole) g = whole;
        unpackGroupsSse2(wire, words, g);
    }
    i = static_cast<uint32_t>(4 * g);
    wire += 12 * g;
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

}  // namespace

void unpackSamples24(const uint8_t* wire, uint32_t* words, uint32_t samples)
{
    unpack24(wire, words, samples, size_t(samples) * 3);
}

uint32_t capturePacketFrames(const CapturePackets* received)
{
    if (received->frameBytes == 0) return 0;
    uint32_t frames = 0;
    for (uint32_t i = 0; i < received->packets; ++i) frames += capturePacketWholeFrames(received, i);
    return frames;
}

namespace {

#if KOLVIVU_SSSE3
// A packet without room to read ahead of its last group (the last of the
// transfer buffer): kept out of the group walk below, whose loop it would
// otherwise crowd out of the registers.
__attribute__((noinline)) void unpackShortPacket(const uint8_t* wire, uint32_t* words, uint32_t samples,
                                                 size_t readable)
{
    unpack24(wire, words, samples, readable);
}
#endif

// The packet walk of unpackCaptureFrames, with Groups: the device's own
// frames of four samples while the byte shuffles are in use, so that a
// packet with room to read ahead goes to the group loop without the checks
// of unpack24 (the function it is inlined into carries the shuffles' target).
template <bool Groups>
inline uint32_t walkCapturePackets(CapturePackets* received, uint32_t* words, uint32_t frames)
{
    // Each packet's frames go straight from where they arrived into the
    // words: no pass that first joins the packets into one run. The packet
    // table and the read position are kept in locals: the words written
    // could, for all the compiler knows, be the table itself.
    const uint8_t* const buffer = received->buffer;
    const uint32_t* const lengths = received->lengths;
    const uint32_t packets = received->packets;
    const uint32_t stride = received->stride;
    const uint32_t frameBytes = Groups ? WIRE_FRAME_BYTES : received->frameBytes;
    const uint32_t frameSamples = Groups ? WIRE_CHANNELS : frameBytes / WIRE_BYTES_PER_SAMPLE;
    const uint8_t* const end = buffer + size_t(packets) * stride;
    uint32_t packet = received->packet;
    uint32_t offset = received->offset;
    // Running positions: the packet's first byte and the next word.
    const uint8_t* packetStart = buffer + size_t(packet) * stride;
    uint32_t* to = words;
    uint32_t remaining = frames;
    while (remaining != 0 && packet < packets) {
        const uint32_t length = lengths[packet] > stride ? stride : lengths[packet];
        const uint32_t packetTotal = captureWholeFrames(length, frameBytes);
        const uint32_t left = packetTotal - offset;
        const uint32_t n = left < remaining ? left : remaining;
        if (n != 0) {
            const uint8_t* from = packetStart + size_t(offset) * frameBytes;
            const size_t readable = size_t(end - from);
#if KOLVIVU_SSSE3
            if constexpr (Groups) {
                if (readable >= size_t(n) * WIRE_FRAME_BYTES + 4) {
                    uint32_t* at = to;
                    shuffleGroups(from, at, n);
                } else {
                    unpackShortPacket(from, to, n * frameSamples, readable);
                }
            } else
#endif
            {
                unpack24(from, to, n * frameSamples, readable);
            }
            to += size_t(n) * frameSamples;
        }
        remaining -= n;
        offset += n;
        if (offset >= packetTotal) {
            ++packet;
            packetStart += stride;
            offset = 0;
        }
    }
    received->packet = packet;
    received->offset = offset;
    return frames - remaining;
}

// The walk of any frame size, on the SSE2 forms; out of line so that the
// entry below stays a few instructions on its way to the group walk.
__attribute__((noinline)) uint32_t unpackWordsOfPackets(CapturePackets* received, uint32_t* words, uint32_t frames)
{
    return walkCapturePackets<false>(received, words, frames);
}

#if KOLVIVU_SSSE3
// Flattened: the walk and the group loop it calls are built into this one
// function, which carries the shuffles' target (the walk itself is also
// built for the baseline and cannot take the loop in).
KOLVIVU_SHUFFLES __attribute__((flatten)) uint32_t unpackGroupsOfPackets(CapturePackets* received, uint32_t* words,
                                                                         uint32_t frames)
{
    return walkCapturePackets<true>(received, words, frames);
}
#endif

}  // namespace

uint32_t unpackCaptureFrames(CapturePackets* received, uint32_t* words, uint32_t frames)
{
    if (received->frameBytes == 0) return 0;
#if KOLVIVU_SSSE3
    if (g_byteShuffles && received->frameBytes == WIRE_FRAME_BYTES)
        return unpackGroupsOfPackets(received, words, frames);
#endif
    return unpackWordsOfPackets(received, words, frames);
}
