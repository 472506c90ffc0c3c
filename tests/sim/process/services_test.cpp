// Contract tests of the small thread and time services: Sleep and
// timeGetTime follow the virtual clock, thread priorities are recorded and
// checked, a 4096-byte stack size works, OutputDebugStringA reaches the
// captured output, and "avrt.dll" loads by name with its three calls
// recorded, or is absent, or fails, as the test chooses.
#include "test_process.h"

#include <avrt.h>
#include <mmsystem.h>

#include <atomic>
#include <cstring>

namespace {

// Each test in this fixture gets a fresh machine, registry, file table, shell-launch record and
// avrt state from MachineTest, and the machine is settled before it is torn down.
class Services : public simtest::MachineTest {};

TEST_F(Services, SleepAndTimeGetTimeFollowTheVirtualClock)
{
    // The clock starts at zero after the fixture's reset, so timeGetTime reads 0 ms here.
    EXPECT_EQ(timeGetTime(), 0u);
    Sleep(10);  // the test's own thread: its wait moves the clock
    // The expected value shows that sim::now counts ten thousand units per millisecond, so 10 ms
    // reads 100000.
    EXPECT_EQ(sim::now(), 10 * 10'000);
    EXPECT_EQ(timeGetTime(), 10u);

    // A machine thread's sleep ends only when the clock gets there.
    static std::atomic<bool> woke{false};
    // The flag is static so that a lambda with no captures, which converts to a thread routine,
    // can reach it. It is reset because a static keeps its value across runs of the test in one
    // process.
    woke = false;
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
            Sleep(5);
            woke = true;
            return 0;
        },
        nullptr, 0, nullptr);
    // settle lets the new thread run up to its Sleep, so its wake time is 10 + 5 = 15 ms on the
    // virtual clock.
    sim::settle();
    sim::advanceMs(4);
    // After 4 ms the clock stands at 14 ms, one short of the wake time, so the thread must still
    // be asleep.
    EXPECT_FALSE(woke);
    sim::advanceMs(1);
    EXPECT_TRUE(woke);
    // 15 is the 10 ms of the test's own sleep plus the 4 and 1 ms advanced.
    EXPECT_EQ(timeGetTime(), 15u);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
}

TEST_F(Services, ThreadPriorityIsRecordedAndChecked)
{
    // This is a manual-reset event, created unsignalled. It keeps the thread alive while its
    // priority is changed below.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // A small stack size is rounded up as Windows does: the body may use far more.
    HANDLE thread = CreateThread(
        nullptr, 4096,
        [](LPVOID event) -> DWORD {
            // The 64 KiB local array on a thread asked for 4096 bytes shows that the stack size is
            // rounded up. volatile keeps the array and the memset from being dropped.
            volatile char big[64 * 1024];
            std::memset(const_cast<char*>(big), 1, sizeof big);
            // The thread's result is 0 only when the wait gives WAIT_OBJECT_0 (0) and big[100]
            // holds 1: 0 + 1 - 1.
            return WaitForSingleObject(static_cast<HANDLE>(event), INFINITE) + big[100] - 1;
        },
        event, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_NORMAL);
    struct Case {
        int priority;
        bool accepted;
    };
    // Accepted and refused values alternate, so each refusal is seen to leave the previously
    // accepted priority in place.
    const Case cases[] = {
        {THREAD_PRIORITY_TIME_CRITICAL, true}, {3, false},  {THREAD_PRIORITY_LOWEST, true}, {-3, false},
        {THREAD_PRIORITY_IDLE, true},          {16, false}, {THREAD_PRIORITY_HIGHEST, true}};
    // This tracks the last accepted priority: a refused call must not change what
    // GetThreadPriority reports.
    int expected = THREAD_PRIORITY_NORMAL;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.priority);
        // Clearing the error first proves that ERROR_INVALID_PARAMETER comes from this call.
        SetLastError(0);
        EXPECT_EQ(SetThreadPriority(thread, c.priority), c.accepted ? TRUE : FALSE);
        if (c.accepted) {
            expected = c.priority;
        } else {
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        }
        EXPECT_EQ(GetThreadPriority(thread), expected);
    }
    EXPECT_FALSE(SetThreadPriority(event, THREAD_PRIORITY_HIGHEST)) << "an event is no thread";
    // For a handle that is not a thread, GetThreadPriority reports THREAD_PRIORITY_ERROR_RETURN.
    EXPECT_EQ(GetThreadPriority(event), THREAD_PRIORITY_ERROR_RETURN);
    // Releases the thread's wait so that the join below returns.
    SetEvent(event);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
    CloseHandle(event);
}

TEST_F(Services, OutputDebugStringGoesToTheCapturedOutput)
{
    // Leftover output from earlier code would spoil the exact comparison below.
    sim::clearDebugOutput();
    OutputDebugStringA("~init \n");
    OutputDebugStringA("100% done\n");
    // The two strings arrive joined, in call order and byte for byte, with the '%' and the
    // trailing space left as given.
    EXPECT_EQ(sim::debugOutput(), "~init \n100% done\n");
}

// What a streaming thread does with the service, as far as it is there.
struct ProAudio {
    bool loaded = false;
    HANDLE task = nullptr;
    BOOL prioritySet = FALSE;
    BOOL reverted = FALSE;
    // Holds GetLastError, taken either after LoadLibraryA fails or right after
    // AvSetMmThreadCharacteristicsA.
    DWORD error = 0;
};

// Loads avrt.dll by name and resolves three functions. It calls them in a fixed order — set,
// priority, revert — passing the handle from the first call to the other two, then unloads the
// module. If the load fails, it returns at once with loaded false and the load error.
ProAudio useProAudio()
{
    ProAudio r;
    HMODULE avrt = LoadLibraryA("avrt.dll");
    if (avrt == nullptr) {
        r.error = GetLastError();
        return r;
    }
    r.loaded = true;
    using SetCharacteristics = HANDLE(WINAPI*)(LPCSTR, LPDWORD);
    using SetPriority = BOOL(WINAPI*)(HANDLE, AVRT_PRIORITY);
    using Revert = BOOL(WINAPI*)(HANDLE);
    // FARPROC is converted through void* into each typed function pointer.
    auto set = reinterpret_cast<SetCharacteristics>(
        reinterpret_cast<void*>(GetProcAddress(avrt, "AvSetMmThreadCharacteristicsA")));
    auto priority =
        reinterpret_cast<SetPriority>(reinterpret_cast<void*>(GetProcAddress(avrt, "AvSetMmThreadPriority")));
    auto revert =
        reinterpret_cast<Revert>(reinterpret_cast<void*>(GetProcAddress(avrt, "AvRevertMmThreadCharacteristics")));
    DWORD index = 0;
    r.task = set("Pro Audio", &index);
    // The error is read straight after the set call, before the later calls can overwrite it.
    r.error = GetLastError();
    // Priority and revert receive the handle even when it is null, so a failing module still
    // records three calls.
    r.prioritySet = priority(r.task, AVRT_PRIORITY_CRITICAL);
    r.reverted = revert(r.task);
    // A function the module does not provide resolves to null.
    EXPECT_EQ(GetProcAddress(avrt, "AvQuerySystemResponsiveness"), nullptr);
    FreeLibrary(avrt);
    return r;
}

TEST_F(Services, AvrtIsPresentAbsentOrFailingAndRecordsEveryCall)
{
    struct Case {
        const char* name;
        sim::AvrtMode mode;
        bool loads;
        bool works;
        DWORD error;
    };
    const Case cases[] = {
        {"present", sim::AvrtMode::Present, true, true, 0},
        {"absent", sim::AvrtMode::Absent, false, false, ERROR_MOD_NOT_FOUND},
        {"failing", sim::AvrtMode::Failing, true, false, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::resetAvrt();
        // Only the failing mode is given an error code, and it is the ERROR_ACCESS_DENIED checked
        // after each call.
        sim::setAvrtMode(c.mode, c.mode == sim::AvrtMode::Failing ? ERROR_ACCESS_DENIED : 0);
        // These are static so the capture-less thread lambda can fill them; they are read only
        // after the join.
        static ProAudio result;
        static sim::Thread* caller;
        HANDLE thread = CreateThread(
            nullptr, 0,
            [](LPVOID) -> DWORD {
                // Remembers the machine thread so that each recorded call can be matched to the
                // thread that made it.
                caller = sim::currentThread();
                // Clearing the error lets the present mode report 0 as the error of its set call.
                SetLastError(0);
                result = useProAudio();
                return 0;
            },
            nullptr, 0, nullptr);
        ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        CloseHandle(thread);
        EXPECT_EQ(result.loaded, c.loads);
        if (!c.loads) {
            EXPECT_EQ(result.error, c.error);
            // An absent module means no call is made, so nothing is recorded.
            EXPECT_TRUE(sim::avrtCalls().empty());
            continue;
        }
        EXPECT_EQ(result.task != nullptr, c.works);
        EXPECT_EQ(result.prioritySet, c.works ? TRUE : FALSE);
        EXPECT_EQ(result.reverted, c.works ? TRUE : FALSE);
        EXPECT_EQ(result.error, c.error);
        auto calls = sim::avrtCalls();
        // There is one record per call and none for the failed lookup of
        // AvQuerySystemResponsiveness.
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[0].function, "AvSetMmThreadCharacteristicsA");
        EXPECT_EQ(calls[0].taskName, "Pro Audio");
        EXPECT_EQ(calls[1].function, "AvSetMmThreadPriority");
        EXPECT_EQ(calls[1].priority, AVRT_PRIORITY_CRITICAL);
        EXPECT_EQ(calls[2].function, "AvRevertMmThreadCharacteristics");
        for (const auto& call : calls) {
            EXPECT_EQ(call.thread, caller);
            EXPECT_EQ(call.succeeded, c.works);
        }
    }
    // After a reset, direct calls through the import are checked: an unknown task name is refused,
    // and so is a handle that no set call returned.
    sim::resetAvrt();
    DWORD index = 0;
    EXPECT_EQ(AvSetMmThreadCharacteristicsA("No Such Task", &index), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_TASK_NAME);
    EXPECT_FALSE(AvRevertMmThreadCharacteristics(reinterpret_cast<HANDLE>(0x1234)));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

}  // namespace
