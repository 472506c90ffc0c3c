/*++
Module: AsioDll.cpp
    The DLL's process-wide state, the holds on the current instance, and
    the DLL's entry points: DllMain, DllGetClassObject and DllCanUnloadNow,
    the only names the image exports.
--*/
#include "AsioDll.h"

#include <new>

#include "AsioDriver.h"
#include "DeviceListener.h"
#include "PipeServer.h"

namespace kolvivu::asio {

std::atomic<int32_t> g_driverBufferFrames{0};
std::atomic<uint32_t> g_usbBufferCount{0};
HMODULE g_module = nullptr;
std::mutex g_serviceLock;

namespace {

// The current instance, and the holds of the pipe thread and the listener
// on it, under one DLL-wide lock: the destructor clears the pointer first
// and waits for the holds to go before it frees anything they might reach.
std::mutex g_instanceLock;
AsioDirectSound* g_currentDriver = nullptr;
thread_local AsioDirectSound* t_holding = nullptr;

// How often a destructor looks again for the holds of other threads.
constexpr DWORD kHoldPollMs = 1;

}  // namespace

Hold::Hold()
{
    std::lock_guard<std::mutex> guard(g_instanceLock);
    driver_ = g_currentDriver;
    if (driver_ != nullptr) {
        ++driver_->users_;
        t_holding = driver_;
    }
}

Hold::~Hold()
{
    std::lock_guard<std::mutex> guard(g_instanceLock);
    // A destructor run on this thread has taken the hold back.
    if (driver_ != nullptr && t_holding == driver_) --driver_->users_;
    t_holding = nullptr;
}

void Hold::makeCurrent(AsioDirectSound* driver)
{
    std::lock_guard<std::mutex> guard(g_instanceLock);
    g_currentDriver = driver;
}

void Hold::waitForRelease(AsioDirectSound* driver)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(g_instanceLock);
            if (g_currentDriver == driver) g_currentDriver = nullptr;
            if (t_holding == driver) {
                --driver->users_;
                t_holding = nullptr;
            }
            if (driver->users_ == 0) break;
        }
        Sleep(kHoldPollMs);
    }
}

}  // namespace kolvivu::asio

// ---------------------------------------------------------------------------
// The DLL's entry points (the only exported names of the image).
// ---------------------------------------------------------------------------
using kolvivu::asio::AsioDirectSound;
using kolvivu::asio::CClassFactory;
using kolvivu::asio::CLSID_ASIO_DRIVER;
using kolvivu::asio::CUnknown;

// The image is compiled with hidden visibility; these three are its exports.
#define KOLVIVU_DLL_EXPORT __attribute__((visibility("default")))

extern "C" KOLVIVU_DLL_EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        kolvivu::asio::g_module = instance;
    } else if (reason == DLL_PROCESS_DETACH) {
        kolvivu::asio::askPipeServerThreadToEnd();
    }
    return TRUE;
}

extern "C" KOLVIVU_DLL_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (!(rclsid == CLSID_ASIO_DRIVER)) return CLASS_E_CLASSNOTAVAILABLE;
    if (!(riid == IID_IUnknown) && !(riid == IID_IClassFactory)) return E_NOINTERFACE;
    auto* factory = new (std::nothrow) CClassFactory(&AsioDirectSound::createDriverInstance);
    if (factory == nullptr) return E_OUTOFMEMORY;
    *ppv = static_cast<IClassFactory*>(factory);
    return S_OK;
}

extern "C" KOLVIVU_DLL_EXPORT HRESULT DllCanUnloadNow(void)
{
    using namespace kolvivu::asio;
    auto unused = [] { return CUnknown::liveObjects.load() == 0 && CUnknown::serverLocks.load() == 0; };
    if (!unused()) return S_FALSE;
    if (!listenerWindowsGone()) return S_FALSE;
    // The pipe thread runs this image's code: the image may go only once it
    // has ended.
    if (!stopPipeServerThread()) return S_FALSE;
    return unused() ? S_OK : S_FALSE;
}
