/*
Module: main_launch_test.cpp
    The panel started by the ASIO driver's controlPanel in a host that runs
    no panel: an ASIO host in a simulated process of its own on a machine
    with kolvivuPan.exe registered. The first start brings the panel up in
    the started process on a JUCE message thread of its own (this program's
    main thread runs no JUCE loop), a second start shows its hidden window,
    and quitting leaves nothing running. Without a display the program is
    not registered, so the shell's start fails.
*/
#include <gtest/gtest.h>

#include <juce_gui_extra/juce_gui_extra.h>

#include <windows.h>

#include <sim/machine.h>
#include <sim/process.h>
#include <sim/user.h>

#include <asio.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "AsioHost.h"
#include "KolvIvuApplication.h"
#include "MainComponent.h"
#include "MainTestSupport.h"
#include "PanelHarness.h"
#include "PanelHost.h"
#include "SimHost.h"

namespace {
using namespace std::chrono_literals;

// What the test reads of the running panel, on the panel's message thread.
struct PanelView {
    bool onMessageThread = false;
    std::thread::id thread;
    bool hasWindow = false;
    bool windowShown = false;
    bool contentShown = false;
    double refreshRate = 0;  // the primary display's, as the panel's windows pace their repaints
};

// The panel's view, or none when no panel runs or it does not answer in time.
std::optional<PanelView> viewPanel()
{
    auto promise = std::make_shared<std::promise<PanelView>>();
    auto answer = promise->get_future();
    const bool posted = kolvivu::panel::postToRunningPanel([promise] {
        PanelView v;
        v.onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
        v.thread = std::this_thread::get_id();
        if (auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
            v.refreshRate = display->verticalFrequencyHz.value_or(0.0);
        if (auto* app = dynamic_cast<KolvIvuApplication*>(juce::JUCEApplicationBase::getInstance()))
            if (auto* window = app->getMainWindow()) {
                v.hasWindow = true;
                v.windowShown = window->isVisible() && window->isOnDesktop();
                v.contentShown = window->getMainComponent() != nullptr && window->getMainComponent()->isVisible();
            }
        promise->set_value(v);
    });
    if (!posted || answer.wait_for(panel_test::deadline(5000ms)) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

// Polls the panel until the condition holds of its view or the deadline passes.
template <typename Condition>
std::optional<PanelView> waitForPanel(Condition condition, std::chrono::milliseconds deadline = 20000ms)
{
    const auto end = std::chrono::steady_clock::now() + panel_test::deadline(deadline);
    for (;;) {
        auto view = viewPanel();
        if (view && condition(*view)) return view;
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

// Waits on this (no message) thread until the condition holds or the deadline passes.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds deadline = 5000ms)
{
    const auto end = std::chrono::steady_clock::now() + panel_test::deadline(deadline);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class PanelLaunch : public ::testing::Test {
protected:
    void SetUp() override
    {
        machine = std::make_unique<kolvivu::SimHost>(KOLVIVU_DRIVER_PATH);
        sim::setClockMode(sim::ClockMode::RealTime);
        ASSERT_TRUE(machine->plug());
        ASSERT_TRUE(sim::registerModule(kolvivu::kAsioDllPath, ASIO_DRIVER_IMAGE));
        ASSERT_TRUE(kolvivu::writeAsioInstallerEntries());
        daw = sim::createProcess("asio host");
        sim::clearShellLaunches();
    }
    void TearDown() override
    {
        if (daw != nullptr) sim::terminateProcess(daw);
        sim::unregisterAllFiles();
        machine->unplug();
        sim::setClockMode(sim::ClockMode::Stepped);
        sim::settle();
        machine.reset();
    }

    // The driver's controlPanel, from the host's own thread.
    static bool controlPanel(kolvivu::AsioHost& host)
    {
        return host.call([](IASIO* driver) { return driver->controlPanel() == ASE_OK; });
    }

    std::unique_ptr<kolvivu::SimHost> machine;
    sim::Process* daw = nullptr;
};

TEST_F(PanelLaunch, ControlPanelStartsThePanelOnItsOwnThreadThenShowsIt)
{
    ASSERT_TRUE(kolvivu::panel::registerPanelProgram());
    const uint64_t parkedBefore = sim::parkedThreadCount();
    {
        sim::ScopedProcess inside(daw);
        kolvivu::AsioHost host({});
        ASSERT_TRUE(host.open()) << host.error();

        // No panel runs: the start brings one up, its window hidden (a start
        // without a command), in the started process, on a thread of its own.
        EXPECT_FALSE(viewPanel().has_value());
        ASSERT_TRUE(controlPanel(host));
        const auto first = waitForPanel([](const PanelView& v) { return v.hasWindow; });
        ASSERT_TRUE(first.has_value()) << "no panel came up";
        EXPECT_TRUE(first->onMessageThread);
        EXPECT_NE(first->thread, std::this_thread::get_id());
        EXPECT_FALSE(first->windowShown);
        EXPECT_FALSE(first->contentShown);
        // The test's Xvfb reports no refresh rate: the panel's windows, the
        // hidden ones too, dispatch repaints at 60 Hz, not JUCE's 100 Hz.
        EXPECT_EQ(first->refreshRate, 60.0);
        auto launches = sim::shellLaunches();
        ASSERT_EQ(launches.size(), 1u);
        ASSERT_TRUE(launches[0].started);
        EXPECT_TRUE(launches[0].parameters.empty());
        sim::Process* panel = launches[0].process;
        EXPECT_FALSE(sim::processEnded(panel));
        EXPECT_TRUE(sim::processImagePath(panel) == u"C:\\Program Files\\KOLVIVU\\Panel\\kolvivuPan.exe");
        // The panel opened the device from its own process.
        EXPECT_TRUE(waitUntil([&] { return sim::handleCount(panel) > 0; }));

        // A second start shows the running panel's window and ends at once.
        ASSERT_TRUE(controlPanel(host));
        const auto shown = waitForPanel([](const PanelView& v) { return v.windowShown && v.contentShown; });
        ASSERT_TRUE(shown.has_value()) << "the second start did not show the window";
        EXPECT_EQ(shown->thread, first->thread) << "the same panel";
        launches = sim::shellLaunches();
        ASSERT_EQ(launches.size(), 2u);
        ASSERT_TRUE(launches[1].started);
        sim::waitForProcessEnd(launches[1].process);
        EXPECT_EQ(sim::processExitCode(launches[1].process), 0u);
        EXPECT_FALSE(sim::processEnded(panel));

        // The panel quits: its process ends with 0, closing nothing on its
        // behalf, and no panel thread is left.
        ASSERT_TRUE(kolvivu::panel::postToRunningPanel(
            [] { juce::JUCEApplicationBase::getInstance()->systemRequestedQuit(); }));
        sim::waitForProcessEnd(panel);
        EXPECT_EQ(sim::processExitCode(panel), 0u);
        EXPECT_EQ(sim::handleCount(panel), 0u);
        EXPECT_EQ(sim::userViewCount(panel), 0u);
        EXPECT_FALSE(viewPanel().has_value());
        EXPECT_EQ(juce::MessageManager::getInstanceWithoutCreating(), nullptr) << "JUCE still up";

        // A start after the quit brings a new panel up.
        ASSERT_TRUE(controlPanel(host));
        ASSERT_TRUE(waitForPanel([](const PanelView& v) { return v.hasWindow; }).has_value());
        launches = sim::shellLaunches();
        ASSERT_EQ(launches.size(), 3u);
        ASSERT_TRUE(kolvivu::panel::postToRunningPanel(
            [] { juce::JUCEApplicationBase::getInstance()->systemRequestedQuit(); }));
        sim::waitForProcessEnd(launches[2].process);
        EXPECT_EQ(sim::processExitCode(launches[2].process), 0u);
        EXPECT_EQ(juce::MessageManager::getInstanceWithoutCreating(), nullptr) << "JUCE still up";

        host.close();
        EXPECT_TRUE(host.ok()) << host.error();
    }
    EXPECT_EQ(sim::parkedThreadCount(), parkedBefore) << "no thread was stopped by a process end";
}

TEST_F(PanelLaunch, WithoutADisplayTheShellStartFails)
{
    const std::string display = std::getenv("DISPLAY");
    unsetenv("DISPLAY");
    const bool registered = kolvivu::panel::registerPanelProgram();
    setenv("DISPLAY", display.c_str(), 1);
    EXPECT_FALSE(registered);
    {
        sim::ScopedProcess inside(daw);
        kolvivu::AsioHost host({});
        ASSERT_TRUE(host.open()) << host.error();
        ASSERT_TRUE(controlPanel(host));
        const auto launches = sim::shellLaunches();
        ASSERT_EQ(launches.size(), 1u);
        EXPECT_FALSE(launches[0].started);
        EXPECT_EQ(launches[0].error, DWORD(ERROR_FILE_NOT_FOUND));
        host.close();
    }
    EXPECT_FALSE(viewPanel().has_value());
}
}  // namespace

// GoogleTest runs on the main thread, which is no JUCE message thread: the
// panel brings its own.
int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    if (!panel_test::prepareDisplay() || !panel_test::usePrivateHome()) return 1;
    juce::JUCEApplicationBase::createInstance = [] {
        return static_cast<juce::JUCEApplicationBase*>(new KolvIvuApplication());
    };
    return RUN_ALL_TESTS();
}
