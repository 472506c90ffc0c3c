/*
Module: PanelWidgets.cpp
    Level meter, slider group, image button and bounds constrainer.
*/
#include "PanelWidgets.h"

#include <cmath>

#include "LookAndFeels.h"

using namespace juce;

// Each size is the rounded difference of the scaled far and near edges, not the scaled width: x=1,
// width=2, sx=1.25 gives left 1.25→1, far edge 3.75, size 2.5→2 (even).
Rectangle<int> scaleDesignBounds(int x, int y, int width, int height, int yOffset, double sx, double sy)
{
    // nearbyint rounds halves to even in the default rounding mode.
    const double left = double(x) * sx, top = double(y) * sy;
    return {int(std::nearbyint(left)), yOffset + int(std::nearbyint(top)),
            int(std::nearbyint(double(x + width) * sx - left)), int(std::nearbyint(double(y + height) * sy - top))};
}

// --- level meter -------------------------------------------------------------

LevelMeter2::LevelMeter2()
{
    // A placeholder 10x10 size until setImages sizes the meter to the lit picture.
    setBounds(getX(), getY(), 10, 10);
    startTimer(60);
}

LevelMeter2::~LevelMeter2() { stopTimer(); }

void LevelMeter2::setImages(const Image& lit, const Image& unlit)
{
    // The unscaled sources are kept so every resize scales from the originals, never from an
    // already scaled copy.
    litSource = litImage = lit;
    unlitSource = unlitImage = unlit;
    setSize(lit.getWidth(), lit.getHeight());
}

void LevelMeter2::setPeakSource(const volatile int8_t* source)
{
    peakSource = source;
    // A new source starts from an empty meter rather than the last source's level.
    displayedLevel = 0;
}

void LevelMeter2::timerCallback()
{
    if (peakSource == nullptr) return;
    int level = *peakSource;
    // The clamp caps the top of the scale: 123 gives int(26.33745 × ln 124) = 126, the highest
    // displayed level; level 0 gives 0 and level 1 gives 18.
    if (level > maxLevel) level = maxLevel;
    // The driver writes 0..127, but the block is writable by other clients:
    // a negative byte is lower than any shown level and takes the falling
    // branch without a logarithm (ln of 0 or less has no integer value).
    int v = -1;
    if (level >= 0) v = int(26.33745f * float(std::log(double(float(level + 1)))));
    // A lower reading decays by 2 per 60 ms tick (1 at 2 or below), while an equal or higher one
    // is shown at once: shown 100, reading 50 → 98.
    if (int8_t(v) < int8_t(displayedLevel))
        displayedLevel = displayedLevel > 2 ? displayedLevel - 2 : displayedLevel - 1;
    else
        displayedLevel = v;
    // From 0 with a negative reading the decay gives -1, which is floored back to 0.
    if (displayedLevel < 0) displayedLevel = 0;
    repaint();
}

void LevelMeter2::paint(Graphics& g)
{
    const int h = litImage.isValid() ? litImage.getHeight() : 0;
    // Measured from the bottom: height 200, level 64 → litTop 100, so the lower half is lit.
    litTop = h - (h * displayedLevel) / 128;
    // The unlit picture is drawn whole and the lit one overlaid only from litTop down.
    if (unlitImage.isValid()) g.drawImageAt(unlitImage, 0, 0);
    if (litImage.isValid()) {
        const int w = litImage.getWidth();
        // False when the lit part is empty, so nothing is drawn at level 0.
        if (g.reduceClipRegion(0, litTop, w, h - litTop))
            g.drawImage(litImage, 0, litTop, w, h - litTop, 0, litTop, w, h - litTop);
    }
}

void LevelMeter2::resized()
{
    // At an empty size the current pictures stay: there is nothing to scale to.
    if (getWidth() < 1 || getHeight() < 1) return;
    if (litSource.isValid()) litImage = litSource.rescaled(getWidth(), getHeight(), Graphics::highResamplingQuality);
    if (unlitSource.isValid())
        unlitImage = unlitSource.rescaled(getWidth(), getHeight(), Graphics::highResamplingQuality);
}

// --- stereo slider group ---------------------------------------------------

SliderStereoGroup2::SliderStereoGroup2(const String& name, Slider* left, Slider* right, float knobWidth,
                                       float knobHeight, float gw, float gh, int c, ZelSliderLookAndFeel2* laf)
    : leftSlider(left), rightSlider(right), count(c), lookAndFeel(laf), groupHeight(gh), groupWidth(gw)
{
    setName(name);
    addAndMakeVisible(leftSlider);
    addAndMakeVisible(rightSlider);
    leftSlider->addMouseListener(this, false);
    rightSlider->addMouseListener(this, false);
    // All horizontal sizes are fractions of the design width: width 100, knob 30 → each slider 0.3
    // wide, the right one starting at 0.7, flush with the right edge.
    rightX = (groupWidth - knobWidth) / groupWidth;
    sliderWidth = knobWidth / groupWidth;
    knobWidthRatio = knobWidth / groupWidth;
    knobHeightRatio = knobHeight / groupHeight;
}

SliderStereoGroup2::~SliderStereoGroup2()
{
    leftSlider->removeMouseListener(this);
    rightSlider->removeMouseListener(this);
    leftSlider->setLookAndFeel(nullptr);
    rightSlider->setLookAndFeel(nullptr);
}

bool SliderStereoGroup2::inStrip(const MouseEvent& e) const
{
    return e.x >= strip.getX() && e.y >= strip.getY() && e.x < strip.getX() + strip.getWidth() &&
           e.y < strip.getY() + strip.getHeight();
}

void SliderStereoGroup2::resized()
{
    const float w = float(getWidth()), h = float(getHeight());
    // The shared look-and-feel's knob follows the group's current size.
    if (lookAndFeel != nullptr) lookAndFeel->setKnobSize(int(w * knobWidthRatio), int(h * knobHeightRatio));
    leftSlider->setBounds(0, 0, int(w * sliderWidth), int(h));
    rightSlider->setBounds(int(w * rightX), 0, int(w * sliderWidth), int(h));
    const int leftEdge = leftSlider->getRight();
    // The strip is the gap between the two sliders, at the left slider's height.
    strip = {leftEdge, leftSlider->getY(), rightSlider->getX() - leftEdge, leftSlider->getHeight()};
}

void SliderStereoGroup2::mouseMove(const MouseEvent& e) { setHighlight(inStrip(e)); }

void SliderStereoGroup2::mouseDown(const MouseEvent& e)
{
    if (inStrip(e)) {
        groupDrag = true;
        // Both sliders get the press so both start a drag together.
        rightSlider->mouseDown(e);
        leftSlider->mouseDown(e);
    } else {
        groupDrag = false;
    }
}

void SliderStereoGroup2::mouseDrag(const MouseEvent& e)
{
    // Only a drag that began in the strip moves the pair.
    if (!isEnabled() || !groupDrag) return;
    leftSlider->mouseDrag(e);
    rightSlider->mouseDrag(e);
    // After each drag step both are pulled to the lower value.
    equalise(true);
}

void SliderStereoGroup2::mouseUp(const MouseEvent& e)
{
    groupDrag = false;
    // A release outside the strip is not forwarded, though the group drag still ends.
    if (inStrip(e)) {
        leftSlider->mouseUp(e);
        rightSlider->mouseUp(e);
    }
}

void SliderStereoGroup2::mouseWheelMove(const MouseEvent& e, const MouseWheelDetails& wheel)
{
    if (!isEnabled()) return;
    const bool overStrip = inStrip(e);
    if (overStrip) {
        leftSlider->mouseWheelMove(e, wheel);
        rightSlider->mouseWheelMove(e, wheel);
    }
    // Outside the strip this only clears the highlight; inside it equalises the pair.
    equalise(overStrip);
}

void SliderStereoGroup2::equalise(bool flag)
{
    highlighted = flag;
    if (highlighted) {
        // Both take the lower value: 0.8 and 0.5 → both 0.5, notifying listeners asynchronously.
        const double m = jmin(leftSlider->getValue(), rightSlider->getValue());
        rightSlider->setValue(m, sendNotificationAsync);
        leftSlider->setValue(m, sendNotificationAsync);
    }
    setHighlight(highlighted);
}

void SliderStereoGroup2::setHighlight(bool flag)
{
    // A disabled group leaves the knob look as it is.
    if (!isEnabled()) return;
    if (lookAndFeel != nullptr) lookAndFeel->setKnobActive(flag);
    // The look-and-feel is shared, so both sliders are told to repaint with its new knob state.
    leftSlider->sendLookAndFeelChange();
    rightSlider->sendLookAndFeelChange();
}

// --- image button with a design rectangle ----------------------------------

void ZELImageButton::setDesignBounds(int x, int y, int width, int height)
{
    designX = x;
    designY = y;
    designWidth = width;
    designHeight = height;
    yOffset = 0;
}

Rectangle<int> ZELImageButton::getScaledBounds(double sx, double sy) const
{
    return scaleDesignBounds(designX, designY, designWidth, designHeight, yOffset, sx, sy);
}

// --- bounds constrainer ------------------------------------------------------

void BorderBoundsConstrainer::setBorder(int t, int l, int b, int r)
{
    top = t;
    left = l;
    bottom = b;
    right = r;
}

void BorderBoundsConstrainer::checkBounds(Rectangle<int>& bounds, const Rectangle<int>& previousBounds,
                                          const Rectangle<int>& limits, bool isStretchingTop, bool isStretchingLeft,
                                          bool isStretchingBottom, bool isStretchingRight)
{
    // The window's position is kept aside; only the size is constrained.
    const int keptX = bounds.getX(), keptY = bounds.getY();
    // Frame t=30, l=8, b=8, r=8 and menu bar 20: a 416x358 window becomes a 400x320 content area,
    // then 400x300 after the cut below.
    bounds = {bounds.getX() + left, bounds.getY() + top, bounds.getWidth() - right - left,
              bounds.getHeight() - bottom - top};
    // The cut is at most the height, so a very short window never gets a negative height.
    const int cut = jmin(menuBarHeight, bounds.getHeight());
    bounds.setY(bounds.getY() + cut);  // setY keeps the height
    bounds.setHeight(bounds.getHeight() - cut);
    // The base measures a dragged top or left edge against the previous
    // bounds, so they are taken to the same picture area; measured against
    // the whole window the frame would count as picture and the limits
    // would be missed by the frame's size.
    Rectangle<int> previous{previousBounds.getX() + left, previousBounds.getY() + top,
                            previousBounds.getWidth() - right - left, previousBounds.getHeight() - bottom - top};
    const int previousCut = jmin(menuBarHeight, previous.getHeight());
    previous.setY(previous.getY() + previousCut);
    previous.setHeight(previous.getHeight() - previousCut);
    // Limits and aspect ratio are applied by the base class to the picture areas alone.
    ComponentBoundsConstrainer::checkBounds(bounds, previous, limits, isStretchingTop, isStretchingLeft,
                                            isStretchingBottom, isStretchingRight);
    // The menu bar is added back, then the frame, to get window bounds again.
    bounds.setHeight(bounds.getHeight() + menuBarHeight);
    bounds = {bounds.getX() - left, bounds.getY() - top, bounds.getWidth() + right + left,
              bounds.getHeight() + bottom + top};
    // The saved position is restored, so only the size can change.
    bounds.setPosition(keptX, keptY);
}
