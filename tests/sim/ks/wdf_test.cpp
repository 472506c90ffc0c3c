// Contract tests of the framework records: a driver object in miniport mode
// that leaves the dispatch table alone, miniport devices from pool with the
// driver's tag, the leak and misuse checks, and the binding of an image with
// the record of the calls. The test program is the calling image here.
#include <gtest/gtest.h>

#include <sim/machine.h>
#include <sim/pool.h>
#include <sim/wdf.h>
#include <wdf.h>

#include <string>
#include <vector>

namespace {

// The driver's pool tag; allocation counts and leak messages below are checked under this tag.
constexpr ULONG kTag = sim::poolTag("SyAu");

// Placeholder dispatch and unload routines whose addresses show whether driver creation overwrote
// the driver object's entries.
NTSTATUS dummyDispatch(PDEVICE_OBJECT, PIRP) { return STATUS_SUCCESS; }
VOID dummyUnload(PDRIVER_OBJECT) {}

class Wdf : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::resetMachine();
        m_driverObject = DRIVER_OBJECT{};
        // Every major function points at the placeholder so that any entry changed by
        // WdfDriverCreate is noticed.
        for (auto& entry : m_driverObject.MajorFunction) {
            entry = &dummyDispatch;
        }
        m_driverObject.DriverUnload = &dummyUnload;
        WDF_DRIVER_CONFIG_INIT(&m_config, nullptr);
        // Miniport mode with no dispatch override is the only mode accepted; a zero flag is
        // refused, as CreationRefusals shows.
        m_config.DriverInitFlags = WdfDriverInitNoDispatchOverride;
        m_config.DriverPoolTag = kTag;
        // Binding must come before any framework call, and TearDown unbinds it; tests that unbind
        // themselves bind again before returning.
        ASSERT_EQ(WdfMiniportBind(&m_driverObject, &m_registryPath), STATUS_SUCCESS);
    }
    void TearDown() override { WdfMiniportUnbind(&m_driverObject); }

    UNICODE_STRING m_registryPath{};
    DRIVER_OBJECT m_driverObject{};
    DEVICE_OBJECT m_deviceObject{};
    WDF_DRIVER_CONFIG m_config{};
};

TEST_F(Wdf, MiniportDriverLeavesDispatchAndUnloadAloneAndTakesPoolWithItsTag)
{
    uint64_t before = sim::poolTagStats(kTag).outstanding;
    ASSERT_EQ(WdfDriverCreate(&m_driverObject, nullptr, WDF_NO_OBJECT_ATTRIBUTES, &m_config, WDF_NO_HANDLE),
              STATUS_SUCCESS);
    for (auto entry : m_driverObject.MajorFunction) {
        EXPECT_EQ(entry, &dummyDispatch);
    }
    EXPECT_EQ(m_driverObject.DriverUnload, &dummyUnload);
    WDFDRIVER driver = WdfGetDriver();
    ASSERT_NE(driver, nullptr);

    WDFDEVICE device = nullptr;
    ASSERT_EQ(WdfDeviceMiniportCreate(driver, WDF_NO_OBJECT_ATTRIBUTES, &m_deviceObject, nullptr, nullptr, &device),
              STATUS_SUCCESS);
    // The driver and the device each take one allocation with the driver's tag, two in all.
    EXPECT_EQ(sim::poolTagStats(kTag).outstanding, before + 2);
    WdfObjectDelete(device);
    WdfDriverMiniportUnload(driver);
    // Deleting the device and unloading the driver gives both allocations back.
    EXPECT_EQ(sim::poolTagStats(kTag).outstanding, before);
    EXPECT_EQ(WdfGetDriver(), nullptr);
}

TEST_F(Wdf, CreationRefusals)
{
    WDF_DRIVER_CONFIG plain = m_config;
    plain.DriverInitFlags = 0;  // the framework would take the dispatch table
    EXPECT_EQ(WdfDriverCreate(&m_driverObject, nullptr, nullptr, &plain, nullptr), STATUS_NOT_SUPPORTED);
    WDF_DRIVER_CONFIG sized = m_config;
    // A size of 8 is smaller than the config structure, which creation refuses as an invalid
    // parameter.
    sized.Size = 8;
    EXPECT_EQ(WdfDriverCreate(&m_driverObject, nullptr, nullptr, &sized, nullptr), STATUS_INVALID_PARAMETER);

    // Failing every allocation with this tag makes creation report insufficient resources.
    sim::poolFailTag(kTag, true);
    EXPECT_EQ(WdfDriverCreate(&m_driverObject, nullptr, nullptr, &m_config, nullptr), STATUS_INSUFFICIENT_RESOURCES);
    sim::poolFailTag(kTag, false);

    WDFDRIVER driver = nullptr;
    ASSERT_EQ(WdfDriverCreate(&m_driverObject, nullptr, nullptr, &m_config, &driver), STATUS_SUCCESS);
    WDFDRIVER second = nullptr;
    // Only one framework driver may exist per driver object; the second request fails and clears
    // its output.
    EXPECT_EQ(WdfDriverCreate(&m_driverObject, nullptr, nullptr, &m_config, &second), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(second, nullptr);

    sim::poolFailTag(kTag, true);
    WDFDEVICE device = reinterpret_cast<WDFDEVICE>(1);
    EXPECT_EQ(WdfDeviceMiniportCreate(driver, nullptr, &m_deviceObject, nullptr, nullptr, &device),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(device, nullptr);
    sim::poolFailTag(kTag, false);
    WdfDriverMiniportUnload(driver);
}

TEST_F(Wdf, ADeviceLeftAtUnloadAndForeignHandlesAreBugChecks)
{
    WDFDRIVER driver = nullptr;
    ASSERT_EQ(WdfDriverCreate(&m_driverObject, nullptr, nullptr, &m_config, &driver), STATUS_SUCCESS);
    WDFDEVICE device = nullptr;
    ASSERT_EQ(WdfDeviceMiniportCreate(driver, nullptr, &m_deviceObject, nullptr, nullptr, &device), STATUS_SUCCESS);
    {
        sim::ScopedBugCheckRecorder bugChecks;
        // Unloading with a live device, deleting the driver object directly, and deleting a
        // pointer that is not a framework handle each raise one bug check, three in all.
        WdfDriverMiniportUnload(driver);  // the device was never deleted
        WdfObjectDelete(driver);          // a driver goes only with the unload
        int local = 0;
        WdfObjectDelete(reinterpret_cast<WDFOBJECT>(&local));
        ASSERT_EQ(bugChecks.count(), 3u);
        // The leak message names the tag of the device left behind.
        EXPECT_NE(bugChecks.messages()[0].find("never deleted (tag \"SyAu\")"), std::string::npos);
    }
    WdfObjectDelete(device);
    {
        sim::ScopedBugCheckRecorder bugChecks;
        WdfObjectDelete(device);  // twice
        EXPECT_EQ(bugChecks.count(), 1u);
    }
    // The device is gone now, so this unload raises no bug check.
    WdfDriverMiniportUnload(driver);
}

TEST_F(Wdf, BindingComesFirstAndGoesLastAndEveryCallIsRecorded)
{
    WDFDRIVER driver = nullptr;
    ASSERT_EQ(WdfDriverCreate(&m_driverObject, nullptr, nullptr, &m_config, &driver), STATUS_SUCCESS);
    {
        sim::ScopedBugCheckRecorder bugChecks;
        WdfMiniportUnbind(&m_driverObject);  // the framework driver is still there
        // Binding while already bound is both refused with a status and reported as a bug check.
        EXPECT_EQ(WdfMiniportBind(&m_driverObject, &m_registryPath), STATUS_INVALID_DEVICE_STATE);  // bound already
        ASSERT_EQ(bugChecks.count(), 2u);
        EXPECT_NE(bugChecks.messages()[0].find("still has its framework driver"), std::string::npos);
    }
    WdfDriverMiniportUnload(driver);
    WdfMiniportUnbind(&m_driverObject);
    {
        sim::ScopedBugCheckRecorder bugChecks;
        // After the unbind no framework call is allowed, so creation is refused and a second
        // unbind is reported as well.
        EXPECT_EQ(WdfDriverCreate(&m_driverObject, nullptr, nullptr, &m_config, &driver), STATUS_INVALID_DEVICE_STATE);
        WdfMiniportUnbind(&m_driverObject);
        ASSERT_EQ(bugChecks.count(), 2u);
        EXPECT_NE(bugChecks.messages()[0].find("not bound to the framework"), std::string::npos);
    }
    // The forced failure applies only to the next bind, so the retry just after succeeds.
    sim::wdf::failNextBind(STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(WdfMiniportBind(&m_driverObject, &m_registryPath), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(WdfMiniportBind(&m_driverObject, &m_registryPath), STATUS_SUCCESS);  // for TearDown

    // Refused and failed calls are recorded too: SetUp's bind, the create, the refused unbind and
    // bind, the unload and unbind, the refused create and unbind, then the failed bind and the
    // bind that succeeded.
    const std::vector<WDF_MINIPORT_CALL> expected = {
        WdfCallVersionBind,          WdfCallDriverCreate,  WdfCallVersionUnbind, WdfCallVersionBind,
        WdfCallDriverMiniportUnload, WdfCallVersionUnbind, WdfCallDriverCreate,  WdfCallVersionUnbind,
        WdfCallVersionBind,          WdfCallVersionBind,
    };
    EXPECT_EQ(sim::wdf::calls(), expected);
}

}  // namespace
