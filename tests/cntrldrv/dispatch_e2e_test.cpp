// The control driver from user mode: the interface, the handshake, every
// command of the three groups, hostile input, StatusBlock mappings and their
// ownership, and the settings record through the registry.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "CommandRules.h"
#include "DriverFixture.h"
#include "SettingsRecord.h"

#include <sim/pnp.h>
#include <sim/process.h>

namespace kolvivu::test {
namespace {

using DispatchTest = DriverFixture;

TEST_F(DispatchTest, HandshakeAnswersWhateverWasAsked)
{
    for (uint32_t command : {uint32_t(DEVICE_IDENTIFY), uint32_t(DEVICE_IDENTIFY_ALT)}) {
        for (uint32_t word : {0u, uint32_t(IDENTIFY_REQUEST_0), 0xFFFFFFFFu}) {
            ControlMessage m = message(CONTROL_GROUP_DEVICE, command);
            m.flag = word;
            m.identify1 = IDENTIFY_REQUEST_1;
            Reply r = client.send(m);
            ASSERT_TRUE(r.ok) << command;
            EXPECT_EQ(r.returned, CONTROL_MESSAGE_BYTES);
            EXPECT_EQ(r.m.flag, IDENTIFY_ANSWER_0);
            EXPECT_EQ(r.m.identify1, IDENTIFY_ANSWER_1);
        }
    }
}

// The command table from user mode: every number of every group (and groups
// outside the protocol) does what the driver's one table says. A refused
// command returns no data, a command without effect returns the record
// unchanged, and the handled queries answer in their fields.
TEST_F(DispatchTest, CommandTableFromUserMode)
{
    auto send = [&](uint32_t group, uint32_t command) {
        ControlMessage m = message(group, command);
        m.reserved68 = 0x0123456789ABCDEFull;  // must come back untouched
        return std::make_pair(m, client.send(m));
    };
    const struct {
        uint32_t group, last;
    } groups[] = {{0, 1},
                  {CONTROL_GROUP_DEVICE, DEVICE_COMMAND_LAST},
                  {CONTROL_GROUP_ASIO, ASIO_COMMAND_LAST},
                  {CONTROL_GROUP_PANEL, PANEL_COMMAND_LAST},
                  {4, 1}};
    for (const auto& g : groups) {
        for (uint32_t command = 0; command <= g.last + 1; ++command) {
            const CommandKind kind = commandKind(g.group, command);
            if (kind == CommandKind::Handled) continue;  // their fields matter: below and in their own tests
            SCOPED_TRACE(testing::Message() << "group " << g.group << " command " << command);
            auto [m, r] = send(g.group, command);
            if (kind == CommandKind::Refused) {
                EXPECT_FALSE(r.ok);
                EXPECT_EQ(r.error, DWORD(ERROR_INVALID_PARAMETER));
                EXPECT_EQ(r.m.group, 0xEEEEEEEEu) << "a refused request returns no data";
            } else {
                ASSERT_TRUE(r.ok) << r.error;
                EXPECT_EQ(r.returned, CONTROL_MESSAGE_BYTES);
                EXPECT_EQ(std::memcmp(&r.m, &m, sizeof m), 0) << "a command that does nothing returns the record";
            }
        }
    }

    // The queries that need no field of the request.
    struct Answer {
        uint32_t group, command;
        size_t offset;  // reply field
        uint32_t value;
    };
    const Answer answers[] = {
        {CONTROL_GROUP_DEVICE, DEVICE_GET_CHANNEL_COUNTS, 0x2C, 4},
        {CONTROL_GROUP_DEVICE, DEVICE_GET_CHANNEL_COUNTS, 0x30, 4},
        {CONTROL_GROUP_DEVICE, DEVICE_QUERY_11, 0x40, 0},
        {CONTROL_GROUP_DEVICE, DEVICE_QUERY_14, 0x20, 1},
        {CONTROL_GROUP_ASIO, ASIO_QUERY_BUSY, 0x48, 0},
        {CONTROL_GROUP_PANEL, PANEL_GET_BUFFER_FRAMES, 0x28, 256},
        {CONTROL_GROUP_PANEL, PANEL_QUERY_CLIENT_ACTIVE, 0x58, 0},
    };
    for (const Answer& a : answers) {
        SCOPED_TRACE(testing::Message() << "group " << a.group << " command " << a.command);
        auto [m, r] = send(a.group, a.command);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.returned, CONTROL_MESSAGE_BYTES);
        EXPECT_EQ(r.m.reserved68, m.reserved68);
        uint32_t v;
        std::memcpy(&v, reinterpret_cast<const char*>(&r.m) + a.offset, 4);
        EXPECT_EQ(v, a.value);
    }
}

TEST_F(DispatchTest, RequestsOfTheWrongShapeAreRefusedBeforeTheirCommand)
{
    ControlMessage m = message(CONTROL_GROUP_DEVICE, DEVICE_IDENTIFY);
    struct Case {
        ULONG code;
        DWORD in, out;
        DWORD error;
    };
    const Case cases[] = {
        {IOCTL_CONTROL_MESSAGE, 120, 136, ERROR_INVALID_PARAMETER},
        {IOCTL_CONTROL_MESSAGE, 136, 120, ERROR_INVALID_PARAMETER},
        {IOCTL_CONTROL_MESSAGE, 0, 0, ERROR_INVALID_PARAMETER},
        {IOCTL_CONTROL_NOTIFY, 136, 8, ERROR_INVALID_PARAMETER},
        {0x002A3BBC, 136, 136, ERROR_INVALID_FUNCTION},
        {0x00220000, 136, 136, ERROR_INVALID_FUNCTION},
    };
    for (const Case& c : cases) {
        Reply r = client.raw(c.code, &m, c.in, c.out);
        EXPECT_FALSE(r.ok) << std::hex << c.code << " " << c.in << "/" << c.out;
        EXPECT_EQ(r.error, c.error);
    }
    // A notify request with any other command comes back at once, unchanged.
    ControlMessage n = message(CONTROL_GROUP_ASIO, 3);
    Reply r = client.raw(IOCTL_CONTROL_NOTIFY, &n, sizeof n, sizeof n);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(std::memcmp(&r.m, &n, sizeof n), 0);
}

// Addresses a client cannot hand the driver: nothing behind them, kernel
// pool, a view that belongs to another process.
std::vector<uint64_t> badAddresses(void* foreignView)
{
    static char* kernel = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPoolNx, 4096, sim::poolTag("Test")));
    return {0, 0x10, 0xFFFF800000000000ull, toWireAddress(kernel), toWireAddress(foreignView)};
}

TEST_F(DispatchTest, BadUserAddressesFailWithTheFaultAndChangeNothing)
{
    // A StatusBlock view of another process is not this process's memory.
    sim::Process* other = sim::createProcess("other");
    uint64_t foreign = 0;
    {
        sim::ScopedProcess in(other);
        ControlClient otherClient(path);
        ControlMessage m = message(CONTROL_GROUP_PANEL, PANEL_MAP_STATUS_BLOCK);
        m.flag = 1;
        Reply r = otherClient.send(m);
        ASSERT_TRUE(r.ok);
        foreign = r.m.statusBlockAddress;
        ControlMessage unmap = message(CONTROL_GROUP_PANEL, PANEL_MAP_STATUS_BLOCK);
        unmap.statusBlockAddress = r.m.statusBlockAddress;
        unmap.mappingHandle = r.m.mappingHandle;
        otherClient.send(unmap);  // unmapped again: a dead address now
    }

    SettingsRecord before{};
    ControlMessage get = message(CONTROL_GROUP_PANEL, PANEL_GET_SETTINGS);
    get.settingsAddress = toWireAddress(&before);
    ASSERT_TRUE(client.send(get).ok);

    for (uint64_t address : badAddresses(fromWireAddress<void>(foreign))) {
        SCOPED_TRACE(testing::Message() << std::hex << address);
        for (uint32_t command : {PANEL_GET_SETTINGS, PANEL_SET_SETTINGS, PANEL_STORE_SETTINGS}) {
            ControlMessage m = message(CONTROL_GROUP_PANEL, command);
            m.settingsAddress = address;
            Reply r = client.send(m);
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.error, DWORD(ERROR_NOACCESS));
        }
        ControlMessage alloc = message(CONTROL_GROUP_ASIO, ASIO_ALLOC_RING_MEMORY);
        alloc.ringMemoryBytes = 32808;
        alloc.clientKey = 7;
        alloc.resultAddress = address;
        Reply r = client.send(alloc);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, DWORD(ERROR_NOACCESS));
    }
    SettingsRecord after{};
    get.settingsAddress = toWireAddress(&after);
    ASSERT_TRUE(client.send(get).ok);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);

    // No ring memory was left held: another handle may allocate.
    ControlClient second(path);
    uint64_t base = 0;
    ControlMessage alloc = message(CONTROL_GROUP_ASIO, ASIO_ALLOC_RING_MEMORY);
    alloc.ringMemoryBytes = 32808;
    alloc.clientKey = 7;
    alloc.resultAddress = toWireAddress(&base);
    EXPECT_TRUE(second.send(alloc).ok);
    EXPECT_NE(base, 0u);
    second.close();
    sim::terminateProcess(other);
}

TEST_F(DispatchTest, EventSlotsTakeOnlyEventsAndAreEmptiedByAFailure)
{
    HANDLE slot1 = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE slot2 = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    auto setAsioEvent = [&](HANDLE h, uint32_t selector) {
        ControlMessage m = message(CONTROL_GROUP_ASIO, ASIO_SET_EVENT);
        m.asioEvent = toWireAddress(h);
        m.eventSelector = selector;
        return client.send(m);
    };
    auto start = [&] {
        ControlMessage m = message(CONTROL_GROUP_ASIO, ASIO_START_STOP);
        m.enable = 1;
        return client.send(m).ok;
    };
    auto signalled = [](HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; };

    ASSERT_TRUE(setAsioEvent(slot1, 1).ok);
    for (uint32_t selector : {0u, 2u, 7u}) {
        ASSERT_TRUE(setAsioEvent(slot2, selector).ok);
        ASSERT_TRUE(start());
        EXPECT_TRUE(signalled(slot1)) << selector;
        EXPECT_TRUE(signalled(slot2)) << selector;
    }
    // A handle that is not an event, and one that names nothing: refused,
    // and the slot no longer holds the event it had.
    for (HANDLE bad : {client.handle(), reinterpret_cast<HANDLE>(uintptr_t{0x7FF0})}) {
        Reply r = setAsioEvent(bad, 1);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, DWORD(ERROR_INVALID_HANDLE));
        ASSERT_TRUE(start());
        EXPECT_FALSE(signalled(slot1)) << "the failed request emptied slot 1";
        EXPECT_TRUE(signalled(slot2));
    }
    // 0 clears a slot.
    ASSERT_TRUE(setAsioEvent(nullptr, 2).ok);
    ASSERT_TRUE(start());
    EXPECT_FALSE(signalled(slot2));
    CloseHandle(slot1);
    CloseHandle(slot2);
}

Reply mapStatus(ControlClient& c, uint32_t group, uint32_t command)
{
    ControlMessage m = message(group, command);
    m.flag = 1;
    return c.send(m);
}

TEST_F(DispatchTest, StatusBlockViewShowsPublishedValuesAndNothingElse)
{
    Reply r = mapStatus(client, CONTROL_GROUP_PANEL, PANEL_MAP_STATUS_BLOCK);
    ASSERT_TRUE(r.ok);
    ASSERT_NE(r.m.statusBlockAddress, 0u);
    ASSERT_NE(r.m.mappingHandle, 0u);
    EXPECT_NE(r.m.mappingHandle, r.m.statusBlockAddress) << "the handle is no address";
    const auto* view = fromWireAddress<const StatusBlock>(r.m.statusBlockAddress);
    EXPECT_EQ(view->bufferFrames, 256u);
    EXPECT_EQ(view->sampleRate, 48000u);
    EXPECT_EQ(view->bufferCount, 4u);
    // The view covers a whole page: past the 80 bytes it shows only zeros.
    const auto* page = reinterpret_cast<const unsigned char*>(view);
    size_t nonZero = 0;
    for (size_t i = sizeof(StatusBlock); i < PAGE_SIZE; ++i) nonZero += page[i] != 0;
    EXPECT_EQ(nonZero, 0u);

    // The ASIO kind is a mapping of its own, with a handle of its own.
    Reply a = mapStatus(client, CONTROL_GROUP_ASIO, ASIO_MAP_STATUS_BLOCK);
    ASSERT_TRUE(a.ok);
    EXPECT_NE(a.m.mappingHandle, r.m.mappingHandle);
    EXPECT_EQ(fromWireAddress<const StatusBlock>(a.m.statusBlockAddress)->sampleRate, 48000u);
}

TEST_F(DispatchTest, MappingsAndRingMemoryBelongToTheirHandle)
{
    ControlClient second(path);
    ASSERT_TRUE(mapStatus(client, CONTROL_GROUP_PANEL, PANEL_MAP_STATUS_BLOCK).ok);
    ASSERT_TRUE(mapStatus(client, CONTROL_GROUP_PANEL, PANEL_MAP_STATUS_BLOCK).ok) << "the holder may map again";
    Reply asio = mapStatus(client, CONTROL_GROUP_ASIO, ASIO_MAP_STATUS_BLOCK);
    ASSERT_TRUE(asio.ok);
    uint64_t base = 0;
    ControlMessage alloc = message(CONTROL_GROUP_ASIO, ASIO_ALLOC_RING_MEMORY);
    alloc.ringMemoryBytes = 2 * 32808;
    alloc.clientKey = asio.m.mappingHandle;
    alloc.resultAddress = toWireAddress(&base);
    ASSERT_TRUE(client.send(alloc).ok);
    ASSERT_NE(base, 0u);

    const uint32_t kinds[][2] = {{CONTROL_GROUP_PANEL, PANEL_MAP_STATUS_BLOCK},
                                 {CONTROL_GROUP_ASIO, ASIO_MAP_STATUS_BLOCK}};
    for (const auto& kind : kinds) {
        Reply r = mapStatus(second, kind[0], kind[1]);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, DWORD(ERROR_SHARING_VIOLATION));
    }
    uint64_t secondBase = 0;
    alloc.resultAddress = toWireAddress(&secondBase);
    Reply r = second.send(alloc);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, DWORD(ERROR_SHARING_VIOLATION));
    // Another handle's size 0 does not free what the first holds.
    ControlMessage release = message(CONTROL_GROUP_ASIO, ASIO_ALLOC_RING_MEMORY);
    EXPECT_FALSE(second.send(release).ok);

    EXPECT_EQ(sim::userViewCount(sim::currentProcess()), 3u);
    client.close();
    EXPECT_EQ(sim::userViewCount(sim::currentProcess()), 0u) << "the closed handle's views are gone";

    EXPECT_TRUE(mapStatus(second, CONTROL_GROUP_PANEL, PANEL_MAP_STATUS_BLOCK).ok);
    EXPECT_TRUE(mapStatus(second, CONTROL_GROUP_ASIO, ASIO_MAP_STATUS_BLOCK).ok);
    EXPECT_TRUE(second.send(alloc).ok);
    EXPECT_NE(secondBase, 0u);
}

// A handle duplicated into another process and closed there last: the
// clean-up runs in that process, and the views go from the process they
// live in, so the next client is served instead of refused for good.
TEST_F(DispatchTest, CleanUpInAnotherProcessRemovesTheOwnersViews)
{
    sim::Process* owner = sim::createProcess("host");
    sim::Process* helper = sim::createProcess("helper");
    HANDLE duplicate = nullptr;
    {
        sim::ScopedProcess inside(owner);
        ControlClient held(path);
        ASSERT_TRUE(mapStatus(held, CONTROL_GROUP_PANEL, PANEL_MAP_STATUS_BLOCK).ok);
        Reply asio = mapStatus(held, CONTROL_GROUP_ASIO, ASIO_MAP_STATUS_BLOCK);
        ASSERT_TRUE(asio.ok);
        uint64_t base = 0;
        ControlMessage alloc = message(CONTROL_GROUP_ASIO, ASIO_ALLOC_RING_MEMORY);
        alloc.ringMemoryBytes = 32808;
        alloc.clientKey = asio.m.mappingHandle;
        alloc.resultAddress = toWireAddress(&base);
        ASSERT_TRUE(held.send(alloc).ok);
        duplicate = sim::duplicateHandleInto(helper, held.handle());
        ASSERT_NE(duplicate, nullptr);
        held.close();  // not the last handle: no clean-up yet
        EXPECT_EQ(sim::userViewCount(owner), 3u);
    }
    {
        sim::ScopedProcess inside(helper);
        ASSERT_TRUE(CloseHandle(duplicate));  // the last one: clean-up runs here
    }
    EXPECT_EQ(sim::userViewCount(owner), 0u) << "unmapped in the process the views live in";
    EXPECT_EQ(sim::userViewCount(helper), 0u);

    EXPECT_TRUE(mapStatus(client, CONTROL_GROUP_PANEL, PANEL_MAP_STATUS_BLOCK).ok);
    Reply asio = mapStatus(client, CONTROL_GROUP_ASIO, ASIO_MAP_STATUS_BLOCK);
    EXPECT_TRUE(asio.ok);
    uint64_t base = 0;
    ControlMessage alloc = message(CONTROL_GROUP_ASIO, ASIO_ALLOC_RING_MEMORY);
    alloc.ringMemoryBytes = 32808;
    alloc.clientKey = asio.m.mappingHandle;
    alloc.resultAddress = toWireAddress(&base);
    EXPECT_TRUE(client.send(alloc).ok);
    EXPECT_NE(base, 0u);
    sim::terminateProcess(owner);
    sim::terminateProcess(helper);
}

TEST_F(DispatchTest, SettingsRoundTripIsSavedInTheDriverKey)
{
    SettingsRecord record{};
    ControlMessage get = message(CONTROL_GROUP_PANEL, PANEL_GET_SETTINGS);
    get.settingsAddress = toWireAddress(&record);
    ASSERT_TRUE(client.send(get).ok);
    EXPECT_EQ(record.sampleRate, 48000u);
    EXPECT_EQ(record.bufferFrames, 256u);

    record.outputVolume[1] = -1536;
    record.inputMute[2] = 1;
    record.routing[0][2].active = 1;
    record.routing[0][2].targetSlot = 2;
    record.routing[2][0].linked = 1;
    record.routing[1][1].targetSlot = 9;  // out of range: comes back 0 and inactive
    record.routing[1][1].active = 1;
    ControlMessage set = message(CONTROL_GROUP_PANEL, PANEL_SET_SETTINGS);
    set.settingsAddress = toWireAddress(&record);
    ASSERT_TRUE(client.send(set).ok);

    SettingsRecord back{};
    get.settingsAddress = toWireAddress(&back);
    ASSERT_TRUE(client.send(get).ok);
    EXPECT_EQ(back.outputVolume[1], -1536);
    EXPECT_EQ(back.inputMute[2], 1);
    EXPECT_EQ(back.routing[2][0].linked, 1);
    EXPECT_EQ(back.routing[1][1].targetSlot, 0);
    EXPECT_EQ(back.routing[1][1].active, 0);

    // The device's driver key holds exactly what the client reads back.
    sim::registry::Key* key =
        sim::registry::deviceDriverKey(sim::registry::toU16(sim::pnp::deviceInstancePath(host->pdo())));
    sim::registry::Value value;
    ASSERT_TRUE(sim::registry::queryValue(key, u"MixerKOLVIVU113", &value));
    EXPECT_EQ(value.type, ULONG(REG_BINARY));
    ASSERT_EQ(value.data.size(), sizeof back);
    EXPECT_EQ(std::memcmp(value.data.data(), &back, sizeof back), 0);

    // A restart of the device's stack loads it again.
    client.close();
    ASSERT_EQ(sim::pnp::queryStopDevice(host->pdo()), STATUS_SUCCESS);
    ASSERT_EQ(sim::pnp::startDevice(host->pdo()), STATUS_SUCCESS);
    ASSERT_TRUE(client.open(path));
    SettingsRecord restarted{};
    get.settingsAddress = toWireAddress(&restarted);
    ASSERT_TRUE(client.send(get).ok);
    EXPECT_EQ(restarted.outputVolume[1], -1536);
    EXPECT_EQ(restarted.routing[2][0].linked, 1);

    // Unplugged and plugged in again, the device is the same instance: its
    // driver loads the record from the same key.
    const std::string instance = sim::pnp::deviceInstancePath(host->pdo());
    client.close();
    host->unplug();
    sim::settle();
    ASSERT_TRUE(host->plug());
    EXPECT_EQ(sim::pnp::deviceInstancePath(host->pdo()), instance);
    auto paths = controlInterfacePaths();
    ASSERT_EQ(paths.size(), 1u);
    ASSERT_TRUE(client.open(paths[0]));
    SettingsRecord replugged{};
    get.settingsAddress = toWireAddress(&replugged);
    ASSERT_TRUE(client.send(get).ok);
    EXPECT_EQ(std::memcmp(&replugged, &back, sizeof back), 0);
}

TEST_F(DispatchTest, BufferFramesAndClientQueries)
{
    ControlMessage set = message(CONTROL_GROUP_PANEL, PANEL_SET_BUFFER_FRAMES);
    set.bufferFrames = 16;
    EXPECT_EQ(client.send(set).error, DWORD(ERROR_INVALID_PARAMETER));
    set.bufferFrames = 4096;
    ASSERT_TRUE(client.send(set).ok);
    Reply get = client.send(message(CONTROL_GROUP_PANEL, PANEL_GET_BUFFER_FRAMES));
    EXPECT_EQ(get.m.bufferFrames, 2048u) << "clamped by the engine";

    // Enable ASIO output 1: the client queries see it, and a size change that
    // asks to be refused while a client plays is refused.
    ControlMessage start = message(CONTROL_GROUP_ASIO, ASIO_START_STOP);
    start.outputMask = 0x2;
    start.enable = 1;
    ASSERT_TRUE(client.send(start).ok);
    ControlMessage q = message(CONTROL_GROUP_PANEL, PANEL_QUERY_CLIENT_ACTIVE);
    q.clientSlot = 9;
    EXPECT_EQ(client.send(q).m.activeResult, 3u);
    q.clientSlot = 2;
    q.directionSelector = 1;
    EXPECT_EQ(client.send(q).m.activeResult, 0u);
    q.directionSelector = 0;
    EXPECT_EQ(client.send(q).m.activeResult, 1u);
    set.bufferFrames = 128;
    set.refuseIfBusy = 1;
    EXPECT_EQ(client.send(set).error, DWORD(ERROR_INVALID_PARAMETER));
    set.refuseIfBusy = 0;
    ASSERT_TRUE(client.send(set).ok);
    EXPECT_EQ(client.send(message(CONTROL_GROUP_PANEL, PANEL_GET_BUFFER_FRAMES)).m.bufferFrames, 128u);
}

}  // namespace
}  // namespace kolvivu::test
