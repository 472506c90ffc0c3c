/*
Module: about_test.cpp
    The About window in a modal dialog window (its close area ends the modal
    loop, other clicks do nothing, the link is never followed here), the
    version line's place and fit, and the tray icon's messages.
*/
#include <gtest/gtest.h>

#include "AboutWindow.h"
#include "BinaryData.h"
#include "PanelDeployment.h"
#include "PanelHarness.h"

using namespace juce;
using panel_test::pump;

namespace {
Image aboutPicture() { return ImageCache::getFromMemory(BinaryData::about_png, BinaryData::about_pngSize); }

// The About content and its window, set up as the main window does.
struct AboutDialog {
    explicit AboutDialog(const String& version = "1.6.0.0") : content("Kolv Ivu v" + version, 275, 186)
    {
        content.setPicture(aboutPicture());
        Image blank(Image::ARGB, 41, 23, true, NativeImageType());
        content.setButtonImages(blank, blank);
        auto& link = content.getSupportLink();
        link.setURL(URL(kSupportPageAddress));
        link.setSize(138, 20);
        link.setTopLeftPosition(59, 140);
        content.addAndMakeVisible(link);

        DialogWindow::LaunchOptions options;
        options.content.setNonOwned(&content);
        options.dialogTitle = "About Kolv Ivu";
        options.dialogBackgroundColour = Colour(0xffd3d3d3);
        options.escapeKeyTriggersCloseButton = true;
        options.useNativeTitleBar = true;
        options.resizable = false;
        window.reset(options.create());
        // JUCE 7.0.5 switches to the native title bar after sizing the window
        // for its own title bar and border, which then widen the content;
        // the window is sized to its content again.
        window->setContentComponentSize(aboutPicture().getWidth(), aboutPicture().getHeight());
        window->setTopLeftPosition(10, 10);
    }
    ~AboutDialog()
    {
        window.reset();
        pump(10);
    }

    // Shows the window modally; the click is posted before the loop starts
    // and the loop dispatches it. A loop the click does not end is ended
    // after a while with 99.
    int runWithClickAt(Point<float> where)
    {
        window->setVisible(true);
        pump(50);
        panel_test::Pointer pointer(*window);
        MessageManager::callAsync([&] { pointer.click(content, where); });
        Timer::callAfterDelay(1500, [w = Component::SafePointer<Component>(window.get())] {
            if (w != nullptr && w->isCurrentlyModal()) w->exitModalState(99);
        });
        const int result = window->runModalLoop();
        window->setVisible(false);
        return result;
    }

    AboutWindow content;
    std::unique_ptr<DialogWindow> window;
};

TEST(AboutWindow, CloseAreaEndsTheModalLoopOtherClicksDoNothing)
{
    struct Case {
        const char* name;
        Point<float> where;
        int result;
    };
    const Case cases[] = {
        {"close area centre", {129.5f, 177.5f}, 0},
        {"close area corner", {109.5f, 166.5f}, 0},
        {"picture, away from both areas", {300.0f, 60.0f}, 99},
        {"just left of the close area", {107.0f, 177.0f}, 99},
        {"the version line", {300.0f, 195.0f}, 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AboutDialog about;
        EXPECT_EQ(about.content.getBounds().getWidth(), 499);
        EXPECT_EQ(about.content.getCloseButton().getBounds(), Rectangle<int>(109, 166, 41, 23));
        EXPECT_EQ(about.content.getSupportLink().getBounds(), Rectangle<int>(59, 140, 138, 20));
        EXPECT_EQ(about.runWithClickAt(c.where), c.result);
    }
}

TEST(AboutWindow, VersionLineSitsInItsPlaceAndFits200x20)
{
    AboutDialog about;
    const Image shot = about.content.createComponentSnapshot(about.content.getLocalBounds());
    String why;
    EXPECT_TRUE(panel_test::matchesReference(shot, "about_499x212", why)) << why;

    // A longer line is squeezed or cut to its box: outside (275, 186, 200,
    // 20) the picture is the same as with the short line.
    AboutDialog longer("1.6.0.0 built for a very long and winding road of testing");
    const Image longShot = longer.content.createComponentSnapshot(longer.content.getLocalBounds());
    const Rectangle<int> box(275, 186, 200, 20);
    int outside = 0, inside = 0;
    for (int y = 0; y < 212; ++y)
        for (int x = 0; x < 499; ++x) {
            const bool differs = shot.getPixelAt(x, y) != longShot.getPixelAt(x, y);
            (box.contains(x, y) ? inside : outside) += differs ? 1 : 0;
        }
    EXPECT_EQ(outside, 0);
    EXPECT_GT(inside, 0);
}

TEST(TrayIcon, EveryMouseUpSendsOnceDownAndDoubleClickNothing)
{
    ZELSystemTrayIconComponent tray;
    panel_test::ActionLog log;
    tray.addActionListener(&log);
    const Image icon = ImageCache::getFromMemory(BinaryData::zel_png, BinaryData::zel_pngSize);
    tray.setIconImage(icon, icon);
    tray.setIconTooltip("Kolv Ivu Panel");
    ASSERT_NE(tray.getPeer(), nullptr);
    // No notification area under Xvfb: give the bare window the size a tray
    // would dock it at, then drive it through its peer.
    tray.setSize(22, 22);
    pump(30);
    panel_test::Pointer pointer(tray);

    struct Case {
        const char* name;
        ModifierKeys button;
    };
    for (const auto& c :
         {Case{"left", ModifierKeys::leftButtonModifier}, Case{"right", ModifierKeys::rightButtonModifier},
          Case{"middle", ModifierKeys::middleButtonModifier}}) {
        SCOPED_TRACE(c.name);
        log.messages.clear();
        pointer.pause();
        pointer.down(tray, {11, 11}, c.button);
        pump(30);
        EXPECT_EQ(log.messages.size(), 0);
        pointer.up(tray, {11, 11});
        pump(30);
        EXPECT_EQ(log.count("try_icon_clicked"), 1);
        EXPECT_EQ(log.messages.size(), 1);
    }
    // A double-click: two releases, two messages, nothing from the double-click.
    log.messages.clear();
    pointer.pause();
    pointer.doubleClick(tray, {11, 11});
    pump(30);
    EXPECT_EQ(log.count("try_icon_clicked"), 2);

    tray.removeActionListener(&log);
    tray.setIconImage({}, {});
}
}  // namespace
