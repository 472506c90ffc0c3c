/*++
Module: MixerPlayback.cpp
    The playback mix: each period of the clients' output rings (stereo
    pairs, mono rings, the ASIO rings) summed with saturation into the
    writable playback block, with mutes, the output meters, the routes of
    client outputs into the routed buffers and the virtual pairs. The audio
    driver's usual layout alone takes a short path; every other layout the
    walk over the slots. Runs at DISPATCH_LEVEL inside the playback
    completion; allocates nothing.
--*/
#include "MixerVirtualPairs.h"

namespace {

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

// Ends the hold of every held output channel whose ring's writer has
// published since its start (or that has no ring any more). Rare: only the
// passes just after a start with frames left in the ring come here.
__attribute__((noinline)) void releaseHeldStarts(MixerTables* tables)
{
    for (uint32_t bits = tables->startHeld; bits != 0; bits &= bits - 1) {
        const uint32_t at = uint32_t(__builtin_ctz(bits));
        const uint32_t slot = at / CLIENT_CHANNELS;
        const uint32_t c = at % CLIENT_CHANNELS;
        const SharedRing* ring = tables->fifoRings[slot][MIX_OUTPUT][c];
        if (ring == nullptr || ringdetail::loadAcquire(ring->writeIndex) != tables->startMark[slot][c])
            tables->startHeld &= ~(1u << at);
    }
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

void measurePeak(const MixContext* cx, const int32_t* samples, uint32_t stride, uint32_t direction, uint32_t channel,
                 uint32_t count)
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

// The usual layout while no ASIO host runs: the audio driver's stereo rings
// alone, one per enabled channel pair (1/2 and 3/4 onto their device
// outputs, 5/6 onto none); no other slot plays, no routing entry of slot 0
// or of the device inputs is active and no virtual pair is on. With a whole
// period readable in every ring, the pass leaves what the slot walk below
// would leave (the rings of outputs 1-4 stored in one walk, or one of them
// and the other two columns zeroed, metered; the third ring only read)
// without the walk's bookkeeping, and the rings move on in the walk's
// order. Otherwise nothing is done or taken and the walk runs.
__attribute__((flatten)) bool mixAudioDriverAlone(MixerTables* tables, const MixContext* cx, SharedRing* playbackBlocks,
                                                  int32_t* block, uint32_t n)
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
    if ((a != nullptr && !fifoPeriod(a, 0, n, &runs[0])) || (b != nullptr && !fifoPeriod(b, 2, n, &runs[1])) ||
        (c != nullptr && ringReadable(c) < n))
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

// The device-input routes of row (row 3) counted into counts; returns the
// targets they feed (bit t x 6 + c: target (t, c)).
inline uint32_t countInputRoutes(const RowRoutes& row, uint8_t counts[CLIENT_SLOT_COUNT][CLIENT_CHANNELS])
{
    uint32_t fed = 0;
    for (uint32_t bits = row.routed; bits != 0; bits &= bits - 1) {
        const uint32_t j = uint32_t(__builtin_ctz(bits));
        ++counts[row.target[j][0]][row.target[j][1]];
        fed |= 1u << (row.target[j][0] * CLIENT_CHANNELS + row.target[j][1]);
    }
    return fed;
}

// The write positions of the targets the routes fed (bits as
// countInputRoutes) move on, in the order of the targets (most periods have
// none).
inline void advanceFedTargets(MixerTables* tables, uint32_t fed)
{
    for (; fed != 0; fed &= fed - 1) {
        const uint32_t target = uint32_t(__builtin_ctz(fed));
        uint32_t& w = tables->routedWrite[target / CLIENT_CHANNELS][MIX_INPUT][target % CLIENT_CHANNELS];
        w = (w + 1) % ROUTED_QUEUE_DEPTH;
    }
}

// The client output rings a pass read (readRings) move their read index,
// each once (a stereo ring is in the list for both its channels), and the
// ASIO views with a read pending (bit c of viewsRead) theirs.
inline void commitReads(MixerTables* tables, SharedRing* const* readRings, uint32_t ringsRead, uint32_t viewsRead)
{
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
    if (tables->startHeld != 0) releaseHeldStarts(tables);

    // The device-input routes count first: the capture side started their
    // targets' buffers. Bit t x 6 + c of fed: target (t, c) was fed this pass.
    uint8_t counts[CLIENT_SLOT_COUNT][CLIENT_CHANNELS] = {};
    const RowRoutes inputRoutes = rowRoutes(settings.routing[CLIENT_SLOT_3]);
    uint32_t fed = countInputRoutes(inputRoutes, counts);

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
    // Bit c: channel c of the slot being walked is held after its start.
    uint32_t slotHeld = 0;
    const auto readRing = [&](SharedRing* ring, uint32_t c, Segments* src) {
        const bool whole = !hasBit(slotHeld, c) && fifoPeriod(ring, c, n, src);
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
        slotHeld = tables->startHeld >> (s * CLIENT_CHANNELS);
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
                    const int32_t peak = gatherInto(out, BLOCK_CHANNELS, src, columns.adds(c, 1, &count), meters);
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

    advanceFedTargets(tables, fed);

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
    commitReads(tables, readRings, ringsRead, viewsRead);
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
    // A pass with the ASIO host's outputs enabled, or with a channel held
    // after its start (the walk ends holds), is never the audio driver's
    // alone: it goes to the walk at once.
    if (loadShared(tables->channelMask[CLIENT_SLOT_ASIO][MIX_OUTPUT]) == 0 && tables->startHeld == 0 &&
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
