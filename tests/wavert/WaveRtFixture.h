// The machine with the control driver on the simulated device and the
// WaveRT audio driver KolvIvuWdmRt on its child device ("ZEL\KOLVIVU_01"),
// and the simulated audio engine in its own process. Each test starts from
// an empty registry and checks at its end that neither driver left pool
// behind, that no port object is alive and that nothing broke a kernel rule.
#pragma once

#include <gtest/gtest.h>

#include <AudioDevice.h>
#include <AudioEngine.h>
#include <Descriptors.h>
#include <ks.h>
#include <ksmedia.h>
#include <sim/machine.h>
#include <sim/pnp.h>
#include <sim/pool.h>
#include <sim/portcls.h>
#include <sim/process.h>
#include <sim/registry.h>
#include <sim/usb.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ControlObject.h"
#include "ControlProtocol.h"
#include "Driver.h"
#include "LinkDispatch.h"
#include "UsbEngine.h"
#include "../common/ChildStackFixture.h"

namespace kolvivu::wavert::test {

using kolvivu::test::CHILD_HARDWARE_ID;
using kolvivu::test::CONTROL_TAGS;
using kolvivu::test::outstandingOf;

// Pool tags of the audio driver.
inline const char* const WAVERT_TAGS[] = {"KKK1", "KKK3", "MNWR", "MNTR", "MWRS", "SyAu"};

// The twelve filters in the order the driver registers them.
inline const char* const FILTERS_IN_ORDER[] = {
    "TopologyMic3",     "WaveMic3",     "TopologyMic2",     "WaveMic2",     "TopologyMic1",     "WaveMic1",
    "TopologySpeaker3", "WaveSpeaker3", "TopologySpeaker2", "WaveSpeaker2", "TopologySpeaker1", "WaveSpeaker1",
};

inline uint64_t wavertPoolOutstanding()
{
    uint64_t total = 0;
    for (const char* tag : WAVERT_TAGS) total += outstandingOf(tag);
    return total;
}

// The last path component of an interface path: the reference string.
inline std::string referenceOf(const std::string& path)
{
    size_t at = path.rfind('\\');
    return at == std::string::npos ? path : path.substr(at + 1);
}

inline bool sameNoCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower((unsigned char)x) == std::tolower((unsigned char)y);
           });
}

// The names of the enabled audio filters, in registration order.
inline std::vector<std::string> filterNames()
{
    std::vector<std::string> names;
    for (const auto& i : sim::pnp::deviceInterfaces(&KSCATEGORY_AUDIO, true)) names.push_back(referenceOf(i.path));
    return names;
}

// The private interface's path, empty while it is not enabled.
inline std::string privatePath()
{
    auto found = sim::pnp::deviceInterfaces(&GUID_DEVINTERFACE_WAVERT_PRIVATE, true);
    return found.empty() ? std::string() : found[0].path;
}

class WaveRtFixture : public kolvivu::test::ChildStackFixture {
protected:
    void SetUp() override
    {
        startMachine(KOLVIVU_WAVERT_PATH);
        sim::pc::clearEtwEvents();
        plug();
    }

    void TearDown() override
    {
        engine.reset();
        stopMachine();
        EXPECT_EQ(sim::pc::livePorts(), 0u);
        expectClean(WAVERT_TAGS);
    }

    // The audio engine in its own process (once per test).
    sim::audio::Engine& startEngine()
    {
        if (!engine) engine = std::make_unique<sim::audio::Engine>();
        return *engine;
    }

    // The endpoint whose wave filter has this name ("WaveSpeaker1", "WaveMic2", ...).
    std::optional<sim::audio::Endpoint> endpoint(const std::string& waveName)
    {
        for (const sim::audio::Endpoint& e : startEngine().endpoints()) {
            if (sameNoCase(referenceOf(e.wavePath), waveName)) return e;
        }
        return std::nullopt;
    }

    // Opens and runs a stream on the named endpoint (null when it does not open).
    std::unique_ptr<sim::audio::Stream> open(const std::string& waveName, const sim::audio::StreamConfig& config = {})
    {
        std::optional<sim::audio::Endpoint> e = endpoint(waveName);
        if (!e) return nullptr;
        return startEngine().play(*e, config);
    }

    // A handle of the private interface in the calling process.
    static HANDLE openPrivate()
    {
        std::string path = privatePath();
        if (path.empty()) return INVALID_HANDLE_VALUE;
        return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }

    // One announcement (or any input) on a handle; the Win32 error, 0 on success.
    static DWORD notify(HANDLE handle, uint32_t group, uint32_t command, DWORD inputBytes = sizeof(ControlMessage))
    {
        std::vector<uint8_t> input(std::max<DWORD>(inputBytes, sizeof(ControlMessage)), 0);
        std::memcpy(input.data() + 0, &group, 4);
        std::memcpy(input.data() + 8, &command, 4);
        DWORD returned = 0;
        return DeviceIoControl(handle, IOCTL_CONTROL_NOTIFY, inputBytes ? input.data() : nullptr, inputBytes, nullptr,
                               0, &returned, nullptr)
                   ? 0
                   : GetLastError();
    }

    // The device's rate as the control driver had it at start.
    uint32_t deviceRate() const { return parent->startSampleRate; }

    // 16-bit stereo PCM at the device rate (the engine's own sources are 16-bit).
    KSDATAFORMAT_WAVEFORMATEX pcm16() const
    {
        KSDATAFORMAT_WAVEFORMATEX f{};
        f.DataFormat.FormatSize = sizeof f;
        f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        const uint32_t rate = deviceRate();
        f.WaveFormatEx = {WAVE_FORMAT_PCM, 2, rate, rate * 4, 4, 16, 0};
        return f;
    }
    sim::audio::StreamConfig config16(sim::audio::Mode mode = sim::audio::Mode::Event) const
    {
        sim::audio::StreamConfig config;
        config.mode = mode;
        config.format = pcm16();
        return config;
    }

    UsbEngine* usbEngine() const { return parent->control->engine; }

    std::unique_ptr<sim::audio::Engine> engine;
};

}  // namespace kolvivu::wavert::test
