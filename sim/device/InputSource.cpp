/*++
Module: InputSource.cpp (simulated audio interface)
    The input generators of the simulated device.
--*/
#include "InputSource.h"

#include "AudioFiles.h"

#include <sndfile.h>

#include <cmath>
#include <numbers>

namespace simdev {

InputSource InputSource::tone(double hz, int32_t amplitude)
{
    InputSource s(Kind::Tone);
    s.hz_ = hz;
    s.amplitude_ = amplitude;
    return s;
}

InputSource InputSource::file(const std::string& path, std::string* error)
{
    InputSource s(Kind::Silence);
    SF_INFO info{};
    SNDFILE* f = openAudioForReading(path, &info, error);
    if (f == nullptr) return s;
    std::vector<int> raw(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    const sf_count_t got = sf_readf_int(f, raw.data(), info.frames);
    sf_close(f);
    if (got <= 0) {
        *error = path + ": no frames could be read";
        return s;
    }
    // libsndfile hands out left-justified 32-bit samples; keep the top 24 bits.
    auto frames = std::make_shared<std::vector<int32_t>>(static_cast<size_t>(got) * 2);
    for (sf_count_t i = 0; i < got; ++i) {
        const int* in = &raw[static_cast<size_t>(i * info.channels)];
        (*frames)[static_cast<size_t>(2 * i)] = in[0] >> 8;
        (*frames)[static_cast<size_t>(2 * i + 1)] = (info.channels > 1 ? in[1] : in[0]) >> 8;
    }
    s.kind_ = Kind::File;
    s.fileFrames_ = std::move(frames);
    error->clear();
    return s;
}

void InputSource::next(uint32_t rate, int32_t* left, int32_t* right)
{
    const uint64_t n = frame_++;
    switch (kind_) {
    case Kind::Silence: *left = *right = 0; break;
    case Kind::Tone: {
        if (tone_.rate() != rate) tone_ = ToneTable(hz_, rate, amplitude_);
        *left = *right = tone_.sample(n);
        break;
    }
    case Kind::Ramp: {
        // Sign-extend the low 24 bits of the counter and of its complement.
        const uint32_t c = static_cast<uint32_t>(n) & 0xFFFFFF;
        *left = static_cast<int32_t>(c << 8) >> 8;
        *right = static_cast<int32_t>((~c & 0xFFFFFF) << 8) >> 8;
        break;
    }
    case Kind::File: {
        const size_t frames = fileFrames_->size() / 2;
        const size_t i = static_cast<size_t>(n % frames);
        *left = (*fileFrames_)[2 * i];
        *right = (*fileFrames_)[2 * i + 1];
        break;
    }
    }
}

// One call per packet's worth of frames instead of one per frame: next()
// inlines here.
void InputSource::fill(uint32_t rate, int32_t* frames, uint32_t n)
{
    if (kind_ == Kind::Tone) {
        if (tone_.rate() != rate) tone_ = ToneTable(hz_, rate, amplitude_);
        tone_.run(frame_, n, [frames](uint64_t i, int32_t v) { frames[4 * i] = frames[4 * i + 1] = v; });
        frame_ += n;
        return;
    }
    if (kind_ == Kind::Ramp) {
        // As next() makes them, without its choice at every frame; the
        // sign-extended complement of the 24-bit counter is the complement
        // of the sign-extended counter.
        auto shifted = static_cast<uint32_t>(frame_) << 8;
        for (int32_t* end = frames + static_cast<size_t>(n) * 4; frames != end; frames += 4, shifted += 1u << 8) {
            const int32_t v = static_cast<int32_t>(shifted) >> 8;
            frames[0] = v;
            frames[1] = ~v;
        }
        frame_ += n;
        return;
    }
    for (uint32_t i = 0; i < n; ++i) next(rate, &frames[4 * i], &frames[4 * i + 1]);
}

void InputSource::skip(uint64_t n) { frame_ += n; }

}  // namespace simdev
