/*
Module: TestDeadlines.h
    Deadlines of the panel tests, sized for the build: the sanitizers slow
    every thread down (ThreadSanitizer most), so a real-time deadline that a
    plain build meets with room to spare is stretched by one factor, chosen
    here at compile time. Deadlines of the programs under test stay as they
    are; only the tests' own waits use this.
*/
#pragma once

#include <chrono>

namespace panel_test {
#if defined(__SANITIZE_THREAD__)
inline constexpr int kDeadlineFactor = 8;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kDeadlineFactor = 3;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr int kDeadlineFactor = 8;
#elif __has_feature(address_sanitizer)
inline constexpr int kDeadlineFactor = 3;
#else
inline constexpr int kDeadlineFactor = 1;
#endif
#else
inline constexpr int kDeadlineFactor = 1;
#endif

// A test's deadline for this build.
constexpr int deadlineMs(int milliseconds) { return milliseconds * kDeadlineFactor; }
constexpr std::chrono::milliseconds deadline(std::chrono::milliseconds d) { return d * kDeadlineFactor; }
}  // namespace panel_test
