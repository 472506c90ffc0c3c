/*++
Module: AsioDriver.cpp
    The ASIO driver object and the DLL's entry points.
--*/
#include "AsioDriver.h"

#include <dbt.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "AsioClient.h"
#include "ControlProtocol.h"

namespace kolvivu::asio {

namespace {

const char kDriverName[] = "KOLVIVU ASIO DRIVER";
const double kSampleRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

// DLL-wide state, one copy per process.
std::atomic<int32_t> g_driverBufferFrames{0};
std::atomic<uint32_t> g_usbBufferCount{0};
HMODULE g_module = nullptr;

// The current instance, and the holds of the pipe thread and the listener
// on it, under one DLL-wide lock: the destructor clears the pointer first
// and waits for the holds to go before it frees anything they might reach.
std::mutex g_instanceLock;
AsioDirectSound* g_currentDriver = nullptr;
thread_local AsioDirectSound* t_holding = nullptr;

// The pipe server and the listener window, one of each per process.
const char kPipeName[] = "\\\\.\\pipe\\KOLVIVUPipe666";
constexpr DWORD kPipeMessageBytes = 20;
std::mutex g_serviceLock;
HANDLE g_pipeThread = nullptr;       // recorded until the DLL may go
std::atomic<HANDLE> g_pipeHandle{nullptr};
std::atomic<bool> g_pipeStop{false};
std::atomic<HWND> g_listenerWindow{nullptr};
std::thread::id g_listenerThread;        // the window's thread
HDEVNOTIFY g_listenerNotification = nullptr;
const AsioDirectSound* g_listenerOwner = nullptr;
// Windows of released owners whose destroy waits for their thread's pump:
// no longer the listener, but their procedure still runs this image's code.
std::vector<HWND> g_retiredListeners;
const char kListenerClass[] = "ZELASIODeviceListener";
constexpr UINT kDestroyListener = WM_USER + 1;  // the window's own thread destroys it

// The panel program, from the folder the installer recorded.
const WCHAR kPanelKey[] = TEXT("Software\\ZEL\\KOLVIVU_USB");
const WCHAR kPanelValue[] = TEXT("InstallationPath");
const WCHAR kPanelProgram[] = TEXT("\\kolvivuPan.exe");

bool rateInTable(double rate)
{
    for (double r : kSampleRates) {
        if (r == rate) return true;
    }
    return false;
}

}  // namespace

// A hold of the pipe thread or the listener on the current instance: while
// it lives, the instance's destructor waits (unless it runs on the holding
// thread itself, when the host releases the instance from a callback).
class Hold {
public:
    Hold()
    {
        std::lock_guard<std::mutex> guard(g_instanceLock);
        driver_ = g_currentDriver;
        if (driver_ != nullptr) {
            ++driver_->users_;
            t_holding = driver_;
        }
    }
    ~Hold()
    {
        std::lock_guard<std::mutex> guard(g_instanceLock);
        // A destructor run on this thread has taken the hold back.
        if (driver_ != nullptr && t_holding == driver_) --driver_->users_;
        t_holding = nullptr;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    AsioDirectSound* operator->() const { return driver_; }
    explicit operator bool() const { return driver_ != nullptr; }

private:
    AsioDirectSound* driver_;
};

namespace {

// The number of a pipe message: from byte 2 up to byte 19, leading blanks
// and a sign accepted, up to the first character that is not a digit, no
// digits giving 0. A number that does not fit in 32 bits is no number.
bool pipeNumber(const char* message, int64_t* out)
{
    DWORD at = 2;
    while (at < kPipeMessageBytes && (message[at] == ' ' || message[at] == '\t')) ++at;
    bool negative = false;
    if (at < kPipeMessageBytes && (message[at] == '+' || message[at] == '-')) negative = message[at++] == '-';
    int64_t value = 0;
    for (; at < kPipeMessageBytes && message[at] >= '0' && message[at] <= '9'; ++at) {
        value = value * 10 + (message[at] - '0');
        if (value > INT32_MAX) return false;
    }
    *out = negative ? -value : value;
    return true;
}

DWORD WINAPI pipeServerThread(LPVOID)
{
    while (!g_pipeStop.load()) {
        HANDLE pipe = CreateNamedPipeA(kPipeName, PIPE_ACCESS_DUPLEX,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                       1, kPipeMessageBytes, kPipeMessageBytes, 120000, nullptr);
        if (pipe == INVALID_HANDLE_VALUE || pipe == nullptr) break;
        g_pipeHandle.store(pipe);
        bool connected = ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
        if (connected && !g_pipeStop.load()) {
            char message[kPipeMessageBytes] = {};
            DWORD got = 0;
            if (ReadFile(pipe, message, kPipeMessageBytes, &got, nullptr) && got >= kPipeMessageBytes) {
                if (std::memcmp(message, "END", 3) == 0) {
                    g_pipeHandle.store(nullptr);
                    DisconnectNamedPipe(pipe);
                    CloseHandle(pipe);
                    return 0;
                }
                Hold driver;
                if (driver) driver->onPipeMessage(message);
            }
        }
        g_pipeHandle.store(nullptr);
        CloseHandle(pipe);
    }
    return 0;
}

// Starts the pipe thread unless one is recorded; false when none could start.
bool startPipeServerThread()
{
    std::lock_guard<std::mutex> guard(g_serviceLock);
    if (g_pipeThread != nullptr) return true;
    g_pipeStop.store(false);
    g_pipeThread = CreateThread(nullptr, 4096, pipeServerThread, nullptr, 0, nullptr);
    if (g_pipeThread == nullptr) return false;
    SetThreadPriority(g_pipeThread, THREAD_PRIORITY_LOWEST);
    return true;
}

// Asks the pipe thread to stop and waits for it, bounded; true once none runs.
bool stopPipeServerThread()
{
    std::lock_guard<std::mutex> guard(g_serviceLock);
    if (g_pipeThread == nullptr) return true;
    g_pipeStop.store(true);
    for (int round = 0; round < 200; ++round) {
        CancelSynchronousIo(g_pipeThread);
        if (WaitForSingleObject(g_pipeThread, 10) == WAIT_OBJECT_0) {
            CloseHandle(g_pipeThread);
            g_pipeThread = nullptr;
            g_pipeStop.store(false);
            return true;
        }
    }
    return false;
}

bool readInstallationPath(std::basic_string<WCHAR>* text, DWORD* type)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kPanelKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    text->clear();
    WCHAR buffer[512] = {};
    DWORD bytes = sizeof(buffer);
    LSTATUS rc = RegQueryValueExW(key, kPanelValue, nullptr, type, reinterpret_cast<BYTE*>(buffer), &bytes);
    if (rc == ERROR_SUCCESS) {
        DWORD units = bytes / sizeof(WCHAR);
        if (units > 512) units = 512;
        DWORD n = 0;
        while (n < units && buffer[n] != 0) ++n;
        text->assign(buffer, n);
    }
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

// Only a folder on a drive ("X:\..."): a relative one would resolve against
// the host's current folder, a network one run a program from a share.
bool driveAbsolute(const std::basic_string<WCHAR>& folder)
{
    if (folder.size() < 3) return false;
    WCHAR letter = folder[0];
    bool isLetter = (letter >= u'A' && letter <= u'Z') || (letter >= u'a' && letter <= u'z');
    return isLetter && folder[1] == u':' && folder[2] == u'\\';
}

LRESULT CALLBACK asioDeviceListenerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == kDestroyListener) {
        DestroyWindow(window);
        return 0;
    }
    if (message == WM_NCDESTROY) {
        HWND expected = window;
        g_listenerWindow.compare_exchange_strong(expected, nullptr);
        return DefWindowProcA(window, message, wParam, lParam);
    }
    if (message != WM_DEVICECHANGE) return DefWindowProcA(window, message, wParam, lParam);
    if (lParam == 0) return 0;
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return 0;
    const auto* broadcast = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(lParam);
    if (!(broadcast->dbcc_classguid == GUID_DEVINTERFACE_CONTROL)) return 0;
    if (wParam == DBT_DEVICEREMOVECOMPLETE) {
        Hold driver;
        if (driver) driver->onDeviceRemoved();
    }
    // A host that released the instance from its reset handler destroyed
    // this window on the way.
    if (g_listenerWindow.load() != window) return 0;
    return DefWindowProcA(window, message, wParam, lParam);
}

BOOL launchControlPanel()
{
    std::basic_string<WCHAR> folder;
    DWORD type = 0;
    if (!readInstallationPath(&folder, &type) || type != REG_SZ || folder.empty() || !driveAbsolute(folder))
        return FALSE;
    std::basic_string<WCHAR> program = folder + kPanelProgram;
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = 0;
    info.lpFile = program.c_str();
    info.lpParameters = TEXT("");
    info.nShow = SW_SHOWNORMAL;
    return ShellExecuteExW(&info);
}

}  // namespace

AsioDirectSound::AsioDirectSound(IUnknown* outer)
    : CUnknown(outer), stream_(device_, g_driverBufferFrames, errorText_)
{
    OutputDebugStringA("<<-|->> Build: 64 Bit KOLV IVU " __DATE__ " " __TIME__ "\n");
    std::lock_guard<std::mutex> guard(g_instanceLock);
    g_currentDriver = this;
}

AsioDirectSound::~AsioDirectSound()
{
    // No new hold from here on; wait for the pipe thread and the listener
    // to let go (a hold of this very thread is taken back instead).
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(g_instanceLock);
            if (g_currentDriver == this) g_currentDriver = nullptr;
            if (t_holding == this) {
                --users_;
                t_holding = nullptr;
            }
            if (users_ == 0) break;
        }
        Sleep(1);
    }
    OutputDebugStringA("~Destructor \n");
    client::clearAsioBusy();
    Sleep(10);
    std::lock_guard<std::recursive_mutex> guard(lock_);
    stream_.finish();
    removeListener();
    // After a removal the session is released all the same, failed requests
    // to the removed device ignored, so that the next init opens afresh.
    if (hardwareOpen_.load() != 0 || lost_) {
        stream_.stop();
        if (stream_.buffersCreated()) stream_.disposeBuffers();
        client::closeHardware();
        hardwareOpen_.store(0);
        lost_ = false;
    }
}

// The listener window and its notification, made once: a second init (or
// instance) finds them made.
void AsioDirectSound::createListener()
{
    std::lock_guard<std::mutex> guard(g_serviceLock);
    if (g_listenerWindow.load() != nullptr) return;
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&asioDeviceListenerProc), &module);
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = asioDeviceListenerProc;
    windowClass.hInstance = module;
    windowClass.lpszClassName = kListenerClass;
    if (RegisterClassA(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return;
    HWND window = CreateWindowExA(0, kListenerClass, "", 0, 0, 0, 0, 0, nullptr, nullptr, module, nullptr);
    if (window == nullptr) return;
    DEV_BROADCAST_DEVICEINTERFACE_A filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = GUID_DEVINTERFACE_CONTROL;
    g_listenerNotification = RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    g_listenerThread = std::this_thread::get_id();
    g_listenerOwner = this;
    g_listenerWindow.store(window);
}

// The window belongs to init's thread: destroyed here when this is that
// thread, else by its own procedure on that thread's next pump. The DLL
// stays loaded until it is gone.
void AsioDirectSound::removeListener()
{
    std::lock_guard<std::mutex> guard(g_serviceLock);
    if (g_listenerOwner != this) return;
    g_listenerOwner = nullptr;
    if (g_listenerNotification != nullptr) UnregisterDeviceNotification(g_listenerNotification);
    g_listenerNotification = nullptr;
    HWND window = g_listenerWindow.load();
    if (window == nullptr) return;
    if (std::this_thread::get_id() == g_listenerThread) {
        DestroyWindow(window);
        return;
    }
    // A window whose thread has ended went with it; one whose destroy is
    // pending is no longer the listener, so the next init makes its own.
    g_listenerWindow.store(nullptr);
    if (PostMessageA(window, kDestroyListener, 0, 0)) g_retiredListeners.push_back(window);
}

// After a removal the lost session is released before the device is opened
// again: the old set holds the removed device's handles.
void AsioDirectSound::endLostSession()
{
    if (!lost_) return;
    stream_.disposeBuffers();
    client::closeHardware();
    lost_ = false;
}

void AsioDirectSound::onDeviceRemoved()
{
    ASIOCallbacks callbacks{};
    bool tell;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (hardwareOpen_.load() != 1) return;
        hardwareOpen_.store(0);
        lost_ = true;
        tell = takeCallbacks(&callbacks);
    }
    if (tell && callbacks.asioMessage != nullptr) callbacks.asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
}

CUnknown* AsioDirectSound::createDriverInstance(IUnknown* outer, HRESULT* result)
{
    auto* driver = new (std::nothrow) AsioDirectSound(outer);
    if (driver == nullptr) *result = E_OUTOFMEMORY;
    return driver;
}

HRESULT STDMETHODCALLTYPE AsioDirectSound::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    // Hosts ask for the class id as the interface id.
    if (riid == CLSID_ASIO_DRIVER) {
        if (ppv == nullptr) return E_POINTER;
        *ppv = static_cast<IASIO*>(this);
        NonDelegatingAddRef();
        return S_OK;
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

bool AsioDirectSound::ensureOpen()
{
    if (hardwareOpen_.load() != 0) return true;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    endLostSession();
    if (client::openHardware() != 1) return false;
    hardwareOpen_.store(1);
    return true;
}

ASIOBool AsioDirectSound::init(void*)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    OutputDebugStringA("~init \n");
    endLostSession();
    int32_t rc = client::openHardware();
    if (rc <= 0) {
        hardwareOpen_.store(0);
        errorText_.append(rc == -2   ? "Open ASIO failed: Could not open HW driver:  Asio is running!?\n"
                          : rc == -1 ? "Open ASIO failed: Could not open HW driver: no hardware!?\n"
                                     : "Open ASIO failed: Could not open HW driver:  HOP\n");
        return ASIOFalse;
    }
    hardwareOpen_.store(1);
    createListener();
    startPipeServerThread();
    g_driverBufferFrames.store(static_cast<int32_t>(client::getHardwareBufferFrames()));
    g_usbBufferCount.store(client::getUsbBufferCount());
    stream_.setSampleRate(client::getCurrentSampleRate());
    int32_t channels = 6 * client::getDeviceCount();
    stream_.setChannelCounts(channels, channels);
    return ASIOTrue;
}

void AsioDirectSound::getDriverName(char* name) { std::memcpy(name, kDriverName, sizeof(kDriverName)); }
int32_t AsioDirectSound::getDriverVersion() { return 2; }
void AsioDirectSound::getErrorMessage(char* string) { errorText_.copyTo(string); }

ASIOError AsioDirectSound::start()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return stream_.start();
}

ASIOError AsioDirectSound::stop()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return stream_.stop();
}

ASIOError AsioDirectSound::getChannels(int32_t* numInputChannels, int32_t* numOutputChannels)
{
    if (!ensureOpen()) return ASE_NotPresent;
    int32_t count = client::getDeviceCount();
    int32_t n = 6 * (count == 0 ? 1 : count);
    stream_.setChannelCounts(n, n);
    *numInputChannels = n;
    *numOutputChannels = n;
    return ASE_OK;
}

ASIOError AsioDirectSound::getLatencies(int32_t* inputLatency, int32_t* outputLatency)
{
    if (!ensureOpen()) return ASE_NotPresent;
    uint32_t usbBuffers = client::getUsbBufferCount();
    g_usbBufferCount.store(usbBuffers);
    uint32_t rate = client::getCurrentSampleRate();
    stream_.setSampleRate(rate);
    // The hardware size for the answer only: the created size stays the
    // one the buffers were made with.
    int32_t frames = static_cast<int32_t>(client::getHardwareBufferFrames());
    int32_t perMs = static_cast<int32_t>(rate / 1000);
    *inputLatency = 2 * (frames + perMs);
    *outputLatency = 2 * frames + perMs * static_cast<int32_t>(usbBuffers);
    return ASE_OK;
}

ASIOError AsioDirectSound::getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                                         int32_t* granularity)
{
    if (!ensureOpen()) return ASE_NotPresent;
    uint32_t frames = client::getHardwareBufferFrames();
    bool powerOfTwo = frames != 0 && (frames & (frames - 1)) == 0;
    *minSize = kMinBufferFrames;
    *maxSize = kMaxBufferFrames;
    *preferredSize = powerOfTwo && frames >= 32 && frames <= 2048 ? static_cast<int32_t>(frames) : 256;
    *granularity = -1;
    return ASE_OK;
}

ASIOError AsioDirectSound::canSampleRate(ASIOSampleRate sampleRate)
{
    if (!ensureOpen()) return ASE_NotPresent;
    return rateInTable(sampleRate) ? ASE_OK : ASE_NoClock;
}

ASIOError AsioDirectSound::getSampleRate(ASIOSampleRate* sampleRate)
{
    if (!ensureOpen()) return ASE_NotPresent;
    *sampleRate = stream_.sampleRate();
    return ASE_OK;
}

ASIOError AsioDirectSound::setSampleRate(ASIOSampleRate sampleRate)
{
    ASIOCallbacks callbacks{};
    bool tell = false;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (!rateInTable(sampleRate)) return ASE_NoClock;
        double old = stream_.sampleRate();
        if (sampleRate == old) return ASE_OK;
        client::setHardwareSampleRate(static_cast<uint32_t>(old), static_cast<uint32_t>(sampleRate));
        stream_.addTimeFlags(kSampleRateChanged);
        stream_.setSampleRate(sampleRate);
        if (stream_.callbacks() != nullptr) {
            callbacks = *stream_.callbacks();
            tell = callbacks.sampleRateDidChange != nullptr;
        }
    }
    if (tell) {
        callbacks.sampleRateDidChange(sampleRate);
        if (callbacks.asioMessage != nullptr) callbacks.asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    }
    return ASE_OK;
}

ASIOError AsioDirectSound::getClockSources(ASIOClockSource* clocks, int32_t* numSources)
{
    std::memset(&clocks[0], 0, sizeof(clocks[0]));
    clocks[0].index = 0;
    clocks[0].associatedChannel = -1;
    clocks[0].associatedGroup = -1;
    clocks[0].isCurrentSource = ASIOTrue;
    std::strcpy(clocks[0].name, "KOLVIVU Clock");
    *numSources = 1;
    return ASE_OK;
}

ASIOError AsioDirectSound::setClockSource(int32_t reference)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (reference != 0) return ASE_NotPresent;
    stream_.addTimeFlags(kClockSourceChanged);
    return ASE_OK;
}

ASIOError AsioDirectSound::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp)
{
    return stream_.getSamplePosition(sPos, tStamp);
}

ASIOError AsioDirectSound::getChannelInfo(ASIOChannelInfo* info)
{
    if (!ensureOpen()) return ASE_NotPresent;
    if (info->channel < 0) return ASE_InvalidParameter;
    info->isActive = ASIOTrue;
    info->channelGroup = 0;
    info->type = ASIOSTInt32LSB;
    int32_t inputs = 0, outputs = 0;
    stream_.channelCounts(&inputs, &outputs);
    const int32_t c = info->channel;
    if (c >= (info->isInput ? inputs : outputs)) return ASE_InvalidParameter;
    const bool left = c % 2 == 0;
    const char* format = info->isInput ? (left ? "In %s %d/%d:L" : "In %s %d/%d:R")
                                       : (left ? "Out %s %d/%d:L" : "Out %s %d/%d:R");
    std::snprintf(info->name, sizeof(info->name), format, "KOLVIVU ", left ? c + 1 : c, left ? c + 2 : c + 1);
    return ASE_OK;
}

ASIOError AsioDirectSound::createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                                         ASIOCallbacks* callbacks)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!ensureOpen()) return ASE_NotPresent;
    return stream_.createBuffers(bufferInfos, numChannels, bufferSize, callbacks);
}

ASIOError AsioDirectSound::disposeBuffers()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (hardwareOpen_.load() == 0) {
        // After a removal: the streaming machinery ends first, then buffers,
        // rings, ring memory and the session go, whatever the device answers.
        if (lost_)
            endLostSession();
        else
            stream_.disposeBuffers();
        return ASE_NotPresent;
    }
    return stream_.disposeBuffers();
}

ASIOError AsioDirectSound::controlPanel()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!startPipeServerThread()) return ASE_OK;
    launchControlPanel();
    return ASE_OK;
}

bool AsioDirectSound::takeCallbacks(ASIOCallbacks* out)
{
    if (stream_.callbacks() == nullptr) return false;
    *out = *stream_.callbacks();
    return true;
}

void AsioDirectSound::onPipeMessage(const char* message)
{
    int64_t number = 0;
    ASIOCallbacks callbacks{};
    if (message[0] == 's' && message[1] == 'r') {
        if (!pipeNumber(message, &number) || !rateInTable(double(number))) return;
        bool tell;
        {
            std::lock_guard<std::recursive_mutex> guard(lock_);
            tell = takeCallbacks(&callbacks);
        }
        if (!tell) return;
        if (callbacks.sampleRateDidChange != nullptr) callbacks.sampleRateDidChange(double(number));
        if (callbacks.asioMessage != nullptr) callbacks.asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    } else if (message[0] == 'l' && message[1] == 'c') {
        if (!pipeNumber(message, &number) || number < kMinBufferFrames || number > kMaxBufferFrames ||
            (number & (number - 1)) != 0)
            return;
        bool tell;
        {
            std::lock_guard<std::recursive_mutex> guard(lock_);
            stream_.stop();
            if (!client::setHardwareBufferFrames(static_cast<uint32_t>(number), 0)) return;
            tell = takeCallbacks(&callbacks);
        }
        if (!tell || callbacks.asioMessage == nullptr) return;
        callbacks.asioMessage(kAsioBufferSizeChange, 0, nullptr, nullptr);
        callbacks.asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    }
}
ASIOError AsioDirectSound::future(int32_t, void*) { return ASE_NotPresent; }
ASIOError AsioDirectSound::outputReady() { return ASE_NotPresent; }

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
        // The process is ending with the thread inside: ask it to stop and
        // wake it, but wait for nothing under the loader lock.
        // A thread that holds the lock is stopping it already.
        std::unique_lock<std::mutex> guard(kolvivu::asio::g_serviceLock, std::try_to_lock);
        if (guard.owns_lock() && kolvivu::asio::g_pipeThread != nullptr) {
            kolvivu::asio::g_pipeStop.store(true);
            CancelSynchronousIo(kolvivu::asio::g_pipeThread);
        }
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
    {
        // A window whose thread ended went with it.
        std::lock_guard<std::mutex> guard(g_serviceLock);
        HWND window = g_listenerWindow.load();
        if (window != nullptr && !PostMessageA(window, WM_NULL, 0, 0)) g_listenerWindow.store(nullptr);
        if (g_listenerWindow.load() != nullptr) return S_FALSE;
        std::erase_if(g_retiredListeners, [](HWND retired) { return !PostMessageA(retired, WM_NULL, 0, 0); });
        if (!g_retiredListeners.empty()) return S_FALSE;
    }
    // The pipe thread runs this image's code: the image may go only once it
    // has ended.
    if (!stopPipeServerThread()) return S_FALSE;
    return unused() ? S_OK : S_FALSE;
}
