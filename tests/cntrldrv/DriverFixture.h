// The machine with the control driver running on the simulated device, one
// user-mode handle open on its interface. Each test starts from an empty
// registry and checks, at its end, that the driver left no pool behind.
#pragma once

#include <gtest/gtest.h>

#include <AudioDevice.h>
#include <sim/machine.h>
#include <sim/pool.h>
#include <sim/process.h>
#include <sim/registry.h>

#include <memory>

#include "ControlClient.h"
#include "SimHost.h"

namespace kolvivu::test {

// The control driver's pool tags: none may hold memory once the device is gone.
inline const char* const DRIVER_TAGS[] = {"Zel9", "Zel8", "Zel2", "Zel3", "Zel6", "Zel7", "PcNw"};

inline uint64_t outstandingOf(const char* tag)
{
    const char text[5] = {tag[0], tag[1], tag[2], tag[3], 0};
    return sim::poolTagStats(sim::poolTag(text)).outstanding;
}

class DriverFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::resetMachine();
        sim::registry::reset();
        host = std::make_unique<SimHost>(KOLVIVU_DRIVER_PATH);
        ASSERT_TRUE(host->plug());
        auto paths = controlInterfacePaths();
        ASSERT_EQ(paths.size(), 1u);
        path = paths[0];
        ASSERT_TRUE(client.open(path));
    }

    void TearDown() override
    {
        client.close();
        host.reset();
        sim::settle();
        for (const char* tag : DRIVER_TAGS) EXPECT_EQ(outstandingOf(tag), 0u) << "pool tag " << tag;
    }

    // Runs the bus for ms milliseconds of virtual time.
    static void run(uint64_t ms) { sim::advanceMs(ms); }

    std::unique_ptr<SimHost> host;
    std::string path;
    ControlClient client;
};

}  // namespace kolvivu::test
