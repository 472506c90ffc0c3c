// Contract tests of the machine's request packets: completion routines run up
// the stack with the right device and flags, STATUS_MORE_PROCESSING_REQUIRED
// hands the packet back and a later completion resumes the walk, pending is
// propagated, and the faults a real machine stops on are caught and named.
#include <gtest/gtest.h>

#include <sim/machine.h>
#include <sim/pnp.h>
#include <sim/pool.h>
#include <wdm.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// A two-device stack of drivers living in the test: the lower one holds
// every request until the test completes it.
std::vector<std::string> g_log;
// Holds the packet the lower dispatch last pended, so a test can complete it itself. SetUp sets it
// back to nullptr, so a packet left over from an earlier test never counts as held.
PIRP g_held = nullptr;

// Every request is marked pending before it is stored and STATUS_PENDING is returned. Because of
// that, the completion walk sets PendingReturned for the location above, which the upper routine
// logs as pending=1.
NTSTATUS lowerDispatch(PDEVICE_OBJECT, PIRP irp)
{
    IoMarkIrpPending(irp);
    g_held = irp;
    return STATUS_PENDING;
}

NTSTATUS lowerEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &lowerDispatch;
    return STATUS_SUCCESS;
}

// State that upperDispatch and upperCompletion share. SetUp replaces it with a fresh value before
// each test, so hold starts as true every time.
struct UpperState {
    PDEVICE_OBJECT lower = nullptr;
    int calls = 0;
    bool hold = true;  // first completion stops with MORE_PROCESSING_REQUIRED
};
UpperState g_upper;

// On its first call, while hold is true, it returns MORE_PROCESSING_REQUIRED; the walk stops with
// the packet parked at the upper location. Every later call carries pending upward and lets the
// walk go on to the caller's routine. The device it gets is the upper one, because the routine
// sits in the lower location.
NTSTATUS upperCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    (void)context;
    g_log.push_back(std::string("upper-routine device=") + (device != nullptr ? "upper" : "null") +
                    " pending=" + (irp->PendingReturned ? "1" : "0"));
    if (g_upper.hold) {
        g_upper.hold = false;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // The pending mark is set again for the location above, so the caller sees the same pending
    // state the lower driver reported before the walk goes on.
    if (irp->PendingReturned) {
        IoMarkIrpPending(irp);
    }
    return STATUS_CONTINUE_COMPLETION;
}

// The copy clears the next location's control flags, so the completion routine has to be set after
// the copy or it would never run. The lower driver's STATUS_PENDING goes back to the caller
// unchanged.
NTSTATUS upperDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    (void)device;
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, &upperCompletion, nullptr, TRUE, TRUE, TRUE);
    return IoCallDriver(g_upper.lower, irp);
}

NTSTATUS upperEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &upperDispatch;
    return STATUS_SUCCESS;
}

// The routine sits in the location the top device takes, so it runs last in the walk and gets a
// null device, since no location lies above it. It sets the caller's flag through the context. Its
// MORE_PROCESSING_REQUIRED keeps the IoAllocateIrp packet with the test for IoFreeIrp, instead of
// letting the walk reach the top.
NTSTATUS callerCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    g_log.push_back(std::string("caller-routine device=") + (device != nullptr ? "set" : "null") +
                    " status=" + std::to_string(irp->IoStatus.Status));
    *static_cast<bool*>(context) = true;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Each test gets a fresh machine with a two-device stack, upper over lower, and the fixture takes
// it down again in reverse order.
class Irps : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::resetMachine();
        g_log.clear();
        g_held = nullptr;
        g_upper = UpperState{};
        m_lowerDriver = sim::pnp::createDriverObject("TestLower", &lowerEntry);
        m_upperDriver = sim::pnp::createDriverObject("TestUpper", &upperEntry);
        ASSERT_EQ(IoCreateDevice(m_lowerDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &m_lower), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(m_upperDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &m_top), STATUS_SUCCESS);
        // Attaching returns the device the upper one now sits on, which upperDispatch sends to.
        // The top's StackSize becomes the lower's plus one: 2, as the first test checks.
        g_upper.lower = IoAttachDeviceToDeviceStack(m_top, m_lower);
        ASSERT_EQ(g_upper.lower, m_lower);
    }
    void TearDown() override
    {
        // The upper device is detached from the lower before either one is deleted. The driver
        // objects go only after their devices are gone.
        IoDetachDevice(m_lower);
        IoDeleteDevice(m_top);
        IoDeleteDevice(m_lower);
        sim::pnp::deleteDriverObject(m_upperDriver);
        sim::pnp::deleteDriverObject(m_lowerDriver);
        sim::resetMachine();
    }
    // The packet gets one location per device in the stack. The caller's routine is put in the
    // first location the top device will use.
    PIRP newRequest(bool* done)
    {
        PIRP irp = IoAllocateIrp(m_top->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, &callerCompletion, done, TRUE, TRUE, TRUE);
        return irp;
    }

    PDRIVER_OBJECT m_lowerDriver = nullptr;
    PDRIVER_OBJECT m_upperDriver = nullptr;
    PDEVICE_OBJECT m_lower = nullptr;
    PDEVICE_OBJECT m_top = nullptr;
};

TEST_F(Irps, MoreProcessingRequiredStopsTheWalkAndALaterCompletionResumesIt)
{
    bool done = false;
    PIRP irp = newRequest(&done);
    // Two locations: the top device takes one and the lower device the other.
    ASSERT_EQ(m_top->StackSize, 2);
    EXPECT_EQ(IoCallDriver(m_top, irp), STATUS_PENDING);
    ASSERT_EQ(g_held, irp);
    // While the lower driver holds the packet, the current location is the lower device's.
    EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->DeviceObject, m_lower);

    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // The upper routine ran, saw the lower driver's pending, and kept the packet.
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0], "upper-routine device=upper pending=1");
    EXPECT_FALSE(done);
    // The walk stopped at the upper location, so the packet is current there again and the upper
    // driver may complete it a second time.
    EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->DeviceObject, m_top);

    // The upper driver completes it again: the walk goes on to the caller.
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    ASSERT_EQ(g_log.size(), 2u);
    EXPECT_EQ(g_log[1], "caller-routine device=null status=" + std::to_string(STATUS_CANCELLED));
    EXPECT_TRUE(done);
    // Freeing the packet falls to the test, because the caller's routine kept it with
    // MORE_PROCESSING_REQUIRED.
    IoFreeIrp(irp);
}

TEST_F(Irps, RoutineRunsOnlyForTheOutcomesItAskedFor)
{
    struct Case {
        const char* name;
        NTSTATUS status;
        bool cancel;
        BOOLEAN onSuccess, onError, onCancel;
        bool expected;
    };
    // STATUS_BUFFER_OVERFLOW is a warning and fails NT_SUCCESS, so it is taken by the onError
    // flag. A cancelled packet needs both Cancel set and the onCancel flag.
    const Case cases[] = {
        {"success wanted", STATUS_SUCCESS, false, TRUE, FALSE, FALSE, true},
        {"success unwanted", STATUS_SUCCESS, false, FALSE, TRUE, TRUE, false},
        {"warning counts as error", STATUS_BUFFER_OVERFLOW, false, FALSE, TRUE, FALSE, true},
        {"error unwanted", STATUS_UNSUCCESSFUL, false, TRUE, FALSE, FALSE, false},
        {"cancelled, cancel only", STATUS_CANCELLED, true, FALSE, FALSE, TRUE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool done = false;
        // The packet has a single location and goes straight to the lower device, so only the
        // caller's routine is set.
        PIRP irp = IoAllocateIrp(1, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, &callerCompletion, &done, c.onSuccess, c.onError, c.onCancel);
        ASSERT_EQ(IoCallDriver(m_lower, irp), STATUS_PENDING);
        irp->Cancel = c.cancel;
        irp->IoStatus.Status = c.status;
        // When the routine is not called, nothing returns MORE_PROCESSING_REQUIRED. The walk then
        // reaches the top of an IoAllocateIrp packet, and the machine records that as one bug
        // check.
        sim::ScopedBugCheckRecorder recorder;  // the uncalled routine lets it reach the top
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        EXPECT_EQ(done, c.expected);
        EXPECT_EQ(recorder.count(), c.expected ? 0u : 1u);
        IoFreeIrp(irp);
    }
}

TEST_F(Irps, CompletingTwiceOrToTheTopOfAnAllocatedPacketIsABugCheck)
{
    bool done = false;
    PIRP irp = newRequest(&done);
    // With hold false, the upper routine lets the very first completion run on to the caller's
    // routine.
    g_upper.hold = false;
    ASSERT_EQ(IoCallDriver(m_top, irp), STATUS_PENDING);
    g_held->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(g_held, IO_NO_INCREMENT);
    ASSERT_TRUE(done);
    {
        sim::ScopedBugCheckRecorder recorder;
        // The packet already reached the caller and sits past its last location. Completing it
        // again is recorded, and the message names IoAllocateIrp.
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        ASSERT_EQ(recorder.count(), 1u);
        EXPECT_NE(recorder.messages()[0].find("IoAllocateIrp"), std::string::npos);
    }
    IoFreeIrp(irp);

    PIRP held = IoAllocateIrp(1, FALSE);
    IoGetNextIrpStackLocation(held)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    IoSetCompletionRoutine(held, &callerCompletion, &done, TRUE, TRUE, TRUE);
    ASSERT_EQ(IoCallDriver(m_lower, held), STATUS_PENDING);
    IoCompleteRequest(held, IO_NO_INCREMENT);
    sim::ScopedBugCheckRecorder recorder;
    // The first completion already ran the caller's routine and left the packet at its top, so
    // this second one has no location to walk to.
    IoCompleteRequest(held, IO_NO_INCREMENT);  // nobody above it any more
    EXPECT_EQ(recorder.count(), 1u);
    IoSkipCurrentIrpStackLocation(held);  // and once more past the top
    IoCompleteRequest(held, IO_NO_INCREMENT);
    ASSERT_EQ(recorder.count(), 2u);
    EXPECT_NE(recorder.messages()[1].find("MULTIPLE_IRP_COMPLETE_REQUESTS"), std::string::npos);
    // The location is moved back into range before the packet is freed, undoing the skip above.
    IoSetNextIrpStackLocation(held);
    IoFreeIrp(held);
}

TEST_F(Irps, RequestsToADeletedOrRemovedDeviceAreABugCheck)
{
    // The helper completes a pended packet itself as a success, then frees the packet and returns
    // what IoCallDriver gave. The caller's routine keeps each packet from reaching the top.
    auto send = [](PDEVICE_OBJECT device, UCHAR major, UCHAR minor, bool* done) {
        PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = major;
        next->MinorFunction = minor;
        IoSetCompletionRoutine(irp, &callerCompletion, done, TRUE, TRUE, TRUE);
        NTSTATUS status = IoCallDriver(device, irp);
        if (status == STATUS_PENDING) {
            g_held->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(g_held, IO_NO_INCREMENT);
        }
        IoFreeIrp(irp);
        return status;
    };
    bool done = false;
    {
        // REMOVE reaches the lower device: from then on only the Plug and
        // Play manager's own requests may reach it.
        sim::ScopedBugCheckRecorder recorder;
        send(m_lower, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, &done);
        EXPECT_EQ(recorder.count(), 0u);
        done = false;
        // The refused request is completed with STATUS_NO_SUCH_DEVICE and recorded once. Its
        // completion routine still runs, so done is set.
        EXPECT_EQ(send(m_lower, IRP_MJ_DEVICE_CONTROL, 0, &done), STATUS_NO_SUCH_DEVICE);
        ASSERT_EQ(recorder.count(), 1u);
        EXPECT_NE(recorder.messages()[0].find("REMOVE has already reached"), std::string::npos);
        EXPECT_TRUE(done) << "the refused request still completes";
        send(m_lower, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, &done);
        EXPECT_EQ(recorder.count(), 1u) << "a second REMOVE for a device that is gone";
    }
    {
        // A deleted device whose memory a reference still keeps.
        PDEVICE_OBJECT extra = nullptr;
        ASSERT_EQ(IoCreateDevice(m_lowerDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &extra), STATUS_SUCCESS);
        // The extra reference keeps the device object's memory alive after IoDeleteDevice, so the
        // request below reaches a deleted device rather than freed memory.
        ObReferenceObject(extra);
        IoDeleteDevice(extra);
        sim::ScopedBugCheckRecorder recorder;
        EXPECT_EQ(send(extra, IRP_MJ_DEVICE_CONTROL, 0, &done), STATUS_NO_SUCH_DEVICE);
        ASSERT_EQ(recorder.count(), 1u);
        EXPECT_NE(recorder.messages()[0].find("was deleted"), std::string::npos);
        // The reference taken above is dropped last, after the request is finished.
        ObDereferenceObject(extra);
    }
}

TEST_F(Irps, BuiltControlRequestCopiesBackOnlyWhenItDidNotFail)
{
    // These three outcomes are success, a warning and an error. Only the error, which NT_ERROR
    // selects, should leave the caller's output buffer as it was.
    for (NTSTATUS status : {STATUS_SUCCESS, STATUS_BUFFER_OVERFLOW, STATUS_UNSUCCESSFUL}) {
        SCOPED_TRACE(status);
        char input[8] = "request";
        char output[8] = "-------";
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(0x22, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS), m_lower,
                                                 input, sizeof input, output, sizeof output, FALSE, &event, &iosb);
        ASSERT_NE(irp, nullptr);
        ASSERT_EQ(IoCallDriver(m_lower, irp), STATUS_PENDING);
        // Eight bytes: the seven letters and their terminator. With Information set to 8, a
        // copy-back fills the whole 8-byte output buffer.
        std::memcpy(g_held->AssociatedIrp.SystemBuffer, "answer!", 8);
        g_held->IoStatus.Status = status;
        g_held->IoStatus.Information = 8;
        IoCompleteRequest(g_held, IO_NO_INCREMENT);
        // The event is signalled for all three outcomes, even when nothing was copied back.
        EXPECT_EQ(KeReadStateEvent(&event), 1);
        EXPECT_EQ(iosb.Status, status);
        EXPECT_STREQ(output, NT_ERROR(status) ? "-------" : "answer!");
    }
}

// A cancel on one thread against the completion side on another, as a driver
// that queues a request with a cancel routine meets it: whoever clears the
// cancel routine completes the packet, exactly once, and the completion side
// reads the cancel flag while IoCancelIrp may be setting it.
std::atomic<int> g_completions{0};
// Counts how often the cancel routine, rather than the test thread, completed a packet. The test
// only records this number, because the timing of the race decides it.
std::atomic<int> g_cancelledByRoutine{0};

// The cancel spin lock is released at the saved IRQL before completing, because IoCancelIrp holds
// that lock while it calls the routine.
VOID raceCancelRoutine(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    g_cancelledByRoutine.fetch_add(1);
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Counts each completion exactly where it happens. MORE_PROCESSING_REQUIRED leaves the packet for
// the test loop to free.
NTSTATUS raceCompletion(PDEVICE_OBJECT, PIRP, PVOID)
{
    g_completions.fetch_add(1);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(Irps, CancelAndCompletionOnTwoThreadsCompleteEachPacketOnce)
{
    constexpr int kRounds = 400;
    g_completions = 0;
    g_cancelledByRoutine = 0;
    // Handshake for each round: the canceller waits until round equals r, cancels target, and then
    // publishes r in cancelled.
    std::atomic<int> round{-1};
    std::atomic<int> cancelled{-1};
    std::atomic<PIRP> target{nullptr};
    sim::Thread* canceller = sim::createThread([&] {
        for (int r = 0; r < kRounds; ++r) {
            while (round.load() != r) std::this_thread::yield();
            IoCancelIrp(target.load());
            cancelled.store(r);
        }
    });
    int flagSeen = 0;
    for (int r = 0; r < kRounds; ++r) {
        PIRP irp = IoAllocateIrp(1, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, &raceCompletion, nullptr, TRUE, TRUE, TRUE);
        ASSERT_EQ(IoCallDriver(m_lower, irp), STATUS_PENDING);
        // The cancel routine is set only after the lower driver pended the packet, just as a
        // queuing driver would set it.
        IoSetCancelRoutine(irp, &raceCancelRoutine);
        target.store(irp);
        round.store(r);
        // Yields 0 to 15 times, depending on the round, to spread the cancel over the moments
        // before, during and after the clear below.
        for (int spin = r % 16; spin > 0; --spin) std::this_thread::yield();
        // A non-null result means this side took the routine away before the cancel did, so this
        // side completes the packet. A null result means the cancel routine owns the completion.
        if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
            // Cancel may already be set even when this side won, because IoCancelIrp sets the flag
            // before it looks for a routine.
            const bool flag = irp->Cancel;
            flagSeen += flag ? 1 : 0;
            irp->IoStatus.Status = flag ? STATUS_CANCELLED : STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
        while (cancelled.load() != r || g_completions.load() != r + 1) std::this_thread::yield();
        IoFreeIrp(irp);
    }
    KeWaitForSingleObject(sim::threadObject(canceller), Executive, KernelMode, FALSE, nullptr);
    sim::releaseThread(canceller);
    // Exactly one completion per round, whichever side made it.
    EXPECT_EQ(g_completions.load(), kRounds);
    RecordProperty("cancelledByRoutine", g_cancelledByRoutine.load());
    RecordProperty("flagSeenByCompleter", flagSeen);
}

TEST_F(Irps, RemoveLockWaitsForHoldersAndThenRefuses)
{
    IO_REMOVE_LOCK lock;
    IoInitializeRemoveLock(&lock, 0, 0, 0);
    // Hold 1 is taken with a null tag, for the remover itself.
    ASSERT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_SUCCESS);  // the remover's own
    // Hold 2 is taken with the lock's own address as its tag.
    ASSERT_EQ(IoAcquireRemoveLock(&lock, &lock), STATUS_SUCCESS);    // a request in flight
    bool waited = false;
    sim::Thread* remover = sim::createThread([&] {
        // The wait releases the remover's own hold and then blocks until the request's hold is
        // released.
        IoReleaseRemoveLockAndWait(&lock, nullptr);
        waited = true;
    });
    // Lets the remover thread run until it blocks in the wait.
    sim::settle();
    EXPECT_FALSE(waited);
    // Once removal has begun, every new acquire is refused.
    EXPECT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_DELETE_PENDING);
    // The request's hold is released with the same tag it was taken with; that was the last hold,
    // so the remover's wait can end.
    IoReleaseRemoveLock(&lock, &lock);
    KeWaitForSingleObject(sim::threadObject(remover), Executive, KernelMode, FALSE, nullptr);
    sim::releaseThread(remover);
    EXPECT_TRUE(waited);
}

// IoSetCompletionRoutineEx: the routine gets its own context and device, may
// attach the next routine to the same location from inside (a request
// resubmitted from its completion), and a context whose routine never ran
// stays allocated and charged; injected pool failures refuse it.
struct Resubmit {
    // How many more times the routine sends the packet on, how many times it has run, and the
    // device it sends to.
    int left = 0;
    int runs = 0;
    PDEVICE_OBJECT device = nullptr;
};

// The packet has one location, so the routine gets a null device. On each run it arms the same
// next location again with the Ex variant and sends the packet back down, where it pends again. It
// always returns MORE_PROCESSING_REQUIRED, so the packet stays with the test.
NTSTATUS resubmitCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto* r = static_cast<Resubmit*>(context);
    ++r->runs;
    EXPECT_EQ(device, nullptr);
    // The decrement happens after the test. With left at 3, runs 1 to 3 send the packet on and run
    // 4 does not, which gives the four completions the test makes.
    if (r->left-- > 0) {
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        EXPECT_EQ(IoSetCompletionRoutineEx(r->device, irp, &resubmitCompletion, r, TRUE, TRUE, TRUE), STATUS_SUCCESS);
        IoCallDriver(r->device, irp);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(Irps, CompletionRoutineExContextsAreResubmittedAndLeftChargedOrRefused)
{
    // The number of allocations still outstanding under the tag the Ex contexts are charged to.
    constexpr ULONG kTag = sim::poolTag("IoCr");
    const uint64_t before = sim::poolTagStats(kTag).outstanding;
    Resubmit r;
    r.left = 3;
    r.device = m_lower;
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    ASSERT_EQ(IoSetCompletionRoutineEx(m_lower, irp, &resubmitCompletion, &r, TRUE, TRUE, TRUE), STATUS_SUCCESS);
    ASSERT_EQ(IoCallDriver(m_lower, irp), STATUS_PENDING);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(g_held, irp);
        // Cleared before each completion so that, after the fourth one, a null here proves the
        // routine did not send the packet on again.
        g_held = nullptr;
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    EXPECT_EQ(r.runs, 4);
    EXPECT_EQ(g_held, nullptr);
    // Each context was freed once its routine had run, so the count is back where it began.
    EXPECT_EQ(sim::poolTagStats(kTag).outstanding, before);

    // Freed before its routine ran: the context stays behind, charged.
    ASSERT_EQ(IoSetCompletionRoutineEx(m_lower, irp, &resubmitCompletion, &r, TRUE, TRUE, TRUE), STATUS_SUCCESS);
    IoFreeIrp(irp);
    EXPECT_EQ(sim::poolTagStats(kTag).outstanding, before + 1);
    // The contexts left behind are freed straight from the pool list by their tag.
    for (const sim::PoolAllocation& a : sim::poolOutstanding()) {
        if (a.tag == kTag) ExFreePoolWithTag(const_cast<void*>(a.address), kTag);
    }
    ObfDereferenceObject(m_lower);  // the reference the routine would have dropped

    // A new packet, used to check refusals by tag and by allocation count. After a refusal by
    // count, the next call succeeds.
    irp = IoAllocateIrp(1, FALSE);
    sim::poolFailTag(kTag, true);
    EXPECT_EQ(IoSetCompletionRoutineEx(m_lower, irp, &resubmitCompletion, &r, TRUE, TRUE, TRUE),
              STATUS_INSUFFICIENT_RESOURCES);
    sim::poolFailTag(kTag, false);
    sim::poolFailNthAllocation(1);
    EXPECT_EQ(IoSetCompletionRoutineEx(m_lower, irp, &resubmitCompletion, &r, TRUE, TRUE, TRUE),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(IoSetCompletionRoutineEx(m_lower, irp, &resubmitCompletion, &r, TRUE, TRUE, TRUE), STATUS_SUCCESS);
    // Completed with an error it asked for: the routine still runs.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    ASSERT_EQ(IoCallDriver(m_lower, irp), STATUS_PENDING);
    irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
    // With left at 0 this run ends the chain, bringing runs to 5.
    r.left = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(r.runs, 5);
    IoFreeIrp(irp);
    // The last context was freed when its routine ran, so nothing stays charged to the tag.
    EXPECT_EQ(sim::poolTagStats(kTag).outstanding, before);
}

}  // namespace
