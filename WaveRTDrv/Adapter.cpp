/*++
Module: Adapter.cpp
    AdapterCommon: creation and registration of the filters, the subdevice
    cache, physical connections, format-change events and power management;
    and the driver's one allocation and deletion routine.

    Execution context: Init, the installation operations and Cleanup run at
    PASSIVE_LEVEL in the Plug and Play thread; FormatChangeEvents in the
    thread of the announcing client; the power calls at PASSIVE_LEVEL from
    the port class library. The cache is walked, appended to and emptied
    only under m_cacheLock, so an announcement never walks entries that
    Cleanup is freeing. References are given back outside the lock.
    WriteEtwEvent may come from a stream at DISPATCH_LEVEL and touches only
    the event writer.
--*/
#include "Adapter.h"

#include <ntstrsafe.h>

#include <cstring>
#include <initializer_list>

#include "Endpoints.h"

// ---------------------------------------------------------------------------
// Allocation.
// ---------------------------------------------------------------------------
PVOID WdmRtAllocate(POOL_TYPE poolType, SIZE_T bytes, ULONG tag)
{
    // Every block handed out is zero-filled, so the pointer fields of structs such as
    // SubdeviceCacheEntry start out null; a failed allocation returns null and writes nothing.
    PVOID block = ExAllocatePoolWithTag(poolType, bytes, tag);
    if (block != nullptr) RtlZeroMemory(block, bytes);
    return block;
}

// Null is ignored, so callers may free without checking; the tag must be the one the block was
// allocated with.
void WdmRtFree(PVOID block, ULONG tag)
{
    if (block != nullptr) ExFreePoolWithTag(block, tag);
}

namespace {
// An object's tag is kept in front of it; the header keeps the object's
// natural alignment.
struct alignas(16) ObjectHeader {
    // The pool tag of the allocation, read back by operator delete so that a plain delete needs no
    // tag.
    ULONG tag;
};
}  // namespace

// Allocates a 16-byte header plus the object, records the tag and returns the address just past
// the header; because the header's size equals its 16-byte alignment, the object keeps that
// alignment (a 200-byte object takes a 216-byte block). Being noexcept, it reports failure with
// null rather than throwing, so every new of such an object must be tested.
void* WdmRtPoolObject::operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept
{
    auto* header = static_cast<ObjectHeader*>(WdmRtAllocate(poolType, sizeof(ObjectHeader) + size, tag));
    if (header == nullptr) return nullptr;
    header->tag = tag;
    return header + 1;
}

// Steps back one header from the object's address to recover the start of the block and the tag to
// free it with; null does nothing.
void WdmRtPoolObject::operator delete(void* object)
{
    if (object == nullptr) return;
    ObjectHeader* header = static_cast<ObjectHeader*>(object) - 1;
    WdmRtFree(header, header->tag);
}

// The placement form, which the compiler calls only if a constructor throws after the tagged new;
// it forwards to the plain delete because the header already holds the tag.
void WdmRtPoolObject::operator delete(void* object, POOL_TYPE, ULONG) { WdmRtPoolObject::operator delete(object); }

// ---------------------------------------------------------------------------
// Creation and interfaces.
// ---------------------------------------------------------------------------
NTSTATUS NewAdapterCommon(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ClassId);
    *Unknown = nullptr;
    // A null from the tagged new becomes STATUS_INSUFFICIENT_RESOURCES; on success the AddRef
    // below gives the caller one reference, reached through the IAdapterCommon base.
    auto* adapter = new (PoolType, WDMRT_TAG_ADAPTER) AdapterCommon(UnknownOuter);
    if (adapter == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *Unknown = static_cast<PUNKNOWN>(static_cast<IAdapterCommon*>(adapter));
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}

AdapterCommon::AdapterCommon(PUNKNOWN UnknownOuter) : CUnknown(UnknownOuter)
{
    // The list head and mutex are set up here so that Cleanup, FormatChangeEvents and the power
    // calls can walk an empty cache even if Init never ran or failed.
    InitializeListHead(&m_subdeviceCache);
    ExInitializeFastMutex(&m_cacheLock);
}

// Gives back the ETW helper reference taken by SetEtwHelper and deletes the framework device
// created by Init; it frees no cache entries, which only Cleanup and CacheRemove release.
AdapterCommon::~AdapterCommon()
{
    if (m_etwHelper != nullptr) {
        m_etwHelper->Release();
        m_etwHelper = nullptr;
    }
    if (m_frameworkDevice != nullptr) {
        WdfObjectDelete(m_frameworkDevice);
        m_frameworkDevice = nullptr;
    }
}

// IUnknown and IAdapterCommon both map to the IAdapterCommon base, so they yield the same pointer;
// IAdapterPowerManagement yields its own base. Any other IID clears the out pointer and fails, and
// every success hands the caller one reference to release.
NTSTATUS AdapterCommon::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IAdapterCommon)) {
        *Interface = PVOID(static_cast<IAdapterCommon*>(this));
    } else if (IsEqualGUID(InterfaceId, IID_IAdapterPowerManagement)) {
        *Interface = PVOID(static_cast<IAdapterPowerManagement*>(this));
    } else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(*Interface)->AddRef();
    return STATUS_SUCCESS;
}

// The physical device object is looked up before the framework device is created, so a failed
// lookup returns with m_frameworkDevice still null and the destructor deletes nothing; the power
// state starts at D0.
NTSTATUS AdapterCommon::Init(PDEVICE_OBJECT DeviceObject)
{
    m_deviceObject = DeviceObject;
    m_physicalDeviceObject = nullptr;
    m_frameworkDevice = nullptr;
    m_powerState = PowerDeviceD0;
    InitializeListHead(&m_subdeviceCache);

    NTSTATUS status = PcGetPhysicalDeviceObject(DeviceObject, &m_physicalDeviceObject);
    if (!NT_SUCCESS(status)) return status;
    // The framework miniport device is tied to the same functional device object, and its handle
    // is kept only so the destructor can delete it.
    return WdfDeviceMiniportCreate(WdfGetDriver(), WDF_NO_OBJECT_ATTRIBUTES, DeviceObject, nullptr, nullptr,
                                   &m_frameworkDevice);
}

PDEVICE_OBJECT AdapterCommon::GetDeviceObject() { return m_deviceObject; }

PDEVICE_OBJECT AdapterCommon::GetPhysicalDeviceObject() { return m_physicalDeviceObject; }

NTSTATUS AdapterCommon::WriteEtwEvent(ULONG EventType, ULONGLONG Data1, ULONGLONG Data2, ULONGLONG Data3,
                                      ULONGLONG Data4)
{
    // With no helper set, the event is dropped and success is returned, so streams can call this
    // without checking; EventType is cast directly to the port class engine event enumeration.
    if (m_etwHelper == nullptr) return STATUS_SUCCESS;
    return m_etwHelper->MiniportWriteEtwEvent(static_cast<EPcMiniportEngineEvent>(EventType), Data1, Data2, Data3,
                                              Data4);
}

VOID AdapterCommon::SetEtwHelper(PPORTCLSETWHELPER EtwHelper)
{
    // The old helper is released before the new one is referenced, so the adapter holds one
    // reference on whatever m_etwHelper points to; passing null just drops the current helper.
    if (m_etwHelper != nullptr) m_etwHelper->Release();
    m_etwHelper = EtwHelper;
    if (m_etwHelper != nullptr) m_etwHelper->AddRef();
}

// ---------------------------------------------------------------------------
// Filters.
// ---------------------------------------------------------------------------
NTSTATUS AdapterCommon::InstallSubdevice(PIRP Irp, PWSTR Name, ULONG EndpointIndex, REFGUID PortClassId,
                                         REFGUID MiniportClassId, PFN_CREATE_MINIPORT MiniportCreate,
                                         PVOID DeviceContext, PENDPOINT_MINIPAIR MiniportPair,
                                         PRESOURCELIST ResourceList, REFGUID PortInterfaceId,
                                         PUNKNOWN* OutPortInterface, PUNKNOWN* OutPortUnknown,
                                         PUNKNOWN* OutMiniportUnknown)
{
    UNREFERENCED_PARAMETER(EndpointIndex);
    // Registers a KSCATEGORY_AUDIO interface on the physical device object with Name as its
    // reference string; the symbolic link name returned is freed at once because only the
    // registration is needed.
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, Name);
    UNICODE_STRING link{};
    NTSTATUS status = IoRegisterDeviceInterface(m_physicalDeviceObject, &KSCATEGORY_AUDIO, &reference, &link);
    if (!NT_SUCCESS(status)) return status;
    RtlFreeUnicodeString(&link);

    // Steps, each only after all earlier ones succeeded: create the port by class id, create the
    // miniport through the endpoint's factory (given this adapter, the device context and the
    // mini-pair) or by class id when there is none, initialize the port with the miniport and this
    // adapter, then register the filter under Name.
    PPORT port = nullptr;
    PUNKNOWN miniport = nullptr;
    status = PcNewPort(&port, PortClassId);
    if (NT_SUCCESS(status)) {
        if (MiniportCreate != nullptr) {
            status =
                MiniportCreate(&miniport, MiniportClassId, nullptr, NonPagedPoolNx,
                               static_cast<PUNKNOWN>(static_cast<IAdapterCommon*>(this)), DeviceContext, MiniportPair);
        } else {
            status = PcNewMiniport(reinterpret_cast<PMINIPORT*>(&miniport), MiniportClassId);
        }
    }
    if (NT_SUCCESS(status)) {
        status = port->Init(m_deviceObject, Irp, miniport, static_cast<PUNKNOWN>(static_cast<IAdapterCommon*>(this)),
                            ResourceList);
    }
    if (NT_SUCCESS(status)) status = PcRegisterSubdevice(m_deviceObject, Name, port);
    if (NT_SUCCESS(status)) {
        // Each requested out pointer receives its own reference, and the status returned is that
        // of the last QueryInterface tried.
        if (OutPortUnknown != nullptr)
            status = port->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(OutPortUnknown));
        if (OutPortInterface != nullptr) {
            status = port->QueryInterface(PortInterfaceId, reinterpret_cast<PVOID*>(OutPortInterface));
        }
        if (OutMiniportUnknown != nullptr) {
            status = miniport->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(OutMiniportUnknown));
        }
    }
    // The creation references are dropped on every path; after a successful registration the
    // registered port and any out pointers keep the objects alive.
    if (port != nullptr) port->Release();
    if (miniport != nullptr) miniport->Release();
    return status;
}

NTSTATUS AdapterCommon::UnregisterSubdevice(PUNKNOWN UnknownPort)
{
    // A null port counts as nothing to unregister; otherwise the port's IUnregisterSubdevice is
    // fetched, used once and released.
    if (UnknownPort == nullptr) return STATUS_SUCCESS;
    PUNREGISTERSUBDEVICE unregister = nullptr;
    NTSTATUS status = UnknownPort->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID*>(&unregister));
    if (!NT_SUCCESS(status)) return status;
    status = unregister->UnregisterSubdevice(m_deviceObject, UnknownPort);
    unregister->Release();
    return status;
}

NTSTATUS AdapterCommon::ConnectTopologies(PUNKNOWN UnknownTopology, PUNKNOWN UnknownWave,
                                          const PhysicalConnectionRow* Connections, ULONG ConnectionCount)
{
    NTSTATUS status = STATUS_SUCCESS;
    // TOPOLOGY_TO_WAVE connects the topology pin to the wave pin, WAVE_TO_TOPOLOGY the reverse,
    // and rows with any other flow are skipped. The loop stops at the first failure: with three
    // rows where the second fails, one connection is made before the rollback.
    for (ULONG i = 0; i < ConnectionCount && NT_SUCCESS(status); ++i) {
        const PhysicalConnectionRow& row = Connections[i];
        if (row.flow == WDMRT_FLOW_TOPOLOGY_TO_WAVE) {
            status = PcRegisterPhysicalConnection(m_deviceObject, UnknownTopology, row.topologyPin, UnknownWave,
                                                  row.wavePin);
        } else if (row.flow == WDMRT_FLOW_WAVE_TO_TOPOLOGY) {
            status = PcRegisterPhysicalConnection(m_deviceObject, UnknownWave, row.wavePin, UnknownTopology,
                                                  row.topologyPin);
        }
    }
    // The rollback unregisters every row, including those never registered, and ignores its own
    // result so the caller sees the registration error.
    if (!NT_SUCCESS(status)) (void)DisconnectTopologies(UnknownTopology, UnknownWave, Connections, ConnectionCount);
    return status;
}

NTSTATUS AdapterCommon::DisconnectTopologies(PUNKNOWN UnknownTopology, PUNKNOWN UnknownWave,
                                             const PhysicalConnectionRow* Connections, ULONG ConnectionCount)
{
    // The unregister interface comes from the topology port only; if it is unavailable nothing is
    // removed and that error is returned.
    PUNREGISTERPHYSICALCONNECTION unregister = nullptr;
    NTSTATUS status =
        UnknownTopology->QueryInterface(IID_IUnregisterPhysicalConnection, reinterpret_cast<PVOID*>(&unregister));
    if (!NT_SUCCESS(status)) return status;
    NTSTATUS result = STATUS_SUCCESS;
    // Unlike registration, this loop visits every row even after a failure, so as many connections
    // as possible are removed.
    for (ULONG i = 0; i < ConnectionCount; ++i) {
        const PhysicalConnectionRow& row = Connections[i];
        status = STATUS_SUCCESS;
        if (row.flow == WDMRT_FLOW_TOPOLOGY_TO_WAVE) {
            status = unregister->UnregisterPhysicalConnection(m_deviceObject, UnknownTopology, row.topologyPin,
                                                              UnknownWave, row.wavePin);
        } else if (row.flow == WDMRT_FLOW_WAVE_TO_TOPOLOGY) {
            status = unregister->UnregisterPhysicalConnection(m_deviceObject, UnknownWave, row.wavePin, UnknownTopology,
                                                              row.topologyPin);
        }
        // Only the first failure is kept in result; later ones are dropped.
        if (!NT_SUCCESS(status) && NT_SUCCESS(result)) result = status;
    }
    unregister->Release();
    return result;
}

NTSTATUS AdapterCommon::InstallEndpointFilters(PIRP Irp, PENDPOINT_MINIPAIR MiniportPair, ULONG EndpointIndex,
                                               PVOID DeviceContext, PUNKNOWN* UnknownTopology, PUNKNOWN* UnknownWave,
                                               PUNKNOWN* UnknownMiniportTopology, PUNKNOWN* UnknownMiniportWave)
{
    // Each non-null out pointer is cleared first, so on failure the caller finds nulls there.
    for (PUNKNOWN* out : {UnknownTopology, UnknownWave, UnknownMiniportTopology, UnknownMiniportWave}) {
        if (out != nullptr) *out = nullptr;
    }
    PUNKNOWN topologyPort = nullptr;
    PUNKNOWN topologyMiniport = nullptr;
    PUNKNOWN wavePort = nullptr;
    PUNKNOWN waveMiniport = nullptr;
    // These flags mark the filters this call installed itself; filters found in the cache are
    // shared with other endpoints by name and must survive this call's rollback.
    bool topologyCreated = false;
    bool waveCreated = false;

    // The topology filter; a failure here leaves the wave filter alone.
    NTSTATUS status = CacheFind(MiniportPair->TopologyName, &topologyPort, &topologyMiniport);
    // A miss, an error or a lookup that returns only half of the pair counts as absent; any half
    // reference is dropped before the filter is installed.
    if (!NT_SUCCESS(status) || topologyPort == nullptr || topologyMiniport == nullptr) {
        topologyCreated = true;
        if (topologyPort != nullptr) topologyPort->Release();
        if (topologyMiniport != nullptr) topologyMiniport->Release();
        topologyPort = topologyMiniport = nullptr;
        // The topology filter uses CLSID_PortTopology for both port and miniport, no resource
        // list, and asks only for the port's and miniport's IUnknown.
        status = InstallSubdevice(Irp, MiniportPair->TopologyName, EndpointIndex, CLSID_PortTopology,
                                  CLSID_PortTopology, MiniportPair->TopologyCreate, DeviceContext, MiniportPair,
                                  nullptr, IID_IPortTopology, nullptr, &topologyPort, &topologyMiniport);
        // The result of caching the topology filter is not checked; if installation failed,
        // topologyPort stays null, which skips the connection step while the wave filter is still
        // handled.
        if (NT_SUCCESS(status)) (void)CacheAdd(MiniportPair->TopologyName, topologyPort, topologyMiniport);
    }

    // The wave filter.
    status = CacheFind(MiniportPair->WaveName, &wavePort, &waveMiniport);
    if (!NT_SUCCESS(status) || wavePort == nullptr || waveMiniport == nullptr) {
        waveCreated = true;
        if (wavePort != nullptr) wavePort->Release();
        if (waveMiniport != nullptr) waveMiniport->Release();
        wavePort = waveMiniport = nullptr;
        status = InstallSubdevice(Irp, MiniportPair->WaveName, EndpointIndex, CLSID_PortWaveRT, CLSID_PortWaveRT,
                                  MiniportPair->WaveCreate, DeviceContext, MiniportPair, nullptr, IID_IPortWaveRT,
                                  nullptr, &wavePort, &waveMiniport);
        // For the wave filter a failed cache add does count, and it sends the call into the
        // rollback below.
        if (NT_SUCCESS(status)) status = CacheAdd(MiniportPair->WaveName, wavePort, waveMiniport);
    }

    // Connections are registered only when both ports exist; with a null topology port the result
    // is that of the wave filter.
    if (NT_SUCCESS(status) && topologyPort != nullptr && wavePort != nullptr) {
        status = ConnectTopologies(topologyPort, wavePort, MiniportPair->PhysicalConnections,
                                   MiniportPair->PhysicalConnectionCount);
    }

    // Only filters created in this call are unregistered and removed from the cache; one found in
    // the cache stays for its other users.
    if (!NT_SUCCESS(status)) {
        if (topologyCreated && topologyPort != nullptr) {
            (void)UnregisterSubdevice(topologyPort);
            (void)CacheRemove(MiniportPair->TopologyName);
        }
        if (waveCreated && wavePort != nullptr) {
            (void)UnregisterSubdevice(wavePort);
            (void)CacheRemove(MiniportPair->WaveName);
        }
    } else {
        // On success each non-null out pointer gets its own AddRef, because the local references
        // are released below on every path.
        const struct {
            PUNKNOWN* out;
            PUNKNOWN object;
        } handOut[] = {{UnknownTopology, topologyPort},
                       {UnknownWave, wavePort},
                       {UnknownMiniportTopology, topologyMiniport},
                       {UnknownMiniportWave, waveMiniport}};
        for (const auto& h : handOut) {
            if (h.out != nullptr && h.object != nullptr) {
                h.object->AddRef();
                *h.out = h.object;
            }
        }
    }

    // Drops the references from CacheFind or InstallSubdevice; cached filters stay alive through
    // the references their entries hold.
    for (PUNKNOWN local : {topologyPort, topologyMiniport, wavePort, waveMiniport}) {
        if (local != nullptr) local->Release();
    }
    return status;
}

// ---------------------------------------------------------------------------
// The subdevice cache.
// ---------------------------------------------------------------------------
namespace {

// Exact, case-sensitive comparison of two zero-terminated strings; true only when every character
// matches and both end at the same position. Neither may be null.
bool sameName(PCWSTR a, PCWSTR b)
{
    for (;; ++a, ++b) {
        if (*a != *b) return false;
        if (*a == 0) return true;
    }
}

// A broken list ends the system at once.
void checkLinks(PLIST_ENTRY entry)
{
    // Checks that both neighbours of entry point back at it before the list is changed; on a
    // mismatch the system stops with KERNEL_SECURITY_CHECK_FAILURE and the entry's address instead
    // of relinking through a corrupted node.
    if (entry->Flink->Blink != entry || entry->Blink->Flink != entry) {
        KeBugCheckEx(KERNEL_SECURITY_CHECK_FAILURE, 3, reinterpret_cast<ULONG_PTR>(entry), 0, 0);
    }
}

// Maps the embedded links field back to the SubdeviceCacheEntry that contains it.
SubdeviceCacheEntry* entryOf(PLIST_ENTRY links) { return CONTAINING_RECORD(links, SubdeviceCacheEntry, links); }

}  // namespace

// Both out pointers are cleared first; the first entry with an equal name wins and its port and
// miniport each get one reference for the caller. A miss returns STATUS_OBJECT_NAME_NOT_FOUND with
// both nulls.
NTSTATUS AdapterCommon::CacheFind(PCWSTR Name, PUNKNOWN* Port, PUNKNOWN* Miniport)
{
    *Port = nullptr;
    *Miniport = nullptr;
    NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
    ExAcquireFastMutex(&m_cacheLock);
    for (PLIST_ENTRY at = m_subdeviceCache.Flink; at != &m_subdeviceCache; at = at->Flink) {
        SubdeviceCacheEntry* entry = entryOf(at);
        if (sameName(entry->name, Name)) {
            if (entry->port != nullptr) entry->port->AddRef();
            if (entry->miniport != nullptr) entry->miniport->AddRef();
            *Port = entry->port;
            *Miniport = entry->miniport;
            status = STATUS_SUCCESS;
            break;
        }
    }
    ExReleaseFastMutex(&m_cacheLock);
    return status;
}

NTSTATUS AdapterCommon::CacheAdd(PCWSTR Name, PUNKNOWN Port, PUNKNOWN Miniport)
{
    // The entry is allocated, named and referenced before the mutex is taken, so the locked part
    // is only the link check and the append. Names are not checked for duplicates; CacheFind would
    // return the older entry.
    auto* entry = static_cast<SubdeviceCacheEntry*>(
        WdmRtAllocate(NonPagedPoolNx, sizeof(SubdeviceCacheEntry), WDMRT_TAG_SUBDEVICE_CACHE));
    if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The copy is bounded to 260 characters including the terminator; a longer name fails the
    // copy, and the entry is freed before anything is referenced.
    NTSTATUS status = RtlStringCchPrintfW(entry->name, WDMRT_SUBDEVICE_NAME_CHARS, WDMRT_TEXT("%s"), Name);
    if (!NT_SUCCESS(status)) {
        WdmRtFree(entry, WDMRT_TAG_SUBDEVICE_CACHE);
        return status;
    }
    entry->port = Port;
    entry->miniport = Miniport;
    // Port and Miniport must be non-null; the entry holds one reference on each.
    Port->AddRef();
    Miniport->AddRef();
    // The optional interfaces are fetched once here so the power and format-change walks need no
    // QueryInterface; an object without them leaves a null that those walks skip.
    if (!NT_SUCCESS(
            Miniport->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&entry->miniportPower)))) {
        entry->miniportPower = nullptr;
    }
    if (!NT_SUCCESS(Port->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID*>(&entry->portEvents)))) {
        entry->portEvents = nullptr;
    }
    ExAcquireFastMutex(&m_cacheLock);
    checkLinks(&m_subdeviceCache);
    InsertTailList(&m_subdeviceCache, &entry->links);
    ExReleaseFastMutex(&m_cacheLock);
    return STATUS_SUCCESS;
}

NTSTATUS AdapterCommon::CacheRemove(PCWSTR Name)
{
    SubdeviceCacheEntry* found = nullptr;
    // The first matching entry is unlinked under the mutex but released after it is dropped, as
    // Cleanup does, since a port's last release can tear its filter down.
    ExAcquireFastMutex(&m_cacheLock);
    for (PLIST_ENTRY at = m_subdeviceCache.Flink; at != &m_subdeviceCache; at = at->Flink) {
        if (sameName(entryOf(at)->name, Name)) {
            found = entryOf(at);
            checkLinks(at);
            RemoveEntryList(at);
            break;
        }
    }
    ExReleaseFastMutex(&m_cacheLock);
    if (found == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    ReleaseEntry(found);
    return STATUS_SUCCESS;
}

// Gives back the four references the entry holds, clears the name and frees the entry; it touches
// no links, so the caller must have unlinked it first.
void AdapterCommon::ReleaseEntry(SubdeviceCacheEntry* entry)
{
    if (entry->port != nullptr) entry->port->Release();
    if (entry->miniport != nullptr) entry->miniport->Release();
    if (entry->miniportPower != nullptr) entry->miniportPower->Release();
    if (entry->portEvents != nullptr) entry->portEvents->Release();
    RtlZeroMemory(entry->name, sizeof entry->name);
    WdmRtFree(entry, WDMRT_TAG_SUBDEVICE_CACHE);
}

VOID AdapterCommon::Cleanup()
{
    // Unlinked under the lock, released outside it: a port's last release
    // tears its filter down.
    LIST_ENTRY taken;
    // Entries move one at a time to a local list while the mutex is held, so the cache is already
    // empty when the lock drops and no later walk reaches an entry being freed.
    InitializeListHead(&taken);
    ExAcquireFastMutex(&m_cacheLock);
    while (!IsListEmpty(&m_subdeviceCache)) {
        PLIST_ENTRY at = m_subdeviceCache.Flink;
        checkLinks(at);
        RemoveEntryList(at);
        InsertTailList(&taken, at);
    }
    ExReleaseFastMutex(&m_cacheLock);
    while (!IsListEmpty(&taken)) {
        PLIST_ENTRY at = RemoveHeadList(&taken);
        ReleaseEntry(entryOf(at));
    }
}

VOID AdapterCommon::FormatChangeEvents()
{
    // For every cached filter with IPortEvents, KSEVENT_PINCAPS_FORMATCHANGE is generated as a pin
    // event on pins 0 and 1, with no node event and node id ULONG(-1); the mutex keeps the entries
    // from being freed during the walk.
    GUID set = KSEVENTSETID_PinCapsChange;
    ExAcquireFastMutex(&m_cacheLock);
    for (PLIST_ENTRY at = m_subdeviceCache.Flink; at != &m_subdeviceCache; at = at->Flink) {
        PPORTEVENTS events = entryOf(at)->portEvents;
        if (events == nullptr) continue;
        events->GenerateEventList(&set, KSEVENT_PINCAPS_FORMATCHANGE, TRUE, 0, FALSE, ULONG(-1));
        events->GenerateEventList(&set, KSEVENT_PINCAPS_FORMATCHANGE, TRUE, 1, FALSE, ULONG(-1));
    }
    ExReleaseFastMutex(&m_cacheLock);
}

// ---------------------------------------------------------------------------
// Power.
// ---------------------------------------------------------------------------
void AdapterCommon::PowerChangeState(POWER_STATE NewState)
{
    // Each cached miniport with power management receives the new state in cache order, oldest
    // first, with the mutex held.
    ExAcquireFastMutex(&m_cacheLock);
    for (PLIST_ENTRY at = m_subdeviceCache.Flink; at != &m_subdeviceCache; at = at->Flink) {
        if (PADAPTERPOWERMANAGEMENT power = entryOf(at)->miniportPower) power->PowerChangeState(NewState);
    }
    ExReleaseFastMutex(&m_cacheLock);
    const ULONG state = (ULONG)NewState.DeviceState;
    // The recorded state changes only to D0 through D3 (1 through 4): D3 (4) is stored, while 0
    // (unspecified) or anything above 4 leaves it as it was.
    if (state != m_powerState && state >= PowerDeviceD0 && state <= PowerDeviceD3) m_powerState = state;
}

NTSTATUS AdapterCommon::QueryPowerChangeState(POWER_STATE NewStateQuery)
{
    NTSTATUS status = STATUS_SUCCESS;
    ExAcquireFastMutex(&m_cacheLock);
    // The walk stops at the first miniport that refuses, and that status is the answer; an empty
    // cache, or one without power-capable miniports, answers success.
    for (PLIST_ENTRY at = m_subdeviceCache.Flink; at != &m_subdeviceCache && NT_SUCCESS(status); at = at->Flink) {
        if (PADAPTERPOWERMANAGEMENT power = entryOf(at)->miniportPower)
            status = power->QueryPowerChangeState(NewStateQuery);
    }
    ExReleaseFastMutex(&m_cacheLock);
    return status;
}

NTSTATUS AdapterCommon::QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps)
{
    // The capabilities are left unchanged and success is returned.
    UNREFERENCED_PARAMETER(PowerDeviceCaps);
    return STATUS_SUCCESS;
}
