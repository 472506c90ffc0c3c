/*
Module: PatchNetLoopbackDialog.cpp
    Selectors, curves and pictures of the loopback dialog.
*/
#include "PatchNetLoopbackDialog.h"

using namespace juce;

// Keeps start and end for the end dots drawn in paintOverChildren; the path itself is a single
// quadratic piece through control.
void LoopBackConnectionPath::setCurve(Point<float> s, Point<float> e, Point<float> control)
{
    curve.clear();
    start = s;
    end = e;
    curve.startNewSubPath(start);
    curve.quadraticTo(control, end);
}

PatchNetLoopbackDialog::PatchNetLoopbackDialog(const void* smallOff, int smallOffBytes, const void* largeOff,
                                               int largeOffBytes, const void* largeOn, int largeOnBytes, float upperX,
                                               float upperY, float upperW, float upperH, float lowerX, float lowerY,
                                               float lowerW, float lowerH, float p2x, float p2y, float p3x, float p3y,
                                               float p4x, float p4y, float p5x, float p5y, float p0x, float p0y,
                                               float p1x, float p1y, uint32 colour)
    : smallOffData(smallOff),
      smallOffSize(smallOffBytes),
      largeOffData(largeOff),
      largeOffSize(largeOffBytes),
      largeOnData(largeOn),
      largeOnSize(largeOnBytes),
      curveColour(colour)
{
    // The large unlit picture sets the first size; resized rebuilds both pictures at the dialog's
    // size.
    background = ImageCache::getFromMemory(largeOffData, largeOffSize);
    litImage = ImageCache::getFromMemory(largeOnData, largeOnSize);

    addAndMakeVisible(upperSelector);
    addAndMakeVisible(lowerSelector);
    upperSelector.addListener(this);
    lowerSelector.addListener(this);

    // Points are stored as fractions of the dialog size; the parameters arrive in the order 2, 3,
    // 4, 5, 0, 1 and are filed by index.
    pointFractions[0] = {p0x, p0y};
    pointFractions[1] = {p1x, p1y};
    pointFractions[2] = {p2x, p2y};
    pointFractions[3] = {p3x, p3y};
    pointFractions[4] = {p4x, p4y};
    pointFractions[5] = {p5x, p5y};
    upperFraction = {upperX, upperY, upperW, upperH};
    lowerFraction = {lowerX, lowerY, lowerW, lowerH};

    // setSize may call resized before createCurves runs. In that case updateCurves creates the
    // curves first, and the guard stops the later createCurves call from adding more.
    setSize(background.getWidth(), background.getHeight());
    createCurves();
    resized();
}

PatchNetLoopbackDialog::~PatchNetLoopbackDialog()
{
    upperSelector.removeListener(this);
    lowerSelector.removeListener(this);
}

void PatchNetLoopbackDialog::createCurves()
{
    // The guard keeps the lists at exactly four curves, two per selector, whichever call comes
    // first.
    if (curvesCreated) return;
    curvesCreated = true;
    for (int i = 0; i < 4; ++i) {
        auto* curve = new LoopBackConnectionPath();
        // Each curve starts degenerate, at a single point, until updateCurves places it.
        curve->setCurve(points[0], points[0], {});
        (i < 2 ? upperCurves : lowerCurves).add(curve);
    }
    // Only the second lower curve takes curveColour.
    lowerCurves[1]->setColour(Colour(curveColour));
}

void PatchNetLoopbackDialog::updateCurves()
{
    createCurves();
    // Both lists end at points 0 and 1; the upper curves start at points 2 and 3, the lower ones
    // at points 4 and 5.
    upperCurves[0]->setCurve(points[2], points[0], controls[0]);
    upperCurves[1]->setCurve(points[3], points[1], controls[1]);
    lowerCurves[0]->setCurve(points[4], points[0], controls[2]);
    lowerCurves[1]->setCurve(points[5], points[1], controls[3]);
}

void PatchNetLoopbackDialog::resized()
{
    const int W = getWidth(), H = getHeight();
    if (W < 1 || H < 1) return;
    const float w = float(W), h = float(H);
    litImage = ImageCache::getFromMemory(largeOnData, largeOnSize).rescaled(W, H, Graphics::highResamplingQuality);
    // The small picture serves small windows, the large one the rest.
    const Image small = ImageCache::getFromMemory(smallOffData, smallOffSize);
    // With a small picture 300 wide the threshold is 390, so a 400-wide dialog rescales the large
    // picture and a 390-wide one rescales the small picture.
    if (w > float(small.getWidth()) * 1.3f)
        background =
            ImageCache::getFromMemory(largeOffData, largeOffSize).rescaled(W, H, Graphics::highResamplingQuality);
    else
        background = small.rescaled(W, H, Graphics::highResamplingQuality);

    // Fractions become pixels by truncation: 0.25 of a 401-wide dialog gives 100.
    auto scale = [w, h](Rectangle<float> f) {
        return Rectangle<int>(int(f.getX() * w), int(f.getY() * h), int(f.getWidth() * w), int(f.getHeight() * h));
    };
    upperSelector.setBounds(scale(upperFraction));
    lowerSelector.setBounds(scale(lowerFraction));

    for (int i = 0; i < 6; ++i) points[i] = {float(int(pointFractions[i].x * w)), float(int(pointFractions[i].y * h))};
    const float factors[4][2] = {
        {0.397643f, 0.838758f}, {0.307643f, 0.926087f}, {0.579618f, 0.738758f}, {0.579618f, 0.878509f}};
    // Control points are fixed fractions of the size, truncated the same way.
    for (int i = 0; i < 4; ++i) controls[i] = {float(int(factors[i][0] * w)), float(int(factors[i][1] * h))};

    updateCurves();
    // Must come after the bounds are set, because the selector images are cut from the rescaled
    // pictures at the selectors' new places.
    updateSelectorImages();
}

void PatchNetLoopbackDialog::updateSelectorImages()
{
    // Normal and over show the unlit picture beneath the selector, and down shows the lit one, so
    // the selector blends into the background until pressed.
    for (auto* selector : {&upperSelector, &lowerSelector}) {
        const auto r = selector->getBounds();
        const Image normal = background.getClippedImage(r);
        const Image down = litImage.getClippedImage(r);
        selector->setImages(false, true, true, normal, 1.0f, Colour(), normal, 1.0f, Colour(), down, 1.0f, Colour());
    }
}

void PatchNetLoopbackDialog::paint(Graphics& g)
{
    if (background.isValid()) g.drawImageAt(background, 0, 0);
}

void PatchNetLoopbackDialog::paintOverChildren(Graphics& g)
{
    const bool upperOn = upperSelector.getToggleState(), lowerOn = lowerSelector.getToggleState();
    // Nothing is drawn with both selectors off or both disabled; when both are on, the upper
    // curves are drawn.
    if (!upperOn && !lowerOn) return;
    if (!upperSelector.isEnabled() && !lowerSelector.isEnabled()) return;
    const auto& list = upperOn ? upperCurves : lowerCurves;
    const float f = jmax(5.0f, float(getWidth()) * 0.025f);
    for (const auto* curve : list) {
        g.setColour(curve->getColour());
        const Point<float> s = curve->getStart(), e = curve->getEnd();
        g.fillEllipse(s.x - f, s.y - f, 2 * f, 2 * f);
        g.fillEllipse(e.x - f, e.y - f, 2 * f, 2 * f);
        g.strokePath(curve->getPath(), PathStrokeType(f * 0.5f, PathStrokeType::mitered, PathStrokeType::butt));
    }
}

int PatchNetLoopbackDialog::getMode() const
{
    // The lower selector wins when both are on.
    if (lowerSelector.getToggleState()) return 0;
    if (upperSelector.getToggleState()) return 1;
    return -1;
}

void PatchNetLoopbackDialog::setMode(int mode)
{
    // When the state changes, the synchronous notification runs buttonClicked, which turns the
    // other selector off and sends "loopback_update". Any other mode clears both selectors
    // silently.
    if (mode == 1) {
        upperSelector.setToggleState(true, sendNotificationSync);
    } else if (mode == 0) {
        lowerSelector.setToggleState(true, sendNotificationSync);
    } else {
        upperSelector.setToggleState(false, dontSendNotification);
        lowerSelector.setToggleState(false, dontSendNotification);
    }
    repaint();
}

void PatchNetLoopbackDialog::buttonClicked(Button* button)
{
    // The two selectors act as a pair of radio buttons.
    upperSelector.setToggleState(false, dontSendNotification);
    lowerSelector.setToggleState(false, dontSendNotification);
    // The clicked selector ends up on, whatever state its click gave it.
    button->setToggleState(true, dontSendNotification);
    repaint();
    sendActionMessage("loopback_update");
}
