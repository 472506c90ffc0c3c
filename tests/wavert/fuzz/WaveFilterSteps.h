// The input format of the wave-filter fuzzing target: a sequence of steps,
// each a 4-byte head and a payload.
//   byte 0: what the step does (low 2 bits) and its flags
//   byte 1: the filter (bit 0: the capture filter WaveMic1, else WaveSpeaker1)
//   bytes 2-3: payload length, little-endian (cut to what is left)
// Steps:
//   STEP_CREATE     a pin create on the streaming pin with the payload as the
//                   format and any list; FLAG_FIX_HEADER writes a valid
//                   FormatSize (the payload's length up to 104), major format,
//                   subformat and specifier, so the request passes kernel
//                   streaming's checks and reaches the driver.
//   STEP_LIST       a pin create with the device's 24-in-32 format at the
//                   current rate, flagged with attributes, and the payload as
//                   the attribute list after it.
//   STEP_PROPERTY   a pin property of the wave filter: payload byte 0 picks
//                   the item (bit 0: PROPOSEDATAFORMAT2) and the verb (bits
//                   1-2: get, set, basic support, none), byte 1 the instance
//                   length, bytes 2-3 the value size (at most 512); then the
//                   instance bytes and the value bytes.
//   STEP_INTERSECT  a data intersection on the streaming pin: payload byte 0-1
//                   the output size, the rest the client's range list.
#pragma once

#include <cstdint>

namespace kolvivu::fuzz {

enum : uint8_t {
    STEP_CREATE = 0,
    STEP_LIST = 1,
    STEP_PROPERTY = 2,
    STEP_INTERSECT = 3,
    FLAG_FIX_HEADER = 0x04,
};

inline constexpr size_t STEP_HEAD_BYTES = 4;
inline constexpr size_t MAX_VALUE_BYTES = 512;

}  // namespace kolvivu::fuzz
