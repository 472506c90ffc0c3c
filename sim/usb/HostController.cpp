/*++
Module: HostController.cpp (simulated platform, USB stack)
    The high-speed host controller and its root port, as one bus driver:
    the PDO of each plugged device, the URB dispatch, and the bus schedule.

    Model:
        IoCallDriver(pdo, URB) -> dispatchInternal
            control URBs      -> the device model, at once, inside the call
            isochronous URBs  -> validated, scheduled into the pipe's queue,
                                 STATUS_PENDING
        bus thread, each microframe (DISPATCH_LEVEL):
            device clock tick; per pipe, the packet due in this microframe
            moves between the URB's buffer and the device; transfers whose
            last packet has passed complete, in queue order per pipe
        IoCancelIrp / unplug / reselection -> the transfer leaves its queue
            and completes on the bus thread (cancelled or device gone)

    Locks: g_busLock guards the port list and the handler registration;
    each port's lock guards its pipes and queues and is never held across a
    completion (completion routines resubmit into this file).

    Ownership of a queued IRP goes to whoever clears its cancel routine: the
    schedule when it finishes or drops a transfer, otherwise the cancel
    routine, which then finds the transfer in the queues or among the
    orphans (finished transfers whose cancel routine was already running).
--*/
#include <wdm.h>

#include <usb.h>
#include <usbdlib.h>
#include <usbioctl.h>

#include <sim/machine.h>
#include <sim/pnp.h>
#include <sim/usb.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AudioDevice.h"
#include "Descriptors.h"

namespace sim {
namespace usb {
namespace {

constexpr uint32_t MICROFRAMES_PER_FRAME = 8;
constexpr uint32_t MAX_ISO_PACKETS = 1024;
constexpr uint64_t START_FRAME_WINDOW = 1024;  // frames ahead a start frame may lie

struct Transfer {
    PIRP irp;
    PURB urb;
    PUCHAR buffer;
    uint64_t start;       // microframe of packet 0
    ULONG next = 0;       // next packet to move
    bool missed = false;  // injected: every packet misses its microframe
    uint64_t last = 0;    // microframe of the last packet: it completes there
};

struct Pipe {
    uintptr_t handle;
    UCHAR interfaceNumber;
    UCHAR endpoint;
    USHORT maxPacket;
    uint32_t period;  // microframes between packets
    USBD_PIPE_TYPE type;
    std::deque<Transfer> queue;
    uint64_t nextSlot = 0;  // first free microframe after the queue
};

struct Port {
    uint32_t number = 0;  // root-hub port; the PDO's instance ID
    PDEVICE_OBJECT pdo = nullptr;
    std::shared_ptr<simdev::AudioDevice> device;
    pnp::PdoIdentity identity;
    std::mutex lock;
    bool connected = true;
    uintptr_t configHandle = 0;
    std::vector<uint8_t> configuration;        // as the driver selected it
    std::vector<std::unique_ptr<Pipe>> pipes;  // current pipes in configuration order
    std::vector<Transfer> orphans;             // finished, cancel routine running
    std::map<UCHAR, uint64_t> holds;           // endpoint -> microframes a cancelled transfer is held
    struct Held {
        Transfer transfer;
        UCHAR endpoint;
        uint64_t release;  // microframe it comes back in; HOLD_FOREVER: never
    };
    std::vector<Held> held;  // cancelled, not yet given back
    bool removed = false;    // REMOVE reached the PDO while the device was present
    bool pdoDeleted = false;
    std::map<UCHAR, uint32_t> late;           // endpoint -> transfers still to miss
    std::vector<PipeResetRecord> pipeResets;  // every reset of a known pipe, in order
    // Device power: below D0 the device is off and keeps nothing running.
    bool powered = true;
    simdev::DeviceState beforePowerOff{};  // what the stack had selected
    uint64_t lostToPowerOff = 0;           // transfers still queued when power went
    PowerBehaviour powerBehaviour;
    std::vector<PowerRequestRecord> powerRequests;
    // Requests that reached the PDO after its surprise removal or removal
    // request (a driver fault).
    bool removeReceived = false;
    uint64_t requestsAfterRemoval = 0;
};

struct PdoExtension {
    Port* port;
};

std::mutex g_busLock;
std::vector<std::shared_ptr<Port>> g_ports;
// Ports whose PDO was removed. The PDO's memory outlives its removal while
// anyone holds a reference, so its port stays too (disconnected).
std::vector<std::shared_ptr<Port>> g_retired;
// Bumped under g_busLock after every change of g_ports, so the bus thread
// copies the list only when it changed.
std::atomic<uint64_t> g_portsVersion{0};
HandlerId g_handler = 0;
bool g_handlerActive = false;
PDRIVER_OBJECT g_driver = nullptr;
uint32_t g_portCount = 0;
// The port each device was last plugged into. A hub names a device without a
// serial number by its port, so the same device back in the same port is the
// same device instance, with the same driver key and settings.
std::vector<std::pair<std::weak_ptr<simdev::AudioDevice>, uint32_t>> g_lastPorts;
std::atomic<uintptr_t> g_nextHandle{0x5B000};
// Refused pipe resets belong to the device, not to a port, so they can be
// set before the plug-in whose start they are meant to spoil. A leaf lock:
// taken under a port's lock, never the other way round.
std::mutex g_refusalLock;
std::vector<std::pair<std::weak_ptr<simdev::AudioDevice>, std::map<UCHAR, uint32_t>>> g_refusals;

Port* portOf(PDEVICE_OBJECT pdo) { return static_cast<PdoExtension*>(pdo->DeviceExtension)->port; }

uintptr_t newHandle() { return g_nextHandle.fetch_add(0x10); }

NTSTATUS ntStatusOf(USBD_STATUS status)
{
    switch (status) {
    case USBD_STATUS_SUCCESS: return STATUS_SUCCESS;
    case USBD_STATUS_CANCELED: return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE: return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_BAD_START_FRAME: return STATUS_INVALID_PARAMETER;
    default: return STATUS_UNSUCCESSFUL;
    }
}

// Completes a URB request inside the submitting call (control transfers and
// requests refused before they are queued).
NTSTATUS completeNow(PIRP irp, PURB urb, USBD_STATUS status)
{
    if (urb != nullptr) urb->UrbHeader.Status = status;
    const NTSTATUS nt = ntStatusOf(status);
    irp->IoStatus.Status = nt;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return nt;
}

// Bus thread: a transfer whose packets have all had their microframe.
void completeFinished(Transfer& t)
{
    auto& iso = t.urb->UrbIsochronousTransfer;
    const bool allFailed = iso.NumberOfPackets > 0 && iso.ErrorCount == iso.NumberOfPackets;
    t.urb->UrbHeader.Status = allFailed ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS;
    t.irp->IoStatus.Status = allFailed ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    t.irp->IoStatus.Information = 0;
    IoCompleteRequest(t.irp, IO_NO_INCREMENT);
}

// Bus thread: a transfer taken out of the schedule before its end; the
// packets it did not reach were not accessed.
void completeAborted(Transfer& t, USBD_STATUS status)
{
    auto& iso = t.urb->UrbIsochronousTransfer;
    for (ULONG k = t.next; k < iso.NumberOfPackets; ++k) {
        iso.IsoPacket[k].Status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
        iso.IsoPacket[k].Length = 0;
        ++iso.ErrorCount;
    }
    t.urb->UrbHeader.Status = status;
    t.irp->IoStatus.Status = ntStatusOf(status);
    t.irp->IoStatus.Information = 0;
    IoCompleteRequest(t.irp, IO_NO_INCREMENT);
}

void queueAborted(std::vector<Transfer> transfers, USBD_STATUS status)
{
    if (transfers.empty()) return;
    queueBusWork([transfers = std::move(transfers), status]() mutable {
        for (Transfer& t : transfers) completeAborted(t, status);
    });
}

// Port lock held. Takes the transfer from the schedule if its cancel routine
// can still be cleared; otherwise the cancel routine owns it and will find
// it among the orphans.
bool takeOwnership(Port& port, Transfer& t)
{
    if (IoSetCancelRoutine(t.irp, nullptr) != nullptr) return true;
    port.orphans.push_back(t);
    return false;
}

// Port lock held. Drops pipes (all, or those of one interface) and hands
// back their transfers for completion.
std::vector<Transfer> dropPipes(Port& port, int interfaceNumber)
{
    std::vector<Transfer> aborted;
    auto& pipes = port.pipes;
    for (auto it = pipes.begin(); it != pipes.end();) {
        if (interfaceNumber >= 0 && (*it)->interfaceNumber != interfaceNumber) {
            ++it;
            continue;
        }
        for (Transfer& t : (*it)->queue)
            if (takeOwnership(port, t)) aborted.push_back(t);
        it = pipes.erase(it);
    }
    return aborted;
}

Pipe* findPipe(Port& port, USBD_PIPE_HANDLE handle)
{
    for (auto& p : port.pipes)
        if (p->handle == reinterpret_cast<uintptr_t>(handle)) return p.get();
    return nullptr;
}

// ---------------------------------------------------------------------------
// Bus schedule (bus thread, DISPATCH_LEVEL)
// ---------------------------------------------------------------------------
void movePacket(simdev::AudioDevice::Microframe& device, Pipe& pipe, Transfer& t)
{
    auto& iso = t.urb->UrbIsochronousTransfer;
    USBD_ISO_PACKET_DESCRIPTOR& pkt = iso.IsoPacket[t.next];
    const ULONG end = t.next + 1 < iso.NumberOfPackets ? iso.IsoPacket[t.next + 1].Offset : iso.TransferBufferLength;
    const ULONG space = end - pkt.Offset;
    simdev::PacketResult r;
    if (pipe.endpoint & 0x80) {
        uint32_t got = 0;
        r = device.isoIn(pipe.endpoint, t.buffer + pkt.Offset, std::min<ULONG>(space, pipe.maxPacket), &got);
        pkt.Length = got;
    } else {
        r = device.isoOut(pipe.endpoint, t.buffer + pkt.Offset, space);
        pkt.Length = space;
    }
    switch (r) {
    case simdev::PacketResult::Ok: pkt.Status = USBD_STATUS_SUCCESS; return;
    case simdev::PacketResult::NoResponse: pkt.Status = USBD_STATUS_DEV_NOT_RESPONDING; break;
    case simdev::PacketResult::TransactionError: pkt.Status = USBD_STATUS_XACT_ERROR; break;
    }
    pkt.Length = 0;
    ++iso.ErrorCount;
}

void servePipe(Port& port, simdev::AudioDevice::Microframe& device, Pipe& pipe, uint64_t mf,
               std::vector<Transfer>& finished)
{
    while (!pipe.queue.empty()) {
        Transfer& t = pipe.queue.front();
        auto& iso = t.urb->UrbIsochronousTransfer;
        for (; t.next < iso.NumberOfPackets; ++t.next) {
            const uint64_t slot = t.start + uint64_t(t.next) * pipe.period;
            if (slot > mf) break;
            if (slot == mf && !t.missed) {
                movePacket(device, pipe, t);
            } else {
                // Its microframe has passed (a start frame in the past) or
                // an injected late transfer: the packet never went out.
                iso.IsoPacket[t.next].Status =
                    t.missed ? USBD_STATUS_ISO_NOT_ACCESSED_BY_HW : USBD_STATUS_ISO_NOT_ACCESSED_LATE;
                iso.IsoPacket[t.next].Length = 0;
                ++iso.ErrorCount;
            }
        }
        if (t.next < iso.NumberOfPackets) return;
        if (takeOwnership(port, t)) finished.push_back(t);
        pipe.queue.pop_front();
    }
}

// Port lock held. Takes the held cancelled transfers that `give` picks out
// of the hold.
template <typename Pick>
std::vector<Transfer> takeHeld(Port& port, Pick give)
{
    std::vector<Transfer> out;
    std::erase_if(port.held, [&](const Port::Held& h) {
        if (!give(h)) return false;
        out.push_back(h.transfer);
        return true;
    });
    return out;
}

// Port lock held. What is held only for a while: the device or its driver
// is going, and such a hold ends with it.
std::vector<Transfer> takeHeldForAWhile(Port& port)
{
    return takeHeld(port, [](const Port::Held& h) { return h.release != HOLD_FOREVER; });
}

void runPort(Port& port, uint64_t mf)
{
    // The list of finished transfers keeps its storage from one microframe to
    // the next (a completion that runs a port again just starts a new one).
    static std::vector<Transfer> spare;
    std::vector<Transfer> finished = std::move(spare);
    finished.clear();
    {
        std::unique_lock g(port.lock);
        if (!port.held.empty()) {
            std::vector<Transfer> released = takeHeld(port, [mf](const Port::Held& h) { return h.release <= mf; });
            if (!released.empty()) {
                g.unlock();
                for (Transfer& t : released) completeAborted(t, USBD_STATUS_CANCELED);
                g.lock();
            }
        }
        if (!port.connected || !port.powered) return;
        simdev::AudioDevice::Microframe device(*port.device, mf);
        for (auto& pipe : port.pipes) servePipe(port, device, *pipe, mf, finished);
    }
    for (Transfer& t : finished) completeFinished(t);
    finished.clear();
    spare = std::move(finished);
}

void onMicroframe(uint64_t mf)
{
    // Only the bus thread runs this: its copy of the list, taken again only
    // after the list changed. A port is never freed (a removed one is
    // retired), so plain pointers stay good.
    static std::vector<Port*> ports;
    static uint64_t seen = ~uint64_t{0};
    if (g_portsVersion.load(std::memory_order_acquire) != seen) {
        std::lock_guard g(g_busLock);
        ports.clear();
        for (const auto& p : g_ports) ports.push_back(p.get());
        seen = g_portsVersion.load(std::memory_order_relaxed);
    }
    for (Port* p : ports) runPort(*p, mf);
}

// ---------------------------------------------------------------------------
// Cancel
// ---------------------------------------------------------------------------
VOID cancelTransfer(PDEVICE_OBJECT pdo, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Port& port = *portOf(pdo);
    std::vector<Transfer> found;
    uint64_t released = 0;
    {
        std::lock_guard g(port.lock);
        for (auto& pipe : port.pipes) {
            auto it =
                std::find_if(pipe->queue.begin(), pipe->queue.end(), [&](const Transfer& t) { return t.irp == irp; });
            if (it != pipe->queue.end()) {
                auto hold = port.holds.find(pipe->endpoint);
                if (hold != port.holds.end()) {
                    // Injected: the controller keeps the cancelled transfer.
                    const uint64_t release =
                        hold->second == HOLD_FOREVER ? HOLD_FOREVER : currentMicroframe() + hold->second;
                    port.held.push_back({*it, pipe->endpoint, release});
                    if (release != HOLD_FOREVER) released = release;
                } else {
                    found.push_back(*it);
                }
                pipe->queue.erase(it);
                // The transfers behind it keep their microframes; only a
                // queue that ran empty starts afresh.
                if (pipe->queue.empty()) pipe->nextSlot = 0;
                break;
            }
        }
        if (found.empty()) {
            auto it =
                std::find_if(port.orphans.begin(), port.orphans.end(), [&](const Transfer& t) { return t.irp == irp; });
            if (it != port.orphans.end()) {
                found.push_back(*it);
                port.orphans.erase(it);
            }
        }
    }
    if (released != 0) markMicroframeDue(released);
    queueAborted(std::move(found), USBD_STATUS_CANCELED);
}

// ---------------------------------------------------------------------------
// Control transfers: the device answers inside the call.
// ---------------------------------------------------------------------------
PUCHAR transferBuffer(PVOID buffer, PMDL mdl)
{
    if (buffer != nullptr) return static_cast<PUCHAR>(buffer);
    if (mdl != nullptr) return static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, 0));
    return nullptr;
}

USBD_STATUS controlTransfer(Port& port, const simdev::SetupPacket& setup, PUCHAR data, ULONG* length)
{
    const simdev::ControlOutcome o = port.device->control(setup, data);
    if (o.stalled) {
        *length = 0;
        return USBD_STATUS_STALL_PID;
    }
    *length = o.length;
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS getDescriptor(Port& port, PURB urb, UCHAR recipient)
{
    auto& r = urb->UrbControlDescriptorRequest;
    if (urb->UrbHeader.Length < sizeof(r) || r.TransferBufferLength > 0xFFFF) return USBD_STATUS_INVALID_PARAMETER;
    PUCHAR data = transferBuffer(r.TransferBuffer, r.TransferBufferMDL);
    if (data == nullptr && r.TransferBufferLength != 0) return USBD_STATUS_INVALID_PARAMETER;
    const simdev::SetupPacket setup{static_cast<uint8_t>(0x80 | recipient), 6,
                                    static_cast<uint16_t>(r.DescriptorType << 8 | r.Index), r.LanguageId,
                                    static_cast<uint16_t>(r.TransferBufferLength)};
    std::lock_guard g(port.lock);
    return controlTransfer(port, setup, data, &r.TransferBufferLength);
}

USBD_STATUS classRequest(Port& port, PURB urb, UCHAR recipient)
{
    auto& r = urb->UrbControlVendorClassRequest;
    if (urb->UrbHeader.Length < sizeof(r) || r.TransferBufferLength > 0xFFFF) return USBD_STATUS_INVALID_PARAMETER;
    PUCHAR data = transferBuffer(r.TransferBuffer, r.TransferBufferMDL);
    if (data == nullptr && r.TransferBufferLength != 0) return USBD_STATUS_INVALID_PARAMETER;
    const bool in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    const simdev::SetupPacket setup{static_cast<uint8_t>((in ? 0x80 : 0x00) | 0x20 | recipient), r.Request, r.Value,
                                    r.Index, static_cast<uint16_t>(r.TransferBufferLength)};
    std::lock_guard g(port.lock);
    return controlTransfer(port, setup, data, &r.TransferBufferLength);
}

// ---------------------------------------------------------------------------
// Configuration and interface selection
// ---------------------------------------------------------------------------
// Fills one interface record from the configuration and creates its pipes.
// Port lock held; the record's Length was checked against its endpoints.
void fillInterface(Port& port, PUSB_CONFIGURATION_DESCRIPTOR cfg, PUSB_INTERFACE_DESCRIPTOR id,
                   PUSBD_INTERFACE_INFORMATION record)
{
    record->Class = id->bInterfaceClass;
    record->SubClass = id->bInterfaceSubClass;
    record->Protocol = id->bInterfaceProtocol;
    record->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(newHandle());
    record->NumberOfPipes = id->bNumEndpoints;
    PUSBD_PIPE_INFORMATION pipes = record->Pipes;
    PVOID position = reinterpret_cast<PUCHAR>(id) + id->bLength;
    for (ULONG e = 0; e < id->bNumEndpoints; ++e) {
        auto* ep = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(
            USBD_ParseDescriptors(cfg, cfg->wTotalLength, position, USB_ENDPOINT_DESCRIPTOR_TYPE));
        auto pipe = std::make_unique<Pipe>();
        pipe->handle = newHandle();
        pipe->interfaceNumber = id->bInterfaceNumber;
        pipe->endpoint = ep ? ep->bEndpointAddress : 0;
        // High speed: bits 10-0 the size, bits 12-11 extra transactions.
        const USHORT raw = ep ? ep->wMaxPacketSize : 0;
        pipe->maxPacket = static_cast<USHORT>((raw & 0x7FF) * (1 + ((raw >> 11) & 3)));
        const UCHAR interval = ep ? std::clamp<UCHAR>(ep->bInterval, 1, 16) : 1;
        pipe->period = 1u << (interval - 1);
        pipe->type = static_cast<USBD_PIPE_TYPE>(ep ? (ep->bmAttributes & USB_ENDPOINT_TYPE_MASK) : 0);
        pipes[e].MaximumPacketSize = pipe->maxPacket;
        pipes[e].EndpointAddress = pipe->endpoint;
        pipes[e].Interval = ep ? ep->bInterval : 0;
        pipes[e].PipeType = pipe->type;
        pipes[e].PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(pipe->handle);
        pipes[e].PipeFlags = 0;
        if (ep) position = reinterpret_cast<PUCHAR>(ep) + ep->bLength;
        port.pipes.push_back(std::move(pipe));
    }
}

// The interface descriptor and a check that `record` has room for its pipes.
PUSB_INTERFACE_DESCRIPTOR interfaceFor(PUSB_CONFIGURATION_DESCRIPTOR cfg, PUSBD_INTERFACE_INFORMATION record)
{
    PUSB_INTERFACE_DESCRIPTOR id =
        USBD_ParseConfigurationDescriptorEx(cfg, cfg, record->InterfaceNumber, record->AlternateSetting, -1, -1, -1);
    if (id == nullptr || record->Length < GET_USBD_INTERFACE_SIZE(id->bNumEndpoints)) return nullptr;
    return id;
}

USBD_STATUS selectConfiguration(Port& port, PURB urb)
{
    auto& r = urb->UrbSelectConfiguration;
    const ULONG head = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
    if (urb->UrbHeader.Length < head) return USBD_STATUS_INVALID_PARAMETER;

    std::vector<Transfer> aborted;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    {
        std::lock_guard g(port.lock);
        ULONG ignored = 0;
        if (r.ConfigurationDescriptor == nullptr) {
            // Unconfigure: every pipe goes.
            aborted = dropPipes(port, -1);
            port.configHandle = 0;
            port.configuration.clear();
            status = controlTransfer(port, {0x00, 9, 0, 0, 0}, nullptr, &ignored);
        } else {
            PUSB_CONFIGURATION_DESCRIPTOR cfg = r.ConfigurationDescriptor;
            if (cfg->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return USBD_STATUS_INVALID_PARAMETER;
            // Every record must lie inside the URB and have room for its pipes.
            std::vector<std::pair<PUSBD_INTERFACE_INFORMATION, PUSB_INTERFACE_DESCRIPTOR>> records;
            auto* rec = &r.Interface;
            for (UCHAR i = 0; i < cfg->bNumInterfaces; ++i) {
                const ULONG offset = static_cast<ULONG>(reinterpret_cast<PUCHAR>(rec) - reinterpret_cast<PUCHAR>(urb));
                if (offset + FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) > urb->UrbHeader.Length ||
                    offset + rec->Length > urb->UrbHeader.Length)
                    return USBD_STATUS_INVALID_PARAMETER;
                PUSB_INTERFACE_DESCRIPTOR id = interfaceFor(cfg, rec);
                if (id == nullptr) return USBD_STATUS_INVALID_PARAMETER;
                records.emplace_back(rec, id);
                rec = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(rec) + rec->Length);
            }
            status = controlTransfer(port, {0x00, 9, cfg->bConfigurationValue, 0, 0}, nullptr, &ignored);
            for (auto& [record, id] : records) {
                if (!USBD_SUCCESS(status)) break;
                if (id->bAlternateSetting != 0)
                    status = controlTransfer(port, {0x01, 11, id->bAlternateSetting, id->bInterfaceNumber, 0}, nullptr,
                                             &ignored);
            }
            if (USBD_SUCCESS(status)) {
                // The old configuration's pipe handles die here.
                aborted = dropPipes(port, -1);
                port.configuration.assign(reinterpret_cast<PUCHAR>(cfg),
                                          reinterpret_cast<PUCHAR>(cfg) + cfg->wTotalLength);
                auto* copy = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(port.configuration.data());
                for (auto& [record, id] : records) {
                    const auto offset = reinterpret_cast<PUCHAR>(id) - reinterpret_cast<PUCHAR>(cfg);
                    fillInterface(port, copy,
                                  reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(port.configuration.data() + offset),
                                  record);
                }
                port.configHandle = newHandle();
                r.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(port.configHandle);
            }
        }
    }
    queueAborted(std::move(aborted), USBD_STATUS_CANCELED);
    return status;
}

USBD_STATUS selectInterface(Port& port, PURB urb)
{
    auto& r = urb->UrbSelectInterface;
    const ULONG head = FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface);
    if (urb->UrbHeader.Length < head + FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) ||
        head + r.Interface.Length > urb->UrbHeader.Length)
        return USBD_STATUS_INVALID_PARAMETER;

    std::vector<Transfer> aborted;
    USBD_STATUS status;
    {
        std::lock_guard g(port.lock);
        if (port.configHandle == 0 || reinterpret_cast<uintptr_t>(r.ConfigurationHandle) != port.configHandle)
            return USBD_STATUS_INVALID_PARAMETER;
        auto* cfg = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(port.configuration.data());
        PUSB_INTERFACE_DESCRIPTOR id = interfaceFor(cfg, &r.Interface);
        if (id == nullptr) return USBD_STATUS_INVALID_PARAMETER;
        ULONG ignored = 0;
        status = controlTransfer(port, {0x01, 11, id->bAlternateSetting, id->bInterfaceNumber, 0}, nullptr, &ignored);
        if (USBD_SUCCESS(status)) {
            aborted = dropPipes(port, id->bInterfaceNumber);
            fillInterface(port, cfg, id, &r.Interface);
        }
    }
    queueAborted(std::move(aborted), USBD_STATUS_CANCELED);
    return status;
}

// Counts one refusal of a reset of `endpoint` on `device`, if one is due.
bool takeResetRefusal(const std::shared_ptr<simdev::AudioDevice>& device, UCHAR endpoint)
{
    std::lock_guard g(g_refusalLock);
    for (auto& [owner, counts] : g_refusals) {
        if (owner.lock() != device) continue;
        auto it = counts.find(endpoint);
        if (it == counts.end()) return false;
        if (it->second != REFUSE_ALWAYS && --it->second == 0) counts.erase(it);
        return true;
    }
    return false;
}

USBD_STATUS resetPipe(Port& port, PURB urb)
{
    if (urb->UrbHeader.Length < sizeof(struct _URB_PIPE_REQUEST)) return USBD_STATUS_INVALID_PARAMETER;
    std::lock_guard g(port.lock);
    Pipe* pipe = findPipe(port, urb->UrbPipeRequest.PipeHandle);
    if (pipe == nullptr) return USBD_STATUS_INVALID_PIPE_HANDLE;
    if (takeResetRefusal(port.device, pipe->endpoint)) {
        port.pipeResets.push_back({pipe->endpoint, USBD_STATUS_STALL_PID});
        return USBD_STATUS_STALL_PID;
    }
    // An isochronous endpoint has no halt to clear on the device; the pipe's
    // schedule starts afresh with its next transfer.
    if (pipe->queue.empty()) pipe->nextSlot = 0;
    port.pipeResets.push_back({pipe->endpoint, USBD_STATUS_SUCCESS});
    return USBD_STATUS_SUCCESS;
}

// Aborts every transfer of the pipe; the abort request itself completes after
// them, on the bus thread.
NTSTATUS abortPipe(Port& port, PIRP irp, PURB urb)
{
    std::vector<Transfer> aborted;
    {
        std::lock_guard g(port.lock);
        Pipe* pipe = urb->UrbHeader.Length >= sizeof(struct _URB_PIPE_REQUEST)
                         ? findPipe(port, urb->UrbPipeRequest.PipeHandle)
                         : nullptr;
        if (pipe == nullptr) return completeNow(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
        for (Transfer& t : pipe->queue)
            if (takeOwnership(port, t)) aborted.push_back(t);
        pipe->queue.clear();
        pipe->nextSlot = 0;
    }
    IoMarkIrpPending(irp);
    queueAborted(std::move(aborted), USBD_STATUS_CANCELED);
    queueBusWork([irp, urb] { completeNow(irp, urb, USBD_STATUS_SUCCESS); });
    return STATUS_PENDING;
}

// ---------------------------------------------------------------------------
// Isochronous submission
// ---------------------------------------------------------------------------
// Port lock held. What a real controller refuses before scheduling.
USBD_STATUS checkIsoch(const Pipe& pipe, PURB urb, PUCHAR buffer)
{
    const auto& iso = urb->UrbIsochronousTransfer;
    const ULONG n = iso.NumberOfPackets;
    if (pipe.type != UsbdPipeTypeIsochronous) return USBD_STATUS_INVALID_PARAMETER;
    if (n == 0 || n > MAX_ISO_PACKETS || urb->UrbHeader.Length < GET_ISO_URB_SIZE(n))
        return USBD_STATUS_INVALID_PARAMETER;
    // A transfer covers whole frames of the pipe's service interval.
    const uint32_t perFrame = pipe.period >= MICROFRAMES_PER_FRAME ? 1 : MICROFRAMES_PER_FRAME / pipe.period;
    if (n % perFrame != 0) return USBD_STATUS_INVALID_PARAMETER;
    if (buffer == nullptr && iso.TransferBufferLength != 0) return USBD_STATUS_INVALID_PARAMETER;
    for (ULONG k = 0; k < n; ++k) {
        const ULONG start = iso.IsoPacket[k].Offset;
        const ULONG end = k + 1 < n ? iso.IsoPacket[k + 1].Offset : iso.TransferBufferLength;
        if (start > iso.TransferBufferLength || end < start) return USBD_STATUS_INVALID_PARAMETER;
        if (!(pipe.endpoint & 0x80) && end - start > pipe.maxPacket) return USBD_STATUS_INVALID_PARAMETER;
    }
    return USBD_STATUS_SUCCESS;
}

NTSTATUS submitIsoch(Port& port, PIRP irp, PURB urb)
{
    auto& iso = urb->UrbIsochronousTransfer;
    PUCHAR buffer = transferBuffer(iso.TransferBuffer, iso.TransferBufferMDL);
    USBD_STATUS status;
    bool cancelled = false;
    Transfer t{irp, urb, buffer, 0};
    {
        std::lock_guard g(port.lock);
        Pipe* pipe = findPipe(port, iso.PipeHandle);
        status = pipe ? checkIsoch(*pipe, urb, buffer) : USBD_STATUS_INVALID_PIPE_HANDLE;
        if (USBD_SUCCESS(status)) {
            // The earliest microframe a new packet can use is the next one.
            const uint64_t earliest = currentMicroframe() + 1;
            const uint64_t length = uint64_t(iso.NumberOfPackets) * pipe->period;
            if (iso.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
                if (pipe->nextSlot >= earliest) {
                    t.start = pipe->nextSlot;  // right behind the queue
                } else {
                    t.start = (earliest + MICROFRAMES_PER_FRAME - 1) / MICROFRAMES_PER_FRAME * MICROFRAMES_PER_FRAME;
                }
            } else {
                t.start = uint64_t(iso.StartFrame) * MICROFRAMES_PER_FRAME;
                if ((!pipe->queue.empty() && t.start < pipe->nextSlot) ||
                    t.start > earliest + START_FRAME_WINDOW * MICROFRAMES_PER_FRAME)
                    status = USBD_STATUS_BAD_START_FRAME;
            }
            if (USBD_SUCCESS(status)) {
                iso.StartFrame = static_cast<ULONG>(t.start / MICROFRAMES_PER_FRAME);
                iso.ErrorCount = 0;
                urb->UrbHeader.Status = USBD_STATUS_PENDING;
                auto late = port.late.find(pipe->endpoint);
                if (late != port.late.end() && late->second > 0) {
                    t.missed = true;
                    if (--late->second == 0) port.late.erase(late);
                }
                IoMarkIrpPending(irp);
                IoSetCancelRoutine(irp, cancelTransfer);
                if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
                    cancelled = true;  // cancelled before it was queued
                } else {
                    t.last = t.start + (length - pipe->period);
                    pipe->queue.push_back(t);
                    pipe->nextSlot = std::max(pipe->nextSlot, t.start + length);
                }
            }
        }
    }
    if (!USBD_SUCCESS(status)) return completeNow(irp, urb, status);
    if (cancelled) {
        queueAborted({t}, USBD_STATUS_CANCELED);
    } else {
        markMicroframeDue(t.last);
    }
    return STATUS_PENDING;
}

// ---------------------------------------------------------------------------
// Dispatch routines of the PDO
// ---------------------------------------------------------------------------
NTSTATUS dispatchInternal(PDEVICE_OBJECT pdo, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
    if (urb == nullptr) return completeNow(irp, nullptr, USBD_STATUS_INVALID_PARAMETER);
    Port& port = *portOf(pdo);
    bool connected;
    bool powered;
    {
        std::lock_guard g(port.lock);
        connected = port.connected;
        powered = port.powered;
        if (port.removeReceived) ++port.requestsAfterRemoval;
    }
    // Pulled out: every request fails at once.
    if (!connected) return completeNow(irp, urb, USBD_STATUS_DEVICE_GONE);
    // Without power the device answers nothing.
    if (!powered) return completeNow(irp, urb, USBD_STATUS_DEV_NOT_RESPONDING);

    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_ISOCH_TRANSFER: return submitIsoch(port, irp, urb);
    case URB_FUNCTION_ABORT_PIPE: return abortPipe(port, irp, urb);
    case URB_FUNCTION_SELECT_CONFIGURATION: return completeNow(irp, urb, selectConfiguration(port, urb));
    case URB_FUNCTION_SELECT_INTERFACE: return completeNow(irp, urb, selectInterface(port, urb));
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: return completeNow(irp, urb, resetPipe(port, urb));
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: return completeNow(irp, urb, getDescriptor(port, urb, 0));
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE: return completeNow(irp, urb, getDescriptor(port, urb, 1));
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT: return completeNow(irp, urb, getDescriptor(port, urb, 2));
    case URB_FUNCTION_CLASS_DEVICE: return completeNow(irp, urb, classRequest(port, urb, 0));
    case URB_FUNCTION_CLASS_INTERFACE: return completeNow(irp, urb, classRequest(port, urb, 1));
    case URB_FUNCTION_CLASS_ENDPOINT: return completeNow(irp, urb, classRequest(port, urb, 2));
    default: return completeNow(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION);
    }
}

void forgetPort(Port* port)
{
    bool stopHandler = false;
    HandlerId handler = 0;
    {
        std::lock_guard g(g_busLock);
        auto it = std::find_if(g_ports.begin(), g_ports.end(), [&](auto& p) { return p.get() == port; });
        if (it == g_ports.end()) return;
        g_retired.push_back(*it);
        g_ports.erase(it);
        g_portsVersion.fetch_add(1, std::memory_order_release);
        if (g_ports.empty() && g_handlerActive) {
            stopHandler = true;
            handler = g_handler;
            g_handlerActive = false;
        }
    }
    if (stopHandler) removeMicroframeHandler(handler);
}

NTSTATUS dispatchPnp(PDEVICE_OBJECT pdo, PIRP irp)
{
    Port* port = portOf(pdo);
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    bool deleteAfter = false;
    if (minor == IRP_MN_REMOVE_DEVICE || minor == IRP_MN_SURPRISE_REMOVAL || minor == IRP_MN_START_DEVICE) {
        std::lock_guard g(port->lock);
        port->removeReceived = minor != IRP_MN_START_DEVICE;
    }
    if (minor == IRP_MN_REMOVE_DEVICE || minor == IRP_MN_SURPRISE_REMOVAL) {
        // The function driver is gone or going: nothing of its stays queued.
        std::vector<Transfer> aborted;
        std::vector<Transfer> released;
        bool connected;
        {
            std::lock_guard g(port->lock);
            for (auto& pipe : port->pipes) {
                for (Transfer& t : pipe->queue)
                    if (takeOwnership(*port, t)) aborted.push_back(t);
                pipe->queue.clear();
            }
            released = takeHeldForAWhile(*port);
            connected = port->connected;
            if (minor == IRP_MN_REMOVE_DEVICE) {
                // A device still present keeps its PDO until it is unplugged.
                deleteAfter = !connected;
                port->removed = connected;
                port->pdoDeleted = deleteAfter;
            }
        }
        queueAborted(std::move(aborted), connected ? USBD_STATUS_CANCELED : USBD_STATUS_DEVICE_GONE);
        queueAborted(std::move(released), USBD_STATUS_CANCELED);
    } else if (minor == IRP_MN_STOP_DEVICE) {
        // The stack stops the device: its configuration and every pipe go,
        // and the next start has to select a configuration again.
        std::vector<Transfer> aborted;
        {
            std::lock_guard g(port->lock);
            aborted = dropPipes(*port, -1);
            port->configHandle = 0;
            port->configuration.clear();
            if (port->connected && port->powered) {
                ULONG ignored = 0;
                controlTransfer(*port, {0x00, 9, 0, 0, 0}, nullptr, &ignored);
            }
        }
        queueAborted(std::move(aborted), USBD_STATUS_CANCELED);
    }
    const pnp::PdoIdentity identity = port->identity;
    const NTSTATUS status = pnp::completePdoPnp(pdo, irp, identity);
    if (deleteAfter) {
        // The device is physically gone: its PDO goes with its removal.
        forgetPort(port);
        IoDeleteDevice(pdo);
    }
    return status;
}

// A device set-power below D0 takes the device's power: what is queued fails,
// and the device forgets its configuration, streams and clock. D0 powers it
// again; the port then restores the configuration and alternate settings the
// stack had selected, as a USB stack does on resume. Runs where the request
// completes (inside the call, or on the bus thread).
void setDevicePower(Port& port, DEVICE_POWER_STATE state)
{
    std::vector<Transfer> lost;
    {
        std::lock_guard g(port.lock);
        if (state > PowerDeviceD0 && port.powered) {
            port.powered = false;
            for (auto& pipe : port.pipes) {
                for (Transfer& t : pipe->queue)
                    if (takeOwnership(port, t)) lost.push_back(t);
                pipe->queue.clear();
                pipe->nextSlot = 0;
            }
            port.lostToPowerOff += lost.size();
            port.beforePowerOff = port.device->state();
            port.device->busReset(currentMicroframe() + 1);
        } else if (state == PowerDeviceD0 && !port.powered) {
            port.powered = true;
            port.device->busReset(currentMicroframe() + 1);
            const simdev::DeviceState& was = port.beforePowerOff;
            ULONG ignored = 0;
            if (was.configuration != 0) {
                controlTransfer(port, {0x00, 9, was.configuration, 0, 0}, nullptr, &ignored);
                for (uint16_t i = 0; i < std::size(was.alternateSetting); ++i) {
                    if (was.alternateSetting[i] != 0)
                        controlTransfer(port, {0x01, 11, was.alternateSetting[i], i, 0}, nullptr, &ignored);
                }
            }
        }
    }
    queueAborted(std::move(lost), USBD_STATUS_DEV_NOT_RESPONDING);
}

NTSTATUS completePower(PDEVICE_OBJECT pdo, PIRP irp)
{
    Port& port = *portOf(pdo);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PowerBehaviour behaviour;
    {
        std::lock_guard g(port.lock);
        behaviour = port.powerBehaviour;
    }
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState) {
        const DEVICE_POWER_STATE state = stack->Parameters.Power.State.DeviceState;
        if (behaviour.failState != PowerDeviceUnspecified && state == behaviour.failState) {
            PoStartNextPowerIrp(irp);
            irp->IoStatus.Status = behaviour.failStatus;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return behaviour.failStatus;
        }
        setDevicePower(port, state);
    }
    return pnp::completePdoPower(pdo, irp);
}

NTSTATUS dispatchPower(PDEVICE_OBJECT pdo, PIRP irp)
{
    Port& port = *portOf(pdo);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    bool asynchronous;
    {
        std::lock_guard g(port.lock);
        asynchronous = port.powerBehaviour.asynchronous;
        port.powerRequests.push_back({stack->MinorFunction, stack->Parameters.Power.Type,
                                      static_cast<ULONG>(stack->Parameters.Power.State.SystemState)});
    }
    if (asynchronous) {
        IoMarkIrpPending(irp);
        queueBusWork([pdo, irp] { completePower(pdo, irp); });
        return STATUS_PENDING;
    }
    return completePower(pdo, irp);
}

NTSTATUS dispatchOther(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS hostDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = dispatchOther;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = dispatchInternal;
    driver->MajorFunction[IRP_MJ_PNP] = dispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = dispatchPower;
    return STATUS_SUCCESS;
}

std::string format(const char* pattern, unsigned a, unsigned b = 0, unsigned c = 0)
{
    char text[64];
    std::snprintf(text, sizeof text, pattern, a, b, c);
    return text;
}

// IDs as a USB hub reports them, from the device descriptor.
pnp::PdoIdentity identityFor(uint32_t portNumber)
{
    const auto d = simdev::deviceDescriptor();
    const unsigned vid = d[8] | d[9] << 8, pid = d[10] | d[11] << 8, rev = d[12] | d[13] << 8;
    const unsigned cls = d[4], sub = d[5], prot = d[6];
    pnp::PdoIdentity id;
    id.deviceId = format("USB\\VID_%04X&PID_%04X", vid, pid);
    id.hardwareIds = {id.deviceId + format("&REV_%04X", rev), id.deviceId};
    id.compatibleIds = {format("USB\\Class_%02X&SubClass_%02X&Prot_%02X", cls, sub, prot),
                        format("USB\\Class_%02X&SubClass_%02X", cls, sub), format("USB\\Class_%02X", cls)};
    id.instanceId = std::to_string(portNumber);
    id.surpriseRemovalOk = true;
    id.removable = true;
    return id;
}

// g_busLock held. The device goes back into the port it last used, unless
// that port still holds a device node (the earlier plug's PDO not yet
// removed, because a handle is still open): then, as a new device, into a
// port never used before.
uint32_t portFor(const std::shared_ptr<simdev::AudioDevice>& device)
{
    std::erase_if(g_lastPorts, [](const auto& entry) { return entry.first.expired(); });
    auto last = std::find_if(g_lastPorts.begin(), g_lastPorts.end(),
                             [&](const auto& entry) { return entry.first.lock() == device; });
    if (last != g_lastPorts.end()) {
        const bool taken =
            std::any_of(g_ports.begin(), g_ports.end(), [&](const auto& p) { return p->number == last->second; });
        if (!taken) return last->second;
        last->second = ++g_portCount;
        return last->second;
    }
    g_lastPorts.emplace_back(device, ++g_portCount);
    return g_portCount;
}

}  // namespace

// ---------------------------------------------------------------------------
// Machine controls
// ---------------------------------------------------------------------------
PDEVICE_OBJECT plugDevice(std::shared_ptr<simdev::AudioDevice> device)
{
    auto port = std::make_shared<Port>();
    port->device = std::move(device);
    {
        std::lock_guard g(g_busLock);
        if (g_driver == nullptr) g_driver = pnp::createDriverObject("\\Driver\\KolvIvuUsbHost", hostDriverEntry);
        port->number = portFor(port->device);
        port->identity = identityFor(port->number);
    }
    PDEVICE_OBJECT pdo = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(g_driver, sizeof(PdoExtension), nullptr, FILE_DEVICE_USB,
                                   FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo)))
        return nullptr;
    static_cast<PdoExtension*>(pdo->DeviceExtension)->port = port.get();
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    port->pdo = pdo;
    // The device sees a bus reset; its clock counts from the next microframe
    // (the one now running, or last run, is currentMicroframe()).
    port->device->busReset(currentMicroframe() + 1);
    {
        std::lock_guard g(g_busLock);
        g_ports.push_back(port);
        g_portsVersion.fetch_add(1, std::memory_order_release);
        if (!g_handlerActive) {
            g_handler = addMicroframeHandler(onMicroframe);
            g_handlerActive = true;
        }
    }
    pnp::reportDevicePresent(pdo);
    return pdo;
}

void unplugDevice(PDEVICE_OBJECT pdo)
{
    Port& port = *portOf(pdo);
    std::vector<Transfer> gone;
    std::vector<Transfer> released;
    bool removedBefore;
    {
        std::lock_guard g(port.lock);
        port.connected = false;
        for (auto& pipe : port.pipes) {
            for (Transfer& t : pipe->queue)
                if (takeOwnership(port, t)) gone.push_back(t);
            pipe->queue.clear();
        }
        released = takeHeldForAWhile(port);
        removedBefore = port.removed;
    }
    queueAborted(std::move(released), USBD_STATUS_CANCELED);
    // The pending transfers fail before Plug and Play hears of the removal,
    // so the function driver sees them fail while its stack still stands.
    KEVENT failed;
    KeInitializeEvent(&failed, NotificationEvent, FALSE);
    queueAborted(std::move(gone), USBD_STATUS_DEVICE_GONE);
    queueBusWork([&failed] { KeSetEvent(&failed, IO_NO_INCREMENT, FALSE); });
    if (!onBusThread()) KeWaitForSingleObject(&failed, Executive, KernelMode, FALSE, nullptr);
    if (removedBefore && pnp::deviceState(pdo) == pnp::DeviceState::Unknown) {
        // Removed in order earlier, now physically gone: no device node is
        // left to send another REMOVE, so the bus deletes its PDO itself.
        bool deleteNow;
        {
            std::lock_guard g(port.lock);
            deleteNow = !port.pdoDeleted;
            port.pdoDeleted = true;
        }
        if (deleteNow) {
            forgetPort(&port);
            IoDeleteDevice(pdo);
        }
        return;
    }
    pnp::reportDeviceMissing(pdo);
}

void holdCancelledTransfers(PDEVICE_OBJECT pdo, uint8_t endpoint, uint64_t microframes)
{
    Port& port = *portOf(pdo);
    std::vector<Transfer> released;
    {
        std::lock_guard g(port.lock);
        if (microframes != 0) {
            port.holds[endpoint] = microframes;
            return;
        }
        port.holds.erase(endpoint);
        released = takeHeld(port, [endpoint](const Port::Held& h) { return h.endpoint == endpoint; });
    }
    queueAborted(std::move(released), USBD_STATUS_CANCELED);
}

size_t heldTransfers(PDEVICE_OBJECT pdo)
{
    Port& port = *portOf(pdo);
    std::lock_guard g(port.lock);
    return port.held.size();
}

void injectLateTransfers(PDEVICE_OBJECT pdo, uint8_t endpoint, uint32_t count)
{
    Port& port = *portOf(pdo);
    std::lock_guard g(port.lock);
    port.late[endpoint] += count;
}

void refusePipeResets(const std::shared_ptr<simdev::AudioDevice>& device, uint8_t endpoint, uint32_t count)
{
    std::lock_guard g(g_refusalLock);
    std::erase_if(g_refusals, [](const auto& entry) { return entry.first.expired(); });
    auto it = std::find_if(g_refusals.begin(), g_refusals.end(),
                           [&](const auto& entry) { return entry.first.lock() == device; });
    if (it == g_refusals.end()) it = g_refusals.insert(g_refusals.end(), {device, {}});
    if (count == 0) {
        it->second.erase(endpoint);
    } else {
        it->second[endpoint] = count;
    }
}

std::vector<PipeResetRecord> pipeResets(PDEVICE_OBJECT pdo)
{
    Port& port = *portOf(pdo);
    std::lock_guard g(port.lock);
    return port.pipeResets;
}

void setPowerBehaviour(PDEVICE_OBJECT pdo, PowerBehaviour behaviour)
{
    Port& port = *portOf(pdo);
    std::lock_guard g(port.lock);
    port.powerBehaviour = behaviour;
}

std::vector<PowerRequestRecord> powerRequests(PDEVICE_OBJECT pdo)
{
    Port& port = *portOf(pdo);
    std::lock_guard g(port.lock);
    return port.powerRequests;
}

uint64_t transfersLostToPowerOff(PDEVICE_OBJECT pdo)
{
    Port& port = *portOf(pdo);
    std::lock_guard g(port.lock);
    return port.lostToPowerOff;
}

uint64_t requestsAfterRemoval(const std::shared_ptr<simdev::AudioDevice>& device)
{
    std::lock_guard g(g_busLock);
    uint64_t n = 0;
    for (const auto* list : {&g_ports, &g_retired}) {
        for (const auto& port : *list) {
            if (port->device != device) continue;
            std::lock_guard pg(port->lock);
            n += port->requestsAfterRemoval;
        }
    }
    return n;
}

size_t pendingTransfers(PDEVICE_OBJECT pdo)
{
    Port& port = *portOf(pdo);
    std::lock_guard g(port.lock);
    size_t n = 0;
    for (auto& pipe : port.pipes) n += pipe->queue.size();
    return n;
}

}  // namespace usb
}  // namespace sim
