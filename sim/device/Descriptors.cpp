/*++
Module: Descriptors.cpp (simulated audio interface)
    The const descriptor tables: one device descriptor, one configuration
    with its class-specific audio descriptors, and the string descriptors.
    Every field on its own line; lengths are checked at compile time.
--*/
#include "Descriptors.h"

#include <array>

namespace simdev {
namespace {

#define LE16(v) static_cast<uint8_t>((v)&0xFF), static_cast<uint8_t>(((v) >> 8) & 0xFF)
#define LE32(v) LE16((v)&0xFFFF), LE16(((v) >> 16) & 0xFFFF)

constexpr uint16_t AC_TOTAL = 9 + 8 + 17 + 26 + 12 + 17 + 26 + 12;
constexpr uint16_t CONFIG_TOTAL = 9 + 8 + 9 + AC_TOTAL + 9 + 53 + 53 + 9 + 46 + 46;

constexpr uint8_t kDevice[] = {
    18,                   // bLength
    0x01,                 // bDescriptorType: device
    LE16(0x0200),         // bcdUSB 2.0
    0xEF,                 // bDeviceClass: miscellaneous
    0x02,                 // bDeviceSubClass: common class
    0x01,                 // bDeviceProtocol: interface association
    64,                   // bMaxPacketSize0
    LE16(VENDOR_ID),      // idVendor
    LE16(PRODUCT_ID),     // idProduct
    LE16(0x0100),         // bcdDevice
    STRING_MANUFACTURER,  // iManufacturer
    STRING_PRODUCT,       // iProduct
    0,                    // iSerialNumber
    1,                    // bNumConfigurations
};
static_assert(sizeof(kDevice) == 18);

// Feature Unit with four channels: mute and volume (host programmable) on
// each channel, nothing on the master channel.
#define FEATURE_UNIT(id, source)                                                                  \
    26, 0x24, 0x06,                                     /* bLength, CS_INTERFACE, FEATURE_UNIT */ \
        id,                                             /* bUnitID */                             \
        source,                                         /* bSourceID */                           \
        LE32(0),                                        /* bmaControls(0): master */              \
        LE32(0x0F), LE32(0x0F), LE32(0x0F), LE32(0x0F), /* channels 1-4 */                        \
        0                                               /* iFeature */

// Streaming interface alternate setting with one data endpoint (and for
// playback the feedback endpoint behind it).
#define AS_INTERFACE(number, alt, endpoints, terminal, subslot, dataEp, maxPacket)       \
    9, 0x04, number, alt, endpoints, 0x01, 0x02, 0x20, 0,      /* interface */           \
        16, 0x24, 0x01,                                        /* AS_GENERAL */          \
        terminal,                                              /* bTerminalLink */       \
        0,                                                     /* bmControls */          \
        1,                                                     /* bFormatType: type I */ \
        LE32(1),                                               /* bmFormats: PCM */      \
        CHANNELS,                                              /* bNrChannels */         \
        LE32(0),                                               /* bmChannelConfig */     \
        0,                                                     /* iChannelNames */       \
        6, 0x24, 0x02, 1, subslot, (subslot)*8,                /* FORMAT_TYPE I */       \
        7, 0x05, dataEp, 0x05, LE16(maxPacket), DATA_INTERVAL, /* isoch, async */        \
        8, 0x25, 0x01, 0, 0, 0, LE16(0)                        /* CS endpoint */

constexpr uint8_t kConfiguration[] = {
    // Configuration
    9,
    0x02,
    LE16(CONFIG_TOTAL),  // wTotalLength
    INTERFACE_COUNT,     // bNumInterfaces
    1,                   // bConfigurationValue
    0,                   // iConfiguration
    0x80,                // bmAttributes: bus powered
    250,                 // bMaxPower: 500 mA
    // Interface association: the three interfaces form one audio function
    8,
    0x0B,
    0,
    INTERFACE_COUNT,
    0x01,
    0x00,
    0x20,
    0,
    // Interface 0: audio control
    9,
    0x04,
    INTERFACE_CONTROL,
    0,
    0,
    0x01,
    0x01,
    0x20,
    0,
    // Class-specific header
    9,
    0x24,
    0x01,
    LE16(0x0200),
    0x08 /* I/O box */,
    LE16(AC_TOTAL),
    0,
    // Clock source 1: internal, programmable; frequency read/write
    8,
    0x24,
    0x0A,
    1,
    0x03,
    0x07,
    0,
    0,
    // Input terminal 2: USB streaming (playback), 4 channels, clock 1
    17,
    0x24,
    0x02,
    2,
    LE16(0x0101),
    0,
    1,
    CHANNELS,
    LE32(0),
    0,
    LE16(0),
    0,
    // Feature Unit 3 on the playback side
    FEATURE_UNIT(3, 2),
    // Output terminal 4: line connector
    12,
    0x24,
    0x03,
    4,
    LE16(0x0603),
    0,
    3,
    1,
    LE16(0),
    0,
    // Input terminal 5: line connector, 4 channels
    17,
    0x24,
    0x02,
    5,
    LE16(0x0603),
    0,
    1,
    CHANNELS,
    LE32(0),
    0,
    LE16(0),
    0,
    // Feature Unit 6 on the capture side
    FEATURE_UNIT(6, 5),
    // Output terminal 7: USB streaming (capture)
    12,
    0x24,
    0x03,
    7,
    LE16(0x0101),
    0,
    6,
    1,
    LE16(0),
    0,
    // Interface 1: playback streaming
    9,
    0x04,
    INTERFACE_PLAYBACK,
    0,
    0,
    0x01,
    0x02,
    0x20,
    0,
    AS_INTERFACE(INTERFACE_PLAYBACK, 1, 2, 2, 2, EP_PLAYBACK, DATA_PACKET_16),
    7,
    0x05,
    EP_FEEDBACK,
    0x11 /* isoch, feedback */,
    LE16(FEEDBACK_PACKET),
    FEEDBACK_INTERVAL,
    AS_INTERFACE(INTERFACE_PLAYBACK, 2, 2, 2, 3, EP_PLAYBACK, DATA_PACKET_24),
    7,
    0x05,
    EP_FEEDBACK,
    0x11,
    LE16(FEEDBACK_PACKET),
    FEEDBACK_INTERVAL,
    // Interface 2: capture streaming
    9,
    0x04,
    INTERFACE_CAPTURE,
    0,
    0,
    0x01,
    0x02,
    0x20,
    0,
    AS_INTERFACE(INTERFACE_CAPTURE, 1, 1, 7, 2, EP_CAPTURE, DATA_PACKET_16),
    AS_INTERFACE(INTERFACE_CAPTURE, 2, 1, 7, 3, EP_CAPTURE, DATA_PACKET_24),
};
static_assert(sizeof(kConfiguration) == CONFIG_TOTAL);

constexpr uint8_t kLanguages[] = {4, 0x03, LE16(0x0409)};

// A string descriptor from a narrow literal (ASCII only).
template <size_t N>
constexpr std::array<uint8_t, 2 + 2 * (N - 1)> stringOf(const char (&text)[N])
{
    std::array<uint8_t, 2 + 2 * (N - 1)> d{};
    d[0] = static_cast<uint8_t>(d.size());
    d[1] = 0x03;
    for (size_t i = 0; i + 1 < N; ++i) d[2 + 2 * i] = static_cast<uint8_t>(text[i]);
    return d;
}

constexpr auto kManufacturer = stringOf("Zel");
constexpr auto kProduct = stringOf("KolvIvu USB Audio");

#undef AS_INTERFACE
#undef FEATURE_UNIT
#undef LE32
#undef LE16

}  // namespace

std::span<const uint8_t> deviceDescriptor() { return kDevice; }
std::span<const uint8_t> configurationDescriptor() { return kConfiguration; }

std::span<const uint8_t> stringDescriptor(uint8_t index)
{
    switch (index) {
    case 0: return kLanguages;
    case STRING_MANUFACTURER: return kManufacturer;
    case STRING_PRODUCT: return kProduct;
    default: return {};
    }
}

uint32_t subslotBytes(uint8_t alternateSetting)
{
    switch (alternateSetting) {
    case 1: return 2;
    case 2: return 3;
    default: return 0;
    }
}

}  // namespace simdev
