/*++
Module: Mixer.cpp
    The mixer's passive-level side: the registrations of the clients' rings
    and ASIO views, and the routed buffers' allocation and resets. Called at passive level under the engine spin locks;
    allocates nothing outside allocRoutedBuffers. The two passes are in
    MixerCapture.cpp and MixerPlayback.cpp.
--*/
#include "Mixer.h"

#include <cstring>

namespace {

// Zeroes what was written into the buffers of target (slot, channel).
void zeroRoutedTarget(MixerTables* t, uint32_t slot, uint32_t channel)
{
    const uint32_t fill = t->routedFill[slot][channel];
    if (fill == 0) return;
    for (uint32_t k = 0; k < ROUTED_QUEUE_DEPTH; ++k)
        std::memset(t->routed[slot][channel][k].address, 0, size_t(fill) * 4);
    t->routedFill[slot][channel] = 0;
}

}  // namespace

// --- registrations --------------------------------------------------------------------

NTSTATUS registerFifoRing(MixerTables* tables, uint32_t slot, uint32_t direction, uint32_t channel, SharedRing* ring)
{
    if (tables == nullptr || slot >= CLIENT_SLOT_COUNT || direction >= MIX_DIRECTIONS || channel >= CLIENT_CHANNELS)
        return STATUS_INVALID_PARAMETER;
    // The passes address channel (c mod channels) of frames channels samples
    // apart; a ring that cannot hold that would be read and written outside
    // its data.
    if (ring != nullptr && (ring->channels == 0 || uint64_t(ring->channels) * 4 > ring->elementBytes))
        return STATUS_INVALID_PARAMETER;
    if (ring != nullptr) ring->counters[0] = ring->counters[1] = 0;
    tables->fifoRings[slot][direction][channel] = ring;
    // A new ring starts unheld, its ready flag (set by its init) cleared.
    if (direction == MIX_OUTPUT) holdOutputStart(tables, slot, channel, false);
    return STATUS_SUCCESS;
}

void holdOutputStart(MixerTables* tables, uint32_t slot, uint32_t channel, bool start)
{
    if (tables == nullptr || slot > CLIENT_SLOT_1 || channel >= CLIENT_CHANNELS) return;
    const uint32_t bit = 1u << (slot * CLIENT_CHANNELS + channel);
    tables->startHeld &= ~bit;
    SharedRing* ring = tables->fifoRings[slot][MIX_OUTPUT][channel];
    if (ring == nullptr) return;
    if (!start) {
        // From here on a set ready flag means the writer flushed the ring.
        storeShared(ring->ready, uint32_t(0), std::memory_order_release);
        return;
    }
    if (loadShared(ring->ready, std::memory_order_acquire) == 0 || ringReadable(ring) == 0) return;
    tables->startMark[slot][channel] = ringdetail::loadAcquire(ring->writeIndex);
    tables->startHeld |= bit;
}

NTSTATUS attachAsioRing(MixerTables* tables, uint32_t direction, uint32_t channel, const RingView* view)
{
    if (tables == nullptr || direction >= MIX_DIRECTIONS || channel >= CLIENT_CHANNELS) return STATUS_INVALID_PARAMETER;
    // The passes move one 32-bit sample per element.
    if (view != nullptr && (view->header == nullptr || view->elementBytes != 4)) return STATUS_INVALID_PARAMETER;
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
                tables->routed[t][c][k].address = reinterpret_cast<int32_t*>(base + index * ROUTED_BUFFER_BYTES);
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
    if (slot >= CLIENT_SLOT_COUNT || direction >= MIX_DIRECTIONS || channel >= CLIENT_CHANNELS) return;
    tables->routedWrite[slot][direction][channel] = 0;
    tables->routedRead[slot][direction][channel] = 0;
    // The queue starts over empty. While no linked input takes it, the
    // device-input routes keep summing into the buffer at the read position,
    // and a block may still wait in any other: none of that belongs to the
    // queue that starts here.
    if (direction == MIX_INPUT && tables->routedAllocation != nullptr) zeroRoutedTarget(tables, slot, channel);
}

void emptyClientInput(MixerTables* tables, uint32_t slot, uint32_t channel)
{
    if (slot >= CLIENT_SLOT_COUNT || channel >= CLIENT_CHANNELS) return;
    if (slot == CLIENT_SLOT_ASIO) {
        const RingView* view = &tables->asioViews[slot][MIX_INPUT][channel];
        if (view->header == nullptr) return;
        ringReset(view);
        ringZeroOffset(view);
    } else if (SharedRing* ring = tables->fifoRings[slot][MIX_INPUT][channel]) {
        // The client reads this ring without our lock and owns its read
        // index: a flush would race its store of that index (a fill level
        // above N), and the frames it has yet to read may be in its hands
        // this moment. Those frames were its input when they were written;
        // they stay as they are, so the input goes on from them to the new
        // source without a gap. Only the room beyond the write index is
        // ours, and it is zeroed.
        void *first, *second;
        uint32_t firstCount, secondCount;
        ringWriteRegions(ring, ring->size, &first, &firstCount, &second, &secondCount);
        std::memset(first, 0, size_t(firstCount) * ring->elementBytes);
        if (secondCount != 0) std::memset(second, 0, size_t(secondCount) * ring->elementBytes);
    }
}

void emptyClientOutput(SharedRing* ring, uint32_t direction)
{
    // Only our own index moves: an output ring is emptied by reading up to
    // the client's write index; an input ring's read index is the client's.
    if (ring == nullptr || direction != MIX_OUTPUT) return;
    ringAdvanceRead(ring, ringReadable(ring));
}
