/*++
Module: registry.cpp (simulated platform, kernel)
    The registry tree, its kernel handles and Zw* routines, and the optional
    backing file that keeps the tree between runs of the tools.
--*/
#include "internal.h"

#include <sim/registry.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_map>

struct sim::registry::Key {
    std::u16string name;
    Key* parent = nullptr;
    std::map<std::u16string, std::unique_ptr<Key>> subkeys;             // by folded name
    std::map<std::u16string, std::pair<std::u16string, Value>> values;  // folded -> (name, value)
};

namespace sim::registry {

namespace {

// Registry handles live in a range of their own so ZwClose can tell them
// from the I/O manager's kernel handles.
constexpr uintptr_t kHandleBase = 0xFFFFFFFFA0000000ull;

struct Registry {
    std::recursive_mutex lock;
    std::unique_ptr<Key> root;  // \Registry
    std::unordered_map<uintptr_t, Key*> handles;
    uintptr_t nextHandle = kHandleBase + 4;
    std::string backingFile;
};

NTSTATUS (*g_zwCloseHandler)(HANDLE) = nullptr;

std::u16string fold(std::u16string_view s)
{
    std::u16string out(s);
    for (auto& c : out) {
        if (c >= u'a' && c <= u'z') {
            c = (char16_t)(c - u'a' + u'A');
        }
    }
    return out;
}

Key* childLocked(Key* parent, std::u16string_view name, bool create, bool* created)
{
    std::u16string key = fold(name);
    auto it = parent->subkeys.find(key);
    if (it != parent->subkeys.end()) {
        return it->second.get();
    }
    if (!create) {
        return nullptr;
    }
    auto child = std::make_unique<Key>();
    child->name = std::u16string(name);
    child->parent = parent;
    Key* raw = child.get();
    parent->subkeys[key] = std::move(child);
    if (created != nullptr) {
        *created = true;
    }
    return raw;
}

void buildRootLocked(Registry& r)
{
    r.root = std::make_unique<Key>();
    r.root->name = u"Registry";
    childLocked(r.root.get(), u"Machine", true, nullptr);
    Key* user = childLocked(r.root.get(), u"User", true, nullptr);
    childLocked(user, u"CurrentUser", true, nullptr);
}

Registry& reg()
{
    static Registry* r = [] {
        auto* created = new Registry;
        buildRootLocked(*created);
        return created;
    }();
    return *r;
}

std::vector<std::u16string_view> splitPath(std::u16string_view path)
{
    std::vector<std::u16string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find(u'\\', i);
        if (j == std::u16string_view::npos) {
            j = path.size();
        }
        if (j > i) {
            parts.push_back(path.substr(i, j - i));
        }
        i = j + 1;
    }
    return parts;
}

// Walks parts below parent; with create, makes the missing keys. With
// createLastOnly, only the final part may be created (the Zw rule).
Key* walkLocked(Key* parent, std::u16string_view path, bool create, bool createLastOnly, bool* created)
{
    auto parts = splitPath(path);
    Key* k = parent;
    for (size_t i = 0; i < parts.size() && k != nullptr; ++i) {
        bool mayCreate = create && (!createLastOnly || i + 1 == parts.size());
        k = childLocked(k, parts[i], mayCreate, created);
    }
    return k;
}

std::string escape(const std::string& s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c <= 0x20 || c >= 0x7F || c == '%') {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += (char)c;
        }
    }
    return out;
}

std::string unescape(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += (char)std::stoi(s.substr(i + 1, 2), nullptr, 16);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

void writeKeyLocked(std::ostream& os, const Key* k, const std::u16string& path)
{
    os << "K =" << escape(toUtf8(path)) << "\n";
    for (auto& [folded, entry] : k->values) {
        os << "V =" << escape(toUtf8(entry.first)) << " " << entry.second.type << " ";
        static const char* hex = "0123456789abcdef";
        for (uint8_t b : entry.second.data) {
            os << hex[b >> 4] << hex[b & 15];
        }
        os << " .\n";
    }
    for (auto& [folded, child] : k->subkeys) {
        writeKeyLocked(os, child.get(), path + u"\\" + child->name);
    }
}

bool saveLocked(Registry& r, const std::string& path)
{
    std::string tmp = path + ".tmp";
    {
        std::ofstream os(tmp, std::ios::trunc);
        if (!os) {
            return false;
        }
        os << "KOLVIVU-REGISTRY 1\n";
        for (auto& [folded, child] : r.root->subkeys) {
            writeKeyLocked(os, child.get(), child->name);
        }
        if (!os.flush()) {
            return false;
        }
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

void changedLocked(Registry& r)
{
    if (!r.backingFile.empty() && !saveLocked(r, r.backingFile)) {
        std::fprintf(stderr, "registry: cannot save %s\n", r.backingFile.c_str());
    }
}

bool checkPassive(const char* routine)
{
    KIRQL irql = detail::self().irql;
    if (irql != PASSIVE_LEVEL) {
        bugCheck(std::string(routine) + " at IRQL " + std::to_string(irql) +
                 " (the registry is pageable: PASSIVE_LEVEL only)");
        return false;
    }
    return true;
}

std::u16string_view viewOf(PCUNICODE_STRING s)
{
    if (s == nullptr || s->Buffer == nullptr) {
        return {};
    }
    return std::u16string_view(s->Buffer, s->Length / sizeof(WCHAR));
}

// Resolves ObjectAttributes to (parent key, remaining path) with the lock held.
NTSTATUS resolveLocked(Registry& r, POBJECT_ATTRIBUTES oa, Key** parent, std::u16string_view* rest)
{
    if (oa == nullptr || oa->ObjectName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string_view path = viewOf(oa->ObjectName);
    if (oa->RootDirectory != nullptr) {
        auto it = r.handles.find(reinterpret_cast<uintptr_t>(oa->RootDirectory));
        if (it == r.handles.end()) {
            return STATUS_INVALID_HANDLE;
        }
        if (!path.empty() && path[0] == u'\\') {
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
        *parent = it->second;
        *rest = path;
        return STATUS_SUCCESS;
    }
    constexpr std::u16string_view prefix = u"\\Registry";
    if (path.size() < prefix.size() || fold(path.substr(0, prefix.size())) != fold(prefix) ||
        (path.size() > prefix.size() && path[prefix.size()] != u'\\')) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    *parent = r.root.get();
    *rest = path.substr(prefix.size());
    return STATUS_SUCCESS;
}

HANDLE newHandleLocked(Registry& r, Key* k)
{
    uintptr_t h = r.nextHandle;
    r.nextHandle += 4;
    r.handles[h] = k;
    return reinterpret_cast<HANDLE>(h);
}

} // namespace

Key* machineRoot()
{
    Registry& r = reg();
    std::lock_guard<std::recursive_mutex> lock(r.lock);
    return childLocked(r.root.get(), u"Machine", true, nullptr);
}

Key* currentUser()
{
    Registry& r = reg();
    std::lock_guard<std::recursive_mutex> lock(r.lock);
    return walkLocked(r.root.get(), u"User\\CurrentUser", true, false, nullptr);
}

Key* openKey(Key* parent, std::u16string_view path, bool create, bool* created)
{
    Registry& r = reg();
    std::lock_guard<std::recursive_mutex> lock(r.lock);
    if (created != nullptr) {
        *created = false;
    }
    bool made = false;
    Key* k = walkLocked(parent != nullptr ? parent : r.root.get(), path, create, false, &made);
    if (made) {
        changedLocked(r);
    }
    if (created != nullptr) {
        *created = made;
    }
    return k;
}

Key* openKey(Key* parent, std::string_view path, bool create, bool* created)
{
    return openKey(parent, std::u16string_view(toU16(path)), create, created);
}

std::u16string keyPath(const Key* key)
{
    std::u16string path;
    for (const Key* k = key; k != nullptr; k = k->parent) {
        path = u"\\" + k->name + path;
    }
    return path;
}

Key* deviceDriverKey(std::u16string_view deviceInstanceId)
{
    // One key per device instance under the class branch; the instance ID's
    // separators are flattened so the key sits at one fixed depth.
    std::u16string leaf(deviceInstanceId);
    for (auto& c : leaf) {
        if (c == u'\\') {
            c = u'#';
        }
    }
    return openKey(machineRoot(), u"System\\CurrentControlSet\\Control\\Class\\" + leaf, true);
}

bool queryValue(const Key* key, std::u16string_view name, Value* value)
{
    Registry& r = reg();
    std::lock_guard<std::recursive_mutex> lock(r.lock);
    auto it = key->values.find(fold(name));
    if (it == key->values.end()) {
        return false;
    }
    if (value != nullptr) {
        *value = it->second.second;
    }
    return true;
}

void setValue(Key* key, std::u16string_view name, ULONG type, const void* data, size_t size)
{
    Registry& r = reg();
    std::lock_guard<std::recursive_mutex> lock(r.lock);
    Value v;
    v.type = type;
    auto bytes = static_cast<const uint8_t*>(data);
    v.data.assign(bytes, bytes + size);
    key->values[fold(name)] = {std::u16string(name), std::move(v)};
    changedLocked(r);
}

bool deleteValue(Key* key, std::u16string_view name)
{
    Registry& r = reg();
    std::lock_guard<std::recursive_mutex> lock(r.lock);
    bool erased = key->values.erase(fold(name)) != 0;
    if (erased) {
        changedLocked(r);
    }
    return erased;
}

std::vector<std::u16string> valueNames(const Key* key)
{
    Registry& r = reg();
    std::lock_guard<std::recursive_mutex> lock(r.lock);
    std::vector<std::u16string> names;
    for (auto& [folded, entry] : key->values) {
        names.push_back(entry.first);
    }
    return names;
}

std::vector<std::u16string> subkeyNames(const Key* key)
{
    Registry& r = reg();
    std::lock_guard<std::recursive_mutex> lock(r.lock);
    std::vector<std::u16string> names;
    for (auto& [folded, child] : key->subkeys) {
        names.push_back(child->name);
    }
    return names;
}

HANDLE openKeyHandle(Key* key)
{
    Registry& r = reg();
    std::lock_guard<std::recursive_mutex> lock(r.lock);
    return newHandleLocked(r, key);
}

Key* keyFromHandle(HANDLE handle)
{
    Registry& r = reg();
    std::lock_guard<std::recursive_mutex> lock(r.lock);
    auto it = r.handles.find(reinterpret_cast<uintptr_t>(handle));
    return it == r.handles.end() ? nullptr : it->second;
}

size_t openHandleCount()
{
    Registry& r = reg();
    std::lock_guard<std::recursive_mutex> lock(r.lock);
    return r.handles.size();
}

bool saveToFile(const std::string& path)
{
    Registry& r = reg();
    std::lock_guard<std::recursive_mutex> lock(r.lock);
    return saveLocked(r, path);
}

bool loadFromFile(const std::string& path)
{
    std::ifstream is(path);
    if (!is) {
        return false;
    }
    std::string line;
    if (!std::getline(is, line) || line != "KOLVIVU-REGISTRY 1") {
        return false;
    }
    // Parse everything first so a damaged file changes nothing.
    struct Entry {
        std::u16string keyPath;
        bool isValue;
        std::u16string name;
        ULONG type;
        std::vector<uint8_t> data;
    };
    std::vector<Entry> entries;
    std::u16string current;
    bool haveKey = false;
    while (std::getline(is, line)) {
        std::istringstream ls(line);
        std::string kind, a;
        ls >> kind >> a;
        // Names are written after '=' so that an empty name survives.
        if ((kind == "K" || kind == "V") && (a.empty() || a[0] != '=')) {
            return false;
        }
        if (!a.empty()) {
            a.erase(0, 1);
        }
        if (kind == "K") {
            current = toU16(unescape(a));
            haveKey = true;
            entries.push_back({current, false, {}, 0, {}});
        } else if (kind == "V" && haveKey) {
            ULONG type = 0;
            std::string hex, end;
            ls >> type >> hex;
            if (hex == ".") {
                end = hex;
                hex.clear();
            } else {
                ls >> end;
            }
            if (!ls && end.empty()) {
                return false;
            }
            if (end != "." || hex.size() % 2 != 0) {
                return false;
            }
            std::vector<uint8_t> data;
            for (size_t i = 0; i < hex.size(); i += 2) {
                data.push_back((uint8_t)std::stoi(hex.substr(i, 2), nullptr, 16));
            }
            entries.push_back({current, true, toU16(unescape(a)), type, std::move(data)});
        } else if (!line.empty()) {
            return false;
        }
    }
    Registry& r = reg();
    std::lock_guard<std::recursive_mutex> lock(r.lock);
    for (auto& e : entries) {
        Key* k = walkLocked(r.root.get(), e.keyPath, true, false, nullptr);
        if (e.isValue) {
            Value v;
            v.type = e.type;
            v.data = std::move(e.data);
            k->values[fold(e.name)] = {e.name, std::move(v)};
        }
    }
    return true;
}

bool setBackingFile(const std::string& path)
{
    Registry& r = reg();
    std::lock_guard<std::recursive_mutex> lock(r.lock);
    r.backingFile.clear();
    if (path.empty()) {
        return true;
    }
    std::ifstream probe(path);
    bool ok = true;
    if (probe) {
        probe.close();
        ok = loadFromFile(path);
    }
    if (ok) {
        r.backingFile = path;
        changedLocked(r);
    }
    return ok;
}

void reset()
{
    Registry& r = reg();
    std::lock_guard<std::recursive_mutex> lock(r.lock);
    r.handles.clear();
    r.backingFile.clear();
    buildRootLocked(r);
}

std::u16string toU16(std::string_view text)
{
    // UTF-8 to UTF-16 for the basic plane, which is all names here use.
    std::u16string out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = (unsigned char)text[i];
        if (c < 0x80) {
            out += (char16_t)c;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
            out += (char16_t)(((c & 0x1F) << 6) | (text[i + 1] & 0x3F));
            i += 1;
        } else if ((c & 0xF0) == 0xE0 && i + 2 < text.size()) {
            out += (char16_t)(((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F));
            i += 2;
        } else {
            out += u'?';
        }
    }
    return out;
}

std::string toUtf8(std::u16string_view text)
{
    std::string out;
    for (char16_t c : text) {
        if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)(0xE0 | (c >> 12));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

} // namespace sim::registry

namespace sim {
void setZwCloseHandler(NTSTATUS (*handler)(HANDLE handle)) { registry::g_zwCloseHandler = handler; }
} // namespace sim

using namespace sim;
using namespace sim::registry;

extern "C" {

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes)
{
    (void)DesiredAccess;
    if (!checkPassive("ZwOpenKey")) {
        return STATUS_UNSUCCESSFUL;
    }
    if (KeyHandle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    Registry& r = reg();
    std::lock_guard<std::recursive_mutex> lock(r.lock);
    Key* parent = nullptr;
    std::u16string_view rest;
    NTSTATUS status = resolveLocked(r, ObjectAttributes, &parent, &rest);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Key* k = walkLocked(parent, rest, false, false, nullptr);
    if (k == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *KeyHandle = newHandleLocked(r, k);
    return STATUS_SUCCESS;
}

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition)
{
    (void)DesiredAccess;
    (void)TitleIndex;
    (void)Class;
    (void)CreateOptions;
    if (!checkPassive("ZwCreateKey")) {
        return STATUS_UNSUCCESSFUL;
    }
    if (KeyHandle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    Registry& r = reg();
    std::lock_guard<std::recursive_mutex> lock(r.lock);
    Key* parent = nullptr;
    std::u16string_view rest;
    NTSTATUS status = resolveLocked(r, ObjectAttributes, &parent, &rest);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    bool created = false;
    // Only the last path element is created: a missing parent is an error.
    Key* k = walkLocked(parent, rest, true, true, &created);
    if (k == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (created) {
        changedLocked(r);
    }
    if (Disposition != nullptr) {
        *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    *KeyHandle = newHandleLocked(r, k);
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength)
{
    if (!checkPassive("ZwQueryValueKey")) {
        return STATUS_UNSUCCESSFUL;
    }
    if (ResultLength == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    Registry& r = reg();
    std::lock_guard<std::recursive_mutex> lock(r.lock);
    auto h = r.handles.find(reinterpret_cast<uintptr_t>(KeyHandle));
    if (h == r.handles.end()) {
        return STATUS_INVALID_HANDLE;
    }
    std::u16string_view name = viewOf(ValueName);
    auto it = h->second->values.find(fold(name));
    if (it == h->second->values.end()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    const std::u16string& storedName = it->second.first;
    const Value& v = it->second.second;
    const auto dataLength = (ULONG)v.data.size();
    const auto nameBytes = (ULONG)(storedName.size() * sizeof(WCHAR));
    auto* out = static_cast<unsigned char*>(KeyValueInformation);

    ULONG fixed = 0;
    ULONG needed = 0;
    switch (KeyValueInformationClass) {
    case KeyValueBasicInformation:
        fixed = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);
        needed = fixed + nameBytes;
        break;
    case KeyValueFullInformation:
        fixed = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
        needed = ((fixed + nameBytes + 7) & ~7u) + dataLength;
        break;
    case KeyValuePartialInformation:
        fixed = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
        needed = fixed + dataLength;
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    *ResultLength = needed;
    if (Length < fixed) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (out == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const bool all = Length >= needed;
    // The fixed part is written even when the rest does not fit, so a caller
    // can learn the type and data length from a short query.
    switch (KeyValueInformationClass) {
    case KeyValueBasicInformation: {
        KEY_VALUE_BASIC_INFORMATION info{};
        info.TitleIndex = 0;
        info.Type = v.type;
        info.NameLength = nameBytes;
        std::memcpy(out, &info, fixed);
        if (all) {
            std::memcpy(out + fixed, storedName.data(), nameBytes);
        }
        break;
    }
    case KeyValueFullInformation: {
        KEY_VALUE_FULL_INFORMATION info{};
        info.TitleIndex = 0;
        info.Type = v.type;
        info.DataOffset = (fixed + nameBytes + 7) & ~7u;
        info.DataLength = dataLength;
        info.NameLength = nameBytes;
        std::memcpy(out, &info, fixed);
        if (all) {
            std::memcpy(out + fixed, storedName.data(), nameBytes);
            if (dataLength != 0) {
                std::memcpy(out + info.DataOffset, v.data.data(), dataLength);
            }
        }
        break;
    }
    default: {
        KEY_VALUE_PARTIAL_INFORMATION info{};
        info.TitleIndex = 0;
        info.Type = v.type;
        info.DataLength = dataLength;
        std::memcpy(out, &info, fixed);
        if (all && dataLength != 0) {
            std::memcpy(out + fixed, v.data.data(), dataLength);
        }
        break;
    }
    }
    return all ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize)
{
    (void)TitleIndex;
    if (!checkPassive("ZwSetValueKey")) {
        return STATUS_UNSUCCESSFUL;
    }
    if (Data == nullptr && DataSize != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    Key* k = keyFromHandle(KeyHandle);
    if (k == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    setValue(k, viewOf(ValueName), Type, Data, DataSize);
    return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName)
{
    if (!checkPassive("ZwDeleteValueKey")) {
        return STATUS_UNSUCCESSFUL;
    }
    Key* k = keyFromHandle(KeyHandle);
    if (k == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    return deleteValue(k, viewOf(ValueName)) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS ZwClose(HANDLE Handle)
{
    if (!checkPassive("ZwClose")) {
        return STATUS_UNSUCCESSFUL;
    }
    {
        Registry& r = reg();
        std::lock_guard<std::recursive_mutex> lock(r.lock);
        if (r.handles.erase(reinterpret_cast<uintptr_t>(Handle)) != 0) {
            return STATUS_SUCCESS;
        }
    }
    if (g_zwCloseHandler != nullptr) {
        return g_zwCloseHandler(Handle);
    }
    return STATUS_INVALID_HANDLE;
}

} // extern "C"
