/*
Module: PanelWidgets.h
    Small components of the control panel: the picture level meter, the
    stereo slider group, the image button with a layout rectangle in picture
    coordinates, the panel's label class and the constrainer that applies
    size limits to the picture area of a framed window below its menu bar.
    Everything runs on the message thread.
*/
#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <cstdint>

class ZelSliderLookAndFeel2;

// Rounds a design rectangle scaled by (sx, sy) to whole pixels, every term in
// double precision and each result to the nearest integer, halves to even.
juce::Rectangle<int> scaleDesignBounds(int x, int y, int width, int height, int yOffset, double sx, double sy);

// Peak meter drawn from a lit and an unlit picture; reads one signed byte of
// the driver's status block every 60 ms. It never writes or frees the byte.
class LevelMeter2 : public juce::Component, public juce::Timer {
public:
    LevelMeter2();
    ~LevelMeter2() override;

    void setImages(const juce::Image& lit, const juce::Image& unlit);
    void setPeakSource(const volatile int8_t* source);

    void timerCallback() override;
    void paint(juce::Graphics& g) override;
    void resized() override;

    int getDisplayedLevel() const { return displayedLevel; }
    int getLitTop() const { return litTop; }

private:
    juce::Image litImage;    // lit picture at the meter's size
    juce::Image unlitImage;  // unlit picture at the meter's size
    juce::Image litSource;   // as handed over
    juce::Image unlitSource;
    const volatile int8_t* peakSource = nullptr;  // not owned
    int displayedLevel = 0;                       // 0..126
    int litTop = 0;                               // top row of the lit part, set by paint
    uint8_t maxLevel = 123;                       // higher levels count as this

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(LevelMeter2)
};

// The two level sliders of a stereo pair; a press in the strip between them
// moves both until the release, a wheel turn there moves and equalises both.
class SliderStereoGroup2 : public juce::Component, public juce::Slider::Listener {
public:
    SliderStereoGroup2(const juce::String& name, juce::Slider* left, juce::Slider* right, float knobWidth,
                       float knobHeight, float groupWidth, float groupHeight, int count,
                       ZelSliderLookAndFeel2* lookAndFeel);
    ~SliderStereoGroup2() override;

    void mouseMove(const juce::MouseEvent& e) override;
    void mouseEnter(const juce::MouseEvent&) override {}
    void mouseExit(const juce::MouseEvent&) override {}
    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void mouseDoubleClick(const juce::MouseEvent&) override {}
    void mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;
    void paint(juce::Graphics&) override {}
    void resized() override;
    void sliderValueChanged(juce::Slider*) override {}
    void sliderDragStarted(juce::Slider*) override {}

    void setHighlight(bool flag);
    void equalise(bool flag);

    juce::Rectangle<int> getStrip() const { return strip; }
    bool isHighlighted() const { return highlighted; }

private:
    bool inStrip(const juce::MouseEvent& e) const;

    juce::Slider* leftSlider;  // owned by the main window
    juce::Slider* rightSlider;
    bool highlighted = true;
    bool groupDrag = false;
    int count;                           // kept; nothing reads it
    juce::Rectangle<int> strip;          // between the sliders, group coordinates
    ZelSliderLookAndFeel2* lookAndFeel;  // not owned
    float rightX;
    float sliderWidth;
    float knobWidthRatio;
    float knobHeightRatio;
    float groupHeight;
    float groupWidth;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SliderStereoGroup2)
};

// Image button that keeps its place in picture coordinates.
class ZELImageButton : public juce::ImageButton {
public:
    explicit ZELImageButton(const juce::String& name) : juce::ImageButton(name) {}

    void setDesignBounds(int x, int y, int width, int height);
    juce::Rectangle<int> getScaledBounds(double sx, double sy) const;

private:
    int designX = 0, designY = 0, designWidth = 0, designHeight = 0;
    int yOffset = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ZELImageButton)
};

class ZELLabel : public juce::Label {
public:
    using juce::Label::Label;
};

// Size limits and aspect ratio apply to the picture area: inside the window
// frame and below the menu bar. The position is never moved.
class BorderBoundsConstrainer : public juce::ComponentBoundsConstrainer {
public:
    void setBorder(int top, int left, int bottom, int right);
    void setMenuBarHeight(int height) { menuBarHeight = height; }

    void checkBounds(juce::Rectangle<int>& bounds, const juce::Rectangle<int>& previousBounds,
                     const juce::Rectangle<int>& limits, bool isStretchingTop, bool isStretchingLeft,
                     bool isStretchingBottom, bool isStretchingRight) override;
    void resizeStart() override {}

private:
    int top = 0, left = 0, bottom = 0, right = 0;  // the window frame around the content
    int menuBarHeight = 0;
};
