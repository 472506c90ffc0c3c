// Fuzzing target: arbitrary ControlMessage bytes, in sequences, sent from user
// mode to the control driver running on the simulated device. Each input is
// a series of steps of one selector byte and 136 message bytes:
//   selector bit 0      IOCTL_CONTROL_NOTIFY instead of IOCTL_CONTROL_MESSAGE
//   selector bit 1      point settingsAddress at a valid 852-byte record
//   selector bit 2      point resultAddress at a valid 8-byte variable
//   selector bit 3      point ringAddress into the ring memory (offset from the message)
//   selector bit 4      put a real event handle in the event fields
//   selector bit 5      send from a second handle
//   selector bit 6      close and reopen the handle used
//   selector bit 7      run the bus for one millisecond afterwards
// Each input opens fresh handles and closes them at its end, so every
// mapping, ring and pended wait it made is cleaned up before the next one.
#include <cstdint>
#include <cstring>
#include <deque>

#include <sim/machine.h>

#include "ControlClient.h"
#include "SettingsRecord.h"
#include "SimHost.h"

using namespace kolvivu;
using namespace kolvivu::test;

namespace {

SimHost* g_host = nullptr;
std::string g_path;

struct Step {
    uint8_t selector;
    ControlMessage message;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    sim::setDebugEcho(false);
    g_host = new SimHost(KOLVIVU_DRIVER_PATH);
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
    std::deque<NotifyBlock> waits;  // each outlives its request: freed after the handles close

    constexpr size_t STEP = 1 + sizeof(ControlMessage);
    for (size_t at = 0; at + STEP <= size; at += STEP) {
        Step s;
        s.selector = data[at];
        std::memcpy(&s.message, data + at + 1, sizeof s.message);
        ControlMessage& m = s.message;
        if (s.selector & 0x02) m.settingsAddress = toWireAddress(&record);
        if (s.selector & 0x04) m.resultAddress = toWireAddress(&result);
        if ((s.selector & 0x08) && ringMemory) m.ringAddress = ringMemory + (m.ringAddress & 0x3FFFF);
        if (s.selector & 0x10) {
            m.asioEvent = toWireAddress(event);
            m.panelEvent = toWireAddress(event);
        }
        ControlClient& c = clients[(s.selector >> 5) & 1];
        if (s.selector & 0x40) c.open(g_path);

        if (s.selector & 0x01) {
            NotifyBlock& w = waits.emplace_back();
            std::memset(&w, 0, sizeof w);
            w.message = m;
            w.overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            c.submitNotify(&w.overlapped, &w.message);
        } else {
            Reply r = c.send(m);
            if (r.ok && m.group == CONTROL_GROUP_ASIO && m.command == ASIO_ALLOC_RING_MEMORY &&
                (s.selector & 0x04)) {
                ringMemory = result;
            }
        }
        if (s.selector & 0x80) sim::advanceMs(1);
    }
    clients[0].close();
    clients[1].close();
    sim::settle();
    for (auto& w : waits) {
        if (w.overlapped.hEvent) CloseHandle(w.overlapped.hEvent);
    }
    CloseHandle(event);
    return 0;
}
