// System sleep and wake with the control driver streaming: the order of the
// power requests that reach the device, the device state taken from the
// capabilities map, the outcome of the system request when a device request
// fails, the engine set up again after D0 with the clients' channels, the
// live settings and the registered rings, and no power context left behind.
// Each case runs with the bus driver completing power requests inside the
// call and on the bus thread.
#include <gtest/gtest.h>

#include <sim/pnp.h>
#include <sim/usb.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <vector>

#include "AsioRoad.h"
#include "Driver.h"
#include "UsbEngine.h"

// Compared and printed in the records' own namespace, where lookup finds them.
namespace sim::usb {
inline bool operator==(const PowerRequestRecord& a, const PowerRequestRecord& b)
{
    return a.minor == b.minor && a.type == b.type && a.state == b.state;
}
inline std::ostream& operator<<(std::ostream& os, const PowerRequestRecord& r)
{
    return os << (r.minor == IRP_MN_SET_POWER     ? "set "
                  : r.minor == IRP_MN_QUERY_POWER ? "query "
                                                  : "minor ")
              << (r.type == SystemPowerState ? "S" : "D") << r.state - 1;  // both enums count from 1
}
}  // namespace sim::usb

namespace kolvivu::test {
namespace {

using Record = sim::usb::PowerRequestRecord;

Record setSystem(SYSTEM_POWER_STATE s) { return {IRP_MN_SET_POWER, SystemPowerState, ULONG(s)}; }
Record querySystem(SYSTEM_POWER_STATE s) { return {IRP_MN_QUERY_POWER, SystemPowerState, ULONG(s)}; }
Record setDevice(DEVICE_POWER_STATE d) { return {IRP_MN_SET_POWER, DevicePowerState, ULONG(d)}; }
Record queryDevice(DEVICE_POWER_STATE d) { return {IRP_MN_QUERY_POWER, DevicePowerState, ULONG(d)}; }

// The ASIO road of an ASIO client (StatusBlock and ring memory mapped, one
// ring per channel registered). Param: the bus driver completes power
// requests on the bus thread.
class PowerTest : public AsioRoad, public ::testing::WithParamInterface<bool> {
protected:
    void beforeAsioRoad() override
    {
        sim::usb::setPowerBehaviour(host->pdo(), {GetParam(), PowerDeviceUnspecified, STATUS_SUCCESS});
    }

    void TearDown() override
    {
        // Whatever a case left the machine in, the device goes from S0.
        if (sim::power::systemPowerState() != PowerSystemWorking) {
            sim::usb::setPowerBehaviour(host->pdo(), {});
            sim::power::setSystemPowerState(PowerSystemWorking);
        }
        AsioRoad::TearDown();
    }

    DeviceRecord* fdo() { return deviceRecord(host->pdo()->AttachedDevice); }
    UsbEngine* engine() { return fdo()->control->engine; }

    std::vector<Record> requestsSince(size_t first)
    {
        auto all = sim::usb::powerRequests(host->pdo());
        return {all.begin() + std::min(first, all.size()), all.end()};
    }

    // Plays a counter on output channel 0 and checks that it reaches device
    // output 1 whole and in order, and that input channel 0 delivers device
    // input 1 (a counter ramp) without a gap.
    void expectAudioFlowsBitExact(int32_t base)
    {
        std::vector<int32_t> scratch(RING_SAMPLES);
        ringReadOffset(ring(6), scratch.data(), uint32_t(ringReadableOffset(ring(6))));
        host->device().clearRecords();
        std::vector<int32_t> counter(4096);
        for (uint32_t i = 0; i < counter.size(); ++i) counter[i] = int32_t((base + i) << 8);
        ASSERT_EQ(ringWriteOffset(ring(0), counter.data(), uint32_t(counter.size())), counter.size());
        run(100);

        const uint32_t readable = uint32_t(ringReadableOffset(ring(6)));
        ASSERT_GT(readable, 1000u);
        std::vector<int32_t> input(readable);
        ringReadOffset(ring(6), input.data(), readable);
        for (size_t i = 1; i < input.size(); ++i) {
            ASSERT_EQ(uint32_t(input[i] - input[i - 1]), 0x100u) << "input gap at " << i;
        }

        auto played = host->device().outputSamples();
        std::vector<int32_t> out1;
        for (size_t f = 0; f < played.size() / 4; ++f) out1.push_back(played[f * 4]);
        auto first = std::find(out1.begin(), out1.end(), base);
        ASSERT_NE(first, out1.end()) << "the counter never reached the device";
        int32_t expected = base;
        for (; first != out1.end() && *first != 0; ++first, ++expected) ASSERT_EQ(*first, expected);
        EXPECT_EQ(expected, base + int32_t(counter.size())) << "the counter was cut short";
    }
};

TEST_P(PowerTest, SleepAndWakeWhileStreamingKeepsChannelsSettingsAndRings)
{
    // A map that would keep the device in D2 while the system sleeps.
    fdo()->capabilities.DeviceState[PowerSystemSleeping3] = PowerDeviceD2;
    ControlMessage frames = message(CONTROL_GROUP_PANEL, PANEL_SET_BUFFER_FRAMES);
    frames.bufferFrames = 128;
    ASSERT_TRUE(client.send(frames).ok);
    ASSERT_TRUE(startStop(0x3F, 0x3F, 1).ok);
    run(10);
    ASSERT_NO_FATAL_FAILURE(expectAudioFlowsBitExact(1));

    uint32_t masks[CLIENT_SLOT_COUNT][2];
    std::memcpy(masks, engine()->mixer.channelMask, sizeof masks);
    SettingsRecord live;
    std::memcpy(&live, &engine()->settings, sizeof live);
    const size_t first = sim::usb::powerRequests(host->pdo()).size();

    ASSERT_EQ(sim::power::setSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    sim::settle();
    EXPECT_EQ(fdo()->systemPower, PowerSystemSleeping3);
    EXPECT_EQ(fdo()->devicePower, PowerDeviceD3);
    EXPECT_EQ(sim::power::devicePowerState(host->pdo()), PowerDeviceD3);
    EXPECT_EQ(sim::usb::transfersLostToPowerOff(host->pdo()), 0u) << "a transfer met the device without power";
    EXPECT_EQ(sim::usb::pendingTransfers(host->pdo()), 0u);
    EXPECT_EQ(outstandingOf("Zel3"), 0u) << "a power context was left in pool";
    run(20);  // asleep: nothing moves

    ASSERT_EQ(sim::power::setSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    sim::settle();
    EXPECT_EQ(fdo()->systemPower, PowerSystemWorking);
    EXPECT_EQ(fdo()->devicePower, PowerDeviceD0);
    EXPECT_EQ(outstandingOf("Zel3"), 0u);

    // Power-down asks the device first, power-up passes the system request
    // first; the device state is D3 whatever the map says for S3.
    const std::vector<Record> expected = {
        queryDevice(PowerDeviceD3),      querySystem(PowerSystemSleeping3), setDevice(PowerDeviceD3),
        setSystem(PowerSystemSleeping3), setSystem(PowerSystemWorking),     setDevice(PowerDeviceD0),
    };
    EXPECT_EQ(requestsSince(first), expected);

    EXPECT_EQ(std::memcmp(masks, engine()->mixer.channelMask, sizeof masks), 0) << "channel masks changed";
    EXPECT_EQ(std::memcmp(&live, &engine()->settings, sizeof live), 0) << "live settings changed";
    EXPECT_EQ(status->bufferFrames, 128u);
    EXPECT_TRUE(engine()->running);
    ASSERT_NO_FATAL_FAILURE(expectAudioFlowsBitExact(0x10000));

    // A second cycle behaves the same.
    ASSERT_EQ(sim::power::setSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(sim::power::setSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    sim::settle();
    EXPECT_EQ(std::memcmp(masks, engine()->mixer.channelMask, sizeof masks), 0);
    ASSERT_NO_FATAL_FAILURE(expectAudioFlowsBitExact(0x20000));
    EXPECT_EQ(outstandingOf("Zel3"), 0u);
}

TEST_P(PowerTest, FailedDeviceRequestFailsTheSystemRequest)
{
    ASSERT_TRUE(startStop(0x3, 0x1, 1).ok);
    run(5);

    // Going down: the system request is failed with the device request's
    // status and never reaches the bus driver.
    sim::usb::setPowerBehaviour(host->pdo(), {GetParam(), PowerDeviceD3, STATUS_DEVICE_NOT_READY});
    size_t first = sim::usb::powerRequests(host->pdo()).size();
    EXPECT_EQ(sim::power::setSystemPowerState(PowerSystemSleeping3), STATUS_DEVICE_NOT_READY);
    sim::settle();
    auto seen = requestsSince(first);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), setSystem(PowerSystemSleeping3)), 0);
    EXPECT_EQ(fdo()->systemPower, PowerSystemWorking);
    EXPECT_EQ(outstandingOf("Zel3"), 0u);

    // Waking sets the device up again and the clients' channels come back.
    sim::usb::setPowerBehaviour(host->pdo(), {GetParam(), PowerDeviceUnspecified, STATUS_SUCCESS});
    ASSERT_EQ(sim::power::setSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    sim::settle();
    EXPECT_EQ(fdo()->devicePower, PowerDeviceD0);
    EXPECT_EQ(engine()->mixer.channelMask[CLIENT_SLOT_ASIO][0], 0x3u);
    EXPECT_EQ(engine()->mixer.channelMask[CLIENT_SLOT_ASIO][1], 0x1u);
    EXPECT_TRUE(engine()->running);

    // Going up: the system request ends with the failed D0 request's status.
    ASSERT_EQ(sim::power::setSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    sim::usb::setPowerBehaviour(host->pdo(), {GetParam(), PowerDeviceD0, STATUS_DEVICE_NOT_READY});
    first = sim::usb::powerRequests(host->pdo()).size();
    EXPECT_EQ(sim::power::setSystemPowerState(PowerSystemWorking), STATUS_DEVICE_NOT_READY);
    sim::settle();
    EXPECT_EQ(requestsSince(first), (std::vector<Record>{setSystem(PowerSystemWorking), setDevice(PowerDeviceD0)}));
    EXPECT_EQ(fdo()->systemPower, PowerSystemWorking);
    EXPECT_EQ(fdo()->devicePower, PowerDeviceD3);
    EXPECT_EQ(outstandingOf("Zel3"), 0u);
}

// Device requests sent to the stacks directly, each answered through the
// request's callback.
struct Outcome {
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
};
VOID recordOutcome(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK ioStatus)
{
    auto* outcome = static_cast<Outcome*>(context);
    outcome->status = ioStatus->Status;
    outcome->done = true;
}

TEST_P(PowerTest, DeviceRequestsOnTheFunctionAndChildDevices)
{
    struct Case {
        const char* what;
        bool child;
        UCHAR minor;
        DEVICE_POWER_STATE state;
        NTSTATUS status;
        DEVICE_POWER_STATE recorded;  // the function device's state afterwards
        bool reachesBus;
    };
    const Case cases[] = {
        {"query D3 changes nothing", false, IRP_MN_QUERY_POWER, PowerDeviceD3, STATUS_SUCCESS, PowerDeviceD0, true},
        {"D0 while in D0 leaves the streams", false, IRP_MN_SET_POWER, PowerDeviceD0, STATUS_SUCCESS, PowerDeviceD0,
         true},
        {"wait-wake is passed down", false, IRP_MN_WAIT_WAKE, PowerDeviceUnspecified, STATUS_NOT_SUPPORTED,
         PowerDeviceD0, true},
        {"child refuses wait-wake", true, IRP_MN_WAIT_WAKE, PowerDeviceUnspecified, STATUS_NOT_SUPPORTED, PowerDeviceD0,
         false},
        {"child takes D3 itself", true, IRP_MN_SET_POWER, PowerDeviceD3, STATUS_SUCCESS, PowerDeviceD0, false},
        {"child query", true, IRP_MN_QUERY_POWER, PowerDeviceD3, STATUS_SUCCESS, PowerDeviceD0, false},
    };
    auto children = sim::pnp::childDevices(host->pdo());
    ASSERT_EQ(children.size(), 1u);
    run(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t first = sim::usb::powerRequests(host->pdo()).size();
        const size_t deviceRequests = host->device().requests().size();
        Outcome outcome;
        POWER_STATE state;
        state.DeviceState = c.state;
        ASSERT_EQ(
            PoRequestPowerIrp(c.child ? children[0] : host->pdo(), c.minor, state, recordOutcome, &outcome, nullptr),
            STATUS_PENDING);
        sim::settle();
        ASSERT_TRUE(outcome.done);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(fdo()->devicePower, c.recorded);
        EXPECT_EQ(requestsSince(first).size(), c.reachesBus ? 1u : 0u);
        EXPECT_EQ(host->device().requests().size(), deviceRequests) << "the engine was set up again";
        if (c.child && c.minor == IRP_MN_SET_POWER) {
            EXPECT_EQ(sim::power::devicePowerState(children[0]), c.state);
        }
    }
    EXPECT_EQ(outstandingOf("Zel3"), 0u);
}

// With the bus driver holding each request: a device set-power to D3 is
// recorded before the bus driver has it; the return to D0 is recorded, and
// the engine set up, only once the bus driver has powered the device.
using HeldPowerTest = PowerTest;

TEST_P(HeldPowerTest, DeviceDownIsRecordedBeforeForwardingAndUpAfterCompletion)
{
    ASSERT_TRUE(startStop(0x1, 0x1, 1).ok);
    run(5);
    Outcome down;
    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
    ASSERT_EQ(PoRequestPowerIrp(host->pdo(), IRP_MN_SET_POWER, state, recordOutcome, &down, nullptr), STATUS_PENDING);
    EXPECT_EQ(fdo()->devicePower, PowerDeviceD3);
    sim::settle();
    ASSERT_TRUE(down.done);
    EXPECT_EQ(down.status, STATUS_SUCCESS);
    EXPECT_EQ(sim::power::devicePowerState(host->pdo()), PowerDeviceD3);
    // Without power the device has lost its configuration and answers nothing.
    EXPECT_EQ(host->device().state().configuration, 0u);
    const size_t answered = host->device().requests().size();
    ControlMessage rate = message(CONTROL_GROUP_ASIO, ASIO_SET_SAMPLE_RATE);
    rate.sampleRate = 96000;
    client.send(rate);
    EXPECT_EQ(host->device().requests().size(), answered);

    Outcome up;
    state.DeviceState = PowerDeviceD0;
    ASSERT_EQ(PoRequestPowerIrp(host->pdo(), IRP_MN_SET_POWER, state, recordOutcome, &up, nullptr), STATUS_PENDING);
    sim::settle();
    ASSERT_TRUE(up.done);
    EXPECT_EQ(up.status, STATUS_SUCCESS);
    EXPECT_EQ(fdo()->devicePower, PowerDeviceD0);
    // Every request of the set-up reached a powered device, configured again.
    for (const auto& r : host->device().requests()) EXPECT_FALSE(r.stalled);
    EXPECT_NE(host->device().state().configuration, 0u);
    EXPECT_EQ(host->device().state().alternateSetting[1], 2u);
    EXPECT_EQ(host->device().state().alternateSetting[2], 2u);
    EXPECT_TRUE(engine()->running);
    EXPECT_EQ(engine()->mixer.channelMask[CLIENT_SLOT_ASIO][0], 0x1u);
    EXPECT_EQ(outstandingOf("Zel3"), 0u);
}

INSTANTIATE_TEST_SUITE_P(LowerCompletion, PowerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Asynchronous" : "Synchronous";
                         });
INSTANTIATE_TEST_SUITE_P(LowerCompletion, HeldPowerTest, ::testing::Values(true),
                         [](const ::testing::TestParamInfo<bool>&) { return "Asynchronous"; });

}  // namespace
}  // namespace kolvivu::test
