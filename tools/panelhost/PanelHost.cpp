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

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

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

std::mutex g_lock;  // guards the ones below
std::condition_variable g_changed;
PanelMachine* g_current = nullptr;
// A panel's message thread runs in the machine and takes second starts.
bool g_messageThreadAttached = false;
// A panel started by the shell runs on a message thread of its own, from
// the decision to start it until JUCE has shut down on that thread.
bool g_ownPanel = false;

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
    return juce::String(
               juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(text.c_str())))
        .toStdString();
}

// JUCE dispatches each window's pending repaints on a timer at its display's
// refresh rate, for hidden windows and the tray icon too, and every tick
// wakes JUCE's timer thread and the message thread. Where the display
// reports no rate (a virtual X server), JUCE falls back to 100 Hz; the panel,
// whose meters change every 60 ms, takes a usual screen's 60 Hz there. A
// reported rate stays. JUCE offers no setter, so its display list is edited
// in place before the first window; windows made afterwards take it up.
constexpr double kRefreshRateWhereNoneIsReported = 60.0;

void paceRepaintsWhereTheDisplayGivesNoRate()
{
    auto& displays = const_cast<juce::Displays&>(juce::Desktop::getInstance().getDisplays());
    for (auto& display : displays.displays)
        if (!(display.verticalFrequencyHz.value_or(0.0) >= 1.0))
            display.verticalFrequencyHz = kRefreshRateWhereNoneIsReported;
}

// Hands a second start's command line to the running panel's message thread.
// Caller holds g_lock, which keeps the message thread's JUCE up.
void deliverSecondStartLocked(const juce::String& commandLine)
{
    juce::MessageManager::callAsync([commandLine] {
        if (auto* app = juce::JUCEApplicationBase::getInstance()) app->anotherInstanceStarted(commandLine);
    });
}

// False when no panel takes it.
bool deliverSecondStart(const juce::String& commandLine)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_messageThreadAttached) return false;
    deliverSecondStartLocked(commandLine);
    return true;
}

void setOwnPanelAttached(bool attached)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_messageThreadAttached = attached;
    g_changed.notify_all();
}

// The panel's message thread, started by the shell in the calling process:
// JUCE's message loop runs there, dispatches the thread's window messages
// and runs the application until it quits. The application's exit code; 1
// when the display cannot be used.
int runOwnMessageThread(sim::Process* process, const std::string& commandLine)
{
    sim::ScopedProcess inside(process);
    int result = 1;
    {
        juce::ScopedJuceInitialiser_GUI gui;
        if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr) {
            paceRepaintsWhereTheDisplayGivesNoRate();
            const int queueFd = sim::messageQueueFd();
            if (queueFd >= 0)
                juce::LinuxEventLoop::registerFdCallback(queueFd, [](int) { sim::dispatchQueuedMessages(); });
            setOwnPanelAttached(true);
            const char* argv[] = {"kolvivuPan.exe", commandLine.c_str(), nullptr};
            result = juce::JUCEApplicationBase::main(commandLine.empty() ? 1 : 2, argv);
            setOwnPanelAttached(false);
            if (queueFd >= 0) juce::LinuxEventLoop::unregisterFdCallback(queueFd);
        } else {
            std::fprintf(stderr, "the panel cannot use the display\n");
        }
    }
    // The thread's windows went with the application; its queue goes now.
    sim::releaseMessageQueue();
    return result;
}

// kolvivuPan.exe as the machine's shell starts it. While a panel runs in
// this host the start is its second start. With none running, the panel
// starts in the new process on a message thread of its own (a machine
// thread cannot be JUCE's: its loop waits outside the machine), and the
// process ends when the panel quits. Where the host's own JUCE loop runs
// without a panel attached, nobody takes the start.
DWORD panelProgramEntry(const std::u16string& commandLine)
{
    const std::string line = narrow(commandLine);
    {
        std::unique_lock<std::mutex> lock(g_lock);
        // A panel starting or ending on its own thread is waited for.
        g_changed.wait(lock, [] { return g_messageThreadAttached || !g_ownPanel; });
        if (g_messageThreadAttached) {
            deliverSecondStartLocked(juce::String(juce::CharPointer_UTF8(line.c_str())));
            return 0;
        }
        if (g_current != nullptr || juce::MessageManager::getInstanceWithoutCreating() != nullptr ||
            juce::JUCEApplicationBase::createInstance == nullptr)
            return 1;
        g_ownPanel = true;
    }
    sim::Process* process = sim::currentProcess();
    HANDLE ended = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (ended == nullptr) {
        std::lock_guard<std::mutex> guard(g_lock);
        g_ownPanel = false;
        g_changed.notify_all();
        return 1;
    }
    int result = 1;
    std::thread messageThread([&] {
        result = runOwnMessageThread(process, line);
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_ownPanel = false;
            g_changed.notify_all();
        }
        sim::ScopedProcess inside(process);
        SetEvent(ended);
    });
    // A machine wait, so the machine counts this thread as blocked.
    WaitForSingleObject(ended, INFINITE);
    messageThread.join();
    CloseHandle(ended);
    return DWORD(result);
}

}  // namespace

bool postToRunningPanel(std::function<void()> fn)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_messageThreadAttached) return false;
    juce::MessageManager::callAsync(std::move(fn));
    return true;
}

bool registerPanelProgram()
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return false;
    return sim::registerProgram(kPanelProgramPath, &panelProgramEntry);
}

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
    sim::pnp::installDriver("ZEL\\KOLVIVU_01",
                            audioDriver != nullptr && *audioDriver ? audioDriver : KOLVIVU_WAVERT_PATH);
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
    if (s.options.registerProgram) registerPanelProgram();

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
    if (s.queueFd >= 0) juce::LinuxEventLoop::registerFdCallback(s.queueFd, [](int) { sim::dispatchQueuedMessages(); });
    std::lock_guard<std::mutex> guard(g_lock);
    g_messageThreadAttached = true;
    g_changed.notify_all();
}

void PanelMachine::detachMessageThread()
{
    State& s = *m_state;
    if (!s.inside) return;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_messageThreadAttached = false;
        g_changed.notify_all();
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
        case InstanceRelay::Offer::NoAnswer: std::fprintf(stderr, "a running panel did not answer\n"); return 1;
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
    // The windows are laid out on the primary display; without one they
    // cannot be made at all.
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr) {
        std::fprintf(stderr, "no display for the panel: is DISPLAY set to a running X server?\n");
        return 1;
    }
    paceRepaintsWhereTheDisplayGivesNoRate();
    PanelMachine machine(machineOptions);
    machine.attachMessageThread();
    // Second starts are taken once the application has started and its loop
    // runs, so that each is answered at once.
    juce::MessageManager::callAsync([&relay] {
        if (!relay->listen()) {
            std::fprintf(stderr, "the panel cannot take second starts\n");
            return;
        }
        juce::LinuxEventLoop::registerFdCallback(relay->socketFd(), [&relay](int) {
            relay->serveOne([](const std::string& line) {
                deliverSecondStart(juce::String(juce::CharPointer_UTF8(line.c_str())));
            });
        });
    });
    if (options.started) options.started(machine);
    const int result = juce::JUCEApplicationBase::main(argc, argv);
    if (options.stopping) options.stopping(machine);
    if (relay->socketFd() >= 0) juce::LinuxEventLoop::unregisterFdCallback(relay->socketFd());
    machine.detachMessageThread();
    return result;
}

}  // namespace kolvivu::panel
