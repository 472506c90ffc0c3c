/*
Module: PanelHarness.cpp
    Message pumping, peer-driven pointer input, reference pictures and the
    private folder of the panel's window tests.
*/
#include "PanelHarness.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

using namespace juce;

namespace panel_test {
void keepXLibrariesLoaded()
{
    for (const char* name :
         {"libX11.so.6", "libXext.so.6", "libXcursor.so.1", "libXinerama.so.1", "libXrender.so.1", "libXrandr.so.2"})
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

namespace {
std::filesystem::path g_privateFolder;  // empty until usePrivateHome

// Empties the folder and makes the home's settings and data folders again.
bool emptyPrivateFolder(std::string& why)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(g_privateFolder, ec))
        if (std::filesystem::remove_all(entry.path(), ec); ec) {
            why = entry.path().string() + ": " + ec.message();
            return false;
        }
    for (const char* folder : {"home/.config", "home/.local/share"})
        if (std::filesystem::create_directories(g_privateFolder / folder, ec); ec) {
            why = (g_privateFolder / folder).string() + ": " + ec.message();
            return false;
        }
    return true;
}

class FreshFolderForEachTest : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override
    {
        if (std::string why; !emptyPrivateFolder(why))
            ADD_FAILURE() << "cannot empty the test's private folder: " << why;
    }
    void OnTestProgramEnd(const testing::UnitTest&) override
    {
        std::error_code ignored;
        std::filesystem::remove_all(g_privateFolder, ignored);
    }
};
}  // namespace

bool usePrivateHome()
{
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "kolvivu-panel-test-XXXXXX").string();
    if (ec || mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "cannot make a private folder for the panel tests (%s)\n", pattern.c_str());
        return false;
    }
    g_privateFolder = pattern;
    if (std::string why; !emptyPrivateFolder(why)) {
        std::fprintf(stderr, "cannot prepare %s\n", why.c_str());
        return false;
    }
    const std::filesystem::path home = g_privateFolder / "home";
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    // JUCE asks the desktop settings tool for the theme and the scale in a
    // process that may outlive its wait; with the settings in memory it
    // writes no cache into the home while a test empties it.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    testing::UnitTest::GetInstance()->listeners().Append(new FreshFolderForEachTest);
    return true;
}

File privateFolder()
{
    jassert(!g_privateFolder.empty());
    return File(String(g_privateFolder.string()));
}

void pump(int milliseconds) { MessageManager::getInstance()->runDispatchLoopUntil(milliseconds); }

void showOnDesktop(Component& component, int x, int y)
{
    component.setTopLeftPosition(x, y);
    component.setOpaque(true);
    component.addToDesktop(ComponentPeer::windowIsTemporary);
    component.setVisible(true);
    pump(50);
}

Pointer::Pointer(Component& w) : window(w), time(Time::currentTimeMillis()) { jassert(w.getPeer() != nullptr); }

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
                           MouseInputSource::defaultPressure, MouseInputSource::defaultOrientation, time);
    if (thenPump) pump(5);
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
    if (Desktop::getMousePosition() == screen) return;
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
    send(target, where, {});  // the pointer arrives first, as a real one would
    send(target, where, buttons, false);
}

void Pointer::press(Component& target, Point<float> where)
{
    settleDisplayPointer(target, where);
    send(target, where, {});
    send(target, where, ModifierKeys::leftButtonModifier, false);
}

void Pointer::drag(Component& target, Point<float> where, ModifierKeys buttons) { send(target, where, buttons, false); }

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
    window.getPeer()->handleMouseWheel(MouseInputSource::InputSourceType::mouse, toPeer(target, where), time, details);
    pump(5);
}

int ActionLog::count(const String& message) const
{
    int n = 0;
    for (const auto& m : messages) n += m == message ? 1 : 0;
    return n;
}

namespace {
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

bool matchesReference(const Image& snapshot, const String& name, String& why, int channelTolerance, double pixelBudget)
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
        why = "size " + String(snapshot.getWidth()) + "x" + String(snapshot.getHeight()) + ", reference " +
              String(expected.getWidth()) + "x" + String(expected.getHeight());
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
        why = String(differing) + " pixels differ (budget " + String(budget) + "), see " + diffFile.getFullPathName();
        return false;
    }
    return true;
}
}  // namespace panel_test
