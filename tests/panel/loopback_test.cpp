/*
Module: loopback_test.cpp
    The loopback dialog: selector clicks and setMode as a table, the
    geometry at both picture sizes, the picture switch, and snapshots in
    every mode.
*/
#include <gtest/gtest.h>

#include "BinaryData.h"
#include "PanelHarness.h"
#include "PatchNetLoopbackDialog.h"

using namespace juce;
using panel_test::pump;

namespace {
// Builds the dialog from three embedded pictures: 100 off, 200 off and 200 on. Every position is
// an integer taken over the 314 by 322 window. Upper selector x, y, w, h come first, then the
// lower selector, then six points. The geometry test reads those points back as P2, P3, P4, P5,
// P0, P1. The last argument is the curve colour.
std::unique_ptr<PatchNetLoopbackDialog> makeDialog()
{
    // Fractions as the main window computes them: double quotients held as float.
    auto fx = [](int v) { return float(double(v) / 314.0); };
    auto fy = [](int v) { return float(double(v) / 322.0); };
    return std::make_unique<PatchNetLoopbackDialog>(
        BinaryData::_100_loopback_off_png, BinaryData::_100_loopback_off_pngSize, BinaryData::_200_loopback_off_png,
        BinaryData::_200_loopback_off_pngSize, BinaryData::_200_loopback_on_png, BinaryData::_200_loopback_on_pngSize,
        fx(15), fy(98), fx(42), fy(42), fx(15), fy(206), fx(42), fy(42), fx(99), fy(97), fx(99), fy(141), fx(99),
        fy(205), fx(99), fy(249), fx(267), fy(203), fx(267), fy(248), 0xff008000);
}

// Each test gets its own dialog, shown on the desktop, with an ActionLog listening and a Pointer
// driving it. TearDown releases them in reverse order: the pointer, then the listener, then the
// dialog itself.
class LoopbackDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        dialog = makeDialog();
        dialog->addActionListener(&log);
        panel_test::showOnDesktop(*dialog);
        pointer = std::make_unique<panel_test::Pointer>(*dialog);
    }
    void TearDown() override
    {
        pointer.reset();
        dialog->removeActionListener(&log);
        dialog.reset();
        pump(10);
    }
    // Pauses the pointer before each click and aims at the centre of the selector's own bounds.
    // The following pump lets the click's messages be handled before the test reads the mode or
    // the log.
    void click(ImageButton& selector)
    {
        pointer->pause();
        pointer->click(selector, selector.getLocalBounds().toFloat().getCentre());
        pump(30);
    }
    std::unique_ptr<PatchNetLoopbackDialog> dialog;
    std::unique_ptr<panel_test::Pointer> pointer;
    panel_test::ActionLog log;
};

TEST_F(LoopbackDialog, ClicksAndSetModeAsRadioButtons)
{
    enum Action { ClickUpper, ClickLower, SetMode };
    struct Step {
        Action action;
        int mode;  // for SetMode
        int expectedMode;
        int messages;  // "loopback_update" sent by this step
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Each case is two steps. Clicking the upper selector gives mode 1 and one message even when
    // it is already on. setMode with the current mode sends nothing. setMode -1 or 7 turns both
    // selectors off, gives mode -1 and sends nothing.
    const Case cases[] = {
        {"lower click while upper on", {{SetMode, 1, 1, 1}, {ClickLower, 0, 0, 1}}},
        {"click on the selector already on", {{ClickUpper, 0, 1, 1}, {ClickUpper, 0, 1, 1}}},
        {"setMode 1 while upper on sends nothing", {{SetMode, 1, 1, 1}, {SetMode, 1, 1, 0}}},
        {"setMode 1 while lower on", {{SetMode, 0, 0, 1}, {SetMode, 1, 1, 1}}},
        {"setMode -1 switches both off silently", {{SetMode, 1, 1, 1}, {SetMode, -1, -1, 0}}},
        {"setMode 7 likewise", {{SetMode, 0, 0, 1}, {SetMode, 7, -1, 0}}},
        {"setMode 0 from neither", {{SetMode, 0, 0, 1}, {SetMode, 0, 0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset to -1 happens before each case. The log is cleared before every step, so the
        // reset's own message is never counted.
        dialog->setMode(-1);
        pump(20);
        ASSERT_EQ(dialog->getMode(), -1);
        for (const auto& s : c.steps) {
            log.messages.clear();
            switch (s.action) {
            case ClickUpper: click(dialog->getUpperSelector()); break;
            case ClickLower: click(dialog->getLowerSelector()); break;
            case SetMode: dialog->setMode(s.mode); break;
            }
            pump(30);
            EXPECT_EQ(dialog->getMode(), s.expectedMode);
            EXPECT_EQ(log.count("loopback_update"), s.messages);
            // Whatever the step, the two selectors are never on together.
            EXPECT_FALSE(dialog->getUpperSelector().getToggleState() && dialog->getLowerSelector().getToggleState());
        }
    }
}

// At 314 by 322, the size the fractions were divided by, the selectors come back at the
// constructor's integers, except the upper y, which is 97 rather than 98. At 157 by 161 the values
// land below the exact half. For example, P0's x is 267 times 157 over 314, which is 133.5, and
// the test expects 133.
TEST_F(LoopbackDialog, GeometryAtBothPictureSizes)
{
    struct Case {
        int w, h;
        int points[6][2];
        int controls[4][2];
        Rectangle<int> upper, lower;
    };
    const Case cases[] = {
        {314,
         322,
         {{267, 203}, {267, 248}, {99, 97}, {99, 141}, {99, 205}, {99, 249}},
         {{124, 270}, {96, 298}, {182, 237}, {182, 282}},
         {15, 97, 42, 42},
         {15, 206, 42, 42}},
        {157,
         161,
         {{133, 101}, {133, 124}, {49, 48}, {49, 70}, {49, 102}, {49, 124}},
         {{62, 135}, {48, 149}, {91, 118}, {91, 141}},
         {7, 48, 21, 21},
         {7, 103, 21, 21}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.w);
        dialog->setSize(c.w, c.h);
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(dialog->getPoint(i), Point<float>(float(c.points[i][0]), float(c.points[i][1]))) << "P" << i;
        for (int i = 1; i <= 4; ++i)
            EXPECT_EQ(dialog->getControlPoint(i),
                      Point<float>(float(c.controls[i - 1][0]), float(c.controls[i - 1][1])))
                << "C" << i;
        EXPECT_EQ(dialog->getUpperSelector().getBounds(), c.upper);
        EXPECT_EQ(dialog->getLowerSelector().getBounds(), c.lower);
        // Curves: upper P2 -> P0 and P3 -> P1, lower P4 -> P0 and P5 -> P1.
        EXPECT_EQ(dialog->getCurve(true, 0)->getStart(), dialog->getPoint(2));
        EXPECT_EQ(dialog->getCurve(true, 1)->getEnd(), dialog->getPoint(1));
        EXPECT_EQ(dialog->getCurve(false, 0)->getStart(), dialog->getPoint(4));
        EXPECT_EQ(dialog->getCurve(false, 1)->getStart(), dialog->getPoint(5));
        EXPECT_EQ(dialog->getCurve(false, 1)->getColour(), Colour(0xff008000));
    }
}

// The background is the small picture rescaled up to width 204 and the large picture from 205. The
// second size also checks that the shown image is made at the dialog's width.
TEST_F(LoopbackDialog, SmallPictureUpToWidth204LargeFrom205)
{
    const Image small =
        ImageCache::getFromMemory(BinaryData::_100_loopback_off_png, BinaryData::_100_loopback_off_pngSize);
    const Image large =
        ImageCache::getFromMemory(BinaryData::_200_loopback_off_png, BinaryData::_200_loopback_off_pngSize);
    // Compares the shown background with the source picture rescaled to the dialog's current size.
    // It samples every third pixel in both directions and fails on any red, green or blue
    // difference above 3; alpha is not compared.
    auto sameAs = [&](const Image& source) {
        const Image expected =
            source.rescaled(dialog->getWidth(), dialog->getHeight(), Graphics::highResamplingQuality);
        const Image& shown = dialog->getBackground();
        for (int y = 0; y < shown.getHeight(); y += 3)
            for (int x = 0; x < shown.getWidth(); x += 3) {
                // Resampling may differ by a unit at the edges; the two
                // pictures differ by far more wherever there is a drawing.
                const Colour a = shown.getPixelAt(x, y), b = expected.getPixelAt(x, y);
                if (std::abs(a.getRed() - b.getRed()) > 3 || std::abs(a.getGreen() - b.getGreen()) > 3 ||
                    std::abs(a.getBlue() - b.getBlue()) > 3)
                    return false;
            }
        return true;
    };
    // 204 by 209 and 205 by 210 both keep close to the 314 to 322 ratio, for example 204 times 322
    // over 314 is about 209.2. The two sizes sit on either side of the switch.
    dialog->setSize(204, 209);
    EXPECT_TRUE(sameAs(small));
    EXPECT_FALSE(sameAs(large));
    dialog->setSize(205, 210);
    EXPECT_EQ(dialog->getBackground().getWidth(), 205);
    EXPECT_TRUE(sameAs(large));
    EXPECT_FALSE(sameAs(small));
}

// Takes a snapshot for each size and mode, named after both, such as loopback_157x161_mode-1. Each
// snapshot is compared with its stored reference, and the reason for any mismatch is printed.
// Modes run 1, 0, -1, so each size ends with neither selector on.
TEST_F(LoopbackDialog, SnapshotsInEveryModeAtBothSizes)
{
    for (auto [w, h] : {std::pair{314, 322}, std::pair{157, 161}}) {
        dialog->setSize(w, h);
        for (int mode : {1, 0, -1}) {
            dialog->setMode(mode);
            pump(30);
            const String name = "loopback_" + String(w) + "x" + String(h) + "_mode" + String(mode);
            String why;
            EXPECT_TRUE(
                panel_test::matchesReference(dialog->createComponentSnapshot(dialog->getLocalBounds()), name, why))
                << why;
        }
    }
}
}  // namespace
