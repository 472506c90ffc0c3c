/*++
Module: AudioDevice.h (simulated audio interface)
    The simulated USB audio interface as the host controller sees it: control
    requests on endpoint 0, one isochronous packet per endpoint and
    microframe, and a sample clock of its own.

    Model:
        host OUT packets -> FIFO -> converters (device clock) -> outputs
                                              \-> inputs 3/4 (loopback)
        inputs 1/2 (InputSource) + inputs 3/4 -> capture buffer -> IN packets
        FIFO level -> feedback endpoint (16.16 samples per microframe)

    The device clock runs at the nominal rate off by a set number of ppm; its
    frame count after n microframes is exact (integer arithmetic), so tests
    can predict every captured frame. The feedback endpoint reports the
    clock's measured rate plus a proportional correction on the FIFO level,
    which closes the loop for a host that truncates feedback to whole Hz.

    The Feature Unit controls are kept and answered but not applied to the
    samples, so recorded outputs and loopback inputs stay bit-exact.

    Thread use: the host controller calls the bus side from its bus thread;
    tests set properties and read the records from other threads. One mutex
    guards everything.
--*/
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "InputSource.h"

namespace simdev {

struct SetupPacket {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
};

struct ControlOutcome {
    bool stalled;
    uint32_t length;  // bytes moved in the data stage
};

struct RequestRecord {
    uint64_t microframe;
    SetupPacket setup;
    std::vector<uint8_t> data;  // host-to-device: bytes sent; device-to-host: the reply
    bool stalled;
};

enum class XrunKind { PlaybackUnderrun, PlaybackOverrun, CaptureOverrun };

struct XrunRecord {
    uint64_t microframe;
    XrunKind kind;
    uint32_t frames;  // frames missing (underrun) or dropped (overrun)
};

// Outcome of one isochronous packet as the host controller sees it.
enum class PacketResult {
    Ok,
    NoResponse,        // the device did not answer the token
    TransactionError,  // CRC or bit-stuffing error on the wire
};

// ---------------------------------------------------------------------------
// Fault injection. Everything defaults to a healthy device.
// ---------------------------------------------------------------------------
struct ControlStall {
    uint8_t entity;
    uint8_t selector;  // 0: every control of the entity
};

struct DescriptorFault {
    enum class Kind { None, Stall, Short, WrongType };
    Kind kind = Kind::None;
    uint8_t type = 0;      // descriptor type it spoils; 0 any
    uint32_t count = 0;    // replies still to spoil
    uint16_t shortBy = 1;  // Short: bytes missing from the reply
};

struct PacketFault {
    uint8_t endpoint;
    uint64_t firstPacket;  // counted per endpoint from plug-in, from 0
    uint32_t count;
    PacketResult result;
};

enum class FeedbackFault {
    None,
    Zero,   // reports 0
    Stuck,  // keeps reporting the value it sent last before the fault
    Fixed,  // reports Faults::feedbackValue, however wrong
};

struct Faults {
    std::vector<ControlStall> stalledControls;
    DescriptorFault descriptor;
    std::vector<uint8_t> configurationOverride;  // replaces the configuration descriptor
    std::vector<PacketFault> packetErrors;
    FeedbackFault feedback = FeedbackFault::None;
    uint32_t feedbackValue = 0;
};

// ---------------------------------------------------------------------------
// Observable state.
// ---------------------------------------------------------------------------
struct DeviceState {
    uint8_t configuration;
    uint8_t alternateSetting[3];  // per interface
    uint32_t sampleRate;
    uint8_t mode;        // MODE_* (ClassRequests.h)
    uint8_t mute[2][4];  // [0] Feature Unit 3, [1] Feature Unit 6; channels 1-4
    int16_t volume[2][4];
};

struct DeviceCounters {
    uint64_t framesPlayed;                 // frames through the output converters (silence of underruns included)
    uint64_t framesReceived;               // frames taken from OUT packets into the FIFO
    uint64_t captureProduced;              // frames made by the input converters
    uint64_t captureSent;                  // frames sent in IN packets
    uint64_t captureDropped;               // frames lost to a full capture buffer
    uint32_t captureBuffered;              // frames waiting to be sent
    uint32_t fifoLevel, fifoMin, fifoMax;  // min/max while the converters ran
    uint32_t fifoTarget, fifoCapacity;
    uint32_t lastFeedback;  // 16.16 value last reported
    uint64_t clockEpoch;    // microframe from which the clock counts (plug-in, rate change)
};

class AudioDevice {
public:
    AudioDevice();

    // --- bus side: the host controller ------------------------------------
    // Back to the power-on state of the USB side (unconfigured, alternate
    // settings 0, mode unlock reset) with the clock counting from
    // `microframe`, the next one the bus runs; the audio settings stay.
    void busReset(uint64_t microframe);
    // The device clock runs one microframe; called once per microframe, in
    // order, before that microframe's packets.
    void startMicroframe(uint64_t microframe);
    // One control transfer. `data` holds wLength bytes: the host's bytes for
    // a host-to-device request, room for the reply otherwise.
    ControlOutcome control(const SetupPacket& setup, uint8_t* data);
    PacketResult isoOut(uint8_t endpoint, const uint8_t* data, uint32_t length);
    PacketResult isoIn(uint8_t endpoint, uint8_t* buffer, uint32_t space, uint32_t* length);
    // One microframe as the host controller's schedule runs it: the clock
    // step on construction, then its packets, all under one hold of the
    // device's lock (the same as the calls above, one by one).
    class Microframe {
    public:
        Microframe(AudioDevice& device, uint64_t microframe);
        PacketResult isoOut(uint8_t endpoint, const uint8_t* data, uint32_t length)
        {
            return device_.isoOutLocked(endpoint, data, length);
        }
        PacketResult isoIn(uint8_t endpoint, uint8_t* buffer, uint32_t space, uint32_t* length)
        {
            return device_.isoInLocked(endpoint, buffer, space, length);
        }

    private:
        AudioDevice& device_;
        std::lock_guard<std::mutex> hold_;
    };

    // The configuration descriptor the device currently reports (the
    // built-in one or the override), for the host controller's bookkeeping.
    std::vector<uint8_t> configuration() const;

    // --- properties --------------------------------------------------------
    void setClockPpm(int32_t ppm);
    // At `microframe` the clock changes to `ppm` at once.
    void scheduleClockStep(uint64_t microframe, int32_t ppm);
    void setInputSource(InputSource source);
    void setFaults(Faults faults);
    Faults faults() const;
    // Keep every frame the outputs play for outputSamples(). Off until a
    // reader asks: a run that nobody reads would grow by 4 samples a frame.
    void setRecordOutput(bool on);
    // FIFO capacity in frames; 0 (the default) is 4 ms at the current rate.
    void setFifoFrames(uint32_t frames);

    // --- records and state -------------------------------------------------
    DeviceState state() const;
    DeviceCounters counters() const;
    std::vector<RequestRecord> requests() const;
    std::vector<XrunRecord> xruns() const;
    std::vector<int32_t> outputSamples() const;  // 4 per frame, signed 24-bit (with setRecordOutput)
    void clearRecords();

    // Device clock frames in the first n microframes after the clock's
    // epoch, at `rate` off by `ppm`: floor(n * rate * (1 + ppm / 1e6) / 8000).
    static uint64_t clockFrames(uint32_t rate, int32_t ppm, uint64_t n);

private:
    struct Fifo {
        std::vector<int32_t> frames;  // capacity x 4
        uint32_t capacity = 0, head = 0, count = 0;
        void reset(uint32_t cap);
        // Slot of the frame `i` places behind the head (i <= capacity).
        uint32_t slot(uint32_t i) const { return head + i >= capacity ? head + i - capacity : head + i; }
        int32_t* at(uint32_t slotIndex) { return &frames[static_cast<size_t>(slotIndex) * 4]; }
        // The n frames from the head to `to` (n <= count), leaving the FIFO.
        void pop(int32_t* to, uint32_t n);
    };

    ControlOutcome standardRequest(const SetupPacket& s, uint8_t* data);
    ControlOutcome classRequest(const SetupPacket& s, uint8_t* data);
    ControlOutcome descriptorRequest(const SetupPacket& s, uint8_t* data);
    const std::vector<uint8_t>& activeConfiguration() const;
    bool hasAlternateSetting(uint8_t interfaceNumber, uint8_t alt) const;
    bool controlStalled(uint8_t entity, uint8_t selector) const;
    PacketResult packetFault(uint8_t endpoint);
    void startMicroframeLocked(uint64_t microframe);
    PacketResult isoOutLocked(uint8_t endpoint, const uint8_t* data, uint32_t length);
    PacketResult isoInLocked(uint8_t endpoint, uint8_t* buffer, uint32_t space, uint32_t* length);
    void resetPlayback();
    void resetCapture();
    uint32_t feedbackValue();
    bool playbackActive() const;
    bool captureActive() const;

    mutable std::mutex lock_;

    // USB side
    uint8_t configuration_ = 0;
    uint8_t alt_[32] = {};  // per interface number
    uint8_t unlockStage_ = 0;
    std::vector<uint8_t> builtinConfiguration_;
    uint64_t packetCount_[32] = {};  // per endpoint: index (address & 0x0F) + 16 for IN

    // audio settings
    uint32_t rate_;
    uint8_t mode_;
    uint8_t mute_[2][4] = {};
    int16_t volume_[2][4] = {};

    // clock: each microframe adds rate * (1e6 + ppm) to the accumulator and
    // converts accumulator / 8e9 frames, keeping the remainder; exact.
    int32_t ppm_ = 0;
    std::optional<std::pair<uint64_t, int32_t>> step_;
    uint64_t next_ = 0;  // the next microframe the bus runs
    uint64_t epoch_ = 0;
    uint64_t clockAccumulator_ = 0;

    // playback path
    Fifo fifo_;
    uint32_t fifoFramesSetting_ = 0;
    bool primed_ = false;  // the converters wait for the FIFO to reach its target
    uint64_t levelSum_ = 0;
    uint32_t levelCount_ = 0;
    uint32_t lastFeedback_ = 0;
    std::optional<uint32_t> stuckFeedback_;

    // capture path
    Fifo capture_;
    InputSource source_ = InputSource::silence();

    Faults faults_;
    bool recordOutput_ = false;

    // records
    std::vector<RequestRecord> requests_;
    std::vector<XrunRecord> xruns_;
    std::vector<int32_t> outputs_;
    DeviceCounters counters_{};
};

}  // namespace simdev
