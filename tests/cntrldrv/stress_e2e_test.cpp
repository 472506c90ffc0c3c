// Real concurrency: the control driver streams at 192 kHz with 32-frame
// buffers on the real-time clock while client threads in two simulated
// processes hammer it with settings writes, rate and buffer changes, ASIO
// start and stop, ring memory and ring attach and detach, event-slot
// replacement and status-block mapping; one process ends in the middle, its
// handles closed with their clean-up in that process while its threads still
// call. Afterwards nothing has crashed or stopped the machine, audio still
// flows, and once the device is gone no pool is left.
//
// Failures of single requests are expected (a mapping another handle holds, a
// ring the memory no longer covers, a handle the process end closed); what is
// checked is that the driver and the machine stay whole.
#include <gtest/gtest.h>

#include <AudioDevice.h>
#include <sim/machine.h>
#include <sim/pool.h>
#include <sim/process.h>
#include <sim/registry.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "ControlClient.h"
#include "DriverFixture.h"
#include "SettingsRecord.h"
#include "SharedRing.h"
#include "SimHost.h"

namespace kolvivu::test {
namespace {

constexpr uint32_t RING_SAMPLES = 2048;
constexpr uint32_t RING_SLOT = RING_OFFSET_HEADER_BYTES + RING_SAMPLES * 4;
constexpr uint32_t RING_CHANNELS = 12;  // outputs 0..5, then inputs 0..5

// What went through, so the test can tell that the load was real.
std::atomic<int> g_settingsWritten{0};
std::atomic<int> g_asioStarted{0};
std::atomic<int> g_panelMapped{0};

void pause(int microseconds) { std::this_thread::sleep_for(std::chrono::microseconds(microseconds)); }

SettingsRecord readSettings(ControlClient& c, bool* ok = nullptr)
{
    SettingsRecord record{};
    ControlMessage get = message(CONTROL_GROUP_PANEL, PANEL_GET_SETTINGS);
    get.settingsAddress = toWireAddress(&record);
    const bool done = c.send(get).ok;
    if (ok != nullptr) *ok = done;
    return record;
}

bool writeSettings(ControlClient& c, const SettingsRecord& record)
{
    ControlMessage set = message(CONTROL_GROUP_PANEL, PANEL_SET_SETTINGS);
    set.settingsAddress = toWireAddress(&record);
    return c.send(set).ok;
}

// One mapping of a status block: the reply's address and handle.
struct Mapping {
    uint64_t address = 0;
    uint64_t handle = 0;
};

Mapping mapStatus(ControlClient& c, uint32_t group, uint32_t command)
{
    ControlMessage m = message(group, command);
    m.flag = 1;
    Reply r = c.send(m);
    return r.ok ? Mapping{r.m.statusBlockAddress, r.m.mappingHandle} : Mapping{};
}

void unmapStatus(ControlClient& c, uint32_t group, uint32_t command, const Mapping& mapping)
{
    ControlMessage m = message(group, command);
    m.statusBlockAddress = mapping.address;
    m.mappingHandle = mapping.handle;
    c.send(m);
}

Reply allocRingMemory(ControlClient& c, uint32_t bytes, uint64_t key, uint64_t* base)
{
    ControlMessage m = message(CONTROL_GROUP_ASIO, ASIO_ALLOC_RING_MEMORY);
    m.ringMemoryBytes = bytes;
    m.clientKey = key;
    m.resultAddress = toWireAddress(base);
    return c.send(m);
}

Reply attachRing(ControlClient& c, uint32_t index, uint64_t address, uint64_t key)
{
    ControlMessage m = message(CONTROL_GROUP_ASIO, ASIO_ATTACH_RING);
    m.direction = index < 6 ? 0 : 1;
    m.channel = index % 6;
    m.ringAddress = address;
    m.clientKey = key;
    m.attach = address != 0 ? 1 : 0;
    return c.send(m);
}

Reply startStop(ControlClient& c, uint32_t outputs, uint32_t inputs, bool start)
{
    ControlMessage m = message(CONTROL_GROUP_ASIO, ASIO_START_STOP);
    m.outputMask = outputs;
    m.inputMask = inputs;
    m.enable = start ? 1 : 0;
    return c.send(m);
}

SharedRingOffset* ringAt(uint64_t base, uint32_t index)
{
    return reinterpret_cast<SharedRingOffset*>(fromWireAddress<unsigned char>(base) + size_t(index) * RING_SLOT);
}

// ---------------------------------------------------------------------------
// The hammering threads: each opens its own handle in its process and runs
// until told to stop.
// ---------------------------------------------------------------------------
void settingsWriter(ControlClient& c, const std::atomic<bool>& stop)
{
    for (uint32_t n = 0; !stop; ++n) {
        bool ok = false;
        SettingsRecord record = readSettings(c, &ok);
        if (!ok) {
            pause(200);
            continue;
        }
        record.outputMute[n % 4] = int32_t(n & 1);
        record.inputVolume[n % 4] = -int32_t((n % 16) * 256);
        record.routing[n % 4][n % 6].active = n & 1;
        record.routing[n % 4][n % 6].targetSlot = n % 4;
        record.routing[n % 4][n % 6].targetChannel = (n / 4) % 6;
        record.routing[n % 4][n % 6].muted = (n >> 1) & 1;
        if (writeSettings(c, record)) ++g_settingsWritten;
        pause(100);
    }
}

void rateAndBufferChanger(ControlClient& c, const std::atomic<bool>& stop)
{
    for (uint32_t n = 0; !stop; ++n) {
        ControlMessage rate = message(CONTROL_GROUP_ASIO, ASIO_SET_SAMPLE_RATE);
        rate.sampleRate = n % 3 == 2 ? 96000 : 192000;
        c.send(rate);
        ControlMessage frames = message(CONTROL_GROUP_PANEL, PANEL_SET_BUFFER_FRAMES);
        frames.bufferFrames = n % 2 ? 64 : 32;
        c.send(frames);
        pause(2000);
    }
}

void eventReplacer(ControlClient& c, const std::atomic<bool>& stop)
{
    HANDLE previous[3] = {};
    for (uint32_t n = 0; !stop; ++n) {
        const uint32_t which = n % 3;
        HANDLE fresh = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        ControlMessage m = which == 0   ? message(CONTROL_GROUP_PANEL, PANEL_SET_RATE_EVENT)
                           : which == 1 ? message(CONTROL_GROUP_PANEL, PANEL_SET_REMOVAL_EVENT)
                                        : message(CONTROL_GROUP_ASIO, ASIO_SET_EVENT);
        if (which == 2) {
            m.asioEvent = toWireAddress(fresh);
            m.eventSelector = 1 + n % 2;
        } else {
            m.panelEvent = toWireAddress(fresh);
        }
        c.send(m);
        // The driver holds its own reference: the handle may go at once.
        if (previous[which] != nullptr) CloseHandle(previous[which]);
        previous[which] = fresh;
        pause(300);
    }
    for (HANDLE h : previous)
        if (h != nullptr) CloseHandle(h);
}

// Maps and unmaps the panel's status block; reads it when `touch`.
void statusMapper(ControlClient& c, const std::atomic<bool>& stop, bool touch)
{
    while (!stop) {
        Mapping m = mapStatus(c, CONTROL_GROUP_PANEL, PANEL_MAP_STATUS_BLOCK);
        if (m.address != 0) ++g_panelMapped;
        if (m.address != 0 && touch) {
            volatile uint32_t rate = fromWireAddress<StatusBlock>(m.address)->sampleRate;
            (void)rate;
        }
        pause(200);
        if (m.address != 0) unmapStatus(c, CONTROL_GROUP_PANEL, PANEL_MAP_STATUS_BLOCK, m);
        pause(200);
    }
}

// The ASIO road in full: status block, ring memory, rings written into the
// mapped memory and attached, start, stop, detach, release.
void asioCycler(ControlClient& c, const std::atomic<bool>& stop)
{
    std::vector<int32_t> samples(256, 0x00123400);
    while (!stop) {
        Mapping status = mapStatus(c, CONTROL_GROUP_ASIO, ASIO_MAP_STATUS_BLOCK);
        if (status.address == 0) {
            pause(500);
            continue;
        }
        uint64_t base = 0;
        if (allocRingMemory(c, RING_CHANNELS * RING_SLOT, status.handle, &base).ok && base != 0) {
            for (uint32_t i = 0; i < RING_CHANNELS; ++i) {
                ringInitOffset(RING_OFFSET_HEADER_BYTES, ringAt(base, i), 4, RING_SAMPLES);
                if (i < 6) ringWriteOffset(ringAt(base, i), samples.data(), uint32_t(samples.size()));
                attachRing(c, i, toWireAddress(ringAt(base, i)), status.handle);
            }
            if (startStop(c, 0x3F, 0x3F, true).ok) ++g_asioStarted;
            for (int k = 0; k < 4 && !stop; ++k) {
                pause(500);
                for (uint32_t i = 6; i < RING_CHANNELS; ++i) {
                    std::vector<int32_t> sink(RING_SAMPLES);
                    ringReadOffset(ringAt(base, i), sink.data(), RING_SAMPLES);
                }
            }
            startStop(c, 0x3F, 0x3F, false);
            for (uint32_t i = 0; i < RING_CHANNELS; i += 2) attachRing(c, i, 0, status.handle);
            allocRingMemory(c, 0, status.handle, &base);
        }
        unmapStatus(c, CONTROL_GROUP_ASIO, ASIO_MAP_STATUS_BLOCK, status);
        pause(300);
    }
}

// The ASIO commands of a process that never touches the memory it is given:
// it may end at any moment.
void asioHolder(ControlClient& c, const std::atomic<bool>& stop)
{
    for (uint32_t n = 0; !stop; ++n) {
        Mapping status = mapStatus(c, CONTROL_GROUP_ASIO, ASIO_MAP_STATUS_BLOCK);
        uint64_t base = 0;
        if (status.address != 0) allocRingMemory(c, RING_CHANNELS * RING_SLOT, status.handle, &base);
        startStop(c, 0x03, 0x03, true);
        pause(400);
        startStop(c, 0x03, 0x03, false);
        if (n % 2 && status.address != 0) {
            allocRingMemory(c, 0, status.handle, &base);
            unmapStatus(c, CONTROL_GROUP_ASIO, ASIO_MAP_STATUS_BLOCK, status);
        }
        pause(400);
    }
}

sim::Thread* startWorker(sim::Process* process, const std::string& path, const std::atomic<bool>& stop,
                         std::function<void(ControlClient&, const std::atomic<bool>&)> body)
{
    return sim::createThread(
        [process, path, &stop, body = std::move(body)] {
            sim::ScopedProcess inside(process);
            ControlClient c;
            if (!c.open(path)) return;
            body(c, stop);
        },
        "stress");
}

void join(std::vector<sim::Thread*>& threads)
{
    for (sim::Thread* t : threads) {
        KeWaitForSingleObject(sim::threadObject(t), Executive, KernelMode, FALSE, nullptr);
        sim::releaseThread(t);
    }
    threads.clear();
}

TEST(DriverUnderLoad, ClientsInTwoProcessesHammerAStreamingDriverOnTheRealTimeClock)
{
    sim::resetMachine();
    sim::registry::reset();
    sim::ScopedBugCheckRecorder bugChecks;
    auto host = std::make_unique<SimHost>(KOLVIVU_DRIVER_PATH);
    ASSERT_TRUE(host->plug());
    host->device().setInputSource(simdev::InputSource::ramp());
    host->device().setRecordOutput(false);
    auto paths = controlInterfacePaths();
    ASSERT_EQ(paths.size(), 1u);
    const std::string path = paths[0];

    // 192 kHz, 32-frame buffers, on the real-time clock.
    ControlClient main(path);
    SettingsRecord start = readSettings(main);
    start.sampleRate = 192000;
    start.bufferFrames = 32;
    ASSERT_TRUE(writeSettings(main, start));
    sim::setClockMode(sim::ClockMode::RealTime);

    sim::Process* first = sim::createProcess("first");
    sim::Process* second = sim::createProcess("second");
    std::atomic<bool> stopFirst{false};
    std::atomic<bool> stopSecond{false};
    std::vector<sim::Thread*> firstThreads;
    std::vector<sim::Thread*> secondThreads;
    for (int copy = 0; copy < 2; ++copy) {
        firstThreads.push_back(startWorker(first, path, stopFirst, settingsWriter));
        secondThreads.push_back(startWorker(second, path, stopSecond, settingsWriter));
    }
    firstThreads.push_back(startWorker(first, path, stopFirst, rateAndBufferChanger));
    firstThreads.push_back(startWorker(first, path, stopFirst, eventReplacer));
    firstThreads.push_back(startWorker(first, path, stopFirst, asioCycler));
    firstThreads.push_back(startWorker(first, path, stopFirst,
                                       [](ControlClient& c, const std::atomic<bool>& s) { statusMapper(c, s, true); }));
    secondThreads.push_back(startWorker(second, path, stopSecond, rateAndBufferChanger));
    secondThreads.push_back(startWorker(second, path, stopSecond, eventReplacer));
    secondThreads.push_back(startWorker(second, path, stopSecond, asioHolder));
    secondThreads.push_back(startWorker(
        second, path, stopSecond, [](ControlClient& c, const std::atomic<bool>& s) { statusMapper(c, s, false); }));

    // Midway the second process ends: its handles close, with their clean-up
    // in that process, while its threads go on calling.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    sim::terminateProcess(second);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    stopSecond = true;
    stopFirst = true;
    join(secondThreads);
    join(firstThreads);
    sim::terminateProcess(second);  // what its threads opened after the end
    sim::terminateProcess(first);
    EXPECT_EQ(sim::userViewCount(first), 0u);
    EXPECT_EQ(sim::userViewCount(second), 0u);

    // Audio still flows: the ASIO road at 192 kHz / 32 frames moves capture
    // into the input rings and playback out of the device.
    SettingsRecord settled = readSettings(main);
    settled.sampleRate = 192000;
    settled.bufferFrames = 32;
    ASSERT_TRUE(writeSettings(main, settled));
    ControlMessage frames = message(CONTROL_GROUP_PANEL, PANEL_SET_BUFFER_FRAMES);
    frames.bufferFrames = 32;
    ASSERT_TRUE(main.send(frames).ok);
    EXPECT_GT(g_settingsWritten.load(), 0);
    EXPECT_GT(g_asioStarted.load(), 0);
    EXPECT_GT(g_panelMapped.load(), 0);
    Mapping status = mapStatus(main, CONTROL_GROUP_ASIO, ASIO_MAP_STATUS_BLOCK);
    ASSERT_NE(status.address, 0u) << "a mapping the ended process held was released";
    uint64_t base = 0;
    ASSERT_TRUE(allocRingMemory(main, RING_CHANNELS * RING_SLOT, status.handle, &base).ok);
    for (uint32_t i = 0; i < RING_CHANNELS; ++i) {
        ASSERT_EQ(ringInitOffset(RING_OFFSET_HEADER_BYTES, ringAt(base, i), 4, RING_SAMPLES), 0);
        ASSERT_TRUE(attachRing(main, i, toWireAddress(ringAt(base, i)), status.handle).ok) << i;
    }
    ASSERT_TRUE(startStop(main, 0x3F, 0x3F, true).ok);
    const StatusBlock* block = fromWireAddress<StatusBlock>(status.address);
    EXPECT_EQ(__atomic_load_n(&block->sampleRate, __ATOMIC_RELAXED), 192000u);
    EXPECT_EQ(__atomic_load_n(&block->bufferFrames, __ATOMIC_RELAXED), 32u);
    const simdev::DeviceCounters before = host->device().counters();
    uint32_t captured = 0;
    std::vector<int32_t> sink(RING_SAMPLES);
    for (int ms = 0; ms < 300 && captured == 0; ms += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        captured += ringReadOffset(ringAt(base, 6), sink.data(), RING_SAMPLES);
    }
    const simdev::DeviceCounters after = host->device().counters();
    EXPECT_GT(captured, 0u) << "capture reaches the ASIO input ring";
    EXPECT_GT(after.captureSent, before.captureSent);
    EXPECT_GT(after.framesReceived, before.framesReceived);
    EXPECT_TRUE(startStop(main, 0x3F, 0x3F, false).ok);
    main.close();

    sim::setClockMode(sim::ClockMode::Stepped);
    host.reset();
    sim::settle();
    for (const char* tag : DRIVER_TAGS) EXPECT_EQ(outstandingOf(tag), 0u) << "pool tag " << tag;
    EXPECT_EQ(bugChecks.count(), 0u);
    for (const std::string& text : bugChecks.messages()) ADD_FAILURE() << "bug check: " << text;
    sim::registry::reset();
    sim::resetMachine();
}

// A request that took its handle's file object before another thread closed
// the handle reaches the driver after the handle's clean-up: what it maps
// then belongs to a handle that is gone, and must go with it rather than
// stay mapped in the process until it ends. Each round one thread maps the
// status blocks and the ring memory on a handle in a loop while the test
// thread closes that handle at a different moment.
TEST(DriverUnderLoad, RequestsRacingTheCloseOfTheirHandleLeaveNoViewBehind)
{
    sim::resetMachine();
    sim::registry::reset();
    sim::ScopedBugCheckRecorder bugChecks;
    auto host = std::make_unique<SimHost>(KOLVIVU_DRIVER_PATH);
    ASSERT_TRUE(host->plug());
    auto paths = controlInterfacePaths();
    ASSERT_EQ(paths.size(), 1u);
    sim::setClockMode(sim::ClockMode::RealTime);
    sim::Process* racer = sim::createProcess("racer");
    int mapped = 0;
    for (int round = 0; round < 150 && !HasFailure(); ++round) {
        sim::ScopedProcess inside(racer);
        ControlClient c(paths[0]);
        const HANDLE handle = c.handle();
        std::atomic<int> maps{0};
        sim::Thread* mapper = sim::createThread(
            [racer, &c, &maps] {
                sim::ScopedProcess mine(racer);
                for (;;) {
                    Mapping panel = mapStatus(c, CONTROL_GROUP_PANEL, PANEL_MAP_STATUS_BLOCK);
                    Mapping asio = mapStatus(c, CONTROL_GROUP_ASIO, ASIO_MAP_STATUS_BLOCK);
                    uint64_t base = 0;
                    const Reply ring = allocRingMemory(c, RING_CHANNELS * RING_SLOT, asio.handle, &base);
                    if (panel.address == 0 && asio.address == 0 && !ring.ok && ring.error == ERROR_INVALID_HANDLE) {
                        return;  // the handle is closed
                    }
                    ++maps;
                }
            },
            "mapper");
        std::this_thread::sleep_for(std::chrono::microseconds(50 + (round % 10) * 150));
        CloseHandle(handle);
        KeWaitForSingleObject(sim::threadObject(mapper), Executive, KernelMode, FALSE, nullptr);
        sim::releaseThread(mapper);
        mapped += maps.load();
        EXPECT_EQ(sim::userViewCount(racer), 0u) << "round " << round;
    }
    EXPECT_GT(mapped, 0);
    sim::terminateProcess(racer);
    sim::setClockMode(sim::ClockMode::Stepped);
    host.reset();
    sim::settle();
    for (const char* tag : DRIVER_TAGS) EXPECT_EQ(outstandingOf(tag), 0u) << "pool tag " << tag;
    for (const std::string& text : bugChecks.messages()) ADD_FAILURE() << "bug check: " << text;
    sim::registry::reset();
    sim::resetMachine();
}

}  // namespace
}  // namespace kolvivu::test
