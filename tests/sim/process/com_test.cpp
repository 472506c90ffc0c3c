// Contract tests of the machine's loader and COM: an in-process server is
// created through its registry entry, answers for the class and interface
// it serves, and is unloaded only when it says it can be; every simulated
// process has its own copy of a DLL's globals; module handles lead back from
// addresses with or without a reference; DllMain runs under the loader lock
// that thread start takes, so waiting there for a thread times out.
#include "test_process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "simtest_com.h"

namespace {

using simtest::occurrences;

// The image is registered at this path in SetUp and written into the registry for the served
// classes. GetModuleFileNameA must give it back exactly, and its first seven characters are the
// truncated name the test expects, so a new spelling changes those expectations too.
constexpr const char* kDllPath = "C:\\Program Files\\SimTest\\simtest_com.dll";

// {5C1A7E20-3B4D-4F61-8A2E-1D0C9B8A7F05}: registered with a DLL the machine does not have.
constexpr CLSID CLSID_SIMTEST_MISSING_DLL = {
    0x5C1A7E20, 0x3B4D, 0x4F61, {0x8A, 0x2E, 0x1D, 0x0C, 0x9B, 0x8A, 0x7F, 0x05}};

// The key is the registry form of the id under CLSID, with the InprocServer32 subkey, where
// registerClass writes the server path. Data1 is printed as eight hex digits, Data2 and Data3 as
// four, then two bytes, a dash and six bytes. The text is 7 + 36 + 1 + 15 = 59 characters, so the
// 80-byte buffer holds it with its terminator.
std::u16string clsidKey(const CLSID& id)
{
    char text[80];
    std::snprintf(text, sizeof text, "CLSID\\{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}\\InprocServer32",
                  id.Data1, id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4],
                  id.Data4[5], id.Data4[6], id.Data4[7]);
    return simtest::wide(text);
}

// What an installer writes for an in-process server.
void registerClass(const CLSID& id, const std::string& dllPath)
{
    HKEY key = nullptr;
    // A failed ASSERT inside a void helper returns only from this helper. SetUp records the
    // failure and goes on with the next registration.
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CLASSES_ROOT, clsidKey(id).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    std::u16string path = simtest::wide(dllPath);
    // The null value name writes the key's default value, which is where an in-process server's
    // path is read from. The size counts the terminator: "C:\Nowhere\missing.dll" has 22
    // characters, so it takes 23 * 2 = 46 bytes.
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                             (DWORD)((path.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

template <typename Fn>
Fn dllExport(HMODULE module, const char* name)
{
    // GetProcAddress gives a generic function pointer, so the result is cast through void* to the
    // signature the caller names. Callers invoke the result without checking it for null, so every
    // name passed here must be an export of the DLL.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Each test starts with both DllMain switches cleared, the DLL image registered, three classes in
// the registry and a fresh host process made current.
class Com : public simtest::MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        // DllMain reads these variables when a process attaches. A value left over from a test
        // that set them would change every later load.
        unsetenv("SIMTEST_COM_NO_THREAD_CALLS");
        unsetenv("SIMTEST_COM_ATTACH_WAITS");
        ASSERT_TRUE(sim::registerModule(kDllPath, SIMTEST_COM_IMAGE));
        registerClass(CLSID_SIMTEST_COUNTER, kDllPath);
        registerClass(CLSID_SIMTEST_UNSERVED, kDllPath);
        // No module is registered at this path, which gives the ERROR_MOD_NOT_FOUND case.
        registerClass(CLSID_SIMTEST_MISSING_DLL, "C:\\Nowhere\\missing.dll");
        m_host = sim::createProcess("host");
        // The optional lets TearDown leave the host's scope before it terminates the host.
        m_inside.emplace(m_host);
        // The debug output is cleared so that occurrences counts only the DllMain lines the test
        // body causes.
        sim::clearDebugOutput();
    }
    void TearDown() override
    {
        // The scope must end before the process it entered is terminated.
        m_inside.reset();
        sim::terminateProcess(m_host);
        unsetenv("SIMTEST_COM_NO_THREAD_CALLS");
        unsetenv("SIMTEST_COM_ATTACH_WAITS");
        MachineTest::TearDown();
    }

    sim::Process* m_host = nullptr;
    std::optional<sim::ScopedProcess> m_inside;
};

TEST_F(Com, CreateInstanceAnswersAsTheRegistryAndTheServerDecide)
{
    struct Case {
        const char* name;
        CLSID clsid;
        IID iid;
        DWORD context;
        HRESULT expected;
    };
    // Only InprocServer32 keys are written, so a local-server-only context finds no registration.
    // IID_ISimTestOther is used as a class id because no CLSID key exists for it.
    // CLSID_SIMTEST_UNSERVED is registered, but DllGetClassObject refuses it.
    const Case cases[] = {
        {"served class, its interface", CLSID_SIMTEST_COUNTER, IID_ISimTestCounter, CLSCTX_INPROC_SERVER, S_OK},
        {"served class, IUnknown, any context", CLSID_SIMTEST_COUNTER, IID_IUnknown, CLSCTX_ALL, S_OK},
        {"served class, another interface", CLSID_SIMTEST_COUNTER, IID_ISimTestOther, CLSCTX_INPROC_SERVER,
         E_NOINTERFACE},
        {"registered class the server does not serve", CLSID_SIMTEST_UNSERVED, IID_ISimTestCounter,
         CLSCTX_INPROC_SERVER, CLASS_E_CLASSNOTAVAILABLE},
        {"class id not in the registry", IID_ISimTestOther, IID_IUnknown, CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG},
        {"server DLL the machine does not have", CLSID_SIMTEST_MISSING_DLL, IID_IUnknown, CLSCTX_INPROC_SERVER,
         HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
        {"out-of-process context only", CLSID_SIMTEST_COUNTER, IID_IUnknown, CLSCTX_LOCAL_SERVER, REGDB_E_CLASSNOTREG},
    };
    // The non-null sentinel shows that a failing call writes null rather than leaving the out
    // pointer as it was.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_SIMTEST_COUNTER, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);
    // The second call gives S_FALSE and still needs its own CoUninitialize. The next line undoes
    // it, and the CoUninitialize at the end of the test undoes the first.
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ASSERT_EQ(CoInitialize(nullptr), S_FALSE);
    CoUninitialize();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sentinel is reset for each case, so a null left by the case before cannot hide a
        // failure to write.
        object = reinterpret_cast<void*>(1);
        EXPECT_EQ(CoCreateInstance(c.clsid, nullptr, c.context, c.iid, &object), c.expected);
        if (c.expected == S_OK) {
            ASSERT_NE(object, nullptr);
            // Reference trace: creation hands over one reference, QueryInterface makes it 2, and
            // the two Releases return 1 and then 0, deleting the object. Increment gives 1 because
            // each case gets a new Counter that starts at 0.
            auto* unknown = static_cast<IUnknown*>(object);
            ISimTestCounter* counter = nullptr;
            ASSERT_EQ(unknown->QueryInterface(IID_ISimTestCounter, reinterpret_cast<void**>(&counter)), S_OK);
            EXPECT_EQ(counter->Increment(), 1);
            EXPECT_EQ(counter->Release(), 1u);
            EXPECT_EQ(unknown->Release(), 0u);
        } else {
            EXPECT_EQ(object, nullptr);
        }
    }
    // One load for every creation that reached the server.
    EXPECT_EQ(occurrences("simtest-com process attach"), 1u);
    // The attach count is checked before this last CoUninitialize, while the server is still
    // loaded.
    CoUninitialize();
}

TEST_F(Com, FreeUnusedLibrariesUnloadsOnlyWhenTheServerSaysSo)
{
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ISimTestCounter* counter = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_SIMTEST_COUNTER, nullptr, CLSCTX_INPROC_SERVER, IID_ISimTestCounter,
                               reinterpret_cast<void**>(&counter)),
              S_OK);
    // The live counter makes the server's unload answer S_FALSE, so the CoFreeUnusedLibraries
    // below leaves it loaded.
    EXPECT_EQ(occurrences("simtest-com process attach"), 1u);

    // A live object keeps the server.
    CoFreeUnusedLibraries();
    EXPECT_EQ(occurrences("simtest-com process detach"), 0u);
    counter->Release();

    // So does a factory lock, taken through the server's own export.
    HMODULE module = nullptr;
    // The unchanged refcount matters: a reference taken here would keep the DLL loaded even after
    // the server agrees to unload, and the detach expected below would not happen.
    ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, "simtest_com.dll", &module));
    using GetClassObject = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
    auto getClassObject = dllExport<GetClassObject>(module, "DllGetClassObject");
    IClassFactory* factory = nullptr;
    // The factory adds 1 to the server's object count until its Release. LockServer(TRUE) then
    // leaves the lock count at 1, so after the Release the server still answers S_FALSE.
    ASSERT_EQ(getClassObject(CLSID_SIMTEST_COUNTER, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    factory->LockServer(TRUE);
    factory->Release();
    CoFreeUnusedLibraries();
    EXPECT_EQ(occurrences("simtest-com process detach"), 0u);

    // A second factory undoes the lock. After its Release both counts are 0, so
    // CoFreeUnusedLibraries unloads the DLL and the module can no longer be found by name.
    ASSERT_EQ(getClassObject(CLSID_SIMTEST_COUNTER, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    factory->LockServer(FALSE);
    factory->Release();
    CoFreeUnusedLibraries();
    EXPECT_EQ(occurrences("simtest-com process detach"), 1u);
    EXPECT_FALSE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, "simtest_com.dll", &module));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);

    // Created again, the server loads afresh.
    ASSERT_EQ(CoCreateInstance(CLSID_SIMTEST_COUNTER, nullptr, CLSCTX_INPROC_SERVER, IID_ISimTestCounter,
                               reinterpret_cast<void**>(&counter)),
              S_OK);
    // A second attach shows that the DLL was loaded afresh rather than reused.
    EXPECT_EQ(occurrences("simtest-com process attach"), 2u);
    counter->Release();
    CoFreeUnusedLibraries();
    EXPECT_EQ(occurrences("simtest-com process detach"), 2u);
    CoUninitialize();
}

TEST_F(Com, EachProcessHasItsOwnCopyOfTheDllGlobals)
{
    // The second process gets its own module for the same path.
    sim::Process* other = sim::createProcess("other host");
    HMODULE mine = LoadLibraryA(kDllPath);
    ASSERT_NE(mine, nullptr);
    dllExport<SimTestSetFn>(mine, "SimTestSetGlobal")(5);
    auto bumpMine = dllExport<SimTestIntFn>(mine, "SimTestBumpInline");
    // The static of the inline function counts per loaded copy: 1, then 2 in this process.
    EXPECT_EQ(bumpMine(), 1);
    EXPECT_EQ(bumpMine(), 2);

    HMODULE theirs = nullptr;
    {
        sim::ScopedProcess there(other);
        // Another spelling of the same path.
        theirs = LoadLibraryA("c:/program files/SimTest//.\\SIMTEST_COM.DLL");
        ASSERT_NE(theirs, nullptr);
        EXPECT_NE(theirs, mine);
        // The global is 0 and the inline static gives 1 here, even though the host set 5 and
        // bumped twice.
        EXPECT_EQ(dllExport<SimTestIntFn>(theirs, "SimTestGlobal")(), 0);
        EXPECT_EQ(dllExport<SimTestIntFn>(theirs, "SimTestBumpInline")(), 1);
        dllExport<SimTestSetFn>(theirs, "SimTestSetGlobal")(7);
        // This process knows nothing at the first process's addresses.
        HMODULE found = nullptr;
        // The host's export address lies in a module this process never loaded, so the lookup by
        // address fails.
        EXPECT_FALSE(
            GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               reinterpret_cast<LPCSTR>(reinterpret_cast<void*>(bumpMine)), &found));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
    }
    // The other process's write of 7 did not reach the host's copy.
    EXPECT_EQ(dllExport<SimTestIntFn>(mine, "SimTestGlobal")(), 5);

    // A second load in one process is the same module; the last free unloads it.
    EXPECT_EQ(LoadLibraryA("simtest_com"), mine);
    EXPECT_TRUE(FreeLibrary(mine));
    EXPECT_EQ(occurrences("simtest-com process detach"), 0u);
    EXPECT_TRUE(FreeLibrary(mine));
    EXPECT_EQ(occurrences("simtest-com process detach"), 1u);
    {
        sim::ScopedProcess there(other);
        // The other process's copy keeps its 7 after the host's copy has unloaded.
        EXPECT_EQ(dllExport<SimTestIntFn>(theirs, "SimTestGlobal")(), 7);
        EXPECT_TRUE(FreeLibrary(theirs));
    }
    sim::terminateProcess(other);
}

TEST_F(Com, ModuleHandleFromAnAddressTakesAReferenceUnlessToldNot)
{
    HMODULE module = LoadLibraryA(kDllPath);
    ASSERT_NE(module, nullptr);
    // The address of an export is used below to find its module by address.
    auto inside = reinterpret_cast<LPCSTR>(reinterpret_cast<void*>(dllExport<SimTestIntFn>(module, "SimTestGlobal")));

    char name[260];
    // On success the result is the length without the terminator.
    EXPECT_EQ(GetModuleFileNameA(module, name, sizeof name), (DWORD)std::strlen(kDllPath));
    EXPECT_STREQ(name, kDllPath);
    // With 8 bytes of room, 7 characters and a terminator are copied, the buffer size 8 is
    // returned and the error is set.
    EXPECT_EQ(GetModuleFileNameA(module, name, 8), 8u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_STREQ(name, "C:\\Prog");
    // The DLL's imports are not its exports.
    EXPECT_EQ(GetProcAddress(module, "CreateThread"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);

    HMODULE found = nullptr;
    // Without UNCHANGED_REFCOUNT the lookup takes a reference, making two. The FreeLibrary below
    // therefore leaves one and no detach happens.
    ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, inside, &found));
    EXPECT_EQ(found, module);
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(occurrences("simtest-com process detach"), 0u) << "the reference taken above keeps it";

    // With the flag no reference is added, so the next FreeLibrary drops the last one and unloads
    // the DLL.
    ASSERT_TRUE(GetModuleHandleExA(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, inside, &found));
    EXPECT_EQ(found, module);
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(occurrences("simtest-com process detach"), 1u);
    // Once the module has unloaded, its handle no longer frees.
    EXPECT_FALSE(FreeLibrary(module));
}

TEST_F(Com, DllMainWaitingForAThreadTimesOutUnderTheLoaderLock)
{
    // This must be set before the load, because DllMain reads it at process attach. TearDown
    // clears it again.
    setenv("SIMTEST_COM_ATTACH_WAITS", "1", 1);
    HMODULE module = LoadLibraryA(kDllPath);
    ASSERT_NE(module, nullptr);
    // The thread could not even start while DllMain held the loader lock.
    EXPECT_EQ(dllExport<SimTestUnsignedFn>(module, "SimTestAttachWaitResult")(), (unsigned)WAIT_TIMEOUT);
    // After DllMain has returned, the worker can run, so joining it succeeds.
    EXPECT_EQ(dllExport<SimTestUnsignedFn>(module, "SimTestJoinWorker")(), (unsigned)WAIT_OBJECT_0);
    std::string out = sim::debugOutput();
    // The new thread's attach notice comes after the process attach, then the worker body, then
    // its detach.
    EXPECT_LT(out.find("simtest-com process attach"), out.find("simtest-com thread attach"));
    EXPECT_LT(out.find("simtest-com thread attach"), out.find("simtest-com worker ran"));
    EXPECT_LT(out.find("simtest-com worker ran"), out.find("simtest-com thread detach"));
    EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(Com, ThreadNoticesReachDllMainUntilDisabled)
{
    for (bool disabled : {false, true}) {
        SCOPED_TRACE(disabled ? "DisableThreadLibraryCalls" : "thread calls");
        // Each pass loads the DLL afresh, because its FreeLibrary drops the only reference, so
        // DllMain reads the variable again at attach.
        if (disabled) {
            setenv("SIMTEST_COM_NO_THREAD_CALLS", "1", 1);
        }
        // Clearing the output per pass keeps the counts to one pass.
        sim::clearDebugOutput();
        HMODULE module = LoadLibraryA(kDllPath);
        ASSERT_NE(module, nullptr);
        HANDLE thread = CreateThread(
            nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
        ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        CloseHandle(thread);
        // One thread gives one attach and one detach notice, or none once
        // DisableThreadLibraryCalls has run.
        EXPECT_EQ(occurrences("simtest-com thread attach"), disabled ? 0u : 1u);
        EXPECT_EQ(occurrences("simtest-com thread detach"), disabled ? 0u : 1u);
        EXPECT_TRUE(FreeLibrary(module));
    }
}

TEST_F(Com, LoadLibraryFailsForWhatIsNoDll)
{
    // A registered program is a file that exists but is not a DLL, which gives
    // ERROR_BAD_EXE_FORMAT rather than ERROR_MOD_NOT_FOUND.
    ASSERT_TRUE(sim::registerProgram("C:\\Tools\\app.exe", [](const std::u16string&) -> DWORD { return 0; }));
    struct Case {
        const char* name;
        DWORD error;
    };
    const Case cases[] = {
        {"C:\\Program Files\\SimTest\\other.dll", ERROR_MOD_NOT_FOUND},
        {"SimTest\\simtest_com.dll", ERROR_MOD_NOT_FOUND},
        {"nothing.dll", ERROR_MOD_NOT_FOUND},
        {"C:\\Tools\\app.exe", ERROR_BAD_EXE_FORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The error is reset so that each case must set its own.
        SetLastError(0);
        EXPECT_EQ(LoadLibraryA(c.name), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

}  // namespace
