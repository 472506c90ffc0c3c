/*++
Module: pnp.cpp (simulated platform, I/O manager)
    The Plug and Play manager: device nodes, driver images loaded by hardware
    ID, the start and enumeration sequence, surprise and orderly removal with
    removal deferred until the last handle is closed, stop, device interfaces
    with their listeners, device registry keys and the machine's root bus.
--*/
#include "io_internal.h"

#include <sim/pnp.h>
#include <sim/registry.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace sim {
namespace io {

// Per-thread flag that fileClosed passes to runPassive as its second argument when the last close
// of a node pending removal hands the removal off to PnP-locked work.
thread_local bool t_closingHandle = false;

namespace {

// One loaded driver image. Nodes whose IDs lead to the same path share it, because loadImage
// returns the entry already in g_images. unloadIfUnused gives it up once its driver object has no
// device objects left.
struct DriverImage {
    std::string path;
    // A null handle also keeps unloadIfUnused from ever unloading the image.
    void* handle = nullptr;  // dlopen handle, null for a driver inside the machine
    PDRIVER_OBJECT driver = nullptr;
    // What imageOf gave for the DriverEntry address. It is passed to frameworkCheckDriverUnload
    // and poolCheckImageUnload when the image is unloaded or its DriverEntry fails.
    const void* image = nullptr;
};

// One registered device interface. IoRegisterDeviceInterface finds it again by instance path,
// class GUID and reference string, with the reference compared without regard to case. removeNode
// keeps the instance but clears its node, so a device that comes back with the same instance path
// reuses it.
struct InterfaceInstance {
    GUID guid;
    std::u16string reference;
    std::string instancePath;
    std::string linkBody;  // "ROOT#SIMTEST#0000#{guid}\ref", after the "\??\" or "\\?\" prefix
    // Null after removeNode. Enabling the interface then fails with STATUS_NO_SUCH_DEVICE, and
    // openInterfacePath skips it.
    DeviceNode* node = nullptr;
    bool enabled = false;
};

}  // namespace

// Pre-increment makes the first serial 1. The atomic keeps serials distinct when nodes are created
// on different threads.
uint64_t nextNodeSerial()
{
    static std::atomic<uint64_t> serial{0};
    return ++serial;
}

// A node in the device tree, bound to its PDO through bindNode. A parent holds its children as raw
// pointers, and removeNode deletes a node once it has been unlinked from its parent (or from
// g_roots).
struct DeviceNode {
    PDEVICE_OBJECT pdo = nullptr;  // referenced while the node lives
    // Tells this node from a later one whose PDO has the same address.
    const uint64_t serial = nextNodeSerial();
    DeviceNode* parent = nullptr;
    // Each child is created by enumerateChildren and deleted by removeNode, which also erases it
    // here.
    std::vector<DeviceNode*> children;
    std::string deviceId;
    std::string instanceId;
    std::string instancePath;
    // findDriver tries these before compatibleIds, each in the order the bus reported them.
    std::vector<std::string> hardwareIds;
    std::vector<std::string> compatibleIds;
    // Written under the PnP lock; read also by opens, which hold only the
    // interface list's lock.
    std::atomic<pnp::DeviceState> state{pnp::DeviceState::NoDriver};
    // Set only after AddDevice succeeds. removeNode and a failed first start hand it to
    // unloadIfUnused.
    DriverImage* driver = nullptr;
    // Under the interface list's lock (removalPending is set holding the
    // PnP lock as well, so either lock reads it): a handle's close counts
    // down openFiles and reads removalPending there, a removal sets
    // removalPending and then reads openFiles there, so one of the two
    // sees the other and the node goes.
    bool removalPending = false;
    size_t openFiles = 0;
    // Refreshed by queryCapabilities when the node is enumerated and again when it starts. A
    // failed query keeps the previous values.
    DEVICE_CAPABILITIES caps{};
};

namespace {

constexpr ULONG kIdTag = poolTag("PnId");
constexpr ULONG kRelationsTag = poolTag("PnRl");
constexpr ULONG kLinkTag = poolTag("IfLk");

// Nodes from reportDevicePresent, the tops of the device tree. removeNode erases a parentless node
// from here.
std::vector<DeviceNode*> g_roots;
// Searched in insertion order, so the first entry with a matching ID wins. Installing an ID twice
// adds a second entry that is never reached.
std::vector<std::pair<std::string, std::string>> g_installed;  // ID (upper case), image path
// Only images loaded through dlopen are listed. loadImage looks up an image by its exact path
// string before loading.
std::vector<DriverImage*> g_images;
// Every instance ever registered, owned here and read and written under g_lock.
std::vector<std::unique_ptr<InterfaceInstance>> g_interfaces;
// Guards g_listeners and is held for the whole delivery, so a listener's destructor waits until
// any delivery in progress ends.
std::mutex g_listenerLock;
std::vector<pnp::InterfaceListener*> g_listeners;
// Created by the first createRootDevice call, under the PnP lock.
PDRIVER_OBJECT g_rootDriver = nullptr;
// Nodes by PDO, so that a PDO already deleted is recognised without reading it.
std::map<PDEVICE_OBJECT, DeviceNode*> g_nodeByPdo;

// Keeps the device record's node pointer and g_nodeByPdo in step. A null node unbinds both.
void bindNode(PDEVICE_OBJECT pdo, DeviceNode* node)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    deviceRecord(pdo)->node = node;
    if (node != nullptr) {
        g_nodeByPdo[pdo] = node;
    } else {
        g_nodeByPdo.erase(pdo);
    }
}

// Plug and Play operations are serialised as on the platform; the mutex is a
// machine wait, so settle() sees a thread that waits for it as blocked.
PRKMUTEX pnpMutex()
{
    // Function-local static: created once, with thread-safe initialisation, and never freed.
    static KMUTEX* mutex = [] {
        auto* m = new KMUTEX();
        KeInitializeMutex(m, 0);
        return m;
    }();
    return mutex;
}

// Scoped hold on the PnP mutex. The wait has no timeout, so each entry point that takes it blocks
// until the current PnP operation ends.
struct PnpLock {
    PnpLock() { KeWaitForSingleObject(pnpMutex(), Executive, KernelMode, FALSE, nullptr); }
    ~PnpLock() { KeReleaseMutex(pnpMutex(), FALSE); }
};

// Upper-cases one byte at a time, ASCII only. Passing the byte as unsigned char keeps values above
// 127 from reaching toupper as negative numbers.
std::string upper(std::string text)
{
    for (char& c : text) {
        c = (char)std::toupper((unsigned char)c);
    }
    return text;
}

// Compares upper-cased copies, so "root\x" and "ROOT\X" are equal.
bool equalNoCase(const std::string& a, const std::string& b) { return upper(a) == upper(b); }

// Keeps the low byte of each UTF-16 unit, so only ASCII text survives intact. A null pointer gives
// an empty string.
std::string narrow(const WCHAR* text)
{
    std::string out;
    for (; text != nullptr && *text != 0; ++text) {
        out.push_back((char)*text);
    }
    return out;
}

// Splits a multi-string: strings separated by one NUL and ended by an empty string. "A\0BC\0\0"
// gives {"A", "BC"}. The step is size()+1 because narrow stops at the first NUL, and a null
// pointer gives an empty list.
std::vector<std::string> multiString(const WCHAR* text)
{
    std::vector<std::string> out;
    while (text != nullptr && *text != 0) {
        std::string one = narrow(text);
        text += one.size() + 1;
        out.push_back(one);
    }
    return out;
}

// Lower-case hex in braces: 38 characters plus the NUL, which fits in 40.
std::string guidText(const GUID& g)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// Default dispatch for every major function of a new driver object, until DriverEntry replaces the
// ones it handles.
NTSTATUS invalidRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    (void)DeviceObject;
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Builds a driver object named "\Driver\<name>". The name buffer is NUL-terminated, but Length
// leaves the NUL out. Only freeDriverObject releases these allocations.
PDRIVER_OBJECT newDriverObject(const std::string& name)
{
    auto* driver = new DRIVER_OBJECT();
    driver->Type = 4;
    driver->Size = (CSHORT)sizeof(DRIVER_OBJECT);
    driver->DriverExtension = new DRIVER_EXTENSION();
    driver->DriverExtension->DriverObject = driver;
    std::u16string full = u"\\Driver\\" + registry::toU16(name);
    auto* buffer = new WCHAR[full.size() + 1];
    std::memcpy(buffer, full.c_str(), (full.size() + 1) * sizeof(WCHAR));
    driver->DriverName.Buffer = buffer;
    driver->DriverName.Length = (USHORT)(full.size() * sizeof(WCHAR));
    driver->DriverName.MaximumLength = (USHORT)((full.size() + 1) * sizeof(WCHAR));
    for (auto& dispatch : driver->MajorFunction) {
        dispatch = &invalidRequest;
    }
    return driver;
}

void freeDriverObject(PDRIVER_OBJECT driver)
{
    delete[] driver->DriverName.Buffer;
    delete driver->DriverExtension;
    delete driver;
}

// The registry path points into a local string, so it is valid only during the DriverEntry call.
// The entry runs in the system process.
NTSTATUS callDriverEntry(PDRIVER_OBJECT driver, PDRIVER_INITIALIZE entry, const std::string& name)
{
    std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + registry::toU16(name);
    UNICODE_STRING registryPath;
    registryPath.Buffer = path.data();
    registryPath.Length = (USHORT)(path.size() * sizeof(WCHAR));
    registryPath.MaximumLength = registryPath.Length;
    driver->DriverInit = entry;
    ScopedProcess system(systemProcess());
    return entry(driver, &registryPath);
}

// Returns the cached image when the path is already loaded. RTLD_NOW resolves every import at
// load, so a missing one fails here and not on first use.
DriverImage* loadImage(const std::string& path)
{
    for (DriverImage* image : g_images) {
        if (image->path == path) {
            return image;
        }
    }
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        DbgPrint("PnP: cannot load driver image %s: %s\n", path.c_str(), dlerror());
        return nullptr;
    }
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(handle, "DriverEntry"));
    if (entry == nullptr) {
        DbgPrint("PnP: driver image %s exports no DriverEntry\n", path.c_str());
        dlclose(handle);
        return nullptr;
    }
    // The file name after the last '/'. "/x/y/drv.so" gives "drv.so". With no '/', npos+1 wraps to
    // 0 and the whole path is the name.
    std::string name = path.substr(path.find_last_of('/') + 1);
    auto* image = new DriverImage{path, handle, newDriverObject(name), imageOf(reinterpret_cast<void*>(entry))};
    NTSTATUS status = callDriverEntry(image->driver, entry, name);
    if (!NT_SUCCESS(status)) {
        DbgPrint("PnP: DriverEntry of %s failed with %08X\n", path.c_str(), (unsigned)status);
        // A failed DriverEntry is checked as an unload before its object is freed and the image
        // closed.
        frameworkCheckDriverUnload(image->driver, image->image);
        poolCheckImageUnload(image->image);
        freeDriverObject(image->driver);
        dlclose(handle);
        delete image;
        return nullptr;
    }
    g_images.push_back(image);
    return image;
}

// Unloads only a dlopened image whose driver has no device objects left. DriverUnload runs in the
// system process. The unload checks run before dlclose, and the image pointer is freed last.
void unloadIfUnused(DriverImage* image)
{
    if (image == nullptr || image->handle == nullptr || image->driver->DeviceObject != nullptr) {
        return;
    }
    if (image->driver->DriverUnload != nullptr) {
        ScopedProcess system(systemProcess());
        image->driver->DriverUnload(image->driver);
    }
    frameworkCheckDriverUnload(image->driver, image->image);
    poolCheckImageUnload(image->image);
    g_images.erase(std::find(g_images.begin(), g_images.end(), image));
    freeDriverObject(image->driver);
    dlclose(image->handle);
    delete image;
}

// Tries hardware IDs, then compatible IDs, each against g_installed in order. The stored IDs are
// upper case, so matching ignores case. If the first match fails to load, it returns null without
// trying later IDs.
DriverImage* findDriver(const DeviceNode* node)
{
    std::vector<std::string> ids = node->hardwareIds;
    ids.insert(ids.end(), node->compatibleIds.begin(), node->compatibleIds.end());
    for (const std::string& id : ids) {
        for (const auto& entry : g_installed) {
            if (entry.first == upper(id)) {
                return loadImage(entry.second);
            }
        }
    }
    return nullptr;
}

// Builds a PnP request with the given minor code, and lets fill set the parameters. The request is
// sent from the system process.
NTSTATUS sendPnp(DeviceNode* node, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& fill = {},
                 ULONG_PTR* information = nullptr)
{
    ScopedProcess system(systemProcess());
    return sendAndWait(
        node->pdo,
        [&](PIO_STACK_LOCATION stack) {
            stack->MajorFunction = IRP_MJ_PNP;
            stack->MinorFunction = minor;
            if (fill) {
                fill(stack);
            }
        },
        STATUS_NOT_SUPPORTED, information);
}

// On failure, or when the driver returns no buffer, it returns false and leaves *out untouched.
// enumerate relies on this, because it reuses one vector for several queries. The driver's buffer
// is freed once parsed.
bool queryId(DeviceNode* node, BUS_QUERY_ID_TYPE type, std::vector<std::string>* out)
{
    ULONG_PTR information = 0;
    NTSTATUS status = sendPnp(
        node, IRP_MN_QUERY_ID, [&](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = type; }, &information);
    if (!NT_SUCCESS(status) || information == 0) {
        return false;
    }
    auto* text = reinterpret_cast<WCHAR*>(information);
    *out = multiString(text);
    ExFreePool(text);
    return true;
}

// Address and UINumber start at 0xFFFFFFFF, so a bus that does not set them leaves that value.
void queryCapabilities(DeviceNode* node)
{
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof(caps);
    caps.Version = 1;
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    NTSTATUS status = sendPnp(node, IRP_MN_QUERY_CAPABILITIES,
                              [&](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; });
    if (NT_SUCCESS(status)) {
        node->caps = caps;
    }
}

// Delivers the events in order, each to every listener that wants its class. Callers collect
// events under g_lock and call this after releasing it, so listener callbacks never run holding
// g_lock.
void notifyListeners(const std::vector<pnp::InterfaceEvent>& events)
{
    std::lock_guard<std::mutex> guard(g_listenerLock);
    for (const auto& event : events) {
        for (pnp::InterfaceListener* listener : g_listeners) {
            if (listener->wants(event.interfaceClass)) {
                listener->deliver(event);
            }
        }
    }
}

pnp::InterfaceEvent eventFor(const InterfaceInstance& instance, pnp::InterfaceEvent::Kind kind)
{
    return pnp::InterfaceEvent{kind, instance.guid, "\\\\?\\" + instance.linkBody};
}

// Emits a Removal event only for interfaces that were enabled, so calling it twice on one node
// notifies once.
void disableInterfaces(DeviceNode* node)
{
    std::vector<pnp::InterfaceEvent> events;
    {
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        for (auto& instance : g_interfaces) {
            if (instance->node == node && instance->enabled) {
                instance->enabled = false;
                events.push_back(eventFor(*instance, pnp::InterfaceEvent::Removal));
            }
        }
    }
    notifyListeners(events);
}

void enumerate(DeviceNode* node);
void surpriseSubtree(DeviceNode* node);

// Asks the bus for its current children. A success with no list means the bus has none, and every
// existing child is treated as gone. A failed query returns before any change.
void enumerateChildren(DeviceNode* node)
{
    ULONG_PTR information = 0;
    NTSTATUS status = sendPnp(
        node, IRP_MN_QUERY_DEVICE_RELATIONS,
        [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = BusRelations; }, &information);
    std::vector<PDEVICE_OBJECT> reported;
    if (NT_SUCCESS(status) && information != 0) {
        auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(information);
        for (ULONG i = 0; i < relations->Count; ++i) {
            reported.push_back(relations->Objects[i]);
        }
        ExFreePool(relations);
    } else if (!NT_SUCCESS(status)) {
        return;  // a failed query changes nothing
    }
    std::vector<DeviceNode*> fresh;
    for (PDEVICE_OBJECT pdo : reported) {
        auto known =
            std::find_if(node->children.begin(), node->children.end(), [&](DeviceNode* c) { return c->pdo == pdo; });
        if (known == node->children.end()) {
            auto* child = new DeviceNode();
            child->pdo = pdo;  // keeps the reference the relations list carried
            child->parent = node;
            pdo->Flags |= DO_BUS_ENUMERATED_DEVICE;
            bindNode(pdo, child);
            node->children.push_back(child);
            fresh.push_back(child);
        } else {
            // A known child already holds its reference, so the extra one in the relations list is
            // dropped.
            ObfDereferenceObject(pdo);
        }
    }
    // Children the bus no longer reports are gone.
    std::vector<DeviceNode*> gone;
    for (DeviceNode* child : node->children) {
        // A child already pending removal is skipped, so it is not surprise-removed a second time.
        if (std::find(reported.begin(), reported.end(), child->pdo) == reported.end() && !child->removalPending) {
            gone.push_back(child);
        }
    }
    // Vanished children are surprise-removed before new ones are enumerated.
    for (DeviceNode* child : gone) {
        surpriseSubtree(child);
    }
    for (DeviceNode* child : fresh) {
        enumerate(child);
    }
}

void completePendingRemovals(DeviceNode* node);

NTSTATUS startNode(DeviceNode* node)
{
    // Read before the start request, which changes state on success.
    const bool restart = node->state == pnp::DeviceState::Stopped;
    NTSTATUS status = sendPnp(node, IRP_MN_START_DEVICE);
    if (!NT_SUCCESS(status) && restart) {
        // A device that does not start again after a stop is surprise-removed,
        // with its children, as on the platform: handles its clients still
        // hold stay open, and their requests reach the driver, which fails
        // them; REMOVE follows the last close (at once without handles, and
        // the node may be gone on return).
        surpriseSubtree(node);
        completePendingRemovals(node);
        return status;
    }
    // A first start that fails leaves the node in the tree with state StartFailed and no driver.
    // The stack gets REMOVE, and the image unloads if that left it without devices.
    if (!NT_SUCCESS(status)) {
        node->state = pnp::DeviceState::StartFailed;
        disableInterfaces(node);
        sendPnp(node, IRP_MN_REMOVE_DEVICE);
        DriverImage* image = node->driver;
        node->driver = nullptr;
        unloadIfUnused(image);
        return status;
    }
    node->state = pnp::DeviceState::Started;
    queryCapabilities(node);
    // Children are enumerated only after the parent has started, so a failed start enumerates
    // none.
    enumerateChildren(node);
    return STATUS_SUCCESS;
}

// Whether another device the machine knows has this instance path.
bool instancePathInUse(const DeviceNode* node)
{
    // Scans every bound node under g_lock, ignoring case, and skips the node itself.
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    for (const auto& entry : g_nodeByPdo) {
        if (entry.second != node && equalNoCase(entry.second->instancePath, node->instancePath)) {
            return true;
        }
    }
    return false;
}

// The prefix the Plug and Play manager gives the children of one parent, so
// that children of two parents of one kind get instance IDs of their own
// (FNV-1a of the parent's instance path).
std::string parentIdPrefix(const DeviceNode* parent)
{
    // FNV-1a over the upper-cased path, so the prefix ignores case. An empty path gives the offset
    // basis, "811c9dc5".
    uint32_t hash = 2166136261u;
    for (char c : upper(parent->instancePath)) {
        hash = (hash ^ (unsigned char)c) * 16777619u;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%08x", (unsigned)hash);
    return text;
}

// Builds a node's identity from the bus IDs, binds a driver through AddDevice, then starts it. A
// node without a device ID, or without a matching driver, stays NoDriver in the tree.
void enumerate(DeviceNode* node)
{
    std::vector<std::string> ids;
    if (!queryId(node, BusQueryDeviceID, &ids) || ids.empty()) {
        node->state = pnp::DeviceState::NoDriver;
        return;
    }
    node->deviceId = ids[0];
    if (queryId(node, BusQueryHardwareIDs, &ids)) {
        node->hardwareIds = ids;
    }
    if (queryId(node, BusQueryCompatibleIDs, &ids)) {
        node->compatibleIds = ids;
    }
    // With no instance ID, "0000" is used. Device ID "ROOT\SIMTEST" then gives instance path
    // "ROOT\SIMTEST\0000".
    node->instanceId = queryId(node, BusQueryInstanceID, &ids) && !ids.empty() ? ids[0] : "0000";
    node->instancePath = node->deviceId + "\\" + node->instanceId;
    // Root nodes are never prefixed. A clashing child gets an instance ID of the form "<8
    // hex>&0000".
    if (node->parent != nullptr && instancePathInUse(node)) {
        // Two devices of one kind report the same child IDs: the child of the
        // later one takes its parent's prefix, so that its registry keys and
        // interfaces stay its own.
        node->instanceId = parentIdPrefix(node->parent) + "&" + node->instanceId;
        node->instancePath = node->deviceId + "\\" + node->instanceId;
    }
    queryCapabilities(node);
    DriverImage* image = findDriver(node);
    if (image == nullptr) {
        node->state = pnp::DeviceState::NoDriver;
        return;
    }
    // A new stack on this device: requests may reach it again.
    deviceRecord(node->pdo)->removed = false;
    NTSTATUS status;
    {
        ScopedProcess system(systemProcess());
        // A driver without AddDevice is treated as refusing the device.
        status = image->driver->DriverExtension->AddDevice != nullptr
                     ? image->driver->DriverExtension->AddDevice(image->driver, node->pdo)
                     : STATUS_NOT_SUPPORTED;
    }
    if (!NT_SUCCESS(status)) {
        node->state = pnp::DeviceState::NoDriver;
        // If the failed AddDevice created no device objects, the image is unloaded.
        unloadIfUnused(image);
        return;
    }
    node->driver = image;
    startNode(node);
}

// Post-order: children get SURPRISE_REMOVAL before their parent. Only Started or Stopped nodes
// have a stack to tell. The node stays in the tree until completePendingRemovals finds it without
// handles and children.
void surpriseSubtree(DeviceNode* node)
{
    for (DeviceNode* child : node->children) {
        surpriseSubtree(child);
    }
    if (node->state == pnp::DeviceState::Started || node->state == pnp::DeviceState::Stopped) {
        sendPnp(node, IRP_MN_SURPRISE_REMOVAL);
    }
    disableInterfaces(node);
    node->state = pnp::DeviceState::SurpriseRemoved;
    // removalPending is written under g_lock, with the caller holding the PnP lock, so readers
    // holding either lock see it (see the field comment).
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    node->removalPending = true;
}

// The node must have no children left. completePendingRemovals checks this, and queryRemoveDevice
// meets it by removing in post-order. Interfaces lose their node but stay registered.
void removeNode(DeviceNode* node)
{
    disableInterfaces(node);
    sendPnp(node, IRP_MN_REMOVE_DEVICE);
    {
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        for (auto& instance : g_interfaces) {
            if (instance->node == node) {
                instance->node = nullptr;
            }
        }
    }
    // Unbinding happens before the PDO reference is dropped, so g_nodeByPdo never holds a PDO this
    // node no longer references.
    bindNode(node->pdo, nullptr);
    std::vector<DeviceNode*>& siblings = node->parent != nullptr ? node->parent->children : g_roots;
    siblings.erase(std::find(siblings.begin(), siblings.end(), node));
    ObfDereferenceObject(node->pdo);
    // The image is read before the node is deleted, and it is unloaded only after the node is
    // gone.
    DriverImage* image = node->driver;
    delete node;
    unloadIfUnused(image);
}

bool hasOpenFiles(const DeviceNode* node)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    return node->openFiles != 0;
}

// Removes what of the pending subtree has no open handle left, children first.
void completePendingRemovals(DeviceNode* node)
{
    // Iterates over a copy, because removeNode erases from node->children.
    std::vector<DeviceNode*> children = node->children;
    for (DeviceNode* child : children) {
        completePendingRemovals(child);
    }
    // A parent goes only after its last child has gone, so the tree is dismantled children first.
    if (node->removalPending && node->children.empty() && !hasOpenFiles(node)) {
        removeNode(node);
    }
}

void collectPostOrder(DeviceNode* node, std::vector<DeviceNode*>* out)
{
    for (DeviceNode* child : node->children) {
        collectPostOrder(child, out);
    }
    out->push_back(node);
}

void collectPreOrder(DeviceNode* node, std::vector<DeviceNode*>* out)
{
    out->push_back(node);
    for (DeviceNode* child : node->children) {
        collectPreOrder(child, out);
    }
}

// Looks the PDO up by address alone, without reading it, so a deleted PDO just yields null.
DeviceNode* nodeOf(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    auto it = g_nodeByPdo.find(pdo);
    return it != g_nodeByPdo.end() ? it->second : nullptr;
}

// ---------------------------------------------------------------------------
// The machine's root bus: PDOs for root-enumerated devices.
// ---------------------------------------------------------------------------
pnp::PdoIdentity* rootIdentity(PDEVICE_OBJECT pdo) { return *static_cast<pnp::PdoIdentity**>(pdo->DeviceExtension); }

NTSTATUS rootPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    // Read before completion, because the request must not be touched after IofCompleteRequest.
    UCHAR minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
    pnp::PdoIdentity* identity = rootIdentity(DeviceObject);
    NTSTATUS status = pnp::completePdoPnp(DeviceObject, Irp, *identity);
    // REMOVE is the last request the root PDO receives: its identity and device object go after
    // completion.
    if (minor == IRP_MN_REMOVE_DEVICE) {
        delete identity;
        IoDeleteDevice(DeviceObject);
    }
    return status;
}

NTSTATUS rootPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return pnp::completePdoPower(DeviceObject, Irp); }

// Create, cleanup and close on a root PDO succeed with no work.
NTSTATUS rootSucceed(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    (void)DeviceObject;
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Completes the request with the status it came with.
NTSTATUS rootPassStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    (void)DeviceObject;
    NTSTATUS status = Irp->IoStatus.Status;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS rootEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    (void)RegistryPath;
    DriverObject->MajorFunction[IRP_MJ_PNP] = &rootPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = &rootPower;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = &rootSucceed;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = &rootSucceed;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = &rootSucceed;
    DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = &rootPassStatus;
    return STATUS_SUCCESS;
}

}  // namespace

// Pre-order, so parents come before children. Each returned PDO carries a reference that the
// caller must drop.
std::vector<PDEVICE_OBJECT> startedDevicesTopDown()
{
    std::vector<DeviceNode*> nodes;
    for (DeviceNode* root : g_roots) {
        collectPreOrder(root, &nodes);
    }
    std::vector<PDEVICE_OBJECT> out;
    for (DeviceNode* node : nodes) {
        if (node->state == pnp::DeviceState::Started) {
            ObfReferenceObject(node->pdo);
            out.push_back(node->pdo);
        }
    }
    return out;
}

void fileOpened(DeviceNode* node)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    node->openFiles++;
}

// Only the last close of a node pending removal does more than count down. The removal then runs
// as PnP-locked work through runPassive.
void fileClosed(DeviceNode* node)
{
    PDEVICE_OBJECT pdo;
    uint64_t serial;
    {
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        node->openFiles--;
        if (!node->removalPending || node->openFiles != 0) {
            return;
        }
        // Whoever holds the PnP lock (the removal that made the node
        // pending) may remove it before the lock is ours: the node is
        // looked for again by its PDO's address and its serial. No reference
        // keeps the PDO here: that removal may go on to unload the driver
        // that made the PDO, which must find the PDO's memory freed.
        pdo = node->pdo;
        serial = node->serial;
    }
    runPassive(
        [pdo, serial] {
            // The node is looked up again under the PnP lock. A missing node, or a different
            // serial, means the removal has already happened.
            PnpLock lock;
            DeviceNode* node = nodeOf(pdo);
            if (node == nullptr || node->serial != serial) {
                return;
            }
            DeviceNode* top = node;
            // Climbs to the highest pending ancestor, so ancestors left empty by this removal also
            // go.
            while (top->parent != nullptr && top->parent->removalPending) {
                top = top->parent;
            }
            completePendingRemovals(top);
        },
        t_closingHandle);
}

// Only a Started node accepts opens. Stopped, failed or removed devices refuse new handles.
bool nodeAcceptsOpen(DeviceNode* node) { return node != nullptr && node->state == pnp::DeviceState::Started; }

PDEVICE_OBJECT openInterfacePath(const std::string& path, std::u16string* referenceString, DeviceNode** node)
{
    // Accepts "\\?\" or "\\.\" before the link body, and compares the body without regard to case.
    if (path.size() < 4 || (path.compare(0, 4, "\\\\?\\") != 0 && path.compare(0, 4, "\\\\.\\") != 0)) {
        return nullptr;
    }
    std::string body = path.substr(4);
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    for (auto& instance : g_interfaces) {
        if (instance->enabled && instance->node != nullptr && equalNoCase(instance->linkBody, body) &&
            nodeAcceptsOpen(instance->node)) {
            *referenceString = instance->reference;
            *node = instance->node;
            // The returned PDO is referenced for the caller.
            ObfReferenceObject(instance->node->pdo);
            return instance->node->pdo;
        }
    }
    return nullptr;
}

}  // namespace io

// ---------------------------------------------------------------------------
// The control API.
// ---------------------------------------------------------------------------
namespace pnp {

using namespace io;

void installDriver(const std::string& hardwareId, const std::string& imagePath)
{
    PnpLock lock;
    // Stored upper case so findDriver can match without regard to case. This applies to devices
    // enumerated afterwards.
    g_installed.emplace_back(upper(hardwareId), imagePath);
}

void uninstallAllDrivers()
{
    PnpLock lock;
    // Images already loaded stay loaded, and nodes keep their drivers.
    g_installed.clear();
}

// Creates a driver object that has no image. Its DriverUnload is never called here, and the object
// is freed if DriverEntry fails.
PDRIVER_OBJECT createDriverObject(const std::string& name, PDRIVER_INITIALIZE entry)
{
    PDRIVER_OBJECT driver = newDriverObject(name);
    if (!NT_SUCCESS(callDriverEntry(driver, entry, name))) {
        freeDriverObject(driver);
        return nullptr;
    }
    return driver;
}

// Refuses to free a driver that still owns device objects.
void deleteDriverObject(PDRIVER_OBJECT driver)
{
    if (driver->DeviceObject != nullptr) {
        bugCheck("deleteDriverObject: the driver still has devices");
        return;
    }
    freeDriverObject(driver);
}

// Reporting a known PDO again does nothing. The node takes its own reference on the PDO.
void reportDevicePresent(PDEVICE_OBJECT pdo)
{
    PnpLock lock;
    if (nodeOf(pdo) != nullptr) {
        return;
    }
    auto* node = new DeviceNode();
    ObfReferenceObject(pdo);
    node->pdo = pdo;
    bindNode(pdo, node);
    g_roots.push_back(node);
    enumerate(node);
}

// Surprise-removes the subtree, then removes whatever has no open handle left. Nodes with handles
// wait for their last close.
void reportDeviceMissing(PDEVICE_OBJECT pdo)
{
    PnpLock lock;
    DeviceNode* node = nodeOf(pdo);
    if (node == nullptr || node->removalPending) {
        return;
    }
    surpriseSubtree(node);
    completePendingRemovals(node);
}

// Makes a root-bus PDO holding a copy of the identity. The PnP lock is released before
// reportDevicePresent, which takes it again itself.
PDEVICE_OBJECT createRootDevice(const PdoIdentity& identity)
{
    PDEVICE_OBJECT pdo = nullptr;
    {
        PnpLock lock;
        if (g_rootDriver == nullptr) {
            g_rootDriver = createDriverObject("SimRoot", &rootEntry);
        }
        if (!NT_SUCCESS(IoCreateDevice(g_rootDriver, sizeof(PdoIdentity*), nullptr, FILE_DEVICE_UNKNOWN,
                                       FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo))) {
            return nullptr;
        }
        *static_cast<PdoIdentity**>(pdo->DeviceExtension) = new PdoIdentity(identity);
        // The PDO is marked ready before the PnP manager sees it.
        pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    reportDevicePresent(pdo);
    return pdo;
}

NTSTATUS completePdoPnp(PDEVICE_OBJECT pdo, PIRP irp, const PdoIdentity& identity)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Minor codes not handled here complete with the status the request came with.
    NTSTATUS status = irp->IoStatus.Status;
    auto allocText = [&](const std::vector<std::string>& parts) -> WCHAR* {
        // One WCHAR for the final NUL, and one per part for its own NUL. {"A", "BC"} needs 1 + 2 +
        // 3 = 6.
        size_t chars = 1;
        for (const auto& part : parts) {
            chars += part.size() + 1;
        }
        auto* text = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), kIdTag));
        if (text != nullptr) {
            WCHAR* at = text;
            for (const auto& part : parts) {
                for (char c : part) {
                    *at++ = (WCHAR)(unsigned char)c;
                }
                *at++ = 0;
            }
            *at = 0;
        }
        return text;
    };
    switch (stack->MinorFunction) {
    case IRP_MN_QUERY_ID: {
        std::vector<std::string> parts;
        switch (stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID: parts = {identity.deviceId}; break;
        case BusQueryInstanceID: parts = {identity.instanceId}; break;
        case BusQueryHardwareIDs: parts = identity.hardwareIds; break;
        case BusQueryCompatibleIDs: parts = identity.compatibleIds; break;
        default: break;
        }
        // An unknown ID type, or an empty list, leaves the status as it was.
        if (parts.empty()) {
            break;
        }
        WCHAR* text = allocText(parts);
        status = text != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(text);
        break;
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        // Refuses a capabilities structure older or smaller than this one.
        if (caps->Version < 1 || caps->Size < sizeof(DEVICE_CAPABILITIES)) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        // Every sleeping state maps to D3, and the working state maps to D0.
        for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) {
            caps->DeviceState[s] = PowerDeviceD3;
        }
        caps->SystemWake = PowerSystemUnspecified;
        caps->DeviceWake = PowerDeviceUnspecified;
        caps->SurpriseRemovalOK = identity.surpriseRemovalOk ? 1 : 0;
        caps->Removable = identity.removable ? 1 : 0;
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        // Only TargetDeviceRelation is answered, with the PDO itself, referenced for the caller.
        if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            auto* relations = static_cast<PDEVICE_RELATIONS>(
                ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kRelationsTag));
            if (relations == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            relations->Count = 1;
            relations->Objects[0] = pdo;
            ObfReferenceObject(pdo);
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
            status = STATUS_SUCCESS;
        }
        break;
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    // State changes need no work from a root PDO.
    case IRP_MN_SURPRISE_REMOVAL: status = STATUS_SUCCESS; break;
    default: break;
    }
    irp->IoStatus.Status = status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS completePdoPower(PDEVICE_OBJECT pdo, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    // Lets the next power request for the PDO start, before this one completes.
    PoStartNextPowerIrp(irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER) {
        if (stack->Parameters.Power.Type == DevicePowerState) {
            // A device power change is recorded on the PDO. A system power change just succeeds.
            PoSetPowerState(pdo, DevicePowerState, stack->Parameters.Power.State);
        }
        status = STATUS_SUCCESS;
    } else if (stack->MinorFunction == IRP_MN_QUERY_POWER) {
        status = STATUS_SUCCESS;
    }
    irp->IoStatus.Status = status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

DeviceState deviceState(PDEVICE_OBJECT pdo)
{
    DeviceNode* node = nodeOf(pdo);
    // Unknown for a PDO that no node is bound to.
    return node != nullptr ? node->state.load() : DeviceState::Unknown;
}

std::string deviceInstancePath(PDEVICE_OBJECT pdo)
{
    DeviceNode* node = nodeOf(pdo);
    return node != nullptr ? node->instancePath : std::string();
}

// The returned PDOs carry no references.
std::vector<PDEVICE_OBJECT> childDevices(PDEVICE_OBJECT pdo)
{
    std::vector<PDEVICE_OBJECT> out;
    if (DeviceNode* node = nodeOf(pdo)) {
        for (DeviceNode* child : node->children) {
            out.push_back(child->pdo);
        }
    }
    return out;
}

size_t openHandleCount(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    // g_lock is recursive, so taking it again in nodeOf does not block. Holding it keeps the node
    // alive while openFiles is read.
    DeviceNode* node = nodeOf(pdo);
    return node != nullptr ? node->openFiles : 0;
}

NTSTATUS queryRemoveDevice(PDEVICE_OBJECT pdo)
{
    PnpLock lock;
    DeviceNode* node = nodeOf(pdo);
    if (node == nullptr || node->removalPending) {
        return STATUS_NO_SUCH_DEVICE;
    }
    std::vector<DeviceNode*> order;
    // Post-order: children are queried before parents, and later removed before them.
    collectPostOrder(node, &order);
    // Any open handle anywhere in the subtree refuses the removal, before any driver is asked.
    for (DeviceNode* n : order) {
        if (hasOpenFiles(n)) {
            return STATUS_DEVICE_BUSY;
        }
    }
    std::vector<DeviceNode*> queried;
    for (DeviceNode* n : order) {
        if (n->state != DeviceState::Started && n->state != DeviceState::Stopped) {
            continue;
        }
        // Recorded before the query is sent, so the driver that vetoes also receives CANCEL.
        queried.push_back(n);
        NTSTATUS status = sendPnp(n, IRP_MN_QUERY_REMOVE_DEVICE);
        if (!NT_SUCCESS(status)) {
            for (DeviceNode* q : queried) {
                sendPnp(q, IRP_MN_CANCEL_REMOVE_DEVICE);
            }
            return status;
        }
    }
    // All nodes are removed in post-order, so each node's children have gone before it.
    for (DeviceNode* n : order) {
        removeNode(n);
    }
    return STATUS_SUCCESS;
}

// Stops only this node. On a veto, CANCEL_STOP follows, and the node stays Started.
NTSTATUS queryStopDevice(PDEVICE_OBJECT pdo)
{
    PnpLock lock;
    DeviceNode* node = nodeOf(pdo);
    if (node == nullptr || node->state != DeviceState::Started) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status = sendPnp(node, IRP_MN_QUERY_STOP_DEVICE);
    if (!NT_SUCCESS(status)) {
        sendPnp(node, IRP_MN_CANCEL_STOP_DEVICE);
        return status;
    }
    sendPnp(node, IRP_MN_STOP_DEVICE);
    node->state = DeviceState::Stopped;
    return STATUS_SUCCESS;
}

NTSTATUS startDevice(PDEVICE_OBJECT pdo)
{
    PnpLock lock;
    DeviceNode* node = nodeOf(pdo);
    if (node == nullptr || node->state != DeviceState::Stopped) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // startNode surprise-removes a device that does not start again after a stop.
    return startNode(node);
}

// Sends an arbitrary PnP request to the PDO, copying the minor code, flags and parameters from the
// given stack location.
NTSTATUS sendPnpRequest(PDEVICE_OBJECT pdo, const IO_STACK_LOCATION& request, ULONG_PTR* information)
{
    ScopedProcess system(systemProcess());
    return sendAndWait(
        pdo,
        [&](PIO_STACK_LOCATION stack) {
            stack->MajorFunction = IRP_MJ_PNP;
            stack->MinorFunction = request.MinorFunction;
            stack->Flags = request.Flags;
            stack->Parameters = request.Parameters;
        },
        STATUS_NOT_SUPPORTED, information);
}

std::vector<InterfaceInfo> deviceInterfaces(const GUID* interfaceClass, bool enabledOnly)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    std::vector<InterfaceInfo> out;
    for (auto& instance : g_interfaces) {
        // A null class lists every interface.
        if ((interfaceClass == nullptr || instance->guid == *interfaceClass) && (!enabledOnly || instance->enabled)) {
            out.push_back(InterfaceInfo{instance->guid, "\\\\?\\" + instance->linkBody, instance->enabled});
        }
    }
    return out;
}

InterfaceListener::InterfaceListener(const GUID* interfaceClass, std::function<void()> notify)
    : m_all(interfaceClass == nullptr), m_class(interfaceClass ? *interfaceClass : GUID{}), m_notify(std::move(notify))
{
    // Counts queued events: each delivery releases the semaphore once, and each wait takes one.
    KeInitializeSemaphore(&m_ready, 0, 0x7FFFFFFF);
    std::lock_guard<std::mutex> guard(g_listenerLock);
    g_listeners.push_back(this);
}

InterfaceListener::~InterfaceListener()
{
    std::lock_guard<std::mutex> guard(g_listenerLock);
    // Takes g_listenerLock, so destruction waits for a delivery that is running.
    g_listeners.erase(std::find(g_listeners.begin(), g_listeners.end(), this));
}

bool InterfaceListener::wants(const GUID& interfaceClass) const { return m_all || m_class == interfaceClass; }

void InterfaceListener::deliver(const InterfaceEvent& event)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The event is queued before the semaphore is released, so a woken waiter finds it.
        m_events.push_back(event);
    }
    KeReleaseSemaphore(&m_ready, IO_NO_INCREMENT, 1, FALSE);
    if (m_notify) {
        // Runs while notifyListeners holds g_listenerLock.
        m_notify();
    }
}

std::optional<InterfaceEvent> InterfaceListener::poll() { return wait(0); }

std::optional<InterfaceEvent> InterfaceListener::wait(uint32_t timeoutMs)
{
    LARGE_INTEGER timeout;
    // A relative timeout in 100-ns units. 5 ms gives -50000, and 0 gives a check without waiting.
    timeout.QuadPart = -int64_t(timeoutMs) * 10000;
    // UINT32_MAX waits without limit. A timeout, or any status other than success, gives no event.
    if (KeWaitForSingleObject(&m_ready, UserRequest, UserMode, FALSE, timeoutMs == UINT32_MAX ? nullptr : &timeout) !=
        STATUS_SUCCESS) {
        return std::nullopt;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    InterfaceEvent event = m_events.front();
    m_events.pop_front();
    return event;
}

}  // namespace pnp
}  // namespace sim

using namespace sim;
using namespace sim::io;

extern "C" {

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName)
{
    std::optional<ScopedCurrentImage> charge;
    if (const void* image = callerImage(__builtin_return_address(0))) {
        charge.emplace(image);
    }
    // Cleared first, so every failure returns an empty link.
    SymbolicLinkName->Buffer = nullptr;
    SymbolicLinkName->Length = SymbolicLinkName->MaximumLength = 0;
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    DeviceNode* node = deviceRecord(PhysicalDeviceObject)->node;
    // Only the PDO itself, an object attached to nothing, has interfaces.
    if (node == nullptr || deviceRecord(PhysicalDeviceObject)->attachedTo != nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;  // only a PDO the machine enumerated has interfaces
    }
    std::u16string reference;
    if (ReferenceString != nullptr && ReferenceString->Buffer != nullptr) {
        reference.assign(ReferenceString->Buffer, ReferenceString->Length / sizeof(WCHAR));
    }
    InterfaceInstance* found = nullptr;
    for (auto& instance : g_interfaces) {
        // The reference is compared without regard to case. A matching registration reuses its
        // instance and link.
        if (instance->instancePath == node->instancePath && instance->guid == *InterfaceClassGuid &&
            equalNoCase(registry::toUtf8(instance->reference), registry::toUtf8(reference))) {
            found = instance.get();
        }
    }
    if (found == nullptr) {
        auto fresh = std::make_unique<InterfaceInstance>();
        fresh->guid = *InterfaceClassGuid;
        fresh->reference = reference;
        fresh->instancePath = node->instancePath;
        // "ROOT\SIMTEST\0000" with reference "ref" gives "ROOT#SIMTEST#0000#{guid}\ref".
        std::string body = node->instancePath;
        std::replace(body.begin(), body.end(), '\\', '#');
        body += "#" + guidText(*InterfaceClassGuid);
        if (!reference.empty()) {
            body += "\\" + registry::toUtf8(reference);
        }
        fresh->linkBody = body;
        found = fresh.get();
        g_interfaces.push_back(std::move(fresh));
    }
    // Re-registration rebinds the instance to the current node and leaves its enabled state as it
    // was.
    found->node = node;
    std::u16string link = u"\\??\\" + registry::toU16(found->linkBody);
    size_t bytes = (link.size() + 1) * sizeof(WCHAR);
    // The caller owns the returned link buffer.
    auto* buffer = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, bytes, kLinkTag));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(buffer, link.c_str(), bytes);
    SymbolicLinkName->Buffer = buffer;
    SymbolicLinkName->Length = (USHORT)(link.size() * sizeof(WCHAR));
    SymbolicLinkName->MaximumLength = (USHORT)bytes;
    return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable)
{
    if (SymbolicLinkName == nullptr || SymbolicLinkName->Buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::string link =
        registry::toUtf8(std::u16string_view(SymbolicLinkName->Buffer, SymbolicLinkName->Length / sizeof(WCHAR)));
    if (link.compare(0, 4, "\\??\\") != 0) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    std::vector<pnp::InterfaceEvent> events;
    NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
    {
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        for (auto& instance : g_interfaces) {
            if (!equalNoCase(instance->linkBody, link.substr(4))) {
                continue;
            }
            // Enabling twice gives STATUS_OBJECT_NAME_EXISTS and no event. Disabling a known link
            // always succeeds, and emits Removal only if the interface was enabled.
            if (Enable) {
                if (instance->node == nullptr) {
                    status = STATUS_NO_SUCH_DEVICE;
                } else if (instance->enabled) {
                    status = STATUS_OBJECT_NAME_EXISTS;
                } else {
                    instance->enabled = true;
                    events.push_back(eventFor(*instance, pnp::InterfaceEvent::Arrival));
                    status = STATUS_SUCCESS;
                }
            } else {
                if (instance->enabled) {
                    instance->enabled = false;
                    events.push_back(eventFor(*instance, pnp::InterfaceEvent::Removal));
                }
                status = STATUS_SUCCESS;
            }
            break;
        }
    }
    // Listeners are notified after g_lock is released.
    notifyListeners(events);
    return status;
}

// Opens a device's registry key by its instance path. PLUGPLAY_REGKEY_DRIVER opens the driver key.
// PLUGPLAY_REGKEY_DEVICE opens the key "Device Parameters" under Enum\<instance path> on the
// machine root. Any other type fails, and *DevInstRegKey stays null on every failure.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DevInstRegKey)
{
    (void)DesiredAccess;
    *DevInstRegKey = nullptr;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        bugCheck("IoOpenDeviceRegistryKey above PASSIVE_LEVEL");
        return STATUS_INVALID_DEVICE_STATE;
    }
    std::string instancePath;
    {
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        DeviceNode* node = deviceRecord(DeviceObject)->node;
        if (node == nullptr || deviceRecord(DeviceObject)->attachedTo != nullptr) {
            // A filter or function device object is refused.
            return STATUS_INVALID_DEVICE_REQUEST;  // the platform wants the PDO
        }
        instancePath = node->instancePath;
    }
    registry::Key* key = nullptr;
    if (DevInstKeyType == PLUGPLAY_REGKEY_DRIVER) {
        key = registry::deviceDriverKey(registry::toU16(instancePath));
    } else if (DevInstKeyType == PLUGPLAY_REGKEY_DEVICE) {
        key = registry::openKey(registry::machineRoot(),
                                "System\\CurrentControlSet\\Enum\\" + instancePath + "\\Device Parameters", true);
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    if (key == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *DevInstRegKey = registry::openKeyHandle(key);
    // A key that opens but cannot be given a handle reports STATUS_INSUFFICIENT_RESOURCES.
    return *DevInstRegKey != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

}  // extern "C"
