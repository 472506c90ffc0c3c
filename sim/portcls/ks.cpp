/*++
Module: ks.cpp (simulated platform, port class library)
    Kernel streaming on the library's filter and pin file objects. The KS
    I/O controls are METHOD_NEITHER: the caller's buffers are probed and
    captured into kernel memory before anything else looks at them, so a bad
    user address is an error that reaches no driver, and results are copied
    back only after the handler returned. Handlers run at PASSIVE_LEVEL in the
    caller's thread and process.

    The library answers the pin and topology properties itself from the
    miniport's filter descriptor (a data range flagged with attributes is
    followed in the pin's list by its attribute list, which is not a range),
    hands the descriptor's automation items to the miniport's handlers with
    the exact instance and value sizes, creates pins with the checks kernel
    streaming makes, and maps the WaveRT pin requests onto the stream.
--*/
#include "portcls_internal.h"

#include <sim/process.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace sim {
namespace pc {

namespace {

// Pool tag for every data format copy the library owns: the connect format a pin is created with
// and any format a set later replaces it with. Every allocation and free of such a copy in this
// file uses it.
constexpr ULONG kFormatTag = poolTag("PcFm");

// Stores the status and byte count in the IRP, completes it without a priority boost and returns
// the same status, so a dispatch path can end with a single return. Once this runs, the IRP
// belongs to the I/O manager and must not be touched again.
NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Rounds up to the next multiple of 8, the spacing between items in a KS multiple-item list: 13
// becomes 16, 17 becomes 24, and 16 stays 16. A value within 7 of the ULONG maximum wraps to a
// small number.
ULONG align8(ULONG n) { return (n + 7) & ~7u; }

// Pin descriptors are stepped by the descriptor's own PinSize rather than by
// sizeof(PCPIN_DESCRIPTOR), so a miniport that declares larger per-pin entries is still indexed
// correctly. A null descriptor or an id at or past PinCount yields null, which every caller treats
// as an invalid pin.
const PCPIN_DESCRIPTOR* pinDescriptor(const PCFILTER_DESCRIPTOR* d, ULONG pin)
{
    if (d == nullptr || pin >= d->PinCount) {
        return nullptr;
    }
    return reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(d->Pins) +
                                                     size_t(pin) * d->PinSize);
}

// GUID_NULL on either side works as a wildcard. A client range with a null subformat therefore
// matches every subformat the pin offers, and a pin range with a null specifier accepts any
// specifier.
bool guidMatches(const GUID& wanted, const GUID& offered)
{
    return IsEqualGUID(wanted, GUID_NULL) || IsEqualGUID(offered, GUID_NULL) || IsEqualGUID(wanted, offered);
}

// The real ranges of a pin, skipping the attribute list after a flagged range.
std::vector<std::pair<PKSDATARANGE, PKSMULTIPLE_ITEM>> rangesOf(const PCPIN_DESCRIPTOR* pin)
{
    // Each pair holds a real range and the attribute list that follows it, or null when the range
    // has no list.
    std::vector<std::pair<PKSDATARANGE, PKSMULTIPLE_ITEM>> out;
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    for (ULONG i = 0; i < ks.DataRangesCount; ++i) {
        PKSDATARANGE range = ks.DataRanges[i];
        PKSMULTIPLE_ITEM attributes = nullptr;
        // The attribute list is consumed by advancing i inside the loop, so it never appears as a
        // range of its own. A flagged range that is the last entry gets no list. For example, the
        // entries [A (flagged), L, B] give two pairs: (A, L) and (B, null).
        if ((range->Flags & KSDATARANGE_ATTRIBUTES) != 0 && i + 1 < ks.DataRangesCount) {
            attributes = reinterpret_cast<PKSMULTIPLE_ITEM>(ks.DataRanges[++i]);
        }
        out.emplace_back(range, attributes);
    }
    return out;
}

// ---- captured request buffers ----

struct Request {
    // The IRP being served; finish completes it with the result.
    PIRP irp;
    // The requestor mode decides how the buffers move. A kernel caller's buffers are copied
    // directly, and a user caller's go through the checked user copies, both in capture and in
    // finish.
    KPROCESSOR_MODE mode;
    // Kernel copy of the input buffer: the KSPROPERTY or KSEVENT header followed by any instance
    // data. Handlers read only this copy, never the caller's memory.
    std::vector<UCHAR> in;
    // Kernel copy of the output buffer, sized to its full length. It brings a set's value in and
    // carries a get's answer out; finish copies the answer back to userOut.
    std::vector<UCHAR> out;
    // The caller's output address, kept for the copy back. For an enabled event it is also the
    // identity that a later disable request must name.
    PVOID userOut = nullptr;
    // The caller's input address. A disable request compares it with the userOut recorded when the
    // event was enabled.
    const void* userIn = nullptr;
};

// Both vectors are sized before any check, so r is fully formed even when capture fails. Under
// METHOD_NEITHER the input arrives in Type3InputBuffer and the output address in the IRP's
// UserBuffer.
NTSTATUS capture(PIRP irp, Request& r)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    r.irp = irp;
    r.mode = irp->RequestorMode;
    r.userIn = stack->Parameters.DeviceIoControl.Type3InputBuffer;
    r.userOut = irp->UserBuffer;
    r.in.assign(inLength, 0);
    r.out.assign(outLength, 0);
    // A nonzero length paired with a null address is refused before anything is copied.
    if (inLength != 0 && r.userIn == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (outLength != 0 && r.userOut == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // A kernel-mode caller's addresses are used as they stand, with plain copies and no checks.
    if (r.mode == KernelMode) {
        if (inLength != 0) std::memcpy(r.in.data(), r.userIn, inLength);
        if (outLength != 0) std::memcpy(r.out.data(), r.userOut, outLength);
        return STATUS_SUCCESS;
    }
    // The checked copies refuse what a probe would raise on.
    NTSTATUS status = STATUS_SUCCESS;
    // A failure from either checked copy is returned unchanged. dispatchKsIoctl then completes the
    // IRP with it and zero bytes, so no handler ever sees a partial capture.
    if (inLength != 0) status = sim_copy_from_user(r.in.data(), r.userIn, inLength);
    // A set's value travels in the output buffer.
    if (NT_SUCCESS(status) && outLength != 0) status = sim_copy_from_user(r.out.data(), r.userOut, outLength);
    return status;
}

// Only a success that carries bytes is copied back. STATUS_BUFFER_OVERFLOW, the answer to a size
// query, reports the needed size in Information without copying anything. The count is clamped to
// the output length, so a handler that claims more copies only what the buffer holds. A failing
// user copy turns the success into STATUS_ACCESS_VIOLATION with zero bytes. Every error status
// completes with Information zero, while warnings and successes keep their count.
NTSTATUS finish(Request& r, NTSTATUS status, ULONG information)
{
    if (NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW && information != 0) {
        information = std::min<ULONG>(information, (ULONG)r.out.size());
        if (r.mode == KernelMode) {
            std::memcpy(r.userOut, r.out.data(), information);
        } else if (!NT_SUCCESS(sim_copy_to_user(r.userOut, r.out.data(), information))) {
            status = STATUS_ACCESS_VIOLATION;
            information = 0;
        }
    }
    if (NT_ERROR(status)) {
        information = 0;
    }
    return complete(r.irp, status, information);
}

// A fixed-size value: size check for a get.
NTSTATUS needValue(Request& r, ULONG size, ULONG* information)
{
    // An empty output buffer is a size query: the needed size goes to *information, and
    // STATUS_BUFFER_OVERFLOW carries it through finish without a copy. A buffer shorter than size
    // is an error, and a longer one is accepted. Callers treat any result other than
    // STATUS_SUCCESS as final.
    if (r.out.empty()) {
        *information = size;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (r.out.size() < size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}

// Writes a fixed-size value after the size check. For example, a ULONG asked for with an 8-byte
// buffer succeeds with information 4, while an empty buffer gets STATUS_BUFFER_OVERFLOW with
// information 4.
template <typename T>
NTSTATUS getValue(Request& r, const T& value, ULONG* information)
{
    NTSTATUS status = needValue(r, sizeof(T), information);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    std::memcpy(r.out.data(), &value, sizeof(T));
    *information = sizeof(T);
    return STATUS_SUCCESS;
}

// A KSMULTIPLE_ITEM answer from its item bytes.
NTSTATUS getMultiple(Request& r, ULONG count, const std::vector<UCHAR>& items, ULONG* information)
{
    // The size counts the 8-byte header plus the item bytes, as KSMULTIPLE_ITEM.Size must. For
    // example, two GUIDs give Size 8 + 32 = 40 and Count 2. Any padding between items is already
    // in the item bytes the caller built.
    ULONG size = (ULONG)(sizeof(KSMULTIPLE_ITEM) + items.size());
    NTSTATUS status = needValue(r, size, information);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    KSMULTIPLE_ITEM header{size, count};
    std::memcpy(r.out.data(), &header, sizeof header);
    if (!items.empty()) std::memcpy(r.out.data() + sizeof header, items.data(), items.size());
    *information = size;
    return STATUS_SUCCESS;
}

// Appends raw bytes. With pad set, the whole vector is then zero-filled up to a multiple of 8, so
// the next item starts 8-aligned. Because getMultiple places these bytes after an 8-byte header,
// the same alignment holds within the finished list.
void appendBytes(std::vector<UCHAR>& to, const void* from, size_t bytes, bool pad)
{
    const auto* p = static_cast<const UCHAR*>(from);
    to.insert(to.end(), p, p + bytes);
    if (pad) to.resize((to.size() + 7) & ~size_t(7), 0);
}

}  // namespace

// ===========================================================================
// Port stream: the pages a WaveRT stream's buffer lives in.
// ===========================================================================
class CPortStream final : public IPortWaveRTStream {
public:
    // Only IUnknown and IPortWaveRTStream are answered, each adding a reference. Any other
    // interface sets the out pointer to null and fails.
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, void** object) override
    {
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPortWaveRTStream)) {
            *object = static_cast<IPortWaveRTStream*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // The count starts at one, held by the pin that created the object. The Release that brings it
    // to zero deletes the object.
    STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)InterlockedIncrement(&m_refs); }
    STDMETHODIMP_(ULONG) Release() override
    {
        LONG left = InterlockedDecrement(&m_refs);
        if (left == 0) delete this;
        return (ULONG)left;
    }
    // Asks for pages from physical address zero up to the caller's bound, with no skip between
    // chunks.
    STDMETHODIMP_(PMDL) AllocatePagesForMdl(PHYSICAL_ADDRESS HighAddress, SIZE_T TotalBytes) override
    {
        PHYSICAL_ADDRESS zero{};
        return MmAllocatePagesForMdl(zero, HighAddress, zero, TotalBytes);
    }
    // Passes the caller's low and high bounds and a zero skip to the same page allocator used by
    // the non-contiguous call.
    STDMETHODIMP_(PMDL) AllocateContiguousPagesForMdl(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress,
                                                      SIZE_T TotalBytes) override
    {
        PHYSICAL_ADDRESS zero{};
        return MmAllocatePagesForMdl(LowAddress, HighAddress, zero, TotalBytes);
    }
    // Maps into system space with no preferred address and without bug-checking on failure, so a
    // failure comes back as null.
    STDMETHODIMP_(PVOID) MapAllocatedPages(PMDL Mdl, MEMORY_CACHING_TYPE CacheType) override
    {
        return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, CacheType, nullptr, FALSE, NormalPagePriority);
    }
    STDMETHODIMP_(VOID) UnmapAllocatedPages(PVOID BaseAddress, PMDL Mdl) override
    {
        MmUnmapLockedPages(BaseAddress, Mdl);
    }
    // Frees the pages first and then the MDL structure itself, which the page allocation leaves to
    // its caller.
    STDMETHODIMP_(VOID) FreePagesFromMdl(PMDL Mdl) override
    {
        MmFreePagesFromMdl(Mdl);
        ExFreePool(Mdl);
    }
    // Counts the pages the buffer touches, including its offset into the first page. For example,
    // offset 0x100 with 0x2000 bytes on 4096-byte pages gives (0x100 + 0x2000 + 0xFFF) / 0x1000 =
    // 3.
    STDMETHODIMP_(ULONG) GetPhysicalPagesCount(PMDL Mdl) override
    {
        return (MmGetMdlByteOffset(Mdl) + MmGetMdlByteCount(Mdl) + PAGE_SIZE - 1) / PAGE_SIZE;
    }
    STDMETHODIMP_(PHYSICAL_ADDRESS) GetPhysicalPageAddress(PMDL Mdl, ULONG Index) override
    {
        // The address is the MDL's start virtual address with its low 12 bits and every bit above
        // bit 31 cleared, plus Index pages. For example, StartVa 0x12345678 with Index 2 gives
        // 0x12347000 on 4096-byte pages.
        PHYSICAL_ADDRESS address{};
        address.QuadPart =
            (LONGLONG)(reinterpret_cast<uintptr_t>(Mdl->StartVa) & 0xFFFFF000u) + LONGLONG(Index) * PAGE_SIZE;
        return address;
    }

private:
    // Reference count, changed only through the interlocked calls.
    LONG m_refs = 1;
};

namespace {

// ===========================================================================
// Properties.
// ===========================================================================
struct PropertyCall {
    // The device whose lock guards the instance counts, the connection list and the subdevice
    // list.
    Device* device;
    // The KS object stored in the request's file object.
    KsObject* object;
    // The filter itself, or for a pin the filter it was created on. property() always sets it
    // before any handler runs.
    Filter* filter;
    // Null on a filter request. property() uses it to pick pinProperty over filterProperty and to
    // decide whether to hold the pin's mutex.
    Pin* pin;
    // A copy of the leading KSPROPERTY of the input.
    KSPROPERTY property;
    // Exactly one of GET, SET or BASICSUPPORT; property() refuses every other combination before a
    // handler sees it.
    ULONG verb;
};

// The pin id of a KSP_PIN instance, checked against the descriptor.
NTSTATUS pinOf(Request& r, Filter* filter, ULONG* pinId, const PCPIN_DESCRIPTOR** pin)
{
    // An input shorter than a KSP_PIN is a size error. An id beyond the descriptor's pins is an
    // invalid parameter, and *pin is then null.
    if (r.in.size() < sizeof(KSP_PIN)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    *pinId = reinterpret_cast<const KSP_PIN*>(r.in.data())->PinId;
    *pin = pinDescriptor(filter->port->descriptor(), *pinId);
    return *pin != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// Returns the subdevice's first registered link in its user-mode form, or an empty string when it
// has no links.
std::u16string userLinkOf(Subdevice* subdevice)
{
    // "\??\X" for the driver, "\\?\X" for user mode; the audio interface first.
    if (subdevice->links.empty()) {
        return {};
    }
    const UNICODE_STRING& link = subdevice->links[0];
    std::u16string text(link.Buffer, link.Length / sizeof(WCHAR));
    if (text.size() > 4 && text.compare(0, 4, u"\\??\\") == 0) {
        text[1] = u'\\';
    }
    return text;
}

// Formats the GUID in braced, uppercase hexadecimal form, then widens each ASCII character to
// char16_t. The 38 characters and the NUL fit in the 40-byte buffer.
std::u16string guidText(const GUID& g)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return std::u16string(text, text + std::strlen(text));
}

// The library's default intersection: an audio range pair gives a wave
// format in their overlap; any other pair the pin's range as the format.
NTSTATUS defaultIntersection(PKSDATARANGE client, ULONG clientSize, PKSDATARANGE own, std::vector<UCHAR>& out,
                             ULONG* information)
{
    // A pair counts as audio only when the pin's range has the WAVEFORMATEX specifier and both
    // ranges are large enough for KSDATARANGE_AUDIO. For the client range, both its received
    // length and its declared size are checked. Any other pair is answered with a plain
    // KSDATAFORMAT taken from the pin's range.
    bool audio = IsEqualGUID(own->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) &&
                 own->FormatSize >= sizeof(KSDATARANGE_AUDIO) && clientSize >= sizeof(KSDATARANGE_AUDIO) &&
                 client->FormatSize >= sizeof(KSDATARANGE_AUDIO);
    ULONG size = audio ? (ULONG)sizeof(KSDATAFORMAT_WAVEFORMATEX) : (ULONG)sizeof(KSDATAFORMAT);
    // This follows the same size-query rule as needValue: an empty buffer gets the needed size
    // with STATUS_BUFFER_OVERFLOW.
    if (out.empty()) {
        *information = size;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (out.size() < size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (!audio) {
        // The pin's own range header is used as the format, with its size set to a bare header and
        // its flags cleared, so no attribute list is implied.
        KSDATAFORMAT format = *own;
        format.FormatSize = sizeof(KSDATAFORMAT);
        format.Flags = 0;
        std::memcpy(out.data(), &format, sizeof format);
        *information = size;
        return STATUS_SUCCESS;
    }
    auto* a = reinterpret_cast<const KSDATARANGE_AUDIO*>(client);
    auto* b = reinterpret_cast<const KSDATARANGE_AUDIO*>(own);
    // Each value is the top of the overlap, taking the smaller maximum of the two ranges. For
    // example, a client range of 2 channels, 16–24 bits and 44100–48000 Hz against a pin range of
    // 8 channels, 16–32 bits and 8000–192000 Hz gives 2 channels, 24 bits and 48000 Hz.
    ULONG channels = std::min(a->MaximumChannels, b->MaximumChannels);
    ULONG bits = std::min(a->MaximumBitsPerSample, b->MaximumBitsPerSample);
    ULONG rate = std::min(a->MaximumSampleFrequency, b->MaximumSampleFrequency);
    // The match fails when the overlap is empty: zero channels, a bit depth below the larger
    // minimum, or a rate below the larger minimum.
    if (channels == 0 || bits < std::max(a->MinimumBitsPerSample, b->MinimumBitsPerSample) ||
        rate < std::max(a->MinimumSampleFrequency, b->MinimumSampleFrequency)) {
        return STATUS_NO_MATCH;
    }
    KSDATAFORMAT_WAVEFORMATEX format{};
    format.DataFormat = *own;
    format.DataFormat.FormatSize = size;
    format.DataFormat.Flags = 0;
    // bits / 8 drops a partial byte, so 20 bits count as 2 bytes. With 2 channels at 24 bits and
    // 48000 Hz, the block align is 6 and the average rate is 288000 bytes per second.
    format.DataFormat.SampleSize = channels * (bits / 8);
    format.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
    format.WaveFormatEx.nChannels = (USHORT)channels;
    format.WaveFormatEx.nSamplesPerSec = rate;
    format.WaveFormatEx.nBlockAlign = (USHORT)(channels * (bits / 8));
    format.WaveFormatEx.nAvgBytesPerSec = rate * format.WaveFormatEx.nBlockAlign;
    format.WaveFormatEx.wBitsPerSample = (USHORT)bits;
    std::memcpy(out.data(), &format, size);
    *information = size;
    return STATUS_SUCCESS;
}

// Serves KSPROPERTY_PIN_DATAINTERSECTION. The input is a KSP_PIN followed by a KSMULTIPLE_ITEM of
// client ranges, each starting 8-aligned. Client ranges are tried in list order, each against
// every pin range. The first result other than STATUS_NO_MATCH decides the answer, whether it is a
// success, a size query or an error.
NTSTATUS dataIntersection(Request& r, Filter* filter, ULONG* information)
{
    ULONG pinId;
    const PCPIN_DESCRIPTOR* pin;
    NTSTATUS status = pinOf(r, filter, &pinId, &pin);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    size_t at = sizeof(KSP_PIN);
    if (r.in.size() < at + sizeof(KSMULTIPLE_ITEM)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    KSMULTIPLE_ITEM list;
    std::memcpy(&list, r.in.data() + at, sizeof list);
    // list.Size includes its own header and must fit in the input after the KSP_PIN, so end never
    // passes r.in.size().
    if (list.Size < sizeof list || list.Size > r.in.size() - at) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    size_t end = at + list.Size;
    at += sizeof list;
    for (ULONG i = 0; i < list.Count; ++i) {
        // Each client range must hold at least a KSDATARANGE header, and its declared FormatSize
        // must fit before end.
        if (end - at < sizeof(KSDATARANGE)) {
            return STATUS_INVALID_BUFFER_SIZE;
        }
        auto* client = reinterpret_cast<PKSDATARANGE>(r.in.data() + at);
        if (client->FormatSize < sizeof(KSDATARANGE) || client->FormatSize > end - at) {
            return STATUS_INVALID_BUFFER_SIZE;
        }
        for (const auto& own : rangesOf(pin)) {
            if (!guidMatches(client->MajorFormat, own.first->MajorFormat) ||
                !guidMatches(client->SubFormat, own.first->SubFormat) ||
                !guidMatches(client->Specifier, own.first->Specifier)) {
                continue;
            }
            ULONG length = 0;
            // The miniport is asked first, with the whole output buffer, or null for a size query.
            // A STATUS_NOT_IMPLEMENTED answer hands the pair to the library's default
            // intersection.
            status = filter->port->miniport()->DataRangeIntersection(pinId, client, own.first, (ULONG)r.out.size(),
                                                                     r.out.empty() ? nullptr : r.out.data(), &length);
            if (status == STATUS_NOT_IMPLEMENTED) {
                status = defaultIntersection(client, client->FormatSize, own.first, r.out, &length);
            }
            // Any other result ends the whole search and reports the length that call gave.
            if (status != STATUS_NO_MATCH) {
                *information = length;
                return status;
            }
        }
        // Moves to the next 8-aligned client range. Stepping past end stops the loop early, which
        // leaves STATUS_NO_MATCH as the answer.
        at += align8(client->FormatSize);
        if (at > end) break;
    }
    return STATUS_NO_MATCH;
}

// Properties the library answers on a filter; STATUS_NOT_FOUND: not one of them.
NTSTATUS filterProperty(PropertyCall& c, Request& r, ULONG* information)
{
    Filter* filter = c.filter;
    const PCFILTER_DESCRIPTOR* d = filter->port->descriptor();
    const GUID& set = c.property.Set;
    ULONG id = c.property.Id;
    if (IsEqualGUID(set, KSPROPSETID_Pin)) {
        // Only pin ids up to PIN_NAME are answered here, except interfaces and mediums.
        // STATUS_NOT_FOUND sends every other id on to the automation tables.
        if (id > KSPROPERTY_PIN_NAME || id == KSPROPERTY_PIN_INTERFACES || id == KSPROPERTY_PIN_MEDIUMS) {
            return STATUS_NOT_FOUND;
        }
        // Basic support reports GET as the only verb for every pin property answered here.
        if (c.verb == KSPROPERTY_TYPE_BASICSUPPORT) {
            return getValue(r, (ULONG)KSPROPERTY_TYPE_GET, information);
        }
        if (c.verb != KSPROPERTY_TYPE_GET) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        // PIN_CTYPES carries no pin instance, so it is answered before pinOf demands a KSP_PIN.
        if (id == KSPROPERTY_PIN_CTYPES) {
            return getValue(r, d->PinCount, information);
        }
        if (id == KSPROPERTY_PIN_DATAINTERSECTION) {
            return dataIntersection(r, filter, information);
        }
        ULONG pinId;
        const PCPIN_DESCRIPTOR* pin;
        NTSTATUS status = pinOf(r, filter, &pinId, &pin);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
        switch (id) {
        case KSPROPERTY_PIN_CINSTANCES: {
            // The counts are read under the device lock, because createPin and releaseStream
            // change them under it. CINSTANCES reports this filter's open pins, while
            // GLOBALCINSTANCES reports the subdevice's open pins across all of its filters.
            std::lock_guard<std::recursive_mutex> guard(c.device->lock);
            return getValue(r, KSPIN_CINSTANCES{pin->MaxFilterInstanceCount, filter->pinInstances[pinId]}, information);
        }
        case KSPROPERTY_PIN_GLOBALCINSTANCES: {
            std::lock_guard<std::recursive_mutex> guard(c.device->lock);
            return getValue(r, KSPIN_CINSTANCES{pin->MaxGlobalInstanceCount, filter->subdevice->pinInstances[pinId]},
                            information);
        }
        case KSPROPERTY_PIN_NECESSARYINSTANCES: return getValue(r, pin->MinFilterInstanceCount, information);
        case KSPROPERTY_PIN_DATAFLOW: return getValue(r, ks.DataFlow, information);
        case KSPROPERTY_PIN_COMMUNICATION: return getValue(r, ks.Communication, information);
        case KSPROPERTY_PIN_CATEGORY:
            // A pin without a category has no answer here. STATUS_NOT_FOUND lets the automation
            // table supply one.
            if (ks.Category == nullptr) return STATUS_NOT_FOUND;
            return getValue(r, *ks.Category, information);
        case KSPROPERTY_PIN_NAME: {
            // The name is the GUID text of the pin's Name, or of its Category when it has no Name,
            // with a terminating NUL: 39 WCHARs, or 78 bytes.
            if (ks.Name == nullptr && ks.Category == nullptr) return STATUS_NOT_FOUND;
            std::u16string text = guidText(ks.Name != nullptr ? *ks.Name : *ks.Category);
            ULONG size = (ULONG)((text.size() + 1) * sizeof(WCHAR));
            NTSTATUS need = needValue(r, size, information);
            if (need != STATUS_SUCCESS) return need;
            std::memcpy(r.out.data(), text.c_str(), size);
            *information = size;
            return STATUS_SUCCESS;
        }
        case KSPROPERTY_PIN_DATARANGES:
        case KSPROPERTY_PIN_CONSTRAINEDDATARANGES: {
            // Both ids get the same list. Each range is padded to 8 bytes, followed by its padded
            // attribute list. Count is the number of real ranges. For example, a flagged 64-byte
            // range with a 28-byte list, then a 60-byte range, gives 160 item bytes, Size 168 and
            // Count 2.
            std::vector<UCHAR> items;
            auto ranges = rangesOf(pin);
            for (const auto& range : ranges) {
                appendBytes(items, range.first, range.first->FormatSize, true);
                if (range.second != nullptr) {
                    appendBytes(items, range.second, range.second->Size, true);
                }
            }
            return getMultiple(r, (ULONG)ranges.size(), items, information);
        }
        case KSPROPERTY_PIN_PHYSICALCONNECTION: {
            Subdevice* other = nullptr;
            ULONG otherPin = 0;
            {
                std::lock_guard<std::recursive_mutex> guard(c.device->lock);
                // The device-wide connection list is searched for an entry that touches this port
                // and pin in either direction. The subdevice owning the peer port is looked up for
                // each entry, and the first entry that finds one ends the search.
                for (const Connection& link : c.device->connections) {
                    CPort* peer = nullptr;
                    if (link.from == filter->port && link.fromPin == pinId) {
                        peer = link.to;
                        otherPin = link.toPin;
                    } else if (link.to == filter->port && link.toPin == pinId) {
                        peer = link.from;
                        otherPin = link.fromPin;
                    }
                    for (Subdevice* s : c.device->subdevices) {
                        if (peer != nullptr && s->port == peer) other = s;
                    }
                    if (other != nullptr) break;
                }
            }
            // This covers both a pin with no connection and a peer port that belongs to no
            // subdevice of the device.
            if (other == nullptr) return STATUS_NOT_FOUND;
            std::u16string link = userLinkOf(other);
            // The size is the header up to SymbolicLinkName plus the link text and its NUL.
            ULONG size =
                (ULONG)(FIELD_OFFSET(KSPIN_PHYSICALCONNECTION, SymbolicLinkName) + (link.size() + 1) * sizeof(WCHAR));
            NTSTATUS need = needValue(r, size, information);
            if (need != STATUS_SUCCESS) return need;
            auto* answer = reinterpret_cast<KSPIN_PHYSICALCONNECTION*>(r.out.data());
            answer->Size = size;
            answer->Pin = otherPin;
            std::memcpy(answer->SymbolicLinkName, link.c_str(), (link.size() + 1) * sizeof(WCHAR));
            *information = size;
            return STATUS_SUCCESS;
        }
        default: return STATUS_NOT_FOUND;
        }
    }
    // The answers are multiple-item lists. Categories and node types are GUID arrays; node
    // descriptors are stepped by NodeSize, and a node without a type reports GUID_NULL.
    // Connections are copied field by field into KSTOPOLOGY_CONNECTION. Ids above CONNECTIONS go
    // on to the automation tables.
    if (IsEqualGUID(set, KSPROPSETID_Topology)) {
        if (id > KSPROPERTY_TOPOLOGY_CONNECTIONS) return STATUS_NOT_FOUND;
        if (c.verb == KSPROPERTY_TYPE_BASICSUPPORT) return getValue(r, (ULONG)KSPROPERTY_TYPE_GET, information);
        if (c.verb != KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
        std::vector<UCHAR> items;
        ULONG count = 0;
        if (id == KSPROPERTY_TOPOLOGY_CATEGORIES) {
            for (ULONG i = 0; i < d->CategoryCount; ++i) appendBytes(items, &d->Categories[i], sizeof(GUID), false);
            count = d->CategoryCount;
        } else if (id == KSPROPERTY_TOPOLOGY_NODES) {
            for (ULONG i = 0; i < d->NodeCount; ++i) {
                auto* node = reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(d->Nodes) +
                                                                        size_t(i) * d->NodeSize);
                appendBytes(items, node->Type != nullptr ? node->Type : &GUID_NULL, sizeof(GUID), false);
            }
            count = d->NodeCount;
        } else {
            for (ULONG i = 0; i < d->ConnectionCount; ++i) {
                KSTOPOLOGY_CONNECTION link{d->Connections[i].FromNode, d->Connections[i].FromNodePin,
                                           d->Connections[i].ToNode, d->Connections[i].ToNodePin};
                appendBytes(items, &link, sizeof link, false);
            }
            count = d->ConnectionCount;
        }
        return getMultiple(r, count, items, information);
    }
    // A miniport without IMiniportAudioSignalProcessing gets STATUS_NOT_SUPPORTED. Otherwise
    // GetModes is called twice: first with a null array to learn the count, then to fill the
    // array. The second call is skipped for a count of zero, which gives an empty list of Size 8.
    if (IsEqualGUID(set, KSPROPSETID_AudioSignalProcessing) && id == KSPROPERTY_AUDIOSIGNALPROCESSING_MODES) {
        if (c.verb == KSPROPERTY_TYPE_BASICSUPPORT) return getValue(r, (ULONG)KSPROPERTY_TYPE_GET, information);
        if (c.verb != KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
        ULONG pinId;
        const PCPIN_DESCRIPTOR* pin;
        NTSTATUS status = pinOf(r, filter, &pinId, &pin);
        if (!NT_SUCCESS(status)) return status;
        IMiniportAudioSignalProcessing* modes = nullptr;
        status = filter->port->miniport()->QueryInterface(IID_IMiniportAudioSignalProcessing,
                                                          reinterpret_cast<void**>(&modes));
        if (!NT_SUCCESS(status)) return STATUS_NOT_SUPPORTED;
        ULONG count = 0;
        status = modes->GetModes(pinId, nullptr, &count);
        std::vector<GUID> list(count);
        if (NT_SUCCESS(status) && count != 0) status = modes->GetModes(pinId, list.data(), &count);
        // The interface is released before the answer is built, so no return after the query keeps
        // a reference.
        modes->Release();
        if (!NT_SUCCESS(status)) return status;
        std::vector<UCHAR> items;
        appendBytes(items, list.data(), count * sizeof(GUID), false);
        return getMultiple(r, count, items, information);
    }
    return STATUS_NOT_FOUND;
}

// Steps the stream one state at a time to the target, at PASSIVE_LEVEL.
NTSTATUS stepState(Pin* pin, KSSTATE target)
{
    // Every state between the current one and the target goes to SetState in turn, so STOP to RUN
    // calls ACQUIRE, PAUSE and RUN. pin->state is updated after each success, so a failure leaves
    // the pin at the last state the stream accepted.
    while (pin->state != target) {
        KSSTATE next = (KSSTATE)(pin->state + (target > pin->state ? 1 : -1));
        NTSTATUS status = pin->stream->SetState(next);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        pin->state = next;
    }
    return STATUS_SUCCESS;
}

void freeBuffer(Pin* pin)
{
    // With no buffer allocated there is nothing to undo, so repeated calls do nothing.
    if (pin->bufferMdl == nullptr) {
        return;
    }
    if (pin->userAddress != nullptr) {
        // The user mapping was made in the process recorded at allocation, so the unmap runs
        // attached to that process, on the page-rounded address.
        ScopedProcess inside(reinterpret_cast<Process*>(pin->mapProcess));
        MmUnmapLockedPages(
            reinterpret_cast<PVOID>(reinterpret_cast<uintptr_t>(pin->userAddress) & ~uintptr_t(PAGE_SIZE - 1)),
            pin->bufferMdl);
        pin->userAddress = nullptr;
    }
    // The buffer is freed through the same interface that allocated it, as bufferWithNotification
    // records.
    if (pin->bufferWithNotification) {
        pin->notification->FreeBufferWithNotification(pin->bufferMdl, pin->bufferSize);
    } else {
        pin->stream->FreeAudioBuffer(pin->bufferMdl, pin->bufferSize);
    }
    pin->bufferMdl = nullptr;
    pin->bufferSize = 0;
}

// Checks run in this order: input length, output length (a size query stops here), notification
// support, then no existing buffer. A pin holds at most one buffer, and a second request gets
// STATUS_DEVICE_BUSY until freeBuffer runs. The buffer is then allocated and mapped into the
// calling process.
NTSTATUS allocateBuffer(Pin* pin, Request& r, bool withNotification, ULONG* information)
{
    ULONG needed = withNotification ? (ULONG)sizeof(KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION)
                                    : (ULONG)sizeof(KSRTAUDIO_BUFFER_PROPERTY);
    if (r.in.size() < needed) return STATUS_INVALID_BUFFER_SIZE;
    NTSTATUS status = needValue(r, sizeof(KSRTAUDIO_BUFFER), information);
    if (status != STATUS_SUCCESS) return status;
    if (withNotification && pin->notification == nullptr) return STATUS_NOT_SUPPORTED;
    if (pin->bufferMdl != nullptr) return STATUS_DEVICE_BUSY;
    PMDL mdl = nullptr;
    ULONG size = 0;
    ULONG offset = 0;
    MEMORY_CACHING_TYPE cache = MmCached;
    if (withNotification) {
        auto* p = reinterpret_cast<const KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION*>(r.in.data());
        status = pin->notification->AllocateBufferWithNotification(p->NotificationCount, p->RequestedBufferSize, &mdl,
                                                                   &size, &offset, &cache);
    } else {
        auto* p = reinterpret_cast<const KSRTAUDIO_BUFFER_PROPERTY*>(r.in.data());
        status = pin->stream->AllocateAudioBuffer(p->RequestedBufferSize, &mdl, &size, &offset, &cache);
    }
    if (!NT_SUCCESS(status)) return status;
    // The buffer is recorded before mapping, so that freeBuffer can release it if the mapping
    // fails.
    pin->bufferMdl = mdl;
    pin->bufferSize = size;
    pin->bufferWithNotification = withNotification;
    PVOID user = MmMapLockedPagesSpecifyCache(mdl, UserMode, cache, nullptr, FALSE, NormalPagePriority);
    if (user == nullptr) {
        freeBuffer(pin);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    pin->userAddress = user;
    pin->mapProcess = PsGetCurrentProcess();
    // The caller gets the mapping plus the miniport's offset into the first page, and the size the
    // miniport granted, which can differ from the size requested. No memory barrier is requested.
    KSRTAUDIO_BUFFER answer{static_cast<UCHAR*>(user) + offset, size, FALSE};
    std::memcpy(r.out.data(), &answer, sizeof answer);
    *information = sizeof answer;
    return STATUS_SUCCESS;
}

// Properties the library answers on a WaveRT pin.
NTSTATUS pinProperty(PropertyCall& c, Request& r, ULONG* information)
{
    Pin* pin = c.pin;
    const GUID& set = c.property.Set;
    ULONG id = c.property.Id;
    bool get = c.verb == KSPROPERTY_TYPE_GET;
    bool setVerb = c.verb == KSPROPERTY_TYPE_SET;
    // Basic support reports both GET and SET for every id in these three sets. Anything else gets
    // STATUS_NOT_FOUND, so the automation table can answer it.
    if (c.verb == KSPROPERTY_TYPE_BASICSUPPORT) {
        if (IsEqualGUID(set, KSPROPSETID_Connection) || IsEqualGUID(set, KSPROPSETID_RtAudio) ||
            IsEqualGUID(set, KSPROPSETID_DrmAudioStream)) {
            return getValue(r, (ULONG)(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET), information);
        }
        return STATUS_NOT_FOUND;
    }
    if (IsEqualGUID(set, KSPROPSETID_Connection)) {
        if (id == KSPROPERTY_CONNECTION_STATE) {
            if (get) return getValue(r, pin->state, information);
            // A set's value arrives in the output buffer. Targets outside the range from STOP to
            // RUN are refused before any transition starts.
            if (r.out.size() < sizeof(KSSTATE)) return STATUS_BUFFER_TOO_SMALL;
            KSSTATE target;
            std::memcpy(&target, r.out.data(), sizeof target);
            if (target < KSSTATE_STOP || target > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
            return stepState(pin, target);
        }
        if (id == KSPROPERTY_CONNECTION_DATAFORMAT) {
            if (get) {
                // A get returns FormatSize bytes of the stored format.
                NTSTATUS status = needValue(r, pin->format->FormatSize, information);
                if (status != STATUS_SUCCESS) return status;
                std::memcpy(r.out.data(), pin->format, pin->format->FormatSize);
                *information = pin->format->FormatSize;
                return STATUS_SUCCESS;
            }
            if (r.out.size() < sizeof(KSDATAFORMAT)) return STATUS_BUFFER_TOO_SMALL;
            auto* format = reinterpret_cast<PKSDATAFORMAT>(r.out.data());
            if (format->FormatSize < sizeof(KSDATAFORMAT) || format->FormatSize > r.out.size()) {
                return STATUS_INVALID_PARAMETER;
            }
            // A set hands a pool copy to the stream. The pin keeps the copy and frees the old
            // format only when the stream accepts it. On failure the old format stays in place and
            // the copy is freed.
            auto* copy =
                static_cast<PKSDATAFORMAT>(ExAllocatePoolWithTag(NonPagedPoolNx, format->FormatSize, kFormatTag));
            if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
            std::memcpy(copy, format, format->FormatSize);
            NTSTATUS status = pin->stream->SetFormat(copy);
            if (NT_SUCCESS(status)) {
                ExFreePoolWithTag(pin->format, kFormatTag);
                pin->format = copy;
            } else {
                ExFreePoolWithTag(copy, kFormatTag);
            }
            return status;
        }
        return STATUS_NOT_FOUND;
    }
    if (IsEqualGUID(set, KSPROPSETID_RtAudio)) {
        switch (id) {
        case KSPROPERTY_RTAUDIO_BUFFER:
            return get ? allocateBuffer(pin, r, false, information) : STATUS_INVALID_DEVICE_REQUEST;
        case KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION:
            return get ? allocateBuffer(pin, r, true, information) : STATUS_INVALID_DEVICE_REQUEST;
        case KSPROPERTY_RTAUDIO_HWLATENCY: {
            if (!get) return STATUS_INVALID_DEVICE_REQUEST;
            KSRTAUDIO_HWLATENCY latency{};
            NTSTATUS status = needValue(r, sizeof latency, information);
            if (status != STATUS_SUCCESS) return status;
            // needValue runs first, so a size query never calls the stream.
            pin->stream->GetHWLatency(&latency);
            return getValue(r, latency, information);
        }
        case KSPROPERTY_RTAUDIO_POSITIONREGISTER:
        case KSPROPERTY_RTAUDIO_CLOCKREGISTER: {
            if (!get) return STATUS_INVALID_DEVICE_REQUEST;
            if (r.in.size() < sizeof(KSRTAUDIO_HWREGISTER_PROPERTY)) return STATUS_INVALID_BUFFER_SIZE;
            KSRTAUDIO_HWREGISTER reg{};
            NTSTATUS status = needValue(r, sizeof reg, information);
            if (status != STATUS_SUCCESS) return status;
            status = id == KSPROPERTY_RTAUDIO_POSITIONREGISTER ? pin->stream->GetPositionRegister(&reg)
                                                               : pin->stream->GetClockRegister(&reg);
            return NT_SUCCESS(status) ? STATUS_NOT_SUPPORTED : status;  // no register is mapped to user mode here
        }
        case KSPROPERTY_RTAUDIO_QUERY_NOTIFICATION_SUPPORT:
            if (!get) return STATUS_INVALID_DEVICE_REQUEST;
            // The answer is a 4-byte BOOL that is true when the stream exposes the notification
            // interface.
            return getValue(r, (BOOL)(pin->notification != nullptr), information);
        case KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT:
        case KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT: {
            if (!get) return STATUS_INVALID_DEVICE_REQUEST;
            if (r.in.size() < sizeof(KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY)) return STATUS_INVALID_BUFFER_SIZE;
            if (pin->notification == nullptr) return STATUS_NOT_SUPPORTED;
            HANDLE handle =
                reinterpret_cast<const KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY*>(r.in.data())->NotificationEvent;
            PVOID object = nullptr;
            // The handle is referenced in the caller's mode, so a user-mode handle is checked
            // against the caller's handle table and granted access.
            NTSTATUS status =
                ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, r.mode, &object, nullptr);
            if (!NT_SUCCESS(status)) return status;
            auto* event = static_cast<PKEVENT>(object);
            // On success, the reference taken above is kept in notificationEvents; on failure it
            // is dropped at once.
            if (id == KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT) {
                status = pin->notification->RegisterNotificationEvent(event);
                if (NT_SUCCESS(status)) {
                    pin->notificationEvents.push_back(event);  // keeps the reference
                    return STATUS_SUCCESS;
                }
                ObDereferenceObject(event);
                return status;
            }
            // The registered event is found by object, not by handle, so a different handle to the
            // same event matches. A match releases two references: the one just taken and the one
            // kept since registration.
            auto it = std::find(pin->notificationEvents.begin(), pin->notificationEvents.end(), event);
            if (it == pin->notificationEvents.end()) {
                ObDereferenceObject(event);
                return STATUS_NOT_FOUND;
            }
            status = pin->notification->UnregisterNotificationEvent(event);
            pin->notificationEvents.erase(it);
            ObDereferenceObject(event);  // the registration's reference, after the stream let go
            ObDereferenceObject(event);
            return status;
        }
        case KSPROPERTY_RTAUDIO_PACKETCOUNT:
        case KSPROPERTY_RTAUDIO_PRESENTATION_POSITION:
        case KSPROPERTY_RTAUDIO_SETWRITEPACKET: {
            // These ids need the output-stream interface; a stream without it gets
            // STATUS_NOT_SUPPORTED. Once obtained, the interface is released on every path below.
            IMiniportWaveRTOutputStream* output = nullptr;
            if (!NT_SUCCESS(
                    pin->stream->QueryInterface(IID_IMiniportWaveRTOutputStream, reinterpret_cast<void**>(&output)))) {
                return STATUS_NOT_SUPPORTED;
            }
            NTSTATUS status;
            // PACKETCOUNT and PRESENTATION_POSITION are get-only and SETWRITEPACKET is set-only.
            // Any other id and verb pairing falls to STATUS_INVALID_DEVICE_REQUEST.
            if (id == KSPROPERTY_RTAUDIO_PACKETCOUNT && get) {
                ULONG count = 0;
                status = needValue(r, sizeof count, information);
                if (status == STATUS_SUCCESS) status = output->GetPacketCount(&count);
                if (status == STATUS_SUCCESS) status = getValue(r, count, information);
            } else if (id == KSPROPERTY_RTAUDIO_PRESENTATION_POSITION && get) {
                KSAUDIO_PRESENTATION_POSITION position{};
                status = needValue(r, sizeof position, information);
                if (status == STATUS_SUCCESS) status = output->GetOutputStreamPresentationPosition(&position);
                if (status == STATUS_SUCCESS) status = getValue(r, position, information);
            } else if (id == KSPROPERTY_RTAUDIO_SETWRITEPACKET && setVerb) {
                if (r.out.size() < sizeof(KSRTAUDIO_SETWRITEPACKET_INFO)) {
                    status = STATUS_BUFFER_TOO_SMALL;
                } else {
                    auto* info = reinterpret_cast<const KSRTAUDIO_SETWRITEPACKET_INFO*>(r.out.data());
                    status = output->SetWritePacket(info->PacketNumber, info->Flags, info->EosPacketLength);
                }
            } else {
                status = STATUS_INVALID_DEVICE_REQUEST;
            }
            output->Release();
            return status;
        }
        case KSPROPERTY_RTAUDIO_GETREADPACKET: {
            if (!get) return STATUS_INVALID_DEVICE_REQUEST;
            IMiniportWaveRTInputStream* input = nullptr;
            if (!NT_SUCCESS(
                    pin->stream->QueryInterface(IID_IMiniportWaveRTInputStream, reinterpret_cast<void**>(&input)))) {
                return STATUS_NOT_SUPPORTED;
            }
            KSRTAUDIO_GETREADPACKET_INFO info{};
            NTSTATUS status = needValue(r, sizeof info, information);
            if (status == STATUS_SUCCESS) {
                // The read packet comes from the input-stream interface, and a size query returns
                // before the stream is asked.
                status = input->GetReadPacket(&info.PacketNumber, &info.Flags, &info.PerformanceCounterValue,
                                              &info.MoreData);
            }
            if (status == STATUS_SUCCESS) status = getValue(r, info, information);
            input->Release();
            return status;
        }
        default: return STATUS_NOT_FOUND;
        }
    }
    if (IsEqualGUID(set, KSPROPSETID_Audio) && id == 5 /* KSPROPERTY_AUDIO_POSITION */) {
        if (!get) return STATUS_INVALID_DEVICE_REQUEST;
        KSAUDIO_POSITION position{};
        NTSTATUS status = needValue(r, sizeof position, information);
        if (status != STATUS_SUCCESS) return status;
        status = pin->stream->GetPosition(&position);
        return NT_SUCCESS(status) ? getValue(r, position, information) : status;
    }
    if (IsEqualGUID(set, KSPROPSETID_DrmAudioStream) && id == KSPROPERTY_DRMAUDIOSTREAM_CONTENTID) {
        if (!setVerb) return STATUS_INVALID_DEVICE_REQUEST;
        // The value is a ULONG content id immediately followed by a DRMRIGHTS. Both are copied out
        // of the byte buffer rather than read in place.
        if (r.out.size() < sizeof(ULONG) + sizeof(DRMRIGHTS)) return STATUS_BUFFER_TOO_SMALL;
        ULONG contentId;
        DRMRIGHTS rights;
        std::memcpy(&contentId, r.out.data(), sizeof contentId);
        std::memcpy(&rights, r.out.data() + sizeof contentId, sizeof rights);
        IDrmAudioStream* drmStream = nullptr;
        if (!NT_SUCCESS(pin->stream->QueryInterface(IID_IDrmAudioStream, reinterpret_cast<void**>(&drmStream)))) {
            return STATUS_NOT_SUPPORTED;
        }
        NTSTATUS status = drmStream->SetContentId(contentId, &rights);
        drmStream->Release();
        return status;
    }
    return STATUS_NOT_FOUND;
}

// An automation item of the descriptor, handed to the miniport's handler.
NTSTATUS automationProperty(PropertyCall& c, Request& r, ULONG* information)
{
    // A pin request searches its pin's table, and a filter request the filter's. The first item
    // matching the set and id decides: if it lacks the verb or a handler, the request is refused
    // and no later item is tried.
    const PCFILTER_DESCRIPTOR* d = c.filter->port->descriptor();
    const PCAUTOMATION_TABLE* table = d->AutomationTable;
    if (c.pin != nullptr) {
        table = pinDescriptor(d, c.pin->pinId)->AutomationTable;
    }
    if (table == nullptr) return STATUS_NOT_FOUND;
    for (ULONG i = 0; i < table->PropertyCount; ++i) {
        auto* item = reinterpret_cast<const PCPROPERTY_ITEM*>(reinterpret_cast<const UCHAR*>(table->Properties) +
                                                              size_t(i) * table->PropertyItemSize);
        if (item->Set == nullptr || !IsEqualGUID(*item->Set, c.property.Set) || item->Id != c.property.Id) continue;
        if ((item->Flags & c.verb) == 0 || item->Handler == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
        PCPROPERTY_REQUEST request{};
        request.MajorTarget = c.filter->port->miniport();
        request.MinorTarget = c.pin != nullptr ? static_cast<PUNKNOWN>(c.pin->stream) : nullptr;
        // ULONG(-1) means the request targets no node.
        request.Node = ULONG(-1);
        request.PropertyItem = item;
        request.Verb = c.verb;
        // Instance data is whatever follows the KSPROPERTY; property() already required the whole
        // header, so the subtraction cannot underflow. A topology request instead takes the node
        // id from a KSP_NODE, and its instance starts after that.
        request.InstanceSize = (ULONG)(r.in.size() - sizeof(KSPROPERTY));
        request.Instance = request.InstanceSize != 0 ? r.in.data() + sizeof(KSPROPERTY) : nullptr;
        if ((c.property.Flags & KSPROPERTY_TYPE_TOPOLOGY) != 0) {
            if (r.in.size() < sizeof(KSP_NODE)) return STATUS_INVALID_BUFFER_SIZE;
            request.Node = reinterpret_cast<const KSP_NODE*>(r.in.data())->NodeId;
            request.InstanceSize = (ULONG)(r.in.size() - sizeof(KSP_NODE));
            request.Instance = request.InstanceSize != 0 ? r.in.data() + sizeof(KSP_NODE) : nullptr;
        }
        request.ValueSize = (ULONG)r.out.size();
        request.Value = r.out.empty() ? nullptr : r.out.data();
        request.Irp = r.irp;
        NTSTATUS status = item->Handler(&request);
        *information = request.ValueSize;
        return status;
    }
    return STATUS_NOT_FOUND;
}

NTSTATUS property(Device* device, KsObject* object, Request& r)
{
    if (r.in.size() < sizeof(KSPROPERTY)) {
        return finish(r, STATUS_INVALID_BUFFER_SIZE, 0);
    }
    PropertyCall c{};
    c.device = device;
    c.object = object;
    std::memcpy(&c.property, r.in.data(), sizeof(KSPROPERTY));
    // The verb is the three verb bits of Flags, and exactly one must be set, so GET and SET
    // together are refused. Other flag bits, such as TOPOLOGY, stay in c.property.Flags.
    c.verb = c.property.Flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT);
    if (c.verb != KSPROPERTY_TYPE_GET && c.verb != KSPROPERTY_TYPE_SET && c.verb != KSPROPERTY_TYPE_BASICSUPPORT) {
        return finish(r, STATUS_INVALID_PARAMETER, 0);
    }
    if (object->kind == KsObject::Kind::Pin) {
        c.pin = static_cast<Pin*>(object);
        c.filter = c.pin->filter;
    } else {
        c.filter = static_cast<Filter*>(object);
    }
    // A port that is not initialised refuses the request before any descriptor is read.
    if (!c.filter->port->initialised()) {
        return finish(r, STATUS_DEVICE_NOT_READY, 0);
    }
    ULONG information = 0;
    // Pin requests hold the pin's mutex for the whole request, including the automation fallback,
    // which serialises them against windDown and releaseStream. Filter requests take no lock here.
    std::optional<MutexHold> serial;
    if (c.pin != nullptr) {
        serial.emplace(&c.pin->lock);
    }
    NTSTATUS status = c.pin != nullptr ? pinProperty(c, r, &information) : filterProperty(c, r, &information);
    // The fallback runs only when the library answered STATUS_NOT_FOUND without a byte count. An
    // id the library claims therefore never reaches the miniport's tables.
    if (status == STATUS_NOT_FOUND && information == 0) {
        status = automationProperty(c, r, &information);
    }
    return finish(r, status, information);
}

// ===========================================================================
// Events.
// ===========================================================================
const PCEVENT_ITEM* findEventItem(Filter* filter, Pin* pin, const KSEVENT& event)
{
    // Returns the first item whose set and id match, searching the pin's table for a pin and the
    // filter's table otherwise. Entries are stepped by EventItemSize.
    const PCFILTER_DESCRIPTOR* d = filter->port->descriptor();
    const PCAUTOMATION_TABLE* table =
        pin != nullptr ? pinDescriptor(d, pin->pinId)->AutomationTable : d->AutomationTable;
    if (table == nullptr) return nullptr;
    for (ULONG i = 0; i < table->EventCount; ++i) {
        auto* item = reinterpret_cast<const PCEVENT_ITEM*>(reinterpret_cast<const UCHAR*>(table->Events) +
                                                           size_t(i) * table->EventItemSize);
        if (item->Set != nullptr && IsEqualGUID(*item->Set, event.Set) && item->Id == event.Id) return item;
    }
    return nullptr;
}

void disableEvent(KsObject* object, EnabledEvent* enabled, PIRP irp)
{
    // The entry is taken off the port's list first. The miniport's handler then gets the REMOVE
    // verb, but only when the item has a handler and the port still has a miniport.
    enabled->port->removeEvent(&enabled->entry);
    if (enabled->item->Handler != nullptr && enabled->port->miniport() != nullptr) {
        PCEVENT_REQUEST request{};
        request.MajorTarget = enabled->port->miniport();
        request.MinorTarget = enabled->minorTarget;
        request.Node = enabled->node;
        request.EventItem = enabled->item;
        request.EventEntry = &enabled->entry;
        request.Verb = PCEVENT_VERB_REMOVE;
        request.Irp = irp;
        enabled->item->Handler(&request);
    }
    // The entry must be in object->events; both callers pass one taken from that list.
    object->events.erase(std::find(object->events.begin(), object->events.end(), enabled));
    ObDereferenceObject(enabled->event);
    enabled->magic = 0;
    delete enabled;
}

NTSTATUS enableEvent(KsObject* object, Request& r)
{
    if (r.in.size() < sizeof(KSEVENT)) return finish(r, STATUS_INVALID_BUFFER_SIZE, 0);
    KSEVENT event;
    std::memcpy(&event, r.in.data(), sizeof event);
    Pin* pin = object->kind == KsObject::Kind::Pin ? static_cast<Pin*>(object) : nullptr;
    Filter* filter = pin != nullptr ? pin->filter : static_cast<Filter*>(object);
    if (!filter->port->initialised()) return finish(r, STATUS_DEVICE_NOT_READY, 0);
    const PCEVENT_ITEM* item = findEventItem(filter, pin, event);
    if (item == nullptr) return finish(r, STATUS_NOT_FOUND, 0);
    // The verb is the event flags without the topology bit.
    ULONG verb = event.Flags & ~ULONG(KSEVENT_TYPE_TOPOLOGY);
    PCEVENT_REQUEST request{};
    request.MajorTarget = filter->port->miniport();
    request.MinorTarget = pin != nullptr ? static_cast<PUNKNOWN>(pin->stream) : nullptr;
    request.Node = ULONG(-1);
    request.EventItem = item;
    request.Irp = r.irp;
    if ((event.Flags & KSEVENT_TYPE_TOPOLOGY) != 0) {
        if (r.in.size() < sizeof(KSE_NODE)) return finish(r, STATUS_INVALID_BUFFER_SIZE, 0);
        request.Node = reinterpret_cast<const KSE_NODE*>(r.in.data())->NodeId;
    }
    // Basic support is answered only by an item that allows it and has a handler. The request
    // carries no entry and returns no bytes.
    if (verb == KSEVENT_TYPE_BASICSUPPORT) {
        if ((item->Flags & PCEVENT_ITEM_FLAG_BASICSUPPORT) == 0 || item->Handler == nullptr) {
            return finish(r, STATUS_NOT_FOUND, 0);
        }
        request.Verb = PCEVENT_VERB_SUPPORT;
        return finish(r, item->Handler(&request), 0);
    }
    if (verb != KSEVENT_TYPE_ENABLE || (item->Flags & PCEVENT_ITEM_FLAG_ENABLE) == 0 || item->Handler == nullptr) {
        return finish(r, STATUS_INVALID_PARAMETER, 0);
    }
    // The KSEVENTDATA is read from the output buffer, and only event-handle notification is
    // accepted. The event is then referenced in the caller's mode, and the EnabledEvent holds that
    // reference until disableEvent.
    if (r.out.size() < sizeof(KSEVENTDATA)) return finish(r, STATUS_INVALID_BUFFER_SIZE, 0);
    KSEVENTDATA data;
    std::memcpy(&data, r.out.data(), sizeof data);
    if (data.NotificationType != KSEVENTF_EVENT_HANDLE) return finish(r, STATUS_INVALID_PARAMETER, 0);
    PVOID object2 = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(data.EventHandle.Event, EVENT_MODIFY_STATE, *ExEventObjectType, r.mode,
                                                &object2, nullptr);
    if (!NT_SUCCESS(status)) return finish(r, status, 0);
    auto* enabled = new EnabledEvent();
    std::memset(&enabled->entry, 0, sizeof enabled->entry);
    InitializeListHead(&enabled->entry.ListEntry);
    enabled->entry.NotificationType = KSEVENTF_EVENT_HANDLE;
    enabled->entry.EventItem = item;
    enabled->set = event.Set;
    enabled->id = event.Id;
    // A pin event needs an input large enough for a KSE_PIN and no topology flag, and its pin id
    // comes from that KSE_PIN. A topology event uses the node id taken from the KSE_NODE.
    enabled->pinEvent = r.in.size() >= sizeof(KSE_PIN) && (event.Flags & KSEVENT_TYPE_TOPOLOGY) == 0;
    enabled->pinId = enabled->pinEvent ? reinterpret_cast<const KSE_PIN*>(r.in.data())->PinId : 0;
    enabled->nodeEvent = (event.Flags & KSEVENT_TYPE_TOPOLOGY) != 0;
    enabled->nodeId = request.Node;
    enabled->event = static_cast<PKEVENT>(object2);
    enabled->item = item;
    // The caller's KSEVENTDATA address is the key that a later disable request must present.
    enabled->userEventData = r.userOut;
    enabled->port = filter->port;
    enabled->node = request.Node;
    enabled->minorTarget = request.MinorTarget;
    request.EventEntry = &enabled->entry;
    request.Verb = PCEVENT_VERB_ADD;
    status = item->Handler(&request);
    // When the miniport refuses, the entry is also taken off the port's list in case the handler
    // added it. The event reference is then dropped and the record deleted.
    if (!NT_SUCCESS(status)) {
        filter->port->removeEvent(&enabled->entry);
        ObDereferenceObject(enabled->event);
        enabled->magic = 0;
        delete enabled;
        return finish(r, status, 0);
    }
    // The entry is recorded on the object only after the miniport accepted it, so cleanup disables
    // only entries the miniport holds.
    object->events.push_back(enabled);
    return finish(r, STATUS_SUCCESS, 0);
}

NTSTATUS disableEventRequest(KsObject* object, Request& r)
{
    // The input must be exactly a KSEVENTDATA. Its address, not its content, identifies the event
    // and must equal the output address given at enable. Only the first match is disabled, and no
    // match gives STATUS_UNSUCCESSFUL.
    if (r.userIn == nullptr || r.in.size() != sizeof(KSEVENTDATA)) {
        return finish(r, STATUS_INVALID_BUFFER_SIZE, 0);
    }
    for (EnabledEvent* enabled : object->events) {
        if (enabled->userEventData == r.userIn) {
            disableEvent(object, enabled, r.irp);
            return finish(r, STATUS_SUCCESS, 0);
        }
    }
    return finish(r, STATUS_UNSUCCESSFUL, 0);
}

// ===========================================================================
// Pins.
// ===========================================================================
void windDown(Pin* pin)
{
    // Under the pin's mutex, this stops the stream step by step, unregisters and dereferences
    // every notification event, and frees the buffer. A failure to reach STOP still lets the rest
    // run. The stream and notification interfaces are kept for releaseStream. Once releaseStream
    // has run, this returns at once.
    MutexHold serial(&pin->lock);
    if (pin->stream == nullptr) {
        return;
    }
    stepState(pin, KSSTATE_STOP);
    while (!pin->notificationEvents.empty()) {
        PKEVENT event = pin->notificationEvents.back();
        pin->notification->UnregisterNotificationEvent(event);
        pin->notificationEvents.pop_back();
        ObDereferenceObject(event);
    }
    freeBuffer(pin);
}

void releaseStream(Device* device, Pin* pin)
{
    // Releases the notification interface, the stream and the port stream, then lowers the
    // instance counts that createPin raised. The null-stream check means the counts drop only once
    // per pin.
    MutexHold serial(&pin->lock);
    if (pin->stream == nullptr) {
        return;
    }
    if (pin->notification != nullptr) {
        pin->notification->Release();
        pin->notification = nullptr;
    }
    pin->stream->Release();
    pin->stream = nullptr;
    pin->portStream->Release();
    pin->portStream = nullptr;
    std::lock_guard<std::recursive_mutex> guard(device->lock);
    pin->filter->pinInstances[pin->pinId]--;
    pin->filter->subdevice->pinInstances[pin->pinId]--;
}

}  // namespace

// Creates a pin on an open filter from a name made of a KSPIN_CONNECT and a data format. The
// checks cover the connect request, the pin id, the format's bounds, a range match, the pin's
// communication type and the port type, then device state and instance limits. Only after all of
// them does the miniport get NewStream.
NTSTATUS createPin(Device* device, PIRP irp, PFILE_OBJECT file)
{
    // The pin is opened relative to a filter's file object, whose context must be a filter.
    auto* filter = static_cast<Filter*>(file->RelatedFileObject->FsContext);
    if (filter == nullptr || filter->kind != KsObject::Kind::Filter) {
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    // The name: the pin's object class, a separator, then the connect request and its format.
    std::u16string prefix = std::u16string(KSSTRING_Pin) + u"\\";
    size_t prefixBytes = prefix.size() * sizeof(WCHAR);
    ULONG nameBytes = file->FileName.Length;
    if (nameBytes < prefixBytes || std::memcmp(file->FileName.Buffer, prefix.data(), prefixBytes) != 0) {
        return complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    }
    const auto* data = reinterpret_cast<const UCHAR*>(file->FileName.Buffer) + prefixBytes;
    size_t dataBytes = nameBytes - prefixBytes;
    // The data must hold a connect request and at least a format header.
    if (dataBytes < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT)) {
        return complete(irp, STATUS_INVALID_BUFFER_SIZE);
    }
    KSPIN_CONNECT connect;
    std::memcpy(&connect, data, sizeof connect);
    KSDATAFORMAT format;
    std::memcpy(&format, data + sizeof connect, sizeof format);
    size_t formatBytes = dataBytes - sizeof connect;
    // Only the standard streaming interface and the any-instance medium are accepted, with no
    // handle to another pin.
    if (!IsEqualGUID(connect.Interface.Set, KSINTERFACESETID_Standard) ||
        connect.Interface.Id != KSINTERFACE_STANDARD_STREAMING ||
        !IsEqualGUID(connect.Medium.Set, KSMEDIUMSETID_Standard) || connect.Medium.Id != KSMEDIUM_TYPE_ANYINSTANCE ||
        connect.PinToHandle != nullptr) {
        return complete(irp, STATUS_INVALID_PARAMETER);
    }
    const PCPIN_DESCRIPTOR* pinInfo = pinDescriptor(filter->port->descriptor(), connect.PinId);
    if (pinInfo == nullptr) {
        return complete(irp, STATUS_INVALID_PARAMETER);
    }
    // The format: at least a header, inside the request; with an attribute
    // list it runs to the end of the request.
    if (format.FormatSize < sizeof(KSDATAFORMAT) || format.FormatSize > formatBytes) {
        return complete(irp, STATUS_INVALID_BUFFER_SIZE);
    }
    ULONG copyBytes = format.FormatSize;
    // With attributes, the list starts 8-aligned after the format, and the copy covers the format,
    // the padding and the list. For example, FormatSize 82 puts the list at 88, and a 40-byte list
    // makes the copy 128 bytes, which must fit in the request.
    if ((format.Flags & KSDATAFORMAT_ATTRIBUTES) != 0) {
        size_t listAt = align8(format.FormatSize);
        KSMULTIPLE_ITEM list{};
        if (listAt + sizeof list > formatBytes) {
            return complete(irp, STATUS_INVALID_BUFFER_SIZE);
        }
        std::memcpy(&list, data + sizeof connect + listAt, sizeof list);
        if (list.Size < sizeof list || listAt + list.Size > formatBytes) {
            return complete(irp, STATUS_INVALID_BUFFER_SIZE);
        }
        copyBytes = (ULONG)(listAt + list.Size);
    }
    bool match = false;
    // Any one range whose GUIDs match is enough here. Range values are not compared; NewStream
    // decides whether the format is acceptable.
    for (const auto& range : rangesOf(pinInfo)) {
        match |= guidMatches(format.MajorFormat, range.first->MajorFormat) &&
                 guidMatches(format.SubFormat, range.first->SubFormat) &&
                 guidMatches(format.Specifier, range.first->Specifier);
    }
    if (!match) {
        return complete(irp, STATUS_NO_MATCH);
    }
    // Only pins that can act as a sink, on a WaveRT port, can be created.
    const KSPIN_COMMUNICATION communication = pinInfo->KsPinDescriptor.Communication;
    if ((communication != KSPIN_COMMUNICATION_SINK && communication != KSPIN_COMMUNICATION_BOTH) ||
        filter->port->kind() != PortKind::WaveRT) {
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    {
        std::lock_guard<std::recursive_mutex> guard(device->lock);
        // Under the device lock, creation is refused after a surprise removal or once the
        // subdevice is no longer registered. Either instance limit being full also refuses it.
        if (device->surpriseRemoved || !filter->subdevice->registered) {
            return complete(irp, STATUS_DELETE_PENDING);
        }
        if (filter->pinInstances[connect.PinId] >= pinInfo->MaxFilterInstanceCount ||
            filter->subdevice->pinInstances[connect.PinId] >= pinInfo->MaxGlobalInstanceCount) {
            return complete(irp, STATUS_DEVICE_BUSY);
        }
        // Counted now, so a second create cannot slip in while the miniport works.
        filter->pinInstances[connect.PinId]++;
        filter->subdevice->pinInstances[connect.PinId]++;
    }
    // The copy's allocation is checked only after the pin object is built. A null copy leaves the
    // status at STATUS_INSUFFICIENT_RESOURCES.
    auto* copy = static_cast<PKSDATAFORMAT>(ExAllocatePoolWithTag(NonPagedPoolNx, copyBytes, kFormatTag));
    auto* pin = new Pin();
    KeInitializeMutex(&pin->lock, 0);
    pin->kind = KsObject::Kind::Pin;
    pin->filter = filter;
    pin->filterFile = file->RelatedFileObject;
    pin->pinId = connect.PinId;
    pin->capture = pinInfo->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
    pin->portStream = new CPortStream();
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (copy != nullptr) {
        std::memcpy(copy, data + sizeof connect, copyBytes);
        pin->format = copy;
        IMiniportWaveRTStream* stream = nullptr;
        auto* miniport = static_cast<IMiniportWaveRT*>(filter->port->miniport());
        status = miniport->NewStream(&stream, pin->portStream, connect.PinId, pin->capture ? TRUE : FALSE, copy);
        // A success that returns no stream counts as a failure.
        if (NT_SUCCESS(status) && stream == nullptr) {
            status = STATUS_UNSUCCESSFUL;
        }
        if (NT_SUCCESS(status)) {
            pin->stream = stream;
            void* notification = nullptr;
            // The notification interface is optional, and its reference is held until
            // releaseStream.
            if (NT_SUCCESS(stream->QueryInterface(IID_IMiniportWaveRTStreamNotification, &notification))) {
                pin->notification = static_cast<IMiniportWaveRTStreamNotification*>(notification);
            }
        }
    }
    // Failure undoes the creation: it lowers both counts, releases the port stream's only
    // reference, frees the copy and deletes the pin. FsContext is left untouched.
    if (!NT_SUCCESS(status)) {
        {
            std::lock_guard<std::recursive_mutex> guard(device->lock);
            filter->pinInstances[connect.PinId]--;
            filter->subdevice->pinInstances[connect.PinId]--;
        }
        pin->portStream->Release();
        if (copy != nullptr) ExFreePoolWithTag(copy, kFormatTag);
        delete pin;
        return complete(irp, status);
    }
    {
        std::lock_guard<std::recursive_mutex> guard(device->lock);
        // The pin is published under the lock as the last step, so closeOpenPins and
        // closeFileObject see only fully built pins.
        file->FsContext = static_cast<KsObject*>(pin);
        device->files.insert(file);
    }
    return complete(irp, STATUS_SUCCESS);
}

void cleanupFileObject(Device* device, PFILE_OBJECT file)
{
    // Disables every event on the object, newest first, then winds a pin down while keeping its
    // stream referenced. Each step empties or checks its own state, so a second call does nothing
    // more.
    auto* object = static_cast<KsObject*>(file->FsContext);
    if (object == nullptr) {
        return;
    }
    while (!object->events.empty()) {
        disableEvent(object, object->events.back(), nullptr);
    }
    if (object->kind == KsObject::Kind::Pin) {
        windDown(static_cast<Pin*>(object));
    }
    (void)device;
}

// Winds down and releases the streams of every open pin, or of the pins of
// one subdevice's filters; their handles fail requests until they close.
void closeOpenPins(Device* device, const Subdevice* only)
{
    // The file list is copied under the lock and then worked through outside it, because cleanup
    // calls into the miniport. Each pin keeps its FsContext with a null stream until its file
    // closes.
    std::vector<PFILE_OBJECT> files;
    {
        std::lock_guard<std::recursive_mutex> guard(device->lock);
        files.assign(device->files.begin(), device->files.end());
    }
    for (PFILE_OBJECT file : files) {
        auto* object = static_cast<KsObject*>(file->FsContext);
        if (object != nullptr && object->kind == KsObject::Kind::Pin &&
            (only == nullptr || static_cast<Pin*>(object)->filter->subdevice == only)) {
            cleanupFileObject(device, file);
            releaseStream(device, static_cast<Pin*>(object));
        }
    }
}

void closeFileObject(Device* device, PFILE_OBJECT file)
{
    KsObject* object = nullptr;
    {
        // Taking the file out of device->files and clearing FsContext under the lock makes the
        // close take effect once per file. A file that is not in the set returns at once.
        std::lock_guard<std::recursive_mutex> guard(device->lock);
        if (device->files.erase(file) == 0) {
            return;
        }
        object = static_cast<KsObject*>(file->FsContext);
        file->FsContext = nullptr;
    }
    if (object == nullptr) {
        return;
    }
    cleanupFileObject(device, file);  // in case no cleanup came (a close after teardown)
    if (object->kind == KsObject::Kind::Pin) {
        auto* pin = static_cast<Pin*>(object);
        releaseStream(device, pin);
        // A pin's stream is released, then its format copy is freed and the pin deleted.
        if (pin->format != nullptr) ExFreePoolWithTag(pin->format, kFormatTag);
        delete pin;
        return;
    }
    auto* filter = static_cast<Filter*>(object);
    Subdevice* gone = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(device->lock);
        // The subdevice's count of open filters drops. A subdevice that is no longer registered is
        // deleted when its last filter closes. The port reference the filter held is released
        // afterwards.
        if (--filter->subdevice->filters == 0 && !filter->subdevice->registered) {
            gone = filter->subdevice;
        }
    }
    delete gone;
    filter->port->Release();
    delete filter;
}

NTSTATUS dispatchKsIoctl(Device* device, PIRP irp)
{
    // Only the three KS codes are served, at PASSIVE_LEVEL. A failed capture completes with its
    // status and zero bytes. A file without an object fails after capture, so finish can complete
    // it.
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto* object = static_cast<KsObject*>(stack->FileObject->FsContext);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (code != IOCTL_KS_PROPERTY && code != IOCTL_KS_ENABLE_EVENT && code != IOCTL_KS_DISABLE_EVENT) {
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    // Above PASSIVE_LEVEL the request is a bug check. The completion that follows runs only if
    // bugCheck returns.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        bugCheck("kernel-streaming request above PASSIVE_LEVEL");
        return complete(irp, STATUS_INVALID_DEVICE_STATE);
    }
    Request r;
    NTSTATUS status = capture(irp, r);
    if (!NT_SUCCESS(status)) {
        return complete(irp, status);
    }
    if (object == nullptr) {
        return finish(r, STATUS_DEVICE_NOT_READY, 0);
    }
    if (code == IOCTL_KS_PROPERTY) {
        return property(device, object, r);
    }
    if (code == IOCTL_KS_ENABLE_EVENT) {
        return enableEvent(object, r);
    }
    return disableEventRequest(object, r);
}

}  // namespace pc
}  // namespace sim
