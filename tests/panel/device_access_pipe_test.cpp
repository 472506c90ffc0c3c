// The panel's rate and latency changes reach a streaming ASIO host: the
// panel (a simulated process of its own) changes the device through its
// device set and tells the ASIO driver in the host's process through the
// pipe; the host answers the driver's messages with a reset.
#include <gtest/gtest.h>

#include <windows.h>

#include <AudioDevice.h>
#include <sim/machine.h>
#include <sim/process.h>
#include <sim/registry.h>
#include <sim/user.h>

#include <memory>

#include "AsioHost.h"
#include "ControlProtocol.h"
#include "PanelDeviceAccess.h"
#include "SimHost.h"

namespace {

using namespace kolvivu::panel;
using kolvivu::AsioHost;
using kolvivu::AsioHostOptions;

class PanelPipe : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::resetMachine();
        sim::registry::reset();
        sim::unregisterAllFiles();
        machine = std::make_unique<kolvivu::SimHost>(KOLVIVU_DRIVER_PATH);
        // Every test starts from a fresh simulated machine, registry and file table, so nothing
        // from an earlier test survives.
        machine->device().setInputSource(simdev::InputSource::ramp());
        ASSERT_TRUE(machine->plug());
        ASSERT_TRUE(sim::registerModule(kolvivu::kAsioDllPath, ASIO_DRIVER_IMAGE));
        ASSERT_TRUE(kolvivu::writeAsioInstallerEntries());
        daw = sim::createProcess("daw");
        panel = sim::createProcess("kolvivuPan.exe");
        {
            // The host is constructed with the daw process current, which keeps the host apart
            // from the panel's process.
            sim::ScopedProcess in(daw);
            AsioHostOptions options;
            options.bufferFrames = 256;
            host = std::make_unique<AsioHost>(options);
        }
        ASSERT_TRUE(host->open() && host->start()) << host->error();
        // Lets the host stream for 50 simulated ms before the panel starts.
        sim::advanceMs(50);
        // Panel calls made from here until TearDown resets `inside` run as the panel process.
        inside = std::make_unique<sim::ScopedProcess>(panel);
        // The listener is started with no user data and no callback; the set its first scan opens
        // is what deviceSet() returns.
        startDeviceListener(nullptr, nullptr);
        ASSERT_NE(deviceSet(), nullptr);
    }

    void TearDown() override
    {
        // Stopping the listener first lets the panel's handle count be checked as zero while the
        // panel is still current.
        stopDeviceListener();
        EXPECT_EQ(sim::handleCount(panel), 0u);
        inside.reset();
        // The host is null if SetUp failed before creating it.
        if (host) {
            EXPECT_TRUE(host->stop());
            host->close();
            EXPECT_TRUE(host->ok()) << host->error();
            host.reset();
        }
        sim::terminateProcess(panel);
        sim::terminateProcess(daw);
        machine.reset();
        sim::settle();
        sim::registry::reset();
        sim::unregisterAllFiles();
    }

    // The message once the pipe server waits for it, then the host's answer.
    void tellDriver(const std::function<void()>& send)
    {
        sim::settle();
        send();
        sim::settle();
        // Waiting for the host to go idle and then advancing 200 ms gives it time to act on the
        // message before its stats are read.
        host->waitIdle();
        sim::advanceMs(200);
    }

    std::unique_ptr<kolvivu::SimHost> machine;
    sim::Process* daw = nullptr;
    sim::Process* panel = nullptr;
    std::unique_ptr<AsioHost> host;
    std::unique_ptr<sim::ScopedProcess> inside;
};

TEST_F(PanelPipe, RateChangeThenSrResetsTheHostAtTheNewRate)
{
    // The device's rate changes first; "sr44100" then tells the driver, and the host should count
    // one rate message and one reset, and end up streaming at 44100.
    ASSERT_TRUE(changeSampleRate(44100.0));
    tellDriver([] { sendPipeMessage("sr44100"); });
    const kolvivu::AsioHostStats s = host->stats();
    EXPECT_TRUE(host->ok()) << host->error();
    EXPECT_EQ(s.rateMessages, 1u);
    EXPECT_EQ(s.lastRateMessage, 44100);
    EXPECT_EQ(s.resetRequests, 1u);
    EXPECT_EQ(s.sampleRate, 44100);
    EXPECT_TRUE(s.streaming);
    EXPECT_GT(s.streamSwitches, 0u);
    EXPECT_EQ(machine->device().state().sampleRate, 44100u);
}

TEST_F(PanelPipe, LatencyChangeThenLcResizesTheHostsBuffers)
{
    uint64_t mapping = 0;
    uint64_t address = 0;
    // Mapping with 1 exposes the status block; mapping with 0 below unmaps it, and the panel's
    // view count must then be zero.
    deviceSet()->mapStatusBlock(1, &mapping, &address);
    ASSERT_NE(address, 0u);
    const auto* status = fromWireAddress<const StatusBlock>(address);

    // With the hardware at 64 frames, the "lc" message should make the host resize to 64, which
    // the status block also shows.
    ASSERT_TRUE(setHardwareBufferFrames(64));
    EXPECT_EQ(getHardwareBufferFrames(), 64u);
    tellDriver([] { EXPECT_TRUE(sendLatencyMessage(64)); });
    const kolvivu::AsioHostStats s = host->stats();
    EXPECT_TRUE(host->ok()) << host->error();
    EXPECT_EQ(s.sizeChanges, 1u);
    EXPECT_EQ(s.resetRequests, 1u);
    EXPECT_EQ(s.bufferFrames, 64);
    EXPECT_EQ(status->bufferFrames, 64u);

    deviceSet()->mapStatusBlock(0, &mapping, &address);
    EXPECT_EQ(sim::userViewCount(panel), 0u);
}

}  // namespace
