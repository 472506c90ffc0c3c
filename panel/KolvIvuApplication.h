/*
Module: KolvIvuApplication.h
    The control panel's application object and its main window. The panel
    normally lives in the notification area: a start without a command shows
    no window, the reset commands apply the factory defaults and show it,
    "/shutdown" ends a running panel and "/init" applies the defaults and
    ends. The main window hides when closed and keeps its place in the
    panel's settings file.
*/
#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <memory>

#include "PanelWidgets.h"

class MainComponent;

// The command lines, compared whole and exactly.
bool isResetCommand(const juce::String& commandLine);

class KolvIvuApplication : public juce::JUCEApplication {
public:
    KolvIvuApplication() = default;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    // The panel's own relay keeps it to one instance per machine and user;
    // JUCE's lock is one file for the whole computer.
    bool moreThanOneInstanceAllowed() override { return true; }
    bool backButtonPressed() override { return false; }

    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;
    void systemRequestedQuit() override;

    class MainWindow : public juce::DocumentWindow {
    public:
        MainWindow(const juce::String& title, bool reset);
        ~MainWindow() override;

        void closeButtonPressed() override;

        MainComponent* getMainComponent() const;
        // The window's default size: 316 wide at the ratio of its picture area.
        juce::Rectangle<int> getDefaultSize() const;

    private:
        std::unique_ptr<BorderBoundsConstrainer> constrainer;
        double aspect = 0;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainWindow)
    };

    MainWindow* getMainWindow() const { return mainWindow.get(); }
    bool wasQuitPosted() const { return quitPosted; }

private:
    std::unique_ptr<MainWindow> mainWindow;
    bool quitPosted = false;
};
