// The WaveRT stream's operations on their own: creation and format refusals,
// buffers with and without notification, latency, notification events,
// packets, positions after STOP, content ids and the interface views.
#include "StreamRig.h"

namespace {

// --- creation ---------------------------------------------------------------

struct InitCase {
    // Each case's name becomes the suffix of its generated test name through the lambda that ends
    // the instantiation, so it must stay a plain identifier of letters, digits and underscores and
    // be unique among the cases.
    const char* name;
    StreamFormat format;
    // STATUS_SUCCESS also decides what the miniport must have counted: one add and one remove for
    // a created stream, none of either for a refused one.
    NTSTATUS expected;
};

class StreamInit : public ::testing::TestWithParam<InitCase> {};

TEST_P(StreamInit, AdmitsOnlyFormatsItCanCopyAndDivideBy)
{
    StreamRig rig;
    EXPECT_EQ(rig.create(GetParam().format), GetParam().expected);
    // A refused format must leave the miniport untouched, so added and removed are both expected
    // to be 0; references must return to 0 either way once destroy runs.
    const bool made = GetParam().expected == STATUS_SUCCESS;
    EXPECT_EQ(rig.miniport.added, made ? 1 : 0);
    rig.destroy();
    EXPECT_EQ(rig.miniport.references, 0);
    EXPECT_EQ(rig.miniport.removed, made ? 1 : 0);
}

// The defaults are a block align of 0, an average rate of ~0u, no extra bytes and the full
// KSDATAFORMAT_WAVEFORMATEX size. Cases such as Stereo32 succeed with block align 0, while an
// explicit zero nBlockAlign in the built format is refused in the next test, so the 0 here is
// filled in before the stream sees it.
StreamFormat fmt(ULONG rate, USHORT bits, USHORT channels, USHORT blockAlign = 0, ULONG avg = ~0u, USHORT cbSize = 0,
                 ULONG formatSize = sizeof(KSDATAFORMAT_WAVEFORMATEX))
{
    return StreamFormat{rate, bits, channels, blockAlign, avg, cbSize, formatSize};
}

// BlockAlignLenient shows a block align larger than 16-bit stereo needs (8 instead of 4) is still
// admitted. ExtraPastRequest announces 22 extra bytes that the format size does not cover.
// ShortFormat's 80 bytes are less than the 64-byte KSDATAFORMAT header plus the 18-byte
// WAVEFORMATEX.
INSTANTIATE_TEST_SUITE_P(
    Formats, StreamInit,
    ::testing::Values(InitCase{"Stereo32", fmt(48000, 32, 2), STATUS_SUCCESS},
                      InitCase{"Stereo16", fmt(44100, 16, 2), STATUS_SUCCESS},
                      InitCase{"Eight16", fmt(48000, 16, 8), STATUS_SUCCESS},
                      InitCase{"BlockAlignLenient", fmt(48000, 16, 2, 8), STATUS_SUCCESS},
                      InitCase{"Plain24", fmt(48000, 24, 2), STATUS_NOT_SUPPORTED},
                      InitCase{"Bits64", fmt(48000, 64, 2), STATUS_NOT_SUPPORTED},
                      InitCase{"Bits8", fmt(48000, 8, 2), STATUS_NOT_SUPPORTED},
                      InitCase{"Three16", fmt(48000, 16, 3), STATUS_NOT_SUPPORTED},
                      InitCase{"NoChannels", fmt(48000, 32, 0, 8), STATUS_INVALID_PARAMETER},
                      InitCase{"AverageZero", fmt(48000, 16, 2, 4, 0), STATUS_INVALID_PARAMETER},
                      InitCase{"ExtraPastRequest", fmt(48000, 16, 2, 4, ~0u, 22), STATUS_UNSUCCESSFUL},
                      InitCase{"ShortFormat", fmt(48000, 16, 2, 4, ~0u, 0, 80), STATUS_UNSUCCESSFUL}),
    [](const auto& info) { return std::string(info.param.name); });

// Each rig lives in its own block, so one refused stream is destroyed before the next is built
// from the same reused format k.
TEST(StreamInit, RefusesZeroBlockAlignAndForeignFormats)
{
    StreamFormat f = fmt(48000, 16, 2);
    KSDATAFORMAT_WAVEFORMATEX k = makeFormat(f);
    k.WaveFormatEx.nBlockAlign = 0;
    {
        StreamRig rig;
        EXPECT_EQ(rig.createFrom(&k.DataFormat, false), STATUS_INVALID_PARAMETER);
    }
    k = makeFormat(f);
    // Putting a subtype GUID where the specifier belongs, or below where the major format belongs,
    // is refused as STATUS_UNSUCCESSFUL, unlike the parameter error for the zero block align.
    k.DataFormat.Specifier = KSDATAFORMAT_SUBTYPE_PCM;
    {
        StreamRig rig;
        EXPECT_EQ(rig.createFrom(&k.DataFormat, false), STATUS_UNSUCCESSFUL);
    }
    k = makeFormat(f);
    k.DataFormat.MajorFormat = KSDATAFORMAT_SUBTYPE_PCM;
    {
        StreamRig rig;
        EXPECT_EQ(rig.createFrom(&k.DataFormat, false), STATUS_UNSUCCESSFUL);
    }
}

TEST(StreamInit, FormatCopyFailureIsCleanAndTakesTheBufferFrames)
{
    {
        StreamRig rig;
        sim::poolFailTag(WAVERT_STREAM_DATA_TAG, true);
        EXPECT_EQ(rig.create(fmt(48000, 16, 2)), STATUS_INSUFFICIENT_RESOURCES);
        // Failures are cleared before destroy, so the tag failure affects only create. References
        // and removed at 0 then show the half-built stream was never added to the miniport.
        sim::poolClearFailures();
        rig.destroy();
        EXPECT_EQ(rig.miniport.references, 0);
        EXPECT_EQ(rig.miniport.removed, 0);
    }
    StreamRig rig;
    // The stream takes its buffer frames from the link at creation. Its watermark is twice that:
    // 1500 frames give 3000. lastReadPacket starts at WAVERT_NO_PACKET, so no packet counts as
    // read yet.
    recordedLink().bufferFrames = 1500;
    ASSERT_EQ(rig.create(fmt(48000, 16, 2)), STATUS_SUCCESS);
    EXPECT_EQ(rig.stream->bufferFrames, 1500u);
    EXPECT_EQ(rig.stream->watermark, 3000u);
    EXPECT_EQ(rig.stream->lastReadPacket, WAVERT_NO_PACKET);
}

// --- buffers -------------------------------------------------------------------

struct BufferCase {
    const char* name;  // "Plain...": AllocateAudioBuffer, else AllocateBufferWithNotification
    ULONG count;
    ULONG requested;
    NTSTATUS expected;
    // The actual buffer size the stream reports on success, after trimming to the block align.
    ULONG size;
    ULONG intervalMs;
    // The FifoSize expected from GetHWLatency in bytes: 1920 is 480 frames of 16-bit stereo, 10 ms
    // at 48 kHz.
    ULONG fifo;
};

class StreamBuffer : public ::testing::TestWithParam<BufferCase> {};

TEST_P(StreamBuffer, SizesIntervalsAndLatency)
{
    const BufferCase& c = GetParam();
    StreamRig rig;
    ASSERT_EQ(rig.create(fmt(48000, 16, 2)), STATUS_SUCCESS);
    // rfind with position 0 is a prefix test on the case name.
    const NTSTATUS status = std::string(c.name).rfind("Plain", 0) == 0 ? rig.allocate(c.requested)
                                                                       : rig.allocateNotify(c.count, c.requested);
    ASSERT_EQ(status, c.expected);
    if (status != STATUS_SUCCESS) {
        EXPECT_EQ(rig.stream->ringData, nullptr);
        // The link counts registrations and withdrawals together, so an odd count would mean a
        // refused request left a FIFO registration behind.
        EXPECT_EQ(recordedLink().fifoRegistrations % 2, 0);  // every registration withdrawn
        EXPECT_EQ(rig.port.live, 0);
        return;
    }
    EXPECT_EQ(rig.size, c.size);
    EXPECT_EQ(rig.stream->notificationIntervalMs, c.intervalMs);
    KSRTAUDIO_HWLATENCY latency{};
    rig.stream->GetHWLatency(&latency);
    EXPECT_EQ(latency.FifoSize, c.fifo);
    EXPECT_EQ(latency.ChipsetDelay, 10000u);
    EXPECT_EQ(latency.CodecDelay, 10000u);
    // The link holds a pointer to the stream's own ring until destroy clears it.
    EXPECT_EQ(recordedLink().ring, &rig.stream->ring);
    rig.destroy();
    EXPECT_EQ(recordedLink().ring, nullptr);
    EXPECT_EQ(rig.port.live, 0);
}

// At 48 kHz with 4-byte frames, 19200 bytes are 4800 frames or 100 ms, so two notifications give
// 50 ms and 96000 bytes give 250 ms. 8 MiB is 2097152 frames or 43690.67 ms, truncated to 43690.
// The 8-byte buffer's two frames give 0 ms.
INSTANTIATE_TEST_SUITE_P(Requests, StreamBuffer,
                         ::testing::Values(BufferCase{"Notify2x19200", 2, 19200, STATUS_SUCCESS, 19200, 50, 1920},
                                           BufferCase{"Notify2x96000", 2, 96000, STATUS_SUCCESS, 96000, 250, 7680},
                                           // size x 1000 passes 2^32 above about 4 MB.
                                           BufferCase{"Notify1x8MiB", 1, 8u << 20, STATUS_SUCCESS, 8u << 20, 43690,
                                                      7680},
                                           BufferCase{"NotifyNotDividing", 7, 19200, STATUS_INVALID_PARAMETER, 0, 0, 0},
                                           BufferCase{"NotifyCountZero", 0, 19200, STATUS_INVALID_PARAMETER, 0, 0, 0},
                                           BufferCase{"NotifyZeroBytes", 2, 0, STATUS_UNSUCCESSFUL, 0, 0, 0},
                                           BufferCase{"NotifyOneByte", 1, 1, STATUS_UNSUCCESSFUL, 0, 0, 0},
                                           BufferCase{"NotifySmallerThanAChunk", 2, 8, STATUS_SUCCESS, 8, 0, 1920},
                                           BufferCase{"PlainTrimmed", 0, 19202, STATUS_SUCCESS, 19200, 0, 1920},
                                           BufferCase{"PlainZero", 0, 0, STATUS_UNSUCCESSFUL, 0, 0, 0},
                                           BufferCase{"PlainBelowBlockAlign", 0, 3, STATUS_UNSUCCESSFUL, 0, 0, 0},
                                           BufferCase{"PlainSmallerThanAChunk", 0, 64, STATUS_SUCCESS, 64, 0, 1920}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StreamBufferFailure, PagesOrRingMissingLeaveNothingRegistered)
{
    // The same checks run for a plain buffer and for one with notification. 7680 bytes are 960
    // frames of 32-bit stereo.
    for (bool notify : {false, true}) {
        StreamRig rig;
        ASSERT_EQ(rig.create(fmt(48000, 32, 2)), STATUS_SUCCESS);
        rig.port.failPages = true;
        // With the port failing to supply pages, the request fails as STATUS_UNSUCCESSFUL. Failing
        // the stream's data tag instead gives STATUS_INSUFFICIENT_RESOURCES. Neither leaves a ring
        // on the link, live pages or a recorded buffer size.
        EXPECT_EQ(notify ? rig.allocateNotify(2, 7680) : rig.allocate(7680), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(recordedLink().ring, nullptr);
        EXPECT_EQ(rig.stream->ringData, nullptr);
        rig.port.failPages = false;
        sim::poolFailTag(WAVERT_STREAM_DATA_TAG, true);
        EXPECT_EQ(notify ? rig.allocateNotify(2, 7680) : rig.allocate(7680), STATUS_INSUFFICIENT_RESOURCES);
        sim::poolClearFailures();
        EXPECT_EQ(recordedLink().ring, nullptr);
        EXPECT_EQ(rig.port.live, 0);
        EXPECT_EQ(rig.stream->bufferBytes, 0u);
    }
}

TEST(StreamLatency, CaptureReportsOnlyTheCodecDelay)
{
    StreamRig rig;
    // The second argument true makes a capture stream, which reports no FIFO or chipset delay.
    ASSERT_EQ(rig.create(fmt(48000, 16, 2), true), STATUS_SUCCESS);
    ASSERT_EQ(rig.allocateNotify(2, 19200), STATUS_SUCCESS);
    KSRTAUDIO_HWLATENCY latency{};
    rig.stream->GetHWLatency(&latency);
    EXPECT_EQ(latency.FifoSize, 0u);
    EXPECT_EQ(latency.ChipsetDelay, 0u);
    // HWLATENCY delays are in 100-ns units, so 10000 is 1 ms of codec delay.
    EXPECT_EQ(latency.CodecDelay, 10000u);
}

// --- notification events --------------------------------------------------------

TEST(StreamEvents, RegistrationSwitchesToThePeriodAndRefusesDuplicates)
{
    StreamRig rig;
    ASSERT_EQ(rig.create(fmt(48000, 16, 2)), STATUS_SUCCESS);
    KEVENT a, b;
    KeInitializeEvent(&a, NotificationEvent, FALSE);
    KeInitializeEvent(&b, NotificationEvent, FALSE);
    // Registration needs a notification buffer first and fails with STATUS_INSUFFICIENT_RESOURCES
    // until there is one.
    EXPECT_EQ(rig.stream->RegisterNotificationEvent(&a), STATUS_INSUFFICIENT_RESOURCES);  // no buffer yet
    ASSERT_EQ(rig.allocateNotify(2, 19200), STATUS_SUCCESS);
    EXPECT_EQ(rig.stream->RegisterNotificationEvent(&a), STATUS_SUCCESS);
    EXPECT_EQ(recordedLink().callback, &StreamPeriodCallback);
    EXPECT_EQ(recordedLink().callbackContext, rig.stream);
    // The period comes from the buffer: 4800 frames over two notifications give 2400 frames, 50 ms
    // at 48 kHz. The extra chunk is 240 frames of 4 bytes, a tenth of that period.
    EXPECT_EQ(recordedLink().period, 2400u);
    EXPECT_EQ(rig.stream->renderChunkFrames, 2400u);
    EXPECT_EQ(rig.stream->extraChunkBytes, 240u * 4);
    EXPECT_EQ(rig.stream->RegisterNotificationEvent(&a), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(recordedLink().callbackRegistrations, 2);
    EXPECT_EQ(rig.stream->RegisterNotificationEvent(&b), STATUS_SUCCESS);
    EXPECT_EQ(rig.stream->UnregisterNotificationEvent(&a), STATUS_SUCCESS);
    // Unregistering any event withdraws the link callback, even though b is still listed.
    EXPECT_EQ(recordedLink().callback, nullptr);  // withdrawn although b remains
    EXPECT_EQ(rig.stream->UnregisterNotificationEvent(&a), STATUS_NOT_FOUND);
    EXPECT_EQ(recordedLink().callbackRegistrations, 5);
    // b is still listed: destruction frees it.
}

TEST(StreamEvents, FailedEntryLeavesNoCallbackBehind)
{
    StreamRig rig;
    ASSERT_EQ(rig.create(fmt(48000, 16, 2)), STATUS_SUCCESS);
    ASSERT_EQ(rig.allocateNotify(2, 19200), STATUS_SUCCESS);
    KEVENT a;
    KeInitializeEvent(&a, NotificationEvent, FALSE);
    sim::poolFailTag(WAVERT_STREAM_DATA_TAG, true);
    // The entry for the event cannot be allocated, and the link has recorded no callback
    // registration at all.
    EXPECT_EQ(rig.stream->RegisterNotificationEvent(&a), STATUS_INSUFFICIENT_RESOURCES);
    sim::poolClearFailures();
    EXPECT_EQ(recordedLink().callback, nullptr);
    EXPECT_EQ(recordedLink().callbackRegistrations, 0);
}

TEST(StreamEvents, DestructionWithdrawsARegisteredCallbackWhateverTheList)
{
    StreamRig rig;
    ASSERT_EQ(rig.create(fmt(48000, 16, 2)), STATUS_SUCCESS);
    ASSERT_EQ(rig.allocateNotify(2, 19200), STATUS_SUCCESS);
    KEVENT a;
    KeInitializeEvent(&a, NotificationEvent, FALSE);
    ASSERT_EQ(rig.stream->RegisterNotificationEvent(&a), STATUS_SUCCESS);
    // A duplicate re-registers the callback; the list keeps one entry.
    EXPECT_EQ(rig.stream->RegisterNotificationEvent(&a), STATUS_UNSUCCESSFUL);
    rig.destroy();
    EXPECT_EQ(recordedLink().callback, nullptr);
    EXPECT_EQ(recordedLink().ring, nullptr);
}

// --- packets ---------------------------------------------------------------------

class StreamPackets : public ::testing::Test {
protected:
    StreamRig rig;
    KEVENT event;
    void SetUp() override
    {
        // Each packet test starts with a capture stream, a two-packet 19200-byte buffer and a
        // registered event, so the period callback is installed.
        ASSERT_EQ(rig.create(fmt(48000, 16, 2), true), STATUS_SUCCESS);
        ASSERT_EQ(rig.allocateNotify(2, 19200), STATUS_SUCCESS);
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        ASSERT_EQ(rig.stream->RegisterNotificationEvent(&event), STATUS_SUCCESS);
    }
};

TEST_F(StreamPackets, WritePacketsLateEarlyAndEndOfStream)
{
    rig.run();
    // With five packets done, the next expected packet is 6. Packet 5 is late, 7 is early, and
    // 0xFFFFFFFF also counts as late. The 0x200 flag is refused even on packet 6.
    rig.stream->packetCount = 5;
    rig.stream->lastWriteOffset = 9600;
    struct {
        ULONG packet;
        DWORD flags;
        NTSTATUS expected;
    } rows[] = {
        {5, 0, STATUS_DATA_LATE_ERROR},       {7, 0, STATUS_DATA_OVERRUN}, {0xFFFFFFFF, 0, STATUS_DATA_LATE_ERROR},
        {6, 0x200, STATUS_INVALID_PARAMETER}, {6, 0, STATUS_SUCCESS},      {6, 0, STATUS_SUCCESS}};
    for (const auto& r : rows) {
        EXPECT_EQ(rig.stream->SetWritePacket(r.packet, r.flags, 0), r.expected) << r.packet;
    }
    // Packet 6 lands in the first half; announced twice at one offset: a glitch event.
    EXPECT_EQ(rig.stream->lastWriteOffset, 0u);
    // One record is written per announcement of packet 6, plus a glitch for the repeat; the glitch
    // record's fourth field is compared as stated.
    ASSERT_EQ(rig.miniport.etw.size(), 3u);
    EXPECT_EQ(rig.miniport.etw[0][0], WAVERT_ETW_BUFFER_WRITE_POSITION);
    EXPECT_EQ(rig.miniport.etw[2][0], WAVERT_ETW_GLITCH);
    EXPECT_EQ(rig.miniport.etw[2][3], 3u);
}

TEST_F(StreamPackets, ReadPacketStatesAndPositionsAfterStop)
{
    ULONG packet = 0;
    DWORD flags = 1;
    ULONG64 counter = 0;
    BOOL more = TRUE;
    rig.stream->SetState(KSSTATE_ACQUIRE);
    // ACQUIRE is no state for reading packets; RUN with no completed packet answers
    // STATUS_DEVICE_NOT_READY.
    EXPECT_EQ(rig.stream->GetReadPacket(&packet, &flags, &counter, &more), STATUS_INVALID_DEVICE_STATE);
    rig.stream->SetState(KSSTATE_PAUSE);
    rig.stream->SetState(KSSTATE_RUN);
    EXPECT_EQ(rig.stream->GetReadPacket(&packet, &flags, &counter, &more), STATUS_DEVICE_NOT_READY);
    rig.stream->packetCount = 3;
    rig.stream->packetCounterValue = 1234;
    EXPECT_EQ(rig.stream->GetReadPacket(&packet, &flags, &counter, &more), STATUS_SUCCESS);
    // With packetCount 3, the packet handed out is the last completed one, 3 - 1 = 2, with the
    // counter value set beside it. Asking again gives STATUS_DEVICE_NOT_READY because packet 2 was
    // already read.
    EXPECT_EQ(packet, 2u);
    EXPECT_EQ(counter, 1234u);
    EXPECT_FALSE(more);
    EXPECT_EQ(rig.stream->GetReadPacket(&packet, &flags, &counter, &more), STATUS_DEVICE_NOT_READY);

    rig.stream->SetState(KSSTATE_PAUSE);
    rig.stream->SetState(KSSTATE_ACQUIRE);
    rig.stream->SetState(KSSTATE_STOP);
    // The positions start at 1 so that the zeros read afterwards come from STOP.
    KSAUDIO_POSITION position{1, 1};
    EXPECT_EQ(rig.stream->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position.PlayOffset, 0u);
    EXPECT_EQ(position.WriteOffset, 0u);
    ULONG count = 9;
    EXPECT_EQ(rig.stream->GetPacketCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(rig.stream->lastReadPacket, WAVERT_NO_PACKET);
    EXPECT_EQ(recordedLink().stops, 2);  // PAUSE from RUN and STOP
    EXPECT_EQ(recordedLink().runs, 1);
}

// A buffer without notification refuses every packet and presentation operation as not supported.
// Event registration fails as if no buffer existed.
TEST(StreamPacketsPlain, NotSupportedWithoutNotification)
{
    StreamRig rig;
    ASSERT_EQ(rig.create(fmt(48000, 16, 2), true), STATUS_SUCCESS);
    ASSERT_EQ(rig.allocate(19200), STATUS_SUCCESS);
    ULONG packet = 0;
    DWORD flags = 0;
    ULONG64 counter = 0;
    BOOL more = FALSE;
    ULONG count = 0;
    KSAUDIO_PRESENTATION_POSITION presentation{};
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    EXPECT_EQ(rig.stream->GetReadPacket(&packet, &flags, &counter, &more), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(rig.stream->SetWritePacket(1, 0, 0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(rig.stream->GetPacketCount(&count), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(rig.stream->GetOutputStreamPresentationPosition(&presentation), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(rig.stream->RegisterNotificationEvent(&e), STATUS_INSUFFICIENT_RESOURCES);
}

// --- views and content ids --------------------------------------------------------

TEST(StreamViews, InputViewOnlyForCaptureAndContentIdsRollBack)
{
    for (bool capture : {false, true}) {
        StreamRig rig;
        ASSERT_EQ(rig.create(fmt(48000, 16, 2), capture), STATUS_SUCCESS);
        PVOID view = nullptr;
        // Only a capture stream exposes the input view. Each other view listed below is returned
        // with a reference the test releases.
        EXPECT_EQ(rig.stream->QueryInterface(IID_IMiniportWaveRTInputStream, &view),
                  capture ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
        if (view != nullptr) static_cast<PUNKNOWN>(view)->Release();
        for (const IID* iid : {&IID_IMiniportWaveRTOutputStream, &IID_IDrmAudioStream, &IID_IMiniportWaveRTStream,
                               &IID_IMiniportWaveRTStreamNotification, &IID_IUnknown}) {
            view = nullptr;
            EXPECT_EQ(rig.stream->QueryInterface(*iid, &view), STATUS_SUCCESS);
            ASSERT_NE(view, nullptr);
            static_cast<PUNKNOWN>(view)->Release();
        }
        EXPECT_EQ(rig.stream->QueryInterface(IID_IPortWaveRTStream, &view), STATUS_INVALID_PARAMETER);
        // A refused view leaves the out pointer null.
        EXPECT_EQ(view, nullptr);

        EXPECT_EQ(rig.stream->SetContentId(7, nullptr), STATUS_SUCCESS);
        rig.miniport.drmStatus = STATUS_UNSUCCESSFUL;  // what a capture miniport answers
        // A refused content id leaves the previous one, 7, in place.
        EXPECT_EQ(rig.stream->SetContentId(9, nullptr), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(rig.stream->contentId, 7u);
        EXPECT_EQ(rig.stream->SetFormat(nullptr), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(rig.stream->GetPositionRegister(nullptr), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(rig.stream->GetClockRegister(nullptr), STATUS_NOT_IMPLEMENTED);
    }
}

TEST(StreamLink, StopAndPauseSkipTheChannelStopWithoutTheDeviceLink)
{
    StreamRig rig;
    ASSERT_EQ(rig.create(fmt(48000, 32, 2)), STATUS_SUCCESS);
    // Three 10-ms chunks of 32-bit stereo: 480 frames of 8 bytes each, 3840 bytes per chunk.
    ASSERT_EQ(rig.allocate(3 * 3840), STATUS_SUCCESS);
    rig.run();
    rig.miniport.deviceLink = false;
    rig.stream->SetState(KSSTATE_PAUSE);
    rig.stream->SetState(KSSTATE_ACQUIRE);
    rig.stream->SetState(KSSTATE_STOP);
    // Without the device link, PAUSE and STOP never call the link's stop, yet the stream still
    // reaches KSSTATE_STOP.
    EXPECT_EQ(recordedLink().stops, 0);
    EXPECT_EQ(rig.stream->state, KSSTATE_STOP);
}

}  // namespace
