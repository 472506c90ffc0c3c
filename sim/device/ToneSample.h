/*++
Module: ToneSample.h (simulated audio interface)
    One sample of a generated sine tone: std::lround(amplitude * std::sin(phase)),
    the same integer as that expression gives, at a fraction of its cost.

    The tone generators of the simulated device and of the simulated audio
    engine call this once per frame, and libm's sin is the larger part of a
    stepped run. Their recorded samples must not change by a single bit, so
    the sine here is only a fast first guess: the phase is reduced by pi/2 in
    four exact-product steps (each piece of pi/2 has 21 significant bits, so
    k * piece is exact for k below 2^32 and the first difference is exact),
    then a polynomial gives sin or cos of the rest. Its error stays below
    1e-14; whenever amplitude * sine lies that close to a rounding boundary
    (half an integer), or the phase is out of range, libm decides.
--*/
#pragma once

#include <cmath>
#include <cstdint>

namespace simdev {

inline int32_t toneSample(double amplitude, double phase)
{
    if (!(phase >= 0.0 && phase < 0x1p31)) return static_cast<int32_t>(std::lround(amplitude * std::sin(phase)));

    constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
    constexpr double kPiOver2Part1 = 0x1.921fbp+0;
    constexpr double kPiOver2Part2 = 0x1.5110bp-22;
    constexpr double kPiOver2Part3 = 0x1.18469p-44;
    constexpr double kPiOver2Part4 = 0x1.13198a2e03707p-65;

    const double k = std::nearbyint(phase * kTwoOverPi);
    double r = phase - k * kPiOver2Part1;
    r -= k * kPiOver2Part2;
    r -= k * kPiOver2Part3;
    r -= k * kPiOver2Part4;

    // Taylor series to r^17 / r^18; |r| stays below about pi/4, where the
    // first omitted terms are below 1e-19.
    const double r2 = r * r;
    double s = 1.0 / 355687428096000.0;         // 1/17!
    s = s * r2 - 1.0 / 1307674368000.0;         // 1/15!
    s = s * r2 + 1.0 / 6227020800.0;            // 1/13!
    s = s * r2 - 1.0 / 39916800.0;              // 1/11!
    s = s * r2 + 1.0 / 362880.0;                // 1/9!
    s = s * r2 - 1.0 / 5040.0;                  // 1/7!
    s = s * r2 + 1.0 / 120.0;                   // 1/5!
    s = s * r2 - 1.0 / 6.0;                     // 1/3!
    s = r + r * r2 * s;
    double c = 1.0 / 6402373705728000.0;        // 1/18!
    c = c * r2 - 1.0 / 20922789888000.0;        // 1/16!
    c = c * r2 + 1.0 / 87178291200.0;           // 1/14!
    c = c * r2 - 1.0 / 479001600.0;             // 1/12!
    c = c * r2 + 1.0 / 3628800.0;               // 1/10!
    c = c * r2 - 1.0 / 40320.0;                 // 1/8!
    c = c * r2 + 1.0 / 720.0;                   // 1/6!
    c = c * r2 - 1.0 / 24.0;                    // 1/4!
    c = c * r2 + 0.5;                           // 1/2!
    c = 1.0 - r2 * c;

    double sine = 0;
    switch (static_cast<uint64_t>(k) & 3) {
    case 0: sine = s; break;
    case 1: sine = c; break;
    case 2: sine = -s; break;
    default: sine = -c; break;
    }
    const double v = amplitude * sine;
    // Distance to the nearest half integer; near one, the last bits decide.
    const double margin = std::fabs(amplitude) * 1e-14 + std::fabs(v) * 0x1p-50 + 1e-12;
    const double frac = std::fabs(v) - std::floor(std::fabs(v));
    if (std::fabs(frac - 0.5) <= margin) return static_cast<int32_t>(std::lround(amplitude * std::sin(phase)));
    // Away from a half integer, truncating |v| + 0.5 is lround's rounding.
    const auto magnitude = static_cast<int32_t>(std::fabs(v) + 0.5);
    return v < 0 ? -magnitude : magnitude;
}

}  // namespace simdev
