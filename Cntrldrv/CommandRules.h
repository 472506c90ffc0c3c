/*++
Module: CommandRules.h
    The control driver's command table and the checks that need no device:
    which group and command numbers are refused, which do nothing, which have
    a handler; which commands the surprise-removed device still accepts; and
    where an ASIO channel ring may lie inside the ring memory.

    Plain functions over plain values, so the rules are tested on their own
    and the dispatch routines only ask them.
--*/
#pragma once

#include <cstdint>

#include "ControlProtocol.h"
#include "SharedRing.h"

// What IOCTL_CONTROL_MESSAGE does with a (group, command) pair before any
// field of the message is looked at.
enum class CommandKind : uint8_t {
    Refused,   // STATUS_INVALID_PARAMETER, no data returned
    NoEffect,  // success, the record comes back unchanged
    Handled,   // the group dispatcher has a case for it
};

CommandKind commandKind(uint32_t group, uint32_t command);

// After surprise removal a client may still give back what it holds: its ring
// memory, its rings and the panel's mapping. Nothing else reaches the device.
bool allowedAfterSurpriseRemoval(uint32_t group, uint32_t command);

// Whether the command would start streams or send requests to the device
// (enable is the message's enable word). Between a Plug and Play stop and the
// next start the device has no configuration: such commands are refused there
// with STATUS_DEVICE_NOT_READY, the rest (reads, releases) keep working.
bool needsStartedDevice(uint32_t group, uint32_t command, uint32_t enable);

// Largest ring memory one device hands out. The ASIO driver asks for one
// 32808-byte ring per channel, twelve channels per device, for every device
// it has open (up to eight), all in one allocation.
inline constexpr uint64_t RING_MEMORY_LIMIT = 32ull * 1024 * 1024;

// Channel rings are laid out on 8-byte boundaries: the header carries a
// 64-bit word, and each index must be reachable as one aligned 32-bit access.
inline constexpr uint64_t RING_HEADER_ALIGN = 8;
inline constexpr uint32_t RING_ELEMENT_BYTES = 4;

// Where a ring header sits inside the ring memory, from the user address the
// client sent. Every sum is done in 64 bits and checked before it is formed,
// so neither an address below the memory nor one near the top of the address
// space can wrap into range. Returns false unless the whole 40-byte header
// lies inside [userBase, userBase + bytes) at an aligned offset.
bool locateRingHeader(uint64_t userBase, uint64_t bytes, uint64_t ringAddress, uint64_t* offset);

// Checks a snapshot of the header (read once from the shared memory) found at
// offset: N a power of two, masks 2N-1 and N-1, 4-byte elements, data at least
// 40 bytes after the header, element-aligned, and N elements ending inside the
// memory.
bool validateRingHeader(const SharedRingOffset& snapshot, uint64_t offset, uint64_t bytes);
