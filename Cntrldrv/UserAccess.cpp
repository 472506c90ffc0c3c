/*++
Module: UserAccess.cpp
    The one home of the driver's accesses to user addresses. Each runs as
    the body of a __try/__except(EXCEPTION_EXECUTE_HANDLER) block:
    ProbeForRead/ProbeForWrite raise for a range that is not user space (or
    is misaligned), the copy itself raises for a page the client unmapped or
    protected meanwhile, and MmMapLockedPagesSpecifyCache raises when it
    cannot map a user-mode view. The handler turns the exception into the
    returned status. Runs at PASSIVE_LEVEL in the requesting process.

    Built for Windows, the bodies below run under the structured exception
    handler; built for the simulated machine, its checked copies and its
    mapping routine take their place and report the same statuses.
--*/
#include "UserAccess.h"

#include "ControlProtocol.h"

namespace {

struct UserCopy {
    PVOID destination;
    const VOID* source;
    SIZE_T bytes;
    BOOLEAN toUser;  // the destination is the client's, else the source is
};

struct UserView {
    PMDL mdl;
    ULONG priority;
    PVOID user;  // out
};

typedef NTSTATUS PROTECTED_BODY(PVOID context);

#if defined(_WIN32)

NTSTATUS probeAndCopy(PVOID context)
{
    auto* copy = static_cast<UserCopy*>(context);
    if (copy->toUser) {
        ProbeForWrite(copy->destination, copy->bytes, 1);
    } else {
        ProbeForRead(copy->source, copy->bytes, 1);
    }
    RtlCopyMemory(copy->destination, copy->source, copy->bytes);
    return STATUS_SUCCESS;
}

NTSTATUS mapView(PVOID context)
{
    auto* view = static_cast<UserView*>(context);
    // Newer driver kits declare the priority as ULONG, older ones as the enum.
    view->user = MmMapLockedPagesSpecifyCache(view->mdl, UserMode, MmCached, nullptr, FALSE,
                                              static_cast<MM_PAGE_PRIORITY>(view->priority));
    return STATUS_SUCCESS;
}

#if defined(_MSC_VER)

NTSTATUS underExceptionProtection(PROTECTED_BODY* body, PVOID context)
{
    __try {
        return body(context);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        return GetExceptionCode();
    }
}

#else

// gcc has no __try. This is the code and the scope table that a compiler
// makes of the function above: one scope from the call to its return
// address, handled by the kernel's own __C_specific_handler. The scope's
// filter stores the exception code in the protected frame's spare slot
// (the establisher frame is the stack pointer after the prologue, above
// the callee's 32-byte home area) and answers EXCEPTION_EXECUTE_HANDLER;
// the unwind then lands on the except label, which returns that code.
extern "C" NTSTATUS kolvivuUnderExceptionProtection(PROTECTED_BODY* body, PVOID context);
asm(R"(
    .text
    .p2align 4
    .def kolvivuExceptionFilter; .scl 3; .type 32; .endef
kolvivuExceptionFilter:
    movq (%rcx), %rax
    movl (%rax), %eax
    movl %eax, 32(%rdx)
    movl $1, %eax
    ret

    .p2align 4
    .def kolvivuUnderExceptionProtection; .scl 2; .type 32; .endef
    .globl kolvivuUnderExceptionProtection
kolvivuUnderExceptionProtection:
    .seh_proc kolvivuUnderExceptionProtection
    .seh_handler __C_specific_handler, @except
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    movq %rcx, %rax
    movq %rdx, %rcx
.Lkolvivu_try_begin:
    callq *%rax
    nop
.Lkolvivu_try_end:
    addq $40, %rsp
    ret
.Lkolvivu_try_except:
    movl 32(%rsp), %eax
    addq $40, %rsp
    ret
    .seh_handlerdata
    .long 1
    .rva .Lkolvivu_try_begin
    .rva .Lkolvivu_try_end
    .rva kolvivuExceptionFilter
    .rva .Lkolvivu_try_except
    .text
    .seh_endproc
)");

NTSTATUS underExceptionProtection(PROTECTED_BODY* body, PVOID context)
{
    return kolvivuUnderExceptionProtection(body, context);
}

#endif

#else  // the simulated machine

NTSTATUS probeAndCopy(PVOID context)
{
    auto* copy = static_cast<UserCopy*>(context);
    return copy->toUser ? sim_copy_to_user(copy->destination, copy->source, copy->bytes)
                        : sim_copy_from_user(copy->destination, copy->source, copy->bytes);
}

NTSTATUS mapView(PVOID context)
{
    auto* view = static_cast<UserView*>(context);
    view->user = MmMapLockedPagesSpecifyCache(view->mdl, UserMode, MmCached, nullptr, FALSE, view->priority);
    return STATUS_SUCCESS;
}

NTSTATUS underExceptionProtection(PROTECTED_BODY* body, PVOID context) { return body(context); }

#endif

}  // namespace

NTSTATUS copyFromUser(PVOID kernelDestination, ULONG64 userSource, SIZE_T bytes)
{
    UserCopy copy{kernelDestination, fromWireAddress<const VOID>(userSource), bytes, FALSE};
    return underExceptionProtection(probeAndCopy, &copy);
}

NTSTATUS copyToUser(ULONG64 userDestination, const VOID* kernelSource, SIZE_T bytes)
{
    UserCopy copy{fromWireAddress<VOID>(userDestination), kernelSource, bytes, TRUE};
    return underExceptionProtection(probeAndCopy, &copy);
}

NTSTATUS writeUserU64(ULONG64 userDestination, ULONG64 value)
{
    return copyToUser(userDestination, &value, sizeof value);
}

NTSTATUS mapIntoCaller(PVOID kernel, SIZE_T bytes, ULONG priority, PMDL* mdlOut, PVOID* userOut)
{
    *mdlOut = nullptr;
    *userOut = nullptr;
    PMDL mdl = IoAllocateMdl(kernel, static_cast<ULONG>(bytes), FALSE, FALSE, nullptr);
    if (!mdl) return STATUS_INSUFFICIENT_RESOURCES;
    MmBuildMdlForNonPagedPool(mdl);
    UserView view{mdl, priority, nullptr};
    NTSTATUS status = underExceptionProtection(mapView, &view);
    if (!NT_SUCCESS(status) || view.user == nullptr) {
        IoFreeMdl(mdl);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *mdlOut = mdl;
    *userOut = view.user;
    return STATUS_SUCCESS;
}
