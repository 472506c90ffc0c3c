/*++
Module: DeviceListener.cpp
    The listener window: its procedure, its making by init and its removal
    by the instance that made it, and the check that none is left before
    the DLL goes.

    The window belongs to the thread that called init and only that thread
    may destroy it; a removal from any other thread posts the destroy to the
    window and keeps it as retired until its thread's pump has run it.
--*/
#include "DeviceListener.h"

// dbt.h builds on the types windows.h declares.
#include <windows.h>

#include <dbt.h>

#include <thread>
#include <vector>

#include "AsioDll.h"
#include "AsioDriver.h"
#include "ControlProtocol.h"

namespace kolvivu::asio {

namespace {

// The listener's state, under g_serviceLock except where atomic.
std::atomic<HWND> g_listenerWindow{nullptr};
std::thread::id g_listenerThread;  // the window's thread
HDEVNOTIFY g_listenerNotification = nullptr;
const AsioDirectSound* g_listenerOwner = nullptr;
// Windows of released owners whose destroy waits for their thread's pump:
// no longer the listener, but their procedure still runs this image's code.
std::vector<HWND> g_retiredListeners;
const char kListenerClass[] = "ZELASIODeviceListener";
constexpr UINT kDestroyListener = WM_USER + 1;  // the window's own thread destroys it

LRESULT CALLBACK asioDeviceListenerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == kDestroyListener) {
        DestroyWindow(window);
        return 0;
    }
    if (message == WM_NCDESTROY) {
        HWND expected = window;
        g_listenerWindow.compare_exchange_strong(expected, nullptr);
        return DefWindowProcA(window, message, wParam, lParam);
    }
    if (message != WM_DEVICECHANGE) return DefWindowProcA(window, message, wParam, lParam);
    if (lParam == 0) return 0;
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return 0;
    const auto* broadcast = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(lParam);
    if (!(broadcast->dbcc_classguid == GUID_DEVINTERFACE_CONTROL)) return 0;
    if (wParam == DBT_DEVICEREMOVECOMPLETE) {
        Hold driver;
        if (driver) driver->onDeviceRemoved();
    }
    // A host that released the instance from its reset handler destroyed
    // this window on the way.
    if (g_listenerWindow.load() != window) return 0;
    return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

// The listener window and its notification, made once: a second init (or
// instance) finds them made.
void AsioDirectSound::createListener()
{
    std::lock_guard<std::mutex> guard(g_serviceLock);
    if (g_listenerWindow.load() != nullptr) return;
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&asioDeviceListenerProc), &module);
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = asioDeviceListenerProc;
    windowClass.hInstance = module;
    windowClass.lpszClassName = kListenerClass;
    if (RegisterClassA(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return;
    HWND window = CreateWindowExA(0, kListenerClass, "", 0, 0, 0, 0, 0, nullptr, nullptr, module, nullptr);
    if (window == nullptr) return;
    DEV_BROADCAST_DEVICEINTERFACE_A filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = GUID_DEVINTERFACE_CONTROL;
    g_listenerNotification = RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    g_listenerThread = std::this_thread::get_id();
    g_listenerOwner = this;
    g_listenerWindow.store(window);
}

// The window belongs to init's thread: destroyed here when this is that
// thread, else by its own procedure on that thread's next pump. The DLL
// stays loaded until it is gone.
void AsioDirectSound::removeListener()
{
    std::lock_guard<std::mutex> guard(g_serviceLock);
    if (g_listenerOwner != this) return;
    g_listenerOwner = nullptr;
    if (g_listenerNotification != nullptr) UnregisterDeviceNotification(g_listenerNotification);
    g_listenerNotification = nullptr;
    HWND window = g_listenerWindow.load();
    if (window == nullptr) return;
    if (std::this_thread::get_id() == g_listenerThread) {
        DestroyWindow(window);
        return;
    }
    // A window whose thread has ended went with it; one whose destroy is
    // pending is no longer the listener, so the next init makes its own.
    g_listenerWindow.store(nullptr);
    if (PostMessageA(window, kDestroyListener, 0, 0)) g_retiredListeners.push_back(window);
}

bool listenerWindowsGone()
{
    // A window whose thread ended went with it.
    std::lock_guard<std::mutex> guard(g_serviceLock);
    HWND window = g_listenerWindow.load();
    if (window != nullptr && !PostMessageA(window, WM_NULL, 0, 0)) g_listenerWindow.store(nullptr);
    if (g_listenerWindow.load() != nullptr) return false;
    std::erase_if(g_retiredListeners, [](HWND retired) { return !PostMessageA(retired, WM_NULL, 0, 0); });
    return g_retiredListeners.empty();
}

}  // namespace kolvivu::asio
