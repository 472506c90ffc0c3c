/*++
Module: sim/pool.h (simulated platform)
    Tagged pool memory with per-tag accounting, loud detection of wrong-tag,
    double and foreign frees, a leak check per driver image and failure
    injection. Pool pages are shared memory, so the I/O manager can map them
    into a simulated process at a second address. What a driver calls is in
    wdm/pool.h.
--*/
#pragma once

#include <wdm/pool.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Bytes of fresh pool memory and of released memory.
inline constexpr unsigned char kPoolPoisonFresh = 0xCD;
inline constexpr unsigned char kPoolPoisonFreed = 0xDF;

// A tag as it reads in memory ("Zel9" for the bytes 'Z','e','l','9').
std::string poolTagText(ULONG tag);
// The tag whose bytes in memory are the four characters given.
constexpr ULONG poolTag(const char (&text)[5])
{
    return (ULONG)(unsigned char)text[0] | ((ULONG)(unsigned char)text[1] << 8) |
           ((ULONG)(unsigned char)text[2] << 16) | ((ULONG)(unsigned char)text[3] << 24);
}

struct PoolAllocation {
    const void* address;
    SIZE_T size;
    ULONG tag;
    POOL_TYPE type;
    const void* image;  // image the allocation is charged to (nullptr: none known)
    uint64_t sequence;  // 1-based allocation number since the machine started
};

struct PoolTagStats {
    ULONG tag;
    uint64_t allocations;  // successful allocations ever
    uint64_t frees;
    uint64_t outstanding;  // allocations - frees
    uint64_t outstandingBytes;
};

std::vector<PoolAllocation> poolOutstanding();
std::vector<PoolAllocation> poolOutstandingForImage(const void* image);
std::vector<PoolTagStats> poolTagStats();
PoolTagStats poolTagStats(ULONG tag);

// The image (shared object or executable) that contains an address: the
// value allocations are charged to. nullptr if the address is in none.
const void* imageOf(const void* address);
std::string imageName(const void* image);

// Allocations are charged to the image of the code that calls the pool; when
// that is the machine itself (an I/O manager routine allocating for a driver),
// to the current image that the I/O manager sets around calls into a driver.
class ScopedCurrentImage {
public:
    explicit ScopedCurrentImage(const void* image);
    ~ScopedCurrentImage();
    ScopedCurrentImage(const ScopedCurrentImage&) = delete;
    ScopedCurrentImage& operator=(const ScopedCurrentImage&) = delete;

private:
    const void* m_previous;
};

// Checks that an image about to be unloaded holds no pool memory. Each leak
// is a bug check naming the image, the tags and the counts; returns the
// number of leaked allocations.
size_t poolCheckImageUnload(const void* image);

// Failure injection. The n-th allocation from now (1 = the next one) fails.
void poolFailNthAllocation(uint64_t n);
// Every allocation with this tag fails until cleared.
void poolFailTag(ULONG tag, bool fail);
void poolClearFailures();

// For the I/O manager's user mappings: the shared-memory file behind a pool
// address and the offset of the address's page in it. False for an address
// that is not inside a live pool allocation.
bool poolBacking(const void* address, int* fd, uint64_t* pageOffset);

// Whether any byte of the range lies in the pool's address range, allocated
// or not: kernel space, never a user address.
bool poolRangeOverlaps(const void* address, SIZE_T length);

// Whether an allocation of this type and tag would be granted now: the
// pool's IRQL checks and injected failures (counted as an allocation), for
// records the I/O manager keeps in its packets instead of the pool.
bool poolWouldAllocate(POOL_TYPE type, ULONG tag);

}  // namespace sim
