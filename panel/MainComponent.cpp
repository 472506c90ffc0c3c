/*
Module: MainComponent.cpp
    Construction, layout, painting and teardown of the main window content,
    and what its controls do at run time: sliders and mute buttons write the
    device's record, the refreshes read it back, the meters read the mapped
    StatusBlock, device arrival and removal switch the window between its
    device and no-device states. Menus, presets and settings are in
    MainComponentMenus.cpp.
*/
#include "MainComponent.h"

#include <algorithm>
#include <cstring>

#include "BinaryData.h"
#include "PanelApplicationInfo.h"
#include "PanelDeployment.h"
#include "PanelDeviceAccess.h"
#include "SettingsRecord.h"

using namespace juce;
using kolvivu::client::DeviceSet;
using namespace kolvivu::panel;

namespace {
// Layout constants: fractions of the picture area, per child.
struct LayoutFractions {
    // fx and fw scale the window width W, while fy and fh scale the picture-area height D below
    // the menu bar; resized turns them into pixel bounds.
    float fx, fy, fw, fh;
};
// Example: in a 1000 by 1000 picture area the input mute button starts at x = int(1000 × 0.172566)
// = 172.
constexpr LayoutFractions kMuteIn{0.172566f, 0.884483f, 0.170354f, 0.0758621f};
constexpr LayoutFractions kMuteOut{0.659292f, 0.884483f, 0.170354f, 0.0758621f};
constexpr LayoutFractions kInputGroup{0.196903f, 0.222414f, 0.123894f, 0.551724f};
constexpr LayoutFractions kOutputGroup{0.679204f, 0.222414f, 0.123894f, 0.551724f};
// The four dB labels in display order (input 1, input 2, output 1, output 2), matching the label
// index used by sliderValueChanged and refreshFromDevice.
constexpr LayoutFractions kLabels[4] = {{0.0774336f, 0.794828f, 0.179204f, 0.0551724f},
                                        {0.261062f, 0.794828f, 0.179204f, 0.0551724f},
                                        {0.559735f, 0.794828f, 0.179204f, 0.0551724f},
                                        {0.743363f, 0.794828f, 0.179204f, 0.0551724f}};
// All meters share one width and height and differ only in x, in the same input-then-output order
// as the labels.
constexpr LayoutFractions kMeters[4] = {{0.143805f, 0.25f, 0.0442478f, 0.496552f},
                                        {0.334071f, 0.25f, 0.0442478f, 0.496552f},
                                        {0.626106f, 0.25f, 0.0442478f, 0.496552f},
                                        {0.816372f, 0.25f, 0.0442478f, 0.496552f}};

// The StatusBlock peak byte of each meter: input 1, input 2, output 1, output 2.
constexpr int kMeterPeak[4][2] = {{1, 0}, {1, 1}, {0, 0}, {0, 1}};

// Slider values run from -15360 to 0 in steps of 128; formatAttenuationText reads the magnitude's
// upper bits as whole dB and bit 0x80 as half a dB, so the range spans 0 to 60 dB in half-dB
// steps.
constexpr int kSliderMinimum = -15360;
constexpr int kSliderMaximum = 0;

// The returned image comes from the shared image cache; callers that draw into or rescale a
// picture take a copy first.
Image picture(const void* data, int size) { return ImageCache::getFromMemory(data, size); }

// The slider value and the attenuation shown for a volume word: computed
// wide, then held to the slider's range.
int64_t clampedAttenuation(int32_t volume)
{
    // Negation happens in 64 bits so even the most negative 32-bit word negates without overflow.
    // Examples: -2688 gives 2688, -20000 gives 15360, and any positive word gives 0.
    return std::clamp<int64_t>(-static_cast<int64_t>(volume), -kSliderMaximum, -kSliderMinimum);
}

// A mute pair shows on when either word is non-zero.
bool muteShown(const int32_t* pair) { return pair[0] != 0 || pair[1] != 0; }

// Created lazily by getCommandManager and released either by the destructor or, at program exit,
// by exitCleanup.
std::unique_ptr<ApplicationCommandManager> commandManager;

// Deletes what is still held when the program ends.
struct ExitCleanup {
    // Runs during static destruction; resetting an already empty pointer does nothing, so an
    // earlier reset by the destructor does no harm.
    ~ExitCleanup() { commandManager.reset(); }
} exitCleanup;
}  // namespace

ApplicationCommandManager* getCommandManager()
{
    // After a reset, a later call builds a fresh manager, so a pointer returned earlier must not
    // be kept past teardown.
    if (commandManager == nullptr) commandManager = std::make_unique<ApplicationCommandManager>();
    return commandManager.get();
}

SettingsRecord recordOf(const PresetImage& image)
{
    // The compile-time check ties the record's size to the preset image so the byte copy fills it
    // exactly; memcpy avoids reinterpreting the image's storage.
    static_assert(sizeof(SettingsRecord) == PRESET_IMAGE_BYTES);
    SettingsRecord record;
    std::memcpy(&record, image.data(), sizeof(record));
    return record;
}

void formatAttenuationText(uint32_t a, String& text)
{
    // Example: 0x0A80 gives whole 10 with the half bit set, so the text becomes "-10.5 dB"; 0
    // gives "0 dB". Bits below 0x80 are ignored.
    const uint32_t whole = a >> 8;
    const bool half = (a & 0x80) != 0;
    text = {};
    if (whole != 0) text << "-";
    text << String(whole);
    if (half) text << ".5";
    text << " dB";
}

void deviceCallbackTrampoline(void* userData, DeviceSet* set, int event)
{
    // A null userData turns the event into a no-op instead of a call through a null object.
    if (userData != nullptr) static_cast<MainComponent*>(userData)->deviceCallback(set, event);
}

// --- construction and teardown ---------------------------------------------------

MainComponent::MainComponent()
    : muteInButton(std::make_unique<ImageButton>("MuteIn")),
      muteOutButton(std::make_unique<ImageButton>("MuteOut")),
      menuBar(std::make_unique<MenuBarComponent>(this)),
      menuLookAndFeel(std::make_unique<PopupMenuLookandFeel>())
{
    // Every child is allocated before anything else runs, because setSize and resized below
    // dereference all of them.
    for (auto& label : dBLabels) label = std::make_unique<Label>();
    for (auto& slider : inputSliders) slider = std::make_unique<Slider>();
    for (auto& slider : outputSliders) slider = std::make_unique<Slider>();
    for (auto& meter : levelMeters) meter = std::make_unique<LevelMeter2>();

    setupSettingsFile();
    // Only 0 and 1 are accepted from the stored settings; anything else is replaced by 0 and
    // written back.
    if (auto* settings = panelProperties.getUserSettings()) {
        loopbackSetting = settings->getIntValue("loopback", 0);
        if (loopbackSetting != 0 && loopbackSetting != 1) {
            loopbackSetting = 0;
            settings->setValue("loopback", 0);
        }
    }

    lastSampleRate = 0;
    // Keyboard shortcuts reach the shared command manager's key mappings; the destructor removes
    // this listener before releasing the manager.
    addKeyListener(getCommandManager()->getKeyMappings());
    setApplicationCommandManagerToWatch(getCommandManager());

    refreshHold = false;
    addAndMakeVisible(*menuBar);
    // The destructor detaches this look-and-feel before deleting the bar.
    menuBar->setLookAndFeel(menuLookAndFeel.get());
    // "PatchNET" stands out while a StatusBlock is mapped and the record
    // cannot be read, its loopback mode is not 1 or a route is live.
    menuLookAndFeel->setPatchNetHighlightRule([this](MenuBarComponent&) {
        // Each time the PatchNET title is drawn, this re-reads the device's record into the shared
        // settings image.
        if (statusBlock == nullptr) return false;
        DeviceSet* set = deviceSet();
        if (set == nullptr) return true;
        auto& image = settingsImage();
        if (!set->getSettings(reinterpret_cast<kolvivu::client::SettingsBlock*>(&image))) return true;
        return image.loopbackMode != 1 || statusBlock->routeLive != 0;
    });
    // The bar height also offsets the picture area, so the window is this much taller than the
    // background picture.
    menuBarHeight = LookAndFeel::getDefaultLookAndFeel().getDefaultMenuBarHeight();

    // Copies give the backgrounds their own pixels; these large pictures only fix the initial size
    // and are replaced in resized.
    backgroundOff = picture(BinaryData::_200_main_off_png, BinaryData::_200_main_off_pngSize).createCopy();
    backgroundOn = picture(BinaryData::_200_main_on_png, BinaryData::_200_main_on_pngSize).createCopy();
    // Subtracted from child bounds to turn window coordinates into picture coordinates when parts
    // of the backgrounds are clipped.
    pictureOrigin = {0, menuBarHeight};

    createPatchNetWindow();
    createLoopbackWindow();
    createAboutWindow();

    pictureWidth = backgroundOff.getWidth();
    pictureHeight = backgroundOff.getHeight();

    prepareMuteButton(muteOutButton.get());
    prepareMuteButton(muteInButton.get());

    // Knob pictures are built at 22 by 33 before any slider uses this look-and-feel.
    sliderLookAndFeel.loadKnobImages(22, 33);

    const Range<double> range(kSliderMinimum, kSliderMaximum);
    prepareLevelSlider(inputSliders[0].get(), range, 128, &sliderLookAndFeel, "sliderIn1");
    prepareLevelSlider(inputSliders[1].get(), range, 128, &sliderLookAndFeel, "sliderIn1");
    inputGroup = std::make_unique<SliderStereoGroup2>("sliderInGroup", inputSliders[0].get(), inputSliders[1].get(),
                                                      22.0f, 33.0f, 56.0f, 328.0f, 11, &sliderLookAndFeel);
    addAndMakeVisible(*inputGroup);
    prepareLevelSlider(outputSliders[0].get(), range, 128, &sliderLookAndFeel, "sliderOut1");
    prepareLevelSlider(outputSliders[1].get(), range, 128, &sliderLookAndFeel, "sliderOut2");
    outputGroup = std::make_unique<SliderStereoGroup2>("sliderOutGroup", outputSliders[0].get(), outputSliders[1].get(),
                                                       22.0f, 33.0f, 56.0f, 328.0f, 11, &sliderLookAndFeel);
    addAndMakeVisible(*outputGroup);

    // setSize runs resized, which places every child and rebuilds the backgrounds for this width.
    setSize(static_cast<int>(pictureWidth), menuBarHeight + static_cast<int>(pictureHeight));

    // Labels are added from last to first, so each earlier label sits in front of the later ones.
    for (int i : {3, 2, 1, 0}) addAndMakeVisible(*dBLabels[i]);
    for (auto& label : dBLabels) {
        label->setText({}, dontSendNotification);
        label->setLookAndFeel(&dBLabelLookAndFeel);
        label->setJustificationType(Justification::centredRight);
    }

    // The clip comes from meter 0's current bounds, and every meter receives the same lit and
    // unlit strips; copies keep them valid when resized later replaces the backgrounds.
    const auto meterArea = levelMeters[0]->getBounds() - pictureOrigin;
    const Image lit = backgroundOn.getClippedImage(meterArea).createCopy();
    const Image unlit = backgroundOff.getClippedImage(meterArea).createCopy();
    for (auto& meter : levelMeters) {
        addAndMakeVisible(*meter);
        meter->setImages(lit, unlit);
    }

    // Controls stay hidden and disabled until a device attaches; the device listener starts only
    // once every child exists, since its callback touches them.
    setControlsEnabled(false);
    startDeviceListener(this, deviceCallbackTrampoline);
    resized();
    // The 500 ms watch timer drives the foreground and sample-rate checks in timerCallback.
    startTimer(kTimerWatch, 500);
}

MainComponent::~MainComponent()
{
    // Timers stop first so no callback runs against members being torn down.
    stopTimer(kTimerWatch);
    stopTimer(kTimerRefresh);
    stopTimer(kTimerRefreshHold);
    if (trayIcon != nullptr) {
        trayIcon->setIconImage({}, {});
        trayIcon->removeActionListener(this);
        trayIcon.reset();
    }
    // The device listener stops before the StatusBlock pointer is dropped, so no attach or detach
    // event can remap it mid-teardown.
    stopDeviceListener();
    statusBlock = nullptr;
    statusMapping = 0;

    // Dialog contents are deleted before their windows because the windows were given them as
    // non-owned.
    patchNetDialog.reset();
    patchNetWindow.reset();

    // The look-and-feel is detached and open menus are dismissed before the menu bar, whose model
    // is this component, is deleted.
    menuBar->setLookAndFeel(nullptr);
    PopupMenu::dismissAllActiveMenus();
    menuBar.reset();

    inputGroup.reset();
    outputGroup.reset();
    for (auto& slider : inputSliders) slider.reset();
    for (auto& slider : outputSliders) slider.reset();

    aboutContent.reset();
    aboutDialogWindow.reset();

    for (auto& meter : levelMeters) {
        // Each meter stops reading its peak byte before it is deleted.
        meter->setPeakSource(nullptr);
        meter.reset();
    }

    removeKeyListener(getCommandManager()->getKeyMappings());
    setApplicationCommandManagerToWatch(nullptr);
    // The shared command manager goes with the component; getCommandManager would build a new one
    // if called later.
    commandManager.reset();

    loopbackDialog.reset();
    loopbackWindow.reset();
    // Label look-and-feels are cleared last; until here the labels still refer to
    // dBLabelLookAndFeel.
    for (auto& label : dBLabels) label->setLookAndFeel(nullptr);
}

DialogWindow* MainComponent::createDialogWindow(const String& title, Component* content, bool resizable)
{
    DialogWindow::LaunchOptions options;
    // This component owns the content and deletes it before its window.
    options.content.setNonOwned(content);
    options.dialogTitle = title;
    options.dialogBackgroundColour = Colour(0xffd3d3d3);
    options.componentToCentreAround = nullptr;
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = true;
    options.resizable = resizable;
    options.useBottomRightCornerResizer = false;
    // create builds the window without running it modally, and the caller takes ownership of the
    // returned pointer.
    return options.create();
}

void MainComponent::prepareLevelSlider(Slider* slider, Range<double> range, double interval, LookAndFeel* lookAndFeel,
                                       const String& name)
{
    slider->setName(name);
    slider->setSliderStyle(Slider::LinearVertical);
    slider->setTextBoxStyle(Slider::NoTextBox, true, 0, 0);
    slider->setRange(range, interval);
    addAndMakeVisible(slider);
    slider->setEnabled(true);
    // The look-and-feel is set only when it differs, so a repeated call causes no needless
    // look-and-feel change.
    if (&slider->getLookAndFeel() != lookAndFeel) slider->setLookAndFeel(lookAndFeel);
    // Removing before adding keeps exactly one registration if the slider is prepared again.
    slider->removeListener(this);
    slider->addListener(this);
    slider->setScrollWheelEnabled(true);
    // Clicking the track does not jump the value; only dragging and the wheel move it.
    slider->setSliderSnapsToMousePosition(false);
}

// The routing dialog in its resizable window, kept to the picture's aspect
// ratio between half and 1.1 times the picture's size.
void MainComponent::createPatchNetWindow()
{
    const Image off = picture(BinaryData::_200_patchnet_off_png, BinaryData::_200_patchnet_off_pngSize);
    const Image on = picture(BinaryData::_200_patchnet_on_png, BinaryData::_200_patchnet_on_pngSize);
    // Clipped images share pixels with their source picture.
    auto cut = [](const Image& image, int x, int y, int w, int h) { return image.getClippedImage({x, y, w, h}); };
    // The cut regions are pixel rectangles on the large PatchNET pictures.
    patchNetDialog = std::make_unique<PatchNetDialog>(
        BinaryData::_200_patchnet_off_png, BinaryData::_200_patchnet_off_pngSize, cut(off, 176, 60, 56, 38),
        cut(on, 350, 60, 56, 38), cut(on, 176, 60, 56, 38), 176, 60, 350, 60, cut(on, 194, 104, 18, 18),
        cut(off, 25, 382, 150, 34), cut(on, 25, 382, 150, 34), 25, 382, cut(off, 191, 382, 150, 34),
        cut(on, 191, 382, 150, 34), 191, 382, 4, 6, 6, 104, 46, 98, 195, 273, 369, 447);
    patchNetDialog->addActionListener(this);
    patchNetConstrainer = std::make_unique<BorderBoundsConstrainer>();
    patchNetWindow.reset(createDialogWindow("PatchNET", patchNetDialog.get(), true));
    patchNetWindow->setResizable(true, true);
    patchNetWindow->setConstrainer(patchNetConstrainer.get());
    // Example: an 800 by 600 picture gives a 400 by 300 starting size and limits from 400 by 300
    // up to 880 by 660; std::max keeps the maximum from ever falling below the minimum.
    const int w = static_cast<int>(off.getWidth() * 0.5), h = static_cast<int>(off.getHeight() * 0.5);
    patchNetWindow->centreWithSize(w, h);
    patchNetWindow->setSize(w, h);
    patchNetConstrainer->setFixedAspectRatio(static_cast<double>(off.getWidth()) / off.getHeight());
    const int maxW = std::max(w, static_cast<int>(off.getWidth() * 1.1));
    const int maxH = std::max(h, static_cast<int>(off.getHeight() * 1.1));
    patchNetConstrainer->setSizeLimits(w, h, maxW, maxH);
    if (auto* peer = patchNetWindow->getPeer())
        if (auto frame = peer->getFrameSizeIfPresent())
            patchNetConstrainer->setBorder(frame->getTop(), frame->getLeft(), frame->getBottom(), frame->getRight());
}

// The loopback dialog in its resizable window, between the small and the
// large picture's size, kept to their aspect ratio.
void MainComponent::createLoopbackWindow()
{
    // Positions on a 314 by 322 layout become fractions: fx(15) = 15 / 314 ≈ 0.0478, fy(98) = 98 /
    // 322 ≈ 0.304.
    auto fx = [](int v) { return static_cast<float>(static_cast<double>(v) / 314.0); };
    auto fy = [](int v) { return static_cast<float>(static_cast<double>(v) / 322.0); };
    loopbackDialog = std::make_unique<PatchNetLoopbackDialog>(
        BinaryData::_100_loopback_off_png, BinaryData::_100_loopback_off_pngSize, BinaryData::_200_loopback_off_png,
        BinaryData::_200_loopback_off_pngSize, BinaryData::_200_loopback_on_png, BinaryData::_200_loopback_on_pngSize,
        fx(15), fy(98), fx(42), fy(42), fx(15), fy(206), fx(42), fy(42), fx(99), fy(97), fx(99), fy(141), fx(99),
        fy(205), fx(99), fy(249), fx(267), fy(203), fx(267), fy(248), 0xff008000);
    loopbackDialog->addActionListener(this);
    loopbackWindow.reset(createDialogWindow("PatchNET Loopback", loopbackDialog.get(), true));
    // Resizable by dragging the border only, without the corner resizer that the PatchNET window
    // uses.
    loopbackWindow->setResizable(true, false);
    loopbackConstrainer = std::make_unique<BorderBoundsConstrainer>();
    loopbackWindow->setConstrainer(loopbackConstrainer.get());
    const Image small = picture(BinaryData::_100_loopback_off_png, BinaryData::_100_loopback_off_pngSize);
    const Image large = picture(BinaryData::_200_loopback_off_png, BinaryData::_200_loopback_off_pngSize);
    // The ratio comes from the small picture, while the window starts at the large picture's size,
    // which is also the upper limit.
    loopbackConstrainer->setFixedAspectRatio(static_cast<float>(small.getWidth()) /
                                             static_cast<float>(small.getHeight()));
    loopbackWindow->setSize(large.getWidth(), large.getHeight());
    loopbackConstrainer->setSizeLimits(small.getWidth(), small.getHeight(), large.getWidth(), large.getHeight());
    if (auto* peer = loopbackWindow->getPeer())
        if (auto frame = peer->getFrameSizeIfPresent())
            loopbackConstrainer->setBorder(frame->getTop(), frame->getLeft(), frame->getBottom(), frame->getRight());
}

// The about box: the picture, the version line and the support link.
void MainComponent::createAboutWindow()
{
    aboutContent = std::make_unique<AboutWindow>(String("Kolv Ivu") + " v" + kApplicationVersion, 275, 186);
    const Image about = picture(BinaryData::about_png, BinaryData::about_pngSize);
    aboutContent->setPicture(about);
    // A transparent 41 by 23 image serves as both button images, so the button itself draws
    // nothing visible.
    Image blank(Image::ARGB, 41, 23, true, NativeImageType());
    aboutContent->setButtonImages(blank, blank.createCopy());
    auto& link = aboutContent->getSupportLink();
    link.setURL(URL(kSupportPageAddress));
    link.setSize(138, 20);
    link.setTopLeftPosition(59, 140);
    // The link is placed in pixel coordinates inside the 275 by 186 content.
    aboutContent->addAndMakeVisible(link);
    aboutDialogWindow.reset(createDialogWindow("About Kolv Ivu", aboutContent.get(), false));
    // The native title bar replaces JUCE's own after the window was sized
    // for it: the window is sized to its content again.
    aboutDialogWindow->setContentComponentSize(about.getWidth(), about.getHeight());
}

void MainComponent::prepareMuteButton(Button* button)
{
    // Clicking flips the toggle before buttonClicked runs, so the handler reads the new state.
    button->setClickingTogglesState(true);
    addAndMakeVisible(button);
    button->removeListener(this);
    button->addListener(this);
    button->setEnabled(true);
}

// --- layout and painting --------------------------------------------------------

void MainComponent::resized()
{
    const int W = getWidth(), H = getHeight();
    if (W > 0 && H > 0) {
        const char* word;
        const void *offData, *onData;
        int offSize, onSize;
        // The width alone picks the picture set: up to 235 small, up to 316 middle, wider large. A
        // 300-wide window uses the middle set.
        if (W <= 235) {
            word = "klein";
            offData = BinaryData::_100_main_off_png, offSize = BinaryData::_100_main_off_pngSize;
            onData = BinaryData::_100_main_on_png, onSize = BinaryData::_100_main_on_pngSize;
        } else if (W <= 316) {
            word = "mittel";
            offData = BinaryData::_150_main_off_png, offSize = BinaryData::_150_main_off_pngSize;
            onData = BinaryData::_150_main_on_png, onSize = BinaryData::_150_main_on_pngSize;
        } else {
            word = "gross";
            offData = BinaryData::_200_main_off_png, offSize = BinaryData::_200_main_off_pngSize;
            onData = BinaryData::_200_main_on_png, onSize = BinaryData::_200_main_on_pngSize;
        }
        const int pictureAreaHeight = H - menuBarHeight;
        // A window no taller than the menu bar keeps the previous backgrounds, as does a zero
        // width or height.
        if (pictureAreaHeight > 0) {
            // Private copies: rescaling never touches the cached pictures.
            backgroundOff =
                picture(offData, offSize).createCopy().rescaled(W, pictureAreaHeight, Graphics::highResamplingQuality);
            backgroundOn =
                picture(onData, onSize).createCopy().rescaled(W, pictureAreaHeight, Graphics::highResamplingQuality);
            // Two rescales are counted per rebuild, and the chosen set's name is logged.
            rescaleCount += 2;
            Logger::writeToLog(word);
        }
    }

    // A window shorter than the menu bar gives the bar all of its height, leaving D = 0 so every
    // child collapses to zero height.
    const int barHeight = std::min(H, menuBarHeight);
    menuBar->setBounds(0, 0, W, barHeight);
    const int D = H - barHeight;
    auto place = [&](Component& c, const LayoutFractions& f) {
        // Each coordinate is truncated separately: with W = 1000 and D = 1000 the input mute
        // button gets x 172, y menu bar height + 884, width 170 and height 75.
        c.setBounds(static_cast<int>(static_cast<float>(W) * f.fx),
                    menuBarHeight + static_cast<int>(static_cast<float>(D) * f.fy),
                    static_cast<int>(static_cast<float>(W) * f.fw), static_cast<int>(static_cast<float>(D) * f.fh));
    };
    place(*muteInButton, kMuteIn);
    place(*muteOutButton, kMuteOut);
    place(*inputGroup, kInputGroup);
    place(*outputGroup, kOutputGroup);
    for (int i = 0; i < 4; ++i) place(*dBLabels[i], kLabels[i]);
    for (int i = 0; i < 4; ++i) place(*levelMeters[i], kMeters[i]);

    // This must follow placement and the background rebuild, because the button images are cut
    // from the new backgrounds at the new bounds.
    updateMuteButtonImages();
}

void MainComponent::paint(Graphics& g)
{
    // Only the unlit background is painted; the lit picture shows only through the mute buttons'
    // images and the meters.
    if (backgroundOff.isValid()) g.drawImageAt(backgroundOff, 0, menuBarHeight, false);
}

void MainComponent::updateMuteButtonImages()
{
    for (auto* button : {muteInButton.get(), muteOutButton.get()}) {
        // Normal and hover images are the unlit cut-out and the pressed image is the lit one;
        // ImageButton shows the pressed image while a toggle is on, so a muted button looks lit.
        const auto area = button->getBounds() - pictureOrigin;
        const Image normal = backgroundOff.getClippedImage(area);
        const Image down = backgroundOn.getClippedImage(area);
        button->setImages(false, false, false, normal, 1.0f, Colours::transparentBlack, normal, 1.0f,
                          Colours::transparentBlack, down, 1.0f, Colours::transparentBlack, 0.0f);
    }
}

// --- behaviour --------------------------------------------------------------------

void MainComponent::sliderValueChanged(Slider* slider)
{
    // The value is negated into an attenuation: -2688 becomes 2688, shown as "-10.5 dB".
    const double v = slider->getValue();
    String text;
    formatAttenuationText(static_cast<uint32_t>(static_cast<int64_t>(-v)), text);
    Label* label = nullptr;
    if (slider == inputSliders[0].get()) {
        // Input sliders write with first argument 1 and output sliders with 0; the second argument
        // is the channel.
        setVolume(1, 0, v);
        label = dBLabels[0].get();
    } else if (slider == inputSliders[1].get()) {
        setVolume(1, 1, v);
        label = dBLabels[1].get();
    } else if (slider == outputSliders[0].get()) {
        setVolume(0, 0, v);
        label = dBLabels[2].get();
    } else if (slider == outputSliders[1].get()) {
        setVolume(0, 1, v);
        label = dBLabels[3].get();
    }
    // A slider that is none of the four is ignored, with no write and no label change.
    if (label != nullptr) label->setText(text, dontSendNotification);
}

void MainComponent::buttonClicked(Button* button)
{
    const bool input = button == muteInButton.get();
    if (!input && button != muteOutButton.get()) return;
    // The hold keeps the refresh timer and the device-attach slider refresh from overwriting this
    // change until kTimerRefreshHold clears it after 50 ms.
    refreshHold = true;
    const int32_t s = button->getToggleState() ? 1 : 0;
    if (DeviceSet* set = deviceSet()) {
        auto& image = settingsImage();
        // Read-modify-write keeps every other word of the record; a failed read writes nothing,
        // though the hold still starts.
        if (set->getSettings(reinterpret_cast<kolvivu::client::SettingsBlock*>(&image))) {
            int32_t* pair = input ? image.inputMute : image.outputMute;
            // Both channels of the pair get the same value, which muteShown later reads back as on
            // when either is non-zero.
            pair[0] = pair[1] = s;
            set->setSettings(reinterpret_cast<const kolvivu::client::SettingsBlock&>(image));
        }
    }
    startTimer(kTimerRefreshHold, 50);
}

// Reads the device's record for a refresh. Without a device set every word
// counts as 0; a failed read leaves the settings image as last read.
static SettingsRecord readRecordForDisplay()
{
    // Value-initialised so that without a device set every word reads 0: no attenuation and no
    // mute.
    SettingsRecord record{};
    if (DeviceSet* set = deviceSet()) {
        auto& image = settingsImage();
        set->getSettings(reinterpret_cast<kolvivu::client::SettingsBlock*>(&image));
        record = image;
    }
    return record;
}

void MainComponent::refreshFromDevice(bool sliders, bool buttons)
{
    const SettingsRecord record = readRecordForDisplay();
    if (sliders) {
        const int32_t volumes[4] = {record.inputVolume[0], record.inputVolume[1], record.outputVolume[0],
                                    record.outputVolume[1]};
        Slider* targets[4] = {inputSliders[0].get(), inputSliders[1].get(), outputSliders[0].get(),
                              outputSliders[1].get()};
        for (int i = 0; i < 4; ++i) {
            // Example: a volume word of -2688 sets the slider to -2688 and the label to "-10.5
            // dB"; out-of-range words land on 0 or -15360.
            const int64_t attenuation = clampedAttenuation(volumes[i]);
            String text;
            formatAttenuationText(static_cast<uint32_t>(attenuation), text);
            // No notification is sent, so sliderValueChanged does not write the value straight
            // back to the device.
            targets[i]->setValue(static_cast<double>(-attenuation), dontSendNotification);
            dBLabels[i]->setText(text, dontSendNotification);
        }
    }
    if (buttons) {
        muteInButton->setToggleState(muteShown(record.inputMute), dontSendNotification);
        muteOutButton->setToggleState(muteShown(record.outputMute), dontSendNotification);
    }
}

void MainComponent::timerCallback(int timerID)
{
    switch (timerID) {
    case kTimerRefreshHold:
        // A one-shot: the hold ends on its first tick.
        stopTimer(kTimerRefreshHold);
        refreshHold = false;
        break;
    case kTimerWatch: {
        // "No foreground window" cannot be told apart here: it counts as not ours.
        static bool panelWasForeground = false;
        // Raising happens only on the transition into the foreground, once per activation rather
        // than every 500 ms; the flag is a function-level static shared by every instance.
        const bool ours = Process::isForegroundProcess();
        if (ours && !panelWasForeground && patchNetWindow->isVisible()) patchNetWindow->toFront(true);
        panelWasForeground = Process::isForegroundProcess();
        if (statusBlock != nullptr) {
            // lastSampleRate starts at 0, so the first non-zero rate read from the StatusBlock
            // also refreshes the menus.
            const double r = static_cast<uint32_t>(statusBlock->sampleRate);
            if (r != lastSampleRate) menuItemsChanged();
            lastSampleRate = r;
        }
        break;
    }
    case kTimerRefresh:
        // Also a one-shot; a tick that arrives during a hold is skipped, not retried.
        if (!refreshHold) refreshFromDevice(true, true);
        stopTimer(kTimerRefresh);
        break;
    default: break;
    }
}

void MainComponent::attachMeters()
{
    if (statusBlock == nullptr) return;
    // Sets the StatusBlock's meter flag before the peak addresses are handed out.
    statusBlock->metersOn = 1;
    for (int i = 0; i < 4; ++i) {
        // Row 1 holds the input peaks and row 0 the output peaks; each meter then reads its
        // volatile byte directly.
        auto* byte = &statusBlock->peak[kMeterPeak[i][0]][kMeterPeak[i][1]];
        levelMeters[i]->setPeakSource(reinterpret_cast<const volatile int8_t*>(byte));
    }
}

void MainComponent::detachMeters()
{
    for (auto& meter : levelMeters) meter->setPeakSource(nullptr);
}

void MainComponent::deviceCallback(DeviceSet* set, int event)
{
    // The lock lets this run component code from whichever thread the listener calls back on.
    const MessageManagerLock lock;
    if (event == ZEL_CallbackEvent_DeviceAttached) {
        // Sliders and labels follow the device unless a mute write is on hold; reapplySliderValues
        // then writes slider values back, but only while both groups are enabled, which after
        // setControlsEnabled(false) they are not.
        if (!refreshHold) refreshFromDevice(true, false);
        reapplySliderValues();
        refreshFromDevice(false, true);
        createTrayIcon();

        // The old mapping is gone once the driver is asked again: nothing
        // may read it meanwhile, and a failed answer leaves none.
        detachMeters();
        statusBlock = nullptr;
        statusMapping = 0;
        if (set != nullptr) {
            uint64_t mapping = 0, address = 0;
            // Request 1 asks for a mapping; if the call leaves address 0, statusBlock stays null
            // and attachMeters does nothing.
            set->mapStatusBlock(1, &mapping, &address);
            statusMapping = mapping;
            statusBlock = reinterpret_cast<volatile StatusBlock*>(static_cast<uintptr_t>(address));
        }
        attachMeters();

        // The routing stored in the record is loaded into the cleared PatchNET dialog and applied
        // again.
        if (deviceSet() != nullptr) {
            SettingsRecord record{};
            readSettingsImage(&record);
            patchNetDialog->clearRouting();
            patchNetDialog->loadRouting(reinterpret_cast<const uint8_t*>(&record));
            applyRoutingBlock(record);
        }
        setControlsEnabled(true);
        menuItemsChanged();
        // A one-shot refresh after 200 ms reads the record once more unless a mute write is
        // holding it.
        startTimer(kTimerRefresh, 200);
        repaint();
    } else if (event == ZEL_CallbackEvent_DeviceDetached) {
        // On removal the controls hide first, then the tray icon goes; the mapping is returned
        // with request 0, passing back the mapping and address that were received.
        setControlsEnabled(false);
        if (trayIcon != nullptr) {
            trayIcon->removeActionListener(this);
            trayIcon.reset();
        }
        if (statusBlock != nullptr) {
            if (set != nullptr) {
                uint64_t mapping = statusMapping;
                uint64_t address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(statusBlock));
                set->mapStatusBlock(0, &mapping, &address);
            }
            // The pointer is cleared even when there is no device set to unmap through.
            statusBlock = nullptr;
            statusMapping = 0;
        }
    }
}

void MainComponent::setControlsEnabled(bool on)
{
    Component* controls[] = {muteOutButton.get(),  muteInButton.get(),   dBLabels[0].get(),    dBLabels[1].get(),
                             dBLabels[2].get(),    dBLabels[3].get(),    inputGroup.get(),     outputGroup.get(),
                             levelMeters[2].get(), levelMeters[3].get(), levelMeters[0].get(), levelMeters[1].get()};
    for (auto* c : controls) {
        c->setEnabled(on);
        // Controls are hidden as well as disabled, leaving only the background and the menu bar in
        // the no-device state.
        c->setVisible(on);
    }
    if (!on) {
        // Switching off also hides the about and PatchNET windows and stops all meter reads;
        // switching on reattaches the meters, which does nothing without a StatusBlock.
        aboutDialogWindow->setVisible(false);
        detachMeters();
        patchNetWindow->setVisible(false);
    } else {
        attachMeters();
    }
}

void MainComponent::reapplySliderValues()
{
    // Runs sliderValueChanged on each slider, which writes its value to the device and updates its
    // label.
    if (!inputGroup->isEnabled() || !outputGroup->isEnabled()) return;
    for (auto* slider : {inputSliders[0].get(), inputSliders[1].get(), outputSliders[0].get(), outputSliders[1].get()})
        sliderValueChanged(slider);
}

void MainComponent::createTrayIcon()
{
    // At most one tray icon exists; it is removed on detach and rebuilt on the next attach.
    if (trayIcon != nullptr) return;
    trayIcon = std::make_unique<ZELSystemTrayIconComponent>();
    const Image icon = picture(BinaryData::zel_png, BinaryData::zel_pngSize);
    trayIcon->setIconImage(icon, icon);
    trayIcon->setIconTooltip(kApplicationName);
    trayIcon->addActionListener(this);
}

// Null when the parent is not a DocumentWindow.
DocumentWindow* MainComponent::getMainWindow() const { return dynamic_cast<DocumentWindow*>(getParentComponent()); }

void MainComponent::actionListenerCallback(const String& message)
{
    if (message == "try_icon_clicked") {
        if (auto* window = getParentComponent()) {
            // A tray click reveals a hidden window, or raises it when it is already shown.
            if (!window->isVisible()) {
                window->setVisible(true);
                setVisible(true);
            } else {
                window->toFront(true);
            }
        }
    } else if (message == "patchNet_update") {
        PresetImage image{};
        // Only the routing part of the dialog's preset is copied into a zeroed image before it is
        // applied.
        copyRoutingBlock(patchNetDialog->getPresetImage().data(), image.data());
        applyRoutingBlock(recordOf(image));
        // The look-and-feel change makes the menu bar redraw, so the PatchNET highlight rule is
        // evaluated again.
        menuBar->sendLookAndFeelChange();
    } else if (message == "loopback_update") {
        const int m = loopbackDialog->getMode();
        // Only modes 0 and 1 are applied; the stored setting is written in any case and keeps the
        // previous value when the mode is rejected.
        if (m == 1 || m == 0) {
            setLoopbackMode(m);
            loopbackSetting = m;
        }
        if (auto* settings = panelProperties.getUserSettings()) settings->setValue("loopback", loopbackSetting);
        menuBar->sendLookAndFeelChange();
    }
    // Every message, unrecognised ones included, ends by refreshing the menus.
    menuItemsChanged();
}
