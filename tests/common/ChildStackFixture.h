// The machine with the control driver running on the simulated device and a
// driver under test loaded on its child device ("ZEL\KOLVIVU_01"). A test
// starts from an empty registry and checks at its end that no driver left
// pool behind and that nothing broke a kernel rule.
#pragma once

#include <gtest/gtest.h>

#include <AudioDevice.h>
#include <Descriptors.h>
#include <sim/machine.h>
#include <sim/pnp.h>
#include <sim/pool.h>
#include <sim/registry.h>
#include <sim/usb.h>

#include <memory>

#include "Driver.h"

namespace kolvivu::test {

inline constexpr const char* CHILD_HARDWARE_ID = "ZEL\\KOLVIVU_01";

// Pool tags of the control driver and its DMA adapter.
inline const char* const CONTROL_TAGS[] = {"Zel9", "Zel8", "Zel2", "Zel3", "Zel6", "Zel7", "PcNw", "Ze11", "Ze22"};

inline uint64_t outstandingOf(const char* tag)
{
    const char text[5] = {tag[0], tag[1], tag[2], tag[3], 0};
    return sim::poolTagStats(sim::poolTag(text)).outstanding;
}

// The simulated audio interface, plugged in for the test's length.
class DeviceHost {
public:
    // The device keeps what it plays: the tests read it.
    DeviceHost() : m_device(recording()), m_pdo(sim::usb::plugDevice(m_device)) {}
    ~DeviceHost() { unplug(); }
    DeviceHost(const DeviceHost&) = delete;
    DeviceHost& operator=(const DeviceHost&) = delete;

    // Surprise removal; the stacks go once their handles are closed.
    void unplug()
    {
        if (m_pdo != nullptr) sim::usb::unplugDevice(m_pdo);
        m_pdo = nullptr;
    }
    PDEVICE_OBJECT pdo() const { return m_pdo; }
    simdev::AudioDevice& device() { return *m_device; }
    std::shared_ptr<simdev::AudioDevice> shared() const { return m_device; }

private:
    static std::shared_ptr<simdev::AudioDevice> recording()
    {
        auto device = std::make_shared<simdev::AudioDevice>();
        device->setRecordOutput(true);
        return device;
    }

    std::shared_ptr<simdev::AudioDevice> m_device;
    PDEVICE_OBJECT m_pdo;
};

class ChildStackFixture : public ::testing::Test {
protected:
    // A fresh machine and registry, a bug-check recorder, the control driver
    // and the child's driver installed; nothing plugged in yet.
    void startMachine(const char* childDriverPath)
    {
        sim::resetMachine();
        sim::registry::reset();
        bugChecks = std::make_unique<sim::ScopedBugCheckRecorder>();
        sim::pnp::installDriver(simdev::HARDWARE_ID, KOLVIVU_DRIVER_PATH);
        sim::pnp::installDriver(CHILD_HARDWARE_ID, childDriverPath);
    }

    // Plugs the device in; both stacks start.
    void plug()
    {
        host = std::make_unique<DeviceHost>();
        ASSERT_NE(host->pdo(), nullptr);
        ASSERT_EQ(sim::pnp::deviceState(host->pdo()), sim::pnp::DeviceState::Started);
        parent = deviceRecord(IoGetAttachedDevice(host->pdo()));
        auto children = sim::pnp::childDevices(host->pdo());
        ASSERT_EQ(children.size(), 1u);
        child = children[0];
    }

    // Unplugs the device, lets the machine settle and removes the drivers.
    void stopMachine()
    {
        host.reset();
        sim::settle();
        sim::pnp::uninstallAllDrivers();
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
    std::unique_ptr<DeviceHost> host;
    DeviceRecord* parent = nullptr;
    PDEVICE_OBJECT child = nullptr;
};

}  // namespace kolvivu::test
