// The control driver's child device on the simulated machine: bring-up and
// binding of the upper driver, identifiers, the link and bus interfaces with
// the DMA adapter, the requests sent on to the parent's stack and the link
// reference count through the Plug and Play changes of both devices.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <wdmguid.h>

#include "ChildDevice.h"
#include "LinkFixture.h"

namespace kolvivu::test {
namespace {

using ChildDeviceTest = LinkFixture;

std::vector<uint8_t> utf16Bytes(const char16_t* text, size_t chars)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    return {bytes, bytes + chars * sizeof(char16_t)};
}

TEST_F(ChildDeviceTest, BringUpBindsTheUpperDriverWithOneLinkReference)
{
    EXPECT_EQ(sim::pnp::deviceState(host->pdo()), sim::pnp::DeviceState::Started);
    EXPECT_EQ(sim::pnp::deviceState(child), sim::pnp::DeviceState::Started);
    EXPECT_EQ(sim::pnp::deviceInstancePath(child), "ZEL\\KOLVIVU_01\\0001");

    EXPECT_EQ(upper->lastQueryStatus, STATUS_SUCCESS);
    const ControlLinkInterface& link = upper->link;
    EXPECT_EQ(link.Size, 64);
    EXPECT_EQ(link.Version, 1);
    EXPECT_EQ(link.Context, parent);
    EXPECT_EQ(link.dispatchContext, control());
    void* driverImage = dlopen(KOLVIVU_DRIVER_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(driverImage, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(link.MessageDisPatch), dlsym(driverImage, "MessageDisPatch"));
    dlclose(driverImage);
    EXPECT_EQ(link.pdoIndex, 1u);
    EXPECT_EQ(link.startSampleRate, 48000u);
    EXPECT_EQ(link.constantOne, 1u);
    EXPECT_EQ(linkCount(), 1);

    auto* record = static_cast<ChildRecord*>(child->DeviceExtension);
    EXPECT_EQ(record->isChild, 1u);
    EXPECT_EQ(record->parent, parent->functionDevice);
    EXPECT_EQ(child->DeviceType, ULONG(FILE_DEVICE_BUS_EXTENDER));
    EXPECT_EQ(child->Flags & DO_DEVICE_INITIALIZING, 0u);
}

TEST_F(ChildDeviceTest, IdentifiersAreExactUtf16MultiStrings)
{
    struct Case {
        BUS_QUERY_ID_TYPE type;
        NTSTATUS status;
        std::u16string text;  // without the two closing NULs
    };
    const Case cases[] = {
        {BusQueryDeviceID, STATUS_SUCCESS, u"ZEL\\KOLVIVU_01"},
        {BusQueryHardwareIDs, STATUS_SUCCESS, u"ZEL\\KOLVIVU_01"},
        {BusQueryInstanceID, STATUS_SUCCESS, u"0001"},
        {BusQueryCompatibleIDs, STATUS_NOT_SUPPORTED, u""},
        {BusQueryDeviceSerialNumber, STATUS_NOT_SUPPORTED, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        static BUS_QUERY_ID_TYPE type;
        type = c.type;
        ULONG_PTR information = 0xDEAD;
        NTSTATUS status =
            childPnp(IRP_MN_QUERY_ID, &information, [](IO_STACK_LOCATION& s) { s.Parameters.QueryId.IdType = type; });
        EXPECT_EQ(status, c.status);
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(information, 0u);
            continue;
        }
        auto* id = reinterpret_cast<char16_t*>(information);
        std::u16string expected = c.text + u'\0' + u'\0';
        ASSERT_EQ(poolBytesAt(id), expected.size() * 2);  // (length + 2) wide characters
        EXPECT_EQ(utf16Bytes(id, expected.size()), utf16Bytes(expected.data(), expected.size()));
        ExFreePool(id);
    }
    // The hardware-ID answer: 14 characters and two NULs.
    static_assert(sizeof(u"ZEL\\KOLVIVU_01") == 15 * 2);
}

TEST_F(ChildDeviceTest, AnswersThatNeedMemoryFailCleanlyWithoutIt)
{
    sim::poolFailTag(sim::poolTag("Zel6"), true);
    ULONG_PTR information = 0;
    EXPECT_EQ(childPnp(IRP_MN_QUERY_ID, &information,
                       [](IO_STACK_LOCATION& s) { s.Parameters.QueryId.IdType = BusQueryHardwareIDs; }),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(information, 0u);
    sim::poolFailTag(sim::poolTag("Zel6"), false);

    sim::poolFailTag(sim::poolTag("Zel3"), true);
    EXPECT_EQ(childPnp(IRP_MN_QUERY_DEVICE_RELATIONS, &information,
                       [](IO_STACK_LOCATION& s) { s.Parameters.QueryDeviceRelations.Type = TargetDeviceRelation; }),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(information, 0u);
    sim::poolClearFailures();
}

TEST_F(ChildDeviceTest, LinkQueryFollowsTheVersionAndSizeRules)
{
    struct Case {
        USHORT version;
        USHORT size;
        NTSTATUS status;  // the query starts as "not supported"
        LONG countAfter;
    };
    const Case cases[] = {
        {3, 64, STATUS_SUCCESS, 2},            // served as version 1
        {0, 64, STATUS_NOT_SUPPORTED, 1},      // completed with the status it carried
        {1, 48, STATUS_INVALID_PARAMETER, 1},  // too small for the 64-bit record
        {1, 128, STATUS_SUCCESS, 2},           // larger buffers are fine
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << " size " << c.size);
        ControlLinkInterface link;
        std::memset(&link, 0xAB, sizeof link);
        EXPECT_EQ(queryInterface(GUID_DEVINTERFACE_CONTROL, c.size, c.version, &link), c.status);
        EXPECT_EQ(linkCount(), c.countAfter);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(link.Version, 1);
            EXPECT_EQ(link.Size, 64);
            EXPECT_EQ(link.reserved, 0xABABABABu) << "the reserved word is not written";
            link.InterfaceDereference(link.Context);
        } else {
            EXPECT_EQ(link.Version, 0xABAB);
        }
        EXPECT_EQ(linkCount(), 1);
    }
}

TEST_F(ChildDeviceTest, ForwardedRequestsTakeTheParentsAnswer)
{
    struct Case {
        UCHAR minor;
        NTSTATUS status;
    };
    // Answered by the USB device's own stack below the control driver,
    // which supports none of the configuration, eject, lock and bus queries.
    const Case cases[] = {
        {IRP_MN_READ_CONFIG, STATUS_UNSUCCESSFUL},
        {IRP_MN_WRITE_CONFIG, STATUS_UNSUCCESSFUL},
        {IRP_MN_EJECT, STATUS_UNSUCCESSFUL},
        {IRP_MN_SET_LOCK, STATUS_UNSUCCESSFUL},
        {IRP_MN_QUERY_BUS_INFORMATION, STATUS_UNSUCCESSFUL},
        {IRP_MN_QUERY_LEGACY_BUS_INFORMATION, STATUS_UNSUCCESSFUL},
        {IRP_MN_QUERY_PNP_DEVICE_STATE, STATUS_NOT_SUPPORTED},
        {IRP_MN_DEVICE_USAGE_NOTIFICATION, STATUS_NOT_SUPPORTED},
        // Answered by the child itself.
        {IRP_MN_QUERY_DEVICE_TEXT, STATUS_NOT_SUPPORTED},
        {IRP_MN_QUERY_RESOURCES, STATUS_SUCCESS},
        {IRP_MN_FILTER_RESOURCE_REQUIREMENTS, STATUS_SUCCESS},
        {0x0E, STATUS_SUCCESS},
        {0x19, STATUS_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "minor 0x" << std::hex << int(c.minor));
        EXPECT_EQ(childPnp(c.minor, nullptr), c.status);
    }

    // Capabilities come from the parent's stack.
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof caps;
    caps.Version = 1;
    static PDEVICE_CAPABILITIES capsArg;
    capsArg = &caps;
    EXPECT_EQ(childPnp(IRP_MN_QUERY_CAPABILITIES, nullptr,
                       [](IO_STACK_LOCATION& s) { s.Parameters.DeviceCapabilities.Capabilities = capsArg; }),
              STATUS_SUCCESS);
    EXPECT_TRUE(caps.SurpriseRemovalOK);

    // An interface the child does not know goes to the parent, whose "not
    // supported" stays as it is.
    const GUID unknown = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
    uint8_t buffer[64] = {};
    EXPECT_EQ(queryInterface(unknown, sizeof buffer, 1, buffer), STATUS_NOT_SUPPORTED);
}

TEST_F(ChildDeviceTest, TargetRelationNamesTheChildWithAReference)
{
    ULONG_PTR information = 0;
    EXPECT_EQ(childPnp(IRP_MN_QUERY_DEVICE_RELATIONS, &information,
                       [](IO_STACK_LOCATION& s) { s.Parameters.QueryDeviceRelations.Type = TargetDeviceRelation; }),
              STATUS_SUCCESS);
    auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(information);
    ASSERT_NE(relations, nullptr);
    ASSERT_EQ(relations->Count, 1u);
    EXPECT_EQ(relations->Objects[0], child);
    ObDereferenceObject(relations->Objects[0]);
    ExFreePool(relations);

    // Other relation types keep the status they carried.
    EXPECT_EQ(childPnp(IRP_MN_QUERY_DEVICE_RELATIONS, nullptr,
                       [](IO_STACK_LOCATION& s) { s.Parameters.QueryDeviceRelations.Type = RemovalRelations; }),
              STATUS_NOT_SUPPORTED);
}

// ---------------------------------------------------------------------------
// Bus interface and DMA adapter
// ---------------------------------------------------------------------------

class DmaAdapterTest : public LinkFixture {
protected:
    void SetUp() override
    {
        LinkFixture::SetUp();
        BUS_INTERFACE_STANDARD bus;
        std::memset(&bus, 0xAB, sizeof bus);
        ASSERT_EQ(queryInterface(GUID_BUS_INTERFACE_STANDARD, sizeof bus, 1, &bus), STATUS_SUCCESS);
        EXPECT_EQ(bus.Size, 64);
        EXPECT_EQ(bus.Context, child);
        EXPECT_EQ(bus.TranslateBusAddress, nullptr);
        EXPECT_EQ(bus.SetBusData, nullptr);
        EXPECT_EQ(bus.GetBusData, nullptr);
        ULONG mapRegisters = 77;
        adapter = bus.GetDmaAdapter(bus.Context, nullptr, &mapRegisters);
        EXPECT_EQ(mapRegisters, 77u);
        ASSERT_NE(adapter, nullptr);
        ops = adapter->DmaOperations;
        EXPECT_EQ(linkCount(), 1) << "the bus interface counts no reference";
    }

    static IO_ALLOCATION_ACTION execution(PDEVICE_OBJECT device, PIRP, PVOID base, PVOID context)
    {
        auto* seen = static_cast<Seen*>(context);
        seen->device = device;
        seen->base = base;
        seen->bytes = poolBytesAt(base);
        ++seen->calls;
        return KeepObject;
    }

    struct Seen {
        PDEVICE_OBJECT device = nullptr;
        PVOID base = nullptr;
        size_t bytes = 0;
        int calls = 0;
    };

    PDMA_ADAPTER adapter = nullptr;
    PDMA_OPERATIONS ops = nullptr;
};

TEST_F(DmaAdapterTest, AdapterRecordAndOperationsTable)
{
    EXPECT_EQ(adapter->Version, 1);
    EXPECT_EQ(adapter->Size, 16);
    EXPECT_EQ(ops->Size, 280u);
    for (PVOID later : ops->LaterRoutines) EXPECT_EQ(later, nullptr);
    EXPECT_TRUE(ops->FlushAdapterBuffers(adapter, nullptr, nullptr, nullptr, 0, FALSE));
    EXPECT_EQ(ops->GetDmaAlignment(adapter), 0u);
    EXPECT_EQ(ops->ReadDmaCounter(adapter), 0u);
    EXPECT_EQ(ops->MapTransfer(adapter, nullptr, nullptr, nullptr, nullptr, FALSE).QuadPart, 0);

    // Every bus interface hands out the same adapter.
    BUS_INTERFACE_STANDARD bus{};
    ASSERT_EQ(queryInterface(GUID_BUS_INTERFACE_STANDARD, 64, 1, &bus), STATUS_SUCCESS);
    EXPECT_EQ(bus.GetDmaAdapter(bus.Context, nullptr, nullptr), adapter);
    EXPECT_EQ(queryInterface(GUID_BUS_INTERFACE_STANDARD, 63, 1, &bus), STATUS_INVALID_PARAMETER);
}

TEST_F(DmaAdapterTest, AdapterChannelRunsTheExecutionRoutineAtOnce)
{
    Seen seen;
    EXPECT_EQ(ops->AllocateAdapterChannel(adapter, child, 3, execution, &seen), STATUS_SUCCESS);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.device, child);
    EXPECT_EQ(seen.bytes, 12288u);
    EXPECT_EQ(outstandingOf("Ze22"), 1u);
    ops->FreeAdapterChannel(adapter);
    EXPECT_EQ(outstandingOf("Ze22"), 0u);
    ops->FreeAdapterChannel(adapter);  // nothing left to free

    Seen none;
    EXPECT_EQ(ops->AllocateAdapterChannel(adapter, child, 0, execution, &none), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(none.calls, 0);

    PHYSICAL_ADDRESS logical;
    logical.QuadPart = 0x1234;
    EXPECT_EQ(ops->AllocateCommonBuffer(adapter, 0, &logical, TRUE), nullptr);
    EXPECT_EQ(outstandingOf("Ze11"), 0u);
}

// The adapter keeps one record per kind of buffer: freeing the channel after
// a common-buffer allocation releases the channel's block, not the common
// buffer, and freeing map registers leaves nothing a later free releases
// again.
TEST_F(DmaAdapterTest, CommonBufferAndMapRegistersAreKeptApart)
{
    Seen seen;
    ASSERT_EQ(ops->AllocateAdapterChannel(adapter, child, 2, execution, &seen), STATUS_SUCCESS);
    PHYSICAL_ADDRESS logical;
    logical.QuadPart = 0x1234;
    PVOID common = ops->AllocateCommonBuffer(adapter, 100, &logical, TRUE);
    ASSERT_NE(common, nullptr);
    EXPECT_EQ(logical.QuadPart, 0);
    EXPECT_EQ(poolBytesAt(common), 100u);

    ops->FreeAdapterChannel(adapter);
    EXPECT_EQ(outstandingOf("Ze22"), 0u);
    EXPECT_EQ(outstandingOf("Ze11"), 1u);
    EXPECT_EQ(poolBytesAt(common), 100u) << "the common buffer is still the caller's";
    ops->FreeCommonBuffer(adapter, 100, logical, common, TRUE);
    EXPECT_EQ(outstandingOf("Ze11"), 0u);
    ops->FreeCommonBuffer(adapter, 0, logical, nullptr, TRUE);

    ASSERT_EQ(ops->AllocateAdapterChannel(adapter, child, 1, execution, &seen), STATUS_SUCCESS);
    ops->FreeMapRegisters(adapter, seen.base, 1);
    EXPECT_EQ(outstandingOf("Ze22"), 0u);
    ops->FreeAdapterChannel(adapter);  // must not free the same block again
    EXPECT_EQ(bugChecks->count(), 0u);
}

// ---------------------------------------------------------------------------
// Link references through the Plug and Play changes
// ---------------------------------------------------------------------------

TEST_F(ChildDeviceTest, ParentRefusesQueryRemoveAndStopWhileTheLinkIsHeld)
{
    EXPECT_EQ(sim::pnp::queryRemoveDevice(host->pdo()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sim::pnp::queryStopDevice(host->pdo()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(parent->pnpState, PNP_STARTED);
    EXPECT_EQ(sim::pnp::deviceState(child), sim::pnp::DeviceState::Started);
    EXPECT_EQ(linkCount(), 1);

    // The child stops: the upper driver releases its reference, the parent
    // may stop.
    ASSERT_EQ(sim::pnp::queryStopDevice(child), STATUS_SUCCESS);
    EXPECT_EQ(linkCount(), 0);
    EXPECT_EQ(upper->linkReleases, 1u);
    ASSERT_EQ(sim::pnp::startDevice(child), STATUS_SUCCESS);
    EXPECT_EQ(upper->starts, 2u);
    EXPECT_EQ(linkCount(), 1) << "a restart queries the link again";

    // The child is removed: both drivers release on the way down, the count
    // stays at zero, and the parent may be removed.
    ASSERT_EQ(sim::pnp::queryRemoveDevice(child), STATUS_SUCCESS);
    EXPECT_EQ(linkCount(), 0);
    EXPECT_EQ(parent->childCount, 1u) << "a child removal leaves the child device in place";
    EXPECT_EQ(childPnp(IRP_MN_REMOVE_DEVICE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(linkCount(), 0) << "a removal at zero leaves zero";

    // The parent may stop now; its next start reports the same child, on
    // which the upper driver binds again.
    ASSERT_EQ(sim::pnp::queryStopDevice(host->pdo()), STATUS_SUCCESS);
    EXPECT_EQ(parent->pnpState, PNP_NOT_STARTED);
    ASSERT_EQ(sim::pnp::startDevice(host->pdo()), STATUS_SUCCESS);
    ASSERT_EQ(sim::pnp::childDevices(host->pdo()), std::vector<PDEVICE_OBJECT>{child});
    EXPECT_EQ(sim::pnp::deviceState(child), sim::pnp::DeviceState::Started);
    EXPECT_EQ(upper->lastQueryStatus, STATUS_SUCCESS);
    EXPECT_EQ(linkCount(), 1);
    EXPECT_EQ(sim::pnp::queryRemoveDevice(host->pdo()), STATUS_UNSUCCESSFUL);
}

}  // namespace
}  // namespace kolvivu::test
