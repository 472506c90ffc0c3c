/*++
Module: user_registry.cpp (simulated platform, user mode)
    The Win32 registry functions over the machine's registry tree. An open
    key is an object in the process's handle table, with the access it was
    opened for, so it closes with the process. HKEY_LOCAL_MACHINE is
    \Registry\Machine, HKEY_CURRENT_USER the current user's key, and
    HKEY_CLASSES_ROOT the merged classes view: the user's Software\Classes
    first, then the machine's SOFTWARE\Classes, where new keys go.
--*/
#include "user_internal.h"

#include <sim/registry.h>

#include <algorithm>
#include <cstring>

namespace sim::user {

namespace {

// Handle-table body of an open key; it holds only a pointer into the registry tree, so destroying
// it frees this wrapper, not the key.
struct KeyBody {
    registry::Key* key;
};

void destroyKey(void* body) { delete static_cast<KeyBody*>(body); }

// Object type for key handles, with destroyKey as the function that frees the body.
OBJECT_TYPE g_keyType = {"Key", &destroyKey};

// The three predefined keys; None marks an ordinary handle that lives in the handle table.
enum class Root { None, ClassesRoot, CurrentUser, LocalMachine };

Root rootOf(HKEY key)
{
    if (key == HKEY_CLASSES_ROOT) {
        return Root::ClassesRoot;
    }
    if (key == HKEY_CURRENT_USER) {
        return Root::CurrentUser;
    }
    if (key == HKEY_LOCAL_MACHINE) {
        return Root::LocalMachine;
    }
    return Root::None;
}

// SOFTWARE\Classes under the machine root, created first when create is true.
registry::Key* machineClasses(bool create)
{
    return registry::openKey(registry::machineRoot(), u"SOFTWARE\\Classes", create);
}

// The key behind a handle, with the access it was opened for; ERROR_SUCCESS
// or ERROR_INVALID_HANDLE. Roots have every right.
LSTATUS resolve(HKEY handle, registry::Key** key, REGSAM* access)
{
    switch (rootOf(handle)) {
    // HKEY_CLASSES_ROOT resolves to the machine's classes key, created if absent, so keys created
    // through this root go there.
    case Root::ClassesRoot:
        *key = machineClasses(true);
        *access = KEY_ALL_ACCESS;
        return ERROR_SUCCESS;
    case Root::CurrentUser:
        *key = registry::currentUser();
        *access = KEY_ALL_ACCESS;
        return ERROR_SUCCESS;
    case Root::LocalMachine:
        *key = registry::machineRoot();
        *access = KEY_ALL_ACCESS;
        return ERROR_SUCCESS;
    case Root::None: break;
    }
    // Any other handle must be a key object in the current process's table; referencing it checks
    // both the handle and the object type.
    void* object = nullptr;
    if (handle == nullptr ||
        !NT_SUCCESS(io::referenceHandle(currentProcess(), reinterpret_cast<HANDLE>(handle), &g_keyType, 0, &object))) {
        return ERROR_INVALID_HANDLE;
    }
    *key = static_cast<KeyBody*>(object)->key;
    {
        // The granted access is read from the handle entry under the io lock; *key was copied out
        // above, before the reference is dropped.
        std::lock_guard<std::recursive_mutex> guard(io::g_lock);
        *access = currentProcess()->handles[reinterpret_cast<uintptr_t>(handle)].access;
    }
    ObfDereferenceObject(object);
    return ERROR_SUCCESS;
}

// Null becomes an empty view; otherwise the view runs to the first zero and borrows the caller's
// string.
std::u16string_view text(LPCWSTR s)
{
    if (s == nullptr) {
        return {};
    }
    size_t n = 0;
    while (s[n] != 0) {
        ++n;
    }
    return {s, n};
}

// Wraps the key, registers the body as an object and inserts it in the current process's table,
// with access as the handle's granted rights that later calls check.
HKEY openHandle(registry::Key* key, REGSAM access)
{
    auto* body = new KeyBody{key};
    io::registerObject(body, &g_keyType);
    return reinterpret_cast<HKEY>(io::insertHandle(currentProcess(), body, access));
}

}  // namespace
}  // namespace sim::user

using namespace sim;
using namespace sim::user;

extern "C" {

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult)
{
    enterMachine();
    (void)ulOptions;
    if (phkResult == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *phkResult = nullptr;
    registry::Key* parent = nullptr;
    REGSAM parentAccess = 0;
    // Resolving validates the handle; for opening, the parent's own access is not consulted.
    if (LSTATUS status = resolve(hKey, &parent, &parentAccess); status != ERROR_SUCCESS) {
        return status;
    }
    registry::Key* key = nullptr;
    // For the classes root the user's Software\Classes is tried first and the machine's only if
    // the key is not there, so a user key hides a machine key of the same name.
    if (rootOf(hKey) == Root::ClassesRoot) {
        if (registry::Key* user = registry::openKey(registry::currentUser(), u"Software\\Classes", false)) {
            key = registry::openKey(user, text(lpSubKey), false);
        }
    }
    if (key == nullptr) {
        key = registry::openKey(parent, text(lpSubKey), false);
    }
    if (key == nullptr) {
        return ERROR_FILE_NOT_FOUND;
    }
    *phkResult = openHandle(key, samDesired);
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                        const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult, LPDWORD lpdwDisposition)
{
    enterMachine();
    (void)Reserved;
    (void)lpClass;
    (void)dwOptions;  // volatile keys live as long as every other key here
    (void)lpSecurityAttributes;
    if (phkResult == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *phkResult = nullptr;
    registry::Key* parent = nullptr;
    REGSAM parentAccess = 0;
    if (LSTATUS status = resolve(hKey, &parent, &parentAccess); status != ERROR_SUCCESS) {
        return status;
    }
    registry::Key* key = nullptr;
    if (rootOf(hKey) == Root::ClassesRoot) {
        if (registry::Key* user = registry::openKey(registry::currentUser(), u"Software\\Classes", false)) {
            key = registry::openKey(user, text(lpSubKey), false);
        }
    }
    if (key == nullptr) {
        key = registry::openKey(parent, text(lpSubKey), false);
    }
    // created stays false for a key that was found, which gives REG_OPENED_EXISTING_KEY.
    bool created = false;
    if (key == nullptr) {
        // Creating needs KEY_CREATE_SUB_KEY on the parent; roots always have it, an opened handle
        // only if it asked for it.
        if ((parentAccess & KEY_CREATE_SUB_KEY) == 0) {
            return ERROR_ACCESS_DENIED;
        }
        // New keys go under the resolved parent, which for the classes root is the machine's
        // classes key, never the user's.
        key = registry::openKey(parent, text(lpSubKey), true, &created);
        if (key == nullptr) {
            return ERROR_FILE_NOT_FOUND;
        }
    }
    if (lpdwDisposition != nullptr) {
        *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    *phkResult = openHandle(key, samDesired);
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData)
{
    enterMachine();
    (void)lpReserved;
    // Data without a size is rejected; a size without data is a size query.
    if (lpData != nullptr && lpcbData == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    registry::Key* key = nullptr;
    REGSAM access = 0;
    if (LSTATUS status = resolve(hKey, &key, &access); status != ERROR_SUCCESS) {
        return status;
    }
    if ((access & KEY_QUERY_VALUE) == 0) {
        return ERROR_ACCESS_DENIED;
    }
    registry::Value value;
    // A missing key and a missing value both give ERROR_FILE_NOT_FOUND.
    if (key == nullptr || !registry::queryValue(key, text(lpValueName), &value)) {
        return ERROR_FILE_NOT_FOUND;
    }
    if (lpType != nullptr) {
        *lpType = value.type;
    }
    if (lpcbData == nullptr) {
        return ERROR_SUCCESS;
    }
    // *lpcbData goes in as the buffer's room and comes out as the value's size, even when the
    // buffer is too small; room 4 for an 8-byte value gives ERROR_MORE_DATA with 8 written back.
    DWORD size = (DWORD)value.data.size();
    DWORD room = *lpcbData;
    *lpcbData = size;
    if (lpData == nullptr) {
        return ERROR_SUCCESS;
    }
    if (room < size) {
        return ERROR_MORE_DATA;
    }
    // With zero size, memcpy is skipped and the value's empty data is never touched.
    if (size != 0) {
        std::memcpy(lpData, value.data.data(), size);
    }
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData)
{
    enterMachine();
    (void)Reserved;
    registry::Key* key = nullptr;
    REGSAM access = 0;
    if (LSTATUS status = resolve(hKey, &key, &access); status != ERROR_SUCCESS) {
        return status;
    }
    if ((access & KEY_SET_VALUE) == 0) {
        return ERROR_ACCESS_DENIED;
    }
    // Null data is accepted only with zero size, which stores an empty value.
    if (lpData == nullptr && cbData != 0) {
        return ERROR_NOACCESS;
    }
    registry::setValue(key, text(lpValueName), dwType, lpData, cbData);
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY hKey)
{
    enterMachine();
    // Predefined roots are not in the handle table, so closing them succeeds and does nothing.
    if (rootOf(hKey) != Root::None) {
        return ERROR_SUCCESS;
    }
    void* object = nullptr;
    if (hKey == nullptr ||
        !NT_SUCCESS(io::referenceHandle(currentProcess(), reinterpret_cast<HANDLE>(hKey), &g_keyType, 0, &object))) {
        return ERROR_INVALID_HANDLE;
    }
    // The reference taken only to check the type is dropped before the handle is closed.
    ObfDereferenceObject(object);
    io::closeHandle(reinterpret_cast<HANDLE>(hKey));
    return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPWSTR lpClass,
                      LPDWORD lpcchClass, PFILETIME lpftLastWriteTime)
{
    enterMachine();
    (void)lpReserved;
    if (lpName == nullptr || lpcchName == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    registry::Key* key = nullptr;
    REGSAM access = 0;
    if (LSTATUS status = resolve(hKey, &key, &access); status != ERROR_SUCCESS) {
        return status;
    }
    if ((access & KEY_ENUMERATE_SUB_KEYS) == 0) {
        return ERROR_ACCESS_DENIED;
    }
    // Names are fetched fresh on each call, so dwIndex indexes the key's current list.
    const std::vector<std::u16string> names = registry::subkeyNames(key);
    if (dwIndex >= names.size()) {
        return ERROR_NO_MORE_ITEMS;
    }
    const std::u16string& name = names[dwIndex];
    // The count must leave room for the terminator, so a 3-character name needs at least 4; on
    // success the count returned excludes it.
    if (*lpcchName <= name.size()) {
        return ERROR_MORE_DATA;
    }
    std::copy(name.begin(), name.end(), lpName);
    lpName[name.size()] = 0;
    *lpcchName = DWORD(name.size());
    // Keys keep no class or write time, so the class comes back empty and the time zeroed.
    if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) {
        lpClass[0] = 0;
        *lpcchClass = 0;
    }
    if (lpftLastWriteTime != nullptr) {
        *lpftLastWriteTime = FILETIME{0, 0};
    }
    return ERROR_SUCCESS;
}

}  // extern "C"
