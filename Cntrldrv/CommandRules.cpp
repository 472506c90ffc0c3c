/*++
Module: CommandRules.cpp
    The command table of the three groups and the ring placement checks.
--*/
#include "CommandRules.h"

namespace {

// One bit per command number 0..31 of a group.
constexpr uint32_t bit(uint32_t n) { return 1u << n; }

struct GroupTable {
    uint32_t last;      // commands above this are refused
    uint32_t noEffect;  // commands that succeed and change nothing
    uint32_t handled;   // commands with a case in the group dispatcher
};

// Group 1: 15 and 16 belong to the audio driver's private interface and are
// refused here; 2, 3 and 9 were never assigned.
constexpr GroupTable DEVICE_TABLE = {
    DEVICE_COMMAND_LAST,
    bit(DEVICE_RESERVED_4) | bit(DEVICE_RESERVED_5) | bit(DEVICE_RESERVED_8) | bit(DEVICE_RESERVED_10) |
        bit(DEVICE_RESERVED_12) | bit(DEVICE_RESERVED_13),
    bit(DEVICE_IDENTIFY) | bit(DEVICE_GET_CHANNEL_COUNTS) | bit(DEVICE_IDENTIFY_ALT) | bit(DEVICE_QUERY_11) |
        bit(DEVICE_QUERY_14),
};

// Group 2: the wait commands only mean something on IOCTL_CONTROL_NOTIFY;
// over IOCTL_CONTROL_MESSAGE a period wait is refused and a release is inert.
constexpr GroupTable ASIO_TABLE = {
    ASIO_COMMAND_LAST,
    bit(ASIO_RESERVED_3) | bit(ASIO_RESERVED_10) | bit(ASIO_WAIT_RELEASE),
    bit(ASIO_SET_EVENT) | bit(ASIO_SET_SAMPLE_RATE) | bit(ASIO_ENABLE_CHANNELS) | bit(ASIO_ALLOC_RING_MEMORY) |
        bit(ASIO_START_STOP) | bit(ASIO_RESET_POSITION) | bit(ASIO_QUERY_BUSY) | bit(ASIO_MAP_STATUS_BLOCK) |
        bit(ASIO_ATTACH_RING),
};

constexpr GroupTable PANEL_TABLE = {
    PANEL_COMMAND_LAST,
    bit(PANEL_RESERVED_6) | bit(PANEL_RESERVED_8) | bit(PANEL_RESERVED_17) | bit(PANEL_RESERVED_18) |
        bit(PANEL_RESERVED_19) | bit(PANEL_RESERVED_20),
    bit(PANEL_GET_SETTINGS) | bit(PANEL_SET_SETTINGS) | bit(PANEL_MAP_STATUS_BLOCK) | bit(PANEL_SET_BUFFER_FRAMES) |
        bit(PANEL_GET_BUFFER_FRAMES) | bit(PANEL_SET_RATE_EVENT) | bit(PANEL_STORE_SETTINGS) |
        bit(PANEL_QUERY_CLIENT_ACTIVE) | bit(PANEL_SET_REMOVAL_EVENT) | bit(PANEL_STOP_STREAMING),
};

constexpr bool isPowerOfTwo(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

CommandKind commandKind(uint32_t group, uint32_t command)
{
    const GroupTable* table = nullptr;
    switch (group) {
    case CONTROL_GROUP_DEVICE: table = &DEVICE_TABLE; break;
    case CONTROL_GROUP_ASIO: table = &ASIO_TABLE; break;
    case CONTROL_GROUP_PANEL: table = &PANEL_TABLE; break;
    default: return CommandKind::Refused;
    }
    if (command == 0 || command > table->last) return CommandKind::Refused;
    if (table->noEffect & bit(command)) return CommandKind::NoEffect;
    if (table->handled & bit(command)) return CommandKind::Handled;
    return CommandKind::Refused;
}

bool allowedAfterSurpriseRemoval(uint32_t group, uint32_t command)
{
    return (group == CONTROL_GROUP_ASIO && (command == ASIO_ALLOC_RING_MEMORY || command == ASIO_ATTACH_RING)) ||
           (group == CONTROL_GROUP_PANEL && command == PANEL_MAP_STATUS_BLOCK);
}

bool needsStartedDevice(uint32_t group, uint32_t command, uint32_t enable)
{
    switch (group) {
    case CONTROL_GROUP_ASIO:
        switch (command) {
        case ASIO_SET_SAMPLE_RATE: return true;
        case ASIO_ENABLE_CHANNELS:
        case ASIO_START_STOP:
        case ASIO_RESET_POSITION: return enable != 0;  // switching off and resetting only release
        default: return false;
        }
    case CONTROL_GROUP_PANEL:
        return command == PANEL_SET_SETTINGS || command == PANEL_STORE_SETTINGS || command == PANEL_SET_BUFFER_FRAMES ||
               command == PANEL_STOP_STREAMING;
    default: return false;
    }
}

bool locateRingHeader(uint64_t userBase, uint64_t bytes, uint64_t ringAddress, uint64_t* offset)
{
    if (ringAddress < userBase) return false;
    const uint64_t off = ringAddress - userBase;
    if (bytes < RING_OFFSET_HEADER_BYTES || off > bytes - RING_OFFSET_HEADER_BYTES) return false;
    if (off % RING_HEADER_ALIGN != 0) return false;
    *offset = off;
    return true;
}

bool validateRingHeader(const SharedRingOffset& h, uint64_t offset, uint64_t bytes)
{
    const uint64_t n = h.size;
    if (!isPowerOfTwo(n)) return false;
    if (h.bigMask != 2 * n - 1 || h.smallMask != n - 1) return false;
    if (h.elementBytes != RING_ELEMENT_BYTES) return false;
    if (h.dataOffset < RING_OFFSET_HEADER_BYTES || h.dataOffset % RING_ELEMENT_BYTES != 0) return false;
    // offset <= bytes - 40 was established by locateRingHeader; each term is
    // below 2^35, so the sum cannot wrap.
    const uint64_t end = offset + uint64_t{h.dataOffset} + n * RING_ELEMENT_BYTES;
    return end <= bytes;
}
