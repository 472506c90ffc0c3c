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
    handler; built for the simulated machine, its checked copies
    (ProbeAndCopyFromUser, ProbeAndCopyToUser) and its mapping routine take
    their place and report the same statuses.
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

#elif defined(__x86_64__)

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

#elif defined(__i386__)

// gcc has no __try, and 32-bit Windows has no scope tables: it finds
// exception handlers through the chain of registration records that each
// thread heads at FS:[0], every record on the stack of the frame that
// pushed it (the address of the next record, then the handler). The
// protected call pushes a record of its own around the call, with a slot
// for the exception code after the two words, and takes it off again.
//
// The handler is called for every record of the chain in turn: it answers
// ExceptionContinueSearch while the chain is being unwound; for an
// exception it stores the code in its record's slot, has RtlUnwind unwind
// and take off every record pushed after ours (the callee's own, which are
// told they are unwound), and then, with our record at the head of the
// chain again, resumes the protected frame at the except label: stack
// pointer at the record, frame pointer 24 bytes above it, the frame's
// saved registers restored by its own epilogue. RtlUnwind is a stdcall
// routine and returns to its caller (the target address it is given is
// that return point), so the handler's own arguments are where they were.
// The image carries no table of registered handlers (the GNU linker makes
// none), so the dispatcher takes a handler anywhere in it; the image must
// not be marked NO_SEH (scripts/build-windows.sh checks it).
extern "C" NTSTATUS kolvivuUnderExceptionProtection(PROTECTED_BODY* body, PVOID context);
asm(R"(
    .text
    .p2align 4
    .def _kolvivuExceptionHandler; .scl 3; .type 32; .endef
_kolvivuExceptionHandler:
    movl 4(%esp), %eax             # the exception record
    testl $6, 4(%eax)              # its flags: EXCEPTION_UNWINDING or EXCEPTION_EXIT_UNWIND
    jnz .Lkolvivu_search
    movl 8(%esp), %ecx             # our registration record
    movl (%eax), %edx              # the exception code, into the record's slot
    movl %edx, 8(%ecx)
    pushl $0                       # RtlUnwind(record, return point, exception record, 0)
    pushl %eax
    pushl $.Lkolvivu_unwound
    pushl %ecx
    call *__imp__RtlUnwind@16
.Lkolvivu_unwound:
    movl 8(%esp), %esp             # the protected frame, our record on top
    leal 24(%esp), %ebp
    movl 8(%esp), %eax             # the status: the exception code
    jmp .Lkolvivu_leave
.Lkolvivu_search:
    movl $1, %eax                  # ExceptionContinueSearch
    ret

    .p2align 4
    .def _kolvivuUnderExceptionProtection; .scl 2; .type 32; .endef
    .globl _kolvivuUnderExceptionProtection
_kolvivuUnderExceptionProtection:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    pushl $0                       # the record: the code's slot,
    pushl $_kolvivuExceptionHandler  # the handler,
    pushl %fs:0                    # the next record
    movl %esp, %fs:0
    pushl 12(%ebp)                 # body(context)
    call *8(%ebp)
    addl $4, %esp
.Lkolvivu_leave:
    popl %ecx                      # the chain without our record
    movl %ecx, %fs:0
    addl $8, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
)");

NTSTATUS underExceptionProtection(PROTECTED_BODY* body, PVOID context)
{
    return kolvivuUnderExceptionProtection(body, context);
}

#else
#error "no exception protection for this processor"
#endif

#else  // the simulated machine

// The simulated machine has no structured exceptions: it probes the user
// range and copies in one call, which returns the status the handler above
// would have caught instead of raising. Declared here, as the protected call
// above is, and provided by the machine.
extern "C" NTSTATUS ProbeAndCopyFromUser(PVOID KernelDestination, const VOID* UserSource, SIZE_T Length);
extern "C" NTSTATUS ProbeAndCopyToUser(PVOID UserDestination, const VOID* KernelSource, SIZE_T Length);

NTSTATUS probeAndCopy(PVOID context)
{
    auto* copy = static_cast<UserCopy*>(context);
    return copy->toUser ? ProbeAndCopyToUser(copy->destination, copy->source, copy->bytes)
                        : ProbeAndCopyFromUser(copy->destination, copy->source, copy->bytes);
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
