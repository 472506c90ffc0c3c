// What an audio host sees of kolvIvuasio.dll on a machine without the
// device: the class registered as an installer writes it, the DLL loaded by
// COM through CoCreateInstance, the class factory's and the driver object's
// QueryInterface answers, the driver's name and version, init failing with
// the no-hardware text, and the DLL unloaded once everything is released.
// Runs under Wine; built against the platform's own headers and our ASIO interface.
//   asio_host_test DLL-PATH   (a Windows path, or a Unix path under Wine)
#include <windows.h>
#include <objbase.h>

#include <asio.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// {72D12C0B-AC6D-405E-BDC2-7511338F1AB6}, the driver's class id; hosts also
// pass it as the interface id of IASIO.
const CLSID kDriverClass = {0x72D12C0B, 0xAC6D, 0x405E, {0xBD, 0xC2, 0x75, 0x11, 0x33, 0x8F, 0x1A, 0xB6}};
// Registry subkey COM reads for the class. Its text must spell the same GUID as kDriverClass,
// because CoGetClassObject finds the DLL through CLSID\{...}\InprocServer32 under
// HKEY_CLASSES_ROOT.
const wchar_t kDriverClassKey[] = L"CLSID\\{72D12C0B-AC6D-405E-BDC2-7511338F1AB6}";
// An interface nobody implements.
const IID kOtherInterface = {0x5D0E3A71, 0x1C2B, 0x4E8F, {0x9A, 0x10, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};

// The name getDriverName must write. holdsExactly compares it and its terminator byte for byte.
constexpr char kDriverName[] = "KOLVIVU ASIO DRIVER";
// The two literals join with no separator, so after a failed init the expected text is the driver
// name followed at once by the failure text, ending in a newline.
constexpr char kNoHardwareText[] =
    "KOLVIVU ASIO DRIVER"
    "Open ASIO failed: Could not open HW driver: no hardware!?\n";
// Written over every output buffer before a driver call, so holdsExactly can tell bytes written
// past the terminator from untouched ones.
constexpr unsigned char kFill = 0xA5;

// Failed checks so far. main exits with 1 whenever it is nonzero.
int g_failures = 0;

// Prints each result and only counts failures, so the later checks still run after one fails.
void check(bool ok, const char* what)
{
    std::printf("%s: %s\n", ok ? "ok  " : "FAIL", what);
    if (!ok) ++g_failures;
}

// The Windows path of the DLL: under Wine a Unix path is turned into the
// prefix's drive path by Wine's own conversion routine.
std::wstring windowsPath(const char* path)
{
    using ToDos = wchar_t* (*)(const char*);
    // Where kernel32 has no such export, GetProcAddress gives null and the path goes straight to
    // the UTF-8 conversion below.
    auto toDos = reinterpret_cast<ToDos>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    // Only a path starting with '/' is taken as a Unix path. Any other path, or a conversion that
    // gives null, falls through to the plain UTF-8 conversion.
    if (path[0] == '/' && toDos != nullptr) {
        wchar_t* dos = toDos(path);
        if (dos != nullptr) {
            std::wstring result(dos);
            // The converted string sits on the process heap and is freed once it has been copied.
            HeapFree(GetProcessHeap(), 0, dos);
            return result;
        }
    }
    // This first call only measures. The length counts wide characters including the terminator,
    // so "C:\a.dll" gives 9.
    int length = MultiByteToWideChar(CP_UTF8, 0, path, -1, nullptr, 0);
    // At least one character, so data() stays writable when the conversion fails and gives 0.
    std::wstring result(static_cast<size_t>(length > 0 ? length : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path, -1, result.data(), length);
    // Drops the terminator the conversion wrote inside the string, so size() is the text's length.
    result.resize(wcslen(result.c_str()));
    return result;
}

// The in-process server entry an installer writes for the class.
bool registerDriverClass(const std::wstring& dllPath)
{
    HKEY key = nullptr;
    std::wstring subkey = std::wstring(kDriverClassKey) + L"\\InprocServer32";
    // Creates the key and any missing parents, or opens it if it exists, so a second run
    // overwrites the entry instead of failing.
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, subkey.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    const wchar_t model[] = L"Apartment";
    // The default value holds the DLL path, with the terminator counted: 8 characters plus 1, at 2
    // bytes each, is 18 bytes. For ThreadingModel, sizeof model already includes the terminator.
    bool ok = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(dllPath.c_str()),
                             static_cast<DWORD>((dllPath.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS &&
              RegSetValueExW(key, L"ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(model), sizeof model) ==
                  ERROR_SUCCESS;
    // Closed whether the writes succeeded or not.
    RegCloseKey(key);
    return ok;
}

// Null until COM loads the DLL and null again after COM unloads it. main checks both states
// through this.
HMODULE driverModule() { return GetModuleHandleW(L"kolvIvuasio.dll"); }

// Calls the DLL's own DllCanUnloadNow. E_FAIL covers a module that is not loaded or has no such
// entry, so it cannot pass for the S_OK or S_FALSE the checks expect.
HRESULT canUnloadNow()
{
    using CanUnload = HRESULT(STDAPICALLTYPE*)();
    HMODULE module = driverModule();
    if (module == nullptr) return E_FAIL;
    auto entry = reinterpret_cast<CanUnload>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    return entry != nullptr ? entry() : E_FAIL;
}

// Goes to the DLL's DllGetClassObject directly, without the registry, so a class COM would never
// send there can still be asked for.
HRESULT classObjectFor(REFCLSID clsid, void** out)
{
    using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    auto entry =
        reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(GetProcAddress(driverModule(), "DllGetClassObject")));
    return entry != nullptr ? entry(clsid, IID_IClassFactory, out) : E_FAIL;
}

// True when `text` and its terminator were written and nothing after them.
bool holdsExactly(const char* buffer, size_t size, const char* text)
{
    // strlen leaves out the terminator, so length + 1 bytes are compared. The 19-character driver
    // name compares 20 bytes of a 32-byte buffer, and 12 bytes remain to check.
    size_t length = std::strlen(text);
    if (length + 1 > size || std::memcmp(buffer, text, length + 1) != 0) return false;
    // Every byte after the terminator must still be kFill. That shows the call wrote nothing
    // beyond its text.
    for (size_t i = length + 1; i < size; ++i) {
        if (static_cast<unsigned char>(buffer[i]) != kFill) return false;
    }
    return true;
}

void checkFactory(IClassFactory* factory)
{
    IUnknown* unknown = nullptr;
    check(factory->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)) == S_OK && unknown != nullptr,
          "the class factory answers IUnknown");
    // Gives back the reference the successful QueryInterface added.
    if (unknown != nullptr) unknown->Release();

    IClassFactory* again = nullptr;
    // The factory must return its own pointer for IClassFactory, not a separate object.
    check(factory->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&again)) == S_OK && again == factory,
          "the class factory answers IClassFactory with itself");
    if (again != nullptr) again->Release();

    // Set to non-null first, so the check can see that a failing QueryInterface clears the out
    // pointer.
    void* other = reinterpret_cast<void*>(1);
    check(factory->QueryInterface(kOtherInterface, &other) == E_NOINTERFACE && other == nullptr,
          "the class factory answers E_NOINTERFACE and null for another interface");

    // Only the HRESULT is checked here. The class asked for is one the DLL does not serve.
    void* foreign = reinterpret_cast<void*>(1);
    check(classObjectFor(kOtherInterface, &foreign) == CLASS_E_CLASSNOTAVAILABLE,
          "DllGetClassObject answers CLASS_E_CLASSNOTAVAILABLE for another class");
}

// The order matters. The error text is read before init, after the failed init, and after
// getChannels, so it shows what each step added.
void checkDriverObject(IASIO* driver)
{
    IUnknown* unknown = nullptr;
    check(driver->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)) == S_OK && unknown != nullptr,
          "the driver answers IUnknown");
    if (unknown != nullptr) {
        IASIO* back = nullptr;
        // COM identity: a QueryInterface made through IUnknown, with the class id used as
        // interface id, must give the very IASIO pointer the host holds.
        check(unknown->QueryInterface(kDriverClass, reinterpret_cast<void**>(&back)) == S_OK && back == driver,
              "its IUnknown answers the class id with the same IASIO");
        if (back != nullptr) back->Release();
        unknown->Release();
    }
    void* other = reinterpret_cast<void*>(1);
    check(driver->QueryInterface(kOtherInterface, &other) == E_NOINTERFACE && other == nullptr,
          "the driver answers E_NOINTERFACE and null for another interface");
    check(driver->QueryInterface(kDriverClass, nullptr) == E_POINTER,
          "the driver answers E_POINTER for the class id without an out pointer");

    // 32 bytes for the name and 124 for the error text are the buffer sizes hosts hand to these
    // ASIO calls.
    char name[32];
    std::memset(name, kFill, sizeof name);
    driver->getDriverName(name);
    check(holdsExactly(name, sizeof name, kDriverName), "getDriverName gives \"KOLVIVU ASIO DRIVER\"");
    check(driver->getDriverVersion() == 2, "getDriverVersion gives 2");

    char message[124];
    std::memset(message, kFill, sizeof message);
    driver->getErrorMessage(message);
    check(holdsExactly(message, sizeof message, kDriverName), "before init the error text is the driver name");

    // GetDesktopWindow gives init a real window handle as its system reference.
    check(driver->init(GetDesktopWindow()) == ASIOFalse, "init answers ASIOFalse without the device");
    std::memset(message, kFill, sizeof message);
    driver->getErrorMessage(message);
    check(holdsExactly(message, sizeof message, kNoHardwareText),
          "getErrorMessage gives the driver name followed by the no-hardware text");
    // The precision of strlen minus one prints the text without its trailing newline.
    std::printf("      error text: \"%.*s\"\n", static_cast<int>(std::strlen(kNoHardwareText)) - 1, message);

    // Set to values a driver would not report. Only the returned status is checked.
    int32_t inputs = -7;
    int32_t outputs = -7;
    check(driver->getChannels(&inputs, &outputs) == ASE_NotPresent,
          "getChannels answers ASE_NotPresent without the device");
    std::memset(message, kFill, sizeof message);
    driver->getErrorMessage(message);
    // The expected text is the same as after init, so the second failed open must not append to
    // it.
    check(holdsExactly(message, sizeof message, kNoHardwareText), "a failed open there adds no text");

    // The driver object still holds its reference here, so the DLL must refuse to unload.
    check(canUnloadNow() == S_FALSE, "DllCanUnloadNow answers S_FALSE while the driver object lives");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: asio_host_test DLL-PATH\n");
        return 2;
    }
    // Unbuffered, so every result line is out before any crash inside the DLL.
    setvbuf(stdout, nullptr, _IONBF, 0);
    // The registration comes first because CoGetClassObject locates the DLL only through it.
    check(registerDriverClass(windowsPath(argv[1])), "the class registration is written");
    check(SUCCEEDED(CoInitialize(nullptr)), "COM is initialised");
    // Shows that the load below comes from COM and not from anything earlier.
    check(driverModule() == nullptr, "the DLL is not loaded before the host asks for the class");

    IClassFactory* factory = nullptr;
    check(CoGetClassObject(kDriverClass, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                           reinterpret_cast<void**>(&factory)) == S_OK &&
              factory != nullptr,
          "CoGetClassObject gives the class factory");
    check(driverModule() != nullptr, "COM loaded the registered DLL");
    if (factory != nullptr) {
        checkFactory(factory);
        // Releasing the factory here leaves the driver object, once released, as the last thing
        // holding the DLL.
        factory->Release();
    }

    // The way hosts create the driver: the class id as the interface id.
    IASIO* driver = nullptr;
    // The class id is passed as the interface id too, as ASIO hosts do.
    check(CoCreateInstance(kDriverClass, nullptr, CLSCTX_INPROC_SERVER, kDriverClass,
                           reinterpret_cast<void**>(&driver)) == S_OK &&
              driver != nullptr,
          "CoCreateInstance gives the driver's IASIO");
    // Without a driver object the rest cannot run. COM is shut down and the count printed before
    // returning 1.
    if (driver == nullptr) {
        CoUninitialize();
        std::printf("%d failure(s)\n", g_failures);
        return 1;
    }
    checkDriverObject(driver);

    // Release returns the count left. 0 shows checkDriverObject gave back every extra reference it
    // took.
    check(driver->Release() == 0, "the host's Release is the last one");
    check(canUnloadNow() == S_OK, "DllCanUnloadNow answers S_OK once everything is released");
    // A delay of 0 asks COM to free, at once, the DLLs whose DllCanUnloadNow answers S_OK, without
    // the usual wait.
    CoFreeUnusedLibrariesEx(0, 0);
    check(driverModule() == nullptr, "COM unloads the DLL");
    CoUninitialize();

    // The summary is printed only when something failed. The early exit above always prints it.
    if (g_failures != 0) std::printf("%d failure(s)\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}
