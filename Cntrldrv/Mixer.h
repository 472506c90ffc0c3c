/*++
Module: Mixer.h
    The mixer and router between the engine's block rings and the rings of
    its audio clients. Each ClientSlot has six output and six input channels:

        capture block --deliverCaptureBlock--> client input rings
             |                                       ^
             | device-input routes (row 3)           | linked inputs take
             v                                       | their routed buffer
        routed buffers [target slot][channel][10] ---+
             ^
             | active routes of client outputs
        client output rings --mixPlaybackBlock--> playback block
                                (saturating sums, mutes, virtual pairs)

    Slot 0 holds the audio driver's pointer-addressed rings (one ring may
    serve a stereo pair), slot 2 the ASIO driver's offset-addressed rings
    through RingViews, slot 1 has no client but is served like slot 0, and
    row 3 of the routing table stands for the device's own inputs.

    MixerTables is embedded in the UsbEngine (zero-filled: no rings, no views,
    no routed buffers). It holds no lock; each entry point names the engine
    spin locks its caller must hold. Nothing here allocates except
    allocRoutedBuffers, and both passes are linear in the buffer period.

    Samples everywhere are 32-bit words holding 24 significant bits,
    left-justified; sums saturate at the 32-bit limits.
--*/
#pragma once

#include "SharedWord.h"

#include <cstddef>
#include <cstdint>

#include "ControlProtocol.h"
#include "CoreStatus.h"
#include "SettingsRecord.h"
#include "SharedRing.h"

inline constexpr uint32_t MIX_DIRECTIONS = 2;
enum : uint32_t {
    MIX_OUTPUT = 0,  // client output, device playback side
    MIX_INPUT = 1,   // client input, device capture side
};

inline constexpr uint32_t ROUTED_QUEUE_DEPTH = 10;       // buffers per target
inline constexpr uint32_t ROUTED_BUFFER_SAMPLES = 2048;  // the largest buffer period
inline constexpr uint32_t ROUTED_BUFFER_BYTES = ROUTED_BUFFER_SAMPLES * 4;
inline constexpr size_t ROUTED_ALLOCATION_BYTES =
    size_t(CLIENT_SLOT_COUNT) * CLIENT_CHANNELS * ROUTED_QUEUE_DEPTH * ROUTED_BUFFER_BYTES;
static_assert(ROUTED_ALLOCATION_BYTES == 6 * 0x50000, "1966080 bytes of routed buffers");

inline constexpr uint32_t BLOCK_CHANNELS = DEVICE_CHANNELS;  // block frame stride in samples

struct RoutedBuffer {
    int32_t* address;  // weak: inside MixerTables.routedAllocation
    uint32_t stride;   // samples; always 1
};

struct MixerTables {
    // Registered client rings; weak references, the clients own them.
    // [slot][direction][channel]. Changed under the direction's spin lock.
    SharedRing* fifoRings[CLIENT_SLOT_COUNT][MIX_DIRECTIONS][CLIENT_CHANNELS];
    RingView asioViews[CLIENT_SLOT_COUNT][MIX_DIRECTIONS][CLIENT_CHANNELS];  // header null: none

    // Routed buffers of every target (slot, input channel): buffer k of
    // (t, c) at byte ((t x 6 + c) x 10 + k) x 8192 of one allocation.
    RoutedBuffer routed[CLIENT_SLOT_COUNT][CLIENT_CHANNELS][ROUTED_QUEUE_DEPTH];
    void* routedAllocation;  // owned, nonpaged; null until allocRoutedBuffers
    size_t routedBytes;
    // Per target: how many samples from the start of any of its buffers were
    // written since they were last zeroed; past that they are all zero, so a
    // clear zeroes only that much.
    uint32_t routedFill[CLIENT_SLOT_COUNT][CLIENT_CHANNELS];

    // Routed positions (0..9) per [slot][direction][channel]; the mixer uses
    // the input direction's. Write positions move on the playback side, read
    // positions on the capture side.
    uint32_t routedWrite[CLIENT_SLOT_COUNT][MIX_DIRECTIONS][CLIENT_CHANNELS];
    uint32_t routedRead[CLIENT_SLOT_COUNT][MIX_DIRECTIONS][CLIENT_CHANNELS];

    // Bits 0..5: the client's channels 1..6, per [slot][direction].
    uint32_t channelMask[CLIENT_SLOT_COUNT][MIX_DIRECTIONS];

    // Output channels of the pointer-addressed slots (bit slot x 6 + channel,
    // slots 0 and 1) started over frames their writer moved in after
    // flushing the ring (holdOutputStart), and the ring's write index at that
    // start: the passes take nothing from such a ring until its writer has
    // published after the start. Playback lock.
    uint32_t startHeld;
    uint32_t startMark[CLIENT_SLOT_1 + 1][CLIENT_CHANNELS];

    // The ASIO output rings' write positions taken just before the last
    // notification was completed; while asioFenced is set (a pass in the USB
    // frame of that notification) a pass reads those rings only up to them,
    // never what the host is writing in answer to it. Playback lock.
    uint32_t asioOutputFence[CLIENT_CHANNELS];
    bool asioFenced;
};

// What a pass reads from the engine besides its tables.
struct MixContext {
    const SettingsRecord* settings;  // the live copy: routing and virtual pairs
    StatusBlock* status;             // meters; null: nothing is metered
    uint32_t bufferFrames;           // N, the current buffer period (1..2048)
    bool streamsExist;               // a playback or capture stream record exists
};

// Takes the ASIO output rings' write positions as the fence; playback lock
// held.
void fenceAsioOutputs(MixerTables* tables);

// --- sample arithmetic ----------------------------------------------------------

// 32-bit signed addition clamped to [-2147483648, 2147483647].
inline int32_t satAdd(int32_t a, int32_t b)
{
#if defined(__GNUC__)
    // The sum overflows only near full scale: one add and a rarely taken
    // branch per sample on the mixing loops.
    int32_t s;
    if (__builtin_expect(__builtin_add_overflow(a, b, &s), 0)) return a < 0 ? INT32_MIN : INT32_MAX;
    return s;
#else
    int64_t s = int64_t(a) + int64_t(b);
    if (s > INT32_MAX) return INT32_MAX;
    if (s < INT32_MIN) return INT32_MIN;
    return int32_t(s);
#endif
}

// Peak byte of a run: the largest of x (x >= 0) or NOT x (x < 0), shifted
// right by 24: 0..127.
uint8_t peakOf(const int32_t* samples, uint32_t stride, uint32_t count);

// --- meters -------------------------------------------------------------------

// StatusBlock.peak[direction][channel] becomes the peak of the run, or 0 when
// neither stream exists. Called only while StatusBlock.metersOn is nonzero.
void measurePeak(const MixContext* cx, const int32_t* samples, uint32_t stride, uint32_t direction, uint32_t channel,
                 uint32_t count);
// The eight peak bytes become 0 (status may be null).
void clearMeters(StatusBlock* status);

// LINK_SET_FORMAT refused: StatusBlock.rateRefused = 1 (never cleared here).
void setRateRefused(StatusBlock* status);

// --- the two passes -----------------------------------------------------------

// Fills every enabled client input channel from one captured block (frames of
// four samples) or from its routed buffer, feeds the device-input routes and
// commits the input rings. Meters the device inputs.
// Caller holds the capture lock and then the playback lock: the routed
// buffer the playback side fills next is also the one the device-input
// routes start (and the one a caught-up input reads), so the two passes must
// not touch it at once.
void deliverCaptureBlock(MixerTables* tables, const MixContext* cx, const int32_t* block);

// Sums every enabled client output channel into one block of the playback
// block ring, feeds the routes and advances the client output rings.
// Does nothing when the block ring has no writable block (no client data is
// taken). Caller holds the playback lock.
void mixPlaybackBlock(MixerTables* tables, const MixContext* cx, SharedRing* playbackBlocks);

// --- registrations --------------------------------------------------------------

// Slot 0..3, direction 0..1, channel 0..5; ring null removes. A ring must
// have at least one channel and frames of at least channels x 4 bytes.
// Refused registrations change nothing (STATUS_INVALID_PARAMETER).
// Caller holds the direction's lock (playback for 0, capture for 1).
NTSTATUS registerFifoRing(MixerTables* tables, uint32_t slot, uint32_t direction, uint32_t channel, SharedRing* ring);

// Output channel (slot, channel) of a pointer-addressed slot was started
// (enabled while it was off) or stopped. A stop clears the ring's ready flag,
// which the writer's flush sets again. A start that finds the flag set and
// frames in the ring (a pausing audio driver stream flushes its ring after
// the stop and moves one more chunk in; its new start comes later, in one
// piece) holds the channel: no pass takes anything from the ring before the
// writer publishes again, so the new start follows those frames without the
// passes running short between the two. A ring that was not flushed while
// the channel was off (a writer that keeps it filled) is read at once.
// Registering the channel's ring ends a hold and clears its flag.
// Caller holds the playback lock.
void holdOutputStart(MixerTables* tables, uint32_t slot, uint32_t channel, bool start);

// ASIO slot; view null detaches. A view must carry 4-byte elements.
// Caller holds the direction's lock.
NTSTATUS attachAsioRing(MixerTables* tables, uint32_t direction, uint32_t channel, const RingView* view);

// Every view of every slot and direction becomes none.
// Caller holds the capture lock and then the playback lock.
void detachAllAsioRings(MixerTables* tables);

// --- routed buffers -------------------------------------------------------------

// Nonpaged memory for the routed buffers; the engine supplies its pool.
class MixerPool {
public:
    virtual void* allocateNonPaged(size_t bytes) = 0;
    virtual void freeNonPaged(void* memory) = 0;

protected:
    ~MixerPool() = default;
};

// Frees any previous allocation, allocates and zero-fills a new one and sets
// the 240 buffer addresses. STATUS_NO_MEMORY leaves no buffers.
// Passive level, before the streams run.
NTSTATUS allocRoutedBuffers(MixerTables* tables, MixerPool* pool);
void freeRoutedBuffers(MixerTables* tables, MixerPool* pool);

// Zeroes every routed buffer; STATUS_INVALID_PARAMETER without a playback
// stream (nothing changes). The caller resets its capture fill and playback
// read positions on success. Caller holds the capture and playback locks.
NTSTATUS clearRoutedBuffers(MixerTables* tables, bool playbackStreamExists);

// The routed write and read positions of (slot, direction, channel) become 0
// and, for the input direction, that target's routed buffers are zeroed.
// Caller holds the capture lock and then the playback lock.
void resetRoutedPositions(MixerTables* tables, uint32_t slot, uint32_t direction, uint32_t channel);

// Empties and zero-fills the input ring of (slot, channel): the ASIO view for
// slot 2. The registered pointer-addressed ring of the others keeps both
// indices and the frames its reader has yet to take; only its free room is
// zero-filled. Caller holds the capture lock.
void emptyClientInput(MixerTables* tables, uint32_t slot, uint32_t channel);

// Empties a pointer-addressed client ring of an output direction by moving
// its read index up to the write index; an input ring is left alone (its
// read index is the client's). Caller holds the direction's engine lock.
void emptyClientOutput(SharedRing* ring, uint32_t direction);
