/*
Module: PictureArt.cpp
    Artwork of the panel's pictures. Each drawing works in the coordinates of
    its large picture (main 452 x 580, routing 522 x 424, loopback 314 x 322)
    and the small forms are the same drawing at half scale, so every control
    of the layout tables lands on its rectangle in every size.

    Lit pictures are the unlit drawing with the controls switched on: only
    their control regions are ever cut out and shown.
*/
#include "PictureArt.h"

using namespace juce;

namespace {
// Palette shared by the drawings below; kRed marks a switched-on control in the main, routing and
// loopback pictures, and kPanelEdge frames and backs most controls.
const Colour kPanel(0xff2b2e33);
const Colour kPanelEdge(0xff15171a);
const Colour kText(0xffe6e6e6);
const Colour kDimText(0xff9aa0a6);
const Colour kOffGrey(0xff60656c);
const Colour kRed(0xffe02020);
const Colour kDotRing(0xff8a9099);

// Font height is in the drawing's own coordinates, so the half-scale pictures get half-height text
// through the scale transform that draw sets before any drawing runs.
Font labelFont(float height, bool bold = false)
{
    return Font(Font::getDefaultSansSerifFontName(), height, bold ? Font::bold : Font::plain);
}

// Sets colour and font, then draws s within area; the false turns off ellipsis, so text that is
// too long is not shortened with dots.
void text(Graphics& g, const String& s, Rectangle<float> area, float height, Colour colour,
          Justification just = Justification::centred, bool bold = false)
{
    g.setColour(colour);
    g.setFont(labelFont(height, bold));
    g.drawText(s, area, just, false);
}

// The true clears the new image. A software image needs no display. ARGB gives a transparent
// background, used for the knob and the icon; every other picture is opaque RGB.
Image canvas(int w, int h, bool alpha = false)
{
    Image image(alpha ? Image::ARGB : Image::RGB, w, h, true, SoftwareImageType());
    return image;
}

// --- main picture (452 x 580) -------------------------------------------------

const Rectangle<float> kMeters[4] = {{65, 145, 20, 288}, {151, 145, 20, 288}, {283, 145, 20, 288}, {369, 145, 20, 288}};
// Two mute buttons, one under each block, both shown switched on in the lit picture.
const Rectangle<float> kMutes[2] = {{78, 513, 77, 44}, {298, 513, 77, 44}};
// Knob groups, 56 wide; each carries two slider tracks, one under its left and one under its right
// knob column.
const Rectangle<float> kGroups[2] = {{89, 129, 56, 320}, {307, 129, 56, 320}};
// Dark label plates below the meters, two per block.
const Rectangle<float> kLabels[4] = {{35, 461, 81, 32}, {118, 461, 81, 32}, {253, 461, 81, 32}, {336, 461, 81, 32}};

// Divides r into 24 equal segments; for a 288-tall meter each step is 12 units, filled 9 tall with
// 1.5 left blank above and below and 3 at each side.
void drawMeterScale(Graphics& g, Rectangle<float> r, bool lit)
{
    g.setColour(kPanelEdge);
    g.fillRect(r);
    const int segments = 24;
    const float step = r.getHeight() / segments;
    for (int i = 0; i < segments; ++i) {
        // Segment 0 is the top one: red, then yellow, then green downwards.
        Colour on = i < 3 ? Colour(0xffff3030) : i < 8 ? Colour(0xffffd21f) : Colour(0xff31d843);
        // The off colour is the same hue at 22% brightness, so a lit region cut out of the lit
        // picture lines up segment for segment with the unlit one.
        Colour off = on.withMultipliedBrightness(0.22f);
        g.setColour(lit ? on : off);
        g.fillRect(r.getX() + 3, r.getY() + i * step + 1.5f, r.getWidth() - 6, step - 3);
    }
}

// Dark rounded frame, then a face inset by 3 that is red when lit and grey otherwise; the bold
// label turns white when lit.
void drawMuteButton(Graphics& g, Rectangle<float> r, bool lit)
{
    g.setColour(kPanelEdge);
    g.fillRoundedRectangle(r, 6);
    g.setColour(lit ? kRed : kOffGrey);
    g.fillRoundedRectangle(r.reduced(3), 5);
    text(g, "MUTE", r, 16, lit ? Colours::white : kText, Justification::centred, true);
}

void drawMain(Graphics& g, bool lit)
{
    g.fillAll(kPanel);
    g.setColour(kPanelEdge);
    g.drawRect(Rectangle<float>(0, 0, 452, 580), 3);
    text(g, "KOLV IVU", {0, 12, 452, 40}, 26, kText, Justification::centred, true);
    // Two 194-wide blocks at x 20 and 238; 238 + 194 = 432 leaves the same 20-unit margin on the
    // right as on the left.
    const float blockX[2] = {20, 238};
    const char* blockName[2] = {"INPUT", "OUTPUT"};
    for (int b = 0; b < 2; ++b) {
        g.setColour(kPanelEdge.brighter(0.15f));
        g.drawRoundedRectangle(blockX[b], 70, 194, 500, 8, 2);
        text(g, blockName[b], {blockX[b], 80, 194, 30}, 20, kText, Justification::centred, true);
    }
    // Only meter 0 is ever drawn lit; the other three stay dark in both forms.
    for (int m = 0; m < 4; ++m) drawMeterScale(g, kMeters[m], lit && m == 0);
    for (const auto& group : kGroups) {
        // Slider tracks: centred under the left and the right knob column
        // (knob 22 wide at the left and right edge of the 56-wide group).
        for (float cx : {group.getX() + 11, group.getRight() - 11}) {
            g.setColour(kPanelEdge);
            g.fillRoundedRectangle(cx - 3, group.getY() + 14, 6, group.getHeight() - 28, 3);
            g.setColour(kDimText);
            for (int t = 0; t <= 10; ++t) {
                // Eleven tick marks (t = 0..10). For a group at y 129 and 320 tall they run from y
                // 146 to 432, 28.6 apart, just left of the track.
                float y = group.getY() + 17 + t * (group.getHeight() - 34) / 10;
                g.drawLine(cx - 8, y, cx - 5, y, 1);
            }
        }
    }
    for (const auto& label : kLabels) {
        g.setColour(kPanelEdge);
        g.fillRoundedRectangle(label, 4);
    }
    for (int b = 0; b < 2; ++b) drawMuteButton(g, kMutes[b], lit);
}

// --- knob (22 x 33) -----------------------------------------------------------

void drawKnob(Graphics& g, bool lit)
{
    // Drawn at unit scale; the small form scales 33 to 16.5, so its 17-row canvas keeps the last
    // half row transparent.
    const Rectangle<float> r(0, 0, 22, 33);
    g.setColour(lit ? Colour(0xffffb347) : Colour(0xffb8bcc2));
    g.fillRoundedRectangle(r.reduced(0.5f), 3);
    g.setColour(lit ? Colour(0xff8a4b00) : Colour(0xff3a3d42));
    g.drawRoundedRectangle(r.reduced(0.5f), 3, 1);
    for (float y : {9.0f, 13.0f, 20.0f, 24.0f}) g.drawLine(3, y, 19, y, 1);
    g.setColour(Colours::black);
    g.drawLine(2, 16.5f, 20, 16.5f, 1.5f);
}

// --- routing picture (522 x 424) ----------------------------------------------

const int kFirstRow = 104, kRowStep = 46;
// x of each dot column: the inputs, then Windows OUT and IN, then ASIO OUT and IN. Rows start at y
// 104 and step 46, so row 5 is at y 334.
const int kColumns[5] = {98, 195, 273, 369, 447};

// Unlike drawLoopDot, x and y are the dot's top-left corner; the 18-unit dot has a ring inset by
// 2.
void drawPortDot(Graphics& g, float x, float y)
{
    g.setColour(kPanelEdge);
    g.fillEllipse(x, y, 18, 18);
    g.setColour(kDotRing);
    g.drawEllipse(x + 2, y + 2, 14, 14, 2);
}

void drawOutSwitch(Graphics& g, Rectangle<float> r, int form)  // 0 plain, 1 grey crossed, 2 red crossed
{
    g.setColour(kPanelEdge);
    g.fillRoundedRectangle(r, 5);
    const Colour face = form == 2 ? kRed : form == 1 ? Colour(0xffa8adb3) : kOffGrey;
    g.setColour(face);
    g.fillRoundedRectangle(r.reduced(3), 4);
    text(g, "OUT", r, 15, kText, Justification::centred, true);
    // Crossed forms get a diagonal from the bottom-left to the top-right corner, inset by 6 and
    // white on the red face.
    if (form != 0) {
        g.setColour(form == 2 ? Colours::white : kPanelEdge);
        g.drawLine(r.getX() + 6, r.getBottom() - 6, r.getRight() - 6, r.getY() + 6, 3);
    }
}

void drawMixLabel(Graphics& g, Rectangle<float> r, const String& s, bool lit)
{
    g.setColour(kPanelEdge);
    g.fillRoundedRectangle(r, 5);
    g.setColour(lit ? kRed : kOffGrey);
    g.fillRoundedRectangle(r.reduced(3), 4);
    text(g, s, r, 13, kText, Justification::centred, true);
}

void drawPatchNet(Graphics& g, bool lit)
{
    g.fillAll(kPanel);
    g.setColour(kPanelEdge);
    g.drawRect(Rectangle<float>(0, 0, 522, 424), 3);
    text(g, "PatchNET", {12, 8, 200, 36}, 24, kText, Justification::centredLeft, true);

    // Blocks: the input column, then Windows and ASIO with OUT and IN columns.
    g.setColour(kPanelEdge.brighter(0.15f));
    g.drawRoundedRectangle(20, 48, 130, 326, 8, 2);
    g.drawRoundedRectangle(165, 48, 160, 326, 8, 2);
    g.drawRoundedRectangle(339, 48, 160, 326, 8, 2);
    text(g, "INPUTS", {20, 64, 130, 24}, 15, kText, Justification::centred, true);
    text(g, "WINDOWS", {236, 52, 86, 20}, 13, kText, Justification::centred, true);
    text(g, "ASIO", {410, 52, 86, 20}, 13, kText, Justification::centred, true);
    const char* heads[4] = {"OUT", "IN", "OUT", "IN"};
    // Column heads for columns 1 to 4, each in a 50-wide box starting 16 left of the column's x.
    for (int c = 1; c < 5; ++c) text(g, heads[c - 1], {float(kColumns[c] - 16), 78, 50, 20}, 12, kDimText);

    const char* inputRows[6] = {"IN 1", "IN 2", "VIRTUAL 3", "VIRTUAL 4", "IN 5", "IN 6"};
    for (int i = 0; i < 6; ++i) {
        const float y = float(kFirstRow + kRowStep * i);
        // Rows 0 to 3 are in full colour and get an input dot; rows 4 and 5 are dimmed and have no
        // dot in column 0. Every row is numbered in the four client columns.
        text(g, inputRows[i], {24, y - 1, 70, 20}, 11, i < 4 ? kText : kDimText, Justification::centredRight);
        if (i < 4) drawPortDot(g, float(kColumns[0]), y);
        for (int c = 1; c < 5; ++c) {
            text(g, String(i + 1), {float(kColumns[c] - 20), y - 1, 18, 20}, 11, kDimText, Justification::centredRight);
            drawPortDot(g, float(kColumns[c]), y);
        }
    }

    const Rectangle<float> wdmSwitch(176, 60, 56, 38), asioSwitch(350, 60, 56, 38);
    // The lit picture has both switch forms: the Windows switch red and crossed, the ASIO switch
    // grey and crossed.
    drawOutSwitch(g, wdmSwitch, lit ? 2 : 0);
    drawOutSwitch(g, asioSwitch, lit ? 1 : 0);
    drawMixLabel(g, {25, 382, 150, 34}, "MIX 3/4 TO 1/2", lit);
    drawMixLabel(g, {191, 382, 150, 34}, "MIX 5/6 TO 1/2", lit);
    // Only the lit picture has this dot. Its white spot is a small highlight near the dot's
    // top-left.
    if (lit) {
        // The port image: a red dot in (194, 104, 18, 18).
        g.setColour(kRed);
        g.fillEllipse(194, 104, 18, 18);
        g.setColour(Colours::white.withAlpha(0.7f));
        g.fillEllipse(199, 108, 5, 5);
    }
}

// --- loopback picture (314 x 322) ---------------------------------------------

void drawLoopDot(Graphics& g, float cx, float cy)
{
    // Centred on (cx, cy), unlike drawPortDot, so the point lists below give dot centres.
    g.setColour(kPanelEdge);
    g.fillEllipse(cx - 8, cy - 8, 16, 16);
    g.setColour(kDotRing);
    g.drawEllipse(cx - 6, cy - 6, 12, 12, 2);
}

void drawLoopback(Graphics& g, bool lit)
{
    g.fillAll(kPanel);
    g.setColour(kPanelEdge);
    g.drawRect(Rectangle<float>(0, 0, 314, 322), 3);
    text(g, "PLAYBACK", {62, 14, 110, 26}, 15, kText, Justification::centred, true);
    text(g, "RECORDING", {190, 14, 118, 26}, 15, kText, Justification::centred, true);
    g.setColour(kPanelEdge.brighter(0.15f));
    g.drawRoundedRectangle(68, 48, 234, 230, 8, 2);
    text(g, "HARDWARE", {110, 58, 150, 20}, 13, kDimText, Justification::centredLeft, true);
    text(g, "VIRTUAL", {110, 168, 150, 20}, 13, kDimText, Justification::centredLeft, true);
    g.drawLine(78, 160, 292, 160, 1);

    // Four playback dots on the left, numbered 1 to 4, and two recording dots on the right,
    // numbered 3 and 4 (i + 3).
    const float leftX = 99, rightX = 267;
    const float leftY[4] = {97, 141, 205, 249};
    const float rightY[2] = {203, 248};
    for (int i = 0; i < 4; ++i) {
        drawLoopDot(g, leftX, leftY[i]);
        text(g, String(i + 1), {112, leftY[i] - 10, 30, 20}, 13, kText, Justification::centredLeft);
    }
    for (int i = 0; i < 2; ++i) {
        drawLoopDot(g, rightX, rightY[i]);
        text(g, String(i + 3), {226, rightY[i] - 10, 26, 20}, 13, kText, Justification::centredRight);
    }
    // The two 42-unit selector squares at x 15, the upper at y 98 and the lower at y 206; their
    // faces are red in the lit picture.
    for (float y : {98.0f, 206.0f}) {
        const Rectangle<float> r(15, y, 42, 42);
        g.setColour(kPanelEdge);
        g.fillRoundedRectangle(r, 4);
        g.setColour(lit ? kRed : kOffGrey);
        g.fillRoundedRectangle(r.reduced(4), 3);
    }
}

// --- About (499 x 212) and icon (256 x 256) ------------------------------------

void drawAbout(Graphics& g)
{
    // Drawn only at unit scale; the top 110 rows form a dark band for the title.
    g.fillAll(Colour(0xfff2f2f2));
    g.setColour(kPanel);
    g.fillRect(0, 0, 499, 110);
    text(g, "KOLV IVU", {24, 18, 300, 48}, 40, kText, Justification::centredLeft, true);
    text(g, "USB Audio Interface Control Panel", {26, 66, 400, 24}, 16, kDimText, Justification::centredLeft);
    text(g, "Support:", {24, 118, 200, 20}, 13, Colour(0xff404040), Justification::centredLeft);
    text(g, "www.example.com", {59, 140, 138, 20}, 14, Colour(0xff1a5fb4), Justification::centredLeft);
    g.setColour(Colour(0xff1a5fb4));
    g.drawLine(60, 157, 180, 157, 1);
    const Rectangle<float> close(109, 166, 41, 23);
    g.setColour(Colour(0xff808080));
    g.fillRoundedRectangle(close, 3);
    text(g, "OK", close, 13, Colours::white, Justification::centred, true);
    text(g, "Version", {275, 164, 200, 20}, 12, Colour(0xff808080), Justification::centredLeft);
}

// On a transparent canvas, so everything outside the circle stays clear.
void drawIcon(Graphics& g)
{
    g.setColour(kPanel);
    g.fillEllipse(8, 8, 240, 240);
    g.setColour(kRed);
    g.drawEllipse(20, 20, 216, 216, 12);
    text(g, "Z", {0, 0, 256, 256}, 170, kText, Justification::centred, true);
}

// One picture: file name, canvas size and drawing scale, then either drawLit with the lit flag
// passed to it, or drawPlain when drawLit is null; alpha selects an ARGB canvas.
struct Entry {
    const char* name;
    int width, height;
    float scale;
    void (*drawLit)(Graphics&, bool);
    bool lit;
    void (*drawPlain)(Graphics&);
    bool alpha;
};

// The 100 forms are the large drawing at half scale (452 x 580 to 226 x 290). The 150 and 200
// forms share the full size. Table order is the order fileNames returns.
const Entry kEntries[] = {
    {"100_main_off.png", 226, 290, 0.5f, drawMain, false, nullptr, false},
    {"100_main_on.png", 226, 290, 0.5f, drawMain, true, nullptr, false},
    {"150_main_off.png", 452, 580, 1.0f, drawMain, false, nullptr, false},
    {"150_main_on.png", 452, 580, 1.0f, drawMain, true, nullptr, false},
    {"200_main_off.png", 452, 580, 1.0f, drawMain, false, nullptr, false},
    {"200_main_on.png", 452, 580, 1.0f, drawMain, true, nullptr, false},
    {"100_knob_off.png", 11, 17, 0.5f, drawKnob, false, nullptr, true},
    {"100_knob_on.png", 11, 17, 0.5f, drawKnob, true, nullptr, true},
    {"150_knob_off.png", 22, 33, 1.0f, drawKnob, false, nullptr, true},
    {"150_knob_on.png", 22, 33, 1.0f, drawKnob, true, nullptr, true},
    {"200_knob_off.png", 22, 33, 1.0f, drawKnob, false, nullptr, true},
    {"200_knob_on.png", 22, 33, 1.0f, drawKnob, true, nullptr, true},
    {"200_patchnet_off.png", 522, 424, 1.0f, drawPatchNet, false, nullptr, false},
    {"200_patchnet_on.png", 522, 424, 1.0f, drawPatchNet, true, nullptr, false},
    {"100_loopback_off.png", 157, 161, 0.5f, drawLoopback, false, nullptr, false},
    {"200_loopback_off.png", 314, 322, 1.0f, drawLoopback, false, nullptr, false},
    {"200_loopback_on.png", 314, 322, 1.0f, drawLoopback, true, nullptr, false},
    {"about.png", 499, 212, 1.0f, nullptr, false, drawAbout, false},
    {"zel.png", 256, 256, 1.0f, nullptr, false, drawIcon, true},
};
}  // namespace

const StringArray& PictureArt::fileNames()
{
    // Built once, on the first call, from kEntries in table order.
    static const StringArray names = [] {
        StringArray list;
        for (const auto& e : kEntries) list.add(e.name);
        return list;
    }();
    return names;
}

Image PictureArt::draw(const String& fileName)
{
    for (const auto& e : kEntries) {
        if (fileName != e.name) continue;
        // Found by exact name match. For 100_main_off.png: a 226 x 290 RGB canvas, scaled by 0.5
        // so the 452 x 580 drawing fills it exactly.
        Image image = canvas(e.width, e.height, e.alpha);
        Graphics g(image);
        // The transform is set before drawing, so every drawing keeps working in its large
        // coordinates.
        g.addTransform(AffineTransform::scale(e.scale));
        if (e.drawLit != nullptr)
            e.drawLit(g, e.lit);
        else
            e.drawPlain(g);
        return image;
    }
    // No entry has that name: a default, invalid image.
    return {};
}
