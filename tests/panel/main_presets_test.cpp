/*
Module: main_presets_test.cpp
    Routing presets on the running panel and the device: Save writes what
    the routing dialog shows, Load brings it back through two record writes,
    hostile preset files are corrected (with one warning box) or ignored, the
    last folder is kept in the settings file; validatePreset's rules.
*/
#include <gtest/gtest.h>

#include <windows.h>
#include <sim/user.h>

#include <cstring>

#include "MainComponent.h"
#include "MainTestSupport.h"

using namespace juce;
using main_test::waitFor;

namespace {
// Each routing entry is seven 32-bit words, 7 × 4 = 28 bytes, in the order active, linked,
// targetSlot, a reserved word, targetChannel, muted and a spare word; the tests below write them
// at offsets 0x00 to 0x18.
constexpr std::size_t kEntryBytes = 28;

// Gives the byte offset of routing[slot][channel] inside a record image, with six channels to a
// slot; for slot 1, channel 4 it is (1 × 6 + 4) × 28 = 280 bytes past the start of the routing
// table.
std::size_t entryOffset(int slot, int channel)
{
    return offsetof(SettingsRecord, routing) + (static_cast<std::size_t>(slot) * 6 + channel) * kEntryBytes;
}

// Writes a 32-bit word in native byte order at any byte offset; memcpy needs no alignment.
void putWord(uint8_t* bytes, std::size_t offset, int32_t v) { std::memcpy(bytes + offset, &v, sizeof(v)); }

// Device input 1 to ASIO input 3, ASIO output 2 to ASIO input 1 (muted), and
// the mix flag of client channels 3/4.
void addRoutes(SettingsRecord& r)
{
    // Source entry of device input 1: active, targetSlot 2 and targetChannel 2, so the route ends
    // at slot 2, channel 2.
    r.routing[3][0] = {1, 0, 2, 0, 2, 0, 0};
    // A destination entry counts the routes that end on it; one route arrives here, so linked is
    // 1.
    r.routing[2][2].linked = 1;
    // Source entry at slot 2, channel 1: active, targeting slot 2, channel 0, with the muted word
    // set.
    r.routing[2][1] = {1, 0, 2, 0, 0, 1, 0};
    // Linked count on the destination of the muted route.
    r.routing[2][0].linked = 1;
    // One mix word is set, so a lost mix word also shows up as a routing difference.
    r.mixVirtual12 = 1;
}

bool sameRouting(const SettingsRecord& a, const SettingsRecord& b)
{
    // Compares the whole routing table byte by byte, plus both mix words; every other field of the
    // record is ignored.
    return std::memcmp(a.routing, b.routing, sizeof(a.routing)) == 0 && a.mixVirtual12 == b.mixVirtual12 &&
           a.mixVirtual34 == b.mixVirtual34;
}

// Everything but the routing table and the two mix words.
bool sameOutsideRouting(SettingsRecord a, SettingsRecord b)
{
    // The parameters are copies, so zeroing the routing table and mix words here leaves the
    // callers' records untouched; any difference that remains lies outside the routing part.
    std::memset(a.routing, 0, sizeof(a.routing));
    std::memset(b.routing, 0, sizeof(b.routing));
    a.mixVirtual12 = b.mixVirtual12 = a.mixVirtual34 = b.mixVirtual34 = 0;
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

class MainPresets : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The machine and its device exist before the component is constructed, so the component
        // starts with the device already present.
        machine = std::make_unique<main_test::PanelMachine>(main_test::PanelMachine::withDevice);
        component = std::make_unique<MainComponent>();
        // A visible mute-in button is taken as the sign that the device has arrived; every test
        // here needs the panel in that state.
        ASSERT_TRUE(waitFor([&] { return component->getMuteInButton().isVisible(); })) << "no arrival";
        // Each test saves and loads inside this folder, which is also the folder the settings file
        // is expected to remember.
        folder = panel_test::privateFolder().getChildFile("presets");
        folder.createDirectory();
    }
    void TearDown() override
    {
        // Teardown runs in the reverse order of creation: the component goes first, then the
        // second client, and the machine last.
        component.reset();
        other.close();
        machine.reset();
    }

    // The device's routing as another client writes it, then brought into
    // the dialog as the "Routing" command does.
    void deviceRouting(const SettingsRecord& routes)
    {
        // Starts from the device's current record so that everything outside the routing block is
        // written back unchanged.
        SettingsRecord r = other.read();
        copyRoutingBlock(reinterpret_cast<const uint8_t*>(&routes), reinterpret_cast<uint8_t*>(&r));
        other.write(r);
        // Fetching the routing makes the dialog show exactly what the device now holds, and that
        // is what Save then writes.
        component->menuItemSelected(cmdRouting, 2);
    }

    std::unique_ptr<main_test::PanelMachine> machine;
    std::unique_ptr<MainComponent> component;
    // A second client on the device: it sets the routing without going through the panel and reads
    // back what Load wrote.
    main_test::OtherClient other;
    // Answers the panel's choosers and records their titles, starting folders and warning texts; a
    // file pushed into files answers the next chooser, and a chooser with no file queued is
    // cancelled.
    main_test::AnsweredPrompts prompts;
    File folder;
};
}  // namespace

TEST(ValidatePreset, CorrectsNegativeAndOutOfRangeWordsOnly)
{
    struct Case {
        const char* what;
        // Offset of the word under test within the entry: 0x04 linked, 0x08 targetSlot, 0x0C
        // reserved, 0x10 targetChannel, 0x14 muted, 0x18 spare.
        std::size_t word;  // offset in the entry
        int32_t value;
        // What validatePreset must return: true when it changed nothing.
        bool clean;
        int32_t correctedValue;
        int32_t active;  // active afterwards (it starts 1)
    } cases[] = {
        {"valid", 0x08, 3, true, 3, 1},           {"targetSlot 4", 0x08, 4, false, 0, 0},
        {"targetSlot -1", 0x08, -1, false, 0, 0}, {"targetChannel 6", 0x10, 6, false, 0, 0},
        {"targetChannel 5", 0x10, 5, true, 5, 1}, {"muted -1", 0x14, -1, false, 0, 1},
        {"linked -1", 0x04, -1, false, 0, 1},     {"reserved -1", 0x0C, -1, false, 0, 1},
        {"spare -1", 0x18, -1, true, -1, 1},
    };
    // Rules the table encodes: targetSlot must be 0..3 and targetChannel 0..5, and a bad target
    // also deactivates the entry (targetSlot 4 becomes 0 with active 0). Negative muted, linked or
    // reserved words become 0 but leave the entry active. The spare word is never checked, so −1
    // stays and the preset counts as clean.
    for (const auto& c : cases) {
        PresetImage image{};
        const std::size_t e = entryOffset(1, 4);
        // The entry starts active, so a deactivation shows up as active changing to 0.
        putWord(image.data(), e, 1);
        putWord(image.data(), e + c.word, c.value);
        // The final whole-image comparison proves that this word outside the routing table
        // survives.
        putWord(image.data(), offsetof(SettingsRecord, mixVirtual34), -7);  // never examined
        PresetImage before = image;
        EXPECT_EQ(validatePreset(image), c.clean) << c.what;
        int32_t v, active;
        std::memcpy(&v, image.data() + e + c.word, 4);
        std::memcpy(&active, image.data() + e, 4);
        EXPECT_EQ(v, c.correctedValue) << c.what;
        EXPECT_EQ(active, c.active) << c.what;
        // Builds the expected image from the untouched copy by applying only the two allowed
        // changes; every other byte must match.
        putWord(before.data(), e + c.word, c.correctedValue);
        putWord(before.data(), e, c.active);
        EXPECT_EQ(image, before) << c.what << ": nothing else changes";
    }
}

TEST_F(MainPresets, SaveWritesTheShownRoutingAndLoadBringsItBack)
{
    SettingsRecord routes{};
    addRoutes(routes);
    // The second client puts the routes on the device, and they are then pulled into the dialog.
    deviceRouting(routes);

    // Saved right after the dialog was loaded from the device, before any edit.
    const File file = folder.getChildFile("a.KolvIvuPatchNet");
    prompts.files.push_back(file);
    component->menuItemSelected(cmdPresetSave, 2);
    // 852 bytes is the full record image, whatever the routing holds.
    ASSERT_EQ(file.getSize(), 852);
    MemoryBlock bytes;
    file.loadFileAsData(bytes);
    const auto* b = static_cast<const uint8_t*>(bytes.getData());
    for (std::size_t i = 0; i < 852; ++i) {
        // Only the mix words at 0x84..0x8B and the routing table from 0xB4 to the end may carry
        // data. Every other byte of the saved image must be zero, so the rest of the device record
        // never reaches the file.
        if (!((i >= 0x84 && i < 0x8C) || i >= 0xB4)) {
            ASSERT_EQ(b[i], 0) << "byte " << i;
        }
    }
    SettingsRecord saved;
    std::memcpy(&saved, b, sizeof(saved));
    EXPECT_TRUE(sameRouting(saved, routes));
    EXPECT_EQ(prompts.titles[0], "Select or create file to save the settings");
    // The setting keeps the folder of the chosen file, not the file itself.
    EXPECT_EQ(component->getPanelProperties().getUserSettings()->getValue("LastPNSettingsFilePath"),
              folder.getFullPathName());

    // The device's routing is cleared; Load gives it back, and a later
    // Save (after the Load, still without an edit) writes it again.
    component->menuItemSelected(cmdPresetReset, 2);
    // Reset clears the device's routing, so a successful Load can be seen.
    EXPECT_TRUE(sameRouting(other.read(), SettingsRecord{}));
    const SettingsRecord before = other.read();
    prompts.files.push_back(file);
    component->menuItemSelected(cmdPresetLoad, 2);
    // folders[1] is the starting folder of the second chooser, the Load one; it must be the folder
    // the Save went to.
    EXPECT_EQ(prompts.folders[1], folder) << "the last folder is offered";
    EXPECT_TRUE(prompts.warnings.isEmpty());
    const SettingsRecord after = other.read();
    EXPECT_TRUE(sameRouting(after, routes));
    // Load replaces the routing and the mix words and nothing else in the device record.
    EXPECT_TRUE(sameOutsideRouting(after, before));
    EXPECT_TRUE(component->getPatchNetWindow().isVisible());

    const File again = folder.getChildFile("b.KolvIvuPatchNet");
    prompts.files.push_back(again);
    component->menuItemSelected(cmdPresetSave, 2);
    // Identical bytes prove the dialog took over the loaded routing: a Save right after a Load
    // reproduces the file without any edit.
    EXPECT_TRUE(again.hasIdenticalContentTo(file));
}

TEST_F(MainPresets, LoadWritesTheRecordTwiceTheFileLast)
{
    SettingsRecord routes{};
    addRoutes(routes);
    const File file = folder.getChildFile("p.KolvIvuPatchNet");
    // The preset is the raw record, the same 852-byte image Save writes.
    file.replaceWithData(&routes, sizeof(routes));

    // The first write failing still leaves the file's routing: a second one
    // carries it. Both failing leave the device as it was: no third.
    for (unsigned failing : {1u, 2u}) {
        // Each round starts from a cleared routing, so an applied Load can be told apart.
        component->menuItemSelected(cmdPresetReset, 2);
        // Makes the first `failing` settings writes fail: 1 fails only the first of Load's two
        // writes, 2 fails both.
        sim::failDeviceIoControl(CONTROL_GROUP_PANEL, PANEL_SET_SETTINGS, failing, ERROR_GEN_FAILURE);
        prompts.files.push_back(file);
        component->menuItemSelected(cmdPresetLoad, 2);
        // Failure injection is switched off before the check and before the next round's reset.
        sim::failDeviceIoControl(CONTROL_GROUP_PANEL, PANEL_SET_SETTINGS, 0, 0);
        // With one failure the second write still lands the file's routing; with two, the device
        // keeps the cleared routing, so no third write was made.
        EXPECT_EQ(sameRouting(other.read(), routes), failing == 1) << failing;
    }
}

TEST_F(MainPresets, HostilePresetFilesAreCorrectedWithOneWarningOrIgnored)
{
    SettingsRecord good{};
    addRoutes(good);
    const auto* goodBytes = reinterpret_cast<const uint8_t*>(&good);
    // Copies the good image and replaces one word of routing[3][0], the entry that holds device
    // input 1's route.
    auto entry = [&](int32_t word, int32_t value) {
        std::vector<uint8_t> v(goodBytes, goodBytes + 852);
        putWord(v.data(), entryOffset(3, 0) + static_cast<std::size_t>(word), value);
        return v;
    };
    // What the device holds afterwards: the file's routing corrected, or
    // (applied = false) the routing it had.
    auto corrected = [&](int32_t word, int32_t value, bool inactive) {
        SettingsRecord r = good;
        auto* e = reinterpret_cast<uint8_t*>(&r) + entryOffset(3, 0);
        putWord(e, static_cast<std::size_t>(word), value);
        if (inactive) putWord(e, 0, 0);
        return r;
    };
    // A 1-byte file fills only byte 0, which lies outside the routing part, so the routing applied
    // is all zeros.
    SettingsRecord oneByte{};
    SettingsRecord short851 = good;
    // An 851-byte file lacks the last byte, and that byte is read as zero.
    reinterpret_cast<uint8_t*>(&short851)[851] = 0;
    std::vector<uint8_t> ffs(852, 0xFF);
    SettingsRecord ffsCorrected;
    {
        PresetImage image;
        std::memcpy(image.data(), ffs.data(), 852);
        // The expectation for an all-0xFF file is what validatePreset itself makes of it, so this
        // case checks that Load applies the same corrections.
        validatePreset(image);
        ffsCorrected = recordOf(image);
    }
    std::vector<uint8_t> long4096(goodBytes, goodBytes + 852);
    // Bytes past the first 852 are filled with 0xFF; the expected result is the good routing with
    // no warning, so those bytes must have no effect.
    long4096.resize(4096, 0xFF);

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool applied;
        int warnings;
        SettingsRecord expected;
    } cases[] = {
        {"empty", {}, false, 0, {}},
        {"1 byte", {0x55}, true, 0, oneByte},
        {"851 bytes", std::vector<uint8_t>(goodBytes, goodBytes + 851), true, 0, short851},
        {"852 bytes", std::vector<uint8_t>(goodBytes, goodBytes + 852), true, 0, good},
        {"4096 bytes", long4096, true, 0, good},
        {"targetSlot 4", entry(0x08, 4), true, 1, corrected(0x08, 0, true)},
        {"targetSlot -1", entry(0x08, -1), true, 1, corrected(0x08, 0, true)},
        {"targetChannel 6", entry(0x10, 6), true, 1, corrected(0x10, 0, true)},
        {"muted negative", entry(0x14, -5), true, 1, corrected(0x14, 0, false)},
        {"linked negative", entry(0x04, -1), true, 1, corrected(0x04, 0, false)},
        {"reserved negative", entry(0x0C, -1), true, 1, corrected(0x0C, 0, false)},
        {"all 0xFF", ffs, true, 1, ffsCorrected},
    };
    // A non-empty routing is put on the device before each case, so a Load that changes nothing
    // differs from one that clears the routing.
    SettingsRecord marker{};
    marker.routing[0][5] = {1, 0, 1, 0, 3, 0, 0};
    for (auto& c : cases) {
        deviceRouting(marker);
        const SettingsRecord before = other.read();
        // One file per case, named after the case with spaces replaced by underscores.
        const File file = folder.getChildFile(String(c.what).replaceCharacter(' ', '_') + ".KolvIvuPatchNet");
        file.replaceWithData(c.bytes.data(), c.bytes.size());
        prompts.files.push_back(file);
        // Cleared so the count covers this Load only.
        prompts.warnings.clear();
        component->menuItemSelected(cmdPresetLoad, 2);
        // The all-0xFF image has corrections in many entries, yet it expects exactly one warning
        // box, the same as a single bad word.
        EXPECT_EQ(prompts.warnings.size(), c.warnings) << c.what;
        const SettingsRecord after = other.read();
        // Only the empty file is ignored; every other length is applied, with short files padded
        // with zeros.
        EXPECT_TRUE(sameRouting(after, c.applied ? c.expected : before)) << c.what;
        EXPECT_TRUE(sameOutsideRouting(after, before)) << c.what;
        // The folder is remembered even when the file was ignored.
        EXPECT_EQ(component->getPanelProperties().getUserSettings()->getValue("LastPNSettingsFilePath"),
                  folder.getFullPathName())
            << c.what;
    }
    ASSERT_GT(prompts.warnings.size(), 0);
    EXPECT_EQ(prompts.warnings[0],
              "Load Patch Net Settings: Sorry ! Unfortunately some of the saved settings "
              "seems to be inconsitent and set back to default.");
}

TEST_F(MainPresets, CancelledChoosersChangeNothingAndSaveCutsALongerFile)
{
    // The test's settings file is new: this is the first Save and Load.
    component->menuItemSelected(cmdPresetSave, 2);
    component->menuItemSelected(cmdPresetLoad, 2);
    EXPECT_EQ(prompts.titles, StringArray("Select or create file to save the settings", "Select preset file"));
    // With no remembered folder, the first chooser opens in the panel's folder under the user's
    // application-data directory.
    const File expectedFirst =
        File::getSpecialLocation(File::userApplicationDataDirectory).getChildFile("Kolv Ivu Panel");
    EXPECT_EQ(prompts.folders[0].getFullPathName(), expectedFirst.getFullPathName());

    const File file = folder.getChildFile("long.KolvIvuPatchNet");
    // A 3000-byte file of 0xEE: Save must leave a file of 852 bytes, not overwrite only its first
    // 852 bytes.
    std::vector<uint8_t> junk(3000, 0xEE);
    file.replaceWithData(junk.data(), junk.size());
    prompts.files.push_back(file);
    component->menuItemSelected(cmdPresetSave, 2);
    EXPECT_EQ(file.getSize(), 852);
}
