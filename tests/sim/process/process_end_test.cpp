// Contract tests of the end of a simulated process: a crash or
// TerminateProcess first stops every thread of the process at the machine
// boundary (one waiting on a completion port leaves its wait, one spinning
// in user code stops at its next call into the machine), parks them for
// good and counts them as ended; then the process's handles close with their
// cleanup running in that process. A program whose entry returns ends the
// same way, its DLLs told of the detach first.
#include "test_process.h"

#include <mmsystem.h>
#include <shellapi.h>

#include <sim/pnp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "test_io.h"

namespace {

using simtest::occurrences;
using simtest::wide;

std::string processTag(sim::Process* process)
{
    char text[40];
    std::snprintf(text, sizeof text, "process=%016llX", (unsigned long long)(uintptr_t)process);
    return text;
}

std::string parentPath()
{
    auto interfaces = sim::pnp::deviceInterfaces(&GUID_SIMTEST_PARENT, true);
    return interfaces.size() == 1 ? interfaces[0].path : std::string();
}

struct Threads {
    HANDLE port = nullptr;
    std::atomic<bool> waiting{false};
    std::atomic<bool> waitReturned{false};
    std::atomic<uint64_t> spins{0};
};

DWORD WINAPI portWaiter(LPVOID context)
{
    auto* t = static_cast<Threads*>(context);
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED overlapped = nullptr;
    t->waiting = true;
    GetQueuedCompletionStatus(t->port, &bytes, &key, &overlapped, INFINITE);
    t->waitReturned = true;
    return 0;
}

DWORD WINAPI spinner(LPVOID context)
{
    auto* t = static_cast<Threads*>(context);
    for (;;) {
        // User code between the calls into the machine.
        for (int i = 0; i < 1000; ++i) {
            t->spins.fetch_add(1, std::memory_order_relaxed);
        }
        (void)timeGetTime();
    }
}

class ProcessEnd : public simtest::MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        sim::pnp::installDriver(SIMTEST_PARENT_ID, SIMTEST_PARENT_IMAGE);
        m_parent = sim::pnp::createRootDevice({SIMTEST_PARENT_ID, "0000", {SIMTEST_PARENT_ID}, {}, true, true});
        ASSERT_NE(m_parent, nullptr);
        sim::clearDebugOutput();
    }
    void TearDown() override
    {
        sim::pnp::reportDeviceMissing(m_parent);
        sim::settle();
        sim::pnp::uninstallAllDrivers();
        MachineTest::TearDown();
    }
    PDEVICE_OBJECT m_parent = nullptr;
};

TEST_F(ProcessEnd, ACrashStopsAWaitingAndASpinningThreadThenClosesHandlesInTheProcess)
{
    sim::Process* host = sim::createProcess("host");
    Threads threads;
    OVERLAPPED overlapped{};
    ULONG out = 0;
    uint64_t parkedBefore = sim::parkedThreadCount();
    {
        sim::ScopedProcess inside(host);
        HANDLE file = CreateFileA(parentPath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        threads.port = CreateIoCompletionPort(file, nullptr, 1, 0);
        ASSERT_NE(threads.port, nullptr);
        ASSERT_FALSE(DeviceIoControl(file, IOCTL_SIMTEST_PEND, nullptr, 0, &out, sizeof out, nullptr, &overlapped));
        ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
        ASSERT_NE(CreateThread(nullptr, 0, &portWaiter, &threads, 0, nullptr), nullptr);
        ASSERT_NE(CreateThread(nullptr, 4096, &spinner, &threads, 0, nullptr), nullptr);
    }
    while (!threads.waiting || threads.spins.load() < 10000) {
        std::this_thread::yield();
    }
    sim::terminateProcess(host);

    EXPECT_EQ(sim::parkedThreadCount() - parkedBefore, 2u);
    EXPECT_FALSE(threads.waitReturned) << "the waiter left its wait without returning to its code";
    uint64_t spins = threads.spins.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(threads.spins.load(), spins) << "the spinner stopped for good";
    // Both count as ended: the machine settles and resets with them parked.
    sim::settle();
    EXPECT_EQ(sim::handleCount(host), 0u);
    EXPECT_EQ(sim::pnp::openHandleCount(m_parent), 0u);
    EXPECT_EQ(occurrences("P cleanup " + processTag(host)), 1u);
    EXPECT_EQ(occurrences("P close " + processTag(host)), 0u) << "close runs in the system process";
    EXPECT_EQ(overlapped.Internal, (ULONG_PTR)(ULONG)STATUS_CANCELLED) << "the cleanup cancelled the held request";
    EXPECT_TRUE(sim::processEnded(host));
}

// A program that loads a DLL and leaves a thread waiting on an event, then
// returns or sleeps until it is terminated, as its command line says.
HANDLE g_programEvent = nullptr;

DWORD WINAPI eventWaiter(LPVOID) { return WaitForSingleObject(g_programEvent, INFINITE); }

DWORD programEntry(const std::u16string& commandLine)
{
    g_programEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    LoadLibraryA("simtest_com.dll");
    HANDLE thread = CreateThread(nullptr, 4096, &eventWaiter, nullptr, 0, nullptr);
    SetThreadPriority(thread, THREAD_PRIORITY_LOWEST);
    OutputDebugStringA("program started\n");
    if (commandLine == u"wait") {
        Sleep(INFINITE);
    }
    return 5;
}

TEST_F(ProcessEnd, ProgramsEndByReturningOrByTerminateProcess)
{
    ASSERT_TRUE(sim::registerProgram("C:\\Apps\\prog.exe", &programEntry));
    ASSERT_TRUE(sim::registerModule("C:\\Apps\\simtest_com.dll", SIMTEST_COM_IMAGE));
    struct Case {
        const char* name;
        const char16_t* commandLine;
        bool terminate;
        DWORD exitCode;
    };
    const Case cases[] = {
        {"entry returns", u"", false, 5},
        {"terminated while its entry sleeps", u"wait", true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::clearDebugOutput();
        uint64_t parkedBefore = sim::parkedThreadCount();
        std::u16string file = u"C:\\Apps\\prog.exe";
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = SEE_MASK_NOCLOSEPROCESS;
        info.lpFile = file.c_str();
        info.lpParameters = c.commandLine;
        ASSERT_TRUE(ShellExecuteExW(&info));
        sim::settle();
        EXPECT_EQ(occurrences("program started"), 1u);
        if (c.terminate) {
            EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), (DWORD)WAIT_TIMEOUT);
            EXPECT_TRUE(TerminateProcess(info.hProcess, c.exitCode));
            EXPECT_FALSE(TerminateProcess(info.hProcess, 9));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        }
        EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
        sim::Process* process = sim::shellLaunches().back().process;
        EXPECT_EQ(sim::processExitCode(process), c.exitCode);
        EXPECT_EQ(sim::handleCount(process), 0u);
        // A normal exit tells the DLLs; a termination does not.
        EXPECT_EQ(occurrences("simtest-com process detach"), c.terminate ? 0u : 1u);
        // The event waiter always; the sleeping entry too when terminated.
        EXPECT_EQ(sim::parkedThreadCount() - parkedBefore, c.terminate ? 2u : 1u);
        CloseHandle(info.hProcess);
    }
}

}  // namespace
