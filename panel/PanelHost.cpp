/*
Module: PanelHost.cpp
    Boots the machine for the panel, runs the panel's message thread inside
    the machine, and relays second starts to the running panel.
*/
#include "PanelHost.h"

#include "PanelRelay.h"
#include "SimHost.h"
#include <AudioDevice.h>

#include <windows.h>

#include <sim/machine.h>
#include <sim/pnp.h>
#include <sim/process.h>
#include <sim/registry.h>
#include <sim/user.h>

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace kolvivu::panel {

struct PanelMachine::State {
    PanelHostOptions options;
    std::string dataDirectory;
    std::unique_ptr<SimHost> host;
    sim::Process* process = nullptr;
    std::unique_ptr<sim::ScopedProcess> inside;
    int queueFd = -1;
};

namespace {

std::mutex g_lock;  // guards the one below
PanelMachine* g_current = nullptr;
bool g_messageThreadAttached = false;

std::string defaultDriverPath()
{
    if (const char* p = std::getenv("KOLVIVU_DRIVER"); p && *p) return p;
    return KOLVIVU_DRIVER_PATH;
}

const char16_t kPanelKey[] = u"Software\\ZEL\\KOLVIVU_USB";

std::u16string wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The installer's part: the folder the ASIO driver starts the panel from.
void recordInstallationPath()
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kPanelKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return;
    const std::u16string folder = wide(kPanelFolder);
    RegSetValueExW(key, u"InstallationPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                   DWORD((folder.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
}

std::string narrow(const std::u16string& text)
{
    return juce::String(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(
                            text.c_str())))
        .toStdString();
}

// Hands a second start's command line to the running panel's message thread.
// False when no panel takes it.
bool deliverSecondStart(const juce::String& commandLine)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!g_messageThreadAttached) return false;
    }
    juce::MessageManager::callAsync([commandLine] {
        if (auto* app = juce::JUCEApplicationBase::getInstance()) app->anotherInstanceStarted(commandLine);
    });
    return true;
}

// kolvivuPan.exe as the machine's shell starts it: inside the host the panel
// already runs, so the start is its second start.
DWORD panelProgramEntry(const std::u16string& commandLine)
{
    return deliverSecondStart(juce::String(narrow(commandLine))) ? 0 : 1;
}

}  // namespace

PanelMachine::PanelMachine(PanelHostOptions options) : m_state(std::make_unique<State>())
{
    State& s = *m_state;
    s.options = std::move(options);
    s.dataDirectory = s.options.dataDirectory.empty() ? defaultDataDirectory() : s.options.dataDirectory;
    std::error_code ec;
    std::filesystem::create_directories(s.dataDirectory, ec);
    if (!sim::registry::setBackingFile(s.dataDirectory + "/registry"))
        std::fprintf(stderr, "cannot keep settings in %s/registry\n", s.dataDirectory.c_str());

    s.host = std::make_unique<SimHost>(s.options.driverPath.empty() ? defaultDriverPath() : s.options.driverPath);
#ifdef KOLVIVU_WAVERT_PATH
    // The audio driver on the control driver's child device.
    const char* audioDriver = std::getenv("KOLVIVU_WAVERT");
    sim::pnp::installDriver("ZEL\\KOLVIVU_01", audioDriver != nullptr && *audioDriver ? audioDriver : KOLVIVU_WAVERT_PATH);
#endif
    if (s.options.configure) s.options.configure(*s.host);
    sim::setClockMode(s.options.realTime ? sim::ClockMode::RealTime : sim::ClockMode::Stepped);
    if (s.options.plugDevice && !s.host->plug())
        std::fprintf(stderr, "the control driver did not start on the device\n");

    s.process = sim::createProcess("kolvivuPan.exe");
    {
        sim::ScopedProcess inside(s.process);
        recordInstallationPath();
    }
    if (s.options.registerProgram) sim::registerProgram(kPanelProgramPath, &panelProgramEntry);

    std::lock_guard<std::mutex> guard(g_lock);
    g_current = this;
}

PanelMachine::~PanelMachine()
{
    State& s = *m_state;
    detachMessageThread();
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_current = nullptr;
    }
    if (s.options.registerProgram) sim::unregisterFile(kPanelProgramPath);
    // Whatever the panel left open closes as at a process's end.
    sim::terminateProcess(s.process);
    s.host->unplug();
    sim::setClockMode(sim::ClockMode::Stepped);
    sim::settle();
    s.host.reset();
    sim::settle();
}

SimHost& PanelMachine::host() { return *m_state->host; }
const PanelHostOptions& PanelMachine::options() const { return m_state->options; }
std::string PanelMachine::dataDirectory() const { return m_state->dataDirectory; }
sim::Process* PanelMachine::process() const { return m_state->process; }

void PanelMachine::attachMessageThread()
{
    State& s = *m_state;
    if (s.inside) return;
    s.inside = std::make_unique<sim::ScopedProcess>(s.process);
    s.queueFd = sim::messageQueueFd();
    if (s.queueFd >= 0)
        juce::LinuxEventLoop::registerFdCallback(s.queueFd, [](int) { sim::dispatchQueuedMessages(); });
    std::lock_guard<std::mutex> guard(g_lock);
    g_messageThreadAttached = true;
}

void PanelMachine::detachMessageThread()
{
    State& s = *m_state;
    if (!s.inside) return;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_messageThreadAttached = false;
    }
    if (s.queueFd >= 0) juce::LinuxEventLoop::unregisterFdCallback(s.queueFd);
    s.queueFd = -1;
    s.inside.reset();
}

PanelMachine* PanelMachine::current()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_current;
}

int runPanelProgram(int argc, const char* argv[])
{
    PanelHostOptions options;
    // The panel runs for as long as the user is logged on: the device keeps
    // nothing of what it plays, or its record would grow all that time.
    options.configure = [](SimHost& host) { host.device().setRecordOutput(false); };
    return runPanelProgram(options, argc, argv);
}

int runPanelProgram(const PanelHostOptions& options, int argc, const char* argv[])
{
    const std::string dataDirectory = options.dataDirectory.empty() ? defaultDataDirectory() : options.dataDirectory;
    std::error_code ec;
    std::filesystem::create_directories(dataDirectory, ec);

    juce::StringArray arguments;
    for (int i = 1; i < argc; ++i) arguments.add(juce::CharPointer_UTF8(argv[i]));
    // The command line as the application gets it.
    juce::String commandLine;
    for (const auto& a : arguments)
        commandLine << (a.containsChar(' ') && !a.isQuotedString() ? a.quoted('"') : a) << ' ';
    commandLine = commandLine.trim();

    // One panel per machine and user: a running one takes the command line.
    std::unique_ptr<InstanceRelay> relay;
    for (int attempt = 0; attempt < 3 && !relay; ++attempt) {
        switch (InstanceRelay::offer(dataDirectory, commandLine.toStdString())) {
        case InstanceRelay::Offer::Taken: return 0;
        case InstanceRelay::Offer::NoAnswer:
            std::fprintf(stderr, "a running panel did not answer\n");
            return 1;
        case InstanceRelay::Offer::NoPanel: relay = InstanceRelay::claim(dataDirectory); break;
        }
    }
    if (!relay) {
        std::fprintf(stderr, "cannot use %s for the panel\n", dataDirectory.c_str());
        return 1;
    }

    PanelHostOptions machineOptions = options;
    machineOptions.dataDirectory = dataDirectory;
    // The message loop exists from here on, so the machine's queue and the
    // relay's socket can join it.
    juce::ScopedJuceInitialiser_GUI gui;
    PanelMachine machine(machineOptions);
    machine.attachMessageThread();
    juce::LinuxEventLoop::registerFdCallback(relay->socketFd(), [&relay](int) {
        relay->serveOne([](const std::string& line) { deliverSecondStart(juce::String(juce::CharPointer_UTF8(line.c_str()))); });
    });
    if (options.started) options.started(machine);
    const int result = juce::JUCEApplicationBase::main(argc, argv);
    if (options.stopping) options.stopping(machine);
    juce::LinuxEventLoop::unregisterFdCallback(relay->socketFd());
    machine.detachMessageThread();
    return result;
}

}  // namespace kolvivu::panel
