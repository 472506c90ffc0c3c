// Contract tests of device notifications for windows: the parent test
// device (with its child) is unplugged and plugged in again; windows
// registered for the parent's interface class, for another class, and one
// registration that was taken back, then pump their queue.
#include "user_test.h"

#include <dbt.h>

#include <sim/pnp.h>
#include <sim/registry.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "test_io.h"

namespace {

// {6E2B7A51-0C1D-4E55-9A3B-4C0F1E2D3AFF}: no device has it.
constexpr GUID kOtherClass = {0x6E2B7A51, 0x0C1D, 0x4E55, {0x9A, 0x3B, 0x4C, 0x0F, 0x1E, 0x2D, 0x3A, 0xFF}};

// One WM_DEVICECHANGE seen by a listener window; interfaceClass and path stay empty unless the
// record's type is DBT_DEVTYP_DEVICEINTERFACE.
struct Change {
    HWND window;
    WPARAM event;
    // Copied from dbch_size as the sender wrote it; the first test checks it equals the offset of
    // dbcc_name plus the path length plus one terminator byte.
    DWORD size;
    DWORD deviceType;
    GUID interfaceClass;
    std::string path;
};

// Shared by every listener window on every thread, in arrival order; SetUp clears it, and the
// thread test reads it on the main thread only after joining the window's thread.
std::vector<Change> g_changes;

// Reads the broadcast record while the message is dispatched.
LRESULT CALLBACK listenerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Messages without a record go to DefWindowProcA and are not recorded.
    if (message == WM_DEVICECHANGE && lParam != 0) {
        auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
        Change change{window, wParam, header->dbch_size, header->dbch_devicetype, {}, {}};
        if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
            auto* record = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(lParam);
            change.interfaceClass = record->dbcc_classguid;
            // Copies the name up to its terminator.
            change.path = record->dbcc_name;
        }
        g_changes.push_back(change);
        return TRUE;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

// Builds a valid window-handle filter for one interface class; the refusal test then overwrites
// its size and type to break one rule per case.
DEV_BROADCAST_DEVICEINTERFACE_A filterFor(const GUID& interfaceClass)
{
    DEV_BROADCAST_DEVICEINTERFACE_A filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = interfaceClass;
    return filter;
}

class DeviceNotifications : public usertest::UserTest {
protected:
    void SetUp() override
    {
        UserTest::SetUp();
        g_changes.clear();
        // Both drivers are installed before plug, which asserts that the new parent reaches
        // Started.
        sim::pnp::installDriver(SIMTEST_PARENT_ID, SIMTEST_PARENT_IMAGE);
        sim::pnp::installDriver(SIMTEST_CHILD_ID, SIMTEST_CHILD_IMAGE);
        plug();
        WNDCLASSA wc{};
        wc.lpfnWndProc = listenerProc;
        wc.lpszClassName = "SimTestListener";
        ASSERT_NE(RegisterClassA(&wc), 0);
    }
    void TearDown() override
    {
        // Reports the parent missing only if it is still known, so a test that ends unplugged is
        // not removed twice; settle lets the removal finish before drivers and registry are reset.
        if (sim::pnp::deviceState(m_parent) != sim::pnp::DeviceState::Unknown) {
            sim::pnp::reportDeviceMissing(m_parent);
        }
        sim::settle();
        sim::pnp::uninstallAllDrivers();
        sim::registry::reset();
        UserTest::TearDown();
    }
    void plug()
    {
        // Each plug makes a new parent object; the pointer from before the last unplug is
        // replaced.
        m_parent = sim::pnp::createRootDevice({SIMTEST_PARENT_ID, "0000", {SIMTEST_PARENT_ID}, {}, true, true});
        ASSERT_EQ(sim::pnp::deviceState(m_parent), sim::pnp::DeviceState::Started);
    }
    void unplug()
    {
        sim::pnp::reportDeviceMissing(m_parent);
        sim::settle();
    }
    static HWND listener()
    {
        // A top-level window owned by the calling thread, so only that thread's pump dispatches
        // its messages.
        return CreateWindowExA(0, "SimTestListener", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    }
    static void pump()
    {
        MSG msg;
        // Drains every message of the calling thread's queue, for all of its windows.
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageA(&msg);
        }
    }
    static std::string parentPath()
    {
        // The newest parent-class interface path, or an empty string when there is none; the first
        // test compares it with the path in both removal and arrival records.
        auto interfaces = sim::pnp::deviceInterfaces(&GUID_SIMTEST_PARENT, false);
        return interfaces.empty() ? std::string() : interfaces.back().path;
    }

    PDEVICE_OBJECT m_parent = nullptr;
};

TEST_F(DeviceNotifications, UnplugAndReplugReachOnlyTheWindowsOfThatClass)
{
    HWND parentWindow = listener();
    HWND otherWindow = listener();
    // Registered with the parent's filter and then unregistered at once, so it must get nothing.
    HWND takenBackWindow = listener();
    auto parentFilter = filterFor(GUID_SIMTEST_PARENT);
    auto otherFilter = filterFor(kOtherClass);
    HDEVNOTIFY parent = RegisterDeviceNotificationA(parentWindow, &parentFilter, DEVICE_NOTIFY_WINDOW_HANDLE);
    HDEVNOTIFY other = RegisterDeviceNotificationA(otherWindow, &otherFilter, DEVICE_NOTIFY_WINDOW_HANDLE);
    HDEVNOTIFY takenBack = RegisterDeviceNotificationA(takenBackWindow, &parentFilter, DEVICE_NOTIFY_WINDOW_HANDLE);
    ASSERT_NE(parent, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_NE(takenBack, nullptr);
    EXPECT_TRUE(UnregisterDeviceNotification(takenBack));

    // Nobody pumps while the device goes and comes back: the Plug and Play
    // manager does not wait for the windows.
    const std::string path = parentPath();
    // No pump runs during unplug and plug, so nothing is recorded until pump dispatches the queued
    // messages.
    unplug();
    plug();
    EXPECT_TRUE(g_changes.empty());
    pump();

    // Exactly removal then arrival, both to parentWindow: otherWindow's class matches no device
    // and takenBackWindow has no registration.
    ASSERT_EQ(g_changes.size(), 2u);
    const WPARAM expected[] = {DBT_DEVICEREMOVECOMPLETE, DBT_DEVICEARRIVAL};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const Change& c = g_changes[i];
        EXPECT_EQ(c.window, parentWindow);
        EXPECT_EQ(c.event, expected[i]);
        EXPECT_EQ(c.deviceType, (DWORD)DBT_DEVTYP_DEVICEINTERFACE);
        EXPECT_TRUE(c.interfaceClass == GUID_SIMTEST_PARENT);
        EXPECT_EQ(c.path, path);
        // Example: a 30-character path gives the dbcc_name offset plus 31.
        EXPECT_EQ(c.size, offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + path.size() + 1);
    }
    EXPECT_FALSE(path.empty());

    // Taken back: nothing more.
    EXPECT_TRUE(UnregisterDeviceNotification(parent));
    EXPECT_TRUE(UnregisterDeviceNotification(other));
    g_changes.clear();
    // After both unregistrations, a second unplug and plug queue nothing.
    unplug();
    plug();
    pump();
    EXPECT_TRUE(g_changes.empty());
    for (HWND window : {parentWindow, otherWindow, takenBackWindow}) {
        DestroyWindow(window);
    }
}

// The window's thread gets the news when it pumps, long after the driver
// changed the interface; once that thread has ended, its window is gone and
// the registration posts nothing more.
TEST_F(DeviceNotifications, AWindowThreadPumpingLaterGetsTheRecord)
{
    // Manual-reset and unsignalled: holds the worker after it registers, until the main thread has
    // unplugged.
    HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HWND window = nullptr;
    HDEVNOTIFY registration = nullptr;
    // window and registration are written by the worker and read on the main thread after the
    // join.
    HANDLE thread = usertest::startThread([&] {
        window = listener();
        auto filter = filterFor(GUID_SIMTEST_PARENT);
        registration = RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        EXPECT_NE(registration, nullptr);
        WaitForSingleObject(gate, INFINITE);
        pump();
        // Ends with the window in place: its end destroys it.
    });
    sim::settle();
    unplug();
    // The removal is queued to the worker's window but not dispatched while the worker waits on
    // the gate.
    EXPECT_TRUE(g_changes.empty());
    SetEvent(gate);
    // By now the worker has pumped its single removal record and ended, taking its window with it.
    usertest::join(thread);
    ASSERT_EQ(g_changes.size(), 1u);
    EXPECT_EQ(g_changes[0].event, (WPARAM)DBT_DEVICEREMOVECOMPLETE);
    EXPECT_EQ(g_changes[0].window, window);

    plug();
    pump();
    // The arrival after the thread ended reaches no window, so the count stays at one.
    EXPECT_EQ(g_changes.size(), 1u);
    // The registration can still be unregistered after its window is gone.
    EXPECT_TRUE(UnregisterDeviceNotification(registration));
    CloseHandle(gate);
}

TEST_F(DeviceNotifications, BadRegistrationsAreRefused)
{
    HWND window = listener();
    struct Case {
        const char* name;
        DWORD size;
        DWORD deviceType;
        DWORD flags;
        HWND recipient;
        DWORD error;
    };
    // Each case breaks one rule of an otherwise valid registration: size 31 instead of 32, device
    // type 6, flags 1, or no window.
    const Case cases[] = {
        {"short filter", 31, DBT_DEVTYP_DEVICEINTERFACE, DEVICE_NOTIFY_WINDOW_HANDLE, window, ERROR_INVALID_DATA},
        {"other device type", 32, 6, DEVICE_NOTIFY_WINDOW_HANDLE, window, ERROR_INVALID_DATA},
        {"service handle", 32, DBT_DEVTYP_DEVICEINTERFACE, 1, window, ERROR_INVALID_PARAMETER},
        {"no window", 32, DBT_DEVTYP_DEVICEINTERFACE, DEVICE_NOTIFY_WINDOW_HANDLE, nullptr,
         ERROR_INVALID_WINDOW_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto filter = filterFor(GUID_SIMTEST_PARENT);
        filter.dbcc_size = c.size;
        filter.dbcc_devicetype = c.deviceType;
        // Clearing the error first stops a stale code from matching.
        SetLastError(0);
        EXPECT_EQ(RegisterDeviceNotificationA(c.recipient, &filter, c.flags), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    auto filter = filterFor(GUID_SIMTEST_PARENT);
    HDEVNOTIFY registration = RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    EXPECT_TRUE(UnregisterDeviceNotification(registration));
    SetLastError(0);
    // A second unregistration of the same handle fails with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(UnregisterDeviceNotification(registration));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    DestroyWindow(window);
}

}  // namespace
