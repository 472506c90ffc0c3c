// Contract tests of the user-mode registry: keys are created and opened
// under the three roots over the machine's one tree, values keep their
// types, a short buffer gets ERROR_MORE_DATA with the size needed, missing
// keys and values ERROR_FILE_NOT_FOUND, a key opened for reading refuses a
// write, and open keys are handles that close with their process.
#include "test_process.h"

#include <cstring>
#include <vector>

namespace {

using simtest::wide;

class Registry : public simtest::MachineTest {};

LSTATUS setString(HKEY key, const char16_t* name, const std::u16string& value)
{
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          (DWORD)((value.size() + 1) * sizeof(WCHAR)));
}

TEST_F(Registry, CreateOpenSetAndQueryKeepTypesAndSizes)
{
    HKEY key = nullptr;
    DWORD disposition = 0;
    // The key is created with full access so that the values below can be written.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\ZEL\\KOLVIVU_USB", 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, (DWORD)REG_CREATED_NEW_KEY);
    ASSERT_EQ(setString(key, u"InstallationPath", u"C:\\Panel"), ERROR_SUCCESS);
    // Four distinct bytes let the memcmp below catch a partial or reordered copy.
    DWORD word = 0x12345678;
    ASSERT_EQ(RegSetValueExW(key, u"Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&word), 4), ERROR_SUCCESS);
    const BYTE blob[3] = {1, 2, 3};
    // The null name writes the default value, which the case with a null value name reads back.
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_BINARY, blob, 3), ERROR_SUCCESS);
    RegCloseKey(key);

    // The same path in another case opens the existing key, because key names compare without
    // case.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"software\\zel\\kolvivu_usb", 0, nullptr, 0, KEY_READ, nullptr, &key,
                              &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, (DWORD)REG_OPENED_EXISTING_KEY);
    RegCloseKey(key);

    // The key is opened read-only for the cases and for the refused write further down.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\ZEL\\KOLVIVU_USB", 0, KEY_READ, &key), ERROR_SUCCESS);
    struct Case {
        const char* name;
        const char16_t* value;
        bool withData;
        DWORD room;
        LSTATUS expected;
        DWORD type;
        DWORD size;
    };
    // "C:\Panel" has 8 characters, so with its terminator it takes 9 * 2 = 18 bytes.
    const DWORD pathBytes = 9 * sizeof(WCHAR);
    // The size is in and out: the room on entry, then the bytes written or needed. ERROR_MORE_DATA
    // still reports the type and the needed size, and a null data pointer asks for the size only.
    // A missing value leaves the 0xEEEE type sentinel and the size as given.
    const Case cases[] = {
        {"string into 1024 bytes", u"InstallationPath", true, 1024, ERROR_SUCCESS, REG_SZ, pathBytes},
        {"string into its exact size", u"InstallationPath", true, pathBytes, ERROR_SUCCESS, REG_SZ, pathBytes},
        {"string into one byte less", u"InstallationPath", true, pathBytes - 1, ERROR_MORE_DATA, REG_SZ, pathBytes},
        {"size only", u"InstallationPath", false, 0, ERROR_SUCCESS, REG_SZ, pathBytes},
        {"dword", u"Count", true, 4, ERROR_SUCCESS, REG_DWORD, 4},
        {"dword into two bytes", u"Count", true, 2, ERROR_MORE_DATA, REG_DWORD, 4},
        {"default value, binary", nullptr, true, 16, ERROR_SUCCESS, REG_BINARY, 3},
        {"missing value", u"Missing", true, 16, ERROR_FILE_NOT_FOUND, 0xEEEE, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer is filled with 0xCC and the type preset to 0xEEEE, so anything left unwritten
        // is visible.
        std::vector<BYTE> data(1024, 0xCC);
        DWORD type = 0xEEEE;
        DWORD size = c.room;
        EXPECT_EQ(RegQueryValueExW(key, c.value, nullptr, &type, c.withData ? data.data() : nullptr, &size),
                  c.expected);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.size);
        if (c.expected == ERROR_SUCCESS && c.withData && c.type == REG_SZ) {
            EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(data.data())), u"C:\\Panel");
        }
        if (c.expected == ERROR_SUCCESS && c.type == REG_DWORD) {
            EXPECT_EQ(std::memcmp(data.data(), &word, 4), 0);
        }
    }
    // Read access only: no writes.
    EXPECT_EQ(setString(key, u"InstallationPath", u"C:\\Elsewhere"), ERROR_ACCESS_DENIED);
    // The second close of the same handle fails.
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);

    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\ZEL\\Missing", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    // A failed open writes null to the out key.
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\ZEL\\KOLVIVU_USB", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND)
        << "the user's key is not the machine's";
}

TEST_F(Registry, ClassesRootReadsTheUsersClassesFirstAndWritesTheMachines)
{
    HKEY key = nullptr;
    // A create through the classes root lands under the machine's SOFTWARE\Classes, as the open
    // that follows shows.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{X}\\InprocServer32", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(setString(key, nullptr, u"C:\\machine.dll"), ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\CLSID\\{X}\\InprocServer32", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    RegCloseKey(key);

    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\{X}\\InprocServer32", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(setString(key, nullptr, u"C:\\user.dll"), ERROR_SUCCESS);
    RegCloseKey(key);
    // The user's entry at the same path now hides the machine's when read through the classes
    // root.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{X}\\InprocServer32", 0, KEY_READ, &key), ERROR_SUCCESS);
    char16_t text[64] = {};
    DWORD size = sizeof text;
    // An empty name reads the default value, just as a null name does. The 64 characters of room
    // are 128 bytes.
    ASSERT_EQ(RegQueryValueExW(key, u"", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"C:\\user.dll");
    RegCloseKey(key);
}

// Subkeys by index in the order of their names, the name's room checked,
// the end marked, and only for a handle opened to enumerate.
TEST_F(Registry, EnumeratesSubkeysByIndex)
{
    // "Second Driver" is created first, yet index 0 is "a driver". The order ignores case: in
    // plain ASCII order 'S' would come before 'a'.
    for (const char16_t* path : {u"SOFTWARE\\ASIO\\Second Driver", u"SOFTWARE\\ASIO\\a driver"}) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    HKEY asio = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO", 0, KEY_READ, &asio), ERROR_SUCCESS);
    WCHAR name[32];
    DWORD length = 32;
    ASSERT_EQ(RegEnumKeyExW(asio, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"a driver");
    // The length returned leaves out the terminator.
    EXPECT_EQ(length, 8u);
    length = 13;  // no room for the terminator
    EXPECT_EQ(RegEnumKeyExW(asio, 1, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    // "Second Driver" has 13 characters, so with its terminator it needs 14.
    length = 14;
    ASSERT_EQ(RegEnumKeyExW(asio, 1, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"Second Driver");
    length = 32;
    // An index past the last subkey marks the end.
    EXPECT_EQ(RegEnumKeyExW(asio, 2, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    RegCloseKey(asio);
    // KEY_QUERY_VALUE lacks the enumerate right that KEY_READ includes, so the enumeration is
    // refused.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO", 0, KEY_QUERY_VALUE, &asio), ERROR_SUCCESS);
    EXPECT_EQ(RegEnumKeyExW(asio, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
    RegCloseKey(asio);
}

TEST_F(Registry, KeyHandlesAreHandlesOfTheirProcess)
{
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Closing an event as a key fails and leaves the event open, as SetEvent then shows.
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(event)), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(SetEvent(event)) << "an event is not closed as a key";
    CloseHandle(event);
    HKEY key = nullptr;
    // After CloseHandle the same value is no handle at all.
    EXPECT_EQ(RegQueryValueExW(reinterpret_cast<HKEY>(event), u"x", nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_HANDLE);

    sim::Process* process = sim::createProcess("reader");
    {
        sim::ScopedProcess inside(process);
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\A", 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // A null subkey opens a second handle to the same key. It overwrites key, so the process
        // counts two handles.
        ASSERT_EQ(RegOpenKeyExW(key, nullptr, 0, KEY_READ, &key), ERROR_SUCCESS);
        EXPECT_EQ(sim::handleCount(process), 2u);
    }
    // From the test's own process, the reader's handle is invalid.
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE) << "another process's key";
    // Terminating the reader closes both of its key handles.
    sim::terminateProcess(process);
    EXPECT_EQ(sim::handleCount(process), 0u);
}

}  // namespace
