/*
Module: MainComponentMenus.cpp
    The main window's menu bar (File, Config, PatchNET, Help) with the ticks
    that show the device's current values, the commands, the routing preset
    files, the factory defaults and the panel's own settings file (window
    position, last preset folder, loopback choice).
*/
#include "MainComponent.h"

#include <windows.h>
#include <shellapi.h>

#include <cstring>

#include "PanelApplicationInfo.h"
#include "PanelDeviceAccess.h"
#include "SettingsRecord.h"

using namespace juce;
using kolvivu::client::DeviceSet;
using namespace kolvivu::panel;

namespace {
// Each entry pairs with the text at the same index, and menu item i of the Sample rate submenu
// carries id cmdSampleRateFirst + i. So menuItemSelected maps an id back to a rate through this
// table, for example cmdSampleRateFirst + 3 to 96000.
constexpr uint32_t kRates[6] = {44100, 48000, 88200, 96000, 176400, 192000};
constexpr const char* kRateTexts[6] = {"44100  Hz", "48000  Hz", "88200  Hz", "96000  Hz", "176400 Hz", "192000 Hz"};
// Latency items work the same way: the id cmdLatencyFirst + i selects kFrames[i], so
// cmdLatencyFirst + 2 asks for 128 frames.
constexpr uint32_t kFrames[7] = {32, 64, 128, 256, 512, 1024, 2048};
constexpr const char* kFrameTexts[7] = {"32   samples", "64   samples", "128  samples", "256  samples",
                                        "512  samples", "1024 samples", "2048 samples"};
constexpr const char* kPresetPattern = "*.KolvIvuPatchNet";

// The device's record, when a device set exists and it can be read.
bool readRecord(SettingsRecord& record)
{
    // Without a device set there is nothing to read, and record is left untouched. Callers start
    // from a zero-initialised record, so its fields then read as zero.
    DeviceSet* set = deviceSet();
    if (set == nullptr) return false;
    auto& image = settingsImage();
    if (!set->getSettings(reinterpret_cast<kolvivu::client::SettingsBlock*>(&image))) return false;
    // The read lands in the panel's shared settings image first and is then copied out, so the
    // caller gets its own copy of that image.
    record = image;
    return true;
}

int32_t word(const PresetImage& image, std::size_t offset)
{
    int32_t v;
    // The word is copied out with memcpy rather than through a cast pointer, so an offset that is
    // not 4-byte aligned still reads correctly.
    std::memcpy(&v, image.data() + offset, sizeof(v));
    return v;
}

void setWord(PresetImage& image, std::size_t offset, int32_t v) { std::memcpy(image.data() + offset, &v, sizeof(v)); }
}  // namespace

bool validatePreset(PresetImage& image)
{
    // The result turns false on the first correction and stays false for the rest of the loop.
    bool clean = true;
    auto fix = [&](std::size_t offset, int32_t value) {
        setWord(image, offset, value);
        clean = false;
    };
    for (uint32_t slot = 0; slot < ROUTING_ROWS; ++slot)
        for (uint32_t channel = 0; channel < ROUTING_CHANNELS; ++channel) {
            // Each routing entry is 28 bytes, laid out slot by slot with ROUTING_CHANNELS entries
            // per slot. Words are read at the offsets 0x00 to 0x14 of the entry.
            const std::size_t e = offsetof(SettingsRecord, routing) + (slot * ROUTING_CHANNELS + channel) * 28;
            if (word(image, e + 0x14) < 0) fix(e + 0x14, 0);
            if (word(image, e + 0x04) < 0) fix(e + 0x04, 0);
            if (word(image, e + 0x0C) < 0) fix(e + 0x0C, 0);
            const int32_t targetChannel = word(image, e + 0x10);
            // A target channel outside 0..5 is set to 0, and so is the entry's first word. For
            // example, a target channel of 7 clears both words and makes the function return
            // false.
            if (targetChannel < 0 || targetChannel > 5) {
                fix(e + 0x10, 0);
                // Clearing word 0x00 goes through setWord, not fix, so on its own it would not
                // mark the preset as corrected. It only ever runs next to a fix call, though.
                setWord(image, e + 0x00, 0);
            }
            const int32_t targetSlot = word(image, e + 0x08);
            // A target slot outside 0..3 is handled like a bad target channel: the slot and the
            // first word are both set to 0.
            if (targetSlot < 0 || targetSlot > 3) {
                fix(e + 0x08, 0);
                setWord(image, e + 0x00, 0);
            }
        }
    return clean;
}

// --- settings file ----------------------------------------------------------------

void MainComponent::setupSettingsFile()
{
    PropertiesFile::Options options;
    options.applicationName = kApplicationName;
    options.filenameSuffix = ".settings";
    // The settings file is named after kApplicationName with the suffix ".settings". It lives in
    // the same folder that the preset dialogs fall back to.
    options.folderName = defaultPresetFolder().getFullPathName();
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    // Changes are stored as XML, written about three seconds after the last change rather than on
    // every setValue call.
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = PropertiesFile::storeAsXML;
    options.processLock = nullptr;
    panelProperties.setStorageParameters(options);
}

File MainComponent::defaultPresetFolder() const
{
    return File::getSpecialLocation(File::userApplicationDataDirectory).getChildFile(kApplicationName);
}

void MainComponent::setWindowPositionSetting(const String& state)
{
    if (auto* settings = panelProperties.getUserSettings()) settings->setValue("WindowPosition", state);
}

String MainComponent::getWindowPositionSetting()
{
    // An empty string comes back when no user settings file is available or the key has never been
    // stored.
    if (auto* settings = panelProperties.getUserSettings()) return settings->getValue("WindowPosition", {});
    return {};
}

// --- menus --------------------------------------------------------------------------

StringArray MainComponent::getMenuBarNames() { return {"File", "Config", "PatchNET", "Help"}; }

PopupMenu MainComponent::getMenuForIndex(int index, const String&)
{
    PopupMenu menu;
    if (index == 0) {
        auto* window = getParentComponent();
        // The tick mirrors the parent component's current always-on-top state. With no parent, the
        // item shows unticked.
        menu.addItem(cmdAlwaysOnTop, "Always on top", true, window != nullptr && window->isAlwaysOnTop());
        menu.addSeparator();
        menu.addItem(cmdWindowsAudioSettings, "Windows Audio Settings");
        menu.addSeparator();
        menu.addItem(cmdClose, "Close");
    } else if (index == 1) {
        menu = buildConfigMenu();
    } else if (index == 2) {
        menu = buildRoutingMenu();
    } else if (index == 3) {
        menu.addItem(cmdAbout, "About");
    }
    // The popup colours are set again each time any menu is built, so every menu uses the current
    // text and background colours.
    menuLookAndFeel->setColour(PopupMenu::textColourId, menuTextColour);
    menuLookAndFeel->setColour(PopupMenu::backgroundColourId, menuBackgroundColour);
    return menu;
}

PopupMenu MainComponent::buildConfigMenu()
{
    PopupMenu menu;
    menu.addItem(cmdFactoryDefaults, "Factory Defaults");
    menu.addSeparator();

    SettingsRecord record{};
    const bool readable = readRecord(record);
    // With no device set the rate is 0. 0 matches none of kRates, so no rate is ticked. The value
    // is kept in lastSampleRate as well.
    const uint32_t rate = deviceSet() != nullptr ? record.sampleRate : 0;
    lastSampleRate = rate;
    PopupMenu rates;
    for (int i = 0; i < 6; ++i) rates.addItem(cmdSampleRateFirst + i, kRateTexts[i], true, kRates[i] == rate);
    menu.addSubMenu("Sample rate", rates);
    menu.addSeparator();

    const uint32_t count = readable ? record.bufferCount : 0;
    PopupMenu counts;
    // Item ids cmdUsbBufferFirst + 0 to + 5 stand for counts 2 to 7. A count of 4, for example,
    // ticks the item with id cmdUsbBufferFirst + 2. A record that could not be read gives a count
    // of 0, which ticks nothing.
    for (int n = 2; n <= 7; ++n) counts.addItem(cmdUsbBufferFirst + n - 2, String(n), true, String(count) == String(n));
    menu.addSubMenu("USB Buffer", counts);
    menu.addSeparator();

    const uint32_t frames = getHardwareBufferFrames();
    PopupMenu latencies;
    for (int i = 0; i < 7; ++i) latencies.addItem(cmdLatencyFirst + i, kFrameTexts[i], true, frames == kFrames[i]);
    menu.addSubMenu("Latency", latencies);
    return menu;
}

PopupMenu MainComponent::buildRoutingMenu()
{
    PopupMenu menu;
    const bool enabled = isEnabled();
    // The Routing tick follows the routeLive flag of the mapped StatusBlock. While no block is
    // mapped, Routing shows unticked.
    const bool live = statusBlock != nullptr && statusBlock->routeLive != 0;
    SettingsRecord record{};
    // Loopback is ticked when the record cannot be read or when its loopback mode is anything
    // other than 1.
    const bool loopbackTicked = !readRecord(record) || record.loopbackMode != 1;
    // Every item of this menu is greyed out while the component itself is disabled.
    menu.addItem(cmdRouting, "Routing", enabled, live);
    menu.addItem(cmdLoopback, "Loopback", enabled, loopbackTicked);
    menu.addSeparator();
    menu.addItem(cmdPresetLoad, "Load", enabled);
    menu.addItem(cmdPresetSave, "Save", enabled);
    menu.addSeparator();
    menu.addItem(cmdPresetReset, "Reset", enabled);
    return menu;
}

void MainComponent::menuItemSelected(int id, int)
{
    if (id == cmdAlwaysOnTop) {
        if (auto* window = getParentComponent()) {
            const bool on = !window->isAlwaysOnTop();
            // The routing and loopback windows take the new state together with the main window,
            // so none of them stays below the others.
            patchNetWindow->setAlwaysOnTop(on);
            loopbackWindow->setAlwaysOnTop(on);
            window->setAlwaysOnTop(on);
        }
    } else if (id == cmdWindowsAudioSettings) {
        WinExec("rundll32.exe shell32.dll,Control_RunDLL mmsys.cpl,@0,0", SW_SHOWNORMAL);
    } else if (id == cmdClose) {
        if (auto* window = getParentComponent()) window->setVisible(false);
    } else if (id == cmdFactoryDefaults) {
        applyFactoryDefaults();
    } else if (id == cmdAbout) {
        const auto p = getScreenPosition();
        aboutDialogWindow->setBounds(p.x, p.y + 50, aboutDialogWindow->getWidth(), aboutDialogWindow->getHeight());
        aboutDialogWindow->setResizable(false, false);
        // runModalLoop blocks until the About window is dismissed. The window is then hidden,
        // ready to be shown again.
        aboutDialogWindow->runModalLoop();
        aboutDialogWindow->setVisible(false);
    } else if (id == cmdRouting) {
        SettingsRecord record{};
        // The dialog is cleared and then rebuilt from the record read now. If the read fails, the
        // dialog is filled from whatever the copy of the image holds at that point.
        readSettingsImage(&record);
        patchNetDialog->clearRouting();
        patchNetDialog->loadRouting(reinterpret_cast<const uint8_t*>(&record));
        showBesideMainWindow(patchNetWindow.get(), 0);
    } else if (id == cmdLoopback) {
        SettingsRecord record{};
        const int mode = readRecord(record) ? record.loopbackMode : -1;
        loopbackDialog->setMode(mode);
        showBesideMainWindow(loopbackWindow.get(), 30);
    } else if (id >= cmdSampleRateFirst && id < cmdSampleRateFirst + 6) {
        const uint32_t r = kRates[id - cmdSampleRateFirst];
        changeSampleRate(r);
        // After the device's rate is changed, the new rate is also sent over the pipe as "sr"
        // followed by the number, for example "sr96000".
        sendPipeMessage(("sr" + String(r)).toRawUTF8());
    } else if (id >= cmdUsbBufferFirst && id < cmdUsbBufferFirst + 6) {
        // The offset from cmdUsbBufferFirst plus 2 gives the count. For example, cmdUsbBufferFirst
        // + 3 sets 5 buffers.
        setUsbBufferCount(static_cast<uint32_t>(id - cmdUsbBufferFirst + 2));
    } else if (id >= cmdLatencyFirst && id < cmdLatencyFirst + 7) {
        const uint32_t f = kFrames[id - cmdLatencyFirst];
        setHardwareBufferFrames(f);
        // The new frame count is also sent over the pipe, for example as "lc256".
        sendLatencyMessage(static_cast<int>(f));
    } else if (id == cmdPresetLoad) {
        loadPreset();
    } else if (id == cmdPresetSave) {
        savePreset();
    } else if (id == cmdPresetReset) {
        resetRouting();
    }
    // Tells the menu bar that its items changed, so the next menu it opens is rebuilt from the
    // device's current values.
    menuItemsChanged();
}

void MainComponent::showBesideMainWindow(Component* window, int yOffset)
{
    window->setVisible(true);
    const bool wasOnTop = window->isAlwaysOnTop();
    // The window is held above other windows while it is placed. Afterwards its own always-on-top
    // setting is restored.
    window->setAlwaysOnTop(true);
    const auto h = getScreenPosition();
    const int hw = getWidth(), ww = window->getWidth();
    int monitorWidth = 0;
    if (auto* display = Desktop::getInstance().getDisplays().getDisplayForRect(getScreenBounds()))
        monitorWidth = display->totalArea.getWidth();
    // right is the room to the right of the main window. left is the x at which the dialog's left
    // edge would sit if it were placed to the left.
    int right = monitorWidth - h.x - hw;
    int left = h.x - ww;
    // When the main window reaches past the width of its display, one monitor width is shifted
    // from left to right before the two are compared.
    if (right < 0) {
        right += monitorWidth;
        left -= monitorWidth;
    }
    // For example, on a 1920-pixel display with the main window at x 1500 and 316 wide, and a
    // dialog 400 wide: right is 104 and left is 1100. left < right is false, so the dialog goes to
    // the left, at x 1100.
    const int x = left < right ? h.x + hw : h.x - ww;
    window->setBounds(x, h.y + yOffset, window->getWidth(), window->getHeight());
    window->setAlwaysOnTop(wasOnTop);
}

// --- routing reset and presets -------------------------------------------------------

void MainComponent::resetRouting()
{
    // The all-zero image is the routing that a reset loads into both the dialog and the device.
    const PresetImage image{};
    patchNetDialog->clearRouting();
    patchNetDialog->loadRouting(image.data());
    // The loopback dialog's upper selector is switched on with synchronous notification, while the
    // device's loopback mode is set to 1.
    loopbackDialog->getUpperSelector().setToggleState(true, sendNotificationSync);
    loopbackDialog->repaint();
    setLoopbackMode(1);
    applyRoutingBlock(recordOf(image));
}

void MainComponent::applyPresetImage(const PresetImage& image)
{
    patchNetDialog->clearRouting();
    patchNetDialog->loadRouting(image.data());
    applyRoutingBlock(recordOf(image));
}

void MainComponent::savePreset()
{
    auto* settings = panelProperties.getUserSettings();
    // The file dialog opens in the folder used last, or in the panel's data folder the first time.
    const File folder(settings->getValue("LastPNSettingsFilePath", defaultPresetFolder().getFullPathName()));
    const File file =
        panelPrompts().chooseFileToSave("Select or create file to save the settings", folder, kPresetPattern);
    // A cancelled dialog gives the default File, and nothing is written or remembered.
    if (file == File()) return;

    // What the dialog shows now, encoded as an edit would be: after a load or
    // a reset the dialog's last sent image is stale.
    PresetImage shown{};
    patchNetDialog->encodeRouting(shown);
    PresetImage image{};
    // Only the routing part of the encoded image is copied into a fresh image. Every other byte of
    // the saved file is zero.
    copyRoutingBlock(shown.data(), image.data());

    {
        FileOutputStream out(file, 16384);
        if (out.openedOk() && out.setPosition(0)) {
            out.write(image.data(), image.size());
            out.flush();
            // A preset is exactly one image: a longer old file is cut.
            out.truncate();
        }
    }
    settings->setValue("LastPNSettingsFilePath", file.getParentDirectory().getFullPathName());
}

void MainComponent::loadPreset()
{
    auto* settings = panelProperties.getUserSettings();
    const File folder(settings->getValue("LastPNSettingsFilePath", defaultPresetFolder().getFullPathName()));
    const File file = panelPrompts().chooseFileToOpen("Select preset file", folder, kPresetPattern);
    if (file == File()) return;

    PresetImage image{};
    int read = 0;
    {
        FileInputStream in(file);
        // Up to one image is read. A shorter file leaves the remaining bytes of the image at zero.
        if (in.openedOk()) read = in.read(image.data(), static_cast<int>(image.size()));
    }
    if (read > 0) {
        // Correcting the preset happens before anything is applied. The warning only tells the
        // user that some entries were reset.
        if (!validatePreset(image))
            panelPrompts().showWarning(
                "Load Patch Net Settings",
                "Sorry ! Unfortunately some of the saved settings seems to be inconsitent and set back to default.");
        // The dialog and the device are first set from an all-zero image, and only then from the
        // loaded one.
        applyPresetImage(PresetImage{});
        applyPresetImage(image);
        if (!patchNetWindow->isVisible()) showBesideMainWindow(patchNetWindow.get(), 0);
    }
    // The folder is remembered even when the file could not be opened or was empty.
    settings->setValue("LastPNSettingsFilePath", file.getParentDirectory().getFullPathName());
}

// --- factory defaults ---------------------------------------------------------------

void MainComponent::applyFactoryDefaults()
{
    // The mutes, sample rate, volumes, loopback, routing, USB buffer count and latency are reset
    // here, each one through its own read-modify-write of the record.
    setMutePair(0, 0);
    setMutePair(1, 0);
    changeSampleRate(48000);
    sendPipeMessage("sr48000");
    setVolumePair(0, 0.0);
    setVolumePair(1, 0.0);
    setLoopbackMode(1);
    loopbackDialog->getUpperSelector().setToggleState(true, sendNotificationSync);
    loopbackDialog->repaint();
    resetRouting();
    setUsbBufferCount(4);
    setHardwareBufferFrames(256);
    sendLatencyMessage(256);

    // Only the buttons are refreshed from the device. The sliders are set to 0 below without
    // notifications, and then pushed to the device as one set.
    refreshFromDevice(false, true);
    for (auto* slider : {inputSliders[0].get(), inputSliders[1].get(), outputSliders[0].get(), outputSliders[1].get()})
        slider->setValue(0.0, dontSendNotification);
    reapplySliderValues();

    if (auto* window = getParentComponent()) {
        const int w = getWidth(), h = getHeight();
        // The window is resized to 316 wide and keeps the component's aspect ratio. For example, a
        // 632 by 400 component gives a height of 316 / 1.58 = 200.
        if (w > 0 && h > 0) window->setSize(316, static_cast<int>(316.0 / (static_cast<double>(w) / h)));
    }
}
