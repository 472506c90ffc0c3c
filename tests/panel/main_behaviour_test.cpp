/*
Module: main_behaviour_test.cpp
    The running main window on the simulated machine and device: controls
    used with the pointer through the window's peer reach the record (read
    back by another client) and the device's Feature Units; the menus'
    commands reach the device; records written by another client, hostile
    words included, show clamped; removal and re-plugging switch the window
    between its two states.
*/
#include <gtest/gtest.h>

#include <cmath>

#include <windows.h>
#include <sim/pnp.h>
#include <sim/process.h>
#include <sim/user.h>

#include "MainComponent.h"
#include "MainTestSupport.h"

using namespace juce;
using main_test::waitFor;
using panel_test::pump;

namespace {
// What the tests read of one menu item: its text, whether it is ticked and whether it is enabled.
struct MenuEntry {
    String text;
    bool ticked, enabled;
};

// The items of a menu and its submenus, in order.
void collect(const PopupMenu& menu, std::map<int, MenuEntry>& out)
{
    // Walks submenus recursively, so all items land in one flat map keyed by ID. Items with ID 0
    // are skipped, and a repeated ID keeps the last item seen.
    for (PopupMenu::MenuItemIterator it(menu); it.next();) {
        const auto& item = it.getItem();
        if (item.subMenu != nullptr)
            collect(*item.subMenu, out);
        else if (item.itemID != 0)
            out[item.itemID] = {item.text, item.isTicked, item.isEnabled};
    }
}

// Rebuilds the menu at that index from the component on every call, so it shows the record as it
// is now. Index 0 holds the Windows Audio Settings command, 1 the rate, buffer and latency items,
// and 2 the routing, loopback and preset items.
std::map<int, MenuEntry> menuOf(MainComponent& c, int index)
{
    std::map<int, MenuEntry> items;
    collect(c.getMenuForIndex(index, {}), items);
    return items;
}

// Returns the ID of the one ticked item among IDs first to first plus count minus one, or -1 when
// none is ticked. A second tick adds a failure; an ID missing from the map makes at throw.
int tickedIn(const std::map<int, MenuEntry>& items, int first, int count)
{
    int found = -1;
    for (int id = first; id < first + count; ++id)
        if (items.at(id).ticked) {
            EXPECT_EQ(found, -1) << "two ticks";
            found = id;
        }
    return found;
}

// Each test runs on a machine with the device plugged in. The main component is shown on the
// desktop, and a second client reads and writes the same settings record.
class MainBehaviour : public ::testing::Test {
protected:
    void SetUp() override
    {
        machine = std::make_unique<main_test::PanelMachine>(main_test::PanelMachine::withDevice);
        component = std::make_unique<MainComponent>();
        panel_test::showOnDesktop(*component);
        pointer = std::make_unique<panel_test::Pointer>(*component);
        // Waits until the mute-in button is visible, the window's sign that it has taken the
        // device's arrival.
        ASSERT_TRUE(waitFor([&] { return component->getMuteInButton().isVisible(); })) << "no arrival";
    }
    // Releases in reverse order: the pointer, the component, the other client, then the machine.
    void TearDown() override
    {
        pointer.reset();
        component.reset();
        other.close();
        machine.reset();
    }

    std::unique_ptr<main_test::PanelMachine> machine;
    std::unique_ptr<MainComponent> component;
    std::unique_ptr<panel_test::Pointer> pointer;
    main_test::OtherClient other;
};
}  // namespace

// The word counts 1/256 dB of attenuation: 256 gives -1 dB and 15360 gives -60 dB. The table shows
// 128 as 0.5 dB with no minus, while 384 shows -1.5 dB. The old text is replaced each time.
TEST(AttenuationText, HalvesWholeDecibelsAndSign)
{
    const struct {
        uint32_t a;
        const char* text;
    } cases[] = {{0, "0 dB"},     {128, "0.5 dB"},   {256, "-1 dB"},   {384, "-1.5 dB"},
                 {1280, "-5 dB"}, {1408, "-5.5 dB"}, {15360, "-60 dB"}};
    for (const auto& c : cases) {
        String text = "old";
        formatAttenuationText(c.a, text);
        EXPECT_EQ(text, c.text) << c.a;
    }
}

TEST_F(MainBehaviour, MuteClicksWriteBothWordsAndReachTheDevice)
{
    // Words 2 and 3 are seeded with 7 and 9 by the other client. Finding them unchanged afterwards
    // proves the clicks write only words 0 and 1.
    SettingsRecord r = other.read();
    r.inputMute[2] = 7;
    r.outputMute[3] = 9;
    other.write(r);
    pointer->click(component->getMuteInButton(), panel_test::Pointer::centreOf(component->getMuteInButton()));
    ASSERT_TRUE(waitFor([&] { return other.read().inputMute[0] == 1; }));
    r = other.read();
    EXPECT_EQ(r.inputMute[1], 1);
    EXPECT_EQ(r.inputMute[2], 7) << "channels 3 to 6 untouched";
    EXPECT_EQ(r.outputMute[0], 0);
    // The device's Feature Unit state follows the record asynchronously, hence the wait. The
    // mute-in request for channels 1 and 2 shows in state.mute[1].
    EXPECT_TRUE(waitFor([&] {
        const auto s = machine->device().state();
        return s.mute[1][0] == 1 && s.mute[1][1] == 1;
    })) << "mute requests of channels 1 and 2";

    // Pauses before each click. The second and third clicks on mute-out turn output words 0 and 1
    // on and then off, leaving word 3 at 9.
    pointer->pause();
    pointer->click(component->getMuteOutButton(), panel_test::Pointer::centreOf(component->getMuteOutButton()));
    ASSERT_TRUE(waitFor([&] { return other.read().outputMute[1] == 1; }));
    EXPECT_EQ(other.read().outputMute[3], 9);
    pointer->pause();
    pointer->click(component->getMuteOutButton(), panel_test::Pointer::centreOf(component->getMuteOutButton()));
    ASSERT_TRUE(waitFor([&] { return other.read().outputMute[0] == 0 && other.read().outputMute[1] == 0; }));
}

TEST_F(MainBehaviour, SliderDragWritesItsVolumeWordAndLabel)
{
    Slider& slider = component->getOutputSlider(1);
    // Presses 18 pixels below the slider's top and drags 60 pixels down, so the value ends below
    // zero.
    const auto top = Point<float>(slider.getWidth() / 2.0f, 18.0f);
    pointer->down(slider, top);
    pointer->drag(slider, top.translated(0, 60));
    pointer->up(slider, top.translated(0, 60));
    const double v = slider.getValue();
    ASSERT_LT(v, 0.0);
    // The record word holds the slider value truncated to an integer. Output slider 1 pairs with
    // dB label 3, whose text is formatted from the negated value.
    ASSERT_TRUE(waitFor([&] { return other.read().outputVolume[1] == static_cast<int32_t>(v); }));
    String text;
    formatAttenuationText(static_cast<uint32_t>(-v), text);
    EXPECT_EQ(component->getDbLabel(3).getText(), text);
    EXPECT_EQ(other.read().outputVolume[0], 0) << "the other slider of the pair is not written";
}

// Crosses every volume with every mute pair. Volumes below -15360 clamp to -15360 (-60 dB),
// positive ones to 0, and -1536 shows -6 dB. A mute button is on whenever either word of its pair
// is non-zero, so only 0 and 0 leave it off.
TEST_F(MainBehaviour, HostileRecordWordsShowClamped)
{
    const struct {
        int32_t volume;
        double slider;
        const char* label;
    } volumes[] = {{INT32_MIN, -15360, "-60 dB"}, {INT32_MAX, 0, "0 dB"},  {1, 0, "0 dB"},
                   {-15361, -15360, "-60 dB"},    {0x0001F000, 0, "0 dB"}, {-1536, -1536, "-6 dB"}};
    const struct {
        int32_t a, b;
        bool shown;
    } mutes[] = {{1, -1, true}, {INT32_MAX, 1, true}, {0, -1, true}, {0, 0, false}};
    for (const auto& v : volumes)
        for (const auto& m : mutes) {
            SettingsRecord r = other.read();
            r.inputVolume[0] = v.volume;
            r.outputVolume[1] = v.volume;
            r.inputMute[0] = m.a;
            r.inputMute[1] = m.b;
            // Output words take the pair in the opposite order from input words, so each button is
            // checked with both orders.
            r.outputMute[0] = m.b;
            r.outputMute[1] = m.a;
            other.write(r);
            // A combination the record did not keep as written is skipped rather than checked.
            if (other.read().inputVolume[0] != v.volume) continue;  // the driver would not keep it
            // Calls the refresh timer directly, so the controls show the record at once instead of
            // after the next tick.
            component->timerCallback(kTimerRefresh);
            EXPECT_EQ(component->getInputSlider(0).getValue(), v.slider) << v.volume;
            EXPECT_EQ(component->getOutputSlider(1).getValue(), v.slider) << v.volume;
            EXPECT_EQ(component->getDbLabel(0).getText(), v.label) << v.volume;
            EXPECT_EQ(component->getDbLabel(3).getText(), v.label) << v.volume;
            EXPECT_EQ(component->getMuteInButton().getToggleState(), m.shown) << m.a << "," << m.b;
            EXPECT_EQ(component->getMuteOutButton().getToggleState(), m.shown) << m.a << "," << m.b;
        }
}

TEST_F(MainBehaviour, ConfigCommandsReachTheDeviceAndTheTicksFollowIt)
{
    // The record holds the new rate as soon as the command returns; the device state follows
    // later. Six rate items run from 44100 at first to 176400 at first plus 4, and 96000 is first
    // plus 3. The texts are padded, so 44100 has two spaces before Hz.
    component->menuItemSelected(cmdSampleRateFirst, 1);  // 44100
    EXPECT_EQ(other.read().sampleRate, 44100u);
    EXPECT_TRUE(waitFor([&] { return machine->device().state().sampleRate == 44100; }));
    auto items = menuOf(*component, 1);
    EXPECT_EQ(items.at(cmdSampleRateFirst).text, "44100  Hz");
    EXPECT_EQ(items.at(cmdSampleRateFirst + 4).text, "176400 Hz");
    EXPECT_EQ(tickedIn(items, cmdSampleRateFirst, 6), cmdSampleRateFirst);

    // A rate changed by another client shows at the next menu.
    SettingsRecord r = other.read();
    r.sampleRate = 96000;
    other.write(r);
    EXPECT_EQ(tickedIn(menuOf(*component, 1), cmdSampleRateFirst, 6), cmdSampleRateFirst + 3);

    // Buffer item first plus 4 writes a count of 6, and latency item first plus 1 is the 64 frames
    // setting.
    component->menuItemSelected(cmdUsbBufferFirst + 4, 1);  // 6
    EXPECT_EQ(other.read().bufferCount, 6u);
    component->menuItemSelected(cmdLatencyFirst + 1, 1);  // 64 frames
    items = menuOf(*component, 1);
    EXPECT_EQ(tickedIn(items, cmdUsbBufferFirst, 6), cmdUsbBufferFirst + 4);
    EXPECT_EQ(tickedIn(items, cmdLatencyFirst, 7), cmdLatencyFirst + 1);
    EXPECT_EQ(items.at(cmdLatencyFirst + 1).text, "64   samples");

    // Factory defaults: channels 1 and 2 only; the rest stays.
    r = other.read();
    // Seeds values on both sides of the reset line. After factory defaults the rate is 48000,
    // channel 1 volume and mute are cleared, loopback mode is 1, mixVirtual34 is 0, the buffer
    // count is 4 and hardware frames are 256. Output volume word 4 and output mute word 5 keep
    // their values.
    r.inputVolume[0] = -2560;
    r.outputVolume[4] = -1024;
    r.inputMute[0] = r.inputMute[1] = 1;
    r.outputMute[5] = 1;
    r.loopbackMode = 0;
    r.mixVirtual34 = 1;
    other.write(r);
    component->menuItemSelected(cmdFactoryDefaults, 1);
    r = other.read();
    EXPECT_EQ(r.sampleRate, 48000u);
    EXPECT_EQ(r.inputVolume[0], 0);
    EXPECT_EQ(r.outputVolume[4], -1024);
    EXPECT_EQ(r.inputMute[0], 0);
    EXPECT_EQ(r.outputMute[5], 1);
    EXPECT_EQ(r.loopbackMode, 1);
    EXPECT_EQ(r.mixVirtual34, 0);
    EXPECT_EQ(r.bufferCount, 4u);
    EXPECT_EQ(kolvivu::panel::getHardwareBufferFrames(), 256u);
    EXPECT_FALSE(component->getMuteInButton().getToggleState());
}

TEST_F(MainBehaviour, RoutingMenuTicksAndEnables)
{
    SettingsRecord r = other.read();
    r.loopbackMode = 1;
    other.write(r);
    auto items = menuOf(*component, 2);
    EXPECT_FALSE(items.at(cmdRouting).ticked);
    // The loopback item is ticked only when the record's loopback mode is 0, and selecting it
    // opens the loopback window with that mode.
    EXPECT_FALSE(items.at(cmdLoopback).ticked) << "loopback mode 1";
    for (int id : {cmdRouting, cmdLoopback, cmdPresetLoad, cmdPresetSave, cmdPresetReset})
        EXPECT_TRUE(items.at(id).enabled);
    r = other.read();
    r.loopbackMode = 0;
    other.write(r);
    EXPECT_TRUE(menuOf(*component, 2).at(cmdLoopback).ticked);
    component->menuItemSelected(cmdLoopback, 2);
    EXPECT_EQ(component->getLoopbackDialog().getMode(), 0);
    EXPECT_TRUE(component->getLoopbackWindow().isVisible());
    component->getLoopbackWindow().setVisible(false);

    items = menuOf(*component, 0);
    EXPECT_EQ(items.at(cmdWindowsAudioSettings).text, "Windows Audio Settings");
    // Clears the record of WinExec calls first, so exactly the one call made by the Windows Audio
    // Settings command is compared.
    sim::clearWinExecCalls();
    component->menuItemSelected(cmdWindowsAudioSettings, 0);
    EXPECT_EQ(sim::winExecCalls(), std::vector<std::string>{"rundll32.exe shell32.dll,Control_RunDLL mmsys.cpl,@0,0"});
}

TEST_F(MainBehaviour, RemovalBringsTheNoDeviceStateAndReplugBringsTheDeviceBack)
{
    ASSERT_NE(component->getTrayIcon(), nullptr);
    ASSERT_NE(component->getStatusBlock(), nullptr);
    // Seeds a routing entry and a linked flag before the unplug, so that after re-plugging the
    // dialog has a connection taken from the device.
    SettingsRecord routes = other.read();
    routes.routing[3][1] = {1, 0, 0, 0, 1, 0, 0};
    routes.routing[0][1].linked = 1;
    other.write(routes);

    machine->host().unplug();
    ASSERT_TRUE(waitFor([&] { return !component->getMuteInButton().isVisible(); }));
    EXPECT_EQ(component->getTrayIcon(), nullptr);
    EXPECT_EQ(component->getStatusBlock(), nullptr);
    EXPECT_FALSE(component->getInputGroup().isVisible());
    auto* set = kolvivu::panel::deviceSet();
    EXPECT_TRUE(set == nullptr || set->getCount() == 0) << "no handle kept";
    // After removal the window keeps no device handle and this process has no user view left
    // mapped.
    EXPECT_EQ(sim::userViewCount(sim::currentProcess()), 0u);

    ASSERT_TRUE(machine->host().plug());
    ASSERT_TRUE(waitFor([&] { return component->getMuteInButton().isVisible(); }));
    EXPECT_NE(component->getTrayIcon(), nullptr);
    EXPECT_NE(component->getStatusBlock(), nullptr);
    EXPECT_EQ(component->getStatusBlock()->metersOn, 1u);
    bool found = false;
    // The loop sets found only when the dialog holds at least one connection.
    for (int i = 0; i < component->getPatchNetDialog().getNumConnections(); ++i) found = true;
    EXPECT_TRUE(found) << "the device's routing is in the dialog";
}

TEST_F(MainBehaviour, PatchNetTitleStandsOutWhileLoopbackIsNotOneOrARouteIsLive)
{
    auto& bar = component->getMenuBar();
    auto& laf = bar.getLookAndFeel();
    // Sums the widths of the first two titles plus 2 pixels, which puts x just inside the third
    // title, the PatchNet one. One pixel at y 2 of a fresh snapshot gives its colour.
    const int x = laf.getMenuBarItemWidth(bar, 0, "File") + laf.getMenuBarItemWidth(bar, 1, "Config") + 2;
    auto titleColour = [&] { return bar.createComponentSnapshot(bar.getLocalBounds()).getPixelAt(x, 2); };

    SettingsRecord r = other.read();
    r.loopbackMode = 1;
    other.write(r);
    // Light grey 0xffd3d3d3 is the normal title. Grey 0xff808080 shows while the loopback mode is
    // not 1 or the status block's routeLive is non-zero.
    EXPECT_EQ(titleColour().getARGB(), 0xffd3d3d3u) << "mode 1, no live route";
    r.loopbackMode = 0;
    other.write(r);
    EXPECT_EQ(titleColour().getARGB(), 0xff808080u);
    r.loopbackMode = 1;
    other.write(r);
    component->getStatusBlock()->routeLive = 1;
    EXPECT_EQ(titleColour().getARGB(), 0xff808080u);
    component->getStatusBlock()->routeLive = 0;
    EXPECT_EQ(titleColour().getARGB(), 0xffd3d3d3u);
}

TEST_F(MainBehaviour, SleepAndWakeKeepTheDeviceStateAndTheMeterMapping)
{
    volatile StatusBlock* block = component->getStatusBlock();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->metersOn, 1u);
    ASSERT_EQ(sim::power::setSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(sim::power::setSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    pump(200);
    EXPECT_TRUE(component->getMuteInButton().isVisible()) << "still the device state";
    EXPECT_NE(component->getTrayIcon(), nullptr);
    // The status block must be the same address after sleep and wake, not a new mapping, and its
    // meters stay on.
    ASSERT_EQ(component->getStatusBlock(), block);
    EXPECT_EQ(block->metersOn, 1u);
    // The record still answers through the panel's set.
    SettingsRecord r{};
    EXPECT_TRUE(kolvivu::panel::readSettingsImage(&r));
}

TEST_F(MainBehaviour, RateChangedByAnotherClientRefreshesTheMenuWithinOneWatch)
{
    // Counts menuBarItemsChanged calls on the component's menu bar model.
    struct Changes : MenuBarModel::Listener {
        void menuBarItemsChanged(MenuBarModel*) override { ++count; }
        void menuCommandInvoked(MenuBarModel*, const ApplicationCommandTarget::InvocationInfo&) override {}
        int count = 0;
    } changes;
    component->MenuBarModel::addListener(&changes);
    // Pumping 700 ms first lets a watch record the current rate, so the count reset after it
    // measures only the change below.
    pump(700);  // one watch has seen the current rate
    changes.count = 0;
    SettingsRecord r = other.read();
    // Swaps between 96000 and 44100, so the written rate always differs from the one the watch has
    // seen.
    r.sampleRate = r.sampleRate == 96000 ? 44100 : 96000;
    other.write(r);
    EXPECT_TRUE(waitFor([&] { return changes.count > 0; }, 1000));
    EXPECT_EQ(tickedIn(menuOf(*component, 1), cmdSampleRateFirst, 6),
              cmdSampleRateFirst + (r.sampleRate == 96000 ? 3 : 0));
    component->MenuBarModel::removeListener(&changes);
}

TEST_F(MainBehaviour, LoopbackSelectorsWriteTheModeAndTheSetting)
{
    component->menuItemSelected(cmdLoopback, 2);
    auto& window = component->getLoopbackWindow();
    ASSERT_TRUE(window.isVisible());
    auto& dialog = component->getLoopbackDialog();
    // The loopback dialog lives in its own window, so it gets a Pointer of its own.
    panel_test::Pointer loopbackPointer(window);
    // Clicks lower, upper, lower. Each click must change the mode, which the record, the stored
    // "loopback" setting and the device then follow. Device mode 2 stands for mode 0 and 3 for
    // mode 1.
    for (int mode : {0, 1, 0}) {
        auto& selector = mode == 1 ? dialog.getUpperSelector() : dialog.getLowerSelector();
        loopbackPointer.pause();
        loopbackPointer.click(selector, panel_test::Pointer::centreOf(selector));
        ASSERT_TRUE(waitFor([&] { return other.read().loopbackMode == mode; })) << mode;
        EXPECT_TRUE(waitFor(
            [&] { return component->getPanelProperties().getUserSettings()->getIntValue("loopback", -1) == mode; }));
        EXPECT_TRUE(waitFor([&] { return machine->device().state().mode == (mode == 1 ? 3 : 2); }))
            << "device mode " << int(machine->device().state().mode);
    }
    window.setVisible(false);
}

TEST_F(MainBehaviour, StripDragSetsBothWordsOfThePairToTheLowerValue)
{
    // Seeds channels 1 and 2 at different values, -2560 (-10 dB) and -5120 (-20 dB), then
    // refreshes so the strip shows them.
    SettingsRecord r = other.read();
    r.inputVolume[0] = -2560;
    r.inputVolume[1] = -5120;
    other.write(r);
    component->timerCallback(kTimerRefresh);
    auto& group = component->getInputGroup();
    // Drags the strip's centre 10 pixels down in the input group. Afterwards both record words
    // must be equal and must have moved off -2560, and both sliders must show the same value.
    const auto strip = group.getStrip().toFloat().getCentre();
    pointer->down(group, strip);
    pointer->drag(group, strip.translated(0, 10));
    pointer->up(group, strip.translated(0, 10));
    ASSERT_TRUE(waitFor([&] {
        const auto now = other.read();
        return now.inputVolume[0] == now.inputVolume[1] && now.inputVolume[0] != -2560;
    })) << other.read().inputVolume[0]
        << " " << other.read().inputVolume[1];
    EXPECT_EQ(component->getInputSlider(0).getValue(), component->getInputSlider(1).getValue());
}
