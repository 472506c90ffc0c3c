/*
Module: PanelTestMain.cpp
    main() of the panel test programs: JUCE's message thread is the main
    thread, on which GoogleTest runs every test, each in an empty private
    home. Without a display the run fails; the test script always provides
    one (xvfb-run.sh).
*/
#include <gtest/gtest.h>

#include <juce_gui_extra/juce_gui_extra.h>

#include "PanelHarness.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

    if (!panel_test::prepareDisplay() || !panel_test::usePrivateHome()) return 1;
    // Marks the process as a JUCE program, as the panel's start macro does:
    // JUCE then sets up Xlib for threads and installs its own X error
    // handlers (without them Xlib's default handler ends the process at the
    // first harmless BadAtom of a screen without a window manager).
    juce::JUCEApplicationBase::createInstance = [] { return static_cast<juce::JUCEApplicationBase*>(nullptr); };
    juce::ScopedJuceInitialiser_GUI juce;
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr) {
        std::fprintf(stderr, "cannot use the X display %s\n", std::getenv("DISPLAY"));
        return 1;
    }
    return RUN_ALL_TESTS();
}
