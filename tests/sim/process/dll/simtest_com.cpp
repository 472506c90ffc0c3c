/*++
Module: simtest_com.cpp
    A tiny in-process COM server for the machine's process contract tests:
    one class with one interface, a factory with server locks, the DLL's
    unload answer, and a few globals the tests read per process.
--*/
#include <objbase.h>

#include <atomic>
#include <cstdlib>

#include "simtest_com.h"

namespace {

std::atomic<LONG> g_objects{0};  // live objects and factories
std::atomic<LONG> g_locks{0};    // LockServer(TRUE) not yet undone
// Each loaded copy has its own value, so a fresh process reads 0.
int g_global = 0;
// This stays 0 unless SIMTEST_COM_ATTACH_WAITS was set at attach.
unsigned g_attachWaitResult = 0;
// The handle stays open after DllMain so that SimTestJoinWorker can wait on it and close it.
HANDLE g_worker = nullptr;

// One static per loaded copy of the DLL, which is what the per-process tests check.
inline int& inlineStatic()
{
    static int value = 0;
    return value;
}

class Counter : public ISimTestCounter {
public:
    Counter() { ++g_objects; }
    virtual ~Counter() { --g_objects; }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        // Both interfaces give the same pointer and take a reference. Any other id leaves *ppv
        // null.
        if (riid == IID_IUnknown || riid == IID_ISimTestCounter) {
            *ppv = static_cast<ISimTestCounter*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)++m_refs; }
    STDMETHODIMP_(ULONG) Release() override
    {
        // The result of the decrement is used because m_refs no longer exists after delete this.
        LONG left = --m_refs;
        if (left == 0) {
            delete this;
        }
        return (ULONG)left;
    }
    STDMETHODIMP_(LONG) Increment() override { return ++m_value; }

private:
    // The creator owns the first reference.
    std::atomic<LONG> m_refs{1};
    LONG m_value = 0;
};

class Factory : public IClassFactory {
public:
    Factory() { ++g_objects; }
    virtual ~Factory() { --g_objects; }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)++m_refs; }
    STDMETHODIMP_(ULONG) Release() override
    {
        LONG left = --m_refs;
        if (left == 0) {
            delete this;
        }
        return (ULONG)left;
    }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        // The new counter starts with 1 reference, and QueryInterface makes 2 on success. The
        // Release leaves the caller holding the only reference. On failure the Release deletes the
        // counter, so the object count returns to where it was.
        auto* counter = new Counter;
        HRESULT hr = counter->QueryInterface(riid, ppv);
        counter->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL lock) override
    {
        // Every TRUE must be undone by a FALSE before DllCanUnloadNow can answer S_OK.
        lock ? ++g_locks : --g_locks;
        return S_OK;
    }

private:
    std::atomic<LONG> m_refs{1};
};

DWORD WINAPI worker(LPVOID)
{
    OutputDebugStringA("simtest-com worker ran\n");
    return 0;
}

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    // Any other class, including the registered but unserved one, is refused. The test expects
    // CoCreateInstance to pass this error on.
    if (!(rclsid == CLSID_SIMTEST_COUNTER)) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    auto* factory = new Factory;
    HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
}

// One live counter, factory or outstanding lock gives S_FALSE, which keeps CoFreeUnusedLibraries
// from unloading the DLL.
STDAPI DllCanUnloadNow(void) { return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE; }

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)reserved;
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        OutputDebugStringA("simtest-com process attach\n");
        // The environment is read only at process attach, so a change takes effect on the next
        // fresh load.
        if (std::getenv("SIMTEST_COM_NO_THREAD_CALLS") != nullptr) {
            DisableThreadLibraryCalls(instance);
        }
        if (std::getenv("SIMTEST_COM_ATTACH_WAITS") != nullptr) {
            // Waiting for a thread under the loader lock: the thread cannot
            // start until DllMain returns.
            g_worker = CreateThread(nullptr, 0, &worker, nullptr, 0, nullptr);
            // The result is kept for SimTestAttachWaitResult.
            g_attachWaitResult = WaitForSingleObject(g_worker, 50);
        }
        break;
    case DLL_PROCESS_DETACH: OutputDebugStringA("simtest-com process detach\n"); break;
    case DLL_THREAD_ATTACH: OutputDebugStringA("simtest-com thread attach\n"); break;
    case DLL_THREAD_DETACH: OutputDebugStringA("simtest-com thread detach\n"); break;
    }
    // Every notice returns TRUE, so a load never fails here.
    return TRUE;
}

extern "C" int SimTestGlobal() { return g_global; }
extern "C" void SimTestSetGlobal(int value) { g_global = value; }
extern "C" int SimTestBumpInline() { return ++inlineStatic(); }
extern "C" unsigned SimTestAttachWaitResult() { return g_attachWaitResult; }
extern "C" unsigned SimTestJoinWorker()
{
    // This is only meaningful after an attach that started the worker. The handle is closed and
    // cleared after the wait.
    DWORD result = WaitForSingleObject(g_worker, INFINITE);
    CloseHandle(g_worker);
    g_worker = nullptr;
    return result;
}
