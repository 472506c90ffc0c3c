/*++
Module: devnotify.cpp (simulated platform, user mode)
    Device notifications for windows: RegisterDeviceNotificationA with a
    device-interface filter and UnregisterDeviceNotification, fed by the
    Plug and Play manager's interface arrivals and removals.

Each registration listens to its interface class. When a driver enables or
disables an interface of that class, the registration posts WM_DEVICECHANGE
(DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE) to the window's thread, with
a DEV_BROADCAST_DEVICEINTERFACE_A record (class and device path) that the
window module keeps until the message is dispatched. Posting never waits for
the window's thread, so the driver's enable or disable never does either.
After UnregisterDeviceNotification returns, nothing more is posted for it.
--*/
#include "window_internal.h"

#include <dbt.h>
#include <windows.h>

#include <sim/pnp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

namespace sim::user {
namespace {

struct Registration {
    HWND window;
    GUID interfaceClass;
    std::unique_ptr<pnp::InterfaceListener> listener;
    // Set once the listener is in place: an interface change may arrive
    // while it is being made.
    std::atomic<pnp::InterfaceListener*> ready{nullptr};
};

std::mutex g_lock;  // guards g_registrations; never held while a listener goes
std::set<Registration*> g_registrations;

std::vector<unsigned char> broadcastRecord(const pnp::InterfaceEvent& event)
{
    const size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + event.path.size() + 1;
    std::vector<unsigned char> bytes(std::max(size, sizeof(DEV_BROADCAST_DEVICEINTERFACE_A)), 0);
    auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(bytes.data());
    record->dbcc_size = DWORD(size);
    record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    record->dbcc_reserved = 0;
    record->dbcc_classguid = event.interfaceClass;
    std::memcpy(bytes.data() + offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name), event.path.c_str(),
                event.path.size() + 1);
    return bytes;
}

// In the driver's context, while it enables or disables the interface: hand
// the news on and return.
void deliver(Registration* registration)
{
    pnp::InterfaceListener* listener = registration->ready.load();
    if (listener == nullptr) {
        return;  // the registering thread delivers it
    }
    while (auto event = listener->poll()) {
        WPARAM kind = event->kind == pnp::InterfaceEvent::Arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
        postMessageWithRecord(registration->window, WM_DEVICECHANGE, kind, broadcastRecord(*event));
    }
}

}  // namespace
}  // namespace sim::user

using namespace sim;
using namespace sim::user;

extern "C" {

HDEVNOTIFY RegisterDeviceNotificationA(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags)
{
    if (Flags != DEVICE_NOTIFY_WINDOW_HANDLE) {
        SetLastError(ERROR_INVALID_PARAMETER);  // windows only: the machine has no services
        return nullptr;
    }
    auto window = static_cast<HWND>(hRecipient);
    if (!windowExists(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    auto* filter = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(NotificationFilter);
    if (filter == nullptr || filter->dbcc_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) ||
        filter->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    auto* registration = new Registration();
    registration->window = window;
    registration->interfaceClass = filter->dbcc_classguid;
    registration->listener = std::make_unique<pnp::InterfaceListener>(&registration->interfaceClass,
                                                                      [registration] { deliver(registration); });
    registration->ready.store(registration->listener.get());
    deliver(registration);
    std::lock_guard<std::mutex> guard(g_lock);
    g_registrations.insert(registration);
    return registration;
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY Handle)
{
    auto* registration = static_cast<Registration*>(Handle);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_registrations.erase(registration) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    // The listener's end waits for a delivery in progress; none follows.
    registration->listener.reset();
    delete registration;
    return TRUE;
}

}  // extern "C"
