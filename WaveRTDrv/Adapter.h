/*++
Module: Adapter.h
    AdapterCommon: the one adapter object of a started audio device. It
    creates, registers, connects and remembers the wave and topology filters
    of every endpoint (the subdevice cache), gives the miniports the device
    object, raises the format-change events on every filter and answers the
    port class library's power-management calls.
--*/
#pragma once

#include "WdmRtDriver.h"

#include <wdf.h>

// {7EDA2950-BF9F-11D0-871F-00A0C911B544}
inline constexpr IID IID_IAdapterCommon = {
    0x7EDA2950, 0xBF9F, 0x11D0, {0x87, 0x1F, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};

// The adapter as seen by the start routine and the miniports; Init must run first, because filter
// installation, registration and connection use the device objects it records.
struct IAdapterCommon : public IUnknown {
    STDMETHOD_(NTSTATUS, Init)(PDEVICE_OBJECT DeviceObject) = 0;
    STDMETHOD_(PDEVICE_OBJECT, GetDeviceObject)() = 0;
    STDMETHOD_(PDEVICE_OBJECT, GetPhysicalDeviceObject)() = 0;
    STDMETHOD_(NTSTATUS, WriteEtwEvent)(ULONG EventType, ULONGLONG Data1, ULONGLONG Data2, ULONGLONG Data3,
                                        ULONGLONG Data4) = 0;
    // The adapter keeps one reference on the helper; null drops it.
    STDMETHOD_(VOID, SetEtwHelper)(PPORTCLSETWHELPER EtwHelper) = 0;
    STDMETHOD_(NTSTATUS, InstallSubdevice)(PIRP Irp, PWSTR Name, ULONG EndpointIndex, REFGUID PortClassId,
                                           REFGUID MiniportClassId, PFN_CREATE_MINIPORT MiniportCreate,
                                           PVOID DeviceContext, PENDPOINT_MINIPAIR MiniportPair,
                                           PRESOURCELIST ResourceList, REFGUID PortInterfaceId,
                                           PUNKNOWN* OutPortInterface, PUNKNOWN* OutPortUnknown,
                                           PUNKNOWN* OutMiniportUnknown) = 0;
    STDMETHOD_(NTSTATUS, UnregisterSubdevice)(PUNKNOWN UnknownPort) = 0;
    STDMETHOD_(NTSTATUS, ConnectTopologies)(PUNKNOWN UnknownTopology, PUNKNOWN UnknownWave,
                                            const PhysicalConnectionRow* Connections, ULONG ConnectionCount) = 0;
    STDMETHOD_(NTSTATUS, DisconnectTopologies)(PUNKNOWN UnknownTopology, PUNKNOWN UnknownWave,
                                               const PhysicalConnectionRow* Connections, ULONG ConnectionCount) = 0;
    // Installs or reuses the named topology and wave filters of one mini-pair and connects them;
    // each non-null out pointer holds one reference on success and null on failure.
    STDMETHOD_(NTSTATUS, InstallEndpointFilters)(PIRP Irp, PENDPOINT_MINIPAIR MiniportPair, ULONG EndpointIndex,
                                                 PVOID DeviceContext, PUNKNOWN* UnknownTopology, PUNKNOWN* UnknownWave,
                                                 PUNKNOWN* UnknownMiniportTopology, PUNKNOWN* UnknownMiniportWave) = 0;
    // Walks the cache under its mutex, so it may run while other threads install or clean up
    // filters.
    STDMETHOD_(VOID, FormatChangeEvents)() = 0;
    // Empties the cache; the filters then live only as long as other references on them remain.
    STDMETHOD_(VOID, Cleanup)() = 0;
};
typedef IAdapterCommon* PADAPTERCOMMON;

// One registered filter.
#define WDMRT_SUBDEVICE_NAME_CHARS 260
// One node of the adapter's cache, allocated zero-filled from non-paged pool and freed only by
// ReleaseEntry after it has been unlinked.
struct SubdeviceCacheEntry {
    // Embedded list node; entryOf maps it back to the entry.
    LIST_ENTRY links;
    WCHAR name[WDMRT_SUBDEVICE_NAME_CHARS];  // zero-terminated, at most 259 characters
    PUNKNOWN port;                           // one reference
    PUNKNOWN miniport;                       // the miniport's IUnknown, one reference
    PADAPTERPOWERMANAGEMENT miniportPower;   // one reference or null
    PPORTEVENTS portEvents;                  // one reference or null
};

// Deriving from WdmRtPoolObject and importing its operators means the class-scope new hides the
// global one, so creating an AdapterCommon needs a pool type and tag and deleting it frees the
// tagged block.
class AdapterCommon : public IAdapterCommon, public IAdapterPowerManagement, public CUnknown, public WdmRtPoolObject {
public:
    using WdmRtPoolObject::operator new;
    using WdmRtPoolObject::operator delete;

    explicit AdapterCommon(PUNKNOWN UnknownOuter);
    ~AdapterCommon() override;

    DECLARE_STD_UNKNOWN()

    // IAdapterCommon
    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT DeviceObject) override;
    STDMETHODIMP_(PDEVICE_OBJECT) GetDeviceObject() override;
    STDMETHODIMP_(PDEVICE_OBJECT) GetPhysicalDeviceObject() override;
    STDMETHODIMP_(NTSTATUS) WriteEtwEvent(ULONG EventType, ULONGLONG Data1, ULONGLONG Data2, ULONGLONG Data3,
                                          ULONGLONG Data4) override;
    STDMETHODIMP_(VOID) SetEtwHelper(PPORTCLSETWHELPER EtwHelper) override;
    STDMETHODIMP_(NTSTATUS) InstallSubdevice(PIRP Irp, PWSTR Name, ULONG EndpointIndex, REFGUID PortClassId,
                                             REFGUID MiniportClassId, PFN_CREATE_MINIPORT MiniportCreate,
                                             PVOID DeviceContext, PENDPOINT_MINIPAIR MiniportPair,
                                             PRESOURCELIST ResourceList, REFGUID PortInterfaceId,
                                             PUNKNOWN* OutPortInterface, PUNKNOWN* OutPortUnknown,
                                             PUNKNOWN* OutMiniportUnknown) override;
    STDMETHODIMP_(NTSTATUS) UnregisterSubdevice(PUNKNOWN UnknownPort) override;
    STDMETHODIMP_(NTSTATUS) ConnectTopologies(PUNKNOWN UnknownTopology, PUNKNOWN UnknownWave,
                                              const PhysicalConnectionRow* Connections, ULONG ConnectionCount) override;
    STDMETHODIMP_(NTSTATUS) DisconnectTopologies(PUNKNOWN UnknownTopology, PUNKNOWN UnknownWave,
                                                 const PhysicalConnectionRow* Connections,
                                                 ULONG ConnectionCount) override;
    STDMETHODIMP_(NTSTATUS) InstallEndpointFilters(PIRP Irp, PENDPOINT_MINIPAIR MiniportPair, ULONG EndpointIndex,
                                                   PVOID DeviceContext, PUNKNOWN* UnknownTopology,
                                                   PUNKNOWN* UnknownWave, PUNKNOWN* UnknownMiniportTopology,
                                                   PUNKNOWN* UnknownMiniportWave) override;
    STDMETHODIMP_(VOID) FormatChangeEvents() override;
    STDMETHODIMP_(VOID) Cleanup() override;

    // IAdapterPowerManagement
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE NewState) override;
    STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE NewStateQuery) override;
    STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) override;

    // The current device power state (1 = D0 .. 4 = D3).
    ULONG CurrentPowerState() const { return m_powerState; }

private:
    // The cache helpers take m_cacheLock themselves, so callers must not hold it, since a fast
    // mutex cannot be acquired recursively.
    NTSTATUS CacheFind(PCWSTR Name, PUNKNOWN* Port, PUNKNOWN* Miniport);
    NTSTATUS CacheAdd(PCWSTR Name, PUNKNOWN Port, PUNKNOWN Miniport);
    NTSTATUS CacheRemove(PCWSTR Name);
    // Static because it works on the entry alone and uses no adapter state.
    static void ReleaseEntry(SubdeviceCacheEntry* entry);

    // The functional device object from Init, used to register ports, subdevices and physical
    // connections.
    PDEVICE_OBJECT m_deviceObject = nullptr;
    // The physical device object, on which InstallSubdevice registers the audio interfaces.
    PDEVICE_OBJECT m_physicalDeviceObject = nullptr;
    // Null until Init creates it; the destructor deletes it.
    WDFDEVICE m_frameworkDevice = nullptr;
    // Zero until Init sets D0; after that only PowerChangeState changes it, and only to values 1
    // through 4.
    ULONG m_powerState = 0;
    PPORTCLSETWHELPER m_etwHelper = nullptr;  // one reference
    LIST_ENTRY m_subdeviceCache;              // oldest first
    FAST_MUTEX m_cacheLock;                   // the cache's walks, appends and removals (passive level)
};

// Creates the adapter (one reference for the caller, on its non-delegating
// IUnknown). No memory: STATUS_INSUFFICIENT_RESOURCES.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    NewAdapterCommon(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType);
