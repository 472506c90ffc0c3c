// The control driver's user accesses (Cntrldrv/UserAccess.cpp) as Windows
// runs them: real structured exceptions, raised by the probes and by page
// faults inside the copy, caught by the driver's exception protection and
// returned as the status. Runs under Wine, built for each word size (a
// scope table on 64-bit Windows, a registration record on the FS:[0] chain
// on 32-bit Windows); the kernel routines the module calls are played here
// with the behaviour and the calling convention Windows documents for them.
#include <windows.h>
#include <winternl.h>  // NTSTATUS

#include <cstdio>
#include <cstring>

// The module's interface (UserAccess.h, which includes the driver kit's
// headers; this program uses the SDK's).
NTSTATUS copyFromUser(PVOID kernelDestination, ULONG64 userSource, SIZE_T bytes);
NTSTATUS copyToUser(ULONG64 userDestination, const VOID* kernelSource, SIZE_T bytes);
NTSTATUS writeUserU64(ULONG64 userDestination, ULONG64 value);
NTSTATUS mapIntoCaller(PVOID kernel, SIZE_T bytes, ULONG priority, struct _MDL** mdlOut, PVOID* userOut);

namespace {

constexpr NTSTATUS kSuccess = 0;
constexpr NTSTATUS kAccessViolation = static_cast<NTSTATUS>(0xC0000005L);
constexpr NTSTATUS kMisalignment = static_cast<NTSTATUS>(0x80000002L);
constexpr NTSTATUS kInsufficientResources = static_cast<NTSTATUS>(0xC000009AL);
// The highest user address a probe accepts (MmUserProbeAddress), and an
// address of the kernel's half.
#if defined(_WIN64)
constexpr ULONG_PTR kUserProbeAddress = 0x7FFFFFFF0000ULL;
constexpr ULONG64 kKernelAddress = 0xFFFF800000001000ULL;
#else
constexpr ULONG_PTR kUserProbeAddress = 0x7FFF0000UL;
constexpr ULONG64 kKernelAddress = 0x80001000UL;
#endif

int g_failures = 0;

void check(bool ok, const char* what)
{
    std::printf("%s: %s\n", ok ? "ok  " : "FAIL", what);
    if (!ok) ++g_failures;
}

// ---- the kernel routines the module calls -------------------------------

void probe(const void* address, SIZE_T length, ULONG alignment)
{
    if (length == 0) return;
    const auto start = reinterpret_cast<ULONG_PTR>(address);
    if ((start & (alignment - 1)) != 0) RaiseException(static_cast<DWORD>(kMisalignment), 0, 0, nullptr);
    if (start + length < start || start + length > kUserProbeAddress)
        RaiseException(static_cast<DWORD>(kAccessViolation), 0, 0, nullptr);
}

enum class MapBehaviour { Map, Raise };
MapBehaviour g_map = MapBehaviour::Map;
int g_mdlsAllocated = 0;
int g_mdlsFreed = 0;
char g_mdl[64];
char g_view[4096];

#if !defined(_WIN64)
// 32-bit Windows: a routine with exception protection of its own that
// raises from inside it leaves its registration record on the FS:[0] chain,
// above the caller's. The handler of such a record counts how it is called.
int g_innerSearches = 0;
int g_innerUnwinds = 0;

EXCEPTION_DISPOSITION NTAPI innerHandler(EXCEPTION_RECORD* record, PVOID, CONTEXT*, PVOID)
{
    if ((record->ExceptionFlags & EXCEPTION_UNWINDING) != 0) {
        ++g_innerUnwinds;
    } else {
        ++g_innerSearches;
    }
    return ExceptionContinueSearch;
}

// The thread's information block, through its own address at FS:[0x18].
NT_TIB* threadBlock()
{
    NT_TIB* self;
    asm volatile("movl %%fs:0x18, %0" : "=r"(self));
    return self;
}
#endif

}  // namespace

extern "C" {

void NTAPI ProbeForRead(const void* address, SIZE_T length, ULONG alignment) { probe(address, length, alignment); }
void NTAPI ProbeForWrite(void* address, SIZE_T length, ULONG alignment) { probe(address, length, alignment); }

struct _MDL* NTAPI IoAllocateMdl(PVOID, ULONG, BOOLEAN, BOOLEAN, PVOID)
{
    ++g_mdlsAllocated;
    return reinterpret_cast<struct _MDL*>(g_mdl);
}
void NTAPI IoFreeMdl(struct _MDL*) { ++g_mdlsFreed; }
void NTAPI MmBuildMdlForNonPagedPool(struct _MDL*) {}

// A user-mode mapping that fails raises on Windows; it does not return NULL.
PVOID NTAPI MmMapLockedPagesSpecifyCache(struct _MDL*, CCHAR, int, PVOID, ULONG, int)
{
    if (g_map == MapBehaviour::Raise) {
#if !defined(_WIN64)
        EXCEPTION_REGISTRATION_RECORD inner;
        inner.Next = threadBlock()->ExceptionList;
        inner.Handler = innerHandler;
        threadBlock()->ExceptionList = &inner;
#endif
        RaiseException(static_cast<DWORD>(kInsufficientResources), 0, 0, nullptr);
    }
    return g_view;
}

}  // extern "C"

int main()
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const SIZE_T page = info.dwPageSize;
    // Three pages: readable and writable, no access, read-only.
    auto* area = static_cast<unsigned char*>(VirtualAlloc(nullptr, 3 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old;
    VirtualProtect(area + page, page, PAGE_NOACCESS, &old);
    VirtualProtect(area + 2 * page, page, PAGE_READONLY, &old);
    const auto wire = [](const void* p) { return static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(p)); };

    unsigned char kernel[16] = {};
    std::memcpy(area, "client's bytes!", 16);
    check(copyFromUser(kernel, wire(area), 16) == kSuccess && std::memcmp(kernel, "client's bytes!", 16) == 0,
          "a copy from readable user memory succeeds");
    check(copyToUser(wire(area + 32), "driver's bytes!", 16) == kSuccess &&
              std::memcmp(area + 32, "driver's bytes!", 16) == 0,
          "a copy to writable user memory succeeds");
    check(writeUserU64(wire(area + 64), 0x1122334455667788ULL) == kSuccess &&
              *reinterpret_cast<ULONG64*>(area + 64) == 0x1122334455667788ULL,
          "a 64-bit value written to user memory arrives");

    check(copyFromUser(kernel, kKernelAddress, 8) == kAccessViolation,
          "the probe raises for a kernel address; the status comes back");
    check(copyToUser(kUserProbeAddress - 4, kernel, 8) == kAccessViolation,
          "the probe raises for a range that runs past the user space");
    check(copyFromUser(kernel, wire(area + page), 8) == kAccessViolation,
          "a page fault inside the copy from a no-access page comes back as the status");
    check(copyFromUser(kernel, wire(area + page - 4), 8) == kAccessViolation,
          "a copy that runs into a no-access page faults part-way and comes back");
    check(copyToUser(wire(area + 2 * page), kernel, 8) == kAccessViolation,
          "a write to a read-only page faults and comes back");

    // The protection is reusable: faults and successes alternate.
#if !defined(_WIN64)
    EXCEPTION_REGISTRATION_RECORD* const chainHead = threadBlock()->ExceptionList;
#endif
    bool steady = true;
    for (int i = 0; i < 200; ++i) {
        steady &= copyFromUser(kernel, wire(area + page), 4) == kAccessViolation;
        steady &= copyFromUser(kernel, wire(area), 4) == kSuccess;
    }
    check(steady, "faults and successes alternate 200 times");
#if !defined(_WIN64)
    check(threadBlock()->ExceptionList == chainHead, "the exception chain's head is where it was after them");
#endif

    struct _MDL* mdl = nullptr;
    PVOID user = nullptr;
    check(mapIntoCaller(g_view, sizeof g_view, 16, &mdl, &user) == kSuccess && user == g_view && mdl != nullptr,
          "a user mapping that succeeds returns its view and MDL");
    g_map = MapBehaviour::Raise;
    const int freedBefore = g_mdlsFreed;
    check(mapIntoCaller(g_view, sizeof g_view, 16, &mdl, &user) == kInsufficientResources && user == nullptr &&
              mdl == nullptr && g_mdlsFreed == freedBefore + 1,
          "a user mapping that raises frees its MDL and fails with STATUS_INSUFFICIENT_RESOURCES");
#if !defined(_WIN64)
    check(g_innerSearches == 1 && g_innerUnwinds == 1 && threadBlock()->ExceptionList == chainHead,
          "the record the raising routine left on the chain was asked, unwound and taken off");
#endif

    VirtualFree(area, 0, MEM_RELEASE);
    std::printf("%d failure(s)\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}
