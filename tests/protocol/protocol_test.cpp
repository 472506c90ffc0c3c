// Wire-level properties of the shared protocol records that the layout
// assertions in the header cannot show.
#include <gtest/gtest.h>

#include <cstring>

#include "ControlProtocol.h"

TEST(ControlMessage, ThirtyTwoBitClientAddressArrivesZeroExtended)
{
    // A 32-bit client stores its pointer in the low half and 0 in the high half.
    ControlMessage m;
    std::memset(&m, 0, sizeof m);
    uint32_t low = 0x7FFE1230u;
    std::memcpy(reinterpret_cast<uint8_t*>(&m) + 0x10, &low, 4);
    EXPECT_EQ(m.settingsAddress, 0x7FFE1230ull);
    EXPECT_EQ(fromWireAddress<void>(m.settingsAddress), reinterpret_cast<void*>(uintptr_t{0x7FFE1230u}));
}

TEST(ControlMessage, FieldsOfOneOffsetShareTheirBytes)
{
    ControlMessage m{};
    m.identify1 = 0xA5A5A5A5u;
    EXPECT_EQ(m.settingsAddress, 0xA5A5A5A5ull);
    m.mappingHandle = 0x1122334455667788ull;
    EXPECT_EQ(m.answer14, 0x55667788u);
}

TEST(SampleRates, TableOrderAndMembership)
{
    const uint32_t expected[] = {44100, 48000, 88200, 96000, 176400, 192000};
    ASSERT_EQ(SAMPLE_RATE_COUNT, 6u);
    for (uint32_t i = 0; i < SAMPLE_RATE_COUNT; ++i) EXPECT_EQ(SAMPLE_RATE_TABLE[i], expected[i]);
    for (uint32_t r : {0u, 22050u, 32000u, 47999u, 384000u}) EXPECT_FALSE(isTableSampleRate(r)) << r;
    for (uint32_t r : expected) EXPECT_TRUE(isTableSampleRate(r)) << r;
}
