/*++
Module: com.cpp (simulated platform, user mode)
    COM's in-process activation: CoInitialize and CoUninitialize per thread,
    CoCreateInstance through the class's InprocServer32 entry in the
    registry, the server DLL loaded once per process and held by COM until
    CoFreeUnusedLibraries finds that its DllCanUnloadNow answers S_OK.
--*/
#include "user_internal.h"

#include <objbase.h>

#include <sim/registry.h>

#include <algorithm>
#include <cstdio>

namespace sim::user {

// Per-process COM state, created lazily by comOf and never freed. Each server module appears at
// most once in servers and holds exactly one loader reference, which CoFreeUnusedLibraries gives
// back.
struct ComState {
    std::mutex lock;
    std::vector<HMODULE> servers;  // loaded by COM, one reference each
};

namespace {

// Per-thread nesting count. The first CoInitialize on a thread returns S_OK and later ones
// S_FALSE, and CoUninitialize never takes the count below zero.
thread_local int t_initialized = 0;

ComState& comOf(UserProcess& p)
{
    // The process lock makes the lazy creation happen once, so every thread of the process shares
    // one ComState.
    std::lock_guard<std::mutex> guard(p.lock);
    if (p.com == nullptr) {
        p.com = new ComState;
    }
    return *p.com;
}

std::u16string clsidText(REFCLSID id)
{
    // The braced GUID text is 38 characters, so 40 holds it and the terminator.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", id.Data1, id.Data2, id.Data3,
                  id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6],
                  id.Data4[7]);
    return widen(text);
}

// The server DLL's path: the user's classes first, then the machine's.
bool serverPath(REFCLSID id, std::u16string* path)
{
    std::u16string sub = u"CLSID\\" + clsidText(id) + u"\\InprocServer32";
    // The current user's classes are tried first, then the machine's. A root whose key is missing,
    // has no default value, or has a non-string default falls through to the next root.
    registry::Key* roots[] = {registry::openKey(registry::currentUser(), u"Software\\Classes", false),
                              registry::openKey(registry::machineRoot(), u"SOFTWARE\\Classes", false)};
    for (registry::Key* root : roots) {
        registry::Key* key = root != nullptr ? registry::openKey(root, sub, false) : nullptr;
        registry::Value value;
        if (key == nullptr || !registry::queryValue(key, u"", &value) ||
            (value.type != REG_SZ && value.type != REG_EXPAND_SZ)) {
            continue;
        }
        path->clear();
        // The value data is read as little-endian UTF-16 byte pairs up to the first NUL, and an
        // odd trailing byte is ignored. REG_EXPAND_SZ text is taken as-is, without expanding
        // variables.
        for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
            char16_t c = (char16_t)(value.data[i] | (value.data[i + 1] << 8));
            if (c == 0) {
                break;
            }
            *path += c;
        }
        return true;
    }
    return false;
}

// The server loaded by COM in this process (loaded now if needed). No lock
// of ours is held while the loader runs DllMain.
HMODULE serverModule(UserProcess& p, const std::u16string& path, HRESULT* error)
{
    HMODULE module = loadModule(path);
    if (module == nullptr) {
        *error = HRESULT_FROM_WIN32(GetLastError());
        return nullptr;
    }
    ComState& com = comOf(p);
    bool held;
    {
        std::lock_guard<std::mutex> guard(com.lock);
        held = std::find(com.servers.begin(), com.servers.end(), module) != com.servers.end();
        if (!held) {
            com.servers.push_back(module);
        }
    }
    // Each loadModule adds a reference. For a second CoCreateInstance of the same server, the
    // count goes to 2 and this brings it back to 1.
    if (held) {
        FreeLibrary(module);  // COM holds one reference only
    }
    return module;
}

}  // namespace
}  // namespace sim::user

using namespace sim;
using namespace sim::user;

extern "C" {

HRESULT CoInitialize(LPVOID pvReserved)
{
    enterMachine();
    (void)pvReserved;
    return t_initialized++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize(void)
{
    enterMachine();
    if (t_initialized > 0) {
        --t_initialized;
    }
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv)
{
    enterMachine();
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    // *ppv has already been cleared, so every early return leaves it null.
    if (t_initialized == 0) {
        return CO_E_NOTINITIALIZED;
    }
    std::u16string path;
    // Without the in-process context flag, the class is reported as not registered even when its
    // registry entry exists.
    if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0 || !serverPath(rclsid, &path)) {
        return REGDB_E_CLASSNOTREG;
    }
    UserProcess& p = currentUserProcess();
    HRESULT hr = S_OK;
    HMODULE module = serverModule(p, path, &hr);
    if (module == nullptr) {
        return hr;
    }
    using GetClassObject = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
    auto getClassObject =
        reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    // The server stays in the list after this failure. It is released later only if its
    // DllCanUnloadNow answers S_OK.
    if (getClassObject == nullptr) {
        return CO_E_ERRORINDLL;
    }
    IClassFactory* factory = nullptr;
    hr = getClassObject(rclsid, IID_IClassFactory, reinterpret_cast<LPVOID*>(&factory));
    if (FAILED(hr)) {
        return hr;
    }
    if (factory == nullptr) {
        return E_UNEXPECTED;
    }
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    // The factory is released whether or not CreateInstance succeeded. The new object keeps its
    // own references.
    factory->Release();
    return hr;
}

void CoFreeUnusedLibraries(void)
{
    enterMachine();
    ComState& com = comOf(currentUserProcess());
    // Works from a snapshot so that no lock of ours is held while the server's DllCanUnloadNow or
    // the loader's DllMain runs.
    std::vector<HMODULE> servers;
    {
        std::lock_guard<std::mutex> guard(com.lock);
        servers = com.servers;
    }
    for (HMODULE module : servers) {
        using CanUnloadNow = HRESULT (*)();
        auto canUnload =
            reinterpret_cast<CanUnloadNow>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
        // A server without DllCanUnloadNow is never released here and stays loaded for the life of
        // the process.
        if (canUnload == nullptr || canUnload() != S_OK) {
            continue;
        }
        bool mine;
        {
            std::lock_guard<std::mutex> guard(com.lock);
            // The module is looked up again because another thread may have removed it since the
            // snapshot. Only the thread that erases it calls FreeLibrary, so COM's reference is
            // dropped only once.
            auto it = std::find(com.servers.begin(), com.servers.end(), module);
            mine = it != com.servers.end();
            if (mine) {
                com.servers.erase(it);
            }
        }
        if (mine) {
            FreeLibrary(module);
        }
    }
}

}  // extern "C"
