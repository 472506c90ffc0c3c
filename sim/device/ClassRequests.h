/*++
Module: ClassRequests.h (simulated audio interface)
    The class requests the device answers on its audio control interface,
    written from the device's side: what its firmware decodes. A host driver
    keeps its own definitions; the two meet only on the wire.

    Every request goes to interface 0: wValue = control selector << 8 |
    channel, wIndex = entity << 8 | interface.
--*/
#pragma once

#include <cstdint>

namespace simdev {

// bmRequestType: class request to an interface, host to device and back.
inline constexpr uint8_t REQUEST_TYPE_CLASS_OUT = 0x21;
inline constexpr uint8_t REQUEST_TYPE_CLASS_IN = 0xA1;
// bRequest: the control's current value (the only one the device knows).
inline constexpr uint8_t REQUEST_CUR = 0x01;

// Entities of the audio function (they match the descriptors' unit IDs).
inline constexpr uint8_t ENTITY_CLOCK_SOURCE = 1;
inline constexpr uint8_t ENTITY_FEATURE_OUT = 3;  // on the output side; also takes the mode
inline constexpr uint8_t ENTITY_FEATURE_IN = 6;   // on the input side

// Control selectors.
inline constexpr uint8_t SELECTOR_SAMPLE_RATE = 0x01;  // clock source: 4 bytes, Hz, little-endian
inline constexpr uint8_t SELECTOR_MUTE = 0x01;         // feature unit: 1 byte, 0 or 1
inline constexpr uint8_t SELECTOR_VOLUME = 0x02;       // feature unit: 2 bytes, signed 1/256 dB
inline constexpr uint8_t SELECTOR_MODE = 0x20;         // output feature unit, channel 0: 1 byte, set only

// The mode control takes two unlock bytes in a row, then one mode byte.
inline constexpr uint8_t MODE_UNLOCK_FIRST = 0x5A;
inline constexpr uint8_t MODE_UNLOCK_SECOND = 0xA5;
inline constexpr uint8_t MODE_STOPPED = 1;   // the converters stop; no streaming
inline constexpr uint8_t MODE_NORMAL = 2;    // inputs 3/4 carry outputs 3/4
inline constexpr uint8_t MODE_LOOPBACK = 3;  // inputs 3/4 carry outputs 1/2

}  // namespace simdev
