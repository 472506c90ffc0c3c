/*++
Module: AudioDevice.cpp (simulated audio interface)
    Control requests, the sample clock, the playback FIFO with its feedback
    loop, the capture buffer, fault injection and the records.
--*/
#include "AudioDevice.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <tmmintrin.h>
// Defined only for GCC-compatible compilers on x86; elsewhere the `#if SIMDEV_SHUFFLES` tests
// below see an undefined name, which counts as 0, so only the scalar paths are compiled.
#define SIMDEV_SHUFFLES 1
#endif

#include "Descriptors.h"
#include "ClassRequests.h"

namespace simdev {
namespace {

// ppm is added to this, so a rate runs at rate × (PPM_SCALE + ppm) / PPM_SCALE; the ±100000 clamp
// on ppm keeps that factor positive.
constexpr uint64_t PPM_SCALE = 1000000;
// Frames per microframe are rate × (PPM_SCALE + ppm) / CLOCK_DIVISOR. At 48000 Hz and 0 ppm that
// is 48000e6 / 8e9 = 6 frames; at 44100 Hz it is 5.5125.
constexpr uint64_t CLOCK_DIVISOR = 8000 * PPM_SCALE;  // microframes per second x ppm scale

// Proportional gain of the feedback loop, in Hz of correction per frame of
// FIFO error. A host that truncates feedback to whole Hz leaves an error of
// up to about 1.1 Hz, which this gain cancels within one or two frames of
// FIFO offset; the loop stays far from unstable for the tens of
// milliseconds a host takes to act on a value.
constexpr double FEEDBACK_GAIN_HZ_PER_FRAME = 1.0;

// Standard requests and descriptor types.
constexpr uint8_t REQ_CLEAR_FEATURE = 1;
constexpr uint8_t REQ_GET_DESCRIPTOR = 6;
constexpr uint8_t REQ_SET_CONFIGURATION = 9;
constexpr uint8_t REQ_SET_INTERFACE = 11;
constexpr uint8_t DT_DEVICE = 1;
constexpr uint8_t DT_CONFIGURATION = 2;
constexpr uint8_t DT_STRING = 3;
constexpr uint8_t DT_INTERFACE = 4;

// descriptorRequest serves string descriptors for wIndex 0 or this language ID, and index 0 (the
// language list) under any wIndex.
constexpr uint16_t LANGID_US = 0x0409;

// Returns the sample as a sign-extended 24-bit value in an int32, whatever the subslot size. Three
// little-endian bytes 00 00 80 go to 0x80000000, and the arithmetic shift gives -8388608. A 16-bit
// 0x8000 gives -32768 × 256, the same value.
int32_t decodeSample(const uint8_t* p, uint32_t bytes)
{
    if (bytes == 3)
        return static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
                                    static_cast<uint32_t>(p[2]) << 24) >>
               8;
    // 16-bit subslot: the top bits of the 24-bit value
    return static_cast<int32_t>(static_cast<int16_t>(p[0] | p[1] << 8)) * 256;
}

// Inverse of decodeSample: three bytes keep the low 24 bits; two bytes keep bits 8..23 and drop
// the low eight. For example, 0x123456 becomes 34 12.
void encodeSample(int32_t v, uint8_t* p, uint32_t bytes)
{
    const uint32_t u = static_cast<uint32_t>(v);
    if (bytes == 3) {
        p[0] = static_cast<uint8_t>(u);
        p[1] = static_cast<uint8_t>(u >> 8);
        p[2] = static_cast<uint8_t>(u >> 16);
    } else {
        p[0] = static_cast<uint8_t>(u >> 8);
        p[1] = static_cast<uint8_t>(u >> 16);
    }
}

// Whole packets between the wire and a FIFO of four-channel frames, with
// the subslot size fixed per loop. `Fifo` is the device's own ring.
#if SIMDEV_SHUFFLES
// A frame of 24-bit samples (twelve wire bytes) a byte shuffle: for
// processors that have it, asked once.
bool haveShuffles()
{
    // The static local runs the CPU query once, on first use, and C++ makes that initialization
    // thread-safe; the comma expression calls __builtin_cpu_init before __builtin_cpu_supports.
    static const bool have = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
    return have;
}

// Each frame from a sixteen-byte load, so a frame must follow it in the
// packet; the packet's last frame (`endsPacket`) from a copy of its twelve.
__attribute__((target("ssse3"))) void decodeFramesShuffled(const uint8_t* from, int32_t* to, uint32_t frames,
                                                           bool endsPacket)
{
    // For each 32-bit lane, byte 0 is zeroed (index -1) and bytes 1..3 take one three-byte sample,
    // so the sample sits in the top 24 bits. The arithmetic shift by 8 then sign-extends it
    // exactly as decodeSample does, giving one four-sample frame per load.
    const __m128i order = _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    // Runs frames − endsPacket times; the bool counts as 0 or 1, and endsPacket is only true with
    // frames ≥ 1.
    for (const uint8_t* end = from + static_cast<size_t>(frames - endsPacket) * 12; from != end; from += 12, to += 4) {
        const __m128i wire = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_srai_epi32(_mm_shuffle_epi8(wire, order), 8));
    }
    if (endsPacket) {
        // The zero-filled copy lets the last frame use a full sixteen-byte load without reading
        // four bytes beyond the packet.
        uint8_t last[16] = {};
        std::memcpy(last, from, 12);
        const __m128i wire = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_srai_epi32(_mm_shuffle_epi8(wire, order), 8));
    }
}

// Each frame as a sixteen-byte store, in order: its four spare bytes are the
// next frame's, written after them, so a frame must follow it in the packet;
// the packet's last frame (`endsPacket`) through a copy of its twelve.
__attribute__((target("ssse3"))) void encodeFramesShuffled(const int32_t* from, uint8_t* to, uint32_t frames,
                                                           bool endsPacket)
{
    // Takes the low three bytes of each of the four words and packs them into twelve bytes,
    // matching encodeSample's three-byte form; the last four lanes are zero.
    const __m128i order = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    for (const int32_t* end = from + static_cast<size_t>(frames - endsPacket) * 4; from != end; from += 4, to += 12) {
        const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_shuffle_epi8(words, order));
    }
    // The final frame is stored to a local buffer and twelve bytes are copied out, so nothing is
    // written past the packet's end.
    if (endsPacket) {
        uint8_t last[16];
        const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(last), _mm_shuffle_epi8(words, order));
        std::memcpy(to, last, 12);
    }
}
#endif

// Appends `frames` wire frames after the FIFO's current contents. Callers pass no more than
// capacity − count frames, so the tail never overruns the head.
template <uint32_t BYTES, typename Fifo>
void decodeFrames(const uint8_t* data, uint32_t frames, Fifo& fifo)
{
    // At most two runs of consecutive slots: up to the ring's end, then from its start.
    uint32_t done = 0;
    while (done < frames) {
        // Positions come from the unchanged count plus the frames done so far; count is only
        // raised after every run, at the end.
        const uint32_t first = fifo.slot(fifo.count + done);
        const uint32_t run = std::min(frames - done, fifo.capacity - first);
        int32_t* to = fifo.at(first);
        const uint8_t* from = data + static_cast<size_t>(done) * CHANNELS * BYTES;
        const uint32_t samples = run * CHANNELS;
        uint32_t i = 0;
        // The wide loads and stores place bytes in little-endian order, so this path is compiled
        // only for 24-bit subslots on little-endian hosts.
        if constexpr (BYTES == 3 && std::endian::native == std::endian::little) {
#if SIMDEV_SHUFFLES
            if (haveShuffles()) {
                // endsPacket is true only for the run that finishes the packet. A first run that
                // stops at the ring's end still has wire bytes after it, so its sixteen-byte loads
                // stay inside the packet.
                decodeFramesShuffled(from, to, run, done + run == frames);
                // The shuffle already converted the whole run, so the loops below start at the end
                // and do nothing.
                i = samples;
            }
#endif
            // Two samples from eight bytes, then four bytes at a time, the
            // bytes past a sample belonging to the next ones; the last
            // sample is read alone, so nothing past the packet is read.
            for (; i + 3 <= samples; i += 2) {
                uint64_t u;
                // Eight bytes from sample i cover samples i and i+1 plus two bytes of i+2. The
                // test i+3 ≤ samples guarantees that sample i+2 exists, so the read stays in the
                // packet.
                std::memcpy(&u, from + i * 3, 8);
                to[i] = static_cast<int32_t>(static_cast<uint32_t>(u) << 8) >> 8;
                // u >> 24 brings sample i+1's three bytes to the bottom; shifting up by 8 and back
                // down arithmetically sign-extends it.
                to[i + 1] = static_cast<int32_t>(static_cast<uint32_t>(u >> 24) << 8) >> 8;
            }
            // A four-byte read at sample i needs one byte of sample i+1, hence i+1 < samples.
            for (; i + 1 < samples; ++i) {
                uint32_t u;
                std::memcpy(&u, from + i * 3, 4);
                to[i] = static_cast<int32_t>(u << 8) >> 8;
            }
        }
        // Converts the last sample, or every sample for 16-bit subslots and non-shuffle paths.
        for (; i < samples; ++i) to[i] = decodeSample(from + i * BYTES, BYTES);
        done += run;
    }
    fifo.count += frames;
}

// Takes `frames` frames from the FIFO's head onto the wire. Callers pass no more than count
// frames; the head and count move only after all runs are written.
template <uint32_t BYTES, typename Fifo>
void encodeFrames(Fifo& fifo, uint32_t frames, uint8_t* buffer)
{
    uint32_t done = 0;
    while (done < frames) {
        const uint32_t first = fifo.slot(done);
        const uint32_t run = std::min(frames - done, fifo.capacity - first);
        const int32_t* from = fifo.at(first);
        uint8_t* to = buffer + static_cast<size_t>(done) * CHANNELS * BYTES;
        const uint32_t samples = run * CHANNELS;
        uint32_t i = 0;
        if constexpr (BYTES == 3 && std::endian::native == std::endian::little) {
#if SIMDEV_SHUFFLES
            if (haveShuffles()) {
                encodeFramesShuffled(from, to, run, done + run == frames);
                i = samples;
            }
#endif
            // Two samples in eight bytes, then four bytes at a time, in
            // order, so the stray top bytes are overwritten by the next
            // samples; the last sample goes alone.
            for (; i + 3 <= samples; i += 2) {
                // Each sample is masked to 24 bits and two are packed into 48 bits. The two zero
                // top bytes of the eight-byte store land on sample i+2, which the next pass
                // overwrites.
                const uint64_t u = (static_cast<uint64_t>(static_cast<uint32_t>(from[i]) & 0xFFFFFFu)) |
                                   (static_cast<uint64_t>(static_cast<uint32_t>(from[i + 1]) & 0xFFFFFFu) << 24);
                std::memcpy(to + i * 3, &u, 8);
            }
            for (; i + 1 < samples; ++i) {
                // The fourth byte written is the int32's top byte; the next sample's store
                // overwrites it, which is why a following sample is required.
                const auto u = static_cast<uint32_t>(from[i]);
                std::memcpy(to + i * 3, &u, 4);
            }
        }
        // encodeSample writes exactly BYTES bytes, so the last sample ends the packet without a
        // stray byte.
        for (; i < samples; ++i) encodeSample(from[i], to + i * BYTES, BYTES);
        done += run;
    }
    // slot(frames) is measured from the old head, so the head moves past everything just sent.
    fifo.head = fifo.slot(frames);
    fifo.count -= frames;
}

// Accepts only the rates listed in SAMPLE_RATES, by linear search.
bool validRate(uint32_t rate)
{
    return std::find(std::begin(SAMPLE_RATES), std::end(SAMPLE_RATES), rate) != std::end(SAMPLE_RATES);
}

// A stall carries no data; done() reports success with the given data length.
ControlOutcome stall() { return {true, 0}; }
ControlOutcome done(uint32_t length) { return {false, length}; }

}  // namespace

// ---------------------------------------------------------------------------
// FIFO of four-channel frames
// ---------------------------------------------------------------------------
void AudioDevice::Fifo::reset(uint32_t cap)
{
    // Allocates cap frames of CHANNELS zeroed samples each and empties the ring.
    frames.assign(static_cast<size_t>(cap) * CHANNELS, 0);
    capacity = cap;
    head = count = 0;
}

// Both a run up to the ring's end and one from its start, so at most two copies.
void AudioDevice::Fifo::pop(int32_t* to, uint32_t n)
{
    // Precondition: n ≤ count. The first copy runs from the head to the ring's end; any rest comes
    // from slot 0.
    const uint32_t run = std::min(n, capacity - head);
    std::memcpy(to, at(head), sizeof(int32_t) * CHANNELS * run);
    if (run < n) std::memcpy(to + static_cast<size_t>(run) * CHANNELS, at(0), sizeof(int32_t) * CHANNELS * (n - run));
    head = slot(n);
    count -= n;
}

// ---------------------------------------------------------------------------
// Construction, properties, records
// ---------------------------------------------------------------------------
AudioDevice::AudioDevice() : rate_(DEFAULT_SAMPLE_RATE), mode_(MODE_NORMAL)
{
    // The built-in descriptor is copied once; activeConfiguration prefers a non-empty override
    // from the faults.
    const auto cfg = configurationDescriptor();
    builtinConfiguration_.assign(cfg.begin(), cfg.end());
    // Starts at the largest value so the first primed level sample replaces it; clearRecords
    // resets it the same way.
    counters_.fifoMin = std::numeric_limits<uint32_t>::max();
    // Depends on rate_ already being set by the initializer list, because the FIFO sizes derive
    // from it.
    resetPlayback();
    resetCapture();
}

uint64_t AudioDevice::clockFrames(uint32_t rate, int32_t ppm, uint64_t n)
{
    const unsigned __int128 perMicroframe =
        static_cast<unsigned __int128>(rate) * static_cast<uint64_t>(static_cast<int64_t>(PPM_SCALE) + ppm);
    return static_cast<uint64_t>(perMicroframe * n / CLOCK_DIVISOR);
}

void AudioDevice::setClockPpm(int32_t ppm)
{
    std::lock_guard g(lock_);
    // The clamp to ±10% keeps PPM_SCALE + ppm positive, which the unsigned clock arithmetic needs.
    ppm_ = std::clamp(ppm, -100000, 100000);
}

void AudioDevice::scheduleClockStep(uint64_t microframe, int32_t ppm)
{
    std::lock_guard g(lock_);
    // A single pending step is held; a new call replaces it, and startMicroframeLocked applies it
    // at the first microframe at or after the given one.
    step_ = {microframe, std::clamp(ppm, -100000, 100000)};
}

void AudioDevice::setInputSource(InputSource source)
{
    std::lock_guard g(lock_);
    source_ = std::move(source);
}

void AudioDevice::setFaults(Faults faults)
{
    std::lock_guard g(lock_);
    faults_ = std::move(faults);
    // The frozen value is kept only while the fault stays Stuck. Any other setting clears it, so a
    // later Stuck freezes whatever feedback was reported then.
    if (faults_.feedback != FeedbackFault::Stuck) stuckFeedback_.reset();
}

Faults AudioDevice::faults() const
{
    std::lock_guard g(lock_);
    return faults_;
}

void AudioDevice::setRecordOutput(bool on)
{
    std::lock_guard g(lock_);
    recordOutput_ = on;
}

void AudioDevice::setFifoFrames(uint32_t frames)
{
    std::lock_guard g(lock_);
    fifoFramesSetting_ = frames;
    // A setting of 0 returns to the rate-based default size; either way, the FIFO restarts empty
    // and unprimed.
    resetPlayback();
}

DeviceState AudioDevice::state() const
{
    std::lock_guard g(lock_);
    DeviceState s{};
    s.configuration = configuration_;
    std::copy_n(alt_, 3, s.alternateSetting);
    s.sampleRate = rate_;
    s.mode = mode_;
    std::memcpy(s.mute, mute_, sizeof mute_);
    std::memcpy(s.volume, volume_, sizeof volume_);
    return s;
}

DeviceCounters AudioDevice::counters() const
{
    std::lock_guard g(lock_);
    DeviceCounters c = counters_;
    c.captureBuffered = capture_.count;
    c.fifoLevel = fifo_.count;
    c.fifoCapacity = fifo_.capacity;
    // Half the capacity is the same target that priming and the feedback correction use.
    c.fifoTarget = fifo_.capacity / 2;
    c.lastFeedback = lastFeedback_;
    c.clockEpoch = epoch_;
    return c;
}

std::vector<RequestRecord> AudioDevice::requests() const
{
    std::lock_guard g(lock_);
    return requests_;
}

std::vector<XrunRecord> AudioDevice::xruns() const
{
    std::lock_guard g(lock_);
    return xruns_;
}

std::vector<int32_t> AudioDevice::outputSamples() const
{
    std::lock_guard g(lock_);
    return outputs_;
}

void AudioDevice::clearRecords()
{
    std::lock_guard g(lock_);
    requests_.clear();
    xruns_.clear();
    outputs_.clear();
    // Only the records and the level extremes are cleared; the other counters keep counting.
    counters_.fifoMin = std::numeric_limits<uint32_t>::max();
    counters_.fifoMax = 0;
}

std::vector<uint8_t> AudioDevice::configuration() const
{
    std::lock_guard g(lock_);
    return activeConfiguration();
}

const std::vector<uint8_t>& AudioDevice::activeConfiguration() const
{
    // The returned reference points into faults_ or the built-in copy, so it is only usable under
    // lock_ and until setFaults replaces faults_.
    return faults_.configurationOverride.empty() ? builtinConfiguration_ : faults_.configurationOverride;
}

// ---------------------------------------------------------------------------
// USB side
// ---------------------------------------------------------------------------
bool AudioDevice::playbackActive() const
{
    // Playback needs a configuration, a non-zero alternate setting on the playback interface, and
    // a mode other than stopped; feedback, by contrast, only needs the alternate setting.
    return configuration_ != 0 && alt_[INTERFACE_PLAYBACK] != 0 && mode_ != MODE_STOPPED;
}

bool AudioDevice::captureActive() const
{
    return configuration_ != 0 && alt_[INTERFACE_CAPTURE] != 0 && mode_ != MODE_STOPPED;
}

void AudioDevice::resetPlayback()
{
    // Four milliseconds of the current rate unless set: room for the host's
    // packet jitter, and half of it as the level the loop holds.
    const uint32_t cap = fifoFramesSetting_ ? fifoFramesSetting_ : std::max<uint32_t>(64, rate_ / 250);
    fifo_.reset(cap);
    // Conversion waits until isoOutLocked fills the FIFO back to half capacity.
    primed_ = false;
    levelSum_ = 0;
    levelCount_ = 0;
}

// Sized like the playback FIFO's default, but no setting overrides it.
void AudioDevice::resetCapture() { capture_.reset(std::max<uint32_t>(64, rate_ / 250)); }

void AudioDevice::busReset(uint64_t microframe)
{
    // Besides dropping the configuration and alternate settings, a bus reset restarts the mode
    // unlock sequence and the clock's epoch and fractional remainder.
    std::lock_guard g(lock_);
    configuration_ = 0;
    std::fill(std::begin(alt_), std::end(alt_), 0);
    unlockStage_ = 0;
    next_ = microframe;
    epoch_ = microframe;
    clockAccumulator_ = 0;
    resetPlayback();
    resetCapture();
}

void AudioDevice::startMicroframe(uint64_t microframe)
{
    std::lock_guard g(lock_);
    startMicroframeLocked(microframe);
}

PacketResult AudioDevice::isoOut(uint8_t endpoint, const uint8_t* data, uint32_t length)
{
    std::lock_guard g(lock_);
    return isoOutLocked(endpoint, data, length);
}

PacketResult AudioDevice::isoIn(uint8_t endpoint, uint8_t* buffer, uint32_t space, uint32_t* length)
{
    std::lock_guard g(lock_);
    return isoInLocked(endpoint, buffer, space, length);
}

// hold_ is built from device.lock_ before the body runs, and the body calls the variant that
// expects lock_ to be held.
AudioDevice::Microframe::Microframe(AudioDevice& device, uint64_t microframe) : device_(device), hold_(device.lock_)
{
    device_.startMicroframeLocked(microframe);
}

void AudioDevice::startMicroframeLocked(uint64_t microframe)
{
    // next_ − 1 is the microframe last started; control records and playback overruns are stamped
    // from it.
    next_ = microframe + 1;
    // A scheduled step takes effect at the first microframe started at or after its time, then is
    // discarded.
    if (step_ && microframe >= step_->first) {
        ppm_ = step_->second;
        step_.reset();
    }
    // The remainder carries over between microframes. At 44100 Hz the first microframe yields 5
    // frames (remainder 4.1e9) and the second 48.2e9 / 8e9 = 6, averaging 5.5125. At 48000 Hz and
    // +100 ppm, 4.8e6 accumulates each microframe, adding a seventh frame about every 1667
    // microframes.
    clockAccumulator_ += static_cast<uint64_t>(rate_) * static_cast<uint64_t>(static_cast<int64_t>(PPM_SCALE) + ppm_);
    const uint64_t frames = clockAccumulator_ / CLOCK_DIVISOR;
    clockAccumulator_ %= CLOCK_DIVISOR;

    // The capture loop below reads the played frames at fifo_.head before the conversion step pops
    // them, so this order must stay.
    const bool play = playbackActive();
    const bool capture = captureActive();
    const bool converting = play && primed_;
    // The converters play what the FIFO holds of this microframe's frames,
    // then silence; the first `played` frames from the FIFO's head.
    const auto played = converting ? static_cast<uint32_t>(std::min<uint64_t>(frames, fifo_.count)) : 0;
    // Frames the clock wanted but the FIFO could not supply; these become an underrun.
    const uint32_t missing = converting ? static_cast<uint32_t>(frames) - played : 0;
    uint32_t dropped = 0;
    if (capture) {
        // Straight into the capture buffer: inputs 1/2 from the source,
        // 3/4 looping outputs 3/4 (or 1/2) back; what does not fit is lost,
        // though the source runs on.
        const auto pushed = static_cast<uint32_t>(std::min<uint64_t>(frames, capture_.capacity - capture_.count));
        dropped = static_cast<uint32_t>(frames) - pushed;
        // In runs that wrap neither ring, from locals: the samples' stores
        // could otherwise alias the FIFOs' own fields and reload them.
        const int32_t* outRing = fifo_.frames.data() + (mode_ == MODE_LOOPBACK ? 0 : 2);
        int32_t* inRing = capture_.frames.data();
        const uint32_t outCapacity = fifo_.capacity;
        const uint32_t inCapacity = capture_.capacity;
        uint32_t out = fifo_.head;
        uint32_t in = capture_.slot(capture_.count);
        for (uint32_t done = 0; done < pushed;) {
            int32_t* to = inRing + static_cast<size_t>(in) * CHANNELS;
            const bool looped = done < played;
            // Each run stops at whichever ring ends first, and looped runs also stop where the
            // played frames end. After that, inputs 3/4 are silent.
            const uint32_t run = looped ? std::min({pushed - done, inCapacity - in, played - done, outCapacity - out})
                                        : std::min(pushed - done, inCapacity - in);
            // The source fills the run, and then channels 3/4 of the same frames are overwritten
            // by the loop or by zeros.
            source_.fill(rate_, to, run);
            if (looped) {
                const int32_t* from = outRing + static_cast<size_t>(out) * CHANNELS;
                for (uint32_t k = 0; k < run; ++k) {
                    std::memcpy(to + k * CHANNELS + 2, from + k * CHANNELS, 2 * sizeof(int32_t));
                }
                out = out + run == outCapacity ? 0 : out + run;
            } else {
                for (uint32_t k = 0; k < run; ++k) to[k * CHANNELS + 2] = to[k * CHANNELS + 3] = 0;
            }
            done += run;
            in = in + run == inCapacity ? 0 : in + run;
        }
        // Frames that did not fit are still consumed from the source, so it stays in step with the
        // clock.
        source_.skip(dropped);
        capture_.count += pushed;
        // Counts every frame the clock produced, including the dropped ones.
        counters_.captureProduced += frames;
    }
    if (converting) {
        counters_.framesPlayed += frames;
        if (recordOutput_) {
            const size_t kept = outputs_.size();
            // resize zero-fills, so in the record the missing frames after the played ones remain
            // as silence.
            outputs_.resize(kept + static_cast<size_t>(frames) * CHANNELS);
            fifo_.pop(outputs_.data() + kept, played);
        } else {
            fifo_.head = fifo_.slot(played);
            fifo_.count -= played;
        }
    }
    if (missing) {
        // Wait for the FIFO to fill to its target again before converting,
        // as a device does after it ran dry.
        xruns_.push_back({microframe, XrunKind::PlaybackUnderrun, missing});
        // While unprimed, converting is false and missing is 0, so one dry-out yields one underrun
        // record, not one per microframe.
        primed_ = false;
    }
    if (dropped) {
        counters_.captureDropped += dropped;
        xruns_.push_back({microframe, XrunKind::CaptureOverrun, dropped});
    }
    // Levels are sampled only while primed after this microframe; one that just underran is not
    // sampled.
    if (play && primed_) {
        levelSum_ += fifo_.count;
        ++levelCount_;
        counters_.fifoMin = std::min(counters_.fifoMin, fifo_.count);
        counters_.fifoMax = std::max(counters_.fifoMax, fifo_.count);
    }
}

PacketResult AudioDevice::packetFault(uint8_t endpoint)
{
    // OUT endpoints use counters 0–15 and IN endpoints 16–31; endpoint 0x81, for example, uses 17.
    // Every packet is counted, including faulted ones.
    const unsigned index = (endpoint & 0x0F) + ((endpoint & 0x80) ? 16 : 0);
    const uint64_t n = packetCount_[index]++;
    for (const PacketFault& f : faults_.packetErrors)
        if (f.endpoint == endpoint && n >= f.firstPacket && n - f.firstPacket < f.count) return f.result;
    return PacketResult::Ok;
}

PacketResult AudioDevice::isoOutLocked(uint8_t endpoint, const uint8_t* data, uint32_t length)
{
    const PacketResult fault = packetFault(endpoint);
    if (fault != PacketResult::Ok) return fault;
    // Packets for other endpoints, or while playback is inactive, are accepted and discarded.
    if (endpoint != EP_PLAYBACK || !playbackActive()) return PacketResult::Ok;  // nobody listens

    const uint32_t bytes = subslotBytes(alt_[INTERFACE_PLAYBACK]);
    const uint32_t frameBytes = bytes * CHANNELS;
    // A trailing partial frame is ignored. With 24-bit subslots a frame is 12 bytes, so 72 bytes
    // make 6 frames.
    const uint32_t frames = length / frameBytes;
    // The FIFO takes what fits; nothing leaves it meanwhile, so the rest is lost.
    const uint32_t taken = std::min(frames, fifo_.capacity - fifo_.count);
    const uint32_t dropped = frames - taken;
    if (bytes == 3) {
        decodeFrames<3>(data, taken, fifo_);
    } else {
        decodeFrames<2>(data, taken, fifo_);
    }
    counters_.framesReceived += frames - dropped;
    if (dropped) xruns_.push_back({next_ - (next_ ? 1 : 0), XrunKind::PlaybackOverrun, dropped});
    // Priming at half capacity also restarts the level average, so feedback only reflects primed
    // levels.
    if (!primed_ && fifo_.count >= fifo_.capacity / 2) {
        primed_ = true;
        levelSum_ = 0;
        levelCount_ = 0;
    }
    return PacketResult::Ok;
}

uint32_t AudioDevice::feedbackValue()
{
    switch (faults_.feedback) {
    case FeedbackFault::Zero: return 0;
    case FeedbackFault::Fixed: return faults_.feedbackValue;
    case FeedbackFault::Stuck:
        // The first call while Stuck freezes the last reported value, and later calls repeat it.
        if (!stuckFeedback_) stuckFeedback_ = lastFeedback_;
        return *stuckFeedback_;
    case FeedbackFault::None: break;
    }
    // The measured rate in 16.16 samples per microframe ...
    double value = static_cast<double>(rate_) * static_cast<double>(static_cast<int64_t>(PPM_SCALE) + ppm_) * 65536.0 /
                   static_cast<double>(CLOCK_DIVISOR);
    // ... corrected towards the FIFO target by its average level since the
    // last report.
    if (primed_ && levelCount_) {
        const double average = static_cast<double>(levelSum_) / levelCount_;
        const double error = static_cast<double>(fifo_.capacity / 2) - average;
        // Each frame below target adds 1 Hz, or 65536/8000 units. With a target of 96 and an
        // average of 90, 6 Hz adds 49.152, so 393216 rounds to 393265 and the host sends more.
        value += error * FEEDBACK_GAIN_HZ_PER_FRAME * 65536.0 / 8000.0;
    }
    // Cleared even when unprimed, so each report averages only the levels since the previous one.
    levelSum_ = 0;
    levelCount_ = 0;
    // The result is rounded to the nearest integer, with negatives clamped to 0 and values capped
    // at 32 bits.
    return static_cast<uint32_t>(std::clamp(std::llround(value), 0LL, 0xFFFFFFFFLL));
}

PacketResult AudioDevice::isoInLocked(uint8_t endpoint, uint8_t* buffer, uint32_t space, uint32_t* length)
{
    *length = 0;
    const PacketResult fault = packetFault(endpoint);
    if (fault != PacketResult::Ok) return fault;
    if (configuration_ == 0) return PacketResult::Ok;

    if (endpoint == EP_FEEDBACK && alt_[INTERFACE_PLAYBACK] != 0) {
        const uint32_t f = feedbackValue();
        lastFeedback_ = f;
        const uint8_t le[4] = {static_cast<uint8_t>(f), static_cast<uint8_t>(f >> 8), static_cast<uint8_t>(f >> 16),
                               static_cast<uint8_t>(f >> 24)};
        *length = std::min<uint32_t>(space, FEEDBACK_PACKET);
        std::memcpy(buffer, le, *length);
    } else if (endpoint == EP_CAPTURE && captureActive()) {
        const uint32_t bytes = subslotBytes(alt_[INTERFACE_CAPTURE]);
        const uint32_t frameBytes = bytes * CHANNELS;
        // Bounded by the buffer space, the per-packet maximum and what is buffered; an empty
        // capture buffer sends a zero-length packet.
        const uint32_t frames = std::min({space / frameBytes, MAX_FRAMES_PER_PACKET, capture_.count});
        if (bytes == 3) {
            encodeFrames<3>(capture_, frames, buffer);
        } else {
            encodeFrames<2>(capture_, frames, buffer);
        }
        counters_.captureSent += frames;
        *length = frames * frameBytes;
    }
    return PacketResult::Ok;
}

// ---------------------------------------------------------------------------
// Control requests
// ---------------------------------------------------------------------------
ControlOutcome AudioDevice::control(const SetupPacket& setup, uint8_t* data)
{
    // The whole request, including its record, is handled under lock_, so it is ordered against
    // the microframe and packet paths.
    std::lock_guard g(lock_);
    const bool toHost = (setup.bmRequestType & 0x80) != 0;
    RequestRecord record{next_, setup, {}, false};
    // Host-to-device data is recorded as sent before handling. Device-to-host data is recorded
    // afterwards at the returned length, and not at all when the request stalled.
    if (!toHost) record.data.assign(data, data + setup.wLength);

    ControlOutcome outcome;
    // Bits 5–6 of bmRequestType give the request type: 0x00 standard, 0x20 class; vendor (0x40)
    // and reserved (0x60) requests stall.
    switch (setup.bmRequestType & 0x60) {
    case 0x00: outcome = standardRequest(setup, data); break;
    case 0x20: outcome = classRequest(setup, data); break;
    default: outcome = stall(); break;  // no vendor requests
    }
    record.stalled = outcome.stalled;
    if (toHost && !outcome.stalled) record.data.assign(data, data + outcome.length);
    requests_.push_back(std::move(record));
    return outcome;
}

bool AudioDevice::hasAlternateSetting(uint8_t interfaceNumber, uint8_t alt) const
{
    const std::vector<uint8_t>& cfg = activeConfiguration();
    // Walks the descriptors by their bLength. A length below 2 ends the walk, which also prevents
    // looping on a zero length. Interface descriptors carry the interface number and alternate
    // setting in bytes 2 and 3.
    for (size_t i = 0; i + 1 < cfg.size() && cfg[i] >= 2; i += cfg[i])
        if (cfg[i + 1] == DT_INTERFACE && i + 3 < cfg.size() && cfg[i + 2] == interfaceNumber && cfg[i + 3] == alt)
            return true;
    return false;
}

ControlOutcome AudioDevice::standardRequest(const SetupPacket& s, uint8_t* data)
{
    if (s.bmRequestType == 0x80 && s.bRequest == REQ_GET_DESCRIPTOR) return descriptorRequest(s, data);

    if (s.bmRequestType == 0x00 && s.bRequest == REQ_SET_CONFIGURATION && s.wLength == 0) {
        // Only configuration 0 (unconfigured) and 1 are accepted. Setting either clears every
        // alternate setting and empties both buffers.
        if (s.wValue > 1) return stall();
        configuration_ = static_cast<uint8_t>(s.wValue);
        std::fill(std::begin(alt_), std::end(alt_), 0);
        resetPlayback();
        resetCapture();
        return done(0);
    }
    if (s.bmRequestType == 0x01 && s.bRequest == REQ_SET_INTERFACE && s.wLength == 0) {
        const uint16_t iface = s.wIndex;
        // Stalls when the device is unconfigured, the interface is out of range, or the active
        // descriptor (the override, if one is set) lists no such alternate setting.
        if (configuration_ == 0 || iface >= std::size(alt_) || s.wValue > 0xFF ||
            !hasAlternateSetting(static_cast<uint8_t>(iface), static_cast<uint8_t>(s.wValue)))
            return stall();
        alt_[iface] = static_cast<uint8_t>(s.wValue);
        if (iface == INTERFACE_PLAYBACK) resetPlayback();
        if (iface == INTERFACE_CAPTURE) resetCapture();
        return done(0);
    }
    // Clearing an endpoint halt: isochronous endpoints have none to clear.
    if (s.bmRequestType == 0x02 && s.bRequest == REQ_CLEAR_FEATURE && s.wValue == 0 && s.wLength == 0) return done(0);
    return stall();
}

ControlOutcome AudioDevice::descriptorRequest(const SetupPacket& s, uint8_t* data)
{
    // wValue carries the descriptor type in its high byte and the index in its low byte.
    const uint8_t type = static_cast<uint8_t>(s.wValue >> 8);
    const uint8_t index = static_cast<uint8_t>(s.wValue);
    std::span<const uint8_t> descriptor;
    if (type == DT_DEVICE && index == 0) {
        descriptor = deviceDescriptor();
    } else if (type == DT_CONFIGURATION && index == 0) {
        descriptor = activeConfiguration();
    } else if (type == DT_STRING && (index == 0 || s.wIndex == 0 || s.wIndex == LANGID_US)) {
        descriptor = stringDescriptor(index);
    }
    // An empty span, meaning no descriptor was matched, stalls.
    if (descriptor.empty()) return stall();

    // The reply is truncated to wLength.
    uint32_t length = std::min<uint32_t>(s.wLength, static_cast<uint32_t>(descriptor.size()));
    std::memcpy(data, descriptor.data(), length);

    DescriptorFault& fault = faults_.descriptor;
    // A fault applies to its next `count` requests of the matching type (type 0 matches any).
    // Short trims shortBy bytes, flooring at 0, so an 18-byte device descriptor with shortBy 4
    // returns 14. WrongType sets bDescriptorType to type + 1.
    if (fault.kind != DescriptorFault::Kind::None && fault.count > 0 && (fault.type == 0 || fault.type == type)) {
        --fault.count;
        switch (fault.kind) {
        case DescriptorFault::Kind::Stall: return stall();
        case DescriptorFault::Kind::Short: length -= std::min<uint32_t>(length, fault.shortBy); break;
        case DescriptorFault::Kind::WrongType:
            if (length > 1) data[1] = static_cast<uint8_t>(type + 1);
            break;
        case DescriptorFault::Kind::None: break;
        }
    }
    return done(length);
}

bool AudioDevice::controlStalled(uint8_t entity, uint8_t selector) const
{
    // A selector of 0 stalls every control of that entity.
    for (const ControlStall& c : faults_.stalledControls)
        if (c.entity == entity && (c.selector == 0 || c.selector == selector)) return true;
    return false;
}

ControlOutcome AudioDevice::classRequest(const SetupPacket& s, uint8_t* data)
{
    const bool set = s.bmRequestType == REQUEST_TYPE_CLASS_OUT;
    const bool get = s.bmRequestType == REQUEST_TYPE_CLASS_IN;
    const uint8_t entity = static_cast<uint8_t>(s.wIndex >> 8);
    const uint8_t selector = static_cast<uint8_t>(s.wValue >> 8);
    const uint8_t channel = static_cast<uint8_t>(s.wValue);
    // wIndex carries the entity in its high byte and the interface in its low byte; wValue carries
    // the selector and the channel. Only the current-value request with the exact class IN or OUT
    // type passes.
    if (configuration_ == 0 || (!set && !get) || s.bRequest != REQUEST_CUR || (s.wIndex & 0xFF) != INTERFACE_CONTROL ||
        controlStalled(entity, selector))
        return stall();

    if (entity == ENTITY_CLOCK_SOURCE) {
        if (selector != SELECTOR_SAMPLE_RATE || channel != 0 || s.wLength != 4) return stall();
        if (get) {
            for (int i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(rate_ >> (8 * i));
            return done(4);
        }
        const uint32_t rate = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                              static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
        // Rates outside SAMPLE_RATES stall; a valid rate equal to the current one succeeds without
        // a reset.
        if (!validRate(rate)) return stall();
        if (rate != rate_) {
            // The clock relocks: it counts afresh from the next microframe,
            // and both converter paths start empty.
            rate_ = rate;
            clockAccumulator_ = 0;
            // clockEpoch in the counters reports the microframe from which the relocked clock
            // counts.
            epoch_ = next_;
            resetPlayback();
            resetCapture();
        }
        return done(4);
    }

    if (entity != ENTITY_FEATURE_OUT && entity != ENTITY_FEATURE_IN) return stall();
    const int unit = entity == ENTITY_FEATURE_OUT ? 0 : 1;

    if (selector == SELECTOR_MODE) {
        if (unit != 0 || !set || channel != 0 || s.wLength != 1) return stall();
        const uint8_t byte = data[0];
        const uint8_t stage = unlockStage_;
        // The stage is cleared before checking, so a byte that matches no stage stalls and the
        // sequence starts over. A successful mode change also leaves the stage at 0, so each
        // change needs all three bytes.
        unlockStage_ = 0;
        if (stage == 0 && byte == MODE_UNLOCK_FIRST) {
            unlockStage_ = 1;
        } else if (stage == 1 && byte == MODE_UNLOCK_SECOND) {
            unlockStage_ = 2;
        } else if (stage == 2 && byte >= MODE_STOPPED && byte <= MODE_LOOPBACK) {
            // Entering or leaving the stopped mode empties both paths; switching between running
            // modes keeps their contents.
            if (byte == MODE_STOPPED || mode_ == MODE_STOPPED) {
                resetPlayback();
                resetCapture();
            }
            mode_ = byte;
        } else {
            return stall();
        }
        return done(1);
    }

    // Mute and volume use channels 1 to CHANNELS; channel 0 stalls.
    if (channel < 1 || channel > CHANNELS) return stall();
    const int ch = channel - 1;
    if (selector == SELECTOR_MUTE && s.wLength == 1) {
        if (get) {
            data[0] = mute_[unit][ch];
        } else {
            // Any non-zero byte is stored as 1.
            mute_[unit][ch] = data[0] ? 1 : 0;
        }
        return done(1);
    }
    if (selector == SELECTOR_VOLUME && s.wLength == 2) {
        if (get) {
            const uint16_t v = static_cast<uint16_t>(volume_[unit][ch]);
            data[0] = static_cast<uint8_t>(v);
            data[1] = static_cast<uint8_t>(v >> 8);
        } else {
            // The value is stored as a little-endian int16 without any range check.
            volume_[unit][ch] = static_cast<int16_t>(data[0] | data[1] << 8);
        }
        return done(2);
    }
    // Any other selector, or mute or volume with the wrong length, stalls.
    return stall();
}

}  // namespace simdev
