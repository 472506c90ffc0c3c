/*++
Module: AsioDriver.cpp
    The ASIO driver object and the DLL's entry points.
--*/
#include "AsioDriver.h"

#include <objbase.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "AsioClient.h"

namespace kolvivu::asio {

namespace {

const char kDriverName[] = "KOLVIVU ASIO DRIVER";
const double kSampleRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

// DLL-wide state, one copy per process.
std::atomic<int32_t> g_driverBufferFrames{0};
std::atomic<uint32_t> g_usbBufferCount{0};
std::atomic<AsioDirectSound*> g_currentDriver{nullptr};
HMODULE g_module = nullptr;

bool rateInTable(double rate)
{
    for (double r : kSampleRates) {
        if (r == rate) return true;
    }
    return false;
}

}  // namespace

AsioDirectSound::AsioDirectSound(IUnknown* outer)
    : CUnknown(outer), stream_(device_, g_driverBufferFrames, errorText_)
{
    OutputDebugStringA("<<-|->> Build: 64 Bit KOLV IVU " __DATE__ " " __TIME__ "\n");
    g_currentDriver.store(this);
}

AsioDirectSound::~AsioDirectSound()
{
    OutputDebugStringA("~Destructor \n");
    client::clearAsioBusy();
    Sleep(10);
    std::lock_guard<std::recursive_mutex> guard(lock_);
    stream_.finish();
    if (hardwareOpen_.load() != 0) {
        stream_.stop();
        if (stream_.buffersCreated()) stream_.disposeBuffers();
        client::closeHardware();
        hardwareOpen_.store(0);
    }
    AsioDirectSound* self = this;
    g_currentDriver.compare_exchange_strong(self, nullptr);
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
    if (client::openHardware() != 1) return false;
    hardwareOpen_.store(1);
    return true;
}

ASIOBool AsioDirectSound::init(void*)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    OutputDebugStringA("~init \n");
    int32_t rc = client::openHardware();
    if (rc <= 0) {
        hardwareOpen_.store(0);
        errorText_.append(rc == -2   ? "Open ASIO failed: Could not open HW driver:  Asio is running!?\n"
                          : rc == -1 ? "Open ASIO failed: Could not open HW driver: no hardware!?\n"
                                     : "Open ASIO failed: Could not open HW driver:  HOP\n");
        return ASIOFalse;
    }
    hardwareOpen_.store(1);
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
        stream_.disposeBuffers();  // only forgets the callbacks when nothing was made
        return ASE_NotPresent;
    }
    return stream_.disposeBuffers();
}

ASIOError AsioDirectSound::controlPanel() { return ASE_OK; }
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
    return CUnknown::liveObjects.load() == 0 && CUnknown::serverLocks.load() == 0 ? S_OK : S_FALSE;
}
