/*
Module: PanelPrompts.cpp
    The JUCE dialogs behind the panel's prompts.
*/
#include "PanelPrompts.h"

using namespace juce;

// The final true asks for the platform's native dialog where JUCE offers one; a cancelled choice
// returns a default File, which callers take as no choice.
File PanelPrompts::chooseFileToSave(const String& title, const File& folder, const String& pattern)
{
    FileChooser chooser(title, folder, pattern, true);
    // The true argument makes the chooser warn before an existing file is overwritten.
    if (!chooser.browseForFileToSave(true)) return {};
    return chooser.getResult();
}

File PanelPrompts::chooseFileToOpen(const String& title, const File& folder, const String& pattern)
{
    FileChooser chooser(title, folder, pattern, true);
    if (!chooser.browseForFileToOpen()) return {};
    return chooser.getResult();
}

void PanelPrompts::showWarning(const String& title, const String& message)
{
    AlertWindow::showMessageBox(MessageBoxIconType::WarningIcon, title, message, "OK");
}

namespace {
PanelPrompts defaultPrompts;
PanelPrompts* installedPrompts = nullptr;
}  // namespace

// With nothing installed the file-scope default answers, so callers always get a usable reference.
PanelPrompts& panelPrompts() { return installedPrompts != nullptr ? *installedPrompts : defaultPrompts; }

// Only the pointer is stored, so an installed object must outlive every call made while it stays
// installed.
void setPanelPrompts(PanelPrompts* prompts) { installedPrompts = prompts; }
