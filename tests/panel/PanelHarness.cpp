/*
Module: PanelHarness.cpp
    Message pumping, peer-driven pointer input and reference pictures of the
    panel's window tests.
*/
#include "PanelHarness.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

using namespace juce;

namespace panel_test
{
void keepXLibrariesLoaded()
{
    for (const char* name : {"libX11.so.6", "libXext.so.6", "libXcursor.so.1", "libXinerama.so.1",
                             "libXrender.so.1", "libXrandr.so.2"})
        dlopen(name, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
}

bool prepareDisplay()
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        std::fprintf(stderr, "panel tests need an X display: run them through xvfb-run.sh\n");
        return false;
    }
    keepXLibrariesLoaded();
    return true;
}

void pump(int milliseconds)
{
    MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}

void showOnDesktop(Component& component, int x, int y)
{
    component.setTopLeftPosition(x, y);
    component.setOpaque(true);
    component.addToDesktop(ComponentPeer::windowIsTemporary);
    component.setVisible(true);
    pump(50);
}

Pointer::Pointer(Component& w) : window(w), time(Time::currentTimeMillis())
{
    jassert(w.getPeer() != nullptr);
}

Point<float> Pointer::toPeer(Component& target, Point<float> where) const
{
    return window.getLocalPoint(&target, where);
}

void Pointer::send(Component& target, Point<float> where, ModifierKeys mods, bool thenPump)
{
    time += 20;
    auto* peer = window.getPeer();
    jassert(peer != nullptr);
    peer->handleMouseEvent(MouseInputSource::InputSourceType::mouse, toPeer(target, where), mods,
                           MouseInputSource::defaultPressure, MouseInputSource::defaultOrientation,
                           time);
    if (thenPump)
        pump(5);
}

void Pointer::move(Component& target, Point<float> where) { send(target, where, {}); }

// While a button is held the message loop does not run between the events:
// a display event that came in then (it carries no button) would end the
// gesture before its release. The release runs the loop again.
//
// The display's own pointer goes where a press goes before the press, and its
// motion event comes back first. A button asks where that pointer is when it
// is released; and a display event still on its way (the motion of an earlier
// move, the entry into a window that appeared under the pointer) carries no
// button and would end a drag it reached.
void Pointer::settleDisplayPointer(Component& target, Point<float> where)
{
    const Point<int> screen = window.localPointToGlobal(toPeer(target, where)).roundToInt();
    if (Desktop::getMousePosition() == screen)
        return;
    struct Watch : MouseListener {
        Point<int> at;
        bool seen = false;
        void mouseMove(const MouseEvent& e) override { seen = seen || e.getScreenPosition() == at; }
    } watch;
    watch.at = screen;
    Desktop::getInstance().addGlobalMouseListener(&watch);
    Desktop::setMousePosition(screen);
    for (const uint32 until = Time::getMillisecondCounter() + 2000;
         !watch.seen && Time::getMillisecondCounter() < until;)
        pump(5);
    Desktop::getInstance().removeGlobalMouseListener(&watch);
}

void Pointer::down(Component& target, Point<float> where, ModifierKeys buttons)
{
    settleDisplayPointer(target, where);
    send(target, where, {});   // the pointer arrives first, as a real one would
    send(target, where, buttons, false);
}

void Pointer::press(Component& target, Point<float> where)
{
    settleDisplayPointer(target, where);
    send(target, where, {});
    send(target, where, ModifierKeys::leftButtonModifier, false);
}

void Pointer::drag(Component& target, Point<float> where, ModifierKeys buttons)
{
    send(target, where, buttons, false);
}

void Pointer::up(Component& target, Point<float> where) { send(target, where, {}); }

void Pointer::click(Component& target, Point<float> where)
{
    down(target, where);
    up(target, where);
}

void Pointer::doubleClick(Component& target, Point<float> where)
{
    settleDisplayPointer(target, where);
    send(target, where, {});
    send(target, where, ModifierKeys::leftButtonModifier);
    send(target, where, {});
    send(target, where, ModifierKeys::leftButtonModifier);
    send(target, where, {});
}

void Pointer::wheel(Component& target, Point<float> where, float deltaY)
{
    send(target, where, {});
    time += 20;
    MouseWheelDetails details;
    details.deltaX = 0.0f;
    details.deltaY = deltaY;
    details.isReversed = false;
    details.isSmooth = false;
    details.isInertial = false;
    window.getPeer()->handleMouseWheel(MouseInputSource::InputSourceType::mouse,
                                       toPeer(target, where), time, details);
    pump(5);
}

int ActionLog::count(const String& message) const
{
    int n = 0;
    for (const auto& m : messages)
        n += m == message ? 1 : 0;
    return n;
}

namespace
{
File outputDir() { return File(KOLVIVU_PANEL_OUTPUT_DIR); }
File referenceDir() { return File(KOLVIVU_PANEL_REFERENCE_DIR); }

bool writePng(const Image& image, const File& file)
{
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    FileOutputStream out(file);
    PNGImageFormat png;
    return out.openedOk() && png.writeImageToStream(image, out);
}
}  // namespace

bool matchesReference(const Image& snapshot, const String& name, String& why,
                      int channelTolerance, double pixelBudget)
{
    const File shot = outputDir().getChildFile(name + ".png");
    const File diffFile = outputDir().getChildFile(name + ".diff.png");
    const File reference = referenceDir().getChildFile(name + ".png");
    writePng(snapshot, shot);
    diffFile.deleteFile();

    if (const char* update = std::getenv("KOLVIVU_UPDATE_REFERENCES"); update && *update == '1') {
        writePng(snapshot, reference);
        return true;
    }
    const Image expected = ImageFileFormat::loadFrom(reference);
    if (!expected.isValid()) {
        why = "no reference picture " + reference.getFullPathName();
        return false;
    }
    if (expected.getBounds() != snapshot.getBounds()) {
        why = "size " + String(snapshot.getWidth()) + "x" + String(snapshot.getHeight()) +
              ", reference " + String(expected.getWidth()) + "x" + String(expected.getHeight());
        return false;
    }
    Image diff(Image::RGB, snapshot.getWidth(), snapshot.getHeight(), true);
    int differing = 0;
    for (int y = 0; y < snapshot.getHeight(); ++y)
        for (int x = 0; x < snapshot.getWidth(); ++x) {
            const Colour a = snapshot.getPixelAt(x, y), b = expected.getPixelAt(x, y);
            const bool same = std::abs(a.getRed() - b.getRed()) <= channelTolerance &&
                              std::abs(a.getGreen() - b.getGreen()) <= channelTolerance &&
                              std::abs(a.getBlue() - b.getBlue()) <= channelTolerance &&
                              std::abs(a.getAlpha() - b.getAlpha()) <= channelTolerance;
            diff.setPixelAt(x, y, same ? b.withMultipliedBrightness(0.3f) : Colours::red);
            differing += same ? 0 : 1;
        }
    const int budget = int(pixelBudget * snapshot.getWidth() * snapshot.getHeight());
    if (differing > budget) {
        writePng(diff, diffFile);
        why = String(differing) + " pixels differ (budget " + String(budget) + "), see " +
              diffFile.getFullPathName();
        return false;
    }
    return true;
}
}  // namespace panel_test
