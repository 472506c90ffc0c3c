// The settings record: layout and defaults, the registry value (missing,
// short, over-long, damaged), validation of loaded and applied records, and
// the apply's device requests and engine actions in their order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "Mixer.h"
#include "SettingsRecord.h"

namespace {

// The load and save prints show this status as C0000034.
constexpr NTSTATUS kNotFound = static_cast<NTSTATUS>(0xC0000034);  // object name not found
constexpr NTSTATUS kAccessDenied = static_cast<NTSTATUS>(0xC0000022);

// memcpy reads the word without depending on alignment or on the record's field types.
uint32_t wordAt(const void* p, size_t offset)
{
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(p) + offset, 4);
    return v;
}

// The 0xEE fill first makes any word that settingsDefaults skips show as 0xEEEEEEEE, so every
// 4-byte word is either a listed default or zero.
TEST(SettingsRecord, DefaultsSitAtTheirOffsetsAndEverythingElseIsZero)
{
    SettingsRecord r;
    std::memset(&r, 0xEE, sizeof r);
    settingsDefaults(&r);
    const std::map<size_t, uint32_t> expected = {
        {0x000, 48000}, {0x004, 256}, {0x008, 4}, {0x070, 1}, {0x0A0, 0},
        {0x0A4, 1},     {0x0A8, 2},   {0x0AC, 3}, {0x0B0, 1},
    };
    for (size_t off = 0; off < SETTINGS_RECORD_BYTES; off += 4) {
        auto it = expected.find(off);
        EXPECT_EQ(wordAt(&r, off), it == expected.end() ? 0u : it->second) << "offset " << off;
    }
    // routing[3][5].muted, the last word but one of the record.
    r.routing[3][5].muted = 7;
    // Routing starts at 0x0B4 in 28-byte entries, 6 per row, so [3][5] is entry 23. muted sits at
    // +0x14, the sixth of seven words. The record ends at 0x0B4 + 24 * 28 = 852 bytes.
    EXPECT_EQ(wordAt(&r, 0x0B4 + 23 * 28 + 0x14), 7u);
}

// --- registry ---------------------------------------------------------------------

// An in-memory driver key that answers the way the registry does: the full
// information reply is the fixed part, the name, then the data 8-aligned.
class FakeRegistry : public SettingsRegistry {
public:
    // Stored values, keyed by the UTF-16 value name.
    std::map<std::u16string, std::vector<uint8_t>> values;
    std::vector<std::string> prints;
    NTSTATUS openStatus = STATUS_SUCCESS;
    NTSTATUS setStatus = STATUS_SUCCESS;
    bool failAllocation = false;
    // Runs after the name and data are copied but before the header is written, so its edits to
    // the header and to the returned length reach the caller.
    std::function<void(KeyValueFullHeader*, uint32_t*)> damage;  // edits the reply
    // Counters that let the tests check that every opened key is closed and every allocation
    // freed.
    int opened = 0, closed = 0, allocated = 0, freed = 0;

    NTSTATUS openDriverKey(void** key) override
    {
        // A refused open returns its status without counting, so a failed open must not be
        // followed by a close.
        if (!NT_SUCCESS(openStatus)) return openStatus;
        ++opened;
        *key = this;
        return STATUS_SUCCESS;
    }
    // The reply is laid out as the fixed header, then the name at 2 bytes per character, then the
    // data at the header plus name length rounded up to a multiple of 8.
    NTSTATUS queryValueFull(void*, const char16_t* name, void* buffer, uint32_t length, uint32_t* resultLength) override
    {
        auto it = values.find(name);
        if (it == values.end()) return kNotFound;
        std::u16string n(name);
        KeyValueFullHeader h{0, 3 /*binary*/, 0, static_cast<uint32_t>(it->second.size()),
                             static_cast<uint32_t>(n.size() * 2)};
        h.DataOffset = (sizeof h + h.NameLength + 7) & ~7u;
        uint32_t total = h.DataOffset + h.DataLength;
        // Nothing is written when the reply does not fit. The OverLong case expects the load to
        // report STATUS_BUFFER_TOO_SMALL for a value one byte longer than the record.
        if (total > length) return static_cast<NTSTATUS>(0x80000005);  // buffer overflow
        auto* b = static_cast<uint8_t*>(buffer);
        std::memcpy(b + sizeof h, n.data(), h.NameLength);
        std::memcpy(b + h.DataOffset, it->second.data(), h.DataLength);
        *resultLength = total;
        if (damage) damage(&h, resultLength);
        std::memcpy(b, &h, sizeof h);
        return STATUS_SUCCESS;
    }
    NTSTATUS setValueBinary(void*, const char16_t* name, const void* data, uint32_t length) override
    {
        // A failing set returns before storing anything, so the previous value stays.
        if (!NT_SUCCESS(setStatus)) return setStatus;
        auto* p = static_cast<const uint8_t*>(data);
        values[name] = std::vector<uint8_t>(p, p + length);
        return STATUS_SUCCESS;
    }
    void closeKey(void*) override { ++closed; }
    void* allocatePaged(uint32_t bytes) override
    {
        // A null buffer is what leads the load to report STATUS_INSUFFICIENT_RESOURCES.
        if (failAllocation) return nullptr;
        ++allocated;
        // Poisoned, so bytes the reply did not fill are never mistaken for data.
        auto* p = new uint8_t[bytes];
        std::memset(p, 0xCD, bytes);
        return p;
    }
    void freePaged(void* memory) override
    {
        ++freed;
        delete[] static_cast<uint8_t*>(memory);
    }
    void debugPrint(const char* text) override { prints.emplace_back(text); }

    // Stores under the same name that formatSettingsValueName produces.
    void store(std::vector<uint8_t> bytes) { values[u"MixerKOLVIVU113"] = std::move(bytes); }
};

SettingsRecord defaults()
{
    SettingsRecord r;
    settingsDefaults(&r);
    return r;
}

TEST(SettingsRegistryValue, NameIsFormattedFromPrefixAndNumbers)
{
    char16_t name[SETTINGS_VALUE_NAME_CHARS];
    formatSettingsValueName(name);
    EXPECT_EQ(std::u16string(name), u"MixerKOLVIVU113");
}

TEST(SettingsRegistryValue, SaveThenLoadRoundTripsAllBytes)
{
    FakeRegistry reg;
    SettingsRecord saved = defaults();
    // Each byte is set to i * 7 + 1, wrapping at 256, so a shifted or truncated copy would not
    // compare equal. Success prints nothing and leaves opens and allocations balanced.
    for (size_t i = 0; i < sizeof saved; ++i) reinterpret_cast<uint8_t*>(&saved)[i] = uint8_t(i * 7 + 1);
    ASSERT_EQ(SaveRegistry(&reg, &saved), STATUS_SUCCESS);
    ASSERT_EQ(reg.values[u"MixerKOLVIVU113"].size(), 852u);

    SettingsRecord loaded = defaults();
    EXPECT_EQ(LoadRegistry(&reg, &loaded), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&loaded, &saved, sizeof saved), 0);
    EXPECT_TRUE(reg.prints.empty());
    EXPECT_EQ(reg.opened, reg.closed);
    EXPECT_EQ(reg.allocated, reg.freed);
}

TEST(SettingsRegistryValue, ShortValueReplacesOnlyItsOwnBytes)
{
    FakeRegistry reg;
    // A 100-byte value replaces bytes 0..99 only; bytes 100..851 keep their defaults.
    reg.store(std::vector<uint8_t>(100, 0xAB));
    SettingsRecord r = defaults();
    EXPECT_EQ(LoadRegistry(&reg, &r), STATUS_SUCCESS);
    const SettingsRecord d = defaults();
    auto* bytes = reinterpret_cast<const uint8_t*>(&r);
    for (size_t i = 0; i < 100; ++i) ASSERT_EQ(bytes[i], 0xAB) << i;
    EXPECT_EQ(std::memcmp(bytes + 100, reinterpret_cast<const uint8_t*>(&d) + 100, 852 - 100), 0);
}

// Every failing load leaves the defaults, names its status and releases the
// key and the buffer.
struct LoadFailure {
    const char* name;
    // Applied to a registry that already holds a valid 852-byte value, so the change made here is
    // the only cause of the failure.
    std::function<void(FakeRegistry&)> arrange;
    NTSTATUS status;
    // The exact text expected: "LoadRegistry ", the status in eight uppercase hex digits, and a
    // newline.
    const char* print;
};

// Lets gtest show each parameter by its case name.
void PrintTo(const LoadFailure& f, std::ostream* os) { *os << f.name; }

class LoadFailures : public ::testing::TestWithParam<LoadFailure> {};

TEST_P(LoadFailures, LeaveTheDefaultsAndPrintTheStatus)
{
    FakeRegistry reg;
    reg.store(std::vector<uint8_t>(852, 0x11));
    GetParam().arrange(reg);
    SettingsRecord r = defaults();
    EXPECT_EQ(LoadRegistry(&reg, &r), GetParam().status);
    const SettingsRecord d = defaults();
    // A failed load must leave the record byte-for-byte at the defaults, with no partial copy.
    EXPECT_EQ(std::memcmp(&r, &d, sizeof r), 0);
    ASSERT_EQ(reg.prints.size(), 1u);
    EXPECT_EQ(reg.prints[0], GetParam().print);
    EXPECT_EQ(reg.opened, reg.closed);
    EXPECT_EQ(reg.allocated, reg.freed);
}

// Corruption checks: DataPastReturnedLength shortens the returned length by one byte.
// OffsetWrapsAround uses 0xFFFFFF00, and 0xFFFFFF00 + 852 wraps in 32 bits to 596, which would
// seem to fit if the bounds were summed unchecked. OffsetInsideFixedPart points the data into the
// header.
INSTANTIATE_TEST_SUITE_P(
    SettingsRegistryValue, LoadFailures,
    ::testing::Values(
        LoadFailure{"Missing", [](FakeRegistry& r) { r.values.clear(); }, kNotFound, "LoadRegistry C0000034\n"},
        LoadFailure{"OverLong", [](FakeRegistry& r) { r.store(std::vector<uint8_t>(853, 1)); }, STATUS_BUFFER_TOO_SMALL,
                    "LoadRegistry C0000023\n"},
        LoadFailure{"KeyRefused", [](FakeRegistry& r) { r.openStatus = kAccessDenied; }, kAccessDenied,
                    "LoadRegistry C0000022\n"},
        LoadFailure{"NoBuffer", [](FakeRegistry& r) { r.failAllocation = true; }, STATUS_INSUFFICIENT_RESOURCES,
                    "LoadRegistry C000009A\n"},
        // Damaged replies: the data must lie inside what the query returned.
        LoadFailure{"DataPastReturnedLength",
                    [](FakeRegistry& r) { r.damage = [](KeyValueFullHeader*, uint32_t* len) { *len -= 1; }; },
                    STATUS_REGISTRY_CORRUPT, "LoadRegistry C000014C\n"},
        LoadFailure{"OffsetPastBuffer",
                    [](FakeRegistry& r) { r.damage = [](KeyValueFullHeader* h, uint32_t*) { h->DataOffset = 900; }; },
                    STATUS_REGISTRY_CORRUPT, "LoadRegistry C000014C\n"},
        LoadFailure{
            "OffsetWrapsAround",
            [](FakeRegistry& r) { r.damage = [](KeyValueFullHeader* h, uint32_t*) { h->DataOffset = 0xFFFFFF00u; }; },
            STATUS_REGISTRY_CORRUPT, "LoadRegistry C000014C\n"},
        LoadFailure{"OffsetInsideFixedPart",
                    [](FakeRegistry& r) { r.damage = [](KeyValueFullHeader* h, uint32_t*) { h->DataOffset = 4; }; },
                    STATUS_REGISTRY_CORRUPT, "LoadRegistry C000014C\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsRegistryValue, SaveFailuresArePrintedAndReturned)
{
    FakeRegistry reg;
    SettingsRecord r = defaults();
    reg.setStatus = kAccessDenied;
    // A failed set is returned and printed.
    EXPECT_EQ(SaveRegistry(&reg, &r), kAccessDenied);
    reg.setStatus = STATUS_SUCCESS;
    reg.openStatus = kNotFound;
    // A failed open is returned and printed too. Each print uses the same format as the load's.
    EXPECT_EQ(SaveRegistry(&reg, &r), kNotFound);
    EXPECT_EQ(reg.prints, (std::vector<std::string>{"SaveRegistry C0000022\n", "SaveRegistry C0000034\n"}));
    // The failed open was not counted, so opened == closed means no close followed it.
    EXPECT_EQ(reg.opened, reg.closed);
}

// --- validation ---------------------------------------------------------------------

struct LoadedCase {
    // The values stored before validation.
    uint32_t rate, frames, count;
    // The values that validation should leave in the record, the status block and the engine's
    // current values.
    uint32_t wantRate, wantFrames, wantCount;
};

TEST(SettingsValidation, LoadedRateSizeAndCountFallBackToDefaults)
{
    // Taken together the cases show the bounds: counts 2 and 9 are kept, 1 and 10 become 4; frames
    // 32 and 2048 are kept, 16 and 4096 become 256; rates outside the table become 48000. Each
    // field falls back on its own.
    const LoadedCase cases[] = {
        {22050, 16, 1, 48000, 256, 4},  {44100, 4096, 10, 44100, 256, 4},   {192000, 2048, 9, 192000, 2048, 9},
        {176400, 32, 2, 176400, 32, 2}, {0, 0xFFFFFFFFu, 0, 48000, 256, 4},
    };
    for (const LoadedCase& c : cases) {
        SettingsRecord r = defaults();
        r.sampleRate = c.rate;
        r.bufferFrames = c.frames;
        r.bufferCount = c.count;
        StatusBlock sb;
        // The 0xFF fill and metersOn 0 make visible the fields validation resets: reserved04 and
        // asioActive to 0, metersOn to 1, and all peaks to 0.
        std::memset(&sb, 0xFF, sizeof sb);
        sb.metersOn = 0;
        EngineCurrentValues cur{};
        validateLoadedSettings(&r, &sb, &cur);
        EXPECT_EQ(r.sampleRate, c.wantRate);
        EXPECT_EQ(r.bufferFrames, c.wantFrames);
        EXPECT_EQ(r.bufferCount, c.wantCount);
        EXPECT_EQ(sb.sampleRate, c.wantRate);
        EXPECT_EQ(sb.bufferFrames, c.wantFrames);
        EXPECT_EQ(sb.bufferCount, c.wantCount);
        EXPECT_EQ(cur.sampleRate, c.wantRate);
        EXPECT_EQ(cur.bufferFrames, c.wantFrames);
        EXPECT_EQ(cur.bufferCount, c.wantCount);
        EXPECT_EQ(sb.reserved04, 0u);
        EXPECT_EQ(sb.asioActive, 0u);
        EXPECT_EQ(sb.metersOn, 1u);
        for (auto& row : sb.peak)
            for (uint8_t p : row) EXPECT_EQ(p, 0);
    }
}

TEST(SettingsValidation, ChannelMapEntriesOfFourOrMoreBecomeTheirIndex)
{
    SettingsRecord r = defaults();
    const int32_t stored[4] = {7, -1, 2, 9};
    std::memcpy(r.channelMap, stored, sizeof stored);
    // Both the status block and the current-values output may be null.
    validateLoadedSettings(&r, nullptr, nullptr);
    // 7 at index 0 becomes 0 and 9 at index 3 becomes 3. Negative -1 and in-range 2 are kept.
    EXPECT_EQ(std::vector<int32_t>(r.channelMap, r.channelMap + 4), (std::vector<int32_t>{0, -1, 2, 3}));
}

TEST(SettingsValidation, RoutingTargetsOutOfRangeAreZeroedAndDeactivated)
{
    struct Case {
        uint32_t slot, channel;
        bool keepsActive;
    };
    // The slot must be below 4 and the channel below 6. Each bad field is zeroed on its own; for
    // example, {4, 1} becomes slot 0 with channel 1 kept. Either bad field clears active.
    const Case cases[] = {{3, 5, true},  {4, 1, false},           {0xFFFFFFFFu, 1, false},
                          {1, 6, false}, {1, 0xFFFFFFFEu, false}, {9, 9, false}};
    for (const Case& c : cases) {
        SettingsRecord r = defaults();
        RoutingEntry& e = r.routing[1][2];
        e = RoutingEntry{1, 0, c.slot, 0x0C0C, c.channel, 5, 0x1818};
        // A null status block is allowed here.
        validateRouting(&r, nullptr);
        EXPECT_EQ(e.active, c.keepsActive ? 1 : 0) << c.slot << "," << c.channel;
        EXPECT_EQ(e.targetSlot, c.slot < 4 ? c.slot : 0u);
        EXPECT_EQ(e.targetChannel, c.channel < 6 ? c.channel : 0u);
        EXPECT_EQ(e.muted, 5);             // not examined
        EXPECT_EQ(e.reserved0C, 0x0C0Cu);  // not examined
    }
}

TEST(SettingsValidation, RouteLiveFollowsActiveLinkedAndVirtualPairs)
{
    struct Case {
        const char* what;
        std::function<void(SettingsRecord&)> edit;
        uint32_t live;
    };
    // routeLive is 1 when any entry is active or has a nonzero linked, or when either virtual flag
    // is set. An active entry with a bad target is deactivated first, so it does not count.
    const Case cases[] = {
        {"nothing", [](SettingsRecord&) {}, 0},
        {"linked only", [](SettingsRecord& r) { r.routing[2][4].linked = 3; }, 1},
        {"active", [](SettingsRecord& r) { r.routing[3][0].active = 1; }, 1},
        {"virtual 3/4", [](SettingsRecord& r) { r.mixVirtual12 = 1; }, 1},
        {"virtual 5/6", [](SettingsRecord& r) { r.mixVirtual34 = 1; }, 1},
        {"active but bad target", [](SettingsRecord& r) { r.routing[0][0] = RoutingEntry{1, 0, 7, 0, 0, 0, 0}; }, 0},
    };
    for (const Case& c : cases) {
        SettingsRecord r = defaults();
        c.edit(r);
        StatusBlock sb{};
        // The 77 fill means a 0 result must really be written to the block.
        sb.routeLive = 77;
        EXPECT_EQ(validateRouting(&r, &sb), c.live) << c.what;
        EXPECT_EQ(sb.routeLive, c.live) << c.what;
    }
}

// --- the apply -------------------------------------------------------------------------

// Records every engine operation as text, in order, and watches the live
// copy: the capture and playback passes read it under their locks, so it may
// change only while both are held.
class RecordingEngine : public SettingsEngine {
public:
    std::vector<std::string> ops;
    std::vector<uint8_t> saved;
    // A zero-based index into the mode bytes sent; -1 never matches.
    int failModeByteAt = -1;  // index of the device-mode byte that fails
    int modeBytes = 0;
    const SettingsRecord* live = nullptr;  // watched when set
    bool changedOutsideLocks = false;

    void watch(const SettingsRecord* record)
    {
        live = record;
        seen = *record;
    }

    // Each request is logged as fu<direction> ch<index>, then mute or vol and the value. Every
    // request fails, and the apply must carry on regardless.
    NTSTATUS sendFeatureUnitRequest(uint32_t direction, int32_t value, uint32_t channelIndex, bool mute) override
    {
        note("fu" + std::to_string(direction) + " ch" + std::to_string(channelIndex) + (mute ? " mute " : " vol ") +
             std::to_string(value));
        return kAccessDenied;  // failures are ignored
    }
    NTSTATUS sendDeviceModeByte(uint8_t value) override
    {
        char t[16];
        std::snprintf(t, sizeof t, "mode %02X", value);
        note(t);
        // Post-increment compares the count before this byte, so failModeByteAt 1 fails the second
        // byte.
        return modeBytes++ == failModeByteAt ? kAccessDenied : STATUS_SUCCESS;
    }
    void stopStreams() override { note("stop"); }
    void setBufferCount(uint32_t count) override { note("count " + std::to_string(count)); }
    void setEngineSampleRate(uint32_t rate) override { note("rate " + std::to_string(rate)); }
    void flushPlaybackBlockRing() override { note("flush playback blocks"); }
    void acquireLock(EngineLock l) override
    {
        note(l == EngineLock::Capture ? "lock capture" : "lock playback");
        // Counted per lock so that nested or unbalanced holds are tracked.
        ++(l == EngineLock::Capture ? captureHeld : playbackHeld);
    }
    void releaseLock(EngineLock l) override
    {
        // note runs before the decrement, so a change made just before this unlock is still seen
        // with both locks held.
        note(l == EngineLock::Capture ? "unlock capture" : "unlock playback");
        --(l == EngineLock::Capture ? captureHeld : playbackHeld);
    }
    NTSTATUS saveRegistry(const SettingsRecord* record) override
    {
        note("save");
        auto* p = reinterpret_cast<const uint8_t*>(record);
        // Keeps the exact bytes handed to the save, so they can later be compared with the live
        // copy.
        saved.assign(p, p + sizeof *record);
        return STATUS_SUCCESS;
    }

private:
    // Called at every operation: a change of the live copy since the last one
    // is allowed only if both locks were held throughout.
    void note(std::string op)
    {
        // Compares the live copy with the last snapshot at every operation. A change seen while
        // either lock is not held is flagged, because a pass could have read it half-written.
        if (live != nullptr && std::memcmp(live, &seen, sizeof seen) != 0) {
            if (captureHeld == 0 || playbackHeld == 0) changedOutsideLocks = true;
            seen = *live;
        }
        ops.push_back(std::move(op));
    }
    SettingsRecord seen{};
    int captureHeld = 0;
    int playbackHeld = 0;
};

// The mode bytes that an apply with neither modeOnce nor loopbackMode sends.
const std::vector<std::string> kModeNormal = {"mode 5A", "mode A5", "mode 02"};
// The live copy changes under both locks, in the order the engine takes them.
const std::vector<std::string> kPublish = {"lock capture", "lock playback", "unlock playback", "unlock capture",
                                           "save"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct ApplyCase {
    const char* name;
    std::function<void(SettingsRecord&)> old;   // edits the live copy
    std::function<void(SettingsRecord&)> next;  // edits the new record (a copy of the old)
    std::vector<std::string> ops;               // before "save"
    // Optional setup of the mixer tables; the default leaves them empty.
    std::function<void(MixerTables&)> tables = [](MixerTables&) {};
    int failModeByteAt = -1;
};

void PrintTo(const ApplyCase& c, std::ostream* os) { *os << c.name; }

class ApplyOrder : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyOrder, SendsTheRequestsAndActionsInOrder)
{
    const ApplyCase& c = GetParam();
    SettingsRecord live = defaults();
    // next starts as a copy of live, so only the fields edited by the next hook differ.
    c.old(live);
    SettingsRecord next = live;
    c.next(next);
    auto tables = std::make_unique<MixerTables>();
    c.tables(*tables);
    StatusBlock sb{};
    // Nonzero peaks make the meter reset visible.
    sb.peak[0][2] = 9;
    sb.peak[1][3] = 9;
    RecordingEngine engine;
    engine.failModeByteAt = c.failModeByteAt;
    engine.watch(&live);

    applySettings(&live, &sb, tables.get(), &engine, &next);

    // The case's own operations, then the locked publish and the save, in that order.
    EXPECT_EQ(engine.ops, concat(c.ops, kPublish));
    EXPECT_FALSE(engine.changedOutsideLocks) << "a pass could read a half-copied record";
    // The stored value is the live copy, byte for byte, and the meters start over.
    ASSERT_EQ(engine.saved.size(), 852u);
    EXPECT_EQ(std::memcmp(engine.saved.data(), &live, 852), 0);
    EXPECT_EQ(sb.peak[0][2], 0);
    EXPECT_EQ(sb.peak[1][3], 0);
    // modeOnce is cleared in the live copy even when the new record set it.
    EXPECT_EQ(live.modeOnce, 0);
}

// Direction 0 is outputs and 1 is inputs. The mode sequence is 5A and A5, then 02, or 03 with
// loopbackMode. If the second byte fails, the third is never sent. A bad buffer count becomes 2
// here, not the 4 that loading uses. A rate outside the table becomes 48000.
INSTANTIATE_TEST_SUITE_P(
    SettingsApply, ApplyOrder,
    ::testing::Values(
        ApplyCase{"NothingChangedStillSetsTheMode", [](SettingsRecord&) {}, [](SettingsRecord&) {}, kModeNormal},
        ApplyCase{"VolumeOfMutedChannelResendsTheMute", [](SettingsRecord& r) { r.outputMute[1] = 1; },
                  [](SettingsRecord& r) { r.outputVolume[1] = -1536; }, concat({"fu0 ch1 mute 1"}, kModeNormal)},
        ApplyCase{"UnmuteSendsMuteThenVolume",
                  [](SettingsRecord& r) {
                      // Muted with a stored volume: unmuting sends mute 0 first, then restores
                      // this volume.
                      r.outputMute[1] = 1;
                      r.outputVolume[1] = -256;
                  },
                  [](SettingsRecord& r) { r.outputMute[1] = 0; },
                  concat({"fu0 ch1 mute 0", "fu0 ch1 vol -256"}, kModeNormal)},
        ApplyCase{"VolumeAndUnmuteTogether", [](SettingsRecord& r) { r.inputMute[3] = 7; },
                  [](SettingsRecord& r) {
                      // Volume and unmute change together: the volume is sent, then the unmute,
                      // then the volume once more.
                      r.inputMute[3] = 0;
                      r.inputVolume[3] = -15360;
                  },
                  concat({"fu1 ch3 vol -15360", "fu1 ch3 mute 0", "fu1 ch3 vol -15360"}, kModeNormal)},
        ApplyCase{"MuteWithoutVolume", [](SettingsRecord&) {}, [](SettingsRecord& r) { r.outputMute[0] = 7; },
                  concat({"fu0 ch0 mute 7"}, kModeNormal)},
        ApplyCase{"OutputsBeforeInputsChannelsInOrder", [](SettingsRecord&) {},
                  [](SettingsRecord& r) {
                      // Set out of order on purpose: requests still go outputs first in ascending
                      // channel order, then inputs.
                      r.inputVolume[0] = -1;
                      r.outputVolume[3] = -3;
                      r.outputVolume[2] = -2;
                  },
                  concat({"fu0 ch2 vol -2", "fu0 ch3 vol -3", "fu1 ch0 vol -1"}, kModeNormal)},
        ApplyCase{"ChannelsFiveAndSixAreOnlyStored", [](SettingsRecord&) {},
                  [](SettingsRecord& r) {
                      // Index 4 and 5 changes are stored but send no feature unit request.
                      r.outputVolume[4] = -512;
                      r.outputMute[5] = 1;
                      r.inputVolume[5] = -512;
                  },
                  kModeNormal},
        ApplyCase{"LoopbackMode",
                  [](SettingsRecord&) {},
                  [](SettingsRecord& r) { r.loopbackMode = 1; },
                  {"mode 5A", "mode A5", "mode 03"}},
        ApplyCase{"ModeOnceStopsAndSendsModeOne",
                  [](SettingsRecord&) {},
                  [](SettingsRecord& r) {
                      // modeOnce takes precedence over loopbackMode: a stop comes first and the
                      // third mode byte is 01.
                      r.modeOnce = 1;
                      r.loopbackMode = 1;
                  },
                  {"stop", "mode 5A", "mode A5", "mode 01"}},
        ApplyCase{"FailedUnlockEndsTheModeSequence",
                  [](SettingsRecord&) {},
                  [](SettingsRecord&) {},
                  {"mode 5A", "mode A5"},
                  [](MixerTables&) {},
                  1},
        ApplyCase{"BufferCountRestartsWithTheNewCount", [](SettingsRecord&) {},
                  [](SettingsRecord& r) { r.bufferCount = 6; }, concat({"count 6"}, kModeNormal)},
        ApplyCase{"BufferCountOutOfRangeBecomesTwo", [](SettingsRecord&) {},
                  [](SettingsRecord& r) { r.bufferCount = 10; }, concat({"count 2"}, kModeNormal)},
        ApplyCase{"RateChange", [](SettingsRecord&) {}, [](SettingsRecord& r) { r.sampleRate = 96000; },
                  concat({"rate 96000"}, kModeNormal)},
        ApplyCase{"RateOutsideTheTableBecomes48000", [](SettingsRecord& r) { r.sampleRate = 44100; },
                  [](SettingsRecord& r) { r.sampleRate = 22050; }, concat({"rate 48000"}, kModeNormal)},
        ApplyCase{"FirstApplyOverZeroLiveCopy", [](SettingsRecord& r) { std::memset(&r, 0, sizeof r); },
                  [](SettingsRecord& r) {
                      // Against the zeroed live copy only output channel 0 differs, with both mute
                      // and volume changed: mute 1 is sent twice and no volume follows. Count 4
                      // and rate 48000 are sent as changes too.
                      settingsDefaults(&r);
                      r.outputMute[0] = 1;
                      r.outputVolume[0] = -256;
                  },
                  concat({"fu0 ch0 mute 1", "fu0 ch0 mute 1", "count 4", "rate 48000"}, kModeNormal)},
        ApplyCase{"LinkChangeResetsTheTargetUnderBothLocks", [](SettingsRecord&) {},
                  [](SettingsRecord& r) { r.routing[2][0].linked = 1; },
                  concat({"lock capture", "lock playback", "unlock playback", "unlock capture"}, kModeNormal)},
        ApplyCase{"VirtualPairFlushesWhenOutputsOneTwoAreIdle", [](SettingsRecord&) {},
                  [](SettingsRecord& r) { r.mixVirtual34 = 1; },
                  concat({"lock playback", "flush playback blocks", "unlock playback"}, kModeNormal),
                  [](MixerTables& t) { t.channelMask[CLIENT_SLOT_3][MIX_OUTPUT] = 0x3; }},
        ApplyCase{"VirtualPairKeepsBlocksWhileAClientPlaysOutputTwo", [](SettingsRecord&) {},
                  [](SettingsRecord& r) { r.mixVirtual12 = 1; }, kModeNormal,
                  [](MixerTables& t) { t.channelMask[CLIENT_SLOT_ASIO][MIX_OUTPUT] = 0x2; }}),
    [](const auto& info) { return std::string(info.param.name); });

// The repairs match validation except the buffer count: 22050 becomes 48000, count 1 becomes 2,
// channelMap 12 becomes its index 1, and the slot-4 route is deactivated with slot 0. Frames,
// index-4 volume and reserved words are stored as sent.
TEST(SettingsApply, StoresTheRequestedRecordWithRepairs)
{
    SettingsRecord live = defaults();
    SettingsRecord next = live;
    next.sampleRate = 22050;
    next.bufferCount = 1;
    next.bufferFrames = 5000;  // stored as sent; takes effect only at the next start
    next.channelMap[1] = 12;
    next.routing[1][1] = RoutingEntry{1, 0, 4, 0, 2, 0, 0};
    next.outputVolume[4] = -512;
    next.reserved094[1] = 0xABCD;
    auto tables = std::make_unique<MixerTables>();
    StatusBlock sb{};
    RecordingEngine engine;
    applySettings(&live, &sb, tables.get(), &engine, &next);
    EXPECT_EQ(live.sampleRate, 48000u);
    EXPECT_EQ(live.bufferCount, 2u);
    EXPECT_EQ(live.bufferFrames, 5000u);
    EXPECT_EQ(live.channelMap[1], 1);
    EXPECT_EQ(live.routing[1][1].active, 0);
    EXPECT_EQ(live.routing[1][1].targetSlot, 0u);
    EXPECT_EQ(live.outputVolume[4], -512);
    EXPECT_EQ(live.reserved094[1], 0xABCDu);
    EXPECT_EQ(sb.routeLive, 0u);
}

// Without a status block the live count stays at 4 and no count request is sent.
TEST(SettingsApply, WithoutStatusBlockTheBufferCountIsKept)
{
    SettingsRecord live = defaults();
    SettingsRecord next = live;
    next.bufferCount = 8;
    auto tables = std::make_unique<MixerTables>();
    RecordingEngine engine;
    applySettings(&live, nullptr, tables.get(), &engine, &next);
    EXPECT_EQ(live.bufferCount, 4u);
    EXPECT_EQ(engine.ops, concat(kModeNormal, kPublish));
}

TEST(SettingsApply, UnlinkingZeroFillsTheInputRingsFreeRoomAndRestartsTheRoutedQueue)
{
    SettingsRecord live = defaults();
    live.routing[0][1].linked = 1;
    live.routing[2][3].linked = 1;
    SettingsRecord next = live;
    next.routing[0][1].linked = 0;  // back to the device input: free room zero-filled
    next.routing[2][3].linked = 2;  // still linked (a count): queue restarts, ring kept

    auto tables = std::make_unique<MixerTables>();
    std::vector<int32_t> wdata(16 * 2, 55);
    SharedRing wave;
    // 16 frames of 2 four-byte samples. The final 0 leaves the 55 fill in place, and advancing the
    // write by 5 leaves 5 frames unread.
    ringInit(&wave, 8, 16, wdata.data(), 2, 4, 0);
    ringAdvanceWrite(&wave, 5);
    // The first ring goes in as slot 0's input channel 1, and the offset ring through its view as
    // input channel 3.
    registerFifoRing(tables.get(), 0, MIX_INPUT, 1, &wave);
    std::vector<uint8_t> amem(RING_OFFSET_HEADER_BYTES + 16 * 4);
    auto* ah = reinterpret_cast<SharedRingOffset*>(amem.data());
    ringInitOffset(RING_OFFSET_HEADER_BYTES, ah, 4, 16);
    ringAdvanceWrite(ah, 3);
    RingView view = ringMakeView(ah, 16, 4, RING_OFFSET_HEADER_BYTES);
    attachAsioRing(tables.get(), MIX_INPUT, 3, &view);
    // Nonzero routed queue counters make their reset to zero visible.
    tables->routedWrite[0][MIX_INPUT][1] = 4;
    tables->routedRead[0][MIX_INPUT][1] = 2;
    tables->routedWrite[2][MIX_INPUT][3] = 7;
    tables->routedRead[2][MIX_INPUT][3] = 6;

    StatusBlock sb{};
    RecordingEngine engine;
    applySettings(&live, &sb, tables.get(), &engine, &next);

    // The WaveRT stream owns the read index and may be moving it: the
    // driver leaves both indices and the five frames the stream has yet to
    // read where they were and zero-fills the rest of the ring.
    EXPECT_EQ(wave.writeIndex, 5u);
    // The read index is untouched because the stream owns it.
    EXPECT_EQ(wave.readIndex, 0u);
    std::vector<int32_t> kept(32, 0);
    // 5 unread frames times 2 channels keeps the first 10 samples; all the rest become zero.
    std::fill(kept.begin(), kept.begin() + 10, 55);
    EXPECT_EQ(wdata, kept);
    // The offset ring's write index is not moved.
    EXPECT_EQ(ah->writeIndex, 3u);
    EXPECT_EQ(tables->routedWrite[0][MIX_INPUT][1], 0u);
    EXPECT_EQ(tables->routedRead[0][MIX_INPUT][1], 0u);
    EXPECT_EQ(tables->routedWrite[2][MIX_INPUT][3], 0u);
    EXPECT_EQ(tables->routedRead[2][MIX_INPUT][3], 0u);
    // routeLive stays 1 because [2][3] is still linked.
    EXPECT_EQ(sb.routeLive, 1u);
}

}  // namespace
