/*++
Module: AsioDriver.h
    The ASIO driver object AsioDirectSound: the IASIO interface over the
    COM base, the information and control operations, and the buffer and
    streaming operations forwarded to the streaming core. The pipe thread's
    messages (PipeServer.cpp) and the listener window (DeviceListener.cpp)
    are the object's too.

    Threads: each instance has one re-acquirable driver lock; the host's
    state-changing calls hold it while they run, the streaming thread never
    takes it, and host callbacks are made outside it.
--*/
#pragma once

#include <asio.h>

#include <atomic>
#include <mutex>

#include "AsioStream.h"
#include "ClientDevice.h"
#include "ComBase.h"

namespace kolvivu::asio {

// {72D12C0B-AC6D-405E-BDC2-7511338F1AB6}
inline constexpr CLSID CLSID_ASIO_DRIVER = {
    0x72D12C0B, 0xAC6D, 0x405E, {0xBD, 0xC2, 0x75, 0x11, 0x33, 0x8F, 0x1A, 0xB6}};

class AsioDirectSound final : public IASIO, public CUnknown {
public:
    explicit AsioDirectSound(IUnknown* outer);
    ~AsioDirectSound() override;

    static CUnknown* createDriverInstance(IUnknown* outer, HRESULT* result);

    // IUnknown, forwarded to the controlling IUnknown.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return owner()->QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return owner()->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return owner()->Release(); }
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    int32_t getDriverVersion() override;
    void getErrorMessage(char* string) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) override;
    ASIOError getLatencies(int32_t* inputLatency, int32_t* outputLatency) override;
    ASIOError getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize, int32_t* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, int32_t* numSources) override;
    ASIOError setClockSource(int32_t reference) override;
    ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(int32_t selector, void* opt) override;
    ASIOError outputReady() override;

    // The pipe thread and the listener act on the current instance while
    // holding it (see Hold in AsioDll.h).
    void onPipeMessage(const char* text);
    void onDeviceRemoved();

private:
    friend class Hold;
    static bool rateInTable(double rate);  // one of the device's sample rates
    bool ensureOpen();
    void createListener();
    void removeListener();
    void endLostSession();
    bool takeCallbacks(ASIOCallbacks* out);

    bool lost_ = false;  // the device went away under an open session
    int32_t users_ = 0;  // holds of the pipe thread and the listener (DLL-wide lock)

    std::recursive_mutex lock_;  // the driver lock
    std::atomic<int32_t> hardwareOpen_{0};
    ClientDevice device_{&hardwareOpen_};
    ErrorText errorText_;
    AsioStream stream_;
};

}  // namespace kolvivu::asio
