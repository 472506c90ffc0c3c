// Contract tests of the kernel and I/O additions that the port class library
// stands on: flushing the DPC queues (the bus thread), DMA adapters through
// the standard bus interface, buffer pages mapped at a system and a user
// address, and creates relative to an open file.
#include <gtest/gtest.h>

#include <windows.h>

#include <sim/machine.h>
#include <sim/pnp.h>
#include <sim/process.h>
#include <sim/registry.h>
#include <wdm.h>

#include "../../../sim/io/io_internal.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "test_ks.h"

namespace {

class KernelIo : public ::testing::Test {
protected:
    // Only the bus driver is installed. Its single child gets no adapter driver here, and the
    // tests call I/O routines against it directly.
    void SetUp() override
    {
        sim::resetMachine();
        // Held open by the test, so the counters outlive the machine's unload.
        m_image = dlopen(SIMKS_BUS_IMAGE, RTLD_NOW);
        ASSERT_NE(m_image, nullptr);
        m_counters = static_cast<SimKsBusCounters*>(dlsym(m_image, "g_simKsBus"));
        *m_counters = {};
        sim::pnp::installDriver(SIMKS_BUS_ID, SIMKS_BUS_IMAGE);
        m_bus = sim::pnp::createRootDevice({SIMKS_BUS_ID, "0000", {SIMKS_BUS_ID}, {}, true, true});
        ASSERT_NE(m_bus, nullptr);
        auto children = sim::pnp::childDevices(m_bus);
        // The bus reports exactly one child, whose stack answers the bus-interface query used by
        // IoGetDmaAdapter.
        ASSERT_EQ(children.size(), 1u);
        m_child = children[0];
    }
    void TearDown() override
    {
        // A device already removed by a test must not be reported missing again.
        if (sim::pnp::deviceState(m_bus) != sim::pnp::DeviceState::Unknown) {
            sim::pnp::reportDeviceMissing(m_bus);
        }
        sim::settle();
        sim::pnp::uninstallAllDrivers();
        sim::registry::reset();
        sim::resetMachine();
        dlclose(m_image);
    }
    HANDLE openBus()
    {
        // This returns INVALID_HANDLE_VALUE unless exactly one bus interface is present. Share
        // mode 0 is used, so no other handle shares the open.
        auto interfaces = sim::pnp::deviceInterfaces(&GUID_SIMKS_BUS, true);
        if (interfaces.size() != 1) {
            return INVALID_HANDLE_VALUE;
        }
        return CreateFileA(interfaces[0].path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    }

    void* m_image = nullptr;
    SimKsBusCounters* m_counters = nullptr;
    PDEVICE_OBJECT m_bus = nullptr;
    PDEVICE_OBJECT m_child = nullptr;
};

// ---- KeFlushQueuedDpcs ----

TEST_F(KernelIo, FlushReturnsAtOnceWhenTheBusIsIdle)
{
    KeFlushQueuedDpcs();  // stepped mode, nothing queued: must not step the clock
    // sim::now() still at 0 shows the flush returned without stepping the virtual clock.
    EXPECT_EQ(sim::now(), 0);
}

TEST_F(KernelIo, FlushWaitsForACompletionHeldInProgressOnTheBusThread)
{
    std::atomic<bool> release{false};
    std::atomic<bool> running{false};
    std::atomic<bool> laterRan{false};
    // This work item holds the bus thread busy until release is set. The loop below waits for it
    // to start, so the second item is queued behind it and before the flush.
    sim::queueBusWork([&] {
        running = true;
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    while (!running) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sim::queueBusWork([&] { laterRan = true; });
    std::atomic<bool> flushed{false};
    sim::Thread* flusher = sim::createThread([&] {
        KeFlushQueuedDpcs();
        flushed = true;
        // laterRan is checked inside the flusher, at the moment the flush returns. This proves the
        // flush waited for work that was already queued.
        EXPECT_TRUE(laterRan.load());  // work queued before the flush ran first
    });
    // 50 ms of real time with the bus thread still held. The flush must not have returned yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(flushed.load());
    release = true;
    // The test waits for the flusher thread to end before releasing it and reading the flag.
    KeWaitForSingleObject(sim::threadObject(flusher), Executive, KernelMode, FALSE, nullptr);
    sim::releaseThread(flusher);
    EXPECT_TRUE(flushed.load());
}

TEST_F(KernelIo, FlushAbovePassiveLevelIsABugCheck)
{
    // The recorder counts bug checks and keeps their messages, so the test can continue past one.
    sim::ScopedBugCheckRecorder bugChecks;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeFlushQueuedDpcs();
    KeLowerIrql(old);
    ASSERT_EQ(bugChecks.count(), 1u);
    EXPECT_NE(bugChecks.messages()[0].find("KeFlushQueuedDpcs"), std::string::npos);
}

// ---- IoGetDmaAdapter ----

TEST_F(KernelIo, DmaAdapterComesFromTheBusInterfaceAndGoesBackWithPut)
{
    DEVICE_DESCRIPTION description{};
    description.Version = DEVICE_DESCRIPTION_VERSION3;
    description.Master = TRUE;
    // 0x10000 bytes is 16 pages of 4096 bytes. The 17 map registers are one more, covering a
    // transfer that does not start on a page boundary.
    description.MaximumLength = 0x10000;
    ULONG mapRegisters = 0;
    PDMA_ADAPTER adapter = IoGetDmaAdapter(m_child, &description, &mapRegisters);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(mapRegisters, 17u);
    EXPECT_EQ(m_counters->adaptersLive, 1);
    // The bus interface referenced for the adapter must be released by the time IoGetDmaAdapter
    // returns. Only the adapter stays live, until PutDmaAdapter.
    EXPECT_EQ(m_counters->interfaceRefs, 0);  // the interface was dereferenced again
    adapter->DmaOperations->PutDmaAdapter(adapter);
    EXPECT_EQ(m_counters->adaptersLive, 0);
}

TEST_F(KernelIo, NoAdapterWhenTheStackAnswersNoBusInterface)
{
    // The child stack will answer no bus interface, so IoGetDmaAdapter must fail before any
    // adapter record is made.
    m_counters->refuseBusInterface = 1;
    DEVICE_DESCRIPTION description{};
    ULONG mapRegisters = 0;
    EXPECT_EQ(IoGetDmaAdapter(m_child, &description, &mapRegisters), nullptr);
    EXPECT_EQ(m_counters->adaptersMade, 0);
}

// ---- buffer pages ----

TEST_F(KernelIo, PagesAreZeroedAndSharedBetweenTheSystemAndTheUserAddress)
{
    sim::Process* client = sim::createProcess("client");
    PHYSICAL_ADDRESS low{}, high{}, skip{};
    high.QuadPart = 0xFFFFFFFF;
    // The size is 3 pages plus 100 bytes, and the MDL reports that exact count instead of rounding
    // it up to 4 pages.
    PMDL mdl = MmAllocatePagesForMdl(low, high, skip, 3 * PAGE_SIZE + 100);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(MmGetMdlByteCount(mdl), 3u * PAGE_SIZE + 100);
    auto* system = static_cast<volatile uint8_t*>(
        MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority));
    ASSERT_NE(system, nullptr);
    // Every byte, including the 100 past the third page, must read zero.
    for (size_t i = 0; i < 3 * PAGE_SIZE + 100; ++i) {
        ASSERT_EQ(system[i], 0) << i;
    }
    volatile uint8_t* user;
    {
        // The user view is mapped in the client's address space, so it must be made while inside
        // that process.
        sim::ScopedProcess inside(client);
        user = static_cast<volatile uint8_t*>(
            MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority));
    }
    ASSERT_NE(user, nullptr);
    EXPECT_NE((const void*)user, (const void*)system);
    // Offset 5000 lies in the second page, so sharing holds beyond the first page, in both
    // directions.
    system[5000] = 0x5A;
    EXPECT_EQ(user[5000], 0x5A);
    user[7] = 0xA5;
    EXPECT_EQ(system[7], 0xA5);

    // Freed while the view remains: the pages stay until the view goes.
    MmFreePagesFromMdl(mdl);
    uint8_t byte = 0;
    {
        sim::ScopedProcess inside(client);
        EXPECT_EQ(sim_copy_from_user(&byte, (const void*)(user + 7), 1), STATUS_SUCCESS);
        EXPECT_EQ(byte, 0xA5);
        MmUnmapLockedPages((PVOID)user, mdl);
        // Once the user view is unmapped, the same address faults instead of reading stale data.
        EXPECT_EQ(sim_copy_from_user(&byte, (const void*)user, 1), STATUS_ACCESS_VIOLATION);
    }
    MmUnmapLockedPages((PVOID)system, mdl);
    ExFreePool(mdl);
    // No MmPg allocation is outstanding after both views are unmapped and the MDL is freed.
    EXPECT_EQ(sim::poolTagStats(sim::poolTag("MmPg")).outstanding, 0u);
    sim::terminateProcess(client);
}

// ---- relative creates ----

TEST_F(KernelIo, RelativeCreateCarriesItsRelatedFileAndNameToTheDriver)
{
    HANDLE filter = openBus();
    ASSERT_NE(filter, INVALID_HANDLE_VALUE);
    // The name is passed to the driver as raw bytes. The bus driver prints each create, cleanup
    // and close as its hex together with whether a related file object was present.
    const uint8_t name[] = {0x7B, 0x00, 0x01, 0x02, 0x00, 0x80};
    HANDLE pin = nullptr;
    ASSERT_EQ(sim::io::openRelativeFile(filter, name, sizeof name, GENERIC_READ, &pin), STATUS_SUCCESS);
    EXPECT_NE(sim::debugOutput().find("B create related=1 name=7B0001020080\n"), std::string::npos)
        << sim::debugOutput();
    // Two handles are open on the bus: the filter and the relative create's pin.
    EXPECT_EQ(sim::pnp::openHandleCount(m_bus), 2u);

    // The filter's handle goes first; its file object stays until the pin's closes.
    sim::clearDebugOutput();
    EXPECT_TRUE(CloseHandle(filter));
    // Closing the filter gives only its cleanup. Its close waits, because the pin's file object
    // still refers to it.
    EXPECT_EQ(sim::debugOutput(), "B cleanup related=0 name=\n");
    EXPECT_TRUE(CloseHandle(pin));
    // When the pin closes, its cleanup and close come first, then the delayed close of the
    // filter's file object.
    EXPECT_EQ(sim::debugOutput(),
              "B cleanup related=0 name=\n"
              "B cleanup related=1 name=7B0001020080\n"
              "B close related=1 name=7B0001020080\n"
              "B close related=0 name=\n");
    EXPECT_EQ(sim::pnp::openHandleCount(m_bus), 0u);
}

TEST_F(KernelIo, RefusedRelativeCreateLeavesNoHandleAndNoCloseAndABadHandleIsRefused)
{
    HANDLE filter = openBus();
    ASSERT_NE(filter, INVALID_HANDLE_VALUE);
    const uint8_t refused[] = {0xFF, 0x00};
    HANDLE pin = nullptr;
    // The bus driver refuses this name, so the create fails with STATUS_ACCESS_DENIED and pin
    // stays null.
    EXPECT_EQ(sim::io::openRelativeFile(filter, refused, sizeof refused, GENERIC_READ, &pin), STATUS_ACCESS_DENIED);
    EXPECT_EQ(pin, nullptr);
    // A refused create must not be followed by a close of its file object.
    EXPECT_EQ(sim::debugOutput().find("B close related=1"), std::string::npos);
    // A handle value that was never opened is refused before it reaches the driver.
    EXPECT_EQ(sim::io::openRelativeFile(reinterpret_cast<HANDLE>(0x1234), refused, 2, GENERIC_READ, &pin),
              STATUS_INVALID_HANDLE);
    // Only the filter handle remains. Neither failed create left one open.
    EXPECT_EQ(sim::pnp::openHandleCount(m_bus), 1u);
    CloseHandle(filter);
}

}  // namespace
