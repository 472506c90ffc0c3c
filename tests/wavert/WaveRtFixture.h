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

namespace kolvivu::wavert::test {

inline constexpr const char* CHILD_HARDWARE_ID = "ZEL\\KOLVIVU_01";

// Pool tags of the control driver and its DMA adapter, then the audio driver's.
inline const char* const CONTROL_TAGS[] = {"Zel9", "Zel8", "Zel2", "Zel3", "Zel6", "Zel7", "PcNw", "Ze11", "Ze22"};
inline const char* const WAVERT_TAGS[] = {"KKK1", "KKK3", "MNWR", "MNTR", "MWRS", "SyAu"};

// The twelve filters in the order the driver registers them.
inline const char* const FILTERS_IN_ORDER[] = {
    "TopologyMic3",     "WaveMic3",     "TopologyMic2",     "WaveMic2",     "TopologyMic1",     "WaveMic1",
    "TopologySpeaker3", "WaveSpeaker3", "TopologySpeaker2", "WaveSpeaker2", "TopologySpeaker1", "WaveSpeaker1",
};

inline uint64_t outstandingOf(const char* tag)
{
    const char text[5] = {tag[0], tag[1], tag[2], tag[3], 0};
    return sim::poolTagStats(sim::poolTag(text)).outstanding;
}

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

// The simulated audio interface, plugged in for the test's length.
class WaveRtHost {
public:
    WaveRtHost() : m_device(std::make_shared<simdev::AudioDevice>()), m_pdo(sim::usb::plugDevice(m_device)) {}
    ~WaveRtHost() { unplug(); }
    WaveRtHost(const WaveRtHost&) = delete;
    WaveRtHost& operator=(const WaveRtHost&) = delete;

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
    std::shared_ptr<simdev::AudioDevice> m_device;
    PDEVICE_OBJECT m_pdo;
};

class WaveRtFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::resetMachine();
        sim::registry::reset();
        sim::pc::clearEtwEvents();
        bugChecks = std::make_unique<sim::ScopedBugCheckRecorder>();
        sim::pnp::installDriver(simdev::HARDWARE_ID, KOLVIVU_DRIVER_PATH);
        sim::pnp::installDriver(CHILD_HARDWARE_ID, KOLVIVU_WAVERT_PATH);
        plug();
    }

    void TearDown() override
    {
        engine.reset();
        host.reset();
        sim::settle();
        sim::pnp::uninstallAllDrivers();
        for (const char* tag : CONTROL_TAGS) EXPECT_EQ(outstandingOf(tag), 0u) << "pool tag " << tag;
        for (const char* tag : WAVERT_TAGS) EXPECT_EQ(outstandingOf(tag), 0u) << "pool tag " << tag;
        EXPECT_EQ(sim::pc::livePorts(), 0u);
        EXPECT_EQ(bugChecks->count(), 0u) << (bugChecks->count() ? bugChecks->messages()[0] : "");
        bugChecks.reset();
    }

    // Plugs the device in (SetUp does it once); both stacks start.
    void plug()
    {
        host = std::make_unique<WaveRtHost>();
        ASSERT_NE(host->pdo(), nullptr);
        ASSERT_EQ(sim::pnp::deviceState(host->pdo()), sim::pnp::DeviceState::Started);
        parent = deviceRecord(IoGetAttachedDevice(host->pdo()));
        auto children = sim::pnp::childDevices(host->pdo());
        ASSERT_EQ(children.size(), 1u);
        child = children[0];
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
    std::unique_ptr<sim::audio::Stream> open(const std::string& waveName,
                                             const sim::audio::StreamConfig& config = {})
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

    LONG linkCount() const { return parent->linkReferences; }
    ControlObject* control() const { return parent->control; }
    UsbEngine* usbEngine() const { return parent->control->engine; }

    static void run(uint64_t ms) { sim::advanceMs(ms); }

    std::unique_ptr<sim::ScopedBugCheckRecorder> bugChecks;
    std::unique_ptr<WaveRtHost> host;
    std::unique_ptr<sim::audio::Engine> engine;
    DeviceRecord* parent = nullptr;
    PDEVICE_OBJECT child = nullptr;
};

}  // namespace kolvivu::wavert::test
