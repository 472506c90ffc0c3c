/*++
Module: ports.cpp (simulated platform, port class library)
    The topology and WaveRT port objects: Init drives the miniport's Init and
    GetDescription in the caller's thread (the WaveRT port also takes the
    miniport's device description and a DMA adapter through the bus
    interface), port events, subdevice and physical-connection removal, the
    event writer that counts every event and keeps the latest for tests,
    and content rights.
--*/
#include "portcls_internal.h"

#include <atomic>
#include <map>

namespace sim {
namespace pc {

namespace {

// Counts CPort objects that have been constructed but not yet destroyed. The constructor raises
// it, the destructor lowers it, and livePorts reads it.
std::atomic<size_t> g_livePorts{0};

// The latest records in a ring (next: where the next one goes) and a count
// per event type.
struct EtwLog {
    // Holds at most kEtwRecordsKept records. next stays 0 while the ring is filling; once it is
    // full, next is the slot of the oldest record.
    std::vector<EtwRecord> ring;
    size_t next = 0;
    std::map<uint32_t, uint64_t> counts;
};
std::mutex g_etwLock;
EtwLog& etwLog()
{
    // Allocated once and never deleted, so the log still exists for calls made while static
    // objects are being destroyed.
    static auto* log = new EtwLog();
    return *log;
}

struct DrmState {
    std::mutex lock;
    std::map<ULONG, DRMRIGHTS> rights;  // content identifiers the table names
    std::map<ULONG, DRMRIGHTS> mixed;   // identifiers made by CreateContentMixed
    // The next identifier CreateContentMixed hands out. It only grows, and clearContentRights does
    // not reset it, so an identifier is not handed out twice.
    ULONG next = 0x10000;
};
DrmState& drm()
{
    static auto* state = new DrmState();
    return *state;
}

}  // namespace

// Returns the kept records oldest first. For example, with four kept and six writes, the ring is
// [r4,r5,r2,r3] and next is 2, so the copy is r2,r3 followed by r4,r5. Before the ring is full,
// next is 0 and the ring comes back in insertion order.
std::vector<EtwRecord> etwEvents()
{
    std::lock_guard<std::mutex> guard(g_etwLock);
    const EtwLog& log = etwLog();
    std::vector<EtwRecord> records(log.ring.begin() + ptrdiff_t(log.next), log.ring.end());
    records.insert(records.end(), log.ring.begin(), log.ring.begin() + ptrdiff_t(log.next));
    return records;
}

uint64_t etwEventCount(uint32_t type)
{
    std::lock_guard<std::mutex> guard(g_etwLock);
    const auto it = etwLog().counts.find(type);
    // The count is cumulative over every write since the last clear, so it can exceed the number
    // of records kept.
    return it == etwLog().counts.end() ? 0 : it->second;
}

void clearEtwEvents()
{
    std::lock_guard<std::mutex> guard(g_etwLock);
    // Replacing the whole log empties the ring, puts next back to 0 and drops every count.
    etwLog() = EtwLog{};
}

void setContentRights(ULONG contentId, const DRMRIGHTS& rights)
{
    std::lock_guard<std::mutex> guard(drm().lock);
    // Overwrites any rights set earlier for the same identifier.
    drm().rights[contentId] = rights;
}

void clearContentRights()
{
    std::lock_guard<std::mutex> guard(drm().lock);
    // Drops both the named and the mixed identifiers; the mixed counter keeps its value.
    drm().rights.clear();
    drm().mixed.clear();
}

size_t livePorts() { return g_livePorts.load(); }

CPort* portFromUnknown(PUNKNOWN unknown)
{
    if (unknown == nullptr) {
        return nullptr;
    }
    void* self = nullptr;
    // Only CPort answers IID_ISimPortSelf, so any other object gives nullptr. On success,
    // QueryInterface has added a reference that the caller must release.
    if (!NT_SUCCESS(unknown->QueryInterface(IID_ISimPortSelf, &self))) {
        return nullptr;
    }
    // CPort::QueryInterface hands out `this` for this IID, so the cast back from void* gives the
    // port itself.
    return static_cast<CPort*>(self);
}

CPort::CPort(PortKind kind) : m_kind(kind)
{
    // The lock and the empty list are ready before a miniport can add any event.
    KeInitializeSpinLock(&m_eventLock);
    InitializeListHead(&m_events);
    ++g_livePorts;
}

CPort::~CPort()
{
    // releaseChildren clears each field before releasing it, so a port whose children already went
    // releases nothing twice here.
    releaseChildren();
    --g_livePorts;
}

// Every interface view shares one reference count. IUnknown always comes through the IPortTopology
// view, so each view's identity pointer is the same. The kind-specific interfaces, the ETW helper
// and the DRM interfaces are refused on the wrong kind, and a refusal leaves *object nullptr.
STDMETHODIMP_(NTSTATUS) CPort::QueryInterface(REFIID iid, void** object)
{
    void* found = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown)) {
        found = static_cast<IUnknown*>(static_cast<IPortTopology*>(this));
    } else if (IsEqualGUID(iid, IID_IPort)) {
        found = m_kind == PortKind::Topology ? static_cast<IPort*>(static_cast<IPortTopology*>(this))
                                             : static_cast<IPort*>(static_cast<IPortWaveRT*>(this));
    } else if (IsEqualGUID(iid, IID_IPortTopology) && m_kind == PortKind::Topology) {
        found = static_cast<IPortTopology*>(this);
    } else if (IsEqualGUID(iid, IID_IPortWaveRT) && m_kind == PortKind::WaveRT) {
        found = static_cast<IPortWaveRT*>(this);
    } else if (IsEqualGUID(iid, IID_IPortEvents)) {
        found = static_cast<IPortEvents*>(this);
    } else if (IsEqualGUID(iid, IID_IUnregisterSubdevice)) {
        found = static_cast<IUnregisterSubdevice*>(this);
    } else if (IsEqualGUID(iid, IID_IUnregisterPhysicalConnection)) {
        found = static_cast<IUnregisterPhysicalConnection*>(this);
    } else if (IsEqualGUID(iid, IID_IPortClsEtwHelper) && m_kind == PortKind::WaveRT) {
        found = static_cast<IPortClsEtwHelper*>(this);
    } else if ((IsEqualGUID(iid, IID_IDrmPort) || IsEqualGUID(iid, IID_IDrmPort2)) && m_kind == PortKind::WaveRT) {
        found = static_cast<IDrmPort2*>(this);
    } else if (IsEqualGUID(iid, IID_ISimPortSelf)) {
        found = this;
    }
    *object = found;
    if (found == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

// m_refs starts at 1, which is the creator's reference.
STDMETHODIMP_(ULONG) CPort::AddRef() { return (ULONG)InterlockedIncrement(&m_refs); }

STDMETHODIMP_(ULONG) CPort::Release()
{
    LONG left = InterlockedDecrement(&m_refs);
    if (left == 0) {
        delete this;
    }
    return (ULONG)left;
}

void CPort::releaseChildren()
{
    // The fields are taken and cleared first, so a call back into the port during these releases
    // finds nothing left to release. The release order is DMA adapter, then miniport, then
    // adapter.
    IMiniport* miniport = m_miniport;
    PUNKNOWN adapter = m_adapter;
    PDMA_ADAPTER dma = m_dma;
    m_miniport = nullptr;
    m_adapter = nullptr;
    m_dma = nullptr;
    m_descriptor = nullptr;
    if (dma != nullptr) {
        dma->DmaOperations->PutDmaAdapter(dma);
    }
    if (miniport != nullptr) {
        miniport->Release();
    }
    if (adapter != nullptr) {
        adapter->Release();
    }
}

STDMETHODIMP_(NTSTATUS) CPort::Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                                    PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList)
{
    (void)Irp;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        bugCheck("IPort::Init above PASSIVE_LEVEL");
        return STATUS_INVALID_DEVICE_STATE;
    }
    Device* device = deviceOf(DeviceObject);
    // A failure here leaves the port untouched, so Init can be called again.
    if (device == nullptr || UnknownMiniport == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only a successful Init sets m_miniport, so a port whose Init failed can be initialised
    // again, while a second Init on an initialised port is refused.
    if (m_miniport != nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    m_device = device;
    NTSTATUS status;
    IMiniport* miniport = nullptr;
    if (m_kind == PortKind::Topology) {
        IMiniportTopology* topology = nullptr;
        // If the query fails, nothing is held yet, but m_device is already set.
        status = UnknownMiniport->QueryInterface(IID_IMiniportTopology, reinterpret_cast<void**>(&topology));
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // The miniport gets the port's topology view. A failed miniport Init falls through to the
        // shared cleanup below, which releases this reference.
        status = topology->Init(UnknownAdapter, ResourceList, static_cast<IPortTopology*>(this));
        miniport = topology;
    } else {
        IMiniportWaveRT* wave = nullptr;
        status = UnknownMiniport->QueryInterface(IID_IMiniportWaveRT, reinterpret_cast<void**>(&wave));
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = wave->Init(UnknownAdapter, ResourceList, static_cast<IPortWaveRT*>(this));
        if (NT_SUCCESS(status)) {
            DEVICE_DESCRIPTION description;
            // Zeroed, so any field the miniport leaves unset reads as zero.
            RtlZeroMemory(&description, sizeof description);
            status = wave->GetDeviceDescription(&description);
            if (NT_SUCCESS(status)) {
                ULONG mapRegisters = 0;
                // The DMA adapter is taken on the adapter's PDO. Without one, Init fails with
                // STATUS_INSUFFICIENT_RESOURCES.
                m_dma = IoGetDmaAdapter(device->pdo, &description, &mapRegisters);
                if (m_dma == nullptr) {
                    status = STATUS_INSUFFICIENT_RESOURCES;
                }
            }
        }
        miniport = wave;
    }
    if (NT_SUCCESS(status)) {
        PPCFILTER_DESCRIPTOR description = nullptr;
        status = miniport->GetDescription(&description);
        // A successful GetDescription that returns no descriptor is treated as a failure.
        if (NT_SUCCESS(status) && description == nullptr) {
            status = STATUS_INVALID_PARAMETER;
        }
        m_descriptor = description;
    }
    // Any failure after the miniport query undoes everything this call acquired: the DMA adapter
    // and the miniport reference. The port stays uninitialised.
    if (!NT_SUCCESS(status)) {
        if (m_dma != nullptr) {
            m_dma->DmaOperations->PutDmaAdapter(m_dma);
            m_dma = nullptr;
        }
        m_descriptor = nullptr;
        miniport->Release();
        return status;
    }
    m_miniport = miniport;
    {
        // The device's port list holds its own reference, taken under the device lock together
        // with the insertion.
        std::lock_guard<std::recursive_mutex> guard(device->lock);
        device->ports.push_back(this);
        AddRef();
    }
    // The adapter is referenced only after success; releaseChildren or the destructor lets it go.
    if (UnknownAdapter != nullptr) {
        UnknownAdapter->AddRef();
        m_adapter = UnknownAdapter;
    }
    return STATUS_SUCCESS;
}

// ---- IPortEvents ----

STDMETHODIMP_(void) CPort::AddEventToEventList(PKSEVENT_ENTRY EventEntry)
{
    // A null entry is ignored. The entry's storage stays with the caller and is linked in through
    // its ListEntry.
    if (EventEntry == nullptr) {
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_eventLock, &irql);
    InsertTailList(&m_events, &EventEntry->ListEntry);
    KeReleaseSpinLock(&m_eventLock, irql);
}

STDMETHODIMP_(void) CPort::GenerateEventList(GUID* Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent,
                                             ULONG NodeId)
{
    // Allowed up to DISPATCH_LEVEL because only the spin lock is taken.
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        bugCheck("IPortEvents::GenerateEventList above DISPATCH_LEVEL");
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_eventLock, &irql);
    for (PLIST_ENTRY link = m_events.Flink; link != &m_events; link = link->Flink) {
        auto* entry = CONTAINING_RECORD(link, KSEVENT_ENTRY, ListEntry);
        // Entries for which enabledEvent gives nullptr are passed over.
        const EnabledEvent* enabled = enabledEvent(entry);
        if (enabled == nullptr) {
            continue;
        }
        // A null Set matches any set, but the event id must always match. For example, with (&set,
        // 3, TRUE, 1, FALSE, 0), an entry for event 3 enabled on pin 1 is signalled whatever its
        // node, while entries with no pin or with pin 2 are skipped.
        if ((Set != nullptr && !IsEqualGUID(*Set, enabled->set)) || EventId != enabled->id) {
            continue;
        }
        if (PinEvent && (!enabled->pinEvent || PinId != enabled->pinId)) {
            continue;
        }
        if (NodeEvent && (!enabled->nodeEvent || NodeId != enabled->nodeId)) {
            continue;
        }
        // Events are signalled while the spin lock is held.
        if (enabled->event != nullptr) {
            KeSetEvent(enabled->event, IO_NO_INCREMENT, FALSE);
        }
    }
    KeReleaseSpinLock(&m_eventLock, irql);
}

void CPort::removeEvent(PKSEVENT_ENTRY entry)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_eventLock, &irql);
    // The list is searched before unlinking, so an entry that is not on the list is left alone,
    // and a second removal does nothing.
    for (PLIST_ENTRY link = m_events.Flink; link != &m_events; link = link->Flink) {
        if (link == &entry->ListEntry) {
            RemoveEntryList(link);
            break;
        }
    }
    KeReleaseSpinLock(&m_eventLock, irql);
}

// ---- IUnregisterSubdevice / IUnregisterPhysicalConnection ----

STDMETHODIMP_(NTSTATUS) CPort::UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown)
{
    Device* device = deviceOf(DeviceObject);
    // The reference portFromUnknown took is released on every path out.
    CPort* port = portFromUnknown(Unknown);
    if (device == nullptr || port == nullptr) {
        if (port != nullptr) {
            port->Release();
        }
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = unregisterSubdevice(device, port);
    port->Release();
    return status;
}

STDMETHODIMP_(NTSTATUS) CPort::UnregisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown,
                                                            ULONG FromPin, PUNKNOWN ToUnknown, ULONG ToPin)
{
    Device* device = deviceOf(DeviceObject);
    if (device == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Ports are compared as pointers. An unknown that is not a port gives nullptr and is compared
    // that way too.
    CPort* from = portFromUnknown(FromUnknown);
    CPort* to = portFromUnknown(ToUnknown);
    NTSTATUS status = STATUS_NOT_FOUND;
    {
        std::lock_guard<std::recursive_mutex> guard(device->lock);
        for (auto it = device->connections.begin(); it != device->connections.end(); ++it) {
            if (it->from == from && it->fromPin == FromPin && it->to == to && it->toPin == ToPin) {
                // Only the first match goes. Leaving the loop right after erase also avoids
                // advancing an iterator that erase invalidated.
                device->connections.erase(it);
                status = STATUS_SUCCESS;
                break;
            }
        }
    }
    if (from != nullptr) from->Release();
    if (to != nullptr) to->Release();
    return status;
}

STDMETHODIMP_(NTSTATUS) CPort::UnregisterPhysicalConnectionToExternal(PDEVICE_OBJECT, PUNKNOWN, ULONG, PUNICODE_STRING,
                                                                      ULONG)
{
    return STATUS_NOT_FOUND;  // no connection to another device is ever registered here
}

STDMETHODIMP_(NTSTATUS) CPort::UnregisterPhysicalConnectionFromExternal(PDEVICE_OBJECT, PUNICODE_STRING, ULONG,
                                                                        PUNKNOWN, ULONG)
{
    return STATUS_NOT_FOUND;
}

// ---- IPortClsEtwHelper ----

STDMETHODIMP_(NTSTATUS) CPort::MiniportWriteEtwEvent(EPcMiniportEngineEvent type, ULONGLONG d1, ULONGLONG d2,
                                                     ULONGLONG d3, ULONGLONG d4)
{
    // The record is built before the lock is taken.
    const EtwRecord record{(uint32_t)type, {d1, d2, d3, d4}};
    std::lock_guard<std::mutex> guard(g_etwLock);
    EtwLog& log = etwLog();
    ++log.counts[record.type];
    // While the ring is filling, records are appended. After that, each record overwrites the
    // oldest one. For example, with four kept, the fifth record lands in slot 0 and next becomes
    // 1.
    if (log.ring.size() < kEtwRecordsKept) {
        log.ring.push_back(record);  // next stays 0 until the ring is full
    } else {
        log.ring[log.next] = record;
        log.next = (log.next + 1) % kEtwRecordsKept;
    }
    return STATUS_SUCCESS;
}

// ---- IDrmPort2 ----

STDMETHODIMP_(NTSTATUS) CPort::CreateContentMixed(PULONG paContentId, ULONG cContentId, PULONG pMixedContentId)
{
    // An empty list with a null array is accepted and yields a mix with no restrictions.
    if (pMixedContentId == nullptr || (cContentId != 0 && paContentId == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    DrmState& state = drm();
    std::lock_guard<std::mutex> guard(state.lock);
    // The mix carries the strictest rights of its parts.
    DRMRIGHTS mixed = {FALSE, 0, FALSE};
    // Each part's rights are looked up in the named table first, then among earlier mixes.
    // Identifiers found in neither add nothing. For example, parts with (CopyProtect TRUE,
    // DigitalOutputDisable FALSE) and (FALSE, TRUE) mix to (TRUE, TRUE).
    for (ULONG i = 0; i < cContentId; ++i) {
        ULONG id = paContentId[i];
        auto it = state.rights.find(id);
        auto made = state.mixed.find(id);
        const DRMRIGHTS* part = it != state.rights.end()    ? &it->second
                                : made != state.mixed.end() ? &made->second
                                                            : nullptr;
        if (part != nullptr) {
            mixed.CopyProtect |= part->CopyProtect;
            mixed.DigitalOutputDisable |= part->DigitalOutputDisable;
        }
    }
    // Post-increment: the caller gets the current value and the counter moves past it.
    ULONG id = state.next++;
    state.mixed[id] = mixed;
    *pMixedContentId = id;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CPort::DestroyContent(ULONG ContentId)
{
    std::lock_guard<std::mutex> guard(drm().lock);
    // Only mixed identifiers are erased; named rights stay. An unknown identifier still succeeds.
    drm().mixed.erase(ContentId);
    return STATUS_SUCCESS;
}

// Accepted and reported as successful without doing anything.
STDMETHODIMP_(NTSTATUS) CPort::ForwardContentToFileObject(ULONG, PFILE_OBJECT) { return STATUS_SUCCESS; }
STDMETHODIMP_(NTSTATUS) CPort::ForwardContentToInterface(ULONG, PUNKNOWN, ULONG) { return STATUS_SUCCESS; }

STDMETHODIMP_(NTSTATUS) CPort::GetContentRights(ULONG ContentId, PDRMRIGHTS DrmRights)
{
    if (DrmRights == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    DrmState& state = drm();
    std::lock_guard<std::mutex> guard(state.lock);
    // A mixed identifier wins over a named one. An unknown identifier succeeds with no
    // restrictions.
    auto made = state.mixed.find(ContentId);
    auto named = state.rights.find(ContentId);
    if (made != state.mixed.end()) {
        *DrmRights = made->second;
    } else if (named != state.rights.end()) {
        *DrmRights = named->second;
    } else {
        *DrmRights = DRMRIGHTS{FALSE, 0, FALSE};
    }
    return STATUS_SUCCESS;
}

// Accepted and reported as successful without doing anything.
STDMETHODIMP_(NTSTATUS) CPort::AddContentHandlers(ULONG, PVOID*, ULONG) { return STATUS_SUCCESS; }
STDMETHODIMP_(NTSTATUS) CPort::ForwardContentToDeviceObject(ULONG, PVOID, PCDRMFORWARD) { return STATUS_SUCCESS; }

}  // namespace pc
}  // namespace sim
