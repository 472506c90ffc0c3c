/*++
Module: AsioDriver.cpp
    The ASIO driver object AsioDirectSound: construction and destruction,
    the information and control operations, the device's removal, and the
    buffer and streaming operations forwarded to the streaming core. The
    DLL's state and entry points are in AsioDll.cpp, the pipe server in
    PipeServer.cpp, the listener window in DeviceListener.cpp and the
    panel's launch in PanelLaunch.cpp.
--*/
#include "AsioDriver.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "AsioClient.h"
#include "AsioDll.h"
#include "ControlProtocol.h"
#include "PanelLaunch.h"
#include "PipeServer.h"

namespace kolvivu::asio {

namespace {

const char kDriverName[] = "KOLVIVU ASIO DRIVER";
constexpr int32_t kDriverVersion = 2;
// The destructor's pause after clearing the busy mark, before the session
// is taken down: the status block's readers get a moment to see it cleared.
constexpr DWORD kBusyClearedWaitMs = 10;
// getBufferSize's granularity: any power of two between the least and the
// largest size.
constexpr int32_t kPowerOfTwoGranularity = -1;

}  // namespace

// Exactly one of the device's rates: 44100.5 is none.
bool AsioDirectSound::rateInTable(double rate)
{
    for (uint32_t r : SAMPLE_RATE_TABLE) {
        if (double(r) == rate) return true;
    }
    return false;
}

AsioDirectSound::AsioDirectSound(IUnknown* outer) : CUnknown(outer), stream_(device_, g_driverBufferFrames, errorText_)
{
    OutputDebugStringA("<<-|->> Build: 64 Bit KOLV IVU " __DATE__ " " __TIME__ "\n");
    Hold::makeCurrent(this);
}

AsioDirectSound::~AsioDirectSound()
{
    // No new hold from here on; wait for the pipe thread and the listener
    // to let go (a hold of this very thread is taken back instead).
    Hold::waitForRelease(this);
    OutputDebugStringA("~Destructor \n");
    client::clearAsioBusy();
    Sleep(kBusyClearedWaitMs);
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
    int32_t channels = kChannelsPerDevice * client::getDeviceCount();
    stream_.setChannelCounts(channels, channels);
    return ASIOTrue;
}

void AsioDirectSound::getDriverName(char* name) { std::memcpy(name, kDriverName, sizeof(kDriverName)); }
int32_t AsioDirectSound::getDriverVersion() { return kDriverVersion; }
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
    int32_t n = kChannelsPerDevice * (count == 0 ? 1 : count);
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
    bool inRange =
        frames >= static_cast<uint32_t>(kMinBufferFrames) && frames <= static_cast<uint32_t>(kMaxBufferFrames);
    *preferredSize = powerOfTwo && inRange ? static_cast<int32_t>(frames) : static_cast<int32_t>(BUFFER_FRAMES_DEFAULT);
    *granularity = kPowerOfTwoGranularity;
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
    const char* format =
        info->isInput ? (left ? "In %s %d/%d:L" : "In %s %d/%d:R") : (left ? "Out %s %d/%d:L" : "Out %s %d/%d:R");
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

ASIOError AsioDirectSound::future(int32_t, void*) { return ASE_NotPresent; }
ASIOError AsioDirectSound::outputReady() { return ASE_NotPresent; }

}  // namespace kolvivu::asio
