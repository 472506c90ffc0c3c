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
// base constructor or destructor) is a driver bug: stop the machine.
extern "C" void __cxa_pure_virtual()
{
    KeBugCheckEx(0xE2 /* MANUALLY_INITIATED_CRASH */, 0x4B6F6C76, 0, 0, 0);
}
