/*++
Module: mm.cpp (simulated platform, I/O manager)
    MDLs and user views of driver memory. A user view maps the same shared
    pages as the pool allocation at a second address inside a reserved arena;
    unmapping puts the range back to no access, so a stale user address faults
    and the kernel's checked copies report STATUS_ACCESS_VIOLATION for it.
--*/
#include "io_internal.h"

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>

namespace sim {
namespace io {

namespace {

constexpr ULONG kMdlTag = poolTag("Mdl ");
constexpr size_t kArenaBytes = size_t(4) << 30;
// New views are placed at a cursor that moves on past each one, so an
// unmapped view's addresses stay invalid while the cursor goes round. Once it
// has passed this span it starts again at the arena's start and takes the
// first gap between the live views. Handing every address out only once
// would run out of arena after a few hundred thousand views, and the
// sanitizer's shadow of every address ever mapped would stay in memory.
constexpr size_t kReuseSpan = size_t(64) << 20;

struct UserView {
    Process* process;
    uintptr_t base;  // page-aligned start in the arena
    size_t bytes;    // whole pages
    PMDL mdl;
};

struct Arena {
    uintptr_t base = 0;
    uintptr_t next = 0;                   // where the next view goes (see kReuseSpan)
    std::map<uintptr_t, UserView> views;  // by base
    unsigned failures = 0;
};

Arena& arena()
{
    static Arena* a = [] {
        auto* fresh = new Arena();
        void* p = mmap(nullptr, kArenaBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            bugCheck("user view arena: address space reservation failed");
        } else {
            fresh->base = reinterpret_cast<uintptr_t>(p);
            fresh->next = fresh->base;
        }
        return fresh;
    }();
    return *a;
}

bool inArena(uintptr_t address)
{
    Arena& a = arena();
    return address >= a.base && address < a.base + kArenaBytes;
}

// The view that contains the address, or nullptr.
const UserView* viewAt(uintptr_t address)
{
    Arena& a = arena();
    auto it = a.views.upper_bound(address);
    if (it == a.views.begin()) {
        return nullptr;
    }
    --it;
    return address < it->second.base + it->second.bytes ? &it->second : nullptr;
}

// Lock held: the first place at or after `from` where `span` bytes overlap
// no view and no view's guard page, or 0.
uintptr_t freeRangeFrom(const Arena& a, uintptr_t from, size_t span)
{
    const uintptr_t limit = a.base + kArenaBytes;
    uintptr_t at = from;
    while (span <= limit - at) {
        auto it = a.views.lower_bound(at);
        if (it != a.views.begin()) {
            const UserView& before = std::prev(it)->second;
            if (before.base + before.bytes + PAGE_SIZE > at) {
                at = before.base + before.bytes + PAGE_SIZE;
                continue;
            }
        }
        if (it == a.views.end() || it->first - at >= span) {
            return at;
        }
        at = it->second.base + it->second.bytes + PAGE_SIZE;
    }
    return 0;
}

#if defined(__SANITIZE_THREAD__)
#define KOLVIVU_FAULTS_THROUGH_KERNEL 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KOLVIVU_FAULTS_THROUGH_KERNEL 1
#endif
#endif

#if KOLVIVU_FAULTS_THROUGH_KERNEL
// ThreadSanitizer holds a synchronous fault back and runs no handler that
// jumps out of it, so its builds let the kernel try the pages instead: a copy
// between this process's own addresses through process_vm_readv gives a short
// count where the access would fault (an unmapped or reserved page, a
// read-only destination). A system call per copy, in those builds only.
bool kernelCopy(void* destination, const void* source, size_t length)
{
    iovec local{destination, length};
    iovec remote{const_cast<void*>(source), length};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

bool guardedAccess(void* destination, const void* source, size_t length)
{
    if (destination != nullptr) {
        return kernelCopy(destination, source, length);
    }
    const auto start = reinterpret_cast<uintptr_t>(source);
    for (uintptr_t page = start & ~uintptr_t(PAGE_SIZE - 1); page < start + length; page += PAGE_SIZE) {
        unsigned char byte;
        if (!kernelCopy(&byte, reinterpret_cast<const void*>(page < start ? start : page), 1)) {
            return false;
        }
    }
    return true;
}
#else
// A user address outside the views is tried as the kernel's access under an
// exception handler would try it: the access runs, and a fault it meets
// (SIGSEGV or SIGBUS: an unmapped, reserved or, for a write, read-only page)
// jumps back to the guard, which reports it. Nothing is asked of the kernel
// unless the access faults, so a good address costs no system call, and the
// answer is always that of the mapping as it is now. A fault outside a
// guarded access goes on to the handler that was there before.
struct FaultGuard {
    sigjmp_buf resume;
};

// Initial-exec: read in the signal handler, which must not allocate.
thread_local FaultGuard* t_faultGuard [[gnu::tls_model("initial-exec")]] = nullptr;
struct sigaction g_previousSegv;
struct sigaction g_previousBus;

void onFault(int signal, siginfo_t* info, void* context)
{
    if (FaultGuard* guard = t_faultGuard) {
        t_faultGuard = nullptr;
        siglongjmp(guard->resume, 1);
    }
    const struct sigaction& previous = signal == SIGBUS ? g_previousBus : g_previousSegv;
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
    } else {
        // The access runs again when this returns and, with the default
        // action back, ends the process as it would have without us.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigaction(signal, &fallback, nullptr);
    }
}

void installFaultHandler()
{
    static const bool installed = [] {
        // SA_NODEFER: the jump out of the handler restores no signal mask
        // (that would be a system call per access), so the signal must not
        // be blocked while the handler runs.
        struct sigaction action {};
        action.sa_sigaction = onFault;
        action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &g_previousSegv);
        sigaction(SIGBUS, &action, &g_previousBus);
        return true;
    }();
    (void)installed;
}

// The accesses themselves, out of sight of the compiler (which could move
// them out of the guard) and of the sanitizers (a user range is the user's:
// the copy is checked by the guard, not by their shadow of the heap).
void rawCopy(void* destination, const void* source, size_t length)
{
#if defined(__x86_64__)
    asm volatile("rep movsb" : "+D"(destination), "+S"(source), "+c"(length) : : "memory");
#else
    auto* to = static_cast<volatile unsigned char*>(destination);
    auto* from = static_cast<const volatile unsigned char*>(source);
    for (size_t i = 0; i < length; ++i) {
        to[i] = from[i];
    }
#endif
}

void rawTouch(uintptr_t address)
{
#if defined(__x86_64__)
    unsigned char byte;
    asm volatile("movb (%1), %0" : "=r"(byte) : "r"(address) : "memory");
    (void)byte;
#else
    (void)*reinterpret_cast<const volatile unsigned char*>(address);
#endif
}

// Copies between this process's own addresses, or (destination null) reads
// one byte of every page of the source range; false at the first fault.
bool guardedAccess(void* destination, const void* source, size_t length)
{
    installFaultHandler();
    FaultGuard guard;
    if (sigsetjmp(guard.resume, 0) != 0) {
        return false;  // the handler cleared the guard
    }
    t_faultGuard = &guard;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    if (destination != nullptr) {
        rawCopy(destination, source, length);
    } else {
        const auto start = reinterpret_cast<uintptr_t>(source);
        for (uintptr_t page = start & ~uintptr_t(PAGE_SIZE - 1); page < start + length; page += PAGE_SIZE) {
            rawTouch(page < start ? start : page);
        }
    }
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    t_faultGuard = nullptr;
    return true;
}
#endif

NTSTATUS probe(const volatile void* address, SIZE_T length, ULONG alignment)
{
    if (length == 0) {
        return STATUS_SUCCESS;
    }
    if (alignment > 1 && (reinterpret_cast<uintptr_t>(address) & (alignment - 1)) != 0) {
        return STATUS_DATATYPE_MISALIGNMENT;
    }
    return checkUserRange(currentProcess(), const_cast<const void*>(address), length);
}

std::string unhandledProbeException(const char* routine, NTSTATUS status)
{
    char code[16];
    std::snprintf(code, sizeof code, "%08X", static_cast<unsigned>(status));
    return std::string("KMODE_EXCEPTION_NOT_HANDLED: ") + routine + " raised " + code + " outside exception protection";
}

}  // namespace

namespace {

enum class UserRange { Invalid, InViews, OwnMemory };

// What a non-empty user range is short of trying its pages: invalid (low,
// wrapping, kernel space, or arena addresses that are not this process's
// live views), all in this process's views, or the process's own memory
// outside the arena, whose pages a guarded copy still has to try.
UserRange classifyUserRange(Process* process, const void* address, SIZE_T length)
{
    auto start = reinterpret_cast<uintptr_t>(address);
    uintptr_t last = start + length - 1;
    if (start < 0x10000 || last < start) {
        return UserRange::Invalid;
    }
    if (inArena(start) || inArena(last)) {  // the arena's place never changes
        // Inside the arena only live views of this process are user memory.
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        uintptr_t at = start;
        while (at <= last) {
            const UserView* view = viewAt(at);
            if (view == nullptr || view->process != process) {
                return UserRange::Invalid;
            }
            at = view->base + view->bytes;
        }
        return UserRange::InViews;
    }
    // The pool's whole address range is kernel space, in use or not.
    return poolRangeOverlaps(address, length) ? UserRange::Invalid : UserRange::OwnMemory;
}

}  // namespace

NTSTATUS checkUserRange(Process* process, const void* address, SIZE_T length)
{
    if (length == 0) {
        return STATUS_SUCCESS;
    }
    switch (classifyUserRange(process, address, length)) {
    case UserRange::Invalid: return STATUS_ACCESS_VIOLATION;
    case UserRange::InViews: return STATUS_SUCCESS;
    case UserRange::OwnMemory: break;
    }
    return guardedAccess(nullptr, address, length) ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

namespace {

// A checked copy: a range of views copies directly; the process's own memory
// through the guarded copy, which fails on the first page it cannot read or
// write, as the copy under an exception handler would fault there.
NTSTATUS copyUser(void* destination, const void* source, SIZE_T length, bool toUser)
{
    if (length == 0) {
        return STATUS_SUCCESS;
    }
    const void* user = toUser ? destination : source;
    switch (classifyUserRange(currentProcess(), user, length)) {
    case UserRange::Invalid: return STATUS_ACCESS_VIOLATION;
    case UserRange::InViews: std::memcpy(destination, source, length); return STATUS_SUCCESS;
    case UserRange::OwnMemory: break;
    }
    return guardedAccess(destination, source, length) ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

}  // namespace

size_t mdlViewCount(PMDL mdl)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    size_t n = 0;
    for (const auto& entry : arena().views) {
        n += entry.second.mdl == mdl ? 1 : 0;
    }
    return n;
}

size_t viewCount(const Process* process)
{
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    size_t n = 0;
    for (const auto& entry : arena().views) {
        n += entry.second.process == process ? 1 : 0;
    }
    return n;
}

}  // namespace io

void failUserMappings(unsigned count)
{
    std::lock_guard<std::recursive_mutex> guard(io::g_lock);
    io::arena().failures = count;
}

}  // namespace sim

using namespace sim;
using namespace sim::io;

extern "C" {

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp)
{
    (void)ChargeQuota;
    std::optional<ScopedCurrentImage> charge;
    if (const void* image = callerImage(__builtin_return_address(0))) {
        charge.emplace(image);
    }
    auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MDL), kMdlTag));
    if (mdl == nullptr) {
        return nullptr;
    }
    std::memset(mdl, 0, sizeof(MDL));
    auto va = reinterpret_cast<uintptr_t>(VirtualAddress);
    mdl->Size = (CSHORT)sizeof(MDL);
    mdl->StartVa = reinterpret_cast<PVOID>(va & ~uintptr_t(PAGE_SIZE - 1));
    mdl->ByteOffset = (ULONG)(va & (PAGE_SIZE - 1));
    mdl->ByteCount = Length;
    if (Irp != nullptr) {
        if (SecondaryBuffer) {
            PMDL* link = &Irp->MdlAddress;
            while (*link != nullptr) {
                link = &(*link)->Next;
            }
            *link = mdl;
        } else {
            Irp->MdlAddress = mdl;
        }
    }
    return mdl;
}

VOID IoFreeMdl(PMDL Mdl)
{
    {
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        for (const auto& entry : arena().views) {
            if (entry.second.mdl == Mdl) {
                bugCheck("IoFreeMdl: the MDL still has a user view mapped (MmUnmapLockedPages first)");
                return;
            }
        }
    }
    ExFreePoolWithTag(Mdl, kMdlTag);
}

VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList)
{
    PVOID va = MmGetMdlVirtualAddress(MemoryDescriptorList);
    int fd;
    uint64_t offset;
    const char* last =
        static_cast<const char*>(va) + (MemoryDescriptorList->ByteCount ? MemoryDescriptorList->ByteCount - 1 : 0);
    if (!poolBacking(va, &fd, &offset) || !poolBacking(last, &fd, &offset)) {
        bugCheck("MmBuildMdlForNonPagedPool: the range is not inside a live pool allocation");
        return;
    }
    MemoryDescriptorList->MappedSystemVa = va;
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority)
{
    (void)Priority;
    return Mdl->MappedSystemVa != nullptr ? Mdl->MappedSystemVa : MmGetMdlVirtualAddress(Mdl);
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE CacheType,
                                   PVOID RequestedAddress, ULONG BugCheckOnFailure, ULONG Priority)
{
    (void)CacheType;
    (void)RequestedAddress;
    (void)BugCheckOnFailure;
    (void)Priority;
    PMDL mdl = MemoryDescriptorList;
    if (AccessMode == KernelMode) {
        return MmGetSystemAddressForMdlSafe(mdl, Priority);
    }
    if (KeGetCurrentIrql() > APC_LEVEL) {
        bugCheck("MmMapLockedPagesSpecifyCache(UserMode) above APC_LEVEL");
        return nullptr;
    }
    Process* process = currentProcess();
    if (process->system) {
        bugCheck("MmMapLockedPagesSpecifyCache(UserMode) in the system process: there is no user space");
        return nullptr;
    }
    if (mdl->ByteCount == 0) {
        return nullptr;
    }
    // The pages behind the range: one pool allocation, contiguous in its file.
    int fd;
    int lastFd;
    uint64_t firstOffset;
    uint64_t lastOffset;
    auto start = reinterpret_cast<uintptr_t>(mdl->StartVa);
    uintptr_t lastByte = start + mdl->ByteOffset + mdl->ByteCount - 1;
    if (!poolBacking(reinterpret_cast<void*>(start + mdl->ByteOffset), &fd, &firstOffset) ||
        !poolBacking(reinterpret_cast<void*>(lastByte), &lastFd, &lastOffset) || fd != lastFd ||
        lastOffset - firstOffset != (lastByte & ~uintptr_t(PAGE_SIZE - 1)) - start) {
        bugCheck("MmMapLockedPagesSpecifyCache: the MDL does not describe mappable pool memory");
        return nullptr;
    }
    size_t bytes = ((lastByte | (PAGE_SIZE - 1)) + 1) - start;
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    Arena& a = arena();
    if (a.failures != 0) {
        --a.failures;
        return nullptr;
    }
    // A guard page after every view keeps views from touching.
    const size_t span = bytes + PAGE_SIZE;
    uintptr_t base = freeRangeFrom(a, a.next, span);
    if (base == 0) {
        base = freeRangeFrom(a, a.base, span);
    }
    if (base == 0) {
        return nullptr;
    }
    void* mapped = mmap(reinterpret_cast<void*>(base), bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd,
                        (off_t)firstOffset);
    if (mapped == MAP_FAILED) {
        return nullptr;
    }
    a.next = base + span - a.base >= kReuseSpan ? a.base : base + span;
    a.views[base] = UserView{process, base, bytes, mdl};
    return reinterpret_cast<PVOID>(base + mdl->ByteOffset);
}

VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList)
{
    auto address = reinterpret_cast<uintptr_t>(BaseAddress);
    if (!inArena(address)) {
        return;  // a kernel-mode mapping is the pool address itself
    }
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    Arena& a = arena();
    auto it = a.views.find(address & ~uintptr_t(PAGE_SIZE - 1));
    if (it == a.views.end() || it->second.mdl != MemoryDescriptorList) {
        bugCheck("MmUnmapLockedPages: no user view of this MDL at that address");
        return;
    }
    if (it->second.process != currentProcess()) {
        bugCheck("MmUnmapLockedPages: the view belongs to process \"" + it->second.process->name +
                 "\", not to the current process \"" + currentProcess()->name + "\"");
        return;
    }
    mmap(reinterpret_cast<void*>(it->second.base), it->second.bytes, PROT_NONE,
         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
    a.views.erase(it);
    pagesViewUnmapped(MemoryDescriptorList);
}

VOID ProbeForRead(const volatile VOID* Address, SIZE_T Length, ULONG Alignment)
{
    NTSTATUS status = probe(Address, Length, Alignment);
    if (!NT_SUCCESS(status)) {
        bugCheck(unhandledProbeException("ProbeForRead", status));
    }
}

VOID ProbeForWrite(volatile VOID* Address, SIZE_T Length, ULONG Alignment)
{
    NTSTATUS status = probe(Address, Length, Alignment);
    if (!NT_SUCCESS(status)) {
        bugCheck(unhandledProbeException("ProbeForWrite", status));
    }
}

NTSTATUS sim_copy_from_user(PVOID KernelDestination, const VOID* UserSource, SIZE_T Length)
{
    return io::copyUser(KernelDestination, UserSource, Length, false);
}

NTSTATUS sim_copy_to_user(PVOID UserDestination, const VOID* KernelSource, SIZE_T Length)
{
    return io::copyUser(UserDestination, KernelSource, Length, true);
}

NTSTATUS ProbeAndCopyFromUser(PVOID KernelDestination, const VOID* UserSource, SIZE_T Length)
{
    return io::copyUser(KernelDestination, UserSource, Length, false);
}

NTSTATUS ProbeAndCopyToUser(PVOID UserDestination, const VOID* KernelSource, SIZE_T Length)
{
    return io::copyUser(UserDestination, KernelSource, Length, true);
}

}  // extern "C"
