// The machine with the control driver running on the simulated device and
// the test upper driver loaded on its child. Each test starts from an empty
// registry and checks at its end that neither driver left pool behind and
// that nothing broke a kernel rule.
#pragma once

#include <gtest/gtest.h>

#include <AudioDevice.h>
#include <Descriptors.h>
#include <sim/machine.h>
#include <sim/pnp.h>
#include <sim/pool.h>
#include <sim/registry.h>
#include <sim/usb.h>

#include <dlfcn.h>

#include <memory>
#include <string>
#include <vector>

#include "ControlObject.h"
#include "Driver.h"
#include "LinkDispatch.h"
#include "UpperDriverApi.h"
#include "UsbEngine.h"

namespace kolvivu::test {

inline constexpr const char* CHILD_HARDWARE_ID = "ZEL\\KOLVIVU_01";

// Pool tags of the control driver, its DMA adapter and the upper driver's
// stream.
inline const char* const LINK_TEST_TAGS[] = {"Zel9", "Zel8", "Zel2", "Zel3", "Zel6", "Zel7",
                                             "PcNw", "Ze11", "Ze22", "UpTs"};

inline uint64_t outstandingOf(const char* tag)
{
    const char text[5] = {tag[0], tag[1], tag[2], tag[3], 0};
    return sim::poolTagStats(sim::poolTag(text)).outstanding;
}

// Bytes of the live pool allocation that starts at address (0 if none).
inline size_t poolBytesAt(const void* address)
{
    for (const sim::PoolAllocation& a : sim::poolOutstanding()) {
        if (a.address == address) return a.size;
    }
    return 0;
}

// The simulated audio interface, plugged in for the test's length.
class Host {
public:
    Host() : m_device(std::make_shared<simdev::AudioDevice>()), m_pdo(sim::usb::plugDevice(m_device)) {}
    ~Host() { unplug(); }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Surprise removal; the stacks go once their handles are closed.
    void unplug()
    {
        if (m_pdo != nullptr) sim::usb::unplugDevice(m_pdo);
        m_pdo = nullptr;
    }
    PDEVICE_OBJECT pdo() const { return m_pdo; }
    simdev::AudioDevice& device() { return *m_device; }

private:
    std::shared_ptr<simdev::AudioDevice> m_device;
    PDEVICE_OBJECT m_pdo;
};

class LinkFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::resetMachine();
        sim::registry::reset();
        bugChecks = std::make_unique<sim::ScopedBugCheckRecorder>();
        sim::pnp::installDriver(simdev::HARDWARE_ID, KOLVIVU_DRIVER_PATH);
        sim::pnp::installDriver(CHILD_HARDWARE_ID, LINK_UPPER_DRIVER);
        host = std::make_unique<Host>();
        ASSERT_NE(host->pdo(), nullptr);
        ASSERT_EQ(sim::pnp::deviceState(host->pdo()), sim::pnp::DeviceState::Started);
        parent = deviceRecord(IoGetAttachedDevice(host->pdo()));
        auto children = sim::pnp::childDevices(host->pdo());
        ASSERT_EQ(children.size(), 1u);
        child = children[0];
        ASSERT_TRUE(bindUpper());
    }

    void TearDown() override
    {
        host.reset();
        sim::settle();
        sim::pnp::uninstallAllDrivers();
        if (upperImage != nullptr) dlclose(upperImage);
        for (const char* tag : LINK_TEST_TAGS) EXPECT_EQ(outstandingOf(tag), 0u) << "pool tag " << tag;
        EXPECT_EQ(bugChecks->count(), 0u) << (bugChecks->count() ? bugChecks->messages()[0] : "");
        bugChecks.reset();
    }

    // The upper driver's table, from the image the machine loaded.
    bool bindUpper()
    {
        if (upperImage == nullptr) upperImage = dlopen(LINK_UPPER_DRIVER, RTLD_NOW | RTLD_NOLOAD);
        if (upperImage == nullptr) return false;
        auto entry = reinterpret_cast<UpperDriverApiEntry>(dlsym(upperImage, "upperDriverApi"));
        upper = entry != nullptr ? entry() : nullptr;
        return upper != nullptr;
    }

    LONG linkCount() const { return parent->linkReferences; }
    ControlObject* control() const { return parent->control; }
    UsbEngine* engine() const { return parent->control->engine; }

    // One child Plug and Play request through the top of the child's stack.
    NTSTATUS childPnp(UCHAR minor, ULONG_PTR* information, void (*fill)(IO_STACK_LOCATION&) = nullptr)
    {
        IO_STACK_LOCATION s{};
        s.MajorFunction = IRP_MJ_PNP;
        s.MinorFunction = minor;
        if (fill) fill(s);
        return sim::pnp::sendPnpRequest(child, s, information);
    }

    NTSTATUS queryInterface(const GUID& type, USHORT size, USHORT version, void* buffer)
    {
        IO_STACK_LOCATION s{};
        s.MajorFunction = IRP_MJ_PNP;
        s.MinorFunction = IRP_MN_QUERY_INTERFACE;
        s.Parameters.QueryInterface.InterfaceType = &type;
        s.Parameters.QueryInterface.Size = size;
        s.Parameters.QueryInterface.Version = version;
        s.Parameters.QueryInterface.Interface = static_cast<PINTERFACE>(buffer);
        return sim::pnp::sendPnpRequest(child, s);
    }

    void call(ULONG code, LinkMessage* message) { upper->call(code, message); }

    static void run(uint64_t ms) { sim::advanceMs(ms); }

    std::unique_ptr<sim::ScopedBugCheckRecorder> bugChecks;
    std::unique_ptr<Host> host;
    DeviceRecord* parent = nullptr;
    PDEVICE_OBJECT child = nullptr;
    void* upperImage = nullptr;
    UpperDriverApi* upper = nullptr;
};

}  // namespace kolvivu::test
