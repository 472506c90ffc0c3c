// The panel's machine host inside the test process: the boot records the
// panel's folder and program for the ASIO driver's launch, a launch through
// the machine's shell while the panel runs is the running application's
// second start, and the listener's window messages reach the panel through
// JUCE's own message loop.
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <sim/machine.h>
#include <sim/process.h>
#include <sim/user.h>

#include <juce_gui_extra/juce_gui_extra.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "PanelDeviceAccess.h"
#include "PanelHarness.h"
#include "PanelHost.h"
#include "SimHost.h"

namespace {

using namespace kolvivu::panel;

// The application object the host hands second starts to.
class RecordingApplication : public juce::JUCEApplication {
public:
    const juce::String getApplicationName() override { return "host test"; }
    const juce::String getApplicationVersion() override { return "0"; }
    void initialise(const juce::String&) override {}
    void shutdown() override {}
    void anotherInstanceStarted(const juce::String& commandLine) override
    {
        EXPECT_TRUE(juce::MessageManager::getInstance()->isThisTheMessageThread());
        secondStarts.add(commandLine);
    }
    juce::StringArray secondStarts;
};

// Runs JUCE's loop until the condition holds or the deadline passes.
bool waitFor(const std::function<bool()>& condition, int deadlineMs = 5000)
{
    const auto end = juce::Time::getMillisecondCounter() + juce::uint32(panel_test::deadlineMs(deadlineMs));
    while (!condition()) {
        if (juce::Time::getMillisecondCounter() > end) return false;
        panel_test::pump(10);
    }
    return true;
}

std::vector<int> g_events;
void recordEvent(void*, DeviceSet*, int event) { g_events.push_back(event); }

class PanelHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kolvivu-host-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        sim::resetMachine();
        PanelHostOptions options;
        options.dataDirectory = dir;
        machine = std::make_unique<PanelMachine>(options);
        g_events.clear();
    }
    void TearDown() override
    {
        stopDeviceListener();
        machine.reset();
        std::filesystem::remove_all(dir);
    }

    std::string dir;
    std::unique_ptr<PanelMachine> machine;
};

TEST_F(PanelHostTest, ShellStartWhileThePanelRunsIsItsSecondStart)
{
    RecordingApplication app;
    ASSERT_EQ(PanelMachine::current(), machine.get());

    // The ASIO driver's road: the folder recorded by the installer, then
    // the shell, from a process of the driver's host.
    sim::Process* host = sim::createProcess("asio host");
    auto launch = [&] {
        sim::ScopedProcess inside(host);
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\ZEL\\KOLVIVU_USB", 0, KEY_READ, &key), ERROR_SUCCESS);
        char16_t folder[260] = {};
        DWORD bytes = sizeof folder;
        DWORD type = 0;
        EXPECT_EQ(RegQueryValueExW(key, u"InstallationPath", nullptr, &type, reinterpret_cast<BYTE*>(folder), &bytes),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        EXPECT_EQ(type, DWORD(REG_SZ));
        const std::u16string program = std::u16string(folder) + u"\\kolvivuPan.exe";
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        info.lpFile = program.c_str();
        info.lpParameters = u"";
        return ShellExecuteExW(&info);
    };

    // Before the panel's message thread runs in the machine nobody takes it.
    sim::clearShellLaunches();
    EXPECT_TRUE(launch());
    sim::settle();
    panel_test::pump(50);
    EXPECT_TRUE(app.secondStarts.isEmpty());

    machine->attachMessageThread();
    EXPECT_TRUE(launch());
    EXPECT_TRUE(waitFor([&] { return app.secondStarts.size() == 1; }));
    EXPECT_EQ(app.secondStarts[0], "");
    sim::settle();
    const auto launches = sim::shellLaunches();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_TRUE(launches[1].started);
    EXPECT_TRUE(sim::processEnded(launches[1].process));
    EXPECT_EQ(sim::processExitCode(launches[1].process), 0u);
    machine->detachMessageThread();
    sim::terminateProcess(host);
}

// The listener's messages arrive by JUCE's loop alone: nothing but the
// loop dispatches them.
TEST_F(PanelHostTest, ListenerMessagesRunOnJuceMessageLoop)
{
    machine->attachMessageThread();
    startDeviceListener(nullptr, &recordEvent);
    ASSERT_EQ(g_events, (std::vector<int>{ZEL_CallbackEvent_DeviceAttached}));
    EXPECT_EQ(sim::handleCount(machine->process()), 1u) << "the set's handle is the panel process's";

    machine->host().unplug();
    EXPECT_TRUE(waitFor([] { return g_events.size() == 2; }));
    EXPECT_EQ(g_events.back(), ZEL_CallbackEvent_DeviceDetached);
    EXPECT_TRUE(machine->host().plug());
    EXPECT_TRUE(waitFor([] { return g_events.size() == 3; }));
    EXPECT_EQ(g_events.back(), ZEL_CallbackEvent_DeviceAttached);

    stopDeviceListener();
    EXPECT_EQ(sim::handleCount(machine->process()), 0u);
    machine->detachMessageThread();
}

}  // namespace
