// MessageDisPatch on the running control driver, called the way the audio
// driver calls it: through the link the upper driver holds. Answers and
// bounds of the codes, the refusal of the waiting codes at DISPATCH_LEVEL,
// and a stream end to end: ring and period callback registered, channels
// run, samples at the device's outputs, nothing touched after removal.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <iterator>

#include "LinkFixture.h"

namespace kolvivu::test {
namespace {

using LinkDispatchTest = LinkFixture;

LinkMessage words(ULONG w0, ULONG w1, ULONG w2, ULONG w3)
{
    LinkMessage m;
    std::memset(&m, 0, sizeof m);
    m.words = {w0, w1, w2, w3};
    return m;
}

TEST_F(LinkDispatchTest, StateQueriesAnswerInTheirWords)
{
    struct Case {
        ULONG code;
        LinkWords expected;  // from a message preset to 0xEE in every word
    };
    constexpr ULONG X = 0xEEEEEEEE;
    const Case cases[] = {
        {LINK_GET_STATE, {X, 0, 0, 48000}},     {LINK_GET_BUFFER_FRAMES, {256, X, X, X}},
        {LINK_QUERY_18, {X, X, 0, X}},          {LINK_GET_CHANNEL_COUNTS, {4, 4, X, X}},
        {LINK_GET_SAMPLE_BITS, {32, 32, X, X}}, {LINK_SET_BUFFER_SLOT, {X, X, X, X}},
        {LINK_SET_CALLBACK_PAIR, {X, X, X, X}}, {LINK_NOP, {X, X, X, X}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        LinkMessage m;
        std::memset(&m, 0xEE, sizeof m);
        call(c.code, &m);
        EXPECT_EQ(m.words.word0, c.expected.word0);
        EXPECT_EQ(m.words.word1, c.expected.word1);
        EXPECT_EQ(m.words.word2, c.expected.word2);
        EXPECT_EQ(m.words.word3, c.expected.word3);
    }
}

TEST_F(LinkDispatchTest, UnlistedCodePrintsItsNumberAndChangesNothing)
{
    sim::clearDebugOutput();
    LinkMessage m;
    std::memset(&m, 0x5A, sizeof m);
    const LinkMessage before = m;
    call(7, &m);
    EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0);
    EXPECT_NE(sim::debugOutput().find("No address in MessageDisPatch 7\n"), std::string::npos);
}

TEST_F(LinkDispatchTest, ResetFlagIsTakenOnceAfterStart)
{
    LinkMessage m = words(0, 0, 0, 0);
    call(LINK_TAKE_RESET_FLAG, &m);
    EXPECT_EQ(m.words.word0, 1u);
    call(LINK_TAKE_RESET_FLAG, &m);
    EXPECT_EQ(m.words.word0, 0u);
}

TEST_F(LinkDispatchTest, RunAndStopChannelsStayInsideTheSlot)
{
    struct Case {
        const char* name;
        ULONG direction, pair, count;
        ULONG outputMask, inputMask;
    };
    const Case cases[] = {
        {"pair 1 of the outputs", 0, 1, 2, 0x0C, 0},
        {"pair 2 of four skips 6 and 7", 0, 2, 4, 0x30, 0},
        {"one input", 1, 0, 1, 0, 0x01},
        {"every channel, however many asked for", 0, 0, 0xFFFFFFFF, 0x3F, 0},
        {"pair beyond the slot", 0, 3, 2, 0, 0},
        {"pair number that wraps when doubled", 0, 0x80000000, 2, 0, 0},
        {"no such direction", 2, 0, 2, 0, 0},
        {"reset-position direction", 4, 0, 2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkMessage m = words(c.direction, c.pair, 7, c.count);
        call(LINK_RUN_CHANNELS, &m);
        EXPECT_EQ(engine()->mixer.channelMask[CLIENT_SLOT_WAVERT][MIX_OUTPUT], c.outputMask);
        EXPECT_EQ(engine()->mixer.channelMask[CLIENT_SLOT_WAVERT][MIX_INPUT], c.inputMask);
        EXPECT_EQ(engine()->mixer.channelMask[CLIENT_SLOT_ASIO][MIX_OUTPUT], 0u);
        call(LINK_STOP_CHANNELS, &m);
        EXPECT_EQ(engine()->mixer.channelMask[CLIENT_SLOT_WAVERT][MIX_OUTPUT], 0u);
        EXPECT_EQ(engine()->mixer.channelMask[CLIENT_SLOT_WAVERT][MIX_INPUT], 0u);
    }
}

TEST_F(LinkDispatchTest, FifoRegistrationCoversThePairWithinBounds)
{
    struct Case {
        const char* name;
        ULONG direction, pair, count;
        ULONG registeredMask;  // channels of that direction holding the ring
    };
    const Case cases[] = {
        {"pair 1", 0, 1, 2, 0x0C},         {"pair 2 of four skips 6 and 7", 0, 2, 4, 0x30},
        {"capture pair 0", 1, 0, 2, 0x03}, {"pair number that wraps when doubled", 0, 0x80000000, 2, 0},
        {"no such direction", 2, 0, 2, 0},
    };
    SharedRing ring{};
    static int32_t data[64 * 2];
    ASSERT_EQ(ringInit(&ring, 8, 64, data, 2, 4, 1), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkMessage m = words(c.direction, c.pair, 0, c.count);
        m.fifo.ring = &ring;
        m.fifo.ringChannels = 2;
        call(LINK_REGISTER_FIFO, &m);
        for (ULONG d = 0; d < MIX_DIRECTIONS; ++d) {
            for (ULONG ch = 0; ch < CLIENT_CHANNELS; ++ch) {
                const bool expected = d == c.direction && (c.registeredMask & (1u << ch)) != 0;
                EXPECT_EQ(engine()->mixer.fifoRings[CLIENT_SLOT_WAVERT][d][ch] == &ring, expected)
                    << "direction " << d << " channel " << ch;
            }
        }
        m.fifo.ring = nullptr;  // removes
        call(LINK_REGISTER_FIFO, &m);
        for (ULONG d = 0; d < MIX_DIRECTIONS; ++d) {
            for (ULONG ch = 0; ch < CLIENT_CHANNELS; ++ch) {
                EXPECT_EQ(engine()->mixer.fifoRings[CLIENT_SLOT_WAVERT][d][ch], nullptr);
            }
        }
    }
}

TEST_F(LinkDispatchTest, FormatRequestChangesTheRateOnlyWhileNoChannelRuns)
{
    auto format = [&](ULONG rate, ULONG selector) {
        LinkMessage m;
        std::memset(&m, 0, sizeof m);
        m.format.word1 = rate;
        m.format.formatSetting = 0x1234;
        m.format.formatSelector = selector;
        m.format.formatStatus = 0x7777;
        call(LINK_SET_FORMAT, &m);
        return m.format.formatStatus;
    };

    EXPECT_EQ(format(96000, 3), STATUS_SUCCESS);
    EXPECT_EQ(engine()->sampleRate, 96000u);
    EXPECT_EQ(engine()->formatSetting, 0x1234u);

    // A rate outside the table is refused with the engine's answer, forced
    // or not, and the rate stays.
    for (ULONG selector : {0u, 3u}) {
        for (ULONG refused : {22050u, 0u, 1000000u}) {
            EXPECT_EQ(format(refused, selector), STATUS_INVALID_PARAMETER) << refused << " selector " << selector;
            EXPECT_EQ(engine()->sampleRate, 96000u) << refused;
        }
    }

    LinkMessage run = words(0, 0, 0, 2);
    call(LINK_RUN_CHANNELS, &run);
    EXPECT_EQ(format(96000, 0), STATUS_SUCCESS) << "the rate it already runs at";
    EXPECT_EQ(control()->statusBlock->rateRefused, 0u);
    EXPECT_EQ(format(44100, 0), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(control()->statusBlock->rateRefused, 1u);
    EXPECT_EQ(engine()->sampleRate, 96000u);
    call(LINK_STOP_CHANNELS, &run);

    LinkMessage force = words(44100, 0, 0, 0);
    call(LINK_FORCE_SAMPLE_RATE, &force);
    EXPECT_EQ(engine()->sampleRate, 44100u);
    LinkMessage state = words(0, 0, 0, 0);
    call(LINK_GET_STATE, &state);
    EXPECT_EQ(state.words.word3, 44100u);
}

// Channel, format and rate codes reach engine operations that wait; above
// PASSIVE_LEVEL they are refused and change nothing. Ring and callback
// registrations take only spin locks and are served there.
TEST_F(LinkDispatchTest, WaitingCodesAreRefusedAtDispatchLevel)
{
    SharedRing ring{};
    static int32_t data[64 * 2];
    ASSERT_EQ(ringInit(&ring, 8, 64, data, 2, 4, 1), 0);

    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LinkMessage run = words(0, 0, 0, 2);
    upper->call(LINK_RUN_CHANNELS, &run);
    LinkMessage format;
    std::memset(&format, 0, sizeof format);
    format.format.word1 = 96000;
    upper->call(LINK_SET_FORMAT, &format);
    LinkMessage force = words(96000, 0, 0, 0);
    upper->call(LINK_FORCE_SAMPLE_RATE, &force);
    LinkMessage reset = words(LINK_RESET_POSITION_DIRECTION, 0, 0, 0);
    upper->call(LINK_STOP_CHANNELS, &reset);
    LinkMessage fifo = words(0, 0, 0, 2);
    fifo.fifo.ring = &ring;
    upper->call(LINK_REGISTER_FIFO, &fifo);
    LinkMessage frames = words(0, 0, 0, 0);
    upper->call(LINK_GET_BUFFER_FRAMES, &frames);
    KeLowerIrql(old);

    EXPECT_EQ(engine()->mixer.channelMask[CLIENT_SLOT_WAVERT][MIX_OUTPUT], 0u);
    EXPECT_EQ(format.format.formatStatus, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(engine()->sampleRate, 48000u);
    EXPECT_EQ(engine()->mixer.fifoRings[CLIENT_SLOT_WAVERT][MIX_OUTPUT][0], &ring);
    EXPECT_EQ(frames.words.word0, 256u);
    EXPECT_EQ(bugChecks->count(), 0u);

    fifo.fifo.ring = nullptr;
    call(LINK_REGISTER_FIFO, &fifo);
}

// ---------------------------------------------------------------------------
// Period callbacks
// ---------------------------------------------------------------------------

struct Counter {
    std::atomic<int> calls{0};
    ULONG period = 0;
};

VOID countCall(PVOID reserved, PVOID context, ULONG period)
{
    EXPECT_EQ(reserved, nullptr);
    auto* counter = static_cast<Counter*>(context);
    counter->period = period;
    counter->calls.fetch_add(1);
}

TEST_F(LinkDispatchTest, OnlyPlaybackEndpointsZeroAndOneAreCalled)
{
    struct Case {
        ULONG direction, endpoint;
        bool called;
        bool stored;
    };
    const Case cases[] = {
        {0, 0, true, true},   {0, 1, true, true},    {0, 2, false, true},  {1, 0, false, true},
        {1, 15, false, true}, {0, 16, false, false}, {2, 0, false, false},
    };
    Counter counters[std::size(cases)];
    auto registerAll = [&](bool remove) {
        for (size_t i = 0; i < std::size(cases); ++i) {
            LinkMessage m;
            std::memset(&m, 0, sizeof m);
            m.period.word0 = cases[i].direction;
            m.period.word1 = remove ? 0 : 256;
            m.period.word2 = cases[i].endpoint;
            m.period.periodCallback = remove ? nullptr : countCall;
            m.period.periodContext = remove ? nullptr : &counters[i];
            call(LINK_REGISTER_PERIOD_CALLBACK, &m);
        }
    };
    registerAll(false);
    for (size_t i = 0; i < std::size(cases); ++i) {
        if (!cases[i].stored) continue;
        const PeriodCallbackEntry& e = control()->periodCallbacks[cases[i].direction][cases[i].endpoint];
        EXPECT_EQ(e.context, &counters[i]);
        EXPECT_EQ(e.period, 256u);
        EXPECT_EQ(e.count, 256u) << "a new registration is called at the first walk";
    }

    // 100 ms at 48000 Hz are 4800 frames: 18.75 periods of 256 frames, and
    // the first walk calls at once. One call per period, not one per walk.
    run(100);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(testing::Message() << "direction " << cases[i].direction << " endpoint " << cases[i].endpoint);
        if (cases[i].called) {
            EXPECT_GE(counters[i].calls.load(), 18);
            EXPECT_LE(counters[i].calls.load(), 20);
            EXPECT_EQ(counters[i].period, 256u);
        } else {
            EXPECT_EQ(counters[i].calls.load(), 0);
        }
    }

    // Once the removal has returned, no call comes any more.
    registerAll(true);
    int before[std::size(cases)];
    for (size_t i = 0; i < std::size(cases); ++i) before[i] = counters[i].calls.load();
    run(50);
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(counters[i].calls.load(), before[i]);
}

// ---------------------------------------------------------------------------
// A stream end to end
// ---------------------------------------------------------------------------

constexpr LONG LEFT = 0x12345600;  // 24-bit samples, left-justified
constexpr LONG RIGHT = -0x23456800;

TEST_F(LinkDispatchTest, StreamPlaysThroughItsRingAndStopsTouchingItAfterClose)
{
    const UpperStreamSpec spec = {0, 1, 1, 256, LEFT, RIGHT};
    ASSERT_EQ(upper->openStream(&spec), STATUS_SUCCESS);
    EXPECT_EQ(engine()->mixer.channelMask[CLIENT_SLOT_WAVERT][MIX_OUTPUT], 0x0Cu);
    run(200);  // past start-up

    // Once per period of 256 frames: one second at 48000 Hz is 187.5 periods.
    const LONG before = upper->callbacks;
    run(1000);
    const LONG perSecond = upper->callbacks - before;
    EXPECT_GE(perSecond, 186);
    EXPECT_LE(perSecond, 189);
    EXPECT_EQ(upper->lastPeriod, 256u);
    EXPECT_EQ(upper->callbacksBelowDispatch, 0);

    // The pair's samples reach device outputs 3 and 4 and nothing else.
    std::vector<int32_t> out = host->device().outputSamples();
    ASSERT_GE(out.size(), 4u * 48000);
    const size_t frames = out.size() / 4;
    size_t matching = 0;
    for (size_t f = frames - 24000; f < frames; ++f) {
        EXPECT_EQ(out[4 * f + 0], 0);
        EXPECT_EQ(out[4 * f + 1], 0);
        if (out[4 * f + 2] == LEFT >> 8 && out[4 * f + 3] == RIGHT >> 8) ++matching;
    }
    EXPECT_EQ(matching, 24000u);

    // Closing removes the callback and the ring and frees the ring's memory;
    // the completions keep running on the bus thread and never reach either.
    upper->closeStream();
    EXPECT_EQ(engine()->mixer.fifoRings[CLIENT_SLOT_WAVERT][MIX_OUTPUT][2], nullptr);
    EXPECT_EQ(engine()->mixer.fifoRings[CLIENT_SLOT_WAVERT][MIX_OUTPUT][3], nullptr);
    const LONG atClose = upper->callbacks;
    host->device().clearRecords();
    run(200);
    EXPECT_EQ(upper->callbacks, atClose);
    out = host->device().outputSamples();
    ASSERT_FALSE(out.empty());
    for (size_t f = out.size() / 4 - 4800; f < out.size() / 4; ++f) {
        EXPECT_EQ(out[4 * f + 2], 0);
        EXPECT_EQ(out[4 * f + 3], 0);
    }
}

// The device goes away while the stream runs: the upper driver closes the
// stream and releases the link once on its way down, and nothing it owned
// is touched afterwards.
TEST_F(LinkDispatchTest, SurpriseRemovalWhileStreamingReleasesEverythingOnce)
{
    const UpperStreamSpec spec = {0, 0, 0, 480, LEFT, RIGHT};
    ASSERT_EQ(upper->openStream(&spec), STATUS_SUCCESS);
    run(100);
    EXPECT_GT(upper->callbacks, 0);
    host->unplug();
    sim::settle();
    EXPECT_EQ(upper->ring, nullptr);
    EXPECT_EQ(upper->linkReleases, 1u);
    EXPECT_EQ(outstandingOf("UpTs"), 0u);
    run(50);
}

}  // namespace
}  // namespace kolvivu::test
