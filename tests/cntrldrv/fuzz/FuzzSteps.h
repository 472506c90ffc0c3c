// The input format of the control-message fuzzing target, shared with the
// seed writer so the seeds always match what the target reads.
//
// An input is a series of steps; each step is two selector bytes followed by
// the 136 bytes of a ControlMessage. A trailing partial step is ignored.
#pragma once

#include <cstdint>

#include "ControlProtocol.h"

namespace kolvivu::fuzz {

inline constexpr size_t STEP_BYTES = 2 + sizeof(ControlMessage);

// First selector byte.
enum : uint8_t {
    SEL_NOTIFY = 0x01,    // IOCTL_CONTROL_NOTIFY instead of IOCTL_CONTROL_MESSAGE
    SEL_SETTINGS = 0x02,  // settingsAddress: a valid 852-byte record
    SEL_RESULT = 0x04,    // resultAddress: a valid 8-byte variable
    SEL_RING = 0x08,      // ringAddress: into the ring memory (offset taken from the message)
    SEL_EVENT = 0x10,     // asioEvent and panelEvent: a real event handle
    SEL_SECOND = 0x20,    // sent from the second handle
    SEL_REOPEN = 0x40,    // close and reopen the handle used first
    SEL_RUN = 0x80,       // run the bus for one millisecond afterwards
};

// Second selector byte.
enum : uint8_t {
    SEL2_KEY = 0x01,          // clientKey: the last mapping handle a reply carried
    SEL2_RING_HEADER = 0x02,  // with SEL_RING: write a valid ring header at ringAddress first,
                              // 16 << (bits 4-6) samples, when it fits in the ring memory
};

}  // namespace kolvivu::fuzz
