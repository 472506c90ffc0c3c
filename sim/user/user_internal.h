/*++
Module: user_internal.h (simulated platform, user mode)
    What the user-mode sources of the machine share: the per-process user
    record (program path, threads, end state, loader and COM state), the
    loader lock, the stop point every Win32 entry calls, Windows paths and
    the files registered under them.
--*/
#pragma once

#include "../io/io_internal.h"

#include <windows.h>

#include <sim/user.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim::user {

// ---------------------------------------------------------------------------
// Processes (process_end.cpp).
// ---------------------------------------------------------------------------
struct LoaderState;  // loader.cpp
struct ComState;     // com.cpp

struct UserProcess {
    Process* process = nullptr;
    std::u16string imagePath;  // the program's Windows path, or empty
    KEVENT ended;              // notification: signalled once it has ended
    std::mutex lock;           // guards the fields below
    bool ending = false;
    DWORD exitCode = 0x103;        // STILL_ACTIVE
    std::vector<Thread*> threads;  // running user threads (retained)
    // The loader lock: thread start and exit take it too.
    KMUTEX loaderLock;
    LoaderState* loader = nullptr;
    ComState* com = nullptr;
};

// The record of a process, made on first use; never freed (nor is the process).
UserProcess& userProcess(Process* process);
inline UserProcess& currentUserProcess() { return userProcess(currentProcess()); }

// Every Win32 entry calls this first: a thread of an ending process parks.
void enterMachine();

// Runs a user thread's body in the current process: registers the thread,
// takes the loader lock for the DLLs' thread attach and detach around it.
void runUserThread(const std::function<void()>& body, bool mainThread);

// Ends the process: stops its threads (not the caller), then closes its
// handles in it. normalExit: DLLs get their process detach first.
void endProcess(Process* process, DWORD exitCode, bool normalExit);

// sim::terminateProcess calls these around the closing of the handles.
void stopProcessThreads(Process* process);
void processHandlesClosed(Process* process);

// Process handles (waitable: signalled once the process has ended).
extern OBJECT_TYPE g_processType;
HANDLE openProcessHandle(Process* process);
PVOID processWaitable(void* object);

void acquireLoaderLock(UserProcess& p);
void releaseLoaderLock(UserProcess& p);

// ---------------------------------------------------------------------------
// Loader (loader.cpp).
// ---------------------------------------------------------------------------
// DllMain of every loaded DLL that takes thread calls; loader lock held.
void notifyThreadAttach(UserProcess& p, bool attach);
// DllMain process detach of every loaded DLL, on a normal process exit.
void detachAllModules(UserProcess& p);
// LoadLibrary / FreeLibrary with wide paths, for COM.
HMODULE loadModule(std::u16string_view name);

// ---------------------------------------------------------------------------
// Windows paths and registered files (files.cpp).
// ---------------------------------------------------------------------------
struct RegisteredFile {
    std::u16string path;         // canonical
    std::u16string displayPath;  // normalised, in the registered spelling
    std::string hostPath;        // DLL image, empty for a program
    ProgramEntry entry;          // program entry, empty for a DLL
};
// A copy of the file's record; false when nothing is registered there.
bool findFile(std::u16string_view canonicalPath, RegisteredFile* file);
// The registered DLLs whose file name (last part, canonical) is name.
std::vector<RegisteredFile> filesNamed(std::u16string_view canonicalName);
std::u16string foldPath(std::u16string_view path);
// Absolute "X:\..." paths resolved; empty for any other path. fold: upper case.
std::u16string normalizeWindowsPath(std::u16string_view path, bool fold);
std::u16string widen(std::string_view text);
std::string narrow(std::u16string_view text);

// ---------------------------------------------------------------------------
// Threads (threads.cpp).
// ---------------------------------------------------------------------------
void forgetThreadPriority(Thread* thread);

// win32.cpp: the error of an injected DeviceIoControl failure for this
// input (counted off), or 0 for none (sim::failDeviceIoControl).
DWORD injectedIoControlFailure(const void* input, DWORD bytes);
// avrt.cpp: the built-in module's exports by name.
void* avrtExport(std::string_view name);
bool avrtPresent();

}  // namespace sim::user

namespace sim::io {
// win32.cpp: the thread behind a thread handle of the current process
// (nullptr when it is none); *object stays referenced for the caller.
Thread* referenceThreadHandle(HANDLE handle, ACCESS_MASK access, void** object);
}  // namespace sim::io
