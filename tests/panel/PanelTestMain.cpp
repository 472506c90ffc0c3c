/*
Module: PanelTestMain.cpp
    main() of the panel test programs: JUCE's message thread is the main
    thread, on which GoogleTest runs every test. Without a display the run
    fails; the test script always provides one (xvfb-run.sh).
*/
#include <gtest/gtest.h>

#include <juce_gui_extra/juce_gui_extra.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

// JUCE opens the X libraries at run time and closes them at shutdown. Xlib
// keeps some of its allocations for the whole process (its resource quarks,
// the thread locks of XInitThreads), reachable only from its own data: once
// the library is unmapped, LeakSanitizer sees those blocks as leaked. Keeping
// the libraries mapped to the end (RTLD_NODELETE) leaves them reachable.
static void keepXLibrariesLoaded()
{
    for (const char* name : {"libX11.so.6", "libXext.so.6", "libXcursor.so.1", "libXinerama.so.1",
                             "libXrender.so.1", "libXrandr.so.2"})
        dlopen(name, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
}

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();

    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        std::fprintf(stderr, "panel tests need an X display: run them through xvfb-run.sh\n");
        return 1;
    }
    // Marks the process as a JUCE program, as the panel's start macro does:
    // JUCE then sets up Xlib for threads and installs its own X error
    // handlers (without them Xlib's default handler ends the process at the
    // first harmless BadAtom of a screen without a window manager).
    keepXLibrariesLoaded();
    juce::JUCEApplicationBase::createInstance = [] { return static_cast<juce::JUCEApplicationBase*>(nullptr); };
    juce::ScopedJuceInitialiser_GUI juce;
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr) {
        std::fprintf(stderr, "cannot use the X display %s\n", display);
        return 1;
    }
    return RUN_ALL_TESTS();
}
