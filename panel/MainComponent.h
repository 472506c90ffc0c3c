/*
Module: MainComponent.h
    The control panel's main window content: the picture of the device's
    front with its level sliders, dB labels, mute buttons and meters, the
    menu bar with its commands, the routing, loopback and About dialogs, the
    preset files and the panel's own settings file. The device's settings
    record is the only state: every control change is a read-modify-write of
    the record through the panel's device access, and every refresh reads it
    again.

    Everything runs on the JUCE message thread, device callbacks included.
*/
#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "AboutWindow.h"
#include "LookAndFeels.h"
#include "PanelPrompts.h"
#include "PanelWidgets.h"
#include "PatchNetDialog.h"
#include "PatchNetLoopbackDialog.h"
#include "PresetImage.h"

struct SettingsRecord;
struct StatusBlock;

namespace kolvivu::client {
class DeviceSet;
}

// Menu command ids.
enum PanelCommand {
    cmdAlwaysOnTop = 0x2000,
    cmdWindowsAudioSettings = 0x2001,
    cmdClose = 0x2002,
    cmdFactoryDefaults = 0x2003,
    cmdRouting = 0x2004,
    cmdLoopback = 0x2005,
    cmdAbout = 0x2006,
    cmdSampleRateFirst = 0x2100,
    cmdUsbBufferFirst = 0x2200,
    cmdLatencyFirst = 0x2300,
    cmdPresetLoad = 0x2400,
    cmdPresetSave = 0x2401,
    cmdPresetReset = 0x2402,
};

inline constexpr int kTimerRefreshHold = 4096;
inline constexpr int kTimerWatch = 4098;
inline constexpr int kTimerRefresh = 4100;

// The label text of an attenuation in 1/256 dB.
void formatAttenuationText(uint32_t attenuation, juce::String& text);

// Corrects a preset's routing entries in place; true when nothing had to be
// corrected.
bool validatePreset(PresetImage& image);

// A record image as the settings record it lays out.
SettingsRecord recordOf(const PresetImage& image);

// The process-wide command manager, created on first use.
juce::ApplicationCommandManager* getCommandManager();

// Registered with the device listener: calls deviceCallback on userData.
void deviceCallbackTrampoline(void* userData, kolvivu::client::DeviceSet* set, int event);

class MainComponent : public juce::Component,
                      public juce::Button::Listener,
                      public juce::MenuBarModel,
                      public juce::ChangeBroadcaster,
                      public juce::ActionListener,
                      public juce::MultiTimer,
                      public juce::Slider::Listener {
public:
    MainComponent();
    ~MainComponent() override;

    // Component
    void visibilityChanged() override {}
    void paint(juce::Graphics& g) override;
    void resized() override;

    // Button::Listener
    void buttonClicked(juce::Button* button) override;

    // MenuBarModel
    juce::StringArray getMenuBarNames() override;
    juce::PopupMenu getMenuForIndex(int topLevelMenuIndex, const juce::String& menuName) override;
    void menuItemSelected(int menuItemID, int topLevelMenuIndex) override;
    void menuBarActivated(bool) override {}

    // ActionListener
    void actionListenerCallback(const juce::String& message) override;

    // MultiTimer
    void timerCallback(int timerID) override;

    // Slider::Listener
    void sliderValueChanged(juce::Slider* slider) override;

    void deviceCallback(kolvivu::client::DeviceSet* set, int event);
    void setControlsEnabled(bool on);
    void reapplySliderValues();
    void updateMuteButtonImages();
    void createTrayIcon();

    juce::PopupMenu buildConfigMenu();
    juce::PopupMenu buildRoutingMenu();
    void applyFactoryDefaults();
    void resetRouting();
    void showBesideMainWindow(juce::Component* window, int yOffset);

    void setWindowPositionSetting(const juce::String& state);
    juce::String getWindowPositionSetting();

    // The StatusBlock mapped into the panel; null while none is mapped.
    volatile StatusBlock* getStatusBlock() const { return statusBlock; }

    // For the window tests.
    juce::Slider& getInputSlider(int i) { return *inputSliders[i]; }
    juce::Slider& getOutputSlider(int i) { return *outputSliders[i]; }
    juce::Label& getDbLabel(int i) { return *dBLabels[i]; }
    juce::ImageButton& getMuteInButton() { return *muteInButton; }
    juce::ImageButton& getMuteOutButton() { return *muteOutButton; }
    SliderStereoGroup2& getInputGroup() { return *inputGroup; }
    SliderStereoGroup2& getOutputGroup() { return *outputGroup; }
    LevelMeter2& getLevelMeter(int i) { return *levelMeters[i]; }
    juce::MenuBarComponent& getMenuBar() { return *menuBar; }
    PatchNetDialog& getPatchNetDialog() { return *patchNetDialog; }
    PatchNetLoopbackDialog& getLoopbackDialog() { return *loopbackDialog; }
    juce::DialogWindow& getPatchNetWindow() { return *patchNetWindow; }
    juce::DialogWindow& getLoopbackWindow() { return *loopbackWindow; }
    juce::DialogWindow& getAboutWindow() { return *aboutDialogWindow; }
    ZELSystemTrayIconComponent* getTrayIcon() const { return trayIcon.get(); }
    juce::ApplicationProperties& getPanelProperties() { return panelProperties; }
    int getMenuBarHeight() const { return menuBarHeight; }
    int getRescaleCount() const { return rescaleCount; }
    const juce::Image& getBackgroundOff() const { return backgroundOff; }

private:
    void setupSettingsFile();
    juce::File defaultPresetFolder() const;
    void loadPreset();
    void savePreset();
    void applyPresetImage(const PresetImage& image);
    void refreshFromDevice(bool sliders, bool buttons);
    void attachMeters();
    void detachMeters();
    juce::DocumentWindow* getMainWindow() const;
    void prepareLevelSlider(juce::Slider* slider, juce::Range<double> range, double interval,
                            juce::LookAndFeel* lookAndFeel, const juce::String& name);
    void prepareMuteButton(juce::Button* button);
    juce::DialogWindow* createDialogWindow(const juce::String& title, juce::Component* content, bool resizable);
    void createPatchNetWindow();
    void createLoopbackWindow();
    void createAboutWindow();

    ZELdBLabelLookAndFeel dBLabelLookAndFeel;
    juce::ApplicationProperties panelProperties;
    std::unique_ptr<juce::ImageButton> muteInButton;
    std::unique_ptr<juce::ImageButton> muteOutButton;
    std::unique_ptr<juce::Label> dBLabels[4];
    std::unique_ptr<SliderStereoGroup2> inputGroup, outputGroup;
    std::unique_ptr<juce::Slider> inputSliders[2];
    std::unique_ptr<juce::Slider> outputSliders[2];
    std::unique_ptr<ZELSystemTrayIconComponent> trayIcon;
    std::unique_ptr<LevelMeter2> levelMeters[4];
    std::unique_ptr<juce::MenuBarComponent> menuBar;
    std::unique_ptr<PopupMenuLookandFeel> menuLookAndFeel;
    std::unique_ptr<juce::DialogWindow> patchNetWindow;
    std::unique_ptr<PatchNetDialog> patchNetDialog;
    std::unique_ptr<juce::DialogWindow> loopbackWindow;
    std::unique_ptr<PatchNetLoopbackDialog> loopbackDialog;
    std::unique_ptr<juce::DialogWindow> aboutDialogWindow;
    std::unique_ptr<AboutWindow> aboutContent;
    int loopbackSetting = 0;
    int menuBarHeight = 0;
    ZelSliderLookAndFeel2 sliderLookAndFeel;
    juce::Image backgroundOff;
    juce::Image backgroundOn;
    juce::Point<int> pictureOrigin;
    bool refreshHold = false;
    double pictureWidth = 0, pictureHeight = 0;
    double lastSampleRate = 0;
    juce::Colour menuBackgroundColour{0xffd3d3d3};
    juce::Colour menuTextColour{0xff000000};
    std::unique_ptr<BorderBoundsConstrainer> patchNetConstrainer, loopbackConstrainer;
    volatile StatusBlock* statusBlock = nullptr;
    uint64_t statusMapping = 0;
    int rescaleCount = 0;  // pictures rescaled so far (layout passes only)

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainComponent)
};
