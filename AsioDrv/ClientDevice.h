/*++
Module: ClientDevice.h
    The streaming core's device as the driver runs it: the control client
    library's free functions, one completion port bound to the clock
    device's handle (device 0, which carries every notification request,
    resubmission and cancel), and a time-critical streaming thread in the
    "Pro Audio" task.
--*/
#pragma once

#include <windows.h>

#include <atomic>

#include "AsioStream.h"

namespace kolvivu::asio {

class ClientDevice final : public AsioDevice {
public:
    // hardwareOpen (may be null) is cleared when the hardware session ends.
    explicit ClientDevice(std::atomic<int32_t>* hardwareOpen = nullptr) : hardwareOpen_(hardwareOpen) {}
    ~ClientDevice() override;

    uint32_t getHardwareBufferFrames() override;
    BOOL setHardwareBufferFrames(uint32_t frames) override;
    uint32_t getCurrentSampleRate() override;
    BOOL allocRingMemory(uint32_t bytesPerDevice) override;
    uint8_t* ringMemoryBase(int32_t device) override;
    uint32_t attachChannelRing(uint32_t direction, int32_t channel, SharedRingOffset* ring, uint32_t attach) override;
    void startStopChannels(uint32_t start, int32_t inputCount, const int32_t* inputChannels, int32_t outputCount,
                           const int32_t* outputChannels) override;
    void closeHardware() override;
    int32_t getDriverBufferFrames() override;
    uint32_t getFramesReady() override;
    uint32_t consumeFramesReady(uint32_t n) override;
    void setFramesReady(uint32_t value) override;
    void markAsioBusy() override;
    bool openPort() override;
    void closePort() override;
    DWORD submit(NotifyBlock* block) override;
    void cancel(NotifyBlock* block) override;
    bool waitCompletion(NotifyBlock** block, bool* succeeded) override;
    bool startThread(void (*entry)(void*), void* arg) override;
    bool waitThread(uint32_t ms) override;
    void closeThread() override;
    uint32_t timeMs() override;
    void debugPrint(const char* text) override;

private:
    static DWORD WINAPI threadMain(LPVOID self);

    std::atomic<int32_t>* hardwareOpen_;
    HANDLE port_ = nullptr;    // owned from openPort to closePort
    HANDLE thread_ = nullptr;  // owned from startThread to closeThread
    void (*entry_)(void*) = nullptr;
    void* arg_ = nullptr;
};

// Registers the calling thread in the "Pro Audio" task at critical
// priority; without avrt.dll, an entry or a working call it runs on
// unregistered.
void enterProAudioMode();
void leaveProAudioMode();

}  // namespace kolvivu::asio
