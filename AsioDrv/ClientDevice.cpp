/*++
Module: ClientDevice.cpp
    The streaming core's device over the control client library, a
    completion port and a thread of the machine.
--*/
#include "ClientDevice.h"

#include <avrt.h>
#include <mmsystem.h>

#include <cstdint>

#include "AsioClient.h"

namespace kolvivu::asio {

namespace {

// Every notification request, resubmission, cancel and the port's handle use this device index, so
// all completions arrive through the one port that openPort binds.
constexpr int32_t kClockDevice = 0;

// One task handle per process, held by the streaming thread.
HANDLE g_proAudioTask = nullptr;

// GetProcAddress returns a generic FARPROC; passing it through void* converts it to the typed
// pointer F, which is null when the export is missing.
template <class F>
F avrtEntry(HMODULE avrt, const char* name)
{
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(avrt, name)));
}

}  // namespace

// avrt.dll is loaded at run time, so the driver does not link against it. The task handle is kept
// in g_proAudioTask for leaveProAudioMode, and any failure leaves the global unchanged.
void enterProAudioMode()
{
    HMODULE avrt = LoadLibraryA("avrt.dll");
    if (avrt == nullptr) return;
    using SetCharacteristics = HANDLE(WINAPI*)(LPCSTR, LPDWORD);
    using SetPriority = BOOL(WINAPI*)(HANDLE, AVRT_PRIORITY);
    auto setCharacteristics = avrtEntry<SetCharacteristics>(avrt, "AvSetMmThreadCharacteristicsA");
    auto setPriority = avrtEntry<SetPriority>(avrt, "AvSetMmThreadPriority");
    // Both entries are required; if either is missing, nothing is registered.
    if (setCharacteristics != nullptr && setPriority != nullptr) {
        DWORD taskIndex = 0;
        HANDLE task = setCharacteristics("Pro Audio", &taskIndex);
        if (task != nullptr) {
            g_proAudioTask = task;
            // The priority call's result is not checked, so the task registration stays even when
            // raising the priority fails.
            setPriority(task, AVRT_PRIORITY_CRITICAL);
        }
    }
    // This drops only the reference that LoadLibraryA took in this call.
    FreeLibrary(avrt);
}

void leaveProAudioMode()
{
    HMODULE avrt = LoadLibraryA("avrt.dll");
    if (avrt == nullptr) return;
    using Revert = BOOL(WINAPI*)(HANDLE);
    auto revert = avrtEntry<Revert>(avrt, "AvRevertMmThreadCharacteristics");
    // The global is cleared even when revert could not be found, so a later enter starts with no
    // stale handle.
    if (revert != nullptr && g_proAudioTask != nullptr) revert(g_proAudioTask);
    g_proAudioTask = nullptr;
    FreeLibrary(avrt);
}

// These handles are closed here only when closeThread or closePort has not already released and
// nulled them.
ClientDevice::~ClientDevice()
{
    if (thread_ != nullptr) CloseHandle(thread_);
    if (port_ != nullptr) CloseHandle(port_);
}

uint32_t ClientDevice::getHardwareBufferFrames() { return client::getHardwareBufferFrames(); }
BOOL ClientDevice::setHardwareBufferFrames(uint32_t frames) { return client::setHardwareBufferFrames(frames, 0); }
uint32_t ClientDevice::getCurrentSampleRate() { return client::getCurrentSampleRate(); }

// The base that the client call writes is discarded; each device's address is read later through
// ringMemoryBase.
BOOL ClientDevice::allocRingMemory(uint32_t bytesPerDevice)
{
    uint64_t base = 0;
    return client::allocRingMemory(&base, bytesPerDevice);
}

uint8_t* ClientDevice::ringMemoryBase(int32_t device)
{
    // The client returns the address as a 64-bit integer, and a value of 0 becomes a null pointer.
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(client::getRingMemoryBase(device)));
}

uint32_t ClientDevice::attachChannelRing(uint32_t direction, int32_t channel, SharedRingOffset* ring, uint32_t attach)
{
    return client::attachChannelRing(direction, channel, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ring)),
                                     attach);
}

void ClientDevice::startStopChannels(uint32_t start, int32_t inputCount, const int32_t* inputChannels,
                                     int32_t outputCount, const int32_t* outputChannels)
{
    client::startStopChannels(start, inputCount, inputChannels, outputCount, outputChannels);
}

void ClientDevice::closeHardware()
{
    client::closeHardware();
    // The flag is cleared only after the client has closed the session.
    if (hardwareOpen_ != nullptr) hardwareOpen_->store(0);
}

int32_t ClientDevice::getDriverBufferFrames() { return client::getDriverBufferFrames(); }
uint32_t ClientDevice::getFramesReady() { return client::getFramesReady(); }
uint32_t ClientDevice::consumeFramesReady(uint32_t n) { return client::consumeFramesReady(n); }
void ClientDevice::setFramesReady(uint32_t value) { client::setFramesReady(value); }
void ClientDevice::markAsioBusy() { client::markAsioBusy(); }

bool ClientDevice::openPort()
{
    HANDLE handle = client::getNotifyHandle(kClockDevice);
    // Both null and INVALID_HANDLE_VALUE count as having no handle. The completion key is this,
    // and a concurrency of 0 lets the system allow as many threads as there are processors.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
    port_ = CreateIoCompletionPort(handle, nullptr, reinterpret_cast<ULONG_PTR>(this), 0);
    return port_ != nullptr;
}

void ClientDevice::closePort()
{
    if (port_ != nullptr) CloseHandle(port_);
    port_ = nullptr;
}

DWORD ClientDevice::submit(NotifyBlock* block) { return client::submitNotifyBlockOn(kClockDevice, block); }
void ClientDevice::cancel(NotifyBlock* block) { client::cancelNotifyBlocks(kClockDevice, block); }

bool ClientDevice::waitCompletion(NotifyBlock** block, bool* succeeded)
{
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    // When the call returns FALSE with a non-null OVERLAPPED, a request completed with a failure.
    // A null OVERLAPPED means nothing was dequeued. The byte count and key are not used.
    BOOL ok = GetQueuedCompletionStatus(port_, &bytes, &key, &overlapped, INFINITE);
    if (overlapped == nullptr) return false;              // the wait itself failed
    *block = reinterpret_cast<NotifyBlock*>(overlapped);  // the OVERLAPPED opens the block
    *succeeded = ok != FALSE;
    return true;
}

// The thread joins the Pro Audio task before the entry runs and leaves it after the entry returns,
// so the whole streaming loop runs registered.
DWORD WINAPI ClientDevice::threadMain(LPVOID self)
{
    auto* device = static_cast<ClientDevice*>(self);
    enterProAudioMode();
    device->entry_(device->arg_);
    leaveProAudioMode();
    return 0;
}

bool ClientDevice::startThread(void (*entry)(void*), void* arg)
{
    // The entry and argument are stored before CreateThread because the new thread reads them in
    // threadMain.
    entry_ = entry;
    arg_ = arg;
    DWORD id = 0;
    thread_ = CreateThread(nullptr, 0, &ClientDevice::threadMain, this, 0, &id);
    if (thread_ == nullptr) return false;
    // The thread is created running, so it may start at normal priority before this call raises
    // it.
    SetThreadPriority(thread_, THREAD_PRIORITY_TIME_CRITICAL);
    return true;
}

// Returns true only when the thread has ended within ms. A timeout or a failed wait both give
// false.
bool ClientDevice::waitThread(uint32_t ms) { return WaitForSingleObject(thread_, ms) == WAIT_OBJECT_0; }

void ClientDevice::closeThread()
{
    // This closes the handle without waiting for the thread to end.
    if (thread_ != nullptr) CloseHandle(thread_);
    thread_ = nullptr;
}

// The millisecond count of timeGetTime wraps around after about 49.7 days.
uint32_t ClientDevice::timeMs() { return timeGetTime(); }
void ClientDevice::debugPrint(const char* text) { OutputDebugStringA(text); }

}  // namespace kolvivu::asio
