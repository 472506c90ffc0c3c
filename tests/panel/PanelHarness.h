/*
Module: PanelHarness.h
    Window-test harness of the panel tests. The test program's main thread is
    JUCE's message thread: test steps run on it directly and pump() lets the
    message loop deliver what they posted (repaints, action messages, timers).
    Pointer input goes through the window's ComponentPeer, so hit-testing,
    listeners and look-and-feels run as for a real pointer. Snapshots are
    written to the build's test output folder and compared with the pictures
    under tests/panel/reference (KOLVIVU_UPDATE_REFERENCES=1 rewrites them).
*/
#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>

#include "TestDeadlines.h"

namespace panel_test {
// JUCE opens the X libraries at run time and closes them at shutdown. Xlib
// keeps some of its allocations for the whole process (its resource quarks,
// the thread locks of XInitThreads), reachable only from its own data: once
// the library is unmapped, LeakSanitizer sees those blocks as leaked. Keeping
// the libraries mapped to the end (RTLD_NODELETE) leaves them reachable.
// Called by a test program's main before JUCE starts.
void keepXLibrariesLoaded();

// A test program's start: false, with the reason on stderr, when no X
// display is set (the test script always provides one, xvfb-run.sh);
// otherwise the X libraries are kept loaded as above.
bool prepareDisplay();

// A test program's files never meet the caller's or an earlier test's: HOME,
// XDG_CONFIG_HOME and XDG_DATA_HOME point into a folder of the program's own
// under the system's temporary folder (removed when the program ends), and
// every test starts with that folder empty. Called by a test program's main
// before JUCE starts (the programs a test starts inherit the variables);
// false, with the reason on stderr, when the folder cannot be made.
bool usePrivateHome();

// That folder; HOME is its "home".
juce::File privateFolder();

// Runs the message loop for about that many milliseconds.
void pump(int milliseconds = 20);

// Puts a component on the desktop as its own window at (x, y) and shows it.
// The windows stay away from the screen centre, where Xvfb's pointer rests.
void showOnDesktop(juce::Component& component, int x = 10, int y = 10);

// Drives the pointer of one desktop window through its peer. Event times
// advance by 20 ms per event unless told otherwise; pause() lets more time
// pass so that two clicks are not taken for a double-click.
class Pointer {
public:
    explicit Pointer(juce::Component& window);

    void move(juce::Component& target, juce::Point<float> where);
    void down(juce::Component& target, juce::Point<float> where,
              juce::ModifierKeys buttons = juce::ModifierKeys::leftButtonModifier);
    // As down(), but the message loop does not run after the press, so no
    // timer the press starts can fire before the caller looks.
    void press(juce::Component& target, juce::Point<float> where);
    void drag(juce::Component& target, juce::Point<float> where,
              juce::ModifierKeys buttons = juce::ModifierKeys::leftButtonModifier);
    void up(juce::Component& target, juce::Point<float> where);
    void click(juce::Component& target, juce::Point<float> where);
    void doubleClick(juce::Component& target, juce::Point<float> where);
    void wheel(juce::Component& target, juce::Point<float> where, float deltaY);
    void pause(int milliseconds = 1000) { time += milliseconds; }

    // The centre of a child, in that child's parent's coordinates, etc.
    static juce::Point<float> centreOf(const juce::Component& c) { return c.getLocalBounds().toFloat().getCentre(); }

private:
    juce::Point<float> toPeer(juce::Component& target, juce::Point<float> where) const;
    void send(juce::Component& target, juce::Point<float> where, juce::ModifierKeys mods, bool thenPump = true);
    void settleDisplayPointer(juce::Component& target, juce::Point<float> where);

    juce::Component& window;
    juce::int64 time;
};

// Collects the action messages a broadcaster sends.
class ActionLog : public juce::ActionListener {
public:
    void actionListenerCallback(const juce::String& message) override { messages.add(message); }
    int count(const juce::String& message) const;
    juce::StringArray messages;
};

// Snapshot comparison with a reference picture: per-channel tolerance and a
// small budget of differing pixels. On failure a diff picture (differing
// pixels red) is written beside the snapshot; why says what differed.
bool matchesReference(const juce::Image& snapshot, const juce::String& name, juce::String& why,
                      int channelTolerance = 24, double pixelBudget = 0.002);
}  // namespace panel_test
