/*++
Module: InputSource.h (simulated audio interface)
    What the device's inputs 1 and 2 hear: silence, a sine tone, a counter
    ramp, or the frames of an audio file (read once through libsndfile and
    looped). Values are signed 24-bit samples in an int32_t.
--*/
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ToneSample.h"

namespace simdev {

class InputSource {
public:
    enum class Kind { Silence, Tone, Ramp, File };

    static InputSource silence() { return InputSource(Kind::Silence); }
    // A sine of `hz` at the device's nominal rate, peak `amplitude` (24-bit).
    static InputSource tone(double hz, int32_t amplitude);
    // Input 1 carries a frame counter (24-bit, wrapping), input 2 its
    // bitwise complement, so a dropped, repeated or swapped frame shows.
    static InputSource ramp() { return InputSource(Kind::Ramp); }
    // The file's first two channels (a mono file feeds both inputs), played
    // at the device rate whatever the file's own rate. Empty `error` on success.
    static InputSource file(const std::string& path, std::string* error);

    Kind kind() const { return kind_; }

    // The next frame of inputs 1 and 2 at `rate` Hz.
    void next(uint32_t rate, int32_t* left, int32_t* right);
    // The next `n` frames into inputs 1 and 2 of four-channel frames
    // (`frames[4 * i]` and `frames[4 * i + 1]`); the same values as `n`
    // calls of next().
    void fill(uint32_t rate, int32_t* frames, uint32_t n);
    // Past the next `n` frames, as `n` calls of next() would go.
    void skip(uint64_t n);

private:
    explicit InputSource(Kind kind) : kind_(kind) {}

    Kind kind_;
    double hz_ = 0;
    int32_t amplitude_ = 0;
    uint64_t frame_ = 0;
    ToneTable tone_;  // built for the rate of the first tone frame, again when it changes
    std::shared_ptr<const std::vector<int32_t>> fileFrames_;  // stereo, interleaved
};

}  // namespace simdev
