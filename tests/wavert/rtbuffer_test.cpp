// The WaveRT requests of an open streaming pin through kernel streaming, as
// a client sends them: buffer requests of every awkward size, write packets
// late, early and with the end-of-stream flag, duplicate and unknown
// notification events; and pool exhaustion at every allocation that a
// buffer request and an event registration make.
#include "WaveFilterRig.h"

#include <functional>

namespace kolvivu::wavert::test {
namespace {

class RtPinTest : public WaveFilterTest {
protected:
    // The pin of a 16-bit stereo stream (block align 4) at the device rate.
    HANDLE openPin(const std::string& name, NTSTATUS* status = nullptr)
    {
        HANDLE pin = nullptr;
        NTSTATUS s = createPin(name, streamingPin(name), bytesOfFormat(deviceFormat(deviceRate(), true)), &pin);
        if (status != nullptr) {
            *status = s;
        } else {
            EXPECT_EQ(s, STATUS_SUCCESS) << name;
        }
        return pin;
    }

    // A buffer request; notificationCount 0 asks for a buffer without
    // notification. The Win32 error; size receives the buffer's size.
    static DWORD requestBuffer(HANDLE pin, bool notify, ULONG notificationCount, ULONG bytes, ULONG* size = nullptr)
    {
        KSRTAUDIO_BUFFER buffer{};
        DWORD returned = 0;
        BOOL ok;
        if (notify) {
            KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION p{};
            p.Property = {{{KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION, KSPROPERTY_TYPE_GET}}};
            p.RequestedBufferSize = bytes;
            p.NotificationCount = notificationCount;
            ok = DeviceIoControl(pin, IOCTL_KS_PROPERTY, &p, sizeof p, &buffer, sizeof buffer, &returned, nullptr);
        } else {
            KSRTAUDIO_BUFFER_PROPERTY p{};
            p.Property = {{{KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER, KSPROPERTY_TYPE_GET}}};
            p.RequestedBufferSize = bytes;
            ok = DeviceIoControl(pin, IOCTL_KS_PROPERTY, &p, sizeof p, &buffer, sizeof buffer, &returned, nullptr);
        }
        if (size != nullptr) *size = ok ? buffer.ActualBufferSize : 0;
        return ok ? 0 : GetLastError();
    }

    static DWORD notificationEvent(HANDLE pin, ULONG id, HANDLE event)
    {
        KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY e{};
        e.Property = {{{KSPROPSETID_RtAudio, id, KSPROPERTY_TYPE_GET}}};
        e.NotificationEvent = event;
        DWORD returned = 0;
        return DeviceIoControl(pin, IOCTL_KS_PROPERTY, &e, sizeof e, nullptr, 0, &returned, nullptr) ? 0
                                                                                                     : GetLastError();
    }

    static DWORD setState(HANDLE pin, KSSTATE state)
    {
        return property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET, {}, &state,
                        sizeof state);
    }

    static DWORD writePacket(HANDLE pin, ULONG packet, ULONG flags)
    {
        KSRTAUDIO_SETWRITEPACKET_INFO info{packet, flags, 0};
        return property(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_SETWRITEPACKET, KSPROPERTY_TYPE_SET, {}, &info,
                        sizeof info);
    }
};

struct BufferRow {
    const char* name;
    bool notify;
    ULONG count;
    ULONG bytes;
    NTSTATUS status;
    ULONG size;  // on success
};

// 16-bit stereo: block align 4, a 10-ms chunk of 1920 bytes at 48 kHz.
TEST_F(RtPinTest, BufferRequestsAsATable)
{
    const BufferRow rows[] = {
        {"PlainZero", false, 0, 0, STATUS_UNSUCCESSFUL, 0},
        {"PlainOneByte", false, 0, 1, STATUS_UNSUCCESSFUL, 0},
        {"PlainBelowBlockAlign", false, 0, 3, STATUS_UNSUCCESSFUL, 0},
        {"PlainTrimmedToBlockAlign", false, 0, 19202, STATUS_SUCCESS, 19200},
        {"PlainSmallerThanAChunk", false, 0, 64, STATUS_SUCCESS, 64},
        {"NotifyZeroBytes", true, 2, 0, STATUS_UNSUCCESSFUL, 0},
        {"NotifyOneByte", true, 1, 1, STATUS_UNSUCCESSFUL, 0},
        {"NotifyCountZero", true, 0, 19200, STATUS_INVALID_PARAMETER, 0},
        {"NotifyCountNotDividing", true, 3, 19202, STATUS_INVALID_PARAMETER, 0},
        {"NotifySmallerThanAChunk", true, 2, 8, STATUS_SUCCESS, 8},
        {"NotifyTwoPackets", true, 2, 19200, STATUS_SUCCESS, 19200},
    };
    for (const char* name : {"WaveSpeaker1", "WaveMic1"}) {
        for (const BufferRow& row : rows) {
            SCOPED_TRACE(std::string(name) + " " + row.name);
            HANDLE pin = openPin(name);
            ASSERT_NE(pin, nullptr);
            ULONG size = 0;
            EXPECT_EQ(requestBuffer(pin, row.notify, row.count, row.bytes, &size), errorOf(row.status));
            EXPECT_EQ(size, row.size);
            // The pin still streams after a refused request.
            if (!NT_SUCCESS(row.status)) {
                EXPECT_EQ(requestBuffer(pin, true, 2, 19200, &size), 0u);
            }
            EXPECT_EQ(setState(pin, KSSTATE_RUN), 0u);
            EXPECT_EQ(setState(pin, KSSTATE_STOP), 0u);
            closePin(pin);
        }
    }
}

// Write packets against the packet count (0 after STOP, expected 0 in PAUSE
// and 1 in RUN before any period), notification events registered twice or
// never, and packets on a buffer without notification.
TEST_F(RtPinTest, WritePacketsAndNotificationEvents)
{
    HANDLE pin = openPin("WaveSpeaker2");
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(requestBuffer(pin, true, 2, 19200), 0u);
    HANDLE a = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE b = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(notificationEvent(pin, KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT, a), 0u);
    EXPECT_EQ(notificationEvent(pin, KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT, a), errorOf(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(notificationEvent(pin, KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT, b), errorOf(STATUS_NOT_FOUND));
    EXPECT_EQ(setState(pin, KSSTATE_PAUSE), 0u);

    const struct {
        const char* name;
        ULONG packet;
        ULONG flags;
        NTSTATUS status;
    } packets[] = {
        {"Early", 1, 0, STATUS_DATA_OVERRUN},
        {"Late", 0xFFFFFFFF, 0, STATUS_DATA_LATE_ERROR},
        {"EndOfStream", 0, 0x200, STATUS_INVALID_PARAMETER},
        {"Expected", 0, 0, STATUS_SUCCESS},
        {"ExpectedAgain", 0, 0, STATUS_SUCCESS},
    };
    for (const auto& row : packets) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(writePacket(pin, row.packet, row.flags), errorOf(row.status));
    }
    EXPECT_EQ(setState(pin, KSSTATE_STOP), 0u);
    EXPECT_EQ(notificationEvent(pin, KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT, a), 0u);
    closePin(pin);

    pin = openPin("WaveSpeaker2");
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(requestBuffer(pin, false, 0, 19200), 0u);
    EXPECT_EQ(writePacket(pin, 0, 0), errorOf(STATUS_NOT_SUPPORTED));
    EXPECT_EQ(notificationEvent(pin, KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT, a),
              errorOf(STATUS_INSUFFICIENT_RESOURCES));
    closePin(pin);
    CloseHandle(a);
    CloseHandle(b);
}

// A notification stream that the period callback drives with no engine
// behind it: its reported positions are its bytes moved, one period per
// packet, in the position, the presentation position and the packet count
// alike; STOP clears all three.
TEST_F(RtPinTest, PositionsFollowThePeriodsAndStopClearsThem)
{
    constexpr ULONG kAudioPosition = 5;  // KSPROPERTY_AUDIO_POSITION
    const ULONG periodBytes = deviceRate() / 100 * 4;
    HANDLE pin = openPin("WaveSpeaker1");
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(requestBuffer(pin, true, 2, 2 * periodBytes), 0u);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(notificationEvent(pin, KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT, event), 0u);

    struct Positions {
        ULONG packets = 0;
        KSAUDIO_PRESENTATION_POSITION presentation{};
        KSAUDIO_POSITION position{};
    };
    auto read = [&] {
        Positions p;
        EXPECT_EQ(property(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_PACKETCOUNT, KSPROPERTY_TYPE_GET, {},
                           &p.packets, sizeof p.packets),
                  0u);
        EXPECT_EQ(property(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_PRESENTATION_POSITION, KSPROPERTY_TYPE_GET, {},
                           &p.presentation, sizeof p.presentation),
                  0u);
        EXPECT_EQ(
            property(pin, KSPROPSETID_Audio, kAudioPosition, KSPROPERTY_TYPE_GET, {}, &p.position, sizeof p.position),
            0u);
        return p;
    };

    ASSERT_EQ(setState(pin, KSSTATE_RUN), 0u);
    for (int step = 0; step < 3; ++step) {
        SCOPED_TRACE(step);
        run(100);
        const Positions p = read();
        EXPECT_GT(p.packets, ULONG(5 * (step + 1)));
        const ULONGLONG moved = ULONGLONG(p.packets) * periodBytes;
        EXPECT_EQ(p.presentation.u64PositionInBlocks, moved / 4);
        EXPECT_EQ(p.position.PlayOffset, moved % (2 * periodBytes));
        EXPECT_EQ(p.position.WriteOffset, (moved - periodBytes) % (2 * periodBytes));
    }
    ASSERT_EQ(setState(pin, KSSTATE_STOP), 0u);
    const Positions stopped = read();
    EXPECT_EQ(stopped.packets, 0u);
    EXPECT_EQ(stopped.presentation.u64PositionInBlocks, 0u);
    EXPECT_EQ(stopped.position.PlayOffset, 0u);
    EXPECT_EQ(stopped.position.WriteOffset, 0u);
    closePin(pin);
    CloseHandle(event);
}

uint64_t allocationsSoFar()
{
    uint64_t total = 0;
    for (const sim::PoolTagStats& s : sim::poolTagStats()) total += s.allocations;
    return total;
}

// Pool exhaustion while an open pin gets its buffer and registers its event,
// by the driver's tags and at each allocation the two requests make: a clean
// refusal, nothing of the driver's left once the pin is closed, and a new
// pin streams once the pool is back.
TEST_F(RtPinTest, BufferAndEventRegistrationUnderPoolFailures)
{
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    auto bufferAndEvent = [&](HANDLE pin) -> DWORD {
        DWORD e = requestBuffer(pin, true, 2, 19200);
        if (e == 0) e = notificationEvent(pin, KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT, event);
        return e;
    };
    for (const char* name : {"WaveSpeaker1", "WaveMic1"}) {
        const uint64_t idle = wavertPoolOutstanding();
        HANDLE pin = openPin(name);
        ASSERT_NE(pin, nullptr);
        const uint64_t start = allocationsSoFar();
        ASSERT_EQ(bufferAndEvent(pin), 0u);
        const uint64_t allocations = allocationsSoFar() - start;
        ASSERT_GT(allocations, 0u);
        closePin(pin);

        size_t refused = 0;
        auto failedThenStreams = [&](const std::string& what, const std::function<void()>& inject) {
            SCOPED_TRACE(std::string(name) + " " + what);
            HANDLE p = openPin(name);
            ASSERT_NE(p, nullptr);
            inject();
            if (bufferAndEvent(p) != 0) ++refused;
            sim::poolClearFailures();
            closePin(p);
            EXPECT_EQ(wavertPoolOutstanding(), idle);
            p = openPin(name);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(bufferAndEvent(p), 0u);
            EXPECT_EQ(setState(p, KSSTATE_RUN), 0u);
            run(30);
            EXPECT_EQ(setState(p, KSSTATE_STOP), 0u);
            closePin(p);
        };
        for (const char* tag : {"MWRS", "MNWR"}) {
            const char text[5] = {tag[0], tag[1], tag[2], tag[3], 0};
            failedThenStreams(std::string("tag ") + tag, [&] { sim::poolFailTag(sim::poolTag(text), true); });
        }
        for (uint64_t n = 1; n <= allocations + 1; ++n) {
            failedThenStreams("allocation " + std::to_string(n), [&] { sim::poolFailNthAllocation(n); });
        }
        EXPECT_GE(refused, allocations);  // both tags and all but the last count refused
    }
    CloseHandle(event);
}

}  // namespace
}  // namespace kolvivu::wavert::test
