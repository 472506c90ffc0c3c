/*++
Module: MixerCapture.cpp
    Capture delivery: each capture block's four device inputs into the
    clients' input rings (stereo pairs, mono rings and the ASIO rings, with
    the input meters taken on the way), linked inputs from their routed
    buffers, and the device-input routes into the routed buffers. Runs at
    DISPATCH_LEVEL inside the capture completion; allocates nothing.
--*/
#include "MixerMoves.h"

namespace {

// Ring regions of whole frames as the runs of one channel in them.
Segments channelRuns(void* first, uint32_t firstCount, void* second, uint32_t secondCount, uint32_t position,
                     uint32_t stride)
{
    Segments s{};
    s.at[0] = static_cast<int32_t*>(first) + position;
    s.count[0] = firstCount;
    s.at[1] = secondCount ? static_cast<int32_t*>(second) + position : nullptr;
    s.count[1] = secondCount;
    s.stride = stride;
    return s;
}

void copyStrided(int32_t* d, uint32_t ds, const int32_t* s, uint32_t ss, uint32_t n)
{
    moveRun<false, false>(d, ds, s, ss, n);
}
void addStrided(int32_t* d, uint32_t ds, const int32_t* s, uint32_t ss, uint32_t n)
{
    moveRun<true, false>(d, ds, s, ss, n);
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
            const __m128i x =
                _mm_unpacklo_epi64(load2(s + size_t(i) * BLOCK_CHANNELS), load2(s + size_t(i + 1) * BLOCK_CHANNELS));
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
    if (Peak) foldPairPeaks(acc.maxima(), p0, p1);
#endif
    if (Peak) {
        peak[0] = p0;
        peak[1] = p1;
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
    const auto four = [&](size_t j) __attribute__((always_inline))
    {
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

}  // namespace

// --- capture delivery -------------------------------------------------------------

namespace {

// One capture pass: the block, its length, the input meters it gathers and
// the pointer-addressed rings it filled. Lives in deliverCaptureBlock's frame.
struct CapturePass {
    MixerTables* tables;
    const int32_t* block;
    uint32_t n;
    bool measure;       // meters on and streams exist
    uint32_t measured;  // bit d: peak[d] holds device input d's peak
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
void stereoPairIn(CapturePass* pass, uint32_t slot, SharedRing* ring, uint32_t c, const Segments& runs, uint32_t count)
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
        pair[p] = ((direct >> (2 * p)) & 3u) == 3u && ring != nullptr && ring->channels == 2 && rings[2 * p + 1] == ring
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
