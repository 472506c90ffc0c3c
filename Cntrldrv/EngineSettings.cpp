/*++
Module: EngineSettings.cpp
    Connects the settings record's apply and registry value, and the mixer's
    routed buffers, to the engine: the registry steps on the device's driver
    key, the apply's engine operations (device requests, stream control,
    ring resets under the engine spin locks), and the entry points the
    control messages use.

    Execution context: PASSIVE_LEVEL, UsbEngine.controlMutex held (taken
    here where an entry point starts).
--*/
#include <cstring>

#include "UsbEngine.h"

namespace {

// Maps the SettingsRegistry calls onto the device's driver key. The void* key that LoadRegistry
// and SaveRegistry pass around is the HANDLE opened here, and it comes back to queryValueFull,
// setValueBinary and closeKey.
class DriverKeyRegistry final : public SettingsRegistry {
public:
    explicit DriverKeyRegistry(UsbEngine* engine) : engine_(engine) {}

    NTSTATUS openDriverKey(void** key) override
    {
        HANDLE handle = nullptr;
        NTSTATUS status =
            IoOpenDeviceRegistryKey(engine_->physicalDevice, PLUGPLAY_REGKEY_DRIVER, SETTINGS_KEY_ACCESS, &handle);
        *key = handle;
        return status;
    }
    NTSTATUS queryValueFull(void* key, const char16_t* name, void* buffer, uint32_t length,
                            uint32_t* resultLength) override
    {
        UNICODE_STRING valueName;
        RtlInitUnicodeString(&valueName, reinterpret_cast<PCWSTR>(name));
        ULONG result = 0;
        NTSTATUS status =
            ZwQueryValueKey(static_cast<HANDLE>(key), &valueName, KeyValueFullInformation, buffer, length, &result);
        *resultLength = result;
        return status;
    }
    NTSTATUS setValueBinary(void* key, const char16_t* name, const void* data, uint32_t length) override
    {
        UNICODE_STRING valueName;
        RtlInitUnicodeString(&valueName, reinterpret_cast<PCWSTR>(name));
        // The value is stored as REG_BINARY with title index 0. The const_cast only meets
        // ZwSetValueKey's non-const data parameter.
        return ZwSetValueKey(static_cast<HANDLE>(key), &valueName, 0, REG_BINARY, const_cast<void*>(data), length);
    }
    void closeKey(void* key) override { ZwClose(static_cast<HANDLE>(key)); }
    void* allocatePaged(uint32_t bytes) override
    {
        // The registry value's read buffer is the engine's own allocation.
        return ExAllocatePoolWithTag(PagedPool, bytes, ENGINE_POOL_TAG);
    }
    void freePaged(void* memory) override { ExFreePoolWithTag(memory, ENGINE_POOL_TAG); }
    void debugPrint(const char* text) override { DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "%s", text); }

private:
    UsbEngine* engine_;
};

// Bridges applySettings to the engine's free functions. Each acquireLock saves the previous IRQL
// in this object, one slot per lock kind, so every acquireLock must be matched by a releaseLock of
// the same kind on the same object before that kind is taken again.
class EngineOperations final : public SettingsEngine {
public:
    explicit EngineOperations(UsbEngine* engine) : engine_(engine) {}

    NTSTATUS sendFeatureUnitRequest(uint32_t direction, int32_t value, uint32_t channelIndex, bool mute) override
    {
        return ::sendFeatureUnitRequest(engine_, direction, value, channelIndex, mute);
    }
    NTSTATUS sendDeviceModeByte(uint8_t value) override { return ::sendDeviceModeByte(engine_, value); }
    void stopStreams() override { ::stopStreams(engine_); }
    void setBufferCount(uint32_t count) override { ::setBufferCount(engine_, count); }
    void setEngineSampleRate(uint32_t rate) override { ::setEngineSampleRate(engine_, rate, FALSE); }
    void flushPlaybackBlockRing() override
    {
        // With no block ring allocated there is nothing to drop. Otherwise the flush empties the
        // queued blocks and the zeroing silences their memory.
        if (engine_->playbackBlockData == nullptr) return;
        ringFlush(&engine_->playbackBlocks);
        ringZero(&engine_->playbackBlocks);
    }
    void acquireLock(EngineLock lock) override
    {
        if (lock == EngineLock::Capture) {
            KeAcquireSpinLock(&engine_->captureLock, &captureIrql_);
        } else {
            KeAcquireSpinLock(&engine_->playbackLock, &playbackIrql_);
        }
    }
    void releaseLock(EngineLock lock) override
    {
        if (lock == EngineLock::Capture) {
            KeReleaseSpinLock(&engine_->captureLock, captureIrql_);
        } else {
            KeReleaseSpinLock(&engine_->playbackLock, playbackIrql_);
        }
    }
    // Re-enters through engineSaveRegistry, which takes the engine guard again while
    // engineApplySettings already holds it.
    NTSTATUS saveRegistry(const SettingsRecord* live) override { return engineSaveRegistry(engine_, live); }

private:
    UsbEngine* engine_;
    KIRQL captureIrql_ = PASSIVE_LEVEL;
    KIRQL playbackIrql_ = PASSIVE_LEVEL;
};

// Holds no state, so each entry point builds its own instance on the stack; allocations are
// non-executable nonpaged memory under the engine tag.
class EnginePool final : public MixerPool {
public:
    void* allocateNonPaged(size_t bytes) override
    {
        return ExAllocatePoolWithTag(NonPagedPoolNx, bytes, ENGINE_POOL_TAG);
    }
    void freeNonPaged(void* memory) override { ExFreePoolWithTag(memory, ENGINE_POOL_TAG); }
};

}  // namespace

void engineLoadRegistry(UsbEngine* engine, SettingsRecord* record)
{
    // Asserts passive level, which the registry calls below need.
    PAGED_CODE();
    DriverKeyRegistry registry(engine);
    // No status comes back, so a failed load shows only in what LoadRegistry leaves in the record.
    LoadRegistry(&registry, record);
}

NTSTATUS engineSaveRegistry(UsbEngine* engine, const SettingsRecord* record)
{
    PAGED_CODE();
    EngineMutexGuard guard(engine);
    DriverKeyRegistry registry(engine);
    return SaveRegistry(&registry, record);
}

void engineApplySettings(UsbEngine* engine, const SettingsRecord* record)
{
    EngineMutexGuard guard(engine);
    EngineOperations operations(engine);
    // The record is the requested one. The result is applied into engine->settings, with the
    // engine's status and mixer passed along.
    applySettings(&engine->settings, engine->status, &engine->mixer, &operations, record);
}

void applyClientRecord(UsbEngine* engine, const SettingsRecord* record, BOOLEAN storeAgain)
{
    EngineMutexGuard guard(engine);
    engineApplySettings(engine, record);
    // Set only after the apply has run, so settingsBuilt never covers a record that was not
    // applied.
    engine->settingsBuilt = TRUE;
    // Stores the live settings as applied, not the client's record; the save's status is dropped.
    if (storeAgain) engineSaveRegistry(engine, &engine->settings);
}

void copyLiveSettings(UsbEngine* engine, SettingsRecord* out)
{
    EngineMutexGuard guard(engine);
    // Copying under the guard keeps a concurrent apply from tearing the copy.
    std::memcpy(out, &engine->settings, sizeof(*out));
}

MixContext engineMixContext(UsbEngine* engine)
{
    // Called from the completions only, while their stream exists.
    return MixContext{&engine->settings, engine->status, engine->bufferFrames, true};
}

NTSTATUS engineAllocRoutedBuffers(UsbEngine* engine)
{
    EnginePool pool;
    // A failed allocation's status is returned unchanged to the caller.
    return allocRoutedBuffers(&engine->mixer, &pool);
}

void engineFreeRoutedBuffers(UsbEngine* engine)
{
    EnginePool pool;
    freeRoutedBuffers(&engine->mixer, &pool);
}
