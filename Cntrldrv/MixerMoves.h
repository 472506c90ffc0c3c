/*++
Module: MixerMoves.h
    The sample moves both mixer passes are built from: runs of samples
    between strides (copied or saturating-added), the vector forms of
    saturation and peak keeping, the four-column peaks, the routed buffers'
    addresses and the meter stores. Internal to the mixer: its functions have
    internal linkage, so each pass's translation unit holds its own copy and
    the compiler inlines them into the walks as it would within one file.
    The meters' own functions are in MixerPlayback.cpp beside the pass that
    calls them.
    Where the processor has no SSE2 (the 32-bit kernel build), every move
    takes its plain form.
--*/
#pragma once

#include "Mixer.h"

#include <atomic>
#include <cstring>

// KOLVIVU_SCALAR_ONLY builds the forms without vector instructions that the
// 32-bit kernel image takes (it is built with general registers only), so
// that the tests on this machine run them too.
#if (defined(__SSE2__) || defined(_M_X64)) && !defined(KOLVIVU_SCALAR_ONLY)
#include <emmintrin.h>
#define KOLVIVU_SSE2 1
// The playback mix holds the usual layout's column sources back for one walk.
#define KOLVIVU_HOLD_COLUMNS true
#else
#define KOLVIVU_HOLD_COLUMNS false
#endif

namespace {

// The StatusBlock is mapped into user processes, which read the meters and
// write the meters-on flag while we run: every access is one indivisible
// load or store.
inline void storePeak(StatusBlock* status, uint32_t direction, uint32_t channel, uint8_t value)
{
    std::atomic_ref<uint8_t>(status->peak[direction][channel]).store(value, std::memory_order_relaxed);
}
inline bool metersOn(const MixContext* cx) { return cx->status != nullptr && loadShared(cx->status->metersOn) != 0; }

inline bool hasBit(uint32_t mask, uint32_t channel) { return (mask >> channel) & 1u; }

// Up to two runs of samples at one stride: a ring's data may wrap, and
// both parts are moved so that nothing is skipped or lost at the wrap.
struct Segments {
    int32_t* at[2];
    uint32_t count[2];
    uint32_t stride;
    uint32_t total() const { return count[0] + count[1]; }
};

// The position of client channel c in a ring's frames of `channels`
// samples: c mod channels, without a division for mono and stereo rings.
inline uint32_t channelIn(uint32_t c, uint32_t channels)
{
    return channels == 1 ? 0 : channels == 2 ? (c & 1) : c % channels;
}

// Magnitude a meter compares: x, or NOT x for a negative x.
inline int32_t magnitudeOf(int32_t x) { return x ^ (x >> 31); }

// The loops below hand back a run's peak as a magnitude whose top sixteen
// bits are exact and whose low sixteen may be 0: a meter keeps only the top
// byte, and sixteen-bit maxima are what the vector unit compares in one step.
#if KOLVIVU_SSE2
// Running peaks of 32-bit samples, kept as the largest and the smallest
// high sixteen bits seen (two steps per register): the largest magnitude
// among negative halves is NOT their minimum. Only the odd 16-bit lanes,
// the samples' high halves, are of use.
struct PeakAcc {
    __m128i high = _mm_setzero_si128();
    __m128i low = _mm_set1_epi32(-1);
    void add(__m128i x)
    {
        high = _mm_max_epi16(high, x);
        low = _mm_min_epi16(low, x);
    }
    // Per 32-bit lane, the top sixteen bits of the largest magnitude added
    // in its odd 16-bit lane.
    __m128i maxima() const { return _mm_max_epi16(high, _mm_xor_si128(low, _mm_set1_epi32(-1))); }
};

// The peak of 32-bit lane k of PeakAcc maxima.
inline int32_t lanePeak(__m128i acc, int k)
{
    uint32_t v;
    switch (k) {
    case 0: v = uint32_t(_mm_extract_epi16(acc, 1)); break;
    case 1: v = uint32_t(_mm_extract_epi16(acc, 3)); break;
    case 2: v = uint32_t(_mm_extract_epi16(acc, 5)); break;
    default: v = uint32_t(_mm_extract_epi16(acc, 7)); break;
    }
    return int32_t(v << 16);
}

// The largest of the four lanes' peaks.
inline int32_t allLanesPeak(__m128i acc)
{
    acc = _mm_max_epi16(acc, _mm_srli_si128(acc, 8));
    acc = _mm_max_epi16(acc, _mm_srli_si128(acc, 4));
    return lanePeak(acc, 0);
}

// Maxima whose lanes 0 and 2 hold the first of two columns and lanes 1 and 3
// the second, folded into those columns' peaks.
inline void foldPairPeaks(__m128i acc, int32_t& p0, int32_t& p1)
{
    acc = _mm_max_epi16(acc, _mm_srli_si128(acc, 8));
    const int32_t q0 = lanePeak(acc, 0), q1 = lanePeak(acc, 1);
    p0 = q0 > p0 ? q0 : p0;
    p1 = q1 > p1 ? q1 : p1;
}

// satAdd on four lanes: where the sum's sign differs from both operands'
// it overflowed, and takes the limit on a's side. Sums overflow only near
// full scale: the four lanes' signs are looked at once, the limits worked
// out only for a register that has one.
inline __m128i satAdd4(__m128i a, __m128i b)
{
    const __m128i s = _mm_add_epi32(a, b);
    const __m128i signs = _mm_and_si128(_mm_xor_si128(a, s), _mm_xor_si128(b, s));
    if (_mm_movemask_ps(_mm_castsi128_ps(signs)) == 0) return s;
    const __m128i over = _mm_srai_epi32(signs, 31);
    const __m128i limit = _mm_xor_si128(_mm_srai_epi32(a, 31), _mm_set1_epi32(INT32_MAX));
    return _mm_or_si128(_mm_andnot_si128(over, s), _mm_and_si128(over, limit));
}

// a + b on four lanes, wrapping; the sign bit of a lane of over is set
// where that lane's sum overflowed (satAdd4 would have taken the limit).
inline __m128i addWrapping(__m128i a, __m128i b, __m128i& over)
{
    const __m128i s = _mm_add_epi32(a, b);
    over = _mm_or_si128(over, _mm_and_si128(_mm_xor_si128(a, s), _mm_xor_si128(b, s)));
    return s;
}

inline __m128i load4(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store4(int32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline __m128i load2(const int32_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline void store2(int32_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
// Two adjacent block columns' cells in two consecutive block frames as one
// register: the first frame's two, then the second's.
inline __m128i loadCells(const int32_t* f) { return _mm_unpacklo_epi64(load2(f), load2(f + BLOCK_CHANNELS)); }
inline void storeCells(int32_t* f, __m128i x)
{
    store2(f, x);
    store2(f + BLOCK_CHANNELS, _mm_unpackhi_epi64(x, x));
}

// A register of cells (as loadCells) into the block at f: copied or
// saturating-added, and with Peak counted into acc.
template <bool Add, bool Peak>
inline void putCells(int32_t* f, __m128i x, PeakAcc& acc)
{
    if (Add) x = satAdd4(loadCells(f), x);
    storeCells(f, x);
    if (Peak) acc.add(x);
}
#endif

// One run of samples moved between strides: copied or saturating-added, and
// with Peak the largest magnitude of what was stored. The strides the passes
// meet (block frames of 4, stereo rings, mono rings and routed buffers) are
// compile-time constants below, so each loop is a plain walk the compiler
// can keep in registers; 0 stands for a stride known only at run time.
template <bool Add, bool Peak, uint32_t DS, uint32_t SS>
int32_t moveRunAt(int32_t* d, uint32_t dsRuntime, const int32_t* s, uint32_t ssRuntime, uint32_t n)
{
    const size_t ds = DS != 0 ? DS : dsRuntime;
    const size_t ss = SS != 0 ? SS : ssRuntime;
    int32_t peak = 0;
    uint32_t i = 0;
#if KOLVIVU_SSE2
    if constexpr (DS == 1 && (SS == 1 || SS == 2 || SS == 4)) {
        // Four samples per register: contiguous, one channel of four stereo
        // frames (two registers: the first from the channel's first sample,
        // the second ending at its last, so nothing past the four frames is
        // read), or one block column gathered from four frames.
        PeakAcc acc;
        for (; i + 4 <= n; i += 4) {
            __m128i x;
            if constexpr (SS == 1) {
                x = load4(s + i);
            } else if constexpr (SS == 2) {
                const int32_t* f = s + size_t(i) * 2;
                x = _mm_unpacklo_epi64(_mm_shuffle_epi32(load4(f), _MM_SHUFFLE(2, 0, 2, 0)),
                                       _mm_shuffle_epi32(load4(f + 3), _MM_SHUFFLE(3, 1, 3, 1)));
            } else {
                const int32_t* f = s + size_t(i) * 4;
                x = _mm_unpacklo_epi64(_mm_unpacklo_epi32(_mm_cvtsi32_si128(f[0]), _mm_cvtsi32_si128(f[4])),
                                       _mm_unpacklo_epi32(_mm_cvtsi32_si128(f[8]), _mm_cvtsi32_si128(f[12])));
            }
            if (Add) x = satAdd4(load4(d + i), x);
            store4(d + i, x);
            if (Peak) acc.add(x);
        }
        if (Peak) peak = allLanesPeak(acc.maxima());
    }
#endif
    for (; i < n; ++i) {
        const int32_t x = Add ? satAdd(d[i * ds], s[i * ss]) : s[i * ss];
        d[i * ds] = x;
        if (Peak) {
            const int32_t m = magnitudeOf(x);
            peak = m > peak ? m : peak;
        }
    }
    return peak;
}

template <bool Add, bool Peak>
int32_t moveRun(int32_t* d, uint32_t ds, const int32_t* s, uint32_t ss, uint32_t n)
{
    switch ((ds << 8) | ss) {
    case (1 << 8) | 1: return moveRunAt<Add, Peak, 1, 1>(d, ds, s, ss, n);
    case (1 << 8) | 2: return moveRunAt<Add, Peak, 1, 2>(d, ds, s, ss, n);
    case (1 << 8) | 4: return moveRunAt<Add, Peak, 1, 4>(d, ds, s, ss, n);
    case (2 << 8) | 4: return moveRunAt<Add, Peak, 2, 4>(d, ds, s, ss, n);
    case (2 << 8) | 1: return moveRunAt<Add, Peak, 2, 1>(d, ds, s, ss, n);
    case (4 << 8) | 1: return moveRunAt<Add, Peak, 4, 1>(d, ds, s, ss, n);
    case (4 << 8) | 2: return moveRunAt<Add, Peak, 4, 2>(d, ds, s, ss, n);
    default: return moveRunAt<Add, Peak, 0, 0>(d, ds, s, ss, n);
    }
}

void zeroStrided(int32_t* d, uint32_t ds, uint32_t n)
{
    if (ds == 1) {
        std::memset(d, 0, size_t(n) * 4);
        return;
    }
    for (uint32_t i = 0; i < n; ++i) d[size_t(i) * ds] = 0;
}

// Two runs of one length walked together in stretches where both are
// contiguous: fn(offset, a, b, length) for each, offset counted in frames
// from the start of the runs.
template <typename Fn>
void forStretches(const Segments& a, const Segments& b, Fn&& fn)
{
    int ka = 0, kb = 0;
    uint32_t oa = 0, ob = 0, done = 0;
    for (;;) {
        while (ka < 2 && oa == a.count[ka]) ++ka, oa = 0;
        while (kb < 2 && ob == b.count[kb]) ++kb, ob = 0;
        if (ka == 2 || kb == 2) break;
        const uint32_t run = a.count[ka] - oa < b.count[kb] - ob ? a.count[ka] - oa : b.count[kb] - ob;
        fn(done, a.at[ka] + size_t(oa) * a.stride, b.at[kb] + size_t(ob) * b.stride, run);
        oa += run;
        ob += run;
        done += run;
    }
}

// The largest magnitude moved in each of four columns, gathered by the
// quad scatter and the quad gather below.
struct QuadPeaks {
#if KOLVIVU_SSE2
    // Peaks of block frames: one frame is one register, its lane k column
    // k. Two accumulators, each taking part of the frames, keep the maxima
    // of a long run out of each other's way.
    PeakAcc acc, acc2;
#endif
    int32_t p[4] = {};  // frames moved one by one
};

// The four columns' peaks of a quad scatter.
inline void foldQuadPeaks(const QuadPeaks& peaks, int32_t peak[4])
{
#if KOLVIVU_SSE2
    // Lane k of the maxima with its low half cleared is column k's peak as
    // lanePeak gives it; then the larger of each and the frames moved one
    // by one.
    const __m128i vector =
        _mm_and_si128(_mm_max_epi16(peaks.acc.maxima(), peaks.acc2.maxima()), _mm_set1_epi32(int32_t(0xFFFF0000u)));
    const __m128i scalar = load4(peaks.p);
    const __m128i larger = _mm_cmpgt_epi32(vector, scalar);
    store4(peak, _mm_or_si128(_mm_and_si128(larger, vector), _mm_andnot_si128(larger, scalar)));
#else
    for (int k = 0; k < 4; ++k) peak[k] = peaks.p[k];
#endif
}

// Buffer k of target (slot, channel), or null before the routed buffers
// exist (a capture completion may run before the first initialisation has
// allocated them).
inline int32_t* routedBuffer(MixerTables* t, uint32_t slot, uint32_t channel, uint32_t k)
{
    return t->routedAllocation ? t->routed[slot][channel][k % ROUTED_QUEUE_DEPTH].address : nullptr;
}

// Buffer k of target (slot, channel) as the one about to receive `samples`
// samples from its start; the target's fill mark covers them.
inline int32_t* routedBufferToWrite(MixerTables* t, uint32_t slot, uint32_t channel, uint32_t k, uint32_t samples)
{
    int32_t* buffer = routedBuffer(t, slot, channel, k);
    if (buffer != nullptr) {
        const uint32_t fill = samples < ROUTED_BUFFER_SAMPLES ? samples : ROUTED_BUFFER_SAMPLES;
        if (fill > t->routedFill[slot][channel]) t->routedFill[slot][channel] = fill;
    }
    return buffer;
}

// A route's target, bounded again here: the live record is replaced by a
// whole-record copy at passive level while the passes read it, and an index
// from it must never leave the tables.
inline bool routeTarget(const RoutingEntry& e, uint32_t* slot, uint32_t* channel)
{
    *slot = e.targetSlot;
    *channel = e.targetChannel;
    return *slot < CLIENT_SLOT_COUNT && *channel < CLIENT_CHANNELS;
}

inline bool passUsable(const MixContext* cx)
{
    return cx != nullptr && cx->settings != nullptr && cx->bufferFrames != 0 &&
           cx->bufferFrames <= ROUTED_BUFFER_SAMPLES;
}

}  // namespace
