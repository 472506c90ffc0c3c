/*
Module: PanelHost.h
    The panel on the simulated machine. The whole machine runs in the panel's
    OS process: the host boots it on the real-time clock, plugs the simulated
    device in, loads the drivers, records the panel's folder where the ASIO
    driver looks for it ("InstallationPath") and registers kolvivuPan.exe
    there, then runs the panel as a simulated process on JUCE's message
    thread, whose loop dispatches the thread's window messages.

    One panel runs per machine and user. Inside a host, a start of
    kolvivuPan.exe through the shell while the panel runs reaches the running
    panel as a second start (anotherInstanceStarted). Across OS processes a
    second kolvivuPan offers its command line on a local socket that the
    running one keeps in the machine's data folder, and ends with 0 without
    booting a machine.
*/
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kolvivu {
class SimHost;
}

namespace sim {
struct Process;
}

namespace kolvivu::panel {

// The Windows folder the panel is installed in, and its program there.
inline constexpr const char* kPanelFolder = "C:\\Program Files\\KOLVIVU\\Panel";
inline constexpr const char* kPanelProgramPath = "C:\\Program Files\\KOLVIVU\\Panel\\kolvivuPan.exe";

class PanelMachine;

struct PanelHostOptions {
    // The machine's data folder (registry file, instance socket); empty: the
    // user's data folder as kolvivu-sim uses it.
    std::string dataDirectory;
    // The control driver's image; empty: the built one.
    std::string driverPath;
    // Plug the simulated device in at boot.
    bool plugDevice = true;
    // Run the machine on the real-time clock (stepped otherwise, for tests
    // that step it themselves).
    bool realTime = true;
    // Register kolvivuPan.exe with the machine's shell (the installer's part).
    bool registerProgram = true;
    // Called with the host after the device is made and before it is
    // plugged: input source and the like.
    std::function<void(SimHost&)> configure;
    // runPanelProgram only: called on the message thread once the machine
    // runs and before the application starts, and after the application
    // ended, before the machine goes.
    std::function<void(PanelMachine&)> started;
    std::function<void(PanelMachine&)> stopping;
};

// The booted machine with the panel's simulated process. One at a time.
class PanelMachine {
public:
    explicit PanelMachine(PanelHostOptions options);
    // Takes the device out, stops the clock and writes the registry file.
    ~PanelMachine();
    PanelMachine(const PanelMachine&) = delete;
    PanelMachine& operator=(const PanelMachine&) = delete;

    SimHost& host();
    const PanelHostOptions& options() const;
    // The data folder in use.
    std::string dataDirectory() const;
    // The panel's simulated process.
    sim::Process* process() const;

    // The calling thread (JUCE's message thread) runs in the panel's process
    // until detach, and JUCE's loop dispatches its window messages. While it
    // is attached, a start of kolvivuPan.exe through the machine's shell
    // reaches the running application's anotherInstanceStarted (empty
    // command line) on the message thread. Needs JUCE's message manager.
    void attachMessageThread();
    void detachMessageThread();

    // The machine running now, or null.
    static PanelMachine* current();

    struct State;

private:
    std::unique_ptr<State> m_state;
};

// Registers kolvivuPan.exe with the machine's shell (the installer's part).
// A start while a panel's message thread runs in this host is that panel's
// second start; with none running, the application that
// JUCEApplicationBase::createInstance makes runs in the started process on
// a JUCE message thread of its own, and the process ends when it quits.
// False, and nothing registered, without a display.
bool registerPanelProgram();

// Posts fn to the message thread of the panel running in this host; false
// (fn dropped) when none runs.
bool postToRunningPanel(std::function<void()> fn);

// kolvivuPan's main, after it set JUCEApplicationBase::createInstance: offers
// the command line to a running panel (then returns 0 at once), else boots
// the machine and runs the application in it; the application's exit code.
int runPanelProgram(int argc, const char* argv[]);
// The same with a machine set up as the options say (kolvivu-sim --panel);
// argv[0] is the program name, the rest the panel's command line.
int runPanelProgram(const PanelHostOptions& options, int argc, const char* argv[]);

}  // namespace kolvivu::panel
