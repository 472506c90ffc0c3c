/*++
Module: SharedRing.h
    The one ring-buffer module of the system. A power-of-two ring of equal
    elements with two free-running indices that count modulo 2N, so a full
    and an empty ring differ without a spare element. One side writes, the
    other reads; each advances only its own index.

    Two addressings:
      pointer-addressed  the header holds the data address (kernel code of one
                         address space: audio driver stream rings, the control
                         driver's block rings);
      offset-addressed   the header holds the distance to the data, so kernel
                         and user process, seeing the ring at different
                         addresses, reach the same bytes (ASIO channel rings).

    The control driver reaches rings in user-writable memory only through a
    RingView: its own copy of size, masks, element size and data address,
    validated when the ring was registered. Every index read through a view is
    masked, every fill level is cut to N, and no address is taken from the
    shared header.

    Publication: a producer writes the elements, then stores writeIndex with
    release; a consumer loads writeIndex with acquire before reading, and stores
    readIndex with release after. The ring takes no locks.
--*/
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Pointer-addressed header. The layout follows the word size (80 bytes with
// 8-byte pointers, 68 with 4-byte ones; LayoutChecks.cpp pins both). The
// 64-bit layout's reserved word at 0x34 is the alignment gap before
// dataEnd; init does not write it.
struct SharedRing {
    uint32_t size;        // N, a power of two
    uint32_t writeIndex;  // 0 .. 2N-1
    uint32_t readIndex;   // 0 .. 2N-1
    uint32_t bigMask;     // 2N-1
    uint32_t smallMask;   // N-1
    uint32_t elementBytes;
    uint8_t* data;            // element 0
    uint32_t channels;        // creator's channel count; informational
    uint32_t counters[3];     // diagnostics; the mixer keeps pending counts here
    uint32_t bytesPerSample;  // creator's sample width; informational
    uint8_t* dataEnd;         // data + N * elementBytes
    uint32_t ready;           // 1 after init and flush
    uint32_t reserved[3];
};

// Offset-addressed header: one layout in both word sizes, 40 bytes.
struct SharedRingOffset {
    uint32_t size;
    uint32_t writeIndex;
    uint32_t readIndex;
    uint32_t bigMask;
    uint32_t smallMask;
    uint32_t elementBytes;
    uint32_t dataOffset;   // header to element 0; 40 in every ring we create
    uint32_t lastCount;    // the control driver's last region request
    uint64_t creatorData;  // element 0 in the creator's address space; informational
};

inline constexpr uint32_t RING_OFFSET_HEADER_BYTES = 40;

static_assert(sizeof(SharedRingOffset) == 40, "offset-addressed header is 40 bytes");
static_assert(offsetof(SharedRingOffset, dataOffset) == 0x18);
static_assert(offsetof(SharedRingOffset, lastCount) == 0x1C);
static_assert(offsetof(SharedRingOffset, creatorData) == 0x20);

// The control driver's record of one offset-addressed ring in user-writable
// memory. Built and validated at registration; owns nothing.
struct RingView {
    SharedRingOffset* header;  // kernel address of the shared header
    uint32_t size;             // N
    uint32_t bigMask;          // 2N-1
    uint32_t smallMask;        // N-1
    uint32_t elementBytes;
    uint8_t* data;         // kernel address of element 0
    uint32_t pendingRead;  // mixer: elements taken this pass, advanced at its end
};

// Builds a view over a validated header; the caller has checked that
// size is a power of two and the data lies inside memory it owns.
RingView ringMakeView(SharedRingOffset* header, uint32_t size, uint32_t elementBytes, uint32_t dataOffset);

// --- creation ---------------------------------------------------------------
int ringInit(SharedRing* ring, uint32_t elementBytes, uint32_t size, void* data, uint32_t channels,
             uint32_t bytesPerSample, int clear);
int ringInitOffset(uint32_t dataOffset, SharedRingOffset* ring, uint32_t elementBytes, uint32_t size);

// --- contents ---------------------------------------------------------------
void ringFlush(SharedRing* ring);
void ringReset(SharedRing* ring);
void ringReset(SharedRingOffset* ring);
void ringZero(SharedRing* ring);
void ringZeroOffset(SharedRingOffset* ring);

// --- fill levels --------------------------------------------------------------
uint32_t ringReadable(const SharedRing* ring);  // inline, below
uint32_t ringReadable(const SharedRingOffset* ring);
int32_t ringReadableOffset(const SharedRingOffset* ring);  // -1 for an absent ring
uint32_t ringWritable(const SharedRing* ring);             // inline, below
uint32_t ringWritable(const SharedRingOffset* ring);

// --- regions (nothing advanced) ---------------------------------------------
uint32_t ringReadRegions(const SharedRing* ring, uint32_t n, void** first, uint32_t* firstCount, void** second,
                         uint32_t* secondCount);  // inline, below
uint32_t ringWriteRegions(const SharedRing* ring, uint32_t n, void** first, uint32_t* firstCount, void** second,
                          uint32_t* secondCount);  // inline, below
uint32_t ringReadRegionsOffset(const SharedRingOffset* ring, uint32_t n, void** first, uint32_t* firstCount,
                               void** second, uint32_t* secondCount);
uint32_t ringWriteRegionsOffset(const SharedRingOffset* ring, uint32_t n, void** first, uint32_t* firstCount,
                                void** second, uint32_t* secondCount);

// --- advancing -----------------------------------------------------------------
void ringAdvanceRead(SharedRing* ring, uint32_t n);  // inline, below
void ringAdvanceRead(SharedRingOffset* ring, uint32_t n);
void ringAdvanceWrite(SharedRing* ring, uint32_t n);  // inline, below
void ringAdvanceWrite(SharedRingOffset* ring, uint32_t n);

// --- copying -------------------------------------------------------------------
uint32_t ringRead(SharedRing* ring, void* destination, uint32_t n);
uint32_t ringWrite(SharedRing* ring, const void* source, uint32_t n);
uint32_t ringReadOffset(SharedRingOffset* ring, void* destination, uint32_t n);
uint32_t ringWriteOffset(SharedRingOffset* ring, const void* source, uint32_t n);

// --- kernel access through a view ---------------------------------------------
// Fill levels are always within 0..N and region addresses always inside the
// view's data area, whatever the shared header holds.
uint32_t ringReadableOffset(const RingView* view);
uint32_t ringWritableOffset(const RingView* view);
uint32_t ringReadRegionsOffset(const RingView* view, uint32_t n, void** first, uint32_t* firstCount, void** second,
                               uint32_t* secondCount);  // inline, below
uint32_t ringWriteRegionsOffset(const RingView* view, uint32_t n, void** first, uint32_t* firstCount, void** second,
                                uint32_t* secondCount);
void ringAdvanceRead(const RingView* view, uint32_t n);  // inline, below
void ringAdvanceWrite(const RingView* view, uint32_t n);
void ringReset(const RingView* view);
void ringZeroOffset(const RingView* view);
void ringStoreLastCount(const RingView* view, uint32_t count);  // inline, below
// The writer's position now (0..2N-1), and what is readable up to a position
// taken so earlier (at most N).
uint32_t ringWritePosition(const RingView* view);
uint32_t ringReadableBefore(const RingView* view, uint32_t writePosition);

// --- index operations of pointer-addressed rings, inline ------------------------
// The data paths call these on every move. The other side's index is loaded
// with acquire, our own stored with release (see Publication above).
inline uint32_t ringReadable(const SharedRing* ring)
{
    auto& writeIndex = const_cast<uint32_t&>(ring->writeIndex);
    auto& readIndex = const_cast<uint32_t&>(ring->readIndex);
    const uint32_t w = std::atomic_ref<uint32_t>(writeIndex).load(std::memory_order_acquire);
    const uint32_t r = std::atomic_ref<uint32_t>(readIndex).load(std::memory_order_acquire);
    return (w - r) & ring->bigMask;
}

inline uint32_t ringWritable(const SharedRing* ring) { return ring->size - ringReadable(ring); }

inline void ringAdvanceRead(SharedRing* ring, uint32_t n)
{
    std::atomic_ref<uint32_t> index(ring->readIndex);
    index.store((index.load(std::memory_order_relaxed) + n) & ring->bigMask, std::memory_order_release);
}

inline void ringAdvanceWrite(SharedRing* ring, uint32_t n)
{
    std::atomic_ref<uint32_t> index(ring->writeIndex);
    index.store((index.load(std::memory_order_relaxed) + n) & ring->bigMask, std::memory_order_release);
}

// --- regions of the data passes, inline -----------------------------------------
// The mix takes a period of every client output channel each period and the
// capture delivery writes one into every client input ring: their region
// requests and the view bookkeeping stay in the caller's registers.
namespace ringdetail {

// Splits a request for up to n elements starting at index into at most two
// regions of a data area of size elements. Returns the element count.
inline uint32_t splitRegions(uint8_t* data, uint32_t size, uint32_t smallMask, uint32_t elementBytes, uint32_t index,
                             uint32_t available, uint32_t n, void** first, uint32_t* firstCount, void** second,
                             uint32_t* secondCount)
{
    uint32_t count = n > available ? available : n;
    uint32_t s = index & smallMask;
    *first = data + static_cast<size_t>(s) * elementBytes;
    if (s + static_cast<uint64_t>(count) > size) {
        *firstCount = size - s;
        *second = data;
        *secondCount = count - (size - s);
    } else {
        *firstCount = count;
        *second = nullptr;
        *secondCount = 0;
    }
    return count;
}

inline uint32_t loadAcquire(const uint32_t& v)
{
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(v)).load(std::memory_order_acquire);
}
inline uint32_t loadRelaxed(const uint32_t& v)
{
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(v)).load(std::memory_order_relaxed);
}

// A view reads each shared index once, masks it with its own mask and cuts
// the fill level to N.
struct ViewIndices {
    uint32_t write;
    uint32_t read;
    uint32_t readable;
};
inline ViewIndices viewIndices(const RingView* v)
{
    ViewIndices x;
    x.write = loadAcquire(v->header->writeIndex) & v->bigMask;
    x.read = loadAcquire(v->header->readIndex) & v->bigMask;
    x.readable = (x.write - x.read) & v->bigMask;
    if (x.readable > v->size) x.readable = v->size;  // only a damaged header gives this
    return x;
}

}  // namespace ringdetail

inline uint32_t ringReadRegions(const SharedRing* ring, uint32_t n, void** first, uint32_t* firstCount, void** second,
                                uint32_t* secondCount)
{
    const uint32_t available = ringReadable(ring);
    return ringdetail::splitRegions(ring->data, ring->size, ring->smallMask, ring->elementBytes,
                                    ringdetail::loadRelaxed(ring->readIndex), available, n, first, firstCount, second,
                                    secondCount);
}

inline uint32_t ringWriteRegions(const SharedRing* ring, uint32_t n, void** first, uint32_t* firstCount, void** second,
                                 uint32_t* secondCount)
{
    const uint32_t available = ringWritable(ring);
    return ringdetail::splitRegions(ring->data, ring->size, ring->smallMask, ring->elementBytes,
                                    ringdetail::loadRelaxed(ring->writeIndex), available, n, first, firstCount, second,
                                    secondCount);
}

inline uint32_t ringReadRegionsOffset(const RingView* view, uint32_t n, void** first, uint32_t* firstCount,
                                      void** second, uint32_t* secondCount)
{
    const ringdetail::ViewIndices x = ringdetail::viewIndices(view);
    return ringdetail::splitRegions(view->data, view->size, view->smallMask, view->elementBytes, x.read, x.readable, n,
                                    first, firstCount, second, secondCount);
}

inline void ringAdvanceRead(const RingView* view, uint32_t n)
{
    std::atomic_ref<uint32_t> index(view->header->readIndex);
    const uint32_t r = index.load(std::memory_order_relaxed) & view->bigMask;
    index.store((r + n) & view->bigMask, std::memory_order_release);
}

inline void ringStoreLastCount(const RingView* view, uint32_t count)
{
    std::atomic_ref<uint32_t>(view->header->lastCount).store(count, std::memory_order_relaxed);
}
