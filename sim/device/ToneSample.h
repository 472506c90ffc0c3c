/*++
Module: ToneSample.h (simulated audio interface)
    The samples of a generated sine tone, frame n of a tone of `hz` at `rate`:
    std::lround(amplitude * std::sin(2.0 * pi * hz * double(n) / rate)),
    the same integer as that expression gives, at a fraction of its cost.

    The tone generators of the simulated device and of the simulated audio
    engine make one such sample per frame, and libm's sin was the larger part
    of a stepped run. Recorded samples must not change by a single bit, so a
    table only answers where it provably agrees: a tone of a whole number of
    hertz repeats every rate / gcd(hz, rate) frames, and the table holds each
    of those frames' rounded value and how far its exact product lies from a
    rounding boundary (half an integer). The expression above differs from the
    exact sine by the rounding of its phase, which grows with the phase;
    where that could cross a boundary, the expression itself decides.
--*/
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <numeric>
#include <vector>

namespace simdev {

class ToneTable {
public:
    ToneTable() = default;
    ToneTable(double hz, uint32_t rate, double amplitude) : hz_(hz), rate_(rate), amplitude_(amplitude)
    {
        constexpr uint64_t kMaxPeriod = 1u << 16;
        if (!(hz > 0 && hz < 0x1p31 && hz == std::floor(hz)) || rate == 0) return;
        const auto whole = static_cast<uint64_t>(hz);
        const uint64_t g = std::gcd(whole, uint64_t{rate});
        period_ = rate / g;
        step_ = (whole / g) % period_;
        if (period_ > kMaxPeriod) return;
        table_.resize(period_);
        for (uint64_t j = 0; j < period_; ++j) {
            const double v =
                amplitude * std::sin(2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(period_));
            const double magnitude = std::fabs(v);
            table_[j].value = static_cast<int32_t>(std::lround(v));
            table_[j].margin = std::fabs(magnitude - std::floor(magnitude) - 0.5);
            minMargin_ = j == 0 ? table_[j].margin : std::min(minMargin_, table_[j].margin);
        }
        // The phase expression rounds three times (below 4e-16 of the phase
        // together), libm's sine and the table's own argument and sine stay
        // below 1e-15; both bounds are taken several times over.
        errorPerRadian_ = std::fabs(amplitude) * 1e-15;
        errorFloor_ = std::fabs(amplitude) * 1e-14 + 1e-9;
        radiansPerFrame_ = 2.0 * std::numbers::pi * hz / rate;
    }

    uint32_t rate() const { return rate_; }

    int32_t sample(uint64_t n)
    {
        int32_t value = 0;
        run(n, 1, [&value](uint64_t, int32_t v) { value = v; });
        return value;
    }

    // Frames n .. n + count - 1, each handed to put(i, sample) in order, the
    // same samples as sample() gives. The bound grows with the frame, so the
    // run's last frame bounds them all: a frame that fails the run's bound
    // but would pass its own goes to the expression, which gives the same.
    template <class Put>
    void run(uint64_t n, uint64_t count, Put&& put)
    {
        if (count == 0) return;
        if (table_.empty()) {
            for (uint64_t i = 0; i < count; ++i) put(i, reference(n + i));
            return;
        }
        uint64_t j = nextIndex_;
        if (n != nextFrame_) j = static_cast<uint64_t>((static_cast<unsigned __int128>(n) * step_) % period_);
        const double bound = errorPerRadian_ * (radiansPerFrame_ * static_cast<double>(n + count - 1)) + errorFloor_;
        const Entry* table = table_.data();
        if (minMargin_ > bound) {
            // No entry of the table is near enough a boundary to need the expression.
            for (uint64_t i = 0; i < count; ++i) {
                put(i, table[j].value);
                j = j + step_ >= period_ ? j + step_ - period_ : j + step_;
            }
        } else {
            for (uint64_t i = 0; i < count; ++i) {
                const Entry& e = table[j];
                put(i, e.margin > bound ? e.value : reference(n + i));
                j = j + step_ >= period_ ? j + step_ - period_ : j + step_;
            }
        }
        nextFrame_ = n + count;
        nextIndex_ = j;
    }

private:
    struct Entry {
        int32_t value;
        double margin;  // distance of the exact product from a half integer
    };

    int32_t reference(uint64_t n) const
    {
        const double phase = 2.0 * std::numbers::pi * hz_ * static_cast<double>(n) / rate_;
        return static_cast<int32_t>(std::lround(amplitude_ * std::sin(phase)));
    }

    double hz_ = 0;
    uint32_t rate_ = 0;
    double amplitude_ = 0;
    uint64_t period_ = 0, step_ = 0;
    std::vector<Entry> table_;
    double errorPerRadian_ = 0, errorFloor_ = 0, radiansPerFrame_ = 0;
    double minMargin_ = 0;  // the smallest margin of the table
    uint64_t nextFrame_ = 0, nextIndex_ = 0;
};

}  // namespace simdev
