/*
Module: widgets_test.cpp
    Level meter, slider group, scaled design bounds, the bounds constrainer
    and the three look-and-feels, driven in windows on the Xvfb display.
*/
#include <gtest/gtest.h>

#include "BinaryData.h"
#include "LookAndFeels.h"
#include "PanelHarness.h"
#include "PanelWidgets.h"

using namespace juce;
using panel_test::pump;

namespace {
// Builds a width-by-height ARGB picture filled with one colour. The meter tests use red for the
// lit picture and black for the unlit one, so a pixel's red value shows which picture was drawn
// there. The picture is not zeroed first because clear() then fills all of it.
Image solid(int w, int h, Colour c)
{
    Image image(Image::ARGB, w, h, false);
    image.clear(image.getBounds(), c);
    return image;
}

// --- level meter -----------------------------------------------------------

struct MeterStep {
    int8_t byte;
    int shown;
};

// Each case shows its start byte for one tick, then sets a byte and runs one tick per step. From
// 123 the meter shows 126. A 0 byte then gives 124 and 122. In the fourth case, 127 jumps back to
// 126 at once, but a following 10 only drops the level to 124, not to the 63 that a 10 gives from
// rest.
TEST(LevelMeter, FollowsTheByteRisingAtOnceAndFallingTwoStepsPerTick)
{
    struct Case {
        const char* name;
        int8_t start;  // byte shown first (one tick)
        std::vector<MeterStep> steps;
    };
    const Case cases[] = {
        {"log scale", 0, {{1, 18}, {10, 63}, {123, 126}}},
        {"clamped to 123", 0, {{127, 126}, {124, 126}}},
        {"falls by 2, then 1 near the bottom", 123, {{0, 124}, {0, 122}}},
        {"rises at once, never falls faster than 2", 123, {{0, 124}, {127, 126}, {10, 124}}},
        // A negative byte (another process writing the block) falls like 0.
        {"negative byte falls", 123, {{-1, 124}, {-128, 122}, {-5, 120}}},
        {"negative byte at rest stays 0", 0, {{-1, 0}, {-128, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LevelMeter2 meter;
        // Only the explicit timerCallback() calls below may advance the level; a running timer
        // could add ticks between setting the byte and checking the level.
        meter.stopTimer();  // ticks are driven by the test
        // The meter reads the byte through this pointer on every tick, so each assignment below is
        // what the next tick sees.
        volatile int8_t byte = c.start;
        meter.setPeakSource(&byte);
        // This first tick puts the displayed level at a known value (0 or 126) before the steps
        // are checked.
        meter.timerCallback();
        for (const auto& s : c.steps) {
            byte = s.byte;
            meter.timerCallback();
            EXPECT_EQ(meter.getDisplayedLevel(), s.shown) << "byte " << int(s.byte);
        }
    }
}

TEST(LevelMeter, FallsFrom126ToZeroIn64Ticks)
{
    LevelMeter2 meter;
    meter.stopTimer();
    volatile int8_t byte = 123;
    meter.setPeakSource(&byte);
    meter.timerCallback();
    ASSERT_EQ(meter.getDisplayedLevel(), 126);
    byte = 0;
    int ticks = 0;
    // The 200-tick cap only ends the loop if the level never reaches 0. The expected 64 is one
    // more than 126 / 2 = 63, because the fall is smaller than 2 near the bottom.
    while (meter.getDisplayedLevel() > 0 && ticks < 200) {
        meter.timerCallback();
        ++ticks;
    }
    EXPECT_EQ(ticks, 64);
    // Detaching the source shows 0 at once.
    byte = 123;
    // This tick lights the meter again, so the check below shows that detaching drops it to 0
    // without falling tick by tick.
    meter.timerCallback();
    meter.setPeakSource(nullptr);
    EXPECT_EQ(meter.getDisplayedLevel(), 0);
}

// Counts paint calls and still paints through the base class, so repaints can be measured while
// the meter keeps drawing normally.
class CountingMeter : public LevelMeter2 {
public:
    void paint(Graphics& g) override
    {
        ++paints;
        LevelMeter2::paint(g);
    }
    int paints = 0;
};

TEST(LevelMeter, RepaintsOnlyWithASource)
{
    CountingMeter meter;
    meter.setImages(solid(20, 100, Colours::red), solid(20, 100, Colours::black));
    panel_test::showOnDesktop(meter);
    // Let the window's own exposure paints settle first.
    for (int tries = 0, before = -1; tries < 20 && before != meter.paints; ++tries) {
        before = meter.paints;
        pump(150);
    }
    meter.paints = 0;
    pump(300);
    EXPECT_EQ(meter.paints, 0);
    volatile int8_t byte = 50;
    meter.setPeakSource(&byte);
    pump(300);
    EXPECT_GT(meter.paints, 0);
    // The meter is left with no pointer to byte, which is destroyed before the meter.
    meter.setPeakSource(nullptr);
}

TEST(LevelMeter, DrawsTheLitRowsOfItsLevel)
{
    LevelMeter2 meter;
    meter.stopTimer();
    // setImages sizes the meter to its pictures, which the two asserts confirm: 20 by 288.
    meter.setImages(solid(20, 288, Colour(0xffff0000)), solid(20, 288, Colour(0xff000000)));
    ASSERT_EQ(meter.getBounds().getWidth(), 20);
    ASSERT_EQ(meter.getHeight(), 288);
    volatile int8_t byte = 123;
    meter.setPeakSource(&byte);
    meter.timerCallback();
    ASSERT_EQ(meter.getDisplayedLevel(), 126);
    // A snapshot renders the meter without it being on screen; rows above getLitTop() show the
    // unlit picture and rows from it to the bottom show the lit one.
    Image shot = meter.createComponentSnapshot(meter.getLocalBounds());
    EXPECT_EQ(meter.getLitTop(), 5);
    EXPECT_EQ(shot.getPixelAt(10, 4).getRed(), 0);
    EXPECT_EQ(shot.getPixelAt(10, 5).getRed(), 255);
    EXPECT_EQ(shot.getPixelAt(10, 287).getRed(), 255);
    String why;
    // Compares the snapshot with the stored reference picture; on mismatch, why holds the reason
    // and is printed.
    EXPECT_TRUE(panel_test::matchesReference(shot, "meter_level126", why)) << why;

    meter.setPeakSource(nullptr);
    shot = meter.createComponentSnapshot(meter.getLocalBounds());
    // With nothing lit, the lit top is the full height, so even the last row, 287, shows the unlit
    // picture.
    EXPECT_EQ(meter.getLitTop(), 288);
    EXPECT_EQ(shot.getPixelAt(10, 287).getRed(), 0);

    // Laid out at an empty size the pictures stay as they were.
    meter.setSize(0, 0);
    meter.setSize(20, 288);
    shot = meter.createComponentSnapshot(meter.getLocalBounds());
    EXPECT_EQ(shot.getPixelAt(10, 287).getRed(), 0);
}

// --- slider group ----------------------------------------------------------

struct GroupFixture : public ::testing::Test {
    // Both sliders get the same setup: vertical, no text box, range -15360 to 0 in 120 steps of
    // 128, and a start at the midpoint -7680 that sends no notification. The group is built over
    // them with a 56 by 328 design and shown before the pointer is made for it.
    GroupFixture()
    {
        laf.loadKnobImages(22, 33);
        for (auto* s : {&left, &right}) {
            s->setSliderStyle(Slider::LinearVertical);
            s->setTextBoxStyle(Slider::NoTextBox, true, 0, 0);
            s->setRange(-15360, 0, 128);
            s->setLookAndFeel(&laf);
            s->setScrollWheelEnabled(true);
            s->setSliderSnapsToMousePosition(false);
            s->setValue(-7680, dontSendNotification);
        }
        group =
            std::make_unique<SliderStereoGroup2>("sliderInGroup", &left, &right, 22.0f, 33.0f, 56.0f, 328.0f, 11, &laf);
        group->setBounds(0, 0, 56, 328);
        panel_test::showOnDesktop(*group);
        pointer = std::make_unique<panel_test::Pointer>(*group);
    }
    // The pointer is released before the group it drives. The group goes before the sliders and
    // the look-and-feel it was given.
    ~GroupFixture() override
    {
        pointer.reset();
        group.reset();
    }
    // Declared first so it is destroyed last, outliving the sliders and the group that draw with
    // it.
    ZelSliderLookAndFeel2 laf;
    Slider left, right;
    std::unique_ptr<SliderStereoGroup2> group;
    std::unique_ptr<panel_test::Pointer> pointer;
};

TEST_F(GroupFixture, LaysOutTheSlidersAndTheStripBetweenThem)
{
    // The strip is what the two 22-wide sliders leave of the 56-wide group: 56 - 2 * 22 = 12, from
    // x 22 to 34.
    EXPECT_EQ(left.getBounds(), Rectangle<int>(0, 0, 22, 328));
    EXPECT_EQ(right.getBounds(), Rectangle<int>(34, 0, 22, 328));
    EXPECT_EQ(group->getStrip(), Rectangle<int>(22, 0, 12, 328));
    EXPECT_EQ(laf.getCurrentKnob().getWidth(), 22);
    EXPECT_EQ(laf.getCurrentKnob().getHeight(), 33);
}

// x 28 lies in the strip (22 to 34). Dragging upward raises both values together, and they stay
// equal even though right started at -5120. The drag to x 120 shows the gesture keeps both sliders
// after the pointer leaves the group. Press and drag at x 120 after release must change nothing.
TEST_F(GroupFixture, PressInTheStripThenDragOutsideMovesBothUntilRelease)
{
    right.setValue(-5120, dontSendNotification);
    pointer->down(*group, {28, 200});
    pointer->drag(*group, {28, 150});
    pointer->drag(*group, {120, 100});  // far outside the strip and the group
    EXPECT_EQ(left.getValue(), right.getValue());
    EXPECT_GT(left.getValue(), -7680);
    const double moved = left.getValue();
    pointer->up(*group, {120, 100});
    pointer->move(*group, {120, 300});
    pointer->down(*group, {120, 300});
    pointer->drag(*group, {120, 320});
    pointer->up(*group, {120, 320});
    EXPECT_EQ(left.getValue(), moved);
    EXPECT_EQ(right.getValue(), moved);
}

TEST_F(GroupFixture, WheelOverTheStripEqualisesWheelOverOneSliderMovesOnlyIt)
{
    right.setValue(-2560, dontSendNotification);
    // A wheel over the strip brings right (-2560) and left (-7680) to one value and lights the
    // group. A wheel over left in its own coordinates afterwards must leave right where it was.
    pointer->wheel(*group, {28, 160}, 0.5f);
    EXPECT_EQ(left.getValue(), right.getValue());
    EXPECT_GT(left.getValue(), -7680);
    EXPECT_TRUE(group->isHighlighted());

    const double before = right.getValue();
    pointer->pause();
    pointer->wheel(left, {11, 160}, 0.5f);
    EXPECT_GT(left.getValue(), before);
    EXPECT_EQ(right.getValue(), before);
    EXPECT_FALSE(group->isHighlighted());
    // The knobs went back to the unlit picture.
    EXPECT_NE(laf.getCurrentKnob().getPixelData(), laf.getOnKnob().getPixelData());
    pointer->move(*group, {200, 400});  // away, so that no slider is lit by the pointer
    pump(30);
    String why;
    EXPECT_TRUE(panel_test::matchesReference(group->createComponentSnapshot(group->getLocalBounds()),
                                             "slider_group_unlit", why))
        << why;
}

TEST_F(GroupFixture, DisabledGroupIgnoresPressDragAndWheel)
{
    // With the group disabled, none of the press, drag, release and wheel events may move either
    // slider off -7680.
    group->setEnabled(false);
    pointer->down(*group, {28, 200});
    pointer->drag(*group, {28, 100});
    pointer->up(*group, {28, 100});
    pointer->wheel(*group, {28, 160}, 0.5f);
    EXPECT_EQ(left.getValue(), -7680);
    EXPECT_EQ(right.getValue(), -7680);
}

TEST_F(GroupFixture, SnapshotWithTheKnobsLitOverTheStrip)
{
    right.setValue(-2560, dontSendNotification);
    // Moving over the strip lights both knobs; the pump lets the repaint happen before the
    // snapshot.
    pointer->move(*group, {28, 100});
    pump(50);
    const Image shot = group->createComponentSnapshot(group->getLocalBounds());
    String why;
    EXPECT_TRUE(panel_test::matchesReference(shot, "slider_group_lit", why)) << why;
}

// --- design bounds and the constrainer -------------------------------------

TEST(DesignBounds, ScaleRoundsHalvesToEven)
{
    // Halves round to even. 195 * 0.5 = 97.5 becomes 98, while 65 * 0.5 = 32.5, 145 * 0.5 = 72.5
    // and 25 * 0.5 = 12.5 become 32, 72 and 12.
    struct Case {
        Rectangle<int> design;
        double sx, sy;
        Rectangle<int> expected;
    };
    const Case cases[] = {
        {{65, 145, 20, 288}, 0.5, 0.5, {32, 72, 10, 144}},
        {{195, 104, 18, 18}, 0.5, 0.5, {98, 52, 9, 9}},
        {{176, 60, 56, 38}, 1.0, 1.0, {176, 60, 56, 38}},
        {{25, 382, 150, 34}, 0.5, 0.5, {12, 191, 75, 17}},
    };
    for (const auto& c : cases) {
        ZELImageButton button("b");
        button.setDesignBounds(c.design.getX(), c.design.getY(), c.design.getWidth(), c.design.getHeight());
        EXPECT_EQ(button.getScaledBounds(c.sx, c.sy), c.expected) << c.design.toString();
    }
}

TEST(BorderBoundsConstrainer, LimitsThePictureAreaAndKeepsThePosition)
{
    struct Case {
        const char* name;
        int top, left, bottom, right, menuBar;
        double aspect;
        Rectangle<int> bounds;
        bool stretchTop, stretchLeft;
        Rectangle<int> expected;
    };
    // The limits apply to the picture area inside the border and below the menu bar. In the first
    // case the width is 261 + 8 + 8 = 277 and the height is 212 + 30 + 8 + 24 = 274. The maximum
    // gives 574 by 466 + 24 = 490, and a 10-high window grows to 212 + 24 = 236. In the aspect
    // case, width 522 gives a picture height of 424, plus 24 makes 448.
    const Case cases[] = {
        {"frame and menu bar around the minimum",
         30,
         8,
         8,
         8,
         24,
         0.0,
         {100, 100, 200, 200},
         false,
         false,
         {100, 100, 277, 274}},
        {"top-left edge dragged: position kept",
         30,
         8,
         8,
         8,
         24,
         0.0,
         {50, 60, 200, 200},
         true,
         true,
         {50, 60, 277, 274}},
        {"no frame reported: zero border", 0, 0, 0, 0, 0, 0.0, {10, 10, 100, 100}, false, false, {10, 10, 261, 212}},
        {"maximum", 0, 0, 0, 0, 24, 0.0, {0, 0, 900, 900}, false, false, {0, 0, 574, 490}},
        {"shorter than the menu bar", 0, 0, 0, 0, 24, 0.0, {0, 0, 300, 10}, false, false, {0, 0, 300, 236}},
        {"aspect ratio of the picture area",
         0,
         0,
         0,
         0,
         24,
         522.0 / 424.0,
         {0, 0, 522, 300},
         false,
         false,
         {0, 0, 522, 448}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BorderBoundsConstrainer constrainer;
        constrainer.setSizeLimits(261, 212, 574, 466);
        constrainer.setFixedAspectRatio(c.aspect);
        constrainer.setBorder(c.top, c.left, c.bottom, c.right);
        constrainer.setMenuBarHeight(c.menuBar);
        Rectangle<int> bounds = c.bounds;
        // The old bounds are the case's own bounds, and there are no limit rectangles. The bottom
        // and right edges count as stretched exactly when top and left are not, so each case drags
        // one corner.
        constrainer.checkBounds(bounds, c.bounds, {}, c.stretchTop, c.stretchLeft, !c.stretchTop, !c.stretchLeft);
        EXPECT_EQ(bounds, c.expected);
    }
}

// --- look-and-feels --------------------------------------------------------

TEST(DbLabelLookAndFeel, FontLeavesRoomForTheWidestText)
{
    ZELdBLabelLookAndFeel laf;
    // The widths run from roomy to non-positive. At width 0 or below the font height is 0.1.
    // Otherwise it is the largest whole height, up to 20, at which "-63.5 dB" fits the width.
    for (int width : {81, 400, 40, 20, 0, -5}) {
        SCOPED_TRACE(width);
        Label label;
        label.setSize(width, 31);
        label.setText("0.0 dB", dontSendNotification);  // never measured
        const Font font = laf.getLabelFont(label);
        const float h = font.getHeight();
        if (width <= 0) {
            EXPECT_FLOAT_EQ(h, 0.1f);
            continue;
        }
        EXPECT_LE(h, 20.0f);
        EXPECT_EQ(h, std::floor(h));
        EXPECT_LE(Font(h).getStringWidthFloat("-63.5 dB"), float(width));
        if (h < 20.0f) {  // one step up would not fit
            EXPECT_GT(Font(h + 1).getStringWidthFloat("-63.5 dB"), float(width));
        }
    }
    Label wide;
    wide.setSize(400, 31);
    EXPECT_FLOAT_EQ(laf.getLabelFont(wide).getHeight(), 20.0f);
}

TEST(SliderLookAndFeel, KnobSizePicksTheSetAndTheThumbRadius)
{
    ZelSliderLookAndFeel2 laf;
    Slider slider;
    // With no pictures loaded the thumb radius is 0. With the 33-high knobs it is 17, and after
    // the last case's 32-high knobs it is 16.
    EXPECT_EQ(laf.getSliderThumbRadius(slider), 0);  // no pictures yet
    laf.loadKnobImages(22, 33);
    EXPECT_EQ(laf.getSliderThumbRadius(slider), 17);
    struct Case {
        double w, h;
        int set;
    };
    for (const Case& c :
         {Case{12.0, 18.0, 0}, Case{12.1, 18.0, 0}, Case{12.2, 18.0, 1}, Case{14.3, 20.0, 2}, Case{22.0, 32.0, 2}}) {
        SCOPED_TRACE(c.w);
        // The widths 12.1 and 12.2 fall on either side of the change from set 0 to set 1. The knob
        // pictures are sized to the whole parts of the width and height, so 12.1 gives 12.
        laf.setKnobSize(c.w, c.h);
        EXPECT_EQ(laf.getKnobSet(), c.set);
        EXPECT_EQ(laf.getCurrentKnob().getWidth(), int(c.w));
        EXPECT_EQ(laf.getCurrentKnob().getHeight(), int(c.h));
        EXPECT_EQ(laf.getOnKnob().getHeight(), int(c.h));
    }
    EXPECT_EQ(laf.getSliderThumbRadius(slider), 16);
    // An empty size keeps the knobs.
    laf.setKnobSize(0.0, 0.0);
    // The size from the last case, 22 by 32, is still in place.
    EXPECT_EQ(laf.getCurrentKnob().getHeight(), 32);
}

TEST(SliderLookAndFeel, LitKnobCarriesARedCentreLineAndLeavesTheCachedPictureAlone)
{
    ZelSliderLookAndFeel2 laf;
    laf.loadKnobImages(22, 33);
    // (11, 16) is the centre of the 22 by 33 lit knob; red must lead green and blue by more than
    // 60 there.
    const Colour line = laf.getOnKnob().getPixelAt(11, 16);
    EXPECT_GT(line.getRed(), line.getGreen() + 60);
    EXPECT_GT(line.getRed(), line.getBlue() + 60);
    // The knob is drawn at the picture's own size here: the line must not
    // have gone into the picture the image cache hands out.
    const Image cached = ImageCache::getFromMemory(BinaryData::_200_knob_on_png, BinaryData::_200_knob_on_pngSize);
    const Image fresh = PNGImageFormat::loadFrom(BinaryData::_200_knob_on_png, BinaryData::_200_knob_on_pngSize);
    // A fresh decode of the same PNG gives the untouched pixel, so any difference means the centre
    // line was drawn into the cached image.
    EXPECT_EQ(cached.getPixelAt(11, 16).getARGB(), fresh.getPixelAt(11, 16).getARGB());
}

// A slider in a window: under the pointer it shows the lit knob even after
// setKnobActive(false); disabled, it always shows the current knob.
TEST(SliderLookAndFeel, LitKnobUnderThePointerNeverOnADisabledSlider)
{
    ZelSliderLookAndFeel2 laf;
    laf.loadKnobImages(22, 33);
    laf.setKnobActive(false);
    Slider slider(Slider::LinearVertical, Slider::NoTextBox);
    slider.setLookAndFeel(&laf);
    slider.setRange(-15360, 0, 128);
    slider.setValue(-7680, dontSendNotification);
    slider.setBounds(0, 0, 22, 328);
    panel_test::showOnDesktop(slider);
    panel_test::Pointer pointer(slider);

    // At -7680 the value sits halfway along the 328-high track, so the knob falls within rows 150
    // to 180 of column 11.
    auto knobRowIsRed = [&] {
        const Image shot = slider.createComponentSnapshot(slider.getLocalBounds());
        // The knob is centred on the value: the middle of the track.
        for (int y = 150; y < 180; ++y) {
            const Colour c = shot.getPixelAt(11, y);
            if (c.getRed() > c.getGreen() + 60 && c.getRed() > c.getBlue() + 60) return true;
        }
        return false;
    };
    pointer.move(slider, {11, 20});
    EXPECT_TRUE(knobRowIsRed());
    slider.setEnabled(false);
    pump();
    EXPECT_FALSE(knobRowIsRed());
    slider.setEnabled(true);
    // Moving the pointer away and clearing the look-and-feel leaves the slider without the lit
    // state or a pointer to laf when both leave scope.
    pointer.move(slider, {200, 20});
    pump();
    slider.setLookAndFeel(nullptr);
}

// Supplies only the two bar titles; the menus are empty and selections are ignored.
class TwoMenus : public MenuBarModel {
public:
    StringArray getMenuBarNames() override { return {"File", "PatchNET"}; }
    PopupMenu getMenuForIndex(int, const String&) override { return {}; }
    void menuItemSelected(int, int) override {}
};

TEST(MenuLookAndFeel, TitlesAreTextWidthPlusTenAndNeverChangeWithHover)
{
    PopupMenuLookandFeel laf;
    TwoMenus model;
    MenuBarComponent bar(&model);
    bar.setLookAndFeel(&laf);
    bar.setSize(300, 24);
    // "Help" is not one of the model's titles, so the width rule is checked on text alone: the
    // ceiling of the text width plus 10.
    for (const String title : {"File", "PatchNET", "Help"}) {
        const Font font = laf.getMenuBarFont(bar, 0, title);
        EXPECT_EQ(laf.getMenuBarItemWidth(bar, 0, title), int(std::ceil(font.getStringWidthFloat(title))) + 10);
    }
    auto draw = [&](bool over, bool open, bool overBar) {
        Image image(Image::RGB, 70, 24, true);
        Graphics g(image);
        laf.drawMenuBarBackground(g, 70, 24, overBar, bar);
        g.setFont(laf.getMenuBarFont(bar, 1, "PatchNET"));
        laf.drawMenuBarItem(g, 70, 24, 1, "PatchNET", over, open, overBar, bar);
        return image;
    };
    const Image plain = draw(false, false, false);
    EXPECT_EQ(plain.getPixelAt(0, 0).getARGB(), 0xffd3d3d3u);
    // Every hover and open combination must match the plain drawing pixel by pixel; ASSERT stops
    // at the first differing pixel instead of reporting all of them.
    for (const Image& other : {draw(true, false, true), draw(true, true, true), draw(false, true, false)})
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 70; ++x) ASSERT_EQ(other.getPixelAt(x, y).getARGB(), plain.getPixelAt(x, y).getARGB());
    bar.setLookAndFeel(nullptr);
}
}  // namespace
