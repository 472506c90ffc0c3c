/*++
Module: TransferMath.h
    The arithmetic of the isochronous streams, free of any platform type so it
    can be checked on its own: the per-microframe sample plan, packet offsets,
    the plan's geometry for a rate and buffer size, the feedback value and the
    window it must fall in, 24-bit packing and unpacking, and the reading of
    received capture packets.

    Units: rates in Hz (frames per second); the bus runs 8000 microframes per
    second; the feedback endpoint reports samples per microframe in unsigned
    16.16 fixed point; on the wire a sample is 3 bytes little-endian signed, in
    the driver a 32-bit word with the 24-bit value left-justified (low byte 0).
--*/
#pragma once

#include <cstdint>

inline constexpr uint32_t MICROFRAMES_PER_SECOND = 8000;
inline constexpr uint32_t WIRE_CHANNELS = 4;  // device channels per direction
inline constexpr uint32_t WIRE_BYTES_PER_SAMPLE = 3;
inline constexpr uint32_t WIRE_FRAME_BYTES = WIRE_CHANNELS * WIRE_BYTES_PER_SAMPLE;  // 12
inline constexpr uint32_t BLOCK_FRAME_BYTES = WIRE_CHANNELS * 4;                     // 16

inline constexpr uint32_t MAX_PLAYBACK_PACKETS = 16;
inline constexpr uint32_t CAPTURE_PACKETS = 8;
inline constexpr uint32_t CAPTURE_PACKET_STRIDE = 1024;
inline constexpr uint32_t CAPTURE_TRANSFER_BYTES = CAPTURE_PACKETS * CAPTURE_PACKET_STRIDE;

// Extra-sample rule of the plan. remainder is rate mod 8000 (Hz), accumulator
// the running sum in Hz. Returns the extra sample (0 or 1) of this microframe:
// it is given one microframe after the accumulator has passed 8000. Inline:
// the playback completion plans every packet of a transfer with it.
inline uint32_t nextMicroframeSamples(uint32_t remainder, uint32_t* accumulator)
{
    const uint32_t extra = *accumulator < MICROFRAMES_PER_SECOND ? 0 : 1;
    *accumulator += remainder;
    *accumulator -= extra * MICROFRAMES_PER_SECOND;
    return extra;
}

// Byte offsets of the packets of one transfer: offsets[0] = 0, each next one
// the previous plus its packet's samples x frameBytes. Writes packets entries
// (only offsets[0] when packets is below 2).
void packetOffsets(uint32_t packets, const uint32_t* counts, uint32_t* offsets, uint32_t frameBytes);

// Packets per playback transfer (P) and block-ring depth (D) for a rate and a
// buffer period: P = 8 for periods under two milliseconds, else 16; D = 8 for
// periods under one millisecond (rounded up) or of two milliseconds and more,
// else 4.
struct TransferGeometry {
    uint32_t packetsPerTransfer;
    uint32_t blockDepth;
};
TransferGeometry planGeometry(uint32_t rateHz, uint32_t bufferFrames);

// Feedback value (16.16 samples per microframe) to the measured rate in Hz,
// truncated: (F x 8000) >> 16, computed in 64 bits.
uint32_t feedbackToRateHz(uint32_t feedback1616);

// A measured rate is believed only within 1/64 (about 1.6 %) of the nominal
// rate: a real device drifts by a few hundred ppm, and anything wider would
// let a damaged value size packets beyond the endpoint and the buffers.
bool feedbackRateAcceptable(uint32_t measuredHz, uint32_t nominalHz);

// Picks the code of the 24-bit packing and unpacking below, once, while the
// driver loads: the byte-shuffle forms when allowShuffles and the processor
// has them, else the SSE2 forms (also those in use before the first call).
// Both give the same bytes. Returns true when the byte-shuffle forms are in
// use.
bool selectSamplePacking(bool allowShuffles);

// 24-bit packing: writes bytes 1, 2 and 3 of each 32-bit word (the low byte
// is dropped) as one 3-byte little-endian sample.
void packSamples24(const uint32_t* words, uint8_t* wire, uint32_t samples);
// 24-bit unpacking: bytes b0, b1, b2 become b0 << 8 | b1 << 16 | b2 << 24.
void unpackSamples24(const uint8_t* wire, uint32_t* words, uint32_t samples);

// The received packets of one capture transfer, read where they arrived:
// packet i starts at i x stride and holds lengths[i] bytes, of which only
// whole frames count (and nothing past the stride), so a damaged packet
// length can never shift the frames after it. packet and offset are the
// read position: the packet being read and how many of its frames are done.
// The buffer holds packets x stride bytes.
struct CapturePackets {
    const uint8_t* buffer;
    const uint32_t* lengths;
    uint32_t packets;
    uint32_t stride;
    uint32_t frameBytes;  // 3 bytes per sample of a frame
    uint32_t packet;
    uint32_t offset;
};

// Whole frames in a byte count; the device's own frame size divides by a
// constant, without a division instruction on the way through every packet.
inline uint32_t captureWholeFrames(uint32_t bytes, uint32_t frameBytes)
{
    return frameBytes == WIRE_FRAME_BYTES ? bytes / WIRE_FRAME_BYTES : bytes / frameBytes;
}

// The whole frames of packet i (its length cut to the stride); frameBytes
// is not 0.
inline uint32_t capturePacketWholeFrames(const CapturePackets* received, uint32_t i)
{
    const uint32_t length = received->lengths[i] > received->stride ? received->stride : received->lengths[i];
    return captureWholeFrames(length, received->frameBytes);
}

// The bytes of packet i that count: its length cut to the stride and to
// whole frames. Inline: every capture completion clears each packet's.
inline uint32_t capturePacketBytes(const CapturePackets* received, uint32_t i)
{
    if (received->frameBytes == 0) return 0;
    return capturePacketWholeFrames(received, i) * received->frameBytes;
}
// The whole frames of all packets.
uint32_t capturePacketFrames(const CapturePackets* received);
// Unpacks the next frames (in packet order, from the read position on) into
// words, frameBytes / 3 samples a frame, and moves the read position past
// them; returns how many were unpacked (fewer when the packets run out).
uint32_t unpackCaptureFrames(CapturePackets* received, uint32_t* words, uint32_t frames);
