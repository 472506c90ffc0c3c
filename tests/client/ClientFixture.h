// The machine for the client library's tests: the control driver installed
// for the simulated audio interface, the two test drivers installed for
// their root devices, and helpers that plug simulated devices and add test
// devices. Each test starts from an empty registry and a library with no
// device set, and checks at its end that nothing was left behind: no
// handle or user view in the process, no pool of the drivers.
#pragma once

#include <gtest/gtest.h>

#include <AudioDevice.h>
#include <sim/machine.h>
#include <sim/pnp.h>
#include <sim/pool.h>
#include <sim/process.h>
#include <sim/registry.h>
#include <sim/usb.h>

#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "AsioClient.h"
#include "DeviceSet.h"
#include "SimHost.h"
#include "TestDriverApi.h"

namespace kolvivu::test {

using namespace kolvivu::client;

inline const char* const CONTROL_DRIVER_TAGS[] = {"Zel9", "Zel8", "Zel2", "Zel3", "Zel6", "Zel7", "PcNw"};

inline uint64_t outstandingOf(const char* tag)
{
    const char text[5] = {tag[0], tag[1], tag[2], tag[3], 0};
    return sim::poolTagStats(sim::poolTag(text)).outstanding;
}

// The test drivers' tables. The tests hold their own reference to each
// image, so a table keeps what a test wrote before the machine loaded it.
inline HandshakeDriverApi* handshakeApi()
{
    static void* image = dlopen(HANDSHAKE_TEST_DRIVER, RTLD_NOW | RTLD_LOCAL);
    return reinterpret_cast<HandshakeDriverApiEntry>(dlsym(image, "handshakeDriverApi"))();
}

inline RateDriverApi* rateApi()
{
    static void* image = dlopen(RATE_TEST_DRIVER, RTLD_NOW | RTLD_LOCAL);
    return reinterpret_cast<RateDriverApiEntry>(dlsym(image, "rateDriverApi"))();
}

inline const HandshakeDeviceAnswers GOOD_ANSWER = {IDENTIFY_ANSWER_0, IDENTIFY_ANSWER_1, 48000, 4, FALSE};

class ClientMachine : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::resetMachine();
        sim::registry::reset();
        *handshakeApi() = HandshakeDriverApi{};
        *rateApi() = RateDriverApi{};
        host = std::make_unique<SimHost>(KOLVIVU_DRIVER_PATH);
        sim::pnp::installDriver(HANDSHAKE_HARDWARE_ID, HANDSHAKE_TEST_DRIVER);
        sim::pnp::installDriver(RATE_HARDWARE_ID, RATE_TEST_DRIVER);
        handlesBefore = sim::handleCount(sim::currentProcess());
    }

    void TearDown() override
    {
        closeHardware();
        EXPECT_EQ(getDeviceCount(), 0);
        EXPECT_EQ(sim::handleCount(sim::currentProcess()), handlesBefore) << "handles left in the process";
        EXPECT_EQ(sim::userViewCount(sim::currentProcess()), 0u) << "user views left in the process";
        for (PDEVICE_OBJECT pdo : rootDevices) sim::pnp::reportDeviceMissing(pdo);
        rootDevices.clear();
        host.reset();  // unplugs every simulated device, uninstalls the drivers
        sim::settle();
        for (const char* tag : CONTROL_DRIVER_TAGS) EXPECT_EQ(outstandingOf(tag), 0u) << "pool tag " << tag;
    }

    // Plugs n simulated devices; the control driver starts on each.
    void plugDevices(size_t n)
    {
        ASSERT_TRUE(host->plug());
        for (size_t i = 1; i < n; ++i) ASSERT_TRUE(host->plugExtra());
    }

    // A root device of the handshake driver, giving the answers chosen for it.
    void addHandshakeDevice(const HandshakeDeviceAnswers& answers)
    {
        handshakeApi()->devices[handshakeApi()->added] = answers;
        char instance[8];
        std::snprintf(instance, sizeof instance, "%04u", unsigned(rootDevices.size()));
        PDEVICE_OBJECT pdo =
            sim::pnp::createRootDevice({HANDSHAKE_HARDWARE_ID, instance, {HANDSHAKE_HARDWARE_ID}, {}, true, true});
        ASSERT_NE(pdo, nullptr);
        ASSERT_EQ(sim::pnp::deviceState(pdo), sim::pnp::DeviceState::Started);
        rootDevices.push_back(pdo);
    }

    // The root device of the rate-announcement recorder.
    void addRateDevice()
    {
        PDEVICE_OBJECT pdo = sim::pnp::createRootDevice({RATE_HARDWARE_ID, "0000", {RATE_HARDWARE_ID}, {}, true, true});
        ASSERT_NE(pdo, nullptr);
        ASSERT_EQ(sim::pnp::deviceState(pdo), sim::pnp::DeviceState::Started);
        rootDevices.push_back(pdo);
    }

    static void run(uint64_t ms) { sim::advanceMs(ms); }

    std::unique_ptr<SimHost> host;
    std::vector<PDEVICE_OBJECT> rootDevices;
    size_t handlesBefore = 0;
};

}  // namespace kolvivu::test
