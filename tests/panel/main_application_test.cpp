/*
Module: main_application_test.cpp
    The panel's application: which command lines reset, the main window's
    default size and place, the state saved on close and restored at the next
    start, the resize limits and ratio; and the kolvivuPan program itself, run
    as its own OS process: "/shutdown" with and without a running panel,
    "/init", and a second start that hands its command line over.
*/
#include <gtest/gtest.h>

#include "KolvIvuApplication.h"
#include "MainComponent.h"
#include "MainTestSupport.h"

using namespace juce;
using main_test::waitFor;

namespace {
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override { machine = std::make_unique<main_test::PanelMachine>(main_test::PanelMachine::noDevice); }
    void TearDown() override
    {
        window.reset();
        machine.reset();
    }
    std::unique_ptr<main_test::PanelMachine> machine;
    std::unique_ptr<KolvIvuApplication::MainWindow> window;
};

// kolvivuPan as its own process, with the test's private home (so its
// settings file and machine folder are the test's own).
struct PanelProgram {
    explicit PanelProgram(const StringArray& arguments)
    {
        StringArray command(KOLVIVU_PAN_PATH);
        command.addArray(arguments);
        started = process.start(command, 0);
    }
    ~PanelProgram()
    {
        if (process.isRunning()) process.kill();
    }
    // The exit code, or -1 when it still runs at the deadline (sized for
    // the build).
    int finish(int milliseconds = 20000)
    {
        if (!process.waitForProcessToFinish(panel_test::deadlineMs(milliseconds))) return -1;
        return static_cast<int>(process.getExitCode());
    }
    ChildProcess process;
    bool started = false;
};

// The "WindowPosition" value in the panel's settings file; empty when absent.
String savedWindowPosition()
{
    if (auto xml = parseXML(main_test::settingsFile()))
        for (auto* value : xml->getChildIterator())
            if (value->getStringAttribute("name") == "WindowPosition") return value->getStringAttribute("val");
    return {};
}
}  // namespace

TEST(CommandLine, OnlyTheExactResetCommandsReset)
{
    const struct {
        const char* line;
        bool reset;
    } cases[] = {{"/init", true},   {"/default", true},    {"/defaults", true}, {"/Default", false},
                 {"/init ", false}, {" /init", false},     {"", false},         {"/shutdown", false},
                 {"/INIT", false},  {"/defaults x", false}};
    for (const auto& c : cases) EXPECT_EQ(isResetCommand(c.line), c.reset) << '"' << c.line << '"';
}

TEST_F(MainWindowTest, FirstStartCentresTheDefaultSizeAndCloseSavesThePlace)
{
    window = std::make_unique<KolvIvuApplication::MainWindow>("Kolv Ivu Panel v1.6.0.0", true);
    EXPECT_EQ(window->getWidth(), 316);
    EXPECT_EQ(window->getHeight(), 388);
    const auto area = Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
    EXPECT_NEAR(window->getBounds().getCentreX(), area.getCentreX(), 1);
    EXPECT_NEAR(window->getBounds().getCentreY(), area.getCentreY(), 1);
    EXPECT_EQ(window->getName(), "Kolv Ivu Panel v1.6.0.0");
    EXPECT_EQ(window->findColour(DocumentWindow::backgroundColourId).getARGB(), 0xffd3d3d3u);
    EXPECT_TRUE(window->isVisible());

    window->setBounds(40, 50, 300, 393);
    window->closeButtonPressed();
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->getMainComponent()->isVisible());
    EXPECT_TRUE(window->getMainComponent()->getWindowPositionSetting().isNotEmpty());
    window.reset();

    // The next start comes back where the window was closed.
    window = std::make_unique<KolvIvuApplication::MainWindow>("Kolv Ivu Panel v1.6.0.0", false);
    EXPECT_EQ(window->getBounds(), Rectangle<int>(40, 50, 300, 393));

    // A reset start forgets the place.
    window.reset();
    window = std::make_unique<KolvIvuApplication::MainWindow>("Kolv Ivu Panel v1.6.0.0", true);
    EXPECT_EQ(window->getBounds().getWidth(), 316);
    EXPECT_TRUE(window->getMainComponent()->getWindowPositionSetting().isEmpty());
}

TEST_F(MainWindowTest, EveryStartRestoresTheBoundsSavedOnClose)
{
    // The default size (the picture's ratio over the whole window) and a
    // size dragged through the constrainer: each is saved on close and comes
    // back unchanged, start after start.
    window = std::make_unique<KolvIvuApplication::MainWindow>("t", true);
    auto dragTo = [&](Rectangle<int> r) {
        window->getConstrainer()->setBoundsForComponent(window.get(), r, false, false, true, true);
    };
    const struct {
        const char* what;
        std::function<void()> place;
    } cases[] = {{"default size", [] {}},
                 {"dragged",
                  [&] {
                      dragTo({60, 70, 400, 400});
                  }},
                 {"smallest", [&] {
                      dragTo({30, 40, 10, 10});
                  }}};
    for (const auto& c : cases) {
        c.place();
        const Rectangle<int> saved = window->getBounds();
        for (int start = 1; start <= 2; ++start) {
            window->closeButtonPressed();
            window.reset();
            window = std::make_unique<KolvIvuApplication::MainWindow>("t", false);
            EXPECT_EQ(window->getBounds().toString(), saved.toString()) << c.what << ", start " << start;
        }
    }
}

TEST_F(MainWindowTest, ResizingKeepsThePictureRatioWithinItsLimits)
{
    window = std::make_unique<KolvIvuApplication::MainWindow>("t", true);
    auto* constrainer = window->getConstrainer();
    ASSERT_NE(constrainer, nullptr);
    // Requested size -> the size the window takes (picture area plus the
    // 24-pixel menu bar).
    const struct {
        int w, h;
        int expectedW, expectedH;
    } cases[] = {{1000, 1200, 452, 580}, {100, 100, 226, 302}, {452, 580, 452, 580}, {226, 302, 226, 302}};
    for (const auto& c : cases) {
        constrainer->setBoundsForComponent(window.get(), {10, 10, c.w, c.h}, false, false, true, true);
        EXPECT_EQ(window->getWidth(), c.expectedW) << c.w << "x" << c.h;
        EXPECT_EQ(window->getHeight(), c.expectedH) << c.w << "x" << c.h;
    }
    constrainer->setBoundsForComponent(window.get(), {10, 10, 300, 300}, false, false, false, true);
    EXPECT_NEAR((window->getHeight() - 24) * 452.0 / 556.0, window->getWidth(), 1.5);
}

TEST(PanelProgramTest, CommandLinesAndSecondStarts)
{
    // No panel runs: "/shutdown" creates nothing and ends.
    {
        PanelProgram shutdown({"/shutdown"});
        ASSERT_TRUE(shutdown.started);
        EXPECT_EQ(shutdown.finish(), 0);
    }

    // "/init": defaults, exit code 0; the place saved at the end is the
    // default size, centred (the saved place was cleared first).
    {
        PanelProgram init({"/init"});
        EXPECT_EQ(init.finish(), 0);
    }
    const String initPlace = savedWindowPosition();
    const auto state = StringArray::fromTokens(initPlace, false);
    ASSERT_GE(state.size(), 4) << initPlace;
    EXPECT_EQ(state[state.size() - 2], "316");
    EXPECT_EQ(state[state.size() - 1], "388");

    // A running panel takes a second start's command line: "/Default" and
    // "/init " (no commands) leave it running, "/shutdown" ends it.
    PanelProgram running({});
    ASSERT_TRUE(running.started);
    const File socket = File(String(kolvivu::defaultDataDirectory())).getChildFile("panel.socket");
    ASSERT_TRUE(waitFor([&] { return socket.exists(); }, 20000)) << socket.getFullPathName();
    for (const char* line : {"", "/Default", "/init "}) {
        PanelProgram second(line[0] != 0 ? StringArray(line) : StringArray());
        EXPECT_EQ(second.finish(), 0) << '"' << line << '"';
        EXPECT_TRUE(running.process.isRunning()) << '"' << line << '"';
    }
    PanelProgram shutdown({"/shutdown"});
    EXPECT_EQ(shutdown.finish(), 0);
    EXPECT_EQ(running.finish(), 0);
    // Started, shown and shut down without a move: the place "/init" saved.
    EXPECT_EQ(savedWindowPosition(), initPlace);
}

TEST(PanelProgramTest, WithoutADisplayItSaysSoAndEndsWithOne)
{
    // A display no server serves (an empty DISPLAY would fall back to :0,
    // which may be this test's own Xvfb).
    const std::string display = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
    setenv("DISPLAY", ":64999", 1);
    ChildProcess program;
    const bool started =
        program.start(StringArray(KOLVIVU_PAN_PATH), ChildProcess::wantStdOut | ChildProcess::wantStdErr);
    if (display.empty())
        unsetenv("DISPLAY");
    else
        setenv("DISPLAY", display.c_str(), 1);
    ASSERT_TRUE(started);
    const String output = program.readAllProcessOutput();
    ASSERT_TRUE(program.waitForProcessToFinish(panel_test::deadlineMs(20000)));
    EXPECT_EQ(program.getExitCode(), 1u);
    EXPECT_TRUE(output.contains("no display for the panel")) << output;
}
