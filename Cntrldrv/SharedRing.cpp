/*++
Module: SharedRing.cpp
    Ring operations for both addressings and for the control driver's views of
    rings in user-writable memory. Allocation-free and constant-time apart from
    the copies; safe at dispatch level.
--*/
#include "SharedRing.h"

#include <atomic>
#include <cstring>

namespace {

// The indices are naturally aligned 32-bit words shared with the other side;
// every access goes through an atomic reference so that each load and store is
// indivisible and ordered as the protocol needs (the loads are the header's).
using ringdetail::loadAcquire;
using ringdetail::loadRelaxed;
// Release store: a reader that loads this index with acquire also sees every element written
// before it.
inline void storeRelease(uint32_t& v, uint32_t x) { std::atomic_ref<uint32_t>(v).store(x, std::memory_order_release); }

// Zero is rejected by its own test, since 0 & (0 - 1) is also 0; for example 256 & 255 is 0, so
// 256 passes.
constexpr bool isPowerOfTwo(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

// Index arithmetic shared by both header kinds: they agree on the first
// five words.
template <class H>
uint32_t readableOf(const H* r)
{
    // Our own index is read relaxed, the other side's with acquire.
    uint32_t w = loadAcquire(r->writeIndex);
    uint32_t rd = loadAcquire(r->readIndex);
    // Both indices run modulo 2N, so the difference masked by bigMask is the fill level even
    // across the wrap. With N = 8 (bigMask 15), write 3 and read 13 give (3 - 13) & 15 = 6; write
    // 5 and read 13 give 8, a full ring.
    return (w - rd) & r->bigMask;
}

template <class H>
uint32_t writableOf(const H* r)
{
    // A full ring (readable == size) gives 0 and an empty one gives size.
    return r->size - readableOf(r);
}

template <class H>
void advance(uint32_t& index, const H* r, uint32_t n)
{
    // Only the caller's own index is touched: it is loaded relaxed, moved by n and wrapped into
    // 0..2N-1 (14 + 3 with bigMask 15 gives 1). It is then published with release. n is not
    // checked against the fill level.
    storeRelease(index, (loadRelaxed(index) + n) & r->bigMask);
}

// Splits a request into at most two regions (the header's, shared with the
// inline reads there).
using ringdetail::splitRegions;

inline uint8_t* offsetData(const SharedRingOffset* r)
{
    // The data address is recomputed from the header's dataOffset on every call. The const_cast
    // lets the const read-side paths reach the data.
    return reinterpret_cast<uint8_t*>(const_cast<SharedRingOffset*>(r)) + r->dataOffset;
}

// Copies out of / into two regions.
inline void gather(void* dst, void* first, uint32_t firstCount, void* second, uint32_t secondCount,
                   uint32_t elementBytes)
{
    size_t a = static_cast<size_t>(firstCount) * elementBytes;
    // A firstCount of 0 copies nothing. The second region's bytes follow directly after the first
    // region's in dst.
    std::memcpy(dst, first, a);
    if (secondCount > 0) {
        std::memcpy(static_cast<uint8_t*>(dst) + a, second, static_cast<size_t>(secondCount) * elementBytes);
    }
}
inline void scatter(const void* src, void* first, uint32_t firstCount, void* second, uint32_t secondCount,
                    uint32_t elementBytes)
{
    size_t a = static_cast<size_t>(firstCount) * elementBytes;
    // Mirror of gather: the second region takes the source bytes that follow the first region's
    // share.
    std::memcpy(first, src, a);
    if (secondCount > 0) {
        std::memcpy(second, static_cast<const uint8_t*>(src) + a, static_cast<size_t>(secondCount) * elementBytes);
    }
}

// A view reads each shared index once, masks it with its own mask and cuts
// the fill level to N.
using ringdetail::ViewIndices;
using ringdetail::viewIndices;

}  // namespace

RingView ringMakeView(SharedRingOffset* header, uint32_t size, uint32_t elementBytes, uint32_t dataOffset)
{
    RingView v{};
    v.header = header;
    v.size = size;
    // The masks come from the caller's size, not from the header. That way later index masking
    // cannot be widened by what the shared header holds.
    v.bigMask = 2 * size - 1;
    v.smallMask = size - 1;
    v.elementBytes = elementBytes;
    v.data = reinterpret_cast<uint8_t*>(header) + dataOffset;
    // Holds the mixer's per-pass count; it starts at 0 and is only carried here.
    v.pendingRead = 0;
    return v;
}

// --- creation ---------------------------------------------------------------

int ringInit(SharedRing* ring, uint32_t elementBytes, uint32_t size, void* data, uint32_t channels,
             uint32_t bytesPerSample, int clear)
{
    // Returns -1 for a null ring or a size that is 0 or not a power of two; nothing is written
    // then.
    if (ring == nullptr || !isPowerOfTwo(size)) return -1;
    ring->size = size;
    ring->writeIndex = 0;
    ring->readIndex = 0;
    ring->bigMask = 2 * size - 1;
    ring->smallMask = size - 1;
    ring->elementBytes = elementBytes;
    ring->data = static_cast<uint8_t*>(data);
    ring->channels = channels;
    ring->counters[0] = ring->counters[1] = ring->counters[2] = 0;
    ring->bytesPerSample = bytesPerSample;
    ring->dataEnd = ring->data + static_cast<size_t>(size) * elementBytes;
    ring->reserved[0] = ring->reserved[1] = ring->reserved[2] = 0;
    // The data is zeroed only when clear is nonzero and data is present; indices start at 0 either
    // way.
    if (clear && data != nullptr) std::memset(data, 0, static_cast<size_t>(size) * elementBytes);
    // ready is stored last, with release. A side that loads it with acquire sees every header
    // field written above.
    storeRelease(ring->ready, 1);
    return 0;
}

int ringInitOffset(uint32_t dataOffset, SharedRingOffset* ring, uint32_t elementBytes, uint32_t size)
{
    if (ring == nullptr || !isPowerOfTwo(size)) return -1;
    ring->size = size;
    ring->writeIndex = 0;
    ring->readIndex = 0;
    ring->bigMask = 2 * size - 1;
    ring->smallMask = size - 1;
    ring->elementBytes = elementBytes;
    ring->dataOffset = dataOffset;
    ring->lastCount = 0;
    // Records element 0 as seen in this address space, widened to 64 bits so the header keeps one
    // layout in both word sizes.
    ring->creatorData = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ring) + dataOffset);
    // The data is always zeroed here, so dataOffset + size * elementBytes bytes past the header
    // must be writable.
    std::memset(offsetData(ring), 0, static_cast<size_t>(size) * elementBytes);
    return 0;
}

// --- contents ---------------------------------------------------------------

void ringFlush(SharedRing* ring)
{
    if (ring == nullptr) return;
    storeRelease(ring->writeIndex, 0);
    storeRelease(ring->readIndex, 0);
    // Unlike ringReset, flush also sets ready back to 1; both leave the data bytes as they are.
    storeRelease(ring->ready, 1);
}

void ringReset(SharedRing* ring)
{
    if (ring == nullptr) return;
    storeRelease(ring->writeIndex, 0);
    storeRelease(ring->readIndex, 0);
}

void ringReset(SharedRingOffset* ring)
{
    if (ring == nullptr) return;
    storeRelease(ring->writeIndex, 0);
    storeRelease(ring->readIndex, 0);
}

void ringZero(SharedRing* ring)
{
    if (ring == nullptr || ring->data == nullptr) return;
    // Clears only the data; the indices are untouched. A ring without data is skipped.
    std::memset(ring->data, 0, static_cast<size_t>(ring->size) * ring->elementBytes);
}

void ringZeroOffset(SharedRingOffset* ring)
{
    if (ring == nullptr) return;
    std::memset(offsetData(ring), 0, static_cast<size_t>(ring->size) * ring->elementBytes);
}

// --- fill levels --------------------------------------------------------------

uint32_t ringReadable(const SharedRingOffset* ring) { return readableOf(ring); }
int32_t ringReadableOffset(const SharedRingOffset* ring)
{
    // Null gives -1, so callers can tell an absent ring from an empty one; the other fill-level
    // calls take no null.
    return ring == nullptr ? -1 : static_cast<int32_t>(readableOf(ring));
}
uint32_t ringWritable(const SharedRingOffset* ring) { return writableOf(ring); }

// --- regions ------------------------------------------------------------------

namespace {

inline uint8_t* dataOf(const SharedRing* r) { return r->data; }
inline uint8_t* dataOf(const SharedRingOffset* r) { return offsetData(r); }

template <class H>
uint32_t readRegionsOf(const H* r, uint32_t n, void** first, uint32_t* firstCount, void** second, uint32_t* secondCount)
{
    uint32_t available = readableOf(r);
    // The split starts at the read index loaded here. Nothing is advanced: the caller advances by
    // the count it actually consumed.
    return splitRegions(dataOf(r), r->size, r->smallMask, r->elementBytes, loadRelaxed(r->readIndex), available, n,
                        first, firstCount, second, secondCount);
}

template <class H>
uint32_t writeRegionsOf(const H* r, uint32_t n, void** first, uint32_t* firstCount, void** second,
                        uint32_t* secondCount)
{
    uint32_t available = writableOf(r);
    return splitRegions(dataOf(r), r->size, r->smallMask, r->elementBytes, loadRelaxed(r->writeIndex), available, n,
                        first, firstCount, second, secondCount);
}

// Copying read and write. Each side loads the other's index once (acquire)
// and its own once, copies, and publishes its own index (release).
template <class H>
uint32_t copyOut(H* r, void* destination, uint32_t n)
{
    uint32_t w = loadAcquire(r->writeIndex);
    uint32_t rd = loadRelaxed(r->readIndex);
    uint32_t readable = (w - rd) & r->bigMask;
    void *a, *b;
    uint32_t ca, cb;
    // Both indices are loaded once, so the fill level and the split start agree. With N = 8, rd 6,
    // w 10 and n 5, count is 4: two elements at slot 6, then two at slot 0. readIndex becomes 10.
    uint32_t count = splitRegions(dataOf(r), r->size, r->smallMask, r->elementBytes, rd, readable, n, &a, &ca, &b, &cb);
    gather(destination, a, ca, b, cb, r->elementBytes);
    // Published after the copy, so the writer cannot reuse these slots before their bytes have
    // been taken. An empty ring gives count 0 and stores the same index back.
    storeRelease(r->readIndex, (rd + count) & r->bigMask);
    return count;
}

template <class H>
uint32_t copyIn(H* r, const void* source, uint32_t n)
{
    uint32_t wr = loadRelaxed(r->writeIndex);
    uint32_t rd = loadAcquire(r->readIndex);
    // Free space is size minus the fill level, so count never exceeds the room the reader has
    // left.
    uint32_t writable = r->size - ((wr - rd) & r->bigMask);
    void *a, *b;
    uint32_t ca, cb;
    uint32_t count = splitRegions(dataOf(r), r->size, r->smallMask, r->elementBytes, wr, writable, n, &a, &ca, &b, &cb);
    scatter(source, a, ca, b, cb, r->elementBytes);
    // The release store after scatter makes the new elements visible before the reader can see the
    // larger writeIndex.
    storeRelease(r->writeIndex, (wr + count) & r->bigMask);
    return count;
}

}  // namespace

uint32_t ringReadRegionsOffset(const SharedRingOffset* ring, uint32_t n, void** first, uint32_t* firstCount,
                               void** second, uint32_t* secondCount)
{
    return readRegionsOf(ring, n, first, firstCount, second, secondCount);
}

uint32_t ringWriteRegionsOffset(const SharedRingOffset* ring, uint32_t n, void** first, uint32_t* firstCount,
                                void** second, uint32_t* secondCount)
{
    return writeRegionsOf(ring, n, first, firstCount, second, secondCount);
}

// --- advancing -----------------------------------------------------------------

void ringAdvanceRead(SharedRingOffset* ring, uint32_t n) { advance(ring->readIndex, ring, n); }
void ringAdvanceWrite(SharedRingOffset* ring, uint32_t n) { advance(ring->writeIndex, ring, n); }

// --- copying -------------------------------------------------------------------

uint32_t ringRead(SharedRing* ring, void* destination, uint32_t n) { return copyOut(ring, destination, n); }
uint32_t ringWrite(SharedRing* ring, const void* source, uint32_t n) { return copyIn(ring, source, n); }
uint32_t ringReadOffset(SharedRingOffset* ring, void* destination, uint32_t n) { return copyOut(ring, destination, n); }
uint32_t ringWriteOffset(SharedRingOffset* ring, const void* source, uint32_t n) { return copyIn(ring, source, n); }

// --- kernel access through a view ---------------------------------------------

uint32_t ringReadableOffset(const RingView* view) { return viewIndices(view).readable; }

// The readable count is already cut to N, so the result stays within 0..N.
uint32_t ringWritableOffset(const RingView* view) { return view->size - viewIndices(view).readable; }

uint32_t ringWriteRegionsOffset(const RingView* view, uint32_t n, void** first, uint32_t* firstCount, void** second,
                                uint32_t* secondCount)
{
    ViewIndices x = viewIndices(view);
    // The split uses the view's size, smallMask and data, so the regions stay inside the view's
    // data area whatever index the header holds.
    return splitRegions(view->data, view->size, view->smallMask, view->elementBytes, x.write, view->size - x.readable,
                        n, first, firstCount, second, secondCount);
}

void ringAdvanceWrite(const RingView* view, uint32_t n)
{
    // The loaded index is masked before n is added, so a damaged header value still yields a
    // result in 0..2N-1.
    uint32_t w = loadRelaxed(view->header->writeIndex) & view->bigMask;
    storeRelease(view->header->writeIndex, (w + n) & view->bigMask);
}

void ringReset(const RingView* view)
{
    storeRelease(view->header->writeIndex, 0);
    // Both shared indices are written, the reader's included, emptying the ring from the view
    // side.
    storeRelease(view->header->readIndex, 0);
}

void ringZeroOffset(const RingView* view)
{
    // Size and data come from the view, not from the header.
    std::memset(view->data, 0, static_cast<size_t>(view->size) * view->elementBytes);
}

// Taking this once and passing it to ringReadableBefore bounds a pass to what had been written at
// that moment, even if the writer moves on.
uint32_t ringWritePosition(const RingView* view) { return loadAcquire(view->header->writeIndex) & view->bigMask; }

uint32_t ringReadableBefore(const RingView* view, uint32_t writePosition)
{
    const uint32_t read = loadAcquire(view->header->readIndex) & view->bigMask;
    // With N = 8, writePosition 3 and read 12 give (3 - 12) & 15 = 7; anything above N is cut to
    // N.
    const uint32_t readable = (writePosition - read) & view->bigMask;
    return readable > view->size ? view->size : readable;
}
