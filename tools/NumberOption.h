/*++
Module: NumberOption.h
    The one way the command-line tools read a number given to an option:
    the whole text, finite, within the option's range. Anything else is
    refused with a message that names the option and the value as given,
    never taken as 0, as a default or as its wrapped-around self.
--*/
#pragma once

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace kolvivu {

// `text` as a number of type T from `min` to `max`; nullopt when it is not
// one whole number of T (no sign other than a leading '-', no blanks, no
// trailing characters), not finite, or out of range.
template <typename T>
std::optional<T> parseNumber(std::string_view text, T min, T max)
{
    static_assert(std::is_arithmetic_v<T>);
    // Read wide, so that an unsigned option sees "-5" as -5 (not 2^64 - 5)
    // and an int option sees 2147483648 as itself.
    using Wide = std::conditional_t<std::is_floating_point_v<T>, double, long long>;
    Wide value{};
    const char* end = text.data() + text.size();
    const auto [stop, failure] = std::from_chars(text.data(), end, value);
    if (text.empty() || failure != std::errc() || stop != end) return std::nullopt;
    if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(value)) return std::nullopt;
    }
    if (value < Wide(min) || value > Wide(max)) return std::nullopt;
    return T(value);
}

// Prints `OPTION: "TEXT" is not RULE` to standard error; false.
inline bool badOption(const char* option, const char* text, const std::string& rule)
{
    std::fprintf(stderr, "%s: \"%s\" is not %s\n", option, text, rule.c_str());
    return false;
}

// Reads the value of `option` into *value; false after badOption.
template <typename T>
bool numberOption(const char* option, const char* text, T min, T max, const std::string& rule, T* value)
{
    if (const std::optional<T> number = parseNumber(text, min, max)) {
        *value = *number;
        return true;
    }
    return badOption(option, text, rule);
}

// --seconds of both tools: above 0, and at most a million, which the
// panel's timer still counts in milliseconds of an int.
inline bool secondsOption(const char* text, double* seconds)
{
    return numberOption("--seconds", text, std::numeric_limits<double>::min(), 1e6,
                        "a number of seconds above 0, at most 1000000", seconds);
}

}  // namespace kolvivu
