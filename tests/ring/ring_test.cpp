// SharedRing: index arithmetic, regions, both addressings, and the control
// driver's masked view of a ring whose header the other side may scribble on.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "SharedRing.h"

namespace {

// Pointer-addressed ring of n 4-byte elements over a vector poisoned with 0xDEADBEEF. The final
// argument 1 is the one OneElementRingAndHeaderFields shows zero-filling the data, so the poison
// is gone after construction.
struct PtrRing {
    SharedRing hdr{};
    std::vector<uint32_t> data;
    // EXPECT rather than ASSERT: a failed init is reported, but the fixture is still built and the
    // test goes on.
    explicit PtrRing(uint32_t n) : data(n, 0xDEADBEEF) { EXPECT_EQ(ringInit(&hdr, 4, n, data.data(), 1, 4, 1), 0); }
};

// An offset-addressed ring laid out as the ASIO driver lays its channel rings.
struct OffRing {
    // Header and data share one buffer, filled with 0xCC so that anything ringInitOffset leaves
    // unwritten stays visible.
    std::vector<uint8_t> mem;
    SharedRingOffset* hdr;
    explicit OffRing(uint32_t n) : mem(RING_OFFSET_HEADER_BYTES + n * 4, 0xCC)
    {
        hdr = reinterpret_cast<SharedRingOffset*>(mem.data());
        // The first argument is the data's offset from the header; OneElementRingAndHeaderFields
        // checks that it is stored as dataOffset 40.
        EXPECT_EQ(ringInitOffset(RING_OFFSET_HEADER_BYTES, hdr, 4, n), 0);
    }
    // Elements start straight after the header, at the same offset that was passed to
    // ringInitOffset.
    uint32_t* data() { return reinterpret_cast<uint32_t*>(mem.data() + RING_OFFSET_HEADER_BYTES); }
};

}  // namespace

// Zero counts as not a power of two. On refusal, neither init writes a byte; the 0x5A poison is
// compared over the whole header and the whole buffer.
TEST(RingInit, RefusesSizesThatAreNotPowersOfTwo)
{
    for (uint32_t n : {0u, 3u, 6000u}) {
        SharedRing r;
        std::memset(&r, 0x5A, sizeof r);
        SharedRing before = r;
        uint32_t buf[8];
        EXPECT_EQ(ringInit(&r, 4, n, buf, 1, 4, 1), -1) << n;
        EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0) << n;

        // The whole 64-byte buffer is checked, the data area past the 40-byte header included, so
        // even a partial write would fail the test.
        alignas(8) uint8_t mem[64];
        std::memset(mem, 0x5A, sizeof mem);
        EXPECT_EQ(ringInitOffset(40, reinterpret_cast<SharedRingOffset*>(mem), 4, n), -1) << n;
        for (uint8_t b : mem) ASSERT_EQ(b, 0x5A);
    }
}

// The masks follow from N: bigMask is 2N-1 and smallMask is N-1, so N = 1 gives 1 and 0, and N = 8
// gives 15 and 7. dataEnd is data plus N times the element size.
TEST(RingInit, OneElementRingAndHeaderFields)
{
    uint32_t one = 7;
    SharedRing r;
    std::memset(&r, 0xFF, sizeof r);
    ASSERT_EQ(ringInit(&r, 4, 1, &one, 2, 3, 1), 0);
    EXPECT_EQ(r.bigMask, 1u);
    EXPECT_EQ(r.smallMask, 0u);
    EXPECT_EQ(r.ready, 1u);
    EXPECT_EQ(r.dataEnd, reinterpret_cast<uint8_t*>(&one) + 4);
    EXPECT_EQ(r.channels, 2u);
    EXPECT_EQ(r.bytesPerSample, 3u);
    EXPECT_EQ(r.counters[0] | r.counters[1] | r.counters[2], 0u);
    EXPECT_EQ(one, 0u) << "clear zero-fills the data";

    // The offset ring records its data offset, and in creatorData the creator's own address of the
    // data. The 0xCC fill is replaced by zeros.
    OffRing o(8);
    EXPECT_EQ(o.hdr->dataOffset, 40u);
    EXPECT_EQ(o.hdr->lastCount, 0u);
    EXPECT_EQ(o.hdr->creatorData, reinterpret_cast<uintptr_t>(o.mem.data()) + 40);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(o.data()[i], 0u);
}

// Write and read are both cut to what fits. The read request of 100 returns 8, and a full ring
// accepts 0.
TEST(Ring, FillLevelsFromEmptyToFull)
{
    PtrRing r(8);
    EXPECT_EQ(ringReadable(&r.hdr), 0u);
    EXPECT_EQ(ringWritable(&r.hdr), 8u);
    std::vector<uint32_t> src(8);
    std::iota(src.begin(), src.end(), 1);
    EXPECT_EQ(ringWrite(&r.hdr, src.data(), 8), 8u);
    // Full and empty stay distinguishable because indices run over 0..2N-1: write 8, read 0 gives
    // readable 8, not 0.
    EXPECT_EQ(ringReadable(&r.hdr), 8u);
    EXPECT_EQ(ringWritable(&r.hdr), 0u);
    EXPECT_EQ(ringWrite(&r.hdr, src.data(), 1), 0u) << "a full ring takes nothing";
    std::vector<uint32_t> dst(8);
    EXPECT_EQ(ringRead(&r.hdr, dst.data(), 100), 8u);
    EXPECT_EQ(dst, src);
    EXPECT_EQ(ringRead(&r.hdr, dst.data(), 1), 0u);
}

// Index 15 plus 1 wraps through bigMask to 0, and readable is (0 - 15) & 15 = 1. In the second
// case, (2 - 14) & 15 = 4, and writable is 8 - 4 = 4.
TEST(Ring, IndicesWrapAtTwiceTheSize)
{
    PtrRing r(8);
    r.hdr.writeIndex = 15;
    r.hdr.readIndex = 15;
    ringAdvanceWrite(&r.hdr, 1);
    EXPECT_EQ(r.hdr.writeIndex, 0u);
    EXPECT_EQ(ringReadable(&r.hdr), 1u);

    r.hdr.writeIndex = 2;
    r.hdr.readIndex = 14;
    EXPECT_EQ(ringReadable(&r.hdr), 4u);
    EXPECT_EQ(ringWritable(&r.hdr), 4u);
}

// The first slot is readIndex & smallMask. For example, read 14 and write 2 give readable (2 - 14)
// & 15 = 4 from slot 6: 2 elements up to the end, then 2 from the start. A zero request still
// reports slot 5 with both counts 0.
TEST(Ring, Regions)
{
    struct Case {
        const char* name;
        uint32_t read, write, request;
        uint32_t count, firstSlot, firstCount, secondCount;
    };
    // N = 8.
    const Case cases[] = {
        {"crosses the end", 6, 12, 6, 6, 6, 2, 4},        {"ends exactly at the end", 6, 8, 5, 2, 6, 2, 0},
        {"cut to what is readable", 1, 3, 5, 2, 1, 2, 0}, {"zero elements", 5, 9, 0, 0, 5, 0, 0},
        {"across the 2N wrap", 14, 2, 8, 4, 6, 2, 2},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh ring, so the indices can be set directly without any writes.
        PtrRing r(8);
        r.hdr.readIndex = c.read;
        r.hdr.writeIndex = c.write;
        void *a, *b;
        uint32_t ca, cb;
        EXPECT_EQ(ringReadRegions(&r.hdr, c.request, &a, &ca, &b, &cb), c.count) << c.name;
        EXPECT_EQ(a, r.data.data() + c.firstSlot) << c.name;
        EXPECT_EQ(ca, c.firstCount) << c.name;
        EXPECT_EQ(cb, c.secondCount) << c.name;
        EXPECT_EQ(ca + cb, c.count) << c.name;
        // The second pointer is the data start only when the second piece is non-empty; otherwise
        // it is null.
        EXPECT_EQ(b, cb ? static_cast<void*>(r.data.data()) : nullptr) << c.name;
        // Regions only describe the data; the caller must advance the read index itself after
        // copying.
        EXPECT_EQ(r.hdr.readIndex, c.read) << "regions advance nothing: " << c.name;
    }
}

// Here writable is 8 - (7 - 5) = 6, so the request of 10 is cut to 6. Slot 7 leaves room for 1
// element before the end, and 5 more follow at the start.
TEST(Ring, WriteRegionsMirrorReadRegions)
{
    OffRing o(8);
    o.hdr->writeIndex = 7;
    o.hdr->readIndex = 5;  // 2 readable, 6 writable from slot 7
    void *a, *b;
    uint32_t ca, cb;
    EXPECT_EQ(ringWriteRegionsOffset(o.hdr, 10, &a, &ca, &b, &cb), 6u);
    EXPECT_EQ(a, o.data() + 7);
    EXPECT_EQ(ca, 1u);
    EXPECT_EQ(b, o.data());
    EXPECT_EQ(cb, 5u);
}

TEST(Ring, CopyingAcrossTheEndKeepsOrderInBothAddressings)
{
    PtrRing p(8);
    OffRing o(8);
    uint32_t src[5] = {1, 2, 3, 4, 5}, dst[5] = {};
    // Blocks of 5 through 8 slots split at a different place in most rounds, and the indices pass
    // the 2N wrap at 16 twice.
    for (int round = 0; round < 7; ++round) {  // 35 elements through 8 slots
        ASSERT_EQ(ringWrite(&p.hdr, src, 5), 5u);
        ASSERT_EQ(ringRead(&p.hdr, dst, 5), 5u);
        ASSERT_EQ(std::memcmp(src, dst, sizeof src), 0) << round;
        ASSERT_EQ(ringWriteOffset(o.hdr, src, 5), 5u);
        ASSERT_EQ(ringReadOffset(o.hdr, dst, 5), 5u);
        ASSERT_EQ(std::memcmp(src, dst, sizeof src), 0) << round;
        for (auto& v : src) v += 5;
    }
}

TEST(Ring, AbsentRingsAndResetFlushZero)
{
    // Every helper accepts null. The signed ringReadableOffset returns -1 for an absent ring.
    EXPECT_EQ(ringReadableOffset(static_cast<const SharedRingOffset*>(nullptr)), -1);
    ringFlush(nullptr);
    ringReset(static_cast<SharedRing*>(nullptr));
    ringReset(static_cast<SharedRingOffset*>(nullptr));
    ringZero(nullptr);
    ringZeroOffset(static_cast<SharedRingOffset*>(nullptr));

    PtrRing r(4);
    uint32_t src[3] = {9, 8, 7};
    ringWrite(&r.hdr, src, 3);
    // ready is cleared so the next checks can tell that reset leaves it alone while flush sets it
    // back to 1.
    r.hdr.ready = 0;
    ringReset(&r.hdr);
    EXPECT_EQ(r.hdr.writeIndex + r.hdr.readIndex, 0u);
    EXPECT_EQ(r.data[0], 9u) << "reset keeps data";
    EXPECT_EQ(r.hdr.ready, 0u) << "reset keeps ready";
    ringWrite(&r.hdr, src, 3);
    ringZero(&r.hdr);
    // Zero clears the data but leaves the indices as they were. Reset clears the indices and keeps
    // the data. Flush clears the indices and sets ready.
    EXPECT_EQ(r.hdr.writeIndex, 3u) << "zero keeps indices";
    EXPECT_EQ(r.data[0], 0u);
    ringFlush(&r.hdr);
    EXPECT_EQ(r.hdr.writeIndex, 0u);
    EXPECT_EQ(r.hdr.ready, 1u);

    OffRing o(4);
    EXPECT_EQ(ringReadableOffset(o.hdr), 0);
}

TEST(RingView, ScribbledHeaderStaysInsideTheRegisteredArea)
{
    constexpr uint32_t N = 16;
    OffRing o(N);
    // The view is built from the caller's own N, element size and header size, not from the shared
    // header, so every region it hands out is derived with masks the other side cannot change.
    RingView v = ringMakeView(o.hdr, N, 4, RING_OFFSET_HEADER_BYTES);
    uint8_t* lo = reinterpret_cast<uint8_t*>(o.data());
    uint8_t* hi = lo + N * 4;

    std::mt19937 rng(1234);
    for (int i = 0; i < 20000; ++i) {
        // The user side can write anything into every header word.
        uint32_t* words = reinterpret_cast<uint32_t*>(o.hdr);
        // 10 words cover the 40-byte header, so every index and offset field gets a random value.
        for (int w = 0; w < 10; ++w) words[w] = rng();
        // Every fourth round forces an extreme index pair whose raw difference is far beyond N;
        // readable must still stay within N.
        if (i % 4 == 0) {
            o.hdr->writeIndex = 0xFFFFFFFFu;
            o.hdr->readIndex = 0;
        }

        uint32_t readable = ringReadableOffset(&v);
        ASSERT_LE(readable, N);
        ASSERT_EQ(ringWritableOffset(&v), N - readable);

        void *a, *b;
        uint32_t ca, cb;
        // Requests of up to 3N exceed any possible fill level, so the cap to readable or writable
        // is exercised.
        uint32_t n = rng() % (3 * N);
        uint32_t count = ringReadRegionsOffset(&v, n, &a, &ca, &b, &cb);
        ASSERT_LE(count, N);
        ASSERT_EQ(ca + cb, count);
        auto* pa = static_cast<uint8_t*>(a);
        ASSERT_GE(pa, lo);
        ASSERT_LE(pa + ca * 4, hi);
        if (cb) {
            // A second piece always starts at the data start, and never past the registered area.
            ASSERT_EQ(b, lo);
            ASSERT_LE(cb * 4, N * 4);
        }
        count = ringWriteRegionsOffset(&v, n, &a, &ca, &b, &cb);
        pa = static_cast<uint8_t*>(a);
        ASSERT_GE(pa, lo);
        ASSERT_LE(pa + ca * 4, hi);
        ASSERT_LE(ca + cb, N);

        // n may exceed what is readable; the index stored back is still masked into 0..2N-1.
        ringAdvanceRead(&v, n);
        ASSERT_LE(o.hdr->readIndex, 2 * N - 1) << "stored indices are masked with the view's mask";
    }
}

TEST(RingView, MatchesTheRingOnAnIntactHeader)
{
    OffRing o(8);
    RingView v = ringMakeView(o.hdr, 8, 4, RING_OFFSET_HEADER_BYTES);
    uint32_t src[6] = {1, 2, 3, 4, 5, 6};
    ringWriteOffset(o.hdr, src, 6);
    EXPECT_EQ(ringReadableOffset(&v), 6u);
    void *a, *b;
    uint32_t ca, cb;
    ASSERT_EQ(ringReadRegionsOffset(&v, 4, &a, &ca, &b, &cb), 4u);
    EXPECT_EQ(static_cast<uint32_t*>(a)[0], 1u);
    ringAdvanceRead(&v, 4);
    // The count goes into the shared header's lastCount, where the user side can read it.
    ringStoreLastCount(&v, 4);
    EXPECT_EQ(o.hdr->lastCount, 4u);
    // The header-side reader sees the view's advance: 6 written minus 4 read leaves 2.
    EXPECT_EQ(ringReadableOffset(o.hdr), 2);
    ringReset(&v);
    // Reset and zero through the view act on the shared header and data, as the header-side check
    // below shows.
    ringZeroOffset(&v);
    EXPECT_EQ(ringReadableOffset(o.hdr), 0);
    EXPECT_EQ(o.data()[4], 0u);
}
