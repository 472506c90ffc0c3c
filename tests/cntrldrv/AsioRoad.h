// The ASIO client's road over the control interface, as the ASIO driver
// opens it: StatusBlock and ring memory mapped, one offset-addressed ring per
// channel laid into the memory and registered, the handle bound to a
// completion port for its pended waits; with the calls the tests make on it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "DriverFixture.h"
#include "SharedRing.h"

namespace kolvivu::test {

inline constexpr uint32_t RING_SLOT = 32808;  // 40-byte header + 8192 samples
inline constexpr uint32_t RING_SAMPLES = 8192;
inline constexpr uint32_t CHANNELS = 12;  // outputs 0..5, then inputs 0..5
inline constexpr ULONG_PTR PORT_KEY = 0x51;

class AsioRoad : public DriverFixture {
protected:
    void SetUp() override
    {
        DriverFixture::SetUp();
        if (HasFatalFailure()) return;
        beforeAsioRoad();
        host->device().setInputSource(simdev::InputSource::ramp());
        host->device().setRecordOutput(true);

        ControlMessage map = message(CONTROL_GROUP_ASIO, ASIO_MAP_STATUS_BLOCK);
        map.flag = 1;
        Reply r = client.send(map);
        ASSERT_TRUE(r.ok);
        status = fromWireAddress<StatusBlock>(r.m.statusBlockAddress);
        key = r.m.mappingHandle;

        ASSERT_TRUE(allocRings(CHANNELS * RING_SLOT).ok);
        for (uint32_t i = 0; i < CHANNELS; ++i) {
            ASSERT_EQ(ringInitOffset(RING_OFFSET_HEADER_BYTES, ring(i), 4, RING_SAMPLES), 0);
            ASSERT_TRUE(attach(i < 6 ? 0 : 1, i % 6, toWireAddress(ring(i))).ok) << i;
        }
        port = CreateIoCompletionPort(client.handle(), nullptr, PORT_KEY, 0);
        ASSERT_NE(port, nullptr);
    }

    void TearDown() override
    {
        if (port) CloseHandle(port);
        DriverFixture::TearDown();
    }

    // What a derived fixture sets up on the machine before the client opens
    // its road.
    virtual void beforeAsioRoad() {}

    Reply allocRings(uint32_t bytes, uint64_t withKey = ~0ull)
    {
        ControlMessage m = message(CONTROL_GROUP_ASIO, ASIO_ALLOC_RING_MEMORY);
        m.ringMemoryBytes = bytes;
        m.clientKey = withKey == ~0ull ? key : withKey;
        m.resultAddress = toWireAddress(&memory);
        return client.send(m);
    }

    Reply attach(uint32_t direction, uint32_t channel, uint64_t address, uint64_t withKey = ~0ull)
    {
        ControlMessage m = message(CONTROL_GROUP_ASIO, ASIO_ATTACH_RING);
        m.direction = direction;
        m.channel = channel;
        m.ringAddress = address;
        m.clientKey = withKey == ~0ull ? key : withKey;
        m.attach = 1;
        return client.send(m);
    }

    Reply startStop(uint32_t outputs, uint32_t inputs, uint32_t start)
    {
        ControlMessage m = message(CONTROL_GROUP_ASIO, ASIO_START_STOP);
        m.outputMask = outputs;
        m.inputMask = inputs;
        m.enable = start;
        return client.send(m);
    }

    SharedRingOffset* ring(uint32_t i)
    {
        return reinterpret_cast<SharedRingOffset*>(fromWireAddress<unsigned char>(memory) + i * RING_SLOT);
    }

    void pend(NotifyBlock* block)
    {
        std::memset(block, 0, sizeof *block);
        block->message = message(CONTROL_GROUP_ASIO, ASIO_WAIT_PERIOD);
        ASSERT_EQ(client.submitNotify(&block->overlapped, &block->message), DWORD(ERROR_IO_PENDING));
    }

    // Completions waiting on the port right now.
    std::vector<std::pair<NotifyBlock*, DWORD>> drain()
    {
        std::vector<std::pair<NotifyBlock*, DWORD>> done;
        for (;;) {
            DWORD bytes = 0;
            ULONG_PTR k = 0;
            OVERLAPPED* ov = nullptr;
            BOOL ok = GetQueuedCompletionStatus(port, &bytes, &k, &ov, 0);
            if (!ov) break;
            EXPECT_EQ(k, PORT_KEY);
            done.emplace_back(reinterpret_cast<NotifyBlock*>(ov), ok ? 0 : GetLastError());
        }
        return done;
    }

    StatusBlock* status = nullptr;
    uint64_t key = 0;
    uint64_t memory = 0;
    HANDLE port = nullptr;
};

}  // namespace kolvivu::test
