// Contract tests of the stand-ins a GUI program's message thread needs: the
// descriptor that signals its queue to the program's own event loop, the
// power broadcasts around a system sleep, and WinExec.
#include "user_test.h"

#include <sim/pnp.h>
#include <sim/user.h>

#include <poll.h>

#include <atomic>
#include <vector>

namespace {

using usertest::join;
using usertest::startThread;

constexpr UINT kPing = WM_USER + 7;

struct Seen {
    HWND window;
    UINT message;
    WPARAM wParam;
    PVOID thread;
};
std::vector<Seen> g_seen;  // only the test thread's windows write it

LRESULT CALLBACK seenProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    g_seen.push_back(Seen{window, message, wParam, sim::currentThreadId()});
    if (message == kPing) return LRESULT(wParam + 1);
    return DefWindowProcA(window, message, wParam, lParam);
}

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

class ForeignThreadQueue : public usertest::UserTest {
protected:
    void SetUp() override
    {
        UserTest::SetUp();
        g_seen.clear();
        WNDCLASSA wc{};
        wc.lpfnWndProc = seenProc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "QueueSignalTest";
        ASSERT_NE(RegisterClassA(&wc), 0);
    }
    HWND create()
    {
        HWND w = CreateWindowExA(0, "QueueSignalTest", "", 0, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleA(nullptr),
                                 nullptr);
        EXPECT_NE(w, nullptr);
        return w;
    }
};

// The test thread is not one of the machine's: its loop learns of messages
// from the descriptor and dispatches them itself.
TEST_F(ForeignThreadQueue, DescriptorSignalsPostedAndSentMessages)
{
    HWND window = create();
    const int fd = sim::messageQueueFd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sim::messageQueueFd(), fd) << "one descriptor per queue";
    EXPECT_FALSE(readable(fd));

    join(startThread([window] { EXPECT_TRUE(PostMessageA(window, kPing, 1, 0)); }));
    EXPECT_TRUE(readable(fd));
    EXPECT_TRUE(g_seen.empty()) << "nothing runs before the thread dispatches";
    sim::dispatchQueuedMessages();
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].message, kPing);
    EXPECT_EQ(g_seen[0].thread, sim::currentThreadId());
    EXPECT_FALSE(readable(fd));

    // A message sent from a machine thread waits until this thread dispatches.
    std::atomic<LRESULT> answer{0};
    HANDLE sender = startThread([&] { answer = SendMessageA(window, kPing, 41, 0); });
    sim::settle();
    EXPECT_TRUE(readable(fd));
    EXPECT_EQ(answer.load(), 0);
    sim::dispatchQueuedMessages();
    join(sender);
    EXPECT_EQ(answer.load(), 42);
    EXPECT_TRUE(DestroyWindow(window));
}

// Every window hears of a system sleep before it and of the resume after it.
TEST_F(ForeignThreadQueue, SleepAndWakeAreBroadcastToEveryWindow)
{
    HWND first = create();
    HWND second = create();
    ASSERT_TRUE(NT_SUCCESS(sim::power::setSystemPowerState(PowerSystemSleeping3)));
    ASSERT_TRUE(NT_SUCCESS(sim::power::setSystemPowerState(PowerSystemWorking)));
    sim::dispatchQueuedMessages();
    for (HWND window : {first, second}) {
        std::vector<WPARAM> broadcasts;
        for (const Seen& s : g_seen) {
            if (s.window == window && s.message == WM_POWERBROADCAST) broadcasts.push_back(s.wParam);
        }
        EXPECT_EQ(broadcasts, (std::vector<WPARAM>{PBT_APMSUSPEND, PBT_APMRESUMESUSPEND}));
    }
    DestroyWindow(first);
    DestroyWindow(second);
}

TEST_F(ForeignThreadQueue, WinExecRecordsAndStartsNothing)
{
    sim::clearWinExecCalls();
    sim::clearShellLaunches();
    SetLastError(0);
    EXPECT_EQ(WinExec("notepad.exe C:\\readme.txt", 1), UINT(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(sim::winExecCalls(), (std::vector<std::string>{"notepad.exe C:\\readme.txt"}));
    EXPECT_TRUE(sim::shellLaunches().empty());
}

}  // namespace
