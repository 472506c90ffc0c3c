// The control driver empties the pointer-addressed client rings of a running
// client by moving only its own index: a client that stores an index it
// computed before the emptying still finds the ring describing what it wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "Mixer.h"

namespace {

struct ClientRing {
    std::vector<uint32_t> data = std::vector<uint32_t>(64 * 2, 0);
    SharedRing ring{};
    ClientRing() { ringInit(&ring, 8, 64, data.data(), 2, 4, 1); }
};

TEST(ClientRings, AnOutputRingIsEmptiedByReadingUpToTheClientsWriteIndex)
{
    ClientRing c;
    const uint32_t frames[2 * 40] = {};
    ASSERT_EQ(ringWrite(&c.ring, frames, 40), 40u);
    // The client computes its next write index, then the control driver empties.
    const uint32_t clientWrite = c.ring.writeIndex;
    emptyClientOutput(&c.ring, MIX_OUTPUT);
    EXPECT_EQ(ringReadable(&c.ring), 0u);
    EXPECT_EQ(c.ring.writeIndex, clientWrite);
    // The client's late store of 10 more frames leaves exactly those readable.
    ringAdvanceWrite(&c.ring, 10);
    EXPECT_EQ(ringReadable(&c.ring), 10u);

    // An input ring's read index is the client's: nothing moves.
    ClientRing in;
    ASSERT_EQ(ringWrite(&in.ring, frames, 40), 40u);
    emptyClientOutput(&in.ring, MIX_INPUT);
    EXPECT_EQ(ringReadable(&in.ring), 40u);
}

// Removing a link: the frames the client has yet to read stay as they were
// written (across the ring's end here), the rest of the ring is zeroed, and
// neither index moves.
TEST(ClientRings, AnInputRingKeepsItsUnreadFramesAndIndicesAndZeroesTheRest)
{
    auto tables = std::make_unique<MixerTables>();
    ClientRing c;
    std::fill(c.data.begin(), c.data.end(), 0x5A5A5A5Au);
    ringAdvanceWrite(&c.ring, 50);
    ringAdvanceRead(&c.ring, 50);
    ringAdvanceWrite(&c.ring, 30);
    ringAdvanceRead(&c.ring, 10);  // unread: slots 60..63 and 0..15
    ASSERT_EQ(registerFifoRing(tables.get(), CLIENT_SLOT_WAVERT, MIX_INPUT, 4, &c.ring), STATUS_SUCCESS);
    const uint32_t write = c.ring.writeIndex;
    const uint32_t read = c.ring.readIndex;
    emptyClientInput(tables.get(), CLIENT_SLOT_WAVERT, 4);
    EXPECT_EQ(c.ring.writeIndex, write);
    EXPECT_EQ(c.ring.readIndex, read);
    for (uint32_t slot = 0; slot < 64; ++slot) {
        const bool unread = slot >= 60 || slot < 16;
        ASSERT_EQ(c.data[2 * slot], unread ? 0x5A5A5A5Au : 0u) << "slot " << slot;
        ASSERT_EQ(c.data[2 * slot + 1], unread ? 0x5A5A5A5Au : 0u) << "slot " << slot;
    }
}

}  // namespace
