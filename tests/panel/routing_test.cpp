/*
Module: routing_test.cpp
    The routing dialog driven by pointer events in a window: one table of
    gestures with the PresetImage each must give, loadRouting as a table of
    records, the layout at both sizes, the drag state around deleted
    connections, and snapshots against the references.
*/
#include <gtest/gtest.h>

#include <cstring>

#include "BinaryData.h"
#include "PanelHarness.h"
#include "PatchNetDialog.h"

using namespace juce;
using panel_test::pump;

namespace {
// Routing entry words of a record image, written the way the driver's
// record lays them out (routing table at 0xB4, 28-byte entries).
void setEntry(PresetImage& image, int slot, int channel, const PresetEntry& entry)
{
    // Places the entry at 0xB4 + (slot × 6 + channel) × 28. Slot 3, channel 0 lands at 0xB4 + 504
    // = 0x2AC, and the last entry (slot 3, channel 5) ends at byte 852.
    std::memcpy(image.data() + 0xB4 + (slot * 6 + channel) * 28, &entry, sizeof(entry));
}

void setWord(PresetImage& image, int offset, int32_t value)
{
    // memcpy writes the word in native byte order at any offset.
    std::memcpy(image.data() + offset, &value, sizeof(value));
}

// Offsets of the two mix words, which lie ahead of the routing table.
constexpr int kMix12 = 0x84, kMix34 = 0x88;

struct ExpectedEntry {
    int slot, channel;
    PresetEntry entry;
};

// Builds the image a gesture should produce: zeros everywhere except the listed entries and the
// two mix words, which are written as 1 or 0.
PresetImage imageOf(const std::vector<ExpectedEntry>& entries, bool mix12 = false, bool mix34 = false)
{
    PresetImage image{};
    for (const auto& e : entries) setEntry(image, e.slot, e.channel, e.entry);
    setWord(image, kMix12, mix12 ? 1 : 0);
    setWord(image, kMix34, mix34 ? 1 : 0);
    return image;
}

// Text form of an image for failure messages: only entries with some non-zero word are listed, as
// [slot][channel]={active,linked,targetSlot,reserved,targetChannel,muted,spare}, followed by both
// mix words.
std::string describe(const PresetImage& image)
{
    String s;
    for (int slot = 0; slot < 4; ++slot)
        for (int ch = 0; ch < 6; ++ch) {
            const PresetEntry e = presetEntry(image.data(), slot, ch);
            const PresetEntry zero{};
            if (std::memcmp(&e, &zero, sizeof(e)) != 0)
                s << "[" << slot << "][" << ch << "]={" << e.active << "," << e.linked << "," << int(e.targetSlot)
                  << "," << int(e.reserved0C) << "," << int(e.targetChannel) << "," << e.muted << ","
                  << int(e.reserved18) << "} ";
        }
    s << "mix12=" << presetMixVirtual12(image.data()) << " mix34=" << presetMixVirtual34(image.data());
    return s.toStdString();
}

// Builds the dialog at 522 × 424 from the routing pictures. The unlit picture is the background,
// and the toggles get pieces cut from the unlit and lit pictures at the rectangles the pictures
// test checks, together with the origins of those rectangles.
std::unique_ptr<PatchNetDialog> makeDialog()
{
    const Image off =
        ImageCache::getFromMemory(BinaryData::_200_patchnet_off_png, BinaryData::_200_patchnet_off_pngSize);
    const Image on = ImageCache::getFromMemory(BinaryData::_200_patchnet_on_png, BinaryData::_200_patchnet_on_pngSize);
    auto cut = [](const Image& image, int x, int y, int w, int h) { return image.getClippedImage({x, y, w, h}); };
    return std::make_unique<PatchNetDialog>(
        BinaryData::_200_patchnet_off_png, BinaryData::_200_patchnet_off_pngSize, cut(off, 176, 60, 56, 38),
        cut(on, 350, 60, 56, 38), cut(on, 176, 60, 56, 38), 176, 60, 350, 60, cut(on, 194, 104, 18, 18),
        cut(off, 25, 382, 150, 34), cut(on, 25, 382, 150, 34), 25, 382, cut(off, 191, 382, 150, 34),
        cut(on, 191, 382, 150, 34), 191, 382, 4, 6, 6, 104, 46, 98, 195, 273, 369, 447);
}

class RoutingDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        dialog = makeDialog();
        // The listener is added before the dialog is shown, so every message the dialog sends from
        // then on is logged.
        dialog->addActionListener(&log);
        panel_test::showOnDesktop(*dialog);
        // The Pointer plays mouse events into the shown dialog.
        pointer = std::make_unique<panel_test::Pointer>(*dialog);
    }
    void TearDown() override
    {
        // Reverse order of SetUp: the pointer goes before the dialog it targets, and the listener
        // is removed before the dialog is destroyed.
        pointer.reset();
        dialog->removeActionListener(&log);
        dialog.reset();
        pump(10);
    }

    // Returns the centre of a port in dialog coordinates; an unknown name fails the test and
    // returns the origin, so the gesture still runs.
    Point<float> at(const String& port) const
    {
        auto* p = dialog->findPort(port);
        EXPECT_NE(p, nullptr) << port;
        return p != nullptr ? p->getBounds().toFloat().getCentre() : Point<float>();
    }

    // Plays a press, three drag steps and a release: the first step moves (4, 3) pixels off the
    // start point, the second goes to the midpoint, and the last step and the release happen on
    // the target.
    void dragPoints(Point<float> from, Point<float> to)
    {
        pointer->pause();
        pointer->down(*dialog, from);
        pointer->drag(*dialog, from + Point<float>(4, 3));
        pointer->drag(*dialog, (from + to) / 2.0f);
        pointer->drag(*dialog, to);
        pointer->up(*dialog, to);
        pump(30);
    }
    void drag(const String& from, const String& to) { dragPoints(at(from), at(to)); }
    // (480, 30) is the point the tests use as background, away from every port.
    void dragToBackground(const String& from) { dragPoints(at(from), {480, 30}); }
    void click(const String& port)
    {
        pointer->pause();
        pointer->click(*dialog, at(port));
        pump(30);
    }
    // The click is played into the toggle component at its own centre, in the toggle's coordinates
    // rather than the dialog's.
    void clickToggle(const String& name)
    {
        auto* t = dialog->findToggle(name);
        pointer->pause();
        pointer->click(*t, t->getLocalBounds().toFloat().getCentre());
        pump(30);
    }
    void doubleClick(const String& port)
    {
        pointer->pause();
        pointer->doubleClick(*dialog, at(port));
        pump(30);
    }

    std::unique_ptr<PatchNetDialog> dialog;
    std::unique_ptr<panel_test::Pointer> pointer;
    // Records the action messages the dialog broadcasts, such as "patchNet_update".
    panel_test::ActionLog log;
};

TEST_F(RoutingDialog, StartsWithPortsAtTheirPlacesAndAnEmptyImage)
{
    // 522 × 424 is the size of the routing picture the dialog was built from.
    EXPECT_EQ(dialog->getBounds().getWidth(), 522);
    EXPECT_EQ(dialog->getHeight(), 424);
    EXPECT_EQ(dialog->findPort("WDMout1")->getBounds(), Rectangle<int>(195, 104, 18, 18));
    EXPECT_EQ(dialog->findPort("PhysicIn4")->getBounds(), Rectangle<int>(98, 242, 18, 18));
    EXPECT_EQ(dialog->findPort("ASIOin6")->getBounds(), Rectangle<int>(447, 334, 18, 18));
    // Physical inputs stop at four, so there is no fifth port.
    EXPECT_EQ(dialog->findPort("PhysicIn5"), nullptr);
    EXPECT_EQ(dialog->findToggle("muteASIO")->getBounds(), Rectangle<int>(350, 60, 56, 38));
    EXPECT_EQ(dialog->findToggle("mixVirtual34")->getBounds(), Rectangle<int>(191, 382, 150, 34));
    // A new dialog encodes to an all-zero image.
    EXPECT_EQ(dialog->getPresetImage(), PresetImage{});
    // Line thickness at full size; ScalesWithItsSize checks how it shrinks.
    EXPECT_FLOAT_EQ(dialog->getLineThickness(), 6.525f);
}

// Every gesture starts from an empty dialog; the image after the last step
// is the one the dialog sent "patchNet_update" for.
TEST_F(RoutingDialog, GesturesGiveTheirPresetImage)
{
    struct Case {
        const char* name;
        std::function<void()> gestures;
        PresetImage expected;
        // Number of lines the dialog holds after the gestures.
        int connections;
    };
    // Entry words in image order; both reserved words are zero in every expected entry.
    auto E = [](int32_t active, int32_t linked, uint32_t slot, uint32_t channel, int32_t muted) {
        return PresetEntry{active, linked, slot, 0, channel, muted, 0};
    };
    // In the first case PhysicIn1 is routing[3][0], ASIOout2 is routing[2][1] and WDMin3 is
    // routing[0][2]. Each source entry is active and targets slot 0, channel 2, and the
    // destination's linked word counts both routes, 2. In the muteASIO case WDMout2 and WDMin2
    // share entry [0][1], which holds active 1 and linked 1. A route dragged from its destination
    // to a source is stored the same as one drawn forwards.
    const std::vector<Case> cases = {
        {"two routes into WDMin3",
         [&] { drag("PhysicIn1", "WDMin3"); drag("ASIOout2", "WDMin3"); },
         imageOf({{3, 0, E(1, 0, 0, 2, 0)}, {2, 1, E(1, 0, 0, 2, 0)}, {0, 2, E(0, 2, 0, 0, 0)}}), 2},
        {"WDMout1 to ASIOin1 with muteWDM",
         [&] { clickToggle("muteWDM"); drag("WDMout1", "ASIOin1"); },
         imageOf({{0, 0, E(1, 0, 2, 0, 1)}, {1, 0, E(0, 0, 0, 0, 1)}, {2, 0, E(0, 1, 0, 0, 0)}}), 1},
        {"WDMout1 to ASIOin1 without muteWDM",
         [&] { drag("WDMout1", "ASIOin1"); },
         imageOf({{0, 0, E(1, 0, 2, 0, 0)}, {2, 0, E(0, 1, 0, 0, 0)}}), 1},
        {"muteASIO never mutes physical-input or Windows routes",
         [&] { clickToggle("muteASIO"); drag("PhysicIn1", "ASIOin1"); drag("WDMout2", "WDMin2"); drag("ASIOout3", "WDMin1"); },
         imageOf({{3, 0, E(1, 0, 2, 0, 0)}, {0, 1, E(1, 1, 0, 1, 0)}, {2, 2, E(1, 0, 0, 0, 1)},
                  {2, 0, E(0, 1, 0, 0, 0)}, {0, 0, E(0, 1, 0, 0, 0)}}), 3},
        {"drag from a destination to a source",
         [&] { drag("ASIOin4", "PhysicIn2"); },
         imageOf({{3, 1, E(1, 0, 2, 3, 0)}, {2, 3, E(0, 1, 0, 0, 0)}}), 1},
        {"drop on a port of the same role",
         [&] { drag("WDMout1", "ASIOout1"); drag("WDMin1", "ASIOin2"); }, imageOf({}), 0},
        {"drop on a connected source",
         [&] { drag("PhysicIn1", "WDMin1"); drag("WDMin2", "PhysicIn1"); },
         imageOf({{3, 0, E(1, 0, 0, 0, 0)}, {0, 0, E(0, 1, 0, 0, 0)}}), 1},
        {"pick-up and move to another destination",
         [&] { drag("PhysicIn1", "WDMin1"); drag("PhysicIn1", "ASIOin5"); },
         imageOf({{3, 0, E(1, 0, 2, 4, 0)}, {2, 4, E(0, 1, 0, 0, 0)}}), 1},
        {"pick-up and drop on the background",
         [&] { drag("PhysicIn1", "WDMin1"); drag("ASIOout1", "ASIOin1"); dragToBackground("PhysicIn1"); },
         imageOf({{2, 0, E(1, 1, 2, 0, 0)}}), 1},
        {"double-click removes only the first connection touching the port",
         [&] { drag("PhysicIn1", "WDMin3"); drag("ASIOout2", "WDMin3"); doubleClick("WDMin3"); },
         imageOf({{2, 1, E(1, 0, 0, 2, 0)}, {0, 2, E(0, 1, 0, 0, 0)}}), 1},
        {"a route picked up at its destination and dropped back there",
         [&] { drag("PhysicIn1", "WDMin3"); drag("WDMin3", "WDMin3"); },
         imageOf({{3, 0, E(1, 0, 0, 2, 0)}, {0, 2, E(0, 1, 0, 0, 0)}}), 1},
        {"a route picked up at its destination and dropped on another one",
         [&] { drag("PhysicIn1", "WDMin3"); drag("WDMin3", "ASIOin2"); },
         imageOf({{3, 0, E(1, 0, 2, 1, 0)}, {2, 1, E(0, 1, 0, 0, 0)}}), 1},
        {"mix toggles", [&] { clickToggle("mixVirtual12"); clickToggle("mixVirtual34"); clickToggle("mixVirtual34"); },
         imageOf({}, true, false), 0},
        {"a press on a line over a free port, released, leaves other drags alone",
         [&] {
             drag("PhysicIn1", "WDMin1");   // its curve passes over WDMout1
             // The click lands on the line drawn just before, over a free port; the next drag must
             // still make its own route.
             click("WDMout1");
             drag("ASIOout1", "ASIOin1");
         },
         imageOf({{3, 0, E(1, 0, 0, 0, 0)}, {0, 0, E(0, 1, 0, 0, 0)}, {2, 0, E(1, 1, 2, 0, 0)}}), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty routing.
        dialog->clearRouting();
        // Parks the pointer on the background, so nothing from the previous case stays under it.
        pointer->move(*dialog, {480, 30});
        // Cleared so the count below covers this case only.
        log.messages.clear();
        c.gestures();
        pump(30);
        EXPECT_EQ(dialog->getNumConnections(), c.connections);
        EXPECT_TRUE(dialog->getPresetImage() == c.expected)
            << "got " << describe(dialog->getPresetImage()) << "\nwant " << describe(c.expected);
        // Every case sends at least one update, including the ones whose gestures make no route.
        EXPECT_GT(log.count("patchNet_update"), 0);
        // The image the main window copies is the one just shown.
        PresetImage copy;
        // The 0xAB fill keeps the bytes that getRouting leaves alone recognisable.
        copy.fill(0xAB);
        EXPECT_TRUE(dialog->getRouting(copy.data()));
        EXPECT_EQ(presetEntry(copy.data(), 3, 0).active, presetEntry(c.expected.data(), 3, 0).active);
        // Byte 0 lies before the routing block and must keep the fill.
        EXPECT_EQ(copy[0], 0xAB);  // bytes outside the routing block stay
    }
}

TEST_F(RoutingDialog, ToggleClickSendsOnceAndAPhysicalInputClickKeepsItsDot)
{
    log.messages.clear();
    clickToggle("muteWDM");
    pump(50);
    // A single click on a toggle gives exactly one update and switches the toggle on.
    EXPECT_EQ(log.count("patchNet_update"), 1);
    EXPECT_TRUE(dialog->findToggle("muteWDM")->getToggleState());

    log.messages.clear();
    // A click on a physical input lights its dot and sends an update but makes no route, so the
    // image stays zero; a second click turns the dot off.
    click("PhysicIn1");
    pump(50);
    EXPECT_TRUE(dialog->findPort("PhysicIn1")->getToggleState());
    EXPECT_GE(log.count("patchNet_update"), 1);
    EXPECT_EQ(dialog->getPresetImage(), PresetImage{});
    click("PhysicIn1");
    pump(50);
    EXPECT_FALSE(dialog->findPort("PhysicIn1")->getToggleState());
}

TEST_F(RoutingDialog, LoadRoutingTakesValidEntriesAndSendsNothing)
{
    struct Case {
        const char* name;
        std::function<void(PresetImage&)> fill;
        int connections;
        bool muteWDM, muteASIO, mix12, mix34;
    };
    auto E = [](int32_t active, int32_t linked, uint32_t slot, uint32_t channel, int32_t muted) {
        return PresetEntry{active, linked, slot, 0, channel, muted, 0};
    };
    const std::vector<Case> cases = {
        {"one route",
         [&](PresetImage& r) {
             // A valid route: source [3][0] targets slot 0, channel 2, and that entry carries
             // linked 1.
             setEntry(r, 3, 0, E(1, 0, 0, 2, 0));
             setEntry(r, 0, 2, E(0, 1, 0, 0, 0));
         },
         1, false, false, false, false},
        {"target slot outside 0..3",
         [&](PresetImage& r) {
             // Target slot 4 is outside 0..3, so no line is drawn.
             setEntry(r, 3, 0, E(1, 0, 4, 2, 0));
             setEntry(r, 0, 2, E(0, 1, 0, 0, 0));
         },
         0, false, false, false, false},
        {"target channel outside 0..5",
         [&](PresetImage& r) {
             // Target channel 6 is outside 0..5, so no line is drawn.
             setEntry(r, 2, 0, E(1, 1, 2, 6, 0));
             setEntry(r, 2, 5, E(0, 1, 0, 0, 0));
         },
         0, false, false, false, false},
        {"target without linked count", [&](PresetImage& r) { setEntry(r, 3, 1, E(1, 0, 0, 2, 0)); }, 0, false, false,
         false, false},
        {"routing[3][4]: no port, its muted word still counts",
         [&](PresetImage& r) {
             // routing[3][4] has no port, so no line is drawn, yet its muted word switches muteWDM
             // on.
             setEntry(r, 3, 4, E(1, 0, 0, 1, 1));
             setEntry(r, 0, 1, E(0, 1, 0, 0, 0));
         },
         0, true, false, false, false},
        {"muted ASIO route switches muteASIO on",
         [&](PresetImage& r) {
             // A muted route from slot 2 switches muteASIO on.
             setEntry(r, 2, 1, E(1, 0, 0, 0, 1));
             setEntry(r, 0, 0, E(0, 1, 0, 0, 0));
         },
         1, false, true, false, false},
        {"slot 1 entries are Windows outputs",
         [&](PresetImage& r) {
             // An active slot 1 entry is loaded as a route from a Windows output.
             setEntry(r, 1, 2, E(1, 0, 2, 1, 0));
             setEntry(r, 2, 1, E(0, 1, 0, 0, 0));
         },
         1, false, false, false, false},
        {"mix words",
         [&](PresetImage& r) {
             setWord(r, kMix12, 1);
             // Any non-zero mix word, here 7, switches its toggle on.
             setWord(r, kMix34, 7);
         },
         0, false, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dialog->clearRouting();
        pump(10);
        log.messages.clear();
        // Each case starts from a zero record, which the case then fills.
        PresetImage record{};
        c.fill(record);
        dialog->loadRouting(record.data());
        pump(30);
        EXPECT_EQ(dialog->getNumConnections(), c.connections);
        EXPECT_EQ(dialog->findToggle("muteWDM")->getToggleState(), c.muteWDM);
        EXPECT_EQ(dialog->findToggle("muteASIO")->getToggleState(), c.muteASIO);
        EXPECT_EQ(dialog->findToggle("mixVirtual12")->getToggleState(), c.mix12);
        EXPECT_EQ(dialog->findToggle("mixVirtual34")->getToggleState(), c.mix34);
        // Loading sends no message, unlike the gestures.
        EXPECT_EQ(log.messages.size(), 0);
    }
}

TEST_F(RoutingDialog, LoadingAnImageItWroteRestoresItAndLoadingTwiceDoubles)
{
    drag("PhysicIn1", "WDMin3");
    drag("ASIOout2", "WDMin3");
    drag("WDMout4", "ASIOin6");
    clickToggle("mixVirtual34");
    // Holds three routes, two of them into WDMin3, with mixVirtual34 on.
    const PresetImage written = dialog->getPresetImage();

    dialog->clearRouting();
    // Clearing and then loading the image must encode back to exactly the same bytes.
    dialog->loadRouting(written.data());
    PresetImage again;
    dialog->encodeRouting(again);
    EXPECT_TRUE(again == written) << describe(again) << "\n" << describe(written);

    // A second load adds to the connections already present instead of replacing them: the three
    // routes appear twice, WDMin3's linked word goes from 2 to 4 and ASIOin6's entry [2][5] from 1
    // to 2.
    dialog->loadRouting(written.data());
    EXPECT_EQ(dialog->getNumConnections(), 6);
    dialog->encodeRouting(again);
    EXPECT_EQ(presetEntry(again.data(), 0, 2).linked, 4);
    EXPECT_EQ(presetEntry(again.data(), 2, 5).linked, 2);
}

TEST_F(RoutingDialog, ScalesWithItsSize)
{
    dialog->setSize(261, 212);
    // At half size every rectangle halves: WDMout1 (195, 104, 18, 18) becomes (98, 52, 9, 9) with
    // 97.5 rounded up, and muteWDM (176, 60, 56, 38) becomes (88, 30, 28, 19).
    EXPECT_EQ(dialog->findPort("WDMout1")->getBounds(), Rectangle<int>(98, 52, 9, 9));
    EXPECT_EQ(dialog->findToggle("muteWDM")->getBounds(), Rectangle<int>(88, 30, 28, 19));
    // The thickness halves too, from 6.525 to 3.2625, but it does not fall below 2.5: the two
    // smaller sizes would give about 2.49 and 1.9, and both are shown as 2.5.
    EXPECT_FLOAT_EQ(dialog->getLineThickness(), 3.2625f);
    dialog->setSize(199, 162);
    EXPECT_FLOAT_EQ(dialog->getLineThickness(), 2.5f);
    dialog->setSize(150, 122);
    EXPECT_FLOAT_EQ(dialog->getLineThickness(), 2.5f);
    // A zero size lays nothing out; going back to 522 × 424 must restore the exact full-size
    // layout.
    dialog->setSize(0, 0);  // nothing to lay out
    dialog->setSize(522, 424);
    EXPECT_EQ(dialog->findPort("WDMout1")->getBounds(), Rectangle<int>(195, 104, 18, 18));
    EXPECT_FLOAT_EQ(dialog->getLineThickness(), 6.525f);
}

// A device arrival runs clearRouting while a connection is picked up: the
// drag that follows must not reach the deleted connection.
TEST_F(RoutingDialog, ClearRoutingDuringAPressForgetsThePickedConnection)
{
    drag("PhysicIn1", "WDMin1");
    pointer->pause();
    const Point<float> from = at("PhysicIn1");
    // A press without a release picks the route up, and the picked connection is drawn in
    // 0xff8a2be2.
    pointer->press(*dialog, from);
    EXPECT_EQ(dialog->getConnection(0)->getColour(), Colour(0xff8a2be2));
    dialog->clearRouting();
    // Clearing also drops the highlight of the picked route.
    EXPECT_TRUE(dialog->getHighlight().isEmpty());
    pointer->drag(*dialog, from + Point<float>(30, 40));
    pointer->drag(*dialog, at("WDMin2"));
    pointer->up(*dialog, at("WDMin2"));
    pump(30);
    // The rest of the drag reaches no connection, so dropping on WDMin2 makes no route.
    EXPECT_EQ(dialog->getNumConnections(), 0);
    PresetImage now;
    dialog->encodeRouting(now);
    EXPECT_EQ(now, PresetImage{});
}

TEST_F(RoutingDialog, DoubleClickThenANewDragTouchesNoDeletedConnection)
{
    drag("PhysicIn1", "WDMin3");
    drag("ASIOout2", "WDMin3");
    // The double click removes PhysicIn1's route, which was drawn first, and leaves ASIOout2's
    // route in place.
    doubleClick("WDMin3");
    ASSERT_EQ(dialog->getNumConnections(), 1);
    drag("WDMin3", "WDMout1");  // picks the remaining one up and moves nothing valid
    drag("PhysicIn2", "ASIOin1");
    pump(30);
    // The new route from PhysicIn2, entry [3][1], is active and targets slot 2, so the deleted
    // connection did not disturb it.
    EXPECT_EQ(presetEntry(dialog->getPresetImage().data(), 3, 1).targetSlot, 2u);
    EXPECT_EQ(presetEntry(dialog->getPresetImage().data(), 3, 1).active, 1);
}

TEST_F(RoutingDialog, DisabledDialogIgnoresThePointer)
{
    dialog->setEnabled(false);
    log.messages.clear();
    drag("PhysicIn1", "WDMin1");
    EXPECT_EQ(dialog->getNumConnections(), 0);
    // A disabled dialog makes no connection and sends no message.
    EXPECT_EQ(log.messages.size(), 0);
}

TEST_F(RoutingDialog, SnapshotsAtBothSizes)
{
    drag("PhysicIn1", "WDMin3");
    drag("WDMout2", "ASIOin1");
    drag("ASIOout3", "WDMin5");
    clickToggle("muteWDM");
    clickToggle("mixVirtual12");
    // Parks the pointer on the background before the pick-up.
    pointer->move(*dialog, {480, 30});
    pump(30);
    // Pick one up: it flashes while pressed, the press shows the orange circle.
    pointer->pause();
    // The press on ASIOout3 picks up connection 2, the third route drawn.
    pointer->press(*dialog, at("ASIOout3"));
    ASSERT_EQ(dialog->getConnection(2)->getColour(), Colour(0xff8a2be2));
    String why;
    EXPECT_TRUE(panel_test::matchesReference(dialog->createComponentSnapshot(dialog->getLocalBounds()),
                                             "routing_522x424_picked", why))
        << why;
    // Releasing on the same port keeps the route, so the half-size snapshot still shows three
    // routes.
    pointer->up(*dialog, at("ASIOout3"));
    pointer->move(*dialog, {250, 20});
    pump(30);
    // The second reference is the same routing redrawn at half size.
    dialog->setSize(261, 212);
    pump(30);
    EXPECT_TRUE(
        panel_test::matchesReference(dialog->createComponentSnapshot(dialog->getLocalBounds()), "routing_261x212", why))
        << why;
}
}  // namespace
