/*++
Module: MixerColumns.h
    The playback pass's moves into the block's columns: a source's runs
    into one column, a stereo ring's pair or two mono runs into two, two
    stereo rings into all four, and BlockColumns, which tells a column's
    first source to store rather than add. Included by MixerPlayback.cpp
    alone: its functions are that translation unit's own, for the pass to
    inline.
--*/
#pragma once

#include "MixerMoves.h"

namespace {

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
    if (Peak) foldPairPeaks(acc.maxima(), p0, p1);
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
    if (Peak) foldPairPeaks(acc.maxima(), p0, p1);
#endif
    peak[0] = p0;
    peak[1] = p1;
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
    const auto stretch = [&](uint32_t at, const int32_t* sa, const int32_t* sb, uint32_t run)
        __attribute__((always_inline))
    {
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

inline __attribute__((always_inline)) void gatherQuad(int32_t* block, const Segments& a, const Segments& b, bool add,
                                                      bool peak, int32_t out[4])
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

}  // namespace
