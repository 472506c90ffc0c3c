// Fuzzing target: arbitrary ControlMessage bytes, in sequences, sent from user
// mode to the control driver running on the simulated device. The input
// format is in FuzzSteps.h. The selectors put valid addresses, handles and
// ring headers where the fuzzer could never guess them, so the driver's paths
// past its first checks are reached too; everything else is as the fuzzer
// wrote it, except that a user address the driver writes through is kept
// off the process's own heap and stack (see userScratch).
// Each input opens fresh handles and closes them at its end, so every
// mapping, ring and pended wait it made is cleaned up before the next one.
#include <sched.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <deque>

#include <sim/machine.h>

#include "ControlClient.h"
#include "FuzzSteps.h"
#include "SettingsRecord.h"
#include "AudioDevice.h"
#include "SharedRing.h"
#include "SimHost.h"

using namespace kolvivu;
using namespace kolvivu::fuzz;
using namespace kolvivu::test;

namespace {

SimHost* g_host = nullptr;
std::string g_path;

// The fuzzing thread and the machine's threads hand every step of an input
// to each other and never run at the same time. On one processor such a
// handoff is a plain switch; across processors each one wakes another
// processor and moves the machine's state between caches, which took about
// as long as the work itself. So a fuzzing process stays on the processor it
// started on (threads created later inherit this); the inputs run the same.
// A process that only starts and watches others (-jobs, -workers, -fork)
// stays free, or all of them would inherit its one processor.
// The threads also run as batch work: a thread that another one wakes (the
// bus thread when a step advances the clock, a thread whose wait a request
// satisfied) then waits for the waker to block instead of taking the
// processor at once. Taken at once, it mostly found the machine's lock still
// held by its waker and blocked again, so each handoff cost twice the
// switches it needs. The inputs run the same either way.
void keepToOneProcessor(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        for (const char* flag : {"-jobs=", "-workers=", "-fork="}) {
            if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) return;
        }
    }
    const int cpu = sched_getcpu();
    if (cpu < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
    const sched_param normal{};
    sched_setscheduler(0, SCHED_BATCH, &normal);
}

// A raw address the fuzzer wrote, before the driver writes through it. In
// this process the "user memory" a request names is also the memory of the
// machine itself, whose heap and stacks a real caller could never reach; the
// fuzzer learns live heap addresses from the compares it watches and would
// then have the driver overwrite the machine's own blocks. So such an address
// lands in a region of the target's own instead: one writable page and
// fifteen that refuse every access, the address's low 16 bits the offset,
// which gives valid, partly valid and faulting ranges at every alignment.
// Addresses that can never be user memory (the first 64 KiB, the upper half)
// go through as written.
uint64_t userScratch(uint64_t raw)
{
    static uint8_t* region = [] {
        void* p = mmap(nullptr, 16 * 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED || mprotect(p, 4096, PROT_READ | PROT_WRITE) != 0) __builtin_trap();
        return static_cast<uint8_t*>(p);
    }();
    if (raw < 0x10000 || raw >= (uint64_t(1) << 47)) return raw;
    return toWireAddress(region + (raw & 0xFFFF));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    sim::setDebugEcho(false);
    keepToOneProcessor(*argc, *argv);
    g_host = new SimHost(KOLVIVU_DRIVER_PATH);
    // The device keeps what the fuzzer never reads (played samples, every
    // control request and over/underrun); without this the records of a long
    // run grow until the process reaches its memory limit.
    g_host->device().setRecordOutput(false);
    if (!g_host->plug()) __builtin_trap();
    auto paths = controlInterfacePaths();
    if (paths.size() != 1) __builtin_trap();
    g_path = paths[0];
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ControlClient clients[2];
    clients[0].open(g_path);
    clients[1].open(g_path);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    SettingsRecord record{};
    uint64_t result = 0;
    uint64_t ringMemory = 0;
    uint64_t ringBytes = 0;
    int ringOwner = -1;  // the client whose handle holds the ring memory's view
    uint64_t mappingHandle = 0;
    // Each wait outlives its request: it goes after the handles close. Those
    // of the first steps lie on this thread's stack, any further ones (inputs
    // longer than -max_len) on the heap.
    constexpr size_t kStackWaits = 16;
    NotifyBlock stackWaits[kStackWaits];
    size_t stackWaitCount = 0;
    std::deque<NotifyBlock> moreWaits;

    for (size_t at = 0; at + STEP_BYTES <= size; at += STEP_BYTES) {
        const uint8_t sel = data[at];
        const uint8_t sel2 = data[at + 1];
        ControlMessage m;
        std::memcpy(&m, data + at + 2, sizeof m);
        if (sel & SEL_SETTINGS) {
            m.settingsAddress = toWireAddress(&record);
        } else if (m.group == CONTROL_GROUP_PANEL && m.command == PANEL_GET_SETTINGS) {
            m.settingsAddress = userScratch(m.settingsAddress);
        }
        if (sel & SEL_RESULT) {
            m.resultAddress = toWireAddress(&result);
        } else if (m.group == CONTROL_GROUP_ASIO && m.command == ASIO_ALLOC_RING_MEMORY) {
            m.resultAddress = userScratch(m.resultAddress);
        }
        if ((sel & SEL_RING) && ringMemory) {
            const uint64_t offset = m.ringAddress & 0x3FFFF;
            m.ringAddress = ringMemory + offset;
            const uint32_t samples = 16u << ((sel2 >> 4) & 7);
            if ((sel2 & SEL2_RING_HEADER) && offset % 8 == 0 &&
                offset + RING_OFFSET_HEADER_BYTES + uint64_t(samples) * 4 <= ringBytes) {
                ringInitOffset(RING_OFFSET_HEADER_BYTES, fromWireAddress<SharedRingOffset>(m.ringAddress), 4, samples);
            }
        }
        if (sel & SEL_EVENT) {
            m.asioEvent = toWireAddress(event);
            m.panelEvent = toWireAddress(event);
        }
        if (sel2 & SEL2_KEY) m.clientKey = mappingHandle;
        const int who = (sel & SEL_SECOND) ? 1 : 0;
        ControlClient& c = clients[who];
        if (sel & SEL_REOPEN) {
            c.open(g_path);
            if (ringOwner == who) ringMemory = ringBytes = 0;  // the view went with the handle
        }

        if (sel & SEL_NOTIFY) {
            NotifyBlock& w = stackWaitCount < kStackWaits ? stackWaits[stackWaitCount++] : moreWaits.emplace_back();
            std::memset(&w, 0, sizeof w);
            w.message = m;
            w.overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            c.submitNotify(&w.overlapped, &w.message);
        } else {
            Reply r = c.send(m);
            if (r.ok && m.group == CONTROL_GROUP_ASIO && m.command == ASIO_ALLOC_RING_MEMORY) {
                // Released, or replaced at an address only the result variable knows.
                ringMemory = (sel & SEL_RESULT) && m.ringMemoryBytes ? result : 0;
                ringBytes = ringMemory ? m.ringMemoryBytes : 0;
                ringOwner = who;
            }
            if (r.ok && r.m.mappingHandle != 0 &&
                ((m.group == CONTROL_GROUP_ASIO && m.command == ASIO_MAP_STATUS_BLOCK) ||
                 (m.group == CONTROL_GROUP_PANEL && m.command == PANEL_MAP_STATUS_BLOCK))) {
                mappingHandle = r.m.mappingHandle;
            }
        }
        if (sel & SEL_RUN) sim::advanceMs(1);
    }
    clients[0].close();
    clients[1].close();
    sim::settle();
    for (size_t i = 0; i < stackWaitCount; ++i) {
        if (stackWaits[i].overlapped.hEvent) CloseHandle(stackWaits[i].overlapped.hEvent);
    }
    for (auto& w : moreWaits) {
        if (w.overlapped.hEvent) CloseHandle(w.overlapped.hEvent);
    }
    CloseHandle(event);
    g_host->device().clearRecords();
    return 0;
}
