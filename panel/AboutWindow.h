/*
Module: AboutWindow.h
    The About dialog's content: a fixed picture with the program's version
    line drawn on it, a transparent click area over the picture's support
    link and one over its close button, which ends the dialog's modal state.
    Also the panel's notification-area icon, which asks the main window to
    show itself when clicked.
*/
#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

class AboutWindow : public juce::Component, public juce::Button::Listener {
public:
    // text: the version line, drawn with its top-left at (x, y). The
    // component starts at 0 x 0; the picture comes later.
    AboutWindow(const juce::String& text, int x, int y);
    ~AboutWindow() override;

    // The picture; the component takes its size.
    void setPicture(const juce::Image& image);
    // Gives the close area its images and puts it at (109, 166).
    void setButtonImages(const juce::Image& normal, const juce::Image& overDown);
    juce::HyperlinkButton& getSupportLink() { return *supportLink; }
    juce::ImageButton& getCloseButton() { return *closeButton; }

    void paint(juce::Graphics& g) override;
    void resized() override {}
    void buttonClicked(juce::Button* button) override;

private:
    juce::String versionText;
    int textX, textY;
    juce::Image picture;
    std::unique_ptr<juce::ImageButton> closeButton;      // transparent: ends the dialog
    std::unique_ptr<juce::HyperlinkButton> supportLink;  // transparent: opens the support page

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(AboutWindow)
};

// The panel's icon in the notification area: any click on it (whichever
// button is released) sends "try_icon_clicked".
class ZELSystemTrayIconComponent : public juce::SystemTrayIconComponent, public juce::ActionBroadcaster {
public:
    ZELSystemTrayIconComponent() = default;

    void mouseDown(const juce::MouseEvent&) override {}
    void mouseUp(const juce::MouseEvent&) override { sendActionMessage("try_icon_clicked"); }
    void mouseDoubleClick(const juce::MouseEvent&) override {}

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ZELSystemTrayIconComponent)
};
