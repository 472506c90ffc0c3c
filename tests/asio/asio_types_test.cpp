// The ASIO interface's slot order: hosts call through fixed vtable slots, so
// every method must sit where a host built elsewhere looks for it.
#include <asio.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace {

// A pointer to a virtual member function holds 1 + the slot's byte offset
// in its first word (the Itanium C++ ABI used by this build).
template <class F>
ptrdiff_t slotOf(F method)
{
    static_assert(sizeof(F) == 2 * sizeof(ptrdiff_t));
    ptrdiff_t words[2];
    std::memcpy(words, &method, sizeof(words));
    return (words[0] - 1) / static_cast<ptrdiff_t>(sizeof(void*));
}

TEST(AsioInterface, MethodsSitInTheirSlotsAfterTheThreeUnknownSlots)
{
    EXPECT_EQ(slotOf(&IASIO::QueryInterface), 0);
    EXPECT_EQ(slotOf(&IASIO::AddRef), 1);
    EXPECT_EQ(slotOf(&IASIO::Release), 2);
    EXPECT_EQ(slotOf(&IASIO::init), 3);
    EXPECT_EQ(slotOf(&IASIO::getDriverName), 4);
    EXPECT_EQ(slotOf(&IASIO::getDriverVersion), 5);
    EXPECT_EQ(slotOf(&IASIO::getErrorMessage), 6);
    EXPECT_EQ(slotOf(&IASIO::start), 7);
    EXPECT_EQ(slotOf(&IASIO::stop), 8);
    EXPECT_EQ(slotOf(&IASIO::getChannels), 9);
    EXPECT_EQ(slotOf(&IASIO::getLatencies), 10);
    EXPECT_EQ(slotOf(&IASIO::getBufferSize), 11);
    EXPECT_EQ(slotOf(&IASIO::canSampleRate), 12);
    EXPECT_EQ(slotOf(&IASIO::getSampleRate), 13);
    EXPECT_EQ(slotOf(&IASIO::setSampleRate), 14);
    EXPECT_EQ(slotOf(&IASIO::getClockSources), 15);
    EXPECT_EQ(slotOf(&IASIO::setClockSource), 16);
    EXPECT_EQ(slotOf(&IASIO::getSamplePosition), 17);
    EXPECT_EQ(slotOf(&IASIO::getChannelInfo), 18);
    EXPECT_EQ(slotOf(&IASIO::createBuffers), 19);
    EXPECT_EQ(slotOf(&IASIO::disposeBuffers), 20);
    EXPECT_EQ(slotOf(&IASIO::controlPanel), 21);
    EXPECT_EQ(slotOf(&IASIO::future), 22);
    EXPECT_EQ(slotOf(&IASIO::outputReady), 23);
}

}  // namespace
