// The kernel-mode framework calls of the WaveRT driver on the machine, held
// to the one table of them (WdfMiniportCalls) that the Windows binding calls
// through: a driver's life makes them in the table's order, and each way
// DriverEntry fails gives the binding back after the framework driver is
// gone and leaves nothing behind.
#include "WaveRtFixture.h"

#include <sim/wdf.h>

namespace kolvivu::wavert::test {
namespace {

using Calls = std::vector<WDF_MINIPORT_CALL>;

class Framework : public kolvivu::test::ChildStackFixture {};

TEST_F(Framework, ALifeMakesTheCallsInTheTablesOrder)
{
    startMachine(KOLVIVU_WAVERT_PATH);
    plug();
    EXPECT_EQ(sim::wdf::calls(), Calls({WdfCallVersionBind, WdfCallDriverCreate, WdfCallDeviceMiniportCreate}));
    // Each start of the audio device makes a miniport device, each stop deletes it.
    ASSERT_EQ(sim::pnp::queryStopDevice(child), STATUS_SUCCESS);
    ASSERT_EQ(sim::pnp::startDevice(child), STATUS_SUCCESS);
    stopMachine();

    Calls life;
    for (const WDF_MINIPORT_CALL_ENTRY& row : WdfMiniportCalls) {
        life.push_back(row.Call);
        if (row.Call == WdfCallObjectDelete) {
            life.insert(life.end(), {WdfCallDeviceMiniportCreate, WdfCallObjectDelete});
        }
    }
    EXPECT_EQ(sim::wdf::calls(), life);
    expectClean(WAVERT_TAGS);
}

TEST_F(Framework, FailedEntriesUnbindAfterTheFrameworkDriverAndLeaveNothing)
{
    const struct {
        const char* name;
        void (*inject)();
        Calls calls;
    } rows[] = {
        {"no framework library", [] { sim::wdf::failNextBind(STATUS_OBJECT_NAME_NOT_FOUND); }, {WdfCallVersionBind}},
        {"framework driver without memory",
         [] { sim::poolFailTag(sim::poolTag("SyAu"), true); },
         {WdfCallVersionBind, WdfCallDriverCreate, WdfCallVersionUnbind}},
        {"port class refusing the driver",
         [] { sim::pc::failNextInitializeAdapterDriver(STATUS_INSUFFICIENT_RESOURCES); },
         {WdfCallVersionBind, WdfCallDriverCreate, WdfCallDriverMiniportUnload, WdfCallVersionUnbind}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        startMachine(KOLVIVU_WAVERT_PATH);
        row.inject();
        plug();
        sim::poolClearFailures();
        EXPECT_EQ(sim::pnp::deviceState(child), sim::pnp::DeviceState::NoDriver);
        EXPECT_TRUE(filterNames().empty());
        EXPECT_EQ(sim::wdf::calls(), row.calls);
        stopMachine();
        expectClean(WAVERT_TAGS);
    }
}

}  // namespace
}  // namespace kolvivu::wavert::test
