/*
Module: PatchNetLoopbackDialog.h
    The loopback dialog: chooses what feeds the device's virtual recording
    channels 3 and 4, the hardware playback pair 1/2 (mode 1, upper selector)
    or the virtual playback pair 3/4 (mode 0, lower selector). Two green
    curves show the choice. The dialog keeps no device state: every selector
    click sends "loopback_update" and the main window reads getMode.

    Geometry is given as fractions of the dialog's size, so the content
    scales with the window. Everything runs on the message thread.
*/
#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

// One curve of the dialog; never a child, the dialog draws it.
class LoopBackConnectionPath : public juce::Component {
public:
    LoopBackConnectionPath() = default;

    void setCurve(juce::Point<float> start, juce::Point<float> end, juce::Point<float> control);
    juce::Point<float> getStart() const { return start; }
    juce::Point<float> getEnd() const { return end; }
    juce::Colour getColour() const { return juce::Colour(colour); }
    void setColour(juce::Colour c) { colour = c.getARGB(); }
    const juce::Path& getPath() const { return curve; }

private:
    juce::Path curve;
    juce::uint32 colour = 0xff008000;
    juce::Point<float> start, end;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(LoopBackConnectionPath)
};

class PatchNetLoopbackDialog : public juce::Component, public juce::Button::Listener, public juce::ActionBroadcaster {
public:
    PatchNetLoopbackDialog(const void* smallOff, int smallOffSize, const void* largeOff, int largeOffSize,
                           const void* largeOn, int largeOnSize, float upperX, float upperY, float upperW, float upperH,
                           float lowerX, float lowerY, float lowerW, float lowerH, float p2x, float p2y, float p3x,
                           float p3y, float p4x, float p4y, float p5x, float p5y, float p0x, float p0y, float p1x,
                           float p1y, juce::uint32 curveColour);
    ~PatchNetLoopbackDialog() override;

    // 0 when the lower selector is on, else 1 when the upper one is, else -1.
    int getMode() const;
    // 1 and 0 switch their selector on as a click would (a message only when
    // its state changes); any other value switches both off silently.
    void setMode(int mode);

    void paint(juce::Graphics& g) override;
    void paintOverChildren(juce::Graphics& g) override;
    void resized() override;
    void buttonClicked(juce::Button* button) override;

    juce::ImageButton& getUpperSelector() { return upperSelector; }
    juce::ImageButton& getLowerSelector() { return lowerSelector; }
    juce::Point<float> getPoint(int index) const { return points[index]; }               // P0..P5
    juce::Point<float> getControlPoint(int index) const { return controls[index - 1]; }  // C1..C4
    const LoopBackConnectionPath* getCurve(bool upper, int index) const
    {
        return (upper ? upperCurves : lowerCurves)[index];
    }
    const juce::Image& getBackground() const { return background; }

private:
    void createCurves();
    void updateCurves();
    void updateSelectorImages();

    bool curvesCreated = false;
    juce::OwnedArray<LoopBackConnectionPath> upperCurves;  // mode 1: P2 -> P0, P3 -> P1
    juce::OwnedArray<LoopBackConnectionPath> lowerCurves;  // mode 0: P4 -> P0, P5 -> P1
    juce::Point<float> pointFractions[6];                  // P0..P5 as fractions of the size
    juce::Rectangle<float> upperFraction, lowerFraction;   // the selectors, likewise
    juce::Point<float> points[6];                          // P0..P5 at the current size, whole numbers
    juce::Point<float> controls[4];                        // C1..C4 at the current size
    juce::ImageButton upperSelector, lowerSelector;
    juce::Image background;    // unlit picture at the dialog's size
    juce::Image litImage;      // lit picture at the dialog's size
    const void* smallOffData;  // built-in pictures, not owned
    int smallOffSize;
    const void* largeOffData;
    int largeOffSize;
    const void* largeOnData;
    int largeOnSize;
    juce::uint32 curveColour;  // given to the last curve

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PatchNetLoopbackDialog)
};
