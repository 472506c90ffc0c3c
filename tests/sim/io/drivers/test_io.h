/*++
Module: test_io.h
    What the machine's I/O contract tests and their two small driver images
    share: hardware IDs, interface classes and the test drivers' I/O controls.
--*/
#pragma once

#include <guiddef.h>

#include <cstdint>

#define SIMTEST_IOCTL(function) (((0x22u) << 16) | ((function) << 2) | 0u /*buffered*/)

// Input: EchoRequest. Output: the request back, Information = bytes, status = status.
#define IOCTL_SIMTEST_ECHO SIMTEST_IOCTL(0x801u)
// Held in the driver's cancel-safe queue until IOCTL_SIMTEST_RELEASE takes it.
#define IOCTL_SIMTEST_PEND SIMTEST_IOCTL(0x802u)
// Completes the oldest held request (of any handle) with 4 bytes: the value given.
#define IOCTL_SIMTEST_RELEASE SIMTEST_IOCTL(0x803u)
// Maps the driver's one-page buffer into the caller's process; output: the user address.
#define IOCTL_SIMTEST_MAP   SIMTEST_IOCTL(0x804u)
#define IOCTL_SIMTEST_UNMAP SIMTEST_IOCTL(0x805u)
// Input: a 32-bit value the driver writes at the start of its buffer.
#define IOCTL_SIMTEST_WRITE SIMTEST_IOCTL(0x806u)
// Input: ProbeRequest; the driver reads the user range; the request ends with that status.
#define IOCTL_SIMTEST_PROBE SIMTEST_IOCTL(0x807u)
// IOCTL_SIMTEST_MAP once IOCTL_SIMTEST_OPEN_GATE opened the driver's gate;
// the request waits for it inside the dispatch routine ("P gated map waits").
#define IOCTL_SIMTEST_MAP_GATED SIMTEST_IOCTL(0x808u)
#define IOCTL_SIMTEST_OPEN_GATE SIMTEST_IOCTL(0x809u)

struct EchoRequest {
    int32_t status;
    uint32_t bytes;
    uint8_t data[24];
};

struct ProbeRequest {
    uint64_t address;
    uint32_t length;
    uint32_t reserved;
};

// {6E2B7A51-0C1D-4E55-9A3B-4C0F1E2D3A01}
inline constexpr GUID GUID_SIMTEST_PARENT = {
    0x6E2B7A51, 0x0C1D, 0x4E55, {0x9A, 0x3B, 0x4C, 0x0F, 0x1E, 0x2D, 0x3A, 0x01}};
// {6E2B7A51-0C1D-4E55-9A3B-4C0F1E2D3A02}
inline constexpr GUID GUID_SIMTEST_CHILD = {
    0x6E2B7A51, 0x0C1D, 0x4E55, {0x9A, 0x3B, 0x4C, 0x0F, 0x1E, 0x2D, 0x3A, 0x02}};

#define SIMTEST_PARENT_ID "SIMTEST\\PARENT"
#define SIMTEST_CHILD_ID  "SIMTEST\\CHILD"
