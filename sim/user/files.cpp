/*++
Module: files.cpp (simulated platform, user mode)
    The files the machine knows by Windows path: DLL images (shared objects
    of this build) and programs (entry functions). Windows paths compare as
    Windows compares them: case-insensitive, '/' and '\' both separators,
    doubled separators counted once, "." dropped and ".." going up, never
    above the drive's root.
--*/
#include "user_internal.h"

#include <map>

namespace sim::user {

namespace {

struct Files {
    std::mutex lock;
    std::map<std::u16string, RegisteredFile> byPath;  // canonical path -> file
};

Files& files()
{
    static auto* f = new Files;
    return *f;
}

char16_t upper(char16_t c) { return (c >= u'a' && c <= u'z') ? (char16_t)(c - u'a' + u'A') : c; }

std::u16string lastPart(std::u16string_view canonical)
{
    size_t slash = canonical.rfind(u'\\');
    return std::u16string(slash == std::u16string_view::npos ? canonical : canonical.substr(slash + 1));
}

bool registerFile(const std::string& windowsPath, RegisteredFile file)
{
    std::u16string canonical = canonicalWindowsPath(widen(windowsPath));
    if (canonical.empty() || canonical.back() == u'\\') {
        return false;
    }
    file.path = canonical;
    file.displayPath = normalizeWindowsPath(widen(windowsPath), false);
    Files& f = files();
    std::lock_guard<std::mutex> guard(f.lock);
    f.byPath[canonical] = std::move(file);
    return true;
}

}  // namespace

std::u16string foldPath(std::u16string_view path)
{
    std::u16string out(path);
    for (auto& c : out) {
        c = c == u'/' ? u'\\' : upper(c);
    }
    return out;
}

std::u16string normalizeWindowsPath(std::u16string_view path, bool fold)
{
    std::u16string s(path);
    for (auto& c : s) {
        if (c == u'/') {
            c = u'\\';
        } else if (fold) {
            c = upper(c);
        }
    }
    // Only "X:\..." is absolute here: a path without a drive, or with a
    // drive but no root ("C:file"), depends on a current folder the machine
    // does not have.
    char16_t drive = upper(s.empty() ? u'\0' : s[0]);
    if (s.size() < 3 || drive < u'A' || drive > u'Z' || s[1] != u':' || s[2] != u'\\') {
        return {};
    }
    std::vector<std::u16string> parts;
    size_t i = 3;
    while (i <= s.size()) {
        size_t j = s.find(u'\\', i);
        if (j == std::u16string::npos) {
            j = s.size();
        }
        std::u16string part = s.substr(i, j - i);
        if (part == u"..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != u".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::u16string out{drive, u':', u'\\'};
    for (size_t k = 0; k < parts.size(); ++k) {
        out += (k == 0 ? u"" : u"\\") + parts[k];
    }
    // A trailing separator names a folder, never a file.
    if (!parts.empty() && s.back() == u'\\') {
        out += u'\\';
    }
    return out;
}

std::u16string widen(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        out += (char16_t)c;
    }
    return out;
}

std::string narrow(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        out += c < 0x80 ? (char)c : '?';
    }
    return out;
}

bool findFile(std::u16string_view canonicalPath, RegisteredFile* file)
{
    Files& f = files();
    std::lock_guard<std::mutex> guard(f.lock);
    auto it = f.byPath.find(std::u16string(canonicalPath));
    if (it == f.byPath.end()) {
        return false;
    }
    *file = it->second;
    return true;
}

std::vector<RegisteredFile> filesNamed(std::u16string_view canonicalName)
{
    Files& f = files();
    std::lock_guard<std::mutex> guard(f.lock);
    std::vector<RegisteredFile> found;
    for (const auto& [path, file] : f.byPath) {
        if (!file.hostPath.empty() && lastPart(path) == canonicalName) {
            found.push_back(file);
        }
    }
    return found;
}

}  // namespace sim::user

namespace sim {

std::u16string canonicalWindowsPath(std::u16string_view path) { return user::normalizeWindowsPath(path, true); }

bool registerModule(const std::string& windowsPath, const std::string& hostPath)
{
    user::RegisteredFile file;
    file.hostPath = hostPath;
    return user::registerFile(windowsPath, std::move(file));
}

bool registerProgram(const std::string& windowsPath, ProgramEntry entry)
{
    user::RegisteredFile file;
    file.entry = std::move(entry);
    return file.entry && user::registerFile(windowsPath, std::move(file));
}

void unregisterFile(const std::string& windowsPath)
{
    user::Files& f = user::files();
    std::lock_guard<std::mutex> guard(f.lock);
    f.byPath.erase(canonicalWindowsPath(user::widen(windowsPath)));
}

void unregisterAllFiles()
{
    user::Files& f = user::files();
    std::lock_guard<std::mutex> guard(f.lock);
    f.byPath.clear();
}

}  // namespace sim
