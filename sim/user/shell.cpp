/*++
Module: shell.cpp (simulated platform, user mode)
    ShellExecuteExW: the program registered under the given absolute
    Windows path starts as a new simulated process whose entry runs on a new
    machine thread with the parameters as its command line. When the entry
    returns, the process exits with its result (its other threads stop, its
    DLLs get their detach, its handles close). No Unix shell is involved;
    the parameters reach the entry exactly as given.
--*/
#include "user_internal.h"

#include <shellapi.h>

namespace sim::user {

namespace {

struct Launches {
    std::mutex lock;
    std::vector<ShellLaunch> all;
};

Launches& launches()
{
    static auto* l = new Launches;
    return *l;
}

std::u16string text(LPCWSTR s)
{
    std::u16string out;
    for (size_t i = 0; s != nullptr && s[i] != 0; ++i) {
        out += s[i];
    }
    return out;
}

BOOL failLaunch(SHELLEXECUTEINFOW* info, ShellLaunch launch, DWORD error, INT_PTR code)
{
    launch.error = error;
    {
        Launches& l = launches();
        std::lock_guard<std::mutex> guard(l.lock);
        l.all.push_back(std::move(launch));
    }
    info->hInstApp = reinterpret_cast<HINSTANCE>(code);
    SetLastError(error);
    return FALSE;
}

Process* startProgram(const RegisteredFile& file, const std::u16string& commandLine)
{
    std::u16string name = file.displayPath.substr(file.displayPath.rfind(u'\\') + 1);
    Process* process = createProcess(narrow(name));
    userProcess(process).imagePath = file.displayPath;
    ProgramEntry entry = file.entry;
    Thread* thread = createThread(
        [process, entry, commandLine] {
            ScopedProcess inside(process);
            DWORD exitCode = 0;
            runUserThread([&] { exitCode = entry(commandLine); }, true);
            endProcess(process, exitCode, true);
        },
        narrow(name));
    releaseThread(thread);
    return process;
}

}  // namespace
}  // namespace sim::user

namespace sim {

namespace {
std::mutex g_winExecLock;
std::vector<std::string>& winExecLog()
{
    static auto* log = new std::vector<std::string>;
    return *log;
}
}  // namespace

std::vector<std::string> winExecCalls()
{
    std::lock_guard<std::mutex> guard(g_winExecLock);
    return winExecLog();
}

void clearWinExecCalls()
{
    std::lock_guard<std::mutex> guard(g_winExecLock);
    winExecLog().clear();
}

std::vector<ShellLaunch> shellLaunches()
{
    user::Launches& l = user::launches();
    std::lock_guard<std::mutex> guard(l.lock);
    return l.all;
}

void clearShellLaunches()
{
    user::Launches& l = user::launches();
    std::lock_guard<std::mutex> guard(l.lock);
    l.all.clear();
}

}  // namespace sim

using namespace sim;
using namespace sim::user;

extern "C" {

BOOL ShellExecuteExW(SHELLEXECUTEINFOW* pExecInfo)
{
    enterMachine();
    if (pExecInfo == nullptr || pExecInfo->cbSize != sizeof(SHELLEXECUTEINFOW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    pExecInfo->hProcess = nullptr;
    ShellLaunch launch;
    launch.file = text(pExecInfo->lpFile);
    launch.parameters = text(pExecInfo->lpParameters);
    std::u16string verb = foldPath(text(pExecInfo->lpVerb));
    if (!verb.empty() && verb != u"OPEN") {
        return failLaunch(pExecInfo, std::move(launch), ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC);
    }
    std::u16string path = canonicalWindowsPath(launch.file);
    RegisteredFile file;
    if (path.empty() || !findFile(path, &file)) {
        return failLaunch(pExecInfo, std::move(launch), ERROR_FILE_NOT_FOUND, SE_ERR_FNF);
    }
    if (!file.entry) {
        return failLaunch(pExecInfo, std::move(launch), ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC);
    }
    Process* process = startProgram(file, launch.parameters);
    if (pExecInfo->fMask & SEE_MASK_NOCLOSEPROCESS) {
        pExecInfo->hProcess = openProcessHandle(process);
    }
    launch.started = true;
    launch.process = process;
    {
        Launches& l = launches();
        std::lock_guard<std::mutex> guard(l.lock);
        l.all.push_back(std::move(launch));
    }
    pExecInfo->hInstApp = reinterpret_cast<HINSTANCE>(INT_PTR(42));
    return TRUE;
}

// The machine has no programs to run by command line: the call is recorded
// and answered as for a program that is not there.
UINT WinExec(LPCSTR lpCmdLine, UINT uCmdShow)
{
    (void)uCmdShow;
    enterMachine();
    {
        std::lock_guard<std::mutex> guard(g_winExecLock);
        winExecLog().push_back(lpCmdLine != nullptr ? lpCmdLine : "");
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return ERROR_FILE_NOT_FOUND;
}

}  // extern "C"
