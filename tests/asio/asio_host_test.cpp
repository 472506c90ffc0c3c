// The ASIO driver under the test host (tools/AsioHost): a host in its own
// simulated process streams through COM, the control driver and the
// simulated device, and every sample is checked on both sides.
#include <gtest/gtest.h>

#include <windows.h>

#include <AudioDevice.h>
#include <sim/machine.h>
#include <sim/pool.h>
#include <sim/process.h>
#include <sim/registry.h>
#include <sim/user.h>

#include <setupapi.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AsioHost.h"
#include "ControlProtocol.h"
#include "SettingsRecord.h"
#include "SimHost.h"

namespace {

using kolvivu::AsioHost;
using kolvivu::AsioHostOptions;

// Simulated seconds per streaming run; KOLVIVU_ASIO_RUN_SECONDS=30 gives the
// long proof runs.
int runSeconds()
{
    const char* text = std::getenv("KOLVIVU_ASIO_RUN_SECONDS");
    const int seconds = text ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : 2;
}

// The device's 24-bit value of the host's ramp word.
int32_t deviceValue(int32_t hostWord) { return hostWord >> 8; }

// Frames of the host's ramp found on one output of the device's record (4
// values per frame), from frame `from` to the end of the record, every one
// once and in order: 0 with *why set when the ramp never gets there or a
// frame is missing or repeated. Silence inside the ramp (frames that came
// late) is counted in *silent.
size_t rampOnOutput(const std::vector<int32_t>& played, int output, int32_t asioChannel, size_t from,
                    size_t* silent, std::string* why)
{
    const size_t frames = played.size() / 4;
    size_t at = 0;
    while (at < frames && played[at * 4 + output] != deviceValue(AsioHost::rampSample(asioChannel, from))) ++at;
    if (at == frames) {
        *why = "the ramp never reached output " + std::to_string(output);
        return 0;
    }
    size_t k = 0;
    for (; at < frames; ++at) {
        const int32_t value = played[at * 4 + output];
        if (value == deviceValue(AsioHost::rampSample(asioChannel, from + k))) {
            ++k;
        } else if (value == 0) {
            ++*silent;
        } else {
            *why = "output " + std::to_string(output) + ": frame " + std::to_string(from + k) + " of the ramp is " +
                   std::to_string(value);
            return 0;
        }
    }
    return k;
}

// The device's input ramp (a counter on input 1, its complement on input 2)
// as the host recorded it: where it starts, and that no frame is lost or
// repeated from there on. Returns the frames checked, 0 with *why set.
size_t rampOnInputs(const std::vector<int32_t>& left, const std::vector<int32_t>& right, std::string* why)
{
    const size_t frames = std::min(left.size(), right.size());
    size_t first = 0;
    while (first < frames && uint32_t(left[first] ^ right[first]) != 0xFFFFFF00u) ++first;
    for (size_t f = first; f + 1 < frames; ++f) {
        if ((((uint32_t(left[f + 1]) >> 8) - (uint32_t(left[f]) >> 8)) & 0xFFFFFF) != 1u ||
            uint32_t(left[f + 1] ^ right[f + 1]) != 0xFFFFFF00u) {
            *why = "input frame " + std::to_string(f + 1) + " breaks the ramp";
            return 0;
        }
    }
    if (first + 1 >= frames) *why = "no input ramp recorded";
    return first + 1 >= frames ? 0 : frames - first;
}

// The stand-in panel: a process of its own that reaches the control driver
// through its interface and the ASIO driver through the pipe.
class Panel {
public:
    Panel() : m_process(sim::createProcess("panel")) {}
    ~Panel() { sim::terminateProcess(m_process); }

    // Read-modify-write of the settings record.
    bool settings(const std::function<void(SettingsRecord&)>& change)
    {
        sim::ScopedProcess in(m_process);
        HANDLE h = openInterface();
        if (h == INVALID_HANDLE_VALUE) return false;
        SettingsRecord record{};
        ControlMessage get = message(PANEL_GET_SETTINGS);
        get.settingsAddress = toWireAddress(&record);
        bool ok = send(h, &get);
        change(record);
        ControlMessage set = message(PANEL_SET_SETTINGS);
        set.settingsAddress = toWireAddress(&record);
        ok = ok && send(h, &set);
        CloseHandle(h);
        return ok;
    }

    // Writes the message, then waits until the server has acted on it and
    // closed its end.
    bool pipe(const std::string& text)
    {
        sim::ScopedProcess in(m_process);
        std::string bytes = text;
        bytes.resize(20, '\0');
        HANDLE pipe = INVALID_HANDLE_VALUE;
        for (int tries = 0; tries < 200 && pipe == INVALID_HANDLE_VALUE; ++tries) {
            pipe = CreateFileA(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (pipe == INVALID_HANDLE_VALUE) Sleep(1);
        }
        if (pipe == INVALID_HANDLE_VALUE) return false;
        DWORD count = 0;
        const bool written = WriteFile(pipe, bytes.data(), 20, &count, nullptr) && count == 20;
        char answer = 0;
        const bool closed = !ReadFile(pipe, &answer, 1, &count, nullptr);
        CloseHandle(pipe);
        return written && closed;
    }

    // The pipe as a client on another machine sees it.
    DWORD remoteOpenError()
    {
        sim::ScopedProcess in(m_process);
        HANDLE pipe = CreateFileA("\\\\studio-pc\\pipe\\KOLVIVUPipe666", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            CloseHandle(pipe);
            return ERROR_SUCCESS;
        }
        return GetLastError();
    }

    static constexpr const char* kPipe = "\\\\.\\pipe\\KOLVIVUPipe666";

private:
    static ControlMessage message(uint32_t command)
    {
        ControlMessage m;
        std::memset(&m, 0, sizeof m);
        m.group = CONTROL_GROUP_PANEL;
        m.command = command;
        return m;
    }
    static bool send(HANDLE h, ControlMessage* m)
    {
        DWORD returned = 0;
        return DeviceIoControl(h, IOCTL_CONTROL_MESSAGE, m, sizeof *m, m, sizeof *m, &returned, nullptr) != FALSE;
    }
    static HANDLE openInterface()
    {
        HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_CONTROL, nullptr, nullptr,
                                            DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
        std::string path;
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_CONTROL, 0, &data)) {
            DWORD needed = 0;
            SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr);
            std::string buffer(needed, '\0');
            auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, needed, nullptr, nullptr)) {
                path = detail->DevicePath;
            }
        }
        SetupDiDestroyDeviceInfoList(set);
        if (path.empty()) return INVALID_HANDLE_VALUE;
        return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }

    sim::Process* m_process;
};

class AsioHostRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::resetMachine();
        sim::registry::reset();
        sim::unregisterAllFiles();
        sim::resetAvrt();
        machine = std::make_unique<kolvivu::SimHost>(KOLVIVU_DRIVER_PATH);
        ASSERT_TRUE(machine->plug());
        machine->device().setInputSource(simdev::InputSource::ramp());
        machine->device().setRecordOutput(true);
        ASSERT_TRUE(sim::registerModule(kolvivu::kAsioDllPath, ASIO_DRIVER_IMAGE));
        ASSERT_TRUE(kolvivu::writeAsioInstallerEntries());
        ringMemoryBefore = sim::poolTagStats(sim::poolTag("Zel2")).outstanding;
        daw = sim::createProcess("daw");
    }
    void TearDown() override
    {
        if (daw != nullptr) {
            EXPECT_EQ(sim::handleCount(daw), 0u) << "handles left in the host";
            EXPECT_EQ(sim::userViewCount(daw), 0u) << "mappings left in the host";
            sim::terminateProcess(daw);
        }
        EXPECT_EQ(sim::poolTagStats(sim::poolTag("Zel2")).outstanding, ringMemoryBefore) << "ring memory left";
        machine.reset();
        sim::settle();
        sim::resetMachine();
        sim::registry::reset();
        sim::unregisterAllFiles();
    }
    std::unique_ptr<AsioHost> makeHost(AsioHostOptions options, sim::Process* process = nullptr)
    {
        sim::ScopedProcess in(process ? process : daw);
        return std::make_unique<AsioHost>(std::move(options));
    }
    static void streamMs(uint64_t ms) { sim::advanceMs(ms); }

    // The host streamed ramps out on ASIO outputs 0 and 1 and recorded the
    // device's ramp on inputs 0 and 1: every frame checked on both sides.
    void expectBitExact(AsioHost& host, const std::vector<int32_t>& played, size_t minFrames)
    {
        std::string why;
        // The first four buffers belong to the start; from the fifth on every
        // frame must come once and in order.
        const size_t from = 4 * size_t(host.stats().bufferFrames);
        for (int output = 0; output < 2; ++output) {
            size_t silent = 0;
            EXPECT_GE(rampOnOutput(played, output, output, from, &silent, &why), minFrames) << why;
            // Now and then, at 96000 Hz and above, the control driver finds
            // the ring a buffer short and sends one buffer of silence; the
            // frames follow it late. More than that is a fault.
            EXPECT_LE(silent, size_t(host.stats().bufferFrames)) << "output " << output;
        }
        EXPECT_GE(rampOnInputs(host.recording(0), host.recording(1), &why), minFrames) << why;
    }

    std::unique_ptr<kolvivu::SimHost> machine;
    sim::Process* daw = nullptr;
    uint64_t ringMemoryBefore = 0;
};

// ---------------------------------------------------------------------------
// Bit-exact both ways at every rate and size the driver offers, with both
// answers to the time-info question.
// ---------------------------------------------------------------------------
struct RunCase {
    uint32_t rate;
    int32_t frames;
    bool timeInfo;
};

class AsioHostBitExact : public AsioHostRun, public ::testing::WithParamInterface<RunCase> {};

TEST_P(AsioHostBitExact, BothWaysWithExactSwitches)
{
    const RunCase c = GetParam();
    AsioHostOptions options;
    options.sampleRate = c.rate;
    options.bufferFrames = c.frames;
    options.timeInfo = c.timeInfo;
    auto host = makeHost(options);
    ASSERT_TRUE(host->open()) << host->error();
    ASSERT_TRUE(host->call([](IASIO* driver) { return driver->setClockSource(0) == ASE_OK; }));
    streamMs(20);  // the device takes up a new rate
    ASSERT_TRUE(host->start()) << host->error();
    const int seconds = runSeconds();
    streamMs(uint64_t(seconds) * 1000);
    const std::vector<int32_t> played = machine->device().outputSamples();
    const kolvivu::AsioHostStats s = host->stats();
    ASSERT_TRUE(host->stop()) << host->error();
    host->close();
    ASSERT_TRUE(host->ok()) << host->error();  // halves, positions, time stamps

    EXPECT_EQ(s.bufferFrames, c.frames);
    EXPECT_EQ(s.sampleRate, c.rate);
    // One switch per buffer of the device's clock, short by at most the
    // input latency the driver reports (the time before the first).
    const double due = double(seconds) * c.rate / c.frames;
    EXPECT_LE(double(s.streamSwitches), due + 1);
    EXPECT_GE(double(s.streamSwitches), due - double(s.inputLatency) / c.frames - 1);
    // The change flags, once each, only for a host that takes time info.
    EXPECT_EQ(s.rateChangedFlags, c.timeInfo && c.rate != 48000 ? 1u : 0u);
    EXPECT_EQ(s.clockChangedFlags, c.timeInfo ? 1u : 0u);
    // The device's record trails the host by the output path (measured in
    // the loopback test); all but that, the first four buffers and 10 ms more
    // must be there.
    expectBitExact(*host, played,
                   size_t(s.streamSwitches) * c.frames - size_t(s.outputLatency) - 8 * c.frames - c.rate / 100);
}

std::vector<RunCase> runCases()
{
    std::vector<RunCase> cases;
    for (bool timeInfo : {true, false}) {
        for (uint32_t rate : {44100u, 48000u, 88200u, 96000u, 176400u, 192000u}) cases.push_back({rate, 256, timeInfo});
        for (int32_t frames = 32; frames <= 2048; frames *= 2) {
            if (frames != 256) cases.push_back({48000, frames, timeInfo});
        }
        cases.push_back({192000, 32, timeInfo});
        cases.push_back({44100, 2048, timeInfo});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(RatesAndSizes, AsioHostBitExact, ::testing::ValuesIn(runCases()),
                         [](const ::testing::TestParamInfo<RunCase>& info) {
                             return std::to_string(info.param.rate) + "Hz_" + std::to_string(info.param.frames) +
                                    (info.param.timeInfo ? "_timeInfo" : "_plain");
                         });

}  // namespace
