/*++
Module: Descriptors.h (simulated audio interface)
    The descriptor tables of the simulated audio interface and the numbers
    derived from them: interface and endpoint layout, packet sizes, the six
    sample rates. Plain data, no behaviour.

    Layout of the configuration:
        interface 0  audio control: clock source 1, Feature Unit 3 (playback),
                     Feature Unit 6 (capture), terminals
        interface 1  playback streaming; alt 0 idle, alt 1 16-bit, alt 2 24-bit
                     with the OUT endpoint 0x01 and the feedback endpoint 0x81
        interface 2  capture streaming; alt 0 idle, alt 1 16-bit, alt 2 24-bit
                     with the IN endpoint 0x82
--*/
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace simdev {

inline constexpr uint16_t VENDOR_ID = 0x5A45;
inline constexpr uint16_t PRODUCT_ID = 0x0113;
// Hardware ID under which the simulated bus reports the device.
inline constexpr const char* HARDWARE_ID = "USB\\VID_5A45&PID_0113";

inline constexpr uint8_t INTERFACE_CONTROL = 0;
inline constexpr uint8_t INTERFACE_PLAYBACK = 1;
inline constexpr uint8_t INTERFACE_CAPTURE = 2;
inline constexpr uint8_t INTERFACE_COUNT = 3;
inline constexpr uint8_t ALT_SETTINGS = 3;  // 0 idle, 1 16-bit, 2 24-bit

inline constexpr uint8_t EP_PLAYBACK = 0x01;
inline constexpr uint8_t EP_FEEDBACK = 0x81;
inline constexpr uint8_t EP_CAPTURE = 0x82;

inline constexpr uint32_t CHANNELS = 4;
inline constexpr uint32_t MAX_FRAMES_PER_PACKET = 26;  // 192 kHz + margin for the feedback loop
inline constexpr uint16_t DATA_PACKET_24 = MAX_FRAMES_PER_PACKET * CHANNELS * 3;  // 312
inline constexpr uint16_t DATA_PACKET_16 = MAX_FRAMES_PER_PACKET * CHANNELS * 2;  // 208
inline constexpr uint16_t FEEDBACK_PACKET = 4;
inline constexpr uint8_t DATA_INTERVAL = 1;      // every microframe
inline constexpr uint8_t FEEDBACK_INTERVAL = 4;  // every 8 microframes

inline constexpr uint32_t SAMPLE_RATES[] = {44100, 48000, 88200, 96000, 176400, 192000};
inline constexpr uint32_t DEFAULT_SAMPLE_RATE = 48000;

inline constexpr uint8_t STRING_MANUFACTURER = 1;
inline constexpr uint8_t STRING_PRODUCT = 2;

std::span<const uint8_t> deviceDescriptor();
std::span<const uint8_t> configurationDescriptor();
// String descriptor `index` (0: the language list); empty when there is none.
std::span<const uint8_t> stringDescriptor(uint8_t index);

// Subslot size (bytes per sample on the wire) of a streaming alternate
// setting; 0 for the idle setting or an unknown one.
uint32_t subslotBytes(uint8_t alternateSetting);

}  // namespace simdev
