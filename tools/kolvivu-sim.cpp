/*++
Module: kolvivu-sim.cpp
    Command-line front end of the simulated machine: boots it with the
    simulated audio interface, loads the control driver on it and shows the
    stream state once a second until Ctrl-C or the time given.

    kolvivu-sim [--seconds N] [--fast] [--rate HZ] [--buffer FRAMES]
                [--input silence|tone|ramp|PATH] [--record FILE.wav]
                [--sleep-at SECOND]
                [--play FILE.wav] [--speaker N] [--capture FILE.wav] [--mic N] [--16bit]
                [--panel [--screenshots DIR] [--asio-host] [-- PANEL ARGUMENTS]]

    --sleep-at puts the machine to sleep (S3) after that second of
    streaming and wakes it (S0) one second later; the streams resume.

    Every file the run reads or writes is looked at before the machine
    boots: a file that cannot be read ends the run with 2, one that cannot
    be written with 1, as does a write that fails later. A --play file must
    be at the device's rate (the audio engine does not resample).

    The WaveRT audio driver runs on the control driver's child device and
    the simulated audio engine, in its own process, plays and records
    through its endpoints: --play plays a WAV file into speaker N (1 to 3,
    default 1; event mode on speakers 1 and 2, timer mode on speaker 3),
    --capture records microphone N (default 1) into a WAV file, --16bit
    opens the streams at 16 bits instead of the 24-in-32-bit format the
    driver offers. With neither --play nor --capture a tone plays into
    speaker 1.

    The driver's settings persist between runs in a registry file under the
    user's data directory. Talks to the driver only as a user-mode program
    does: through the control interface.

    --panel runs the control panel on the machine as kolvivuPan does (real
    time only), with the panel's own command line after "--". The panel then
    owns the status-block mapping (the driver gives it to one handle only),
    so the status line shows no peaks. --screenshots DIR (with --seconds)
    shows the panel's window at the end and writes every window's picture
    to DIR. --asio-host runs the ASIO test host beside the panel, streaming
    a ramp, so the panel's pipe messages have a server.
--*/
#include <AudioDevice.h>
#include <AudioFiles.h>
#include <AudioEngine.h>
#include <sim/machine.h>
#include <sim/pnp.h>
#include <sim/registry.h>
#include <sim/usb.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
#include "NumberOption.h"
#include "SettingsRecord.h"
#include "SimHost.h"
#include "WavWriter.h"

#include <windows.h>
#include <setupapi.h>

#include <sim/process.h>
#include <sim/user.h>

#include <cctype>
#include <memory>
#include <set>
#include <vector>

#include "AsioHost.h"
#include "KolvIvuApplication.h"
#include "PanelHost.h"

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
    int sleepAt = 0;   // second after which the machine sleeps for one second
    std::string play;  // WAV file played into a speaker endpoint
    int speaker = 1;
    std::string capture;  // WAV file recorded from a microphone endpoint
    int mic = 1;
    bool sixteenBit = false;
    bool panel = false;
    std::string screenshots;
    bool asioHost = false;
    std::vector<std::string> panelArguments;
};

void usage()
{
    std::fprintf(stderr,
                 "usage: kolvivu-sim [--seconds N] [--fast] [--rate HZ] [--buffer FRAMES]\n"
                 "                   [--input silence|tone|ramp|FILE] [--record FILE.wav]\n"
                 "                   [--sleep-at SECOND]\n"
                 "                   [--play FILE.wav] [--speaker N] [--capture FILE.wav] [--mic N] [--16bit]\n"
                 "                   [--panel [--screenshots DIR] [--asio-host] [-- PANEL ARGUMENTS]]\n");
}

bool parse(int argc, char** argv, Options* o)
{
    bool audioOptions = false;  // options of the audio engine's streams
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
        audioOptions |= a == "--play" || a == "--capture" || a == "--speaker" || a == "--mic" || a == "--16bit" ||
                        a == "--sleep-at";
        if (a == "--fast") {
            o->fast = true;
        } else if (a == "--seconds") {
            double seconds = 0;
            if (!(v = value("--seconds")) || !kolvivu::secondsOption(v, &seconds)) return false;
            o->seconds = seconds;
        } else if (a == "--rate") {
            if (!(v = value("--rate"))) return false;
            const auto rate = kolvivu::parseNumber<uint32_t>(v, 0, UINT32_MAX);
            if (!rate || !isTableSampleRate(*rate)) {
                return kolvivu::badOption("--rate", v, "one of 44100 48000 88200 96000 176400 192000");
            }
            o->rate = *rate;
        } else if (a == "--buffer") {
            if (!(v = value("--buffer")) ||
                !kolvivu::numberOption("--buffer", v, BUFFER_FRAMES_MIN, BUFFER_FRAMES_MAX,
                                       "a number of frames from " + std::to_string(BUFFER_FRAMES_MIN) + " to " +
                                           std::to_string(BUFFER_FRAMES_MAX),
                                       &o->buffer)) {
                return false;
            }
        } else if (a == "--input") {
            if (!(v = value("--input"))) return false;
            o->input = v;
        } else if (a == "--sleep-at") {
            if (!(v = value("--sleep-at")) ||
                !kolvivu::numberOption("--sleep-at", v, 1, 1000000, "a second from 1 to 1000000", &o->sleepAt)) {
                return false;
            }
        } else if (a == "--play") {
            if (!(v = value("--play"))) return false;
            o->play = v;
        } else if (a == "--capture") {
            if (!(v = value("--capture"))) return false;
            o->capture = v;
        } else if (a == "--speaker" || a == "--mic") {
            if (!(v = value(a.c_str())) ||
                !kolvivu::numberOption(a.c_str(), v, 1, 3, "1, 2 or 3", a == "--speaker" ? &o->speaker : &o->mic)) {
                return false;
            }
        } else if (a == "--16bit") {
            o->sixteenBit = true;
        } else if (a == "--record") {
            if (!(v = value("--record"))) return false;
            o->record = v;
        } else if (a == "--panel") {
            o->panel = true;
        } else if (a == "--screenshots") {
            if (!(v = value("--screenshots"))) return false;
            o->screenshots = v;
        } else if (a == "--asio-host") {
            o->asioHost = true;
        } else if (a == "--") {
            o->panelArguments.assign(argv + i + 1, argv + argc);
            break;
        } else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return false;
        }
    }
    const bool panelOnly = !o->screenshots.empty() || o->asioHost || !o->panelArguments.empty();
    if (panelOnly && !o->panel) {
        std::fprintf(stderr, "--screenshots, --asio-host and -- need --panel\n");
        return false;
    }
    if (o->panel && o->fast) {
        std::fprintf(stderr, "--panel runs on the real-time clock: no --fast\n");
        return false;
    }
    if (!o->screenshots.empty() && !o->seconds) {
        std::fprintf(stderr, "--screenshots needs --seconds\n");
        return false;
    }
    if (o->panel && audioOptions) {
        std::fprintf(stderr, "--play, --capture, --speaker, --mic, --16bit and --sleep-at do not run with --panel\n");
        return false;
    }
    return true;
}

std::string dataDirectory() { return kolvivu::defaultDataDirectory(); }

std::string driverPath()
{
    if (const char* p = std::getenv("KOLVIVU_DRIVER"); p && *p) return p;
    return KOLVIVU_DRIVER_PATH;
}

std::string audioDriverPath()
{
    if (const char* p = std::getenv("KOLVIVU_WAVERT"); p && *p) return p;
    return KOLVIVU_WAVERT_PATH;
}

// The audio engine's streams on the WaveRT driver's endpoints.
class AudioStreams {
public:
    // Lists the endpoints and opens what the options ask for: 0 when every
    // stream runs, else the run's exit code (said why): 2 for a --play file
    // the stream cannot take, 1 otherwise.
    int open(const Options& o, uint32_t rate)
    {
        m_engine = std::make_unique<sim::audio::Engine>();
        const std::vector<sim::audio::Endpoint> endpoints = m_engine->endpoints();
        std::printf("audio endpoints (%zu):\n", endpoints.size());
        for (const sim::audio::Endpoint& e : endpoints) {
            const bool speaker = e.connectorCategory == KSNODETYPE_SPEAKER;
            std::printf("  %-13s %-9s pin %u  topology %-17s connector %s\n", nameOf(e).c_str(),
                        e.capture ? "recording" : "playback", e.pin, nameOf(e.topologyPath).c_str(),
                        speaker ? "speaker" : "line");
        }
        if (!o.play.empty() || o.capture.empty()) {
            sim::audio::StreamConfig config = base(o, rate);
            config.mode = o.speaker == 3 ? sim::audio::Mode::Timer : sim::audio::Mode::Event;
            if (o.play.empty()) {
                config.toneHz = 440.0;
            } else {
                config.wavSource = o.play;
            }
            if (const int failed = start("WaveSpeaker" + std::to_string(o.speaker), config)) return failed;
        }
        if (!o.capture.empty()) {
            sim::audio::StreamConfig config = base(o, rate);
            config.mode = sim::audio::Mode::Timer;
            config.wavSink = o.capture;
            if (const int failed = start("WaveMic" + std::to_string(o.mic), config)) return failed;
        }
        return 0;
    }
    // False (said once) when a capture file could not take every frame.
    bool sinksOk()
    {
        for (const auto& [name, stream] : m_streams) {
            const std::string error = stream->sinkError();
            if (error.empty()) continue;
            if (!m_sinkFailed) std::fprintf(stderr, "--capture: %s\n", error.c_str());
            m_sinkFailed = true;
        }
        return !m_sinkFailed;
    }
    // One line per stream: state, position (frames moved), glitches.
    void print()
    {
        for (const auto& [name, stream] : m_streams) {
            const sim::audio::StreamCounters c = stream->counters();
            std::printf("      %-12s %-7s %6u Hz %2u-bit  position %9llu frames  glitches %llu\n", name.c_str(),
                        stream->removed()   ? "removed"
                        : stream->running() ? "running"
                                            : "paused",
                        (unsigned)stream->format().WaveFormatEx.nSamplesPerSec,
                        (unsigned)stream->format().WaveFormatEx.wBitsPerSample, (unsigned long long)c.framesWritten,
                        (unsigned long long)c.glitches);
        }
    }
    // Closes the streams (a capture file is finished then) and the engine;
    // false when a capture file could not take every frame.
    bool close()
    {
        for (auto& [name, stream] : m_streams) stream->finish();
        const bool ok = sinksOk();
        m_streams.clear();
        m_engine.reset();
        return ok;
    }

private:
    static std::string nameOf(const sim::audio::Endpoint& e) { return nameOf(e.wavePath); }
    static std::string nameOf(const std::string& path)
    {
        const size_t at = path.rfind('\\');
        return at == std::string::npos ? path : path.substr(at + 1);
    }
    static sim::audio::StreamConfig base(const Options& o, uint32_t rate)
    {
        sim::audio::StreamConfig config;
        if (o.sixteenBit) {
            KSDATAFORMAT_WAVEFORMATEX f{};
            f.DataFormat.FormatSize = sizeof f;
            f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
            f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
            f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
            f.WaveFormatEx = {WAVE_FORMAT_PCM, 2, rate, rate * 4, 4, 16, 0};
            config.format = f;
        }
        return config;
    }
    // 0 when the stream runs, else the run's exit code (said why).
    int start(const std::string& name, const sim::audio::StreamConfig& config)
    {
        using Kind = sim::audio::OpenError::Kind;
        sim::audio::OpenError error{Kind::Stream, "no such endpoint"};
        for (const sim::audio::Endpoint& e : m_engine->endpoints()) {
            if (nameOf(e) != name) continue;
            auto stream = m_engine->play(e, config, &error);
            if (!stream) break;
            m_streams.emplace_back(name, std::move(stream));
            return 0;
        }
        const char* what = error.kind == Kind::Source ? "--play"
                           : error.kind == Kind::Sink ? "--capture"
                                                      : name.c_str();
        std::fprintf(stderr, "%s: %s\n", what, error.text.c_str());
        return error.kind == Kind::Source ? 2 : 1;
    }

    std::unique_ptr<sim::audio::Engine> m_engine;
    std::vector<std::pair<std::string, std::unique_ptr<sim::audio::Stream>>> m_streams;
    bool m_sinkFailed = false;
};

std::string findInterface()
{
    HDEVINFO set =
        SetupDiGetClassDevsA(&GUID_DEVINTERFACE_CONTROL, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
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

// The device's input as --input chose it (a file read whole). False (said)
// for an input file that cannot be read.
bool makeInput(const Options& options, simdev::InputSource* source)
{
    if (options.input == "silence") {
        *source = simdev::InputSource::silence();
    } else if (options.input == "tone") {
        *source = simdev::InputSource::tone(1000.0, 1 << 21);
    } else if (options.input == "ramp") {
        *source = simdev::InputSource::ramp();
    } else {
        std::string error;
        *source = simdev::InputSource::file(options.input, &error);
        if (!error.empty()) {
            std::fprintf(stderr, "--input: %s\n", error.c_str());
            return false;
        }
    }
    return true;
}

// Every other file the run will read or write, looked at before the machine
// boots: 0 when each can be, else the exit code (said why): 2 for a file
// that cannot be read, 1 for one that cannot be written.
int checkFiles(const Options& options)
{
    std::string error;
    if (!options.play.empty() && !(error = sim::audio::checkWavSource(options.play)).empty()) {
        std::fprintf(stderr, "--play: %s\n", error.c_str());
        return 2;
    }
    for (const auto& [option, path] : {std::pair{"--record", &options.record}, {"--capture", &options.capture}}) {
        if (!path->empty() && !simdev::checkOutputFile(*path, &error)) {
            std::fprintf(stderr, "%s: %s\n", option, error.c_str());
            return 1;
        }
    }
    if (!options.screenshots.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(options.screenshots, ec);
        if (ec || ::access(options.screenshots.c_str(), W_OK) != 0) {
            std::fprintf(stderr, "--screenshots: %s: %s\n", options.screenshots.c_str(),
                         (ec ? ec : std::error_code(errno, std::generic_category())).message().c_str());
            return 1;
        }
    }
    return 0;
}

// The control interface, opened and identified; INVALID_HANDLE_VALUE (and
// the reason on standard error) when that fails.
HANDLE openInterface()
{
    const std::string path = findInterface();
    HANDLE h = path.empty()
                   ? INVALID_HANDLE_VALUE
                   : CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open the control interface\n");
        return INVALID_HANDLE_VALUE;
    }
    ControlMessage id = message(CONTROL_GROUP_DEVICE, DEVICE_IDENTIFY);
    id.flag = IDENTIFY_REQUEST_0;
    id.identify1 = IDENTIFY_REQUEST_1;
    if (!send(h, &id) || id.flag != IDENTIFY_ANSWER_0 || id.identify1 != IDENTIFY_ANSWER_1) {
        std::fprintf(stderr, "the control interface did not identify itself\n");
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

// --rate and --buffer, through the control interface.
void applyStartSettings(HANDLE h, const Options& options)
{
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
}

// --record: the device's four outputs into a WAV file. The device keeps
// what it plays only for --record, and each append (once a second) takes it
// away, so no more than the last second is ever held.
class Recorder {
public:
    bool open(const std::string& path, uint32_t rate) { return m_file.open("--record", path, int(rate), 4); }
    // False (said) once a write failed.
    bool append(simdev::AudioDevice& device)
    {
        if (!m_file.isOpen()) return m_file.ok();
        std::vector<int32_t> samples = device.outputSamples();
        device.clearRecords();
        for (int32_t& s : samples) s = int32_t(uint32_t(s) << 8);  // 24-bit into the top of the word
        return m_file.write(samples.data(), samples.size() / 4);
    }
    bool close() { return m_file.close(); }

private:
    kolvivu::WavWriter m_file;
};

// ---------------------------------------------------------------------------
// --panel: the control panel on the machine, as kolvivuPan runs it.
// ---------------------------------------------------------------------------

std::atomic<bool> g_writeFailed{false};  // a picture or the recording could not be written

// Every window on the screen, as a PNG file named after its title.
void writeScreenshots(const std::string& folder)
{
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    auto& desktop = juce::Desktop::getInstance();
    std::set<std::string> used;
    for (int i = 0; i < desktop.getNumComponents(); ++i) {
        juce::Component* window = desktop.getComponent(i);
        if (window == nullptr || !window->isShowing() || window->getWidth() <= 0 || window->getHeight() <= 0) continue;
        std::string name = window->getName().toStdString();
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
        }
        if (name.empty()) name = "window";
        std::string file = name;
        for (int n = 2; !used.insert(file).second; ++n) file = name + "-" + std::to_string(n);
        const juce::File out(juce::String(folder + "/" + file + ".png"));
        out.deleteFile();
        juce::FileOutputStream stream(out);
        juce::PNGImageFormat png;
        const juce::Image picture = window->createComponentSnapshot(window->getLocalBounds());
        if (!stream.openedOk() || !png.writeImageToStream(picture, stream)) {
            std::fprintf(stderr, "--screenshots: cannot write %s\n", out.getFullPathName().toRawUTF8());
            g_writeFailed = true;
        } else {
            std::printf("      picture %s\n", out.getFullPathName().toRawUTF8());
        }
    }
    std::fflush(stdout);
}

// What runs beside the panel: the status line, the ASIO test host, the end
// after --seconds.
class BesideThePanel {
public:
    explicit BesideThePanel(const Options& options) : m_options(options) {}

    void start(kolvivu::panel::PanelMachine& machine)
    {
        m_machine = &machine;
        m_tool = sim::createProcess("kolvivu-sim");
        {
            sim::ScopedProcess inside(m_tool);
            m_handle = openInterface();
            if (m_handle != INVALID_HANDLE_VALUE) applyStartSettings(m_handle, m_options);
        }
        if (m_options.asioHost) startAsioHost();
        if (!m_options.record.empty() &&
            !m_recorder.open(m_options.record, machine.host().device().state().sampleRate)) {
            g_writeFailed = true;
            m_options.record.clear();
        }
        std::printf("KolvIvu control panel on the simulated machine (real-time clock); quit it from its menu%s\n",
                    m_options.seconds ? " or wait" : "");
        std::fflush(stdout);
        m_thread = std::thread([this] { statusLines(); });
        if (m_options.seconds) {
            const int ms = int(*m_options.seconds * 1000.0);
            const std::string folder = m_options.screenshots;
            juce::Timer::callAfterDelay(ms, [folder] {
                auto* app = juce::JUCEApplicationBase::getInstance();
                if (folder.empty()) {
                    if (app != nullptr) app->systemRequestedQuit();
                    return;
                }
                // The panel lives in the notification area: show its window
                // as a second start does, then take the pictures.
                if (app != nullptr) app->anotherInstanceStarted("");
                juce::Timer::callAfterDelay(700, [folder] {
                    writeScreenshots(folder);
                    if (auto* a = juce::JUCEApplicationBase::getInstance()) a->systemRequestedQuit();
                });
            });
        }
    }

    void stop()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_asio) {
            m_asio->stop();
            m_asio->close();
            if (!m_asio->ok()) std::fprintf(stderr, "ASIO test host: %s\n", m_asio->error().c_str());
            m_asio.reset();
            sim::terminateProcess(m_daw);
        }
        if (m_tool != nullptr) {
            {
                sim::ScopedProcess inside(m_tool);
                if (m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
            }
            sim::terminateProcess(m_tool);
        }
        if (!m_recorder.append(m_machine->host().device()) || !m_recorder.close()) g_writeFailed = true;
        std::printf("stopped\n");
        std::fflush(stdout);
    }

private:
    void startAsioHost()
    {
        if (!sim::registerModule(kolvivu::kAsioDllPath, asioDriverPath()) || !kolvivu::writeAsioInstallerEntries()) {
            std::fprintf(stderr, "cannot install the ASIO driver on the machine\n");
            return;
        }
        m_daw = sim::createProcess("kolvivu-asio-host");
        sim::ScopedProcess inside(m_daw);
        m_asio = std::make_unique<kolvivu::AsioHost>(kolvivu::AsioHostOptions{});
        if (!m_asio->open() || !m_asio->start()) std::fprintf(stderr, "ASIO test host: %s\n", m_asio->error().c_str());
    }

    // Once a second, without the status block (the panel holds it): the
    // device's own clock and counters, the buffer size from the driver.
    void statusLines()
    {
        simdev::AudioDevice& device = m_machine->host().device();
        auto last = device.counters();
        for (int second = 1; !m_stop; ++second) {
            for (int i = 0; i < 10 && !m_stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (m_stop) break;
            uint32_t frames = 0;
            {
                sim::ScopedProcess inside(m_tool);
                ControlMessage get = message(CONTROL_GROUP_PANEL, PANEL_GET_BUFFER_FRAMES);
                if (m_handle != INVALID_HANDLE_VALUE && send(m_handle, &get)) frames = get.bufferFrames;
            }
            const auto now = device.counters();
            std::printf(
                "%3ds  %6u Hz  %4u frames  played %7llu  captured %7llu  in flight %2zu  feedback %9.2f Hz", second,
                device.state().sampleRate, frames, (unsigned long long)(now.framesPlayed - last.framesPlayed),
                (unsigned long long)(now.captureSent - last.captureSent),
                sim::usb::pendingTransfers(m_machine->host().pdo()), double(now.lastFeedback) * 8000.0 / 65536.0);
            if (m_asio) {
                const auto a = m_asio->stats();
                std::printf("  ASIO %.0f Hz %d frames resets %u", a.sampleRate, a.bufferFrames, a.resets);
            }
            std::printf("\n");
            std::fflush(stdout);
            last = now;
            if (!m_recorder.append(device)) g_writeFailed = true;
        }
    }

    static std::string asioDriverPath()
    {
        if (const char* p = std::getenv("KOLVIVU_ASIO_DRIVER"); p && *p) return p;
        return KOLVIVU_ASIO_DRIVER_PATH;
    }

    Options m_options;
    kolvivu::panel::PanelMachine* m_machine = nullptr;
    sim::Process* m_tool = nullptr;
    HANDLE m_handle = INVALID_HANDLE_VALUE;
    sim::Process* m_daw = nullptr;
    std::unique_ptr<kolvivu::AsioHost> m_asio;
    Recorder m_recorder;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

int runWithPanel(const Options& options)
{
    kolvivu::panel::PanelHostOptions host;
    host.dataDirectory = dataDirectory();
    host.driverPath = driverPath();
    simdev::InputSource input = simdev::InputSource::silence();
    if (!makeInput(options, &input)) return 2;
    host.configure = [&](kolvivu::SimHost& machine) {
        machine.device().setInputSource(input);
        machine.device().setRecordOutput(!options.record.empty());
    };
    BesideThePanel beside(options);
    host.started = [&](kolvivu::panel::PanelMachine& machine) { beside.start(machine); };
    host.stopping = [&](kolvivu::panel::PanelMachine&) { beside.stop(); };

    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return new KolvIvuApplication(); };
    std::vector<std::string> arguments{"kolvivuPan"};
    arguments.insert(arguments.end(), options.panelArguments.begin(), options.panelArguments.end());
    std::vector<const char*> argv;
    for (const auto& a : arguments) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const int result = kolvivu::panel::runPanelProgram(host, int(arguments.size()), argv.data());
    return result == 0 && g_writeFailed ? 1 : result;
}

// The driver's settings kept in a registry file under the data directory
// (said when they cannot be; the run goes on without).
void keepSettings()
{
    const std::string dir = dataDirectory();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!sim::registry::setBackingFile(dir + "/registry")) {
        std::fprintf(stderr, "cannot keep settings in %s/registry\n", dir.c_str());
    }
}

// The machine before the device is plugged in: the audio driver for the
// control driver's child device, the device's input and recording, the
// clock.
void prepareMachine(kolvivu::SimHost& host, const Options& options, const simdev::InputSource& input)
{
    // The audio driver on the control driver's child device.
    sim::pnp::installDriver("ZEL\\KOLVIVU_01", audioDriverPath());
    host.device().setInputSource(input);
    host.device().setRecordOutput(!options.record.empty());
    sim::setClockMode(options.fast ? sim::ClockMode::Stepped : sim::ClockMode::RealTime);
}

// Waits out one second of the run: on the stepped clock at once, on the
// real-time clock with Ctrl-C looked at meanwhile.
void waitOneSecond(const Options& options)
{
    if (options.fast) {
        sim::advanceMs(1000);
    } else {
        // Four looks a second at Ctrl-C: each wake-up costs the real-time
        // run its share of a core.
        for (int i = 0; i < 4 && !g_stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

// The second's status line: the device's rate and buffer, what moved since
// the last line, the transfers in flight, the feedback and the peaks.
void printStatusLine(int second, const StatusBlock& status, kolvivu::SimHost& host, const simdev::DeviceCounters& now,
                     const simdev::DeviceCounters& last)
{
    const double feedbackHz = double(now.lastFeedback) * 8000.0 / 65536.0;
    std::printf(
        "%3ds  %6u Hz  %4u frames  played %7llu  captured %7llu  in flight %2zu  feedback %9.2f Hz  "
        "peaks out %3u %3u %3u %3u  in %3u %3u %3u %3u\n",
        second, status.sampleRate, status.bufferFrames, (unsigned long long)(now.framesPlayed - last.framesPlayed),
        (unsigned long long)(now.captureSent - last.captureSent), sim::usb::pendingTransfers(host.pdo()), feedbackHz,
        status.peak[0][0], status.peak[0][1], status.peak[0][2], status.peak[0][3], status.peak[1][0],
        status.peak[1][1], status.peak[1][2], status.peak[1][3]);
}

// --sleep-at: the machine sleeps after that second and wakes one second
// later.
void sleepOrWake(const Options& options, int second)
{
    if (second == options.sleepAt) {
        const NTSTATUS slept = sim::power::setSystemPowerState(PowerSystemSleeping3);
        std::printf("      system sleeping (S3): %s\n", NT_SUCCESS(slept) ? "ok" : "failed");
    } else if (options.sleepAt && second == options.sleepAt + 1) {
        const NTSTATUS woke = sim::power::setSystemPowerState(PowerSystemWorking);
        std::printf("      system working (S0): %s\n", NT_SUCCESS(woke) ? "ok" : "failed");
    }
}

// The run on the plugged-in device, without the panel: the control
// interface and the status block, the recording and the audio engine's
// streams, a status line a second until the end, then everything closed in
// turn. The run's exit code.
int runOnDevice(kolvivu::SimHost& host, const Options& options)
{
    HANDLE h = openInterface();
    if (h == INVALID_HANDLE_VALUE) return 1;
    applyStartSettings(h, options);
    ControlMessage map = message(CONTROL_GROUP_PANEL, PANEL_MAP_STATUS_BLOCK);
    map.flag = 1;
    if (!send(h, &map) || !map.statusBlockAddress) {
        std::fprintf(stderr, "cannot map the status block\n");
        CloseHandle(h);
        return 1;
    }
    const auto* status = fromWireAddress<const StatusBlock>(map.statusBlockAddress);

    int exitCode = 0;
    Recorder recorder;
    if (!options.record.empty() && !recorder.open(options.record, status->sampleRate)) exitCode = 1;

    AudioStreams audio;
    if (exitCode == 0) {
        std::printf("KolvIvu on the simulated machine (%s clock); Ctrl-C ends\n",
                    options.fast ? "stepped" : "real-time");
        exitCode = audio.open(options, status->sampleRate);
    }
    auto last = host.device().counters();
    for (int second = 1; exitCode == 0 && !g_stop; ++second) {
        waitOneSecond(options);
        auto now = host.device().counters();
        printStatusLine(second, *status, host, now, last);
        audio.print();
        std::fflush(stdout);
        last = now;
        // A file that stopped taking what the run writes ends the run.
        if (!recorder.append(host.device())) exitCode = 1;
        if (!audio.sinksOk()) exitCode = 1;
        if (exitCode != 0 || (options.seconds && second >= *options.seconds)) break;
        sleepOrWake(options, second);
    }

    if (!audio.close()) exitCode = 1;
    if (!recorder.close()) exitCode = 1;
    ControlMessage unmap = message(CONTROL_GROUP_PANEL, PANEL_MAP_STATUS_BLOCK);
    unmap.statusBlockAddress = map.statusBlockAddress;
    unmap.mappingHandle = map.mappingHandle;
    send(h, &unmap);
    CloseHandle(h);
    host.unplug();
    sim::setClockMode(sim::ClockMode::Stepped);
    sim::settle();
    if (exitCode == 0) std::printf("stopped\n");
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
    if (options.panel) return runWithPanel(options);
    simdev::InputSource input = simdev::InputSource::silence();
    if (!makeInput(options, &input)) return 2;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    keepSettings();

    kolvivu::SimHost host(driverPath());
    prepareMachine(host, options, input);
    if (!host.plug()) {
        std::fprintf(stderr, "the control driver did not start on the device\n%s", sim::debugOutput().c_str());
        return 1;
    }
    return runOnDevice(host, options);
}
