/*
Module: main_layout_test.cpp
    The main window's layout: the children's bounds at the three picture
    sizes, the size class chosen by the width (and the word logged for it),
    the pictures rescaled once per layout pass and never while painting, a
    height below the menu bar, and snapshots of the window with and without
    its controls against the reference pictures.
*/
#include <gtest/gtest.h>

#include "MainComponent.h"
#include "MainTestSupport.h"
#include "PanelHarness.h"

using namespace juce;
using panel_test::pump;

namespace {
// Expected bounds as x, y, width and height, compared exactly against a child's bounds in the main
// component's coordinates.
struct Box {
    int x, y, w, h;
};

// The failure message names the child and the window width, so a mismatch points at both the part
// and the size row it came from.
void expectBounds(const Component& c, const Box& b, const char* what, int width)
{
    EXPECT_EQ(c.getBounds(), Rectangle<int>(b.x, b.y, b.w, b.h)) << what << " at width " << width;
}

// Collects what the panel writes to the framework log.
class CapturingLogger : public Logger {
public:
    // Each logged message becomes one entry, so a test can demand exactly one logged word per
    // resize.
    void logMessage(const String& message) override { lines.add(message); }
    StringArray lines;
};

// The device-less machine is made before the component and destroyed after it, so the component
// never outlives the machine it was built on.
class MainLayout : public ::testing::Test {
protected:
    void SetUp() override
    {
        machine = std::make_unique<main_test::PanelMachine>(main_test::PanelMachine::noDevice);
        component = std::make_unique<MainComponent>();
    }
    void TearDown() override
    {
        component.reset();
        machine.reset();
    }

    std::unique_ptr<main_test::PanelMachine> machine;
    std::unique_ptr<MainComponent> component;
};
}  // namespace

// Each row holds one window size; the four labels and the four meters share their y, width and
// height and differ only in x. The menu bar is always 24 high, so at 452x604 the background covers
// 452x580.
TEST_F(MainLayout, ChildrenLieAtTheirPictureFractionsAtEachSize)
{
    struct Row {
        int width, height;
        Box muteIn, muteOut, inputGroup, outputGroup;
        int labelX[4], labelY, labelW, labelH;
        int meterX[4], meterY, meterW, meterH;
    };
    const Row rows[] = {
        {452,
         604,
         {77, 537, 77, 44},
         {297, 537, 77, 44},
         {89, 153, 56, 319},
         {307, 153, 56, 319},
         {34, 118, 253, 336},
         485,
         81,
         31,
         {64, 151, 282, 369},
         169,
         20,
         288},
        {316,
         430,
         {54, 383, 53, 30},
         {208, 383, 53, 30},
         {62, 114, 39, 223},
         {214, 114, 39, 223},
         {24, 82, 176, 234},
         346,
         56,
         22,
         {45, 105, 197, 257},
         125,
         13,
         201},
        {226,
         314,
         {38, 280, 38, 22},
         {148, 280, 38, 22},
         {44, 88, 28, 159},
         {153, 88, 28, 159},
         {17, 59, 126, 168},
         254,
         40,
         15,
         {32, 75, 141, 184},
         96,
         10,
         144},
    };
    for (const auto& r : rows) {
        // Every setSize runs one layout pass, and each row is checked against its own size before
        // the next resize.
        component->setSize(r.width, r.height);
        expectBounds(component->getMenuBar(), {0, 0, r.width, 24}, "menuBar", r.width);
        expectBounds(component->getMuteInButton(), r.muteIn, "MuteIn", r.width);
        expectBounds(component->getMuteOutButton(), r.muteOut, "MuteOut", r.width);
        expectBounds(component->getInputGroup(), r.inputGroup, "sliderInGroup", r.width);
        expectBounds(component->getOutputGroup(), r.outputGroup, "sliderOutGroup", r.width);
        for (int i = 0; i < 4; ++i) {
            expectBounds(component->getDbLabel(i), {r.labelX[i], r.labelY, r.labelW, r.labelH}, "dB label", r.width);
            expectBounds(component->getLevelMeter(i), {r.meterX[i], r.meterY, r.meterW, r.meterH}, "meter", r.width);
        }
        EXPECT_EQ(component->getBackgroundOff().getBounds(), Rectangle<int>(0, 0, r.width, r.height - 24));
    }
}

TEST_F(MainLayout, HeightBelowTheMenuBarGivesTheOtherChildrenNoHeight)
{
    // The height of 10 is less than the 24-pixel menu bar, so the bar gets all 10 pixels.
    component->setSize(300, 10);
    EXPECT_EQ(component->getMenuBar().getBounds(), Rectangle<int>(0, 0, 300, 10));
    for (Component* c :
         {static_cast<Component*>(&component->getMuteInButton()), static_cast<Component*>(&component->getInputGroup()),
          static_cast<Component*>(&component->getDbLabel(3)), static_cast<Component*>(&component->getLevelMeter(2))}) {
        // The other children are clipped to zero height at y 24, never given a negative height.
        EXPECT_EQ(c->getHeight(), 0);
        EXPECT_EQ(c->getY(), 24);
    }
}

TEST_F(MainLayout, WidthChoosesTheSizeClassAndEachPassRescalesBothPicturesOnce)
{
    CapturingLogger logger;
    Logger::setCurrentLogger(&logger);
    const struct {
        int width;
        const char* word;
    } cases[] = {{235, "klein"}, {236, "mittel"}, {316, "mittel"}, {317, "gross"}};
    for (const auto& c : cases) {
        logger.lines.clear();
        const int before = component->getRescaleCount();
        component->setSize(c.width, 400);
        EXPECT_EQ(logger.lines, StringArray(c.word)) << c.width;
        // Every pass rescales both pictures once, even when the class does not change (236 to 316
        // is still +2).
        EXPECT_EQ(component->getRescaleCount(), before + 2) << c.width;
    }
    // The logger lives on the stack, so the global logger is cleared before the test returns.
    Logger::setCurrentLogger(nullptr);

    // Painting draws the picture as it is.
    const int before = component->getRescaleCount();
    // Three snapshots paint three times, and the unchanged count shows that painting never
    // rescales.
    for (int i = 0; i < 3; ++i) component->createComponentSnapshot(component->getLocalBounds());
    EXPECT_EQ(component->getRescaleCount(), before);

    // A size without a picture area keeps the pictures.
    component->setSize(300, 24);
    EXPECT_EQ(component->getRescaleCount(), before);
    EXPECT_EQ(component->getBackgroundOff().getWidth(), 317);
}

TEST_F(MainLayout, SnapshotsMatchTheReferencesInBothStates)
{
    const struct {
        int width, height;
    } sizes[] = {{452, 604}, {316, 430}, {226, 314}};
    // The unlit state is checked first; each snapshot is compared with a reference named by its
    // size and a _nodevice or _device suffix.
    for (bool controls : {false, true}) {
        component->setControlsEnabled(controls);
        for (const auto& s : sizes) {
            component->setSize(s.width, s.height);
            const Image shot = component->createComponentSnapshot(component->getLocalBounds());
            String why;
            const String name =
                String("main_") + String(s.width) + "x" + String(s.height) + (controls ? "_device" : "_nodevice");
            EXPECT_TRUE(panel_test::matchesReference(shot, name, why)) << why;
        }
    }
    // Leaves the controls disabled, as the component was before this test.
    component->setControlsEnabled(false);
}
