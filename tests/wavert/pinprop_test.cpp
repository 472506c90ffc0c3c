// The wave filters' pin properties, signal-processing modes and pin-caps
// events from user mode, and the stream properties that reach the stream's
// format and content rights, as tables: short instances, pins beyond the
// filter, value sizes around each answer's size, every verb.
#include "WaveFilterRig.h"

#include <sim/portcls.h>

namespace kolvivu::wavert::test {
namespace {

// These are markers, not pin ids: the test loop turns STREAMING into the filter's streaming pin
// and BRIDGE into the other of pins 0 and 1. Any other value, such as 7, is sent as it stands.
constexpr ULONG STREAMING = 100;  // the filter's streaming pin
constexpr ULONG BRIDGE = 101;     // the filter's bridge pin

// Selects which bytes fill the value buffer; the switch in the test builds each one from the
// device format, and None sends zeros.
enum class Value { None, DeviceFormat, OtherRate, EightBit, Pcm24, ClaimsMore };

struct PropRow {
    const char* name;
    ULONG item;  // KSPROPSETID_Pin item
    ULONG verb;
    // The pin instance is cut to this many bytes, so 0 and 4 send an incomplete KSP_PIN part.
    ULONG instanceBytes;  // bytes of the KSP_PIN part sent (8 in full)
    ULONG pin;
    ULONG valueSize;
    Value value;
    NTSTATUS expected;
    ULONG returned;  // bytes returned on success or overflow; ~0u: not checked
};

constexpr ULONG GET = KSPROPERTY_TYPE_GET;
constexpr ULONG SET = KSPROPERTY_TYPE_SET;
constexpr ULONG BASIC = KSPROPERTY_TYPE_BASICSUPPORT;
constexpr ULONG P14 = KSPROPERTY_PIN_PROPOSEDATAFORMAT;
constexpr ULONG P15 = KSPROPERTY_PIN_PROPOSEDATAFORMAT2;
// Marks a returned count that the row does not check.
constexpr ULONG ANY = ~0u;

// The rows follow one pattern. A set on the streaming pin needs the full 104-byte value: a
// zero-size value reports overflow with the 104 bytes needed, and smaller sizes fail as too small.
// Basic support answers with 4 bytes of access flags, or from 40 bytes up with a 40-byte
// description, so a 104-byte buffer still returns 40.
const PropRow kPropRows[] = {
    {"ProposeSupported", P14, SET, 8, STREAMING, 104, Value::DeviceFormat, STATUS_SUCCESS, ANY},
    {"ProposeOtherRate", P14, SET, 8, STREAMING, 104, Value::OtherRate, STATUS_NO_MATCH, ANY},
    {"ProposeEightBit", P14, SET, 8, STREAMING, 104, Value::EightBit, STATUS_NO_MATCH, ANY},
    {"ProposePcm24", P14, SET, 8, STREAMING, 104, Value::Pcm24, STATUS_NO_MATCH, ANY},
    {"ProposeSizesBeyondTheValue", P14, SET, 8, STREAMING, 104, Value::ClaimsMore, STATUS_NO_MATCH, ANY},
    {"ProposeGet", P14, GET, 8, STREAMING, 104, Value::DeviceFormat, STATUS_INVALID_DEVICE_REQUEST, ANY},
    {"ProposeOnTheBridge", P14, SET, 8, BRIDGE, 104, Value::DeviceFormat, STATUS_NOT_SUPPORTED, ANY},
    {"ProposeOnPin7", P14, SET, 8, 7, 104, Value::DeviceFormat, STATUS_INVALID_PARAMETER, ANY},
    {"ProposeNoInstance", P14, SET, 0, STREAMING, 104, Value::DeviceFormat, STATUS_INVALID_PARAMETER, ANY},
    {"ProposeShortInstance", P14, SET, 4, STREAMING, 104, Value::DeviceFormat, STATUS_INVALID_PARAMETER, ANY},
    {"ProposeValue0", P14, SET, 8, STREAMING, 0, Value::None, STATUS_BUFFER_OVERFLOW, 104},
    {"ProposeValue2", P14, SET, 8, STREAMING, 2, Value::None, STATUS_BUFFER_TOO_SMALL, ANY},
    {"ProposeValue4", P14, SET, 8, STREAMING, 4, Value::None, STATUS_BUFFER_TOO_SMALL, ANY},
    {"ProposeValue40", P14, SET, 8, STREAMING, 40, Value::None, STATUS_BUFFER_TOO_SMALL, ANY},
    {"ProposeValue103", P14, SET, 8, STREAMING, 103, Value::DeviceFormat, STATUS_BUFFER_TOO_SMALL, ANY},
    {"ProposeBasic0", P14, BASIC, 8, STREAMING, 0, Value::None, STATUS_BUFFER_TOO_SMALL, ANY},
    {"ProposeBasic2", P14, BASIC, 8, STREAMING, 2, Value::None, STATUS_BUFFER_TOO_SMALL, ANY},
    {"ProposeBasic4", P14, BASIC, 8, STREAMING, 4, Value::None, STATUS_SUCCESS, 4},
    {"ProposeBasic40", P14, BASIC, 8, STREAMING, 40, Value::None, STATUS_SUCCESS, 40},
    {"ProposeBasic104", P14, BASIC, 8, STREAMING, 104, Value::None, STATUS_SUCCESS, 40},
    {"ProposeBasicOnTheBridge", P14, BASIC, 8, BRIDGE, 40, Value::None, STATUS_NOT_SUPPORTED, ANY},
    {"ProposeBasicShortInstance", P14, BASIC, 2, STREAMING, 40, Value::None, STATUS_INVALID_PARAMETER, ANY},
    // No mode of these pins has a default format: every request ends at that.
    {"Propose2Get", P15, GET, 8, STREAMING, 104, Value::None, STATUS_NOT_SUPPORTED, ANY},
    {"Propose2Basic", P15, BASIC, 8, STREAMING, 40, Value::None, STATUS_NOT_SUPPORTED, ANY},
    {"Propose2OnTheBridge", P15, GET, 8, BRIDGE, 104, Value::None, STATUS_NOT_SUPPORTED, ANY},
    {"Propose2OnPin7", P15, GET, 8, 7, 104, Value::None, STATUS_INVALID_PARAMETER, ANY},
    {"Propose2ShortInstance", P15, GET, 4, STREAMING, 104, Value::None, STATUS_INVALID_PARAMETER, ANY},
    {"Propose2Set", P15, SET, 8, STREAMING, 104, Value::None, STATUS_INVALID_DEVICE_REQUEST, ANY},
};

TEST_F(WaveFilterTest, ProposedFormatsAsATable)
{
    // Rows that propose the device format need its rate, which is read before any row runs.
    const ULONG rate = deviceRate();
    ASSERT_NE(rate, 0u);
    for (const PropRow& row : kPropRows) {
        // Each row runs on a render filter and a capture filter; the streaming and bridge markers
        // are resolved separately for each filter.
        for (const char* name : {"WaveSpeaker1", "WaveMic2"}) {
            SCOPED_TRACE(std::string(row.name) + " on " + name);
            ULONG pin = row.pin == STREAMING ? streamingPin(name)
                        : row.pin == BRIDGE  ? 1 - streamingPin(name)
                                             : row.pin;
            std::vector<uint8_t> instance = pinInstance(pin);
            // Truncating the full instance produces the short-instance rows; a length of 8 leaves
            // it whole.
            instance.resize(row.instanceBytes);
            std::vector<uint8_t> value(row.valueSize, 0);
            KSDATAFORMAT_WAVEFORMATEXTENSIBLE f = deviceFormat(rate, false);
            switch (row.value) {
            case Value::None:
            case Value::DeviceFormat: break;
            // Picks whichever of 44100 and 48000 the device is not running at, so the proposed
            // rate always differs.
            case Value::OtherRate: f = deviceFormat(rate == 48000 ? 44100 : 48000, false); break;
            case Value::EightBit: f.WaveFormatExt.Format.wBitsPerSample = 8; break;
            case Value::Pcm24:
                // Plain PCM in 3-byte samples: two channels give 6-byte blocks, for example 288000
                // bytes a second at 48000 Hz. FormatSize 82 is the 64-byte KSDATAFORMAT plus an
                // 18-byte WAVEFORMATEX, while the buffer still carries 104 bytes.
                f.WaveFormatExt.Format = {WAVE_FORMAT_PCM, 2, rate, rate * 6, 6, 24, 0};
                f.DataFormat.FormatSize = 82;
                break;
            case Value::ClaimsMore:  // a 104-byte value whose sizes claim far more
                f.DataFormat.FormatSize = 65535;
                f.WaveFormatExt.Format.cbSize = 65535;
                break;
            }
            // Only the first min(valueSize, 104) bytes of the format are copied, so
            // ProposeValue103 sends the format without its last byte; rows with None keep the
            // zeros.
            if (row.value != Value::None) std::memcpy(value.data(), &f, std::min<size_t>(value.size(), sizeof f));
            DWORD returned = 0;
            DWORD error = property(filter(name), KSPROPSETID_Pin, row.item, row.verb, instance,
                                   value.empty() ? nullptr : value.data(), row.valueSize, &returned);
            EXPECT_EQ(error, errorOf(row.expected));
            if (row.returned != ANY) {
                EXPECT_EQ(returned, row.returned);
            }
            // A successful basic support answer starts with the access flags, which must be set
            // and basic support only; this matches the get rows failing. A 40-byte answer is a
            // whole description with no type set and no members.
            if (row.verb == BASIC && row.expected == STATUS_SUCCESS) {
                ULONG access = 0;
                std::memcpy(&access, value.data(), 4);
                EXPECT_EQ(access, ULONG(SET | BASIC));
                if (returned == 40) {
                    KSPROPERTY_DESCRIPTION d{};
                    std::memcpy(&d, value.data(), sizeof d);
                    EXPECT_EQ(d.DescriptionSize, 40u);
                    EXPECT_TRUE(d.PropTypeSet.Set == GUID_NULL);
                    EXPECT_EQ(d.MembersListCount, 0u);
                }
            }
        }
    }
    // The capture filter's component id goes to the handler, which has none.
    ULONG id[8] = {};
    EXPECT_EQ(property(filter("WaveMic1"), KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, GET, {}, id, sizeof id),
              errorOf(STATUS_INVALID_DEVICE_REQUEST));
}

TEST_F(WaveFilterTest, SignalProcessingModesOfEveryWavePin)
{
    struct Row {
        const char* filter;
        ULONG pin;
        DWORD error;
        ULONG count;
    };
    // Pin 0 streams on the render filter and pin 1 on the capture filter; the other pin of each is
    // not supported, and pin 7 is out of range. The capture pin lists two modes and the render pin
    // one.
    const Row rows[] = {
        {"WaveSpeaker1", 0, 0, 1},
        {"WaveSpeaker1", 1, errorOf(STATUS_NOT_SUPPORTED), 0},
        {"WaveSpeaker3", 7, errorOf(STATUS_INVALID_PARAMETER), 0},
        {"WaveMic1", 1, 0, 2},
        {"WaveMic1", 0, errorOf(STATUS_NOT_SUPPORTED), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.filter) + " pin " + std::to_string(row.pin));
        // Room for the 8-byte list header and two GUIDs, the most any row expects.
        uint8_t out[8 + 2 * sizeof(GUID)] = {};
        DWORD returned = 0;
        DWORD error =
            property(filter(row.filter), KSPROPSETID_AudioSignalProcessing, KSPROPERTY_AUDIOSIGNALPROCESSING_MODES, GET,
                     pinInstance(row.pin), out, sizeof out, &returned);
        EXPECT_EQ(error, row.error);
        // A failed row has no list to read.
        if (error != 0) continue;
        KSMULTIPLE_ITEM header{};
        std::memcpy(&header, out, sizeof header);
        EXPECT_EQ(header.Count, row.count);
        // Every listed mode, on both filters, must be the raw mode.
        for (ULONG i = 0; i < row.count; ++i) {
            GUID mode{};
            std::memcpy(&mode, out + 8 + i * sizeof(GUID), sizeof mode);
            EXPECT_TRUE(mode == AUDIO_SIGNALPROCESSINGMODE_RAW);
        }
    }
}

// The kernel-streaming library's own pin properties on the driver's
// filters, swept over value sizes around each answer's size.
TEST_F(WaveFilterTest, LibraryPinPropertiesOverValueSizes)
{
    struct Item {
        ULONG id;
        ULONG size;  // the answer's size; 0: variable
    };
    // The answer sizes of the fixed items; KSPIN_CINSTANCES is two ULONGs, so 8 bytes. Name and
    // data ranges vary in size, so only their probed size is used.
    const Item items[] = {
        {KSPROPERTY_PIN_CINSTANCES, sizeof(KSPIN_CINSTANCES)},
        {KSPROPERTY_PIN_GLOBALCINSTANCES, sizeof(KSPIN_CINSTANCES)},
        {KSPROPERTY_PIN_DATAFLOW, sizeof(KSPIN_DATAFLOW)},
        {KSPROPERTY_PIN_COMMUNICATION, sizeof(KSPIN_COMMUNICATION)},
        {KSPROPERTY_PIN_CATEGORY, sizeof(GUID)},
        {KSPROPERTY_PIN_NAME, 0},
        {KSPROPERTY_PIN_DATARANGES, 0},
        {KSPROPERTY_PIN_NECESSARYINSTANCES, sizeof(ULONG)},
    };
    for (const char* name : {"WaveSpeaker1", "WaveMic1"}) {
        for (ULONG pin : {0u, 1u}) {
            for (const Item& item : items) {
                SCOPED_TRACE(std::string(name) + " pin " + std::to_string(pin) + " item " + std::to_string(item.id));
                DWORD needed = 0;
                // A zero-size get reports the needed size in needed along with ERROR_MORE_DATA;
                // not-found means the pin lacks the item, and that item is skipped.
                DWORD error =
                    property(filter(name), KSPROPSETID_Pin, item.id, GET, pinInstance(pin), nullptr, 0, &needed);
                if (error == errorOf(STATUS_NOT_FOUND)) continue;  // an item a pin does not have
                // Every item the pin does have must report its size this way before the sweep.
                ASSERT_EQ(error, (DWORD)ERROR_MORE_DATA);
                if (item.size != 0) {
                    EXPECT_EQ(needed, item.size);
                }
                // Sizes around the answer's size. needed - 1 is 0 when the answer is one byte, and
                // that size is skipped. The 0xEE fill keeps unwritten bytes distinct from zeros.
                for (ULONG size : {1u, 2u, 4u, needed - 1, needed, needed + 1, 104u}) {
                    if (size == 0) continue;
                    std::vector<uint8_t> value(size, 0xEE);
                    DWORD returned = 0;
                    error = property(filter(name), KSPROPSETID_Pin, item.id, GET, pinInstance(pin), value.data(), size,
                                     &returned);
                    // A buffer below the needed size fails as too small; at or above it the call
                    // succeeds and returns exactly the needed count, so a 104-byte buffer for an
                    // 8-byte answer returns 8.
                    if (size < needed) {
                        EXPECT_EQ(error, errorOf(STATUS_BUFFER_TOO_SMALL)) << size;
                    } else {
                        EXPECT_EQ(error, 0u) << size;
                        EXPECT_EQ(returned, needed) << size;
                    }
                }
                // A short instance never reaches a pin.
                EXPECT_NE(property(filter(name), KSPROPSETID_Pin, item.id, GET, {1, 0}, nullptr, 0), 0u);
            }
        }
    }
}

// The name a pin reports: its name GUID's text, else its category's (the
// display names are registered by the installation package under these keys).
TEST_F(WaveFilterTest, PinNamesAreTheKeysOfTheirNamesOrCategories)
{
    // Reads the name as UTF-16 into 64 units, then narrows each unit to a char up to the
    // terminator; the expected texts are ASCII, so narrowing loses nothing.
    auto nameOf = [&](const char* f, ULONG pin) {
        char16_t text[64] = {};
        EXPECT_EQ(property(filter(f), KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, GET, pinInstance(pin), text, sizeof text),
                  0u)
            << f << " pin " << pin;
        return std::string(text, text + std::char_traits<char16_t>::length(text));
    };
    EXPECT_EQ(nameOf("WaveMic1", 1), "{185FEDFA-9905-11D1-95A9-00C04FB925D3}");      // recording control
    EXPECT_EQ(nameOf("WaveSpeaker1", 0), "{6994AD04-93EF-11D0-A3CC-00A0C9223196}");  // audio category
    EXPECT_EQ(nameOf("TopologySpeaker1", 1), "{A6100785-DCB0-4A22-9D4F-5B9D34AB304D}");
    EXPECT_EQ(nameOf("TopologySpeaker2", 1), "{EE4C42CD-352B-4BF9-B774-D62C9284B03F}");
    EXPECT_EQ(nameOf("TopologyMic1", 0), "{C3C9B6AF-1153-4803-B809-A45A33D5774B}");
    EXPECT_EQ(nameOf("TopologyMic3", 0), "{13CF1669-CCAD-4CF8-B9C0-0C91BF3F4A59}");
}

// Enables the format-change event on a filter pin; the Win32 error.
DWORD enableFormatChange(HANDLE filter, ULONG pin, ULONG id, ULONG flags, KSEVENTDATA* data, const GUID& set,
                         size_t instanceBytes = sizeof(KSE_PIN))
{
    // The event instance is sent cut to instanceBytes. The KSEVENTDATA is the output buffer, so a
    // null data pointer sends zero bytes, which the NoEventData row expects to fail.
    KSE_PIN e{};
    e.Event.Set = set;
    e.Event.Id = id;
    e.Event.Flags = flags;
    e.PinId = pin;
    DWORD bytes = 0;
    return DeviceIoControl(filter, IOCTL_KS_ENABLE_EVENT, &e, (DWORD)instanceBytes, data,
                           data != nullptr ? sizeof *data : 0, &bytes, nullptr)
               ? 0
               : GetLastError();
}

TEST_F(WaveFilterTest, FormatChangeEventsAsATable)
{
    HANDLE wave = filter("WaveSpeaker1");
    // These are auto-reset events: a zero-time wait that succeeds also clears the signal, and the
    // final timeout check relies on that.
    HANDLE first = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE second = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    KSEVENTDATA a{};
    a.NotificationType = KSEVENTF_EVENT_HANDLE;
    a.EventHandle.Event = first;
    KSEVENTDATA b = a;
    b.EventHandle.Event = second;
    // A set the filter has no handler for.
    constexpr GUID kUnknownSet = {0x0BADF00D, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};

    struct Row {
        const char* name;
        ULONG pin;
        ULONG id;
        ULONG flags;
        const GUID* set;
        KSEVENTDATA* data;
        DWORD error;
    };
    // Order matters here. Enable and Duplicate leave two enabled events on pin 0, one for each
    // handle, and both must stay enabled for the announcement below; the failing rows enable
    // nothing.
    const Row rows[] = {
        {"Enable", 0, KSEVENT_PINCAPS_FORMATCHANGE, KSEVENT_TYPE_ENABLE, &KSEVENTSETID_PinCapsChange, &a, 0},
        {"Duplicate", 0, KSEVENT_PINCAPS_FORMATCHANGE, KSEVENT_TYPE_ENABLE, &KSEVENTSETID_PinCapsChange, &b, 0},
        {"BasicSupport", 0, KSEVENT_PINCAPS_FORMATCHANGE, KSEVENT_TYPE_BASICSUPPORT, &KSEVENTSETID_PinCapsChange,
         nullptr, 0},
        {"Id1", 0, KSEVENT_PINCAPS_JACKINFOCHANGE, KSEVENT_TYPE_ENABLE, &KSEVENTSETID_PinCapsChange, &a,
         errorOf(STATUS_NOT_FOUND)},
        {"UnknownSet", 0, 0, KSEVENT_TYPE_ENABLE, &kUnknownSet, &a, errorOf(STATUS_NOT_FOUND)},
        {"OneShot", 0, KSEVENT_PINCAPS_FORMATCHANGE, KSEVENT_TYPE_ONESHOT, &KSEVENTSETID_PinCapsChange, &a,
         errorOf(STATUS_INVALID_PARAMETER)},
        {"NoEventData", 0, KSEVENT_PINCAPS_FORMATCHANGE, KSEVENT_TYPE_ENABLE, &KSEVENTSETID_PinCapsChange, nullptr,
         errorOf(STATUS_INVALID_BUFFER_SIZE)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(enableFormatChange(wave, row.pin, row.id, row.flags, row.data, *row.set), row.error);
    }

    // An announcement signals both enabled events once each.
    HANDLE announcement = openPrivate();
    ASSERT_NE(announcement, INVALID_HANDLE_VALUE);
    // Starting a rate change signals both enabled events.
    EXPECT_EQ(notify(announcement, CONTROL_GROUP_DEVICE, DEVICE_RATE_CHANGE_BEGIN), 0u);
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);

    // Disabled events are no longer signalled; a second disable finds nothing.
    DWORD bytes = 0;
    // An event is disabled by passing the same KSEVENTDATA that enabled it, so the second disable
    // of b finds nothing left.
    EXPECT_TRUE(DeviceIoControl(wave, IOCTL_KS_DISABLE_EVENT, &a, sizeof a, nullptr, 0, &bytes, nullptr));
    EXPECT_TRUE(DeviceIoControl(wave, IOCTL_KS_DISABLE_EVENT, &b, sizeof b, nullptr, 0, &bytes, nullptr));
    EXPECT_FALSE(DeviceIoControl(wave, IOCTL_KS_DISABLE_EVENT, &b, sizeof b, nullptr, 0, &bytes, nullptr));
    // Ending the rate change would signal any event still enabled. The earlier wait cleared
    // first's signal, so a timeout shows it is no longer enabled.
    EXPECT_EQ(notify(announcement, CONTROL_GROUP_DEVICE, DEVICE_RATE_CHANGE_END), 0u);
    EXPECT_EQ(WaitForSingleObject(first, 0), (DWORD)WAIT_TIMEOUT);
    CloseHandle(announcement);
    CloseHandle(first);
    CloseHandle(second);
}

// Properties on an open pin that reach the stream: its data format (fixed
// for the stream's life) and its content identifier.
TEST_F(WaveFilterTest, DataFormatAndContentIdOnAnOpenPinAsATable)
{
    const ULONG rate = deviceRate();
    HANDLE render = nullptr;
    HANDLE capture = nullptr;
    // Render and capture pins are opened with the device format; the render pin uses the 32-bit
    // layout that the final check expects.
    ASSERT_EQ(createPin("WaveSpeaker1", 0, bytesOfFormat(deviceFormat(rate, false)), &render), STATUS_SUCCESS);
    ASSERT_EQ(createPin("WaveMic1", 1, bytesOfFormat(deviceFormat(rate, true)), &capture), STATUS_SUCCESS);

    struct ContentId {
        ULONG id;
        DRMRIGHTS rights;
    };
    struct Row {
        const char* name;
        bool onRender;
        const GUID* set;
        ULONG id;
        ULONG verb;
        std::vector<uint8_t> value;
        DWORD error;
    };
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE same = deviceFormat(rate, false);
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE sixteen = deviceFormat(rate, true);
    // Content id 7, with no rights restricted.
    ContentId plain{7, {FALSE, 0, FALSE}};
    // Every data-format set fails, even one with the format the pin was opened with. The content
    // id is accepted only on the render pin with a full-size value, and get is refused.
    const Row rows[] = {
        {"SetFormatSame", true, &KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, SET, bytesOfFormat(same),
         errorOf(STATUS_NOT_SUPPORTED)},
        {"SetFormatOther", true, &KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, SET, bytesOfFormat(sixteen),
         errorOf(STATUS_NOT_SUPPORTED)},
        {"SetFormatOnCapture", false, &KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, SET,
         bytesOfFormat(same), errorOf(STATUS_NOT_SUPPORTED)},
        {"ContentIdRender", true, &KSPROPSETID_DrmAudioStream, KSPROPERTY_DRMAUDIOSTREAM_CONTENTID, SET,
         bytesOf(&plain, sizeof plain), 0},
        {"ContentIdCapture", false, &KSPROPSETID_DrmAudioStream, KSPROPERTY_DRMAUDIOSTREAM_CONTENTID, SET,
         bytesOf(&plain, sizeof plain), errorOf(STATUS_UNSUCCESSFUL)},
        {"ContentIdShort", true, &KSPROPSETID_DrmAudioStream, KSPROPERTY_DRMAUDIOSTREAM_CONTENTID, SET,
         std::vector<uint8_t>(4), errorOf(STATUS_BUFFER_TOO_SMALL)},
        {"ContentIdGet", true, &KSPROPSETID_DrmAudioStream, KSPROPERTY_DRMAUDIOSTREAM_CONTENTID, GET,
         std::vector<uint8_t>(16), errorOf(STATUS_INVALID_DEVICE_REQUEST)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each call gets a writable copy of the row's bytes.
        std::vector<uint8_t> value = row.value;
        EXPECT_EQ(property(row.onRender ? render : capture, *row.set, row.id, row.verb, {}, value.data(),
                           (ULONG)value.size()),
                  row.error);
    }
    // The format a pin reports stays the one it was opened with.
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE now{};
    // Read after the refused sets, the format must still have 32-bit samples.
    EXPECT_EQ(property(render, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, GET, {}, &now, sizeof now),
              0u);
    EXPECT_EQ(now.WaveFormatExt.Format.wBitsPerSample, 32);
}

}  // namespace
}  // namespace kolvivu::wavert::test
