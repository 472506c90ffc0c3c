/*++
Module: kolvivu-asio-host.cpp
    Command-line test host of the ASIO driver: boots the simulated machine
    with the control driver on the simulated audio interface (as kolvivu-sim
    does), writes the installer's entries and runs, in a simulated process of
    its own, a host as an audio workstation would (AsioHost). Prints the
    switches, the sample position and the missed notifications once a
    second; exits 1 at the first wrong answer of the driver.

    kolvivu-asio-host [--seconds N] [--fast] [--rate HZ] [--buffer FRAMES]
                      [--play ramp|tone|silence|FILE.wav] [--outputs LIST]
                      [--inputs LIST] [--record FILE.wav] [--no-time-info]
                      [--reset reload|recreate] [--devices N]
                      [--device-input silence|tone|ramp]
--*/
#include <AudioDevice.h>
#include <sim/machine.h>
#include <sim/process.h>
#include <sim/registry.h>
#include <windows.h>
#include <sim/user.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "AsioHost.h"
#include "SimHost.h"

namespace {

std::atomic<bool> g_stop{false};
void onSignal(int) { g_stop = true; }

struct Options {
    double seconds = 5;
    bool fast = false;
    std::string record;
    int devices = 1;
    std::string deviceInput = "ramp";
    kolvivu::AsioHostOptions host;
};

void usage()
{
    std::fprintf(stderr,
                 "usage: kolvivu-asio-host [--seconds N] [--fast] [--rate HZ] [--buffer FRAMES]\n"
                 "                         [--play ramp|tone|silence|FILE.wav] [--outputs LIST]\n"
                 "                         [--inputs LIST] [--record FILE.wav] [--no-time-info]\n"
                 "                         [--reset reload|recreate] [--devices N]\n"
                 "                         [--device-input silence|tone|ramp]\n"
                 "LIST: channel numbers from 0, separated by commas (\"0,1\"); \"none\" for none\n");
}

bool parseList(const char* text, std::vector<int32_t>* list)
{
    list->clear();
    if (std::strcmp(text, "none") == 0) return true;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        char* end = nullptr;
        const long channel = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || *end != 0 || channel < 0 || channel > 63) return false;
        list->push_back(int32_t(channel));
    }
    return true;
}

bool parse(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                return nullptr;
            }
            return argv[++i];
        };
        const char* v = nullptr;
        if (a == "--fast") {
            o->fast = true;
        } else if (a == "--no-time-info") {
            o->host.timeInfo = false;
        } else if (a == "--seconds") {
            if (!(v = value())) return false;
            o->seconds = std::atof(v);
            if (o->seconds <= 0) return false;
        } else if (a == "--rate") {
            if (!(v = value())) return false;
            o->host.sampleRate = std::atof(v);
        } else if (a == "--buffer") {
            if (!(v = value())) return false;
            o->host.bufferFrames = std::atoi(v);
        } else if (a == "--play") {
            if (!(v = value())) return false;
            const std::string play = v;
            using Signal = kolvivu::AsioHostOptions::Signal;
            if (play == "ramp") {
                o->host.signal = Signal::Ramp;
            } else if (play == "tone") {
                o->host.signal = Signal::Tone;
            } else if (play == "silence") {
                o->host.signal = Signal::Silence;
            } else {
                o->host.signal = Signal::Wav;
                o->host.wavPath = play;
            }
        } else if (a == "--outputs" || a == "--inputs") {
            if (!(v = value())) return false;
            if (!parseList(v, a == "--outputs" ? &o->host.outputs : &o->host.inputs)) {
                std::fprintf(stderr, "%s: channel numbers 0 to 63 separated by commas\n", a.c_str());
                return false;
            }
        } else if (a == "--record") {
            if (!(v = value())) return false;
            o->record = v;
        } else if (a == "--reset") {
            if (!(v = value())) return false;
            if (std::strcmp(v, "reload") == 0) {
                o->host.reset = kolvivu::AsioHostOptions::Reset::Reload;
            } else if (std::strcmp(v, "recreate") == 0) {
                o->host.reset = kolvivu::AsioHostOptions::Reset::RecreateBuffers;
            } else {
                return false;
            }
        } else if (a == "--devices") {
            if (!(v = value())) return false;
            o->devices = std::atoi(v);
            if (o->devices < 1 || o->devices > 4) {
                std::fprintf(stderr, "--devices: 1 to 4\n");
                return false;
            }
        } else if (a == "--device-input") {
            if (!(v = value())) return false;
            o->deviceInput = v;
            if (o->deviceInput != "silence" && o->deviceInput != "tone" && o->deviceInput != "ramp") return false;
        } else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return false;
        }
    }
    return true;
}

std::string fromEnvironment(const char* name, const char* fallback)
{
    if (const char* p = std::getenv(name); p && *p) return p;
    return fallback;
}

simdev::InputSource deviceInput(const std::string& name)
{
    if (name == "silence") return simdev::InputSource::silence();
    if (name == "tone") return simdev::InputSource::tone(1000.0, 1 << 21);
    return simdev::InputSource::ramp();
}

// Appends the host's recorded inputs to a WAV file, 24 bits.
class Recorder {
public:
    bool open(const std::string& path, int rate, int channels)
    {
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = channels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
        m_file = sf_open(path.c_str(), SFM_WRITE, &info);
        if (!m_file) std::fprintf(stderr, "--record: %s\n", sf_strerror(nullptr));
        return m_file != nullptr;
    }
    void append(const std::vector<std::vector<int32_t>>& inputs)
    {
        if (!m_file || inputs.empty()) return;
        size_t frames = inputs[0].size();
        for (const auto& input : inputs) frames = std::min(frames, input.size());
        std::vector<int32_t> interleaved(frames * inputs.size());
        for (size_t f = 0; f < frames; ++f) {
            for (size_t c = 0; c < inputs.size(); ++c) interleaved[f * inputs.size() + c] = inputs[c][f];
        }
        sf_writef_int(m_file, interleaved.data(), sf_count_t(frames));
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

    kolvivu::SimHost machine(fromEnvironment("KOLVIVU_DRIVER", KOLVIVU_DRIVER_PATH));
    // Nothing reads what the devices play: keeping it would grow without end.
    machine.device().setRecordOutput(false);
    machine.device().setInputSource(deviceInput(options.deviceInput));
    sim::setClockMode(options.fast ? sim::ClockMode::Stepped : sim::ClockMode::RealTime);
    if (!machine.plug()) {
        std::fprintf(stderr, "the control driver did not start on the device\n%s", sim::debugOutput().c_str());
        return 1;
    }
    for (int d = 1; d < options.devices; ++d) {
        if (!machine.plugExtra()) {
            std::fprintf(stderr, "device %d did not start\n", d + 1);
            return 1;
        }
        machine.extraDevice(size_t(d - 1)).setRecordOutput(false);
        machine.extraDevice(size_t(d - 1)).setInputSource(deviceInput(options.deviceInput));
    }

    // The installer: the DLL at its Windows path, the entries, and a
    // stand-in for the panel program in its folder.
    const std::string panelProgram = std::string(kolvivu::kPanelFolder) + "\\kolvivuPan.exe";
    if (!sim::registerModule(kolvivu::kAsioDllPath, fromEnvironment("KOLVIVU_ASIO_DRIVER", KOLVIVU_ASIO_DRIVER_PATH)) ||
        !sim::registerProgram(panelProgram,
                              [](const std::u16string&) -> DWORD {
                                  std::printf("      panel started (stand-in)\n");
                                  return 0;
                              }) ||
        !kolvivu::writeAsioInstallerEntries()) {
        std::fprintf(stderr, "cannot install the ASIO driver on the machine\n");
        return 1;
    }

    sim::Process* daw = sim::createProcess("kolvivu-asio-host");
    int exitCode = 0;
    {
        sim::ScopedProcess inside(daw);
        auto host = std::make_unique<kolvivu::AsioHost>(options.host);
        Recorder recorder;
        bool ready = host->open() && host->start();
        if (ready && !options.record.empty()) {
            ready = recorder.open(options.record, int(host->stats().sampleRate), int(options.host.inputs.size()));
        }
        if (ready) {
            const auto s = host->stats();
            std::printf("KolvIvu ASIO host on the simulated machine (%s clock): %.0f Hz, %d frames, "
                        "latency in %d out %d frames; Ctrl-C ends\n",
                        options.fast ? "stepped" : "real-time", s.sampleRate, s.bufferFrames, s.inputLatency,
                        s.outputLatency);
        }
        auto last = host->stats();
        for (int second = 1; ready && !g_stop && host->ok(); ++second) {
            if (options.fast) {
                sim::advanceMs(1000);
            } else {
                for (int i = 0; i < 10 && !g_stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            const auto now = host->stats();
            std::printf("%3ds  %6.0f Hz  %4d frames  switches %6llu  position %10llu  missed %llu  resets %u\n",
                        second, now.sampleRate, now.bufferFrames,
                        (unsigned long long)(now.switches - last.switches), (unsigned long long)now.position,
                        (unsigned long long)now.missed, now.resets);
            std::fflush(stdout);
            last = now;
            // Without --record the host's recordings are dropped in place,
            // so their memory is used again instead of taken anew each second.
            if (options.record.empty()) {
                host->clearRecordings();
            } else {
                recorder.append(host->takeRecordings());
            }
            if (second >= options.seconds) break;
        }
        if (ready && host->ok()) host->stop();
        host->close();
        recorder.append(host->takeRecordings());
        if (!host->ok()) {
            std::fprintf(stderr, "wrong answer: %s\n", host->error().c_str());
            exitCode = 1;
        }
        host.reset();
    }
    sim::terminateProcess(daw);
    machine.unplug();
    sim::setClockMode(sim::ClockMode::Stepped);
    sim::settle();
    if (exitCode == 0) std::printf("stopped\n");
    return exitCode;
}
