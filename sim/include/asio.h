/*++
Module: asio.h (simulated platform)
    The low-latency audio driver interface that hosts load in process: the
    IASIO interface, its result codes, sample types, records and host
    callbacks, and the host message selectors the driver sends.

    Every `long` of the interface is 32 bits wide here, as on Windows
    (LLP64); records keep their natural alignment. The interface has the
    three IUnknown slots first, then its own methods in the order below, and
    no virtual destructor.
--*/
#pragma once

#include <cstddef>
#include <cstdint>

#include <unknwn.h>

typedef int32_t ASIOBool;
typedef int32_t ASIOError;
typedef int32_t ASIOSampleType;
typedef double ASIOSampleRate;

enum : ASIOBool { ASIOFalse = 0, ASIOTrue = 1 };

// Result codes.
enum : ASIOError {
    ASE_OK = 0,
    ASE_NotPresent = -1000,
    ASE_InvalidParameter = -998,
    ASE_InvalidMode = -997,
    ASE_NoClock = -995,
    ASE_NoMemory = -994,
};

// Sample type of every channel: 32-bit little-endian integers.
enum : ASIOSampleType { ASIOSTInt32LSB = 18 };

// A 64-bit count as two 32-bit words, high word first.
struct ASIOSamples {
    uint32_t hi;
    uint32_t lo;
};
// A 64-bit time in nanoseconds, high word first.
struct ASIOTimeStamp {
    uint32_t hi;
    uint32_t lo;
};

struct ASIOClockSource {
    int32_t index;
    int32_t associatedChannel;
    int32_t associatedGroup;
    ASIOBool isCurrentSource;
    char name[32];
};

struct ASIOChannelInfo {
    int32_t channel;   // in: the channel asked for
    ASIOBool isInput;  // in: its direction
    ASIOBool isActive;
    int32_t channelGroup;
    ASIOSampleType type;
    char name[32];
};

struct ASIOBufferInfo {
    ASIOBool isInput;    // in
    int32_t channelNum;  // in
    void* buffers[2];    // out: the two halves
};

// Time-info flags.
enum : uint32_t {
    kSystemTimeValid = 0x01,
    kSamplePositionValid = 0x02,
    kSampleRateValid = 0x04,
    kSpeedValid = 0x08,
    kSampleRateChanged = 0x10,
    kClockSourceChanged = 0x20,
};

struct AsioTimeInfo {
    double speed;
    ASIOTimeStamp systemTime;
    ASIOSamples samplePosition;
    ASIOSampleRate sampleRate;
    uint32_t flags;
    char reserved[12];
};

struct ASIOTimeCode {
    double speed;
    ASIOSamples timeCodeSamples;
    uint32_t flags;
    char future[64];
};

struct ASIOTime {
    int32_t reserved[4];
    AsioTimeInfo timeInfo;
    ASIOTimeCode timeCode;
};

// The host's callbacks, given to createBuffers.
struct ASIOCallbacks {
    void (*bufferSwitch)(int32_t doubleBufferIndex, ASIOBool directProcess);
    void (*sampleRateDidChange)(ASIOSampleRate sRate);
    int32_t (*asioMessage)(int32_t selector, int32_t value, void* message, double* opt);
    ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, int32_t doubleBufferIndex, ASIOBool directProcess);
};

// Host message selectors the driver sends through asioMessage.
enum : int32_t {
    kAsioResetRequest = 3,
    kAsioBufferSizeChange = 4,
    kAsioSupportsTimeInfo = 7,
};

struct IASIO : public IUnknown {
    virtual ASIOBool init(void* sysHandle) = 0;
    virtual void getDriverName(char* name) = 0;
    virtual int32_t getDriverVersion() = 0;
    virtual void getErrorMessage(char* string) = 0;
    virtual ASIOError start() = 0;
    virtual ASIOError stop() = 0;
    virtual ASIOError getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) = 0;
    virtual ASIOError getLatencies(int32_t* inputLatency, int32_t* outputLatency) = 0;
    virtual ASIOError getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                                    int32_t* granularity) = 0;
    virtual ASIOError canSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getSampleRate(ASIOSampleRate* sampleRate) = 0;
    virtual ASIOError setSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getClockSources(ASIOClockSource* clocks, int32_t* numSources) = 0;
    virtual ASIOError setClockSource(int32_t reference) = 0;
    virtual ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) = 0;
    virtual ASIOError getChannelInfo(ASIOChannelInfo* info) = 0;
    virtual ASIOError createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                                    ASIOCallbacks* callbacks) = 0;
    virtual ASIOError disposeBuffers() = 0;
    virtual ASIOError controlPanel() = 0;
    virtual ASIOError future(int32_t selector, void* opt) = 0;
    virtual ASIOError outputReady() = 0;
};

// --- pinned numbers and layouts ------------------------------------------------
static_assert(ASE_OK == 0 && ASE_NotPresent == -1000 && ASE_InvalidParameter == -998 && ASE_InvalidMode == -997 &&
                  ASE_NoClock == -995 && ASE_NoMemory == -994,
              "result codes");
static_assert(ASIOTrue == 1 && ASIOFalse == 0, "boolean values");
static_assert(ASIOSTInt32LSB == 18, "32-bit little-endian sample type");
static_assert((kSystemTimeValid | kSamplePositionValid | kSampleRateValid) == 7, "valid flags");
static_assert(kSampleRateChanged == 0x10 && kClockSourceChanged == 0x20, "change flags");
static_assert(kAsioResetRequest == 3 && kAsioBufferSizeChange == 4 && kAsioSupportsTimeInfo == 7,
              "host message selectors");

static_assert(sizeof(ASIOBool) == 4 && sizeof(ASIOError) == 4 && sizeof(ASIOSampleType) == 4,
              "every long of the interface is 32 bits");
static_assert(sizeof(ASIOSampleRate) == 8, "rates are 64-bit floating point");
static_assert(sizeof(ASIOSamples) == 8 && offsetof(ASIOSamples, hi) == 0 && offsetof(ASIOSamples, lo) == 4,
              "ASIOSamples: high word then low word");
static_assert(sizeof(ASIOTimeStamp) == 8 && offsetof(ASIOTimeStamp, hi) == 0 && offsetof(ASIOTimeStamp, lo) == 4,
              "ASIOTimeStamp: high word then low word");
static_assert(sizeof(ASIOClockSource) == 48 && offsetof(ASIOClockSource, name) == 16, "ASIOClockSource");
static_assert(sizeof(ASIOChannelInfo) == 52 && offsetof(ASIOChannelInfo, type) == 16 &&
                  offsetof(ASIOChannelInfo, name) == 20,
              "ASIOChannelInfo");
static_assert(sizeof(ASIOBufferInfo) == 8 + 2 * sizeof(void*) && offsetof(ASIOBufferInfo, buffers) == 8,
              "ASIOBufferInfo");
static_assert(sizeof(AsioTimeInfo) == 48 && offsetof(AsioTimeInfo, systemTime) == 8 &&
                  offsetof(AsioTimeInfo, samplePosition) == 16 && offsetof(AsioTimeInfo, sampleRate) == 24 &&
                  offsetof(AsioTimeInfo, flags) == 32,
              "AsioTimeInfo");
static_assert(sizeof(ASIOTimeCode) == 88 && offsetof(ASIOTimeCode, flags) == 16, "ASIOTimeCode");
static_assert(sizeof(ASIOTime) == 152 && offsetof(ASIOTime, timeInfo) == 16 && offsetof(ASIOTime, timeCode) == 64,
              "ASIOTime");
static_assert(sizeof(ASIOCallbacks) == 4 * sizeof(void*) &&
                  offsetof(ASIOCallbacks, bufferSwitchTimeInfo) == 3 * sizeof(void*),
              "ASIOCallbacks: bufferSwitch, sampleRateDidChange, asioMessage, bufferSwitchTimeInfo");
static_assert(sizeof(IASIO) == sizeof(void*), "IASIO is one vtable pointer, no data");
