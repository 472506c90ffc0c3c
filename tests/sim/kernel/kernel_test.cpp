// Contract tests of the machine's kernel primitives: the faults a real machine
// stops on are caught and named, the pool accounts and fails on request, the
// waits and the stepped clock are deterministic with several threads, and the
// registry answers short buffers as the kernel does.
#include <gtest/gtest.h>

#include <ntstrsafe.h>
#include <sim/catchup.h>
#include <sim/machine.h>
#include <sim/pool.h>
#include <sim/process.h>
#include <sim/registry.h>
#include <wdm.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Two distinct tags, so the tests can free a block under the wrong one and check that each tag's
// counters move on their own.
constexpr ULONG kTag = sim::poolTag("Tst1");
constexpr ULONG kOtherTag = sim::poolTag("Tst2");

// Negative values are relative intervals in 100 ns units, the kernel convention, so 10 ms becomes
// -100000.
LARGE_INTEGER relativeMs(int64_t ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10'000;
    return t;
}

// A substring match, because a recorded bug check message carries more text than the part each
// test asserts on.
bool anyContains(const std::vector<std::string>& messages, const std::string& part)
{
    for (auto& m : messages) {
        if (m.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Each test starts and ends on a freshly reset machine. Threads started through start() are joined
// here before that reset, so no known thread still runs when the machine is reset or the test
// body's locals are gone.
class Kernel : public ::testing::Test {
protected:
    void SetUp() override { sim::resetMachine(); }
    void TearDown() override
    {
        for (sim::Thread* t : m_threads) {
            // The thread object is signalled when its thread ends, so this untimed wait blocks
            // until the body returns. Only then is the thread record released.
            KeWaitForSingleObject(sim::threadObject(t), Executive, KernelMode, FALSE, nullptr);
            sim::releaseThread(t);
        }
        sim::resetMachine();
    }
    // Records the thread so that TearDown waits for it and releases it. Threads made with
    // sim::createThread directly bypass this, and their tests must join them.
    sim::Thread* start(std::function<void()> body, const char* name)
    {
        m_threads.push_back(sim::createThread(std::move(body), name));
        return m_threads.back();
    }

private:
    std::vector<sim::Thread*> m_threads;
};

// ---------------------------------------------------------------------------
// Pool
// ---------------------------------------------------------------------------

TEST_F(Kernel, PoolMisuseIsCaughtAndNamesTheTags)
{
    // While the recorder lives, a bug check is counted and its message kept instead of stopping
    // the run. The code after each misuse therefore keeps running and can check the pool's state.
    sim::ScopedBugCheckRecorder rec;

    PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, 100, kTag);
    ASSERT_NE(block, nullptr);
    // Forgetting to zero shows: fresh memory is poisoned.
    EXPECT_EQ(static_cast<unsigned char*>(block)[99], sim::kPoolPoisonFresh);

    // Freeing under kOtherTag is refused. Both the tag given and the block's real tag appear in
    // the message.
    ExFreePoolWithTag(block, kOtherTag);
    ASSERT_EQ(rec.count(), 1u);
    EXPECT_TRUE(anyContains(rec.messages(), "wrong tag 'Tst2'"));
    EXPECT_TRUE(anyContains(rec.messages(), "tag 'Tst1'"));
    EXPECT_EQ(sim::poolTagStats(kTag).outstanding, 1u) << "a refused free must not release the block";

    // The matching free succeeds without a new bug check and brings the outstanding count for kTag
    // back to zero.
    ExFreePoolWithTag(block, kTag);
    EXPECT_EQ(rec.count(), 1u);
    EXPECT_EQ(sim::poolTagStats(kTag).outstanding, 0u);

    // The same pointer freed a third time is recognised as already freed, not merely unknown.
    ExFreePoolWithTag(block, kTag);
    ASSERT_EQ(rec.count(), 2u);
    EXPECT_TRUE(anyContains(rec.messages(), "double free"));

    // A stack address the pool never handed out: this is a different fault from a double free.
    int notPool = 0;
    ExFreePool(&notPool);
    ASSERT_EQ(rec.count(), 3u);
    EXPECT_TRUE(anyContains(rec.messages(), "is not a pool block"));
}

// Executable nonpaged pool is refused as Driver Verifier's code-integrity
// check refuses it: a bug check naming the tag, no memory, nothing counted.
TEST_F(Kernel, ExecutablePoolIsAVerifierViolation)
{
    sim::ScopedBugCheckRecorder rec;
    // Taken before the refused call, so that a refused allocation can be shown to leave the
    // allocation counter unchanged.
    const uint64_t before = sim::poolTagStats(kTag).allocations;
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 64, kTag), nullptr);
    ASSERT_EQ(rec.count(), 1u);
    EXPECT_TRUE(anyContains(rec.messages(), "DRIVER_VERIFIER_DETECTED_VIOLATION"));
    EXPECT_TRUE(anyContains(rec.messages(), "executable nonpaged pool (tag 'Tst1')"));
    // Asking whether the allocation would succeed is itself reported. That is why the count
    // reaches 2 without a second allocation.
    EXPECT_FALSE(sim::poolWouldAllocate(NonPagedPool, kTag));
    EXPECT_EQ(rec.count(), 2u);
    EXPECT_EQ(sim::poolTagStats(kTag).allocations, before);

    // The no-execute pool with the same tag still works, so the refusal is about the pool type
    // alone.
    PVOID data = ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTag);
    EXPECT_NE(data, nullptr);
    ExFreePoolWithTag(data, kTag);
    EXPECT_EQ(rec.count(), 2u);
}

#if defined(__SANITIZE_ADDRESS__)
// Set under AddressSanitizer, where reading freed pool memory is itself reported, so the poison
// checks further down are left out.
#define KERNEL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KERNEL_TEST_ASAN 1
#endif
#endif

// A freed block is handed out again only after many later frees: until then
// a stale pointer reads the freed poison and a second free is named as one;
// afterwards its pages come back (the pool does not grow for good).
TEST_F(Kernel, FreedBlockWaitsBeforeItIsHandedOutAgain)
{
    // Freed at once, so `stale` is a dangling pointer whose block the pool must keep out of
    // circulation.
    auto* stale = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTag));
    ASSERT_NE(stale, nullptr);
    ExFreePoolWithTag(stale, kTag);
    // Allocates and frees a same-sized block under the other tag `times` times and reports whether
    // any of them came back at the stale address.
    auto cycle = [&](int times) {
        bool reused = false;
        for (int i = 0; i < times; ++i) {
            void* other = ExAllocatePoolWithTag(NonPagedPoolNx, 64, kOtherTag);
            reused = reused || other == stale;
            ExFreePoolWithTag(other, kOtherTag);
        }
        return reused;
    };
    // 500 rounds must not reach the stale block. Reuse this soon would let the stale pointer alias
    // a live block.
    EXPECT_FALSE(cycle(500)) << "handed out again while a stale pointer may still use it";
#if !defined(KERNEL_TEST_ASAN)  // there, reading it is the report
    // The first and last bytes of the 64-byte block show the freed poison, not the fresh one.
    EXPECT_EQ(stale[0], sim::kPoolPoisonFreed);
    EXPECT_EQ(stale[63], sim::kPoolPoisonFreed);
#endif
    {
        sim::ScopedBugCheckRecorder rec;
        // Freeing the stale pointer again is still caught as a double free, because the block has
        // not been handed out again.
        ExFreePoolWithTag(stale, kTag);
        EXPECT_TRUE(anyContains(rec.messages(), "double free"));
    }
    // With enough later frees the block does come back. Otherwise every freed block would stay
    // reserved and the pool would only grow.
    EXPECT_TRUE(cycle(20000)) << "a freed block never came back";
}

TEST_F(Kernel, PoolUntaggedFreeReleasesAnyTag)
{
    sim::ScopedBugCheckRecorder rec;
    // PagedPool at PASSIVE_LEVEL, where it is allowed. The untagged free below must match any tag
    // without a bug check.
    PVOID block = ExAllocatePoolWithTag(PagedPool, 10, kOtherTag);
    ExFreePool(block);
    EXPECT_EQ(rec.count(), 0u);
    EXPECT_EQ(sim::poolTagStats(kOtherTag).outstanding, 0u);
}

TEST_F(Kernel, LeakAtImageUnloadIsReportedPerTag)
{
    // The image holding this test's own code, to which the blocks allocated here are counted. The
    // test requires it to hold no outstanding blocks at the start.
    const void* image = sim::imageOf(reinterpret_cast<const void*>(&relativeMs));
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(sim::poolOutstandingForImage(image).size(), 0u);

    PVOID a = ExAllocatePoolWithTag(NonPagedPoolNx, 80, kTag);
    PVOID b = ExAllocatePoolWithTag(NonPagedPoolNx, 20, kTag);
    // `c` is allocated under the other tag and freed again, so it must not show up in the leak
    // report.
    PVOID c = ExAllocatePoolWithTag(PagedPool, 5, kOtherTag);
    ExFreePoolWithTag(c, kOtherTag);

    sim::ScopedBugCheckRecorder rec;
    // Two blocks under kTag are still out: a (80 bytes) and b (20 bytes). The single report
    // therefore says "x2 (100 bytes)" and never mentions Tst2.
    EXPECT_EQ(sim::poolCheckImageUnload(image), 2u);
    ASSERT_EQ(rec.count(), 1u);
    const std::string msg = rec.messages()[0];
    EXPECT_NE(msg.find("tag 'Tst1' x2 (100 bytes)"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("Tst2"), std::string::npos) << msg;

    ExFreePoolWithTag(a, kTag);
    ExFreePoolWithTag(b, kTag);
    // With a and b freed the check finds nothing. The count stays at 1, so a clean unload records
    // no bug check.
    EXPECT_EQ(sim::poolCheckImageUnload(image), 0u);
    EXPECT_EQ(rec.count(), 1u);
}

TEST_F(Kernel, FailureInjectionByCountAndByTag)
{
    // Counting from this call, the third allocation fails: a and b succeed, c is null, and d
    // succeeds, so only that one is failed.
    sim::poolFailNthAllocation(3);
    PVOID a = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag);
    PVOID b = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag);
    PVOID c = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag);
    PVOID d = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr) << "only the n-th allocation fails";

    // Failing a tag lasts until it is switched off and leaves other tags alone: both Tst2 calls
    // fail, while e under Tst1 succeeds.
    sim::poolFailTag(kOtherTag, true);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 16, kOtherTag), nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 16, kOtherTag), nullptr);
    PVOID e = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag);
    EXPECT_NE(e, nullptr);
    sim::poolFailTag(kOtherTag, false);
    PVOID f = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kOtherTag);
    EXPECT_NE(f, nullptr);

    for (PVOID p : {a, b, d, e}) {
        ExFreePoolWithTag(p, kTag);
    }
    ExFreePoolWithTag(f, kOtherTag);
    // Only a, b, d and e were freed under kTag, four frees in all. Equality with the allocation
    // count shows that the injected failure of c was not counted as an allocation.
    EXPECT_EQ(sim::poolTagStats(kTag).allocations, sim::poolTagStats(kTag).frees);
}

TEST_F(Kernel, PoolPagesCanBeMappedAtASecondAddress)
{
    auto* block = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPoolNx, 80, kTag));
    int fd = -1;
    uint64_t offset = 0;
    // Gives the file descriptor and file offset behind the page that holds block+40, a byte inside
    // the block's first page.
    ASSERT_TRUE(sim::poolBacking(block + 40, &fd, &offset));
    // A second shared mapping of the same file page. A write through the pool address must be
    // visible through it, which proves both addresses share one physical page.
    void* view = mmap(nullptr, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)offset);
    ASSERT_NE(view, MAP_FAILED);
    // The view must be a different address, or the check below would prove nothing.
    ASSERT_NE(view, static_cast<void*>(block));
    block[3] = 0x5A;
    EXPECT_EQ(static_cast<unsigned char*>(view)[3], 0x5A);
    munmap(view, PAGE_SIZE);
    ExFreePoolWithTag(block, kTag);
    // After the free the block's address has no backing any more.
    EXPECT_FALSE(sim::poolBacking(block, &fd, &offset));
}

// A block of several pages: every page is backed, each at its own offset,
// the block is listed once, and after its release none of its pages is.
TEST_F(Kernel, PoolBackingCoversEveryPageOfABlockUntilItsRelease)
{
    // A size just short of three pages: with 4096-byte pages, 12278 bytes spanning three pages.
    const SIZE_T bytes = 3 * PAGE_SIZE - 10;
    auto* block = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kTag));
    ASSERT_NE(block, nullptr);
    // Counts the outstanding entries that start at this block and checks the size each one
    // records, so a block spanning pages is listed once, not once per page.
    auto listed = [&] {
        size_t n = 0;
        for (const sim::PoolAllocation& a : sim::poolOutstanding()) {
            if (a.address == block) {
                EXPECT_EQ(a.size, bytes);
                ++n;
            }
        }
        return n;
    };
    int fd = -1;
    uint64_t first = 0;
    ASSERT_TRUE(sim::poolBacking(block, &fd, &first));
    // Each probe maps to its own page's offset. For example, 2*PAGE_SIZE+5 gives first +
    // 2*PAGE_SIZE. 3*PAGE_SIZE-1 lies past the requested bytes but inside the last page, which is
    // still backed.
    for (SIZE_T at : std::initializer_list<SIZE_T>{7, PAGE_SIZE, 2 * PAGE_SIZE + 5, bytes - 1, 3 * PAGE_SIZE - 1}) {
        uint64_t offset = 0;
        EXPECT_TRUE(sim::poolBacking(block + at, &fd, &offset)) << at;
        EXPECT_EQ(offset, first + at / PAGE_SIZE * PAGE_SIZE) << at;
    }
    EXPECT_EQ(listed(), 1u);
    ExFreePoolWithTag(block, kTag);
    // After the release no page of the block is backed, the middle and last pages included.
    for (SIZE_T at : std::initializer_list<SIZE_T>{0, PAGE_SIZE + 1, 3 * PAGE_SIZE - 1}) {
        uint64_t offset = 0;
        EXPECT_FALSE(sim::poolBacking(block + at, &fd, &offset)) << at;
    }
    EXPECT_EQ(listed(), 0u);
}

// ---------------------------------------------------------------------------
// IRQL rules
// ---------------------------------------------------------------------------

TEST_F(Kernel, WhatDispatchLevelForbidsIsCaughtAndNamed)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    // One forbidden call, a label for failure output, and the text the bug check must contain.
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* expected;
    };
    const Case cases[] = {
        {"timed wait",
         [&] {
             LARGE_INTEGER t = relativeMs(1);
             KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &t);
         },
         "nonzero time-out at IRQL 2"},
        {"infinite wait", [&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr); },
         "nonzero time-out at IRQL 2"},
        {"mutex", [&] { KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr); },
         "mutex acquired at IRQL 2"},
        {"delay",
         [&] {
             LARGE_INTEGER t = relativeMs(1);
             KeDelayExecutionThread(KernelMode, FALSE, &t);
         },
         "KeDelayExecutionThread at IRQL 2"},
        {"paged pool", [&] { ExAllocatePoolWithTag(PagedPool, 8, kTag); }, "paged pool (tag 'Tst1') at IRQL 2"},
        {"registry",
         [&] {
             HANDLE h = nullptr;
             ZwOpenKey(&h, KEY_READ, nullptr);
         },
         "ZwOpenKey at IRQL 2"},
        {"pageable code", [&] { PAGED_CODE(); }, "at IRQL 2"},
    };
    // Each case runs while holding a spin lock, so the call happens at DISPATCH_LEVEL (IRQL 2).
    // The recorder is fresh for each case, so each must produce exactly one bug check.
    for (const Case& c : cases) {
        sim::ScopedBugCheckRecorder rec;
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        c.call();
        KeReleaseSpinLock(&lock, old);
        ASSERT_EQ(rec.count(), 1u) << c.what;
        EXPECT_NE(rec.messages()[0].find(c.expected), std::string::npos) << c.what << ": " << rec.messages()[0];
        // Releasing the lock restores the IRQL that KeAcquireSpinLock saved, even though the call
        // inside faulted.
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << c.what;
    }
    // The refused paged-pool allocation must not have left a block outstanding.
    EXPECT_EQ(sim::poolTagStats(kTag).outstanding, 0u);
}

TEST_F(Kernel, DispatchLevelMayTestAnEventWithoutWaiting)
{
    // At DISPATCH_LEVEL a zero time-out only polls the event, which is allowed, so the recorder
    // must stay empty.
    sim::ScopedBugCheckRecorder rec;
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LARGE_INTEGER zero{};
    // Not yet set, so the poll returns STATUS_TIMEOUT at once instead of blocking.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&event), 0) << "a synchronization event resets when a wait takes it";
    KeLowerIrql(old);
    EXPECT_EQ(rec.count(), 0u);
}

TEST_F(Kernel, SpinLockRulesAreEnforced)
{
    sim::ScopedBugCheckRecorder rec;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // Starts at HIGH_LEVEL so the check below shows that KeAcquireSpinLock really wrote the
    // previous IRQL.
    KIRQL old = HIGH_LEVEL;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeAcquireSpinLockAtDpcLevel(&lock);  // the owner again: a deadlock on a real machine
    ASSERT_EQ(rec.count(), 1u);
    EXPECT_NE(rec.messages()[0].find("already held"), std::string::npos);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // The lock was already released above, so this second release is reported as not held.
    KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
    ASSERT_EQ(rec.count(), 2u);
    EXPECT_NE(rec.messages()[1].find("not held"), std::string::npos);

    // At PASSIVE_LEVEL this call is refused: it is valid only when the caller is already at
    // DISPATCH_LEVEL.
    KeAcquireSpinLockAtDpcLevel(&lock);
    ASSERT_EQ(rec.count(), 3u);
    EXPECT_NE(rec.messages()[2].find("needs DISPATCH_LEVEL"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Mutex, events and waits with threads
// ---------------------------------------------------------------------------

TEST_F(Kernel, MutexIsReacquirableByItsOwnerAndHeldUntilTheLastRelease)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    std::atomic<bool> otherHasIt{false};

    // The owner takes the mutex twice without blocking. Both acquisitions count, and two releases
    // are needed.
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);

    start(
        [&] {
            KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
            otherHasIt = true;
            KeReleaseMutex(&mutex, FALSE);
        },
        "contender");
    // settle() runs known threads until each blocks, so the contender is now parked on the mutex.
    sim::settle();
    EXPECT_FALSE(otherHasIt);
    KeReleaseMutex(&mutex, FALSE);
    sim::settle();
    EXPECT_FALSE(otherHasIt) << "one release of two must keep the mutex";
    KeReleaseMutex(&mutex, FALSE);
    sim::settle();
    EXPECT_TRUE(otherHasIt);

    // The contender has taken and released the mutex, so the test thread no longer owns it and a
    // further release is a fault.
    sim::ScopedBugCheckRecorder rec;
    KeReleaseMutex(&mutex, FALSE);
    ASSERT_EQ(rec.count(), 1u);
    EXPECT_NE(rec.messages()[0].find("not owned"), std::string::npos);
}

TEST_F(Kernel, TimedWaitsOfKnownThreadsFollowTheSteppedClock)
{
    KEVENT never;
    KEVENT later;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    KeInitializeEvent(&later, NotificationEvent, FALSE);
    std::atomic<NTSTATUS> timedOut{-1};
    std::atomic<NTSTATUS> signalled{-1};
    std::atomic<int64_t> timedOutAt{-1};

    start(
        [&] {
            LARGE_INTEGER t = relativeMs(10);
            timedOut = KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &t);
            timedOutAt = sim::now();
        },
        "times out");
    start(
        [&] {
            LARGE_INTEGER t = relativeMs(10);
            signalled = KeWaitForSingleObject(&later, Executive, KernelMode, FALSE, &t);
        },
        "signalled");
    // Both threads are now blocked in their 10 ms waits, with the stepped clock still at zero.
    sim::settle();

    // A microframe is 1250 ticks, so 79 of them are 98750 ticks (9.875 ms): still short of the
    // 100000-tick deadline.
    sim::advance(79);  // 9.875 ms
    EXPECT_EQ(timedOut, -1);
    KeSetEvent(&later, IO_NO_INCREMENT, FALSE);
    sim::settle();
    // The set ended the second wait before its deadline, with success.
    EXPECT_EQ(signalled, STATUS_SUCCESS);

    // The 80th microframe reaches 100000 ticks. advance() returns only after the woken thread has
    // run, so the result and the time it read are already stored.
    sim::advance(1);
    EXPECT_EQ(timedOut, STATUS_TIMEOUT);
    EXPECT_EQ(timedOutAt, 10 * 10'000);
}

TEST_F(Kernel, WaitsOfTheTestThreadRunTheTimeTheySpan)
{
    std::vector<uint64_t> microframes;
    // Records each microframe number the bus thread runs, to count them as the test thread's own
    // waits move the clock.
    sim::addMicroframeHandler([&](uint64_t mf) { microframes.push_back(mf); });

    LARGE_INTEGER t = relativeMs(10);
    // A wait by the test thread drives the stepped clock itself. 10 ms runs microframes 1 to 80,
    // one per 1250 ticks.
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &t), STATUS_SUCCESS);
    EXPECT_EQ(sim::now(), 10 * 10'000);
    ASSERT_EQ(microframes.size(), 80u);
    EXPECT_EQ(microframes.front(), 1u);
    EXPECT_EQ(microframes.back(), 80u);

    // Ten stalls of 100 us: one millisecond, eight more microframes.
    for (int i = 0; i < 10; ++i) {
        // Each stall moves the clock by its length: ten of 100 us add 10000 ticks and cross eight
        // more microframe boundaries.
        KeStallExecutionProcessor(100);
    }
    EXPECT_EQ(sim::now(), 11 * 10'000);
    EXPECT_EQ(microframes.size(), 88u);

    LARGE_INTEGER freq;
    LARGE_INTEGER counter = KeQueryPerformanceCounter(&freq);
    // The counter runs at 10 MHz, the same 100 ns unit as sim::now(), so the two values are equal.
    EXPECT_EQ(freq.QuadPart, 10'000'000);
    EXPECT_EQ(counter.QuadPart, sim::now());
}

TEST_F(Kernel, TestThreadWaitIsEndedByAKnownThreadAfterItsOwnTimeout)
{
    // The known thread only acts once 5 ms pass; the test thread's untimed
    // wait must move the clock for it instead of hanging.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The sleeper's 5 ms delay ends only as the clock moves. The test thread's untimed wait below
    // must advance it, and stops at the 50000-tick point where the event is set.
    start(
        [&] {
            LARGE_INTEGER t = relativeMs(5);
            KeDelayExecutionThread(KernelMode, FALSE, &t);
            KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
        },
        "sleeper");
    EXPECT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(sim::now(), 5 * 10'000);
}

TEST_F(Kernel, SettleRunsAChainOfThreadsToTheEnd)
{
    constexpr int kThreads = 4;
    // One event per link plus a last one that only the final link sets. Synchronization events, so
    // each set passes exactly one round on.
    KEVENT go[kThreads + 1];
    for (auto& e : go) {
        KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    }
    std::mutex logLock;
    std::vector<int> log;
    for (int i = 0; i < kThreads; ++i) {
        // Each link waits three rounds for its own event, logs its index and passes the turn to
        // the next link.
        start(
            [&, i] {
                for (int round = 0; round < 3; ++round) {
                    KeWaitForSingleObject(&go[i], Executive, KernelMode, FALSE, nullptr);
                    {
                        std::lock_guard<std::mutex> g(logLock);
                        log.push_back(i);
                    }
                    KeSetEvent(&go[i + 1], IO_NO_INCREMENT, FALSE);
                }
            },
            "link");
    }
    sim::settle();
    // Nothing has set go[0] yet, so every link is still blocked at its first wait.
    EXPECT_TRUE(log.empty());
    for (int round = 0; round < 3; ++round) {
        // One set of go[0] has to run through all four links before settle() returns: four more
        // log entries per round.
        KeSetEvent(&go[0], IO_NO_INCREMENT, FALSE);
        sim::settle();
        ASSERT_EQ(log.size(), (size_t)(kThreads * (round + 1))) << "settle returned before the chain ended";
        // Nobody waits on go[4], so it stays set after the chain. It is cleared so that the next
        // round's check sees a fresh set.
        EXPECT_EQ(KeReadStateEvent(&go[kThreads]), 1);
        KeClearEvent(&go[kThreads]);
    }
    EXPECT_EQ(log, (std::vector<int>{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}));
}

TEST_F(Kernel, EventKindsAndMultipleWaits)
{
    KEVENT sync, notify;
    KeInitializeEvent(&sync, SynchronizationEvent, FALSE);
    KeInitializeEvent(&notify, NotificationEvent, FALSE);
    std::atomic<int> syncWoken{0}, notifyWoken{0};
    // Three waiters on each kind of event, so one set of each shows how many waiters it releases.
    for (int i = 0; i < 3; ++i) {
        start(
            [&] {
                KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, nullptr);
                ++syncWoken;
            },
            "sync");
        start(
            [&] {
                KeWaitForSingleObject(&notify, Executive, KernelMode, FALSE, nullptr);
                ++notifyWoken;
            },
            "notify");
    }
    sim::settle();
    KeSetEvent(&sync, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&notify, IO_NO_INCREMENT, FALSE);
    sim::settle();
    EXPECT_EQ(syncWoken, 1) << "a synchronization event releases one waiter";
    EXPECT_EQ(notifyWoken, 3) << "a notification event releases every waiter";
    // Taking the synchronization event reset it. The notification event stays set after releasing
    // everyone.
    EXPECT_EQ(KeReadStateEvent(&sync), 0);
    EXPECT_EQ(KeReadStateEvent(&notify), 1);
    KeSetEvent(&sync, IO_NO_INCREMENT, FALSE);
    // Each set is taken by one of the two remaining waiters, bringing the count to 3.
    KeSetEvent(&sync, IO_NO_INCREMENT, FALSE);  // each set releases one more
    sim::settle();
    EXPECT_EQ(syncWoken, 3);

    // WaitAny reports the index of the object that ended it; WaitAll needs all.
    KEVENT a, b;
    KeInitializeEvent(&a, NotificationEvent, FALSE);
    // Starts signalled, so WaitAny is satisfied by b at index 1 and returns STATUS_WAIT_0 + 1.
    KeInitializeEvent(&b, NotificationEvent, TRUE);
    PVOID both[2] = {&a, &b};
    LARGE_INTEGER t = relativeMs(1);
    EXPECT_EQ(KeWaitForMultipleObjects(2, both, WaitAny, Executive, KernelMode, FALSE, &t, nullptr), STATUS_WAIT_0 + 1);
    // WaitAll needs a as well. The test thread's 1 ms wait moves the clock and then times out.
    EXPECT_EQ(KeWaitForMultipleObjects(2, both, WaitAll, Executive, KernelMode, FALSE, &t, nullptr), STATUS_TIMEOUT);
    KeSetEvent(&a, IO_NO_INCREMENT, FALSE);
    // With both events signalled WaitAll succeeds and reports STATUS_WAIT_0.
    EXPECT_EQ(KeWaitForMultipleObjects(2, both, WaitAll, Executive, KernelMode, FALSE, &t, nullptr), STATUS_WAIT_0);
}

// ---------------------------------------------------------------------------
// Bus thread
// ---------------------------------------------------------------------------

TEST_F(Kernel, BusThreadRunsHandlersInOrderAndQueuedWorkNeverInline)
{
    std::vector<std::string> trace;  // touched by the bus thread only until advance returns
    KEVENT completed;
    KeInitializeEvent(&completed, SynchronizationEvent, FALSE);
    // Microframe at which the waiter woke. The event is set only by bus work queued in microframe
    // 2.
    std::atomic<uint64_t> wokeAt{0};

    // The "@2" in each entry shows that handlers run at DISPATCH_LEVEL.
    sim::addMicroframeHandler([&](uint64_t mf) {
        trace.push_back("A" + std::to_string(mf) + "@" + std::to_string(KeGetCurrentIrql()));
        if (mf == 2) {
            // A completion queued from the bus thread runs after this
            // microframe's handlers, not inside the call.
            sim::queueBusWork([&] {
                trace.push_back("work");
                KeSetEvent(&completed, IO_NO_INCREMENT, FALSE);
            });
            trace.push_back("queued");
        }
    });
    // The second handler, added later, runs after the first in every microframe.
    sim::addMicroframeHandler([&](uint64_t mf) { trace.push_back("B" + std::to_string(mf)); });
    // The waiter blocks on the event until the queued work sets it.
    start(
        [&] {
            KeWaitForSingleObject(&completed, Executive, KernelMode, FALSE, nullptr);
            wokeAt = sim::currentMicroframe();
        },
        "waiter");

    sim::advance(3);
    // The work queued during A2 runs after B2 has run and before A3, never inside queueBusWork.
    EXPECT_EQ(trace, (std::vector<std::string>{"A1@2", "B1", "A2@2", "queued", "B2", "work", "A3@2", "B3"}));
    // The waiter woke and read the microframe number before microframe 3 began, so it saw 2.
    EXPECT_EQ(wokeAt, 2u) << "what a microframe triggers runs before the next one";
}

TEST_F(Kernel, RemovedHandlerNeverRunsAgain)
{
    std::atomic<int> calls{0};
    sim::HandlerId id = sim::addMicroframeHandler([&](uint64_t) { ++calls; });
    // The handler runs once per microframe, in microframes 1 and 2.
    sim::advance(2);
    sim::removeMicroframeHandler(id);
    sim::advance(2);
    // After removal, the next two microframes do not call it, so the count stays at 2.
    EXPECT_EQ(calls, 2);
}

// advance() may let the bus thread run many microframes in a row; inside one
// long advance every rule of the single step must still hold.
TEST_F(Kernel, OneLongAdvanceRunsEveryWokenThreadBeforeTheNextMicroframe)
{
    // A thousand microframes inside one advance() call.
    constexpr uint64_t kMicroframes = 1000;
    // 300 us is 3000 ticks. A sleep from 0 has its deadline between microframes 2 (2500) and 3
    // (3750), so it ends at 3750. Each sleep thus spans three microframes, and 333 of them end at
    // microframe 999.
    constexpr int kSleeps = 333;  // 300 us each: a deadline between boundaries ends at the next one
    KEVENT kick;
    KeInitializeEvent(&kick, SynchronizationEvent, FALSE);
    std::atomic<bool> stop{false};
    std::atomic<int> handled{0};
    std::atomic<int> slept{0};
    std::vector<int64_t> sleptUntil;   // the sleeper's own until it exits
    std::vector<uint64_t> workerLate;  // bus thread only until advance returns
    std::vector<uint64_t> sleeperWrong;

    // Loops on the kick event, counting each wake until `stop` is set. Between kicks it is always
    // blocked.
    sim::Thread* worker = start(
        [&] {
            for (;;) {
                KeWaitForSingleObject(&kick, Executive, KernelMode, FALSE, nullptr);
                if (stop) {
                    return;
                }
                ++handled;
            }
        },
        "woken by completions");
    // Runs its sleeps back to back, recording the clock after each.
    sim::Thread* sleeper = start(
        [&] {
            for (int i = 0; i < kSleeps; ++i) {
                LARGE_INTEGER t;
                t.QuadPart = -3000;
                KeDelayExecutionThread(KernelMode, FALSE, &t);
                sleptUntil.push_back(sim::now());
                ++slept;
            }
        },
        "sleeper");
    // Both threads are now parked: the worker on `kick`, the sleeper in its first delay.
    sim::settle();

    sim::addMicroframeHandler([&](uint64_t mf) {
        // The completions of the earlier microframes have all been handled.
        if (handled != (int)((mf - 1) / 7)) {
            // The check is that when microframe mf begins, the worker has handled every kick
            // queued by earlier microframes, (mf-1)/7 of them. At mf 8, for example, the kick from
            // mf 7 must already be counted.
            workerLate.push_back(mf);
        }
        // A sleep ending at this boundary may still be running; one that
        // ended at an earlier boundary has run, and none ended early.
        const int s = slept;
        // At mf 3 the count may be 0 or 1, since the first sleep ends at this boundary. At mf 4 it
        // must be exactly 1.
        if (s < (int)((mf - 1) / 3) || s > (int)(mf / 3)) {
            sleeperWrong.push_back(mf);
        }
        // Every seventh microframe queues one kick: 142 in 1000 microframes.
        if (mf % 7 == 0) {
            sim::queueBusWork([&] { KeSetEvent(&kick, IO_NO_INCREMENT, FALSE); });
        }
    });
    sim::advance(kMicroframes);
    // Both values are read before the threads are stopped, so they show what advance() alone
    // achieved.
    const int handledInAdvance = handled;
    const bool sleeperDone = sim::threadExited(sleeper);
    // Both threads end here, before the body's locals go.
    stop = true;
    // Wakes the worker once more so that it sees `stop` and returns. Both joins then finish before
    // the vectors and events go out of scope.
    KeSetEvent(&kick, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(sim::threadObject(worker), Executive, KernelMode, FALSE, nullptr);
    KeWaitForSingleObject(sim::threadObject(sleeper), Executive, KernelMode, FALSE, nullptr);

    EXPECT_EQ(sim::currentMicroframe(), kMicroframes);
    EXPECT_EQ(handledInAdvance, (int)(kMicroframes / 7)) << "advance returned before its last completion was handled";
    // gtest streams the message only when the check fails, so front() is reached only when the
    // vector has entries.
    EXPECT_TRUE(workerLate.empty()) << workerLate.size() << " microframes ran before the woken thread, first "
                                    << workerLate.front();
    EXPECT_TRUE(sleeperWrong.empty()) << "first at microframe " << sleeperWrong.front();
    EXPECT_TRUE(sleeperDone) << "advance returned before the last sleep ended";
    ASSERT_EQ(sleptUntil.size(), (size_t)kSleeps);
    for (int i = 0; i < kSleeps; ++i) {
        // Sleep i ends exactly at microframe boundary 3(i+1). The first, for example, ends at 3 *
        // 1250 = 3750 ticks.
        ASSERT_EQ(sleptUntil[i], (i + 1) * 3 * sim::kTicksPerMicroframe) << "sleep " << i;
    }
}

TEST_F(Kernel, HandlersAddedOrRemovedWithinALongAdvanceTakeEffectAtTheNextMicroframe)
{
    std::vector<std::string> trace;  // bus thread only until advance returns
    // Each handler lambda captures a copy of `held`. Once the local is reset, the weak pointer
    // expires only when every stored handler function has been destroyed.
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> alive = held;
    sim::HandlerId a = 0, b = 0;
    a = sim::addMicroframeHandler([&, held](uint64_t mf) {
        trace.push_back("A" + std::to_string(mf));
        if (mf == 2) {
            // Added while microframe 2 runs: B first runs in microframe 3.
            b = sim::addMicroframeHandler([&, held](uint64_t mf2) {
                trace.push_back("B" + std::to_string(mf2));
                if (mf2 == 5) {
                    // B removes itself from inside its own call, in microframe 5.
                    sim::removeMicroframeHandler(b);
                }
            });
        }
        if (mf == 4) {
            // Removed during microframe 4, so A4 is still logged, but A does not run from
            // microframe 5 on.
            sim::removeMicroframeHandler(a);
        }
    });
    held.reset();
    sim::advance(10);
    EXPECT_EQ(trace, (std::vector<std::string>{"A1", "A2", "A3", "B3", "A4", "B4", "B5"}));
    // Both removed handlers' functions, and the copies of `held` they captured, have been
    // destroyed by the time advance() returns.
    EXPECT_TRUE(alive.expired()) << "a removed handler's function is kept";

    // Removed between two advances, a handler's function goes at once too.
    held = std::make_shared<int>(0);
    alive = held;
    // Removed between two advances. The destruction must happen inside removeMicroframeHandler.
    sim::HandlerId c = sim::addMicroframeHandler([held](uint64_t) {});
    held.reset();
    sim::advance(1);
    sim::removeMicroframeHandler(c);
    EXPECT_TRUE(alive.expired());
}

TEST_F(Kernel, TestThreadWaitThatNothingEndsIsABugCheckAfterSixtyVirtualSeconds)
{
    std::atomic<uint64_t> microframes{0};
    sim::addMicroframeHandler([&](uint64_t) { ++microframes; });
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    sim::ScopedBugCheckRecorder rec;
    // Nothing will ever set `never`, and no known thread runs. The wait gives up with
    // STATUS_UNSUCCESSFUL and a "deadlock" bug check.
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(rec.count(), 1u);
    EXPECT_TRUE(anyContains(rec.messages(), "deadlock")) << rec.messages()[0];
    // The first microframe boundary past the limit, each microframe run once.
    EXPECT_EQ(sim::now(), 60 * sim::kTicksPerSecond + sim::kTicksPerMicroframe);
    // Sixty seconds is 60 * 8000 microframes, and one more is run to cross the limit. Each
    // microframe's handler is called exactly once.
    EXPECT_EQ(microframes, 60 * 8000u + 1);
}

// ---------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------

class Registry : public Kernel {
protected:
    void SetUp() override
    {
        // The registry is reset so each test starts from an empty tree, with an open handle on one
        // device's driver key and a fixed value name.
        Kernel::SetUp();
        sim::registry::reset();
        m_key = sim::registry::openKeyHandle(sim::registry::deviceDriverKey(u"USB\\VID_1234&PID_0001\\7"));
        RtlInitUnicodeString(&m_name, u"MixerKOLVIVU113");
    }
    void TearDown() override
    {
        // Every test must leave exactly this one handle open. The count check then catches handles
        // a test forgot to close.
        ZwClose(m_key);
        EXPECT_EQ(sim::registry::openHandleCount(), 0u);
        Kernel::TearDown();
    }
    HANDLE m_key = nullptr;
    UNICODE_STRING m_name{};
};

TEST_F(Registry, QueryAnswersShortBuffersWithTheLengthNeeded)
{
    ULONG needed = 0;
    alignas(8) unsigned char buf[64];
    // The value does not exist yet, so the query fails with this status whatever the buffer size.
    EXPECT_EQ(ZwQueryValueKey(m_key, &m_name, KeyValuePartialInformation, buf, sizeof buf, &needed),
              STATUS_OBJECT_NAME_NOT_FOUND);

    unsigned char data[20];
    for (int i = 0; i < 20; ++i) {
        data[i] = (unsigned char)(i + 1);
    }
    ASSERT_EQ(ZwSetValueKey(m_key, &m_name, 0, REG_BINARY, data, sizeof data), STATUS_SUCCESS);

    // Byte size of the fixed part of the partial information, before its data.
    const ULONG partialHeader = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
    struct Case {
        ULONG length;
        NTSTATUS status;
    };
    // Below the header the call fails outright. From the header up to one byte short of the data
    // it returns STATUS_BUFFER_OVERFLOW. At header+20 it succeeds.
    for (const Case c : {Case{0, STATUS_BUFFER_TOO_SMALL}, Case{partialHeader - 1, STATUS_BUFFER_TOO_SMALL},
                         Case{partialHeader, STATUS_BUFFER_OVERFLOW}, Case{partialHeader + 19, STATUS_BUFFER_OVERFLOW},
                         Case{partialHeader + 20, STATUS_SUCCESS}}) {
        // The 0xEE fill shows which bytes the call wrote.
        std::memset(buf, 0xEE, sizeof buf);
        needed = 0;
        EXPECT_EQ(ZwQueryValueKey(m_key, &m_name, KeyValuePartialInformation, buf, c.length, &needed), c.status)
            << c.length;
        // Every outcome, even a buffer of length zero, reports the full length needed.
        EXPECT_EQ(needed, partialHeader + 20) << c.length;
        auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buf);
        // An overflow still fills the fixed header, Type and DataLength, but writes none of the
        // data.
        if (c.status != STATUS_BUFFER_TOO_SMALL) {
            EXPECT_EQ(info->Type, (ULONG)REG_BINARY);
            EXPECT_EQ(info->DataLength, 20u);
        }
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(std::memcmp(info->Data, data, 20), 0);
        } else {
            EXPECT_EQ(buf[partialHeader], 0xEE) << "no data is written on a short buffer";
        }
    }

    // Full information: the name, then the data at its offset. Names are
    // case-insensitive.
    UNICODE_STRING lower;
    // The lower-case name finds the value stored under mixed case.
    RtlInitUnicodeString(&lower, u"mixerkolvivu113");
    alignas(8) unsigned char full[128];
    ASSERT_EQ(ZwQueryValueKey(m_key, &lower, KeyValueFullInformation, full, sizeof full, &needed), STATUS_SUCCESS);
    auto* info = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(full);
    // NameLength is in bytes: 15 UTF-16 characters give 30.
    EXPECT_EQ(info->NameLength, 30u);
    EXPECT_EQ(info->DataLength, 20u);
    // The data starts on an 8-byte boundary after the name. The length needed ends at its last
    // byte.
    EXPECT_EQ(info->DataOffset % 8, 0u);
    EXPECT_EQ(needed, info->DataOffset + 20);
    EXPECT_EQ(std::memcmp(full + info->DataOffset, data, 20), 0);
    EXPECT_EQ(std::u16string(info->Name, 15), u"MixerKOLVIVU113");
}

TEST_F(Registry, KeysOpenByPathAndCreateOnlyTheLastElement)
{
    // The full path of the device key, rebuilt from its handle, so that an open by absolute path
    // can be compared with it.
    std::u16string path = sim::registry::keyPath(sim::registry::keyFromHandle(m_key));
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path.c_str());
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE same = nullptr;
    ASSERT_EQ(ZwOpenKey(&same, KEY_READ, &oa), STATUS_SUCCESS);
    EXPECT_EQ(sim::registry::keyFromHandle(same), sim::registry::keyFromHandle(m_key));
    EXPECT_EQ(ZwClose(same), STATUS_SUCCESS);
    // A second close of the same handle is refused as invalid.
    EXPECT_EQ(ZwClose(same), STATUS_INVALID_HANDLE);

    UNICODE_STRING rel;
    RtlInitUnicodeString(&rel, u"Missing\\Child");
    // Relative to m_key. Neither "Missing" nor its child exists yet.
    InitializeObjectAttributes(&oa, &rel, OBJ_KERNEL_HANDLE, m_key, nullptr);
    HANDLE h = nullptr;
    ULONG disposition = 0;
    EXPECT_EQ(ZwOpenKey(&h, KEY_READ, &oa), STATUS_OBJECT_NAME_NOT_FOUND);
    // Create makes only the last path element: with "Missing" absent, creating "Missing\\Child"
    // fails too.
    EXPECT_EQ(ZwCreateKey(&h, KEY_ALL_ACCESS, &oa, 0, nullptr, 0, &disposition), STATUS_OBJECT_NAME_NOT_FOUND);
    RtlInitUnicodeString(&rel, u"Missing");
    ASSERT_EQ(ZwCreateKey(&h, KEY_ALL_ACCESS, &oa, 0, nullptr, 0, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_CREATED_NEW_KEY);
    ZwClose(h);
    // Creating the same key again opens it and reports that it already existed.
    ASSERT_EQ(ZwCreateKey(&h, KEY_ALL_ACCESS, &oa, 0, nullptr, 0, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_OPENED_EXISTING_KEY);
    ZwClose(h);
}

TEST_F(Registry, BackingFileKeepsTheTreeBetweenRuns)
{
    // A file name made unique by process id, removed first in case an earlier run left it behind.
    auto file = std::filesystem::temp_directory_path() / ("kolvivu-reg-" + std::to_string(getpid()) + ".txt");
    std::filesystem::remove(file);
    ASSERT_TRUE(sim::registry::setBackingFile(file.string()));
    unsigned char data[3] = {0x00, 0x25, 0xFF};  // NUL, '%', high byte survive
    ASSERT_EQ(ZwSetValueKey(m_key, &m_name, 0, REG_BINARY, data, sizeof data), STATUS_SUCCESS);
    // An empty name addresses the key's default value: a REG_SZ of two bytes, "x" and its
    // terminator.
    sim::registry::setValue(sim::registry::currentUser(), u"", REG_SZ, "x", 2);  // the default value
    ZwClose(m_key);
    m_key = nullptr;

    // Resetting clears the in-memory tree. Setting the backing file again must load everything
    // from the file.
    sim::registry::reset();  // a new run
    ASSERT_TRUE(sim::registry::setBackingFile(file.string()));
    sim::registry::Value v;
    ASSERT_TRUE(sim::registry::queryValue(sim::registry::deviceDriverKey(u"USB\\VID_1234&PID_0001\\7"),
                                          u"MixerKOLVIVU113", &v));
    EXPECT_EQ(v.type, (ULONG)REG_BINARY);
    EXPECT_EQ(v.data, (std::vector<uint8_t>{0x00, 0x25, 0xFF}));
    ASSERT_TRUE(sim::registry::queryValue(sim::registry::currentUser(), u"", &v));
    EXPECT_EQ(v.data.size(), 2u);
    // Detaches the file before removing it. m_key is then reopened so that the fixture's TearDown
    // has a handle to close.
    sim::registry::setBackingFile("");
    std::filesystem::remove(file);
    m_key = sim::registry::openKeyHandle(sim::registry::currentUser());
}

// Registry files as a tool finds them at start, one folder per test. The
// folder is on a memory file system where there is one: the table below
// saves, and flushes, some ten thousand times.
class RegistryFile : public Registry {
protected:
    void SetUp() override
    {
        Registry::SetUp();
        // Each startRun() resets the tree, which would leave this handle pointing into a tree that
        // is gone, so it is closed first.
        ZwClose(m_key);  // every run below empties the tree
        m_key = nullptr;
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
        std::string pattern = (base / "kolvivu-reg-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so each test gets
        // a folder of its own.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_file = (m_dir / "registry").string();
    }
    void TearDown() override
    {
        // Detaches first so that nothing writes into the folder while it is removed.
        sim::registry::setBackingFile("");
        std::error_code ec;
        // Gives write permission back, since one test makes the folder read-only, which would
        // otherwise stop its removal. Errors are collected in `ec` rather than thrown.
        std::filesystem::permissions(m_dir, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(m_dir, ec);
        sim::registry::reset();
        // Reopens a handle for Registry::TearDown to close, keeping its open-handle count at zero.
        m_key = sim::registry::openKeyHandle(sim::registry::currentUser());
        Registry::TearDown();
    }

    // Whether the run may go on saving to the file, and what it printed to stderr while starting.
    struct Run {
        bool kept;
        std::string message;  // what the start printed
    };
    // A new run of a tool: an empty tree backed by the file.
    Run startRun(const std::string& file)
    {
        // Anything printed while attaching the file is captured, so tests can compare the exact
        // report line.
        sim::registry::reset();
        testing::internal::CaptureStderr();
        const bool kept = sim::registry::setBackingFile(file);
        return {kept, testing::internal::GetCapturedStderr()};
    }
    // A failed open returns a marker string rather than failing the test, so a comparison against
    // expected contents simply does not match.
    static std::string readAll(const std::filesystem::path& path)
    {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) {
            return "(cannot open)";
        }
        std::string text;
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) {
            text.append(buffer, n);
        }
        std::fclose(f);
        return text;
    }
    // ASSERTs in a void helper return from the helper only. The calling test goes on and still
    // fails.
    static void writeAll(const std::filesystem::path& path, const std::string& text)
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
        std::fclose(f);
    }
    // Removes the file and everything put aside next to it, so each case starts with an empty
    // folder.
    void emptyFolder()
    {
        for (const auto& entry : std::filesystem::directory_iterator(m_dir)) {
            std::filesystem::remove_all(entry.path());
        }
    }
    static bool laterValueIsThere()
    {
        sim::registry::Value v;
        // A REG_DWORD is four bytes, so a value of that size under this name is the one
        // expectRecovers and the permission tests wrote.
        return sim::registry::queryValue(sim::registry::currentUser(), u"Later", &v) && v.data.size() == 4;
    }

    // What every file must come to, read or refused: no crash; a refused one
    // is reported in one line that names the file (and the line at fault,
    // when the fault is inside it) and is kept aside byte for byte; saving
    // goes on, and the next run reads what was saved and says nothing.
    void expectRecovers(const std::string& label, const std::string* contents)
    {
        SCOPED_TRACE(label);
        const Run first = startRun(m_file);
        // Even damaged contents must leave the run able to save.
        EXPECT_TRUE(first.kept) << first.message;
        if (!first.message.empty()) {
            // A report starts with "registry: " and the file's path and is exactly one line.
            EXPECT_EQ(first.message.rfind("registry: " + m_file, 0), 0u) << first.message;
            EXPECT_EQ(std::count(first.message.begin(), first.message.end(), '\n'), 1) << first.message;
            // For non-empty contents the report names a line, and the copy put aside matches the
            // contents byte for byte. Empty contents are reported without a line or a copy, and
            // nullptr skips these checks.
            if (contents != nullptr && !contents->empty()) {
                EXPECT_NE(first.message.find(m_file + " line "), std::string::npos) << first.message;
                EXPECT_EQ(readAll(m_dir / "registry.damaged"), *contents);
            }
        }
        const ULONG later = 7;
        sim::registry::setValue(sim::registry::currentUser(), u"Later", REG_DWORD, &later, sizeof later);
        // A second run reads what the first saved after its recovery, and prints nothing.
        const Run second = startRun(m_file);
        EXPECT_TRUE(second.kept);
        EXPECT_EQ(second.message, "");
        EXPECT_TRUE(laterValueIsThere());
        sim::registry::setBackingFile("");
        emptyFolder();
    }

    // A small file as a run leaves it: a driver's binary settings value and
    // a user value whose name needs escaping.
    std::string realFile()
    {
        // The run starts from an empty folder, so the file this produces holds only the two values
        // set here.
        EXPECT_TRUE(startRun(m_file).kept);
        const unsigned char settings[4] = {0x00, 0x25, 0xFF, 0x80};
        sim::registry::setValue(sim::registry::deviceDriverKey(u"USB\\X\\7"), u"MixerKOLVIVU113", REG_BINARY, settings,
                                sizeof settings);
        // The value's data is the UTF-16 string "C" with its terminator, four bytes.
        sim::registry::setValue(sim::registry::currentUser(), u"Install Path%", REG_SZ, u"C", sizeof u"C");
        // Detaching first, so the text read below is the whole file as the run left it.
        sim::registry::setBackingFile("");
        std::string text = readAll(m_file);
        emptyFolder();
        return text;
    }

    std::filesystem::path m_dir;
    std::string m_file;
};

TEST_F(RegistryFile, DamagedFilesAreReportedKeptAsideAndSavingGoesOn)
{
    const std::string real = realFile();
    // The file stays under 1000 bytes, so the loops below stop at roughly 9000 damaged variants:
    // eight bit flips and one cut per byte.
    ASSERT_GT(real.size(), 100u);
    ASSERT_LT(real.size(), 1000u);
    // Every saved file begins with this header line.
    EXPECT_EQ(real.rfind("KOLVIVU-REGISTRY 1\n", 0), 0u);

    for (size_t at = 0; at < real.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string flipped = real;
            // One bit of one byte flipped. Some flips may still give a readable file, which
            // expectRecovers accepts when nothing is printed.
            flipped[at] = char(flipped[at] ^ (1 << bit));
            writeAll(m_dir / "registry", flipped);
            expectRecovers("bit " + std::to_string(bit) + " of byte " + std::to_string(at), &flipped);
        }
        // Cut to its first `at` bytes. At 0 this is the empty file.
        const std::string cut = real.substr(0, at);
        writeAll(m_dir / "registry", cut);
        expectRecovers("cut at " + std::to_string(at), &cut);
    }

    std::string noise(4096, '\0');
    // A fixed seed, so the 4096 bytes are the same on every run and a failure can be repeated.
    uint32_t seed = 12345;
    for (char& c : noise) {
        seed = seed * 1664525u + 1013904223u;
        c = char(seed >> 24);
    }
    writeAll(m_dir / "registry", noise);
    expectRecovers("binary noise", &noise);

    // Each message as a user reads it.
    const struct {
        // Each case gives the contents written, and what the report must say after "registry: "
        // and the path.
        const char* label;
        std::string contents;
        std::string message;
    } cases[] = {
        {"a value's data is not hexadecimal", "KOLVIVU-REGISTRY 1\nK =Machine\nV =x 3 zz .\n",
         " line 3: a value's data is not hexadecimal; kept as " + m_file + ".damaged, starting from defaults\n"},
        {"cut inside the last line", "KOLVIVU-REGISTRY 1\nK =Machine\nV =x 3 00",
         " line 3: the line has no end (the file is cut short); kept as " + m_file +
             ".damaged, starting from defaults\n"},
        {"empty", "", " is empty; starting from defaults\n"},
        {"noise",
         "\x7f"
         "ELF\x02\x01",
         " line 1: not a registry file (the first line is not \"KOLVIVU-REGISTRY 1\"); kept as " + m_file +
             ".damaged, starting from defaults\n"},
    };
    for (const auto& c : cases) {
        writeAll(m_dir / "registry", c.contents);
        // The exact text of each report, including the name the damaged file is put aside under.
        EXPECT_EQ(startRun(m_file).message, "registry: " + m_file + c.message) << c.label;
        sim::registry::setBackingFile("");
        emptyFolder();
    }

    // A folder in the file's place goes aside whole, with what it holds.
    std::filesystem::create_directory(m_dir / "registry");
    // A file inside the folder, to show that the folder is moved aside whole, contents included.
    writeAll(m_dir / "registry" / "inside", "kept");
    EXPECT_EQ(startRun(m_file).message, "registry: " + m_file + " is a folder, not a registry file; kept as " + m_file +
                                            ".damaged, starting from defaults\n");
    EXPECT_EQ(readAll(m_dir / "registry.damaged" / "inside"), "kept");
    sim::registry::setBackingFile("");
    // Removes whatever the run left at the path, so the recovery check starts with no file there.
    std::filesystem::remove(m_dir / "registry");
    expectRecovers("a folder in its place", nullptr);

    // An earlier kept file is never overwritten.
    writeAll(m_dir / "registry.damaged", "first");
    // registry.damaged is already taken, so the new damaged file must go to registry.damaged-2 and
    // leave the first one untouched.
    writeAll(m_dir / "registry", "second");
    EXPECT_NE(startRun(m_file).message.find("kept as " + m_file + ".damaged-2,"), std::string::npos);
    EXPECT_EQ(readAll(m_dir / "registry.damaged"), "first");
    EXPECT_EQ(readAll(m_dir / "registry.damaged-2"), "second");
}

// Where nothing can be written: the fault is reported once, never again at
// each change, and the machine runs on from its defaults.
TEST_F(RegistryFile, AFileUnderAFileIsReportedOnceAndNothingIsSaved)
{
    writeAll(m_dir / "plain", "not a folder");
    // Its parent is a plain file, so the path can neither be read nor created, nor moved aside.
    const std::string file = (m_dir / "plain" / "registry").string();
    const Run run = startRun(file);
    EXPECT_FALSE(run.kept);
    EXPECT_EQ(run.message, "registry: " + file +
                               " cannot be read (Not a directory); starting from defaults without saving, since it "
                               "cannot be moved aside (Not a directory)\n");
    // After the single report at start, a later change must print nothing more.
    testing::internal::CaptureStderr();
    const ULONG later = 7;
    sim::registry::setValue(sim::registry::currentUser(), u"Later", REG_DWORD, &later, sizeof later);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(laterValueIsThere());
    // The plain file in the way is left exactly as it was.
    EXPECT_EQ(readAll(m_dir / "plain"), "not a folder");
}

TEST_F(RegistryFile, AReadOnlyFolderIsReportedOnceAndSavingResumesWhenItIsWritable)
{
    // Saves a file with one value, then detaches, so the folder can be made read-only with a known
    // file in it.
    ASSERT_TRUE(startRun(m_file).kept);
    const ULONG value = 1;
    sim::registry::setValue(sim::registry::currentUser(), u"Before", REG_DWORD, &value, sizeof value);
    sim::registry::setBackingFile("");
    const std::string saved = readAll(m_file);
    // Read and search only: the file can still be read, but nothing in the folder can be created
    // or replaced.
    std::filesystem::permissions(m_dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // Skipped as root, where the permission bits do not stop writing.
    if (access(m_dir.c_str(), W_OK) == 0) {
        GTEST_SKIP() << "the folder stays writable with its write permission taken away (running as root)";
    }

    const Run run = startRun(m_file);
    EXPECT_FALSE(run.kept);
    // The file was read, but it cannot be saved: "kept" is false, and the report says so once.
    EXPECT_EQ(run.message, "registry: cannot save " + m_file + ": Permission denied\n");
    sim::registry::Value v;
    EXPECT_TRUE(sim::registry::queryValue(sim::registry::currentUser(), u"Before", &v)) << "the file was read";
    testing::internal::CaptureStderr();
    const ULONG later = 7;
    sim::registry::setValue(sim::registry::currentUser(), u"Later", REG_DWORD, &later, sizeof later);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The change stayed in memory only: the file still holds exactly what was saved before.
    EXPECT_EQ(readAll(m_file), saved);

    std::filesystem::permissions(m_dir, std::filesystem::perms::owner_all);
    // With write permission back, this change is saved again. The next run's read finds it.
    sim::registry::setValue(sim::registry::currentUser(), u"Later", REG_DWORD, &later, sizeof later);
    EXPECT_TRUE(startRun(m_file).kept);
    EXPECT_TRUE(laterValueIsThere()) << "the next change was saved";

    // A damaged file there is left alone: nothing can be put in its place.
    sim::registry::setBackingFile("");
    // A damaged file in a read-only folder cannot be moved aside. The run starts from defaults
    // without saving, and the file stays as it is.
    writeAll(m_file, "damaged");
    std::filesystem::permissions(m_dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    const Run damaged = startRun(m_file);
    EXPECT_FALSE(damaged.kept);
    EXPECT_EQ(damaged.message, "registry: " + m_file +
                                   " line 1: not a registry file (the first line is not \"KOLVIVU-REGISTRY 1\"); "
                                   "starting from defaults without saving, since it cannot be moved aside "
                                   "(Permission denied)\n");
    EXPECT_EQ(readAll(m_file), "damaged");
}

// ---------------------------------------------------------------------------
// Strings and debug output
// ---------------------------------------------------------------------------

TEST_F(Kernel, DebugOutputFollowsTheKernelFormatConventions)
{
    sim::clearDebugOutput();
    UNICODE_STRING us;
    RtlInitUnicodeString(&us, u"Dev");
    ANSI_STRING as;
    RtlInitAnsiString(&as, "Ans");
    ULONG status = 0xC000009A;
    LONG negative = -5;
    // %X prints in upper-case hexadecimal, with no leading zeros to pad.
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "LoadRegistry %X\n", status);
    // %lu and %ld are 32-bit, %I64d 64-bit (1 << 40 is 1099511627776), %ls and %S take UTF-16
    // strings, %wZ a UNICODE_STRING, %Z an ANSI_STRING. %5d pads 42 to five characters and %-3x
    // prints "a  ".
    DbgPrint("%lu %ld %I64d %ls %S %wZ %Z %s %5d|%-3x|\n", (ULONG)4000000000u, negative, (LONG64)1 << 40, u"wide",
             u"wide2", &us, &as, "narrow", 42, 0xA);
    EXPECT_EQ(sim::debugOutput(),
              "LoadRegistry C000009A\n"
              "4000000000 -5 1099511627776 wide wide2 Dev Ans narrow    42|a  |\n");
    sim::clearDebugOutput();
    EXPECT_EQ(sim::debugOutput(), "");
}

TEST_F(Kernel, BoundedWideFormatting)
{
    WCHAR name[32];
    // The size is in bytes: 32 WCHARs are 64 bytes, room enough for the 15 characters and their
    // terminator.
    EXPECT_EQ(RtlStringCbPrintfW(name, sizeof name, u"%ls%d%d%d", u"MixerKOLVIVU", 1, 1, 3), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"MixerKOLVIVU113");
    WCHAR small[6];
    // Twelve bytes hold five characters and a terminator, so "abcd-ef" is cut to "abcd-" and
    // reported as an overflow. In this wide format %s takes a wide string and %S a narrow one.
    EXPECT_EQ(RtlStringCbPrintfW(small, sizeof small, u"%s-%S", u"abcd", "ef"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(small), u"abcd-") << "truncated and terminated";
    // One byte cannot hold a single WCHAR, so the size itself is refused.
    EXPECT_EQ(RtlStringCbPrintfW(small, 1, u"x"), STATUS_INVALID_PARAMETER);

    UNICODE_STRING src, dst;
    RtlInitUnicodeString(&src, u"abcdef");
    // Lengths are in bytes: six characters give 12, and the maximum adds 2 for the terminator.
    EXPECT_EQ(src.Length, 12);
    EXPECT_EQ(src.MaximumLength, 14);
    WCHAR out[4];
    dst.Buffer = out;
    dst.MaximumLength = sizeof out;
    RtlCopyUnicodeString(&dst, &src);
    // The destination holds 8 bytes, so only four characters are copied and Length is cut to 8.
    EXPECT_EQ(dst.Length, 8) << "copy is cut to the destination";
    UNICODE_STRING upper;
    RtlInitUnicodeString(&upper, u"ABCDEF");
    EXPECT_TRUE(RtlEqualUnicodeString(&src, &upper, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&src, &upper, FALSE));
}

// ---------------------------------------------------------------------------
// Real-time mode
// ---------------------------------------------------------------------------

TEST_F(Kernel, RealTimeModePacesTheClockWithoutAdvance)
{
    std::atomic<uint64_t> ticks{0};
    sim::addMicroframeHandler([&](uint64_t) { ++ticks; });
    // In real time the clock moves with the wall clock, so the delay returns without any advance()
    // call.
    sim::setClockMode(sim::ClockMode::RealTime);
    LARGE_INTEGER t = relativeMs(2);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &t), STATUS_SUCCESS);
    EXPECT_GE(sim::now(), 2 * 10'000);
    sim::setClockMode(sim::ClockMode::Stepped);
    // settle() after switching back, so microframes the pacer had already let go are run and
    // counted.
    sim::settle();
    // 2 ms is sixteen microframes of 125 us each.
    EXPECT_GE(ticks.load(), 16u);
}

// The pacer lets several microframes go at once: each still runs at its own
// boundary, none is skipped, and work a microframe queues to the bus runs
// before the next microframe.
TEST_F(Kernel, RealTimeMicroframesKeepTheirTimesAndOrder)
{
    std::mutex lock;
    std::vector<std::pair<uint64_t, int64_t>> seen;  // microframe, clock in its handler
    // The handler of microframe mf logs 2mf and its queued work logs 2mf+1. One unbroken sequence
    // means each work item ran right after its own handler and before the next microframe.
    std::vector<uint64_t> order;                     // 2 mf: its handler, 2 mf + 1: its work
    sim::addMicroframeHandler([&](uint64_t mf) {
        {
            std::lock_guard<std::mutex> g(lock);
            seen.emplace_back(mf, sim::now());
            order.push_back(2 * mf);
        }
        // The work captures mf by value, since it runs after the handler call has returned.
        sim::queueBusWork([&, mf] {
            std::lock_guard<std::mutex> g(lock);
            order.push_back(2 * mf + 1);
        });
    });
    sim::setClockMode(sim::ClockMode::RealTime);
    LARGE_INTEGER t = relativeMs(20);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &t), STATUS_SUCCESS);
    sim::setClockMode(sim::ClockMode::Stepped);
    sim::settle();
    std::lock_guard<std::mutex> g(lock);
    // 20 ms is at least 160 microframes.
    ASSERT_GE(seen.size(), 160u);
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].first, seen[0].first + i);
        // Even in a batch released late, each handler sees the clock at its own boundary: mf *
        // 1250 ticks.
        EXPECT_EQ(seen[i].second, int64_t(seen[i].first) * sim::kTicksPerMicroframe);
    }
    for (size_t i = 1; i < order.size(); ++i) {
        EXPECT_EQ(order[i], order[i - 1] + 1);
    }
}

// Real time on and off again and again, with every microframe queueing bus
// work: each switch finds the bus paced up to the wall clock and never past
// it, a catch-up from outside the machine brings the clock up to the wall
// without a wait, and back in stepped mode the machine settles and steps
// exactly as before.
TEST_F(Kernel, RealTimeSwitchesAndCatchUpsKeepTheClockOnTheWall)
{
    std::atomic<uint64_t> work{0};
    // Each microframe queues exactly one work item, so after settling, the work count equals the
    // number of microframes run.
    const sim::HandlerId handler = sim::addMicroframeHandler([&](uint64_t) { sim::queueBusWork([&] { ++work; }); });
    for (int round = 0; round < 5; ++round) {
        const int64_t start = sim::now();
        const uint64_t workBefore = work.load();
        const auto wallStart = std::chrono::steady_clock::now();
        sim::setClockMode(sim::ClockMode::RealTime);
        // A plain host sleep, not a machine wait, so only catchUpClock below moves the clock for
        // this span.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // no machine wait
        sim::catchUpClock();
        const int64_t caught = sim::now();
        // Nanoseconds divided by 100 gives 100 ns ticks, the unit of sim::now().
        const int64_t wall =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - wallStart).count() /
            100;
        // The clock may lag the 300000 ticks of the sleep by less than one microframe, since it
        // advances only in whole microframes.
        EXPECT_GE(caught - start, 30 * 10'000 - sim::kTicksPerMicroframe) << "round " << round;
        EXPECT_LE(caught - start, wall) << "round " << round << ": the clock ran ahead of the wall";
        // Caught up only to microframe boundaries, so the value is a multiple of 1250.
        EXPECT_EQ(caught % sim::kTicksPerMicroframe, 0);
        sim::setClockMode(sim::ClockMode::Stepped);
        sim::settle();
        const uint64_t seen = work.load();
        // Every microframe run since the round started left one work item, and all of them have
        // run.
        EXPECT_EQ(seen - workBefore, uint64_t(sim::now() - start) / sim::kTicksPerMicroframe) << "round " << round;
        const int64_t before = sim::now();
        sim::advance(3);
        // Back in stepped mode, three microframes move the clock by exactly 3 * 1250 ticks and run
        // three more work items.
        EXPECT_EQ(sim::now(), before + 3 * sim::kTicksPerMicroframe);
        EXPECT_EQ(work.load(), seen + 3);
    }
    sim::removeMicroframeHandler(handler);
}

// The pacer lets microframes go late, in batches; a known thread one of them
// wakes still runs before the next one, so it sees the time that woke it.
TEST_F(Kernel, RealTimeThreadWokenByAMicroframeActsAtItsTime)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::atomic<bool> stop{false};
    std::atomic<int64_t> signalled{0};
    std::atomic<int> wakes{0}, onTime{0}, early{0};
    const sim::HandlerId handler = sim::addMicroframeHandler([&](uint64_t mf) {
        // Microframes 40, 80 and so on: every 5 ms. `stop` ends the signals once the test is done.
        if (mf % 40 == 0 && !stop) {  // every 5 ms
            // The signal's time is stored before the event is set, so a woken thread always finds
            // it in place.
            signalled = int64_t(mf) * sim::kTicksPerMicroframe;
            KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        }
    });
    // Made directly rather than with start(), so the test joins and releases it itself before
    // switching back to stepped mode.
    sim::Thread* woken = sim::createThread(
        [&] {
            while (!stop) {
                LARGE_INTEGER t = relativeMs(50);
                // The 50 ms time-out is longer than the 5 ms between signals, so a time-out only
                // makes the loop check `stop` again.
                if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &t) != STATUS_SUCCESS) continue;
                // The signal's time before the clock: a thread held up past
                // its hold may read a later signal's time, which the clock
                // has then reached too; only a clock behind the signal that
                // woke it is early.
                const int64_t at = signalled.load();
                // onTime counts wakes where the clock still shows the signal's time. early counts
                // any clock behind it.
                const int64_t now = sim::now();
                ++wakes;
                onTime += now == at;
                early += now < at;
            }
        },
        "woken");
    sim::setClockMode(sim::ClockMode::RealTime);
    LARGE_INTEGER t = relativeMs(200);
    // 200 ms gives about 40 signals, enough for the 30 wakes required below.
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &t), STATUS_SUCCESS);
    stop = true;
    KeWaitForSingleObject(sim::threadObject(woken), Executive, KernelMode, FALSE, nullptr);
    sim::releaseThread(woken);
    sim::setClockMode(sim::ClockMode::Stepped);
    sim::removeMicroframeHandler(handler);
    EXPECT_GE(wakes.load(), 30);
    EXPECT_EQ(early.load(), 0);
    // A thread the machine cannot schedule within a few milliseconds no
    // longer holds the clock, which a loaded machine may show now and then.
    EXPECT_GE(onTime.load() * 4, wakes.load() * 3) << onTime.load() << " of " << wakes.load();
}

// Known threads sleep outside the machine lock: a wait ended by another
// known thread, by a microframe or by its deadline always wakes its thread,
// with the result the waker left.
TEST_F(Kernel, RealTimeKnownThreadsAlwaysWakeWithTheirResult)
{
    constexpr int kRounds = 300;
    // Timed waits by the third thread, each of which must end by its deadline and not before.
    constexpr int kTimed = 40;
    KEVENT ping, pong, never;
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    std::atomic<int> pinged{0}, ponged{0}, timedOut{0}, wrong{0};
    // Each side waits on `never` and its own event. Index 1 means its own event ended the wait. A
    // time-out or a wrong index is counted, and that side stops.
    auto rally = [&](PKEVENT mine, PKEVENT theirs, std::atomic<int>& got, bool serve) {
        PVOID objects[2] = {&never, mine};
        for (int i = 0; i < kRounds; ++i) {
            // The server sets its partner's event before each wait. The receiver answers only
            // after it has been woken.
            if (serve) KeSetEvent(theirs, IO_NO_INCREMENT, FALSE);
            // A two-second time-out turns a lost wake into a counted failure rather than a hang.
            LARGE_INTEGER t = relativeMs(2000);
            const NTSTATUS s = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &t, nullptr);
            if (s != STATUS_WAIT_0 + 1) {
                ++wrong;
                return;
            }
            ++got;
            if (!serve) KeSetEvent(theirs, IO_NO_INCREMENT, FALSE);
        }
    };
    sim::setClockMode(sim::ClockMode::RealTime);
    sim::Thread* server = sim::createThread([&] { rally(&pong, &ping, ponged, true); }, "server");
    sim::Thread* receiver = sim::createThread([&] { rally(&ping, &pong, pinged, false); }, "receiver");
    sim::Thread* sleeper = sim::createThread(
        [&] {
            for (int i = 0; i < kTimed; ++i) {
                LARGE_INTEGER t = relativeMs(1);
                // Read before the wait: a 1 ms time-out must not end before the clock has moved
                // 10000 ticks.
                const int64_t deadline = sim::now() + 10'000;
                const NTSTATUS s = KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &t);
                timedOut += s == STATUS_TIMEOUT && sim::now() >= deadline;
            }
        },
        "sleeper");
    // Every thread is joined before the switch back to stepped mode, so none is left inside a
    // real-time wait.
    for (sim::Thread* t : {server, receiver, sleeper}) {
        KeWaitForSingleObject(sim::threadObject(t), Executive, KernelMode, FALSE, nullptr);
        sim::releaseThread(t);
    }
    sim::setClockMode(sim::ClockMode::Stepped);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(pinged.load(), kRounds);
    EXPECT_EQ(ponged.load(), kRounds);
    EXPECT_EQ(timedOut.load(), kTimed);
}

// Two known threads hand a turn back and forth, each holding it for a while
// first: a wait ends at any moment of it, just as it starts, while the
// thread still looks for the end, as it goes to sleep, or long after. Each
// wakes with its result, in both clock modes, and whether the last wait was
// short or long.
TEST_F(Kernel, KnownThreadsWakeWhenEverTheirWaitEnds)
{
    constexpr int kRounds = 400;
    // Busy-wait lengths in microseconds, chosen per round as (i*7) mod 12 so that the hold before
    // each set keeps changing.
    constexpr int kHoldsUs[] = {0, 3, 20, 60, 95, 100, 105, 140, 400, 0, 1, 250};
    for (const sim::ClockMode mode : {sim::ClockMode::Stepped, sim::ClockMode::RealTime}) {
        SCOPED_TRACE(mode == sim::ClockMode::Stepped ? "stepped" : "real time");
        KEVENT ping, pong, never;
        KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
        KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        std::atomic<int> turns{0}, wrong{0};
        // Spins on the host clock, not a machine wait, so the machine still counts the thread as
        // running while it holds.
        auto hold = [&](int i) {
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::microseconds(kHoldsUs[(i * 7) % std::size(kHoldsUs)]);
            while (std::chrono::steady_clock::now() < until) {
            }
        };
        auto rally = [&](PKEVENT mine, PKEVENT theirs, bool serve) {
            PVOID objects[2] = {&never, mine};
            for (int i = 0; i < kRounds; ++i) {
                if (serve) {
                    hold(i);
                    KeSetEvent(theirs, IO_NO_INCREMENT, FALSE);
                }
                // Untimed: a lost wake would leave this thread asleep for good, which the loop
                // below detects.
                if (KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr) !=
                    STATUS_WAIT_0 + 1) {
                    ++wrong;
                }
                ++turns;
                if (!serve) {
                    hold(i + 5);
                    KeSetEvent(theirs, IO_NO_INCREMENT, FALSE);
                }
            }
        };
        sim::setClockMode(mode);
        sim::Thread* server = sim::createThread([&] { rally(&pong, &ping, true); }, "server");
        sim::Thread* receiver = sim::createThread([&] { rally(&ping, &pong, false); }, "receiver");
        // A lost wake leaves a thread asleep that counts as running, so the
        // test thread looks without a machine wait, and sets both events
        // again to let such a thread go.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Polls with host sleeps: a machine wait here could itself wait for a thread whose wake
        // was lost.
        while (turns < 2 * kRounds && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(turns.load(), 2 * kRounds) << "a wake was lost";
        if (turns < 2 * kRounds) {
            // After a lost wake, both events are set again and again until both threads have
            // exited, so the joins below cannot hang.
            for (int i = 0; i < kRounds && !(sim::threadExited(server) && sim::threadExited(receiver)); ++i) {
                KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
                KeSetEvent(&pong, IO_NO_INCREMENT, FALSE);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        for (sim::Thread* t : {server, receiver}) {
            KeWaitForSingleObject(sim::threadObject(t), Executive, KernelMode, FALSE, nullptr);
            sim::releaseThread(t);
        }
        sim::setClockMode(sim::ClockMode::Stepped);
        EXPECT_EQ(wrong.load(), 0);
    }
}

// Known threads whose waits the bus ends in real time (a microframe's
// handler, work it queued, a deadline its clock passed) are told only once
// the bus lets go of the machine lock: each wakes all the same, also when it
// ends at once, before the bus has told it.
TEST_F(Kernel, RealTimeThreadsWokenByTheBusWakeAndMayEndAtOnce)
{
    // Threads run one at a time, each ended by a different source. One in three times out, since
    // `never` is never set.
    constexpr int kThreads = 30;
    KEVENT byMicroframe, byWork, never;
    KeInitializeEvent(&byMicroframe, SynchronizationEvent, FALSE);
    KeInitializeEvent(&byWork, SynchronizationEvent, FALSE);
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    const sim::HandlerId handler = sim::addMicroframeHandler([&](uint64_t mf) {
        // Microframes 0 mod 4 set one event from the handler. Microframes 2 mod 4 queue work that
        // sets the other.
        if (mf % 4 == 0) KeSetEvent(&byMicroframe, IO_NO_INCREMENT, FALSE);
        if (mf % 4 == 2) sim::queueBusWork([&] { KeSetEvent(&byWork, IO_NO_INCREMENT, FALSE); });
    });
    std::atomic<int> wrong{0};
    sim::setClockMode(sim::ClockMode::RealTime);
    for (int i = 0; i < kThreads; ++i) {
        PKEVENT event = i % 3 == 0 ? &byMicroframe : i % 3 == 1 ? &byWork : &never;
        const NTSTATUS expected = i % 3 == 2 ? STATUS_TIMEOUT : STATUS_SUCCESS;
        sim::Thread* t = sim::createThread(
            [&, event, expected] {
                // Clears any set left from a microframe that came before this thread existed, so
                // the wait needs a fresh set.
                KeClearEvent(event);
                // The time-out case uses 1 ms. The others get a second, which their signal beats
                // by far.
                LARGE_INTEGER timeout = relativeMs(expected == STATUS_TIMEOUT ? 1 : 1000);
                if (KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout) != expected) ++wrong;
            },
            "woken");
        // A thread whose wake was lost sleeps for ever.
        LARGE_INTEGER limit = relativeMs(3000);
        // A three-second limit, so a thread that never wakes fails the test instead of blocking
        // it.
        ASSERT_EQ(KeWaitForSingleObject(sim::threadObject(t), Executive, KernelMode, FALSE, &limit), STATUS_SUCCESS)
            << "thread " << i;
        sim::releaseThread(t);
    }
    sim::setClockMode(sim::ClockMode::Stepped);
    sim::removeMicroframeHandler(handler);
    EXPECT_EQ(wrong.load(), 0);
}

// A woken thread that goes on without a machine wait holds the clock back
// only briefly: the pacer keeps real time. The woken thread runs on until
// the test has seen the clock pass (or for ten seconds, had the clock waited
// for it).
TEST_F(Kernel, RealTimeClockGoesOnWhileAWokenThreadRuns)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::mutex lock;
    std::condition_variable seen;
    bool clockPassed = false;
    std::atomic<bool> finished{false};
    const sim::HandlerId handler = sim::addMicroframeHandler([&](uint64_t mf) {
        // Microframe 8, 1 ms in, wakes the busy thread.
        if (mf == 8) KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    });
    sim::Thread* busy = sim::createThread(
        [&] {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            // Blocks on a host condition variable, not a machine wait, so the machine sees this
            // thread as running until it ends.
            std::unique_lock<std::mutex> g(lock);  // no machine wait
            seen.wait_for(g, std::chrono::seconds(10), [&] { return clockPassed; });
            finished = true;
        },
        "busy");
    sim::setClockMode(sim::ClockMode::RealTime);
    LARGE_INTEGER t = relativeMs(20);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &t), STATUS_SUCCESS);
    // The 20 ms delay finished while the busy thread was still blocked, so the clock did not wait
    // for it.
    EXPECT_FALSE(finished.load()) << "the clock waited for the woken thread";
    EXPECT_GE(sim::now(), 20 * 10'000);
    {
        std::lock_guard<std::mutex> g(lock);
        clockPassed = true;
    }
    // Releases the busy thread. It ends and is joined before the switch back to stepped mode.
    seen.notify_one();
    KeWaitForSingleObject(sim::threadObject(busy), Executive, KernelMode, FALSE, nullptr);
    sim::releaseThread(busy);
    sim::setClockMode(sim::ClockMode::Stepped);
    sim::removeMicroframeHandler(handler);
}

// A known thread a microframe woke runs the microframes that follow while it
// waits again (nothing else may run meanwhile), so the bus's work runs on
// whichever thread: it always sees the bus (DISPATCH_LEVEL, the bus thread,
// no thread record, no process of the thread's), and the thread its own
// state again when its wait ends, in both clock modes.
TEST_F(Kernel, MicroframeWorkSeesTheBusOnWhicheverThreadItRuns)
{
    for (const sim::ClockMode mode : {sim::ClockMode::Stepped, sim::ClockMode::RealTime}) {
        SCOPED_TRACE(mode == sim::ClockMode::Stepped ? "stepped" : "real time");
        constexpr int kWakes = 40;
        KEVENT tick;
        KeInitializeEvent(&tick, SynchronizationEvent, FALSE);
        sim::Process* process = sim::createProcess("borrower");
        std::atomic<int> handlerWrong{0}, threadWrong{0}, woken{0};
        const sim::HandlerId handler = sim::addMicroframeHandler([&](uint64_t mf) {
            // Every handler call must see the bus context: the bus thread, DISPATCH_LEVEL, no
            // thread record and the default process, whichever thread it runs on.
            handlerWrong += !(sim::onBusThread() && KeGetCurrentIrql() == DISPATCH_LEVEL &&
                              sim::currentThread() == nullptr && sim::currentProcess() == sim::defaultProcess());
            if (mf % 4 == 0) KeSetEvent(&tick, IO_NO_INCREMENT, FALSE);
        });
        sim::Thread* thread = start(
            [&] {
                // From here on the thread belongs to `process`. After each wait it must be in that
                // process again.
                sim::ScopedProcess inside(process);
                sim::Thread* me = sim::currentThread();
                for (int i = 0; i < kWakes; ++i) {
                    // A different errno before each wait. Finding it unchanged afterwards shows
                    // the thread's own state was restored after any microframes it ran while
                    // waiting.
                    errno = 1000 + i;
                    LARGE_INTEGER t = relativeMs(1000);
                    const NTSTATUS s = KeWaitForSingleObject(&tick, Executive, KernelMode, FALSE, &t);
                    threadWrong += !(s == STATUS_SUCCESS && errno == 1000 + i && !sim::onBusThread() &&
                                     KeGetCurrentIrql() == PASSIVE_LEVEL && sim::currentThread() == me &&
                                     sim::currentProcess() == process);
                    ++woken;
                }
            },
            "woken");
        sim::setClockMode(mode);
        if (mode == sim::ClockMode::Stepped) {
            // A tick every four microframes: 164 microframes give 41 ticks, one more than the 40
            // wakes need.
            sim::advance(kWakes * 4 + 4);
        } else {
            // In real time the test thread sleeps in 5 ms steps until all 40 wakes are seen, or
            // until the clock passes 20,000,000 ticks (two seconds).
            LARGE_INTEGER t = relativeMs(5);
            while (woken < kWakes && sim::now() < 2000 * 10'000) KeDelayExecutionThread(KernelMode, FALSE, &t);
        }
        KeWaitForSingleObject(sim::threadObject(thread), Executive, KernelMode, FALSE, nullptr);
        sim::setClockMode(sim::ClockMode::Stepped);
        sim::removeMicroframeHandler(handler);
        EXPECT_EQ(woken.load(), kWakes);
        EXPECT_EQ(handlerWrong.load(), 0);
        EXPECT_EQ(threadWrong.load(), 0);
        // The process made for this mode is ended before the next mode makes its own.
        sim::terminateProcess(process);
    }
}

}  // namespace
