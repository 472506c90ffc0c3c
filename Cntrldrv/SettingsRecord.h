/*++
Module: SettingsRecord.h
    The device's persistent configuration: the 852-byte SettingsRecord with
    its 24 routing entries, the built-in defaults, the validation of loaded
    and applied records, the registry value that stores it, and the apply
    that makes the device and the engine follow a new record.

    The record is one layout for every deliverable, for the registry value and
    for the panel's preset files, so every offset is pinned below.

    The registry and the engine are reached through two small interfaces
    (SettingsRegistry, SettingsEngine) so that the decisions and their order
    live here, free of the platform; the engine implements both over the
    kernel's registry calls and its own device requests and stream control.

    Execution context: PASSIVE_LEVEL, UsbEngine.controlMutex held. The apply
    sends synchronous device requests and never holds a spin lock across
    them; the ring resets it makes take the engine spin locks through
    SettingsEngine.
--*/
#pragma once

#include <cstddef>
#include <cstdint>

#include "ControlProtocol.h"
#include "CoreStatus.h"

struct MixerTables;

// One entry of the routing table [4 client slots][6 channels]. Seen as a
// source (a slot's output channel; for row 3 a device input) it may route
// into the routed buffer of a target; seen as a target (the same slot's input
// channel) it may take that routed buffer instead of the device input.
struct RoutingEntry {
    int32_t active;          // 0x00 source: route into the target below
    int32_t linked;          // 0x04 target: this input takes its routed buffer
    uint32_t targetSlot;     // 0x08 source: ClientSlot of the target, 0..3
    uint32_t reserved0C;     // 0x0C written 0 by the panel, never read here
    uint32_t targetChannel;  // 0x10 source: target input channel, 0..5
    int32_t muted;           // 0x14 source: exactly 1 keeps it off the device outputs
    uint32_t reserved18;     // 0x18 never read here
};

inline constexpr uint32_t ROUTING_ROWS = 4;
inline constexpr uint32_t ROUTING_CHANNELS = 6;
inline constexpr uint32_t SETTINGS_CHANNELS = 6;       // mute/volume words per Feature Unit
inline constexpr uint32_t SETTINGS_SENT_CHANNELS = 4;  // those that reach the device

struct SettingsRecord {
    uint32_t sampleRate;                                   // 0x000 Hz, one of the six table rates
    uint32_t bufferFrames;                                 // 0x004 32..2048
    uint32_t bufferCount;                                  // 0x008 playback transfers in flight, 2..9
    uint32_t reserved00C;                                  // 0x00C kept
    int32_t outputMute[SETTINGS_CHANNELS];                 // 0x010 Feature Unit 3; nonzero muted
    int32_t outputVolume[SETTINGS_CHANNELS];               // 0x028 low 16 bits: 1/256 dB, signed
    int32_t inputMute[SETTINGS_CHANNELS];                  // 0x040 Feature Unit 6
    int32_t inputVolume[SETTINGS_CHANNELS];                // 0x058
    int32_t metersOn;                                      // 0x070
    uint32_t reserved074[4];                               // 0x074 kept
    int32_t mixVirtual12;                                  // 0x084 client channels 3/4 into outputs 1/2
    int32_t mixVirtual34;                                  // 0x088 client channels 5/6 into outputs 1/2
    int32_t modeOnce;                                      // 0x08C next apply: stop, device mode 1
    int32_t loopbackMode;                                  // 0x090 device mode 3 instead of 2
    uint32_t reserved094[3];                               // 0x094 kept
    int32_t channelMap[DEVICE_CHANNELS];                   // 0x0A0 kept, validated, stored
    int32_t spareFlag;                                     // 0x0B0 kept
    RoutingEntry routing[ROUTING_ROWS][ROUTING_CHANNELS];  // 0x0B4
};

inline constexpr uint32_t SETTINGS_RECORD_BYTES = 852;

KOLVIVU_PIN(RoutingEntry, active, 0x00);
KOLVIVU_PIN(RoutingEntry, linked, 0x04);
KOLVIVU_PIN(RoutingEntry, targetSlot, 0x08);
KOLVIVU_PIN(RoutingEntry, targetChannel, 0x10);
KOLVIVU_PIN(RoutingEntry, muted, 0x14);
KOLVIVU_PIN(RoutingEntry, reserved18, 0x18);
static_assert(sizeof(RoutingEntry) == 28, "RoutingEntry is 28 bytes");

KOLVIVU_PIN(SettingsRecord, sampleRate, 0x000);
KOLVIVU_PIN(SettingsRecord, bufferFrames, 0x004);
KOLVIVU_PIN(SettingsRecord, bufferCount, 0x008);
KOLVIVU_PIN(SettingsRecord, reserved00C, 0x00C);
KOLVIVU_PIN(SettingsRecord, outputMute, 0x010);
KOLVIVU_PIN(SettingsRecord, outputVolume, 0x028);
KOLVIVU_PIN(SettingsRecord, inputMute, 0x040);
KOLVIVU_PIN(SettingsRecord, inputVolume, 0x058);
KOLVIVU_PIN(SettingsRecord, metersOn, 0x070);
KOLVIVU_PIN(SettingsRecord, reserved074, 0x074);
KOLVIVU_PIN(SettingsRecord, mixVirtual12, 0x084);
KOLVIVU_PIN(SettingsRecord, mixVirtual34, 0x088);
KOLVIVU_PIN(SettingsRecord, modeOnce, 0x08C);
KOLVIVU_PIN(SettingsRecord, loopbackMode, 0x090);
KOLVIVU_PIN(SettingsRecord, reserved094, 0x094);
KOLVIVU_PIN(SettingsRecord, channelMap, 0x0A0);
KOLVIVU_PIN(SettingsRecord, spareFlag, 0x0B0);
KOLVIVU_PIN(SettingsRecord, routing, 0x0B4);
static_assert(sizeof(SettingsRecord) == SETTINGS_RECORD_BYTES, "SettingsRecord is 852 bytes");

// The engine's own current values, published in the StatusBlock and never
// read back from there.
struct EngineCurrentValues {
    uint32_t bufferFrames;
    uint32_t bufferCount;
    uint32_t sampleRate;
};

// --- defaults and validation ---------------------------------------------------

// A zero-filled record with the built-in defaults: 48000 Hz, 256 frames,
// 4 buffers, meters on, spare flag 1, identity channel map.
void settingsDefaults(SettingsRecord* record);

// First initialisation only: repairs the loaded record (channel map, rate,
// size, count) and publishes it in the StatusBlock and the engine's current
// values. status may be null (nothing published there).
void validateLoadedSettings(SettingsRecord* record, StatusBlock* status, EngineCurrentValues* current);

// Bounds every routing entry's target (an out-of-range slot or channel
// becomes 0 and deactivates the entry) and returns the routeLive flag: 1 when
// a virtual pair is on or any entry is active or linked. Also stores it in
// StatusBlock.routeLive when status is not null.
uint32_t validateRouting(SettingsRecord* record, StatusBlock* status);

// Both kinds of initialisation hand the apply a record with the mode words
// cleared: the device always starts in mode 2.
void clearModeWords(SettingsRecord* record);

// --- the registry value ---------------------------------------------------------

// "MixerKOLVIVU113", formatted at run time from its prefix and 1, 1, 3 into
// 32 wide characters (terminated).
inline constexpr uint32_t SETTINGS_VALUE_NAME_CHARS = 32;
void formatSettingsValueName(char16_t name[SETTINGS_VALUE_NAME_CHARS]);

// The scratch buffer the value is queried into, and the fixed part of the
// registry's full value information reply that lies at its start (the value
// name follows it; the data lies at DataOffset).
inline constexpr uint32_t SETTINGS_QUERY_BUFFER_BYTES = 940;
struct KeyValueFullHeader {
    uint32_t TitleIndex;
    uint32_t Type;
    uint32_t DataOffset;
    uint32_t DataLength;
    uint32_t NameLength;
};
static_assert(sizeof(KeyValueFullHeader) == 20);

inline constexpr uint32_t SETTINGS_KEY_ACCESS = 0x1F0000;  // desired access of the driver key

// The steps LoadRegistry and SaveRegistry take on the device's driver key.
// The engine implements them with IoOpenDeviceRegistryKey (physical device
// object, PLUGPLAY_REGKEY_DRIVER, SETTINGS_KEY_ACCESS), ZwQueryValueKey
// (KeyValueFullInformation), ZwSetValueKey (title index 0, REG_BINARY),
// ZwClose, paged pool and the debugger output.
class SettingsRegistry {
public:
    virtual NTSTATUS openDriverKey(void** key) = 0;
    virtual NTSTATUS queryValueFull(void* key, const char16_t* name, void* buffer, uint32_t length,
                                    uint32_t* resultLength) = 0;
    virtual NTSTATUS setValueBinary(void* key, const char16_t* name, const void* data, uint32_t length) = 0;
    virtual void closeKey(void* key) = 0;
    virtual void* allocatePaged(uint32_t bytes) = 0;
    virtual void freePaged(void* memory) = 0;
    virtual void debugPrint(const char* text) = 0;

protected:
    ~SettingsRegistry() = default;
};

// Overlays the stored value on record (which holds the defaults): a value of
// at most 852 bytes replaces that many leading bytes. A longer value gives
// STATUS_BUFFER_TOO_SMALL; a reply whose data does not lie inside what the
// query returned gives STATUS_REGISTRY_CORRUPT. Any failure leaves record as
// it was and prints "LoadRegistry %X".
NTSTATUS LoadRegistry(SettingsRegistry* registry, SettingsRecord* record);

// Writes all 852 bytes as the value; a failure prints "SaveRegistry %X".
NTSTATUS SaveRegistry(SettingsRegistry* registry, const SettingsRecord* record);

// --- the apply --------------------------------------------------------------------

enum class EngineLock { Capture, Playback };

// The engine operations an apply drives. Device requests run synchronously
// at passive level; their failures are ignored by the apply except in the
// device-mode sequence, which stops at the first failure.
class SettingsEngine {
public:
    // Feature Unit 3 (direction 0) or 6 (direction 1), channel index 0..3:
    // a mute request (mute true; the device gets 1 for any nonzero value) or
    // a volume request (the value's low 16 bits).
    virtual NTSTATUS sendFeatureUnitRequest(uint32_t direction, int32_t value, uint32_t channelIndex, bool mute) = 0;
    // One device-mode byte (an unlock byte or a mode); an allocation failure
    // is a failure too.
    virtual NTSTATUS sendDeviceModeByte(uint8_t value) = 0;
    virtual void stopStreams() = 0;
    // Stops the streams, makes count the engine's current count,
    // StatusBlock.bufferCount and the live record's bufferCount, and starts
    // the streams again.
    virtual void setBufferCount(uint32_t count) = 0;
    // The engine's sample-rate change, not forced; rate is a table rate.
    virtual void setEngineSampleRate(uint32_t rate) = 0;
    // Flushes and zero-fills the playback block ring (playback lock held).
    virtual void flushPlaybackBlockRing() = 0;
    virtual void acquireLock(EngineLock lock) = 0;
    virtual void releaseLock(EngineLock lock) = 0;
    virtual NTSTATUS saveRegistry(const SettingsRecord* live) = 0;

protected:
    ~SettingsEngine() = default;
};

// Makes the device and the engine follow incoming (a copy in driver memory),
// stores it as the live copy and saves it. live is UsbEngine.settings,
// status the StatusBlock (null before the first initialisation published
// one), tables the mixer's client tables (channel masks, input rings and
// routed positions).
void applySettings(SettingsRecord* live, StatusBlock* status, MixerTables* tables, SettingsEngine* engine,
                   const SettingsRecord* incoming);
