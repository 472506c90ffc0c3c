// Plug and Play of the control driver seen from user mode: the build banner,
// surprise removal with handles open, orderly removal and a stop and start.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <string>

#include <sim/pnp.h>
#include <sim/usb.h>

#include <Descriptors.h>

#include "DriverFixture.h"
#include "SettingsRecord.h"

namespace kolvivu::test {
namespace {

using PnpTest = DriverFixture;

// True when text holds the shape at some position: in the shape 'A' is an
// upper-case letter, 'a' a lower-case one, '9' a digit, '_' a space or a
// digit; every other character stands for itself. (std::regex trips a false
// uninitialised-use warning of g++ 12 under the sanitizers.)
bool containsShape(const std::string& text, const std::string& shape)
{
    auto fits = [](char c, char s) {
        switch (s) {
        case 'A': return std::isupper(static_cast<unsigned char>(c)) != 0;
        case 'a': return std::islower(static_cast<unsigned char>(c)) != 0;
        case '9': return std::isdigit(static_cast<unsigned char>(c)) != 0;
        case '_': return c == ' ' || std::isdigit(static_cast<unsigned char>(c)) != 0;
        default: return c == s;
        }
    };
    for (size_t at = 0; at + shape.size() <= text.size(); ++at) {
        size_t i = 0;
        while (i < shape.size() && fits(text[at + i], shape[i])) ++i;
        if (i == shape.size()) return true;
    }
    return false;
}

TEST_F(PnpTest, DriverEntryPrintsItsBuildBanner)
{
    // Loaded in SetUp; the banner is among the first lines the machine captured.
    const std::string banner = "[CNTRL Built version - Aaa _9 9999 99:99:99 KOLV IVU ]" + std::string(34, '-') + "\n";
    EXPECT_TRUE(containsShape(sim::debugOutput(), banner)) << sim::debugOutput().substr(0, 400);
    EXPECT_FALSE(containsShape("[CNTRL Built version - Dec 14 2026 07:00:40 KOLV IVU ]---\n", banner));
}

TEST_F(PnpTest, SurpriseRemovalLeavesOnlyTheReleaseCommands)
{
    HANDLE removal = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The event's state shows only that it was set; the machine counts the sets.
    PVOID removalObject = nullptr;
    ASSERT_EQ(
        ObReferenceObjectByHandle(removal, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &removalObject, nullptr),
        STATUS_SUCCESS);
    sim::watchEventSignals(removalObject);
    ControlMessage setEvent = message(CONTROL_GROUP_PANEL, PANEL_SET_REMOVAL_EVENT);
    setEvent.panelEvent = toWireAddress(removal);
    ASSERT_TRUE(client.send(setEvent).ok);

    ControlMessage map = message(CONTROL_GROUP_PANEL, PANEL_MAP_STATUS_BLOCK);
    map.flag = 1;
    Reply panel = client.send(map);
    ASSERT_TRUE(panel.ok);
    ControlMessage asioMap = message(CONTROL_GROUP_ASIO, ASIO_MAP_STATUS_BLOCK);
    asioMap.flag = 1;
    Reply asio = client.send(asioMap);
    ASSERT_TRUE(asio.ok);
    uint64_t memory = 0;
    ControlMessage alloc = message(CONTROL_GROUP_ASIO, ASIO_ALLOC_RING_MEMORY);
    alloc.ringMemoryBytes = 32808;
    alloc.clientKey = asio.m.mappingHandle;
    alloc.resultAddress = toWireAddress(&memory);
    ASSERT_TRUE(client.send(alloc).ok);
    NotifyBlock wait{};
    wait.message = message(CONTROL_GROUP_ASIO, ASIO_WAIT_PERIOD);
    wait.overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(client.submitNotify(&wait.overlapped, &wait.message), DWORD(ERROR_IO_PENDING));
    run(5);

    EXPECT_EQ(sim::eventSignalCount(removalObject), 0u);
    host->unplug();
    sim::settle();
    EXPECT_EQ(sim::eventSignalCount(removalObject), uint64_t(REMOVAL_EVENT_SIGNALS));
    EXPECT_TRUE(controlInterfacePaths().empty());

    // Everything but giving back what the client holds is refused, listed or
    // not, with no data.
    const struct {
        uint32_t group, last;
    } groups[] = {{CONTROL_GROUP_DEVICE, DEVICE_COMMAND_LAST},
                  {CONTROL_GROUP_ASIO, ASIO_COMMAND_LAST},
                  {CONTROL_GROUP_PANEL, PANEL_COMMAND_LAST}};
    for (const auto& g : groups) {
        for (uint32_t command = 0; command <= g.last + 1; ++command) {
            if ((g.group == CONTROL_GROUP_ASIO && (command == ASIO_ALLOC_RING_MEMORY || command == ASIO_ATTACH_RING)) ||
                (g.group == CONTROL_GROUP_PANEL && command == PANEL_MAP_STATUS_BLOCK))
                continue;
            Reply r = client.send(message(g.group, command));
            EXPECT_EQ(r.error, DWORD(ERROR_INVALID_FUNCTION)) << g.group << "/" << command;
            EXPECT_EQ(r.returned, 0u) << g.group << "/" << command;
        }
    }

    ControlMessage unmap = message(CONTROL_GROUP_PANEL, PANEL_MAP_STATUS_BLOCK);
    unmap.statusBlockAddress = panel.m.statusBlockAddress;
    unmap.mappingHandle = panel.m.mappingHandle;
    EXPECT_TRUE(client.send(unmap).ok);
    ControlMessage detach = message(CONTROL_GROUP_ASIO, ASIO_ATTACH_RING);
    EXPECT_TRUE(client.send(detach).ok);
    ControlMessage release = message(CONTROL_GROUP_ASIO, ASIO_ALLOC_RING_MEMORY);
    release.clientKey = asio.m.mappingHandle;
    EXPECT_TRUE(client.send(release).ok);
    EXPECT_EQ(sim::userViewCount(sim::currentProcess()), 1u) << "the ASIO view goes with its handle";

    // The pended wait stays until its handle is closed; closing ends it and
    // lets the removal finish (the fixture checks that no pool is left).
    EXPECT_EQ(WaitForSingleObject(wait.overlapped.hEvent, 0), DWORD(WAIT_TIMEOUT));
    client.close();
    sim::settle();
    EXPECT_EQ(WaitForSingleObject(wait.overlapped.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(wait.overlapped.Internal, ULONG_PTR(ULONG(STATUS_CANCELLED)));
    EXPECT_EQ(sim::eventSignalCount(removalObject), uint64_t(REMOVAL_EVENT_SIGNALS))
        << "the removal signals nothing more";
    EXPECT_EQ(sim::userViewCount(sim::currentProcess()), 0u);
    sim::unwatchEventSignals(removalObject);
    ObDereferenceObject(removalObject);
    CloseHandle(wait.overlapped.hEvent);
    CloseHandle(removal);
}

TEST_F(PnpTest, ClosingAHandleCancelsOnlyItsOwnWaits)
{
    ControlClient second(path);
    NotifyBlock mine[3]{}, theirs{};
    for (auto& b : mine) {
        b.message = message(CONTROL_GROUP_ASIO, ASIO_WAIT_PERIOD);
        b.overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_EQ(client.submitNotify(&b.overlapped, &b.message), DWORD(ERROR_IO_PENDING));
    }
    theirs.message = message(CONTROL_GROUP_ASIO, ASIO_WAIT_PERIOD);
    theirs.overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(second.submitNotify(&theirs.overlapped, &theirs.message), DWORD(ERROR_IO_PENDING));

    client.close();
    sim::settle();
    for (auto& b : mine) {
        EXPECT_EQ(WaitForSingleObject(b.overlapped.hEvent, 0), WAIT_OBJECT_0);
        EXPECT_EQ(b.overlapped.Internal, ULONG_PTR(ULONG(STATUS_CANCELLED)));
        CloseHandle(b.overlapped.hEvent);
    }
    EXPECT_EQ(WaitForSingleObject(theirs.overlapped.hEvent, 0), DWORD(WAIT_TIMEOUT));

    // A release completes the oldest wait and takes its place.
    NotifyBlock release{};
    release.message = message(CONTROL_GROUP_ASIO, ASIO_WAIT_RELEASE);
    release.overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(second.submitNotify(&release.overlapped, &release.message), DWORD(ERROR_IO_PENDING));
    EXPECT_EQ(WaitForSingleObject(theirs.overlapped.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(theirs.overlapped.Internal, ULONG_PTR(ULONG(STATUS_SUCCESS)));
    EXPECT_EQ(theirs.message.missedPeriods, 1u);
    EXPECT_EQ(WaitForSingleObject(release.overlapped.hEvent, 0), DWORD(WAIT_TIMEOUT));
    second.close();
    sim::settle();
    EXPECT_EQ(release.overlapped.Internal, ULONG_PTR(ULONG(STATUS_CANCELLED)));
    CloseHandle(theirs.overlapped.hEvent);
    CloseHandle(release.overlapped.hEvent);
}

// The streams stop and the configuration is undone while the device is still
// below; once the removal has passed down nothing more reaches it.
TEST_F(PnpTest, OrderlyRemovalSendsItsLastRequestsBeforePassingDown)
{
    ASSERT_TRUE(client
                    .send([] {
                        ControlMessage m = message(CONTROL_GROUP_ASIO, ASIO_START_STOP);
                        m.outputMask = 0x3;
                        m.inputMask = 0x3;
                        m.enable = 1;
                        return m;
                    }())
                    .ok);
    run(10);
    client.close();
    const size_t before = host->device().requests().size();
    ASSERT_EQ(sim::pnp::queryRemoveDevice(host->pdo()), STATUS_SUCCESS);
    sim::settle();
    EXPECT_EQ(sim::usb::requestsAfterRemoval(host->sharedDevice()), 0u);
    const auto requests = host->device().requests();
    ASSERT_GT(requests.size(), before);
    const simdev::SetupPacket& last = requests.back().setup;
    EXPECT_EQ(last.bRequest, 9) << "the configuration was undone last";
    EXPECT_EQ(last.wValue, 0);
    EXPECT_EQ(sim::usb::pendingTransfers(host->pdo()), 0u);
}

TEST_F(PnpTest, AfterSurpriseRemovalNothingIsSentToTheDevice)
{
    ControlMessage start = message(CONTROL_GROUP_ASIO, ASIO_START_STOP);
    start.outputMask = 0x3;
    start.inputMask = 0x3;
    start.enable = 1;
    ASSERT_TRUE(client.send(start).ok);
    run(10);
    const size_t before = host->device().requests().size();
    auto device = host->sharedDevice();
    host->unplug();
    sim::settle();
    client.close();  // the removal follows the last handle
    sim::settle();
    EXPECT_EQ(device->requests().size(), before) << "not even the unconfigure";
    EXPECT_EQ(sim::usb::requestsAfterRemoval(device), 0u);
}

// A handle held across a stop: what would start streams or talk to the
// device waits for the next start; reads and releases go on; after the
// start the same handle streams again.
TEST_F(PnpTest, CommandsBetweenStopAndStartWaitForTheDevice)
{
    ASSERT_EQ(sim::pnp::queryStopDevice(host->pdo()), STATUS_SUCCESS);
    const size_t requestsAtStop = host->device().requests().size();
    EXPECT_EQ(sim::usb::pendingTransfers(host->pdo()), 0u);

    SettingsRecord record{};
    struct Case {
        const char* what;
        ControlMessage m;
        bool served;
    };
    auto with = [](uint32_t group, uint32_t command, auto fill) {
        ControlMessage m = message(group, command);
        fill(m);
        return m;
    };
    const Case cases[] = {
        {"ASIO start",
         with(CONTROL_GROUP_ASIO, ASIO_START_STOP,
              [](ControlMessage& m) {
                  m.outputMask = 0x3F;
                  m.inputMask = 0x3F;
                  m.enable = 1;
              }),
         false},
        {"ASIO enable",
         with(CONTROL_GROUP_ASIO, ASIO_ENABLE_CHANNELS,
              [](ControlMessage& m) {
                  m.channelMask = 0x1;
                  m.enable = 1;
              }),
         false},
        {"forced rate", with(CONTROL_GROUP_ASIO, ASIO_SET_SAMPLE_RATE, [](ControlMessage& m) { m.sampleRate = 96000; }),
         false},
        {"reset and restart", with(CONTROL_GROUP_ASIO, ASIO_RESET_POSITION, [](ControlMessage& m) { m.enable = 1; }),
         false},
        {"settings apply",
         with(CONTROL_GROUP_PANEL, PANEL_SET_SETTINGS,
              [&](ControlMessage& m) { m.settingsAddress = toWireAddress(&record); }),
         false},
        {"settings store",
         with(CONTROL_GROUP_PANEL, PANEL_STORE_SETTINGS,
              [&](ControlMessage& m) { m.settingsAddress = toWireAddress(&record); }),
         false},
        {"buffer size",
         with(CONTROL_GROUP_PANEL, PANEL_SET_BUFFER_FRAMES, [](ControlMessage& m) { m.bufferFrames = 128; }), false},
        {"stop streaming", message(CONTROL_GROUP_PANEL, PANEL_STOP_STREAMING), false},
        {"settings read",
         with(CONTROL_GROUP_PANEL, PANEL_GET_SETTINGS,
              [&](ControlMessage& m) { m.settingsAddress = toWireAddress(&record); }),
         true},
        {"buffer size read", message(CONTROL_GROUP_PANEL, PANEL_GET_BUFFER_FRAMES), true},
        {"busy query", message(CONTROL_GROUP_ASIO, ASIO_QUERY_BUSY), true},
        {"ASIO stop",
         with(CONTROL_GROUP_ASIO, ASIO_START_STOP,
              [](ControlMessage& m) {
                  m.outputMask = 0x3F;
                  m.inputMask = 0x3F;
              }),
         true},
        {"ASIO disable", with(CONTROL_GROUP_ASIO, ASIO_ENABLE_CHANNELS, [](ControlMessage& m) { m.channelMask = 0x1; }),
         true},
        {"position reset", message(CONTROL_GROUP_ASIO, ASIO_RESET_POSITION), true},
        {"handshake", message(CONTROL_GROUP_DEVICE, DEVICE_IDENTIFY), true},
    };
    // The record read first, so the apply cases send the live settings back.
    ASSERT_TRUE(client.send(cases[8].m).ok);
    for (const Case& c : cases) {
        Reply r = client.send(c.m);
        EXPECT_EQ(r.ok, c.served) << c.what;
        if (!c.served) {
            EXPECT_EQ(r.error, DWORD(ERROR_NOT_READY)) << c.what;
            EXPECT_EQ(r.returned, 0u) << c.what;
        }
    }
    run(10);
    EXPECT_EQ(host->device().requests().size(), requestsAtStop) << "nothing reached the device";
    EXPECT_EQ(sim::usb::pendingTransfers(host->pdo()), 0u);
    ControlMessage active = message(CONTROL_GROUP_PANEL, PANEL_QUERY_CLIENT_ACTIVE);
    active.clientSlot = CLIENT_SLOT_COUNT;
    active.directionSelector = -1;
    Reply idle = client.send(active);
    ASSERT_TRUE(idle.ok);
    EXPECT_EQ(idle.m.activeResult, 0u);

    ASSERT_EQ(sim::pnp::startDevice(host->pdo()), STATUS_SUCCESS);
    ASSERT_TRUE(client.send(cases[0].m).ok) << "the held handle streams again";
    run(20);
    EXPECT_GT(sim::usb::pendingTransfers(host->pdo()), 0u);
    Reply busy = client.send(active);
    EXPECT_EQ(busy.m.activeResult, CLIENT_SLOT_ASIO + 1);
}

// A USB stack that never gives cancelled transfers back: stopping gives up
// after its bounded wait instead of hanging, keeps the record and request
// packets those transfers still use, streams again on fresh ones, and frees
// the kept ones once the transfers do come back.
TEST_F(PnpTest, RetirementIsBoundedAndKeepsWhatTransfersStillUse)
{
    ControlMessage start = message(CONTROL_GROUP_ASIO, ASIO_START_STOP);
    start.outputMask = 0x3;
    start.inputMask = 0x3;
    start.enable = 1;
    ASSERT_TRUE(client.send(start).ok);
    run(10);
    sim::usb::holdCancelledTransfers(host->pdo(), simdev::EP_PLAYBACK, sim::usb::HOLD_FOREVER);
    const int64_t before = sim::now();
    ASSERT_TRUE(client.send(message(CONTROL_GROUP_PANEL, PANEL_STOP_STREAMING)).ok);
    const int64_t waited = sim::now() - before;
    EXPECT_GE(waited, 4 * sim::kTicksPerSecond) << "forty waits of 100 ms";
    EXPECT_LT(waited, 5 * sim::kTicksPerSecond);
    EXPECT_NE(sim::debugOutput().find("not back after 40 waits; record kept"), std::string::npos);
    const size_t held = sim::usb::heldTransfers(host->pdo());
    EXPECT_GT(held, 0u);

    // The held packets are not reused: the next streams (the slot's first
    // channel again) run on new ones.
    ControlMessage stop = start;
    stop.enable = 0;
    ASSERT_TRUE(client.send(stop).ok);
    ASSERT_TRUE(client.send(start).ok);
    run(20);
    EXPECT_GT(sim::usb::pendingTransfers(host->pdo()), 0u);
    EXPECT_EQ(sim::usb::heldTransfers(host->pdo()), held);

    // They come back late; the kept record takes them and goes at removal
    // (the fixture checks that no pool is left).
    sim::usb::holdCancelledTransfers(host->pdo(), simdev::EP_PLAYBACK, 0);
    run(5);
    EXPECT_EQ(sim::usb::heldTransfers(host->pdo()), 0u);
}

// Each engine marks its own stream teardown: a second device stops (and
// retires its streams) while the first is still waiting for its transfers.
TEST_F(PnpTest, TwoDevicesStopTheirStreamsIndependently)
{
    ASSERT_TRUE(host->plugExtra());
    PDEVICE_OBJECT secondPdo = host->extraPdo(0);
    std::string secondPath;
    for (const std::string& p : controlInterfacePaths()) {
        if (p != path) secondPath = p;
    }
    ASSERT_FALSE(secondPath.empty());
    ControlClient second(secondPath);
    ControlMessage start = message(CONTROL_GROUP_ASIO, ASIO_START_STOP);
    start.outputMask = 0x3;
    start.inputMask = 0x3;
    start.enable = 1;
    ASSERT_TRUE(client.send(start).ok);
    ASSERT_TRUE(second.send(start).ok);
    run(10);
    ASSERT_GT(sim::usb::pendingTransfers(secondPdo), 0u);

    // The first device's stop waits for transfers its stack holds back.
    sim::usb::holdCancelledTransfers(host->pdo(), simdev::EP_PLAYBACK, sim::usb::HOLD_FOREVER);
    std::atomic<bool> firstStopped{false};
    sim::Thread* stopper = sim::createThread([&] {
        EXPECT_TRUE(client.send(message(CONTROL_GROUP_PANEL, PANEL_STOP_STREAMING)).ok);
        firstStopped = true;
    });
    sim::settle();
    ASSERT_FALSE(firstStopped.load());

    ASSERT_TRUE(second.send(message(CONTROL_GROUP_PANEL, PANEL_STOP_STREAMING)).ok);
    EXPECT_FALSE(firstStopped.load()) << "the first stop is still waiting";
    EXPECT_EQ(sim::usb::pendingTransfers(secondPdo), 0u) << "the second device retired its streams";

    sim::usb::holdCancelledTransfers(host->pdo(), simdev::EP_PLAYBACK, 0);
    run(200);
    EXPECT_TRUE(firstStopped.load());
    EXPECT_TRUE(sim::threadExited(stopper));
    sim::releaseThread(stopper);
    second.close();  // the fixture takes both devices out
}

// A restart that fails after a granted stop, here for want of engine memory,
// with two clients holding handles: the device is surprise-removed, their
// commands fail cleanly (only giving back what they hold still works), and
// the removal follows the last close, leaving no pool behind.
TEST_F(PnpTest, ClientsOfADeviceWhoseRestartFailedGetCleanFailuresUntilTheyClose)
{
    ControlClient second(path);
    ControlMessage map = message(CONTROL_GROUP_PANEL, PANEL_MAP_STATUS_BLOCK);
    map.flag = 1;
    Reply panel = client.send(map);
    ASSERT_TRUE(panel.ok);
    NotifyBlock wait{};
    wait.message = message(CONTROL_GROUP_ASIO, ASIO_WAIT_PERIOD);
    wait.overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(second.submitNotify(&wait.overlapped, &wait.message), DWORD(ERROR_IO_PENDING));

    ASSERT_EQ(sim::pnp::queryStopDevice(host->pdo()), STATUS_SUCCESS);
    constexpr ULONG engineTag = sim::poolTag("PcNw");
    sim::poolFailTag(engineTag, true);
    EXPECT_EQ(sim::pnp::startDevice(host->pdo()), STATUS_INSUFFICIENT_RESOURCES);
    sim::poolFailTag(engineTag, false);
    sim::settle();
    EXPECT_EQ(sim::pnp::deviceState(host->pdo()), sim::pnp::DeviceState::SurpriseRemoved);
    EXPECT_TRUE(controlInterfacePaths().empty());
    EXPECT_FALSE(ControlClient().open(path));

    SettingsRecord record{};
    ControlMessage get = message(CONTROL_GROUP_PANEL, PANEL_GET_SETTINGS);
    get.settingsAddress = toWireAddress(&record);
    ControlMessage start = message(CONTROL_GROUP_ASIO, ASIO_START_STOP);
    start.outputMask = 0x3;
    start.enable = 1;
    for (ControlClient* c : {&client, &second}) {
        for (const ControlMessage& m : {message(CONTROL_GROUP_DEVICE, DEVICE_IDENTIFY), get, start}) {
            Reply r = c->send(m);
            EXPECT_FALSE(r.ok) << m.group << "/" << m.command;
            EXPECT_EQ(r.error, DWORD(ERROR_INVALID_FUNCTION)) << m.group << "/" << m.command;
            EXPECT_EQ(r.returned, 0u);
        }
    }
    ControlMessage unmap = message(CONTROL_GROUP_PANEL, PANEL_MAP_STATUS_BLOCK);
    unmap.statusBlockAddress = panel.m.statusBlockAddress;
    unmap.mappingHandle = panel.m.mappingHandle;
    EXPECT_TRUE(client.send(unmap).ok);

    client.close();
    sim::settle();
    EXPECT_EQ(sim::pnp::deviceState(host->pdo()), sim::pnp::DeviceState::SurpriseRemoved) << "one handle is open";
    EXPECT_EQ(WaitForSingleObject(wait.overlapped.hEvent, 0), DWORD(WAIT_TIMEOUT));
    second.close();
    sim::settle();
    EXPECT_EQ(WaitForSingleObject(wait.overlapped.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(wait.overlapped.Internal, ULONG_PTR(ULONG(STATUS_CANCELLED)));
    EXPECT_EQ(sim::pnp::deviceState(host->pdo()), sim::pnp::DeviceState::Unknown);
    for (const char* tag : DRIVER_TAGS) EXPECT_EQ(outstandingOf(tag), 0u) << "pool tag " << tag;
    EXPECT_EQ(sim::usb::requestsAfterRemoval(host->sharedDevice()), 0u);
    EXPECT_EQ(sim::userViewCount(sim::currentProcess()), 0u);
    CloseHandle(wait.overlapped.hEvent);
}

TEST_F(PnpTest, StopAndStartAgainServesTheSameSettings)
{
    client.close();
    ASSERT_EQ(sim::pnp::queryStopDevice(host->pdo()), STATUS_SUCCESS);
    EXPECT_TRUE(controlInterfacePaths().empty());
    ASSERT_EQ(sim::pnp::startDevice(host->pdo()), STATUS_SUCCESS);
    auto paths = controlInterfacePaths();
    ASSERT_EQ(paths.size(), 1u);
    ASSERT_TRUE(client.open(paths[0]));
    SettingsRecord record{};
    ControlMessage get = message(CONTROL_GROUP_PANEL, PANEL_GET_SETTINGS);
    get.settingsAddress = toWireAddress(&record);
    ASSERT_TRUE(client.send(get).ok);
    EXPECT_EQ(record.sampleRate, 48000u);
    run(10);
}

}  // namespace
}  // namespace kolvivu::test
