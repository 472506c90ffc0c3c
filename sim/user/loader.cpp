/*++
Module: loader.cpp (simulated platform, user mode)
    The loader of user-mode DLLs. A DLL is a shared object registered with
    the machine under a Windows path; each simulated process that loads it
    gets its own copy of the file, opened with dlopen, so two processes see
    two sets of the DLL's globals, as two Windows processes do. The machine's
    own library is loaded once by the OS and stays one for every copy.

    A module's handle is the base address of its image, so an address inside
    the DLL leads back to it (GetModuleHandleExA from-address). DllMain runs
    with process attach after loading and with detach before unloading,
    under the process's loader lock; thread start and exit take the same
    lock for the thread attach and detach calls, so a DllMain that waits for
    a thread of its process waits for ever, as it does on Windows.

    Built-in DLLs of System32 ("avrt.dll") have no image: their handle is a
    record of the machine and their exports are the machine's functions.
--*/
#include "user_internal.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace sim::user {

using DllMainRoutine = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);

struct Module {
    std::u16string path;         // canonical
    std::u16string displayPath;  // what GetModuleFileNameA reports
    std::string copyPath;        // this process's copy of the image (empty: built-in)
    void* image = nullptr;       // dlopen handle
    HMODULE handle = nullptr;
    int refs = 0;
    bool pinned = false;
    bool threadCalls = true;
    DllMainRoutine dllMain = nullptr;
};

struct LoaderState {
    std::vector<std::unique_ptr<Module>> modules;  // load order; guarded by g_table
};

namespace {

// Guards every process's module list. Never held across dlopen, dlclose,
// dlsym or DllMain (those take the C library's loader lock and may call
// back in).
std::mutex g_table;

const std::u16string kSystem32 = u"C:\\WINDOWS\\SYSTEM32\\";
const std::u16string kAvrtPath = kSystem32 + u"AVRT.DLL";
// The built-in avrt.dll's module handle: the address of this record.
const char g_avrtImage[16] = "avrt.dll";

LoaderState& loaderOf(UserProcess& p)
{
    std::lock_guard<std::mutex> guard(g_table);
    if (p.loader == nullptr) {
        p.loader = new LoaderState;
    }
    return *p.loader;
}

Module* findLocked(LoaderState& l, HMODULE handle)
{
    for (auto& m : l.modules) {
        if (m->handle == handle) {
            return m.get();
        }
    }
    return nullptr;
}

Module* findByPathLocked(LoaderState& l, std::u16string_view canonical)
{
    for (auto& m : l.modules) {
        if (m->path == canonical) {
            return m.get();
        }
    }
    return nullptr;
}

std::u16string lastPart(std::u16string_view path)
{
    size_t slash = path.rfind(u'\\');
    return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

// A folder of this run for the per-process copies, removed at exit.
const std::string& copyFolder()
{
    static const std::string folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "kolvivu-dll-XXXXXX").string();
        char* made = mkdtemp(pattern.data());
        std::string result = made != nullptr ? std::string(made) : std::string();
        if (!result.empty()) {
            static std::string removeAtExit;
            removeAtExit = result;
            std::atexit([] {
                std::error_code ignored;
                std::filesystem::remove_all(removeAtExit, ignored);
            });
        }
        return result;
    }();
    return folder;
}

void* imageBase(void* image)
{
    struct link_map* map = nullptr;
    if (dlinfo(image, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        return nullptr;
    }
    Dl_info info{};
    if (dladdr(map->l_ld, &info) == 0) {
        return nullptr;
    }
    return info.dli_fbase;
}

// The symbol of the image itself, not one that dlsym finds among the
// libraries it depends on.
void* ownSymbol(void* image, HMODULE handle, const char* name)
{
    void* symbol = dlsym(image, name);
    if (symbol == nullptr) {
        return nullptr;
    }
    Dl_info info{};
    if (dladdr(symbol, &info) == 0 || info.dli_fbase != static_cast<void*>(handle)) {
        return nullptr;
    }
    return symbol;
}

// Copies and opens the image; fills the module. False with the last error set.
bool openImage(const RegisteredFile& file, Module* m)
{
    static std::atomic<unsigned> copies{0};
    const std::string& folder = copyFolder();
    if (folder.empty()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    std::string base = std::filesystem::path(file.hostPath).filename().string();
    std::string copy = folder + "/" + std::to_string(copies.fetch_add(1)) + "-" + base;
    std::error_code error;
    if (!std::filesystem::copy_file(file.hostPath, copy, error)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return false;
    }
    void* image = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (image == nullptr) {
        const char* why = dlerror();
        OutputDebugStringA(
            ("loader: cannot load " + narrow(file.displayPath) + ": " + (why ? why : "?") + "\n").c_str());
        std::filesystem::remove(copy, error);
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return false;
    }
    m->copyPath = copy;
    m->image = image;
    m->handle = static_cast<HMODULE>(imageBase(image));
    m->dllMain = reinterpret_cast<DllMainRoutine>(ownSymbol(image, m->handle, "DllMain"));
    return true;
}

void closeImage(Module* m)
{
    if (m->image != nullptr) {
        dlclose(m->image);
        std::error_code ignored;
        std::filesystem::remove(m->copyPath, ignored);
    }
}

// Which file a name means. Absolute: that path. A bare name: a DLL of that
// name already loaded in the process, then System32, then the registered
// DLLs of that name. A relative path with folders has no current folder to
// start from.
std::u16string resolveLocked(LoaderState& l, std::u16string_view name)
{
    std::u16string folded = foldPath(name);
    if (folded.find(u'\\') == std::u16string::npos && folded.find(u':') == std::u16string::npos) {
        if (folded.find(u'.') == std::u16string::npos) {
            folded += u".DLL";
        }
        for (auto& m : l.modules) {
            if (lastPart(m->path) == folded) {
                return m->path;
            }
        }
        if (kSystem32 + folded == kAvrtPath && avrtPresent()) {
            return kAvrtPath;
        }
        std::vector<RegisteredFile> named = filesNamed(folded);
        return named.empty() ? std::u16string() : named.front().path;
    }
    return canonicalWindowsPath(name);
}

// Loader lock held. A loaded or newly loaded module with one more reference.
HMODULE loadLocked(UserProcess& p, std::u16string_view name)
{
    LoaderState& l = loaderOf(p);
    std::u16string path;
    {
        std::lock_guard<std::mutex> guard(g_table);
        path = resolveLocked(l, name);
        if (Module* m = path.empty() ? nullptr : findByPathLocked(l, path)) {
            m->refs++;
            return m->handle;
        }
    }
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    auto m = std::make_unique<Module>();
    m->path = path;
    m->refs = 1;
    if (path == kAvrtPath) {
        if (!avrtPresent()) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        m->displayPath = u"C:\\Windows\\System32\\avrt.dll";
        m->handle = reinterpret_cast<HMODULE>(const_cast<char*>(g_avrtImage));
        m->threadCalls = false;
    } else {
        RegisteredFile file;
        if (!findFile(path, &file)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        if (file.hostPath.empty()) {
            SetLastError(ERROR_BAD_EXE_FORMAT);  // a program, not a DLL
            return nullptr;
        }
        m->displayPath = file.displayPath;
        if (!openImage(file, m.get())) {
            return nullptr;
        }
    }
    Module* raw = m.get();
    {
        std::lock_guard<std::mutex> guard(g_table);
        l.modules.push_back(std::move(m));
    }
    if (raw->dllMain != nullptr &&
        !raw->dllMain(reinterpret_cast<HINSTANCE>(raw->handle), DLL_PROCESS_ATTACH, nullptr)) {
        // A DllMain that refuses the attach is told of the detach and the
        // DLL goes again.
        raw->dllMain(reinterpret_cast<HINSTANCE>(raw->handle), DLL_PROCESS_DETACH, nullptr);
        std::unique_ptr<Module> gone;
        {
            std::lock_guard<std::mutex> guard(g_table);
            auto it = std::find_if(l.modules.begin(), l.modules.end(), [raw](auto& e) { return e.get() == raw; });
            gone = std::move(*it);
            l.modules.erase(it);
        }
        closeImage(gone.get());
        SetLastError(ERROR_DLL_INIT_FAILED);
        return nullptr;
    }
    return raw->handle;
}

// Loader lock held.
BOOL freeLocked(UserProcess& p, HMODULE handle)
{
    LoaderState& l = loaderOf(p);
    Module* m;
    {
        std::lock_guard<std::mutex> guard(g_table);
        m = findLocked(l, handle);
        if (m == nullptr) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        if (m->pinned || --m->refs > 0) {
            return TRUE;
        }
    }
    if (m->dllMain != nullptr) {
        m->dllMain(reinterpret_cast<HINSTANCE>(m->handle), DLL_PROCESS_DETACH, nullptr);
    }
    std::unique_ptr<Module> gone;
    {
        std::lock_guard<std::mutex> guard(g_table);
        auto it = std::find_if(l.modules.begin(), l.modules.end(), [m](auto& e) { return e.get() == m; });
        gone = std::move(*it);
        l.modules.erase(it);
    }
    closeImage(gone.get());
    return TRUE;
}

std::vector<std::pair<HMODULE, DllMainRoutine>> entryPoints(UserProcess& p, bool threadCallsOnly)
{
    LoaderState& l = loaderOf(p);
    std::lock_guard<std::mutex> guard(g_table);
    std::vector<std::pair<HMODULE, DllMainRoutine>> out;
    for (auto& m : l.modules) {
        if (m->dllMain != nullptr && (!threadCallsOnly || m->threadCalls)) {
            out.emplace_back(m->handle, m->dllMain);
        }
    }
    return out;
}

}  // namespace

void notifyThreadAttach(UserProcess& p, bool attach)
{
    for (auto& [handle, dllMain] : entryPoints(p, true)) {
        dllMain(reinterpret_cast<HINSTANCE>(handle), attach ? DLL_THREAD_ATTACH : DLL_THREAD_DETACH, nullptr);
    }
}

void detachAllModules(UserProcess& p)
{
    auto entries = entryPoints(p, false);
    std::reverse(entries.begin(), entries.end());
    for (auto& [handle, dllMain] : entries) {
        // A non-null reserved argument: the process is ending.
        dllMain(reinterpret_cast<HINSTANCE>(handle), DLL_PROCESS_DETACH, reinterpret_cast<LPVOID>(1));
    }
}

HMODULE loadModule(std::u16string_view name)
{
    UserProcess& p = currentUserProcess();
    acquireLoaderLock(p);
    HMODULE handle = loadLocked(p, name);
    releaseLoaderLock(p);
    return handle;
}

}  // namespace sim::user

using namespace sim;
using namespace sim::user;

extern "C" {

HMODULE GetModuleHandleA(LPCSTR lpModuleName)
{
    enterMachine();
    if (lpModuleName != nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // The program's image: one per process, told apart by its process.
    return reinterpret_cast<HMODULE>(currentProcess());
}

HMODULE LoadLibraryA(LPCSTR lpLibFileName)
{
    enterMachine();
    if (lpLibFileName == nullptr || *lpLibFileName == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return loadModule(widen(lpLibFileName));
}

BOOL FreeLibrary(HMODULE hLibModule)
{
    enterMachine();
    UserProcess& p = currentUserProcess();
    acquireLoaderLock(p);
    BOOL result = freeLocked(p, hLibModule);
    releaseLoaderLock(p);
    return result;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    enterMachine();
    LoaderState& l = loaderOf(currentUserProcess());
    void* image = nullptr;
    bool builtin = false;
    {
        std::lock_guard<std::mutex> guard(g_table);
        Module* m = findLocked(l, hModule);
        if (m == nullptr) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        image = m->image;
        builtin = image == nullptr;
    }
    // Exports by ordinal (a small integer in place of the name) are not kept.
    if (reinterpret_cast<uintptr_t>(lpProcName) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* symbol = builtin ? avrtExport(lpProcName) : ownSymbol(image, hModule, lpProcName);
    if (symbol == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName, HMODULE* phModule)
{
    enterMachine();
    constexpr DWORD known = GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
    if (phModule == nullptr || (dwFlags & ~known) != 0 ||
        ((dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN) && (dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *phModule = nullptr;
    LoaderState& l = loaderOf(currentUserProcess());
    HMODULE wanted = nullptr;
    std::u16string path;
    if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
        Dl_info info{};
        if (lpModuleName != nullptr && lpModuleName >= g_avrtImage && lpModuleName < g_avrtImage + sizeof g_avrtImage) {
            wanted = reinterpret_cast<HMODULE>(const_cast<char*>(g_avrtImage));
        } else if (lpModuleName != nullptr && dladdr(lpModuleName, &info) != 0) {
            wanted = static_cast<HMODULE>(info.dli_fbase);
        }
    } else if (lpModuleName != nullptr) {
        std::lock_guard<std::mutex> guard(g_table);
        path = resolveLocked(l, widen(lpModuleName));
    }
    std::lock_guard<std::mutex> guard(g_table);
    Module* m = wanted != nullptr ? findLocked(l, wanted) : path.empty() ? nullptr : findByPathLocked(l, path);
    if (m == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN) {
        m->pinned = true;
    } else if (!(dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
        m->refs++;
    }
    *phModule = m->handle;
    return TRUE;
}

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize)
{
    enterMachine();
    UserProcess& p = currentUserProcess();
    std::string text;
    if (hModule == nullptr) {
        if (p.imagePath.empty()) {
            SetLastError(ERROR_MOD_NOT_FOUND);  // a process the tests made runs no program
            return 0;
        }
        text = narrow(p.imagePath);
    } else {
        LoaderState& l = loaderOf(p);
        std::lock_guard<std::mutex> guard(g_table);
        Module* m = findLocked(l, hModule);
        if (m == nullptr) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        text = narrow(m->displayPath);
    }
    if (nSize == 0 || lpFilename == nullptr) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (text.size() < nSize) {
        std::memcpy(lpFilename, text.c_str(), text.size() + 1);
        SetLastError(ERROR_SUCCESS);
        return (DWORD)text.size();
    }
    // Truncated, terminated, and the whole buffer reported.
    std::memcpy(lpFilename, text.data(), nSize - 1);
    lpFilename[nSize - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
}

BOOL DisableThreadLibraryCalls(HMODULE hLibModule)
{
    enterMachine();
    LoaderState& l = loaderOf(currentUserProcess());
    std::lock_guard<std::mutex> guard(g_table);
    Module* m = findLocked(l, hLibModule);
    if (m == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    m->threadCalls = false;
    return TRUE;
}

}  // extern "C"
