/*
Module: PanelPrompts.h
    The panel's questions to the user: the preset file choosers and the
    warning box. The program asks through JUCE's own dialogs; the window
    tests install answers of their own in their place.
*/
#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

class PanelPrompts {
public:
    virtual ~PanelPrompts() = default;

    // A file chosen to save to or to open; a default File when cancelled.
    virtual juce::File chooseFileToSave(const juce::String& title, const juce::File& folder,
                                        const juce::String& pattern);
    virtual juce::File chooseFileToOpen(const juce::String& title, const juce::File& folder,
                                        const juce::String& pattern);
    // A modal warning box with one "OK" button.
    virtual void showWarning(const juce::String& title, const juce::String& message);
};

// The prompts in use; the JUCE dialogs unless a test installed others.
PanelPrompts& panelPrompts();
// nullptr returns to the JUCE dialogs. The caller keeps ownership.
void setPanelPrompts(PanelPrompts* prompts);
