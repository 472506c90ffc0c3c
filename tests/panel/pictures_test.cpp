/*
Module: pictures_test.cpp
    The built-in pictures: sizes, the icon's alpha, lit and unlit forms that
    differ where the controls are, equal medium and large sets, and the
    generator drawing again what is committed. One window test shows a
    picture on the Xvfb display and compares its snapshot with a reference.
*/
#include <gtest/gtest.h>

#include "BinaryData.h"
#include "PanelHarness.h"
#include "PictureArt.h"

using namespace juce;

namespace {
Image decode(const char* resource)
{
    int size = 0;
    const char* data = BinaryData::getNamedResource(resource, size);
    if (data == nullptr) return {};
    return ImageCache::getFromMemory(data, size);
}

int differingPixels(const Image& a, const Image& b, Rectangle<int> area, int tolerance = 8)
{
    int n = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x) {
            const Colour p = a.getPixelAt(x, y), q = b.getPixelAt(x, y);
            n += (std::abs(p.getRed() - q.getRed()) > tolerance || std::abs(p.getGreen() - q.getGreen()) > tolerance ||
                  std::abs(p.getBlue() - q.getBlue()) > tolerance || std::abs(p.getAlpha() - q.getAlpha()) > tolerance)
                     ? 1
                     : 0;
        }
    return n;
}

struct PictureCase {
    const char* resource;
    const char* file;
    int width, height;
};

const PictureCase kPictures[] = {
    {"_100_main_off_png", "100_main_off.png", 226, 290},
    {"_100_main_on_png", "100_main_on.png", 226, 290},
    {"_150_main_off_png", "150_main_off.png", 452, 580},
    {"_150_main_on_png", "150_main_on.png", 452, 580},
    {"_200_main_off_png", "200_main_off.png", 452, 580},
    {"_200_main_on_png", "200_main_on.png", 452, 580},
    {"_100_knob_off_png", "100_knob_off.png", 11, 17},
    {"_100_knob_on_png", "100_knob_on.png", 11, 17},
    {"_150_knob_off_png", "150_knob_off.png", 22, 33},
    {"_150_knob_on_png", "150_knob_on.png", 22, 33},
    {"_200_knob_off_png", "200_knob_off.png", 22, 33},
    {"_200_knob_on_png", "200_knob_on.png", 22, 33},
    {"_200_patchnet_off_png", "200_patchnet_off.png", 522, 424},
    {"_200_patchnet_on_png", "200_patchnet_on.png", 522, 424},
    {"_100_loopback_off_png", "100_loopback_off.png", 157, 161},
    {"_200_loopback_off_png", "200_loopback_off.png", 314, 322},
    {"_200_loopback_on_png", "200_loopback_on.png", 314, 322},
    {"about_png", "about.png", 499, 212},
    {"zel_png", "zel.png", 256, 256},
};

TEST(PanelPictures, EveryPictureHasItsSizeAndTheGeneratorDrawsItAgain)
{
    EXPECT_EQ(std::size(kPictures), size_t(BinaryData::namedResourceListSize));
    EXPECT_EQ(PictureArt::fileNames().size(), BinaryData::namedResourceListSize);
    for (const auto& c : kPictures) {
        SCOPED_TRACE(c.resource);
        const Image image = decode(c.resource);
        ASSERT_TRUE(image.isValid());
        EXPECT_EQ(image.getWidth(), c.width);
        EXPECT_EQ(image.getHeight(), c.height);
        // The committed file is what the generator draws today.
        const Image drawn = PictureArt::draw(c.file);
        ASSERT_EQ(drawn.getBounds(), image.getBounds());
        EXPECT_EQ(differingPixels(drawn, image, image.getBounds(), 2), 0);
    }
    // The generated names are the ones the panel's code spells.
    EXPECT_GT(BinaryData::_200_main_off_pngSize, 0);
    EXPECT_EQ(BinaryData::getNamedResourceOriginalFilename("_200_patchnet_on_png"), String("200_patchnet_on.png"));
}

TEST(PanelPictures, IconIsRoundWithATransparentSurround)
{
    const Image icon = decode("zel_png");
    ASSERT_TRUE(icon.hasAlphaChannel());
    EXPECT_EQ(icon.getPixelAt(0, 0).getAlpha(), 0);
    EXPECT_EQ(icon.getPixelAt(255, 255).getAlpha(), 0);
    EXPECT_EQ(icon.getPixelAt(20, 128).getAlpha(), 255);
    EXPECT_EQ(icon.getPixelAt(128, 128).getAlpha(), 255);
}

TEST(PanelPictures, MediumAndLargeSetsAreTheSamePixels)
{
    for (auto [medium, large] : {std::pair{"_150_main_off_png", "_200_main_off_png"},
                                 {"_150_main_on_png", "_200_main_on_png"},
                                 {"_150_knob_off_png", "_200_knob_off_png"},
                                 {"_150_knob_on_png", "_200_knob_on_png"}}) {
        SCOPED_TRACE(medium);
        const Image a = decode(medium), b = decode(large);
        EXPECT_EQ(differingPixels(a, b, a.getBounds(), 0), 0);
    }
}

// Lit and unlit forms differ inside every control region and nowhere far
// from the controls: a shifted control would show up on both counts.
TEST(PanelPictures, LitFormsDifferExactlyWhereTheControlsAre)
{
    struct Region {
        const char* off;
        const char* on;
        Rectangle<int> area;
        bool differs;
    };
    const Region regions[] = {
        {"_200_main_off_png", "_200_main_on_png", {78, 513, 77, 44}, true},     // MuteIn
        {"_200_main_off_png", "_200_main_on_png", {298, 513, 77, 44}, true},    // MuteOut
        {"_200_main_off_png", "_200_main_on_png", {65, 145, 20, 288}, true},    // first input meter
        {"_200_main_off_png", "_200_main_on_png", {151, 145, 20, 288}, false},  // other meters stay dark
        {"_200_main_off_png", "_200_main_on_png", {89, 129, 56, 320}, false},   // slider tracks
        {"_100_main_off_png", "_100_main_on_png", {39, 257, 38, 22}, true},     // small MuteIn
        {"_200_knob_off_png", "_200_knob_on_png", {0, 0, 22, 33}, true},
        {"_100_knob_off_png", "_100_knob_on_png", {0, 0, 11, 17}, true},
        {"_200_patchnet_off_png", "_200_patchnet_on_png", {176, 60, 56, 38}, true},
        {"_200_patchnet_off_png", "_200_patchnet_on_png", {350, 60, 56, 38}, true},
        {"_200_patchnet_off_png", "_200_patchnet_on_png", {194, 104, 18, 18}, true},
        {"_200_patchnet_off_png", "_200_patchnet_on_png", {25, 382, 150, 34}, true},
        {"_200_patchnet_off_png", "_200_patchnet_on_png", {191, 382, 150, 34}, true},
        {"_200_patchnet_off_png", "_200_patchnet_on_png", {273, 104, 18, 18}, false},  // WDMin1
        {"_200_patchnet_off_png", "_200_patchnet_on_png", {0, 150, 522, 220}, false},  // port rows 2..6
        {"_200_loopback_off_png", "_200_loopback_on_png", {15, 98, 42, 42}, true},
        {"_200_loopback_off_png", "_200_loopback_on_png", {15, 206, 42, 42}, true},
        {"_200_loopback_off_png", "_200_loopback_on_png", {60, 0, 254, 322}, false},
    };
    for (const auto& r : regions) {
        SCOPED_TRACE(String(r.on) + " " + r.area.toString());
        const Image off = decode(r.off), on = decode(r.on);
        const int n = differingPixels(off, on, r.area);
        if (r.differs)
            EXPECT_GT(n, r.area.getWidth() * r.area.getHeight() / 4);
        else
            EXPECT_EQ(n, 0);
    }
    // The whole lit picture differs from the unlit one only inside the regions.
    const Image off = decode("_200_patchnet_off_png"), on = decode("_200_patchnet_on_png");
    const int inside = differingPixels(off, on, {176, 60, 56, 38}) + differingPixels(off, on, {350, 60, 56, 38}) +
                       differingPixels(off, on, {194, 104, 18, 18}) + differingPixels(off, on, {25, 382, 150, 34}) +
                       differingPixels(off, on, {191, 382, 150, 34});
    EXPECT_EQ(differingPixels(off, on, off.getBounds()), inside);
}

// The small loopback and main pictures are the large drawings at half size.
TEST(PanelPictures, SmallFormsKeepTheLayoutOfTheLargeOnes)
{
    const Image small = decode("_100_loopback_off_png");
    const Image large = decode("_200_loopback_off_png").rescaled(157, 161, Graphics::highResamplingQuality);
    EXPECT_LT(differingPixels(small, large, small.getBounds(), 60), small.getWidth() * small.getHeight() / 20);
}

// A picture shown in a window on the display, snapshot against the reference.
class PictureView : public Component {
public:
    explicit PictureView(Image p) : picture(std::move(p)) { setSize(picture.getWidth(), picture.getHeight()); }
    void paint(Graphics& g) override { g.drawImageAt(picture, 0, 0); }
    Image picture;
};

TEST(PanelWindow, ShowsAPictureAndTakesItsSnapshot)
{
    PictureView view(decode("_200_main_on_png"));
    panel_test::showOnDesktop(view);
    ASSERT_NE(view.getPeer(), nullptr);
    EXPECT_TRUE(view.isShowing());
    const Image shot = view.createComponentSnapshot(view.getLocalBounds());
    String why;
    EXPECT_TRUE(panel_test::matchesReference(shot, "picture_window", why)) << why;
}
}  // namespace
