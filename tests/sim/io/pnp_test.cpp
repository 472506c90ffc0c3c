// Contract tests of the machine's Plug and Play manager and Win32 device I/O,
// driving two small driver images: a parent that enumerates one child, and
// the child's own driver. The drivers log with DbgPrint; the tests read the
// order of what happened from the captured output.
#include <gtest/gtest.h>

#include <cfgmgr32.h>
#include <setupapi.h>
#include <windows.h>

#include <sim/machine.h>
#include <sim/pnp.h>
#include <sim/pool.h>
#include <sim/process.h>
#include <sim/registry.h>
#include <wdm.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_io.h"

namespace {

// Pointers are formatted as 16 uppercase hex digits, so that driver log lines such as "P cleanup
// process=..." can be matched exactly.
std::string processTag(sim::Process* process)
{
    char text[40];
    // As the kernel's DbgPrint writes %p.
    std::snprintf(text, sizeof text, "process=%016llX", (unsigned long long)(uintptr_t)process);
    return text;
}

// Whether the captured output holds these whole lines in this order.
bool inOrder(const std::vector<std::string>& lines)
{
    // The whole captured debug output, which is searched again on every call.
    std::string out = sim::debugOutput();
    size_t at = 0;
    for (const auto& line : lines) {
        // Each expected line has to end in a newline. The search starts where the last match
        // ended, so the lines must appear in the given order.
        size_t found = out.find(line + "\n", at);
        if (found == std::string::npos) {
            ADD_FAILURE() << "missing or out of order: \"" << line << "\" in\n" << out;
            return false;
        }
        // The next search starts after this match, so a line listed twice needs two separate
        // occurrences. For example, {"P pnp 0", "P pnp 9"} fails against output that reads "P pnp
        // 9\nP pnp 0\n".
        at = found + line.size();
    }
    return true;
}

// Unlike inOrder, this ignores order and only needs the line to appear somewhere in the output.
bool logged(const std::string& line) { return sim::debugOutput().find(line + "\n") != std::string::npos; }

// Returns an empty string unless exactly one enabled interface of that class exists; opening an
// empty path then fails.
std::string pathOf(const GUID& guid)
{
    auto interfaces = sim::pnp::deviceInterfaces(&guid, true);
    return interfaces.size() == 1 ? interfaces[0].path : std::string();
}

class Pnp : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::resetMachine();
        // Both driver images are installed under their hardware IDs, so the parent's start can
        // load the child's driver once it enumerates the child.
        sim::pnp::installDriver(SIMTEST_PARENT_ID, SIMTEST_PARENT_IMAGE);
        sim::pnp::installDriver(SIMTEST_CHILD_ID, SIMTEST_CHILD_IMAGE);
        // The listener is created before the parent, so it sees the interface arrivals that the
        // start produces.
        m_listener = std::make_unique<sim::pnp::InterfaceListener>(nullptr);
        // The root parent is started here, and its start enumerates and starts the child, as the
        // first test shows. Every test therefore begins with both nodes present.
        m_parent = sim::pnp::createRootDevice({SIMTEST_PARENT_ID, "0000", {SIMTEST_PARENT_ID}, {}, true, true});
        ASSERT_NE(m_parent, nullptr);
        ASSERT_EQ(sim::pnp::deviceState(m_parent), sim::pnp::DeviceState::Started);
    }
    void TearDown() override
    {
        // The parent is reported missing only if it still exists, because some tests remove it
        // themselves.
        if (sim::pnp::deviceState(m_parent) != sim::pnp::DeviceState::Unknown) {
            sim::pnp::reportDeviceMissing(m_parent);
        }
        // Settling lets any removal still running finish before the state is checked.
        sim::settle();
        EXPECT_EQ(sim::pnp::deviceState(m_parent), sim::pnp::DeviceState::Unknown);
        m_listener.reset();
        sim::pnp::uninstallAllDrivers();
        sim::registry::reset();
        sim::resetMachine();
    }
    // Returns null unless the parent has exactly one child.
    PDEVICE_OBJECT child()
    {
        auto children = sim::pnp::childDevices(m_parent);
        return children.size() == 1 ? children[0] : nullptr;
    }
    HANDLE open(const GUID& guid, DWORD flags = 0)
    {
        return CreateFileA(pathOf(guid).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, flags, nullptr);
    }
    // A synchronous DeviceIoControl needs somewhere to write the byte count, so a local is passed
    // when the caller gives none.
    BOOL control(HANDLE h, DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                 DWORD* returned = nullptr, OVERLAPPED* overlapped = nullptr)
    {
        DWORD ignored = 0;
        return DeviceIoControl(h, code, const_cast<void*>(in), inLength, out, outLength,
                               returned != nullptr ? returned : &ignored, overlapped);
    }

    std::unique_ptr<sim::pnp::InterfaceListener> m_listener;
    PDEVICE_OBJECT m_parent = nullptr;
};

TEST_F(Pnp, ParentStartsThenItsChildIsEnumeratedAndStarted)
{
    // The parent's own add and PnP lines come first, then the lines the parent's driver logs for
    // its child node ("P child"), and then the child driver's add and its own lines.
    EXPECT_TRUE(inOrder({"P add", "P pnp 0", "P pnp 9", "P pnp 7", "P child pnp 13", "P child pnp 9", "C add",
                         "C pnp 0", "C pnp 9", "C pnp 7"}));
    ASSERT_NE(child(), nullptr);
    EXPECT_EQ(sim::pnp::deviceState(child()), sim::pnp::DeviceState::Started);
    EXPECT_EQ(sim::pnp::deviceInstancePath(child()), "SIMTEST\\CHILD\\01");

    // Arrivals in enabling order; the child's path carries its reference string.
    auto first = m_listener->poll();
    auto second = m_listener->poll();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->kind, sim::pnp::InterfaceEvent::Arrival);
    EXPECT_TRUE(first->interfaceClass == GUID_SIMTEST_PARENT);
    EXPECT_TRUE(second->interfaceClass == GUID_SIMTEST_CHILD);
    // Nine characters: a backslash followed by the eight-letter reference string.
    EXPECT_EQ(second->path.substr(second->path.size() - 9), "\\ChildRef");

    HANDLE h = open(GUID_SIMTEST_CHILD);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The child driver sees the reference string as the name of the file being opened.
    EXPECT_TRUE(logged("C create \\ChildRef"));
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(Pnp, SurpriseRemovalWaitsForTheLastHandleThenRemovesChildrenFirst)
{
    HANDLE h = open(GUID_SIMTEST_CHILD);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Drains the arrival events so that the next poll returns the removal.
    while (m_listener->poll()) {
    }
    sim::clearDebugOutput();

    sim::pnp::reportDeviceMissing(m_parent);
    // Surprise removal reaches the child first and the parent last.
    EXPECT_TRUE(inOrder({"C pnp 17", "P child pnp 17", "P pnp 17"}));
    // No REMOVE line appears for the child while its handle is open.
    EXPECT_FALSE(logged("C pnp 2"));
    EXPECT_EQ(sim::pnp::deviceState(m_parent), sim::pnp::DeviceState::SurpriseRemoved);
    // Once surprise-removed, the interface can no longer be opened.
    EXPECT_EQ(CreateFileA(pathOf(GUID_SIMTEST_PARENT).c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    auto removal = m_listener->poll();
    ASSERT_TRUE(removal);
    EXPECT_EQ(removal->kind, sim::pnp::InterfaceEvent::Removal);

    ASSERT_TRUE(CloseHandle(h));
    // Closing the last handle runs cleanup in the caller's process and close in the system
    // process. Only then come the REMOVE lines, child before parent, each followed by its own
    // unload.
    EXPECT_TRUE(
        inOrder({"C cleanup " + processTag(sim::defaultProcess()), "C close " + processTag(sim::systemProcess()),
                 "C pnp 2", "P child pnp 2", "C unload", "P pnp 2", "P unload"}));
    EXPECT_EQ(sim::pnp::deviceState(m_parent), sim::pnp::DeviceState::Unknown);
}

TEST_F(Pnp, QueryRemoveIsVetoedByAnOpenHandleOrADriver)
{
    HANDLE h = open(GUID_SIMTEST_CHILD);
    sim::clearDebugOutput();
    // An open handle on the child makes the query fail before any request reaches the parent, so
    // no "P pnp 1" line is logged.
    EXPECT_EQ(sim::pnp::queryRemoveDevice(m_parent), STATUS_DEVICE_BUSY);
    EXPECT_FALSE(logged("P pnp 1"));
    CloseHandle(h);

    DWORD veto = 1;
    // The parent driver reads VetoRemove from its device's driver key, as this test shows.
    sim::registry::setValue(sim::registry::deviceDriverKey(u"SIMTEST\\PARENT\\0000"), u"VetoRemove", REG_DWORD, &veto,
                            sizeof veto);
    EXPECT_EQ(sim::pnp::queryRemoveDevice(m_parent), STATUS_UNSUCCESSFUL);
    // The child is queried first, then the parent, which vetoes. Both then get the lines logged as
    // 3, child first, and the parent stays Started.
    EXPECT_TRUE(inOrder({"C pnp 1", "P pnp 1", "C pnp 3", "P pnp 3"}));
    EXPECT_EQ(sim::pnp::deviceState(m_parent), sim::pnp::DeviceState::Started);

    veto = 0;
    sim::registry::setValue(sim::registry::deviceDriverKey(u"SIMTEST\\PARENT\\0000"), u"VetoRemove", REG_DWORD, &veto,
                            sizeof veto);
    sim::clearDebugOutput();
    EXPECT_EQ(sim::pnp::queryRemoveDevice(m_parent), STATUS_SUCCESS);
    // With no veto, the query is followed straight away by REMOVE lines, child first, and the
    // parent's unload.
    EXPECT_TRUE(inOrder({"C pnp 1", "P pnp 1", "C pnp 2", "P pnp 2", "P unload"}));
    EXPECT_EQ(sim::pnp::deviceState(m_parent), sim::pnp::DeviceState::Unknown);
}

TEST_F(Pnp, StopIsQueriedFirstAndAStoppedDeviceStartsAgain)
{
    sim::clearDebugOutput();
    ASSERT_EQ(sim::pnp::queryStopDevice(m_parent), STATUS_SUCCESS);
    EXPECT_TRUE(inOrder({"P pnp 5", "P pnp 4"}));
    EXPECT_EQ(sim::pnp::deviceState(m_parent), sim::pnp::DeviceState::Stopped);
    // A device that is already stopped cannot be queried for a stop again.
    EXPECT_EQ(sim::pnp::queryStopDevice(m_parent), STATUS_INVALID_DEVICE_STATE);

    sim::clearDebugOutput();
    ASSERT_EQ(sim::pnp::startDevice(m_parent), STATUS_SUCCESS);
    EXPECT_TRUE(inOrder({"P pnp 0", "P pnp 9", "P pnp 7"}));
    // The restart brings the parent back without a new add for its child.
    EXPECT_FALSE(logged("C add")) << "the known child keeps its stack";
    EXPECT_EQ(sim::pnp::deviceState(m_parent), sim::pnp::DeviceState::Started);
}

// A restart that fails after a granted stop surprise-removes the device and
// its child: open handles stay open and reach the driver, which fails their
// requests, and each node gets its REMOVE after its own last close.
TEST_F(Pnp, AFailedRestartSurpriseRemovesAndRemovesAfterTheLastClose)
{
    HANDLE parent = open(GUID_SIMTEST_PARENT);
    HANDLE child = open(GUID_SIMTEST_CHILD);
    ASSERT_NE(parent, INVALID_HANDLE_VALUE);
    ASSERT_NE(child, INVALID_HANDLE_VALUE);
    // The stop is granted even though both handles are open.
    ASSERT_EQ(sim::pnp::queryStopDevice(m_parent), STATUS_SUCCESS);
    DWORD fail = 1;
    // The parent driver reads FailStart, so its next start fails.
    sim::registry::setValue(sim::registry::deviceDriverKey(u"SIMTEST\\PARENT\\0000"), u"FailStart", REG_DWORD, &fail,
                            sizeof fail);
    while (m_listener->poll()) {
    }
    sim::clearDebugOutput();

    // The failed start turns into a surprise removal of both nodes, child first, and no REMOVE
    // comes while handles are open.
    EXPECT_EQ(sim::pnp::startDevice(m_parent), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(inOrder({"P pnp 0", "C pnp 17", "P child pnp 17", "P pnp 17"}));
    EXPECT_FALSE(logged("C pnp 2"));
    EXPECT_FALSE(logged("P pnp 2"));
    EXPECT_EQ(sim::pnp::deviceState(m_parent), sim::pnp::DeviceState::SurpriseRemoved);
    // A null class lists every enabled interface, and after the removal there are none.
    EXPECT_TRUE(sim::pnp::deviceInterfaces(nullptr, true).empty());
    auto removal = m_listener->poll();
    ASSERT_TRUE(removal);
    EXPECT_EQ(removal->kind, sim::pnp::InterfaceEvent::Removal);
    EXPECT_EQ(CreateFileA(pathOf(GUID_SIMTEST_PARENT).c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);

    // The held handle's requests reach the driver (no bug check) and fail.
    EchoRequest in{STATUS_SUCCESS, 4, {}};
    EchoRequest out{};
    for (int i = 0; i < 2; ++i) {
        SetLastError(0);
        EXPECT_FALSE(control(parent, IOCTL_SIMTEST_ECHO, &in, sizeof in, &out, sizeof out));
        // Both calls fail the same way, so a surprise-removed device keeps refusing requests
        // rather than failing only once.
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    }

    // Closing the child's only handle removes and unloads the child, but the parent stays because
    // its handle is open.
    ASSERT_TRUE(CloseHandle(child));
    EXPECT_TRUE(inOrder({"C cleanup " + processTag(sim::defaultProcess()), "C pnp 2", "P child pnp 2", "C unload"}));
    EXPECT_FALSE(logged("P pnp 2")) << "the parent's handle is still open";
    sim::clearDebugOutput();
    ASSERT_TRUE(CloseHandle(parent));
    EXPECT_TRUE(inOrder({"P cleanup " + processTag(sim::defaultProcess()), "P pnp 2", "P unload"}));
    EXPECT_EQ(sim::pnp::deviceState(m_parent), sim::pnp::DeviceState::Unknown);
}

TEST_F(Pnp, AFailedRestartWithNoHandleOpenRemovesAtOnce)
{
    ASSERT_EQ(sim::pnp::queryStopDevice(m_parent), STATUS_SUCCESS);
    DWORD fail = 1;
    sim::registry::setValue(sim::registry::deviceDriverKey(u"SIMTEST\\PARENT\\0000"), u"FailStart", REG_DWORD, &fail,
                            sizeof fail);
    sim::clearDebugOutput();
    EXPECT_EQ(sim::pnp::startDevice(m_parent), STATUS_UNSUCCESSFUL);
    // With no handle open, the surprise removal goes straight on to REMOVE and unload in the same
    // call.
    EXPECT_TRUE(inOrder(
        {"P pnp 0", "C pnp 17", "P child pnp 17", "P pnp 17", "C pnp 2", "P child pnp 2", "P pnp 2", "P unload"}));
    EXPECT_EQ(sim::pnp::deviceState(m_parent), sim::pnp::DeviceState::Unknown);
}

TEST_F(Pnp, BufferedControlCopiesBackOnlyWhenTheRequestDidNotFail)
{
    HANDLE h = open(GUID_SIMTEST_PARENT);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    struct Case {
        NTSTATUS status;
        BOOL result;
        DWORD error;
        bool copied;
    };
    for (const Case& c :
         {Case{STATUS_SUCCESS, TRUE, 0, true}, Case{STATUS_BUFFER_OVERFLOW, FALSE, ERROR_MORE_DATA, true},
          Case{STATUS_UNSUCCESSFUL, FALSE, ERROR_GEN_FAILURE, false}}) {
        SCOPED_TRACE(c.status);
        // The driver echoes 12 bytes: status (4), bytes (4) and the first 4 bytes of data. So
        // data[0..3] are copied and data[4] keeps its fill.
        EchoRequest in{c.status, 12, {}};
        std::memcpy(in.data, "abcdefgh", 8);
        EchoRequest out;
        // Filling with 0x5A shows exactly which bytes the copy-back wrote.
        std::memset(&out, 0x5A, sizeof out);
        SetLastError(0);
        // Starting at 99 proves that a failed call sets the count to 0 rather than leaving it
        // alone.
        DWORD returned = 99;
        EXPECT_EQ(control(h, IOCTL_SIMTEST_ECHO, &in, sizeof in, &out, sizeof out, &returned), c.result);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(returned, c.copied ? 12u : 0u);
        EXPECT_EQ(std::memcmp(&out, &in, 12) == 0, c.copied);
        EXPECT_EQ(out.data[4], 0x5A);  // nothing beyond Information
    }
    // A user buffer the caller does not have fails before the driver sees it.
    EXPECT_FALSE(control(h, IOCTL_SIMTEST_ECHO, reinterpret_cast<void*>(0x1000), 32, nullptr, 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOACCESS);
    CloseHandle(h);
}

TEST_F(Pnp, UserViewSharesThePagesAndIsGoneAfterUnmapping)
{
    sim::Process* other = sim::createProcess("other");
    HANDLE h = open(GUID_SIMTEST_PARENT);
    ULONG64 address = 0;
    // MAP returns the user address of the view it made in the calling process.
    ASSERT_TRUE(control(h, IOCTL_SIMTEST_MAP, nullptr, 0, &address, sizeof address));
    auto* view = reinterpret_cast<volatile ULONG*>(address);
    int fd;
    uint64_t offset;
    // The view is a separate mapping of the same pages, not the pool block's own address.
    EXPECT_FALSE(sim::poolBacking(const_cast<ULONG*>(view), &fd, &offset)) << "a second address, not the pool's";
    ULONG value = 0x1234ABCD;
    // The driver writes through its kernel buffer, and the value shows up through the user view.
    ASSERT_TRUE(control(h, IOCTL_SIMTEST_WRITE, &value, sizeof value, nullptr, 0));
    EXPECT_EQ(*view, 0x1234ABCDu);

    ProbeRequest probe{address, 16, 0};
    // In the process that owns the view, the range can be read.
    EXPECT_TRUE(control(h, IOCTL_SIMTEST_PROBE, &probe, sizeof probe, nullptr, 0));
    {
        // The same address means nothing in another process.
        sim::ScopedProcess inside(other);
        HANDLE foreign = open(GUID_SIMTEST_PARENT);
        // The other process has nothing mapped at that number, so the probe fails.
        EXPECT_FALSE(control(foreign, IOCTL_SIMTEST_PROBE, &probe, sizeof probe, nullptr, 0));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOACCESS);
        CloseHandle(foreign);
    }
    ASSERT_TRUE(control(h, IOCTL_SIMTEST_UNMAP, nullptr, 0, nullptr, 0));
    // Once unmapped, the address fails in its own process too.
    EXPECT_FALSE(control(h, IOCTL_SIMTEST_PROBE, &probe, sizeof probe, nullptr, 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOACCESS);
    EXPECT_EQ(sim::userViewCount(sim::defaultProcess()), 0u);
    CloseHandle(h);
    sim::terminateProcess(other);
}

TEST_F(Pnp, ProcessExitCleansUpTheViewThroughTheDriver)
{
    sim::Process* owner = sim::createProcess("owner");
    {
        sim::ScopedProcess inside(owner);
        HANDLE h = open(GUID_SIMTEST_PARENT);
        ULONG64 address = 0;
        ASSERT_TRUE(control(h, IOCTL_SIMTEST_MAP, nullptr, 0, &address, sizeof address));
    }
    EXPECT_EQ(sim::userViewCount(owner), 1u);
    sim::clearDebugOutput();
    sim::terminateProcess(owner);  // closes the handle: the driver unmaps at cleanup, in the owner
    EXPECT_TRUE(logged("P cleanup " + processTag(owner)));
    EXPECT_EQ(sim::userViewCount(owner), 0u);
}

TEST_F(Pnp, ProcessEndWaitsForItsRequestsInTheDriverBeforeItsHandlesAreCleanedUp)
{
    sim::Process* owner = sim::createProcess("owner");
    HANDLE h;
    {
        sim::ScopedProcess inside(owner);
        h = open(GUID_SIMTEST_PARENT);
    }
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The gate handle is opened in the default process, so it outlives the owner's termination.
    HANDLE gateHandle = open(GUID_SIMTEST_PARENT);  // in the default process
    ASSERT_NE(gateHandle, INVALID_HANDLE_VALUE);
    sim::clearDebugOutput();
    // A thread of the process is inside the driver, about to map a view for
    // its handle, while the process ends; the gate opens a while later.
    std::atomic<bool> mapped{false};
    sim::Thread* caller = sim::createThread(
        [&] {
            sim::ScopedProcess inside(owner);
            ULONG64 address = 0;
            mapped = control(h, IOCTL_SIMTEST_MAP_GATED, nullptr, 0, &address, sizeof address) != FALSE;
        },
        "caller");
    // Polls for up to about five seconds, so that the caller is known to be blocked inside the
    // dispatch routine before the process is ended.
    for (int ms = 0; ms < 5000 && !logged("P gated map waits"); ++ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(logged("P gated map waits"));
    sim::Thread* opener = sim::createThread(
        [&] {
            // The 50 ms delay lets the termination start while the map is still waiting at the
            // gate.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            control(gateHandle, IOCTL_SIMTEST_OPEN_GATE, nullptr, 0, nullptr, 0);
        },
        "opener");
    // Termination has to wait for the caller's request in the driver, which only finishes after
    // the opener opens the gate.
    sim::terminateProcess(owner);
    for (sim::Thread* t : {opener, caller}) {
        KeWaitForSingleObject(sim::threadObject(t), Executive, KernelMode, FALSE, nullptr);
        sim::releaseThread(t);
    }
    // The map finished first; the handle's cleanup then took the view back.
    EXPECT_TRUE(mapped);
    EXPECT_TRUE(logged("P cleanup " + processTag(owner)));
    EXPECT_EQ(sim::userViewCount(owner), 0u);
    CloseHandle(gateHandle);
}

TEST_F(Pnp, ClosingAHandleNeverFailsForWantOfMemory)
{
    // The process ends while every request packet allocation fails: its
    // handle's cleanup and close still reach the driver, which unmaps.
    constexpr ULONG irpTag = sim::poolTag("Irp ");
    sim::Process* owner = sim::createProcess("owner");
    {
        sim::ScopedProcess inside(owner);
        HANDLE h = open(GUID_SIMTEST_PARENT);
        ULONG64 address = 0;
        ASSERT_TRUE(control(h, IOCTL_SIMTEST_MAP, nullptr, 0, &address, sizeof address));
    }
    sim::clearDebugOutput();
    sim::poolFailTag(irpTag, true);
    {
        sim::ScopedBugCheckRecorder recorder;
        sim::terminateProcess(owner);
        // If a bug check was recorded, its first message is printed to explain why.
        EXPECT_EQ(recorder.count(), 0u) << (recorder.count() ? recorder.messages()[0] : "");
    }
    sim::settle();
    EXPECT_TRUE(logged("P cleanup " + processTag(owner)));
    // The close also reached the driver, even though no packet could be allocated.
    EXPECT_NE(sim::debugOutput().find("P close "), std::string::npos);
    EXPECT_EQ(sim::userViewCount(owner), 0u);
    // An open that cannot set aside what its close needs fails instead.
    EXPECT_EQ(open(GUID_SIMTEST_PARENT), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_SYSTEM_RESOURCES);
    sim::poolFailTag(irpTag, false);
    // No handle is left on the parent after the failed open.
    EXPECT_EQ(sim::pnp::openHandleCount(m_parent), 0u);
}

TEST(UserViews, UnmappingInAnotherProcessOrExitingWithAViewIsABugCheck)
{
    sim::resetMachine();
    constexpr ULONG tag = sim::poolTag("TstV");
    PVOID memory = ExAllocatePoolWithTag(NonPagedPoolNx, 80, tag);
    // An MDL over non-paged pool memory, which is then mapped into the owner process as a user
    // view.
    PMDL mdl = IoAllocateMdl(memory, 80, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    sim::Process* owner = sim::createProcess("owner");
    PVOID view;
    {
        sim::ScopedProcess inside(owner);
        view = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
    }
    ASSERT_NE(view, nullptr);
    // The user view is at a different address from the pool memory.
    EXPECT_NE(view, memory);
    {
        sim::ScopedBugCheckRecorder recorder;
        // The view is unmapped while the default process is current, but it belongs to owner, so a
        // bug check naming owner is recorded.
        MmUnmapLockedPages(view, mdl);
        ASSERT_EQ(recorder.count(), 1u);
        EXPECT_NE(recorder.messages()[0].find("belongs to process \"owner\""), std::string::npos);
    }
    {
        sim::ScopedBugCheckRecorder recorder;
        // Ending a process that still has the view mapped is recorded as PROCESS_HAS_LOCKED_PAGES.
        sim::terminateProcess(owner);
        ASSERT_EQ(recorder.count(), 1u);
        EXPECT_NE(recorder.messages()[0].find("PROCESS_HAS_LOCKED_PAGES"), std::string::npos);
    }
    {
        sim::ScopedProcess inside(owner);
        // Unmapped from inside its own process, the view's address faults afterwards.
        MmUnmapLockedPages(view, mdl);
        ULONG copy = 0;
        EXPECT_EQ(sim_copy_from_user(&copy, view, sizeof copy), STATUS_ACCESS_VIOLATION);
    }
    IoFreeMdl(mdl);
    ExFreePoolWithTag(memory, tag);
    sim::resetMachine();
}

TEST(UserViews, AnUnmappedViewsAddressesComeBackOnlyLaterAndTheArenaNeverRunsOut)
{
    // 300 views of 16 MB, one at a time, beside one that stays: more address
    // space than the arena has, so it has to be reused, but never under the
    // live view and not by the next two views.
    PHYSICAL_ADDRESS low{}, high{}, skip{};
    high.QuadPart = 0xFFFFFFFF;
    // 16 MB per view; 300 of them need more address space than the arena has.
    constexpr ULONG big = 16u << 20;
    PMDL kept = MmAllocatePagesForMdl(low, high, skip, PAGE_SIZE);
    PMDL mdl = MmAllocatePagesForMdl(low, high, skip, big);
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(mdl, nullptr);
    sim::Process* owner = sim::createProcess("owner");
    // Kept in an optional so the process scope can be left before the process is ended.
    std::optional<sim::ScopedProcess> inside(std::in_place, owner);
    auto* live = static_cast<uint8_t*>(
        MmMapLockedPagesSpecifyCache(kept, UserMode, MmCached, nullptr, FALSE, NormalPagePriority));
    ASSERT_NE(live, nullptr);
    live[0] = 0x3C;
    std::vector<uintptr_t> seen;
    for (int i = 0; i < 300; ++i) {
        auto* view = static_cast<uint8_t*>(
            MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority));
        ASSERT_NE(view, nullptr) << i;
        const auto at = reinterpret_cast<uintptr_t>(view);
        // No view may overlap the page of the view that stays.
        ASSERT_TRUE(at + big <= reinterpret_cast<uintptr_t>(live) ||
                    at >= reinterpret_cast<uintptr_t>(live) + PAGE_SIZE)
            << i;
        // The address must differ from both of the two previous views.
        for (size_t back = 1; back <= 2 && back <= seen.size(); ++back) {
            ASSERT_NE(seen[seen.size() - back], at) << i;
        }
        seen.push_back(at);
        // Writing the last byte shows the whole 16 MB is mapped.
        view[big - 1] = uint8_t(i);
        uint8_t byte = 0;
        EXPECT_EQ(sim_copy_from_user(&byte, view + big - 1, 1), STATUS_SUCCESS);
        EXPECT_EQ(byte, uint8_t(i));
        MmUnmapLockedPages(view, mdl);
        // The address faults as soon as it is unmapped.
        ASSERT_EQ(sim_copy_from_user(&byte, view, 1), STATUS_ACCESS_VIOLATION) << i;
    }
    EXPECT_EQ(live[0], 0x3C);
    MmUnmapLockedPages(live, kept);
    inside.reset();
    sim::terminateProcess(owner);
    MmFreePagesFromMdl(mdl);
    MmFreePagesFromMdl(kept);
    ExFreePool(mdl);
    ExFreePool(kept);
    sim::resetMachine();
}

TEST(UserCopies, ReservedAndReadOnlyPagesFaultInsteadOfCrashing)
{
    // A process's own memory outside the views: readable and writable pages
    // copy, a reserved page and a read-only page (for writes) give the fault
    // status, as an exception handler around the copy would.
    long page = sysconf(_SC_PAGESIZE);
    auto* area =
        static_cast<uint8_t*>(mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    // The middle page is reserved and the last page is read-only; the first page stays readable
    // and writable.
    ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
    ASSERT_EQ(mprotect(area + 2 * page, page, PROT_READ), 0);
    uint32_t value = 0x12345678, back = 0;

    EXPECT_EQ(sim_copy_to_user(area, &value, sizeof value), STATUS_SUCCESS);
    EXPECT_EQ(sim_copy_from_user(&back, area, sizeof back), STATUS_SUCCESS);
    EXPECT_EQ(back, value);
    EXPECT_EQ(sim_copy_to_user(area + page, &value, sizeof value), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(sim_copy_from_user(&back, area + page, sizeof back), STATUS_ACCESS_VIOLATION);
    // The copy starts 2 bytes before the reserved page and is 4 bytes long, so its last 2 bytes
    // fall into the reserved page.
    EXPECT_EQ(sim_copy_to_user(area + page - 2, &value, sizeof value), STATUS_ACCESS_VIOLATION)
        << "a copy that runs into a reserved page";
    EXPECT_EQ(sim_copy_to_user(area + 2 * page, &value, sizeof value), STATUS_ACCESS_VIOLATION);
    // A read-only page accepts reads even though writes to it fault.
    EXPECT_EQ(sim_copy_from_user(&back, area + 2 * page, sizeof back), STATUS_SUCCESS);
    munmap(area, 3 * page);
}

TEST(UserCopies, AnAddressIsTriedAsItIsMappedAtEachCopy)
{
    // A page that copied and probed well is no good for ever: unmapped it
    // faults, mapped again it copies, made read-only it takes reads only.
    const long page = sysconf(_SC_PAGESIZE);
    auto* area =
        static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    uint32_t value = 0x0BADCAFE, back = 0;
    // Returns true when the probe raised nothing, meaning no bug check was recorded.
    auto probes = [&](bool write) {
        sim::ScopedBugCheckRecorder recorder;
        if (write) {
            ProbeForWrite(area, sizeof value, 4);
        } else {
            ProbeForRead(area, sizeof value, 4);
        }
        return recorder.count() == 0;
    };
    EXPECT_EQ(sim_copy_to_user(area, &value, sizeof value), STATUS_SUCCESS);
    EXPECT_EQ(sim_copy_from_user(&back, area, sizeof back), STATUS_SUCCESS);
    EXPECT_TRUE(probes(false));

    ASSERT_EQ(munmap(area, page), 0);
    EXPECT_EQ(sim_copy_from_user(&back, area, sizeof back), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(sim_copy_to_user(area, &value, sizeof value), STATUS_ACCESS_VIOLATION);
    EXPECT_FALSE(probes(false));
    EXPECT_EQ(sim_copy_from_user(&back, area + page - 2, sizeof back), STATUS_ACCESS_VIOLATION)
        << "a range that starts before the hole";

    // MAP_FIXED puts a fresh page back at the same address, and copies and probes accept it again.
    ASSERT_EQ(mmap(area, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0), area);
    EXPECT_EQ(sim_copy_to_user(area, &value, sizeof value), STATUS_SUCCESS);
    EXPECT_TRUE(probes(true));

    // Made read-only, the page rejects writes while reads still work.
    ASSERT_EQ(mprotect(area, page, PROT_READ), 0);
    EXPECT_EQ(sim_copy_to_user(area, &value, sizeof value), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(sim_copy_from_user(&back, area, sizeof back), STATUS_SUCCESS);
    EXPECT_EQ(back, value);
    munmap(area, 2 * page);
}

TEST(UserCopies, AFaultOutsideACheckedCopyIsNotSwallowed)
{
    // The checked copies catch only their own faults: any other fault still
    // ends the program (or reaches the handler it had before).
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const long page = sysconf(_SC_PAGESIZE);
        auto* hole = static_cast<volatile uint8_t*>(mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        uint8_t byte = 0;
        // Exit code 2 marks the case where the checked copy did not report the fault.
        if (sim_copy_from_user(&byte, const_cast<uint8_t*>(hole), 1) != STATUS_ACCESS_VIOLATION) _exit(2);
        const rlimit noCore{0, 0};
        // Core dumps are turned off for the crash this child is expected to have.
        setrlimit(RLIMIT_CORE, &noCore);
        (void)*hole;
        // The child reaches this exit only if the direct fault above was swallowed.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Any other exit code: a sanitizer's report of the fault (1 for ASan, 66 for TSan).
    const bool diedOfTheFault =
        WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 2);
    EXPECT_TRUE(diedOfTheFault) << "exit " << WEXITSTATUS(status)
                                << " (0: the fault was swallowed; 2: the checked copy did not fault)";
}

TEST(UserCopies, AForkedChildCopiesFromItsOwnMemory)
{
    // The parent copies first; the child then changes the value in its own
    // copy of memory and must read that, not the parent's.
    // Both a value on the stack and one on the heap, which are tried
    // differently.
    uint32_t value = 1, back = 0;
    auto heap = std::make_unique<uint32_t>(10);
    ASSERT_EQ(sim_copy_from_user(&back, &value, sizeof value), STATUS_SUCCESS);
    ASSERT_EQ(back, 1u);
    ASSERT_EQ(sim_copy_from_user(&back, heap.get(), sizeof back), STATUS_SUCCESS);
    ASSERT_EQ(back, 10u);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        value = 2;
        *heap = 20;
        uint32_t fromHeap = 0;
        back = 0;
        NTSTATUS status = sim_copy_from_user(&back, &value, sizeof value);
        NTSTATUS heapStatus = sim_copy_from_user(&fromHeap, heap.get(), sizeof fromHeap);
        // If the child reads its own memory, it exits with 2 + 20 = 22; the parent's values would
        // give 11.
        _exit(status == STATUS_SUCCESS && heapStatus == STATUS_SUCCESS ? int(back + fromHeap) : 99);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 22);
}

TEST(UserCopies, ACopyThatRunsPastTheTopOfTheCallersStackFaults)
{
    // A thread on a stack of our own with a reserved page right above it: the
    // top of the stack reads, a read that runs past it faults. (The thread
    // library keeps its own records at the top: only reads go there.)
    const long page = sysconf(_SC_PAGESIZE);
    const size_t stackBytes = size_t(4) << 20;  // room for a sanitizer's thread records too
    auto* area = static_cast<uint8_t*>(
        mmap(nullptr, stackBytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    // The page just above the thread's stack is reserved, so a read past the top of the stack
    // faults.
    ASSERT_EQ(mprotect(area + stackBytes, page, PROT_NONE), 0);
    struct Results {
        uint8_t* top;
        NTSTATUS atTop, pastTop, local;
    } r{area + stackBytes, 0, 0, 0};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // The thread's stack is exactly [area, area + stackBytes), with the reserved page above it.
    ASSERT_EQ(pthread_attr_setstack(&attr, area, stackBytes), 0);
    pthread_t thread;
    auto body = [](void* p) -> void* {
        auto* r = static_cast<Results*>(p);
        uint32_t value = 0x12345678, back = 0, mine = 0;
        r->atTop = sim_copy_from_user(&back, r->top - sizeof back, sizeof back);
        // This 4-byte read starts 2 bytes below the top, so its last 2 bytes fall in the reserved
        // page.
        r->pastTop = sim_copy_from_user(&back, r->top - 2, sizeof back);
        // A copy into a local on the thread's own stack, checked again by reading it back.
        r->local = sim_copy_to_user(&mine, &value, sizeof value);
        if (mine != value || sim_copy_from_user(&back, &mine, sizeof back) != STATUS_SUCCESS || back != value)
            r->local = STATUS_UNSUCCESSFUL;
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &r), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(r.atTop, STATUS_SUCCESS);
    EXPECT_EQ(r.pastTop, STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(r.local, STATUS_SUCCESS);
    munmap(area, stackBytes + page);
}

TEST(UserCopies, ProbesRaiseAsOnWindowsAndAnUnhandledRaiseIsABugCheck)
{
    // ProbeForRead and ProbeForWrite return nothing: a bad range raises. The
    // machine has no exception handlers, so the raise is the bug check an
    // exception no __except takes would be.
    long page = sysconf(_SC_PAGESIZE);
    auto* area =
        static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
    struct Case {
        const char* what;
        bool write;
        size_t offset;
        ULONG alignment;
        const char* raised;  // nullptr: the probe passes
    } cases[] = {
        {"readable page", false, 0, 4, nullptr},
        {"writable page", true, 0, 4, nullptr},
        {"reserved page", false, size_t(page), 4, "ProbeForRead raised C0000005"},
        {"reserved page for writing", true, size_t(page), 1, "ProbeForWrite raised C0000005"},
        {"misaligned", false, 2, 4, "ProbeForRead raised 80000002"},
    };
    for (const Case& c : cases) {
        sim::ScopedBugCheckRecorder recorder;
        if (c.write) {
            ProbeForWrite(area + c.offset, 4, c.alignment);
        } else {
            ProbeForRead(area + c.offset, 4, c.alignment);
        }
        if (c.raised == nullptr) {
            EXPECT_EQ(recorder.count(), 0u) << c.what;
        } else {
            ASSERT_EQ(recorder.count(), 1u) << c.what;
            EXPECT_NE(recorder.messages()[0].find(c.raised), std::string::npos) << recorder.messages()[0];
        }
    }
    munmap(area, 2 * page);
}

TEST(UserCopies, NoAddressOfThePoolPassesAsUserMemory)
{
    // The pool's whole range is kernel space: a live block, a freed one and a
    // page no allocation has used yet are all refused, as is a copy that
    // starts in user memory and runs into the pool.
    constexpr ULONG tag = sim::poolTag("TstK");
    auto* live = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, 64, tag));
    auto* freed = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, 64, tag));
    ASSERT_NE(live, nullptr);
    ASSERT_NE(freed, nullptr);
    ExFreePoolWithTag(freed, tag);
    // 64 MB past a live block is still inside the pool's range but has never been handed out.
    uint8_t* unused = live + (size_t(64) << 20);  // far beyond what the tests allocate, inside the pool
    uint32_t value = 0x12345678, back = 0;
    for (uint8_t* kernel : {live, freed, unused}) {
        EXPECT_EQ(sim_copy_to_user(kernel, &value, sizeof value), STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(sim_copy_from_user(&back, kernel, sizeof back), STATUS_ACCESS_VIOLATION);
        sim::ScopedBugCheckRecorder recorder;
        ProbeForWrite(kernel, sizeof value, 1);
        EXPECT_EQ(recorder.count(), 1u) << "a probe of pool memory raises";
    }
    // The 4-byte range starts 2 bytes before the live block and ends 2 bytes into it.
    EXPECT_EQ(sim_copy_from_user(&back, live - 2, sizeof back), STATUS_ACCESS_VIOLATION)
        << "a range that ends inside the pool";
    // The unused pool bytes are still zero, so none of the refused copies wrote anything.
    EXPECT_EQ(std::memcmp(unused, "\0\0\0\0", 4), 0) << "nothing was written into the pool";
    ExFreePoolWithTag(live, tag);
}

TEST_F(Pnp, PendedRequestCompletesThroughThePortAndCancelIoExCancelsIt)
{
    HANDLE h = open(GUID_SIMTEST_PARENT, FILE_FLAG_OVERLAPPED);
    HANDLE sync = open(GUID_SIMTEST_PARENT);
    // Completions for h are queued to the port with key 77.
    HANDLE port = CreateIoCompletionPort(h, nullptr, 77, 0);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(CreateIoCompletionPort(sync, port, 1, 0), nullptr) << "a synchronous handle has no port";

    OVERLAPPED ov{};
    ULONG answer = 0;
    // The overlapped request is held by the driver, so the call returns FALSE with
    // ERROR_IO_PENDING.
    EXPECT_FALSE(control(h, IOCTL_SIMTEST_PEND, nullptr, 0, &answer, sizeof answer, nullptr, &ov));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED done = nullptr;
    // With a zero timeout, an empty port reports WAIT_TIMEOUT.
    EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 0));
    EXPECT_EQ(GetLastError(), (DWORD)WAIT_TIMEOUT);
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_INCOMPLETE);

    ULONG value = 7;
    // RELEASE on the other handle completes the oldest held request, which is h's, with 4 bytes:
    // the value 7.
    ASSERT_TRUE(control(sync, IOCTL_SIMTEST_RELEASE, &value, sizeof value, nullptr, 0));
    ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 0));
    EXPECT_EQ(done, &ov);
    EXPECT_EQ(key, 77u);
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(answer, 7u);
    EXPECT_TRUE(GetOverlappedResult(h, &ov, &bytes, FALSE));

    OVERLAPPED second{};
    EXPECT_FALSE(control(h, IOCTL_SIMTEST_PEND, nullptr, 0, &answer, sizeof answer, nullptr, &second));
    // CancelIoEx cancels the second held request; its packet reaches the port with
    // ERROR_OPERATION_ABORTED.
    EXPECT_TRUE(CancelIoEx(h, nullptr));
    EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_OPERATION_ABORTED);
    EXPECT_EQ(done, &second);
    // Nothing is left pending on h, so another cancel finds nothing.
    EXPECT_FALSE(CancelIoEx(h, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_FOUND);

    CloseHandle(port);
    CloseHandle(sync);
    CloseHandle(h);
}

TEST_F(Pnp, ClosingAHandleCleansUpInTheClosersProcessAndCancelsItsRequests)
{
    sim::Process* client = sim::createProcess("client");
    HANDLE mine = open(GUID_SIMTEST_PARENT, FILE_FLAG_OVERLAPPED);
    OVERLAPPED keep{};
    OVERLAPPED theirs{};
    ULONG answer;
    // This request is pended on a handle in the default process and must outlive the client's
    // close.
    control(mine, IOCTL_SIMTEST_PEND, nullptr, 0, &answer, sizeof answer, nullptr, &keep);
    HANDLE event;
    {
        sim::ScopedProcess inside(client);
        HANDLE h = open(GUID_SIMTEST_PARENT, FILE_FLAG_OVERLAPPED);
        event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        theirs.hEvent = event;
        control(h, IOCTL_SIMTEST_PEND, nullptr, 0, &answer, sizeof answer, nullptr, &theirs);
        sim::clearDebugOutput();
        // Closing h runs its cleanup in the client process and cancels only that handle's request,
        // which signals the client's event.
        CloseHandle(h);
        EXPECT_TRUE(logged("P cleanup " + processTag(client)));
        EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_OBJECT_0);
    }
    EXPECT_EQ((NTSTATUS)theirs.Internal, STATUS_CANCELLED);
    EXPECT_EQ((NTSTATUS)keep.Internal, STATUS_PENDING) << "another handle's request stays queued";
    // Outside the client's scope, the event handle means nothing in the default process.
    EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_FAILED) << "the event handle is the client's";
    sim::terminateProcess(client);
    CloseHandle(mine);
    // Closing the default process's handle finally cancels its own request.
    EXPECT_EQ((NTSTATUS)keep.Internal, STATUS_CANCELLED);
}

TEST_F(Pnp, SetupApiAndConfigManagerListTheEnabledInterfaces)
{
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_SIMTEST_CHILD, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_SIMTEST_CHILD, 0, &data));
    DWORD required = 0;
    // With no buffer, the call fails with ERROR_INSUFFICIENT_BUFFER and reports the size it needs.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    std::vector<char> storage(required);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(storage.data());
    // A wrong cbSize is rejected even though the buffer is large enough.
    detail->cbSize = 5;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_USER_BUFFER);
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr));
    EXPECT_EQ(detail->DevicePath, pathOf(GUID_SIMTEST_CHILD));
    // Index 1 is past the single interface, so enumeration ends.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_SIMTEST_CHILD, 1, &data));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_ITEMS);
    SetupDiDestroyDeviceInfoList(set);

    GUID guid = GUID_SIMTEST_CHILD;
    ULONG length = 0;
    ASSERT_EQ(
        CM_Get_Device_Interface_List_Size_ExA(&length, &guid, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT, nullptr),
        (CONFIGRET)CR_SUCCESS);
    std::string path = pathOf(GUID_SIMTEST_CHILD);
    // The list holds the path and its terminator, then one more terminator that ends the list: a
    // path of n characters gives n + 2.
    EXPECT_EQ(length, path.size() + 2);
    std::vector<char> list(length);
    // One character short of the reported size is refused as too small.
    EXPECT_EQ(CM_Get_Device_Interface_List_ExA(&guid, nullptr, list.data(), length - 1, 0, nullptr),
              (CONFIGRET)CR_BUFFER_SMALL);
    ASSERT_EQ(CM_Get_Device_Interface_List_ExA(&guid, nullptr, list.data(), length, 0, nullptr), (CONFIGRET)CR_SUCCESS);
    EXPECT_EQ(std::string(list.data()), path);

    // After the device goes, the lists are empty.
    sim::pnp::reportDeviceMissing(m_parent);
    ASSERT_EQ(CM_Get_Device_Interface_List_SizeA(&length, &guid, nullptr, 0), (CONFIGRET)CR_SUCCESS);
    // After the removal, the list is only its final terminator: length 1.
    EXPECT_EQ(length, 1u);
}

TEST_F(Pnp, EventHandlesAreReferencedByTypeAndAccess)
{
    HANDLE full = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE waitOnly = CreateEventExA(nullptr, nullptr, CREATE_EVENT_MANUAL_RESET, SYNCHRONIZE);
    HANDLE file = open(GUID_SIMTEST_PARENT);
    struct Case {
        HANDLE handle;
        KPROCESSOR_MODE mode;
        NTSTATUS expected;
    };
    for (const Case& c : {Case{full, UserMode, STATUS_SUCCESS}, Case{waitOnly, UserMode, STATUS_ACCESS_DENIED},
                          Case{waitOnly, KernelMode, STATUS_SUCCESS}, Case{file, UserMode, STATUS_OBJECT_TYPE_MISMATCH},
                          Case{reinterpret_cast<HANDLE>(0x7FF0), UserMode, STATUS_INVALID_HANDLE}}) {
        PVOID object = nullptr;
        // The wait-only handle lacks EVENT_MODIFY_STATE, which is checked only in user mode. The
        // file handle has the wrong object type.
        EXPECT_EQ(ObReferenceObjectByHandle(c.handle, EVENT_MODIFY_STATE, *ExEventObjectType, c.mode, &object, nullptr),
                  c.expected);
        if (NT_SUCCESS(c.expected)) {
            // The object is the kernel event behind the handle.
            KeSetEvent(static_cast<PKEVENT>(object), IO_NO_INCREMENT, FALSE);
            EXPECT_EQ(WaitForSingleObject(c.handle, 0), (DWORD)WAIT_OBJECT_0);
            // The event is cleared so the next case starts unsignalled; the last check below
            // relies on that too.
            KeClearEvent(static_cast<PKEVENT>(object));
            ObDereferenceObject(object);
        }
    }
    EXPECT_FALSE(SetEvent(waitOnly));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(WaitForSingleObject(full, 5), (DWORD)WAIT_TIMEOUT);
    CloseHandle(file);
    CloseHandle(waitOnly);
    CloseHandle(full);
}

TEST_F(Pnp, PowerRequestReachesTheStackAndItsCallbackRuns)
{
    struct Result {
        bool called = false;
        NTSTATUS status = STATUS_PENDING;
    } result;
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    auto callback = [](PDEVICE_OBJECT, UCHAR minor, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status) {
        auto* r = static_cast<Result*>(context);
        r->called = minor == IRP_MN_SET_POWER;
        r->status = status->Status;
    };
    // The power request is pended, and its callback runs only once the machine settles.
    EXPECT_EQ(PoRequestPowerIrp(m_parent, IRP_MN_SET_POWER, d3, callback, &result, nullptr), STATUS_PENDING);
    sim::settle();
    EXPECT_TRUE(result.called);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(sim::power::devicePowerState(m_parent), PowerDeviceD3);

    EXPECT_EQ(sim::power::setSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(sim::power::systemPowerState(), PowerSystemSleeping3);
    // The system power state is set back to working so later tests start awake.
    EXPECT_EQ(sim::power::setSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
}

}  // namespace
