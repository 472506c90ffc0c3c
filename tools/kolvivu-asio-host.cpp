/*++
Module: kolvivu-asio-host.cpp
    Command-line test host of the ASIO driver: boots the simulated machine
    with the control driver on the simulated audio interface (as kolvivu-sim
    does), writes the installer's entries and runs, in a simulated process of
    its own, a host as an audio workstation would (AsioHost). Prints the
    switches, the sample position and the missed notifications once a
    second; exits 1 at the first wrong answer of the driver, 2 when the
    driver refuses what the options ask for (a rate, a buffer size, a
    channel it does not have), as for a bad option. The --play and --record
    files are looked at before the machine boots: one that cannot be read
    ends the run with 2, one that cannot be written with 1, as does a
    write that fails later.

    kolvivu-asio-host [--seconds N] [--fast] [--rate HZ] [--buffer FRAMES]
                      [--play ramp|tone|silence|FILE.wav] [--outputs LIST]
                      [--inputs LIST] [--record FILE.wav] [--no-time-info]
                      [--reset reload|recreate] [--devices N]
                      [--device-input silence|tone|ramp]
--*/
#include <AudioDevice.h>
#include <AudioFiles.h>
#include <sim/machine.h>
#include <sim/process.h>
#include <sim/registry.h>
#include <windows.h>
#include <sim/user.h>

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
#include "NumberOption.h"
#include "SimHost.h"
#include "WavWriter.h"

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

// Channel numbers 0 to 63, each once, separated by commas; "none".
bool parseList(const char* text, std::vector<int32_t>* list)
{
    list->clear();
    if (std::strcmp(text, "none") == 0) return true;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        const std::optional<int32_t> channel = kolvivu::parseNumber<int32_t>(item, 0, 63);
        if (!channel || std::find(list->begin(), list->end(), *channel) != list->end()) return false;
        list->push_back(*channel);
    }
    return !list->empty() && text[std::strlen(text) - 1] != ',';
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
            if (!(v = value()) || !kolvivu::secondsOption(v, &o->seconds)) return false;
        } else if (a == "--rate") {
            // Any rate may be asked for; the driver says which it runs at.
            if (!(v = value()) || !kolvivu::numberOption("--rate", v, std::numeric_limits<double>::min(), 1e7,
                                                         "a sample rate in Hz above 0", &o->host.sampleRate)) {
                return false;
            }
        } else if (a == "--buffer") {
            if (!(v = value()) ||
                !kolvivu::numberOption("--buffer", v, 1, std::numeric_limits<int32_t>::max(),
                                       "a number of frames from 1 to 2147483647", &o->host.bufferFrames)) {
                return false;
            }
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
                return kolvivu::badOption(a.c_str(), v,
                                          "\"none\" or channel numbers 0 to 63, each once, separated by commas");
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
                return kolvivu::badOption("--reset", v, "reload or recreate");
            }
        } else if (a == "--devices") {
            if (!(v = value()) || !kolvivu::numberOption("--devices", v, 1, 4, "1, 2, 3 or 4", &o->devices)) {
                return false;
            }
        } else if (a == "--device-input") {
            if (!(v = value())) return false;
            o->deviceInput = v;
            if (o->deviceInput != "silence" && o->deviceInput != "tone" && o->deviceInput != "ramp") {
                return kolvivu::badOption("--device-input", v, "silence, tone or ramp");
            }
        } else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return false;
        }
    }
    if (o->host.inputs.empty() && o->host.outputs.empty()) {
        std::fprintf(stderr, "--inputs none --outputs none: no channel to stream\n");
        return false;
    }
    if (!o->record.empty() && o->host.inputs.empty()) {
        std::fprintf(stderr, "--record: no inputs to record (--inputs none)\n");
        return false;
    }
    return true;
}

// The --play and --record files, looked at before the machine boots: 0 when
// both can be used, else the exit code (said why).
int checkFiles(const Options& o)
{
    std::string error;
    if (o.host.signal == kolvivu::AsioHostOptions::Signal::Wav) {
        SF_INFO info{};
        SNDFILE* file = simdev::openAudioForReading(o.host.wavPath, &info, &error);
        if (file == nullptr) {
            std::fprintf(stderr, "--play: %s\n", error.c_str());
            return 2;
        }
        sf_close(file);
    }
    if (!o.record.empty() && !simdev::checkOutputFile(o.record, &error)) {
        std::fprintf(stderr, "--record: %s\n", error.c_str());
        return 1;
    }
    return 0;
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

// --record: the host's inputs into a WAV file, 24 bits, a second at a time
// (the host keeps its inputs' words only for --record, until each append).
class Recorder {
public:
    bool open(const std::string& path, int rate, int channels) { return m_file.open("--record", path, rate, channels); }
    // False (said) once a write failed.
    bool append(const std::vector<std::vector<int32_t>>& inputs)
    {
        if (!m_file.isOpen() || inputs.empty()) return m_file.ok();
        size_t frames = inputs[0].size();
        for (const auto& input : inputs) frames = std::min(frames, input.size());
        std::vector<int32_t> interleaved(frames * inputs.size());
        for (size_t f = 0; f < frames; ++f) {
            for (size_t c = 0; c < inputs.size(); ++c) interleaved[f * inputs.size() + c] = inputs[c][f];
        }
        return m_file.write(interleaved.data(), frames);
    }
    bool close() { return m_file.close(); }

private:
    kolvivu::WavWriter m_file;
};

// The machine's devices plugged in, each with the --device-input signal:
// 0, else the exit code (said why).
int plugDevices(kolvivu::SimHost& machine, const Options& options)
{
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
        machine.extraDevice(size_t(d - 1)).setInputSource(deviceInput(options.deviceInput));
    }
    return 0;
}

// The installer: the DLL at its Windows path, the entries, and a stand-in
// for the panel program in its folder. False (said) when that fails.
bool installAsioDriver()
{
    const std::string panelProgram = std::string(kolvivu::kPanelFolder) + "\\kolvivuPan.exe";
    if (!sim::registerModule(kolvivu::kAsioDllPath, fromEnvironment("KOLVIVU_ASIO_DRIVER", KOLVIVU_ASIO_DRIVER_PATH)) ||
        !sim::registerProgram(panelProgram,
                              [](const std::u16string&) -> DWORD {
                                  std::printf("      panel started (stand-in)\n");
                                  return 0;
                              }) ||
        !kolvivu::writeAsioInstallerEntries()) {
        std::fprintf(stderr, "cannot install the ASIO driver on the machine\n");
        return false;
    }
    return true;
}

// Waits out one second of the run: on the stepped clock at once, on the
// real-time clock with Ctrl-C looked at meanwhile.
void waitOneSecond(const Options& options)
{
    if (options.fast) {
        sim::advanceMs(1000);
    } else {
        for (int i = 0; i < 10 && !g_stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The second's status line: the rate and buffer size the host runs at, the
// switches since the last line, the sample position, the missed
// notifications and the resets.
void printStatusLine(int second, const kolvivu::AsioHostStats& now, const kolvivu::AsioHostStats& last)
{
    std::printf("%3ds  %6.0f Hz  %4d frames  switches %6llu  position %10llu  missed %llu  resets %u\n", second,
                now.sampleRate, now.bufferFrames, (unsigned long long)(now.switches - last.switches),
                (unsigned long long)now.position, (unsigned long long)now.missed, now.resets);
}

// The host's run in the current process: open and start, a status line a
// second until Ctrl-C, --seconds, a wrong answer or a failed write, then
// stop, close and the verdict. The run's exit code.
int runHost(const Options& options)
{
    int exitCode = 0;
    auto host = std::make_unique<kolvivu::AsioHost>(options.host);
    Recorder recorder;
    bool ready = host->open() && host->start();
    if (ready && !options.record.empty() &&
        !recorder.open(options.record, int(host->stats().sampleRate), int(options.host.inputs.size()))) {
        ready = false;
        exitCode = 1;
    }
    if (ready) {
        const auto s = host->stats();
        std::printf(
            "KolvIvu ASIO host on the simulated machine (%s clock): %.0f Hz, %d frames, "
            "latency in %d out %d frames; Ctrl-C ends\n",
            options.fast ? "stepped" : "real-time", s.sampleRate, s.bufferFrames, s.inputLatency, s.outputLatency);
    }
    auto last = host->stats();
    for (int second = 1; ready && !g_stop && host->ok(); ++second) {
        waitOneSecond(options);
        const auto now = host->stats();
        printStatusLine(second, now, last);
        std::fflush(stdout);
        last = now;
        if (!recorder.append(host->takeRecordings())) {
            exitCode = 1;  // the file stopped taking the recording: the run ends
            break;
        }
        if (second >= options.seconds) break;
    }
    if (ready && host->ok()) host->stop();
    host->close();
    if (!recorder.append(host->takeRecordings()) || !recorder.close()) exitCode = 1;
    if (host->refused()) {
        std::fprintf(stderr, "refused: %s\n", host->error().c_str());
        exitCode = 2;
    } else if (!host->ok()) {
        std::fprintf(stderr, "wrong answer: %s\n", host->error().c_str());
        exitCode = 1;
    }
    host.reset();  // the driver released inside the host's process
    return exitCode;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, &options)) {
        usage();
        return 2;
    }
    if (const int bad = checkFiles(options)) return bad;
    options.host.recordInputs = !options.record.empty();
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    kolvivu::SimHost machine(fromEnvironment("KOLVIVU_DRIVER", KOLVIVU_DRIVER_PATH));
    if (const int failed = plugDevices(machine, options)) return failed;
    if (!installAsioDriver()) return 1;

    sim::Process* daw = sim::createProcess("kolvivu-asio-host");
    int exitCode = 0;
    {
        sim::ScopedProcess inside(daw);
        exitCode = runHost(options);
    }
    sim::terminateProcess(daw);
    machine.unplug();
    sim::setClockMode(sim::ClockMode::Stepped);
    sim::settle();
    if (exitCode == 0) std::printf("stopped\n");
    return exitCode;
}
