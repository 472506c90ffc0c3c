/*++
Module: portcls.cpp (simulated platform, port class library)
    Adapter registration and the library's dispatch: Plug and Play (start
    routine after the lower stack started, stop refused while handles are
    open, teardown of subdevices and connections that breaks the
    port/miniport cycles), power policy for the audio device, subdevice
    registration with its device interfaces, physical connections, and
    filter creation on file objects. Every request on a file object the
    library did not create is a bug check, as it would crash the platform.

    The library's per-device state is a record that word 0 of the device
    extension's reserved area points to; word 5 belongs to the adapter driver.
--*/
#include "portcls_internal.h"

#include <sim/pnp.h>

#include "../io/io_internal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <utility>

namespace sim {
namespace pc {

namespace {

std::atomic<size_t> g_liveDevices{0};

std::mutex g_driverLock;
NTSTATUS g_initializeFailure = STATUS_SUCCESS;  // under g_driverLock
std::map<PDRIVER_OBJECT, PDRIVER_ADD_DEVICE>& addDeviceRoutines()
{
    static auto* table = new std::map<PDRIVER_OBJECT, PDRIVER_ADD_DEVICE>();
    return *table;
}

constexpr size_t kStateWord = 0;

// ---- request helpers ----

NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion at this driver, so forwardAndWait
// keeps ownership of the request and can complete it itself later.
NTSTATUS signalDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request down with a copied stack location, blocks until the lower drivers finish, and
// returns their status. The caller still owns the request and must complete it. The event lives on
// this frame, which is why a pending lower call must be waited out.
NTSTATUS forwardAndWait(Device* device, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    // The routine runs on success, error and cancel alike, so the wait below always ends.
    IoSetCompletionRoutine(irp, &signalDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(device->lower, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    return irp->IoStatus.Status;
}

// Hands the request to the lower driver without a completion routine. This driver gives up the
// request and returns whatever the lower driver returned.
NTSTATUS passDown(Device* device, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(device->lower, irp);
}

// The start routine's resource list: the adapters here have no hardware resources.
class CEmptyResourceList final : public IResourceList {
public:
    // Answers IUnknown and IResourceList only, adding a reference for the caller. Any other
    // interface yields a null pointer and STATUS_INVALID_PARAMETER.
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, void** object) override
    {
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IResourceList)) {
            *object = static_cast<IResourceList*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)InterlockedIncrement(&m_refs); }
    // Deletes itself when the count reaches zero. The start path drops the creator's reference as
    // soon as the start routine returns, so a start routine that keeps the list must AddRef it.
    STDMETHODIMP_(ULONG) Release() override
    {
        LONG left = InterlockedDecrement(&m_refs);
        if (left == 0) {
            delete this;
        }
        return (ULONG)left;
    }
    STDMETHODIMP_(ULONG) NumberOfEntries() override { return 0; }

private:
    // One reference belongs to whoever created the object with new.
    LONG m_refs = 1;
};

// Compares the lengths, then each code unit with a-z folded to upper case, so "Wave" and "WAVE"
// match. Every other character is compared unchanged. Subdevice names and file names are matched
// through this.
bool equalNoCase(const std::u16string& a, const std::u16string& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i] >= u'a' && a[i] <= u'z' ? char16_t(a[i] - 32) : a[i];
        char16_t y = b[i] >= u'a' && b[i] <= u'z' ? char16_t(b[i] - 32) : b[i];
        if (x != y) {
            return false;
        }
    }
    return true;
}

// ---- subdevice interfaces ----

// The categories a subdevice's interfaces carry: audio, then the port kind's.
std::vector<const GUID*> categoriesOf(CPort* port)
{
    // Topology ports get the audio and topology categories only. Every other port gets audio and
    // realtime, plus render and/or capture as its pins decide.
    std::vector<const GUID*> categories{&KSCATEGORY_AUDIO};
    if (port->kind() == PortKind::Topology) {
        categories.push_back(&KSCATEGORY_TOPOLOGY);
        return categories;
    }
    categories.push_back(&KSCATEGORY_REALTIME);
    const PCFILTER_DESCRIPTOR* d = port->descriptor();
    bool render = false;
    bool capture = false;
    // Pins are stepped by PinSize, so a table whose entries are larger than PCPIN_DESCRIPTOR is
    // walked correctly. A null descriptor leaves only audio and realtime.
    for (ULONG i = 0; d != nullptr && i < d->PinCount; ++i) {
        const auto* pin =
            reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(d->Pins) + size_t(i) * d->PinSize);
        // Only pins that others connect to (sink or both) count. Such a pin taking data in makes
        // the filter a renderer, and one sending data out makes it a capturer; one filter can be
        // both.
        if (pin->KsPinDescriptor.Communication == KSPIN_COMMUNICATION_SINK ||
            pin->KsPinDescriptor.Communication == KSPIN_COMMUNICATION_BOTH) {
            render |= pin->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_IN;
            capture |= pin->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
        }
    }
    if (render) categories.push_back(&KSCATEGORY_RENDER);
    if (capture) categories.push_back(&KSCATEGORY_CAPTURE);
    return categories;
}

// Turns off each interface link once. The enabled flag makes a later call, such as teardown after
// surprise removal, return at once. The links are kept so destroySubdevice can free them.
void disableInterfaces(Subdevice* subdevice)
{
    if (!subdevice->enabled) {
        return;
    }
    for (auto& link : subdevice->links) {
        IoSetDeviceInterfaceState(&link, FALSE);
    }
    subdevice->enabled = false;
}

void destroySubdevice(Device* device, Subdevice* subdevice)
{
    disableInterfaces(subdevice);
    for (auto& link : subdevice->links) {
        RtlFreeUnicodeString(&link);
    }
    subdevice->links.clear();
    // The miniport's children are released before the subdevice drops the port reference it took
    // at registration.
    subdevice->port->releaseChildren();
    subdevice->port->Release();
    subdevice->port = nullptr;
    bool unused;
    {
        std::lock_guard<std::recursive_mutex> guard(device->lock);
        subdevice->registered = false;
        unused = subdevice->filters == 0;
    }
    if (unused) {
        delete subdevice;  // else the last filter handle's close deletes it
    }
}

// Everything the library registered for the device goes: connections, then
// subdevices with their interfaces, then the power interface.
void teardown(Device* device)
{
    closeOpenPins(device);
    // The lists are moved out under the lock and released after it is dropped, so port and adapter
    // releases run without the device lock held. The device's lists are left empty, so a second
    // teardown (stop, then remove) finds nothing to free.
    std::vector<Subdevice*> subdevices;
    std::vector<CPort*> ports;
    IAdapterPowerManagement* power;
    {
        std::lock_guard<std::recursive_mutex> guard(device->lock);
        device->connections.clear();
        subdevices.swap(device->subdevices);
        ports.swap(device->ports);
        power = device->power;
        device->power = nullptr;
    }
    for (Subdevice* subdevice : subdevices) {
        destroySubdevice(device, subdevice);
    }
    // Ports in this list carry one more reference, which is released here once their children are
    // released.
    for (CPort* port : ports) {
        port->releaseChildren();
        port->Release();
    }
    if (power != nullptr) {
        power->Release();
    }
}

// ---- Plug and Play ----

NTSTATUS dispatchPnp(Device* device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The lower stack must start before the adapter. The flags are cleared so that a device
        // restarted after a stop or surprise removal accepts creates again. The adapter's start
        // routine then gets an empty resource list, and its status completes the request.
        status = forwardAndWait(device, irp);
        if (NT_SUCCESS(status)) {
            {
                std::lock_guard<std::recursive_mutex> guard(device->lock);
                device->surpriseRemoved = false;
                device->stopPending = false;
            }
            auto* resources = new CEmptyResourceList();
            status = device->start(device->fdo, irp, resources);
            resources->Release();
        }
        return complete(irp, status);
    }
    case IRP_MN_QUERY_STOP_DEVICE: {
        // No rebalance support is registered: a stop must find every handle
        // closed, so none may open between a granted query and the stop.
        bool busy;
        {
            std::lock_guard<std::recursive_mutex> guard(device->lock);
            // stopPending is set only when no file is open. While it stays set, createFilter
            // refuses new filters, until a cancel-stop or a successful start clears it.
            busy = !device->files.empty();
            device->stopPending = !busy;
        }
        if (busy) {
            return complete(irp, STATUS_DEVICE_BUSY);
        }
        // The status is set to success before passing down, so the lower drivers see this driver's
        // agreement.
        irp->IoStatus.Status = STATUS_SUCCESS;
        return passDown(device, irp);
    }
    case IRP_MN_CANCEL_STOP_DEVICE: {
        std::lock_guard<std::recursive_mutex> guard(device->lock);
        device->stopPending = false;
    }
        irp->IoStatus.Status = STATUS_SUCCESS;
        return passDown(device, irp);
    // Removal queries are always granted; nothing here checks for open handles.
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE: irp->IoStatus.Status = STATUS_SUCCESS; return passDown(device, irp);
    // The flag is set first so createFilter rejects new opens with STATUS_DELETE_PENDING. The
    // interfaces are then disabled from a copy of the subdevice list taken under the lock. The
    // subdevices stay listed until stop or remove tears them down.
    case IRP_MN_SURPRISE_REMOVAL: {
        {
            std::lock_guard<std::recursive_mutex> guard(device->lock);
            device->surpriseRemoved = true;
        }
        std::vector<Subdevice*> subdevices;
        {
            std::lock_guard<std::recursive_mutex> guard(device->lock);
            subdevices = device->subdevices;
        }
        for (Subdevice* subdevice : subdevices) {
            disableInterfaces(subdevice);
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        return passDown(device, irp);
    }
    // Stop frees everything registered, so the adapter's start routine must register it all again
    // on the next start.
    case IRP_MN_STOP_DEVICE:
        teardown(device);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return passDown(device, irp);
    case IRP_MN_REMOVE_DEVICE: {
        teardown(device);
        irp->IoStatus.Status = STATUS_SUCCESS;
        status = passDown(device, irp);
        // The device object is kept aside because the record is deleted before IoDeleteDevice
        // runs.
        PDEVICE_OBJECT fdo = device->fdo;
        IoDetachDevice(device->lower);
        // The extension word and the magic are cleared before the record is freed, so deviceOf
        // returns null for this device object from here on.
        reinterpret_cast<ULONG_PTR*>(fdo->DeviceExtension)[kStateWord] = 0;
        device->magic = 0;
        delete device;
        --g_liveDevices;
        IoDeleteDevice(fdo);
        return status;
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        // The lower drivers fill the capabilities first; then the adapter's power interface, if
        // any, adjusts them. A reference is taken under the lock so that a registration swapping
        // the interface cannot free it during the call. The Information set by the lower drivers
        // is kept.
        status = forwardAndWait(device, irp);
        IAdapterPowerManagement* power;
        {
            std::lock_guard<std::recursive_mutex> guard(device->lock);
            power = device->power;
            if (power != nullptr) power->AddRef();
        }
        if (NT_SUCCESS(status) && power != nullptr) {
            status = power->QueryDeviceCapabilities(stack->Parameters.DeviceCapabilities.Capabilities);
        }
        if (power != nullptr) power->Release();
        return complete(irp, status, irp->IoStatus.Information);
    }
    // Every other minor function goes down unchanged.
    default: return passDown(device, irp);
    }
}

// ---- power ----

struct DeviceRequestWait {
    // Signalled by devicePowerDone once the requested device power request completes. The record
    // lives on dispatchPower's stack, so that function must wait for it.
    KEVENT done;
    // The final status of the device power request.
    NTSTATUS status;
};

// Guards the adapter power log.
std::mutex g_adapterPowerLock;
// One entry per adapter notification: device object, device state and the result of the adapter's
// query. adapterPowerChanges copies it and clearAdapterPowerChanges empties it. The object is
// never deleted.
std::vector<AdapterPowerRecord>& adapterPowerLog()
{
    static auto* log = new std::vector<AdapterPowerRecord>();
    return *log;
}

// Completion callback given to PoRequestPowerIrp. It copies the status, then wakes the waiter.
VOID devicePowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK ioStatus)
{
    auto* wait = static_cast<DeviceRequestWait*>(context);
    wait->status = ioStatus->Status;
    KeSetEvent(&wait->done, IO_NO_INCREMENT, FALSE);
}

// If an adapter power interface is registered, it is told of the new state and the call is logged.
// The device state is then stored and reported to the power manager in either case.
void adapterPowerChange(Device* device, DEVICE_POWER_STATE state)
{
    IAdapterPowerManagement* power;
    {
        std::lock_guard<std::recursive_mutex> guard(device->lock);
        power = device->power;
        if (power != nullptr) power->AddRef();
    }
    if (power != nullptr) {
        POWER_STATE ps;
        ps.DeviceState = state;
        // The adapter is asked first; it cannot veto a set, only learn of it.
        const NTSTATUS query = power->QueryPowerChangeState(ps);
        power->PowerChangeState(ps);
        power->Release();
        std::lock_guard<std::mutex> guard(g_adapterPowerLock);
        adapterPowerLog().push_back({device->fdo, ULONG(state), query});
    }
    // dispatchPower compares a system request's wanted state against this value.
    device->devicePower = state;
    POWER_STATE ps;
    ps.DeviceState = state;
    PoSetPowerState(device->fdo, DevicePowerState, ps);
}

NTSTATUS dispatchPower(Device* device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == SystemPowerState) {
        // The power policy owner: the system state asks for a device state.
        DEVICE_POWER_STATE wanted =
            stack->Parameters.Power.State.SystemState == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
        // When the device is already in the wanted state, no device request is made.
        if (wanted != device->devicePower) {
            DeviceRequestWait wait;
            KeInitializeEvent(&wait.done, NotificationEvent, FALSE);
            wait.status = STATUS_SUCCESS;
            POWER_STATE ps;
            ps.DeviceState = wanted;
            // PoRequestPowerIrp sends the device request to the top of the PDO's stack, where it
            // returns here as a device set. So this wait holds the system request until the
            // adapter has been notified.
            if (PoRequestPowerIrp(device->pdo, IRP_MN_SET_POWER, ps, &devicePowerDone, &wait, nullptr) ==
                STATUS_PENDING) {
                KeWaitForSingleObject(&wait.done, Executive, KernelMode, FALSE, nullptr);
            }
        }
        // Calling PoStartNextPowerIrp lets the next power request be dispatched. The system
        // request always goes down with success.
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(device->lower, irp);
    }
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState) {
        DEVICE_POWER_STATE state = stack->Parameters.Power.State.DeviceState;
        if (state == PowerDeviceD0) {
            // Waking: the lower stack first, then the adapter.
            NTSTATUS status = forwardAndWait(device, irp);
            if (NT_SUCCESS(status)) {
                adapterPowerChange(device, state);
            }
            PoStartNextPowerIrp(irp);
            return complete(irp, status);
        }
        // Powering down: the adapter is notified first, then the lower stack, the reverse of
        // waking.
        adapterPowerChange(device, state);
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(device->lower, irp);
    }
    // Queries are granted without asking the adapter. Other power minor functions pass down with
    // their status unchanged.
    if (stack->MinorFunction == IRP_MN_QUERY_POWER) {
        irp->IoStatus.Status = STATUS_SUCCESS;
    }
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(device->lower, irp);
}

// ---- files ----

bool ownsFile(Device* device, PFILE_OBJECT file)
{
    // True only for file objects recorded in device->files, which createFilter adds to.
    std::lock_guard<std::recursive_mutex> guard(device->lock);
    return device->files.count(file) != 0;
}

NTSTATUS createFilter(Device* device, PIRP irp, PFILE_OBJECT file)
{
    // The subdevice name comes from the file name with one leading backslash dropped, so "\wave"
    // opens a subdevice registered as "Wave".
    std::u16string name;
    // Length counts bytes, so it is halved to code units. A null or empty name leaves an empty
    // string, which matches no subdevice because PcRegisterSubdevice refuses empty names.
    if (file->FileName.Buffer != nullptr && file->FileName.Length >= sizeof(WCHAR)) {
        name.assign(file->FileName.Buffer, file->FileName.Length / sizeof(WCHAR));
    }
    if (!name.empty() && name[0] == u'\\') {
        name.erase(0, 1);
    }
    // The lock is held from the state checks through the insertion into files, so a query-stop
    // cannot find no files while this create is between them.
    std::lock_guard<std::recursive_mutex> guard(device->lock);
    if (device->surpriseRemoved) {
        return complete(irp, STATUS_DELETE_PENDING);
    }
    if (device->stopPending) {
        return complete(irp, STATUS_DEVICE_NOT_READY);
    }
    for (Subdevice* subdevice : device->subdevices) {
        if (equalNoCase(subdevice->name, name)) {
            if (!subdevice->enabled) {
                return complete(irp, STATUS_DELETE_PENDING);
            }
            auto* filter = new Filter();
            filter->kind = KsObject::Kind::Filter;
            filter->subdevice = subdevice;
            filter->port = subdevice->port;
            // The count lets the Subdevice record outlive destroySubdevice while filters are open.
            // The AddRef below does the same for the port.
            subdevice->filters++;
            const PCFILTER_DESCRIPTOR* description = subdevice->port->descriptor();
            // One instance counter per pin, each starting at zero. A port without a descriptor
            // gets none.
            filter->pinInstances.assign(description != nullptr ? description->PinCount : 0, 0);
            subdevice->port->AddRef();
            // FsContext carries the filter, so later requests on this file object find it.
            file->FsContext = filter;
            device->files.insert(file);
            return complete(irp, STATUS_SUCCESS);
        }
    }
    return complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
}

NTSTATUS dispatchCreate(Device* device, PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (file == nullptr) {
        return complete(irp, STATUS_INVALID_PARAMETER);
    }
    // A create relative to another file object opens a pin on it. A create without one opens a
    // filter.
    if (file->RelatedFileObject != nullptr) {
        if (!ownsFile(device, file->RelatedFileObject)) {
            bugCheck("PcDispatchIrp: a create relative to a file object the port class library did not create");
            return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        }
        return createPin(device, irp, file);
    }
    return createFilter(device, irp, file);
}

NTSTATUS dispatchClose(Device* device, PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    // Reaching here means PcDispatchIrp has already found the file object among the device's
    // files.
    closeFileObject(device, file);
    return complete(irp, STATUS_SUCCESS);
}

}  // namespace

Device* deviceOf(PDEVICE_OBJECT fdo)
{
    // Three tests apply: an extension exists, the state word points to a record carrying the magic
    // value, and that record names this device object. A zeroed word, as after removal, yields
    // null.
    if (fdo == nullptr || fdo->DeviceExtension == nullptr) {
        return nullptr;
    }
    auto* device = reinterpret_cast<Device*>(reinterpret_cast<ULONG_PTR*>(fdo->DeviceExtension)[kStateWord]);
    return device != nullptr && device->magic == Device::kMagic && device->fdo == fdo ? device : nullptr;
}

size_t liveDevices() { return g_liveDevices.load(); }

// Returns a copy taken under the lock, so the caller can read it while notifications go on.
std::vector<AdapterPowerRecord> adapterPowerChanges()
{
    std::lock_guard<std::mutex> guard(g_adapterPowerLock);
    return adapterPowerLog();
}

void clearAdapterPowerChanges()
{
    std::lock_guard<std::mutex> guard(g_adapterPowerLock);
    adapterPowerLog().clear();
}

const EnabledEvent* enabledEvent(PKSEVENT_ENTRY entry)
{
    // The entry is read as the start of an EnabledEvent record, and it is returned only if that
    // record's magic matches.
    auto* record = reinterpret_cast<const EnabledEvent*>(entry);
    return record != nullptr && record->magic == EnabledEvent::kMagic ? record : nullptr;
}

NTSTATUS unregisterSubdevice(Device* device, CPort* port)
{
    Subdevice* found = nullptr;
    bool initialised = false;  // the device's own reference, from the port's Init
    {
        std::lock_guard<std::recursive_mutex> guard(device->lock);
        for (auto it = device->subdevices.begin(); it != device->subdevices.end(); ++it) {
            if ((*it)->port == port) {
                found = *it;
                device->subdevices.erase(it);
                break;
            }
        }
        if (found == nullptr) {
            return STATUS_NOT_FOUND;
        }
        // Connections with the port at either end go. For example, with A→B and B→C, unregistering
        // B removes both.
        device->connections.erase(
            std::remove_if(device->connections.begin(), device->connections.end(),
                           [port](const Connection& c) { return c.from == port || c.to == port; }),
            device->connections.end());
        // Only a port found in the device's port list has its extra reference released below.
        auto it = std::find(device->ports.begin(), device->ports.end(), port);
        if (it != device->ports.end()) {
            device->ports.erase(it);
            initialised = true;
        }
    }
    // Its pins' streams go before the miniport's children do, as at teardown.
    closeOpenPins(device, found);
    destroySubdevice(device, found);
    if (initialised) {
        port->Release();  // what handles of its filters hold keeps it until they close
    }
    return STATUS_SUCCESS;
}

void failNextInitializeAdapterDriver(NTSTATUS status)
{
    std::lock_guard<std::mutex> guard(g_driverLock);
    g_initializeFailure = status;
}

}  // namespace pc
}  // namespace sim

using namespace sim;
using namespace sim::pc;

namespace {

// The AddDevice installed on each adapter driver. It looks up the routine the adapter supplied and
// calls it outside the lock. A driver missing from the table gets STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS libraryAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    PDRIVER_ADD_DEVICE routine = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_driverLock);
        auto it = addDeviceRoutines().find(DriverObject);
        if (it != addDeviceRoutines().end()) {
            routine = it->second;
        }
    }
    return routine != nullptr ? routine(DriverObject, PhysicalDeviceObject) : STATUS_INVALID_DEVICE_REQUEST;
}

// Unload only forgets this driver's AddDevice routine.
VOID libraryUnload(PDRIVER_OBJECT DriverObject)
{
    std::lock_guard<std::mutex> guard(g_driverLock);
    addDeviceRoutines().erase(DriverObject);
}

}  // namespace

extern "C" {

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice)
{
    (void)RegistryPathName;
    // RegistryPathName is not used.
    if (DriverObject == nullptr || AddDevice == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    {
        std::lock_guard<std::mutex> guard(g_driverLock);
        if (g_initializeFailure != STATUS_SUCCESS) {
            // std::exchange returns the armed status and resets it, so only one call fails. In
            // that case nothing about the driver is changed.
            return std::exchange(g_initializeFailure, STATUS_SUCCESS);
        }
        // Initializing the same driver object again replaces its routine.
        addDeviceRoutines()[DriverObject] = AddDevice;
    }
    DriverObject->DriverExtension->AddDevice = &libraryAddDevice;
    DriverObject->DriverUnload = &libraryUnload;
    // All of these majors go to PcDispatchIrp, which routes them. Majors not listed keep whatever
    // the driver object already had.
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_DEVICE_CONTROL,
                        IRP_MJ_INTERNAL_DEVICE_CONTROL, IRP_MJ_PNP, IRP_MJ_POWER, IRP_MJ_SYSTEM_CONTROL}) {
        DriverObject->MajorFunction[major] = &PcDispatchIrp;
    }
    return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize)
{
    if (DriverObject == nullptr || PhysicalDeviceObject == nullptr || StartDevice == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The extension is at least PORT_CLASS_DEVICE_EXTENSION_SIZE so the library's reserved words
    // fit. A larger request is honoured; asking for 0 gets exactly the reserved size.
    ULONG size = DeviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE ? (ULONG)PORT_CLASS_DEVICE_EXTENSION_SIZE
                                                                        : DeviceExtensionSize;
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(DriverObject, size, nullptr, FILE_DEVICE_KS,
                                     FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Zeroing leaves every reserved word, including the adapter's, at zero until it is set.
    RtlZeroMemory(fdo->DeviceExtension, size);
    auto* device = new Device();
    device->fdo = fdo;
    device->pdo = PhysicalDeviceObject;
    device->start = StartDevice;
    device->maxObjects = MaxObjects;
    device->lower = IoAttachDeviceToDeviceStack(fdo, PhysicalDeviceObject);
    // If attaching fails, the record and device object are freed before the state word points
    // anywhere, so deviceOf never sees them.
    if (device->lower == nullptr) {
        delete device;
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    reinterpret_cast<ULONG_PTR*>(fdo->DeviceExtension)[kStateWord] = reinterpret_cast<ULONG_PTR>(device);
    ++g_liveDevices;
    fdo->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    // Clearing DO_DEVICE_INITIALIZING is done last, after the record is in place, so no request
    // arrives before deviceOf can find it.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    Device* device = deviceOf(DeviceObject);
    if (device == nullptr) {
        bugCheck("PcDispatchIrp: the device was not added with PcAddAdapterDevice");
        return complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->MajorFunction) {
    // PnP, power, system control and create are routed without checking the file object; creates
    // check their related file object themselves.
    case IRP_MJ_PNP: return dispatchPnp(device, Irp);
    case IRP_MJ_POWER: return dispatchPower(device, Irp);
    case IRP_MJ_SYSTEM_CONTROL: return passDown(device, Irp);
    case IRP_MJ_CREATE: return dispatchCreate(device, Irp);
    default: break;
    }
    // Everything else names a filter or pin file object of this library.
    if (!ownsFile(device, stack->FileObject)) {
        bugCheck("PcDispatchIrp: major function " + std::to_string(stack->MajorFunction) +
                 " on a file object the port class library did not create");
        return complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    switch (stack->MajorFunction) {
    case IRP_MJ_CLOSE: return dispatchClose(device, Irp);
    // Cleanup always reports success once ownership is shown.
    case IRP_MJ_CLEANUP: cleanupFileObject(device, stack->FileObject); return complete(Irp, STATUS_SUCCESS);
    case IRP_MJ_DEVICE_CONTROL: return dispatchKsIoctl(device, Irp);
    // Internal device control and any other major function on an owned file object are refused.
    default: return complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS PcGetPhysicalDeviceObject(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT* PhysicalDeviceObject)
{
    Device* device = deviceOf(DeviceObject);
    if (device == nullptr || PhysicalDeviceObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *PhysicalDeviceObject = device->pdo;
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1)
{
    // pvContext1 must be the adapter's device object, or the call fails with
    // STATUS_INVALID_PARAMETER.
    Device* device = deviceOf(static_cast<PDEVICE_OBJECT>(pvContext1));
    if (device == nullptr || Unknown == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    IAdapterPowerManagement* power = nullptr;
    // The reference returned by QueryInterface becomes the device's own.
    NTSTATUS status = Unknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<void**>(&power));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    IAdapterPowerManagement* previous;
    {
        std::lock_guard<std::recursive_mutex> guard(device->lock);
        previous = device->power;
        device->power = power;
    }
    // An earlier interface is released after the swap, outside the lock.
    if (previous != nullptr) {
        previous->Release();
    }
    return STATUS_SUCCESS;
}

NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId)
{
    if (OutPort == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *OutPort = nullptr;
    CPort* port;
    // The new object is returned through the interface matching the class id, so the caller holds
    // the port kind's own interface.
    if (IsEqualGUID(ClassId, CLSID_PortTopology)) {
        port = new CPort(PortKind::Topology);
        *OutPort = static_cast<IPortTopology*>(port);
    } else if (IsEqualGUID(ClassId, CLSID_PortWaveRT)) {
        port = new CPort(PortKind::WaveRT);
        *OutPort = static_cast<IPortWaveRT*>(port);
    } else {
        return STATUS_NOT_SUPPORTED;  // no other port class exists here
    }
    return STATUS_SUCCESS;
}

NTSTATUS PcNewMiniport(PMINIPORT* OutMiniPort, REFCLSID ClassId)
{
    (void)ClassId;
    // The output is cleared when given, and the call always fails.
    if (OutMiniPort != nullptr) {
        *OutMiniPort = nullptr;
    }
    return STATUS_NOT_SUPPORTED;  // the library has no built-in miniports
}

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown)
{
    Device* device = deviceOf(DeviceObject);
    // Names are required to be non-empty, which createFilter relies on.
    if (device == nullptr || Name == nullptr || Name[0] == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    CPort* port = portFromUnknown(Unknown);
    if (port == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only ports whose Init has run can be registered. The reference taken by portFromUnknown is
    // dropped on each refusal below.
    if (!port->initialised()) {
        port->Release();
        return STATUS_INVALID_DEVICE_STATE;
    }
    std::u16string name(Name);
    {
        std::lock_guard<std::recursive_mutex> guard(device->lock);
        bool taken = false;
        for (Subdevice* existing : device->subdevices) {
            // A name equal apart from case, or the same port under another name, counts as taken.
            taken |= equalNoCase(existing->name, name) || existing->port == port;
        }
        if (taken) {
            port->Release();
            return STATUS_OBJECT_NAME_COLLISION;
        }
        // maxObjects caps the number of subdevices. With MaxObjects 2, the third registration gets
        // STATUS_INSUFFICIENT_RESOURCES; with 0, every registration is refused.
        if (device->subdevices.size() >= device->maxObjects) {
            port->Release();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    auto* subdevice = new Subdevice();
    subdevice->name = name;
    subdevice->port = port;  // the reference taken by portFromUnknown
    UNICODE_STRING reference;
    // The subdevice name is the reference string of each of its interfaces.
    RtlInitUnicodeString(&reference, Name);
    NTSTATUS status = STATUS_SUCCESS;
    // Registration stops at the first failing category. Links already registered are then freed
    // below; none was enabled yet.
    for (const GUID* category : categoriesOf(port)) {
        UNICODE_STRING link{};
        status = IoRegisterDeviceInterface(device->pdo, category, &reference, &link);
        if (!NT_SUCCESS(status)) {
            break;
        }
        subdevice->links.push_back(link);
    }
    if (NT_SUCCESS(status)) {
        for (auto& link : subdevice->links) {
            IoSetDeviceInterfaceState(&link, TRUE);
        }
        subdevice->enabled = true;
        std::lock_guard<std::recursive_mutex> guard(device->lock);
        // One instance counter per pin, starting at zero, set under the lock as the subdevice
        // joins the list.
        subdevice->pinInstances.assign(port->descriptor()->PinCount, 0);
        device->subdevices.push_back(subdevice);
        return STATUS_SUCCESS;
    }
    for (auto& link : subdevice->links) {
        RtlFreeUnicodeString(&link);
    }
    port->Release();
    delete subdevice;
    return status;
}

NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                      PUNKNOWN ToUnknown, ULONG ToPin)
{
    // Both ends must be ports registered as subdevices of this device, and both pins must be
    // within their descriptors' pin counts. For example, a port with 3 pins accepts pins 0 to 2.
    Device* device = deviceOf(DeviceObject);
    if (device == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    CPort* from = portFromUnknown(FromUnknown);
    CPort* to = portFromUnknown(ToUnknown);
    NTSTATUS status = STATUS_SUCCESS;
    {
        std::lock_guard<std::recursive_mutex> guard(device->lock);
        auto registered = [device](CPort* port) {
            for (Subdevice* s : device->subdevices) {
                if (s->port == port) return true;
            }
            return false;
        };
        if (from == nullptr || to == nullptr || !registered(from) || !registered(to)) {
            status = STATUS_INVALID_PARAMETER;
        } else if (FromPin >= from->descriptor()->PinCount || ToPin >= to->descriptor()->PinCount) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            // An identical connection is appended again. The entry keeps plain port pointers,
            // which unregisterSubdevice and teardown remove.
            device->connections.push_back(Connection{from, FromPin, to, ToPin});
        }
    }
    // The references taken by portFromUnknown are dropped on every path.
    if (from != nullptr) from->Release();
    if (to != nullptr) to->Release();
    return status;
}

}  // extern "C"
