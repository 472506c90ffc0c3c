// Plug and Play of the control driver seen from user mode: the build banner,
// surprise removal with handles open, orderly removal and a stop and start.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include <sim/pnp.h>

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
    ASSERT_EQ(ObReferenceObjectByHandle(removal, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &removalObject,
                                        nullptr),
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
