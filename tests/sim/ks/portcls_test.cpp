// Contract tests of the port class library with a small adapter driver
// image: registration of filters and their interfaces, the ports' Init,
// Plug and Play (start, stop refused with a handle open, teardown that lets
// every object go), power policy, the ports' helper interfaces, and the
// bug check for a request on a file object the library did not create.
#include <gtest/gtest.h>

#include <windows.h>
#include <setupapi.h>

#include <portcls.h>
#include <sim/machine.h>
#include <sim/pnp.h>
#include <sim/pool.h>
#include <sim/portcls.h>
#include <sim/process.h>
#include <sim/registry.h>

#include <dlfcn.h>

#include <string>

#include "test_ks.h"

namespace {

// Keeps what follows the last backslash of an interface path, the reference string a filter
// registered with; with no backslash rfind gives npos, npos + 1 wraps to 0, and the whole path
// comes back.
std::string refOf(const std::string& path) { return path.substr(path.rfind('\\') + 1); }

class PortClass : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The machine and the event log are reset first so that counts and events from an earlier
        // test cannot leak into this one.
        sim::resetMachine();
        sim::pc::clearEtwEvents();
        m_busImage = dlopen(SIMKS_BUS_IMAGE, RTLD_NOW);
        m_adapterImage = dlopen(SIMKS_ADAPTER_IMAGE, RTLD_NOW);
        ASSERT_NE(m_busImage, nullptr);
        ASSERT_NE(m_adapterImage, nullptr);
        // Both counter blocks are globals inside the loaded images, so the test reads and writes
        // the adapter's state directly through these pointers.
        m_bus = static_cast<SimKsBusCounters*>(dlsym(m_busImage, "g_simKsBus"));
        m_api = static_cast<SimKsAdapterApi*>(dlsym(m_adapterImage, "g_simKsAdapter"));
        *m_bus = {};
        *m_api = {};
        // Two objects are enough for the topology and the wave filter; the registration case that
        // sets 1 here sees the second registration refused.
        m_api->maxObjects = 2;
        // Both drivers are installed before any device exists, so boot() finds them when the root
        // device is created.
        sim::pnp::installDriver(SIMKS_BUS_ID, SIMKS_BUS_IMAGE);
        sim::pnp::installDriver(SIMKS_ADAPTER_ID, SIMKS_ADAPTER_IMAGE);
    }
    void boot()
    {
        // The bus driver is expected to enumerate exactly one child, the adapter's device, which
        // the port class tests then drive through Plug and Play.
        m_root = sim::pnp::createRootDevice({SIMKS_BUS_ID, "0000", {SIMKS_BUS_ID}, {}, true, true});
        ASSERT_NE(m_root, nullptr);
        auto children = sim::pnp::childDevices(m_root);
        ASSERT_EQ(children.size(), 1u);
        m_child = children[0];
    }
    void TearDown() override
    {
        // A test that already removed the device leaves it in Unknown state; only a device still
        // present is reported missing, so removal is not requested twice.
        if (m_root != nullptr && sim::pnp::deviceState(m_root) != sim::pnp::DeviceState::Unknown) {
            sim::pnp::reportDeviceMissing(m_root);
        }
        // Deferred removal work must finish before the leak counts below are read, or objects
        // still on their way out would show as live.
        sim::settle();
        // Nothing of the adapter image or the library may remain.
        EXPECT_EQ(m_api->liveAdapters, 0);
        // These counters live inside the images, so they are checked before dlclose at the end
        // unloads the memory they point into.
        EXPECT_EQ(m_api->liveMiniports, 0);
        EXPECT_EQ(sim::pc::livePorts(), 0u);
        EXPECT_EQ(sim::pc::liveDevices(), 0u);
        EXPECT_EQ(m_bus->adaptersLive, 0);
        for (const char* tag : {"TsAd", "TsFx"}) {
            // Each literal is four characters plus its terminator, which fits the five-character
            // array poolTag takes.
            EXPECT_EQ(sim::poolTagStats(sim::poolTag(*reinterpret_cast<const char(*)[5]>(tag))).outstanding, 0u) << tag;
        }
        sim::pnp::uninstallAllDrivers();
        sim::registry::reset();
        sim::resetMachine();
        dlclose(m_adapterImage);
        dlclose(m_busImage);
    }
    // Returns only the reference strings of present interfaces, so a test can compare filter names
    // without depending on the device instance part of the path.
    std::vector<std::string> refs(const GUID& category)
    {
        std::vector<std::string> out;
        for (const auto& i : sim::pnp::deviceInterfaces(&category, true)) {
            out.push_back(refOf(i.path));
        }
        return out;
    }
    // Opens the first present interface of the category; share mode 0 asks for exclusive access,
    // and INVALID_HANDLE_VALUE comes back both when none is present and when the open is refused.
    HANDLE openFilter(const GUID& category)
    {
        auto interfaces = sim::pnp::deviceInterfaces(&category, true);
        if (interfaces.empty()) {
            return INVALID_HANDLE_VALUE;
        }
        return CreateFileA(interfaces[0].path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    }

    void* m_busImage = nullptr;
    void* m_adapterImage = nullptr;
    SimKsBusCounters* m_bus = nullptr;
    SimKsAdapterApi* m_api = nullptr;
    PDEVICE_OBJECT m_root = nullptr;
    PDEVICE_OBJECT m_child = nullptr;
};

TEST_F(PortClass, StartRegistersBothFiltersWithTheirCategoriesAndInitsTheMiniportsInOrder)
{
    boot();
    ASSERT_EQ(sim::pnp::deviceState(m_child), sim::pnp::DeviceState::Started);
    EXPECT_EQ(m_api->startStatus, STATUS_SUCCESS);
    // The topology filter is listed under audio and topology, the wave filter under audio,
    // realtime and render, and neither under capture.
    EXPECT_EQ(refs(KSCATEGORY_AUDIO), (std::vector<std::string>{"TestTopo", "TestWave"}));
    EXPECT_EQ(refs(KSCATEGORY_TOPOLOGY), (std::vector<std::string>{"TestTopo"}));
    EXPECT_EQ(refs(KSCATEGORY_REALTIME), (std::vector<std::string>{"TestWave"}));
    EXPECT_EQ(refs(KSCATEGORY_RENDER), (std::vector<std::string>{"TestWave"}));
    EXPECT_TRUE(refs(KSCATEGORY_CAPTURE).empty());
    // Init then GetDescription per port, in the start routine's thread at
    // PASSIVE; the WaveRT port also took the device description and a DMA adapter.
    EXPECT_EQ(std::string(m_api->calls, m_api->callCount), "TtWdw");
    EXPECT_EQ(m_api->callsBelowPassive, 0u);
    EXPECT_EQ(m_bus->adaptersLive, 1);
    // No interface reference taken from the bus may still be held once start has finished.
    EXPECT_EQ(m_bus->interfaceRefs, 0);

    // SetupAPI sees the same interfaces.
    HDEVINFO set = SetupDiGetClassDevsA(&KSCATEGORY_RENDER, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    // Index 0 succeeding and index 1 failing shows that exactly one render interface is present.
    EXPECT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_RENDER, 0, &data));
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_RENDER, 1, &data));
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(PortClass, StopTearsEverythingDownAndAStartInstallsItAgain)
{
    boot();
    // A successful query stop is followed by the stop itself, so every interface is gone after
    // this call.
    ASSERT_EQ(sim::pnp::queryStopDevice(m_child), STATUS_SUCCESS);
    EXPECT_TRUE(refs(KSCATEGORY_AUDIO).empty());
    // The miniports held their ports' event interfaces: only releasing the
    // miniports at teardown lets the ports, the miniports and the adapter go.
    EXPECT_EQ(m_api->liveMiniports, 0);
    EXPECT_EQ(m_api->liveAdapters, 0);
    EXPECT_EQ(sim::pc::livePorts(), 0u);
    EXPECT_EQ(m_bus->adaptersLive, 0);

    ASSERT_EQ(sim::pnp::startDevice(m_child), STATUS_SUCCESS);
    // One start from boot() and one from the restart just above.
    EXPECT_EQ(m_api->starts, 2u);
    EXPECT_EQ(refs(KSCATEGORY_AUDIO), (std::vector<std::string>{"TestTopo", "TestWave"}));
    // Both miniports are created again by the second start.
    EXPECT_EQ(m_api->liveMiniports, 2);
}

TEST_F(PortClass, QueryStopIsRefusedWhileAFilterHandleIsOpen)
{
    boot();
    HANDLE filter = openFilter(KSCATEGORY_REALTIME);
    ASSERT_NE(filter, INVALID_HANDLE_VALUE);
    EXPECT_EQ(sim::pnp::queryStopDevice(m_child), STATUS_DEVICE_BUSY);
    EXPECT_EQ(sim::pnp::deviceState(m_child), sim::pnp::DeviceState::Started);
    CloseHandle(filter);
    EXPECT_EQ(sim::pnp::queryStopDevice(m_child), STATUS_SUCCESS);
}

TEST_F(PortClass, NoFilterOpensBetweenAGrantedQueryStopAndItsCancel)
{
    boot();
    IO_STACK_LOCATION query{};
    query.MinorFunction = IRP_MN_QUERY_STOP_DEVICE;
    // Only the query is sent, with no stop after it, so the device stays in its stop-pending state
    // until the cancel.
    ASSERT_EQ(sim::pnp::sendPnpRequest(m_child, query), STATUS_SUCCESS);
    // The stop that may follow must still find every handle closed.
    EXPECT_EQ(openFilter(KSCATEGORY_REALTIME), INVALID_HANDLE_VALUE);
    // The open is refused with ERROR_NOT_READY rather than failing for lack of an interface.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_READY);
    IO_STACK_LOCATION cancel{};
    cancel.MinorFunction = IRP_MN_CANCEL_STOP_DEVICE;
    ASSERT_EQ(sim::pnp::sendPnpRequest(m_child, cancel), STATUS_SUCCESS);
    HANDLE filter = openFilter(KSCATEGORY_REALTIME);
    ASSERT_NE(filter, INVALID_HANDLE_VALUE);
    CloseHandle(filter);
}

TEST_F(PortClass, SurpriseRemovalDisablesTheInterfacesAndRemovalFollowsTheLastClose)
{
    boot();
    HANDLE filter = openFilter(KSCATEGORY_TOPOLOGY);
    ASSERT_NE(filter, INVALID_HANDLE_VALUE);
    // The handle stays open across the surprise removal, so the final removal must wait for it.
    sim::pnp::reportDeviceMissing(m_root);
    sim::settle();
    EXPECT_TRUE(refs(KSCATEGORY_AUDIO).empty());
    EXPECT_EQ(m_api->liveMiniports, 2);  // still there for the open handle
    CloseHandle(filter);
    sim::settle();
    // Only after the last close and a settle is the child removed, which Unknown state shows.
    EXPECT_EQ(sim::pnp::deviceState(m_child), sim::pnp::DeviceState::Unknown);
}

// One refusal case: the adapter knobs to set before boot() and the registration status expected
// for each filter.
struct RegistrationCase {
    const char* name;
    uint32_t maxObjects;
    uint32_t registerTwice;
    uint32_t failTopologyInit;
    NTSTATUS topology;
    NTSTATUS wave;
};

class PortClassRegistration : public PortClass, public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(PortClassRegistration, RefusalsFailTheStartAndLeaveNothingBehind)
{
    const RegistrationCase& c = GetParam();
    m_api->maxObjects = c.maxObjects;
    m_api->registerTwice = c.registerTwice;
    m_api->failTopologyInit = c.failTopologyInit;
    // TearDown afterwards checks that the failed start freed every port, miniport and pool
    // allocation.
    boot();
    EXPECT_EQ(m_api->registerStatus[0], c.topology);
    // In the init-failure case the wave status is expected to stay at the zero SetUp wrote, as the
    // start stops at the topology filter.
    EXPECT_EQ(m_api->registerStatus[1], c.wave);
    EXPECT_EQ(sim::pnp::deviceState(m_child), sim::pnp::DeviceState::StartFailed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortClassRegistration,
    ::testing::Values(RegistrationCase{"MoreSubdevicesThanAllowed", 1, 0, 0, STATUS_SUCCESS,
                                       STATUS_INSUFFICIENT_RESOURCES},
                      RegistrationCase{"NameRegisteredTwice", 2, 1, 0, STATUS_SUCCESS, STATUS_OBJECT_NAME_COLLISION},
                      RegistrationCase{"MiniportInitFails", 2, 0, 1, STATUS_DEVICE_DATA_ERROR, 0}),
    [](const ::testing::TestParamInfo<RegistrationCase>& info) { return std::string(info.param.name); });

TEST_F(PortClass, SleepAndWakeGiveD3ThenD0ToTheAdapter)
{
    boot();
    // The sleep request reaches the adapter as D3 and the wake request as D0, so two device power
    // calls are expected in that order.
    ASSERT_EQ(sim::power::setSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(sim::power::setSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    ASSERT_EQ(m_api->powerCount, 2u);
    EXPECT_EQ(m_api->powerStates[0], (uint32_t)PowerDeviceD3);
    EXPECT_EQ(m_api->powerStates[1], (uint32_t)PowerDeviceD0);
    EXPECT_EQ(m_api->queriedPower, 2u);
    EXPECT_GE(m_api->capabilitiesQueried, 1u);  // at the capabilities query after start
}

TEST_F(PortClass, ARequestOnAForeignFileObjectIsABugCheck)
{
    boot();
    // The attached device is the top of the stack with a reference taken, released by
    // ObDereferenceObject below.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(m_child);
    // A zeroed file object on the stack was never handed out by the port class create path, so the
    // library must treat it as foreign.
    FILE_OBJECT foreign{};
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // With no buffers and the event as completion event, the request only needs to reach the
    // library's dispatch path.
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_KS_PROPERTY, top, nullptr, 0, nullptr, 0, FALSE, &done, &iosb);
    ASSERT_NE(irp, nullptr);
    IoGetNextIrpStackLocation(irp)->FileObject = &foreign;
    // The recorder captures the bug check as a message instead of halting, and it is armed only
    // around the call that should raise it.
    sim::ScopedBugCheckRecorder bugChecks;
    IoCallDriver(top, irp);
    // Waiting on the completion event makes sure the request has finished before the recorder is
    // counted.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(top);
    ASSERT_EQ(bugChecks.count(), 1u);
    EXPECT_NE(bugChecks.messages()[0].find("did not create"), std::string::npos);
}

TEST(PortClassObjects, PortKindsAnswerTheirInterfacesAndOtherClassesAreRefused)
{
    PPORT port = nullptr;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveRT), STATUS_SUCCESS);
    void* view = nullptr;
    for (const IID* iid : {&IID_IPort, &IID_IPortWaveRT, &IID_IPortEvents, &IID_IUnregisterSubdevice,
                           &IID_IUnregisterPhysicalConnection, &IID_IPortClsEtwHelper, &IID_IDrmPort2}) {
        // Each view is released at once so the port's reference count is back to one when the loop
        // ends.
        ASSERT_EQ(port->QueryInterface(*iid, &view), STATUS_SUCCESS);
        static_cast<IUnknown*>(view)->Release();
    }
    EXPECT_EQ(port->QueryInterface(IID_IPortTopology, &view), STATUS_INVALID_PARAMETER);
    // A refused query must also clear the output pointer.
    EXPECT_EQ(view, nullptr);

    // The event writer records an event with its four words, counts every
    // event and keeps only the latest ones, oldest first.
    sim::pc::clearEtwEvents();
    IPortClsEtwHelper* etw = nullptr;
    ASSERT_EQ(port->QueryInterface(IID_IPortClsEtwHelper, reinterpret_cast<void**>(&etw)), STATUS_SUCCESS);
    EXPECT_EQ(etw->MiniportWriteEtwEvent(eMINIPORT_GLITCH_REPORT, 1, 2, 3, 4), STATUS_SUCCESS);
    auto events = sim::pc::etwEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, (uint32_t)eMINIPORT_GLITCH_REPORT);
    EXPECT_EQ(events[0].data[3], 4u);
    const uint64_t more = sim::pc::kEtwRecordsKept + 5;
    for (uint64_t i = 0; i < more; ++i) {
        // The first word carries the loop index, so the surviving records show which events were
        // kept; with more = kEtwRecordsKept + 5, the first five are dropped and record i holds 5 +
        // i.
        etw->MiniportWriteEtwEvent(eMINIPORT_SET_WAVERT_BUFFER_WRITE_POSITION, i, 0, 0, 0);
    }
    EXPECT_EQ(sim::pc::etwEventCount(eMINIPORT_GLITCH_REPORT), 1u);
    // Counts cover every event written, including those no longer kept in the record list.
    EXPECT_EQ(sim::pc::etwEventCount(eMINIPORT_SET_WAVERT_BUFFER_WRITE_POSITION), more);
    events = sim::pc::etwEvents();
    ASSERT_EQ(events.size(), sim::pc::kEtwRecordsKept);
    for (size_t i = 0; i < events.size(); ++i) {
        ASSERT_EQ(events[i].data[0], more - sim::pc::kEtwRecordsKept + i) << i;
    }
    sim::pc::clearEtwEvents();
    EXPECT_TRUE(sim::pc::etwEvents().empty());
    EXPECT_EQ(sim::pc::etwEventCount(eMINIPORT_SET_WAVERT_BUFFER_WRITE_POSITION), 0u);
    etw->Release();

    // Content rights: a mix carries the strictest rights of its parts.
    sim::pc::setContentRights(7, DRMRIGHTS{TRUE, 0, FALSE});
    sim::pc::setContentRights(8, DRMRIGHTS{FALSE, 0, TRUE});
    IDrmPort2* drmPort = nullptr;
    ASSERT_EQ(port->QueryInterface(IID_IDrmPort2, reinterpret_cast<void**>(&drmPort)), STATUS_SUCCESS);
    ULONG ids[] = {7, 8, 0};
    ULONG mixed = 0;
    ASSERT_EQ(drmPort->CreateContentMixed(ids, 3, &mixed), STATUS_SUCCESS);
    DRMRIGHTS rights{};
    ASSERT_EQ(drmPort->GetContentRights(mixed, &rights), STATUS_SUCCESS);
    EXPECT_TRUE(rights.CopyProtect);
    EXPECT_TRUE(rights.DigitalOutputDisable);
    EXPECT_EQ(drmPort->DestroyContent(mixed), STATUS_SUCCESS);
    drmPort->Release();
    sim::pc::clearContentRights();

    // Port events may be generated at DISPATCH_LEVEL.
    IPortEvents* events2 = nullptr;
    ASSERT_EQ(port->QueryInterface(IID_IPortEvents, reinterpret_cast<void**>(&events2)), STATUS_SUCCESS);
    KIRQL old;
    // GenerateEventList is called at DISPATCH_LEVEL and the old level is restored right after.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    GUID set = KSEVENTSETID_PinCapsChange;
    events2->GenerateEventList(&set, KSEVENT_PINCAPS_FORMATCHANGE, TRUE, 0, FALSE, 0);
    KeLowerIrql(old);
    events2->Release();
    // Releasing the last reference must free the port, which the live count then confirms.
    port->Release();
    EXPECT_EQ(sim::pc::livePorts(), 0u);

    // The output is preset to a non-null value so the check below proves a refusal clears it.
    PPORT other = reinterpret_cast<PPORT>(1);
    // {B4C90A26-...}: the wave-cyclic port class, which does not exist here.
    const CLSID waveCyclic = {0xB4C90A2A, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
    EXPECT_EQ(PcNewPort(&other, waveCyclic), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(other, nullptr);
    PMINIPORT miniport = reinterpret_cast<PMINIPORT>(1);
    // A miniport class the library does not provide is refused the same way, with its output
    // cleared.
    EXPECT_EQ(PcNewMiniport(&miniport, CLSID_PortTopology), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(miniport, nullptr);
}

}  // namespace
