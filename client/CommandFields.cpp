/*++
Module: CommandFields.cpp
    Every field the library writes or reads in a ControlMessage, command by
    command, at the offset and with the width the control driver uses. A
    32-bit ASIO host loads the 32-bit build of the library, which talks to
    the 64-bit control driver on 64-bit Windows: each build of the library,
    whatever its word size, checks at compile time that its record puts
    every one of these fields where the table says (pointers and handles in
    their 8-byte fields, zero-extended by toWireAddress). No code.
--*/
#include "ControlProtocol.h"

#include <cstddef>

namespace {

struct CommandField {
    uint32_t group;
    uint32_t command;
    size_t offset;  // in this build's record
    size_t width;
    size_t wireOffset;  // where the control driver has it
    size_t wireWidth;
};

#define KOLVIVU_FIELD(group, command, field, wireOffset, wireWidth)                                           \
    CommandField                                                                                              \
    {                                                                                                         \
        group, command, offsetof(ControlMessage, field), sizeof(ControlMessage::field), wireOffset, wireWidth \
    }

constexpr CommandField kCommandFields[] = {
    // Every request.
    KOLVIVU_FIELD(0, 0, group, 0x00, 4),
    KOLVIVU_FIELD(0, 0, command, 0x08, 4),
    // Both clients (DeviceSet.cpp).
    KOLVIVU_FIELD(CONTROL_GROUP_DEVICE, DEVICE_IDENTIFY, flag, 0x0C, 4),
    KOLVIVU_FIELD(CONTROL_GROUP_DEVICE, DEVICE_IDENTIFY, identify1, 0x10, 4),
    KOLVIVU_FIELD(CONTROL_GROUP_DEVICE, DEVICE_RATE_CHANGE_BEGIN, newRate, 0x44, 4),
    KOLVIVU_FIELD(CONTROL_GROUP_DEVICE, DEVICE_RATE_CHANGE_BEGIN, oldRate, 0x48, 4),
    KOLVIVU_FIELD(CONTROL_GROUP_DEVICE, DEVICE_RATE_CHANGE_BEGIN, flag, 0x0C, 4),
    KOLVIVU_FIELD(CONTROL_GROUP_DEVICE, DEVICE_RATE_CHANGE_END, newRate, 0x44, 4),
    KOLVIVU_FIELD(CONTROL_GROUP_DEVICE, DEVICE_RATE_CHANGE_END, oldRate, 0x48, 4),
    KOLVIVU_FIELD(CONTROL_GROUP_DEVICE, DEVICE_RATE_CHANGE_END, flag, 0x0C, 4),
    KOLVIVU_FIELD(CONTROL_GROUP_PANEL, PANEL_GET_SETTINGS, settingsAddress, 0x10, 8),
    KOLVIVU_FIELD(CONTROL_GROUP_PANEL, PANEL_SET_SETTINGS, settingsAddress, 0x10, 8),
    KOLVIVU_FIELD(CONTROL_GROUP_PANEL, PANEL_MAP_STATUS_BLOCK, flag, 0x0C, 4),
    KOLVIVU_FIELD(CONTROL_GROUP_PANEL, PANEL_MAP_STATUS_BLOCK, statusBlockAddress, 0x18, 8),
    KOLVIVU_FIELD(CONTROL_GROUP_PANEL, PANEL_MAP_STATUS_BLOCK, mappingHandle, 0x20, 8),
    KOLVIVU_FIELD(CONTROL_GROUP_PANEL, PANEL_SET_BUFFER_FRAMES, bufferFrames, 0x28, 4),
    KOLVIVU_FIELD(CONTROL_GROUP_PANEL, PANEL_SET_BUFFER_FRAMES, refuseIfBusy, 0x2C, 4),
    KOLVIVU_FIELD(CONTROL_GROUP_PANEL, PANEL_GET_BUFFER_FRAMES, bufferFrames, 0x28, 4),
    // The ASIO driver's (AsioCommands.cpp).
    KOLVIVU_FIELD(CONTROL_GROUP_ASIO, ASIO_SET_SAMPLE_RATE, sampleRate, 0x28, 4),
    KOLVIVU_FIELD(CONTROL_GROUP_ASIO, ASIO_ALLOC_RING_MEMORY, ringMemoryBytes, 0x4C, 4),
    KOLVIVU_FIELD(CONTROL_GROUP_ASIO, ASIO_ALLOC_RING_MEMORY, resultAddress, 0x50, 8),
    KOLVIVU_FIELD(CONTROL_GROUP_ASIO, ASIO_ALLOC_RING_MEMORY, clientKey, 0x70, 8),
    KOLVIVU_FIELD(CONTROL_GROUP_ASIO, ASIO_START_STOP, outputMask, 0x60, 4),
    KOLVIVU_FIELD(CONTROL_GROUP_ASIO, ASIO_START_STOP, inputMask, 0x64, 4),
    KOLVIVU_FIELD(CONTROL_GROUP_ASIO, ASIO_START_STOP, enable, 0x48, 4),
    KOLVIVU_FIELD(CONTROL_GROUP_ASIO, ASIO_START_STOP, result, 0x48, 4),
    KOLVIVU_FIELD(CONTROL_GROUP_ASIO, ASIO_QUERY_BUSY, result, 0x48, 4),
    KOLVIVU_FIELD(CONTROL_GROUP_ASIO, ASIO_MAP_STATUS_BLOCK, flag, 0x0C, 4),
    KOLVIVU_FIELD(CONTROL_GROUP_ASIO, ASIO_MAP_STATUS_BLOCK, statusBlockAddress, 0x18, 8),
    KOLVIVU_FIELD(CONTROL_GROUP_ASIO, ASIO_MAP_STATUS_BLOCK, mappingHandle, 0x20, 8),
    KOLVIVU_FIELD(CONTROL_GROUP_ASIO, ASIO_ATTACH_RING, direction, 0x2C, 4),
    KOLVIVU_FIELD(CONTROL_GROUP_ASIO, ASIO_ATTACH_RING, channel, 0x30, 4),
    KOLVIVU_FIELD(CONTROL_GROUP_ASIO, ASIO_ATTACH_RING, ringAddress, 0x38, 8),
    KOLVIVU_FIELD(CONTROL_GROUP_ASIO, ASIO_ATTACH_RING, attach, 0x40, 4),
    KOLVIVU_FIELD(CONTROL_GROUP_ASIO, ASIO_ATTACH_RING, clientKey, 0x70, 8),
    // The completed notification request (NotifyBlock's message).
    KOLVIVU_FIELD(CONTROL_GROUP_ASIO, ASIO_WAIT_PERIOD, missedPeriods, 0x18, 4),
    KOLVIVU_FIELD(CONTROL_GROUP_ASIO, ASIO_WAIT_PERIOD, timestamp, 0x20, 8),
};

#undef KOLVIVU_FIELD

// The index of the first field out of place, or -1: a failed check below
// shows which one.
constexpr int firstMisplacedField()
{
    for (size_t i = 0; i < sizeof kCommandFields / sizeof kCommandFields[0]; ++i) {
        const CommandField& f = kCommandFields[i];
        if (f.offset != f.wireOffset || f.width != f.wireWidth) return static_cast<int>(i);
    }
    return -1;
}

static_assert(firstMisplacedField() == -1, "a command's field is not where the control driver has it");
static_assert(sizeof(ControlMessage) == CONTROL_MESSAGE_BYTES, "one message size for both word sizes");

}  // namespace
