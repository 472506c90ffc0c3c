/*
Module: main_device_test.cpp
    The running main window beside a streaming ASIO host on the simulated
    machine and device: the meters show the device's peaks, and words
    scribbled into the status block by another process neither break the
    window nor move its rate tick.
*/
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <windows.h>
#include <sim/machine.h>
#include <sim/process.h>
#include <sim/registry.h>
#include <sim/user.h>

#include "AsioHost.h"
#include "ControlProtocol.h"
#include "MainComponent.h"
#include "MainTestSupport.h"

using namespace juce;
using main_test::waitFor;
using panel_test::pump;

namespace {
constexpr int32_t kToneAmplitude = 0x408000;  // 24-bit; its peak byte is 0x40

// The level a meter shows for a steady peak byte.
int levelOf(int peakByte)
{
    const int level = std::min(peakByte, 123);
    return int(26.33745f * float(std::log(double(float(level + 1)))));
}

// The status block mapping an ASIO host asks for, sent on a handle of its own.
ControlMessage asioMapMessage(uint32_t flag)
{
    ControlMessage m;
    std::memset(&m, 0, sizeof m);
    m.group = CONTROL_GROUP_ASIO;
    m.command = ASIO_MAP_STATUS_BLOCK;
    m.flag = flag;
    return m;
}

bool sendTo(HANDLE h, ControlMessage& m)
{
    DWORD returned = 0;
    return DeviceIoControl(h, IOCTL_CONTROL_MESSAGE, &m, sizeof m, &m, sizeof m, &returned, nullptr) != FALSE;
}

std::map<int, bool> rateTicks(MainComponent& c)
{
    std::map<int, bool> ticks;
    const PopupMenu menu = c.getMenuForIndex(1, {});
    for (PopupMenu::MenuItemIterator it(menu, true); it.next();) {
        const auto& item = it.getItem();
        if (item.itemID >= cmdSampleRateFirst && item.itemID < cmdSampleRateFirst + 6)
            ticks[item.itemID] = item.isTicked;
    }
    return ticks;
}

class MainWithAsioHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        const bool ramp = rampOnInputs;
        machine =
            std::make_unique<main_test::PanelMachine>(main_test::PanelMachine::withDevice, [ramp](kolvivu::SimHost& h) {
                h.device().setInputSource(ramp ? simdev::InputSource::ramp()
                                               : simdev::InputSource::tone(1000.0, kToneAmplitude));
                h.device().setRecordOutput(true);
            });
        ASSERT_TRUE(sim::registerModule(kolvivu::kAsioDllPath, ASIO_DRIVER_IMAGE));
        ASSERT_TRUE(kolvivu::writeAsioInstallerEntries());
        component = std::make_unique<MainComponent>();
        panel_test::showOnDesktop(*component);
        ASSERT_TRUE(waitFor([&] { return component->getStatusBlock() != nullptr; })) << "no arrival";
    }
    // The ASIO host streaming silence in a process of its own.
    void startHost(std::vector<int32_t> inputs = {0, 1}, std::vector<int32_t> outputs = {0, 1},
                   kolvivu::AsioHostOptions::Signal signal = kolvivu::AsioHostOptions::Signal::Silence)
    {
        daw = sim::createProcess("daw");
        sim::ScopedProcess in(daw);
        kolvivu::AsioHostOptions options;
        options.signal = signal;
        options.inputs = std::move(inputs);
        options.outputs = std::move(outputs);
        options.recordInputs = true;
        host = std::make_unique<kolvivu::AsioHost>(options);
        ASSERT_TRUE(host->open() && host->start()) << host->error();
    }
    void TearDown() override
    {
        if (host) {
            EXPECT_TRUE(host->stop());
            host->close();
            EXPECT_TRUE(host->ok()) << host->error();
            host.reset();
        }
        if (daw != nullptr) sim::terminateProcess(daw);
        component.reset();
        other.close();
        machine.reset();
        sim::unregisterAllFiles();
    }

    std::unique_ptr<main_test::PanelMachine> machine;
    std::unique_ptr<MainComponent> component;
    main_test::OtherClient other;
    sim::Process* daw = nullptr;
    std::unique_ptr<kolvivu::AsioHost> host;
    bool rampOnInputs = false;
};

class RoutingAtTheDevice : public MainWithAsioHost {
protected:
    RoutingAtTheDevice() { rampOnInputs = true; }

    // The "Routing" command, then the dialog's window moved away from the
    // screen centre, where Xvfb's own pointer rests.
    void showRouting()
    {
        component->menuItemSelected(cmdRouting, 2);
        ASSERT_TRUE(waitFor([&] { return component->getPatchNetWindow().isShowing(); }));
        component->getPatchNetWindow().setTopLeftPosition(10, 10);
        pump(100);
    }
    // A drag between two ports of the routing dialog, through its window.
    void drag(const String& from, const String& to)
    {
        PatchNetDialog& dialog = component->getPatchNetDialog();
        auto at = [&](const String& port) {
            auto* p = dialog.findPort(port);
            EXPECT_NE(p, nullptr) << port;
            return p != nullptr ? p->getBounds().toFloat().getCentre() : Point<float>();
        };
        panel_test::Pointer pointer(component->getPatchNetWindow());
        const auto a = at(from), b = at(to);
        const int before = dialog.getNumConnections();
        // As with clickToggle: on a loaded machine a drag after a click now
        // and then ends without its drop under Xvfb; a second one is sent
        // only then (the dialog's own drags are covered by the routing tests).
        for (int attempt = 0; attempt < 2 && dialog.getNumConnections() == before; ++attempt) {
            pointer.pause();
            pointer.down(dialog, a);
            pointer.drag(dialog, a + Point<float>(4, 3));
            pointer.drag(dialog, (a + b) / 2.0f);
            pointer.drag(dialog, b);
            pointer.up(dialog, b);
            pump(30);
        }
    }
    void clickToggle(const String& name)
    {
        auto* t = component->getPatchNetDialog().findToggle(name);
        ASSERT_NE(t, nullptr) << name;
        ASSERT_TRUE(waitFor([&] { return t->isShowing(); }));
        pump(200);  // the window settles at its size
        const bool before = t->getToggleState();
        panel_test::Pointer pointer(component->getPatchNetWindow());
        // Now and then the first click after the window appears does not
        // reach the button under Xvfb; a second one is sent only then.
        for (int attempt = 0; attempt < 2 && t->getToggleState() == before; ++attempt) {
            pointer.pause();
            pointer.click(*t, t->getLocalBounds().toFloat().getCentre());
            waitFor([&] { return t->getToggleState() != before; }, 300);
        }
        ASSERT_NE(t->getToggleState(), before) << name << " did not toggle";
    }
    // The host's recordings of more periods from now on.
    std::vector<std::vector<int32_t>> freshRecordings()
    {
        host->clearRecordings();
        const uint64_t from = host->stats().switches;
        EXPECT_TRUE(waitFor([&] { return host->stats().switches > from + 8; }));
        return host->takeRecordings();
    }
    // One device output channel (0..3) of the frames played since the last
    // clear, once the host has served more periods.
    std::vector<int32_t> deviceOutput(int channel)
    {
        machine->device().clearRecords();
        const uint64_t from = host->stats().switches;
        EXPECT_TRUE(waitFor([&] { return host->stats().switches > from + 8; }));
        const std::vector<int32_t> all = machine->device().outputSamples();
        std::vector<int32_t> out;
        for (size_t i = size_t(channel); i < all.size(); i += 4) out.push_back(all[i]);
        return out;
    }
};

// The words of a recording are the device's input 1 ramp, frame after frame.
::testing::AssertionResult isRamp(const std::vector<int32_t>& words)
{
    if (words.size() < 512) return ::testing::AssertionFailure() << "only " << words.size() << " words";
    for (size_t i = 1; i < words.size(); ++i)
        if ((words[i] & 0xFF) != 0 || uint32_t(words[i]) - uint32_t(words[i - 1]) != 0x100u)
            return ::testing::AssertionFailure() << "word " << i << ": " << words[i - 1] << " then " << words[i];
    return ::testing::AssertionSuccess();
}

// Device samples (signed 24-bit) rising by one a frame, none zero.
::testing::AssertionResult isDeviceRamp(const std::vector<int32_t>& words)
{
    if (words.size() < 512) return ::testing::AssertionFailure() << "only " << words.size() << " frames";
    for (size_t i = 1; i < words.size(); ++i)
        if (words[i] == 0 || words[i] - words[i - 1] != 1)
            return ::testing::AssertionFailure() << "frame " << i << ": " << words[i - 1] << " then " << words[i];
    return ::testing::AssertionSuccess();
}

bool silent(const std::vector<int32_t>& words)
{
    return !words.empty() && std::all_of(words.begin(), words.end(), [](int32_t w) { return w == 0; });
}
}  // namespace

TEST_F(MainWithAsioHost, InputMeterShowsTheTonesPeakAndOutputMetersStayAtRest)
{
    startHost();
    ASSERT_TRUE(host && host->ok());
    volatile StatusBlock* block = component->getStatusBlock();
    ASSERT_TRUE(waitFor([&] { return block->peak[1][0] != 0; })) << "no input peak published";
    const int peak = block->peak[1][0];
    EXPECT_EQ(peak, kToneAmplitude >> 16);
    EXPECT_TRUE(waitFor([&] { return component->getLevelMeter(0).getDisplayedLevel() == levelOf(peak); }))
        << component->getLevelMeter(0).getDisplayedLevel() << " for peak byte " << peak;
    EXPECT_EQ(component->getLevelMeter(1).getDisplayedLevel(), levelOf(block->peak[1][1]));
    pump(300);  // several meter ticks
    for (int i : {2, 3}) EXPECT_EQ(component->getLevelMeter(i).getDisplayedLevel(), 0) << "output meter " << i;
    EXPECT_EQ(block->peak[0][0], 0);
    EXPECT_EQ(block->peak[0][1], 0);
    EXPECT_GT(host->stats().streamSwitches, 0u);
}

// The status block is writable by every process that maps it: rate words
// scribbled into it make the window look again, without arithmetic faults,
// and the rate tick keeps following the device's record.
TEST_F(MainWithAsioHost, ScribbledStatusRateMovesNoTick)
{
    const uint32_t deviceRate = other.read().sampleRate;
    const int deviceTick = cmdSampleRateFirst + (deviceRate == 48000 ? 1 : 0);
    ASSERT_EQ(deviceRate, 48000u);
    ASSERT_TRUE(rateTicks(*component).at(deviceTick));

    sim::Process* scribbler = sim::createProcess("scribbler");
    kolvivu::client::DeviceSet set;
    volatile StatusBlock* view = nullptr;
    {
        sim::ScopedProcess in(scribbler);
        ASSERT_GT(set.open(), 0);
        set.select(0);
        ControlMessage map = asioMapMessage(1);
        ASSERT_TRUE(sendTo(set.deviceHandle(0), map));
        ASSERT_NE(map.statusBlockAddress, 0u);
        view = fromWireAddress<volatile StatusBlock>(map.statusBlockAddress);
    }
    struct Changes : MenuBarModel::Listener {
        void menuBarItemsChanged(MenuBarModel*) override { ++count; }
        void menuCommandInvoked(MenuBarModel*, const ApplicationCommandTarget::InvocationInfo&) override {}
        int count = 0;
    } changes;
    component->MenuBarModel::addListener(&changes);
    for (uint32_t word : {0xFFFFFFFFu, 0x80000000u, 0u, 12345u, 96000u}) {
        pump(600);  // one watch has seen the last word
        changes.count = 0;
        view->sampleRate = word;
        EXPECT_TRUE(waitFor([&] { return changes.count > 0; }, 1500)) << word;
        const auto ticks = rateTicks(*component);
        for (const auto& [id, ticked] : ticks)
            EXPECT_EQ(ticked, id == deviceTick) << "word " << word << ", item " << id;
    }
    component->MenuBarModel::removeListener(&changes);
    EXPECT_EQ(other.read().sampleRate, deviceRate);
    {
        sim::ScopedProcess in(scribbler);
        ControlMessage unmap = asioMapMessage(0);
        EXPECT_TRUE(sendTo(set.deviceHandle(0), unmap));
        set.closeAll();
    }
    sim::terminateProcess(scribbler);
}

// PhysicIn1 dragged onto ASIOin3 in the running panel's dialog: the record
// read back holds the dialog's rows, and the ASIO host's third input carries
// the device's first input bit for bit.
TEST_F(RoutingAtTheDevice, PhysicalInputOneReachesAsioInputThree)
{
    startHost({0, 2});
    ASSERT_TRUE(host && host->ok());
    showRouting();
    ASSERT_TRUE(waitFor([&] { return host->stats().streamSwitches > 8; }));
    host->clearRecordings();
    pump(200);
    EXPECT_FALSE(isRamp(host->recording(1))) << "ASIOin3 carries the ramp before the drag";

    drag("PhysicIn1", "ASIOin3");
    ASSERT_EQ(component->getPatchNetDialog().getNumConnections(), 1);
    SettingsRecord shown{};
    copyRoutingBlock(component->getPatchNetDialog().getPresetImage().data(), reinterpret_cast<uint8_t*>(&shown));
    ASSERT_TRUE(waitFor([&] {
        const SettingsRecord r = other.read();
        return std::memcmp(r.routing, shown.routing, sizeof r.routing) == 0;
    })) << "the dialog's rows never reached the record";
    const SettingsRecord r = other.read();
    EXPECT_EQ(r.routing[CLIENT_SLOT_ASIO][2].linked, 1);
    EXPECT_EQ(r.mixVirtual12, 0);

    // The route takes hold within a few periods of the record's change.
    std::vector<std::vector<int32_t>> words;
    waitFor([&] {
        words = freshRecordings();
        return isRamp(words[0]) && isRamp(words[1]);
    });
    EXPECT_TRUE(isRamp(words[0])) << "ASIOin1";
    EXPECT_TRUE(isRamp(words[1])) << "ASIOin3";
}

// The "mixVirtual12" toggle clicked in the running panel's dialog: the mix
// word reaches the record, and ASIO output 3 (a ramp) plays on device
// output 1, which was silent before, while device output 2 stays silent.
TEST_F(RoutingAtTheDevice, MixVirtual12PutsAsioOutputThreeOnDeviceOutputOne)
{
    startHost({0}, {2}, kolvivu::AsioHostOptions::Signal::Ramp);
    ASSERT_TRUE(host && host->ok());
    showRouting();
    ASSERT_TRUE(waitFor([&] { return host->stats().streamSwitches > 8; }));
    EXPECT_TRUE(silent(deviceOutput(0))) << "device output 1 before the toggle";

    clickToggle("mixVirtual12");
    ASSERT_TRUE(waitFor([&] { return other.read().mixVirtual12 != 0; }))
        << "the mix word never reached the record; toggle "
        << component->getPatchNetDialog().findToggle("mixVirtual12")->getToggleState() << ", image "
        << presetMixVirtual12(component->getPatchNetDialog().getPresetImage().data());
    // The mix takes hold within a few periods of the record's change.
    std::vector<int32_t> mixed;
    waitFor([&] {
        mixed = deviceOutput(0);
        return isDeviceRamp(mixed);
    });
    EXPECT_TRUE(isDeviceRamp(mixed)) << "device output 1";
    EXPECT_TRUE(silent(deviceOutput(1))) << "device output 2";
}

// The device's inputs carry a tone here, so a ramp at an ASIO input can only
// come from the host's own output.
class MutedAsioRouting : public RoutingAtTheDevice {
protected:
    MutedAsioRouting() { rampOnInputs = false; }
};

// "muteASIO" then ASIOout2 dragged onto ASIOin1: ASIO input 1 carries what
// the host plays on its output 2 (its only output, a ramp), and device
// output 2 stays silent.
TEST_F(MutedAsioRouting, AsioOutputTwoReachesAsioInputOneOnly)
{
    startHost({0}, {1}, kolvivu::AsioHostOptions::Signal::Ramp);
    ASSERT_TRUE(host && host->ok());
    showRouting();
    ASSERT_TRUE(waitFor([&] { return host->stats().streamSwitches > 8; }));

    clickToggle("muteASIO");
    drag("ASIOout2", "ASIOin1");
    ASSERT_EQ(component->getPatchNetDialog().getNumConnections(), 1);
    ASSERT_TRUE(waitFor([&] { return other.read().routing[CLIENT_SLOT_ASIO][0].linked == 1; }));
    const SettingsRecord r = other.read();
    EXPECT_EQ(r.routing[CLIENT_SLOT_ASIO][1].active, 1);
    EXPECT_EQ(r.routing[CLIENT_SLOT_ASIO][1].muted, 1);

    // The route takes hold within a few periods of the record's change;
    // then the muted output stays silent.
    std::vector<int32_t> words;
    waitFor([&] {
        words = freshRecordings()[0];
        return isRamp(words);
    });
    EXPECT_TRUE(isRamp(words)) << "ASIOin1";
    EXPECT_TRUE(silent(deviceOutput(1))) << "device output 2";
}
