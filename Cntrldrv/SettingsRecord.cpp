/*++
Module: SettingsRecord.cpp
    Defaults, validation, the registry value and the apply of the settings
    record. Passive level; the engine's control mutex serialises every caller.
--*/
#include "SettingsRecord.h"

#include <cstring>
#include <initializer_list>

#include "Mixer.h"

namespace {

// "<what> <status>\n" with the status in upper-case hex, as "%s %X\n" prints
// it. Formatted here: the core links no formatting library.
void printStatus(SettingsRegistry* registry, const char* what, NTSTATUS status)
{
    char text[48];
    size_t n = 0;
    while (what[n] != '\0' && n < sizeof text - 11) {
        text[n] = what[n];
        ++n;
    }
    text[n++] = ' ';
    const uint32_t value = static_cast<uint32_t>(status);
    bool leading = true;
    for (int shift = 28; shift >= 0; shift -= 4) {
        const uint32_t digit = (value >> shift) & 0xFu;
        if (leading && digit == 0 && shift != 0) continue;
        leading = false;
        text[n++] = "0123456789ABCDEF"[digit];
    }
    text[n++] = '\n';
    text[n] = '\0';
    registry->debugPrint(text);
}

// Entries of 4 or more (signed) name no device channel and become their own
// index; negative entries are kept as they are.
void repairChannelMap(SettingsRecord* record)
{
    for (uint32_t i = 0; i < DEVICE_CHANNELS; ++i) {
        if (record->channelMap[i] >= static_cast<int32_t>(DEVICE_CHANNELS))
            record->channelMap[i] = static_cast<int32_t>(i);
    }
}

// One Feature Unit's mute and volume words for channels 1 to 4. Channels 5
// and 6 have no device control behind them and are only stored.
void applyFeatureUnit(SettingsEngine* engine, uint32_t direction, const int32_t* oldMute, const int32_t* oldVolume,
                      const int32_t* newMute, const int32_t* newVolume)
{
    for (uint32_t i = 0; i < SETTINGS_SENT_CHANNELS; ++i) {
        // A muted channel's new volume is held back: the device hears the
        // mute again instead, and gets the volume when the mute is lifted.
        if (newVolume[i] != oldVolume[i]) {
            if (newMute[i] != 0)
                engine->sendFeatureUnitRequest(direction, newMute[i], i, true);
            else
                engine->sendFeatureUnitRequest(direction, newVolume[i], i, false);
        }
        if (newMute[i] != oldMute[i]) {
            engine->sendFeatureUnitRequest(direction, newMute[i], i, true);
            if (newMute[i] == 0) engine->sendFeatureUnitRequest(direction, newVolume[i], i, false);
        }
    }
}

// The device takes a mode byte only after the two unlock bytes; each byte is
// sent only after the previous one succeeded.
void sendDeviceMode(SettingsEngine* engine, uint8_t mode)
{
    if (!NT_SUCCESS(engine->sendDeviceModeByte(DEVICE_MODE_UNLOCK_FIRST))) return;
    if (!NT_SUCCESS(engine->sendDeviceModeByte(DEVICE_MODE_UNLOCK_SECOND))) return;
    engine->sendDeviceModeByte(mode);
}

}  // namespace

// --- defaults and validation ---------------------------------------------------

void settingsDefaults(SettingsRecord* record)
{
    std::memset(record, 0, sizeof *record);
    record->sampleRate = SAMPLE_RATE_DEFAULT;
    record->bufferFrames = BUFFER_FRAMES_DEFAULT;
    record->bufferCount = BUFFER_COUNT_DEFAULT;
    record->metersOn = 1;
    record->spareFlag = 1;
    for (uint32_t i = 0; i < DEVICE_CHANNELS; ++i) record->channelMap[i] = static_cast<int32_t>(i);
}

void validateLoadedSettings(SettingsRecord* record, StatusBlock* status, EngineCurrentValues* current)
{
    repairChannelMap(record);
    if (!isTableSampleRate(record->sampleRate)) record->sampleRate = SAMPLE_RATE_DEFAULT;
    if (record->bufferFrames < BUFFER_FRAMES_MIN || record->bufferFrames > BUFFER_FRAMES_MAX)
        record->bufferFrames = BUFFER_FRAMES_DEFAULT;
    if (record->bufferCount < BUFFER_COUNT_MIN || record->bufferCount > BUFFER_COUNT_MAX)
        record->bufferCount = BUFFER_COUNT_DEFAULT;

    if (current != nullptr) {
        current->sampleRate = record->sampleRate;
        current->bufferFrames = record->bufferFrames;
        current->bufferCount = record->bufferCount;
    }
    if (status != nullptr) {
        status->sampleRate = record->sampleRate;
        status->bufferFrames = record->bufferFrames;
        status->bufferCount = record->bufferCount;
        status->reserved04 = 0;
        status->asioActive = 0;
        status->metersOn = static_cast<uint32_t>(record->metersOn);
        clearMeters(status);
    }
}

uint32_t validateRouting(SettingsRecord* record, StatusBlock* status)
{
    uint32_t live = (record->mixVirtual12 != 0 || record->mixVirtual34 != 0) ? 1 : 0;
    for (auto& row : record->routing) {
        for (RoutingEntry& e : row) {
            if (e.targetChannel >= CLIENT_CHANNELS) {
                e.targetChannel = 0;
                e.active = 0;
            }
            if (e.targetSlot >= CLIENT_SLOT_COUNT) {
                e.targetSlot = 0;
                e.active = 0;
            }
            if (e.active != 0 || e.linked != 0) live = 1;
        }
    }
    if (status != nullptr) status->routeLive = live;
    return live;
}

void clearModeWords(SettingsRecord* record)
{
    record->modeOnce = 0;
    record->loopbackMode = 0;
}

// --- the registry value ---------------------------------------------------------

void formatSettingsValueName(char16_t name[SETTINGS_VALUE_NAME_CHARS])
{
    // "%ls%d%d%d" of the prefix and 1, 1, 3.
    static const char prefix[] = "MixerKOLVIVU";
    static const char digits[] = {'1', '1', '3'};
    uint32_t i = 0;
    for (; prefix[i] != '\0' && i + 1 < SETTINGS_VALUE_NAME_CHARS; ++i) name[i] = static_cast<char16_t>(prefix[i]);
    for (char d : digits) {
        if (i + 1 < SETTINGS_VALUE_NAME_CHARS) name[i++] = static_cast<char16_t>(d);
    }
    name[i] = u'\0';
}

NTSTATUS LoadRegistry(SettingsRegistry* registry, SettingsRecord* record)
{
    char16_t name[SETTINGS_VALUE_NAME_CHARS];
    formatSettingsValueName(name);

    void* key = nullptr;
    NTSTATUS status = registry->openDriverKey(&key);
    if (!NT_SUCCESS(status)) {
        printStatus(registry, "LoadRegistry", status);
        return status;
    }

    auto* buffer = static_cast<uint8_t*>(registry->allocatePaged(SETTINGS_QUERY_BUFFER_BYTES));
    if (buffer == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        uint32_t resultLength = 0;
        status = registry->queryValueFull(key, name, buffer, SETTINGS_QUERY_BUFFER_BYTES, &resultLength);
        if (NT_SUCCESS(status)) {
            KeyValueFullHeader info;
            std::memcpy(&info, buffer, sizeof info);
            // The reply's own offsets say where the data is; it must lie
            // after the fixed part and inside what the query returned, or a
            // damaged reply would have us copy bytes from outside the buffer.
            const uint64_t returned =
                resultLength < SETTINGS_QUERY_BUFFER_BYTES ? resultLength : SETTINGS_QUERY_BUFFER_BYTES;
            if (info.DataLength > SETTINGS_RECORD_BYTES) {
                status = STATUS_BUFFER_TOO_SMALL;
            } else if (resultLength < sizeof info || info.DataOffset < sizeof info ||
                       uint64_t(info.DataOffset) + info.DataLength > returned) {
                status = STATUS_REGISTRY_CORRUPT;
            } else {
                std::memcpy(record, buffer + info.DataOffset, info.DataLength);
            }
        }
        registry->freePaged(buffer);
    }
    registry->closeKey(key);
    if (!NT_SUCCESS(status)) printStatus(registry, "LoadRegistry", status);
    return status;
}

NTSTATUS SaveRegistry(SettingsRegistry* registry, const SettingsRecord* record)
{
    char16_t name[SETTINGS_VALUE_NAME_CHARS];
    formatSettingsValueName(name);

    void* key = nullptr;
    NTSTATUS status = registry->openDriverKey(&key);
    if (NT_SUCCESS(status)) {
        status = registry->setValueBinary(key, name, record, SETTINGS_RECORD_BYTES);
        registry->closeKey(key);
    }
    if (!NT_SUCCESS(status)) printStatus(registry, "SaveRegistry", status);
    return status;
}

// --- the apply --------------------------------------------------------------------

void applySettings(SettingsRecord* live, StatusBlock* status, MixerTables* tables, SettingsEngine* engine,
                   const SettingsRecord* incoming)
{
    // 1. The working record.
    SettingsRecord work;
    std::memcpy(&work, incoming, sizeof work);
    repairChannelMap(&work);

    // 2, 3. Feature Units: playback side, then capture side.
    applyFeatureUnit(engine, 0, live->outputMute, live->outputVolume, work.outputMute, work.outputVolume);
    applyFeatureUnit(engine, 1, live->inputMute, live->inputVolume, work.inputMute, work.inputVolume);

    // 4. Routing bounds and routeLive.
    validateRouting(&work, status);

    // 5. Buffer count: a restart of the streams with the new count. An
    // out-of-range count from a client becomes the smallest one.
    if (work.bufferCount != live->bufferCount) {
        if (status == nullptr) {
            work.bufferCount = live->bufferCount;
        } else {
            if (work.bufferCount < BUFFER_COUNT_MIN || work.bufferCount > BUFFER_COUNT_MAX)
                work.bufferCount = BUFFER_COUNT_MIN;
            engine->setBufferCount(work.bufferCount);
        }
    }

    // 6. Sample rate. The record keeps the requested (table) rate whatever
    // the device answered.
    if (work.sampleRate != live->sampleRate) {
        if (!isTableSampleRate(work.sampleRate)) work.sampleRate = SAMPLE_RATE_DEFAULT;
        engine->setEngineSampleRate(work.sampleRate);
    }

    // 7. Link changes: the target's routed queue starts over, and an input
    // that goes back to the device input loses what the routes left in its
    // ring.
    for (uint32_t r = 0; r < ROUTING_ROWS; ++r) {
        for (uint32_t c = 0; c < ROUTING_CHANNELS; ++c) {
            const int32_t linked = work.routing[r][c].linked;
            if (linked == live->routing[r][c].linked) continue;
            engine->acquireLock(EngineLock::Capture);
            engine->acquireLock(EngineLock::Playback);
            resetRoutedPositions(tables, r, MIX_INPUT, c);
            engine->releaseLock(EngineLock::Playback);
            if (linked == 0) emptyClientInput(tables, r, c);
            engine->releaseLock(EngineLock::Capture);
        }
    }

    // 8. A virtual pair switched while no client plays on outputs 1 and 2:
    // drop the mixed blocks that still carry (or lack) it.
    if (work.mixVirtual12 != live->mixVirtual12 || work.mixVirtual34 != live->mixVirtual34) {
        bool outputs12InUse = false;
        for (uint32_t s : {uint32_t(CLIENT_SLOT_WAVERT), uint32_t(CLIENT_SLOT_1), uint32_t(CLIENT_SLOT_ASIO)}) {
            if (loadShared(tables->channelMask[s][MIX_OUTPUT]) & 0x3u) outputs12InUse = true;
        }
        if (!outputs12InUse) {
            engine->acquireLock(EngineLock::Playback);
            engine->flushPlaybackBlockRing();
            engine->releaseLock(EngineLock::Playback);
        }
    }

    // 9. Device mode: the one-shot stop (mode 1, streams stay stopped), or
    // loopback / normal.
    if (work.modeOnce != 0) {
        work.modeOnce = 0;
        engine->stopStreams();
        sendDeviceMode(engine, DEVICE_MODE_STOPPED);
    } else {
        sendDeviceMode(engine, work.loopbackMode != 0 ? DEVICE_MODE_LOOPBACK : DEVICE_MODE_NORMAL);
    }

    // 10 to 12. The live copy, its stored value, fresh meters. The capture
    // and playback passes read the live copy under their locks: it changes
    // under both, so a pass sees the old record or the new one, whole.
    engine->acquireLock(EngineLock::Capture);
    engine->acquireLock(EngineLock::Playback);
    std::memcpy(live, &work, sizeof work);
    engine->releaseLock(EngineLock::Playback);
    engine->releaseLock(EngineLock::Capture);
    engine->saveRegistry(live);
    clearMeters(status);
}
