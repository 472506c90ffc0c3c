/*++
Module: DeviceSet.h
    The control client library's device set: finds every control interface
    of the control driver, opens it, proves with the identify handshake that
    the control driver answers, keeps up to eight such handles with a current
    one and sends control messages to the current device. Next to it, the two
    announcements of a sample-rate change to the audio driver's private
    interface.

    Both clients use this one class, built once with one layout: the panel
    uses the whole-record write, the status-block mapping and the reference
    count (and always sends refuseIfBusy 0 with a buffer-size change); the
    ASIO driver uses the ASIO group's commands and the rate and buffer-count
    helpers (client/AsioCommands.cpp).

    Slot numbers and device numbers differ on purpose: slot 0 is the first
    handle opened, while device 0 (the argument of select) is the last one.
--*/
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>

#include "ControlProtocol.h"

namespace kolvivu::client {

struct NotifyBlock;

inline constexpr int32_t MAX_DEVICES = 8;

// The settings record travels as an opaque 852-byte block here; only its
// first word (sample rate) and third word (buffer count) are read.
inline constexpr uint32_t SETTINGS_BLOCK_BYTES = 852;
struct SettingsBlock {
    uint32_t words[SETTINGS_BLOCK_BYTES / 4];
};
static_assert(sizeof(SettingsBlock) == SETTINGS_BLOCK_BYTES, "SettingsBlock is 852 bytes");
inline constexpr uint32_t SETTINGS_WORD_SAMPLE_RATE = 0;
inline constexpr uint32_t SETTINGS_WORD_BUFFER_COUNT = 2;
// getUsbBufferCount answers the stored count only inside this range.
inline constexpr uint32_t USB_BUFFER_COUNT_LOW = 2;
inline constexpr uint32_t USB_BUFFER_COUNT_HIGH = 10;

class DeviceSet {
public:
    DeviceSet();
    // Does nothing: the owner closes the handles first with closeAll.
    ~DeviceSet();
    DeviceSet(const DeviceSet&) = delete;
    DeviceSet& operator=(const DeviceSet&) = delete;

    // The count when handles are held already; else enumerates the interface
    // class (the control interface when none is given) and returns the count.
    int32_t open(const GUID* interfaceClass = nullptr);
    int32_t enumerate(const GUID& interfaceClass);
    // Device i becomes current: slot count - 1 - i, or count - 1 when i is
    // not below count; with no handle the index stays 0.
    void select(int32_t device);
    int32_t getCount() const { return m_count; }
    // Closes every handle, highest slot first; count and index 0.
    void closeAll();

    // The raw handle in slot s (slot 0 is the first opened), or
    // INVALID_HANDLE_VALUE outside the held slots.
    HANDLE slotHandle(int32_t slot) const;
    // The handle of device number d (select's numbering), or
    // INVALID_HANDLE_VALUE when no such device is held.
    HANDLE deviceHandle(int32_t device) const;

    bool getSettings(SettingsBlock* block);
    uint32_t getBufferFrames();
    bool setBufferFrames(uint32_t frames, uint32_t refuseIfBusy);

    // The panel's members: the whole-record write and the status-block
    // mapping, and a reference count for the set's holders.
    //
    // Sends a heap copy of the record (PANEL_SET_SETTINGS) to the current
    // device; the result is not reported, a failed copy sends nothing.
    void setSettings(const SettingsBlock& record);
    // PANEL_MAP_STATUS_BLOCK: flag 1 maps, 0 unmaps the mapping given by the
    // two pointers (either may be null, read as 0). After a request that was
    // sent the reply's address and handle are stored through the pointers as
    // they are, 0 included (a failed request stores 0): a mapping the driver
    // removed is never kept. Without a current device nothing is sent and
    // nothing stored.
    void mapStatusBlock(uint32_t flag, uint64_t* mappingHandle, uint64_t* address);
    int32_t addRef() { return ++m_references; }
    int32_t release() { return --m_references; }
    int32_t references() const { return m_references; }

    // The ASIO driver's members.
    bool getSampleRate(uint32_t* rate);
    uint32_t getUsbBufferCount();
    // Announces the change, forces the rate on the current device, confirms
    // the change; the result is the middle request's.
    bool setSampleRate(uint32_t oldRate, uint32_t newRate);

    bool allocRingMemory(uint64_t* result, uint32_t bytes, uint64_t key);
    uint32_t queryAsioBusy();
    // 0 success, 1 failure.
    uint32_t attachChannelRing(uint32_t direction, uint32_t channel, uint64_t ringAddress, uint64_t key,
                               uint32_t attach);
    uint32_t startStopChannels(uint32_t outputMask, uint32_t inputMask, uint32_t start);
    // Takes the reply's address and handle when the request succeeded.
    void mapAsioStatusBlock(uint32_t flag, uint64_t* mappingHandle, uint64_t* address);
    // Submits the block's request with IOCTL_CONTROL_NOTIFY to the current
    // device; returns the last error (ERROR_IO_PENDING while it waits).
    DWORD submitNotifyBlock(NotifyBlock* block, uint32_t command);
    // The same on the handle of device number d, whatever is current.
    DWORD submitNotifyBlockOn(int32_t device, NotifyBlock* block, uint32_t command);

private:
    // Whether the current index names a held slot: only then is a request sent.
    bool currentHeld() const { return m_current >= 0 && m_current < m_count; }
    // Sends the message to the current device with IOCTL_CONTROL_MESSAGE.
    bool send(ControlMessage* message);
    bool identify(HANDLE handle);

    std::array<HANDLE, MAX_DEVICES> m_handles;  // owned; closed by closeAll
    int32_t m_count;
    int32_t m_current;
    int32_t m_references = 0;  // the panel's holders
};

// The sample-rate change announcements to the audio driver's private
// interface, before and after the change; each returns the reply's flag
// word, 0 on failure. confirmRateChange reports a failed open on standard
// output.
uint32_t announceRateChange(uint32_t oldRate, uint32_t newRate);
uint32_t confirmRateChange(uint32_t newRate);

}  // namespace kolvivu::client
