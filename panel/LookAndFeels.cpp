/*
Module: LookAndFeels.cpp
    The panel's look-and-feels. Drawing runs on the message thread; the knob
    pictures are rescaled only when a size is set, never while painting.
*/
#include "LookAndFeels.h"

#include <cmath>

#include "BinaryData.h"

using namespace juce;

// --- dB labels -------------------------------------------------------------------

ZELdBLabelLookAndFeel::ZELdBLabelLookAndFeel() : font(8.0f), referenceText("-63.5 dB") {}

// Font measuring runs under the message-thread lock; if the lock cannot be taken, the working font
// is returned as it stands, at whatever height the last call left it.
Font ZELdBLabelLookAndFeel::getLabelFont(Label& label)
{
    const MessageManagerLock lock;
    if (!lock.lockWasGained()) return font;

    // Starts at 20 and only shrinks when the reference text is wider than the label, so a label
    // wide enough for "-63.5 dB" at height 20 gets height 20.
    float height = 20.0f;
    font.setHeight(height);
    const float labelWidth = float(label.getWidth());
    if (font.getStringWidthFloat(referenceText) > labelWidth) {
        float width;
        // Steps down one unit at a time until the text fits or the height reaches 0; the font is
        // clamped to at least 0.1 while measuring, so a label too narrow for any height ends with
        // height 0.
        do {
            height -= 1.0f;
            font.setHeight(jlimit(0.1f, 10000.0f, height));
            width = font.getStringWidthFloat(referenceText);
        } while (labelWidth < width && height > 0.0f);
    }
    // A fresh font carrying only the found height is returned, again clamped to 0.1..10000; none
    // of the working font's other settings are carried over.
    return Font(jlimit(0.1f, 10000.0f, height));
}

// --- menu bar --------------------------------------------------------------------

void PopupMenuLookandFeel::drawMenuBarBackground(Graphics& g, int width, int height, bool, MenuBarComponent&)
{
    g.setColour(Colour(0xffd3d3d3));
    g.fillRect(0, 0, width, height);
}

int PopupMenuLookandFeel::getMenuBarItemWidth(MenuBarComponent& menuBar, int itemIndex, const String& itemText)
{
    const Font titleFont = getMenuBarFont(menuBar, itemIndex, itemText);
    // Text width rounded up plus 10 pixels of padding: a title measuring 37.2 gets 48.
    return int(std::ceil(titleFont.getStringWidthFloat(itemText))) + 10;
}

void PopupMenuLookandFeel::drawMenuBarItem(Graphics& g, int width, int height, int, const String& itemText, bool, bool,
                                           bool, MenuBarComponent& menuBar)
{
    // The rule is checked only for the "PatchNET" title and only when one has been set; an empty
    // std::function counts as no highlight.
    if (itemText == "PatchNET" && patchNetHighlight && patchNetHighlight(menuBar)) {
        g.setColour(Colour(0xff808080));
        g.fillRoundedRectangle(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 2.0f);
    }
    // The title text is black and centred, drawn over the highlight when there is one.
    g.setColour(Colour(0xff000000));
    g.drawText(itemText, 0, 0, width, height, Justification::centred, false);
}

// --- level sliders ---------------------------------------------------------------

void ZelSliderLookAndFeel2::drawLinearSlider(Graphics& g, int x, int y, int width, int height, float sliderPos,
                                             float minSliderPos, float maxSliderPos, Slider::SliderStyle style,
                                             Slider& slider)
{
    // Delegates straight to the thumb so nothing else of the slider is painted.
    drawLinearSliderThumb(g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style, slider);
}

int ZelSliderLookAndFeel2::getSliderThumbRadius(Slider&)
{
    // With the 33-high knob this gives (33 + 1) / 2 = 17, an even 32 gives 16, and before any knob
    // is built it is 0.
    const int h = currentKnob.isValid() ? currentKnob.getHeight() : 0;
    return (h + h % 2) / 2;
}

void ZelSliderLookAndFeel2::drawLinearSliderThumb(Graphics& g, int x, int y, int width, int height, float sliderPos,
                                                  float minSliderPos, float maxSliderPos, Slider::SliderStyle style,
                                                  Slider& slider)
{
    const bool lit = slider.isEnabled() && (slider.isMouseOverOrDragging() || slider.isMouseButtonDown());
    // Horizontal sliders draw nothing; styles other than vertical fall back to the base
    // look-and-feel.
    if (style == Slider::LinearHorizontal) return;
    if (style != Slider::LinearVertical) {
        LookAndFeel_V4::drawLinearSliderThumb(g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style,
                                              slider);
        return;
    }
    // The offset uses currentKnob's height even when the lit picture is drawn; setKnobSize
    // rescales both to the same size.
    const int k = currentKnob.isValid() ? currentKnob.getHeight() : 0;
    const Image& picture = lit ? onKnob : currentKnob;
    if (!picture.isValid()) return;
    // Left-aligned in the slider's drawing rectangle, centred on the value.
    const float top = sliderPos - float(k / 2);
    // Trace: k = 33 gives k / 2 = 16 in integer maths, so a thumb at sliderPos 100.7 starts at
    // 84.7 and is drawn at row 84 after truncation.
    g.drawImageTransformed(picture, AffineTransform::translation(float(x), float(int(top))));
}

void ZelSliderLookAndFeel2::loadKnobImages(int knobWidth, int knobHeight)
{
    struct Pair {
        const char* off;
        int offSize;
        const char* on;
        int onSize;
    };
    const Pair pictures[3] = {
        {BinaryData::_100_knob_off_png, BinaryData::_100_knob_off_pngSize, BinaryData::_100_knob_on_png,
         BinaryData::_100_knob_on_pngSize},
        {BinaryData::_150_knob_off_png, BinaryData::_150_knob_off_pngSize, BinaryData::_150_knob_on_png,
         BinaryData::_150_knob_on_pngSize},
        {BinaryData::_200_knob_off_png, BinaryData::_200_knob_off_pngSize, BinaryData::_200_knob_on_png,
         BinaryData::_200_knob_on_pngSize},
    };
    for (int i = 0; i < 3; ++i) {
        // offPictures and offPictures2 load the same data from the image cache, one set feeding
        // currentKnob and the other offKnob.
        offPictures[i] = ImageCache::getFromMemory(pictures[i].off, pictures[i].offSize);
        offPictures2[i] = ImageCache::getFromMemory(pictures[i].off, pictures[i].offSize);
        onPictures[i] = ImageCache::getFromMemory(pictures[i].on, pictures[i].onSize);
    }
    // Builds the knobs right away so the slider has a thumb before any later resize.
    setKnobSize(knobWidth, knobHeight);
}

void ZelSliderLookAndFeel2::setKnobSize(double width, double height)
{
    const int w = int(width), h = int(height);
    // An empty size (a window laid out at width or height 0) keeps the
    // current knobs: there is nothing to draw them into.
    if (w < 1 || h < 1) return;
    // The width of the large lit picture is the reference for choosing a set; if it failed to
    // load, r is 0 and the large set is always chosen.
    const double r = onPictures[2].isValid() ? onPictures[2].getWidth() : 0;
    // Example with a 100-pixel-wide large picture: width 50 picks set 0, 60 picks set 1, 70 picks
    // set 2.
    const int index = width < r * 0.55 ? 0 : width < r * 0.65 ? 1 : 2;
    knobSet = index;
    // All three knobs are rebuilt from the chosen set at the exact requested size, replacing
    // whatever setKnobActive last chose.
    currentKnob = offPictures[index].rescaled(w, h, Graphics::highResamplingQuality);
    offKnob = offPictures2[index].rescaled(w, h, Graphics::highResamplingQuality);
    onKnob = onPictures[index].rescaled(w, h, Graphics::highResamplingQuality);
    // At the picture's own size rescaled() hands back the cached picture
    // itself; the centre line must not be drawn into the image cache.
    onKnob.duplicateIfShared();
    if (onKnob.isValid()) {
        Graphics g(onKnob);
        g.setColour(Colour(0xffff0000));
        if (drawCentreLine) {
            // A half-pixel red line across the middle, inset one pixel at each end, marks the
            // centre on the lit knob only.
            const float W = float(onKnob.getWidth()), H = float(onKnob.getHeight());
            g.drawLine(1.0f, H / 2, W - 1.0f, H / 2, 0.5f);
        }
    }
}

// Switches the drawn knob to the lit or unlit picture at the current size; a later setKnobSize
// resets it to unlit.
void ZelSliderLookAndFeel2::setKnobActive(bool active) { currentKnob = active ? onKnob : offKnob; }
