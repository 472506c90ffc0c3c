// Contract tests of the machine's windows and message queues: a window's
// messages run only on its owner thread and only while it pumps, only the
// owner destroys it, its thread's end destroys it, a class registers once per
// module, and MsgWaitForMultipleObjects wakes for new messages.
#include "user_test.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

using usertest::join;
using usertest::startThread;

constexpr UINT kPing = WM_USER + 1;
constexpr UINT kStop = WM_USER + 2;

struct Seen {
    HWND window;
    UINT message;
    WPARAM wParam;
    PVOID thread;
};

std::mutex g_seenLock;
std::vector<Seen> g_seen;

std::vector<Seen> seen()
{
    std::lock_guard<std::mutex> guard(g_seenLock);
    return g_seen;
}

LRESULT CALLBACK recordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    {
        std::lock_guard<std::mutex> guard(g_seenLock);
        g_seen.push_back(Seen{window, message, wParam, sim::currentThreadId()});
    }
    if (message == kPing) {
        return LRESULT(wParam * 2);
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

HINSTANCE module() { return reinterpret_cast<HINSTANCE>(&g_seen); }

ATOM registerClass(const char* name, HINSTANCE instance = module())
{
    WNDCLASSA wc{};
    wc.lpfnWndProc = recordingProc;
    wc.hInstance = instance;
    wc.lpszClassName = name;
    return RegisterClassA(&wc);
}

HWND createWindow(const char* className = "SimTestWindow")
{
    return CreateWindowExA(0, className, "", 0, 0, 0, 0, 0, nullptr, nullptr, module(), nullptr);
}

// Pumps until kStop.
void pumpUntilStop()
{
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        DispatchMessageA(&msg);
        if (msg.message == kStop) {
            return;
        }
    }
}

class Windows : public usertest::UserTest {
protected:
    void SetUp() override
    {
        UserTest::SetUp();
        {
            std::lock_guard<std::mutex> guard(g_seenLock);
            g_seen.clear();
        }
        ASSERT_NE(registerClass("SimTestWindow"), 0);
        m_gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    void TearDown() override
    {
        CloseHandle(m_gate);
        UserTest::TearDown();
    }
    HANDLE m_gate = nullptr;
};

TEST_F(Windows, MessagesRunOnTheOwnerThreadOnlyWhileItPumps)
{
    std::atomic<HWND> window{nullptr};
    std::atomic<PVOID> owner{nullptr};
    HANDLE thread = startThread([&] {
        owner = sim::currentThreadId();
        window = createWindow();
        WaitForSingleObject(m_gate, INFINITE);  // not pumping until the gate opens
        pumpUntilStop();
        DestroyWindow(window);
    });
    sim::settle();
    ASSERT_NE(window.load(), nullptr);
    EXPECT_TRUE(PostMessageA(window, kPing, 1, 0));
    EXPECT_TRUE(PostMessageA(window, kPing, 2, 0));
    sim::settle();
    EXPECT_TRUE(seen().empty());

    // Once it pumps: posted messages in order, then one sent from here, all
    // on the owner thread; the sender gets the procedure's result.
    SetEvent(m_gate);
    sim::settle();
    EXPECT_EQ(seen().size(), 2u);
    EXPECT_EQ(SendMessageA(window, kPing, 21, 0), 42);
    EXPECT_TRUE(PostMessageA(window, kStop, 0, 0));
    join(thread);
    std::vector<Seen> all = seen();
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[0].wParam, 1u);
    EXPECT_EQ(all[1].wParam, 2u);
    EXPECT_EQ(all[2].wParam, 21u);
    EXPECT_EQ(all[3].message, kStop);
    EXPECT_EQ(all[4].message, (UINT)WM_DESTROY);
    EXPECT_EQ(all[5].message, (UINT)WM_NCDESTROY);
    for (const Seen& s : all) {
        EXPECT_EQ(s.thread, owner.load());
        EXPECT_EQ(s.window, window.load());
    }

    // On the owner's own thread a sent message runs at once, without pumping.
    HWND mine = createWindow();
    EXPECT_EQ(SendMessageA(mine, kPing, 5, 0), 10);
    EXPECT_EQ(seen().back().thread, sim::currentThreadId());
    EXPECT_TRUE(DestroyWindow(mine));
}

TEST_F(Windows, OnlyTheOwnerThreadDestroysAWindow)
{
    std::atomic<HWND> window{nullptr};
    std::atomic<BOOL> destroyed{FALSE};
    HANDLE thread = startThread([&] {
        window = createWindow();
        WaitForSingleObject(m_gate, INFINITE);
        destroyed = DestroyWindow(window);
    });
    sim::settle();
    SetLastError(0);
    EXPECT_FALSE(DestroyWindow(window));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_TRUE(PostMessageA(window, kPing, 0, 0));  // still there

    // The owner's destroy drops the message still queued for it.
    SetEvent(m_gate);
    join(thread);
    EXPECT_TRUE(destroyed.load());
    std::vector<Seen> all = seen();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].message, (UINT)WM_DESTROY);
    EXPECT_EQ(all[1].message, (UINT)WM_NCDESTROY);
    SetLastError(0);
    EXPECT_FALSE(DestroyWindow(window));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(Windows, AThreadsEndDestroysItsWindowsAndAnswersWaitingSenders)
{
    std::atomic<HWND> first{nullptr};
    std::atomic<HWND> second{nullptr};
    HANDLE owner = startThread([&] {
        first = createWindow();
        second = createWindow();
        WaitForSingleObject(m_gate, INFINITE);  // ends without ever pumping
    });
    sim::settle();
    std::atomic<LRESULT> answer{-1};
    HANDLE sender = startThread([&] { answer = SendMessageA(first, kPing, 4, 0); });
    sim::settle();
    EXPECT_EQ(WaitForSingleObject(sender, 0), (DWORD)WAIT_TIMEOUT);  // waits for a pump

    SetEvent(m_gate);
    join(owner);
    join(sender);
    EXPECT_EQ(answer.load(), 0);
    for (HWND window : {first.load(), second.load()}) {
        SetLastError(0);
        EXPECT_FALSE(PostMessageA(window, kPing, 0, 0));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
    }
    // No procedure ran: the ended thread runs no more code.
    EXPECT_TRUE(seen().empty());
}

TEST_F(Windows, AClassRegistersOncePerModuleOfAProcess)
{
    struct Case {
        const char* name;
        HINSTANCE instance;
        bool otherProcess;
        DWORD error;  // ERROR_SUCCESS: registered
    };
    HINSTANCE otherModule = reinterpret_cast<HINSTANCE>(&g_seenLock);
    const Case cases[] = {
        {"SimTestWindow", module(), false, ERROR_CLASS_ALREADY_EXISTS},
        {"SIMTESTWINDOW", module(), false, ERROR_CLASS_ALREADY_EXISTS},
        {"SimTestWindow", otherModule, false, ERROR_SUCCESS},
        {"SimTestWindow", module(), true, ERROR_SUCCESS},
        {"SimTestOther", module(), false, ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.otherProcess ? " in another process" : ""));
        std::optional<sim::ScopedProcess> elsewhere;
        if (c.otherProcess) {
            elsewhere.emplace(sim::createProcess("other"));
        }
        SetLastError(0);
        ATOM atom = registerClass(c.name, c.instance);
        if (c.error == ERROR_SUCCESS) {
            EXPECT_NE(atom, 0);
        } else {
            EXPECT_EQ(atom, 0);
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    // A window needs a class of its own process.
    EXPECT_EQ(createWindow("NoSuchClass"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_CANNOT_FIND_WND_CLASS);
}

TEST_F(Windows, MsgWaitWakesForMessagesArrivedSinceTheLastLook)
{
    HWND window = createWindow();
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 10, QS_ALLINPUT), (DWORD)WAIT_TIMEOUT);
    PostMessageA(window, kPing, 7, 0);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 10, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    // Looked at, though still queued: no longer new.
    MSG msg;
    EXPECT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 10, QS_ALLINPUT), (DWORD)WAIT_TIMEOUT);
    SetEvent(event);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 10, QS_ALLINPUT), WAIT_OBJECT_0);
    // A message from another thread wakes the wait.
    HANDLE poster = startThread([&] { PostMessageA(window, kPing, 8, 0); });
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    join(poster);
    // Both are there, in order; a filter picks by window and message range.
    EXPECT_FALSE(PeekMessageA(&msg, window, kStop, kStop, PM_REMOVE));
    ASSERT_TRUE(PeekMessageA(&msg, window, kPing, kPing, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 7u);
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 8u);
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    CloseHandle(event);
    DestroyWindow(window);
}

}  // namespace
