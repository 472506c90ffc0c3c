/*++
Module: AsioClient.h
    The ASIO driver's entry points into the control client library: the
    record of a pending notification request and the free functions over the
    one device set of the process and its mapped StatusBlock. Each function
    checks for the set (or the mapping) first and gives a safe answer when it
    is absent.

    Threads: the host's threads, the streaming thread and the pipe thread
    call these at once. A function that selects a device makes its selection
    and its requests under one lock of the library (a leaf lock, never held
    across a wait for a completion or a call into the host), so one thread's
    selection never redirects another's request. The StatusBlock accessors
    take no lock.

    Several devices: device d (select's numbering; device 0 is the clock
    device) carries ASIO channels 6d to 6d + 5. Each device has its own ring
    memory under the one key of the StatusBlock mapping, and its channels'
    rings are attached there.
--*/
#pragma once

#include <windows.h>

#include <cstdint>

#include "ControlProtocol.h"

namespace kolvivu::client {

// One pending ASIO_WAIT_PERIOD request: the OVERLAPPED (its address names
// the completion on the port), then the message that is the request's input
// and output. The control driver fills missedPeriods and timestamp.
struct NotifyBlock {
    OVERLAPPED overlapped;
    ControlMessage message;
};
// 64-bit: the OVERLAPPED takes bytes 0-31, the message 32-167. 32-bit: the
// OVERLAPPED takes 0-19, the message follows at its 8-byte alignment, 24-159.
static_assert(offsetof(NotifyBlock, overlapped) == 0, "NotifyBlock.overlapped offset");
static_assert(sizeof(OVERLAPPED) == (sizeof(void*) == 8 ? 32 : 20), "OVERLAPPED size");
static_assert(offsetof(NotifyBlock, message) == (sizeof(void*) == 8 ? 32 : 24), "NotifyBlock.message offset");
static_assert(sizeof(NotifyBlock) == (sizeof(void*) == 8 ? 168 : 160), "NotifyBlock size");

// submitNotifyBlock's answer when there is no device to send to.
inline constexpr DWORD NOTIFY_NO_DEVICE = 779;

// 1 opened, -1 no device, -2 busy (another ASIO client streams) or no set
// could be made; the count when the set exists already.
int32_t openHardware();
void closeHardware();

int32_t getDeviceCount();
// The raw handle in slot i (slot 0 is the first device opened);
// INVALID_HANDLE_VALUE outside the held slots or with no set.
HANDLE getDeviceHandle(int32_t slot);

// Allocates bytesPerDevice of ring memory on every device and writes device
// 0's user address through result; 0 bytes frees it everywhere (the
// StatusBlock mapping stays). FALSE with no set or when a device refused.
BOOL allocRingMemory(uint64_t* result, uint32_t bytesPerDevice);
// Device d's ring memory address from the last allocation, 0 when none.
uint64_t getRingMemoryBase(int32_t device);
// Registers (or with ringAddress 0 removes) the ring of ASIO channel c on
// its device, as that device's channel c mod 6. 0 success, 1 failure.
uint32_t attachChannelRing(uint32_t direction, int32_t channel, uint64_t ringAddress, uint32_t attach);
// Starts or stops the listed ASIO channels on their devices; 1, or 0 with
// no set.
int32_t startStopChannels(uint32_t start, int32_t inputCount, const int32_t* inputChannels, int32_t outputCount,
                          const int32_t* outputChannels);

// ASIO_WAIT_PERIOD on the clock device (device 0): ERROR_IO_PENDING while
// it waits, 0 when it completed at once, -1 (as a DWORD) with no set.
DWORD submitNotifyBlock(NotifyBlock* block);
// The same on device d's handle; NOTIFY_NO_DEVICE when d is not held.
DWORD submitNotifyBlockOn(int32_t device, NotifyBlock* block);
// Cancels this process's requests on device d's handle: the block's, or
// every one with a null block. FALSE when none was pending.
BOOL cancelNotifyBlocks(int32_t device, NotifyBlock* block);
// The handle of device d, to bind to a completion port.
HANDLE getNotifyHandle(int32_t device);

uint32_t getHardwareBufferFrames();
BOOL setHardwareBufferFrames(uint32_t frames, uint32_t refuseIfBusy);
BOOL setHardwareSampleRate(uint32_t oldRate, uint32_t newRate);
uint32_t getUsbBufferCount();
uint32_t getCurrentSampleRate();

// StatusBlock accessors: lock-free.
int32_t getDriverBufferFrames();  // -1 when not mapped
uint32_t getFramesReady();        // 0 when not mapped
// Takes n frames off framesReady, never below 0; returns what was taken.
uint32_t consumeFramesReady(uint32_t n);
void setFramesReady(uint32_t value);
void markAsioBusy();
void clearAsioBusy();

// The mapped StatusBlock, null when not mapped.
StatusBlock* getStatusBlock();

}  // namespace kolvivu::client
