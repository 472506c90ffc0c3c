// The WaveRT stream's data path: chunk parameters, watermarks, the move
// rules, the copies (32-bit frames, 16-bit samples, splits at the buffer
// end), the period callback, PAUSE against a running callback, and event-mode
// render against a model of the control driver's ring reader.
#include "StreamRig.h"

#include <atomic>
#include <thread>

namespace {

StreamFormat fmt(ULONG rate, USHORT bits)
{
    StreamFormat f;
    f.rate = rate;
    f.bits = bits;
    return f;
}

// The control driver's side: frames put into or taken from the ring.
void deviceFill(SharedRing* ring, ULONG frames, uint64_t first = 0)
{
    std::vector<uint32_t> data(size_t(frames) * 2);
    for (ULONG f = 0; f < frames; ++f) {
        data[2 * f] = rampSample(first + f, 0);
        data[2 * f + 1] = rampSample(first + f, 1);
    }
    ASSERT_EQ(ringWrite(ring, data.data(), frames), frames);
}

TEST(ChunkParameters, FollowTheRate)
{
    struct {
        ULONG rate, render, capture, extra;
    } rows[] = {{44100, 441, 221, 44}, {48000, 480, 240, 48}, {96000, 960, 480, 96}, {192000, 1920, 960, 192}};
    for (const auto& r : rows) {
        StreamRig rig;
        ASSERT_EQ(rig.create(fmt(r.rate, 16)), STATUS_SUCCESS);
        EXPECT_EQ(rig.stream->renderChunkFrames, r.render) << r.rate;
        EXPECT_EQ(rig.stream->renderChunkBytes, r.render * 4) << r.rate;
        EXPECT_EQ(rig.stream->captureChunkFrames, r.capture) << r.rate;
        EXPECT_EQ(rig.stream->captureChunkBytes, r.capture * 4) << r.rate;
        EXPECT_EQ(rig.stream->extraChunkBytes, r.extra * 4) << r.rate;
        ASSERT_EQ(rig.allocate(19200), STATUS_SUCCESS);
        EXPECT_EQ(rig.stream->fillLimit, 3 * r.render * 4) << r.rate;
    }
    StreamRig rig;
    ASSERT_EQ(rig.create(fmt(48000, 32)), STATUS_SUCCESS);
    ASSERT_EQ(rig.allocateNotify(2, 2 * 3840), STATUS_SUCCESS);
    EXPECT_EQ(rig.stream->fillLimit, 120u);
}

TEST(Watermark, FromTheTransferBufferSize)
{
    const ULONG rows[][2] = {{32, 160},    {128, 640},   {204, 1020},  {205, 410},   {256, 512},
                             {1024, 2048}, {1025, 2050}, {2047, 4094}, {2048, 2048}, {8192, 2048}};
    for (const auto& r : rows) EXPECT_EQ(Watermark(r[0]), r[1]) << r[0];
}

// Render without notifications, 16-bit stereo at 48 kHz, watermark 512.
TEST(RenderMoves, TimerModeFillLimitWatermarkAndRoom)
{
    struct {
        ULONG inRing;
        ULONG moved;
    } rows[] = {{100, 2112}, {600, 1920}, {5760, 1920}, {5761, 0}, {32768 - 479, 0}};
    for (const auto& r : rows) {
        StreamRig rig;
        recordedLink().bufferFrames = 256;
        ASSERT_EQ(rig.create(fmt(48000, 16)), STATUS_SUCCESS);
        ASSERT_EQ(rig.allocate(19200), STATUS_SUCCESS);
        rig.run();
        ringAdvanceWrite(rig.ring(), r.inRing);
        KSAUDIO_POSITION position{};
        rig.stream->GetPosition(&position);
        EXPECT_EQ(rig.stream->bytesMoved, r.moved) << r.inRing;
        EXPECT_EQ(position.PlayOffset, r.moved) << r.inRing;
        EXPECT_EQ(position.WriteOffset, 0u) << r.inRing;
    }
}

// Render with 2400-frame periods before the period callback has run: a
// query moves a period while the ring holds at most a quarter of one.
TEST(RenderMoves, NotificationModeQueryBeforeTheFirstPeriod)
{
    for (ULONG inRing : {600u, 601u}) {
        StreamRig rig;
        ASSERT_EQ(rig.create(fmt(48000, 16)), STATUS_SUCCESS);
        ASSERT_EQ(rig.allocateNotify(2, 19200), STATUS_SUCCESS);
        KEVENT e;
        KeInitializeEvent(&e, NotificationEvent, FALSE);
        ASSERT_EQ(rig.stream->RegisterNotificationEvent(&e), STATUS_SUCCESS);
        rig.run();
        ringAdvanceWrite(rig.ring(), inRing);
        ULONG count = 7;
        rig.stream->GetPacketCount(&count);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(rig.stream->bytesMoved, inRing == 600 ? 9600u : 0u);
    }
}

TEST(CaptureMoves, PeriodsCountPacketsAndSetEveryEvent)
{
    StreamRig rig;
    ASSERT_EQ(rig.create(fmt(48000, 16), true), STATUS_SUCCESS);
    ASSERT_EQ(rig.allocateNotify(2, 19200), STATUS_SUCCESS);
    KEVENT a, b;
    KeInitializeEvent(&a, NotificationEvent, FALSE);
    KeInitializeEvent(&b, NotificationEvent, FALSE);
    ASSERT_EQ(rig.stream->RegisterNotificationEvent(&a), STATUS_SUCCESS);
    ASSERT_EQ(rig.stream->RegisterNotificationEvent(&b), STATUS_SUCCESS);
    rig.run();
    deviceFill(rig.ring(), 2399);
    rig.period();
    EXPECT_EQ(rig.stream->packetCount, 0u);
    EXPECT_EQ(KeReadStateEvent(&a), 0);
    deviceFill(rig.ring(), 1, 2399);
    rig.period();
    EXPECT_EQ(rig.stream->packetCount, 1u);
    EXPECT_EQ(rig.stream->bytesMoved, 9600u);
    EXPECT_NE(KeReadStateEvent(&a), 0);
    EXPECT_NE(KeReadStateEvent(&b), 0);
    // No SetWritePacket on a capture stream: every period reports a glitch.
    ASSERT_EQ(rig.miniport.etw.size(), 1u);
    EXPECT_EQ(rig.miniport.etw[0][0], WAVERT_ETW_GLITCH);
    EXPECT_EQ(rig.miniport.etw[0][3], 1u);
    // Upper halves of the ring samples.
    const UCHAR* buffer = rig.buffer();
    for (ULONG f = 0; f < 2400; f += 599) {
        uint16_t left;
        std::memcpy(&left, buffer + 4 * f, 2);
        EXPECT_EQ(left, uint16_t(rampSample(f, 0) >> 16)) << f;
    }
}

TEST(CaptureMoves, TimerModeQueriesMoveFiveMillisecondsAtATime)
{
    StreamRig rig;
    ASSERT_EQ(rig.create(fmt(44100, 32), true), STATUS_SUCCESS);
    ASSERT_EQ(rig.allocate(3 * 441 * 8), STATUS_SUCCESS);
    rig.run();
    deviceFill(rig.ring(), 2000);
    KSAUDIO_POSITION position{};
    rig.stream->GetPosition(&position);
    EXPECT_EQ(position.WriteOffset, 221u * 8);
    EXPECT_EQ(position.PlayOffset, 0u);
    for (int i = 0; i < 9; ++i) rig.stream->GetPosition(&position);
    EXPECT_EQ(rig.stream->bytesMoved, 9u * 221 * 8);  // 11 frames are too few for a tenth
    // The buffer holds 1323 frames: the sixth chunk crossed the end and was split.
    const auto* words = reinterpret_cast<const uint32_t*>(rig.buffer());
    EXPECT_EQ(words[0], rampSample(1323, 0));
    EXPECT_EQ(words[2 * 665 + 1], rampSample(1988, 1));
    EXPECT_EQ(words[2 * 666 + 1], rampSample(666, 1));
    EXPECT_EQ(words[2 * 1322], rampSample(1322, 0));
}

TEST(RenderCopies, SixteenBitWidensAndFrameCopySplitsAtTheBufferEnd)
{
    {
        StreamRig rig;
        ASSERT_EQ(rig.create(fmt(48000, 16)), STATUS_SUCCESS);
        ASSERT_EQ(rig.allocate(19200), STATUS_SUCCESS);
        const uint16_t sample[2] = {0x1234, 0xFEDC};
        std::memcpy(rig.buffer(), sample, 4);
        rig.run();
        KSAUDIO_POSITION position{};
        rig.stream->GetPosition(&position);
        uint32_t ringSamples[2];
        ASSERT_EQ(ringRead(rig.ring(), ringSamples, 1), 1u);
        EXPECT_EQ(ringSamples[0], 0x12340000u);
        EXPECT_EQ(ringSamples[1], 0xFEDC0000u);
    }
    // 24-in-32: a buffer of 700 frames, chunks of 480 + 48 frames below the
    // watermark of 2048; the second chunk crosses the end.
    StreamRig rig;
    recordedLink().bufferFrames = 2048;
    ASSERT_EQ(rig.create(fmt(48000, 32)), STATUS_SUCCESS);
    ASSERT_EQ(rig.allocate(700 * 8), STATUS_SUCCESS);
    auto* words = reinterpret_cast<uint32_t*>(rig.buffer());
    for (ULONG f = 0; f < 700; ++f) {
        words[2 * f] = rampSample(f, 0);
        words[2 * f + 1] = rampSample(f, 1);
    }
    rig.run();
    KSAUDIO_POSITION position{};
    rig.stream->GetPosition(&position);
    rig.stream->GetPosition(&position);
    EXPECT_EQ(rig.stream->bytesMoved, 2u * 528 * 8);
    EXPECT_EQ(position.PlayOffset, (2u * 528 - 700) * 8);
    std::vector<uint32_t> got(2 * 1056);
    ASSERT_EQ(ringRead(rig.ring(), got.data(), 1056), 1056u);
    for (ULONG f = 0; f < 1056; ++f) ASSERT_EQ(got[2 * f], rampSample(f % 700, 0)) << f;
}

// PAUSE while the control driver's completion keeps calling the period
// callback: the flush, the final move and the state are one step, so after
// PAUSE the ring holds exactly the final period and no packet follows.
TEST(PauseUnderCallback, FlushFinalMoveAndStateAreOneStep)
{
    StreamRig rig;
    ASSERT_EQ(rig.create(fmt(48000, 32)), STATUS_SUCCESS);
    ASSERT_EQ(rig.allocateNotify(2, 2 * 480 * 8), STATUS_SUCCESS);
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    ASSERT_EQ(rig.stream->RegisterNotificationEvent(&e), STATUS_SUCCESS);
    rig.stream->SetState(KSSTATE_ACQUIRE);
    rig.stream->SetState(KSSTATE_PAUSE);
    std::atomic<bool> done{false};
    std::thread completion([&] {
        while (!done.load()) {
            rig.period();
            // The control driver drains while its channels run.
            std::lock_guard<std::mutex> held(g_deviceLock);
            if (g_channelsRunning) ringAdvanceRead(rig.ring(), ringReadable(rig.ring()));
        }
    });
    for (int i = 0; i < 300; ++i) {
        rig.stream->SetState(KSSTATE_RUN);
        std::this_thread::yield();
        rig.stream->SetState(KSSTATE_PAUSE);
        const ULONGLONG packets = rig.stream->packetCount;
        const ULONG readable = ringReadable(rig.ring());
        // The final move put one period into the emptied ring (or nothing
        // when the buffer had not been reached); never more.
        ASSERT_TRUE(readable == 0 || readable == 480) << readable;
        std::this_thread::yield();
        ASSERT_EQ(rig.stream->packetCount, packets);
        ASSERT_EQ(ringReadable(rig.ring()), readable);
    }
    done = true;
    completion.join();
}

// --- event-mode render against the control driver ----------------------------------

struct EventCase {
    ULONG rate;
    ULONG bufferFrames;
    ULONG periodMs;
};

class EventModeRender : public ::testing::TestWithParam<EventCase> {};

// The engine writes one packet per notification into a two-packet buffer; the
// device side takes bufferFrames frames per block of device time when that
// many are readable, and counts period callbacks in device frames per 1 ms
// transfer (mix first, then the callbacks, as the playback completion does).
TEST_P(EventModeRender, NoStallNoShortTakeBitExact)
{
    const EventCase& c = GetParam();
    StreamRig rig;
    recordedLink().bufferFrames = c.bufferFrames;
    ASSERT_EQ(rig.create(fmt(c.rate, 32)), STATUS_SUCCESS);
    const ULONG period = c.rate * c.periodMs / 1000;
    ASSERT_EQ(rig.allocateNotify(2, 2 * period * 8), STATUS_SUCCESS);
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    ASSERT_EQ(rig.stream->RegisterNotificationEvent(&e), STATUS_SUCCESS);
    auto* words = reinterpret_cast<uint32_t*>(rig.buffer());
    auto writePacket = [&](uint64_t packet) {
        uint32_t* to = words + (packet % 2) * period * 2;
        for (ULONG f = 0; f < period; ++f) {
            to[2 * f] = rampSample(packet * period + f, 0);
            to[2 * f + 1] = rampSample(packet * period + f, 1);
        }
    };
    writePacket(0);
    writePacket(1);
    rig.stream->SetState(KSSTATE_ACQUIRE);
    rig.stream->SetState(KSSTATE_PAUSE);
    ASSERT_EQ(rig.stream->SetWritePacket(0, 0, 0), STATUS_SUCCESS);
    rig.stream->SetState(KSSTATE_RUN);

    SharedRing* ring = rig.ring();
    const ULONG n = c.bufferFrames;
    std::vector<uint32_t> block(size_t(n) * 2);
    uint64_t played = 0;
    uint64_t callbackCount = 0;
    long balance = 0;
    int shortTakes = 0;
    ULONG lastPacket = 0;
    uint64_t remainder = 0;
    const uint64_t milliseconds = 600;
    for (uint64_t ms = 0; ms < milliseconds; ++ms) {
        remainder += c.rate;
        const ULONG frames = ULONG(remainder / 1000);
        remainder %= 1000;
        balance += long(frames);
        while (balance > 0) {
            balance -= long(n);
            if (ringReadable(ring) >= n) {
                ringRead(ring, block.data(), n);
                for (ULONG f = 0; f < n; ++f) {
                    ASSERT_EQ(block[2 * f], rampSample(played + f, 0)) << "frame " << played + f;
                    ASSERT_EQ(block[2 * f + 1], rampSample(played + f, 1)) << "frame " << played + f;
                }
                played += n;
            } else if (played != 0) {
                shortTakes++;
            }
        }
        callbackCount += frames;
        if (callbackCount >= period) {
            callbackCount -= period;
            KeResetEvent(&e);
            rig.period();
            if (KeReadStateEvent(&e) != 0) {
                ULONG count = 0;
                ASSERT_EQ(rig.stream->GetPacketCount(&count), STATUS_SUCCESS);
                ASSERT_EQ(count, lastPacket + 1);
                lastPacket = count;
                writePacket(count + 1);
                ASSERT_EQ(rig.stream->SetWritePacket(count + 1, 0, 0), STATUS_SUCCESS);
            }
        }
    }
    EXPECT_EQ(shortTakes, 0);
    // Every period of device time gave a packet, and the device played all
    // but what the ring holds.
    const uint64_t devicePeriods = milliseconds * c.rate / 1000 / period;
    EXPECT_GE(lastPacket + 1, devicePeriods);
    EXPECT_GT(played + n + 2 * period + c.rate / 100, rig.stream->bytesMoved / 8);
    EXPECT_EQ(rig.stream->bytesMoved, uint64_t(lastPacket) * period * 8);
    KSAUDIO_PRESENTATION_POSITION presentation{};
    ASSERT_EQ(rig.stream->GetOutputStreamPresentationPosition(&presentation), STATUS_SUCCESS);
    EXPECT_EQ(presentation.u64PositionInBlocks, rig.stream->bytesMoved / 8);
}

std::vector<EventCase> eventCases()
{
    std::vector<EventCase> cases;
    for (ULONG rate : {48000u, 192000u}) {
        for (ULONG frames : {32u, 64u, 128u, 256u, 512u, 1024u, 2048u}) {
            for (ULONG ms : {3u, 5u, 10u, 20u}) cases.push_back({rate, frames, ms});
        }
    }
    cases.push_back({44100, 256, 10});
    cases.push_back({96000, 480, 7});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, EventModeRender, ::testing::ValuesIn(eventCases()), [](const auto& info) {
    return std::to_string(info.param.rate) + "Hz_N" + std::to_string(info.param.bufferFrames) + "_" +
           std::to_string(info.param.periodMs) + "ms";
});

}  // namespace
