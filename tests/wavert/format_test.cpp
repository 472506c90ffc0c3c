// Data formats offered to the wave filters' streaming pins from user mode:
// the pin's create request (the format and any attribute list exactly as
// sent) and the driver's own data intersection. Each row is tried on a
// render filter and a capture filter; nothing may crash, a refused format
// leaves no stream behind and an accepted one opens a stream that closes.
#include "WaveFilterRig.h"

namespace kolvivu::wavert::test {
namespace {

using Format = KSDATAFORMAT_WAVEFORMATEXTENSIBLE;

// Bytes sent for a format: FormatSize bytes of it (zero-padded past 104).
std::vector<uint8_t> sent(const Format& f, ULONG bytes = 0)
{
    // When bytes is 0 the format's own FormatSize decides how much is sent, so a row that only
    // edits FormatSize changes the request length too; for example FormatSize 120 sends the whole
    // structure plus zero bytes up to 120, and FormatSize 64 sends only the leading KSDATAFORMAT
    // header.
    if (bytes == 0) bytes = f.DataFormat.FormatSize;
    std::vector<uint8_t> out(bytes, 0);
    // Copying at most sizeof f bytes keeps a claimed size larger than the structure from reading
    // past it; the vector's zero fill supplies the rest.
    std::memcpy(out.data(), &f, std::min<size_t>(bytes, sizeof f));
    return out;
}

// Turns the device format into a plain WAVEFORMATEX PCM format; 82 is the 64-byte KSDATAFORMAT
// plus the 18-byte WAVEFORMATEX with cbSize 0.
void plainPcm(Format& f, USHORT bits)
{
    WAVEFORMATEX& w = f.WaveFormatExt.Format;
    w.wFormatTag = WAVE_FORMAT_PCM;
    w.wBitsPerSample = bits;
    // Block align follows the current channel count, so stereo gives 4 bytes at 16 bits, 6 at 24
    // and 2 at 8; the byte rate is then derived from it.
    w.nBlockAlign = USHORT(w.nChannels * bits / 8);
    w.nAvgBytesPerSec = w.nSamplesPerSec * w.nBlockAlign;
    w.cbSize = 0;
    f.DataFormat.FormatSize = 82;
}

// Changes only the container size and the fields derived from it, keeping the tag, valid bits and
// subformat; stereo at 40 bits gives a block align of 10.
void container(Format& f, USHORT bits)
{
    WAVEFORMATEX& w = f.WaveFormatExt.Format;
    w.wBitsPerSample = bits;
    w.nBlockAlign = USHORT(w.nChannels * bits / 8);
    w.nAvgBytesPerSec = w.nSamplesPerSec * w.nBlockAlign;
}

// Recomputes block align and byte rate from the current bits per sample, so a mono 16-bit format
// has a block align of 2.
void channels(Format& f, USHORT n)
{
    WAVEFORMATEX& w = f.WaveFormatExt.Format;
    w.nChannels = n;
    w.nBlockAlign = USHORT(n * w.wBitsPerSample / 8);
    w.nAvgBytesPerSec = w.nSamplesPerSec * w.nBlockAlign;
}

struct FormatRow {
    const char* name;
    bool sixteenBit;  // starts from the 16-bit device format, else the 24-in-32 one
    void (*change)(Format& f);
    ULONG bytes;  // bytes sent; 0: the format's FormatSize
    // Expected status on the filter whose streaming pin is pin 0; capture is the expected status
    // on the other filter.
    NTSTATUS render;
    NTSTATUS capture;
};

// Short names keep each table row to its status pair; NO is the status a refused format gets.
constexpr NTSTATUS OK = STATUS_SUCCESS;
constexpr NTSTATUS NO = STATUS_NO_MATCH;

// Each change lambda captures nothing, so it converts to the row's function pointer, and it is
// applied to a fresh device format of the row's container size.
const FormatRow kFormatRows[] = {
    {"Extensible16", true, [](Format&) {}, 0, OK, OK},
    {"Extensible24In32", false, [](Format&) {}, 0, OK, OK},
    {"LongerThanItsFields", false, [](Format& f) { f.DataFormat.FormatSize = 120; }, 0, OK, OK},
    // Plain PCM: the tag stands for the subformat; the container must be one the copies handle.
    {"Pcm16", true, [](Format& f) { plainPcm(f, 16); }, 0, OK, OK},
    {"Pcm32", false, [](Format& f) { plainPcm(f, 32); }, 0, OK, OK},
    {"Pcm24", true, [](Format& f) { plainPcm(f, 24); }, 0, NO, NO},
    {"Pcm8", true, [](Format& f) { plainPcm(f, 8); }, 0, NO, NO},
    {"Pcm16WithExtra22", true,
     [](Format& f) {
         // FormatSize 104 is 82 plus the 22 extra bytes, so the plain PCM tag with
         // extensible-sized extra data agrees with the bytes sent.
         plainPcm(f, 16);
         f.DataFormat.FormatSize = 104;
         f.WaveFormatExt.Format.cbSize = 22;
     },
     0, OK, OK},
    {"TagFloat", false,
     [](Format& f) {
         plainPcm(f, 32);
         f.WaveFormatExt.Format.wFormatTag = 3;
     },
     0, NO, NO},
    {"TagOther", true, [](Format& f) { f.WaveFormatExt.Format.wFormatTag = 0x1234; }, 0, NO, NO},
    {"Extensible40", false, [](Format& f) { container(f, 40); }, 0, NO, NO},
    {"Extensible64", false, [](Format& f) { container(f, 64); }, 0, NO, NO},
    {"Extensible32Valid32", false, [](Format& f) { f.WaveFormatExt.Samples.wValidBitsPerSample = 32; }, 0, NO, NO},
    {"Extensible16Valid12", true, [](Format& f) { f.WaveFormatExt.Samples.wValidBitsPerSample = 12; }, 0, NO, NO},
    {"SubformatFloat", false, [](Format& f) { f.WaveFormatExt.SubFormat.Data1 = 3; }, 0, NO, NO},
    {"Mono", true, [](Format& f) { channels(f, 1); }, 0, NO, NO},
    {"FourChannels", true, [](Format& f) { channels(f, 4); }, 0, NO, NO},
    // Block align and byte rate: 0 is refused everywhere; other mismatches only where the filter checks.
    {"BlockAlignZero", true, [](Format& f) { f.WaveFormatExt.Format.nBlockAlign = 0; }, 0, NO, NO},
    {"AverageZero", true, [](Format& f) { f.WaveFormatExt.Format.nAvgBytesPerSec = 0; }, 0, NO, NO},
    {"PcmBlockAlignZero", true,
     [](Format& f) {
         // Same zero block align as BlockAlignZero, but under the plain PCM tag, where it is
         // refused too.
         plainPcm(f, 16);
         f.WaveFormatExt.Format.nBlockAlign = 0;
     },
     0, NO, NO},
    {"BlockAlign8For16Bit", true, [](Format& f) { f.WaveFormatExt.Format.nBlockAlign = 8; }, 0, OK, NO},
    {"AverageInconsistent", true, [](Format& f) { f.WaveFormatExt.Format.nAvgBytesPerSec *= 3; }, 0, OK, OK},
    {"ChannelMask33", true, [](Format& f) { f.WaveFormatExt.dwChannelMask = 0x33; }, 0, OK, NO},
    // The format's own sizes against the bytes it has.
    {"Extra0", true, [](Format& f) { f.WaveFormatExt.Format.cbSize = 0; }, 0, NO, NO},
    {"Extra21", true, [](Format& f) { f.WaveFormatExt.Format.cbSize = 21; }, 0, NO, NO},
    {"Extra65535", false, [](Format& f) { f.WaveFormatExt.Format.cbSize = 65535; }, 0, NO, NO},
    {"PcmExtra22In82Bytes", true,
     [](Format& f) {
         // FormatSize stays 82, so the 22 extra bytes that cbSize claims are not in the request.
         plainPcm(f, 16);
         f.WaveFormatExt.Format.cbSize = 22;
     },
     0, NO, NO},
    {"FormatSize81", true,
     [](Format& f) {
         // One byte short of KSDATAFORMAT plus a full WAVEFORMATEX.
         plainPcm(f, 16);
         f.DataFormat.FormatSize = 81;
     },
     0, NO, NO},
    {"FormatSize64", true, [](Format& f) { f.DataFormat.FormatSize = 64; }, 0, NO, NO},
    {"ExtensibleIn100Bytes", false, [](Format& f) { f.DataFormat.FormatSize = 100; }, 0, NO, NO},
    {"ExtensibleIn82Bytes", false,
     [](Format& f) {
         // An extensible format in 82 bytes with cbSize 0 has no room for the extensible fields.
         f.DataFormat.FormatSize = 82;
         f.WaveFormatExt.Format.cbSize = 0;
     },
     0, NO, NO},
};

TEST_F(WaveFilterTest, FormatsOnTheStreamingPinsAsATable)
{
    const ULONG rate = deviceRate();
    ASSERT_NE(rate, 0u);
    for (const FormatRow& row : kFormatRows) {
        for (const char* name : {"WaveSpeaker1", "WaveMic1"}) {
            SCOPED_TRACE(std::string(row.name) + " on " + name);
            // A fresh format for every row and filter keeps one row's change from carrying into
            // the next.
            Format f = deviceFormat(rate, row.sixteenBit);
            row.change(f);
            HANDLE pin = nullptr;
            // The expected status is picked by the filter's streaming pin number: pin 0 takes the
            // render column.
            const NTSTATUS expected = streamingPin(name) == 0 ? row.render : row.capture;
            EXPECT_EQ(createPin(name, streamingPin(name), sent(f, row.bytes), &pin), expected);
            // Closing any created pin leaves no stream open on the filter before the next row.
            if (pin != nullptr) closePin(pin);
        }
    }
    // Every refused stream was given back: the filters still open a stream each.
    for (const char* name : {"WaveSpeaker1", "WaveMic1"}) {
        // This uses the 24-in-32 device format; success on both filters shows the refused creates
        // did not keep a stream.
        EXPECT_EQ(createPin(name, streamingPin(name), sent(deviceFormat(rate, false))), STATUS_SUCCESS) << name;
    }
}

TEST_F(WaveFilterTest, OnlyTheDeviceRateOpensAStream)
{
    const ULONG rate = deviceRate();
    // Both ends of the ULONG range are included; only a value equal to deviceRate() may succeed,
    // in either container.
    for (ULONG r : {0u, 8000u, 44100u, 48000u, 88200u, 96000u, 176400u, 192000u, 384000u, 0xFFFFFFFFu}) {
        for (bool sixteen : {true, false}) {
            SCOPED_TRACE(std::to_string(r) + (sixteen ? " 16-bit" : " 24-in-32"));
            HANDLE pin = nullptr;
            EXPECT_EQ(createPin("WaveSpeaker2", 0, sent(deviceFormat(r, sixteen)), &pin),
                      r == rate ? STATUS_SUCCESS : STATUS_NO_MATCH);
            if (pin != nullptr) closePin(pin);
        }
    }
}

// list builds the bytes appended after the format; expected is the create status for both filters.
struct ListRow {
    const char* name;
    std::vector<uint8_t> (*list)();
    NTSTATUS expected;
};

// Size and count are written as given, not derived from items, so rows can make them disagree with
// the bytes that follow; for example HugeCount claims 0xFFFFFFFF items in 48 bytes.
std::vector<uint8_t> withHeader(ULONG size, ULONG count, const std::vector<uint8_t>& items)
{
    KSMULTIPLE_ITEM header{size, count};
    std::vector<uint8_t> list = bytesOf(&header, sizeof header);
    append(list, items);
    return list;
}

// A full mode attribute is 40 bytes, a 24-byte KSATTRIBUTE header of size, flags and id followed
// by the 16-byte mode GUID; the header's size field is taken from the caller.
std::vector<uint8_t> attribute(ULONG size, const GUID& id, const GUID& mode)
{
    KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE a{};
    a.AttributeHeader = {size, 0, id};
    a.SignalProcessingMode = mode;
    return bytesOf(&a, sizeof a);
}

// Any attribute id other than the mode attribute exercises the unsupported-attribute path.
constexpr GUID kForeign = {0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

const ListRow kListRows[] = {
    {"Raw", [] { return modeList({AUDIO_SIGNALPROCESSINGMODE_RAW}); }, STATUS_SUCCESS},
    {"DefaultThenRaw",
     [] {
         return modeList({AUDIO_SIGNALPROCESSINGMODE_DEFAULT, AUDIO_SIGNALPROCESSINGMODE_RAW});
     },
     STATUS_SUCCESS},
    {"Empty", [] { return withHeader(8, 0, {}); }, STATUS_SUCCESS},
    {"ForeignAttribute", [] { return withHeader(48, 1, attribute(40, kForeign, AUDIO_SIGNALPROCESSINGMODE_RAW)); },
     STATUS_NOT_SUPPORTED},
    {"ModeAttributeOfSize32",
     [] {
         // The list is 8 header bytes plus one 40-byte attribute, but the attribute claims only
         // 32, less than its header and mode need.
         return withHeader(48, 1,
                           attribute(32, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, AUDIO_SIGNALPROCESSINGMODE_RAW));
     },
     STATUS_INVALID_PARAMETER},
    {"ListOf32Bytes",  // the attribute's header only: no room for its mode
     [] {
         auto a = attribute(40, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, AUDIO_SIGNALPROCESSINGMODE_RAW);
         a.resize(24);
         // 8 bytes of list header plus the 24-byte attribute header make the 32 the list claims.
         return withHeader(32, 1, a);
     },
     STATUS_INVALID_PARAMETER},
    {"HugeCount",
     [] {
         return withHeader(48, 0xFFFFFFFF,
                           attribute(40, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, AUDIO_SIGNALPROCESSINGMODE_RAW));
     },
     STATUS_INVALID_PARAMETER},
    {"CountBeyondItsSize",
     [] {
         // Two items are claimed, but 48 bytes hold the 8-byte header and only one 40-byte
         // attribute.
         return withHeader(48, 2,
                           attribute(40, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, AUDIO_SIGNALPROCESSINGMODE_RAW));
     },
     STATUS_INVALID_PARAMETER},
    // Kernel streaming refuses these before the driver sees them.
    {"Truncated",
     [] {
         auto a = attribute(40, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, AUDIO_SIGNALPROCESSINGMODE_RAW);
         a.resize(20);
         // The header claims 48 bytes while only 28 are sent.
         return withHeader(48, 1, a);
     },
     STATUS_INVALID_BUFFER_SIZE},
    {"SizeBelowItsHeader", [] { return withHeader(4, 0, {}); }, STATUS_INVALID_BUFFER_SIZE},
    {"FlagWithoutList", [] { return std::vector<uint8_t>(); }, STATUS_INVALID_BUFFER_SIZE},
};

// Every row goes to one render and one capture filter with the attribute flag set on the 24-in-32
// device format.
TEST_F(WaveFilterTest, AttributeListsAfterTheFormatAsATable)
{
    const ULONG rate = deviceRate();
    for (const ListRow& row : kListRows) {
        for (const char* name : {"WaveSpeaker3", "WaveMic3"}) {
            SCOPED_TRACE(std::string(row.name) + " on " + name);
            Format f = deviceFormat(rate, false);
            // The flag tells the receiver that an attribute list follows the format bytes.
            f.DataFormat.Flags = KSDATAFORMAT_ATTRIBUTES;
            std::vector<uint8_t> bytes = sent(f);
            std::vector<uint8_t> list = row.list();
            append(bytes, list);
            HANDLE pin = nullptr;
            EXPECT_EQ(createPin(name, streamingPin(name), bytes, &pin), row.expected);
            if (pin != nullptr) closePin(pin);
        }
    }
    // A plain 82-byte format: the list starts at the padded size, 88.
    Format f = deviceFormat(rate, true);
    plainPcm(f, 16);
    f.DataFormat.Flags = KSDATAFORMAT_ATTRIBUTES;
    // 82 rounded up to the next multiple of 8 is 88, so sent() zero-pads six bytes between the
    // format and the list.
    std::vector<uint8_t> bytes = sent(f, 88);
    std::vector<uint8_t> list = modeList({AUDIO_SIGNALPROCESSINGMODE_RAW});
    append(bytes, list);
    EXPECT_EQ(createPin("WaveSpeaker1", 0, bytes), STATUS_SUCCESS);
}

TEST_F(WaveFilterTest, IntersectionOffersTheDevicesFormatAndItOpensAsGiven)
{
    // Two render and two capture filters, including ones that take attribute lists.
    for (const char* name : {"WaveSpeaker1", "WaveSpeaker3", "WaveMic1", "WaveMic2"}) {
        SCOPED_TRACE(name);
        const ULONG pin = streamingPin(name);
        Format f = intersection(name, pin);
        const ULONG rate = f.WaveFormatExt.Format.nSamplesPerSec;
        EXPECT_NE(rate, 0u);
        EXPECT_EQ(f.DataFormat.FormatSize, 104u);
        EXPECT_EQ(f.DataFormat.Flags, 0u);  // no attribute list follows
        EXPECT_EQ(f.DataFormat.SampleSize, 8u);
        EXPECT_TRUE(f.DataFormat.MajorFormat == KSDATAFORMAT_TYPE_AUDIO);
        EXPECT_TRUE(f.DataFormat.Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
        const WAVEFORMATEX& w = f.WaveFormatExt.Format;
        EXPECT_EQ(w.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
        EXPECT_EQ(w.nChannels, 2);
        // Stereo 32-bit containers: 2 channels times 4 bytes, so 8 bytes per frame and rate * 8
        // per second.
        EXPECT_EQ(w.nAvgBytesPerSec, rate * 8);
        EXPECT_EQ(w.nBlockAlign, 8);
        EXPECT_EQ(w.wBitsPerSample, 32);
        EXPECT_EQ(w.cbSize, 22);
        EXPECT_EQ(f.WaveFormatExt.Samples.wValidBitsPerSample, 24);
        EXPECT_EQ(f.WaveFormatExt.dwChannelMask, (ULONG)KSAUDIO_SPEAKER_STEREO);
        EXPECT_TRUE(f.WaveFormatExt.SubFormat == KSDATAFORMAT_SUBTYPE_PCM);
        // The answer opens the pin exactly as given.
        HANDLE created = nullptr;
        // The result is sent unchanged, with its FormatSize of 104.
        EXPECT_EQ(createPin(name, pin, sent(f), &created), STATUS_SUCCESS);
        if (created != nullptr) closePin(created);
    }
}

// The client range asks for 16 bits at 44100 Hz, but only the answer's size and the status are
// checked against the buffer length.
TEST_F(WaveFilterTest, IntersectionOutputSizes)
{
    KSDATARANGE_AUDIO client{};
    client.DataRange.FormatSize = sizeof client;
    client.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    client.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    client.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    client.MaximumChannels = 8;
    client.MaximumBitsPerSample = 16;
    client.MinimumSampleFrequency = client.MaximumSampleFrequency = 44100;
    // The list's size covers its header and the single range.
    KSMULTIPLE_ITEM list{(ULONG)(sizeof list + sizeof client), 1};
    std::vector<uint8_t> more = bytesOf(&list, sizeof list);
    std::vector<uint8_t> range = bytesOf(&client, sizeof client);
    append(more, range);
    std::vector<uint8_t> out(200);
    for (ULONG size : {0u, 64u, 103u, 104u, 200u}) {
        SCOPED_TRACE(size);
        DWORD returned = 0;
        DWORD error = property(filter("WaveSpeaker2"), KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION,
                               KSPROPERTY_TYPE_GET, pinInstance(0, more), size ? out.data() : nullptr, size, &returned);
        if (size == 0) {
            EXPECT_EQ(error, (DWORD)ERROR_MORE_DATA);
            EXPECT_EQ(returned, 104u);
        } else if (size < 104) {
            EXPECT_EQ(error, errorOf(STATUS_BUFFER_TOO_SMALL));
        } else {
            EXPECT_EQ(error, 0u);
            EXPECT_EQ(returned, 104u);
        }
    }
}

}  // namespace
}  // namespace kolvivu::wavert::test

namespace kolvivu::wavert::test {
namespace {

// Sums allocation counts over every tag; differences between two calls count the allocations made
// in between.
uint64_t allocationsSoFar()
{
    uint64_t total = 0;
    for (const sim::PoolTagStats& s : sim::poolTagStats()) total += s.allocations;
    return total;
}

// Pool exhaustion while a pin's stream is created, at the driver's tags and
// at every allocation the create makes: a clean refusal, nothing left
// behind, and the filter still opens its one stream afterwards.
TEST_F(WaveFilterTest, StreamCreationUnderPoolFailures)
{
    const ULONG rate = deviceRate();
    const std::vector<uint8_t> format = bytesOfFormat(deviceFormat(rate, false));
    // Touching all four filters first lets their own allocations land before the baseline, so
    // later comparisons with before see only what pin creates leave.
    for (const char* name : {"WaveSpeaker1", "WaveMic1", "WaveSpeaker2", "WaveMic2"}) filter(name);
    const uint64_t before = wavertPoolOutstanding();

    for (const char* name : {"WaveSpeaker1", "WaveMic1"}) {
        for (const char* tag : {"MNWR", "MWRS"}) {
            SCOPED_TRACE(std::string(name) + " tag " + tag);
            // poolTag takes a NUL-terminated four-character string.
            const char text[5] = {tag[0], tag[1], tag[2], tag[3], 0};
            // Every allocation with this tag fails until the failures are cleared.
            sim::poolFailTag(sim::poolTag(text), true);
            HANDLE pin = nullptr;
            EXPECT_EQ(createPin(name, streamingPin(name), format, &pin), STATUS_INSUFFICIENT_RESOURCES);
            // Cleared before the checks so the close path and later rows allocate normally.
            sim::poolClearFailures();
            EXPECT_EQ(pin, nullptr);
            EXPECT_EQ(wavertPoolOutstanding(), before);
        }
    }

    // The allocations one create and close make, then each of them failed in turn.
    const uint64_t start = allocationsSoFar();
    HANDLE pin = nullptr;
    ASSERT_EQ(createPin("WaveSpeaker2", 0, format, &pin), STATUS_SUCCESS);
    closePin(pin);
    const uint64_t allocations = allocationsSoFar() - start;
    ASSERT_GT(allocations, 0u);
    for (const char* name : {"WaveSpeaker2", "WaveMic2"}) {
        // Going one past the measured count also tries a failure point the create never reaches,
        // where it should succeed.
        for (uint64_t n = 1; n <= allocations + 1; ++n) {
            SCOPED_TRACE(std::string(name) + " allocation " + std::to_string(n));
            sim::poolFailNthAllocation(n);
            NTSTATUS status = createPin(name, streamingPin(name), format, &pin);
            sim::poolClearFailures();
            // A failed allocation need not fail the create; either way the handle and the
            // outstanding pool bytes are checked.
            if (NT_SUCCESS(status)) {
                closePin(pin);
            } else {
                EXPECT_EQ(pin, nullptr);
            }
            EXPECT_EQ(wavertPoolOutstanding(), before);
        }
        // After every failure point the filter still opens its stream.
        EXPECT_EQ(createPin(name, streamingPin(name), format, &pin), STATUS_SUCCESS);
        if (pin != nullptr) closePin(pin);
    }
}

}  // namespace
}  // namespace kolvivu::wavert::test
