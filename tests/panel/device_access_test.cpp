// The panel's device access against the control driver on the simulated
// device, in a simulated process of its own: what each record writer leaves
// in the record (read back by another process) and at the device (Feature
// Unit, clock and mode requests), the writers that must send nothing after a
// failed read, the sample-rate change with its announcements (the rate test
// driver stands in for the audio driver), the device listener's events, and
// the pipe client against a pipe server of the test's own.
#include <gtest/gtest.h>

#include <windows.h>

#include <AudioDevice.h>
#include <ClassRequests.h>
#include <sim/machine.h>
#include <sim/pnp.h>
#include <sim/pool.h>
#include <sim/process.h>
#include <sim/registry.h>
#include <sim/usb.h>
#include <sim/user.h>

#include <dlfcn.h>
#include <poll.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PanelDeviceAccess.h"
#include "SimHost.h"
#include "TestDriverApi.h"

namespace {

using namespace kolvivu::panel;
using kolvivu::SimHost;

HandshakeDriverApi* handshakeApi()
{
    static void* image = dlopen(HANDSHAKE_TEST_DRIVER, RTLD_NOW | RTLD_LOCAL);
    return reinterpret_cast<HandshakeDriverApiEntry>(dlsym(image, "handshakeDriverApi"))();
}

RateDriverApi* rateApi()
{
    static void* image = dlopen(RATE_TEST_DRIVER, RTLD_NOW | RTLD_LOCAL);
    return reinterpret_cast<RateDriverApiEntry>(dlsym(image, "rateDriverApi"))();
}

SimHost* g_host = nullptr;
// At each announcement: the rate the device's clock runs at.
ULONG deviceClockRate() { return g_host->device().state().sampleRate; }

struct Event {
    int event;
    int32_t count;  // handles in the set when it was delivered
};
std::vector<Event> g_events;
// Called at each event when set (the tests' stand-in for the main window).
std::function<void(DeviceSet*, int)> g_onEvent;

void recordEvent(void* userData, DeviceSet* set, int event)
{
    EXPECT_EQ(userData, &g_events);
    g_events.push_back(Event{event, set != nullptr ? set->getCount() : -1});
    if (g_onEvent) g_onEvent(set, event);
}

std::vector<int> eventsSeen()
{
    std::vector<int> out;
    for (const Event& e : g_events) out.push_back(e.event);
    return out;
}

class PanelDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::resetMachine();
        sim::registry::reset();
        *handshakeApi() = HandshakeDriverApi{};
        *rateApi() = RateDriverApi{};
        host = std::make_unique<SimHost>(KOLVIVU_DRIVER_PATH);
        g_host = host.get();
        sim::pnp::installDriver(HANDSHAKE_HARDWARE_ID, HANDSHAKE_TEST_DRIVER);
        sim::pnp::installDriver(RATE_HARDWARE_ID, RATE_TEST_DRIVER);
        panel = sim::createProcess("kolvivuPan.exe");
        reader = sim::createProcess("reader.exe");
        inside.emplace(panel);
        g_events.clear();
        g_onEvent = nullptr;
    }

    void TearDown() override
    {
        stopDeviceListener();
        EXPECT_EQ(deviceSet(), nullptr);
        EXPECT_EQ(sim::handleCount(panel), 0u) << "handles left in the panel";
        EXPECT_EQ(sim::userViewCount(panel), 0u) << "user views left in the panel";
        sim::failDeviceIoControl(0, 0, 0, 0);
        inside.reset();
        sim::terminateProcess(panel);
        sim::terminateProcess(reader);
        for (PDEVICE_OBJECT pdo : rootDevices) sim::pnp::reportDeviceMissing(pdo);
        host.reset();
        g_host = nullptr;
        sim::settle();
    }

    void addRootDevice(const char* hardwareId)
    {
        char instance[8];
        std::snprintf(instance, sizeof instance, "%04u", unsigned(rootDevices.size()));
        PDEVICE_OBJECT pdo = sim::pnp::createRootDevice({hardwareId, instance, {hardwareId}, {}, true, true});
        ASSERT_NE(pdo, nullptr);
        rootDevices.push_back(pdo);
    }

    void addHandshakeDevice(ULONG answer0)
    {
        handshakeApi()->devices[handshakeApi()->added] =
            HandshakeDeviceAnswers{answer0, IDENTIFY_ANSWER_1, 48000, 4, FALSE};
        addRootDevice(HANDSHAKE_HARDWARE_ID);
    }

    // Lets the machine run, then dispatches what reached the listener's queue.
    static void pump()
    {
        sim::settle();
        sim::dispatchQueuedMessages();
    }

    // Opens the device found by the listener (the listener's own first scan).
    void openPanelSet()
    {
        startDeviceListener(&g_events, &recordEvent);
        ASSERT_NE(deviceSet(), nullptr);
        ASSERT_EQ(deviceSet()->getCount(), 1);
    }

    // The record as another process reads it through the client library.
    SettingsRecord readBack()
    {
        sim::ScopedProcess other(reader);
        DeviceSet set;
        SettingsRecord record;
        std::memset(&record, 0xEE, sizeof record);
        EXPECT_EQ(set.open(), 1);
        set.select(0);
        EXPECT_TRUE(set.getSettings(reinterpret_cast<kolvivu::client::SettingsBlock*>(&record)));
        set.closeAll();
        return record;
    }

    // Another client's write of the record.
    void writeBack(const SettingsRecord& record)
    {
        sim::ScopedProcess other(reader);
        DeviceSet set;
        ASSERT_EQ(set.open(), 1);
        set.select(0);
        set.setSettings(*reinterpret_cast<const kolvivu::client::SettingsBlock*>(&record));
        set.closeAll();
    }

    std::unique_ptr<SimHost> host;
    std::vector<PDEVICE_OBJECT> rootDevices;
    sim::Process* panel = nullptr;
    sim::Process* reader = nullptr;
    std::optional<sim::ScopedProcess> inside;
};

// The data of the class requests that set one control of one entity.
std::vector<std::vector<uint8_t>> requestsTo(const std::vector<simdev::RequestRecord>& requests, uint8_t entity,
                                             uint8_t selector)
{
    std::vector<std::vector<uint8_t>> out;
    for (const auto& r : requests) {
        if (r.setup.bmRequestType == simdev::REQUEST_TYPE_CLASS_OUT && (r.setup.wIndex >> 8) == entity &&
            (r.setup.wValue >> 8) == selector)
            out.push_back(r.data);
    }
    return out;
}

// Each writer changes its words and nothing else; the device follows.
TEST_F(PanelDevice, EachWriterChangesItsWordsAndTheDeviceFollows)
{
    ASSERT_TRUE(host->plug());
    openPanelSet();

    SettingsRecord routing;
    std::memset(&routing, 0x5A, sizeof routing);  // every word outside the routing must stay
    std::memset(routing.routing, 0, sizeof routing.routing);
    routing.routing[3][0] = RoutingEntry{1, 0, 2, 0, 2, 0, 0};
    routing.routing[2][2] = RoutingEntry{0, 1, 0, 0, 0, 0, 0};
    routing.mixVirtual12 = 1;
    routing.mixVirtual34 = 0;

    struct Case {
        const char* name;
        std::function<bool()> write;
        std::function<void(SettingsRecord&)> expect;
        std::function<void(const simdev::DeviceState&)> device;
    };
    const Case cases[] = {
        {"input volume 1", [] { return setVolume(kDirectionInput, 0, -1536.7); },
         [](SettingsRecord& r) { r.inputVolume[0] = -1536; },
         [](const simdev::DeviceState& d) { EXPECT_EQ(d.volume[1][0], -1536); }},
        {"input volume 4", [] { return setVolume(kDirectionInput, 3, -1536.7); },
         [](SettingsRecord& r) { r.inputVolume[3] = -1536; },
         [](const simdev::DeviceState& d) { EXPECT_EQ(d.volume[1][3], -1536); }},
        {"output volume 2", [] { return setVolume(kDirectionOutput, 1, -2560.0); },
         [](SettingsRecord& r) { r.outputVolume[1] = -2560; },
         [](const simdev::DeviceState& d) { EXPECT_EQ(d.volume[0][1], -2560); }},
        {"output volume pair", [] { return setVolumePair(kDirectionOutput, -512.9); },
         [](SettingsRecord& r) { r.outputVolume[0] = r.outputVolume[1] = -512; },
         [](const simdev::DeviceState& d) {
             EXPECT_EQ(d.volume[0][0], -512);
             EXPECT_EQ(d.volume[0][1], -512);
         }},
        {"input mute pair", [] { return setMutePair(kDirectionInput, 1); },
         [](SettingsRecord& r) { r.inputMute[0] = r.inputMute[1] = 1; },
         [](const simdev::DeviceState& d) {
             EXPECT_EQ(d.mute[1][0], 1);
             EXPECT_EQ(d.mute[1][1], 1);
             EXPECT_EQ(d.mute[1][2], 0);
         }},
        {"output mute pair", [] { return setMutePair(kDirectionOutput, 1); },
         [](SettingsRecord& r) { r.outputMute[0] = r.outputMute[1] = 1; },
         [](const simdev::DeviceState& d) {
             EXPECT_EQ(d.mute[0][0], 1);
             EXPECT_EQ(d.mute[0][1], 1);
         }},
        {"buffer count", [] { return setUsbBufferCount(6); }, [](SettingsRecord& r) { r.bufferCount = 6; },
         [](const simdev::DeviceState&) {}},
        {"loopback on", [] { return setLoopbackMode(1); }, [](SettingsRecord& r) { r.loopbackMode = 1; },
         [](const simdev::DeviceState& d) { EXPECT_EQ(d.mode, simdev::MODE_LOOPBACK); }},
        {"loopback off", [] { return setLoopbackMode(0); }, [](SettingsRecord& r) { r.loopbackMode = 0; },
         [](const simdev::DeviceState& d) { EXPECT_EQ(d.mode, simdev::MODE_NORMAL); }},
        {"routing block", [&] { return applyRoutingBlock(routing); },
         [&](SettingsRecord& r) {
             std::memcpy(r.routing, routing.routing, sizeof r.routing);
             r.mixVirtual12 = 1;
             r.mixVirtual34 = 0;
         },
         [](const simdev::DeviceState&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsRecord expected = readBack();
        host->device().clearRecords();
        ASSERT_TRUE(c.write());
        pump();
        c.expect(expected);
        const SettingsRecord after = readBack();
        EXPECT_EQ(std::memcmp(&after, &expected, sizeof after), 0);
        c.device(host->device().state());
        EXPECT_EQ(std::memcmp(&settingsImage(), &expected, sizeof expected), 0) << "the image is what was sent";
    }

    // A mute click reaches the device as the mute requests of channels 1 and 2.
    host->device().clearRecords();
    ASSERT_TRUE(setMutePair(kDirectionOutput, 0));
    pump();
    std::vector<uint8_t> channels;
    for (const auto& r : host->device().requests()) {
        if (r.setup.bmRequestType == simdev::REQUEST_TYPE_CLASS_OUT &&
            (r.setup.wIndex >> 8) == simdev::ENTITY_FEATURE_OUT && (r.setup.wValue >> 8) == simdev::SELECTOR_MUTE)
            channels.push_back(uint8_t(r.setup.wValue & 0xFF));
    }
    EXPECT_EQ(channels, (std::vector<uint8_t>{1, 2}));

    // A channel outside 0-5 changes nothing.
    EXPECT_FALSE(setVolume(kDirectionInput, 6, -256.0));
    EXPECT_FALSE(setVolume(kDirectionInput, -1, -256.0));
}

// A failed read leaves the device's record alone: a stale image is never
// sent in its place. Nothing at all is sent without a device set.
TEST_F(PanelDevice, WritersSendNothingTheyCouldNotRead)
{
    SettingsRecord zero{};
    const std::vector<std::pair<const char*, std::function<bool()>>> writers = {
        {"setVolume", [] { return setVolume(kDirectionInput, 0, -256.0); }},
        {"setVolumePair", [] { return setVolumePair(kDirectionOutput, -256.0); }},
        {"setMutePair", [] { return setMutePair(kDirectionOutput, 1); }},
        {"setUsbBufferCount", [] { return setUsbBufferCount(3); }},
        {"setLoopbackMode", [] { return setLoopbackMode(1); }},
        {"applyRoutingBlock", [&] { return applyRoutingBlock(zero); }},
        {"changeSampleRate", [] { return changeSampleRate(96000.0); }},
    };
    for (const auto& [name, write] : writers) {
        SCOPED_TRACE(std::string("no device set: ") + name);
        EXPECT_FALSE(write());
    }

    ASSERT_TRUE(host->plug());
    openPanelSet();
    addRootDevice(RATE_HARDWARE_ID);
    // The panel's image is read once; then another client changes the record.
    ASSERT_TRUE(setVolume(kDirectionOutput, 5, -100.0));
    SettingsRecord changed = readBack();
    changed.outputVolume[0] = -3000;
    changed.inputMute[1] = 1;
    changed.routing[0][0] = RoutingEntry{1, 0, 1, 0, 4, 0, 0};
    changed.mixVirtual34 = 1;
    writeBack(changed);
    pump();
    const SettingsRecord before = readBack();

    for (const auto& [name, write] : writers) {
        SCOPED_TRACE(name);
        host->device().clearRecords();
        sim::failDeviceIoControl(CONTROL_GROUP_PANEL, PANEL_GET_SETTINGS, 1, ERROR_GEN_FAILURE);
        EXPECT_FALSE(write());
        pump();
        const SettingsRecord after = readBack();
        EXPECT_EQ(std::memcmp(&after, &before, sizeof after), 0) << "the device's record was replaced";
        EXPECT_TRUE(host->device().requests().empty());
    }
    EXPECT_EQ(rateApi()->count, 0) << "no announcement without a record";

    // The injection counts off and only hits its own command.
    sim::failDeviceIoControl(CONTROL_GROUP_PANEL, PANEL_GET_SETTINGS, 2, ERROR_GEN_FAILURE);
    EXPECT_NE(getHardwareBufferFrames(), 0u);
    EXPECT_FALSE(setLoopbackMode(1));
    EXPECT_FALSE(setLoopbackMode(1));
    EXPECT_TRUE(setLoopbackMode(1));
}

// The sample-rate road: BEGIN while the clock still runs at the old rate,
// the record and the clock request, END at the new rate.
TEST_F(PanelDevice, SampleRateChangeAnnouncesWritesAndConfirms)
{
    ASSERT_TRUE(host->plug());
    addRootDevice(RATE_HARDWARE_ID);
    openPanelSet();
    rateApi()->observe = &deviceClockRate;
    host->device().clearRecords();

    EXPECT_TRUE(changeSampleRate(44100.0));
    pump();
    ASSERT_EQ(rateApi()->count, 2);
    const RateNotice& begin = rateApi()->notices[0];
    EXPECT_EQ(begin.command, DEVICE_RATE_CHANGE_BEGIN);
    EXPECT_EQ(begin.oldRate, 48000u);
    EXPECT_EQ(begin.newRate, 44100u);
    EXPECT_EQ(begin.observed, 48000u) << "BEGIN comes before the clock changes";
    const RateNotice& end = rateApi()->notices[1];
    EXPECT_EQ(end.command, DEVICE_RATE_CHANGE_END);
    EXPECT_EQ(end.newRate, 44100u);
    EXPECT_EQ(end.oldRate, 0u);
    EXPECT_EQ(end.observed, 44100u) << "END comes after the clock request";
    EXPECT_EQ(readBack().sampleRate, 44100u);
    // The clock request (the streams' restart repeats it), every one at the new rate.
    const auto clock = requestsTo(host->device().requests(), simdev::ENTITY_CLOCK_SOURCE, simdev::SELECTOR_SAMPLE_RATE);
    ASSERT_FALSE(clock.empty());
    for (const auto& data : clock) EXPECT_EQ(data, (std::vector<uint8_t>{0x44, 0xAC, 0x00, 0x00}));
    EXPECT_EQ(host->device().state().sampleRate, 44100u);

    // A rate outside the table: announced, refused by the driver, not confirmed.
    rateApi()->count = 0;
    EXPECT_FALSE(changeSampleRate(50000.0));
    ASSERT_EQ(rateApi()->count, 1);
    EXPECT_EQ(rateApi()->notices[0].command, DEVICE_RATE_CHANGE_BEGIN);
    EXPECT_EQ(rateApi()->notices[0].oldRate, 44100u);
    EXPECT_EQ(rateApi()->notices[0].newRate, 50000u);
    EXPECT_NE(readBack().sampleRate, 50000u);
}

// A clock request the device refuses: the record keeps the new rate, so the
// change counts as taken and END follows.
TEST_F(PanelDevice, RefusedClockRequestStillKeepsTheRecordAndConfirms)
{
    ASSERT_TRUE(host->plug());
    addRootDevice(RATE_HARDWARE_ID);
    openPanelSet();
    simdev::Faults faults;
    faults.stalledControls.push_back({simdev::ENTITY_CLOCK_SOURCE, simdev::SELECTOR_SAMPLE_RATE});
    host->device().setFaults(faults);

    EXPECT_TRUE(changeSampleRate(96000.0));
    pump();
    EXPECT_EQ(readBack().sampleRate, 96000u);
    EXPECT_EQ(host->device().state().sampleRate, 48000u) << "the device kept its clock";
    ASSERT_EQ(rateApi()->count, 2);
    EXPECT_EQ(rateApi()->notices[1].command, DEVICE_RATE_CHANGE_END);
    EXPECT_EQ(rateApi()->notices[1].newRate, 96000u);
}

// The listener's events over a device's life, dispatched through the
// descriptor of the panel thread's queue.
TEST_F(PanelDevice, ListenerFollowsTheDevice)
{
    const int fd = sim::messageQueueFd();
    ASSERT_GE(fd, 0);
    auto readable = [fd] {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    };

    startDeviceListener(&g_events, &recordEvent);
    EXPECT_EQ(eventsSeen(), (std::vector<int>{kFirstScanEvent}));
    EXPECT_EQ(deviceSet(), nullptr);
    ASSERT_NE(deviceListenerWindow(), nullptr);

    ASSERT_TRUE(host->plug());
    sim::settle();
    EXPECT_TRUE(readable()) << "the arrival signals the queue";
    sim::dispatchQueuedMessages();
    EXPECT_FALSE(readable());
    ASSERT_EQ(eventsSeen(), (std::vector<int>{kFirstScanEvent, ZEL_CallbackEvent_DeviceAttached}));
    EXPECT_EQ(g_events.back().count, 1);
    ASSERT_NE(deviceSet(), nullptr);
    EXPECT_EQ(sim::handleCount(panel), 1u);

    // Sleep and wake: the resume event with the set as it is.
    ASSERT_TRUE(NT_SUCCESS(sim::power::setSystemPowerState(PowerSystemSleeping3)));
    ASSERT_TRUE(NT_SUCCESS(sim::power::setSystemPowerState(PowerSystemWorking)));
    pump();
    EXPECT_EQ(g_events.back().event, kResumeEvent);
    EXPECT_EQ(g_events.back().count, 1);

    // Removal: the event with the handle still open, then every handle closed.
    g_events.clear();
    host->unplug();
    pump();
    EXPECT_EQ(eventsSeen(), (std::vector<int>{ZEL_CallbackEvent_DeviceDetached}));
    EXPECT_EQ(g_events.back().count, 1);
    EXPECT_EQ(sim::handleCount(panel), 0u);
    ASSERT_NE(deviceSet(), nullptr);
    EXPECT_EQ(deviceSet()->getCount(), 0);

    // Back again: enumerated anew.
    g_events.clear();
    ASSERT_TRUE(host->plug());
    pump();
    EXPECT_EQ(eventsSeen(), (std::vector<int>{ZEL_CallbackEvent_DeviceAttached}));
    EXPECT_EQ(deviceSet()->getCount(), 1);

    stopDeviceListener();
    EXPECT_EQ(deviceListenerWindow(), nullptr);
    EXPECT_EQ(deviceSet(), nullptr);
    host->unplug();
    pump();
    EXPECT_EQ(g_events.size(), 1u) << "nothing after the listener stopped";
}

TEST_F(PanelDevice, FirstScanWithADevicePresentDeliversAttached)
{
    ASSERT_TRUE(host->plug());
    ASSERT_TRUE(host->plugExtra());
    DeviceSet* seen = nullptr;
    g_onEvent = [&](DeviceSet* set, int) {
        seen = set;
        // Device 0 is current: the last handle opened.
        EXPECT_EQ(set->deviceHandle(0), set->slotHandle(set->getCount() - 1));
    };
    startDeviceListener(&g_events, &recordEvent);
    EXPECT_EQ(eventsSeen(), (std::vector<int>{ZEL_CallbackEvent_DeviceAttached}));
    EXPECT_EQ(g_events[0].count, 2);
    EXPECT_EQ(seen, deviceSet());
    // The writers reach the current device, the last one opened.
    ASSERT_TRUE(setVolume(kDirectionOutput, 0, -768.0));
    sim::settle();
    EXPECT_EQ(host->extraDevice(0).state().volume[0][0], -768);
    EXPECT_EQ(host->device().state().volume[0][0], 0);
}

// An arrival whose scan opens nothing (an interface that fails the
// handshake) is no attachment.
TEST_F(PanelDevice, ArrivalThatOpensNothingIsNotAnAttachment)
{
    startDeviceListener(&g_events, &recordEvent);
    addHandshakeDevice(IDENTIFY_ANSWER_0 ^ 1);
    pump();
    EXPECT_EQ(eventsSeen(), (std::vector<int>{kFirstScanEvent, kFirstScanEvent}));
    EXPECT_EQ(deviceSet(), nullptr);
    EXPECT_EQ(sim::handleCount(panel), 0u);
}

// A second control interface arrives while the set holds the device: the
// main window maps the status block again on the same handle; a mapping
// that fails then leaves nothing mapped and no stale address.
TEST_F(PanelDevice, FailedRemapForgetsTheOldMapping)
{
    ASSERT_TRUE(host->plug());
    uint64_t mapping = 0;
    uint64_t address = 0;
    bool failNext = false;
    g_onEvent = [&](DeviceSet* set, int event) {
        if (event != ZEL_CallbackEvent_DeviceAttached) return;
        if (failNext) sim::failUserMappings(1);
        set->mapStatusBlock(1, &mapping, &address);
    };
    startDeviceListener(&g_events, &recordEvent);
    ASSERT_NE(address, 0u);
    EXPECT_EQ(sim::userViewCount(panel), 1u);

    failNext = true;
    addHandshakeDevice(IDENTIFY_ANSWER_0);
    pump();
    EXPECT_EQ(eventsSeen(), (std::vector<int>{ZEL_CallbackEvent_DeviceAttached, ZEL_CallbackEvent_DeviceAttached}));
    EXPECT_EQ(g_events.back().count, 1) << "a set that holds handles does not enumerate again";
    EXPECT_EQ(address, 0u) << "an unmapped address was kept";
    EXPECT_EQ(mapping, 0u);
    EXPECT_EQ(sim::userViewCount(panel), 0u);
    sim::failUserMappings(0);

    // Mapping works again afterwards; unmapping through null pointers too.
    deviceSet()->mapStatusBlock(1, &mapping, &address);
    EXPECT_NE(address, 0u);
    EXPECT_EQ(sim::userViewCount(panel), 1u);
}

// The pipe client: one 20-byte message per call, to whoever serves the pipe.
TEST_F(PanelDevice, PipeMessagesAreTwentyBytes)
{
    sendPipeMessage("sr48000");  // no server: quietly nothing

    std::vector<std::string> received;
    sim::Thread* server = sim::createThread([&] {
        sim::ScopedProcess in(reader);
        for (int i = 0; i < 3; ++i) {
            HANDLE pipe = CreateNamedPipeA(kPipeName, PIPE_ACCESS_DUPLEX,
                                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, 0, 0, nullptr);
            ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
            if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
                char buffer[64] = {};
                DWORD got = 0;
                std::string all;
                while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) all.append(buffer, got);
                received.push_back(all);
            }
            DisconnectNamedPipe(pipe);
            CloseHandle(pipe);
        }
    });
    auto sendWhenServed = [](const std::function<void()>& send) {
        // The server makes its pipe when the machine lets it run.
        sim::settle();
        send();
        sim::settle();
    };
    sendWhenServed([] { sendPipeMessage("sr192000"); });
    sendWhenServed([] { sendPipeMessage("abcdefghijklmnopqrstuvwxy"); });
    sendWhenServed([] { EXPECT_TRUE(sendLatencyMessage(256)); });
    while (!sim::threadExited(server)) sim::settle();
    sim::releaseThread(server);

    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0], std::string("sr192000", 8) + std::string(12, '\0'));
    EXPECT_EQ(received[1], "abcdefghijklmnopqrst");
    EXPECT_EQ(received[2], std::string("lc256", 5) + std::string(15, '\0'));
    EXPECT_EQ(sim::handleCount(panel), 0u);
}

}  // namespace
