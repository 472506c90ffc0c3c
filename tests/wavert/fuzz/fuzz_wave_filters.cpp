// Fuzzing target: data formats with attribute lists and pin property
// requests from a user-mode process to the WaveRT driver's wave filters,
// the control driver running on the simulated device beneath it. The input
// format is in WaveFilterSteps.h. Each input opens its own filter handles
// and closes every pin it created before the next input; the driver's
// stream pool must then be what it was. (The machine's objects are reached
// only through pool memory, which the leak sanitizer does not scan, so
// scripts/fuzz.sh runs this target without libFuzzer's per-input leak
// check; the device is removed at exit, before the final one.)
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <ks.h>
#include <ksmedia.h>
#include <sim/machine.h>
#include <sim/pnp.h>
#include <sim/pool.h>
#include <sim/portcls.h>
#include <sim/process.h>
#include <windows.h>

#include "SimHost.h"
#include "WaveFilterSteps.h"

using namespace kolvivu::fuzz;

namespace {

std::string g_paths[2];  // WaveSpeaker1, WaveMic1
ULONG g_rate = 0;
sim::Process* g_client = nullptr;
uint64_t g_streamPool = 0;  // the driver's stream and miniport pool between inputs
kolvivu::SimHost* g_host = nullptr;

// At exit the device goes and both drivers unload, so nothing of theirs is
// left for the leak check.
void tearDown()
{
    if (g_client != nullptr) sim::terminateProcess(g_client);
    delete g_host;
    sim::settle();
}

// What the driver holds under the tags its miniports and streams use.
uint64_t streamPool()
{
    return sim::poolTagStats(sim::poolTag("MNWR")).outstanding + sim::poolTagStats(sim::poolTag("MWRS")).outstanding;
}

std::string referenceOf(const std::string& path)
{
    size_t at = path.rfind('\\');
    return at == std::string::npos ? path : path.substr(at + 1);
}

template <typename T>
void append(std::vector<uint8_t>& to, const T& value)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    to.insert(to.end(), p, p + sizeof value);
}

NTSTATUS createPin(HANDLE filter, ULONG pinId, const std::vector<uint8_t>& format, std::vector<HANDLE>& pins)
{
    KSPIN_CONNECT connect{};
    connect.Interface.Set = KSINTERFACESETID_Standard;
    connect.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
    connect.Medium.Set = KSMEDIUMSETID_Standard;
    connect.PinId = pinId;
    connect.Priority = {KSPRIORITY_NORMAL, 1};
    std::vector<uint8_t> request;
    append(request, connect);
    request.insert(request.end(), format.begin(), format.end());
    HANDLE pin = nullptr;
    NTSTATUS status = sim::pc::createPinRaw(filter, request.data(), request.size(), &pin);
    if (NT_SUCCESS(status)) pins.push_back(pin);
    return status;
}

KSDATAFORMAT_WAVEFORMATEXTENSIBLE deviceFormat()
{
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
    f.DataFormat.FormatSize = sizeof f;
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    f.WaveFormatExt.Format = {WAVE_FORMAT_EXTENSIBLE, 2, g_rate, g_rate * 8, 8, 32, 22};
    f.WaveFormatExt.Samples.wValidBitsPerSample = 24;
    f.WaveFormatExt.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
    f.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

void property(HANDLE filter, const GUID& set, ULONG id, ULONG verb, const uint8_t* instance, size_t instanceBytes,
              size_t valueBytes, const uint8_t* valueData, size_t valueDataBytes)
{
    KSPROPERTY p{};
    p.Set = set;
    p.Id = id;
    p.Flags = verb;
    std::vector<uint8_t> in;
    append(in, p);
    in.insert(in.end(), instance, instance + instanceBytes);
    std::vector<uint8_t> value(valueBytes, 0);
    if (valueData != nullptr && std::min(valueBytes, valueDataBytes) != 0) {
        std::memcpy(value.data(), valueData, std::min(valueBytes, valueDataBytes));
    }
    DWORD returned = 0;
    DeviceIoControl(filter, IOCTL_KS_PROPERTY, in.data(), (DWORD)in.size(), value.empty() ? nullptr : value.data(),
                    (DWORD)value.size(), &returned, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    sim::setDebugEcho(false);
    sim::resetMachine();
    g_host = new kolvivu::SimHost(KOLVIVU_DRIVER_PATH);
    sim::pnp::installDriver("ZEL\\KOLVIVU_01", KOLVIVU_WAVERT_PATH);
    if (!g_host->plug()) __builtin_trap();
    for (const auto& i : sim::pnp::deviceInterfaces(&KSCATEGORY_AUDIO, true)) {
        if (referenceOf(i.path) == "WaveSpeaker1") g_paths[0] = i.path;
        if (referenceOf(i.path) == "WaveMic1") g_paths[1] = i.path;
    }
    if (g_paths[0].empty() || g_paths[1].empty()) __builtin_trap();
    g_client = sim::createProcess("fuzz client");
    g_streamPool = streamPool();
    std::atexit(tearDown);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    sim::ScopedProcess inside(g_client);
    HANDLE filters[2];
    for (int i = 0; i < 2; ++i) {
        filters[i] =
            CreateFileA(g_paths[i].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (filters[i] == INVALID_HANDLE_VALUE) __builtin_trap();
    }
    // The device's rate, from the driver's own intersection answer.
    if (g_rate == 0) {
        KSP_PIN pin{};
        pin.Property = {{{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}}};
        KSDATARANGE_AUDIO range{};
        range.DataRange.FormatSize = sizeof range;
        range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        std::vector<uint8_t> in;
        append(in, pin);
        append(in, KSMULTIPLE_ITEM{sizeof(KSMULTIPLE_ITEM) + sizeof range, 1});
        append(in, range);
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE answer{};
        DWORD returned = 0;
        DeviceIoControl(filters[0], IOCTL_KS_PROPERTY, in.data(), (DWORD)in.size(), &answer, sizeof answer, &returned,
                        nullptr);
        g_rate = answer.WaveFormatExt.Format.nSamplesPerSec;
    }

    std::vector<HANDLE> pins;
    for (size_t at = 0; at + STEP_HEAD_BYTES <= size;) {
        const uint8_t what = data[at];
        const int which = data[at + 1] & 1;
        size_t length = size_t(data[at + 2]) | size_t(data[at + 3]) << 8;
        at += STEP_HEAD_BYTES;
        length = std::min(length, size - at);
        const uint8_t* payload = data + at;
        at += length;
        HANDLE filter = filters[which];
        const ULONG streaming = which == 1 ? 1 : 0;

        switch (what & 3) {
        case STEP_CREATE: {
            std::vector<uint8_t> format(payload, payload + length);
            if ((what & FLAG_FIX_HEADER) != 0 && format.size() >= sizeof(KSDATAFORMAT)) {
                KSDATAFORMAT header;
                std::memcpy(&header, format.data(), sizeof header);
                header.FormatSize = (ULONG)std::min<size_t>(format.size(), sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE));
                header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
                header.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
                header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
                std::memcpy(format.data(), &header, sizeof header);
            }
            createPin(filter, streaming, format, pins);
            break;
        }
        case STEP_LIST: {
            KSDATAFORMAT_WAVEFORMATEXTENSIBLE f = deviceFormat();
            f.DataFormat.Flags = KSDATAFORMAT_ATTRIBUTES;
            std::vector<uint8_t> format;
            append(format, f);
            format.insert(format.end(), payload, payload + length);
            createPin(filter, streaming, format, pins);
            break;
        }
        case STEP_PROPERTY: {
            if (length < 4) break;
            static const ULONG verbs[] = {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET, KSPROPERTY_TYPE_BASICSUPPORT, 0};
            const ULONG item = (payload[0] & 1) ? KSPROPERTY_PIN_PROPOSEDATAFORMAT2 : KSPROPERTY_PIN_PROPOSEDATAFORMAT;
            const ULONG verb = verbs[(payload[0] >> 1) & 3];
            const size_t instanceBytes = std::min<size_t>(payload[1], length - 4);
            const size_t valueBytes = std::min<size_t>(size_t(payload[2]) | size_t(payload[3]) << 8, MAX_VALUE_BYTES);
            const uint8_t* rest = payload + 4 + instanceBytes;
            property(filter, KSPROPSETID_Pin, item, verb, payload + 4, instanceBytes, valueBytes, rest,
                     length - 4 - instanceBytes);
            break;
        }
        case STEP_INTERSECT: {
            if (length < 2) break;
            const size_t out = std::min<size_t>(size_t(payload[0]) | size_t(payload[1]) << 8, MAX_VALUE_BYTES);
            std::vector<uint8_t> instance(8, 0);
            std::memcpy(instance.data(), &streaming, 4);
            instance.insert(instance.end(), payload + 2, payload + length);
            property(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET, instance.data(),
                     instance.size(), out, nullptr, 0);
            break;
        }
        }
        // One stream per filter: a created pin is closed before the next step.
        for (HANDLE pin : pins) CloseHandle(pin);
        pins.clear();
    }
    CloseHandle(filters[0]);
    CloseHandle(filters[1]);
    // Every stream an input created, or failed to create, was given back.
    if (streamPool() != g_streamPool) __builtin_trap();
    return 0;
}
