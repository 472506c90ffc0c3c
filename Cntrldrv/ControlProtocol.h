/*++
Module: ControlProtocol.h
    The records and numbers that the control driver, the audio driver, the
    client library, the ASIO driver and the panel exchange: the two I/O control
    codes, the 136-byte ControlMessage, the command groups, the event slots,
    the client slots and the 80-byte StatusBlock.

    One layout for 32-bit and 64-bit builds: pointers and handles travel in
    8-byte fields. Every offset is pinned below. Include from kernel and user
    code alike; nothing in here belongs to only one side.
--*/
#pragma once

#include <cstddef>
#include <cstdint>

#include <guiddef.h>

// ---------------------------------------------------------------------------
// I/O control codes: device type 0x2A, METHOD_BUFFERED, FILE_ANY_ACCESS.
// ---------------------------------------------------------------------------
#define KOLVIVU_CTL_CODE(DeviceType, Function, Method, Access) \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))

#define IOCTL_CONTROL_MESSAGE KOLVIVU_CTL_CODE(0x2Au, 0xEEEu, 0u /*buffered*/, 0u /*any*/)
#define IOCTL_CONTROL_NOTIFY  KOLVIVU_CTL_CODE(0x2Au, 0xEEAu, 0u /*buffered*/, 0u /*any*/)

static_assert(IOCTL_CONTROL_MESSAGE == 0x002A3BB8u, "IOCTL_CONTROL_MESSAGE value");
static_assert(IOCTL_CONTROL_NOTIFY == 0x002A3BA8u, "IOCTL_CONTROL_NOTIFY value");

// ---------------------------------------------------------------------------
// Interface GUIDs.
// ---------------------------------------------------------------------------
// {187CF296-F9B1-4B41-9A63-7F8375DA0AD0}: the control driver's interface and
// the interface type of the link interface handed to the audio driver.
inline constexpr GUID GUID_DEVINTERFACE_CONTROL = {
    0x187CF296, 0xF9B1, 0x4B41, {0x9A, 0x63, 0x7F, 0x83, 0x75, 0xDA, 0x0A, 0xD0}};
// {01B5625F-A259-4DB1-9D6F-4D4B3F86720B}: the audio driver's private interface.
inline constexpr GUID GUID_DEVINTERFACE_WAVERT_PRIVATE = {
    0x01B5625F, 0xA259, 0x4DB1, {0x9D, 0x6F, 0x4D, 0x4B, 0x3F, 0x86, 0x72, 0x0B}};

// ---------------------------------------------------------------------------
// Command groups and commands.
// ---------------------------------------------------------------------------
enum : uint32_t {
    CONTROL_GROUP_DEVICE = 1,
    CONTROL_GROUP_ASIO = 2,
    CONTROL_GROUP_PANEL = 3,
};

// Group 1. Numbers 2, 3 and 9 have no constant: they are refused.
enum : uint32_t {
    DEVICE_IDENTIFY = 1,
    DEVICE_RESERVED_4 = 4,
    DEVICE_RESERVED_5 = 5,
    DEVICE_GET_CHANNEL_COUNTS = 6,
    DEVICE_IDENTIFY_ALT = 7,
    DEVICE_RESERVED_8 = 8,
    DEVICE_RESERVED_10 = 10,
    DEVICE_QUERY_11 = 11,
    DEVICE_RESERVED_12 = 12,
    DEVICE_RESERVED_13 = 13,
    DEVICE_QUERY_14 = 14,
    DEVICE_RATE_CHANGE_BEGIN = 15,
    DEVICE_RATE_CHANGE_END = 16,
    DEVICE_COMMAND_LAST = 16,
};

// Group 2. Numbers 6, 11 and 12 have no constant: they are refused.
enum : uint32_t {
    ASIO_SET_EVENT = 1,
    ASIO_SET_SAMPLE_RATE = 2,
    ASIO_RESERVED_3 = 3,
    ASIO_ENABLE_CHANNELS = 4,
    ASIO_ALLOC_RING_MEMORY = 5,
    ASIO_START_STOP = 7,
    ASIO_RESET_POSITION = 8,
    ASIO_QUERY_BUSY = 9,
    ASIO_RESERVED_10 = 10,
    ASIO_MAP_STATUS_BLOCK = 13,
    ASIO_ATTACH_RING = 14,
    ASIO_WAIT_PERIOD = 15,
    ASIO_WAIT_RELEASE = 16,
    ASIO_COMMAND_LAST = 16,
};

// Group 3. Numbers 11 to 15 have no constant: they are refused.
enum : uint32_t {
    PANEL_GET_SETTINGS = 1,
    PANEL_SET_SETTINGS = 2,
    PANEL_MAP_STATUS_BLOCK = 3,
    PANEL_SET_BUFFER_FRAMES = 4,
    PANEL_GET_BUFFER_FRAMES = 5,
    PANEL_RESERVED_6 = 6,
    PANEL_SET_RATE_EVENT = 7,
    PANEL_RESERVED_8 = 8,
    PANEL_STORE_SETTINGS = 9,
    PANEL_QUERY_CLIENT_ACTIVE = 10,
    PANEL_SET_REMOVAL_EVENT = 16,
    PANEL_RESERVED_17 = 17,
    PANEL_RESERVED_18 = 18,
    PANEL_RESERVED_19 = 19,
    PANEL_RESERVED_20 = 20,
    PANEL_STOP_STREAMING = 21,
    PANEL_COMMAND_LAST = 21,
};

// DEVICE_IDENTIFY: the fixed request words a client sends and the answer
// words it must get back before it keeps a handle.
enum : uint32_t {
    IDENTIFY_REQUEST_0 = 0x4B4F4C56u,  // 'KOLV'
    IDENTIFY_REQUEST_1 = 0x49565531u,  // 'IVU1'
    IDENTIFY_ANSWER_0 = 0x5A454C21u,   // 'ZEL!'
    IDENTIFY_ANSWER_1 = 0x00010001u,   // protocol 1.1
};

// ---------------------------------------------------------------------------
// Event slots of the control object.
// ---------------------------------------------------------------------------
enum : uint32_t {
    EVENT_SLOT_RATE = 0,     // PANEL_SET_RATE_EVENT: after every rate request
    EVENT_SLOT_ASIO_1 = 1,   // ASIO_SET_EVENT selector 1: at every ASIO start
    EVENT_SLOT_ASIO_2 = 2,   // ASIO_SET_EVENT other selector: after slot 1
    EVENT_SLOT_UNUSED = 3,   // never filled, never signalled
    EVENT_SLOT_REMOVAL = 4,  // PANEL_SET_REMOVAL_EVENT: six times at stop/removal
    EVENT_SLOT_COUNT = 5,
};
inline constexpr uint32_t REMOVAL_EVENT_SIGNALS = 6;

// ---------------------------------------------------------------------------
// Client slots of the mixer.
// ---------------------------------------------------------------------------
enum : uint32_t {
    CLIENT_SLOT_WAVERT = 0,
    CLIENT_SLOT_1 = 1,
    CLIENT_SLOT_ASIO = 2,
    CLIENT_SLOT_3 = 3,
    CLIENT_SLOT_COUNT = 4,
};
inline constexpr uint32_t CLIENT_CHANNELS = 6;         // channels per slot and direction
inline constexpr uint32_t DEVICE_CHANNELS = 4;         // device channels per direction
inline constexpr uint32_t CLIENT_CHANNEL_MASK = 0x3F;  // the 6-bit channel masks
inline constexpr uint32_t ASIO_INPUT_MASK_SHIFT = 16;  // ASIO_ENABLE_CHANNELS inputs

// ---------------------------------------------------------------------------
// Sample rates and buffer limits.
// ---------------------------------------------------------------------------
inline constexpr uint32_t SAMPLE_RATE_TABLE[] = {44100, 48000, 88200, 96000, 176400, 192000};
inline constexpr uint32_t SAMPLE_RATE_COUNT = 6;
inline constexpr uint32_t SAMPLE_RATE_DEFAULT = 48000;

inline constexpr uint32_t BUFFER_FRAMES_MIN = 32;
inline constexpr uint32_t BUFFER_FRAMES_MAX = 2048;
inline constexpr uint32_t BUFFER_FRAMES_DEFAULT = 256;
inline constexpr uint32_t BUFFER_COUNT_MIN = 2;
inline constexpr uint32_t BUFFER_COUNT_MAX = 9;
inline constexpr uint32_t BUFFER_COUNT_DEFAULT = 4;

constexpr bool isTableSampleRate(uint32_t rate)
{
    for (uint32_t r : SAMPLE_RATE_TABLE) {
        if (r == rate) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// ControlMessage: 136 bytes, the request and the reply of both codes.
// Offsets carry different fields for different commands; the unions name them.
// ---------------------------------------------------------------------------
struct ControlMessage {
    uint32_t group;                // 0x00
    uint32_t reserved04;           // 0x04
    uint32_t command;              // 0x08
    uint32_t flag;                 // 0x0C identify word 0, map/remove flag
    union {                        // 0x10
        uint64_t settingsAddress;  //   PANEL_GET/SET/STORE_SETTINGS
        uint64_t asioEvent;        //   ASIO_SET_EVENT
        uint32_t identify1;        //   DEVICE_IDENTIFY word 1
    };
    union {                           // 0x18
        uint64_t statusBlockAddress;  //   map commands
        uint32_t eventSelector;       //   ASIO_SET_EVENT
        uint32_t missedPeriods;       //   completed ASIO_WAIT_PERIOD
    };
    union {                      // 0x20
        uint64_t mappingHandle;  //   map commands
        uint64_t timestamp;      //   completed ASIO_WAIT_PERIOD
        uint32_t answer14;       //   DEVICE_QUERY_14
    };
    union {                     // 0x28
        uint32_t sampleRate;    //   ASIO_SET_SAMPLE_RATE
        uint32_t bufferFrames;  //   PANEL_SET/GET_BUFFER_FRAMES
    };
    union {                     // 0x2C
        uint32_t direction;     //   ASIO_ATTACH_RING
        uint32_t refuseIfBusy;  //   PANEL_SET_BUFFER_FRAMES
        uint32_t inputCount;    //   DEVICE_GET_CHANNEL_COUNTS
    };
    union {                    // 0x30
        uint32_t channel;      //   ASIO_ATTACH_RING
        uint32_t clientSlot;   //   PANEL_QUERY_CLIENT_ACTIVE
        uint32_t outputCount;  //   DEVICE_GET_CHANNEL_COUNTS
    };
    int32_t directionSelector;  // 0x34 PANEL_QUERY_CLIENT_ACTIVE
    uint64_t ringAddress;       // 0x38 ASIO_ATTACH_RING
    union {                     // 0x40
        uint32_t attach;        //   ASIO_ATTACH_RING
        uint32_t answer11;      //   DEVICE_QUERY_11
    };
    union {                    // 0x44
        uint32_t channelMask;  //   ASIO_ENABLE_CHANNELS
        uint32_t newRate;      //   DEVICE_RATE_CHANGE_BEGIN/END
    };
    union {                // 0x48
        uint32_t enable;   //   ASIO_ENABLE_CHANNELS, ASIO_START_STOP, ASIO_RESET_POSITION
        uint32_t result;   //   their reply, ASIO_QUERY_BUSY
        uint32_t oldRate;  //   DEVICE_RATE_CHANGE_BEGIN
    };
    uint32_t ringMemoryBytes;    // 0x4C ASIO_ALLOC_RING_MEMORY
    union {                      // 0x50
        uint64_t resultAddress;  //   ASIO_ALLOC_RING_MEMORY
        uint64_t panelEvent;     //   PANEL_SET_RATE_EVENT, PANEL_SET_REMOVAL_EVENT
    };
    uint32_t activeResult;   // 0x58 PANEL_QUERY_CLIENT_ACTIVE
    uint32_t reserved5C;     // 0x5C
    uint32_t outputMask;     // 0x60 ASIO_START_STOP
    uint32_t inputMask;      // 0x64 ASIO_START_STOP
    uint64_t reserved68;     // 0x68
    uint64_t clientKey;      // 0x70 ASIO_ALLOC_RING_MEMORY, ASIO_ATTACH_RING
    uint8_t reserved78[16];  // 0x78
};

#define KOLVIVU_PIN(rec, field, off) static_assert(offsetof(rec, field) == (off), #rec "." #field " offset")

KOLVIVU_PIN(ControlMessage, group, 0x00);
KOLVIVU_PIN(ControlMessage, command, 0x08);
KOLVIVU_PIN(ControlMessage, flag, 0x0C);
KOLVIVU_PIN(ControlMessage, settingsAddress, 0x10);
KOLVIVU_PIN(ControlMessage, asioEvent, 0x10);
KOLVIVU_PIN(ControlMessage, identify1, 0x10);
KOLVIVU_PIN(ControlMessage, statusBlockAddress, 0x18);
KOLVIVU_PIN(ControlMessage, eventSelector, 0x18);
KOLVIVU_PIN(ControlMessage, missedPeriods, 0x18);
KOLVIVU_PIN(ControlMessage, mappingHandle, 0x20);
KOLVIVU_PIN(ControlMessage, timestamp, 0x20);
KOLVIVU_PIN(ControlMessage, answer14, 0x20);
KOLVIVU_PIN(ControlMessage, sampleRate, 0x28);
KOLVIVU_PIN(ControlMessage, bufferFrames, 0x28);
KOLVIVU_PIN(ControlMessage, direction, 0x2C);
KOLVIVU_PIN(ControlMessage, refuseIfBusy, 0x2C);
KOLVIVU_PIN(ControlMessage, inputCount, 0x2C);
KOLVIVU_PIN(ControlMessage, channel, 0x30);
KOLVIVU_PIN(ControlMessage, clientSlot, 0x30);
KOLVIVU_PIN(ControlMessage, outputCount, 0x30);
KOLVIVU_PIN(ControlMessage, directionSelector, 0x34);
KOLVIVU_PIN(ControlMessage, ringAddress, 0x38);
KOLVIVU_PIN(ControlMessage, attach, 0x40);
KOLVIVU_PIN(ControlMessage, answer11, 0x40);
KOLVIVU_PIN(ControlMessage, channelMask, 0x44);
KOLVIVU_PIN(ControlMessage, newRate, 0x44);
KOLVIVU_PIN(ControlMessage, enable, 0x48);
KOLVIVU_PIN(ControlMessage, result, 0x48);
KOLVIVU_PIN(ControlMessage, oldRate, 0x48);
KOLVIVU_PIN(ControlMessage, ringMemoryBytes, 0x4C);
KOLVIVU_PIN(ControlMessage, resultAddress, 0x50);
KOLVIVU_PIN(ControlMessage, panelEvent, 0x50);
KOLVIVU_PIN(ControlMessage, activeResult, 0x58);
KOLVIVU_PIN(ControlMessage, outputMask, 0x60);
KOLVIVU_PIN(ControlMessage, inputMask, 0x64);
KOLVIVU_PIN(ControlMessage, clientKey, 0x70);
static_assert(sizeof(ControlMessage) == 136, "ControlMessage is 136 bytes");
inline constexpr uint32_t CONTROL_MESSAGE_BYTES = 136;

// Pointers and handles travel zero-extended in the 8-byte fields.
inline uint64_t toWireAddress(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }
template <class T>
inline T* fromWireAddress(uint64_t v)
{
    return reinterpret_cast<T*>(static_cast<uintptr_t>(v));
}

// ---------------------------------------------------------------------------
// StatusBlock: 80 bytes, mapped read-write into the panel and the ASIO host.
// The control driver publishes bufferFrames, sampleRate and bufferCount from
// its own copies and never reads them back; metersOn and asioActive are
// flags to it; framesReady changes atomically on both sides.
// ---------------------------------------------------------------------------
struct StatusBlock {
    uint32_t bufferFrames;   // 0x00
    uint32_t reserved04;     // 0x04
    uint32_t sampleRate;     // 0x08
    uint32_t bufferCount;    // 0x0C
    uint32_t reserved10[3];  // 0x10
    uint32_t asioActive;     // 0x1C ASIO driver: 20 per served period, 0 at teardown
    uint8_t peak[2][4];      // 0x20 [0] outputs, [1] inputs; device channels 1..4
    uint32_t metersOn;       // 0x28
    uint32_t routeLive;      // 0x2C
    uint32_t rateRefused;    // 0x30
    uint32_t framesReady;    // 0x34
    uint32_t reserved38[6];  // 0x38
};

KOLVIVU_PIN(StatusBlock, bufferFrames, 0x00);
KOLVIVU_PIN(StatusBlock, sampleRate, 0x08);
KOLVIVU_PIN(StatusBlock, bufferCount, 0x0C);
KOLVIVU_PIN(StatusBlock, asioActive, 0x1C);
KOLVIVU_PIN(StatusBlock, peak, 0x20);
KOLVIVU_PIN(StatusBlock, metersOn, 0x28);
KOLVIVU_PIN(StatusBlock, routeLive, 0x2C);
KOLVIVU_PIN(StatusBlock, rateRefused, 0x30);
KOLVIVU_PIN(StatusBlock, framesReady, 0x34);
static_assert(sizeof(StatusBlock) == 80, "StatusBlock is 80 bytes");
inline constexpr uint32_t ASIO_ACTIVE_MARK = 20;

// ---------------------------------------------------------------------------
// Device mode (control 0x20 of Feature Unit 3): the device takes a mode byte
// only right after these two unlock bytes, sent in this order.
// ---------------------------------------------------------------------------
inline constexpr uint8_t DEVICE_MODE_UNLOCK_FIRST = 0x5A;
inline constexpr uint8_t DEVICE_MODE_UNLOCK_SECOND = 0xA5;
enum : uint8_t {
    DEVICE_MODE_STOPPED = 1,   // the device stops streaming
    DEVICE_MODE_NORMAL = 2,    // inputs 3/4 carry outputs 3/4
    DEVICE_MODE_LOOPBACK = 3,  // inputs 3/4 carry outputs 1/2
};
