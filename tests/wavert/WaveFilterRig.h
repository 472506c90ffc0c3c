// A test process beside the audio engine that talks to the wave filters of
// the WaveRT driver through kernel streaming, as any client could: filter
// handles by name, property requests with exact instance and value bytes,
// pin creates with exactly the bytes given, and the device formats at the
// device's current rate.
#pragma once

#include "WaveRtFixture.h"

#include <ks.h>
#include <ksmedia.h>
#include <sim/portcls.h>
#include <sim/process.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace kolvivu::wavert::test {

// The Win32 error a client sees for a status (0 for success).
inline DWORD errorOf(NTSTATUS status)
{
    return NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW ? 0 : RtlNtStatusToDosError(status);
}

inline std::vector<uint8_t> bytesOf(const void* data, size_t size)
{
    const auto* at = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(at, at + size);
}

// The bytes of a format up to its FormatSize.
inline std::vector<uint8_t> bytesOfFormat(const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& f)
{
    return bytesOf(&f, std::min<size_t>(f.DataFormat.FormatSize, sizeof f));
}

// Appends bytes (resize and copy: GCC 12's Release builds warn falsely on
// vector insert).
inline void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& more)
{
    const size_t at = to.size();
    to.resize(at + more.size());
    if (!more.empty()) std::memcpy(to.data() + at, more.data(), more.size());
}

// A device format of the wave filters: stereo PCM, extensible, 16-bit or
// 24-in-32-bit, at the given rate.
inline KSDATAFORMAT_WAVEFORMATEXTENSIBLE deviceFormat(ULONG rate, bool sixteenBit)
{
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
    f.DataFormat.FormatSize = sizeof f;
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    const USHORT container = sixteenBit ? 16 : 32;
    const USHORT align = USHORT(2 * container / 8);
    f.WaveFormatExt.Format = {WAVE_FORMAT_EXTENSIBLE, 2, rate, rate * align, align, container, 22};
    f.WaveFormatExt.Samples.wValidBitsPerSample = sixteenBit ? 16 : 24;
    f.WaveFormatExt.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
    f.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

// An attribute list of mode attributes (each 40 bytes), as a client appends it.
inline std::vector<uint8_t> modeList(const std::vector<GUID>& modes)
{
    std::vector<uint8_t> list(sizeof(KSMULTIPLE_ITEM) + modes.size() * sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE));
    KSMULTIPLE_ITEM header{(ULONG)list.size(), (ULONG)modes.size()};
    std::memcpy(list.data(), &header, sizeof header);
    for (size_t i = 0; i < modes.size(); ++i) {
        KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE a{};
        a.AttributeHeader = {sizeof a, 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
        a.SignalProcessingMode = modes[i];
        std::memcpy(list.data() + sizeof header + i * sizeof a, &a, sizeof a);
    }
    return list;
}

class WaveFilterTest : public WaveRtFixture {
protected:
    void SetUp() override
    {
        WaveRtFixture::SetUp();
        if (HasFatalFailure()) return;
        m_client = sim::createProcess("wave filter client");
        m_inside = std::make_unique<sim::ScopedProcess>(m_client);
    }

    void TearDown() override
    {
        closeAll();
        m_inside.reset();
        if (m_client != nullptr) sim::terminateProcess(m_client);
        WaveRtFixture::TearDown();
    }

    void closeAll()
    {
        for (HANDLE pin : m_pins) CloseHandle(pin);
        m_pins.clear();
        for (auto& [name, handle] : m_filters) CloseHandle(handle);
        m_filters.clear();
    }

    // A handle of the named filter ("WaveSpeaker1", "WaveMic2", ...), opened once.
    HANDLE filter(const std::string& name)
    {
        auto found = m_filters.find(name);
        if (found != m_filters.end()) return found->second;
        for (const auto& i : sim::pnp::deviceInterfaces(&KSCATEGORY_AUDIO, true)) {
            if (sameNoCase(referenceOf(i.path), name)) {
                HANDLE h =
                    CreateFileA(i.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                EXPECT_NE(h, INVALID_HANDLE_VALUE) << name;
                if (h != INVALID_HANDLE_VALUE) m_filters[name] = h;
                return h;
            }
        }
        ADD_FAILURE() << "no filter " << name;
        return INVALID_HANDLE_VALUE;
    }

    // One property request: the header, then the instance bytes as given.
    // Returns the Win32 error (0: success); returned receives the bytes.
    static DWORD property(HANDLE h, const GUID& set, ULONG id, ULONG flags, const std::vector<uint8_t>& instance,
                          void* value, ULONG valueSize, DWORD* returned = nullptr)
    {
        KSPROPERTY p{};
        p.Set = set;
        p.Id = id;
        p.Flags = flags;
        std::vector<uint8_t> in = bytesOf(&p, sizeof p);
        append(in, instance);
        DWORD bytes = 0;
        BOOL ok = DeviceIoControl(h, IOCTL_KS_PROPERTY, in.data(), (DWORD)in.size(), value, valueSize, &bytes, nullptr);
        if (returned != nullptr) *returned = bytes;
        return ok ? 0 : GetLastError();
    }

    // A KSP_PIN instance: pin id, reserved, then more.
    static std::vector<uint8_t> pinInstance(ULONG pin, const std::vector<uint8_t>& more = {})
    {
        std::vector<uint8_t> instance(8, 0);
        std::memcpy(instance.data(), &pin, 4);
        append(instance, more);
        return instance;
    }

    // The driver's own answer to the data intersection on a streaming pin.
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE intersection(const std::string& name, ULONG pin, DWORD* error = nullptr)
    {
        KSDATARANGE_AUDIO client{};
        client.DataRange.FormatSize = sizeof client;
        client.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        client.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        client.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        client.MaximumChannels = 8;
        client.MinimumBitsPerSample = 8;
        client.MaximumBitsPerSample = 32;
        client.MinimumSampleFrequency = 8000;
        client.MaximumSampleFrequency = 384000;
        KSMULTIPLE_ITEM list{(ULONG)(sizeof list + sizeof client), 1};
        std::vector<uint8_t> more = bytesOf(&list, sizeof list);
        std::vector<uint8_t> range = bytesOf(&client, sizeof client);
        append(more, range);
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE format{};
        DWORD e = property(filter(name), KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET,
                           pinInstance(pin, more), &format, sizeof format);
        if (error != nullptr) *error = e;
        EXPECT_TRUE(error != nullptr || e == 0) << "intersection on " << name << ": " << e;
        return format;
    }

    // The device's current rate, as the wave filters report it.
    ULONG deviceRate() { return intersection("WaveSpeaker1", 0).WaveFormatExt.Format.nSamplesPerSec; }

    // Creates a pin with exactly these format bytes (format, then any list);
    // a created pin is closed at the test's end unless the test closes it.
    NTSTATUS createPin(const std::string& name, ULONG pinId, const std::vector<uint8_t>& format, HANDLE* pin = nullptr)
    {
        KSPIN_CONNECT connect{};
        connect.Interface.Set = KSINTERFACESETID_Standard;
        connect.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
        connect.Medium.Set = KSMEDIUMSETID_Standard;
        connect.PinId = pinId;
        connect.Priority = {KSPRIORITY_NORMAL, 1};
        std::vector<uint8_t> request = bytesOf(&connect, sizeof connect);
        append(request, format);
        HANDLE created = nullptr;
        NTSTATUS status = sim::pc::createPinRaw(filter(name), request.data(), request.size(), &created);
        if (NT_SUCCESS(status)) m_pins.push_back(created);
        if (pin != nullptr) *pin = created;
        return status;
    }

    void closePin(HANDLE pin)
    {
        for (auto it = m_pins.begin(); it != m_pins.end(); ++it) {
            if (*it == pin) {
                m_pins.erase(it);
                break;
            }
        }
        CloseHandle(pin);
    }

    // The streaming pin of a wave filter.
    static ULONG streamingPin(const std::string& name) { return name.rfind("WaveMic", 0) == 0 ? 1 : 0; }

    sim::Process* m_client = nullptr;
    std::unique_ptr<sim::ScopedProcess> m_inside;
    std::map<std::string, HANDLE> m_filters;
    std::vector<HANDLE> m_pins;
};

}  // namespace kolvivu::wavert::test
