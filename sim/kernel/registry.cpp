/*++
Module: registry.cpp (simulated platform, kernel)
    The registry tree, its kernel handles and Zw* routines, and the optional
    backing file that keeps the tree between runs of the tools.
--*/
#include "internal.h"

#include <sim/registry.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <system_error>
#include <unordered_map>

// A node of the tree. Subkeys are owned through unique_ptr and found by folded name, and parent is
// a plain back pointer that keyPath follows to the root. Values are keyed by folded name but keep
// the spelling from their last set, so "Start" and "START" are one value.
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
    // A handle maps to a raw pointer into the tree. Several handles may name the same key, and a
    // handle does not keep its key alive.
    std::unordered_map<uintptr_t, Key*> handles;
    // Handles are handed out as base + 4, base + 8, and so on. The counter only grows, so a closed
    // handle's value is not given out again during the run.
    uintptr_t nextHandle = kHandleBase + 4;
    std::string backingFile;
    // Set after the first failed save so that later failures stay quiet. changedLocked clears it
    // on the next successful save, so a failure after a recovery is reported again.
    bool saveFailing = false;  // a failed save was reported; the next failure is not
};

// ZwClose passes on any handle that is not in the registry's table; when this is null such handles
// get STATUS_INVALID_HANDLE.
NTSTATUS (*g_zwCloseHandler)(HANDLE) = nullptr;

// Folds only ASCII a–z to upper case and leaves every other code unit as it is. "Machine" and
// "MACHINE" fold alike, but "é" and "É" stay distinct names.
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

// Finds a child by folded name, or makes one when create is set. A new child keeps the name as
// given. *created is only ever set to true, never cleared, so a caller that passes the same flag
// down a walk learns whether any step made a key.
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
    // The find just failed, so this inserts a new entry and replaces nothing.
    parent->subkeys[key] = std::move(child);
    if (created != nullptr) {
        *created = true;
    }
    return raw;
}

// Assigning root destroys the previous tree and every key in it. The fresh tree holds only Machine
// and User\CurrentUser.
void buildRootLocked(Registry& r)
{
    r.root = std::make_unique<Key>();
    r.root->name = u"Registry";
    childLocked(r.root.get(), u"Machine", true, nullptr);
    Key* user = childLocked(r.root.get(), u"User", true, nullptr);
    childLocked(user, u"CurrentUser", true, nullptr);
}

// Built on first use and never deleted, so no destructor runs at process exit and the tree stays
// reachable for as long as the process lives.
Registry& reg()
{
    static Registry* r = [] {
        auto* created = new Registry;
        buildRootLocked(*created);
        return created;
    }();
    return *r;
}

// Empty parts are skipped: "\A\\B\" gives {A, B} and an empty path gives nothing. The views point
// into path, which must outlive them.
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
    // Stops with nullptr at the first part that is missing and may not be made. An empty path
    // returns parent itself. With createLastOnly and "A\B" where A is missing, step 0 may not
    // create, so the walk ends with nullptr.
    for (size_t i = 0; i < parts.size() && k != nullptr; ++i) {
        bool mayCreate = create && (!createLastOnly || i + 1 == parts.size());
        k = childLocked(k, parts[i], mayCreate, created);
    }
    return k;
}

// Encodes spaces, control bytes, high bytes and '%' as %XX in upper-case hex, so a name never
// holds the space that separates fields. For example, "My Key" becomes "My%20Key". The 4-byte
// buffer fits "%XX" plus its terminator.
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

// Accepts both cases: escape writes upper-case digits and the value data is written in lower case.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The inverse of escape(); false for anything escape() never writes (a raw
// space, control or high byte, a '%' without two hex digits).
bool unescape(std::string_view s, std::string* out)
{
    out->clear();
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = (unsigned char)s[i];
        if (c <= 0x20 || c >= 0x7F) {
            return false;
        }
        if (c != '%') {
            *out += (char)c;
            continue;
        }
        // Fewer than two characters follow the '%'. For "%2" with size 2, i + 2 = 2 ≥ 2, so it is
        // refused; "%20" passes.
        if (i + 2 >= s.size()) {
            return false;
        }
        int high = hexDigit(s[i + 1]);
        int low = hexDigit(s[i + 2]);
        if (high < 0 || low < 0) {
            return false;
        }
        *out += (char)(high * 16 + low);
        // Skips the two hex digits just consumed; the loop's ++i moves past the '%'.
        i += 2;
    }
    return true;
}

// Writes one K line per key, even a key with no values, so empty keys survive a reload. Then one
// line per value, then the subkeys recursively in folded-name order. Paths are relative to the
// root, for example "Machine\System".
void writeKeyLocked(std::ostream& os, const Key* k, const std::u16string& path)
{
    os << "K =" << escape(toUtf8(path)) << "\n";
    for (auto& [folded, entry] : k->values) {
        // A value with no data gives "V =name 1  ." with two spaces. fieldsOf reads that as five
        // fields, the fourth empty, and parseHex accepts the empty field.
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

std::string errnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

// The folder a path lies in, whose entry for the file a rename changes.
std::string folderOf(const std::string& path)
{
    // "reg" gives ".", "/reg" gives "/", and "a/b/reg" gives "a/b".
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Replaces path with text so that a killed process or a power loss leaves
// the old file or the new one, whole: the text goes to a temporary file
// beside it and to the disk before the rename, and the folder goes to the
// disk after it, so that the rename itself is kept.
bool writeDurably(const std::string& path, const std::string& text, std::string* reason)
{
    // The temporary sits beside the target, in the same folder, because rename cannot move a file
    // across file systems.
    const std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        *reason = errnoText(errno);
        return false;
    }
    int error = 0;
    // Retries short writes and EINTR. A write that returns 0 is treated as EIO so the loop cannot
    // spin forever.
    for (size_t done = 0; error == 0 && done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += (size_t)n;
        } else if (n < 0 && errno != EINTR) {
            error = errno;
        } else if (n == 0) {
            error = EIO;
        }
    }
    // The data must be on the disk before the name points to it; otherwise a crash after the
    // rename could leave a file that is empty or cut short.
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    // close can also report an error from an earlier write, so its result counts.
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    // On any failure up to and including the rename, the temporary is removed and the old file at
    // path is untouched.
    if (error != 0) {
        ::unlink(tmp.c_str());
        *reason = errnoText(error);
        return false;
    }
    // The rename has already happened by this point, so a false return here still leaves the new
    // text in place; only its durability is in doubt.
    int folder = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || ::fsync(folder) != 0) {
        *reason = "its folder did not reach the disk (" + errnoText(errno) + ")";
        if (folder >= 0) {
            ::close(folder);
        }
        return false;
    }
    ::close(folder);
    return true;
}

// parseFile requires the first line to equal this exactly.
constexpr std::string_view kHeader = "KOLVIVU-REGISTRY 1";

// The root itself gets no line; each top-level key (Machine, User) starts its own subtree with a
// path relative to the root.
bool saveLocked(Registry& r, const std::string& path, std::string* reason)
{
    std::ostringstream os;
    os << kHeader << "\n";
    for (auto& [folded, child] : r.root->subkeys) {
        writeKeyLocked(os, child.get(), child->name);
    }
    return writeDurably(path, os.str(), reason);
}

// Saves the tree to the backing file, if there is one. A failure is reported
// once, not at every change while it lasts. False when the tree is not kept.
bool changedLocked(Registry& r)
{
    // Without a backing file nothing is kept, and that counts as success.
    if (r.backingFile.empty()) {
        return true;
    }
    std::string reason;
    if (saveLocked(r, r.backingFile, &reason)) {
        r.saveFailing = false;
        return true;
    }
    // Reports only the first failure in a row; the return value still tells every caller that the
    // save failed.
    if (!r.saveFailing) {
        std::fprintf(stderr, "registry: cannot save %s: %s\n", r.backingFile.c_str(), reason.c_str());
        r.saveFailing = true;
    }
    return false;
}

// One key or value line of a registry file.
struct Entry {
    // The path from the file's latest K line. A value entry carries the path of the key line it
    // follows.
    std::u16string keyPath;
    bool isValue;
    std::u16string name;
    ULONG type;
    std::vector<uint8_t> data;
};

// Why a file could not be taken: the 1-based line at fault (0: the file as a
// whole) and what was wrong with it.
struct LoadProblem {
    // 0 means the fault lies with the file as a whole rather than one line.
    size_t line = 0;
    std::string what;
};

// Always returns false, so a caller can write "return refuse(...)".
bool refuse(LoadProblem* problem, size_t line, std::string what)
{
    problem->line = line;
    problem->what = std::move(what);
    return false;
}

// Splits on each single space and keeps empty fields: "a  b" gives {"a", "", "b"}. Even an empty
// line gives one field, so fields[0] always exists.
std::vector<std::string_view> fieldsOf(std::string_view line)
{
    std::vector<std::string_view> fields;
    for (size_t at = 0;;) {
        size_t space = line.find(' ', at);
        fields.push_back(line.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at));
        if (space == std::string_view::npos) {
            return fields;
        }
        at = space + 1;
    }
}

// At most ten digits, so the value cannot overflow uint64_t before the range check. "4294967296"
// is refused, although *type has already been written with the value cut to 32 bits.
bool parseType(std::string_view text, ULONG* type)
{
    if (text.empty() || text.size() > 10) {
        return false;
    }
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + uint64_t(c - '0');
    }
    *type = (ULONG)value;
    return value <= 0xFFFFFFFFull;
}

// An odd length is refused. "0a" gives {10}, and an empty field gives empty data.
bool parseHex(std::string_view text, std::vector<uint8_t>* data)
{
    if (text.size() % 2 != 0) {
        return false;
    }
    data->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = hexDigit(text[i]);
        int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        data->push_back((uint8_t)(high * 16 + low));
    }
    return true;
}

// Reads a whole registry file as saveLocked writes it. Every line, the last
// one too, ends with a line feed, so a file cut short is told from a whole
// one unless the cut falls just after a line. Nothing here throws.
bool parseFile(std::string_view text, std::vector<Entry>* entries, LoadProblem* problem)
{
    if (text.empty()) {
        return refuse(problem, 0, "is empty");
    }
    std::u16string current;
    bool haveKey = false;
    size_t number = 0;
    for (size_t at = 0; at < text.size();) {
        ++number;
        size_t end = text.find('\n', at);
        std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? text.size() : end + 1;
        // The header is checked before the line end, so a file without a newline whose first line
        // is wrong is reported as not a registry file.
        if (number == 1 && line != kHeader) {
            return refuse(problem, number,
                          "not a registry file (the first line is not \"" + std::string(kHeader) + "\")");
        }
        if (end == std::string_view::npos) {
            return refuse(problem, number, "the line has no end (the file is cut short)");
        }
        // Blank lines after the header are ignored.
        if (number == 1 || line.empty()) {
            continue;
        }
        auto fields = fieldsOf(line);
        // Names are written after '=' so that an empty name survives.
        std::string name;
        // A key line needs exactly two fields. Escaped names contain no spaces, so a second space
        // means the line is malformed.
        if (fields[0] == "K") {
            if (fields.size() != 2 || fields[1].empty() || fields[1][0] != '=') {
                return refuse(problem, number, "a key line is malformed");
            }
            if (!unescape(fields[1].substr(1), &name)) {
                return refuse(problem, number, "a key name is badly escaped");
            }
            current = toU16(name);
            haveKey = true;
            // Every key line becomes an entry, so a key with no values is recreated on load.
            entries->push_back({current, false, {}, 0, {}});
        } else if (fields[0] == "V") {
            if (!haveKey) {
                return refuse(problem, number, "a value line comes before any key line");
            }
            // The value line takes the form "V", "=name", type, hex data and a closing ".".
            if (fields.size() != 5 || fields[1].empty() || fields[1][0] != '=' || fields[4] != ".") {
                return refuse(problem, number, "a value line is malformed");
            }
            if (!unescape(fields[1].substr(1), &name)) {
                return refuse(problem, number, "a value name is badly escaped");
            }
            ULONG type = 0;
            if (!parseType(fields[2], &type)) {
                return refuse(problem, number, "a value type is not a number");
            }
            std::vector<uint8_t> data;
            if (!parseHex(fields[3], &data)) {
                return refuse(problem, number, "a value's data is not hexadecimal");
            }
            entries->push_back({current, true, toU16(name), type, std::move(data)});
        } else {
            return refuse(problem, number, "not a key or value line");
        }
    }
    return true;
}

// Missing covers only a stat that fails with ENOENT. Every other failure, including a path that is
// not a regular file, is Unreadable and fills in the problem.
enum class Found { Missing, Read, Unreadable };

// Reads the file at path whole into text.
Found readFile(const std::string& path, std::string* text, LoadProblem* problem)
{
    // Checking with stat before open lets folders and special files be refused with a clear reason
    // instead of being read.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return Found::Missing;
        }
        refuse(problem, 0, "cannot be read (" + errnoText(errno) + ")");
        return Found::Unreadable;
    }
    if (S_ISDIR(st.st_mode)) {
        refuse(problem, 0, "is a folder, not a registry file");
        return Found::Unreadable;
    }
    if (!S_ISREG(st.st_mode)) {
        refuse(problem, 0, "is not a regular file");
        return Found::Unreadable;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        refuse(problem, 0, "cannot be read (" + errnoText(errno) + ")");
        return Found::Unreadable;
    }
    text->clear();
    // Reads in 4 KiB chunks until end of file, retrying when a read is interrupted.
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text->append(buffer, (size_t)n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            refuse(problem, 0, "cannot be read (" + errnoText(errno) + ")");
            ::close(fd);
            return Found::Unreadable;
        }
    }
    ::close(fd);
    return Found::Read;
}

// Moves a file that could not be read out of the way under a name of its
// own beside it ("registry.damaged", "registry.damaged-2", ...), never over
// an earlier one.
bool keepAside(const std::string& path, std::string* aside, std::string* reason)
{
    // Tries ".damaged", then ".damaged-2", up to ".damaged-1000". lstat counts even a dangling
    // symbolic link as a taken name.
    for (int n = 1; n <= 1000; ++n) {
        *aside = path + ".damaged" + (n == 1 ? std::string() : "-" + std::to_string(n));
        struct stat st {};
        if (::lstat(aside->c_str(), &st) == 0) {
            continue;
        }
        if (::rename(path.c_str(), aside->c_str()) != 0) {
            *reason = errnoText(errno);
            return false;
        }
        return true;
    }
    *reason = "every name for it is taken";
    return false;
}

// Merges the entries into the current tree without removing anything. Each entry's key path is
// made in full, and a value replaces any value whose name folds alike. The data is moved out, so
// the entries are used up.
void applyLocked(Registry& r, std::vector<Entry>& entries)
{
    for (auto& e : entries) {
        Key* k = walkLocked(r.root.get(), e.keyPath, true, false, nullptr);
        if (e.isValue) {
            Value v;
            v.type = e.type;
            v.data = std::move(e.data);
            k->values[fold(e.name)] = {e.name, std::move(v)};
        }
    }
}

// Outside PASSIVE_LEVEL this raises a bug check and returns false; each Zw routine then returns
// STATUS_UNSUCCESSFUL.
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

// Length counts bytes, so 6 gives three UTF-16 units. A null string or buffer gives an empty view,
// which for a value name means the value with the empty name.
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
    // Both outputs are written only on success, and rest points into the caller's ObjectName
    // buffer.
    if (oa == nullptr || oa->ObjectName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string_view path = viewOf(oa->ObjectName);
    if (oa->RootDirectory != nullptr) {
        auto it = r.handles.find(reinterpret_cast<uintptr_t>(oa->RootDirectory));
        if (it == r.handles.end()) {
            return STATUS_INVALID_HANDLE;
        }
        // A path relative to an open key must not start with a backslash.
        if (!path.empty() && path[0] == u'\\') {
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
        *parent = it->second;
        *rest = path;
        return STATUS_SUCCESS;
    }
    // The match is case-insensitive and must end at a backslash or at the end of the string.
    // "\REGISTRY\Machine" passes and "\RegistryX" fails. "\Registry" alone leaves an empty rest,
    // which opens the root.
    constexpr std::u16string_view prefix = u"\\Registry";
    if (path.size() < prefix.size() || fold(path.substr(0, prefix.size())) != fold(prefix) ||
        (path.size() > prefix.size() && path[prefix.size()] != u'\\')) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    *parent = r.root.get();
    *rest = path.substr(prefix.size());
    return STATUS_SUCCESS;
}

// Every call makes a new handle, even for a key that already has one open.
HANDLE newHandleLocked(Registry& r, Key* k)
{
    uintptr_t h = r.nextHandle;
    r.nextHandle += 4;
    r.handles[h] = k;
    return reinterpret_cast<HANDLE>(h);
}

}  // namespace

// Makes Machine if it is missing, without saving; after buildRootLocked it always exists.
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

// A null parent means the root. The tree is saved only when the walk made a key, and opening an
// existing key writes nothing.
Key* openKey(Key* parent, std::u16string_view path, bool create, bool* created)
{
    Registry& r = reg();
    std::lock_guard<std::recursive_mutex> lock(r.lock);
    // Cleared first, since childLocked only ever sets the flag to true.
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
    // The temporary string from toU16 lives until the end of this full expression, so the view
    // stays valid for the whole call.
    return openKey(parent, std::u16string_view(toU16(path)), create, created);
}

// Walks up to the root, so the result includes it, for example "\Registry\Machine\System". That
// differs from the root-relative paths in the saved file.
std::u16string keyPath(const Key* key)
{
    std::u16string path;
    for (const Key* k = key; k != nullptr; k = k->parent) {
        path = u"\\" + k->name + path;
    }
    return path;
}

// For example, "PCI\VEN_1\3&11" becomes the key "PCI#VEN_1#3&11". The key is created, and the tree
// saved, when it is new.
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

// With a null value this only tests whether the value exists; otherwise it copies the value out.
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

// Replaces both the stored spelling and the data, and saves the whole tree on every call, even
// when nothing changed.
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

// Saves only when a value was actually removed.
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

// Names come back in their stored spelling, ordered by folded name.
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

// Gives the key a handle that ZwQueryValueKey, ZwSetValueKey and ZwClose accept, just like one
// from ZwOpenKey.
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

// Writes a copy to any path. It leaves the backing file and the save-failure flag alone, and the
// reason for a failure is dropped.
bool saveToFile(const std::string& path)
{
    Registry& r = reg();
    std::lock_guard<std::recursive_mutex> lock(r.lock);
    std::string reason;
    return saveLocked(r, path, &reason);
}

// A missing file also returns false. A successful merge does not save to the backing file; the
// tree is written out at the next change.
bool loadFromFile(const std::string& path)
{
    std::string text;
    LoadProblem problem;
    std::vector<Entry> entries;
    // Parse everything first so a damaged file changes nothing.
    if (readFile(path, &text, &problem) != Found::Read || !parseFile(text, &entries, &problem)) {
        return false;
    }
    Registry& r = reg();
    std::lock_guard<std::recursive_mutex> lock(r.lock);
    applyLocked(r, entries);
    return true;
}

// The backing file is dropped first, so a false return leaves the tree unsaved. An empty path just
// turns saving off.
bool setBackingFile(const std::string& path)
{
    Registry& r = reg();
    std::lock_guard<std::recursive_mutex> lock(r.lock);
    r.backingFile.clear();
    r.saveFailing = false;
    if (path.empty()) {
        return true;
    }
    std::string text;
    LoadProblem problem;
    std::vector<Entry> entries;
    const Found found = readFile(path, &text, &problem);
    // Only a file that parses whole is merged into the tree.
    if (found == Found::Read && parseFile(text, &entries, &problem)) {
        applyLocked(r, entries);
    } else if (found != Found::Missing) {
        // What cannot be read whole is not read at all: the machine starts
        // from its defaults, and the file is kept for whoever wants to look
        // at it, so that the next save does not overwrite it.
        const std::string fault = problem.line != 0
                                      ? path + " line " + std::to_string(problem.line) + ": " + problem.what
                                      : path + " " + problem.what;
        std::string aside;
        std::string reason;
        // An empty file holds nothing to keep, so it stays where it is and the save below replaces
        // it.
        if (found == Found::Read && text.empty()) {
            std::fprintf(stderr, "registry: %s; starting from defaults\n", fault.c_str());
        } else if (keepAside(path, &aside, &reason)) {
            std::fprintf(stderr, "registry: %s; kept as %s, starting from defaults\n", fault.c_str(), aside.c_str());
        } else {
            std::fprintf(stderr,
                         "registry: %s; starting from defaults without saving, since it cannot be moved aside "
                         "(%s)\n",
                         fault.c_str(), reason.c_str());
            // The backing file stays cleared, so the tree lives only in memory from here on.
            return false;
        }
    }
    r.backingFile = path;
    // Saves the merged tree at once, so the file is rewritten in the current form and the result
    // tells whether saving works.
    return changedLocked(r);
}

// Drops every handle and stops saving. Pointers to keys from before the reset point into the
// destroyed tree.
void reset()
{
    Registry& r = reg();
    std::lock_guard<std::recursive_mutex> lock(r.lock);
    r.handles.clear();
    r.backingFile.clear();
    r.saveFailing = false;
    buildRootLocked(r);
}

// Decodes sequences of one to three bytes without checking the continuation bytes. A four-byte
// sequence or a cut-off one gives one '?' per byte. "é" (C3 A9) gives 0x00E9.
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

// Encodes each UTF-16 unit on its own in one to three bytes: 0x00E9 becomes C3 A9.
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

}  // namespace sim::registry

namespace sim {
// Replaces any earlier handler; null restores the STATUS_INVALID_HANDLE answer.
void setZwCloseHandler(NTSTATUS (*handler)(HANDLE handle)) { registry::g_zwCloseHandler = handler; }
}  // namespace sim

using namespace sim;
using namespace sim::registry;

extern "C" {

// Never creates a key, and the access mask is ignored.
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

// The access mask, class, title index and options are all ignored. Disposition tells whether the
// last path element was made.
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

// *ResultLength is set to the full size for any known class before the buffer is checked. A Length
// below the fixed part gets STATUS_BUFFER_TOO_SMALL with nothing written, so a query with Length 0
// and a null buffer learns the size.
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation, ULONG Length,
                         PULONG ResultLength)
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
        // The data starts at the next multiple of 8 after the name. If fixed + nameBytes is 22,
        // the data sits at offset 24 and needed is 24 + dataLength.
        needed = ((fixed + nameBytes + 7) & ~7u) + dataLength;
        break;
    case KeyValuePartialInformation:
        fixed = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
        needed = fixed + dataLength;
        break;
    default: return STATUS_INVALID_PARAMETER;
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
    // Only KeyValuePartialInformation reaches this case, since the first switch returned for any
    // other class.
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
    // A buffer that holds the fixed part but not the rest gets STATUS_BUFFER_OVERFLOW.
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
    // The key lookup and the value set each take the lock on their own; it is not held from one to
    // the other.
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

// Registry handles are tried first. The lock is released before the handler is called, so the
// handler runs without the registry lock.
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

}  // extern "C"
