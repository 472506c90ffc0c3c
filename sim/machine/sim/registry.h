/*++
Module: sim/registry.h (simulated platform)
    The registry: an in-memory tree of keys and typed values under
    \Registry\Machine and \Registry\User, and the tree API that the I/O
    manager and the user-mode registry build on. The kernel Zw* routines on
    it are in wdm/registry.h.
--*/
#pragma once

#include <wdm/registry.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// ZwClose hands every kernel handle that is not the registry's to this handler.
void setZwCloseHandler(NTSTATUS (*handler)(HANDLE handle));

namespace registry {

// Keys live until reset(); pointers to them stay valid until then.
struct Key;

Key* machineRoot();  // \Registry\Machine
Key* currentUser();  // \Registry\User\CurrentUser, what HKCU names

// Opens (create: creates) a key below parent; path parts separated by '\'.
// nullptr when it does not exist and create is false.
Key* openKey(Key* parent, std::u16string_view path, bool create, bool* created = nullptr);
Key* openKey(Key* parent, std::string_view path, bool create, bool* created = nullptr);
std::u16string keyPath(const Key* key);

// The driver key that the Plug and Play manager keeps for one device
// instance; created on first use.
Key* deviceDriverKey(std::u16string_view deviceInstanceId);

struct Value {
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
};
bool queryValue(const Key* key, std::u16string_view name, Value* value);
void setValue(Key* key, std::u16string_view name, ULONG type, const void* data, size_t size);
bool deleteValue(Key* key, std::u16string_view name);
std::vector<std::u16string> valueNames(const Key* key);
std::vector<std::u16string> subkeyNames(const Key* key);

// Kernel handles to keys, for IoOpenDeviceRegistryKey and the like. The
// handle is closed with ZwClose.
HANDLE openKeyHandle(Key* key);
// nullptr when the handle is not an open registry handle.
Key* keyFromHandle(HANDLE handle);
size_t openHandleCount();

// File backing: loads the file if it exists (into the tree), then saves the
// whole tree to it after every change; an empty path ends the backing. A
// file that cannot be read whole is not read at all: the fault (file, line,
// what) is reported on stderr, the file is moved aside ("<path>.damaged",
// then "-2", "-3", ...; an empty one is simply replaced) and the tree stays
// as it was (the defaults, at a tool's start). A save replaces the file durably (temporary file flushed to
// disk, renamed over it, folder flushed); a failing save is reported once
// until one succeeds again. False when the tree is not kept in the file:
// the first save failed (later changes try again), or a damaged file could
// not be moved aside (then it is left alone and nothing is saved).
bool setBackingFile(const std::string& path);
bool saveToFile(const std::string& path);
// Adds what the file holds to the tree; false, changing nothing, when it
// cannot be read whole.
bool loadFromFile(const std::string& path);

// Empties the tree and closes every handle (keys become invalid).
void reset();

std::u16string toU16(std::string_view text);
std::string toUtf8(std::u16string_view text);

}  // namespace registry
}  // namespace sim
