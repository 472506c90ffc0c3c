/*++
Module: sim/user.h (simulated platform)
    The machine's user-mode controls for tests and tools: the files the
    machine knows by Windows path (DLL images and programs), the processes
    that programs run in, the multimedia scheduler's record and faults, and
    the record of shell launches.
--*/
#pragma once

#include <ntdef.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

struct Process;
struct Thread;

// ---------------------------------------------------------------------------
// Files by Windows path. Paths compare as Windows compares them: case does
// not matter, '/' is a separator too, doubled separators count once, "."
// and ".." are resolved. Only absolute paths with a drive ("C:\...") are
// registered.
// ---------------------------------------------------------------------------

// A user-mode DLL: hostPath is the shared object built for this machine.
// Every simulated process that loads it gets its own copy of the image (its
// own globals), as two Windows processes do. False for a path that is not
// absolute.
bool registerModule(const std::string& windowsPath, const std::string& hostPath);

// A program's entry: runs on the new process's first thread, with the
// parameters of the launch as its command line; its result is the exit code.
using ProgramEntry = std::function<DWORD(const std::u16string& commandLine)>;
bool registerProgram(const std::string& windowsPath, ProgramEntry entry);

// Forgets one file, or every registered file (DLLs loaded stay loaded).
void unregisterFile(const std::string& windowsPath);
void unregisterAllFiles();

// The path in the canonical form used for comparison ("C:\PANEL\APP.EXE"),
// empty when it is not absolute.
std::u16string canonicalWindowsPath(std::u16string_view path);

// ---------------------------------------------------------------------------
// Processes started by the shell, and the end of any process.
// ---------------------------------------------------------------------------
struct ShellLaunch {
    std::u16string file;        // as given to ShellExecuteExW
    std::u16string parameters;  // as given (empty for none)
    bool started = false;
    DWORD error = 0;             // the last error of a failed launch
    Process* process = nullptr;  // the new process when started
};
std::vector<ShellLaunch> shellLaunches();
void clearShellLaunches();

// The Windows path of the program a process runs (empty for processes the
// tests created).
std::u16string processImagePath(const Process* process);
bool processEnded(const Process* process);
DWORD processExitCode(const Process* process);
// Waits (a machine wait) until the process has ended.
void waitForProcessEnd(Process* process);

// Threads that the ending of their process parked since the machine started.
uint64_t parkedThreadCount();

// ---------------------------------------------------------------------------
// The multimedia class scheduler service ("avrt.dll").
// ---------------------------------------------------------------------------
enum class AvrtMode {
    Present,  // loads, and every call works
    Absent,   // LoadLibraryA("avrt.dll") fails with ERROR_MOD_NOT_FOUND
    Failing,  // loads, and every call fails with the chosen error
};
void setAvrtMode(AvrtMode mode, DWORD failError = 0);

struct AvrtCall {
    std::string function;   // "AvSetMmThreadCharacteristicsA", ...
    Thread* thread;         // the calling thread (nullptr: a thread the machine did not start)
    std::string taskName;   // AvSetMmThreadCharacteristicsA
    int priority = 0;       // AvSetMmThreadPriority
    HANDLE task = nullptr;  // the task handle given or returned
    bool succeeded = false;
};
std::vector<AvrtCall> avrtCalls();
// Clears the record and puts the service back to Present.
void resetAvrt();

// The priority SetThreadPriority last gave the calling thread's handle
// (THREAD_PRIORITY_NORMAL when none), for code that only sees the thread.
int currentThreadPriority();

// ---------------------------------------------------------------------------
// Message queues of threads the machine did not start (a GUI framework's
// message thread): the queue signals a file descriptor whenever a message is
// posted or sent to it, so that the thread's own event loop can dispatch it.
// ---------------------------------------------------------------------------
// The calling thread's descriptor (readable while something may wait in its
// queue); made on first use, kept until the thread's queue goes. -1 when it
// cannot be made.
int messageQueueFd();
// Clears the descriptor, answers what other threads sent and dispatches every
// posted message of the calling thread's queue (WM_QUIT left in place).
void dispatchQueuedMessages();
// The calling thread's loop ends for good: its windows and queue go as at a
// known thread's end (what others sent it is answered 0, the descriptor is
// closed).
void releaseMessageQueue();

// WinExec calls (command lines as given); none starts anything.
std::vector<std::string> winExecCalls();
void clearWinExecCalls();

// ---------------------------------------------------------------------------
// Test hook: the next `count` DeviceIoControl calls of any process whose
// input starts as a control message of this group (32-bit word at offset 0)
// and command (at offset 8) fail with the Win32 error without reaching a
// driver. count 0 clears it.
// ---------------------------------------------------------------------------
void failDeviceIoControl(uint32_t group, uint32_t command, unsigned count, DWORD error);

}  // namespace sim
