/*
Module: KolvIvuApplication.cpp
    Start, command lines, second starts, quit and shutdown of the control
    panel, and its main window's size rules and saved position.
*/
#include "KolvIvuApplication.h"

#include "MainComponent.h"
#include "PanelApplicationInfo.h"

using namespace juce;

namespace {
// The picture's size gives the window's aspect ratio, and its width is the widest the window may
// be.
constexpr int kPictureWidth = 452;
constexpr int kPictureHeight = 580;
constexpr int kMinimumWidth = 226;
constexpr int kDefaultWidth = 316;

// "/init" also ends a panel that is already running, after the second start has applied the
// defaults.
bool endsThePanel(const String& commandLine) { return commandLine == "/shutdown" || commandLine == "/init"; }
}  // namespace

bool isResetCommand(const String& commandLine)
{
    return commandLine == "/default" || commandLine == "/defaults" || commandLine == "/init";
}

const String KolvIvuApplication::getApplicationName() { return kApplicationName; }

const String KolvIvuApplication::getApplicationVersion() { return kApplicationVersion; }

void KolvIvuApplication::initialise(const String& commandLine)
{
    // A first start with "/shutdown" quits before any window exists, so shutdown finds nothing to
    // save.
    if (commandLine == "/shutdown") {
        systemRequestedQuit();
        return;
    }
    const bool reset = isResetCommand(commandLine);
    mainWindow = std::make_unique<MainWindow>(getApplicationName() + " v" + getApplicationVersion(), reset);
    if (auto* content = mainWindow->getMainComponent()) {
        if (reset) {
            content->applyFactoryDefaults();
            content->setWindowPositionSetting({});
        } else {
            // The constructor has already shown the window, so a start without a reset command
            // hides it again and the panel stays in the notification area.
            content->setVisible(false);
            mainWindow->setVisible(false);
        }
    }
    // "/init" quits with return value 0 once the defaults are applied.
    if (commandLine == "/init") {
        setApplicationReturnValue(0);
        systemRequestedQuit();
    }
}

void KolvIvuApplication::anotherInstanceStarted(const String& commandLine)
{
    // A second start always shows the window; a reset command first applies the defaults and
    // clears the saved position.
    if (mainWindow != nullptr)
        if (auto* content = mainWindow->getMainComponent()) {
            if (isResetCommand(commandLine)) {
                content->applyFactoryDefaults();
                content->setWindowPositionSetting({});
            }
            content->setVisible(true);
            mainWindow->setVisible(true);
        }
    if (endsThePanel(commandLine)) systemRequestedQuit();
}

void KolvIvuApplication::systemRequestedQuit()
{
    // The quit is requested first, and then wasQuitPosted reports that it was asked for.
    quit();
    quitPosted = true;
}

void KolvIvuApplication::shutdown()
{
    if (mainWindow != nullptr) {
        // The position is saved while the window still exists, just before the window is
        // destroyed.
        if (auto* content = mainWindow->getMainComponent())
            content->setWindowPositionSetting(mainWindow->getWindowStateAsString());
        mainWindow.reset();
    }
}

// --- main window ------------------------------------------------------------------

KolvIvuApplication::MainWindow::MainWindow(const String& title, bool reset)
    : DocumentWindow(title, Colour(0xffd3d3d3), DocumentWindow::allButtons, true)
{
    setUsingNativeTitleBar(true);
    auto* content = new MainComponent();
    setContentOwned(content, true);

    const int m = content->getLookAndFeel().getDefaultMenuBarHeight();
    // The ratio leaves out the menu bar: with a menu bar 24 high it is 452 / 556, about 0.813.
    aspect = static_cast<double>(kPictureWidth) / (kPictureHeight - m);
    constrainer = std::make_unique<BorderBoundsConstrainer>();
    constrainer->setMenuBarHeight(m);
    if (auto* peer = getPeer())
        if (auto frame = peer->getFrameSizeIfPresent())
            constrainer->setBorder(frame->getTop(), frame->getLeft(), frame->getBottom(), frame->getRight());
    setConstrainer(constrainer.get());
    constrainer->setFixedAspectRatio(aspect > 0 ? aspect : 0);
    const int minimumHeight = static_cast<int>(kMinimumWidth / aspect);
    // With that ratio the minimum is 226 x 278 and the maximum is 452 x 556; std::max keeps the
    // maximum height from falling below the minimum.
    const int maximumHeight = std::max(minimumHeight, static_cast<int>(kPictureWidth / aspect));
    constrainer->setSizeLimits(kMinimumWidth, minimumHeight, kPictureWidth, maximumHeight);

    if (reset) content->setWindowPositionSetting({});
    const String state = content->getWindowPositionSetting();
    setResizable(true, true);
    // The saved size comes back as it was saved. Restoring goes through the
    // constrainer, whose ratio holds for the picture area below the menu bar;
    // the default size has the picture's ratio over the whole window, so the
    // ratio would make it one menu bar taller at the first restore. The size
    // limits still apply.
    constrainer->setFixedAspectRatio(0);
    const bool restored = !reset && restoreWindowStateFromString(state);
    constrainer->setFixedAspectRatio(aspect > 0 ? aspect : 0);
    // With nothing restored, the window is centred at the default size, 316 x 388 at the ratio
    // above.
    if (!restored) centreWithSize(getDefaultSize().getWidth(), getDefaultSize().getHeight());
    setBounds(getBounds());
    setVisible(true);
}

KolvIvuApplication::MainWindow::~MainWindow()
{
    clearContentComponent();
    // The constrainer is detached before its unique_ptr member destroys it, so the window keeps no
    // pointer to freed memory.
    setConstrainer(nullptr);
}

Rectangle<int> KolvIvuApplication::MainWindow::getDefaultSize() const
{
    return {kDefaultWidth, static_cast<int>(kDefaultWidth / aspect)};
}

MainComponent* KolvIvuApplication::MainWindow::getMainComponent() const
{
    // This is null when there is no content or the content is not a MainComponent.
    return dynamic_cast<MainComponent*>(getContentComponent());
}

void KolvIvuApplication::MainWindow::closeButtonPressed()
{
    if (auto* content = getMainComponent()) {
        // Closing saves the position and only hides the window; the application keeps running.
        content->setWindowPositionSetting(getWindowStateAsString());
        setVisible(false);
        content->setVisible(false);
    } else {
        setVisible(false);
    }
}
