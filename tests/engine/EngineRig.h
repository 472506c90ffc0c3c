// The engine on the simulated audio interface: the machine in stepped mode,
// the device plugged into the host controller, the engine test driver loaded
// for it, and the client rings a WaveRT-style and an ASIO-style client use.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include <sim/machine.h>
#include <sim/pnp.h>
#include <sim/pool.h>
#include <sim/registry.h>
#include <sim/usb.h>

#include "AudioDevice.h"
#include "Descriptors.h"
#include "EngineTestApi.h"
#include "IsoTransfers.h"
#include "SimHost.h"

// A pointer-addressed stereo ring as the audio driver registers it for a
// channel pair.
struct PairRing {
    SharedRing header{};
    std::vector<uint32_t> data;
    explicit PairRing(uint32_t frames = 32768) : data(size_t(frames) * 2, 0)
    {
        ringInit(&header, 8, frames, data.data(), 2, 4, 1);
    }
};

// An offset-addressed mono ring laid in memory as the ASIO driver lays it.
struct AsioRing {
    std::vector<uint8_t> memory;
    SharedRingOffset* header;
    RingView view;
    explicit AsioRing(uint32_t samples = 8192) : memory(RING_OFFSET_HEADER_BYTES + size_t(samples) * 4, 0)
    {
        header = reinterpret_cast<SharedRingOffset*>(memory.data());
        ringInitOffset(RING_OFFSET_HEADER_BYTES, header, 4, samples);
        view = ringMakeView(header, samples, 4, RING_OFFSET_HEADER_BYTES);
    }
};

class EngineRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::resetMachine();
        sim::registry::reset();
        host = std::make_unique<kolvivu::SimHost>(ENGINE_TEST_DRIVER);
        device = host->sharedDevice();
        device->setRecordOutput(true);  // the tests read what it plays
        instance_ = u"USB\\VID_5A45&PID_0113\\" + sim::registry::toU16(std::to_string(s_plugs + 1));
    }

    void TearDown() override
    {
        if (pdo != nullptr) unplug();
        host.reset();
        if (image != nullptr) dlclose(image);
        for (ULONG tag : {sim::poolTag("PcNw"), sim::poolTag("Zel7"), sim::poolTag("Zel3")}) {
            EXPECT_EQ(sim::poolTagStats(tag).outstanding, 0u) << "pool left behind: " << sim::poolTagText(tag);
        }
    }

    // Plugs the device in; the test driver starts the engine on it.
    void plug()
    {
        // The rig holds its own reference on the test driver's image: a
        // failed start removes the device and the machine unloads the image,
        // and the results the test reads afterwards live in it.
        if (image == nullptr) {
            image = dlopen(ENGINE_TEST_DRIVER, RTLD_NOW | RTLD_LOCAL);
            ASSERT_NE(image, nullptr) << dlerror();
            api = reinterpret_cast<EngineTestApiEntry>(dlsym(image, "engineTestApi"))();
            api->setEngineSampleRate = nullptr;
        }
        host->plug();  // a start the test makes fail leaves the device removed
        pdo = host->pdo();
        ASSERT_NE(pdo, nullptr);
        ++s_plugs;
        ASSERT_EQ(sim::pnp::deviceInstancePath(pdo), sim::registry::toUtf8(instancePath()));
        ASSERT_NE(api->setEngineSampleRate, nullptr) << "the machine did not load the test driver";
        engine = api->engine;
    }

    void unplug()
    {
        host->unplug();
        sim::settle();
        pdo = nullptr;
        engine = nullptr;
    }

    // The registry value the engine loads at its first start.
    void storeSettings(const SettingsRecord& record)
    {
        sim::registry::setValue(driverKey(), u"MixerKOLVIVU113", REG_BINARY, &record, sizeof(record));
    }
    bool storedSettings(SettingsRecord* record)
    {
        sim::registry::Value v;
        if (!sim::registry::queryValue(driverKey(), u"MixerKOLVIVU113", &v) || v.data.size() != sizeof(*record)) {
            return false;
        }
        std::memcpy(record, v.data.data(), sizeof(*record));
        return true;
    }
    // The host controller numbers its ports in plug order, for the life of
    // the process: the next plug's instance is known before it happens.
    std::u16string instancePath() const { return instance_; }
    sim::registry::Key* driverKey() { return sim::registry::deviceDriverKey(instance_); }

    static SettingsRecord defaults()
    {
        SettingsRecord r;
        settingsDefaults(&r);
        return r;
    }

    SettingsRecord live()
    {
        SettingsRecord r;
        api->copyLiveSettings(engine, &r);
        return r;
    }

    static LONG inFlight(const StreamRecord* s) { return s == nullptr ? -1 : s->inFlight; }

    std::vector<simdev::RequestRecord> classRequestsTo(uint16_t wValue, uint16_t wIndex)
    {
        std::vector<simdev::RequestRecord> found;
        for (const auto& r : device->requests()) {
            if (r.setup.bmRequestType == 0x21 && r.setup.wValue == wValue && r.setup.wIndex == wIndex)
                found.push_back(r);
        }
        return found;
    }

    static inline int s_plugs = 0;
    std::u16string instance_;
    std::unique_ptr<kolvivu::SimHost> host;
    std::shared_ptr<simdev::AudioDevice> device;
    PDEVICE_OBJECT pdo = nullptr;
    void* image = nullptr;
    EngineTestApi* api = nullptr;
    UsbEngine* engine = nullptr;
};
