/*++
Module: AsioClient.cpp
    The free functions of the ASIO driver's build over the process's one
    device set, its StatusBlock mapping and its ring memory.

    Locking: g_lock guards the set, the mapping handle and the ring-memory
    bases. It is a leaf: nothing else of the library is taken under it, and
    no function holds it across a wait for a completion (requests that wait
    are submitted overlapped) or a call into the host. The StatusBlock
    pointer is atomic, and the accessors read and change the block's words
    with single atomic operations, without the lock.
--*/
#include "AsioClient.h"

#include <atomic>
#include <mutex>
#include <new>

#include "DeviceSet.h"

namespace kolvivu::client {
namespace {

std::mutex g_lock;
DeviceSet* g_set;                             // guarded by g_lock; owned
uint64_t g_mappingHandle;                     // guarded by g_lock; the ring commands' key
uint64_t g_ringBase[MAX_DEVICES];             // guarded by g_lock; per device number
std::atomic<StatusBlock*> g_status{nullptr};  // the ASIO mapping, or null

std::atomic_ref<uint32_t> word(uint32_t& field) { return std::atomic_ref<uint32_t>(field); }

}  // namespace

int32_t openHardware()
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_set != nullptr) return g_set->open();
    g_set = new (std::nothrow) DeviceSet();
    if (g_set == nullptr) return -2;
    if (g_set->open() == 0) {
        delete g_set;
        g_set = nullptr;
        return -1;
    }
    g_set->select(0);
    if (g_set->queryAsioBusy() != 0) {
        // Another ASIO client streams on the device.
        g_set->closeAll();
        delete g_set;
        g_set = nullptr;
        return -2;
    }
    g_status.store(nullptr);
    uint64_t address = 0;
    uint64_t handle = 0;
    g_set->mapAsioStatusBlock(1, &handle, &address);
    g_mappingHandle = handle;
    // A failed mapping leaves the block absent; the accessors then answer
    // their fallbacks.
    g_status.store(fromWireAddress<StatusBlock>(address));
    return 1;
}

void closeHardware()
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_set == nullptr) return;
    g_set->select(0);
    uint64_t address = toWireAddress(g_status.load());
    g_set->mapAsioStatusBlock(0, &g_mappingHandle, &address);
    g_status.store(nullptr);
    g_mappingHandle = 0;
    for (uint64_t& base : g_ringBase) base = 0;
    g_set->closeAll();
    delete g_set;
    g_set = nullptr;
}

int32_t getDeviceCount()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_set != nullptr ? g_set->getCount() : 0;
}

HANDLE getDeviceHandle(int32_t slot)
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_set != nullptr ? g_set->slotHandle(slot) : INVALID_HANDLE_VALUE;
}

BOOL allocRingMemory(uint64_t* result, uint32_t bytesPerDevice)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_set == nullptr) return FALSE;
    // Each device's ring memory carries its own channels' rings: the control
    // driver attaches rings only inside the memory of the device they serve.
    BOOL ok = TRUE;
    for (int32_t device = 0; device < g_set->getCount(); ++device) {
        g_set->select(device);
        uint64_t base = 0;
        uint64_t* target = device == 0 ? result : &base;
        if (!g_set->allocRingMemory(target, bytesPerDevice, g_mappingHandle)) ok = FALSE;
        g_ringBase[device] = bytesPerDevice != 0 ? *target : 0;
    }
    return ok;
}

uint64_t getRingMemoryBase(int32_t device)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_set == nullptr || device < 0 || device >= g_set->getCount()) return 0;
    return g_ringBase[device];
}

uint32_t attachChannelRing(uint32_t direction, int32_t channel, uint64_t ringAddress, uint32_t attach)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_set == nullptr || channel < 0) return 1;
    const int32_t device = channel / int32_t(CLIENT_CHANNELS);
    if (device >= g_set->getCount()) return 1;
    g_set->select(device);
    return g_set->attachChannelRing(direction, uint32_t(channel) % CLIENT_CHANNELS, ringAddress, g_mappingHandle,
                                    attach);
}

int32_t startStopChannels(uint32_t start, int32_t inputCount, const int32_t* inputChannels, int32_t outputCount,
                          const int32_t* outputChannels)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_set == nullptr) return 0;
    // Six bits per device straight from the channel numbers: channel n is
    // bit n mod 6 of device n / 6, so no number ever wraps onto device 0.
    uint32_t outputMasks[MAX_DEVICES] = {};
    uint32_t inputMasks[MAX_DEVICES] = {};
    auto collect = [](int32_t count, const int32_t* channels, uint32_t* masks) {
        for (int32_t i = 0; channels != nullptr && i < count; ++i) {
            const int32_t n = channels[i];
            if (n < 0 || n / int32_t(CLIENT_CHANNELS) >= MAX_DEVICES) continue;
            masks[n / CLIENT_CHANNELS] |= 1u << (uint32_t(n) % CLIENT_CHANNELS);
        }
    };
    collect(outputCount, outputChannels, outputMasks);
    collect(inputCount, inputChannels, inputMasks);
    for (int32_t device = 0; device < g_set->getCount(); ++device) {
        if (outputMasks[device] == 0 && inputMasks[device] == 0) continue;
        g_set->select(device);
        g_set->startStopChannels(outputMasks[device], inputMasks[device], start);
    }
    return 1;
}

DWORD submitNotifyBlock(NotifyBlock* block)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_set == nullptr) return DWORD(-1);
    // The clock device, whatever another thread selected last.
    return g_set->submitNotifyBlockOn(0, block, ASIO_WAIT_PERIOD);
}

DWORD submitNotifyBlockOn(int32_t device, NotifyBlock* block)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_set == nullptr) return DWORD(-1);
    return g_set->submitNotifyBlockOn(device, block, ASIO_WAIT_PERIOD);
}

BOOL cancelNotifyBlocks(int32_t device, NotifyBlock* block)
{
    std::lock_guard<std::mutex> guard(g_lock);
    HANDLE handle = g_set != nullptr ? g_set->deviceHandle(device) : INVALID_HANDLE_VALUE;
    if (handle == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CancelIoEx(handle, block != nullptr ? &block->overlapped : nullptr);
}

HANDLE getNotifyHandle(int32_t device)
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_set != nullptr ? g_set->deviceHandle(device) : INVALID_HANDLE_VALUE;
}

uint32_t getHardwareBufferFrames()
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_set == nullptr) return 0;
    g_set->select(0);
    return g_set->getBufferFrames();
}

BOOL setHardwareBufferFrames(uint32_t frames, uint32_t refuseIfBusy)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_set == nullptr) return FALSE;
    g_set->select(0);
    return g_set->setBufferFrames(frames, refuseIfBusy);
}

BOOL setHardwareSampleRate(uint32_t oldRate, uint32_t newRate)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_set == nullptr) return FALSE;
    BOOL result = FALSE;
    for (int32_t device = 0; device < g_set->getCount(); ++device) {
        g_set->select(device);
        result = g_set->setSampleRate(oldRate, newRate);
    }
    return result;
}

uint32_t getUsbBufferCount()
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_set == nullptr) return 0;
    g_set->select(0);
    return g_set->getUsbBufferCount();
}

uint32_t getCurrentSampleRate()
{
    if (StatusBlock* status = g_status.load()) return word(status->sampleRate).load();
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_set == nullptr) return 0;
    g_set->select(0);
    uint32_t rate = 0;
    return g_set->getSampleRate(&rate) ? rate : 0;
}

int32_t getDriverBufferFrames()
{
    StatusBlock* status = g_status.load();
    return status != nullptr ? int32_t(word(status->bufferFrames).load()) : -1;
}

uint32_t getFramesReady()
{
    StatusBlock* status = g_status.load();
    return status != nullptr ? word(status->framesReady).load(std::memory_order_seq_cst) : 0;
}

uint32_t consumeFramesReady(uint32_t n)
{
    StatusBlock* status = g_status.load();
    if (status == nullptr) return 0;
    // The control driver adds while this runs: retry until the subtraction
    // lands on the value it was computed from, never wrapping below 0.
    auto ready = word(status->framesReady);
    uint32_t current = ready.load();
    uint32_t taken;
    do {
        taken = n < current ? n : current;
    } while (!ready.compare_exchange_weak(current, current - taken));
    return taken;
}

void setFramesReady(uint32_t value)
{
    if (StatusBlock* status = g_status.load()) word(status->framesReady).exchange(value);
}

void markAsioBusy()
{
    if (StatusBlock* status = g_status.load()) word(status->asioActive).store(ASIO_ACTIVE_MARK);
}

void clearAsioBusy()
{
    if (StatusBlock* status = g_status.load()) word(status->asioActive).store(0);
}

StatusBlock* getStatusBlock() { return g_status.load(); }

}  // namespace kolvivu::client
