// The machine with the control driver running on the simulated device and a
// driver under test loaded on its child device ("ZEL\KOLVIVU_01"). A test
// starts from an empty registry and checks at its end that no driver left
// pool behind and that nothing broke a kernel rule.
#pragma once

#include <gtest/gtest.h>

#include <AudioDevice.h>
#include <sim/machine.h>
#include <sim/pnp.h>
#include <sim/pool.h>
#include <sim/registry.h>

#include <memory>

#include "Driver.h"
#include "SimHost.h"

namespace kolvivu::test {

inline constexpr const char* CHILD_HARDWARE_ID = "ZEL\\KOLVIVU_01";

// Pool tags of the control driver and its DMA adapter.
inline const char* const CONTROL_TAGS[] = {"Zel9", "Zel8", "Zel2", "Zel3", "Zel6", "Zel7", "PcNw", "Ze11", "Ze22"};

inline uint64_t outstandingOf(const char* tag)
{
    const char text[5] = {tag[0], tag[1], tag[2], tag[3], 0};
    return sim::poolTagStats(sim::poolTag(text)).outstanding;
}

class ChildStackFixture : public ::testing::Test {
protected:
    // A fresh machine and registry, a bug-check recorder, the control driver
    // and the child's driver installed; nothing plugged in yet. The device
    // keeps what it plays: the tests read it.
    void startMachine(const char* childDriverPath)
    {
        sim::resetMachine();
        sim::registry::reset();
        bugChecks = std::make_unique<sim::ScopedBugCheckRecorder>();
        host = std::make_unique<SimHost>(KOLVIVU_DRIVER_PATH);
        sim::pnp::installDriver(CHILD_HARDWARE_ID, childDriverPath);
        host->device().setRecordOutput(true);
    }

    // Plugs the device in (again after host->unplug()); both stacks start.
    void plug()
    {
        ASSERT_TRUE(host->plug());
        parent = deviceRecord(IoGetAttachedDevice(host->pdo()));
        auto children = sim::pnp::childDevices(host->pdo());
        ASSERT_EQ(children.size(), 1u);
        child = children[0];
    }

    // Unplugs the device, removes the drivers and lets the machine settle.
    void stopMachine()
    {
        host.reset();
        sim::settle();
    }

    // No pool left under the control driver's tags or the child driver's,
    // and no bug check.
    template <class Tags>
    void expectClean(const Tags& driverTags)
    {
        for (const char* tag : CONTROL_TAGS) EXPECT_EQ(outstandingOf(tag), 0u) << "pool tag " << tag;
        for (const char* tag : driverTags) EXPECT_EQ(outstandingOf(tag), 0u) << "pool tag " << tag;
        EXPECT_EQ(bugChecks->count(), 0u) << (bugChecks->count() ? bugChecks->messages()[0] : "");
        bugChecks.reset();
    }

    LONG linkCount() const { return parent->linkReferences; }
    ControlObject* control() const { return parent->control; }

    static void run(uint64_t ms) { sim::advanceMs(ms); }

    std::unique_ptr<sim::ScopedBugCheckRecorder> bugChecks;
    std::unique_ptr<SimHost> host;
    DeviceRecord* parent = nullptr;
    PDEVICE_OBJECT child = nullptr;
};

}  // namespace kolvivu::test
