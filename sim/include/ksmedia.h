/*++
Module: ksmedia.h (simulated platform)
    Audio on kernel streaming: wave formats and audio data ranges, the
    WaveRT property set and its records, positions, latencies, the node
    types, pin names and signal-processing modes the audio drivers report.
--*/
#pragma once

#include <ks.h>

// ---------------------------------------------------------------------------
// Wave formats.
// ---------------------------------------------------------------------------
#define WAVE_FORMAT_PCM        0x0001
// A wFormatTag of 0xFFFE marks the record as a WAVEFORMATEXTENSIBLE. Its cbSize then counts the 22
// bytes that follow the 18-byte base (40 − 18).
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE

#pragma pack(push, 1)
// Packing to 1 keeps the record at 18 bytes (2+2+4+4+2+2+2). Natural alignment would pad it to 20,
// and the assertion below would then fail.
typedef struct tWAVEFORMATEX {
    USHORT wFormatTag;
    USHORT nChannels;
    ULONG nSamplesPerSec;
    ULONG nAvgBytesPerSec;
    // For PCM the usual derivation is nBlockAlign = nChannels × wBitsPerSample / 8 and
    // nAvgBytesPerSec = nSamplesPerSec × nBlockAlign. For example, stereo 16-bit at 48000 Hz gives
    // 2 × 2 = 4 and 48000 × 4 = 192000.
    USHORT nBlockAlign;
    USHORT wBitsPerSample;
    // Counts the bytes that follow this base record. It is 0 for plain PCM and 22 when the record
    // is extended.
    USHORT cbSize;
} WAVEFORMATEX, *PWAVEFORMATEX;
typedef const WAVEFORMATEX* PCWAVEFORMATEX;

// The base (18) plus the 2-byte union, the 4-byte mask and the 16-byte GUID gives the 40 bytes
// asserted below. Fields after Format are valid only when its tag is WAVE_FORMAT_EXTENSIBLE.
typedef struct {
    WAVEFORMATEX Format;
    // The three members share the same two bytes. For PCM, wValidBitsPerSample may be smaller than
    // the container width in wBitsPerSample, for example 24 valid bits in a 32-bit slot.
    union {
        USHORT wValidBitsPerSample;
        USHORT wSamplesPerBlock;
        USHORT wReserved;
    } Samples;
    // Holds one bit per speaker position, for example KSAUDIO_SPEAKER_STEREO = 0x1 | 0x2 = 0x3 for
    // two channels.
    ULONG dwChannelMask;
    // Carries the real format, such as KSDATAFORMAT_SUBTYPE_PCM, because the tag in Format only
    // says "extensible".
    GUID SubFormat;
} WAVEFORMATEXTENSIBLE, *PWAVEFORMATEXTENSIBLE;
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX is 18 bytes");
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40, "WAVEFORMATEXTENSIBLE is 40 bytes");

// The extensible data format, the real-time audio records, the pin-capability
// events and the signal-processing modes, shared with the Windows build.
#include "../../windows/shared/KsRtAudio.h"

// A data format header followed directly by the wave record. Since WAVEFORMATEX has alignment 1,
// no padding sits between the two parts.
typedef struct {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEX WaveFormatEx;
} KSDATAFORMAT_WAVEFORMATEX, *PKSDATAFORMAT_WAVEFORMATEX;

// The five ULONG bounds add 20 bytes to the data range. A format matches when its channel count,
// bit depth and rate fall inside these bounds.
typedef struct {
    KSDATARANGE DataRange;
    // Upper bound on channels, for example 2 for a stereo-only pin.
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    // Sample-rate bounds in hertz, inclusive on both ends, so 48000–48000 admits one rate only.
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
} KSDATARANGE_AUDIO, *PKSDATARANGE_AUDIO;
// The asserted 88 fixes the whole layout, tail padding included. A change in ULONG width or
// packing fails to compile instead of silently shifting offsets.
static_assert(sizeof(KSDATARANGE_AUDIO) == 88, "KSDATARANGE_AUDIO is 88 bytes");

#define SPEAKER_FRONT_LEFT     0x1
#define SPEAKER_FRONT_RIGHT    0x2
// 0x1 | 0x2 = 0x3, the channel mask for a two-channel stream.
#define KSAUDIO_SPEAKER_STEREO (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT)

// {73647561-0000-0010-8000-00AA00389B71}
inline constexpr GUID KSDATAFORMAT_TYPE_AUDIO = {
    0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// {00000001-0000-0010-8000-00AA00389B71}
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// {6DBA3190-67BD-11CF-A0F7-0020AFD156E4}
inline constexpr GUID KSDATAFORMAT_SUBTYPE_ANALOG = {
    0x6DBA3190, 0x67BD, 0x11CF, {0xA0, 0xF7, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4}};
// {05589F81-C356-11CE-BF01-00AA0055595A}
inline constexpr GUID KSDATAFORMAT_SPECIFIER_WAVEFORMATEX = {
    0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
// {518590A2-A184-11D0-8522-00C04FD9BAF3}
inline constexpr GUID KSDATAFORMAT_SPECIFIER_DSOUND = {
    0x518590A2, 0xA184, 0x11D0, {0x85, 0x22, 0x00, 0xC0, 0x4F, 0xD9, 0xBA, 0xF3}};

// ---------------------------------------------------------------------------
// Positions and latency (WaveRT).
// ---------------------------------------------------------------------------
typedef struct {
    // These are byte offsets into the cyclic audio buffer.
    ULONGLONG PlayOffset;
    ULONGLONG WriteOffset;
} KSAUDIO_POSITION, *PKSAUDIO_POSITION;

typedef struct {
    KSPROPERTY Property;
    // Receives the address at which the register is visible to the caller.
    PVOID BaseAddress;
    ULONG Reserved;
} KSRTAUDIO_HWREGISTER_PROPERTY, *PKSRTAUDIO_HWREGISTER_PROPERTY;

typedef struct {
    KSPROPERTY Property;
    // The event handle the client wants signalled; it travels inside the property request.
    HANDLE NotificationEvent;
} KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY, *PKSRTAUDIO_NOTIFICATION_EVENT_PROPERTY;

// {A855A48C-2F78-4729-9051-1968746B9EEF}
inline constexpr GUID KSPROPSETID_RtAudio = {
    0xA855A48C, 0x2F78, 0x4729, {0x90, 0x51, 0x19, 0x68, 0x74, 0x6B, 0x9E, 0xEF}};
// Ids are positions from 0: GETPOSITIONFUNCTION is 0, BUFFER is 1, and so on up to SETWRITEPACKET
// at 12. Inserting or reordering an entry renumbers every later id and breaks requests that use
// the fixed numbers.
typedef enum {
    KSPROPERTY_RTAUDIO_GETPOSITIONFUNCTION,
    KSPROPERTY_RTAUDIO_BUFFER,
    KSPROPERTY_RTAUDIO_HWLATENCY,
    KSPROPERTY_RTAUDIO_POSITIONREGISTER,
    KSPROPERTY_RTAUDIO_CLOCKREGISTER,
    KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION,
    KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT,
    KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT,
    KSPROPERTY_RTAUDIO_QUERY_NOTIFICATION_SUPPORT,
    KSPROPERTY_RTAUDIO_PACKETCOUNT,
    KSPROPERTY_RTAUDIO_PRESENTATION_POSITION,
    KSPROPERTY_RTAUDIO_GETREADPACKET,
    KSPROPERTY_RTAUDIO_SETWRITEPACKET,
} KSPROPERTY_RTAUDIO;

// {2F2C8DDD-4198-4FAC-BA29-61BB05B7DE06}
inline constexpr GUID KSPROPSETID_DrmAudioStream = {
    0x2F2C8DDD, 0x4198, 0x4FAC, {0xBA, 0x29, 0x61, 0xBB, 0x05, 0xB7, 0xDE, 0x06}};
// The only id in this set, so its value is 0.
typedef enum { KSPROPERTY_DRMAUDIOSTREAM_CONTENTID } KSPROPERTY_DRMAUDIOSTREAM;

// {45FFAAA0-6E1B-11D0-BCF2-444553540000}
inline constexpr GUID KSPROPSETID_Audio = {
    0x45FFAAA0, 0x6E1B, 0x11D0, {0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

// ---------------------------------------------------------------------------
// Node types and pin names of the audio filters.
// ---------------------------------------------------------------------------
// {4D837FE0-C555-11D0-8A2B-00A0C9255AC1}
inline constexpr GUID KSNODETYPE_ADC = {0x4D837FE0, 0xC555, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
// {507AE360-C554-11D0-8A2B-00A0C9255AC1}
inline constexpr GUID KSNODETYPE_DAC = {0x507AE360, 0xC554, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
// {DFF21CE1-F70F-11D0-B917-00A0C9223196}
inline constexpr GUID KSNODETYPE_SPEAKER = {
    0xDFF21CE1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// {DFF21FE3-F70F-11D0-B917-00A0C9223196}
inline constexpr GUID KSNODETYPE_LINE_CONNECTOR = {
    0xDFF21FE3, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// {DFF21BE1-F70F-11D0-B917-00A0C9223196}
inline constexpr GUID KSNODETYPE_MICROPHONE = {
    0xDFF21BE1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// {185FEDFA-9905-11D1-95A9-00C04FB925D3}
inline constexpr GUID KSAUDFNAME_RECORDING_CONTROL = {
    0x185FEDFA, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
