// The ASIO driver's free functions against the control driver on one, two
// or three simulated devices: opening (and refusing while another process
// streams), the StatusBlock mapping and its removal, ring memory and ring
// attachment per device, starting and stopping channels across devices,
// notification requests through a completion port, the accessors and their
// fallbacks, and the threads that call all of this at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <thread>
#include <vector>

#include "ClientFixture.h"
#include "SharedRing.h"

namespace kolvivu::test {
namespace {

constexpr uint32_t RING_SLOT = 32808;  // 40-byte header + 8192 samples
constexpr uint32_t RING_SAMPLES = 8192;
constexpr uint32_t RING_BYTES = 12 * RING_SLOT;
constexpr ULONG_PTR PORT_KEY = 0x77;

// Whether the ASIO slot of the device behind the handle has an enabled
// output (direction 0) or input (direction 1) among channels 0 to 3.
uint32_t asioActive(HANDLE handle, int32_t direction)
{
    ControlMessage m;
    std::memset(&m, 0, sizeof m);
    m.group = CONTROL_GROUP_PANEL;
    m.command = PANEL_QUERY_CLIENT_ACTIVE;
    m.clientSlot = CLIENT_SLOT_ASIO;
    m.directionSelector = direction;
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(handle, IOCTL_CONTROL_MESSAGE, &m, sizeof m, &m, sizeof m, &returned, nullptr));
    return m.activeResult;
}

SharedRingOffset* ringAt(uint64_t address) { return fromWireAddress<SharedRingOffset>(address); }

using AsioClientTest = ClientMachine;

TEST_F(AsioClientTest, OpenHardwareWithoutDeviceLeavesNoSet)
{
    HandshakeDeviceAnswers wrong = GOOD_ANSWER;
    wrong.answer0 = 0;
    addHandshakeDevice(wrong);
    EXPECT_EQ(openHardware(), -1);
    EXPECT_EQ(getDeviceCount(), 0);
    EXPECT_EQ(getDeviceHandle(0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(sim::handleCount(sim::currentProcess()), handlesBefore);
}

TEST_F(AsioClientTest, OpenHardwareMapsOnceAndCountsOnTheSecondCall)
{
    plugDevices(2);
    ASSERT_EQ(openHardware(), 1);
    EXPECT_EQ(getDeviceCount(), 2);
    EXPECT_EQ(sim::userViewCount(sim::currentProcess()), 1u) << "the StatusBlock, mapped once";
    EXPECT_EQ(getDriverBufferFrames(), 256);
    EXPECT_EQ(getCurrentSampleRate(), 48000u);
    EXPECT_EQ(getHardwareBufferFrames(), 256u);
    EXPECT_EQ(getUsbBufferCount(), 4u);

    // Slots count from the first opened, devices from the last.
    EXPECT_NE(getDeviceHandle(0), INVALID_HANDLE_VALUE);
    EXPECT_NE(getDeviceHandle(1), INVALID_HANDLE_VALUE);
    EXPECT_EQ(getDeviceHandle(2), INVALID_HANDLE_VALUE);
    EXPECT_EQ(getDeviceHandle(-1), INVALID_HANDLE_VALUE);
    EXPECT_EQ(getNotifyHandle(0), getDeviceHandle(1));
    EXPECT_EQ(getNotifyHandle(1), getDeviceHandle(0));

    addHandshakeDevice(GOOD_ANSWER);
    EXPECT_EQ(openHardware(), 2) << "no second enumeration";
    EXPECT_EQ(handshakeApi()->records[0].opens, 0);
    EXPECT_EQ(sim::userViewCount(sim::currentProcess()), 1u);

    closeHardware();
    EXPECT_EQ(getDeviceCount(), 0);
    EXPECT_EQ(sim::userViewCount(sim::currentProcess()), 0u) << "mapping removed";
    EXPECT_EQ(sim::handleCount(sim::currentProcess()), handlesBefore);
    EXPECT_EQ(sim::pnp::openHandleCount(host->pdo()), 0u);
    EXPECT_EQ(sim::pnp::openHandleCount(host->extraPdo(0)), 0u);
    EXPECT_EQ(getDriverBufferFrames(), -1);
    closeHardware();  // nothing left to do

    // The control driver let go of the mapping: a new client maps again.
    for (PDEVICE_OBJECT pdo : rootDevices) sim::pnp::reportDeviceMissing(pdo);
    rootDevices.clear();
    sim::settle();
    ASSERT_EQ(openHardware(), 1);
    ASSERT_EQ(getDeviceCount(), 2);
    EXPECT_EQ(getDriverBufferFrames(), 256);
}

TEST_F(AsioClientTest, OpenHardwareIsRefusedWhileAnotherProcessStreams)
{
    plugDevices(1);
    sim::Process* other = sim::createProcess("other host");
    DeviceSet otherSet;
    uint64_t otherKey = 0, otherBlock = 0;
    {
        sim::ScopedProcess inside(other);
        ASSERT_EQ(otherSet.open(), 1);
        otherSet.select(0);
        otherSet.mapAsioStatusBlock(1, &otherKey, &otherBlock);
        ASSERT_NE(otherBlock, 0u);
        otherSet.startStopChannels(0x1, 0x1, 1);
        fromWireAddress<StatusBlock>(otherBlock)->asioActive = ASIO_ACTIVE_MARK;
    }

    const size_t handles = sim::handleCount(sim::currentProcess());
    EXPECT_EQ(openHardware(), -2);
    EXPECT_EQ(getDeviceCount(), 0) << "no set left behind";
    EXPECT_EQ(sim::handleCount(sim::currentProcess()), handles);
    EXPECT_EQ(sim::userViewCount(sim::currentProcess()), 0u);

    {
        sim::ScopedProcess inside(other);
        otherSet.startStopChannels(0x1, 0x1, 0);
        otherSet.mapAsioStatusBlock(0, &otherKey, &otherBlock);
        otherSet.closeAll();
    }
    sim::terminateProcess(other);
    EXPECT_EQ(openHardware(), 1) << "once the other client stopped";
}

TEST_F(AsioClientTest, RingMemoryAndRingsBelongToTheChannelsDevice)
{
    plugDevices(1);
    for (int32_t devices = 1; devices <= 2; ++devices) {
        SCOPED_TRACE(devices);
        if (devices == 2) {
            ASSERT_TRUE(host->plugExtra());
        }
        ASSERT_EQ(openHardware(), 1);
        ASSERT_EQ(getDeviceCount(), devices);

        uint64_t memory = 0;
        ASSERT_TRUE(allocRingMemory(&memory, RING_BYTES));
        EXPECT_NE(memory, 0u);
        EXPECT_EQ(getRingMemoryBase(0), memory);
        EXPECT_EQ(sim::userViewCount(sim::currentProcess()), size_t(1 + devices));
        for (int32_t d = 0; d < devices; ++d) {
            const uint64_t base = getRingMemoryBase(d);
            ASSERT_NE(base, 0u);
            // Input channel 0 of each device lies at the start of its memory.
            ASSERT_EQ(ringInitOffset(RING_OFFSET_HEADER_BYTES, ringAt(base), 4, RING_SAMPLES), 0);
            EXPECT_EQ(attachChannelRing(1, 6 * d, base, 1), 0u) << "device " << d;
            if (devices == 2) {
                // The other device's memory is not this device's.
                EXPECT_EQ(attachChannelRing(1, 6 * (1 - d), base, 1), 1u) << "device " << d;
            }
        }
        EXPECT_EQ(getRingMemoryBase(devices), 0u);
        EXPECT_EQ(attachChannelRing(1, 6 * devices, memory, 1), 1u) << "no such device";
        EXPECT_EQ(attachChannelRing(1, -1, memory, 1), 1u);

        // Input channel 0 of every device fills its own ring.
        std::vector<int32_t> inputs;
        for (int32_t d = 0; d < devices; ++d) inputs.push_back(6 * d);
        ASSERT_EQ(startStopChannels(1, int32_t(inputs.size()), inputs.data(), 0, nullptr), 1);
        run(30);
        for (int32_t d = 0; d < devices; ++d) {
            EXPECT_GT(ringReadableOffset(ringAt(getRingMemoryBase(d))), 0u) << "device " << d;
        }
        ASSERT_EQ(startStopChannels(0, int32_t(inputs.size()), inputs.data(), 0, nullptr), 1);

        // 0 bytes frees every device's memory; the StatusBlock stays mapped.
        ASSERT_TRUE(allocRingMemory(&memory, 0));
        EXPECT_EQ(sim::userViewCount(sim::currentProcess()), 1u);
        EXPECT_EQ(getRingMemoryBase(0), 0u);
        EXPECT_EQ(getDriverBufferFrames(), 256);
        closeHardware();
    }
}

TEST_F(AsioClientTest, StartStopSwitchesEachDevicesOwnChannels)
{
    plugDevices(2);
    ASSERT_EQ(openHardware(), 1);
    HANDLE device0 = getNotifyHandle(0);
    HANDLE device1 = getNotifyHandle(1);

    const int32_t inputs[] = {0, 7};
    const int32_t outputs[] = {1};
    ASSERT_EQ(startStopChannels(1, 2, inputs, 1, outputs), 1);
    EXPECT_EQ(asioActive(device0, 0), 1u) << "output 1 on device 0";
    EXPECT_EQ(asioActive(device0, 1), 1u) << "input 0 on device 0";
    EXPECT_EQ(asioActive(device1, 0), 0u) << "no output on device 1";
    EXPECT_EQ(asioActive(device1, 1), 1u) << "input 1 on device 1";
    ASSERT_EQ(startStopChannels(0, 2, inputs, 1, outputs), 1);
    for (HANDLE h : {device0, device1}) {
        EXPECT_EQ(asioActive(h, 0), 0u);
        EXPECT_EQ(asioActive(h, 1), 0u);
    }

    // Channels of devices that are not there switch nothing, and never
    // wrap onto device 0.
    const int32_t far[] = {32, 38, -3, 48};
    ASSERT_EQ(startStopChannels(1, 4, far, 4, far), 1);
    for (HANDLE h : {device0, device1}) {
        EXPECT_EQ(asioActive(h, 0), 0u);
        EXPECT_EQ(asioActive(h, 1), 0u);
    }
}

TEST_F(AsioClientTest, NotificationCompletesThroughThePortBoundToTheClockDevice)
{
    plugDevices(1);
    ASSERT_EQ(openHardware(), 1);
    HANDLE port = CreateIoCompletionPort(getNotifyHandle(0), nullptr, PORT_KEY, 0);
    ASSERT_NE(port, nullptr);
    uint64_t memory = 0;
    ASSERT_TRUE(allocRingMemory(&memory, RING_BYTES));
    ASSERT_EQ(ringInitOffset(RING_OFFSET_HEADER_BYTES, ringAt(memory), 4, RING_SAMPLES), 0);
    ASSERT_EQ(attachChannelRing(1, 0, memory, 1), 0u);
    const int32_t input0 = 0;
    ASSERT_EQ(startStopChannels(1, 1, &input0, 0, nullptr), 1);
    run(20);  // streaming, with no request waiting

    NotifyBlock block;
    std::memset(&block, 0, sizeof block);
    ASSERT_EQ(submitNotifyBlock(&block), DWORD(ERROR_IO_PENDING));
    EXPECT_EQ(block.message.group, CONTROL_GROUP_ASIO);
    EXPECT_EQ(block.message.command, ASIO_WAIT_PERIOD);
    run(2);
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* done = nullptr;
    ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 0));
    EXPECT_EQ(done, &block.overlapped);
    EXPECT_EQ(key, PORT_KEY);
    EXPECT_EQ(bytes, CONTROL_MESSAGE_BYTES);
    EXPECT_GT(block.message.missedPeriods, 0u) << "transfers that found no request";
    EXPECT_NE(block.message.timestamp, 0u);

    // Kept waiting, the requests count the whole buffers delivered.
    for (int ms = 0; ms < 20; ++ms) {
        ASSERT_EQ(submitNotifyBlock(&block), DWORD(ERROR_IO_PENDING));
        run(1);
        ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 0)) << "millisecond " << ms;
    }
    EXPECT_GT(getFramesReady(), 0u) << "whole buffers delivered into the input ring";
    EXPECT_EQ(getFramesReady() % 256, 0u);
    EXPECT_GE(ringReadableOffset(ringAt(memory)), getFramesReady());

    // Resubmitted on the clock device's handle, then cancelled there.
    ASSERT_EQ(submitNotifyBlockOn(0, &block), DWORD(ERROR_IO_PENDING));
    EXPECT_TRUE(cancelNotifyBlocks(0, &block));
    EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(done, &block.overlapped);
    EXPECT_FALSE(cancelNotifyBlocks(0, nullptr)) << "nothing pending";
    EXPECT_FALSE(cancelNotifyBlocks(1, nullptr)) << "no device 1";
    EXPECT_EQ(submitNotifyBlockOn(1, &block), NOTIFY_NO_DEVICE);

    ASSERT_EQ(startStopChannels(0, 1, &input0, 0, nullptr), 1);
    CloseHandle(port);
}

TEST_F(AsioClientTest, EveryFunctionHasItsFallbackWithoutSetOrMapping)
{
    NotifyBlock block;
    std::memset(&block, 0, sizeof block);
    uint64_t memory = 5;
    const int32_t channel = 0;
    EXPECT_EQ(getDeviceCount(), 0);
    EXPECT_EQ(getDeviceHandle(0), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(allocRingMemory(&memory, RING_BYTES));
    EXPECT_EQ(memory, 5u);
    EXPECT_EQ(getRingMemoryBase(0), 0u);
    EXPECT_EQ(attachChannelRing(0, 0, 0x1000, 1), 1u);
    EXPECT_EQ(startStopChannels(1, 1, &channel, 1, &channel), 0);
    EXPECT_EQ(submitNotifyBlock(&block), DWORD(-1));
    EXPECT_EQ(submitNotifyBlockOn(0, &block), DWORD(-1));
    EXPECT_FALSE(cancelNotifyBlocks(0, &block));
    EXPECT_EQ(getNotifyHandle(0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(getHardwareBufferFrames(), 0u);
    EXPECT_FALSE(setHardwareBufferFrames(128, 0));
    EXPECT_FALSE(setHardwareSampleRate(48000, 96000));
    EXPECT_EQ(getUsbBufferCount(), 0u);
    EXPECT_EQ(getCurrentSampleRate(), 0u);
    EXPECT_EQ(getDriverBufferFrames(), -1);
    EXPECT_EQ(getFramesReady(), 0u);
    EXPECT_EQ(consumeFramesReady(10), 0u);
    setFramesReady(10);
    markAsioBusy();
    clearAsioBusy();
    EXPECT_EQ(getStatusBlock(), nullptr);
    closeHardware();

    // A set whose mapping failed: the settings record stands in for the rate.
    plugDevices(1);
    sim::failUserMappings(1);
    ASSERT_EQ(openHardware(), 1);
    sim::failUserMappings(0);
    EXPECT_EQ(getStatusBlock(), nullptr);
    EXPECT_EQ(getDriverBufferFrames(), -1);
    EXPECT_EQ(getCurrentSampleRate(), 48000u);
    EXPECT_EQ(getFramesReady(), 0u);
    EXPECT_EQ(consumeFramesReady(10), 0u);
    markAsioBusy();
    EXPECT_FALSE(allocRingMemory(&memory, RING_BYTES)) << "no key without a mapping";
    EXPECT_EQ(sim::userViewCount(sim::currentProcess()), 0u);
    EXPECT_EQ(getHardwareBufferFrames(), 256u);
}

TEST_F(AsioClientTest, StatusBlockWordsThroughTheAccessors)
{
    plugDevices(1);
    ASSERT_EQ(openHardware(), 1);
    StatusBlock* status = getStatusBlock();
    ASSERT_NE(status, nullptr);
    markAsioBusy();
    EXPECT_EQ(status->asioActive, ASIO_ACTIVE_MARK);
    clearAsioBusy();
    EXPECT_EQ(status->asioActive, 0u);

    struct {
        uint32_t ready, consume, taken, left;
    } const cases[] = {
        {256, 300, 256, 0},
        {512, 256, 256, 256},
        {0, 1, 0, 0},
        {100, 0, 0, 100},
    };
    for (const auto& c : cases) {
        setFramesReady(c.ready);
        EXPECT_EQ(getFramesReady(), c.ready);
        EXPECT_EQ(consumeFramesReady(c.consume), c.taken) << c.ready << " - " << c.consume;
        EXPECT_EQ(getFramesReady(), c.left) << c.ready << " - " << c.consume;
    }

    // The rate as the control driver publishes it, after a change.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(setHardwareSampleRate(48000, 88200));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to open device. Error 2\n");
    EXPECT_EQ(getCurrentSampleRate(), 88200u);
    EXPECT_TRUE(setHardwareBufferFrames(512, 1));
    EXPECT_EQ(getDriverBufferFrames(), 512);
}

TEST_F(AsioClientTest, ConsumingNeverWrapsWhileAnotherThreadAdds)
{
    plugDevices(1);
    ASSERT_EQ(openHardware(), 1);
    StatusBlock* status = getStatusBlock();
    ASSERT_NE(status, nullptr);
    setFramesReady(0);

    constexpr uint32_t ADDS = 100000, STEP = 3;
    std::atomic<bool> adding{true};
    std::thread adder([&] {
        std::atomic_ref<uint32_t> ready(status->framesReady);
        for (uint32_t i = 0; i < ADDS; ++i) ready.fetch_add(STEP);
        adding = false;
    });
    uint64_t taken = 0;
    uint32_t highest = 0;
    for (;;) {
        const bool last = !adding;
        highest = std::max(highest, getFramesReady());
        taken += consumeFramesReady(7);
        if (last && getFramesReady() == 0) break;
    }
    adder.join();
    EXPECT_EQ(taken, uint64_t(ADDS) * STEP) << "every frame added was taken once";
    EXPECT_LE(highest, ADDS * STEP) << "the counter wrapped below 0";
    EXPECT_EQ(getFramesReady(), 0u);
}

// A buffer-size read from the test's thread, asked for from inside each
// rate-change announcement: it runs between the rate loop's selection of a
// device and its request to that device, the window where a shared current
// index would send one thread's request to the other thread's device.
std::mutex g_readLock;
std::condition_variable g_readChanged;
bool g_readWanted, g_readDone;

ULONG readDuringAnnouncement()
{
    std::unique_lock<std::mutex> lock(g_readLock);
    g_readWanted = true;
    g_readDone = false;
    g_readChanged.notify_all();
    // With the library's lock held here the read cannot run before the
    // rate loop lets go: give up after a while.
    g_readChanged.wait_for(lock, std::chrono::milliseconds(20), [] { return g_readDone; });
    g_readWanted = false;
    return 0;
}

TEST_F(AsioClientTest, ConcurrentSelectionsNeverRedirectARequest)
{
    // Two stand-ins that count what reaches each, and the announcement
    // recorder that opens the window.
    addHandshakeDevice(GOOD_ANSWER);
    addHandshakeDevice(GOOD_ANSWER);
    addRateDevice();
    ASSERT_EQ(openHardware(), 1);
    ASSERT_EQ(getDeviceCount(), 2);
    const LONG before[2] = {handshakeApi()->records[0].messages, handshakeApi()->records[1].messages};
    g_readWanted = g_readDone = false;
    rateApi()->observe = &readDuringAnnouncement;

    constexpr int RATE_CHANGES = 3;
    std::atomic<bool> changing{true};
    std::thread rates([&] {
        for (int i = 0; i < RATE_CHANGES; ++i) setHardwareSampleRate(48000, 44100);
        changing = false;
    });
    LONG reads = 0;
    while (changing) {
        std::unique_lock<std::mutex> lock(g_readLock);
        if (!g_readChanged.wait_for(lock, std::chrono::milliseconds(1), [] { return g_readWanted && !g_readDone; })) {
            continue;
        }
        lock.unlock();
        getHardwareBufferFrames();
        ++reads;
        lock.lock();
        g_readDone = true;
        g_readChanged.notify_all();
    }
    rates.join();
    rateApi()->observe = nullptr;

    EXPECT_EQ(rateApi()->count, 2 * 2 * RATE_CHANGES);
    EXPECT_GT(reads, 0);
    // Device 0 is the last opened, in slot 1.
    EXPECT_EQ(handshakeApi()->records[0].messages - before[0], RATE_CHANGES) << "device 1";
    EXPECT_EQ(handshakeApi()->records[1].messages - before[1], RATE_CHANGES + reads) << "device 0";
}

}  // namespace
}  // namespace kolvivu::test
