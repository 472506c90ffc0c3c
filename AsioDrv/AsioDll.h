/*++
Module: AsioDll.h
    The DLL's process-wide state, one copy in every process that loads the
    driver: the hardware's buffer figures, the service lock of the pipe
    server and the listener window, and the current driver instance with
    the holds the pipe thread and the listener take on it.
--*/
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace kolvivu::asio {

class AsioDirectSound;

// The hardware buffer size and USB buffer count as init and getLatencies
// last read them.
extern std::atomic<int32_t> g_driverBufferFrames;
extern std::atomic<uint32_t> g_usbBufferCount;
extern HMODULE g_module;  // this image, recorded at process attach

// Guards the pipe thread's handle and the listener window's state (see
// PipeServer.cpp and DeviceListener.cpp).
extern std::mutex g_serviceLock;

// A hold of the pipe thread or the listener on the current instance: while
// it lives, the instance's destructor waits (unless it runs on the holding
// thread itself, when the host releases the instance from a callback).
class Hold {
public:
    Hold();
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    AsioDirectSound* operator->() const { return driver_; }
    explicit operator bool() const { return driver_ != nullptr; }

    // The constructor's side: driver becomes the current instance.
    static void makeCurrent(AsioDirectSound* driver);
    // The destructor's side: driver stops being current (no new hold from
    // here on) and the holds of other threads are waited for; a hold of
    // the calling thread is taken back instead.
    static void waitForRelease(AsioDirectSound* driver);

private:
    AsioDirectSound* driver_;
};

}  // namespace kolvivu::asio
