/*++
Module: sim/registry.h (simulated platform)
    The registry: an in-memory tree of keys and typed values under
    \Registry\Machine and \Registry\User, the kernel Zw* routines on it, and
    the tree API that the I/O manager and the user-mode registry build on.
--*/
#pragma once

#include <ntdef.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Value types.
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11

// Key access rights.
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

// Create options and dispositions.
#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_OPTION_VOLATILE 0x00000001L
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;

// Data follows the name at DataOffset (8-byte aligned).
typedef struct _KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset;
    ULONG DataLength;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;

typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

extern "C" {

// All registry routines run at PASSIVE_LEVEL (the registry is pageable);
// calling them higher is a bug check. Paths are absolute ("\Registry\...")
// or relative to ObjectAttributes->RootDirectory; names are case-insensitive.
NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition);
// Length below the fixed part: STATUS_BUFFER_TOO_SMALL; fixed part fits but
// not all: STATUS_BUFFER_OVERFLOW with the fixed part filled. Both set
// *ResultLength to the length needed. No value: STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength);
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize);
NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);
// Closes a registry handle; other kernel handles go to the handler installed
// with sim::setZwCloseHandler (STATUS_INVALID_HANDLE without one).
NTSTATUS ZwClose(HANDLE Handle);

} // extern "C"

namespace sim {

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

} // namespace registry
} // namespace sim
