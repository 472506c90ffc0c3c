/*++
Module: portcls_internal.h (simulated platform, port class library)
    The library's own records: the per-device state kept behind the device
    extension's reserved words, registered subdevices and physical
    connections, filter and pin instances on file objects, and the port
    objects (topology and WaveRT) with their helper interfaces.
--*/
#pragma once

#include <portcls.h>

#include <sim/machine.h>
#include <sim/pool.h>
#include <sim/portcls.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sim {
namespace pc {

enum class PortKind { Topology, WaveRT };

struct Device;
class CPort;

// A registered filter factory: one port under its name.
struct Subdevice {
    std::u16string name;
    CPort* port = nullptr;              // the library's reference
    std::vector<UNICODE_STRING> links;  // its device interfaces (pool strings)
    bool enabled = false;
    std::vector<ULONG> pinInstances;  // open pins per pin id, over every filter (guarded by Device::lock)
    // Open filter handles on it and whether it is still registered (guarded
    // by Device::lock): an unregistered subdevice is kept until its last
    // filter handle closes, since the handles' pins still count in it.
    ULONG filters = 0;
    bool registered = true;
};

struct Connection {
    CPort* from;
    ULONG fromPin;
    CPort* to;
    ULONG toPin;
};

struct EnabledEvent;

// What a library file object's FsContext points to.
struct KsObject {
    enum class Kind { Filter, Pin } kind;
    std::vector<EnabledEvent*> events;  // events enabled on this handle
};

// Holds a kernel mutex for a scope (re-acquirable by its owner).
class MutexHold {
public:
    explicit MutexHold(PKMUTEX mutex) : m_mutex(mutex)
    {
        KeWaitForSingleObject(m_mutex, Executive, KernelMode, FALSE, nullptr);
    }
    ~MutexHold() { KeReleaseMutex(m_mutex, FALSE); }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

private:
    PKMUTEX m_mutex;
};

// A filter opened on a subdevice.
struct Filter : KsObject {
    Subdevice* subdevice = nullptr;
    CPort* port = nullptr;            // referenced while the filter is open
    std::vector<ULONG> pinInstances;  // open pins per pin id on this filter
};

class CPortStream;

// A pin opened on a filter (a WaveRT streaming pin).
struct Pin : KsObject {
    KMUTEX lock;  // one request at a time reaches the stream (a machine wait, so settle() sees it)
    Filter* filter = nullptr;
    PFILE_OBJECT filterFile = nullptr;  // the related file object (held by the I/O manager)
    ULONG pinId = 0;
    bool capture = false;
    KSSTATE state = KSSTATE_STOP;
    PKSDATAFORMAT format = nullptr;  // the pin's current format (pool)
    CPortStream* portStream = nullptr;
    IMiniportWaveRTStream* stream = nullptr;
    IMiniportWaveRTStreamNotification* notification = nullptr;
    PMDL bufferMdl = nullptr;
    ULONG bufferSize = 0;
    bool bufferWithNotification = false;
    PVOID userAddress = nullptr;  // the buffer's view in the process that asked for it
    PEPROCESS mapProcess = nullptr;
    std::vector<PKEVENT> notificationEvents;  // referenced until unregistered
};
// Per adapter device; the device extension's word 0 points here.
struct Device {
    static constexpr uint64_t kMagic = 0x5043446576696365ull;  // "PCDevice"
    uint64_t magic = kMagic;
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    PCPFNSTARTDEVICE start = nullptr;
    ULONG maxObjects = 0;
    IAdapterPowerManagement* power = nullptr;  // referenced
    DEVICE_POWER_STATE devicePower = PowerDeviceD0;
    bool surpriseRemoved = false;
    bool stopPending = false;  // a stop was queried and granted: no filter opens until it is cancelled or done

    std::recursive_mutex lock;  // guards the lists and the file set; never held across a driver call
    std::vector<Subdevice*> subdevices;
    std::vector<Connection> connections;
    // Every port initialised on the device, referenced, registered or not:
    // teardown releases their children, which breaks the port/miniport
    // cycles also of ports whose registration failed.
    std::vector<CPort*> ports;
    std::set<PFILE_OBJECT> files;  // filter and pin file objects this library created
};

Device* deviceOf(PDEVICE_OBJECT fdo);
// Unregisters the port's subdevice: its interfaces disabled, its physical
// connections removed, its children released and the library's references
// dropped. STATUS_NOT_FOUND when the port is not registered on the device.
NTSTATUS unregisterSubdevice(Device* device, CPort* port);

// An event a client enabled on a filter or pin; the library's record around
// the entry a miniport passes to AddEventToEventList.
struct EnabledEvent {
    static constexpr uint64_t kMagic = 0x4B534576656E7421ull;
    KSEVENT_ENTRY entry;  // first
    uint64_t magic = kMagic;
    GUID set;
    ULONG id;
    bool pinEvent;
    ULONG pinId;
    bool nodeEvent;
    ULONG nodeId;
    PKEVENT event;              // the client's event, referenced until disabled
    const PCEVENT_ITEM* item;   // the automation item that enabled it
    const void* userEventData;  // the client's KSEVENTDATA address: what a disable names
    CPort* port;                // the filter's port (not referenced: the handle holds it)
    ULONG node;
    PUNKNOWN minorTarget;
};
const EnabledEvent* enabledEvent(PKSEVENT_ENTRY entry);

// Kernel streaming on the library's file objects (ks.cpp).
NTSTATUS createPin(Device* device, PIRP irp, PFILE_OBJECT file);
// Close of a filter or pin file object: what it held goes.
void closeFileObject(Device* device, PFILE_OBJECT file);
NTSTATUS dispatchKsIoctl(Device* device, PIRP irp);
// Cleanup of a filter or pin handle, in the closer's process: a pin is
// stepped down to STOP, its events and buffer go.
void cleanupFileObject(Device* device, PFILE_OBJECT file);
// Teardown: the pins still open are wound down as at cleanup.
void closeOpenPins(Device* device, const Subdevice* only = nullptr);

// The port object behind both port kinds.
class CPort final : public IPortTopology,
                    public IPortWaveRT,
                    public IPortEvents,
                    public IUnregisterSubdevice,
                    public IUnregisterPhysicalConnection,
                    public IPortClsEtwHelper,
                    public IDrmPort2 {
public:
    explicit CPort(PortKind kind);

    // IUnknown (one body for every view)
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, void** object) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IPort
    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                                 PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) override;
    // IPortEvents
    STDMETHODIMP_(void) AddEventToEventList(PKSEVENT_ENTRY EventEntry) override;
    STDMETHODIMP_(void) GenerateEventList(GUID* Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent,
                                          ULONG NodeId) override;
    // IUnregisterSubdevice
    STDMETHODIMP_(NTSTATUS) UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) override;
    // IUnregisterPhysicalConnection
    STDMETHODIMP_(NTSTATUS) UnregisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown,
                                                         ULONG FromPin, PUNKNOWN ToUnknown, ULONG ToPin) override;
    STDMETHODIMP_(NTSTATUS) UnregisterPhysicalConnectionToExternal(PDEVICE_OBJECT, PUNKNOWN, ULONG, PUNICODE_STRING,
                                                                   ULONG) override;
    STDMETHODIMP_(NTSTATUS) UnregisterPhysicalConnectionFromExternal(PDEVICE_OBJECT, PUNICODE_STRING, ULONG, PUNKNOWN,
                                                                     ULONG) override;
    // IPortClsEtwHelper
    STDMETHODIMP_(NTSTATUS) MiniportWriteEtwEvent(EPcMiniportEngineEvent type, ULONGLONG d1, ULONGLONG d2, ULONGLONG d3,
                                                  ULONGLONG d4) override;
    // IDrmPort2
    STDMETHODIMP_(NTSTATUS) CreateContentMixed(PULONG paContentId, ULONG cContentId, PULONG pMixedContentId) override;
    STDMETHODIMP_(NTSTATUS) DestroyContent(ULONG ContentId) override;
    STDMETHODIMP_(NTSTATUS) ForwardContentToFileObject(ULONG ContentId, PFILE_OBJECT FileObject) override;
    STDMETHODIMP_(NTSTATUS) ForwardContentToInterface(ULONG ContentId, PUNKNOWN pUnknown, ULONG NumMethods) override;
    STDMETHODIMP_(NTSTATUS) GetContentRights(ULONG ContentId, PDRMRIGHTS DrmRights) override;
    STDMETHODIMP_(NTSTATUS) AddContentHandlers(ULONG ContentId, PVOID* paHandlers, ULONG NumHandlers) override;
    STDMETHODIMP_(NTSTATUS) ForwardContentToDeviceObject(ULONG ContentId, PVOID Reserved,
                                                         PCDRMFORWARD DrmForward) override;

    PortKind kind() const { return m_kind; }
    PUNKNOWN unknown() { return static_cast<IPortTopology*>(this); }
    const PCFILTER_DESCRIPTOR* descriptor() const { return m_descriptor; }
    IMiniport* miniport() const { return m_miniport; }
    Device* device() const { return m_device; }
    bool initialised() const { return m_miniport != nullptr; }
    // Lets go of the miniport, the adapter and the DMA adapter: what breaks
    // the port/miniport reference cycle at subdevice removal.
    void releaseChildren();
    // Takes an enabled event off the port's list (disable or handle close).
    void removeEvent(PKSEVENT_ENTRY entry);

private:
    ~CPort();

    PortKind m_kind;
    LONG m_refs = 1;
    Device* m_device = nullptr;
    IMiniport* m_miniport = nullptr;  // IMiniportTopology or IMiniportWaveRT, referenced
    PUNKNOWN m_adapter = nullptr;     // referenced from Init until the children go
    PPCFILTER_DESCRIPTOR m_descriptor = nullptr;
    PDMA_ADAPTER m_dma = nullptr;
    KSPIN_LOCK m_eventLock;
    LIST_ENTRY m_events;  // enabled events (KSEVENT_ENTRY.ListEntry)
};

// The library's private interface: from a port's IUnknown to the port.
// {5EB8E3A2-9E51-4E7B-8F0A-3C1D2B4A6E01}
inline constexpr IID IID_ISimPortSelf = {0x5EB8E3A2, 0x9E51, 0x4E7B, {0x8F, 0x0A, 0x3C, 0x1D, 0x2B, 0x4A, 0x6E, 0x01}};
CPort* portFromUnknown(PUNKNOWN unknown);  // referenced, or nullptr

}  // namespace pc
}  // namespace sim
