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

// The next n user mappings fail as if the process were out of address space
// (0 clears the injection).
void failUserMappings(unsigned count);

} // namespace sim
