// The command table and the ring placement checks, as plain functions.
#include <gtest/gtest.h>

#include <cstdint>

#include "CommandRules.h"

namespace {

// One row of the table check: a group and command number and the kind commandKind must report for
// them.
struct KindCase {
    uint32_t group;
    uint32_t command;
    CommandKind kind;
};

// Covers unassigned groups 0, 4 and 0xFFFFFFFF, command 0, the number just past each group's last,
// and a panel command with the high bit set, so lookups at and past each group's edges are
// checked.
TEST(CommandTable, EveryNumberOfEveryGroup)
{
    // Numbers the protocol never assigned, the edges of each group and the
    // wait commands that belong to the other control code.
    const KindCase cases[] = {
        {0, 1, CommandKind::Refused},
        {4, 1, CommandKind::Refused},
        {0xFFFFFFFFu, 1, CommandKind::Refused},
        {CONTROL_GROUP_DEVICE, 0, CommandKind::Refused},
        {CONTROL_GROUP_DEVICE, 1, CommandKind::Handled},
        {CONTROL_GROUP_DEVICE, 2, CommandKind::Refused},
        {CONTROL_GROUP_DEVICE, 3, CommandKind::Refused},
        {CONTROL_GROUP_DEVICE, 4, CommandKind::NoEffect},
        {CONTROL_GROUP_DEVICE, 5, CommandKind::NoEffect},
        {CONTROL_GROUP_DEVICE, 6, CommandKind::Handled},
        {CONTROL_GROUP_DEVICE, 7, CommandKind::Handled},
        {CONTROL_GROUP_DEVICE, 8, CommandKind::NoEffect},
        {CONTROL_GROUP_DEVICE, 9, CommandKind::Refused},
        {CONTROL_GROUP_DEVICE, 10, CommandKind::NoEffect},
        {CONTROL_GROUP_DEVICE, 11, CommandKind::Handled},
        {CONTROL_GROUP_DEVICE, 12, CommandKind::NoEffect},
        {CONTROL_GROUP_DEVICE, 13, CommandKind::NoEffect},
        {CONTROL_GROUP_DEVICE, 14, CommandKind::Handled},
        {CONTROL_GROUP_DEVICE, 15, CommandKind::Refused},
        {CONTROL_GROUP_DEVICE, 16, CommandKind::Refused},
        {CONTROL_GROUP_DEVICE, 17, CommandKind::Refused},
        {CONTROL_GROUP_ASIO, 0, CommandKind::Refused},
        {CONTROL_GROUP_ASIO, 1, CommandKind::Handled},
        {CONTROL_GROUP_ASIO, 2, CommandKind::Handled},
        {CONTROL_GROUP_ASIO, 3, CommandKind::NoEffect},
        {CONTROL_GROUP_ASIO, 4, CommandKind::Handled},
        {CONTROL_GROUP_ASIO, 5, CommandKind::Handled},
        {CONTROL_GROUP_ASIO, 6, CommandKind::Refused},
        {CONTROL_GROUP_ASIO, 7, CommandKind::Handled},
        {CONTROL_GROUP_ASIO, 8, CommandKind::Handled},
        {CONTROL_GROUP_ASIO, 9, CommandKind::Handled},
        {CONTROL_GROUP_ASIO, 10, CommandKind::NoEffect},
        {CONTROL_GROUP_ASIO, 11, CommandKind::Refused},
        {CONTROL_GROUP_ASIO, 12, CommandKind::Refused},
        {CONTROL_GROUP_ASIO, 13, CommandKind::Handled},
        {CONTROL_GROUP_ASIO, 14, CommandKind::Handled},
        {CONTROL_GROUP_ASIO, 15, CommandKind::Refused},
        {CONTROL_GROUP_ASIO, 16, CommandKind::NoEffect},
        {CONTROL_GROUP_ASIO, 17, CommandKind::Refused},
        {CONTROL_GROUP_ASIO, 32, CommandKind::Refused},
        {CONTROL_GROUP_PANEL, 0, CommandKind::Refused},
        {CONTROL_GROUP_PANEL, 1, CommandKind::Handled},
        {CONTROL_GROUP_PANEL, 2, CommandKind::Handled},
        {CONTROL_GROUP_PANEL, 3, CommandKind::Handled},
        {CONTROL_GROUP_PANEL, 4, CommandKind::Handled},
        {CONTROL_GROUP_PANEL, 5, CommandKind::Handled},
        {CONTROL_GROUP_PANEL, 6, CommandKind::NoEffect},
        {CONTROL_GROUP_PANEL, 7, CommandKind::Handled},
        {CONTROL_GROUP_PANEL, 8, CommandKind::NoEffect},
        {CONTROL_GROUP_PANEL, 9, CommandKind::Handled},
        {CONTROL_GROUP_PANEL, 10, CommandKind::Handled},
        {CONTROL_GROUP_PANEL, 11, CommandKind::Refused},
        {CONTROL_GROUP_PANEL, 15, CommandKind::Refused},
        {CONTROL_GROUP_PANEL, 16, CommandKind::Handled},
        {CONTROL_GROUP_PANEL, 17, CommandKind::NoEffect},
        {CONTROL_GROUP_PANEL, 20, CommandKind::NoEffect},
        {CONTROL_GROUP_PANEL, 21, CommandKind::Handled},
        {CONTROL_GROUP_PANEL, 22, CommandKind::Refused},
        {CONTROL_GROUP_PANEL, 0x80000001u, CommandKind::Refused},
    };
    for (const auto& c : cases) {
        // The streamed group and command name the failing row, since EXPECT_EQ keeps looping after
        // a mismatch.
        EXPECT_EQ(commandKind(c.group, c.command), c.kind) << "group " << c.group << " command " << c.command;
    }
}

TEST(CommandTable, OnlyReleaseCommandsPassAfterSurpriseRemoval)
{
    // Sweeps groups 0..4 and commands 0..32, 5 × 33 = 165 pairs, counting how many pass after
    // surprise removal.
    int allowed = 0;
    for (uint32_t g = 0; g <= 4; ++g) {
        for (uint32_t c = 0; c <= 32; ++c) allowed += allowedAfterSurpriseRemoval(g, c);
    }
    // Exactly three pass, and the lines below name them, so no other pair in the sweep may be let
    // through.
    EXPECT_EQ(allowed, 3);
    EXPECT_TRUE(allowedAfterSurpriseRemoval(CONTROL_GROUP_ASIO, ASIO_ALLOC_RING_MEMORY));
    EXPECT_TRUE(allowedAfterSurpriseRemoval(CONTROL_GROUP_ASIO, ASIO_ATTACH_RING));
    EXPECT_TRUE(allowedAfterSurpriseRemoval(CONTROL_GROUP_PANEL, PANEL_MAP_STATUS_BLOCK));
}

// Base address of the ring memory; offsets checked below are relative to it.
constexpr uint64_t BASE = 0x7F0000010000ull;
// 32808 bytes per ring is a 40-byte header plus 8192 elements of 4 bytes (40 + 32768), the layout
// goodHeader builds, so BYTES = 393696.
constexpr uint64_t BYTES = 12 * 32808;  // twelve ASIO channel rings

TEST(RingPlacement, HeaderMustLieWhollyInsideAtAnAlignedOffset)
{
    struct Case {
        const char* what;
        uint64_t address;
        bool ok;
    };
    // A header at BYTES - 40 passes while one 8 bytes before the end fails, so the header's extent
    // is 40 bytes; the far-before and top-of-space cases check that an address below BASE is
    // rejected even though address - BASE wraps to an unsigned value.
    const Case cases[] = {
        {"first slot", BASE, true},
        {"last slot", BASE + 11 * 32808, true},
        {"last header that fits", BASE + BYTES - 40, true},
        {"8 bytes before the end", BASE + BYTES - 8, false},
        {"one past the end", BASE + BYTES, false},
        {"just before the start", BASE - 8, false},
        {"far before the start (would wrap to a small offset)", BASE - 0x10000, false},
        {"top of the address space", 0xFFFFFFFFFFFFFFF8ull, false},
        {"null", 0, false},
        {"misaligned", BASE + 4, false},
        {"odd", BASE + 1, false},
    };
    for (const auto& c : cases) {
        // Starting off at all ones means a success that never wrote the offset fails the check
        // below.
        uint64_t off = ~0ull;
        EXPECT_EQ(locateRingHeader(BASE, BYTES, c.address, &off), c.ok) << c.what;
        if (c.ok) {
            // For the last slot the offset is 11 × 32808 = 360888.
            EXPECT_EQ(off, c.address - BASE) << c.what;
        }
    }
    uint64_t off;
    // With 39 bytes even the first slot cannot hold a 40-byte header.
    EXPECT_FALSE(locateRingHeader(BASE, 39, BASE, &off)) << "memory smaller than a header";
}

// Builds a header that validates: for n = 8192, bigMask 16383, smallMask 8191, data right after
// the 40-byte header, 4-byte elements, so the ring spans 40 + 4n bytes.
SharedRingOffset goodHeader(uint32_t n = 8192)
{
    SharedRingOffset h{};
    h.size = n;
    h.bigMask = 2 * n - 1;
    h.smallMask = n - 1;
    h.elementBytes = 4;
    h.dataOffset = 40;
    return h;
}

TEST(RingPlacement, HeaderFieldsAndDataExtent)
{
    struct Case {
        const char* what;
        // Captureless lambdas convert to this plain function pointer; each edits a fresh
        // goodHeader copy.
        void (*change)(SharedRingOffset&);
        uint64_t offset;
        bool ok;
    };
    // "one element too far": at the last slot, data at 44 ends at 360888 + 44 + 32768 = 393700,
    // four bytes past BYTES. "one element ring": goodHeader(1) placed at BYTES - 44 ends exactly
    // at BYTES.
    const Case cases[] = {
        {"as the ASIO driver lays it", [](SharedRingOffset&) {}, 0, true},
        {"last slot ends exactly at the end", [](SharedRingOffset&) {}, 11 * 32808, true},
        {"one element too far", [](SharedRingOffset& h) { h.dataOffset = 44; }, 11 * 32808, false},
        {"size 0",
         [](SharedRingOffset& h) {
             h = goodHeader();
             h.size = 0;
             // 0xFFFFFFFF is what 2n - 1 and n - 1 wrap to in 32 bits for n = 0, so the masks
             // agree with the size and only the zero size is left to reject.
             h.bigMask = 0xFFFFFFFF;
             h.smallMask = 0xFFFFFFFF;
         },
         0, false},
        {"size not a power of two",
         [](SharedRingOffset& h) {
             // The masks stay 2n - 1 and n - 1, so only the power-of-two rule separates this case
             // from a valid one.
             h.size = 6000;
             h.bigMask = 11999;
             h.smallMask = 5999;
         },
         0, false},
        {"huge size",
         [](SharedRingOffset& h) {
             // A power of two with matching masks; its data, 4 × 2^31 bytes, is far larger than
             // BYTES.
             h.size = 0x80000000u;
             h.bigMask = 0xFFFFFFFFu;
             h.smallMask = 0x7FFFFFFFu;
         },
         0, false},
        {"bad big mask", [](SharedRingOffset& h) { h.bigMask = 0xFFFFFFFFu; }, 0, false},
        {"bad small mask", [](SharedRingOffset& h) { h.smallMask = 0xFFFF; }, 0, false},
        {"element size 8", [](SharedRingOffset& h) { h.elementBytes = 8; }, 0, false},
        {"data inside the header", [](SharedRingOffset& h) { h.dataOffset = 36; }, 0, false},
        {"data misaligned", [](SharedRingOffset& h) { h.dataOffset = 42; }, 0, false},
        {"data offset far away", [](SharedRingOffset& h) { h.dataOffset = 0xFFFFFFF0u; }, 0, false},
        {"one element ring", [](SharedRingOffset& h) { h = goodHeader(1); }, BYTES - 44, true},
    };
    for (const auto& c : cases) {
        // Every case starts from the same valid header, so each change is the only deviation
        // tested.
        SharedRingOffset h = goodHeader();
        c.change(h);
        EXPECT_EQ(validateRingHeader(h, c.offset, BYTES), c.ok) << c.what;
    }
}

}  // namespace
