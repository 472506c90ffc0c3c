// One producer and one consumer stream a counted sequence through a ring;
// every element must arrive once, in order. Run under TSan too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "SharedRing.h"

namespace {

// The producer thread sends 0..total-1 in blocks of 97 while the calling thread consumes in blocks
// of 61. The two sizes differ, so block edges keep shifting against the ring's end. write and read
// return how many elements moved; 0 means the ring is full or empty.
template <class Write, class Read>
void streamSequence(uint64_t total, Write write, Read read)
{
    std::thread producer([&] {
        uint32_t block[97];
        uint64_t next = 0;
        while (next < total) {
            uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(97, total - next));
            for (uint32_t i = 0; i < n; ++i) block[i] = static_cast<uint32_t>(next + i);
            uint32_t done = 0;
            // Partial writes are normal; the loop retries the rest of the block, yielding while
            // the ring is full.
            while (done < n) {
                uint32_t w = write(block + done, n - done);
                if (w == 0) std::this_thread::yield();
                done += w;
            }
            next += n;
        }
    });
    uint32_t block[61];
    uint64_t expected = 0;
    bool ok = true;
    // The loop ends when all total elements have arrived, or at the first element out of sequence.
    while (expected < total && ok) {
        uint32_t got = read(block, 61);
        if (got == 0) std::this_thread::yield();
        for (uint32_t i = 0; i < got; ++i) {
            // Values are compared as 32-bit, which is exact here because total stays far below
            // 2^32.
            if (block[i] != static_cast<uint32_t>(expected + i)) {
                ADD_FAILURE() << "element " << expected + i << " arrived as " << block[i];
                ok = false;
                break;
            }
        }
        expected += got;
    }
    // The producer is joined before the count check, so a lost or duplicated element shows as
    // expected != total.
    producer.join();
    EXPECT_EQ(expected, total);
}

}  // namespace

TEST(RingThreads, PointerRingCarriesMillionsIntact)
{
    std::vector<uint32_t> data(1024);
    SharedRing r;
    // A 1024-slot ring carrying 4 million elements wraps its indices thousands of times.
    ASSERT_EQ(ringInit(&r, 4, 1024, data.data(), 1, 4, 1), 0);
    streamSequence(
        4'000'000, [&](const uint32_t* s, uint32_t n) { return ringWrite(&r, s, n); },
        [&](uint32_t* d, uint32_t n) { return ringRead(&r, d, n); });
}

TEST(RingThreads, OffsetRingThroughTheKernelViewCarriesMillionsIntact)
{
    // User side writes through the header; kernel side reads through its view.
    std::vector<uint8_t> mem(RING_OFFSET_HEADER_BYTES + 512 * 4);
    auto* h = reinterpret_cast<SharedRingOffset*>(mem.data());
    ASSERT_EQ(ringInitOffset(RING_OFFSET_HEADER_BYTES, h, 4, 512), 0);
    RingView v = ringMakeView(h, 512, 4, RING_OFFSET_HEADER_BYTES);
    streamSequence(
        2'000'000, [&](const uint32_t* s, uint32_t n) { return ringWriteOffset(h, s, n); },
        [&](uint32_t* d, uint32_t n) {
            void *a, *b;
            uint32_t ca, cb;
            // Reads go through regions: copy both pieces, then advance by count. Advancing only
            // after the copy keeps the producer from overwriting slots that have not been copied
            // yet.
            uint32_t count = ringReadRegionsOffset(&v, n, &a, &ca, &b, &cb);
            // When nothing is readable, ca is 0 and the copy moves no bytes.
            std::memcpy(d, a, ca * 4);
            if (cb) std::memcpy(d + ca, b, cb * 4);
            ringAdvanceRead(&v, count);
            return count;
        });
}
