// Writes seed inputs for the wave-filter fuzzing target into a directory:
// a valid format, formats with attribute lists, proposed formats and
// intersections, each as steps of WaveFilterSteps.h.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <ks.h>
#include <ksmedia.h>

#include "WaveFilterSteps.h"

using namespace kolvivu::fuzz;

namespace {

// Appends the object's raw bytes, padding included, in memory order, so multi-byte fields land
// little-endian as the fuzz target reads them.
template <typename T>
void append(std::vector<uint8_t>& to, const T& value)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    to.insert(to.end(), p, p + sizeof value);
}

// Emits one step: the kind-and-flags byte, the filter byte, the payload length as two
// little-endian bytes, then the payload; a 104-byte payload gives the head bytes 104 and 0.
void step(std::vector<uint8_t>& input, uint8_t what, uint8_t filter, const std::vector<uint8_t>& payload)
{
    input.push_back(what);
    input.push_back(filter);
    input.push_back(uint8_t(payload.size()));
    input.push_back(uint8_t(payload.size() >> 8));
    input.insert(input.end(), payload.begin(), payload.end());
}

std::vector<uint8_t> format(uint32_t rate, uint16_t bits)
{
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
    f.DataFormat.FormatSize = sizeof f;
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    // Bytes per frame for two channels: 32-bit samples give 8 and 16-bit give 4, so at 48000 Hz
    // the 32-bit format claims 384000 bytes a second.
    const uint16_t align = uint16_t(bits / 4);
    f.WaveFormatExt.Format = {WAVE_FORMAT_EXTENSIBLE, 2, rate, rate * align, align, bits, 22};
    f.WaveFormatExt.Samples.wValidBitsPerSample = bits == 32 ? 24 : 16;
    f.WaveFormatExt.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
    f.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    std::vector<uint8_t> out;
    append(out, f);
    return out;
}

std::vector<uint8_t> modeList(uint32_t count, uint32_t attributeSize)
{
    std::vector<uint8_t> list;
    // The list header counts 40 bytes per entry, the size of one mode attribute, whatever
    // attributeSize says; with attributeSize 32 the entries' own sizes disagree with the header,
    // and count 0 gives an 8-byte header alone.
    append(list, KSMULTIPLE_ITEM{8 + count * 40, count});
    for (uint32_t i = 0; i < count; ++i) {
        KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE a{};
        a.AttributeHeader = {attributeSize, 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
        a.SignalProcessingMode = AUDIO_SIGNALPROCESSINGMODE_RAW;
        append(list, a);
    }
    return list;
}

void write(const std::string& dir, int n, const std::vector<uint8_t>& input)
{
    std::string path = dir + "/seed" + std::to_string(n);
    FILE* f = std::fopen(path.c_str(), "wb");
    // A file that cannot be opened is skipped without an error.
    if (f == nullptr) return;
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return 1;
    const std::string dir = argv[1];
    int n = 0;
    for (uint32_t rate : {44100u, 48000u, 96000u}) {
        std::vector<uint8_t> input;
        step(input, STEP_CREATE, 0, format(rate, 32));
        // The capture filter gets a 16-bit format with the header-fix flag; the payload is already
        // 104 bytes, so the fix leaves FormatSize at 104.
        step(input, STEP_CREATE | FLAG_FIX_HEADER, 1, format(rate, 16));
        write(dir, n++, input);
    }
    for (uint32_t count : {0u, 1u, 2u}) {
        std::vector<uint8_t> input;
        step(input, STEP_LIST, 0, modeList(count, 40));
        step(input, STEP_LIST, 1, modeList(count, 32));
        write(dir, n++, input);
    }
    // Bit 0 picks the second proposed-format item and bits 1-2 the verb: 0x00 get, 0x02 set, 0x04
    // basic support, and 0x01 and 0x05 get and basic support of the second item. Each head asks
    // for an 8-byte instance and a 104-byte value.
    for (uint8_t selector : {0x00, 0x02, 0x04, 0x01, 0x05}) {
        std::vector<uint8_t> payload = {selector, 8, 104, 0};
        append(payload, uint64_t(selector & 1));  // pin 0 or 1, reserved
        std::vector<uint8_t> f = format(48000, 32);
        payload.insert(payload.end(), f.begin(), f.end());
        std::vector<uint8_t> input;
        step(input, STEP_PROPERTY, 0, payload);
        step(input, STEP_PROPERTY, 1, payload);
        write(dir, n++, input);
    }
    {
        KSDATARANGE_AUDIO range{};
        range.DataRange.FormatSize = sizeof range;
        range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        range.MaximumChannels = 2;
        // The first two bytes ask for a 104-byte answer; the rest is a one-entry range list whose
        // header size counts both itself and the range.
        std::vector<uint8_t> payload = {104, 0};
        append(payload, KSMULTIPLE_ITEM{8 + sizeof range, 1});
        append(payload, range);
        std::vector<uint8_t> input;
        step(input, STEP_INTERSECT, 0, payload);
        step(input, STEP_INTERSECT, 1, payload);
        write(dir, n++, input);
    }
    return 0;
}
