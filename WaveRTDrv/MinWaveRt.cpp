/*++
Module: MinWaveRt.cpp
    The WaveRT miniport: creation, format checks, data intersection, stream
    creation, signal-processing modes, the wave filters' pin property and
    pin-capability event handlers, and the content rights of the render
    streams.

    Formats reach this miniport from user mode (a pin's create request, a
    proposed format): every size a format or attribute list claims is
    checked against the bytes present before anything past them is read.
--*/
#include "MinWaveRt.h"

#include "Adapter.h"
#include "MinTopo.h"
#include "WaveRtStream.h"

#include <ksmedia.h>

namespace {

// Offsets in a KSDATAFORMAT followed by a WAVEFORMATEX(TENSIBLE).
constexpr ULONG kWaveFormatAt = sizeof(KSDATAFORMAT);                                    // 64
// The end of the WAVEFORMATEX part: 64 header bytes plus 18 wave bytes. CheckFormat reads no wave
// field from a format shorter than this.
constexpr ULONG kWaveFormatExEnd = kWaveFormatAt + sizeof(WAVEFORMATEX);                 // 82
// The size of a complete KSDATAFORMAT_WAVEFORMATEXTENSIBLE. It is the size of every intersection
// answer, and the least a proposed-format value buffer may hold.
constexpr ULONG kExtensibleEnd = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);              // 104
// The cbSize that a WAVE_FORMAT_EXTENSIBLE format must declare at least. CheckFormat rejects an
// extensible format whose cbSize is smaller.
constexpr ULONG kExtensibleExtra = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);  // 22

// The property instance of a pin request begins with these 8 bytes. ProposeDataFormat2 finds the
// attribute list right after them.
constexpr ULONG kKspPinBytes = 2 * sizeof(ULONG);  // pin id and reserved, after the property header

// Rounds up to a multiple of 8, for example 60 to 64, 64 to 64, 82 to 88. Values within 7 of the
// ULONG maximum wrap to 0, which ProposeDataFormat2 checks for.
inline ULONG align8(ULONG value) { return (value + 7) & ~ULONG(7); }

// The miniport behind a property or event request.
WaveRtMiniport* miniportOf(PUNKNOWN major)
{
    // A request with no major target yields null, and both handlers then answer
    // STATUS_INVALID_PARAMETER.
    if (major == nullptr) {
        return nullptr;
    }
    PVOID primary = nullptr;
    // On success QueryInterface leaves a reference on the interface. PropertyHandler_WaveFilter
    // and EventHandler_PinCapsChange each release it once they are done.
    if (!NT_SUCCESS(major->QueryInterface(IID_IMiniportWaveRT, &primary))) {
        return nullptr;
    }
    // The pointer returned is the IMiniportWaveRT base, so it is cast to that base first; the
    // downcast from there applies the right base offset.
    return static_cast<WaveRtMiniport*>(static_cast<IMiniportWaveRT*>(primary));
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation.
// ---------------------------------------------------------------------------
NTSTATUS CreateWaveRtMiniport(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType,
                              PUNKNOWN UnknownAdapter, PVOID DeviceContext, PENDPOINT_MINIPAIR MiniportPair)
{
    // The constructor and Init below take no reference on UnknownOuter. The object is returned
    // through its IMiniportWaveRT interface with one reference for the caller.
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ClassId);
    UNREFERENCED_PARAMETER(UnknownOuter);
    *Unknown = nullptr;
    // Render and capture miniports share this pool tag. The endpoint record, not the creation
    // routine, decides the kind.
    auto* miniport = new (PoolType, WDMRT_TAG_SPEAKER) WaveRtMiniport(UnknownAdapter, MiniportPair, DeviceContext);
    // On allocation failure *Unknown stays null.
    if (miniport == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Unknown = PUNKNOWN(static_cast<IMiniportWaveRT*>(miniport));
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}

// The constructor reads three things: the link and endpoint index from the device extension, the
// current device rate, and the endpoint record's pin table, channel limit, kind and stream limit.
// Allocation and port interfaces are left to Init.
WaveRtMiniport::WaveRtMiniport(PUNKNOWN UnknownAdapter, PENDPOINT_MINIPAIR MiniportPair, PVOID DeviceContext)
    : CUnknown(nullptr),
      m_ulStreamsAllocated(0),
      m_ulMaxStreams(0),
      m_RenderStreams(nullptr),
      m_WaveDescriptor(),
      m_pPinFormatsAndModes(nullptr),
      m_PinTableLock(0),
      m_PinTableLockIrql(PASSIVE_LEVEL),
      m_DeviceMaxChannels(0),
      m_pDrmPort(nullptr),
      m_DrmRights(),
      m_ulMixedContentId(0),
      m_pMessageDisPatch(nullptr),
      m_pLinkContext(nullptr),
      m_ulDeviceRate(48000),
      m_ulEndpointIndex(0),
      m_pAdapterCommon(nullptr),
      m_ulDeviceType(ENDPOINT_DEVICE_RENDER),
      m_pPortEvents(nullptr),
      m_pMiniportPair(nullptr)
{
    UNREFERENCED_PARAMETER(DeviceContext);

    // 1. The link and the endpoint index from the device extension; the
    //    adapter is kept without a reference (it outlives its miniports).
    PADAPTERCOMMON adapter = nullptr;
    // Without an adapter or device object the link pointers stay null. SendLinkGetState then
    // returns its fallback, and m_ulEndpointIndex stays 0.
    if (UnknownAdapter != nullptr &&
        NT_SUCCESS(UnknownAdapter->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&adapter)))) {
        m_pAdapterCommon = adapter;
        PDEVICE_OBJECT device = adapter->GetDeviceObject();
        if (device != nullptr) {
            WaveRtDeviceExtension* extension = wdmRtExtension(device);
            m_pMessageDisPatch = extension->link.MessageDisPatch;
            m_pLinkContext = extension->link.dispatchContext;
            m_ulEndpointIndex = extension->endpointIndex;
        }
        adapter->Release();
    }

    // 2. The device rate as the control driver has it now.
    m_ulDeviceRate = SendLinkGetState(48000);

    // 3. The endpoint record.
    if (MiniportPair != nullptr) {
        // The record pointer is kept because the pin-table queries bound the pin by its
        // PinFormatsAndModesCount.
        m_pMiniportPair = MiniportPair;
        m_pPinFormatsAndModes = MiniportPair->PinFormatsAndModes;
        m_DeviceMaxChannels = MiniportPair->DeviceMaxChannels;
        m_ulDeviceType = MiniportPair->DeviceType;
        if (MiniportPair->WaveDescriptor != nullptr) {
            m_WaveDescriptor = *MiniportPair->WaveDescriptor;
            // The streaming pin is pin 0 on a render filter and pin 1 on a capture filter, and its
            // MaxFilterInstanceCount caps the streams. With no descriptor, or fewer than 2 pins,
            // the cap stays 0, and Init then fails for a render filter.
            if (m_WaveDescriptor.PinCount >= 2) {
                ULONG streamingPin = m_ulDeviceType == ENDPOINT_DEVICE_CAPTURE ? 1 : 0;
                m_ulMaxStreams = m_WaveDescriptor.Pins[streamingPin].MaxFilterInstanceCount;
            }
        }
    }

    // 4.
    KeInitializeSpinLock(&m_PinTableLock);
}

// Frees the render-stream table and releases the DRM and port-events interfaces that Init
// obtained. Each pointer is nulled, so a pointer that was never obtained is skipped.
WaveRtMiniport::~WaveRtMiniport()
{
    if (m_RenderStreams != nullptr) {
        WdmRtFree(m_RenderStreams, WDMRT_TAG_SPEAKER);
        m_RenderStreams = nullptr;
    }
    if (m_pDrmPort != nullptr) {
        m_pDrmPort->Release();
        m_pDrmPort = nullptr;
    }
    if (m_pPortEvents != nullptr) {
        m_pPortEvents->Release();
        m_pPortEvents = nullptr;
    }
}

// IUnknown, IMiniport and IMiniportWaveRT all map to the same interface pointer, while signal
// processing has its own base. Any other IID yields null and STATUS_INVALID_PARAMETER, with no
// reference taken.
NTSTATUS WaveRtMiniport::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IMiniport) ||
        IsEqualGUID(InterfaceId, IID_IMiniportWaveRT)) {
        *Interface = PVOID(static_cast<IMiniportWaveRT*>(this));
    } else if (IsEqualGUID(InterfaceId, IID_IMiniportAudioSignalProcessing)) {
        *Interface = PVOID(static_cast<IMiniportAudioSignalProcessing*>(this));
    } else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // The caller owns the reference added here.
    PUNKNOWN(*Interface)->AddRef();
    return STATUS_SUCCESS;
}

// LINK_GET_STATE over the link: word 3 of the answer, or Fallback without a link.
ULONG WaveRtMiniport::SendLinkGetState(ULONG Fallback)
{
    // The dispatch routine and its context are both required; if either is missing, no message is
    // sent.
    if (m_pMessageDisPatch == nullptr || m_pLinkContext == nullptr) {
        return Fallback;
    }
    // The message is zeroed, so any word the dispatch leaves unwritten reads 0.
    LinkMessage message = {};
    m_pMessageDisPatch(m_pLinkContext, LINK_GET_STATE, &message);
    // word3 is returned unchecked. A 0 here makes every format fail the rate comparison in
    // CheckFormat.
    return message.words.word3;
}

// The pin queries' refresh: without the link the rate reads 0, so no format
// matches. Called without pinTableLock; stores under it.
void WaveRtMiniport::RefreshDeviceRate()
{
    // The link call is made before the spin lock is taken, so only the store runs at raised IRQL.
    ULONG rate = SendLinkGetState(0);
    KeAcquireSpinLock(&m_PinTableLock, &m_PinTableLockIrql);
    m_ulDeviceRate = rate;
    KeReleaseSpinLock(&m_PinTableLock, m_PinTableLockIrql);
}

// ---------------------------------------------------------------------------
// IMiniport / IMiniportWaveRT.
// ---------------------------------------------------------------------------
STDMETHODIMP_(NTSTATUS) WaveRtMiniport::GetDescription(PPCFILTER_DESCRIPTOR* Description)
{
    *Description = const_cast<PPCFILTER_DESCRIPTOR>(
        m_ulDeviceType == ENDPOINT_DEVICE_CAPTURE ? &g_WaveCaptureFilterDescriptor : &g_WaveRenderFilterDescriptor);
    return STATUS_SUCCESS;
}

// Only the WAVEFORMATEX specifier is answered here. A zero-length buffer is a size query answered
// with 104 bytes and STATUS_BUFFER_OVERFLOW; a buffer of 1 to 103 bytes is refused.
STDMETHODIMP_(NTSTATUS) WaveRtMiniport::DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                                              PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                                                              PVOID ResultantFormat, PULONG ResultantFormatLength)
{
    UNREFERENCED_PARAMETER(PinId);
    if (!IsEqualGUID(DataRange->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
        return STATUS_NOT_IMPLEMENTED;  // the port's default intersection serves it
    }
    if (OutputBufferLength == 0) {
        *ResultantFormatLength = kExtensibleEnd;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (OutputBufferLength < kExtensibleEnd) {
        return STATUS_BUFFER_TOO_SMALL;
    }

    // Without the link the rate keeps its value (an aligned 32-bit store).
    m_ulDeviceRate = SendLinkGetState(m_ulDeviceRate);
    // One local copy feeds every rate field below, so the answer is consistent within itself.
    ULONG rate = m_ulDeviceRate;

    // The device's 24-in-32-bit stereo format at the current rate, whatever
    // the client asked for. The pin's own range carries the attributes flag;
    // the answer carries no attribute list, so its flags are 0.
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE result;
    RtlZeroMemory(&result, sizeof result);
    // The major format, subformat and specifier come from the matching range. FormatSize, Flags
    // and SampleSize are then overwritten with the device's own values.
    RtlCopyMemory(&result.DataFormat, MatchingDataRange, sizeof(KSDATAFORMAT));
    result.DataFormat.FormatSize = kExtensibleEnd;
    result.DataFormat.Flags = 0;
    result.DataFormat.SampleSize = 8;
    result.WaveFormatExt.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    result.WaveFormatExt.Format.nChannels = 2;
    result.WaveFormatExt.Format.nSamplesPerSec = rate;
    // Two channels in 4-byte containers give 8 bytes a frame. At 48000 Hz that is 384000 bytes a
    // second.
    result.WaveFormatExt.Format.nAvgBytesPerSec = rate * 8;
    result.WaveFormatExt.Format.nBlockAlign = 8;
    result.WaveFormatExt.Format.wBitsPerSample = 32;
    // 40 extensible bytes minus the 18 of WAVEFORMATEX gives 22.
    result.WaveFormatExt.Format.cbSize = kExtensibleExtra;
    result.WaveFormatExt.Samples.wValidBitsPerSample = 24;
    result.WaveFormatExt.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
    result.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    // The length checks above guarantee that ResultantFormat has room for all 104 bytes.
    RtlCopyMemory(ResultantFormat, &result, sizeof result);
    *ResultantFormatLength = kExtensibleEnd;
    return STATUS_SUCCESS;
}

// Init resets the stream count, the mixed content id and the rights, then takes the port
// interfaces. A failed QueryInterface on either interface only turns that feature off; Init still
// succeeds.
STDMETHODIMP_(NTSTATUS) WaveRtMiniport::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVERT Port)
{
    UNREFERENCED_PARAMETER(UnknownAdapter);
    UNREFERENCED_PARAMETER(ResourceList);

    m_ulStreamsAllocated = 0;
    m_RenderStreams = nullptr;
    m_ulMixedContentId = 0;
    m_DrmRights.CopyProtect = FALSE;
    m_DrmRights.Reserved = 0;
    m_DrmRights.DigitalOutputDisable = FALSE;

    // Only render filters get a stream table and the DRM port. Capture filters just count their
    // streams in AddStream.
    if (m_ulDeviceType == ENDPOINT_DEVICE_RENDER) {
        // m_ulMaxStreams is 0 when the record had no wave descriptor or had fewer than 2 pins.
        if (m_ulMaxStreams == 0) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        m_RenderStreams = static_cast<WaveRtStream**>(
            WdmRtAllocate(NonPagedPoolNx, sizeof(WaveRtStream*) * m_ulMaxStreams, WDMRT_TAG_SPEAKER));
        if (m_RenderStreams == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // The table is zeroed because AddStream treats a null slot as free.
        RtlZeroMemory(m_RenderStreams, sizeof(WaveRtStream*) * m_ulMaxStreams);
        // With no DRM port, UpdateDrmRights returns STATUS_UNSUCCESSFUL and the cleared rights set
        // above stay in force.
        if (!NT_SUCCESS(Port->QueryInterface(IID_IDrmPort2, reinterpret_cast<PVOID*>(&m_pDrmPort)))) {
            m_pDrmPort = nullptr;  // content rights stay off
        }
    }
    if (!NT_SUCCESS(Port->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID*>(&m_pPortEvents)))) {
        m_pPortEvents = nullptr;  // format-change events stay off
    }
    return STATUS_SUCCESS;
}

// This describes a 32-bit scatter-gather bus master on PCI with no transfer-length limit. Every
// other field is left at zero.
STDMETHODIMP_(NTSTATUS) WaveRtMiniport::GetDeviceDescription(PDEVICE_DESCRIPTION DeviceDescription)
{
    RtlZeroMemory(DeviceDescription, sizeof(DEVICE_DESCRIPTION));
    DeviceDescription->Master = TRUE;
    DeviceDescription->ScatterGather = TRUE;
    DeviceDescription->Dma32BitAddresses = TRUE;
    DeviceDescription->InterfaceType = PCIBus;
    DeviceDescription->MaximumLength = 0xFFFFFFFF;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) WaveRtMiniport::NewStream(PMINIPORTWAVERTSTREAM* Stream, PPORTWAVERTSTREAM PortStream,
                                                  ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat)
{
    // The stream gets the default mode unless an attribute list names a different one.
    GUID mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
    *Stream = nullptr;

    // The attribute list follows the format at its size padded to 8 bytes.
    // Kernel streaming has checked that the list's own size lies inside the
    // request, so those are the bytes present; a flag with no list reads as
    // a list of no bytes.
    if ((DataFormat->Flags & KSDATAFORMAT_ATTRIBUTES) != 0) {
        // The list starts at FormatSize rounded up to 8. For example, a 104-byte format puts it at
        // 104, and an 82-byte format puts it at 88.
        const UCHAR* list = reinterpret_cast<const UCHAR*>(DataFormat) + align8(DataFormat->FormatSize);
        KSMULTIPLE_ITEM header;
        RtlCopyMemory(&header, list, sizeof header);
        // The list's own Size is passed as the bytes present, relying on the kernel-streaming
        // check described above.
        NTSTATUS status = readSignalProcessingMode(list, header.Size, &mode);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }

    // Pin kind and stream count are checked before the format. A bridge pin or a full filter
    // therefore fails whatever format it offers.
    NTSTATUS status = CheckStreamCreate(Pin, Capture);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // IsFormatSupported takes FormatSize as the number of bytes present.
    status = IsFormatSupported(Pin, Capture, DataFormat);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    auto* stream = new (NonPagedPoolNx, WAVERT_STREAM_TAG) WaveRtStream(nullptr);
    if (stream == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The creation reference keeps the stream alive while Init runs. On success the caller holds
    // its own added reference, so the Release below only drops the creation reference.
    PUNKNOWN creation = PUNKNOWN(static_cast<IMiniportWaveRTStreamNotification*>(stream));
    creation->AddRef();

    status = stream->Init(this, PortStream, Pin, m_ulEndpointIndex, Capture != FALSE, DataFormat, &mode);
    if (NT_SUCCESS(status)) {
        *Stream = static_cast<IMiniportWaveRTStreamNotification*>(stream);
        (*Stream)->AddRef();
    }
    creation->Release();  // a failed stream is destroyed here
    return status;
}

// ---------------------------------------------------------------------------
// Signal-processing modes.
// ---------------------------------------------------------------------------
STDMETHODIMP_(NTSTATUS) WaveRtMiniport::GetModes(ULONG Pin, GUID* SignalProcessingMode, ULONG* NumSignalProcessingModes)
{
    // A pin outside the filter is refused before the mode table is read.
    RefreshDeviceRate();
    if (Pin >= PinCount()) {
        return STATUS_INVALID_PARAMETER;
    }
    const ModeAndDefaultFormat* modes = nullptr;
    ULONG count = GetPinSupportedModes(Pin, &modes);
    // A pin whose entry lists no modes answers STATUS_NOT_SUPPORTED rather than a count of 0.
    if (count == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    NTSTATUS status = STATUS_SUCCESS;
    // A null array is a count query. If the array is too short, the count is still written so the
    // caller can retry with the right size.
    if (SignalProcessingMode != nullptr) {
        if (*NumSignalProcessingModes < count) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            for (ULONG i = 0; i < count; ++i) {
                SignalProcessingMode[i] = modes[i].Mode;
            }
        }
    }
    *NumSignalProcessingModes = count;
    return status;
}

// The function walks a KSMULTIPLE_ITEM list of KSATTRIBUTEs, where every entry must be a
// signal-processing-mode attribute; the last entry wins. Mode starts as the default, so a Count of
// 0 succeeds with the default. Example: Size 48 and Count 1 hold one 40-byte attribute, and left
// goes from 40 to 0.
NTSTATUS readSignalProcessingMode(const VOID* AttributeList, ULONG Size, GUID* Mode)
{
    *Mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
    if (AttributeList == nullptr || Size < sizeof(KSMULTIPLE_ITEM)) {
        return STATUS_INVALID_PARAMETER;
    }
    const UCHAR* at = static_cast<const UCHAR*>(AttributeList);
    KSMULTIPLE_ITEM header;
    RtlCopyMemory(&header, at, sizeof header);
    // The list's own size bounds the walk; it may not claim more than is there.
    if (header.Size < sizeof header || header.Size > Size) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG left = header.Size - sizeof header;
    at += sizeof header;
    for (ULONG i = 0; i < header.Count; ++i) {
        // Each entry needs at least its 24-byte KSATTRIBUTE header in the remaining bytes. A Count
        // larger than the entries that fit fails here.
        if (left < sizeof(KSATTRIBUTE)) {
            return STATUS_INVALID_PARAMETER;
        }
        KSATTRIBUTE attribute;
        RtlCopyMemory(&attribute, at, sizeof attribute);
        // Any other attribute GUID rejects the whole list with STATUS_NOT_SUPPORTED, not with an
        // invalid-parameter status.
        if (!IsEqualGUID(attribute.Attribute, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE)) {
            return STATUS_NOT_SUPPORTED;
        }
        // The entry must fit in the remaining bytes, and its declared size must be exactly the
        // mode attribute's size. Either failure rejects the list.
        if (left < sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE) ||
            attribute.Size != sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE)) {
            return STATUS_INVALID_PARAMETER;
        }
        RtlCopyMemory(Mode, at + sizeof(KSATTRIBUTE), sizeof(GUID));
        // The step is rounded up to 8 and capped at the bytes left, so a final entry without
        // padding ends the walk at exactly 0.
        ULONG step = align8(attribute.Size);
        if (step > left) {
            step = left;
        }
        at += step;
        left -= step;
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Format checks.
// ---------------------------------------------------------------------------
NTSTATUS WaveRtMiniport::IsFormatSupported(ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat)
{
    // Because Bytes equals FormatSize here, the clamp in CheckFormat changes nothing.
    return CheckFormat(Pin, Capture, DataFormat, DataFormat->FormatSize);
}

// The format check over the Bytes of DataFormat that are present (at most its
// FormatSize). The capture flag is not consulted: the filter's kind decides.
NTSTATUS WaveRtMiniport::CheckFormat(ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat, ULONG Bytes)
{
    UNREFERENCED_PARAMETER(Capture);
    // A pin outside the filter is refused before the rate is refreshed.
    if (Pin >= PinCount()) {
        return STATUS_INVALID_PARAMETER;
    }
    // The rate is refreshed first, so the comparison below uses the device's current rate.
    RefreshDeviceRate();
    const KSDATAFORMAT_WAVEFORMATEXTENSIBLE* formats = nullptr;
    // A pin with no table entry yields 0 formats. The loop is then skipped and the result is
    // STATUS_NO_MATCH.
    ULONG count = GetPinSupportedFormats(Pin, &formats);

    // The format's own sizes are checked before any of its fields is read:
    // a WAVEFORMATEX, its extra bytes and, for the extensible tag, the
    // extensible fields must lie inside the format.
    if (Bytes > DataFormat->FormatSize) {
        Bytes = DataFormat->FormatSize;
    }
    // Fewer than 82 bytes cannot hold a WAVEFORMATEX, so nothing past the header is read.
    if (Bytes < kWaveFormatExEnd) {
        return STATUS_NO_MATCH;
    }
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
    RtlZeroMemory(&format, sizeof format);
    // At most 104 bytes are copied into a zeroed local. Extensible fields past Bytes therefore
    // read 0.
    RtlCopyMemory(&format, DataFormat, Bytes < kExtensibleEnd ? Bytes : kExtensibleEnd);
    const WAVEFORMATEX& wave = format.WaveFormatExt.Format;
    const bool extensible = wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    // Example: cbSize 30 needs 112 bytes, so a 104-byte format fails. An extensible tag in a
    // 90-byte format fails as well.
    if (kWaveFormatExEnd + ULONG(wave.cbSize) > Bytes || (extensible && Bytes < kExtensibleEnd)) {
        return STATUS_NO_MATCH;
    }

    KeAcquireSpinLock(&m_PinTableLock, &m_PinTableLockIrql);
    ULONG rate = m_ulDeviceRate;
    KeReleaseSpinLock(&m_PinTableLock, m_PinTableLockIrql);
    if (wave.nSamplesPerSec != rate) {
        return STATUS_NO_MATCH;
    }
    // A block align or byte rate of 0 would later divide.
    if (wave.nBlockAlign == 0 || wave.nAvgBytesPerSec == 0) {
        return STATUS_NO_MATCH;
    }

    // Capture filters also require the entry's block align and channel mask. Render filters accept
    // any block align and mask that pass the other checks.
    const bool captureFilter = m_ulDeviceType == ENDPOINT_DEVICE_CAPTURE;
    for (ULONG i = 0; i < count; ++i) {
        const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& entry = formats[i];
        const WAVEFORMATEX& own = entry.WaveFormatExt.Format;
        if (!IsEqualGUID(format.DataFormat.MajorFormat, entry.DataFormat.MajorFormat) ||
            !IsEqualGUID(format.DataFormat.SubFormat, entry.DataFormat.SubFormat) ||
            !IsEqualGUID(format.DataFormat.Specifier, entry.DataFormat.Specifier)) {
            continue;
        }
        // A plain format's tag must equal the low 16 bits of the entry subformat's Data1. For
        // example, the PCM subtype's Data1 of 1 matches WAVE_FORMAT_PCM.
        if (!extensible && wave.wFormatTag != USHORT(entry.WaveFormatExt.SubFormat.Data1 & 0xFFFF)) {
            continue;
        }
        // Mono is never accepted. The upper channel bound comes from the endpoint record, not from
        // the table entry.
        if (wave.nChannels < 2 || wave.nChannels > m_DeviceMaxChannels || wave.nSamplesPerSec != own.nSamplesPerSec) {
            continue;
        }
        // The copy routines handle exactly the entries' containers.
        if (wave.wBitsPerSample != own.wBitsPerSample) {
            continue;
        }
        if (captureFilter && wave.nBlockAlign != own.nBlockAlign) {
            continue;
        }
        if (extensible) {
            // An extensible format must declare at least 22 extra bytes and match the entry's
            // valid bits and subformat. On a capture filter it must also match the channel mask.
            if (wave.cbSize < kExtensibleExtra ||
                format.WaveFormatExt.Samples.wValidBitsPerSample != entry.WaveFormatExt.Samples.wValidBitsPerSample ||
                !IsEqualGUID(format.WaveFormatExt.SubFormat, entry.WaveFormatExt.SubFormat) ||
                (captureFilter && format.WaveFormatExt.dwChannelMask != entry.WaveFormatExt.dwChannelMask)) {
                continue;
            }
        }
        // The first entry that passes every check accepts the format; the order of the entries
        // does not change the result.
        return STATUS_SUCCESS;
    }
    return STATUS_NO_MATCH;
}

// ---------------------------------------------------------------------------
// Pin table queries.
// ---------------------------------------------------------------------------
ULONG WaveRtMiniport::GetPinSupportedFormats(ULONG Pin, const KSDATAFORMAT_WAVEFORMATEXTENSIBLE** Formats)
{
    ULONG count = 0;
    *Formats = nullptr;
    KeAcquireSpinLock(&m_PinTableLock, &m_PinTableLockIrql);
    // The pin is bounded by the record's table count, not by PinCount. The returned pointer points
    // into the record's table, which is still read after the lock is released.
    if (m_pPinFormatsAndModes != nullptr && Pin < m_pMiniportPair->PinFormatsAndModesCount) {
        *Formats = m_pPinFormatsAndModes[Pin].Formats;
        count = m_pPinFormatsAndModes[Pin].FormatCount;
    }
    KeReleaseSpinLock(&m_PinTableLock, m_PinTableLockIrql);
    return count;
}

ULONG WaveRtMiniport::GetPinSupportedModes(ULONG Pin, const ModeAndDefaultFormat** Modes)
{
    // Every mode query refreshes the rate as well, even though the mode table does not depend on
    // it.
    RefreshDeviceRate();
    ULONG count = 0;
    KeAcquireSpinLock(&m_PinTableLock, &m_PinTableLockIrql);
    if (m_pPinFormatsAndModes != nullptr && Pin < m_pMiniportPair->PinFormatsAndModesCount) {
        count = m_pPinFormatsAndModes[Pin].ModeCount;
        // Modes may be null when only the count is wanted.
        if (Modes != nullptr) {
            *Modes = count != 0 ? m_pPinFormatsAndModes[Pin].Modes : nullptr;
        }
    } else if (Modes != nullptr) {
        *Modes = nullptr;
    }
    KeReleaseSpinLock(&m_PinTableLock, m_PinTableLockIrql);
    return count;
}

// The result is false when there is no table or when the pin lies past its count.
BOOLEAN WaveRtMiniport::PinTypeIs(ULONG Pin, ULONG Type)
{
    KeAcquireSpinLock(&m_PinTableLock, &m_PinTableLockIrql);
    BOOLEAN result = m_pPinFormatsAndModes != nullptr && Pin < m_pMiniportPair->PinFormatsAndModesCount &&
                     m_pPinFormatsAndModes[Pin].PinType == Type;
    KeReleaseSpinLock(&m_PinTableLock, m_PinTableLockIrql);
    return result;
}

BOOLEAN WaveRtMiniport::IsBridgePin(ULONG Pin) { return PinTypeIs(Pin, PIN_TYPE_BRIDGE); }
BOOLEAN WaveRtMiniport::IsSystemRenderPin(ULONG Pin) { return PinTypeIs(Pin, PIN_TYPE_SYSTEM_RENDER); }
BOOLEAN WaveRtMiniport::IsSystemCapturePin(ULONG Pin) { return PinTypeIs(Pin, PIN_TYPE_SYSTEM_CAPTURE); }

// ---------------------------------------------------------------------------
// Streams.
// ---------------------------------------------------------------------------
NTSTATUS WaveRtMiniport::CheckStreamCreate(ULONG Pin, BOOLEAN Capture)
{
    // A render request needs a system render pin and a capture request needs a system capture pin,
    // so bridge pins never stream.
    if (Capture ? !IsSystemCapturePin(Pin) : !IsSystemRenderPin(Pin)) {
        return STATUS_NOT_SUPPORTED;
    }
    // Render and capture streams share one count against the streaming pin's limit.
    if (m_ulStreamsAllocated >= m_ulMaxStreams) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// A capture stream is only counted. A render stream is counted and stored in the first null slot;
// when no slot is free it is counted but not stored. A pin of any other type changes nothing.
NTSTATUS WaveRtMiniport::AddStream(ULONG Pin, WaveRtStream* Stream)
{
    if (IsSystemCapturePin(Pin)) {
        m_ulStreamsAllocated++;
    } else if (IsSystemRenderPin(Pin)) {
        m_ulStreamsAllocated++;
        for (ULONG i = 0; m_RenderStreams != nullptr && i < m_ulMaxStreams; ++i) {
            if (m_RenderStreams[i] == nullptr) {
                m_RenderStreams[i] = Stream;
                break;
            }
        }
    }
    return STATUS_SUCCESS;
}

// This mirrors AddStream. After a render stream is removed, the rights are recomputed over the
// streams still stored.
NTSTATUS WaveRtMiniport::RemoveStream(ULONG Pin, WaveRtStream* Stream)
{
    if (IsSystemCapturePin(Pin)) {
        m_ulStreamsAllocated--;
    } else if (IsSystemRenderPin(Pin)) {
        m_ulStreamsAllocated--;
        for (ULONG i = 0; m_RenderStreams != nullptr && i < m_ulMaxStreams; ++i) {
            if (m_RenderStreams[i] == Stream) {
                m_RenderStreams[i] = nullptr;
                break;
            }
        }
        UpdateDrmRights();
    }
    return STATUS_SUCCESS;
}

// UpdateDrmRights collects the contentId of each stored render stream, asks the DRM port for their
// mix and keeps that mix's rights. The old mixed id is destroyed only after the new rights are
// read, so a failure keeps the previous id and rights. With no stored streams it returns
// STATUS_UNSUCCESSFUL and changes nothing.
NTSTATUS WaveRtMiniport::UpdateDrmRights()
{
    if (m_pDrmPort == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    // The array has one ULONG per table slot, so n never exceeds its length.
    auto* ids = static_cast<PULONG>(WdmRtAllocate(NonPagedPoolNx, sizeof(ULONG) * m_ulMaxStreams, WDMRT_TAG_SPEAKER));
    if (ids == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG n = 0;
    for (ULONG i = 0; m_RenderStreams != nullptr && i < m_ulMaxStreams; ++i) {
        if (m_RenderStreams[i] != nullptr) {
            ids[n++] = m_RenderStreams[i]->contentId;
        }
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (n != 0) {
        ULONG mixed = 0;
        status = m_pDrmPort->CreateContentMixed(ids, n, &mixed);
        if (NT_SUCCESS(status)) {
            DRMRIGHTS rights;
            status = m_pDrmPort->GetContentRights(mixed, &rights);
            if (NT_SUCCESS(status)) {
                // The previous mix is released only now, once its replacement's rights are in
                // hand.
                m_pDrmPort->DestroyContent(m_ulMixedContentId);
                m_ulMixedContentId = mixed;
                m_DrmRights = rights;
            } else {
                // The new mix is dropped when its rights cannot be read, leaving the previous mix
                // and rights in place.
                m_pDrmPort->DestroyContent(mixed);
            }
        }
    }
    WdmRtFree(ids, WDMRT_TAG_SPEAKER);
    return status;
}

// ---------------------------------------------------------------------------
// Pin properties and the pin-capability event.
// ---------------------------------------------------------------------------
NTSTATUS NTAPI PropertyHandler_WaveFilter(PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();
    // miniportOf returns a referenced miniport, and that reference is released before returning.
    WaveRtMiniport* miniport = miniportOf(PropertyRequest->MajorTarget);
    if (miniport == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    const PCPROPERTY_ITEM* item = PropertyRequest->PropertyItem;
    // Only the two proposed-format ids of the pin set are handled. Any other property keeps
    // STATUS_INVALID_DEVICE_REQUEST.
    if (IsEqualGUID(*item->Set, KSPROPSETID_Pin)) {
        if (item->Id == KSPROPERTY_PIN_PROPOSEDATAFORMAT) {
            status = miniport->ProposeDataFormat(PropertyRequest);
        } else if (item->Id == KSPROPERTY_PIN_PROPOSEDATAFORMAT2) {
            status = miniport->ProposeDataFormat2(PropertyRequest);
        }
    }
    static_cast<IMiniportWaveRT*>(miniport)->Release();
    return status;
}

NTSTATUS WaveRtMiniport::ProposeDataFormat(PPCPROPERTY_REQUEST PropertyRequest)
{
    // The instance must hold the pin id and the reserved word before the pin id is read.
    if (PropertyRequest->InstanceSize < kKspPinBytes || PropertyRequest->Instance == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG pin;
    RtlCopyMemory(&pin, PropertyRequest->Instance, sizeof pin);
    if (pin >= PinCount()) {
        return STATUS_INVALID_PARAMETER;
    }
    // A bridge pin answers STATUS_NOT_SUPPORTED, and a pin of any other non-streaming type answers
    // STATUS_INVALID_PARAMETER.
    if (!IsSystemRenderPin(pin) && !IsSystemCapturePin(pin)) {
        return IsBridgePin(pin) ? STATUS_NOT_SUPPORTED : STATUS_INVALID_PARAMETER;
    }
    // Basic support is answered before any value-size check, with no type id.
    if ((PropertyRequest->Verb & KSPROPERTY_TYPE_BASICSUPPORT) != 0) {
        return PropertyHandlerBasicSupport(PropertyRequest, PropertyRequest->PropertyItem->Flags, 0xFFFF);
    }
    // A zero value size is a size query answered with 104 bytes.
    if (PropertyRequest->ValueSize == 0) {
        PropertyRequest->ValueSize = kExtensibleEnd;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (PropertyRequest->ValueSize < kExtensibleEnd) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // GET is refused. A request with neither GET nor SET succeeds without checking a format.
    if ((PropertyRequest->Verb & KSPROPERTY_TYPE_GET) != 0) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if ((PropertyRequest->Verb & KSPROPERTY_TYPE_SET) == 0) {
        return STATUS_SUCCESS;
    }
    auto* format = static_cast<PKSDATAFORMAT>(PropertyRequest->Value);
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE proposed;
    // ValueSize is at least 104 by now, so this copy stays inside the value.
    RtlCopyMemory(&proposed, format, sizeof proposed);
    const WAVEFORMATEX& wave = proposed.WaveFormatExt.Format;
    // This quick test reads the stored rate without refreshing it. CheckFormat then refreshes the
    // rate and compares again under the lock.
    if (wave.wBitsPerSample < 16 || wave.nSamplesPerSec != m_ulDeviceRate) {
        return STATUS_NO_MATCH;
    }
    // The value holds ValueSize bytes, whatever the format's size claims.
    return CheckFormat(pin, IsSystemCapturePin(pin), format, PropertyRequest->ValueSize);
}

// ProposeDataFormat2 answers a GET with the default format of the mode named in the instance's
// attribute list. The format is followed, at its size rounded up to 8, by a copy of that list. The
// value size it needs is known only after the list is parsed.
NTSTATUS WaveRtMiniport::ProposeDataFormat2(PPCPROPERTY_REQUEST PropertyRequest)
{
    if (PropertyRequest->InstanceSize < kKspPinBytes || PropertyRequest->Instance == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG pin;
    RtlCopyMemory(&pin, PropertyRequest->Instance, sizeof pin);
    if (pin >= PinCount()) {
        return STATUS_INVALID_PARAMETER;
    }
    const ModeAndDefaultFormat* modes = nullptr;
    ULONG count = GetPinSupportedModes(pin, &modes);
    bool anyDefault = false;
    // The pin is refused unless at least one of its modes has a default format.
    for (ULONG i = 0; i < count; ++i) {
        anyDefault |= modes[i].DefaultFormat != nullptr;
    }
    if (!anyDefault) {
        return STATUS_NOT_SUPPORTED;
    }
    if ((PropertyRequest->Verb & KSPROPERTY_TYPE_BASICSUPPORT) != 0) {
        return PropertyHandlerBasicSupport(PropertyRequest, PropertyRequest->PropertyItem->Flags, 0xFFFF);
    }

    // The attribute list after the pin id and reserved word.
    const UCHAR* list = static_cast<const UCHAR*>(PropertyRequest->Instance) + kKspPinBytes;
    // InstanceSize is at least 8 here, so the subtraction cannot wrap. An instance of exactly 8
    // bytes leaves 0 list bytes, which readSignalProcessingMode rejects.
    ULONG listBytes = PropertyRequest->InstanceSize - kKspPinBytes;
    GUID mode;
    NTSTATUS status = readSignalProcessingMode(list, listBytes, &mode);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PKSDATAFORMAT defaultFormat = nullptr;
    // The first mode whose GUID matches supplies the default format; a matched mode without one is
    // refused below.
    for (ULONG i = 0; i < count; ++i) {
        if (IsEqualGUID(modes[i].Mode, mode)) {
            defaultFormat = modes[i].DefaultFormat;
            break;
        }
    }
    if (defaultFormat == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    KSMULTIPLE_ITEM header;
    // readSignalProcessingMode has already checked that header.Size lies between 8 and listBytes,
    // so the copy below stays inside the instance.
    RtlCopyMemory(&header, list, sizeof header);
    // Example: a 104-byte format followed by a 48-byte list needs 152 bytes, and an 82-byte format
    // followed by the same list needs 88 + 48 = 136.
    ULONG formatBytes = align8(defaultFormat->FormatSize);
    ULONG needed = formatBytes + header.Size;
    // A wrap in align8 or in the sum makes a value smaller than its operand, and such a request is
    // refused.
    if (formatBytes < defaultFormat->FormatSize || needed < formatBytes) {
        return STATUS_INVALID_PARAMETER;
    }
    if (PropertyRequest->ValueSize == 0) {
        PropertyRequest->ValueSize = needed;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (PropertyRequest->ValueSize < needed) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Only GET fills the value; a SET that passes the size checks is refused here.
    if ((PropertyRequest->Verb & KSPROPERTY_TYPE_GET) == 0) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    auto* value = static_cast<UCHAR*>(PropertyRequest->Value);
    // The value is zeroed so the padding between the format and the list reads 0.
    RtlZeroMemory(value, needed);
    RtlCopyMemory(value, defaultFormat, defaultFormat->FormatSize);
    // The copied flags are replaced by the attributes flag alone, which marks that a list follows
    // the format.
    reinterpret_cast<PKSDATAFORMAT>(value)->Flags = KSDATAFORMAT_ATTRIBUTES;
    RtlCopyMemory(value + formatBytes, list, header.Size);
    PropertyRequest->ValueSize = needed;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI EventHandler_PinCapsChange(PPCEVENT_REQUEST EventRequest)
{
    // The reference taken by miniportOf is released once PinCapsChangeEvent returns.
    WaveRtMiniport* miniport = miniportOf(EventRequest->MajorTarget);
    if (miniport == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = miniport->PinCapsChangeEvent(EventRequest);
    static_cast<IMiniportWaveRT*>(miniport)->Release();
    return status;
}

NTSTATUS WaveRtMiniport::PinCapsChangeEvent(PPCEVENT_REQUEST EventRequest)
{
    const PCEVENT_ITEM* item = EventRequest->EventItem;
    // Requests from any event set other than pin capabilities are refused before the verb is read.
    if (item == nullptr || item->Set == nullptr || !IsEqualGUID(*item->Set, KSEVENTSETID_PinCapsChange)) {
        return STATUS_INVALID_PARAMETER;
    }
    // ADD needs an event entry, the format-change id and the port's event list. REMOVE and SUPPORT
    // succeed without doing anything, and any other verb is refused.
    switch (EventRequest->Verb) {
    case PCEVENT_VERB_ADD:
        if (EventRequest->EventEntry == nullptr) {
            return STATUS_UNSUCCESSFUL;
        }
        if (item->Id != KSEVENT_PINCAPS_FORMATCHANGE) {
            return STATUS_INVALID_PARAMETER;
        }
        if (m_pPortEvents == nullptr) {
            return STATUS_UNSUCCESSFUL;  // the port offers no event list
        }
        // The entry joins the port's event list; no list is kept by the miniport itself.
        m_pPortEvents->AddEventToEventList(EventRequest->EventEntry);
        return STATUS_SUCCESS;
    case PCEVENT_VERB_REMOVE:
    case PCEVENT_VERB_SUPPORT: return STATUS_SUCCESS;
    default: return STATUS_INVALID_PARAMETER;
    }
}
