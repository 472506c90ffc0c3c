/*++
Module: kolvivu-sim.cpp
    Command-line front end of the simulated machine: boots it with the
    simulated audio interface, loads the control driver on it and shows the
    stream state once a second until Ctrl-C or the time given.

    kolvivu-sim [--seconds N] [--fast] [--rate HZ] [--buffer FRAMES]
                [--input silence|tone|ramp|PATH] [--record FILE.wav]
                [--sleep-at SECOND]

    --sleep-at puts the machine to sleep (S3) after that second of
    streaming and wakes it (S0) one second later; the streams resume.

    The driver's settings persist between runs in a registry file under the
    user's data directory. Talks to the driver only as a user-mode program
    does: through the control interface.
--*/
#include <AudioDevice.h>
#include <sim/machine.h>
#include <sim/pnp.h>
#include <sim/registry.h>
#include <sim/usb.h>
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "ControlProtocol.h"
#include "SettingsRecord.h"
#include "SimHost.h"

#include <windows.h>
#include <setupapi.h>

namespace {

std::atomic<bool> g_stop{false};
void onSignal(int) { g_stop = true; }

struct Options {
    std::optional<double> seconds;
    bool fast = false;
    uint32_t rate = 0;
    uint32_t buffer = 0;
    std::string input = "tone";
    std::string record;
    int sleepAt = 0;  // second after which the machine sleeps for one second
};

void usage()
{
    std::fprintf(stderr,
                 "usage: kolvivu-sim [--seconds N] [--fast] [--rate HZ] [--buffer FRAMES]\n"
                 "                   [--input silence|tone|ramp|FILE] [--record FILE.wav]\n"
                 "                   [--sleep-at SECOND]\n");
}

bool parse(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", name);
                return nullptr;
            }
            return argv[++i];
        };
        const char* v = nullptr;
        if (a == "--fast") {
            o->fast = true;
        } else if (a == "--seconds") {
            if (!(v = value("--seconds"))) return false;
            o->seconds = std::atof(v);
            if (*o->seconds <= 0) return false;
        } else if (a == "--rate") {
            if (!(v = value("--rate"))) return false;
            o->rate = uint32_t(std::strtoul(v, nullptr, 10));
            if (!isTableSampleRate(o->rate)) {
                std::fprintf(stderr, "--rate: one of 44100 48000 88200 96000 176400 192000\n");
                return false;
            }
        } else if (a == "--buffer") {
            if (!(v = value("--buffer"))) return false;
            o->buffer = uint32_t(std::strtoul(v, nullptr, 10));
            if (o->buffer < BUFFER_FRAMES_MIN || o->buffer > BUFFER_FRAMES_MAX) {
                std::fprintf(stderr, "--buffer: %u to %u frames\n", BUFFER_FRAMES_MIN, BUFFER_FRAMES_MAX);
                return false;
            }
        } else if (a == "--input") {
            if (!(v = value("--input"))) return false;
            o->input = v;
        } else if (a == "--sleep-at") {
            if (!(v = value("--sleep-at"))) return false;
            o->sleepAt = std::atoi(v);
            if (o->sleepAt < 1) {
                std::fprintf(stderr, "--sleep-at: a second from 1 on\n");
                return false;
            }
        } else if (a == "--record") {
            if (!(v = value("--record"))) return false;
            o->record = v;
        } else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return false;
        }
    }
    return true;
}

std::string dataDirectory()
{
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::string(xdg) + "/kolvivu";
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/share/kolvivu";
    return ".kolvivu";
}

std::string driverPath()
{
    if (const char* p = std::getenv("KOLVIVU_DRIVER"); p && *p) return p;
    return KOLVIVU_DRIVER_PATH;
}

std::string findInterface()
{
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_CONTROL, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return {};
    std::string path;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_CONTROL, 0, &data)) {
        DWORD needed = 0;
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr);
        std::string buffer(needed, '\0');
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, needed, nullptr, nullptr)) path = detail->DevicePath;
    }
    SetupDiDestroyDeviceInfoList(set);
    return path;
}

bool send(HANDLE h, ControlMessage* m)
{
    DWORD returned = 0;
    return DeviceIoControl(h, IOCTL_CONTROL_MESSAGE, m, sizeof *m, m, sizeof *m, &returned, nullptr) != FALSE;
}

ControlMessage message(uint32_t group, uint32_t command)
{
    ControlMessage m;
    std::memset(&m, 0, sizeof m);
    m.group = group;
    m.command = command;
    return m;
}

// Appends the device's recorded outputs to the WAV file.
class Recorder {
public:
    bool open(const std::string& path, uint32_t rate)
    {
        SF_INFO info{};
        info.samplerate = int(rate);
        info.channels = 4;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
        m_file = sf_open(path.c_str(), SFM_WRITE, &info);
        if (!m_file) std::fprintf(stderr, "--record: %s\n", sf_strerror(nullptr));
        return m_file != nullptr;
    }
    void append(simdev::AudioDevice& device)
    {
        if (!m_file) return;
        std::vector<int32_t> samples = device.outputSamples();
        device.clearRecords();
        for (int32_t& s : samples) s = int32_t(uint32_t(s) << 8);  // 24-bit into the top of the word
        sf_writef_int(m_file, samples.data(), sf_count_t(samples.size() / 4));
    }
    ~Recorder()
    {
        if (m_file) sf_close(m_file);
    }

private:
    SNDFILE* m_file = nullptr;
};

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, &options)) {
        usage();
        return 2;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    const std::string dir = dataDirectory();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!sim::registry::setBackingFile(dir + "/registry")) {
        std::fprintf(stderr, "cannot keep settings in %s/registry\n", dir.c_str());
    }

    kolvivu::SimHost host(driverPath());
    if (options.input == "silence") {
        host.device().setInputSource(simdev::InputSource::silence());
    } else if (options.input == "tone") {
        host.device().setInputSource(simdev::InputSource::tone(1000.0, 1 << 21));
    } else if (options.input == "ramp") {
        host.device().setInputSource(simdev::InputSource::ramp());
    } else {
        std::string error;
        auto source = simdev::InputSource::file(options.input, &error);
        if (!error.empty()) {
            std::fprintf(stderr, "--input: %s\n", error.c_str());
            return 2;
        }
        host.device().setInputSource(source);
    }
    // The device keeps what it plays only for --record, which takes it away
    // each second; otherwise the record would grow for as long as the run.
    host.device().setRecordOutput(!options.record.empty());
    sim::setClockMode(options.fast ? sim::ClockMode::Stepped : sim::ClockMode::RealTime);

    if (!host.plug()) {
        std::fprintf(stderr, "the control driver did not start on the device\n%s", sim::debugOutput().c_str());
        return 1;
    }
    const std::string path = findInterface();
    HANDLE h = path.empty() ? INVALID_HANDLE_VALUE
                            : CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open the control interface\n");
        return 1;
    }
    ControlMessage id = message(CONTROL_GROUP_DEVICE, DEVICE_IDENTIFY);
    id.flag = IDENTIFY_REQUEST_0;
    id.identify1 = IDENTIFY_REQUEST_1;
    if (!send(h, &id) || id.flag != IDENTIFY_ANSWER_0 || id.identify1 != IDENTIFY_ANSWER_1) {
        std::fprintf(stderr, "the control interface did not identify itself\n");
        CloseHandle(h);
        return 1;
    }
    if (options.rate) {
        SettingsRecord record{};
        ControlMessage get = message(CONTROL_GROUP_PANEL, PANEL_GET_SETTINGS);
        get.settingsAddress = toWireAddress(&record);
        ControlMessage set = message(CONTROL_GROUP_PANEL, PANEL_SET_SETTINGS);
        set.settingsAddress = toWireAddress(&record);
        if (send(h, &get)) {
            record.sampleRate = options.rate;
            if (!send(h, &set)) std::fprintf(stderr, "rate %u refused\n", options.rate);
        }
    }
    if (options.buffer) {
        ControlMessage set = message(CONTROL_GROUP_PANEL, PANEL_SET_BUFFER_FRAMES);
        set.bufferFrames = options.buffer;
        if (!send(h, &set)) std::fprintf(stderr, "buffer size %u refused\n", options.buffer);
    }
    ControlMessage map = message(CONTROL_GROUP_PANEL, PANEL_MAP_STATUS_BLOCK);
    map.flag = 1;
    if (!send(h, &map) || !map.statusBlockAddress) {
        std::fprintf(stderr, "cannot map the status block\n");
        CloseHandle(h);
        return 1;
    }
    const auto* status = fromWireAddress<const StatusBlock>(map.statusBlockAddress);

    Recorder recorder;
    if (!options.record.empty() && !recorder.open(options.record, status->sampleRate)) {
        CloseHandle(h);
        return 1;
    }

    std::printf("KolvIvu on the simulated machine (%s clock); Ctrl-C ends\n", options.fast ? "stepped" : "real-time");
    auto last = host.device().counters();
    for (int second = 1; !g_stop; ++second) {
        if (options.fast) {
            sim::advanceMs(1000);
        } else {
            for (int i = 0; i < 10 && !g_stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        auto now = host.device().counters();
        const double feedbackHz = double(now.lastFeedback) * 8000.0 / 65536.0;
        std::printf("%3ds  %6u Hz  %4u frames  played %7llu  captured %7llu  in flight %2zu  feedback %9.2f Hz  "
                    "peaks out %3u %3u %3u %3u  in %3u %3u %3u %3u\n",
                    second, status->sampleRate, status->bufferFrames,
                    (unsigned long long)(now.framesPlayed - last.framesPlayed),
                    (unsigned long long)(now.captureSent - last.captureSent), sim::usb::pendingTransfers(host.pdo()),
                    feedbackHz, status->peak[0][0], status->peak[0][1], status->peak[0][2], status->peak[0][3],
                    status->peak[1][0], status->peak[1][1], status->peak[1][2], status->peak[1][3]);
        std::fflush(stdout);
        last = now;
        recorder.append(host.device());
        if (options.seconds && second >= *options.seconds) break;
        if (second == options.sleepAt) {
            const NTSTATUS slept = sim::power::setSystemPowerState(PowerSystemSleeping3);
            std::printf("      system sleeping (S3): %s\n", NT_SUCCESS(slept) ? "ok" : "failed");
        } else if (options.sleepAt && second == options.sleepAt + 1) {
            const NTSTATUS woke = sim::power::setSystemPowerState(PowerSystemWorking);
            std::printf("      system working (S0): %s\n", NT_SUCCESS(woke) ? "ok" : "failed");
        }
    }

    ControlMessage unmap = message(CONTROL_GROUP_PANEL, PANEL_MAP_STATUS_BLOCK);
    unmap.statusBlockAddress = map.statusBlockAddress;
    unmap.mappingHandle = map.mappingHandle;
    send(h, &unmap);
    CloseHandle(h);
    host.unplug();
    sim::setClockMode(sim::ClockMode::Stepped);
    sim::settle();
    std::printf("stopped\n");
    return 0;
}
