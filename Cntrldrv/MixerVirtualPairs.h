/*++
Module: MixerVirtualPairs.h
    The playback pass's virtual pairs (client channels 3/4 and 5/6 of the
    audio driver's and the ASIO driver's slots added onto device outputs 1
    and 2) and the held column sources: the usual layout's stereo rings and
    ASIO mono runs, and the virtual pairs with them, stored in one walk of
    the block's frames. Included by MixerPlayback.cpp alone: its functions
    are that translation unit's own, for the pass to inline.
--*/
#pragma once

#include "MixerColumns.h"

namespace {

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
    uint32_t offOf[MAX];       // bit k: the pair's channel k is kept off the device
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
__attribute__((noinline)) void walkHeldColumns(int32_t* block, uint32_t n, const HeldColumns& h, const WholePair* vp,
                                               int32_t peak[8])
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
    case 0:
        return peak ? walkHeldColumns<true, 0>(block, n, h, v.pairs, out)
                    : walkHeldColumns<false, 0>(block, n, h, v.pairs, out);
    case 1:
        return peak ? walkHeldColumns<true, 1>(block, n, h, v.pairs, out)
                    : walkHeldColumns<false, 1>(block, n, h, v.pairs, out);
    default:
        return peak ? walkHeldColumns<true, 2>(block, n, h, v.pairs, out)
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
void doHeldColumns(int32_t* block, [[maybe_unused]] uint32_t n, HeldColumns* held, const MixContext* cx, bool meters)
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

}  // namespace
