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
#include <atomic>
#include <cstddef>
#include <vector>
#include <cstring>
#include <map>
#include <set>

// g++ announces AddressSanitizer with a macro, clang only through __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(__SANITIZE_ADDRESS__)
#define __SANITIZE_ADDRESS__ 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define POOL_POISON(p, n)   ASAN_POISON_MEMORY_REGION((p), (n))
#define POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POOL_POISON(p, n)   ((void)(p), (void)(n))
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
    uint64_t pages;  // 0: no live block starts at this page
    ULONG tag;
    POOL_TYPE type;
    const void* image;
    uint64_t sequence;
};

// Nodes the records keep back from their erases (up to this many of each),
// so the allocate/free cycles of a running machine do not go to the heap.
constexpr size_t kSpareNodes = 256;

// The freed runs waiting to be handed out again, oldest first, in a ring:
// every run has at least one page, so no more than kQuarantinePages + 1 of
// them wait at any time.
struct Quarantine {
    std::pair<uint64_t, uint64_t> runs[kQuarantinePages + 1];  // first page, page count
    size_t head = 0;
    size_t count = 0;
    uint64_t pages = 0;

    void push(uint64_t first, uint64_t n)
    {
        runs[(head + count) % (kQuarantinePages + 1)] = {first, n};
        ++count;
        pages += n;
    }
    std::pair<uint64_t, uint64_t> pop()
    {
        auto run = runs[head];
        head = (head + 1) % (kQuarantinePages + 1);
        --count;
        pages -= run.second;
        return run;
    }
};

template <typename Map>
using SpareNodes = std::vector<typename Map::node_type>;

struct Pool {
    std::mutex lock;
    int fd = -1;
    unsigned char* base = nullptr;
    std::map<uint64_t, uint64_t> freeRuns;  // first page -> page count, coalesced
    Quarantine quarantine;
    // Live blocks by their first arena page, and per arena page of a live
    // block 1 + that block's first page (0 for none): a block is found by
    // its address, and the one an address lies in, without a search.
    Block* blocks = nullptr;
    uint32_t* blockOf = nullptr;
    uint64_t blocksEnd = 0;  // no live block has ever reached past this page
    // Per arena page: a released block that starts there and is still in the
    // quarantine, as kFreedMark | its tag; 0 for none.
    uint64_t* freedTags = nullptr;
    std::map<ULONG, PoolTagStats> stats;
    SpareNodes<std::map<uint64_t, uint64_t>> spareRuns;
    uint64_t sequence = 0;
    uint64_t failCountdown = 0;  // 0: off
    std::set<ULONG> failTags;
    // Either of the two above is set: written under the lock, read without
    // it where nothing else needs the lock.
    std::atomic<bool> injecting{false};
    void noteInjectionLocked() { injecting.store(failCountdown != 0 || !failTags.empty(), std::memory_order_release); }
};

constexpr uint64_t kFreedMark = 1ull << 32;

Pool& pool()
{
    static Pool* p = [] {
        auto* created = new Pool;
        created->fd = memfd_create("kolvivu-pool", MFD_CLOEXEC);
        if (created->fd < 0 || ftruncate(created->fd, (off_t)(kArenaPages * PAGE_SIZE)) != 0) {
            std::perror("pool arena");
            std::abort();
        }
        void* base =
            mmap(nullptr, kArenaPages * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, created->fd, 0);
        if (base == MAP_FAILED) {
            std::perror("pool arena mmap");
            std::abort();
        }
        created->base = static_cast<unsigned char*>(base);
        // Pages of zeros until a block's free first writes a mark there.
        void* marks = mmap(nullptr, kArenaPages * sizeof(uint64_t), PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (marks == MAP_FAILED) {
            std::perror("pool marks mmap");
            std::abort();
        }
        created->freedTags = static_cast<uint64_t*>(marks);
        // Pages of zeros (no block) until an allocation writes there.
        void* blocks = mmap(nullptr, kArenaPages * sizeof(Block), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        void* blockOf = mmap(nullptr, kArenaPages * sizeof(uint32_t), PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (blocks == MAP_FAILED || blockOf == MAP_FAILED) {
            std::perror("pool block table mmap");
            std::abort();
        }
        created->blocks = static_cast<Block*>(blocks);
        created->blockOf = static_cast<uint32_t*>(blockOf);
        created->spareRuns.reserve(kSpareNodes);
        created->freeRuns[0] = kArenaPages;
        return created;
    }();
    return *p;
}

template <typename Map>
void putLocked(Map& map, SpareNodes<Map>& spares, typename Map::key_type key, typename Map::mapped_type value)
{
    if (spares.empty()) {
        map[key] = value;
        return;
    }
    typename Map::node_type node = std::move(spares.back());
    spares.pop_back();
    node.key() = key;
    node.mapped() = value;
    auto placed = map.insert(std::move(node));
    if (!placed.inserted) {
        placed.position->second = value;
        spares.push_back(std::move(placed.node));
    }
}

template <typename Map, typename Iterator>
void dropLocked(Map& map, SpareNodes<Map>& spares, Iterator it)
{
    auto node = map.extract(it);
    if (spares.size() < kSpareNodes) spares.push_back(std::move(node));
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

const void* simImage() { return simSegments().base; }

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
    dropLocked(p.freeRuns, p.spareRuns, it);
    if (rest != 0) {
        putLocked(p.freeRuns, p.spareRuns, *first + pages, rest);
    }
    return true;
}

void givePagesLocked(Pool& p, uint64_t first, uint64_t pages)
{
    auto next = p.freeRuns.lower_bound(first);
    if (next != p.freeRuns.end() && next->first == first + pages) {
        pages += next->second;
        auto merged = next++;
        dropLocked(p.freeRuns, p.spareRuns, merged);
    }
    if (next != p.freeRuns.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == first) {
            prev->second += pages;
            return;
        }
    }
    putLocked(p.freeRuns, p.spareRuns, first, pages);
}

std::string blockText(const void* address, const Block& b)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%p", address);
    return std::string("pool block ") + buf + " (" + std::to_string(b.size) + " bytes, tag '" + poolTagText(b.tag) +
           "', allocation #" + std::to_string(b.sequence) + ")";
}

std::string addressText(const void* address)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", address);
    return buf;
}

// Lock held: kFreedMark | tag of the released block that starts at P and is
// still in the quarantine; 0 if there is none.
uint64_t freedTagLocked(const Pool& p, const void* P)
{
    const auto* at = static_cast<const unsigned char*>(P);
    if (at < p.base || at >= p.base + kArenaPages * PAGE_SIZE || (at - p.base) % PAGE_SIZE != 0) return 0;
    return p.freedTags[(at - p.base) / PAGE_SIZE];
}

// Lock held: the live block that starts at P, or nullptr.
Block* liveBlockLocked(const Pool& p, const void* P)
{
    const auto* at = static_cast<const unsigned char*>(P);
    if (at < p.base || at >= p.base + kArenaPages * PAGE_SIZE || (at - p.base) % PAGE_SIZE != 0) return nullptr;
    Block* b = &p.blocks[(at - p.base) / PAGE_SIZE];
    return b->pages != 0 ? b : nullptr;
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
    Block* live = liveBlockLocked(p, P);
    if (live == nullptr) {
        const uint64_t freedTag = freedTagLocked(p, P);
        std::string message = freedTag != 0 ? std::string(routine) + ": double free of " + addressText(P) + " (tag '" +
                                                  poolTagText(static_cast<ULONG>(freedTag)) + "', already released)"
                                            : std::string(routine) + ": " + addressText(P) + " is not a pool block" +
                                                  (tagged ? " (freed with tag '" + poolTagText(Tag) + "')" : "");
        lock.unlock();
        bugCheck(message);
        return false;
    }
    Block b = *live;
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
    uint64_t first = (uint64_t)(static_cast<unsigned char*>(P) - p.base) / PAGE_SIZE;
    live->pages = 0;
    std::fill(p.blockOf + first, p.blockOf + first + b.pages, 0u);
    PoolTagStats& s = p.stats[b.tag];
    s.frees += 1;
    s.outstanding -= 1;
    s.outstandingBytes -= b.size;
    std::memset(P, kPoolPoisonFreed, b.size);
    POOL_POISON(P, b.pages * PAGE_SIZE);
    p.freedTags[first] = kFreedMark | b.tag;
    p.quarantine.push(first, b.pages);
    while (p.quarantine.pages > kQuarantinePages) {
        auto [oldFirst, oldPages] = p.quarantine.pop();
        // Out of the quarantine, the range may be handed out again: its
        // double-free record goes with it, so the records stay as many as
        // the quarantine holds (an address where no block starts again
        // would otherwise keep its record for good).
        p.freedTags[oldFirst] = 0;
        givePagesLocked(p, oldFirst, oldPages);
    }
    return true;
}

thread_local const void* t_currentImage = nullptr;

}  // namespace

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

}  // namespace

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
    for (uint64_t page = 0; page < p.blocksEnd;) {
        const Block& b = p.blocks[page];
        if (b.pages == 0) {
            ++page;
            continue;
        }
        out.push_back({p.base + page * PAGE_SIZE, b.size, b.tag, b.type, b.image, b.sequence});
        page += b.pages;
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
        message += " tag '" + poolTagText(tag) + "' x" + std::to_string(cb.first) + " (" + std::to_string(cb.second) +
                   " bytes)";
    }
    bugCheck(message);
    return leaks.size();
}

void poolFailNthAllocation(uint64_t n)
{
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.lock);
    p.failCountdown = n;
    p.noteInjectionLocked();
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
    p.noteInjectionLocked();
}

void poolClearFailures() { detail::clearPoolFailures(); }

void detail::clearPoolFailures()
{
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.lock);
    p.failCountdown = 0;
    p.failTags.clear();
    p.noteInjectionLocked();
}

bool poolBacking(const void* address, int* fd, uint64_t* pageOffset)
{
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.lock);
    auto key = reinterpret_cast<uintptr_t>(address);
    const auto base = reinterpret_cast<uintptr_t>(p.base);
    if (key < base || key >= base + kArenaPages * PAGE_SIZE || p.blockOf[(key - base) / PAGE_SIZE] == 0) {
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
// pool type, never executable, at an IRQL that may allocate it (a bug check
// otherwise).
static bool allocationAllowed(POOL_TYPE type, ULONG tag)
{
    KIRQL irql = detail::self().irql;
    if (type == NonPagedPool) {
        // Code integrity refuses drivers that ask for memory they could run
        // code from; nothing here needs it.
        bugCheck("DRIVER_VERIFIER_DETECTED_VIOLATION: ExAllocatePoolWithTag: executable nonpaged pool (tag '" +
                 poolTagText(tag) + "'); data belongs in NonPagedPoolNx");
        return false;
    }
    if (type != NonPagedPoolNx && type != PagedPool) {
        bugCheck("ExAllocatePoolWithTag: unknown pool type " + std::to_string((int)type) + " (tag '" +
                 poolTagText(tag) + "')");
        return false;
    }
    if (irql > DISPATCH_LEVEL || (type == PagedPool && irql >= DISPATCH_LEVEL)) {
        bugCheck(std::string("ExAllocatePoolWithTag: ") + (type == PagedPool ? "paged" : "nonpaged") + " pool (tag '" +
                 poolTagText(tag) + "') at IRQL " + std::to_string(irql));
        return false;
    }
    return true;
}

// Lock held: does an injected failure take this allocation? Counts it
// towards poolFailNthAllocation.
static bool injectedFailureLocked(Pool& p, ULONG tag)
{
    if (p.failCountdown != 0 && --p.failCountdown == 0) {
        p.noteInjectionLocked();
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
    if (!p.injecting.load(std::memory_order_acquire)) {
        return true;
    }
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

}  // namespace sim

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
    p.freedTags[first] = 0;
    p.blocks[first] = Block{NumberOfBytes, pages, Tag, PoolType, image, ++p.sequence};
    std::fill(p.blockOf + first, p.blockOf + first + pages, static_cast<uint32_t>(first + 1));
    p.blocksEnd = std::max(p.blocksEnd, first + pages);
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

}  // extern "C"
