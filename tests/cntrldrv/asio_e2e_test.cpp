// The ASIO road over the control interface: StatusBlock and ring memory
// mapped, channel rings registered, waits pended on a completion port and
// completed once per capture transfer while the device streams; ring
// registration refusals and a user side that scribbles over its headers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <Descriptors.h>
#include <sim/usb.h>

#include "AsioRoad.h"
#include "SettingsRecord.h"

namespace kolvivu::test {
namespace {

TEST_F(AsioRoad, EachCaptureTransferCompletesOneWait)
{
    EXPECT_EQ(status->bufferFrames, 256u);
    EXPECT_EQ(status->sampleRate, 48000u);

    // Output channel 0 carries a counter, left-justified as every ring sample.
    std::vector<int32_t> counter(4096);
    for (uint32_t i = 0; i < counter.size(); ++i) counter[i] = int32_t((i + 1) << 8);
    ASSERT_EQ(ringWriteOffset(ring(0), counter.data(), uint32_t(counter.size())), counter.size());

    NotifyBlock blocks[4];
    for (auto& b : blocks) pend(&b);
    ASSERT_TRUE(startStop(0x3F, 0x3F, 1).ok);
    run(1);
    LONGLONG lastStamp = 0;
    for (auto& completedBlock : drain()) pend(completedBlock.first);  // resubmit what completed

    // With waits pending every capture transfer (1 ms) completes exactly one.
    uint32_t completed = 0;
    for (int ms = 0; ms < 20; ++ms) {
        run(1);
        auto done = drain();
        ASSERT_EQ(done.size(), 1u) << "millisecond " << ms;
        NotifyBlock* b = done[0].first;
        EXPECT_EQ(done[0].second, 0u);
        EXPECT_EQ(b->message.missedPeriods, 0u);
        EXPECT_GT(LONGLONG(b->message.timestamp), lastStamp);
        lastStamp = LONGLONG(b->message.timestamp);
        ++completed;
        pend(b);
    }
    EXPECT_EQ(completed, 20u);

    // Three transfers find nothing waiting: the next completion says so.
    NotifyBlock* all[4] = {&blocks[0], &blocks[1], &blocks[2], &blocks[3]};
    ASSERT_TRUE(CancelIoEx(client.handle(), nullptr));
    auto cancelled = drain();
    EXPECT_EQ(cancelled.size(), 4u);
    for (auto& c : cancelled) EXPECT_EQ(c.second, DWORD(ERROR_OPERATION_ABORTED));
    run(3);
    pend(all[0]);
    run(1);
    auto done = drain();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].first->message.missedPeriods, 3u);

    // framesReady counts whole buffers delivered; the input rings hold them.
    const uint32_t ready = __atomic_load_n(&status->framesReady, __ATOMIC_ACQUIRE);
    EXPECT_GT(ready, 0u);
    EXPECT_EQ(ready % 256, 0u);
    const uint32_t inputReadable = uint32_t(ringReadableOffset(ring(6)));
    EXPECT_GE(inputReadable, ready);
    std::vector<int32_t> input(inputReadable);
    ringReadOffset(ring(6), input.data(), inputReadable);
    for (size_t i = 1; i < input.size(); ++i) {
        ASSERT_EQ(uint32_t(input[i] - input[i - 1]), 0x100u) << "device input 1 is a counter, at " << i;
        ASSERT_EQ(input[i] & 0xFF, 0);
    }

    // The output counter reached device output 1 in order.
    auto played = host->device().outputSamples();
    std::vector<int32_t> out1;
    for (size_t f = 0; f < played.size() / 4; ++f) out1.push_back(played[f * 4]);
    auto first = std::find(out1.begin(), out1.end(), 1);
    ASSERT_NE(first, out1.end());
    for (int32_t v = 1; first != out1.end() && *first != 0; ++first, ++v) ASSERT_EQ(*first, v);

    // Stop and close end it cleanly; a wait pended meanwhile is cancelled.
    ASSERT_TRUE(startStop(0x3F, 0x3F, 0).ok);
    pend(all[1]);
    ASSERT_TRUE(CancelIoEx(client.handle(), nullptr));
    done = drain();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].second, DWORD(ERROR_OPERATION_ABORTED));
}

TEST_F(AsioRoad, RingOutsideTheMemoryOrMalformedIsRefusedAndTheOldOneStays)
{
    const uint64_t base = memory;
    const uint64_t end = memory + CHANNELS * RING_SLOT;
    // A spare header inside the memory that each case spoils in one way.
    auto spare = [&](void (*spoil)(SharedRingOffset&)) {
        SharedRingOffset* h = ring(11);
        ringInitOffset(RING_OFFSET_HEADER_BYTES, h, 4, RING_SAMPLES);
        spoil(*h);
        return toWireAddress(h);
    };
    struct Case {
        const char* what;
        uint64_t address;
    };
    const Case cases[] = {
        {"before the start", base - 40},
        {"far before the start", base - 0x100000},
        {"across the end", end - 8},
        {"at the end", end},
        {"top of the address space", ~0ull - 39},
        {"misaligned", base + 4},
        {"size not a power of two", spare([](SharedRingOffset& h) { h.size = 6000; })},
        {"huge size", spare([](SharedRingOffset& h) {
             h.size = 0x80000000u;
             h.bigMask = 0xFFFFFFFFu;
             h.smallMask = 0x7FFFFFFFu;
         })},
        {"data beyond the end", spare([](SharedRingOffset& h) { h.dataOffset = 48; })},
        {"bad big mask", spare([](SharedRingOffset& h) { h.bigMask = 0x3FFF0; })},
        {"bad small mask", spare([](SharedRingOffset& h) { h.smallMask = 0; })},
        {"data offset inside the header", spare([](SharedRingOffset& h) { h.dataOffset = 8; })},
        {"element size 2", spare([](SharedRingOffset& h) { h.elementBytes = 2; })},
    };
    for (const Case& c : cases) {
        Reply r = attach(1, 0, c.address);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.error, DWORD(ERROR_INVALID_PARAMETER)) << c.what;
    }
    EXPECT_FALSE(attach(1, 6, toWireAddress(ring(6))).ok) << "channel 6";
    EXPECT_FALSE(attach(2, 0, toWireAddress(ring(6))).ok) << "direction 2";
    EXPECT_FALSE(attach(1, 0, toWireAddress(ring(6)), key + 1).ok) << "another key";

    // The ring registered before is still the one that receives input 1.
    ringInitOffset(RING_OFFSET_HEADER_BYTES, ring(11), 4, RING_SAMPLES);
    ASSERT_TRUE(startStop(0, 0x1, 1).ok);
    run(20);
    EXPECT_GT(ringReadableOffset(ring(6)), 0);
    EXPECT_EQ(ringReadableOffset(ring(11)), 0);
}

TEST_F(AsioRoad, ScribbledHeadersNeverMoveDataOutsideTheRing)
{
    // Ring memory of one ring and a guard after it; the ring registered
    // as input 1 and output 1.
    ASSERT_TRUE(allocRings(2 * RING_SLOT).ok);
    auto* bytes = fromWireAddress<unsigned char>(memory);
    ASSERT_EQ(ringInitOffset(RING_OFFSET_HEADER_BYTES, ring(0), 4, RING_SAMPLES), 0);
    std::memset(bytes + RING_SLOT, 0x5A, RING_SLOT);
    ASSERT_TRUE(attach(1, 0, memory).ok);
    ASSERT_TRUE(attach(0, 0, memory).ok);
    ASSERT_TRUE(startStop(0x1, 0x1, 1).ok);

    const uint32_t garbage[] = {0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 12345, 16383, 16384, 0};
    for (uint32_t g : garbage) {
        SharedRingOffset* h = ring(0);
        h->writeIndex = g;
        h->readIndex = g * 7 + 3;
        h->size = g;
        h->bigMask = g;
        h->smallMask = g;
        h->dataOffset = g;
        h->elementBytes = g;
        run(12);
    }
    size_t spoiled = 0;
    for (uint32_t i = 0; i < RING_SLOT; ++i) spoiled += bytes[RING_SLOT + i] != 0x5A;
    EXPECT_EQ(spoiled, 0u);
    ASSERT_TRUE(startStop(0x1, 0x1, 0).ok);
}

TEST_F(AsioRoad, ReallocationAndReleaseDetachTheRings)
{
    ASSERT_TRUE(startStop(0, 0x1, 1).ok);
    run(10);
    ASSERT_GT(ringReadableOffset(ring(6)), 0);
    // asioActive is the client's word; without it the slot does not count as
    // busy and the holder may swap its memory while the channels run.
    ASSERT_TRUE(allocRings(CHANNELS * RING_SLOT).ok);
    ASSERT_NE(memory, 0u);
    // Headers laid where the old rings were, not registered: the engine
    // writes into none of them (the old registrations went with the memory).
    for (uint32_t i = 0; i < CHANNELS; ++i) ringInitOffset(RING_OFFSET_HEADER_BYTES, ring(i), 4, RING_SAMPLES);
    run(10);
    EXPECT_EQ(ringReadableOffset(ring(6)), 0) << "input 1 is detached";
    ASSERT_TRUE(attach(1, 0, toWireAddress(ring(6))).ok);
    run(10);
    EXPECT_GT(ringReadableOffset(ring(6)), 0) << "and attaches again in the new memory";

    // While the client marks itself active the memory stays; 0 is written
    // through the result address.
    status->asioActive = ASIO_ACTIVE_MARK;
    Reply refused = allocRings(RING_SLOT);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, DWORD(ERROR_GEN_FAILURE));
    EXPECT_EQ(memory, 0u);
    ASSERT_TRUE(startStop(0, 0x1, 0).ok);

    // Size 0 frees it and detaches; the StatusBlock mapping stays, and the
    // channel runs on without a ring.
    EXPECT_TRUE(allocRings(0).ok);
    EXPECT_EQ(sim::userViewCount(sim::currentProcess()), 1u);
    status->asioActive = 0;
    ASSERT_TRUE(startStop(0, 0x1, 1).ok);
    run(10);
    ASSERT_TRUE(startStop(0, 0x1, 0).ok);
}

TEST_F(AsioRoad, OnlyTheRingMemoryHolderDetachesRings)
{
    ControlClient other(path);
    ControlMessage detach = message(CONTROL_GROUP_ASIO, ASIO_ATTACH_RING);
    detach.direction = 1;
    detach.channel = 0;
    Reply r = other.send(detach);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, DWORD(ERROR_SHARING_VIOLATION));
    ASSERT_TRUE(startStop(0, 0x1, 1).ok);
    run(10);
    const int32_t readable = ringReadableOffset(ring(6));
    EXPECT_GT(readable, 0) << "input 1 still has its ring";

    // The holder's own removal is served.
    EXPECT_TRUE(client.send(detach).ok);
    std::vector<int32_t> drained(RING_SAMPLES);
    ringReadOffset(ring(6), drained.data(), uint32_t(ringReadableOffset(ring(6))));
    run(10);
    EXPECT_EQ(ringReadableOffset(ring(6)), 0);
    ASSERT_TRUE(startStop(0, 0x1, 0).ok);
}

// A client that dies while streaming (its handle closed by the process's
// end, nothing given back) leaves the ASIO slot switched off and the busy
// word clear: the next client is not locked out.
TEST_F(AsioRoad, ADeadClientLeavesTheSlotToTheNext)
{
    ControlClient next(path);
    ASSERT_TRUE(startStop(0x3F, 0x3F, 1).ok);
    status->asioActive = ASIO_ACTIVE_MARK;
    run(10);
    const ControlMessage busy = message(CONTROL_GROUP_ASIO, ASIO_QUERY_BUSY);
    ASSERT_EQ(next.send(busy).m.result, uint32_t(ASIO_ACTIVE_MARK));

    CloseHandle(port);
    port = nullptr;
    client.close();
    status = nullptr;  // unmapped with the handle

    Reply idle = next.send(busy);
    ASSERT_TRUE(idle.ok);
    EXPECT_EQ(idle.m.result, 0u);
    ControlMessage active = message(CONTROL_GROUP_PANEL, PANEL_QUERY_CLIENT_ACTIVE);
    active.clientSlot = CLIENT_SLOT_ASIO;
    active.directionSelector = -1;
    EXPECT_EQ(next.send(active).m.activeResult, 0u);

    ControlMessage map = message(CONTROL_GROUP_ASIO, ASIO_MAP_STATUS_BLOCK);
    map.flag = 1;
    Reply mapped = next.send(map);
    ASSERT_TRUE(mapped.ok);
    EXPECT_EQ(fromWireAddress<StatusBlock>(mapped.m.statusBlockAddress)->asioActive, 0u);
    uint64_t base = 0;
    ControlMessage alloc = message(CONTROL_GROUP_ASIO, ASIO_ALLOC_RING_MEMORY);
    alloc.ringMemoryBytes = RING_SLOT;
    alloc.clientKey = mapped.m.mappingHandle;
    alloc.resultAddress = toWireAddress(&base);
    EXPECT_TRUE(next.send(alloc).ok);
    EXPECT_NE(base, 0u);
}

// Streams that cannot start carry no ASIO channels: the slot stays off, and
// a later start once the device lets them run takes the channels.
TEST_F(AsioRoad, ChannelsAreTakenOnlyByStreamsThatStarted)
{
    ASSERT_TRUE(client.send(message(CONTROL_GROUP_PANEL, PANEL_STOP_STREAMING)).ok);
    sim::usb::refusePipeResets(host->sharedDevice(), simdev::EP_FEEDBACK, sim::usb::REFUSE_ALWAYS);
    ASSERT_TRUE(startStop(0x3F, 0x3F, 1).ok);
    run(10);
    ControlMessage active = message(CONTROL_GROUP_PANEL, PANEL_QUERY_CLIENT_ACTIVE);
    active.clientSlot = CLIENT_SLOT_ASIO;
    active.directionSelector = -1;
    EXPECT_EQ(client.send(active).m.activeResult, 0u);
    EXPECT_EQ(sim::usb::pendingTransfers(host->pdo()), 0u);

    sim::usb::refusePipeResets(host->sharedDevice(), simdev::EP_FEEDBACK, 0);
    ASSERT_TRUE(startStop(0x3F, 0x3F, 1).ok);
    run(10);
    EXPECT_EQ(client.send(active).m.activeResult, 1u);
    EXPECT_GT(ringReadableOffset(ring(6)), 0);
    ASSERT_TRUE(startStop(0x3F, 0x3F, 0).ok);
}

// On the real-time clock the completions run while requests change what
// they read: channel masks (ASIO start and stop), the live settings (routes,
// mutes, virtual pairs) and the rings. Every word they share is used
// atomically or under the passes' locks (ThreadSanitizer checks the build
// that runs it), and the audio still flows afterwards.
TEST_F(AsioRoad, RequestsAndCompletionsShareOnlyAtomicWords)
{
    ControlClient panel(path);
    SettingsRecord record{};
    ControlMessage get = message(CONTROL_GROUP_PANEL, PANEL_GET_SETTINGS);
    get.settingsAddress = toWireAddress(&record);
    ASSERT_TRUE(panel.send(get).ok);
    ASSERT_TRUE(startStop(0x3F, 0x3F, 1).ok);

    sim::setClockMode(sim::ClockMode::RealTime);
    std::atomic<bool> done{false};
    std::thread settings([&] {
        ControlMessage set = message(CONTROL_GROUP_PANEL, PANEL_SET_SETTINGS);
        set.settingsAddress = toWireAddress(&record);
        for (int i = 0; !done.load(); ++i) {
            record.mixVirtual12 = i & 1;
            record.routing[2][0].active = (i >> 1) & 1;
            record.routing[2][0].targetSlot = CLIENT_SLOT_ASIO;
            record.routing[2][0].targetChannel = 1;
            record.routing[2][1].linked = (i >> 1) & 1;
            record.routing[0][i % 6].muted = i & 1;
            EXPECT_TRUE(panel.send(set).ok);
        }
    });
    std::thread channels([&] {
        for (int i = 0; !done.load(); ++i) {
            EXPECT_TRUE(startStop(i & 1 ? 0x3F : 0x05, 0x3F, i & 1).ok);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    done = true;
    settings.join();
    channels.join();
    sim::setClockMode(sim::ClockMode::Stepped);
    sim::settle();

    ASSERT_TRUE(startStop(0x3F, 0x3F, 1).ok);
    std::vector<int32_t> scratch(RING_SAMPLES);
    ringReadOffset(ring(6), scratch.data(), uint32_t(ringReadableOffset(ring(6))));
    run(20);
    EXPECT_GT(ringReadableOffset(ring(6)), 0) << "input 1 still arrives";
    ASSERT_TRUE(startStop(0x3F, 0x3F, 0).ok);
}

}  // namespace
}  // namespace kolvivu::test
