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

#include <objbase.h>
#include <setupapi.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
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
size_t rampOnOutput(const std::vector<int32_t>& played, int output, int32_t asioChannel, size_t from, size_t* silent,
                    std::string* why)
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

// What one output of the device played after the record `before` ended
// (the host's stop), as `after` goes on: the host's ramp continuing in
// order from the last frame before, then only silence. Returns the frames
// of ramp played after, or -1 with *why set.
int64_t tailAfterStop(const std::vector<int32_t>& before, const std::vector<int32_t>& after, int output,
                      std::string* why)
{
    const size_t from = before.size() / 4;
    if (from == 0 || after.size() / 4 <= from) {
        *why = "nothing recorded";
        return -1;
    }
    int32_t last = before[(from - 1) * 4 + output];
    int64_t tail = 0;
    bool silent = false;
    for (size_t f = from; f < after.size() / 4; ++f) {
        const int32_t value = after[f * 4 + output];
        if (value == 0) {
            silent = true;
        } else if (silent || value != last + 1) {
            *why = "output " + std::to_string(output) + ", frame " + std::to_string(f - from) +
                   " after stop: " + std::to_string(value) + " after " + std::to_string(last);
            return -1;
        } else {
            last = value;
            ++tail;
        }
    }
    return tail;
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

    bool bufferFrames(uint32_t frames)
    {
        sim::ScopedProcess in(m_process);
        HANDLE h = openInterface();
        if (h == INVALID_HANDLE_VALUE) return false;
        ControlMessage set = message(PANEL_SET_BUFFER_FRAMES);
        set.bufferFrames = frames;
        const bool ok = send(h, &set);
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
        HDEVINFO set =
            SetupDiGetClassDevsA(&GUID_DEVINTERFACE_CONTROL, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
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

// Loopback latency figures (see the measurement below).
struct Span {
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    void add(int64_t v) { lo = std::min(lo, v), hi = std::max(hi, v); }
    std::string text() const { return lo == hi ? std::to_string(lo) : std::to_string(lo) + ".." + std::to_string(hi); }
};

struct LoopbackRow {
    uint32_t rate;
    int32_t frames;
    uint32_t usbBuffers;
    uint32_t packets;  // per playback transfer
};

struct LoopbackFigures {
    int32_t input = 0, output = 0;  // getLatencies
    int64_t roundTrip = 0;          // input frame - output frame it carries
    bool steady = true;             // nothing lost, repeated or out of order
    int startSlides = 0;            // output slides in the first four buffers
    int laterSlides = 0;            // and after them
    size_t frames = 0;              // recorded frames that carried the ramp
    Span inputLatency, outputLatency;
    Span halfToRing, ringToDevice, deviceFifo, blockToSwitch;
    Span waits;  // blockToSwitch + ringToDevice - the transfers in flight
    size_t deviceXruns = 0;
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
        options.recordInputs = true;  // the tests read what the inputs brought
        sim::ScopedProcess in(process ? process : daw);
        return std::make_unique<AsioHost>(std::move(options));
    }
    static void streamMs(uint64_t ms) { sim::advanceMs(ms); }
    void dieThenStream(uint64_t gapMs);
    LoopbackFigures measureLoopback(const LoopbackRow& row, uint64_t phase, Panel& panel);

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
            EXPECT_EQ(silent, 0u) << "silence inside the ramp on output " << output;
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
    streamMs(50);
    const std::vector<int32_t> after = machine->device().outputSamples();
    host->close();
    ASSERT_TRUE(host->ok()) << host->error();  // halves, positions, time stamps

    // After stop the device plays out what was already on its way: the ramp
    // goes on in order, then silence. What plays is the device's FIFO (2 ms)
    // and the 4 USB transfers in flight (P / 8 ms each, P = 8 or 16 packets),
    // less what of the oldest had gone before stop.
    const int64_t perMs = c.rate / 1000, mf = (c.rate + 7999) / 8000;
    const int64_t transfer = (c.frames < 2 * perMs ? 8 : 16) * int64_t(c.rate) / 8000;
    for (int output = 0; output < 2; ++output) {
        std::string why;
        const int64_t tail = tailAfterStop(played, after, output, &why);
        EXPECT_GE(tail, 3 * transfer + 2 * perMs - 2 * mf) << why;
        EXPECT_LE(tail, 4 * transfer + 2 * perMs + 2 * mf) << "output " << output;
    }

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

// The host's thread answers a notification while the bus goes on with the
// same microframe: capture and playback transfers end together, and at 96000
// Hz with 256 frames every third buffer is mixed in the very microframe whose
// notification asks the host for it. Whether the host's answer is there
// then must not depend on which thread runs first (it showed now and then as
// one buffer of silence, the ramp following late). Streams started at every
// microframe of the 8 ms the pattern takes meet both orders.
TEST_F(AsioHostRun, HighRatesPlayWithoutASilenceGap)
{
    AsioHostOptions options;
    options.sampleRate = 96000;
    options.bufferFrames = 256;
    auto host = makeHost(options);
    ASSERT_TRUE(host->open()) << host->error();
    streamMs(20);  // the device takes up a new rate
    for (uint64_t run = 0; run < 16; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(host->createBuffers()) << host->error();
        sim::advance(run * 4 + 1);
        machine->device().clearRecords();
        ASSERT_TRUE(host->start()) << host->error();
        streamMs(300);
        const std::vector<int32_t> played = machine->device().outputSamples();
        ASSERT_TRUE(host->stop()) << host->error();
        std::string why;
        for (int output = 0; output < 2; ++output) {
            size_t silent = 0;
            EXPECT_GT(rampOnOutput(played, output, output, 4 * 256, &silent, &why), 20000u) << why;
            EXPECT_EQ(silent, 0u) << "silence inside the ramp on output " << output;
        }
    }
    host->close();
    ASSERT_TRUE(host->ok()) << host->error();
}

// ---------------------------------------------------------------------------
// The panel's changes while the host streams: the host answers with a full
// reload or with buffers made again without init, and streams at the new
// size or rate; a client on another machine cannot reach the pipe.
// ---------------------------------------------------------------------------
TEST_F(AsioHostRun, ThePanelsChangesReachTheStreamingHost)
{
    using Reset = AsioHostOptions::Reset;
    struct Case {
        const char* name;
        Reset reset;
        bool rate;  // "sr44100" after the rate is set; else "lc64"
    };
    const Case cases[] = {
        {"lc64, full reload", Reset::Reload, false},
        {"lc64, buffers again without init", Reset::RecreateBuffers, false},
        {"sr44100, full reload", Reset::Reload, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AsioHostOptions options;
        options.reset = c.reset;
        options.bufferFrames = 256;
        auto host = makeHost(options);
        ASSERT_TRUE(host->open() && host->start()) << host->error();
        streamMs(50);
        Panel panel;
        EXPECT_EQ(panel.remoteOpenError(), DWORD(ERROR_ACCESS_DENIED));
        if (c.rate) {
            ASSERT_TRUE(panel.settings([](SettingsRecord& r) { r.sampleRate = 44100; }));
            ASSERT_TRUE(panel.pipe("sr44100"));
        } else {
            ASSERT_TRUE(panel.pipe("lc64"));
        }
        host->waitIdle();
        host->clearRecordings();
        streamMs(300);
        const kolvivu::AsioHostStats s = host->stats();
        EXPECT_TRUE(host->ok()) << host->error();
        EXPECT_EQ(s.resetRequests, 1u);
        EXPECT_GE(s.resets, 1u);
        if (c.rate) {
            EXPECT_EQ(s.rateMessages, 1u);
            EXPECT_EQ(s.lastRateMessage, 44100);
            EXPECT_EQ(s.sampleRate, 44100);
            EXPECT_EQ(machine->device().state().sampleRate, 44100u);
        } else {
            EXPECT_EQ(s.sizeChanges, 1u);
            EXPECT_EQ(s.bufferFrames, 64);
        }
        EXPECT_GE(double(s.streamSwitches), 0.3 * s.sampleRate / s.bufferFrames - 20);
        std::string why;
        EXPECT_GE(rampOnInputs(host->recording(0), host->recording(1), &why), size_t(0.25 * s.sampleRate)) << why;
        EXPECT_TRUE(host->stop());
        host->close();
        EXPECT_TRUE(host->ok()) << host->error();
    }
}

// A device that goes away while the host streams and comes back: one reset
// request; the host's reset (disposeBuffers, Release, a new instance, init)
// streams bit-exact again, and nothing of the old stream is left.
TEST_F(AsioHostRun, AfterAReplugTheHostsResetStreamsBitExact)
{
    AsioHostOptions options;
    options.deferResets = true;
    auto host = makeHost(options);
    ASSERT_TRUE(host->open() && host->start()) << host->error();
    streamMs(50);
    machine->unplug();
    sim::settle();
    host->waitIdle();  // the host's thread pumped the removal
    EXPECT_EQ(host->stats().resetRequests, 1u);
    ASSERT_TRUE(machine->plug());
    sim::settle();
    host->waitIdle();
    EXPECT_EQ(host->stats().resetRequests, 1u) << "none at arrival";

    machine->device().clearRecords();
    ASSERT_TRUE(host->resetNow()) << host->error();
    host->clearRecordings();
    streamMs(uint64_t(runSeconds()) * 1000);
    const std::vector<int32_t> played = machine->device().outputSamples();
    const kolvivu::AsioHostStats s = host->stats();
    ASSERT_TRUE(host->stop()) << host->error();
    host->close();
    ASSERT_TRUE(host->ok()) << host->error();
    expectBitExact(*host, played, size_t(s.streamSwitches) * 256 - size_t(s.outputLatency) - 8 * 256 - 480);
    // Handles, mappings and ring memory: the fixture's tear-down.
}

// Two devices: twelve channels named per device, the ramp both ways on a
// channel pair of each, and disposeBuffers returns.
TEST_F(AsioHostRun, TwoDevicesThroughCom)
{
    ASSERT_TRUE(machine->plugExtra());
    simdev::AudioDevice& second = machine->extraDevice(0);
    second.setInputSource(simdev::InputSource::ramp());
    second.setRecordOutput(true);
    AsioHostOptions options;
    options.outputs = {0, 1, 6, 7};
    options.inputs = {0, 1, 6, 7};
    auto host = makeHost(options);
    ASSERT_TRUE(host->open()) << host->error();
    int32_t inputs = 0, outputs = 0;
    ASIOChannelInfo info{};
    info.channel = 6;
    info.isInput = ASIOTrue;
    ASSERT_TRUE(host->call([&](IASIO* driver) {
        return driver->getChannels(&inputs, &outputs) == ASE_OK && driver->getChannelInfo(&info) == ASE_OK;
    }));
    EXPECT_EQ(inputs, 12);
    EXPECT_EQ(outputs, 12);
    EXPECT_STREQ(info.name, "In KOLVIVU  7/8:L");
    machine->device().clearRecords();
    second.clearRecords();
    ASSERT_TRUE(host->start()) << host->error();
    streamMs(uint64_t(runSeconds()) * 1000);
    const std::vector<int32_t> played[2] = {machine->device().outputSamples(), second.outputSamples()};
    const kolvivu::AsioHostStats s = host->stats();
    ASSERT_TRUE(host->stop()) << host->error();  // disposeBuffers returned
    host->close();
    ASSERT_TRUE(host->ok()) << host->error();

    // The driver numbers the devices in the order the device set finds
    // their interfaces, which need not be the order they were plugged in:
    // one device carries ASIO outputs 0/1, the other 6/7.
    const size_t minFrames = size_t(s.streamSwitches) * 256 - size_t(s.outputLatency) - 8 * 256 - 480;
    const int firstOfDevice0 =
        played[0].size() >= 4 && std::find(played[0].begin(), played[0].end(),
                                           deviceValue(AsioHost::rampSample(6, 1024))) != played[0].end()
            ? 6
            : 0;
    for (int device = 0; device < 2; ++device) {
        SCOPED_TRACE(device);
        const int firstChannel = device == 0 ? firstOfDevice0 : 6 - firstOfDevice0;
        std::string why;
        for (int output = 0; output < 2; ++output) {
            size_t silent = 0;
            EXPECT_GE(rampOnOutput(played[device], output, firstChannel + output, 4 * 256, &silent, &why), minFrames)
                << why;
            EXPECT_EQ(silent, 0u);
        }
        EXPECT_GE(rampOnInputs(host->recording(2 * device), host->recording(2 * device + 1), &why), minFrames) << why;
    }
}

// A second host in another process while the first has only created its
// buffers: its createBuffers answers ASE_NoMemory and takes nothing of the
// first, which then streams bit-exact.
TEST_F(AsioHostRun, ASecondHostCannotTakeTheFirstOnesBuffers)
{
    auto first = makeHost({});
    ASSERT_TRUE(first->open() && first->createBuffers()) << first->error();
    sim::Process* other = sim::createProcess("daw2");
    {
        auto second = makeHost({}, other);
        ASSERT_TRUE(second->open()) << second->error();
        EXPECT_FALSE(second->createBuffers());
        EXPECT_NE(second->error().find("answered -994"), std::string::npos) << second->error();
        second->close();
    }
    EXPECT_EQ(sim::handleCount(other), 0u);
    sim::terminateProcess(other);

    ASSERT_TRUE(first->start()) << first->error();
    streamMs(uint64_t(runSeconds()) * 1000);
    const std::vector<int32_t> played = machine->device().outputSamples();
    const kolvivu::AsioHostStats s = first->stats();
    ASSERT_TRUE(first->stop()) << first->error();
    first->close();
    ASSERT_TRUE(first->ok()) << first->error();
    EXPECT_EQ(s.bufferFrames, 256);
    expectBitExact(*first, played, size_t(s.streamSwitches) * 256 - size_t(s.outputLatency) - 8 * 256 - 480);
}

// A host whose process ends while it streams, its streaming and pipe
// threads inside: the next host opens and streams bit-exact, and the ring
// memory went with the dead process.
void AsioHostRun::dieThenStream(uint64_t gapMs)
{
    sim::Process* doomed = sim::createProcess("doomed");
    {
        auto dying = makeHost({}, doomed);
        ASSERT_TRUE(dying->open() && dying->start()) << dying->error();
        streamMs(50);
        ASSERT_GT(dying->stats().switches, 0u);
        sim::terminateProcess(doomed);
        dying->processEnded();
    }
    sim::settle();
    EXPECT_EQ(sim::poolTagStats(sim::poolTag("Zel2")).outstanding, ringMemoryBefore);
    streamMs(gapMs);

    machine->device().clearRecords();
    auto host = makeHost({});
    ASSERT_TRUE(host->open() && host->start()) << host->error();
    streamMs(uint64_t(runSeconds()) * 1000);
    std::vector<int32_t> played = machine->device().outputSamples();
    const kolvivu::AsioHostStats s = host->stats();
    ASSERT_TRUE(host->stop()) << host->error();
    host->close();
    ASSERT_TRUE(host->ok()) << host->error();

    // The dead host's last output, already on its way to the device, plays
    // first: every frame of it once, none again, before the new host's ramp.
    const int32_t newFirst = deviceValue(AsioHost::rampSample(0, 0));
    size_t at = 0;
    int32_t previous = 0;
    for (; at < played.size() / 4 && played[at * 4] != newFirst; ++at) {
        const int32_t value = played[at * 4];
        if (value != 0 && previous != 0) {
            EXPECT_EQ(value, previous + 1) << "the dead host's output, frame " << at;
        }
        if (value != 0) previous = value;
    }
    played.erase(played.begin(), played.begin() + std::ptrdiff_t(at * 4));
    expectBitExact(*host, played, size_t(s.streamSwitches) * 256 - size_t(s.outputLatency) - 8 * 256 - 480);
}

TEST_F(AsioHostRun, AHostThatDiesMidStreamLeavesNothingBehind) { dieThenStream(1); }

// With no time at all between the death and the next host's start: the dead
// handle's clean-up finds the device playing the middle of the dead host's
// last block, which must not start over.
TEST_F(AsioHostRun, AHostStartingInTheMicroframeAnotherDied) { dieThenStream(0); }

// The host's calls from a thread other than the one that called init: they
// answer as on init's thread, and the host streams again afterwards.
TEST_F(AsioHostRun, CallsFromAnotherThreadThanInits)
{
    auto host = makeHost({});
    ASSERT_TRUE(host->open() && host->start()) << host->error();
    streamMs(50);
    IASIO* driver = nullptr;
    ASSERT_TRUE(host->call([&](IASIO* d) {
        driver = d;
        return d != nullptr;
    }));
    {
        sim::ScopedProcess in(daw);  // this thread is not init's
        int32_t inputs = 0, outputs = 0;
        EXPECT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
        EXPECT_EQ(inputs, 6);
        EXPECT_EQ(driver->setSampleRate(48000), ASE_OK);
        EXPECT_EQ(driver->stop(), ASE_OK);
        const uint64_t switches = host->stats().switches;
        streamMs(20);
        EXPECT_EQ(host->stats().switches, switches) << "no switch after stop returned";
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    }
    ASSERT_TRUE(host->stop()) << host->error();  // disposeBuffers again: ASE_NotPresent
    const uint64_t before = host->stats().switches;
    ASSERT_TRUE(host->start()) << host->error();
    streamMs(100);
    EXPECT_GT(host->stats().switches, before + 10);
    ASSERT_TRUE(host->stop()) << host->error();
    host->close();
    EXPECT_TRUE(host->ok()) << host->error();
}

// ---------------------------------------------------------------------------
// Latency in the device's loopback mode (inputs 3/4 carry outputs 1/2). The
// host plays its ramp on output 1 and records the device's input ramp (its
// sample clock: input frame n was captured at device frame n) on input 1 and
// the loopback on input 3, so each recorded frame names the device frame it
// was captured at and the host frame the device played there. A probe on the
// bus samples the device's counters every microframe and the host's switch
// count, which places every switch on the device clock. The round trip then
// splits exactly into the stages the audio passes:
//   output: host half -> output ring (the switch two later writes it),
//           ring -> playback block -> USB transfer -> device FIFO,
//           device FIFO -> converters;
//   input:  the block's own frames, then the wait from its last frame to
//           the switch that hands it over (capture transfer, ring backlog).
// All figures in device frames.
// ---------------------------------------------------------------------------
LoopbackFigures AsioHostRun::measureLoopback(const LoopbackRow& row, uint64_t phase, Panel& panel)
{
    LoopbackFigures f;
    EXPECT_TRUE(panel.settings([&](SettingsRecord& r) {
        r.sampleRate = row.rate;
        r.bufferCount = row.usbBuffers;
        r.loopbackMode = 1;
    }));
    streamMs(20);
    AsioHostOptions options;
    options.bufferFrames = row.frames;
    options.outputs = {0};
    options.inputs = {0, 2};
    auto host = makeHost(options);
    EXPECT_TRUE(host->open() && host->createBuffers()) << host->error();
    sim::advance(phase);

    struct Probe {
        uint64_t produced, fifo, switches;
    };
    std::mutex lock;
    std::vector<Probe> probes;
    simdev::AudioDevice& device = machine->device();
    device.setInputSource(simdev::InputSource::ramp());  // counts from here
    const uint64_t produced0 = device.counters().captureProduced;
    AsioHost* h = host.get();
    const sim::HandlerId probe = sim::addMicroframeHandler([&](uint64_t) {
        const simdev::DeviceCounters c = device.counters();
        std::lock_guard<std::mutex> g(lock);
        probes.push_back({c.captureProduced - produced0, c.fifoLevel, h->stats().streamSwitches});
    });
    device.clearRecords();
    EXPECT_TRUE(host->start()) << host->error();
    const uint64_t runMs = 60 + 10 * 1000 * uint64_t(row.frames) / row.rate;
    streamMs(runMs);
    sim::removeMicroframeHandler(probe);
    f.deviceXruns = device.xruns().size();
    EXPECT_TRUE(host->stop()) << host->error();
    const kolvivu::AsioHostStats s = host->stats();
    const std::vector<int32_t> clock = host->recording(0), loop = host->recording(1);
    host->close();
    EXPECT_TRUE(host->ok()) << host->error();
    EXPECT_EQ(s.sampleRate, row.rate);
    f.input = s.inputLatency;
    f.output = s.outputLatency;

    // The device clock at each switch: switch k ran after the microframe of
    // the last probe that did not count it (the host's thread runs beside
    // the bus, so this holds to one microframe).
    const int64_t B = row.frames;
    std::vector<int64_t> switchAt;
    for (size_t m = 1; m < probes.size(); ++m) {
        for (uint64_t k = probes[m - 1].switches; k < probes[m].switches; ++k) {
            switchAt.push_back(int64_t(probes[m - 1].produced));
        }
    }
    // From the first frame captured after the device's ramp was set: input
    // frame j was captured at device frame j + c, and the loopback names the
    // host frame h the device played there, h + e; the round trip is e - c.
    // The input never breaks. The output may slide: a mix that finds the
    // output ring short plays that block silent, and from then on every
    // frame comes one block later (e grows by B); anything else (a frame
    // repeated, lost without silence, a value out of order) is a fault.
    size_t fresh = 0;
    while (fresh < clock.size() && (uint32_t(clock[fresh]) >> 8) != 0) ++fresh;
    const size_t n = std::min(clock.size(), loop.size());
    auto deviceFrame = [&](size_t j) { return int64_t((uint32_t(clock[j]) >> 8) & 0xFFFFFF); };
    if (fresh >= n) return f;
    const int64_t c = deviceFrame(fresh) - int64_t(fresh);
    int64_t e = INT64_MIN, settledFrom = 0;
    size_t arrival = 0;
    bool gap = false;
    for (size_t j = fresh; j < n; ++j) {
        const int64_t at = deviceFrame(j);
        if (at - int64_t(j) != c) f.steady = false;  // an input frame lost or repeated
        const int32_t value = loop[j] >> 8;
        if (value == 0) {
            gap = e != INT64_MIN;
            continue;
        }
        const int64_t played = at - (value - 1);
        if (e == INT64_MIN) {
            e = played;
            arrival = j;
        } else if (played != e) {
            const bool slide = gap && played > e && (played - e) % row.frames == 0;
            if (!slide) f.steady = false;
            (j < arrival + 4 * size_t(row.frames) ? f.startSlides : f.laterSlides) += 1;
            e = played;
            settledFrom = value - 1;
        } else if (gap) {
            f.steady = false;  // silence inside the ramp without a slide
        }
        gap = false;
        ++f.frames;
    }
    if (e == INT64_MIN) return f;
    f.roundTrip = e - c;

    const int64_t queue = int64_t(row.usbBuffers) * row.packets * row.rate / 8000;
    for (size_t k = 0; k + 2 < switchAt.size(); ++k) {
        const int64_t first = int64_t(k) * B, t = switchAt[k];
        if (first < settledFrom) continue;
        const int64_t playedAt = first + e;
        // The first probe whose FIFO reaches the frame: it arrived then.
        size_t m = 0;
        while (m < probes.size() && int64_t(probes[m].produced + probes[m].fifo) <= playedAt) ++m;
        if (m == probes.size() || first + B + c > int64_t(probes.back().produced)) break;
        f.inputLatency.add(t - (first + c));
        f.outputLatency.add(playedAt - t);
        f.halfToRing.add(switchAt[k + 2] - t);
        f.ringToDevice.add(int64_t(probes[m].produced) - switchAt[k + 2]);
        f.deviceFifo.add(playedAt - int64_t(probes[m].produced));
        f.blockToSwitch.add(t - (first + B + c));
        f.waits.add(t - (first + B + c) + int64_t(probes[m].produced) - switchAt[k + 2] - queue);
    }
    return f;
}

// The stages set beside getLatencies' terms (B the buffer size, perMs the
// frames of a millisecond, U the USB buffer count, P the packets of a
// playback transfer: 8 below two milliseconds of buffer, else 16):
//   input, reported 2 x (B + perMs): a block reaches the host at the capture
//     transfer that completes it, B plus up to one transfer (perMs), plus
//     whatever the start left waiting in the input ring (see below).
//   output, reported 2 x B + perMs x U: the host's half waits 2 x B for the
//     switch that writes it into the ring, as counted; each USB transfer in
//     flight holds P / 8 milliseconds, not one, so U transfers hold
//     U x perMs x P / 8; the device's FIFO holds 2 ms, which the formula does
//     not count; and the output ring holds the frames until the engine
//     mixes its next block.
//   The waits in the two rings depend on how the switches meet the engine's
//     block cycle where the stream starts; together with the place in the
//     transfers they come to 0 to B + P microframes + perMs.
// So the round trip is the reported sum + the difference in the table
// (-B + U x perMs x (P / 8 - 1)) + those waits. Only where what the formula
// counts too much and too little nearly cancel (32 and 64 frames at 48000
// Hz; 256 frames at 176400 and 192000 Hz, where a millisecond is most of a
// buffer) does the round trip meet the reported sum within a millisecond at
// every start.
struct LoopbackCase {
    uint32_t rate;
    int32_t frames;
    uint32_t usbBuffers;
    uint32_t packets;    // per playback transfer
    int32_t difference;  // -B + U x perMs x (P / 8 - 1)
    bool agrees;         // within perMs of the reported sum at every start
};

const LoopbackCase kLoopbackCases[] = {
    {44100, 256, 4, 16, -80, false},  {48000, 256, 4, 16, -64, false},   {88200, 256, 4, 16, 96, false},
    {96000, 256, 4, 16, 128, false},  {176400, 256, 4, 8, -256, true},   {192000, 256, 4, 8, -256, true},
    {48000, 32, 4, 8, -32, true},     {48000, 64, 4, 8, -64, true},      {48000, 128, 4, 16, 64, false},
    {48000, 512, 4, 16, -320, false}, {48000, 1024, 4, 16, -832, false}, {48000, 2048, 4, 16, -1856, false},
    {48000, 256, 2, 16, -160, false}, {48000, 256, 9, 16, 176, false},
};

// Every row at several start phases (microframes between createBuffers and
// start, over a whole 2 ms transfer), the first one twice: the same phase
// gives the same figures, every phase keeps its round trip all through the
// run, and each stage stays within what it is explained by above.
TEST_F(AsioHostRun, LoopbackRoundTripFollowsItsStages)
{
    const char* env = std::getenv("KOLVIVU_LOOPBACK_PHASES");
    const uint64_t phases = env && std::atoi(env) > 0 ? uint64_t(std::atoi(env)) : 4;
    Panel panel;
    std::string table =
        "rate   frames usb  in    out   sum   measured diff  (expected)  within 1 ms  in latency  out latency  "
        "half->ring  ring->device  fifo  block->switch  waits\n";
    for (const LoopbackCase& row : kLoopbackCases) {
        const int64_t B = row.frames, perMs = row.rate / 1000, mf = (row.rate + 7999) / 8000;
        const int64_t transfer = int64_t(row.packets) * row.rate / 8000;
        Span roundTrips;
        for (uint64_t run = 0; run < phases; ++run) {
            const uint64_t phase = run * 16 / phases;
            SCOPED_TRACE(std::to_string(row.rate) + " Hz, " + std::to_string(row.frames) + " frames, " +
                         std::to_string(row.usbBuffers) + " USB buffers, phase " + std::to_string(phase));
            const LoopbackFigures f =
                measureLoopback({row.rate, row.frames, row.usbBuffers, row.packets}, phase, panel);
            ASSERT_GT(f.frames, size_t(row.rate) / 50);
            EXPECT_TRUE(f.steady) << "a frame lost, repeated or out of order";
            EXPECT_LE(f.startSlides + f.laterSlides, 1) << "the output slid more than once";
            EXPECT_EQ(f.deviceXruns, 0u);
            const int64_t sum = f.input + f.output, diff = f.roundTrip - sum;
            roundTrips.add(f.roundTrip);
            // Stage by stage. The device's FIFO is read from the device
            // alone. The stages that end or start at a switch are placed by
            // the probe, which reads the host's switch count from the bus
            // thread while the host's thread runs beside it: on a loaded
            // machine a switch can be placed a buffer off, so those spans
            // are printed, not checked; the round trip below comes from the
            // recordings alone.
            EXPECT_GE(f.deviceFifo.lo, 2 * perMs - 2 * mf);
            EXPECT_LE(f.deviceFifo.hi, 2 * perMs + 2 * mf);
            // The whole.
            EXPECT_GE(diff, row.difference);
            EXPECT_LE(diff, row.difference + perMs + B + transfer + 2 * mf);
            if (row.agrees) {
                EXPECT_LE(std::llabs(diff), perMs) << "a row that meets the reported sum";
            }
            const std::string slides =
                f.startSlides + f.laterSlides == 0
                    ? ""
                    : "  slid " + std::to_string(f.startSlides) + " + " + std::to_string(f.laterSlides) + " late";
            char line[320];
            std::snprintf(line, sizeof line,
                          "%6u %5d %2u  %5d %5d %5d  %6lld  %+6lld (%+6d)  %-3s  %s  %s  %s  %s  %s  %s  %s%s\n",
                          row.rate, row.frames, row.usbBuffers, f.input, f.output, int(sum), (long long)f.roundTrip,
                          (long long)diff, row.difference, std::llabs(diff) <= perMs ? "yes" : "no",
                          f.inputLatency.text().c_str(), f.outputLatency.text().c_str(), f.halfToRing.text().c_str(),
                          f.ringToDevice.text().c_str(), f.deviceFifo.text().c_str(), f.blockToSwitch.text().c_str(),
                          f.waits.text().c_str(), slides.c_str());
            std::printf("%s%s", table.c_str(), line);
            table.clear();
        }
        // Only the ring's wait depends on the start.
        EXPECT_LE(roundTrips.hi - roundTrips.lo, B + transfer + perMs);
    }
    ASSERT_TRUE(panel.settings([](SettingsRecord& r) { r.loopbackMode = 0; }));
}

// getBufferSize's preferred size follows the hardware while it is a power
// of two from 32 to 2048; 100, or a request that fails (the device gone
// before the removal was pumped), give 256.
TEST_F(AsioHostRun, PreferredBufferSizeFollowsTheHardware)
{
    sim::ScopedProcess in(daw);
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    // {72D12C0B-AC6D-405E-BDC2-7511338F1AB6}
    const CLSID asioClass = {0x72D12C0B, 0xAC6D, 0x405E, {0xBD, 0xC2, 0x75, 0x11, 0x33, 0x8F, 0x1A, 0xB6}};
    IASIO* driver = nullptr;
    ASSERT_EQ(CoCreateInstance(asioClass, nullptr, CLSCTX_INPROC_SERVER, asioClass, reinterpret_cast<void**>(&driver)),
              S_OK);
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    auto preferred = [&] {
        int32_t minSize = 0, maxSize = 0, size = 0, granularity = 0;
        EXPECT_EQ(driver->getBufferSize(&minSize, &maxSize, &size, &granularity), ASE_OK);
        return size;
    };
    Panel panel;
    struct Case {
        uint32_t hardware;
        int32_t preferred;
    } cases[] = {{64, 64}, {100, 256}, {2048, 2048}, {32, 32}};
    for (const Case& c : cases) {
        ASSERT_TRUE(panel.bufferFrames(c.hardware));
        EXPECT_EQ(preferred(), c.preferred) << c.hardware;
    }
    machine->unplug();
    sim::settle();
    EXPECT_EQ(preferred(), 256) << "the request failed";
    EXPECT_EQ(driver->Release(), 0u);
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    CoFreeUnusedLibraries();
    CoUninitialize();
}

}  // namespace
