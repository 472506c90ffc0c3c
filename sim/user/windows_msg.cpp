/*++
Module: windows_msg.cpp (simulated platform, user mode)
    Hidden windows and per-thread message queues: window classes of a
    process, windows owned by the thread that created them, posted and sent
    messages, the pumps (GetMessageA, PeekMessageA, DispatchMessageA) and
    MsgWaitForMultipleObjects.

The model
---------
There is no desktop and nothing is drawn: a window is a procedure, its
owner thread and its process. Each thread that creates a window or looks at
its queue gets a queue: posted messages in order, messages sent from other
threads, and a wake event that every arrival sets and every look at the
queue (GetMessageA, PeekMessageA) clears, so MsgWaitForMultipleObjects
returns for what arrived since the thread last looked, as on Windows.

A window's procedure runs only on its owner thread: for posted messages when
that thread dispatches them, for a message sent from another thread when
that thread pumps (the sender waits in a machine wait until then). All waits
are machine waits, so settle() counts a pumping thread as blocked.

A known thread that ends (its body returned, or the machine parked it for
good) loses its windows and queue through the machine's thread-end hook;
no window procedure runs then, because the thread runs no more user code.
Messages sent to it are answered 0 and records of its posted messages freed.

CreateWindowExA sends no creation messages; DestroyWindow sends WM_DESTROY
then WM_NCDESTROY.

A thread the machine did not start (a GUI framework's message thread) may
ask for a file descriptor of its queue (messageQueueFd): every arrival then
also writes it, and the thread's own loop calls dispatchQueuedMessages.

Around a system sleep every window gets WM_POWERBROADCAST posted:
PBT_APMSUSPEND before the machine leaves the working state and
PBT_APMRESUMESUSPEND once it is back.
--*/
#include "window_internal.h"

#include "../io/io_internal.h"

#include <sim/machine.h>
#include <sim/pnp.h>
#include <sim/user.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace sim::user {
namespace {

using Record = std::shared_ptr<std::vector<unsigned char>>;

struct WindowClass {
    std::string key;  // lower-case name
    WNDPROC proc;
    HINSTANCE instance;
    ATOM atom;
};

struct Window {
    HWND handle;
    Process* process;
    PVOID owner;  // the owner thread's identity (currentThreadId)
    WNDPROC proc;
};

struct Posted {
    MSG msg;
    Record record;  // kept until dispatched; may be null
};

// A message sent from another thread; the sender waits on done.
struct Sent {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result = 0;
    KEVENT done;
};

struct Queue {
    std::deque<Posted> posted;
    std::deque<std::shared_ptr<Sent>> sent;
    KEVENT wake;                    // notification event: something arrived since the last look
    std::vector<Record> retrieved;  // records of messages taken but not yet dispatched
    int signalFd = -1;              // written at every arrival when the thread asked for it
    ~Queue()
    {
        if (signalFd >= 0) {
            close(signalFd);
        }
    }
};

// Lock held: the news of an arrival.
void wakeLocked(Queue* queue)
{
    KeSetEvent(&queue->wake, IO_NO_INCREMENT, FALSE);
    if (queue->signalFd >= 0) {
        uint64_t one = 1;
        ssize_t written = write(queue->signalFd, &one, sizeof one);
        (void)written;  // a full counter is signalled already
    }
}

// Guards everything below. Never held across a window procedure or a wait.
std::mutex g_winLock;
std::map<Process*, std::vector<WindowClass>> g_classes;
std::map<HWND, Window> g_windows;
std::map<PVOID, std::unique_ptr<Queue>> g_queues;
ATOM g_nextAtom = 0xC000;
uintptr_t g_nextWindow = 0x10010;

void onThreadEnd(Thread* thread);

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

std::string lower(const char* text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return out;
}

DWORD messageTime() { return DWORD(now() / 10000); }

// Lock held.
Queue* queueLocked(PVOID owner)
{
    auto found = g_queues.find(owner);
    if (found != g_queues.end()) {
        return found->second.get();
    }
    if (currentThread() != nullptr && owner == currentThreadId()) {
        static std::once_flag hooked;
        std::call_once(hooked, [] { addThreadEndHook(&onThreadEnd); });
    }
    auto queue = std::make_unique<Queue>();
    KeInitializeEvent(&queue->wake, NotificationEvent, FALSE);
    Queue* raw = queue.get();
    g_queues.emplace(owner, std::move(queue));
    return raw;
}

Window* windowLocked(HWND handle)
{
    auto found = g_windows.find(handle);
    return found == g_windows.end() ? nullptr : &found->second;
}

void answer(const std::shared_ptr<Sent>& sent, LRESULT result)
{
    sent->result = result;
    KeSetEvent(&sent->done, IO_NO_INCREMENT, FALSE);
}

// Runs the messages other threads sent to the calling thread's windows.
void runSentMessages()
{
    PVOID me = currentThreadId();
    for (;;) {
        std::shared_ptr<Sent> sent;
        WNDPROC proc = nullptr;
        {
            std::lock_guard<std::mutex> guard(g_winLock);
            auto found = g_queues.find(me);
            if (found == g_queues.end() || found->second->sent.empty()) {
                return;
            }
            sent = found->second->sent.front();
            found->second->sent.pop_front();
            Window* window = windowLocked(sent->window);
            if (window != nullptr && window->owner == me) {
                proc = window->proc;
            }
        }
        answer(sent, proc != nullptr ? proc(sent->window, sent->message, sent->wParam, sent->lParam) : 0);
    }
}

bool matches(const MSG& msg, HWND window, UINT first, UINT last)
{
    if (window != nullptr && msg.hwnd != window) {
        return false;
    }
    return (first == 0 && last == 0) || (msg.message >= first && msg.message <= last);
}

// Lock held: takes (or copies) the first matching posted message. Looking
// clears the wake event; an unanswered sent message keeps the caller looping.
enum class Look { Found, Nothing, SentWaiting };
Look lookLocked(Queue* queue, LPMSG out, HWND window, UINT first, UINT last, bool remove)
{
    KeClearEvent(&queue->wake);
    if (!queue->sent.empty()) {
        return Look::SentWaiting;
    }
    for (auto it = queue->posted.begin(); it != queue->posted.end(); ++it) {
        if (!matches(it->msg, window, first, last)) {
            continue;
        }
        *out = it->msg;
        if (remove) {
            if (it->record) {
                queue->retrieved.push_back(std::move(it->record));
            }
            queue->posted.erase(it);
        }
        return Look::Found;
    }
    return Look::Nothing;
}

// Lock held: a filter window must be one of the caller's.
bool filterValidLocked(HWND window)
{
    if (window == nullptr) {
        return true;
    }
    Window* found = windowLocked(window);
    return found != nullptr && found->owner == currentThreadId();
}

BOOL post(HWND window, UINT message, WPARAM wParam, LPARAM lParam, Record record)
{
    std::lock_guard<std::mutex> guard(g_winLock);
    PVOID owner = currentThreadId();
    if (window != nullptr) {
        Window* found = windowLocked(window);
        if (found == nullptr) {
            return fail(ERROR_INVALID_WINDOW_HANDLE);
        }
        owner = found->owner;
    }
    Queue* queue = queueLocked(owner);
    Posted posted{};
    posted.msg.hwnd = window;
    posted.msg.message = message;
    posted.msg.wParam = wParam;
    posted.msg.lParam = lParam;
    posted.msg.time = messageTime();
    posted.record = std::move(record);
    queue->posted.push_back(std::move(posted));
    wakeLocked(queue);
    return TRUE;
}

// Lock held: the window goes; its posted messages (and their records) with
// it, and messages sent to it are answered 0 (collected in `answers`).
void forgetWindowLocked(HWND handle, std::vector<std::shared_ptr<Sent>>* answers)
{
    Window* window = windowLocked(handle);
    if (window == nullptr) {
        return;
    }
    auto queue = g_queues.find(window->owner);
    if (queue != g_queues.end()) {
        auto& posted = queue->second->posted;
        posted.erase(
            std::remove_if(posted.begin(), posted.end(), [&](const Posted& p) { return p.msg.hwnd == handle; }),
            posted.end());
        auto& sent = queue->second->sent;
        for (auto it = sent.begin(); it != sent.end();) {
            if ((*it)->window == handle) {
                answers->push_back(*it);
                it = sent.erase(it);
            } else {
                ++it;
            }
        }
    }
    g_windows.erase(handle);
}

void onThreadEnd(Thread* thread)
{
    (void)thread;
    PVOID me = currentThreadId();
    std::vector<std::shared_ptr<Sent>> answers;
    std::unique_ptr<Queue> queue;
    {
        std::lock_guard<std::mutex> guard(g_winLock);
        std::vector<HWND> mine;
        for (const auto& entry : g_windows) {
            if (entry.second.owner == me) {
                mine.push_back(entry.first);
            }
        }
        for (HWND handle : mine) {
            forgetWindowLocked(handle, &answers);
        }
        auto found = g_queues.find(me);
        if (found != g_queues.end()) {
            queue = std::move(found->second);
            g_queues.erase(found);
            answers.insert(answers.end(), queue->sent.begin(), queue->sent.end());
        }
    }
    for (const auto& sent : answers) {
        answer(sent, 0);
    }
}

void onSleep(bool sleeping)
{
    std::vector<HWND> all;
    {
        std::lock_guard<std::mutex> guard(g_winLock);
        for (const auto& entry : g_windows) {
            all.push_back(entry.first);
        }
    }
    for (HWND window : all) {
        post(window, WM_POWERBROADCAST, sleeping ? PBT_APMSUSPEND : PBT_APMRESUMESUSPEND, 0, nullptr);
    }
}

}  // namespace

bool postMessageWithRecord(HWND window, UINT message, WPARAM wParam, std::vector<unsigned char> record)
{
    auto shared = std::make_shared<std::vector<unsigned char>>(std::move(record));
    LPARAM lParam = reinterpret_cast<LPARAM>(shared->data());
    return window != nullptr && post(window, message, wParam, lParam, std::move(shared));
}

bool windowExists(HWND window)
{
    std::lock_guard<std::mutex> guard(g_winLock);
    return windowLocked(window) != nullptr;
}

void releaseThreadQueue() { onThreadEnd(nullptr); }

}  // namespace sim::user

namespace sim {

int messageQueueFd()
{
    std::lock_guard<std::mutex> guard(user::g_winLock);
    user::Queue* queue = user::queueLocked(currentThreadId());
    if (queue->signalFd < 0) {
        queue->signalFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (queue->signalFd >= 0 && (!queue->posted.empty() || !queue->sent.empty())) {
            user::wakeLocked(queue);
        }
    }
    return queue->signalFd;
}

void dispatchQueuedMessages()
{
    {
        std::lock_guard<std::mutex> guard(user::g_winLock);
        user::Queue* queue = user::queueLocked(currentThreadId());
        if (queue->signalFd >= 0) {
            uint64_t count = 0;
            ssize_t got = read(queue->signalFd, &count, sizeof count);
            (void)got;  // nothing to read: nothing new
        }
    }
    MSG msg;
    // Messages posted while dispatching signal the descriptor again and
    // wait for the next round; the loop stays responsive.
    for (size_t budget = 256; PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE); --budget) {
        if (msg.message == WM_QUIT) {
            return;
        }
        if (budget == 0) {
            std::lock_guard<std::mutex> guard(user::g_winLock);
            user::wakeLocked(user::queueLocked(currentThreadId()));
            return;
        }
        PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE);
        DispatchMessageA(&msg);
    }
}

void releaseMessageQueue() { user::releaseThreadQueue(); }

}  // namespace sim

using namespace sim;
using namespace sim::user;

extern "C" {

ATOM RegisterClassA(const WNDCLASSA* lpWndClass)
{
    if (lpWndClass == nullptr || lpWndClass->lpszClassName == nullptr || lpWndClass->lpfnWndProc == nullptr) {
        fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string key = lower(lpWndClass->lpszClassName);
    std::lock_guard<std::mutex> guard(g_winLock);
    auto& classes = g_classes[currentProcess()];
    for (const WindowClass& existing : classes) {
        // A process's local classes are told apart by name and module.
        if (existing.key == key && existing.instance == lpWndClass->hInstance) {
            fail(ERROR_CLASS_ALREADY_EXISTS);
            return 0;
        }
    }
    ATOM atom = g_nextAtom++;
    classes.push_back(WindowClass{key, lpWndClass->lpfnWndProc, lpWndClass->hInstance, atom});
    return atom;
}

HWND CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X, int Y, int nWidth,
                     int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam)
{
    (void)dwExStyle;
    (void)lpWindowName;
    (void)dwStyle;
    (void)X;
    (void)Y;
    (void)nWidth;
    (void)nHeight;
    (void)hMenu;
    (void)lpParam;
    if (hWndParent != nullptr || lpClassName == nullptr) {
        fail(ERROR_INVALID_PARAMETER);  // no desktop: top-level windows only
        return nullptr;
    }
    auto atom = reinterpret_cast<uintptr_t>(lpClassName);
    bool byAtom = atom < 0x10000;
    std::string key = byAtom ? std::string() : lower(lpClassName);
    std::lock_guard<std::mutex> guard(g_winLock);
    const WindowClass* chosen = nullptr;
    for (const WindowClass& c : g_classes[currentProcess()]) {
        if (byAtom ? c.atom == atom : (c.key == key && c.instance == hInstance)) {
            chosen = &c;
            break;
        }
    }
    if (chosen == nullptr) {
        fail(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    static std::once_flag hooked;
    std::call_once(hooked, [] { power::addSleepHook(&onSleep); });
    auto handle = reinterpret_cast<HWND>(g_nextWindow);
    g_nextWindow += 4;
    g_windows.emplace(handle, Window{handle, currentProcess(), currentThreadId(), chosen->proc});
    queueLocked(currentThreadId());
    return handle;
}

LRESULT DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    (void)hWnd;
    (void)Msg;
    (void)wParam;
    (void)lParam;
    return 0;
}

BOOL DestroyWindow(HWND hWnd)
{
    WNDPROC proc;
    {
        std::lock_guard<std::mutex> guard(g_winLock);
        Window* window = windowLocked(hWnd);
        if (window == nullptr) {
            return fail(ERROR_INVALID_WINDOW_HANDLE);
        }
        if (window->owner != currentThreadId()) {
            return fail(ERROR_ACCESS_DENIED);
        }
        proc = window->proc;
    }
    proc(hWnd, WM_DESTROY, 0, 0);
    proc(hWnd, WM_NCDESTROY, 0, 0);
    std::vector<std::shared_ptr<Sent>> answers;
    {
        std::lock_guard<std::mutex> guard(g_winLock);
        forgetWindowLocked(hWnd, &answers);
    }
    for (const auto& sent : answers) {
        answer(sent, 0);
    }
    return TRUE;
}

BOOL GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax)
{
    Queue* queue;
    {
        std::lock_guard<std::mutex> guard(g_winLock);
        if (!filterValidLocked(hWnd)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return -1;
        }
        queue = queueLocked(currentThreadId());
    }
    for (;;) {
        runSentMessages();
        Look look;
        {
            std::lock_guard<std::mutex> guard(g_winLock);
            look = lookLocked(queue, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true);
        }
        if (look == Look::Found) {
            return lpMsg->message == WM_QUIT ? FALSE : TRUE;
        }
        if (look == Look::Nothing) {
            KeWaitForSingleObject(&queue->wake, UserRequest, UserMode, FALSE, nullptr);
        }
    }
}

BOOL PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg)
{
    Queue* queue;
    {
        std::lock_guard<std::mutex> guard(g_winLock);
        if (!filterValidLocked(hWnd)) {
            return fail(ERROR_INVALID_WINDOW_HANDLE);
        }
        queue = queueLocked(currentThreadId());
    }
    for (;;) {
        runSentMessages();
        Look look;
        {
            std::lock_guard<std::mutex> guard(g_winLock);
            look = lookLocked(queue, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0);
        }
        if (look != Look::SentWaiting) {
            return look == Look::Found ? TRUE : FALSE;
        }
    }
}

LRESULT DispatchMessageA(const MSG* lpMsg)
{
    if (lpMsg == nullptr || lpMsg->hwnd == nullptr) {
        return 0;
    }
    PVOID me = currentThreadId();
    WNDPROC proc = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_winLock);
        Window* window = windowLocked(lpMsg->hwnd);
        if (window != nullptr && window->owner == me) {
            proc = window->proc;
        }
    }
    LRESULT result = proc != nullptr ? proc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam) : 0;
    // The message's record (if it has one) has served its purpose.
    Record done;
    {
        std::lock_guard<std::mutex> guard(g_winLock);
        auto queue = g_queues.find(me);
        if (queue != g_queues.end()) {
            auto& retrieved = queue->second->retrieved;
            auto it = std::find_if(retrieved.begin(), retrieved.end(), [&](const Record& r) {
                return reinterpret_cast<LPARAM>(r->data()) == lpMsg->lParam;
            });
            if (it != retrieved.end()) {
                done = std::move(*it);
                retrieved.erase(it);
            }
        }
    }
    return result;
}

BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    return post(hWnd, Msg, wParam, lParam, nullptr);
}

LRESULT SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    auto sent = std::make_shared<Sent>();
    KeInitializeEvent(&sent->done, NotificationEvent, FALSE);
    WNDPROC proc = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_winLock);
        Window* window = windowLocked(hWnd);
        if (window == nullptr) {
            fail(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        if (window->owner == currentThreadId()) {
            proc = window->proc;
        } else {
            sent->window = hWnd;
            sent->message = Msg;
            sent->wParam = wParam;
            sent->lParam = lParam;
            Queue* queue = queueLocked(window->owner);
            queue->sent.push_back(sent);
            wakeLocked(queue);
        }
    }
    if (proc != nullptr) {
        return proc(hWnd, Msg, wParam, lParam);
    }
    KeWaitForSingleObject(&sent->done, UserRequest, UserMode, FALSE, nullptr);
    return sent->result;
}

DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                DWORD dwWakeMask)
{
    if (nCount >= MAXIMUM_WAIT_OBJECTS || (nCount != 0 && pHandles == nullptr)) {
        fail(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<void*> objects;
    std::vector<PVOID> waitables;
    bool valid = true;
    for (DWORD i = 0; i < nCount && valid; ++i) {
        void* object = nullptr;
        if (!NT_SUCCESS(io::referenceHandle(currentProcess(), pHandles[i], nullptr, 0, &object))) {
            valid = false;
            break;
        }
        objects.push_back(object);
        PVOID waitable = io::waitableOf(object);
        valid = waitable != nullptr;
        waitables.push_back(waitable);
    }
    DWORD result = WAIT_FAILED;
    if (valid) {
        if (dwWakeMask & (QS_POSTMESSAGE | QS_SENDMESSAGE | QS_ALLPOSTMESSAGE)) {
            std::lock_guard<std::mutex> guard(g_winLock);
            waitables.push_back(&queueLocked(currentThreadId())->wake);
        }
        if (waitables.empty()) {
            fail(ERROR_INVALID_PARAMETER);
        } else {
            LARGE_INTEGER timeout;
            timeout.QuadPart = -int64_t(dwMilliseconds) * 10000;
            KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS];
            NTSTATUS status = KeWaitForMultipleObjects(ULONG(waitables.size()), waitables.data(),
                                                       fWaitAll ? WaitAll : WaitAny, UserRequest, UserMode, FALSE,
                                                       dwMilliseconds == INFINITE ? nullptr : &timeout, blocks);
            result = status == STATUS_TIMEOUT ? WAIT_TIMEOUT : DWORD(status - STATUS_WAIT_0);
        }
    } else {
        fail(ERROR_INVALID_HANDLE);
    }
    for (void* object : objects) {
        ObfDereferenceObject(object);
    }
    return result;
}

}  // extern "C"
