/*++
Module: DeviceRequests.h
    The audio interface's own numbers: its entities and the class requests it
    answers on the audio control interface. The control driver builds its requests from these, and the
    simulated device answers exactly these, so both sides agree by
    construction.

    Every request goes to the audio control interface (interface 0) as a
    class request: wValue = control selector << 8 | channel,
    wIndex = entity << 8 | interface.
--*/
#pragma once

#include <cstdint>

#include "ControlProtocol.h"

// ---------------------------------------------------------------------------
// bmRequestType of the class requests (recipient interface).
// ---------------------------------------------------------------------------
inline constexpr uint8_t DEVICE_REQUEST_TYPE_SET = 0x21;  // host to device, class, interface
inline constexpr uint8_t DEVICE_REQUEST_TYPE_GET = 0xA1;  // device to host, class, interface

// bRequest: the current value of a control.
inline constexpr uint8_t DEVICE_REQUEST_CUR = 0x01;

// ---------------------------------------------------------------------------
// Entities of the audio function.
// ---------------------------------------------------------------------------
inline constexpr uint8_t DEVICE_ENTITY_CLOCK = 1;             // clock source
inline constexpr uint8_t DEVICE_ENTITY_FEATURE_PLAYBACK = 3;  // Feature Unit on the output side
inline constexpr uint8_t DEVICE_ENTITY_FEATURE_CAPTURE = 6;   // Feature Unit on the input side

inline constexpr uint8_t DEVICE_CONTROL_INTERFACE = 0;

// ---------------------------------------------------------------------------
// Control selectors.
// ---------------------------------------------------------------------------
inline constexpr uint8_t DEVICE_CS_SAMPLING_FREQUENCY = 0x01;  // clock source, 4 bytes, Hz
inline constexpr uint8_t DEVICE_FU_MUTE = 0x01;                // Feature Unit, 1 byte, 0 or 1
inline constexpr uint8_t DEVICE_FU_VOLUME = 0x02;              // Feature Unit, 2 bytes, 1/256 dB
inline constexpr uint8_t DEVICE_FU_MODE = 0x20;                // Feature Unit 3 only, 1 byte

inline constexpr uint16_t deviceRequestValue(uint8_t selector, uint8_t channel)
{
    return static_cast<uint16_t>(selector << 8 | channel);
}
inline constexpr uint16_t deviceRequestIndex(uint8_t entity)
{
    return static_cast<uint16_t>(entity << 8 | DEVICE_CONTROL_INTERFACE);
}

static_assert(deviceRequestValue(DEVICE_CS_SAMPLING_FREQUENCY, 0) == 0x0100);
static_assert(deviceRequestIndex(DEVICE_ENTITY_CLOCK) == 0x0100);
static_assert(deviceRequestValue(DEVICE_FU_MODE, 0) == 0x2000);
static_assert(deviceRequestIndex(DEVICE_ENTITY_FEATURE_CAPTURE) == 0x0600);

// The device-mode bytes (unlock sequence and modes) live in ControlProtocol.h.
