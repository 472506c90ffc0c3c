/*++
Module: pool.cpp (simulated platform, kernel)
    Tagged pool over one shared-memory arena, whole pages per allocation, so
    any block can be mapped into a simulated process at a second address.
    Accounting per tag and per image, loud misuse detection, failure injection.

Blocks start on a page boundary and are handed out first-fit. A freed range
waits in a quarantine (the last kQuarantinePages freed pages) before it can be
handed out again, so a stale pointer meets poison (or, under AddressSanitizer,
a poisoned range) instead of a new owner's data, while the resident memory
stays bounded by the live blocks plus the quarantine.
--*/
#include "internal.h"

#include <sim/pool.h>

#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

// g++ announces AddressSanitizer with a macro, clang only through __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(__SANITIZE_ADDRESS__)
#define __SANITIZE_ADDRESS__ 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POOL_POISON(p, n) ((void)(p), (void)(n))
#define POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace sim {

namespace {

constexpr uint64_t kArenaPages = 1u << 18;  // 1 GiB of address space, sparse
// 4 MiB: a stale pointer meets poison for the next thousand page frees,
// while the pages that cycle through stay in the processor's caches (a
// larger quarantine makes every allocation touch a cold page).
constexpr uint64_t kQuarantinePages = 1024;

struct Block {
    SIZE_T size;
    uint64_t pages;
    ULONG tag;
    POOL_TYPE type;
    const void* image;
    uint64_t sequence;
};

struct Pool {
    std::mutex lock;
    int fd = -1;
    unsigned char* base = nullptr;
    std::map<uint64_t, uint64_t> freeRuns;  // first page -> page count, coalesced
    std::deque<std::pair<uint64_t, uint64_t>> quarantine;  // freed runs, oldest first
    uint64_t quarantinePages = 0;
    std::map<uintptr_t, Block> blocks;      // live blocks by address
    std::unordered_map<uintptr_t, ULONG> freed;  // released blocks still in the quarantine: tag
    std::map<ULONG, PoolTagStats> stats;
    // One node of each record kept back from its last erase, so the steady
    // allocate/free cycle of a running stream does not go to the heap.
    std::map<uintptr_t, Block>::node_type spareBlock;
    std::unordered_map<uintptr_t, ULONG>::node_type spareFreed;
    std::map<uint64_t, uint64_t>::node_type spareRun;
    uint64_t sequence = 0;
    uint64_t failCountdown = 0;  // 0: off
    std::set<ULONG> failTags;
};

Pool& pool()
{
    static Pool* p = [] {
        auto* created = new Pool;
        created->fd = memfd_create("kolvivu-pool", MFD_CLOEXEC);
        if (created->fd < 0 || ftruncate(created->fd, (off_t)(kArenaPages * PAGE_SIZE)) != 0) {
            std::perror("pool arena");
            std::abort();
        }
        void* base = mmap(nullptr, kArenaPages * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE,
                          created->fd, 0);
        if (base == MAP_FAILED) {
            std::perror("pool arena mmap");
            std::abort();
        }
        created->base = static_cast<unsigned char*>(base);
        created->freeRuns[0] = kArenaPages;
        return created;
    }();
    return *p;
}

template <typename Map>
void putLocked(Map& map, typename Map::node_type& spare, typename Map::key_type key, typename Map::mapped_type value)
{
    if (spare.empty()) {
        map[key] = value;
        return;
    }
    spare.key() = key;
    spare.mapped() = value;
    auto placed = map.insert(std::move(spare));
    if (!placed.inserted) {
        placed.position->second = value;
        spare = std::move(placed.node);
    }
}

template <typename Map, typename Iterator>
void dropLocked(Map& map, typename Map::node_type& spare, Iterator it)
{
    auto node = map.extract(it);
    if (spare.empty()) spare = std::move(node);
}

// Where the machine's own library lies: its load base and its loaded
// segments. It cannot be unloaded while its code runs, so an address in it
// needs no lookup and no check for unloads.
struct SimSegments {
    const void* base = nullptr;
    uintptr_t start[16] = {}, end[16] = {};
    int count = 0;
};

const SimSegments& simSegments()
{
    static const SimSegments segments = [] {
        SimSegments s;
        const auto* self = reinterpret_cast<const void*>(&ExAllocatePoolWithTag);
        Dl_info info{};
        if (dladdr(self, &info) == 0) return s;
        s.base = info.dli_fbase;
        struct Search {
            uintptr_t self;
            SimSegments* out;
        } search{reinterpret_cast<uintptr_t>(self), &s};
        dl_iterate_phdr(
            [](dl_phdr_info* object, size_t, void* data) {
                auto* search = static_cast<Search*>(data);
                SimSegments found;
                bool mine = false;
                for (int i = 0; i < object->dlpi_phnum && found.count < 16; ++i) {
                    const ElfW(Phdr)& ph = object->dlpi_phdr[i];
                    if (ph.p_type != PT_LOAD) continue;
                    const uintptr_t start = object->dlpi_addr + ph.p_vaddr;
                    const uintptr_t end = start + ph.p_memsz;
                    found.start[found.count] = start;
                    found.end[found.count] = end;
                    ++found.count;
                    if (search->self >= start && search->self < end) mine = true;
                }
                if (!mine) return 0;
                search->out->count = found.count;
                std::copy(found.start, found.start + found.count, search->out->start);
                std::copy(found.end, found.end + found.count, search->out->end);
                return 1;
            },
            &search);
        return s;
    }();
    return segments;
}

const void* simImage()
{
    return simSegments().base;
}

bool takePagesLocked(Pool& p, uint64_t pages, uint64_t* first)
{
    auto it = p.freeRuns.begin();
    while (it != p.freeRuns.end() && it->second < pages) {
        ++it;
    }
    if (it == p.freeRuns.end()) {
        return false;
    }
    *first = it->first;
    uint64_t rest = it->second - pages;
    dropLocked(p.freeRuns, p.spareRun, it);
    if (rest != 0) {
        putLocked(p.freeRuns, p.spareRun, *first + pages, rest);
    }
    return true;
}

void givePagesLocked(Pool& p, uint64_t first, uint64_t pages)
{
    auto next = p.freeRuns.lower_bound(first);
    if (next != p.freeRuns.end() && next->first == first + pages) {
        pages += next->second;
        auto merged = next++;
        dropLocked(p.freeRuns, p.spareRun, merged);
    }
    if (next != p.freeRuns.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == first) {
            prev->second += pages;
            return;
        }
    }
    putLocked(p.freeRuns, p.spareRun, first, pages);
}

std::string blockText(const void* address, const Block& b)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%p", address);
    return std::string("pool block ") + buf + " (" + std::to_string(b.size) + " bytes, tag '" +
           poolTagText(b.tag) + "', allocation #" + std::to_string(b.sequence) + ")";
}

std::string addressText(const void* address)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", address);
    return buf;
}

// Returns false (after a bug check) when the pointer cannot be released.
bool releaseBlock(PVOID P, bool tagged, ULONG Tag, const char* routine)
{
    if (P == nullptr) {
        bugCheck(std::string(routine) + ": NULL pointer" + (tagged ? " (tag '" + poolTagText(Tag) + "')" : ""));
        return false;
    }
    KIRQL irql = detail::self().irql;
    Pool& p = pool();
    std::unique_lock<std::mutex> lock(p.lock);
    auto key = reinterpret_cast<uintptr_t>(P);
    auto it = p.blocks.find(key);
    if (it == p.blocks.end()) {
        auto freedIt = p.freed.find(key);
        std::string message =
            freedIt != p.freed.end()
                ? std::string(routine) + ": double free of " + addressText(P) + " (tag '" +
                      poolTagText(freedIt->second) + "', already released)"
                : std::string(routine) + ": " + addressText(P) + " is not a pool block" +
                      (tagged ? " (freed with tag '" + poolTagText(Tag) + "')" : "");
        lock.unlock();
        bugCheck(message);
        return false;
    }
    Block b = it->second;
    if (tagged && b.tag != Tag) {
        lock.unlock();
        bugCheck(std::string(routine) + ": " + blockText(P, b) + " freed with the wrong tag '" + poolTagText(Tag) +
                 "'");
        return false;
    }
    if (irql > DISPATCH_LEVEL || (b.type == PagedPool && irql >= DISPATCH_LEVEL)) {
        lock.unlock();
        bugCheck(std::string(routine) + ": " + blockText(P, b) + " freed at IRQL " + std::to_string(irql));
        return false;
    }
    dropLocked(p.blocks, p.spareBlock, it);
    putLocked(p.freed, p.spareFreed, key, b.tag);
    PoolTagStats& s = p.stats[b.tag];
    s.frees += 1;
    s.outstanding -= 1;
    s.outstandingBytes -= b.size;
    uint64_t first = (uint64_t)(static_cast<unsigned char*>(P) - p.base) / PAGE_SIZE;
    std::memset(P, kPoolPoisonFreed, b.size);
    POOL_POISON(P, b.pages * PAGE_SIZE);
    p.quarantine.emplace_back(first, b.pages);
    p.quarantinePages += b.pages;
    while (p.quarantinePages > kQuarantinePages) {
        auto [oldFirst, oldPages] = p.quarantine.front();
        p.quarantine.pop_front();
        p.quarantinePages -= oldPages;
        // Out of the quarantine, the range may be handed out again: its
        // double-free record goes with it, so the records stay as many as
        // the quarantine holds (an address where no block starts again
        // would otherwise keep its record for good).
        auto stale = p.freed.find(reinterpret_cast<uintptr_t>(p.base + oldFirst * PAGE_SIZE));
        if (stale != p.freed.end()) dropLocked(p.freed, p.spareFreed, stale);
        givePagesLocked(p, oldFirst, oldPages);
    }
    return true;
}

thread_local const void* t_currentImage = nullptr;

} // namespace

std::string poolTagText(ULONG tag)
{
    std::string text;
    for (int i = 0; i < 4; ++i) {
        char c = (char)((tag >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text;
}

namespace {

// Unloads so far in the process (any dlclose that unmapped an object).
unsigned long long imageUnloads()
{
    unsigned long long subs = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t size, void* out) {
            if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
                *static_cast<unsigned long long*>(out) = info->dlpi_subs;
            }
            return 1;  // the counter is the same on every entry
        },
        &subs);
    return subs;
}

} // namespace

const void* imageOf(const void* address)
{
    // The drivers' calls come from a few return addresses, again and again:
    // what each one resolved to holds until an object is unloaded.
    // A plain array, not a map: thread-local objects with destructors go
    // away while a thread exits, yet pool calls may still come after that.
    struct Remembered {
        const void* address;
        const void* image;
    };
    constexpr size_t kSlots = 1024;
    thread_local Remembered remembered[kSlots];
    thread_local unsigned long long unloads = 0;
    if (address == nullptr) {
        return nullptr;
    }
    const SimSegments& sim = simSegments();
    for (int i = 0; i < sim.count; ++i) {
        const auto a = reinterpret_cast<uintptr_t>(address);
        if (a >= sim.start[i] && a < sim.end[i]) return sim.base;
    }
    const unsigned long long nowUnloads = imageUnloads();
    if (nowUnloads != unloads) {
        for (Remembered& r : remembered) r = Remembered{nullptr, nullptr};
        unloads = nowUnloads;
    }
    Remembered& slot = remembered[(reinterpret_cast<uintptr_t>(address) >> 2) % kSlots];
    if (slot.address == address) {
        return slot.image;
    }
    Dl_info info{};
    if (dladdr(address, &info) == 0) {
        return nullptr;  // not remembered: an object loaded later may cover it
    }
    slot = Remembered{address, info.dli_fbase};
    return info.dli_fbase;
}

std::string imageName(const void* image)
{
    Dl_info info{};
    if (image == nullptr) {
        return "(machine)";
    }
    if (dladdr(image, &info) == 0 || info.dli_fname == nullptr) {
        return addressText(image);
    }
    std::string name = info.dli_fname;
    size_t slash = name.find_last_of('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

ScopedCurrentImage::ScopedCurrentImage(const void* image) : m_previous(t_currentImage) { t_currentImage = image; }

ScopedCurrentImage::~ScopedCurrentImage() { t_currentImage = m_previous; }

std::vector<PoolAllocation> poolOutstanding()
{
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.lock);
    std::vector<PoolAllocation> out;
    for (auto& [address, b] : p.blocks) {
        out.push_back({reinterpret_cast<const void*>(address), b.size, b.tag, b.type, b.image, b.sequence});
    }
    return out;
}

std::vector<PoolAllocation> poolOutstandingForImage(const void* image)
{
    std::vector<PoolAllocation> all = poolOutstanding();
    std::vector<PoolAllocation> out;
    for (auto& a : all) {
        if (a.image == image) {
            out.push_back(a);
        }
    }
    return out;
}

std::vector<PoolTagStats> poolTagStats()
{
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.lock);
    std::vector<PoolTagStats> out;
    for (auto& [tag, s] : p.stats) {
        out.push_back(s);
    }
    return out;
}

PoolTagStats poolTagStats(ULONG tag)
{
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.lock);
    auto it = p.stats.find(tag);
    return it != p.stats.end() ? it->second : PoolTagStats{tag, 0, 0, 0, 0};
}

size_t poolCheckImageUnload(const void* image)
{
    std::vector<PoolAllocation> leaks = poolOutstandingForImage(image);
    if (leaks.empty()) {
        return 0;
    }
    std::map<ULONG, std::pair<size_t, uint64_t>> byTag;  // count, bytes
    for (auto& a : leaks) {
        byTag[a.tag].first += 1;
        byTag[a.tag].second += a.size;
    }
    std::string message = "driver image " + imageName(image) + " unloaded with " + std::to_string(leaks.size()) +
                          " pool allocation(s) outstanding:";
    for (auto& [tag, cb] : byTag) {
        message += " tag '" + poolTagText(tag) + "' x" + std::to_string(cb.first) + " (" +
                   std::to_string(cb.second) + " bytes)";
    }
    bugCheck(message);
    return leaks.size();
}

void poolFailNthAllocation(uint64_t n)
{
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.lock);
    p.failCountdown = n;
}

void poolFailTag(ULONG tag, bool fail)
{
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.lock);
    if (fail) {
        p.failTags.insert(tag);
    } else {
        p.failTags.erase(tag);
    }
}

void poolClearFailures() { detail::clearPoolFailures(); }

void detail::clearPoolFailures()
{
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.lock);
    p.failCountdown = 0;
    p.failTags.clear();
}

bool poolBacking(const void* address, int* fd, uint64_t* pageOffset)
{
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.lock);
    auto key = reinterpret_cast<uintptr_t>(address);
    auto it = p.blocks.upper_bound(key);
    if (it == p.blocks.begin()) {
        return false;
    }
    --it;
    if (key >= it->first + it->second.pages * PAGE_SIZE) {
        return false;
    }
    *fd = p.fd;
    *pageOffset = (uint64_t)((key - reinterpret_cast<uintptr_t>(p.base)) & ~(uintptr_t)(PAGE_SIZE - 1));
    return true;
}

bool poolRangeOverlaps(const void* address, SIZE_T length)
{
    if (length == 0) {
        return false;
    }
    auto base = reinterpret_cast<uintptr_t>(pool().base);
    auto start = reinterpret_cast<uintptr_t>(address);
    uintptr_t last = start + (length - 1);
    if (last < start) {
        return true;  // wraps around: covers everything
    }
    return start < base + kArenaPages * PAGE_SIZE && last >= base;
}

// The checks every allocation passes before the pool is searched: a known
// pool type at an IRQL that may allocate it (a bug check otherwise).
static bool allocationAllowed(POOL_TYPE type, ULONG tag)
{
    KIRQL irql = detail::self().irql;
    if (type != NonPagedPool && type != NonPagedPoolNx && type != PagedPool) {
        bugCheck("ExAllocatePoolWithTag: unknown pool type " + std::to_string((int)type) + " (tag '" +
                 poolTagText(tag) + "')");
        return false;
    }
    if (irql > DISPATCH_LEVEL || (type == PagedPool && irql >= DISPATCH_LEVEL)) {
        bugCheck(std::string("ExAllocatePoolWithTag: ") + (type == PagedPool ? "paged" : "nonpaged") +
                 " pool (tag '" + poolTagText(tag) + "') at IRQL " + std::to_string(irql));
        return false;
    }
    return true;
}

// Lock held: does an injected failure take this allocation? Counts it
// towards poolFailNthAllocation.
static bool injectedFailureLocked(Pool& p, ULONG tag)
{
    if (p.failCountdown != 0 && --p.failCountdown == 0) {
        return true;
    }
    return p.failTags.count(tag) != 0;
}

bool poolWouldAllocate(POOL_TYPE type, ULONG tag)
{
    if (!allocationAllowed(type, tag)) {
        return false;
    }
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.lock);
    return !injectedFailureLocked(p, tag);
}

// Charged image: the caller's, or for the machine's own routines the current
// image the I/O manager set. Kept out of line so the return address is the
// caller of the pool routine.
static const void* chargedImage(const void* returnAddress)
{
    const void* image = imageOf(returnAddress);
    if (image == simImage()) {
        image = t_currentImage;
    }
    return image;
}

} // namespace sim

using namespace sim;

extern "C" {

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    const void* image = chargedImage(__builtin_return_address(0));
    if (!allocationAllowed(PoolType, Tag)) {
        return nullptr;
    }
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.lock);
    if (injectedFailureLocked(p, Tag)) {
        return nullptr;
    }
    uint64_t pages = NumberOfBytes == 0 ? 1 : (NumberOfBytes + PAGE_SIZE - 1) / PAGE_SIZE;
    uint64_t first = 0;
    if (NumberOfBytes > kArenaPages * PAGE_SIZE || !takePagesLocked(p, pages, &first)) {
        return nullptr;
    }
    unsigned char* block = p.base + first * PAGE_SIZE;
    auto key = reinterpret_cast<uintptr_t>(block);
    if (auto stale = p.freed.find(key); stale != p.freed.end()) dropLocked(p.freed, p.spareFreed, stale);
    Block b{NumberOfBytes, pages, Tag, PoolType, image, ++p.sequence};
    putLocked(p.blocks, p.spareBlock, key, b);
    PoolTagStats& s = p.stats[Tag];
    s.tag = Tag;
    s.allocations += 1;
    s.outstanding += 1;
    s.outstandingBytes += NumberOfBytes;
    POOL_UNPOISON(block, NumberOfBytes);
    // The slack behind the block up to its page end: an overrun is reported.
    POOL_POISON(block + NumberOfBytes, pages * PAGE_SIZE - NumberOfBytes);
    std::memset(block, kPoolPoisonFresh, NumberOfBytes);
    return block;
}

void ExFreePoolWithTag(PVOID P, ULONG Tag) { releaseBlock(P, true, Tag, "ExFreePoolWithTag"); }

void ExFreePool(PVOID P) { releaseBlock(P, false, 0, "ExFreePool"); }

} // extern "C"
