/*++
Module: KernelRuntime.cpp
    The little a C++ kernel-mode driver needs in place of a runtime library:
    operator delete for objects made by the driver kit's tagged pool
    operator new (operator new(size_t, POOL_TYPE, ULONG) of stdunk.h), and
    the pure-virtual-call trap. There is deliberately no untagged operator
    new: every allocation names its pool and tag. Linked into every kernel
    driver of the Windows build.
--*/
#include <wdm.h>

void operator delete(void* memory) noexcept
{
    if (memory) ExFreePool(memory);
}

void operator delete(void* memory, size_t) noexcept
{
    if (memory) ExFreePool(memory);
}

void operator delete[](void* memory) noexcept
{
    if (memory) ExFreePool(memory);
}

void operator delete[](void* memory, size_t) noexcept
{
    if (memory) ExFreePool(memory);
}

// A call through a vtable slot that was never overridden (a call from a
// base constructor or destructor, or through a destroyed object) is a
// driver bug: stop the machine. DRIVER_VIOLATION is the platform's code for
// a fault a driver made, and its dump sends the reader to the faulting
// driver's stack; MANUALLY_INITIATED_CRASH, by contrast, tells the reader a
// user forced the crash. Parameter 1 names the kind of violation: the
// documented kinds (1 and 2) are calls at a wrong IRQL, so this one takes a
// value of its own, "Pure" in ASCII; parameter 2 is the return address of
// the faulting call, inside the driver.
namespace {
constexpr ULONG_PTR PURE_VIRTUAL_CALL_VIOLATION = 0x50757265;
}

extern "C" void __cxa_pure_virtual()
{
    KeBugCheckEx(DRIVER_VIOLATION, PURE_VIRTUAL_CALL_VIOLATION,
                 reinterpret_cast<ULONG_PTR>(__builtin_return_address(0)), 0, 0);
}
