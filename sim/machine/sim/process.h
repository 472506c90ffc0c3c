/*++
Module: sim/process.h (simulated platform)
    Simulated processes for tests and tools: each has its own handle table and
    its own user views of driver memory; every thread runs in one of them.
--*/
#pragma once

#include <ntdef.h>

#include <cstddef>
#include <string>

namespace sim {

struct Process;

// The process a thread runs in unless it switched: the OS process's own.
Process* defaultProcess();
// The kernel's own process, which holds kernel handles and runs Plug and
// Play, power and driver entry.
Process* systemProcess();
Process* currentProcess();

// A new empty user process.
Process* createProcess(const std::string& name);
// Process exit (a crash): first stops its threads where they next enter the
// machine and parks them for good (sim/user.h), then closes every handle
// still open in it (cleanup and close run in that process), then drops it. A user view of driver memory still mapped
// at that point is a bug check: the driver failed to unmap it at cleanup.
void terminateProcess(Process* process);

std::string processName(const Process* process);
size_t handleCount(const Process* process);
size_t userViewCount(const Process* process);

// Runs the calling thread in another process for the scope's lifetime.
class ScopedProcess {
public:
    explicit ScopedProcess(Process* process);
    ~ScopedProcess();
    ScopedProcess(const ScopedProcess&) = delete;
    ScopedProcess& operator=(const ScopedProcess&) = delete;

private:
    Process* m_previous;
};

// A second handle in target on the object a handle of the current process
// names, as DuplicateHandle or inheritance gives one: a file's clean-up
// runs when the last of its handles is closed, in whichever process that is.
// nullptr for an unknown handle.
HANDLE duplicateHandleInto(Process* target, HANDLE handle);

// The next n user mappings fail as if the process were out of address space
// (0 clears the injection).
void failUserMappings(unsigned count);

}  // namespace sim

extern "C" {
// What a driver does inside __try/__except (probe the user range, then
// copy) is, on this machine, one of these calls: each returns the status the
// exception handler would have caught instead of raising (the probes'
// rules, wdm/io.h). The control driver's user accesses reach the same copies
// through ProbeAndCopyFromUser and ProbeAndCopyToUser, declared where it
// makes them.
NTSTATUS sim_copy_from_user(PVOID KernelDestination, const VOID* UserSource, SIZE_T Length);
NTSTATUS sim_copy_to_user(PVOID UserDestination, const VOID* KernelSource, SIZE_T Length);
NTSTATUS ProbeAndCopyFromUser(PVOID KernelDestination, const VOID* UserSource, SIZE_T Length);
NTSTATUS ProbeAndCopyToUser(PVOID UserDestination, const VOID* KernelSource, SIZE_T Length);
}
