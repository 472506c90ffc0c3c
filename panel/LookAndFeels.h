/*
Module: LookAndFeels.h
    The panel's three look-and-feels over LookAndFeel_V4: the dB labels' font
    that always leaves room for the widest attenuation text, the flat grey
    menu bar, and the level sliders drawn as a knob picture that follows the
    window's size class. Each is owned by the main window, which outlives
    every component using it.
*/
#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>

class ZELdBLabelLookAndFeel : public juce::LookAndFeel_V4 {
public:
    ZELdBLabelLookAndFeel();

    // The largest height, counting down from 20, at which "-63.5 dB" fits the
    // label's width; the label's own text is never measured.
    juce::Font getLabelFont(juce::Label& label) override;

private:
    juce::Font font;             // working font, re-measured by every call
    juce::String referenceText;  // the widest text a dB label shows

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ZELdBLabelLookAndFeel)
};

class PopupMenuLookandFeel : public juce::LookAndFeel_V4 {
public:
    PopupMenuLookandFeel() = default;

    void drawMenuBarBackground(juce::Graphics& g, int width, int height, bool isMouseOverBar,
                               juce::MenuBarComponent& menuBar) override;
    int getMenuBarItemWidth(juce::MenuBarComponent& menuBar, int itemIndex, const juce::String& itemText) override;
    // Titles look the same whether hovered, open or not. "PatchNET" is
    // highlighted while the highlight rule (set by the menu bar's owner)
    // answers true.
    void drawMenuBarItem(juce::Graphics& g, int width, int height, int itemIndex, const juce::String& itemText,
                         bool isMouseOverItem, bool isMenuOpen, bool isMouseOverBar,
                         juce::MenuBarComponent& menuBar) override;

    void setPatchNetHighlightRule(std::function<bool(juce::MenuBarComponent&)> rule)
    {
        patchNetHighlight = std::move(rule);
    }

private:
    std::function<bool(juce::MenuBarComponent&)> patchNetHighlight;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PopupMenuLookandFeel)
};

class ZelSliderLookAndFeel2 : public juce::LookAndFeel_V4 {
public:
    ZelSliderLookAndFeel2() = default;

    // No track and no background: only the thumb.
    void drawLinearSlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPos, float minSliderPos,
                          float maxSliderPos, juce::Slider::SliderStyle style, juce::Slider& slider) override;
    void drawLinearSliderThumb(juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                               float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle style,
                               juce::Slider& slider) override;
    // Half the knob height, rounded up: the inset of the value range.
    int getSliderThumbRadius(juce::Slider& slider) override;

    // Loads the nine knob pictures, then setKnobSize(width, height).
    void loadKnobImages(int knobWidth, int knobHeight);
    // Picks the small, middle or large set for the width and rebuilds the
    // knobs at that size; the current knob restarts unlit.
    void setKnobSize(double width, double height);
    void setKnobActive(bool active);

    // For the slider groups and the tests.
    const juce::Image& getCurrentKnob() const { return currentKnob; }
    const juce::Image& getOnKnob() const { return onKnob; }
    int getKnobSet() const { return knobSet; }

private:
    juce::Image onKnob;           // lit knob at the current size, centre line drawn on it (own pixels)
    juce::Image currentKnob;      // the knob drawn normally: shares offKnob's or onKnob's pixels
    juce::Image offKnob;          // unlit knob at the current size
    juce::Image offPictures[3];   // unlit sources: 0 small, 1 middle, 2 large
    juce::Image offPictures2[3];  // the same unlit sources, for offKnob
    juce::Image onPictures[3];    // lit sources
    bool drawCentreLine = true;
    int knobSet = -1;  // index of the set in use, -1 before the first size

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ZelSliderLookAndFeel2)
};
