/*++
Module: Mixer.cpp
    Capture delivery, the playback mix with its virtual pairs, the routed
    buffers, the peak meters and the registrations of the clients' rings.
    Runs at DISPATCH_LEVEL inside the USB completions (the two passes) or at
    passive level under the engine spin locks (everything else); allocates
    nothing outside allocRoutedBuffers.
--*/
#include "Mixer.h"

#include <atomic>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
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
inline bool metersOn(const MixContext* cx)
{
    return cx->status != nullptr && loadShared(cx->status->metersOn) != 0;
}

inline bool hasBit(uint32_t mask, uint32_t channel) { return (mask >> channel) & 1u; }

// Up to two runs of samples at one stride: a ring's data may wrap, and
// both parts are moved so that nothing is skipped or lost at the wrap.
struct Segments {
    int32_t* at[2];
    uint32_t count[2];
    uint32_t stride;
    uint32_t total() const { return count[0] + count[1]; }
};

// Ring regions of whole frames as the runs of one channel in them.
Segments channelRuns(void* first, uint32_t firstCount, void* second, uint32_t secondCount,
                     uint32_t position, uint32_t stride)
{
    Segments s{};
    s.at[0] = static_cast<int32_t*>(first) + position;
    s.count[0] = firstCount;
    s.at[1] = secondCount ? static_cast<int32_t*>(second) + position : nullptr;
    s.count[1] = secondCount;
    s.stride = stride;
    return s;
}

// The same runs written field by field into *s. The playback pass builds
// each channel's runs where they stay for the pass and hands out pointers:
// a whole-struct copy of runs just stored would load them back wider than
// they were stored, which the processor cannot forward from its stores.
inline void setChannelRuns(Segments* s, void* first, uint32_t firstCount, void* second, uint32_t secondCount,
                           uint32_t position, uint32_t stride)
{
    s->at[0] = static_cast<int32_t*>(first) + position;
    s->count[0] = firstCount;
    s->at[1] = secondCount ? static_cast<int32_t*>(second) + position : nullptr;
    s->count[1] = secondCount;
    s->stride = stride;
}
inline void clearRuns(Segments* s)
{
    s->at[0] = s->at[1] = nullptr;
    s->count[0] = s->count[1] = 0;
    s->stride = 0;
}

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
                x = _mm_unpacklo_epi64(
                    _mm_unpacklo_epi32(_mm_cvtsi32_si128(f[0]), _mm_cvtsi32_si128(f[4])),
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

void copyStrided(int32_t* d, uint32_t ds, const int32_t* s, uint32_t ss, uint32_t n)
{
    moveRun<false, false>(d, ds, s, ss, n);
}
void addStrided(int32_t* d, uint32_t ds, const int32_t* s, uint32_t ss, uint32_t n)
{
    moveRun<true, false>(d, ds, s, ss, n);
}
void zeroStrided(int32_t* d, uint32_t ds, uint32_t n)
{
    if (ds == 1) {
        std::memset(d, 0, size_t(n) * 4);
        return;
    }
    for (uint32_t i = 0; i < n; ++i) d[size_t(i) * ds] = 0;
}

// Source runs into one strided destination (copy or saturating add); returns
// the largest magnitude stored when the caller meters it.
int32_t gatherInto(int32_t* d, uint32_t ds, const Segments& src, bool add, bool peak = false)
{
    int32_t largest = 0;
    for (int k = 0; k < 2; ++k) {
        if (src.count[k] == 0) continue;
        int32_t m;
        if (add)
            m = peak ? moveRun<true, true>(d, ds, src.at[k], src.stride, src.count[k])
                     : moveRun<true, false>(d, ds, src.at[k], src.stride, src.count[k]);
        else
            m = peak ? moveRun<false, true>(d, ds, src.at[k], src.stride, src.count[k])
                     : moveRun<false, false>(d, ds, src.at[k], src.stride, src.count[k]);
        largest = m > largest ? m : largest;
        d += size_t(src.count[k]) * ds;
    }
    return largest;
}

// One strided source (null: silence) into destination runs.
void scatterInto(const Segments& dst, const int32_t* s, uint32_t ss)
{
    for (int k = 0; k < 2; ++k) {
        if (dst.count[k] == 0) continue;
        if (s == nullptr) {
            zeroStrided(dst.at[k], dst.stride, dst.count[k]);
        } else {
            copyStrided(dst.at[k], dst.stride, s, ss, dst.count[k]);
            s += size_t(dst.count[k]) * ss;
        }
    }
}

// Two adjacent block columns into the frames of a stereo ring: one 64-bit
// move per frame instead of two strided walks; with Peak the largest
// magnitude moved in each column.
template <bool Peak>
void scatterPairsAt(const Segments& dst, const int32_t* s, int32_t peak[2])
{
    int32_t p0 = 0, p1 = 0;
#if KOLVIVU_SSE2
    PeakAcc acc;
#endif
    for (int k = 0; k < 2; ++k) {
        int32_t* d = dst.at[k];
        uint32_t i = 0;
#if KOLVIVU_SSE2
        for (; i + 2 <= dst.count[k]; i += 2) {
            const __m128i x = _mm_unpacklo_epi64(load2(s + size_t(i) * BLOCK_CHANNELS),
                                                 load2(s + size_t(i + 1) * BLOCK_CHANNELS));
            store4(d + size_t(i) * 2, x);
            if (Peak) acc.add(x);
        }
#endif
        for (; i < dst.count[k]; ++i) {
            const int32_t* f = s + size_t(i) * BLOCK_CHANNELS;
            std::memcpy(d + size_t(i) * 2, f, 8);
            if (Peak) {
                const int32_t m0 = magnitudeOf(f[0]), m1 = magnitudeOf(f[1]);
                p0 = m0 > p0 ? m0 : p0;
                p1 = m1 > p1 ? m1 : p1;
            }
        }
        s += size_t(dst.count[k]) * BLOCK_CHANNELS;
    }
#if KOLVIVU_SSE2
    if (Peak)
        foldPairPeaks(acc.maxima(), p0, p1);
#endif
    if (Peak) {
        peak[0] = p0;
        peak[1] = p1;
    }
}

// The frames of a stereo ring into two adjacent block columns (copy or
// saturating add); with Peak the largest magnitude stored in each column.
template <bool Add, bool Peak>
void gatherPairsAt(int32_t* d, const Segments& src, int32_t peak[2])
{
    int32_t p0 = 0, p1 = 0;
#if KOLVIVU_SSE2
    PeakAcc acc;
#endif
    for (int k = 0; k < 2; ++k) {
        const int32_t* s = src.at[k];
        uint32_t i = 0;
#if KOLVIVU_SSE2
        // Two frames per register: the ring's two frames against the
        // pair's cells of two block frames; four frames a step.
        int32_t* f = d;
        for (; i + 4 <= src.count[k]; i += 4, f += 4 * BLOCK_CHANNELS) {
            putCells<Add, Peak>(f, load4(s + size_t(i) * 2), acc);
            putCells<Add, Peak>(f + 2 * BLOCK_CHANNELS, load4(s + size_t(i) * 2 + 4), acc);
        }
        for (; i + 2 <= src.count[k]; i += 2, f += 2 * BLOCK_CHANNELS) {
            putCells<Add, Peak>(f, load4(s + size_t(i) * 2), acc);
        }
#endif
        for (; i < src.count[k]; ++i) {
            int32_t* f = d + size_t(i) * BLOCK_CHANNELS;
            const int32_t* g = s + size_t(i) * 2;
            if (!Add && !Peak) {
                std::memcpy(f, g, 8);
                continue;
            }
            const int32_t x0 = Add ? satAdd(f[0], g[0]) : g[0];
            const int32_t x1 = Add ? satAdd(f[1], g[1]) : g[1];
            f[0] = x0;
            f[1] = x1;
            if (Peak) {
                const int32_t m0 = magnitudeOf(x0), m1 = magnitudeOf(x1);
                p0 = m0 > p0 ? m0 : p0;
                p1 = m1 > p1 ? m1 : p1;
            }
        }
        d += size_t(src.count[k]) * BLOCK_CHANNELS;
    }
#if KOLVIVU_SSE2
    if (Peak)
        foldPairPeaks(acc.maxima(), p0, p1);
#endif
    peak[0] = p0;
    peak[1] = p1;
}

void gatherPairs(int32_t* d, const Segments& src, bool add, bool peak, int32_t out[2])
{
    if (add)
        peak ? gatherPairsAt<true, true>(d, src, out) : gatherPairsAt<true, false>(d, src, out);
    else
        peak ? gatherPairsAt<false, true>(d, src, out) : gatherPairsAt<false, false>(d, src, out);
}

// Two mono runs of one length stored or saturating-added into two adjacent
// block columns, two frames per register; with Peak the largest magnitude
// stored in each column. The runs may wrap at different places: the walk
// goes in stretches where both are contiguous.
template <bool Add, bool Peak>
void monoPairsAt(int32_t* d, const Segments& a, const Segments& b, int32_t peak[2])
{
    int32_t p0 = 0, p1 = 0;
#if KOLVIVU_SSE2
    PeakAcc acc;
#endif
    int ka = 0, kb = 0;
    uint32_t oa = 0, ob = 0;
    for (;;) {
        while (ka < 2 && oa == a.count[ka]) ++ka, oa = 0;
        while (kb < 2 && ob == b.count[kb]) ++kb, ob = 0;
        if (ka == 2 || kb == 2) break;
        const uint32_t run = a.count[ka] - oa < b.count[kb] - ob ? a.count[ka] - oa : b.count[kb] - ob;
        const int32_t* sa = a.at[ka] + oa;
        const int32_t* sb = b.at[kb] + ob;
        uint32_t i = 0;
#if KOLVIVU_SSE2
        // Four frames a step: each run's four samples interleaved into two
        // registers of two frames' cells.
        int32_t* f = d;
        for (; i + 4 <= run; i += 4, f += 4 * BLOCK_CHANNELS) {
            const __m128i xa = load4(sa + i), xb = load4(sb + i);
            putCells<Add, Peak>(f, _mm_unpacklo_epi32(xa, xb), acc);
            putCells<Add, Peak>(f + 2 * BLOCK_CHANNELS, _mm_unpackhi_epi32(xa, xb), acc);
        }
        for (; i + 2 <= run; i += 2, f += 2 * BLOCK_CHANNELS) {
            putCells<Add, Peak>(f, _mm_unpacklo_epi32(load2(sa + i), load2(sb + i)), acc);
        }
#endif
        for (; i < run; ++i) {
            int32_t* f = d + size_t(i) * BLOCK_CHANNELS;
            f[0] = Add ? satAdd(f[0], sa[i]) : sa[i];
            f[1] = Add ? satAdd(f[1], sb[i]) : sb[i];
            if (Peak) {
                const int32_t m0 = magnitudeOf(f[0]), m1 = magnitudeOf(f[1]);
                p0 = m0 > p0 ? m0 : p0;
                p1 = m1 > p1 ? m1 : p1;
            }
        }
        d += size_t(run) * BLOCK_CHANNELS;
        oa += run;
        ob += run;
    }
#if KOLVIVU_SSE2
    if (Peak)
        foldPairPeaks(acc.maxima(), p0, p1);
#endif
    peak[0] = p0;
    peak[1] = p1;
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

// Whole stereo frames zeroed: 256 bytes at 32 frames, a few stores inline
// rather than a library call.
inline void zeroStereoFrames(int32_t* d, uint32_t frames)
{
#if KOLVIVU_SSE2
    const __m128i zero = _mm_setzero_si128();
    for (uint32_t steps = frames / 8; steps != 0; --steps, d += 16) {
        store4(d, zero);
        store4(d + 4, zero);
        store4(d + 8, zero);
        store4(d + 12, zero);
    }
    frames %= 8;
#endif
    if (frames != 0) std::memset(d, 0, size_t(frames) * 8);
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

// One stretch of the quad scatter: run frames of the block at s into the
// contiguous frames da and db, with Zero also zeroing the frames dz of a
// third stereo ring in the same walk.
template <bool Peak, bool Zero>
inline __attribute__((always_inline)) void quadStretch(const int32_t* s, int32_t* da, int32_t* db, int32_t* dz,
                                                       uint32_t run, QuadPeaks& peaks)
{
    uint32_t i = 0;
#if KOLVIVU_SSE2
    const __m128i zero = _mm_setzero_si128();
    // Four frames from index j of the walks (a ring's frame is half a block
    // frame), two such a step.
    const auto four = [&](size_t j) __attribute__((always_inline)) {
        const __m128i f0 = load4(s + 2 * j), f1 = load4(s + 2 * j + BLOCK_CHANNELS);
        const __m128i f2 = load4(s + 2 * j + 2 * BLOCK_CHANNELS), f3 = load4(s + 2 * j + 3 * BLOCK_CHANNELS);
        // The peaks first: each frame's last use is then the unpack that
        // takes its high half.
        if (Peak) {
            peaks.acc.add(f0), peaks.acc2.add(f1);
            peaks.acc.add(f2), peaks.acc2.add(f3);
        }
        const __m128i a01 = _mm_unpacklo_epi64(f0, f1), b01 = _mm_unpackhi_epi64(f0, f1);
        const __m128i a23 = _mm_unpacklo_epi64(f2, f3), b23 = _mm_unpackhi_epi64(f2, f3);
        store4(da + j, a01);
        store4(db + j, b01);
        store4(da + j + 4, a23);
        store4(db + j + 4, b23);
        if (Zero) {
            store4(dz + j, zero);
            store4(dz + j + 4, zero);
        }
    };
    const size_t steps = size_t(run / 8) * 16;
    size_t j = 0;
    for (; j < steps; j += 16) {
        four(j);
        four(j + 8);
    }
    if ((run & 4) != 0) four(j);
    i = run / 4 * 4;
    if (i == run) return;  // whole steps: the usual periods
    s += size_t(i) * BLOCK_CHANNELS;
    da += 2 * i;
    db += 2 * i;
    if (Zero) dz += 2 * i;
    for (; i + 2 <= run; i += 2, s += 2 * BLOCK_CHANNELS, da += 4, db += 4) {
        const __m128i f0 = load4(s), f1 = load4(s + BLOCK_CHANNELS);
        const __m128i a01 = _mm_unpacklo_epi64(f0, f1), b01 = _mm_unpackhi_epi64(f0, f1);
        store4(da, a01);
        store4(db, b01);
        if (Zero) {
            store4(dz, zero);
            dz += 4;
        }
        if (Peak) peaks.acc.add(f0), peaks.acc2.add(f1);
    }
#endif
    for (; i < run; ++i, s += BLOCK_CHANNELS, da += 2, db += 2) {
        std::memcpy(da, s, 8);
        std::memcpy(db, s + 2, 8);
        if (Zero) {
            std::memset(dz, 0, 8);
            dz += 2;
        }
        if (Peak)
            for (int k = 0; k < 4; ++k) {
                const int32_t m = magnitudeOf(s[k]);
                peaks.p[k] = m > peaks.p[k] ? m : peaks.p[k];
            }
    }
}

// The four columns' peaks of a quad scatter.
inline void foldQuadPeaks(const QuadPeaks& peaks, int32_t peak[4])
{
#if KOLVIVU_SSE2
    // Lane k of the maxima with its low half cleared is column k's peak as
    // lanePeak gives it; then the larger of each and the frames moved one
    // by one.
    const __m128i vector = _mm_and_si128(_mm_max_epi16(peaks.acc.maxima(), peaks.acc2.maxima()),
                                         _mm_set1_epi32(int32_t(0xFFFF0000u)));
    const __m128i scalar = load4(peaks.p);
    const __m128i larger = _mm_cmpgt_epi32(vector, scalar);
    store4(peak, _mm_or_si128(_mm_and_si128(larger, vector), _mm_andnot_si128(larger, scalar)));
#else
    for (int k = 0; k < 4; ++k) peak[k] = peaks.p[k];
#endif
}

// The four columns of a block into the frames of two stereo rings of one
// length (columns 0 and 1 into a, 2 and 3 into b): one frame of the block
// is one register; with Peak the largest magnitude moved in each column.
// With z, the frames of a third stereo ring of that length are zeroed, in
// the same walk where no ring wraps inside it.
template <bool Peak>
void scatterQuadAt(const Segments& a, const Segments& b, const Segments* z, const int32_t* block, int32_t peak[4])
{
    QuadPeaks peaks;
    if (a.count[1] == 0 && b.count[1] == 0 && (z == nullptr || z->count[1] == 0)) {
        // No ring wraps inside the period (the usual case): one stretch,
        // without the walk's bookkeeping.
        const uint32_t run = a.count[0] < b.count[0] ? a.count[0] : b.count[0];
        if (z != nullptr)
            quadStretch<Peak, true>(block, a.at[0], b.at[0], z->at[0], run, peaks);
        else
            quadStretch<Peak, false>(block, a.at[0], b.at[0], nullptr, run, peaks);
    } else {
        forStretches(a, b, [&](uint32_t at, int32_t* da, int32_t* db, uint32_t run) {
            quadStretch<Peak, false>(block + size_t(at) * BLOCK_CHANNELS, da, db, nullptr, run, peaks);
        });
        if (z != nullptr)
            for (int k = 0; k < 2; ++k)
                if (z->count[k] != 0) zeroStereoFrames(z->at[k], z->count[k]);
    }
    if (Peak) foldQuadPeaks(peaks, peak);
}

// The four columns of a block into four mono rings of one length (column k
// into dst[k]), walked in stretches where all four are contiguous: four
// frames of the block are one step, turned into four runs of four samples.
void scatterColumns(const Segments dst[4], const int32_t* block)
{
    int k[4] = {};
    uint32_t at[4] = {}, done = 0;
    for (;;) {
        uint32_t run = UINT32_MAX;
        for (int c = 0; c < 4; ++c) {
            while (k[c] < 2 && at[c] == dst[c].count[k[c]]) ++k[c], at[c] = 0;
            if (k[c] == 2) return;
            const uint32_t left = dst[c].count[k[c]] - at[c];
            run = left < run ? left : run;
        }
        int32_t* d[4];
        for (int c = 0; c < 4; ++c) d[c] = dst[c].at[k[c]] + at[c];
        const int32_t* s = block + size_t(done) * BLOCK_CHANNELS;
        uint32_t i = 0;
#if KOLVIVU_SSE2
        for (; i + 4 <= run; i += 4, s += 4 * BLOCK_CHANNELS) {
            const __m128i f0 = load4(s), f1 = load4(s + BLOCK_CHANNELS);
            const __m128i f2 = load4(s + 2 * BLOCK_CHANNELS), f3 = load4(s + 3 * BLOCK_CHANNELS);
            const __m128i lo01 = _mm_unpacklo_epi32(f0, f1), lo23 = _mm_unpacklo_epi32(f2, f3);
            const __m128i hi01 = _mm_unpackhi_epi32(f0, f1), hi23 = _mm_unpackhi_epi32(f2, f3);
            store4(d[0] + i, _mm_unpacklo_epi64(lo01, lo23));
            store4(d[1] + i, _mm_unpackhi_epi64(lo01, lo23));
            store4(d[2] + i, _mm_unpacklo_epi64(hi01, hi23));
            store4(d[3] + i, _mm_unpackhi_epi64(hi01, hi23));
        }
#endif
        for (; i < run; ++i, s += BLOCK_CHANNELS)
            for (int c = 0; c < 4; ++c) d[c][i] = s[c];
        for (int c = 0; c < 4; ++c) at[c] += run;
        done += run;
    }
}

// The frames of two stereo rings of one length into the four columns of a
// block (a into columns 0 and 1, b into 2 and 3), stored or saturating-added;
// with Peak the largest magnitude stored in each column.
template <bool Add, bool Peak>
void gatherQuadAt(int32_t* block, const Segments& a, const Segments& b, int32_t peak[4])
{
    QuadPeaks peaks;
    // Inlined at both of its calls below: a stretch's walk kept out of line
    // would keep the peaks in memory.
    const auto stretch = [&](uint32_t at, const int32_t* sa, const int32_t* sb,
                             uint32_t run) __attribute__((always_inline)) {
        int32_t* d = block + size_t(at) * BLOCK_CHANNELS;
        uint32_t i = 0;
#if KOLVIVU_SSE2
        if (!Add) {
            // Stores: four frames a step, one index for the three walks (a
            // ring's frame is half a block frame).
            const size_t steps = size_t(run / 4) * 8;
            for (size_t j = 0; j < steps; j += 8) {
                const __m128i x = load4(sa + j), y = load4(sb + j);
                const __m128i x2 = load4(sa + j + 4), y2 = load4(sb + j + 4);
                const __m128i f0 = _mm_unpacklo_epi64(x, y), f1 = _mm_unpackhi_epi64(x, y);
                const __m128i f2 = _mm_unpacklo_epi64(x2, y2), f3 = _mm_unpackhi_epi64(x2, y2);
                store4(d + 2 * j, f0);
                store4(d + 2 * j + BLOCK_CHANNELS, f1);
                store4(d + 2 * j + 2 * BLOCK_CHANNELS, f2);
                store4(d + 2 * j + 3 * BLOCK_CHANNELS, f3);
                if (Peak) peaks.acc.add(f0), peaks.acc.add(f1), peaks.acc2.add(f2), peaks.acc2.add(f3);
            }
            i = run / 4 * 4;
            d += size_t(i) * BLOCK_CHANNELS;
            sa += 2 * i;
            sb += 2 * i;
        }
        for (; i + 2 <= run; i += 2, d += 2 * BLOCK_CHANNELS, sa += 4, sb += 4) {
            const __m128i x = load4(sa), y = load4(sb);
            __m128i f0 = _mm_unpacklo_epi64(x, y), f1 = _mm_unpackhi_epi64(x, y);
            if (Add) {
                f0 = satAdd4(load4(d), f0);
                f1 = satAdd4(load4(d + BLOCK_CHANNELS), f1);
            }
            store4(d, f0);
            store4(d + BLOCK_CHANNELS, f1);
            if (Peak) peaks.acc.add(f0), peaks.acc.add(f1);
        }
#endif
        for (; i < run; ++i, d += BLOCK_CHANNELS, sa += 2, sb += 2) {
            const int32_t g[4] = {sa[0], sa[1], sb[0], sb[1]};
            for (int k = 0; k < 4; ++k) {
                const int32_t x = Add ? satAdd(d[k], g[k]) : g[k];
                d[k] = x;
                if (Peak) {
                    const int32_t m = magnitudeOf(x);
                    peaks.p[k] = m > peaks.p[k] ? m : peaks.p[k];
                }
            }
        }
    };
    // Most periods are one run of both rings.
    if (a.count[1] == 0 && b.count[1] == 0 && a.count[0] == b.count[0]) {
        if (a.count[0] != 0) stretch(0, a.at[0], b.at[0], a.count[0]);
    } else {
        forStretches(a, b, stretch);
    }
    if (Peak)
        foldQuadPeaks(peaks, peak);
    else
        for (int k = 0; k < 4; ++k) peak[k] = 0;
}

inline __attribute__((always_inline)) void gatherQuad(int32_t* block, const Segments& a, const Segments& b, bool add, bool peak, int32_t out[4])
{
    if (add)
        peak ? gatherQuadAt<true, true>(block, a, b, out) : gatherQuadAt<true, false>(block, a, b, out);
    else
        peak ? gatherQuadAt<false, true>(block, a, b, out) : gatherQuadAt<false, false>(block, a, b, out);
}

// Two sources stored or saturating-added into adjacent block columns d[0]
// and d[1]: one stereo ring's channel pair or two mono runs of one length in
// a single walk, anything else column by column. With peak, out holds the
// largest magnitude stored in each column.
void columnPair(int32_t* d, const Segments src[2], bool add, bool peak, int32_t out[2])
{
    const Segments& a = src[0];
    const Segments& b = src[1];
    if (a.total() == b.total()) {
        if (a.stride == 2 && b.stride == 2 && a.count[0] == b.count[0] && b.at[0] == a.at[0] + 1 &&
            (a.count[1] == 0 || b.at[1] == a.at[1] + 1)) {
            gatherPairs(d, a, add, peak, out);
            return;
        }
        if (a.stride == 1 && b.stride == 1) {
            if (add)
                peak ? monoPairsAt<true, true>(d, a, b, out) : monoPairsAt<true, false>(d, a, b, out);
            else
                peak ? monoPairsAt<false, true>(d, a, b, out) : monoPairsAt<false, false>(d, a, b, out);
            return;
        }
    }
    for (int k = 0; k < 2; ++k) out[k] = gatherInto(d + k, BLOCK_CHANNELS, src[k], add, peak);
}

// The playback block is not cleared up front: a column's first source that
// covers the whole period stores into it, and a column is zeroed only
// before a shorter source adds to it, before its meter reads it, or at the
// end of the sources when none wrote it. Bit c of ready: all n cells of
// column c hold this block's value so far.
struct BlockColumns {
    int32_t* block;
    uint32_t n;
    uint32_t ready;

    bool isReady(uint32_t c) const { return hasBit(ready, c); }
    void zero(uint32_t c)
    {
        zeroStrided(block + c, BLOCK_CHANNELS, n);
        ready |= 1u << c;
    }
    // Whether sources of count[k] frames into columns c.. c+width-1 add to
    // them (true) or store (false); a store needs every column unwritten and
    // every count whole.
    bool adds(uint32_t c, uint32_t width, const uint32_t* count)
    {
        const uint32_t these = ((1u << width) - 1) << c;
        bool store = (ready & these) == 0;
        for (uint32_t k = 0; k < width; ++k) store = store && count[k] == n;
        if (store) {
            ready |= these;
            return false;
        }
        for (uint32_t left = these & ~ready; left != 0; left &= left - 1) zero(uint32_t(__builtin_ctz(left)));
        return true;
    }
    void finish()
    {
        if (ready == 0) {
            std::memset(block, 0, size_t(n) * BLOCK_CHANNELS * 4);
            return;
        }
        for (uint32_t left = ~ready & 0xFu; left != 0; left &= left - 1) zero(uint32_t(__builtin_ctz(left)));
    }
};

// The four device channels' peaks of a block in one walk over its frames.
void blockPeaks(const int32_t* block, uint32_t n, int32_t peak[DEVICE_CHANNELS])
{
    int32_t p0 = 0, p1 = 0, p2 = 0, p3 = 0;
    uint32_t i = 0;
#if KOLVIVU_SSE2
    // One frame is one register, its four channels the four lanes; two
    // accumulators keep the maxima out of each other's way.
    PeakAcc acc0, acc1;
    for (; i + 2 <= n; i += 2) {
        acc0.add(load4(block + size_t(i) * BLOCK_CHANNELS));
        acc1.add(load4(block + size_t(i + 1) * BLOCK_CHANNELS));
    }
    const __m128i a0 = _mm_max_epi16(acc0.maxima(), acc1.maxima());
    p0 = lanePeak(a0, 0);
    p1 = lanePeak(a0, 1);
    p2 = lanePeak(a0, 2);
    p3 = lanePeak(a0, 3);
#endif
    for (; i < n; ++i) {
        const int32_t* f = block + size_t(i) * BLOCK_CHANNELS;
        const int32_t m0 = magnitudeOf(f[0]), m1 = magnitudeOf(f[1]);
        const int32_t m2 = magnitudeOf(f[2]), m3 = magnitudeOf(f[3]);
        p0 = m0 > p0 ? m0 : p0;
        p1 = m1 > p1 ? m1 : p1;
        p2 = m2 > p2 ? m2 : p2;
        p3 = m3 > p3 ? m3 : p3;
    }
    peak[0] = p0;
    peak[1] = p1;
    peak[2] = p2;
    peak[3] = p3;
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
inline int32_t* routedBufferToWrite(MixerTables* t, uint32_t slot, uint32_t channel, uint32_t k,
                                    uint32_t samples)
{
    int32_t* buffer = routedBuffer(t, slot, channel, k);
    if (buffer != nullptr) {
        const uint32_t fill = samples < ROUTED_BUFFER_SAMPLES ? samples : ROUTED_BUFFER_SAMPLES;
        if (fill > t->routedFill[slot][channel]) t->routedFill[slot][channel] = fill;
    }
    return buffer;
}

// Zeroes what was written into the buffers of target (slot, channel).
void zeroRoutedTarget(MixerTables* t, uint32_t slot, uint32_t channel)
{
    const uint32_t fill = t->routedFill[slot][channel];
    if (fill == 0) return;
    for (uint32_t k = 0; k < ROUTED_QUEUE_DEPTH; ++k)
        std::memset(t->routed[slot][channel][k].address, 0, size_t(fill) * 4);
    t->routedFill[slot][channel] = 0;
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

// What one row of the routing record tells the playback pass, read once per
// pass: which channels are kept off the device outputs (active, muted
// exactly 1), which feed a route and where to. The pass then tests bits
// instead of going back to the record at every path a channel can take.
struct RowRoutes {
    uint32_t offDevice = 0;  // bit c: channel c is not heard on the device
    uint32_t routed = 0;     // bit c: channel c feeds target[c] (slot, channel)
    uint8_t target[CLIENT_CHANNELS][2];
};

inline RowRoutes rowRoutes(const RoutingEntry row[CLIENT_CHANNELS])
{
    RowRoutes r;
#pragma GCC unroll 6
    for (uint32_t c = 0; c < CLIENT_CHANNELS; ++c) {
        const RoutingEntry& e = row[c];
        if (e.active == 0) continue;
        if (e.muted == 1) r.offDevice |= 1u << c;
        uint32_t t, tc;
        if (routeTarget(e, &t, &tc)) {
            r.routed |= 1u << c;
            r.target[c][0] = uint8_t(t);
            r.target[c][1] = uint8_t(tc);
        }
    }
    return r;
}

// An output channel's period into the routed buffer of target (t, tc);
// bit t x 6 + tc of fed marks the target fed.
void routeOutput(MixerTables* tables, uint32_t t, uint32_t tc, const Segments& src,
                 uint8_t counts[CLIENT_SLOT_COUNT][CLIENT_CHANNELS], uint32_t* fed)
{
    ++counts[t][tc];
    *fed |= 1u << (t * CLIENT_CHANNELS + tc);
    int32_t* buffer = routedBufferToWrite(tables, t, tc, tables->routedWrite[t][MIX_INPUT][tc], src.total());
    if (buffer != nullptr) gatherInto(buffer, 1, src, counts[t][tc] > 1);
}

inline bool passUsable(const MixContext* cx)
{
    return cx != nullptr && cx->settings != nullptr && cx->bufferFrames != 0 &&
           cx->bufferFrames <= ROUTED_BUFFER_SAMPLES;
}

// The N-frame read runs of channel c of a pointer-addressed output ring, or
// nothing (out untouched) when less than a whole period is readable.
inline bool fifoPeriod(SharedRing* ring, uint32_t c, uint32_t n, Segments* out)
{
    void *a, *b;
    uint32_t ca, cb;
    if (ring == nullptr || ringReadRegions(ring, n, &a, &ca, &b, &cb) < n) return false;
    setChannelRuns(out, a, ca, b, cb, channelIn(c, ring->channels), ring->channels);
    return true;
}

// What is readable of an ASIO output ring, up to n samples and, with a
// fence, up to it; records the count as the view's pending read and in the
// header's lastCount.
uint32_t viewPeriod(RingView* view, uint32_t n, const uint32_t* fence, Segments* out)
{
    if (fence != nullptr) {
        const uint32_t before = ringReadableBefore(view, *fence);
        if (before < n) n = before;
    }
    void *a, *b;
    uint32_t ca, cb;
    uint32_t count = ringReadRegionsOffset(view, n, &a, &ca, &b, &cb);
    setChannelRuns(out, a, ca, b, cb, 0, 1);
    view->pendingRead = count;
    ringStoreLastCount(view, count);
    return count;
}

}  // namespace

// --- meters -------------------------------------------------------------------

uint8_t peakOf(const int32_t* samples, uint32_t stride, uint32_t count)
{
    int32_t peak = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t m = magnitudeOf(samples[size_t(i) * stride]);
        if (m > peak) peak = m;
    }
    return static_cast<uint8_t>(peak >> 24);
}

void measurePeak(const MixContext* cx, const int32_t* samples, uint32_t stride,
                 uint32_t direction, uint32_t channel, uint32_t count)
{
    if (cx->status == nullptr || direction >= MIX_DIRECTIONS || channel >= DEVICE_CHANNELS) return;
    uint8_t value = cx->streamsExist ? peakOf(samples, stride, count) : 0;
    storePeak(cx->status, direction, channel, value);
}

void clearMeters(StatusBlock* status)
{
    if (status == nullptr) return;
    for (uint32_t d = 0; d < MIX_DIRECTIONS; ++d)
        for (uint32_t c = 0; c < DEVICE_CHANNELS; ++c) storePeak(status, d, c, 0);
}

void setRateRefused(StatusBlock* status)
{
    if (status == nullptr) return;
    std::atomic_ref<uint32_t>(status->rateRefused).store(1, std::memory_order_relaxed);
}

// --- capture delivery -------------------------------------------------------------

namespace {

// One capture pass: the block, its length, the input meters it gathers and
// the pointer-addressed rings it filled. Lives in deliverCaptureBlock's frame.
struct CapturePass {
    MixerTables* tables;
    const int32_t* block;
    uint32_t n;
    bool measure;                     // meters on and streams exist
    uint32_t measured;                // bit d: peak[d] holds device input d's peak
    int32_t peak[DEVICE_CHANNELS];
    // The pointer-addressed input rings of slots 0 and 1 that were filled
    // (count frames in counters[1]), committed at the end; a channel fills
    // at most once.
    SharedRing* filledRings[2 * CLIENT_CHANNELS];
    uint32_t ringsFilled;
};

// Bit c: client channel c of a routing row takes its routed buffer. Each
// flag is read once; none set is the usual case, found with one test.
inline uint32_t linkedInputs(const RoutingEntry* row)
{
    static_assert(CLIENT_CHANNELS == 6, "one flag per client channel");
    const int32_t l0 = row[0].linked, l1 = row[1].linked, l2 = row[2].linked;
    const int32_t l3 = row[3].linked, l4 = row[4].linked, l5 = row[5].linked;
    if ((l0 | l1 | l2 | l3 | l4 | l5) == 0) return 0;
    return uint32_t(l0 != 0) | uint32_t(l1 != 0) << 1 | uint32_t(l2 != 0) << 2 | uint32_t(l3 != 0) << 3 |
           uint32_t(l4 != 0) << 4 | uint32_t(l5 != 0) << 5;
}

inline void ringFilled(CapturePass* pass, uint32_t slot, SharedRing* ring, uint32_t count)
{
    ring->counters[1] = count;
    if (slot <= CLIENT_SLOT_1) pass->filledRings[pass->ringsFilled++] = ring;
}

// A stereo input ring's count frames of runs filled from the block's
// columns c and c + 1; channels 5 and 6 have no device input and are
// zeroed.
void stereoPairIn(CapturePass* pass, uint32_t slot, SharedRing* ring, uint32_t c, const Segments& runs,
                  uint32_t count)
{
    if (count == 0) return;
    ringFilled(pass, slot, ring, count);
    if (c >= DEVICE_CHANNELS) {
        for (int k = 0; k < 2; ++k)
            if (runs.count[k] != 0) zeroStereoFrames(runs.at[k], runs.count[k]);
    } else if (pass->measure && count == pass->n && ((pass->measured >> c) & 3u) != 3u) {
        scatterPairsAt<true>(runs, pass->block + c, pass->peak + c);
        pass->measured |= 3u << c;
    } else {
        scatterPairsAt<false>(runs, pass->block + c, nullptr);
    }
}

// The four device inputs into the ASIO rings of channels 1-4, none linked,
// each ring its own and with room for the same count: one walk of the
// block's frames for all four.
bool asioColumnsIn(CapturePass* pass, uint32_t slot, uint32_t linked)
{
    if ((linked & 0xFu) != 0) return false;
    RingView* views[DEVICE_CHANNELS];
    Segments runs[DEVICE_CHANNELS];
    uint32_t count = 0;
    for (uint32_t k = 0; k < DEVICE_CHANNELS; ++k) {
        views[k] = &pass->tables->asioViews[slot][MIX_INPUT][k];
        if (views[k]->header == nullptr) return false;
        for (uint32_t j = 0; j < k; ++j)
            if (views[j]->header == views[k]->header) return false;
        void *a, *b;
        uint32_t ca, cb;
        const uint32_t got = ringWriteRegionsOffset(views[k], pass->n, &a, &ca, &b, &cb);
        if (got == 0 || (k != 0 && got != count)) return false;
        count = got;
        runs[k] = channelRuns(a, ca, b, cb, 0, 1);
    }
    scatterColumns(runs, pass->block);
    for (uint32_t k = 0; k < DEVICE_CHANNELS; ++k) ringAdvanceWrite(views[k], count);
    return true;
}

// Client channel c of a slot on its own: its source is the routed buffer
// of a linked input, else device input c mod 4; channels 5 and 6 have no
// device input and take silence unless linked.
void singleChannelIn(CapturePass* pass, uint32_t slot, uint32_t c, bool linked)
{
    MixerTables* tables = pass->tables;
    const uint32_t n = pass->n;
    int32_t* routedSource = nullptr;
    const int32_t* source;
    uint32_t sourceStride;
    if (linked) {
        uint32_t& r = tables->routedRead[slot][MIX_INPUT][c];
        routedSource = routedBuffer(tables, slot, c, r);
        if (r != tables->routedWrite[slot][MIX_INPUT][c]) r = (r + 1) % ROUTED_QUEUE_DEPTH;
        source = routedSource;
        sourceStride = 1;
    } else {
        source = pass->block + (c % DEVICE_CHANNELS);
        sourceStride = BLOCK_CHANNELS;
    }
    const bool silent = c >= DEVICE_CHANNELS && !linked;

    void *a, *b;
    uint32_t ca, cb;
    if (slot == CLIENT_SLOT_ASIO) {
        RingView* view = &tables->asioViews[slot][MIX_INPUT][c];
        if (view->header != nullptr) {
            uint32_t count = ringWriteRegionsOffset(view, n, &a, &ca, &b, &cb);
            if (count > 0) {
                scatterInto(channelRuns(a, ca, b, cb, 0, 1), silent ? nullptr : source, sourceStride);
                ringAdvanceWrite(view, count);
            }
        }
    } else {
        SharedRing* ring = tables->fifoRings[slot][MIX_INPUT][c];
        if (ring != nullptr) {
            uint32_t count = ringWriteRegions(ring, n, &a, &ca, &b, &cb);
            if (count > 0) {
                // One ring may carry a pair: both channels fill the same
                // frames, committed once at the end. A silent channel writes
                // zeros: the frames still hold an earlier lap.
                ringFilled(pass, slot, ring, count);
                scatterInto(channelRuns(a, ca, b, cb, channelIn(c, ring->channels), ring->channels),
                            silent ? nullptr : source, sourceStride);
            }
        }
    }
    if (routedSource != nullptr) std::memset(routedSource, 0, size_t(n) * 4);
}

// The frames of a period in a ring, when it has room for all of them
// before its end; else null. What ringWriteRegions finds, for that one
// question.
inline int32_t* wholePeriod(const SharedRing* ring, uint32_t n)
{
    const uint32_t w = ringdetail::loadRelaxed(ring->writeIndex);
    const uint32_t r = ringdetail::loadAcquire(ring->readIndex);
    const uint32_t at = w & ring->smallMask;
    if (ring->size - ((w - r) & ring->bigMask) < n || at + uint64_t(n) > ring->size) return nullptr;
    return reinterpret_cast<int32_t*>(ring->data + size_t(at) * ring->elementBytes);
}

// The usual layout of a pointer-addressed slot (rings: its input rings by
// channel), every channel enabled and none linked, in three stereo rings of
// their own (channels 1/2, 3/4 and 5/6), each with room for the whole
// period before its end: the block's four columns go into the first two and
// the third is zeroed, in one walk of the block's frames. The same moves as
// the general walk below, without its bookkeeping; false when the layout or
// the room is not there, and nothing was done.
bool stereoSlotIn(CapturePass* pass, uint32_t slot, SharedRing* const* rings)
{
    SharedRing* const r0 = rings[0];
    SharedRing* const r1 = rings[2];
    SharedRing* const r2 = rings[4];
    if (r0 == nullptr || r1 == nullptr || r2 == nullptr || rings[1] != r0 || rings[3] != r1 || rings[5] != r2 ||
        r0 == r1 || r0 == r2 || r1 == r2 || r0->channels != 2 || r1->channels != 2 || r2->channels != 2)
        return false;
    const uint32_t n = pass->n;
    int32_t* const d0 = wholePeriod(r0, n);
    int32_t* const d1 = wholePeriod(r1, n);
    int32_t* const d2 = wholePeriod(r2, n);
    if (d0 == nullptr || d1 == nullptr || d2 == nullptr) return false;
    ringFilled(pass, slot, r0, n);
    ringFilled(pass, slot, r1, n);
    ringFilled(pass, slot, r2, n);
    QuadPeaks peaks;
    if (pass->measure) {
        quadStretch<true, true>(pass->block, d0, d1, d2, n, peaks);
        foldQuadPeaks(peaks, pass->peak);
        pass->measured = 0xFu;
    } else {
        quadStretch<false, true>(pass->block, d0, d1, d2, n, peaks);
    }
    return true;
}

// The input channels of one pointer-addressed slot. A stereo ring that
// channels c and c + 1 (c even) share is filled in one walk when both are
// enabled and neither is linked; the four device inputs into two such rings
// of equal room in one walk of the block's frames, which also zeroes a third
// one of channels 5 and 6 with that room.
void pointerSlotIn(CapturePass* pass, uint32_t slot, uint32_t mask, uint32_t linked)
{
    SharedRing* const* rings = pass->tables->fifoRings[slot][MIX_INPUT];
    if (mask == 0x3Fu && linked == 0 && stereoSlotIn(pass, slot, rings)) return;
    SharedRing* pair[CLIENT_CHANNELS / 2];
    const uint32_t direct = mask & ~linked;
    for (uint32_t p = 0; p < CLIENT_CHANNELS / 2; ++p) {
        SharedRing* ring = rings[2 * p];
        pair[p] = ((direct >> (2 * p)) & 3u) == 3u && ring != nullptr && ring->channels == 2 &&
                          rings[2 * p + 1] == ring
                      ? ring
                      : nullptr;
    }
    for (uint32_t c = 0; c < CLIENT_CHANNELS; ++c) {
        if (!hasBit(mask, c)) continue;
        SharedRing* ring = (c & 1) == 0 ? pair[c / 2] : nullptr;
        if (ring == nullptr) {
            singleChannelIn(pass, slot, c, hasBit(linked, c));
            continue;
        }
        void *a, *b;
        uint32_t ca, cb;
        const uint32_t count = ringWriteRegions(ring, pass->n, &a, &ca, &b, &cb);
        const Segments runs = channelRuns(a, ca, b, cb, 0, 2);
        SharedRing* other = pair[1];
        if (c == 0 && other != nullptr && other != ring) {
            void *a2, *b2;
            uint32_t ca2, cb2;
            const uint32_t count2 = ringWriteRegions(other, pass->n, &a2, &ca2, &b2, &cb2);
            const Segments runs2 = channelRuns(a2, ca2, b2, cb2, 0, 2);
            if (count == count2 && count > 0) {
                // Channels 5 and 6 in a stereo ring of their own with the
                // same room: zeroed in the same walk.
                SharedRing* third = pair[2];
                Segments runs3;
                if (third != nullptr && third != ring && third != other) {
                    void *a3, *b3;
                    uint32_t ca3, cb3;
                    if (ringWriteRegions(third, pass->n, &a3, &ca3, &b3, &cb3) == count)
                        runs3 = channelRuns(a3, ca3, b3, cb3, 0, 2);
                    else
                        third = nullptr;
                } else {
                    third = nullptr;
                }
                ringFilled(pass, slot, ring, count);
                ringFilled(pass, slot, other, count);
                if (third != nullptr) ringFilled(pass, slot, third, count);
                const Segments* zeros = third != nullptr ? &runs3 : nullptr;
                if (pass->measure && count == pass->n) {
                    scatterQuadAt<true>(runs, runs2, zeros, pass->block, pass->peak);
                    pass->measured = 0xFu;
                } else {
                    scatterQuadAt<false>(runs, runs2, zeros, pass->block, nullptr);
                }
                if (third != nullptr) c += 2;
            } else {
                stereoPairIn(pass, slot, ring, 0, runs, count);
                stereoPairIn(pass, slot, other, 2, runs2, count2);
            }
            c += 3;
            continue;
        }
        stereoPairIn(pass, slot, ring, c, runs, count);
        ++c;
    }
}

// Active device-input routes (inputs: row 3 of the routing table) into the
// read-position buffer of their target, which the target takes at the next
// block; several routes into one target add up.
void routeDeviceInputs(MixerTables* tables, const RoutingEntry* inputs, const int32_t* block, uint32_t n)
{
    uint8_t counts[CLIENT_SLOT_COUNT][CLIENT_CHANNELS] = {};
    for (uint32_t j = 0; j < DEVICE_CHANNELS; ++j) {
        const RoutingEntry& e = inputs[j];
        uint32_t t, tc;
        if (e.active == 0 || !routeTarget(e, &t, &tc)) continue;
        ++counts[t][tc];
        const uint32_t r = tables->routedRead[t][MIX_INPUT][tc];
        int32_t* buffer = routedBufferToWrite(tables, t, tc, r, n);
        if (buffer == nullptr) continue;
        const bool add = counts[t][tc] > 1 || r != tables->routedWrite[t][MIX_INPUT][tc];
        if (add)
            addStrided(buffer, 1, block + j, BLOCK_CHANNELS, n);
        else
            copyStrided(buffer, 1, block + j, BLOCK_CHANNELS, n);
    }
}

}  // namespace

void deliverCaptureBlock(MixerTables* tables, const MixContext* cx, const int32_t* block)
{
    if (tables == nullptr || block == nullptr || !passUsable(cx)) return;
    const uint32_t n = cx->bufferFrames;
    const SettingsRecord& settings = *cx->settings;

    // The input meters: the peaks of the block's columns, taken by the pair
    // moves below where they move a column whole, else in a walk of their own.
    const bool meters = metersOn(cx);
    CapturePass pass;
    pass.tables = tables;
    pass.block = block;
    pass.n = n;
    pass.measure = meters && cx->streamsExist;
    pass.measured = 0;
    for (uint32_t d = 0; d < DEVICE_CHANNELS; ++d) pass.peak[d] = 0;
    pass.ringsFilled = 0;

    for (uint32_t s = 0; s < CLIENT_SLOT_COUNT; ++s) {
        const uint32_t mask = loadShared(tables->channelMask[s][MIX_INPUT]);
        if (mask == 0) continue;
        const uint32_t linked = linkedInputs(settings.routing[s]);
        if (s != CLIENT_SLOT_ASIO) {
            pointerSlotIn(&pass, s, mask, linked);
            continue;
        }
        for (uint32_t c = 0; c < CLIENT_CHANNELS; ++c) {
            if (!hasBit(mask, c)) continue;
            if (c == 0 && (mask & 0xFu) == 0xFu && asioColumnsIn(&pass, s, linked)) {
                c += DEVICE_CHANNELS - 1;
                continue;
            }
            singleChannelIn(&pass, s, c, hasBit(linked, c));
        }
    }

    if (meters) {
        if (pass.measure && pass.measured != 0xFu) blockPeaks(block, n, pass.peak);
        StatusBlock* status = cx->status;
        static_assert(DEVICE_CHANNELS == 4, "one store per device input");
        storePeak(status, MIX_INPUT, 0, static_cast<uint8_t>(pass.peak[0] >> 24));
        storePeak(status, MIX_INPUT, 1, static_cast<uint8_t>(pass.peak[1] >> 24));
        storePeak(status, MIX_INPUT, 2, static_cast<uint8_t>(pass.peak[2] >> 24));
        storePeak(status, MIX_INPUT, 3, static_cast<uint8_t>(pass.peak[3] >> 24));
    }

    // Device-input routes; none active is the usual case, found with one
    // test.
    const RoutingEntry* const inputs = settings.routing[CLIENT_SLOT_3];
    if ((inputs[0].active | inputs[1].active | inputs[2].active | inputs[3].active) != 0)
        routeDeviceInputs(tables, inputs, block, n);

    // Commit the filled input rings of slots 0 and 1, each once (a stereo
    // ring may be in the list for both its channels).
    for (uint32_t i = 0; i < pass.ringsFilled; ++i) {
        SharedRing* ring = pass.filledRings[i];
        if (ring->counters[1] != 0) {
            ringAdvanceWrite(ring, ring->counters[1]);
            ring->counters[1] = 0;
        }
    }
}

// --- playback mix -------------------------------------------------------------------

namespace {

// *next becomes the runs of client channel c + 1 of a stereo ring, from
// those of channel c (src), field by field.
inline void setNextChannel(Segments* next, const Segments& src)
{
    next->at[0] = src.at[0] != nullptr ? src.at[0] + 1 : nullptr;
    next->count[0] = src.count[0];
    next->at[1] = src.at[1] != nullptr ? src.at[1] + 1 : nullptr;
    next->count[1] = src.count[1];
    next->stride = src.stride;
}

// A client channel pair, as the runs src the pass took of them (none:
// nothing readable), added into device outputs 1 and 2; bit k of off: its
// channel k is kept off the device.
void addVirtualSources(int32_t* block, uint32_t n, uint32_t off, const Segments src[2])
{
    const bool has[2] = {src[0].total() != 0, src[1].total() != 0};
    const bool muted[2] = {hasBit(off, 0), hasBit(off, 1)};
    // Always add: the block starts zero-filled, and a second virtual
    // pair must add to the first, not replace it.
    if (has[0] && has[1] && !muted[0] && !muted[1]) {
        int32_t unused[2];
        columnPair(block, src, true, false, unused);
        return;
    }
    for (uint32_t k = 0; k < 2; ++k) {
        if (!has[k]) continue;
        if (muted[k])
            zeroStrided(block + k, BLOCK_CHANNELS, n);  // a muted virtual source silences its output
        else
            gatherInto(block + k, BLOCK_CHANNELS, src[k], true);
    }
}

#if KOLVIVU_SSE2
// A virtual source pair the single walk below reads: a stereo ring's two
// adjacent channels from a (b unused) or two mono runs a and b.
struct WholePair {
    const int32_t* a;
    const int32_t* b;
    bool stereo;
    // Frames i and i + 1 as one register: both channels of the first, then
    // of the second.
    __m128i frames2(uint32_t i) const
    {
        return stereo ? load4(a + size_t(i) * 2) : _mm_unpacklo_epi32(load2(a + i), load2(b + i));
    }
};

// src (a channel pair, bit k of off: channel k kept off the device) as a
// WholePair, when both are a whole period in one run, neither is kept off
// the device, and they are a stereo ring's channel pair or two mono runs.
bool wholePair(const Segments src[2], uint32_t n, uint32_t off, WholePair* out)
{
    const Segments& a = src[0];
    const Segments& b = src[1];
    if (a.count[0] != n || b.count[0] != n || a.count[1] != 0 || b.count[1] != 0 || off != 0) return false;
    if (a.stride == 2 && b.stride == 2 && b.at[0] == a.at[0] + 1) {
        *out = WholePair{a.at[0], nullptr, true};
        return true;
    }
    if (a.stride == 1 && b.stride == 1) {
        *out = WholePair{a.at[0], b.at[0], false};
        return true;
    }
    return false;
}

// The whole pairs' frames added into the block, four frames a step, where
// they alternate a stereo ring's channel pair (pairs[2k]) and two mono runs
// (pairs[2k + 1]), k < P: the audio driver's and the ASIO driver's usual
// layout. Returns the frames done (a multiple of four).
template <uint32_t P>
uint32_t addStereoMonoFrames(int32_t* f, uint32_t n, const WholePair* pairs)
{
    const int32_t* stereo[P];
    const int32_t* monoA[P];
    const int32_t* monoB[P];
    for (uint32_t k = 0; k < P; ++k) {
        stereo[k] = pairs[2 * k].a;
        monoA[k] = pairs[2 * k + 1].a;
        monoB[k] = pairs[2 * k + 1].b;
    }
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4, f += 4 * BLOCK_CHANNELS) {
        __m128i x0 = loadCells(f), x1 = loadCells(f + 2 * BLOCK_CHANNELS);
        for (uint32_t k = 0; k < P; ++k) {
            const int32_t* sf = stereo[k] + size_t(i) * 2;
            x0 = satAdd4(x0, load4(sf));
            x1 = satAdd4(x1, load4(sf + 4));
            const __m128i a = load4(monoA[k] + i), b = load4(monoB[k] + i);
            x0 = satAdd4(x0, _mm_unpacklo_epi32(a, b));
            x1 = satAdd4(x1, _mm_unpackhi_epi32(a, b));
        }
        storeCells(f, x0);
        storeCells(f + 2 * BLOCK_CHANNELS, x1);
    }
    return i;
}
#endif

// The sources of the virtual pairs switched on (bit c of pairsOn for their
// channels c and c + 1), in the order they add into device outputs 1 and 2:
// channels 3/4 of slots 0 and 2, then channels 5/6 of slots 0 and 2, from
// the runs the pass took of them (bit c of kept[k]: taken[k][c], k 0 for
// slot 0 and 1 for slot 2; bit c of offDevice[k]: kept off the device).
// whole: every one of them is a whole pair (wholePair), pairs holding them.
struct VirtualSources {
    static constexpr uint32_t MAX = 4;
    const Segments* src[MAX];  // the pair's two runs: where the pass keeps them, or partial
    Segments partial[MAX][2];  // a pair of which a channel gave nothing
    uint32_t offOf[MAX];  // bit k: the pair's channel k is kept off the device
    uint32_t m = 0;
#if KOLVIVU_SSE2
    WholePair pairs[MAX];
    bool whole = false;
#endif
};

void virtualSources(VirtualSources* v, uint32_t n, uint32_t pairsOn, const Segments* const taken[2],
                    const uint32_t kept[2], const uint32_t offDevice[2])
{
    uint32_t m = 0;
    for (uint32_t first = 2; first < CLIENT_CHANNELS; first += 2) {
        if (!hasBit(pairsOn, first)) continue;
        for (uint32_t k = 0; k < 2; ++k) {
            const uint32_t both = (kept[k] >> first) & 3u;
            if (both == 3u) {
                v->src[m] = taken[k] + first;
            } else {
                v->partial[m][0] = hasBit(both, 0) ? taken[k][first] : Segments{};
                v->partial[m][1] = hasBit(both, 1) ? taken[k][first + 1] : Segments{};
                v->src[m] = v->partial[m];
            }
            v->offOf[m] = (offDevice[k] >> first) & 3u;
            ++m;
        }
    }
    v->m = m;
#if KOLVIVU_SSE2
    bool whole = m != 0;
    for (uint32_t j = 0; j < m && whole; ++j) whole = wholePair(v->src[j], n, v->offOf[j], &v->pairs[j]);
    v->whole = whole;
#else
    (void)n;
#endif
}

// The virtual sources added into device outputs 1 and 2 in their order.
// Where every one of them is a whole pair, one walk over the frames adds
// them all, each column's sums saturating in the same order; otherwise
// source pair by source pair.
void addVirtualPairs(int32_t* block, uint32_t n, const VirtualSources& v)
{
    const uint32_t m = v.m;
#if KOLVIVU_SSE2
    if (v.whole) {
        const WholePair* pairs = v.pairs;
        bool alternate = true;
        for (uint32_t j = 0; j < m; ++j) alternate = alternate && pairs[j].stereo == (j % 2 == 0);
        uint32_t i = 0;
        if (alternate) i = m == 4 ? addStereoMonoFrames<2>(block, n, pairs) : addStereoMonoFrames<1>(block, n, pairs);
        int32_t* f = block + size_t(i) * BLOCK_CHANNELS;
        for (; i + 2 <= n; i += 2, f += 2 * BLOCK_CHANNELS) {
            __m128i x = loadCells(f);
            for (uint32_t j = 0; j < m; ++j) x = satAdd4(x, pairs[j].frames2(i));
            storeCells(f, x);
        }
        for (; i < n; ++i, f += BLOCK_CHANNELS) {
            for (uint32_t j = 0; j < m; ++j) {
                const WholePair& p = pairs[j];
                f[0] = satAdd(f[0], p.stereo ? p.a[size_t(i) * 2] : p.a[i]);
                f[1] = satAdd(f[1], p.stereo ? p.a[size_t(i) * 2 + 1] : p.b[i]);
            }
        }
        return;
    }
#endif
    for (uint32_t j = 0; j < m; ++j) addVirtualSources(block, n, v.offOf[j], v.src[j]);
}

// The usual layout's column sources, held back so that one walk over the
// block's frames does them all: two stereo rings stored into the four
// columns (a into 0 and 1, b into 2 and 3), then up to two pairs of mono
// runs added onto columns 0/1 and 2/3 (asio[k][0..1] for k < pairs), each
// a whole period in one run. The runs stay where the pass keeps them.
struct HeldColumns {
    bool quad = false;
    uint32_t pairs = 0;
    const Segments* a;
    const Segments* b;
    const Segments* asio[2];
};

#if KOLVIVU_SSE2
// HeldColumns with both mono pairs, and then the 2 x VP whole virtual pairs
// vp added into columns 0 and 1: VP times a stereo ring's channel pair
// (vp[2k]) and then two mono runs (vp[2k + 1]). One walk, four frames a
// step: each block frame is stored once, its sums saturating in the order
// the sources would add one by one. With Peak, peak[0..3] the columns'
// largest magnitudes after the stereo rings, peak[4..7] after the mono runs.
// Kept out of line: inlined into the walk over the slots, its loop gets the
// registers it needs less well.
template <bool Peak, int VP>
__attribute__((noinline)) void walkHeldColumns(int32_t* block, uint32_t n, const HeldColumns& h,
                                               const WholePair* vp, int32_t peak[8])
{
    const int32_t* sa = h.a->at[0];
    const int32_t* sb = h.b->at[0];
    const int32_t* const m0 = h.asio[0][0].at[0];
    const int32_t* const m1 = h.asio[0][1].at[0];
    const int32_t* const m2 = h.asio[1][0].at[0];
    const int32_t* const m3 = h.asio[1][1].at[0];
    // The virtual sources' addresses held here: the block stores below
    // could otherwise alias the table they come from.
    const int32_t* vs[2] = {};
    const int32_t* va[2] = {};
    const int32_t* vb[2] = {};
    for (int k = 0; k < VP; ++k) {
        vs[k] = vp[2 * k].a;
        va[k] = vp[2 * k + 1].a;
        vb[k] = vp[2 * k + 1].b;
    }
    PeakAcc stereoAcc, monoAcc;
    uint32_t i = 0;
    int32_t* f = block;
    for (; i + 4 <= n; i += 4, f += 4 * BLOCK_CHANNELS) {
        const __m128i s0 = load4(sa + size_t(i) * 2), s1 = load4(sa + size_t(i) * 2 + 4);
        const __m128i t0 = load4(sb + size_t(i) * 2), t1 = load4(sb + size_t(i) * 2 + 4);
        __m128i f0 = _mm_unpacklo_epi64(s0, t0), f1 = _mm_unpackhi_epi64(s0, t0);
        __m128i f2 = _mm_unpacklo_epi64(s1, t1), f3 = _mm_unpackhi_epi64(s1, t1);
        if (Peak) stereoAcc.add(f0), stereoAcc.add(f1), stereoAcc.add(f2), stereoAcc.add(f3);
        // The four mono runs' four samples turned into four frames.
        const __m128i c0 = load4(m0 + i), c1 = load4(m1 + i);
        const __m128i c2 = load4(m2 + i), c3 = load4(m3 + i);
        const __m128i l01 = _mm_unpacklo_epi32(c0, c1), h01 = _mm_unpackhi_epi32(c0, c1);
        const __m128i l23 = _mm_unpacklo_epi32(c2, c3), h23 = _mm_unpackhi_epi32(c2, c3);
        const __m128i u0 = _mm_unpacklo_epi64(l01, l23), u1 = _mm_unpackhi_epi64(l01, l23);
        const __m128i u2 = _mm_unpacklo_epi64(h01, h23), u3 = _mm_unpackhi_epi64(h01, h23);
        // The step's sums wrapping, their overflows gathered; only a step
        // that overflowed somewhere is summed again saturating, in the
        // same order.
        __m128i over = _mm_setzero_si128();
        __m128i g0 = addWrapping(f0, u0, over), g1 = addWrapping(f1, u1, over);
        __m128i g2 = addWrapping(f2, u2, over), g3 = addWrapping(f3, u3, over);
        __m128i x0, x1;
        if (VP != 0) {
            x0 = _mm_unpacklo_epi64(g0, g1), x1 = _mm_unpacklo_epi64(g2, g3);
            for (int k = 0; k < VP; ++k) {
                const int32_t* sf = vs[k] + size_t(i) * 2;
                x0 = addWrapping(x0, load4(sf), over);
                x1 = addWrapping(x1, load4(sf + 4), over);
                const __m128i a = load4(va[k] + i), b = load4(vb[k] + i);
                x0 = addWrapping(x0, _mm_unpacklo_epi32(a, b), over);
                x1 = addWrapping(x1, _mm_unpackhi_epi32(a, b), over);
            }
        }
        if (__builtin_expect(_mm_movemask_ps(_mm_castsi128_ps(over)) != 0, 0)) {
            g0 = satAdd4(f0, u0), g1 = satAdd4(f1, u1);
            g2 = satAdd4(f2, u2), g3 = satAdd4(f3, u3);
            if (VP != 0) {
                x0 = _mm_unpacklo_epi64(g0, g1), x1 = _mm_unpacklo_epi64(g2, g3);
                for (int k = 0; k < VP; ++k) {
                    const int32_t* sf = vs[k] + size_t(i) * 2;
                    x0 = satAdd4(x0, load4(sf));
                    x1 = satAdd4(x1, load4(sf + 4));
                    const __m128i a = load4(va[k] + i), b = load4(vb[k] + i);
                    x0 = satAdd4(x0, _mm_unpacklo_epi32(a, b));
                    x1 = satAdd4(x1, _mm_unpackhi_epi32(a, b));
                }
            }
        }
        f0 = g0, f1 = g1, f2 = g2, f3 = g3;
        if (Peak) monoAcc.add(f0), monoAcc.add(f1), monoAcc.add(f2), monoAcc.add(f3);
        if (VP != 0) {
            // Columns 0/1 from the cells, 2/3 kept.
            f0 = _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(x0), _mm_castsi128_pd(f0), 2));
            f1 = _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(x0), _mm_castsi128_pd(f1), 3));
            f2 = _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(x1), _mm_castsi128_pd(f2), 2));
            f3 = _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(x1), _mm_castsi128_pd(f3), 3));
        }
        store4(f, f0);
        store4(f + BLOCK_CHANNELS, f1);
        store4(f + 2 * BLOCK_CHANNELS, f2);
        store4(f + 3 * BLOCK_CHANNELS, f3);
    }
    int32_t p[8] = {};
    for (; i < n; ++i, f += BLOCK_CHANNELS) {
        int32_t x[4] = {sa[size_t(i) * 2], sa[size_t(i) * 2 + 1], sb[size_t(i) * 2], sb[size_t(i) * 2 + 1]};
        const int32_t y[4] = {m0[i], m1[i], m2[i], m3[i]};
        for (int k = 0; k < 4; ++k) {
            const int32_t s = magnitudeOf(x[k]);
            p[k] = s > p[k] ? s : p[k];
            x[k] = satAdd(x[k], y[k]);
            const int32_t t = magnitudeOf(x[k]);
            p[4 + k] = t > p[4 + k] ? t : p[4 + k];
        }
        for (uint32_t j = 0; j < 2 * VP; ++j) {
            const WholePair& v = vp[j];
            x[0] = satAdd(x[0], v.stereo ? v.a[size_t(i) * 2] : v.a[i]);
            x[1] = satAdd(x[1], v.stereo ? v.a[size_t(i) * 2 + 1] : v.b[i]);
        }
        std::memcpy(f, x, sizeof x);
    }
    if (Peak) {
        const __m128i qs = stereoAcc.maxima(), qm = monoAcc.maxima();
        for (int k = 0; k < 4; ++k) {
            const int32_t s = lanePeak(qs, k), t = lanePeak(qm, k);
            peak[k] = s > p[k] ? s : p[k];
            peak[4 + k] = t > p[4 + k] ? t : p[4 + k];
        }
    }
}

// The virtual sources v as the held walk's VP (0 for none), or -1 when it
// cannot add them.
int heldLayout(const VirtualSources& v)
{
    if (v.m == 0) return 0;
    if (!v.whole || (v.m != 2 && v.m != 4)) return -1;
    for (uint32_t j = 0; j < v.m; ++j)
        if (v.pairs[j].stereo != (j % 2 == 0)) return -1;
    return int(v.m / 2);
}

// walkHeldColumns for the virtual sources v of heldLayout VP.
void walkHeld(int32_t* block, uint32_t n, const HeldColumns& h, const VirtualSources& v, int vp, bool peak,
              int32_t out[8])
{
    switch (vp) {
    case 0: return peak ? walkHeldColumns<true, 0>(block, n, h, v.pairs, out)
                        : walkHeldColumns<false, 0>(block, n, h, v.pairs, out);
    case 1: return peak ? walkHeldColumns<true, 1>(block, n, h, v.pairs, out)
                        : walkHeldColumns<false, 1>(block, n, h, v.pairs, out);
    default: return peak ? walkHeldColumns<true, 2>(block, n, h, v.pairs, out)
                         : walkHeldColumns<false, 2>(block, n, h, v.pairs, out);
    }
}
#endif

// Output meters c .. c + width - 1 from the largest magnitudes in peak.
void storeOutputMeters(const MixContext* cx, uint32_t c, const int32_t* peak, uint32_t width)
{
    // Taken once: a byte store may alias them, so the compiler would load
    // them again after each.
    StatusBlock* const status = cx->status;
    const bool exist = cx->streamsExist;
#pragma GCC unroll 4
    for (uint32_t k = 0; k < width; ++k)
        storePeak(status, MIX_OUTPUT, c + k, exist ? static_cast<uint8_t>(peak[k] >> 24) : 0);
}

// The held column sources into the block on their own (no virtual pairs),
// metered when meters is set; nothing is held after.
void doHeldColumns(int32_t* block, [[maybe_unused]] uint32_t n, HeldColumns* held, const MixContext* cx,
                   bool meters)
{
    int32_t peak[8];
#if KOLVIVU_SSE2
    if (held->pairs == 2) {
        meters ? walkHeldColumns<true, 0>(block, n, *held, nullptr, peak)
               : walkHeldColumns<false, 0>(block, n, *held, nullptr, peak);
        if (meters) {
            storeOutputMeters(cx, 0, peak, 4);
            storeOutputMeters(cx, 0, peak + 4, 4);
        }
        held->quad = false;
        held->pairs = 0;
        return;
    }
#endif
    if (meters)
        gatherQuadAt<false, true>(block, *held->a, *held->b, peak);
    else
        gatherQuadAt<false, false>(block, *held->a, *held->b, peak);
    if (meters) storeOutputMeters(cx, 0, peak, 4);
    for (uint32_t k = 0; k < held->pairs; ++k) {
        columnPair(block + 2 * k, held->asio[k], true, meters, peak);
        if (meters) storeOutputMeters(cx, 2 * k, peak, 2);
    }
    held->quad = false;
    held->pairs = 0;
}

// The usual layout while no ASIO host runs: the audio driver's stereo rings
// alone, one per enabled channel pair (1/2 and 3/4 onto their device
// outputs, 5/6 onto none); no other slot plays, no routing entry of slot 0
// or of the device inputs is active and no virtual pair is on. With a whole
// period readable in every ring, the pass leaves what the slot walk below
// would leave (the rings of outputs 1-4 stored in one walk, or one of them
// and the other two columns zeroed, metered; the third ring only read)
// without the walk's bookkeeping, and the rings move on in the walk's
// order. Otherwise nothing is done or taken and the walk runs.
__attribute__((flatten)) bool mixAudioDriverAlone(MixerTables* tables, const MixContext* cx,
                                                  SharedRing* playbackBlocks, int32_t* block, uint32_t n)
{
    const uint32_t mask = loadShared(tables->channelMask[CLIENT_SLOT_WAVERT][MIX_OUTPUT]);
    // Every channel pair enabled or disabled as a whole.
    if (mask == 0 || (mask & ~0x3Fu) != 0 || ((mask >> 1) & 0x15u) != (mask & 0x15u) ||
        loadShared(tables->channelMask[CLIENT_SLOT_1][MIX_OUTPUT]) != 0 ||
        loadShared(tables->channelMask[CLIENT_SLOT_ASIO][MIX_OUTPUT]) != 0 ||
        loadShared(tables->channelMask[CLIENT_SLOT_3][MIX_OUTPUT]) != 0)
        return false;
    const SettingsRecord& settings = *cx->settings;
    const RoutingEntry* const row = settings.routing[CLIENT_SLOT_WAVERT];
    const RoutingEntry* const inputRow = settings.routing[CLIENT_SLOT_3];
    int32_t active = settings.mixVirtual12 | settings.mixVirtual34;
#pragma GCC unroll 6
    for (uint32_t c = 0; c < CLIENT_CHANNELS; ++c) active |= row[c].active | inputRow[c].active;
    if (active != 0) return false;

    // Each enabled pair's channels 2k and 2k + 1 are one stereo ring's, none
    // of the rings shared.
    SharedRing* const* const rings = tables->fifoRings[CLIENT_SLOT_WAVERT][MIX_OUTPUT];
    SharedRing* const a = hasBit(mask, 0) ? rings[0] : nullptr;
    SharedRing* const b = hasBit(mask, 2) ? rings[2] : nullptr;
    SharedRing* const c = hasBit(mask, 4) ? rings[4] : nullptr;
    const auto stereo = [&](const SharedRing* ring, uint32_t k) {
        return !hasBit(mask, k) || (ring != nullptr && rings[k + 1] == ring && ring->channels == 2);
    };
    if (!stereo(a, 0) || !stereo(b, 2) || !stereo(c, 4) || (a != nullptr && (a == b || a == c)) ||
        (b != nullptr && b == c))
        return false;

    // The third ring is only taken: all it needs is a whole period.
    Segments runs[2];
    if ((a != nullptr && !fifoPeriod(a, 0, n, &runs[0])) ||
        (b != nullptr && !fifoPeriod(b, 2, n, &runs[1])) || (c != nullptr && ringReadable(c) < n))
        return false;

    const bool meters = metersOn(cx);
    int32_t peak[4];
    if (a != nullptr && b != nullptr) {
        if (meters) {
            gatherQuadAt<false, true>(block, runs[0], runs[1], peak);
            storeOutputMeters(cx, 0, peak, 4);
        } else {
            gatherQuadAt<false, false>(block, runs[0], runs[1], peak);
        }
    } else if (a != nullptr || b != nullptr) {
        // One ring's two columns, the other two zeroed.
        const uint32_t at = a != nullptr ? 0 : 2;
        if (meters) {
            gatherPairsAt<false, true>(block + at, runs[at / 2], peak);
            storeOutputMeters(cx, at, peak, 2);
        } else {
            gatherPairsAt<false, false>(block + at, runs[at / 2], peak);
        }
        zeroStrided(block + (2 - at), BLOCK_CHANNELS, n);
        zeroStrided(block + (3 - at), BLOCK_CHANNELS, n);
    } else {
        std::memset(block, 0, size_t(n) * BLOCK_CHANNELS * 4);
    }
    ringAdvanceWrite(playbackBlocks, 1);
    if (a != nullptr) ringAdvanceRead(a, n);
    if (b != nullptr) ringAdvanceRead(b, n);
    if (c != nullptr) ringAdvanceRead(c, n);
    return true;
}

// The walk over the slots and their channels for every layout
// mixAudioDriverAlone does not take: the period's sources into the writable
// block, the routes fed, the virtual pairs added, the block committed and
// the clients' rings moved on. Kept out of line so that the usual layout's
// pass does not pay for its frame.
__attribute__((noinline)) void mixSlots(MixerTables* tables, const MixContext* cx, SharedRing* playbackBlocks,
                                        int32_t* block)
{
    const uint32_t n = cx->bufferFrames;
    const SettingsRecord& settings = *cx->settings;
    BlockColumns columns{block, n, 0};

    // The device-input routes count first: the capture side started their
    // targets' buffers.
    uint8_t counts[CLIENT_SLOT_COUNT][CLIENT_CHANNELS] = {};
    // Bit t x 6 + c of fed: target (t, c) was fed this pass.
    uint32_t fed = 0;
    const RowRoutes inputRoutes = rowRoutes(settings.routing[CLIENT_SLOT_3]);
    for (uint32_t bits = inputRoutes.routed; bits != 0; bits &= bits - 1) {
        const uint32_t j = uint32_t(__builtin_ctz(bits));
        ++counts[inputRoutes.target[j][0]][inputRoutes.target[j][1]];
        fed |= 1u << (inputRoutes.target[j][0] * CLIENT_CHANNELS + inputRoutes.target[j][1]);
    }

    const bool meters = metersOn(cx);
    // The runs the pass took of each channel, where they stay until its end
    // (only those of the channels it reached are set); bit c of used: some
    // slot's channel c was reached so far, its column written.
    Segments slotRuns[CLIENT_SLOT_COUNT][CLIENT_CHANNELS];
    uint32_t used = 0;
    // The runs each enabled channel of a virtual pair that is on (bit c of
    // virtualChannels) in slots 0 and 2 gave this pass (bit c of kept): the
    // virtual pairs add those, the rings are not looked at again.
    const uint32_t virtualChannels =
        (settings.mixVirtual12 != 0 ? 0x0Cu : 0u) | (settings.mixVirtual34 != 0 ? 0x30u : 0u);
    const Segments* const taken[2] = {slotRuns[CLIENT_SLOT_WAVERT], slotRuns[CLIENT_SLOT_ASIO]};
    uint32_t kept[2] = {};
    uint32_t keptOffDevice[2] = {};
    // The pointer-addressed rings a whole period was taken from (each
    // channel of slots 0 and 1 is read at most once), committed at the end.
    SharedRing* readRings[2 * CLIENT_CHANNELS];
    uint32_t ringsRead = 0;
    const auto readRing = [&](SharedRing* ring, uint32_t c, Segments* src) {
        const bool whole = fifoPeriod(ring, c, n, src);
        ring->counters[0] = whole ? n : 0;
        if (whole) readRings[ringsRead++] = ring;
        return whole;
    };
    const auto storeMeters = [&](uint32_t c, const int32_t* peak, uint32_t width) {
        if (meters) storeOutputMeters(cx, c, peak, width);
    };
    // Column sources held back for one walk (HeldColumns); whatever else
    // writes or reads a column first does them, in their order.
    // Only where the ASIO slot plays on all four device outputs: elsewhere
    // nothing would join the stereo rings' walk.
    const bool holdColumns =
        KOLVIVU_HOLD_COLUMNS && (loadShared(tables->channelMask[CLIENT_SLOT_ASIO][MIX_OUTPUT]) & 0xFu) == 0xFu;
    HeldColumns held;
    const auto doHeld = [&]() {
        if (held.quad) doHeldColumns(block, n, &held, cx, meters);
    };
    // The ASIO output rings' fence, while there is one; bit c of viewsRead:
    // channel c's view has a read pending, advanced at the end.
    const uint32_t* const fence = tables->asioFenced ? tables->asioOutputFence : nullptr;
    uint32_t viewsRead = 0;
    const auto readView = [&](uint32_t c, Segments* src) {
        RingView* view = &tables->asioViews[CLIENT_SLOT_ASIO][MIX_OUTPUT][c];
        if (view->header == nullptr) return;
        viewPeriod(view, n, fence ? fence + c : nullptr, src);
        viewsRead |= 1u << c;
    };
    for (uint32_t s = 0; s < CLIENT_SLOT_COUNT; ++s) {
        const uint32_t mask = loadShared(tables->channelMask[s][MIX_OUTPUT]);
        if (mask == 0) continue;
        const int keep = s == CLIENT_SLOT_WAVERT ? 0 : s == CLIENT_SLOT_ASIO ? 1 : -1;
        const RowRoutes row = s == CLIENT_SLOT_3 ? inputRoutes : rowRoutes(settings.routing[s]);
        // Neither of channels c and c + 1 is kept off the device.
        const auto bothHeard = [&](uint32_t c) { return ((row.offDevice >> c) & 3u) == 0; };
        if (keep >= 0) keptOffDevice[keep] = row.offDevice;
        // Channel c's runs, built in runs[c] and taken from there by the
        // virtual pairs and the channel's route once the slot is done.
        Segments* const runs = slotRuns[s];
        // A stereo ring's channels c and c + 1 from channel c's read.
        const auto readPair = [&](SharedRing* ring, uint32_t c) {
            if (!readRing(ring, c, &runs[c])) clearRuns(&runs[c]);
            setNextChannel(&runs[c + 1], runs[c]);
        };
        // The stereo ring channels c and c + 1 (c even) of a pointer-addressed
        // slot both play on the device, when both are enabled, heard there
        // and their columns alike in having been written.
        const auto stereoOutputRing = [&](uint32_t c) -> SharedRing* {
            if ((s != CLIENT_SLOT_WAVERT && s != CLIENT_SLOT_1) || (c & 1) != 0 || c + 1 >= DEVICE_CHANNELS ||
                !hasBit(mask, c) || !hasBit(mask, c + 1) || hasBit(used, c) != hasBit(used, c + 1))
                return nullptr;
            SharedRing* ring = tables->fifoRings[s][MIX_OUTPUT][c];
            return ring != nullptr && ring->channels == 2 && tables->fifoRings[s][MIX_OUTPUT][c + 1] == ring &&
                           bothHeard(c)
                       ? ring
                       : nullptr;
        };
        // Such a pair's period into the block on its own.
        const auto stereoPairOut = [&](uint32_t c) {
            doHeld();
            int32_t peak[2];
            const uint32_t total = runs[c].total();
            const uint32_t counts2[2] = {total, total};
            gatherPairs(block + c, runs[c], columns.adds(c, 2, counts2), meters, peak);
            storeMeters(c, peak, 2);
        };
        for (uint32_t c = 0; c < CLIENT_CHANNELS; ++c) {
            if (!hasBit(mask, c)) continue;

            // The two channels of one stereo ring onto adjacent device
            // outputs, both stored (and metered) in one walk over its frames;
            // two such rings onto the four device outputs in one walk.
            if (SharedRing* ring = stereoOutputRing(c)) {
                SharedRing* other = c == 0 ? stereoOutputRing(2) : nullptr;
                if (other != nullptr && other != ring) {
                    used |= 0xFu;
                    readPair(ring, 0);
                    readPair(other, 2);
                    const Segments& src = runs[0];
                    const Segments& src2 = runs[2];
                    const uint32_t total = src.total();
                    if (total == src2.total() && total != 0) {
                        doHeld();
                        const uint32_t counts4[4] = {total, total, total, total};
                        const bool add = columns.adds(0, 4, counts4);
                        if (holdColumns && !add && src.count[1] == 0 && src2.count[1] == 0) {
                            // Stored by the walk that adds what follows.
                            held.quad = true;
                            held.a = &src;
                            held.b = &src2;
                        } else {
                            int32_t peak[4];
                            gatherQuad(block, src, src2, add, meters, peak);
                            storeMeters(0, peak, 4);
                        }
                    } else {
                        stereoPairOut(0);
                        stereoPairOut(2);
                    }
                    c += 3;
                    continue;
                }
                used |= 3u << c;
                readPair(ring, c);
                stereoPairOut(c);
                ++c;
                continue;
            }
            // Two ASIO channels onto adjacent device outputs: both stored
            // or added in one walk over the block's frames.
            if (s == CLIENT_SLOT_ASIO && (c & 1) == 0 && c + 1 < DEVICE_CHANNELS && hasBit(mask, c + 1) &&
                bothHeard(c)) {
                const Segments* const src = runs + c;
                for (uint32_t k = 0; k < 2; ++k) {
                    clearRuns(&runs[c + k]);
                    readView(c + k, &runs[c + k]);
                }
                used |= 3u << c;
                const uint32_t counts2[2] = {src[0].total(), src[1].total()};
                if (held.quad && held.pairs == c / 2 && src[0].count[0] == n && src[1].count[0] == n &&
                    src[0].count[1] == 0 && src[1].count[1] == 0) {
                    // Added onto the held stereo rings' columns by their walk.
                    columns.adds(c, 2, counts2);
                    held.asio[held.pairs++] = src;
                    ++c;
                    continue;
                }
                doHeld();
                int32_t peak[2];
                columnPair(block + c, src, columns.adds(c, 2, counts2), meters, peak);
                storeMeters(c, peak, 2);
                ++c;
                continue;
            }
            // Channels 5 and 6 of one stereo ring play on no device output:
            // the ring is read once for both, each channel feeding its route.
            if ((s == CLIENT_SLOT_WAVERT || s == CLIENT_SLOT_1) && c == DEVICE_CHANNELS && hasBit(mask, c + 1)) {
                SharedRing* ring = tables->fifoRings[s][MIX_OUTPUT][c];
                if (ring != nullptr && ring->channels == 2 && tables->fifoRings[s][MIX_OUTPUT][c + 1] == ring) {
                    readPair(ring, c);
                    ++c;
                    continue;
                }
            }
            used |= 1u << c;

            Segments& src = runs[c];
            clearRuns(&src);
            if (s == CLIENT_SLOT_WAVERT || s == CLIENT_SLOT_1) {
                SharedRing* ring = tables->fifoRings[s][MIX_OUTPUT][c];
                if (ring != nullptr) readRing(ring, c, &src);
            } else if (s == CLIENT_SLOT_ASIO) {
                readView(c, &src);
            }
            const uint32_t count = src.total();

            if (c < DEVICE_CHANNELS) {
                doHeld();
                int32_t* out = block + c;
                if (!hasBit(row.offDevice, c)) {
                    // The meter reads what this source left in the column,
                    // taken as the samples are stored.
                    const int32_t peak =
                        gatherInto(out, BLOCK_CHANNELS, src, columns.adds(c, 1, &count), meters);
                    storeMeters(c, &peak, 1);
                } else if (meters) {
                    if (!columns.isReady(c)) columns.zero(c);
                    measurePeak(cx, out, BLOCK_CHANNELS, MIX_OUTPUT, c, count);
                }
            }
        }

        // Every enabled channel was taken by one of the paths above: the
        // virtual pairs keep theirs, and the routes are fed in the order of
        // the channels (nothing above reads or writes a routed buffer).
        const uint32_t reached = mask & ((1u << CLIENT_CHANNELS) - 1);
        if (keep >= 0) kept[keep] = reached & virtualChannels;
        for (uint32_t bits = reached & row.routed; bits != 0; bits &= bits - 1) {
            const uint32_t c = uint32_t(__builtin_ctz(bits));
            routeOutput(tables, row.target[c][0], row.target[c][1], runs[c], counts, &fed);
        }
    }

    // The write positions of the targets routes fed move on, in the order
    // of the targets (most periods have none).
    for (; fed != 0; fed &= fed - 1) {
        const uint32_t target = uint32_t(__builtin_ctz(fed));
        uint32_t& w = tables->routedWrite[target / CLIENT_CHANNELS][MIX_INPUT][target % CLIENT_CHANNELS];
        w = (w + 1) % ROUTED_QUEUE_DEPTH;
    }

    // The virtual pairs add into whole columns; where the held sources
    // cover every column and every virtual source is a whole pair, they
    // join the held sources' walk.
    VirtualSources virtuals;
    if (virtualChannels != 0) virtualSources(&virtuals, n, virtualChannels, taken, kept, keptOffDevice);
#if KOLVIVU_SSE2
    const int layout = held.quad && held.pairs == 2 ? heldLayout(virtuals) : -1;
    if (layout >= 0) {
        int32_t peak[8];
        walkHeld(block, n, held, virtuals, layout, meters, peak);
        storeMeters(0, peak, 4);
        storeMeters(0, peak + 4, 4);
    } else
#endif
    {
        doHeld();
        columns.finish();
        if (virtualChannels != 0) addVirtualPairs(block, n, virtuals);
    }

    ringAdvanceWrite(playbackBlocks, 1);

    // The client output rings the pass read move their read index, each once
    // (a stereo ring is in the list for both its channels).
    for (uint32_t i = 0; i < ringsRead; ++i) {
        SharedRing* ring = readRings[i];
        if (ring->counters[0] != 0) {
            ringAdvanceRead(ring, ring->counters[0]);
            ring->counters[0] = 0;
        }
    }
    for (; viewsRead != 0; viewsRead &= viewsRead - 1) {
        RingView& view = tables->asioViews[CLIENT_SLOT_ASIO][MIX_OUTPUT][__builtin_ctz(viewsRead)];
        if (view.pendingRead != 0) {
            ringAdvanceRead(&view, view.pendingRead);
            view.pendingRead = 0;
        }
    }
}

}  // namespace

void mixPlaybackBlock(MixerTables* tables, const MixContext* cx, SharedRing* playbackBlocks)
{
    if (tables == nullptr || playbackBlocks == nullptr || !passUsable(cx)) return;
    const uint32_t n = cx->bufferFrames;

    // No writable block (or one too small for the period): take nothing from
    // the clients, so nothing of theirs is lost.
    void *first, *second;
    uint32_t firstCount, secondCount;
    if (size_t(playbackBlocks->elementBytes) < size_t(n) * BLOCK_CHANNELS * 4 ||
        ringWriteRegions(playbackBlocks, 1, &first, &firstCount, &second, &secondCount) == 0)
        return;
    int32_t* block = static_cast<int32_t*>(first);
    // A pass with the ASIO host's outputs enabled is never the audio
    // driver's alone: it goes to the walk at once.
    if (loadShared(tables->channelMask[CLIENT_SLOT_ASIO][MIX_OUTPUT]) == 0 &&
        mixAudioDriverAlone(tables, cx, playbackBlocks, block, n))
        return;
    mixSlots(tables, cx, playbackBlocks, block);
}

void fenceAsioOutputs(MixerTables* tables)
{
    if (tables == nullptr) return;
    for (uint32_t c = 0; c < CLIENT_CHANNELS; ++c) {
        const RingView* view = &tables->asioViews[CLIENT_SLOT_ASIO][MIX_OUTPUT][c];
        if (view->header != nullptr) tables->asioOutputFence[c] = ringWritePosition(view);
    }
}

// --- registrations --------------------------------------------------------------------

NTSTATUS registerFifoRing(MixerTables* tables, uint32_t slot, uint32_t direction,
                          uint32_t channel, SharedRing* ring)
{
    if (tables == nullptr || slot >= CLIENT_SLOT_COUNT || direction >= MIX_DIRECTIONS ||
        channel >= CLIENT_CHANNELS)
        return STATUS_INVALID_PARAMETER;
    // The passes address channel (c mod channels) of frames channels samples
    // apart; a ring that cannot hold that would be read and written outside
    // its data.
    if (ring != nullptr &&
        (ring->channels == 0 || uint64_t(ring->channels) * 4 > ring->elementBytes))
        return STATUS_INVALID_PARAMETER;
    if (ring != nullptr) ring->counters[0] = ring->counters[1] = 0;
    tables->fifoRings[slot][direction][channel] = ring;
    return STATUS_SUCCESS;
}

NTSTATUS attachAsioRing(MixerTables* tables, uint32_t direction, uint32_t channel,
                        const RingView* view)
{
    if (tables == nullptr || direction >= MIX_DIRECTIONS || channel >= CLIENT_CHANNELS)
        return STATUS_INVALID_PARAMETER;
    // The passes move one 32-bit sample per element.
    if (view != nullptr && (view->header == nullptr || view->elementBytes != 4))
        return STATUS_INVALID_PARAMETER;
    RingView& slot = tables->asioViews[CLIENT_SLOT_ASIO][direction][channel];
    if (view == nullptr) {
        slot = RingView{};
    } else {
        slot = *view;
        slot.pendingRead = 0;
        if (direction == MIX_OUTPUT) tables->asioOutputFence[channel] = ringWritePosition(&slot);
    }
    return STATUS_SUCCESS;
}

void detachAllAsioRings(MixerTables* tables)
{
    if (tables == nullptr) return;
    for (auto& perSlot : tables->asioViews)
        for (auto& perDirection : perSlot)
            for (RingView& v : perDirection) v = RingView{};
}

// --- routed buffers ---------------------------------------------------------------------

NTSTATUS allocRoutedBuffers(MixerTables* tables, MixerPool* pool)
{
    freeRoutedBuffers(tables, pool);
    void* memory = pool->allocateNonPaged(ROUTED_ALLOCATION_BYTES);
    if (memory == nullptr) return STATUS_NO_MEMORY;
    std::memset(memory, 0, ROUTED_ALLOCATION_BYTES);
    tables->routedAllocation = memory;
    tables->routedBytes = ROUTED_ALLOCATION_BYTES;
    std::memset(tables->routedFill, 0, sizeof(tables->routedFill));
    auto* base = static_cast<uint8_t*>(memory);
    for (uint32_t t = 0; t < CLIENT_SLOT_COUNT; ++t)
        for (uint32_t c = 0; c < CLIENT_CHANNELS; ++c)
            for (uint32_t k = 0; k < ROUTED_QUEUE_DEPTH; ++k) {
                size_t index = (size_t(t) * CLIENT_CHANNELS + c) * ROUTED_QUEUE_DEPTH + k;
                tables->routed[t][c][k].address =
                    reinterpret_cast<int32_t*>(base + index * ROUTED_BUFFER_BYTES);
                tables->routed[t][c][k].stride = 1;
            }
    return STATUS_SUCCESS;
}

void freeRoutedBuffers(MixerTables* tables, MixerPool* pool)
{
    if (tables->routedAllocation != nullptr) pool->freeNonPaged(tables->routedAllocation);
    tables->routedAllocation = nullptr;
    tables->routedBytes = 0;
    std::memset(tables->routed, 0, sizeof(tables->routed));
    std::memset(tables->routedFill, 0, sizeof(tables->routedFill));
}

NTSTATUS clearRoutedBuffers(MixerTables* tables, bool playbackStreamExists)
{
    if (!playbackStreamExists) return STATUS_INVALID_PARAMETER;
    if (tables->routedAllocation != nullptr) {
        for (uint32_t t = 0; t < CLIENT_SLOT_COUNT; ++t)
            for (uint32_t c = 0; c < CLIENT_CHANNELS; ++c) zeroRoutedTarget(tables, t, c);
    }
    return STATUS_SUCCESS;
}

void resetRoutedPositions(MixerTables* tables, uint32_t slot, uint32_t direction, uint32_t channel)
{
    if (slot >= CLIENT_SLOT_COUNT || direction >= MIX_DIRECTIONS || channel >= CLIENT_CHANNELS)
        return;
    tables->routedWrite[slot][direction][channel] = 0;
    tables->routedRead[slot][direction][channel] = 0;
    // The queue starts over empty. While no linked input takes it, the
    // device-input routes keep summing into the buffer at the read position,
    // and a block may still wait in any other: none of that belongs to the
    // queue that starts here.
    if (direction == MIX_INPUT && tables->routedAllocation != nullptr)
        zeroRoutedTarget(tables, slot, channel);
}

void emptyClientInput(MixerTables* tables, uint32_t slot, uint32_t channel)
{
    if (slot >= CLIENT_SLOT_COUNT || channel >= CLIENT_CHANNELS) return;
    if (slot == CLIENT_SLOT_ASIO) {
        const RingView* view = &tables->asioViews[slot][MIX_INPUT][channel];
        if (view->header == nullptr) return;
        ringReset(view);
        ringZeroOffset(view);
    } else {
        // The client reads this ring and owns its read index; the write
        // index is ours but the frames before it are the client's to take.
        ringZero(tables->fifoRings[slot][MIX_INPUT][channel]);
    }
}

void emptyClientOutput(SharedRing* ring, uint32_t direction)
{
    // Only our own index moves: an output ring is emptied by reading up to
    // the client's write index; an input ring's read index is the client's.
    if (ring == nullptr || direction != MIX_OUTPUT) return;
    ringAdvanceRead(ring, ringReadable(ring));
}
