/*++
Module: AsioCommands.cpp
    The DeviceSet members the ASIO driver uses: settings-derived rate
    and buffer count, the forced rate change with its announcements, and the
    ASIO group's commands, each sent to the current device.
--*/
#include "AsioClient.h"
#include "DeviceSet.h"

#include <cstring>

namespace kolvivu::client {
namespace {

ControlMessage asioMessage(uint32_t command)
{
    ControlMessage m;
    // The whole message is zeroed, so any field a command leaves unset goes to the control driver
    // as 0 and reads back as 0 when no reply fills it.
    std::memset(&m, 0, sizeof m);
    m.group = CONTROL_GROUP_ASIO;
    m.command = command;
    return m;
}

}  // namespace

bool DeviceSet::getSampleRate(uint32_t* rate)
{
    SettingsBlock block;
    std::memset(&block, 0, sizeof block);
    // When the settings cannot be read, *rate is left untouched and false is returned;
    // getCurrentSampleRate then answers 0.
    if (!getSettings(&block)) return false;
    *rate = block.words[SETTINGS_WORD_SAMPLE_RATE];
    return true;
}

uint32_t DeviceSet::getUsbBufferCount()
{
    SettingsBlock block;
    std::memset(&block, 0, sizeof block);
    if (!getSettings(&block)) return USB_BUFFER_COUNT_HIGH;
    const uint32_t count = block.words[SETTINGS_WORD_BUFFER_COUNT];
    // A count outside LOW..HIGH, like a failed settings read, falls back to USB_BUFFER_COUNT_HIGH.
    return count >= USB_BUFFER_COUNT_LOW && count <= USB_BUFFER_COUNT_HIGH ? count : USB_BUFFER_COUNT_HIGH;
}

bool DeviceSet::setSampleRate(uint32_t oldRate, uint32_t newRate)
{
    announceRateChange(oldRate, newRate);
    ControlMessage m = asioMessage(ASIO_SET_SAMPLE_RATE);
    m.sampleRate = newRate;
    const bool ok = send(&m);
    // The change is confirmed whether or not the send succeeded; the caller learns of a failure
    // only from the returned flag.
    confirmRateChange(newRate);
    return ok;
}

bool DeviceSet::allocRingMemory(uint64_t* result, uint32_t bytes, uint64_t key)
{
    ControlMessage m = asioMessage(ASIO_ALLOC_RING_MEMORY);
    m.ringMemoryBytes = bytes;
    // The address travels in wire form; AsioClient reads the allocated base back through result
    // after this returns.
    m.resultAddress = toWireAddress(result);
    m.clientKey = key;
    return send(&m);
}

uint32_t DeviceSet::queryAsioBusy()
{
    ControlMessage m = asioMessage(ASIO_QUERY_BUSY);
    send(&m);
    // The send's outcome is ignored, so a failed send returns the zeroed result, 0, which
    // openHardware takes as not busy.
    return m.result;
}

uint32_t DeviceSet::attachChannelRing(uint32_t direction, uint32_t channel, uint64_t ringAddress, uint64_t key,
                                      uint32_t attach)
{
    ControlMessage m = asioMessage(ASIO_ATTACH_RING);
    m.direction = direction;
    m.channel = channel;
    m.ringAddress = ringAddress;
    m.attach = attach;
    m.clientKey = key;
    // The send's success is turned into 0, and its failure into 1, as attachChannelRing's callers
    // expect.
    return send(&m) ? 0 : 1;
}

uint32_t DeviceSet::startStopChannels(uint32_t outputMask, uint32_t inputMask, uint32_t start)
{
    if (!currentHeld()) return 0;
    // A held slot with a null handle sends nothing and echoes start back.
    if (m_handles[m_current] == nullptr) return start;
    ControlMessage m = asioMessage(ASIO_START_STOP);
    m.outputMask = outputMask;
    m.inputMask = inputMask;
    m.enable = start;
    send(&m);
    return m.result;
}

void DeviceSet::mapAsioStatusBlock(uint32_t flag, uint64_t* mappingHandle, uint64_t* address)
{
    ControlMessage m = asioMessage(ASIO_MAP_STATUS_BLOCK);
    m.flag = flag;
    m.statusBlockAddress = *address;
    m.mappingHandle = *mappingHandle;
    // On a failed send both in/out values keep what the caller passed; openHardware passes zeros,
    // so the block stays absent.
    if (!send(&m)) return;
    *address = m.statusBlockAddress;
    *mappingHandle = m.mappingHandle;
}

namespace {

DWORD submitOn(HANDLE handle, NotifyBlock* block, uint32_t command)
{
    block->message.group = CONTROL_GROUP_ASIO;
    block->message.command = command;
    // Clearing the last error first makes an immediate completion answer 0, while a queued request
    // leaves ERROR_IO_PENDING; that error, not DeviceIoControl's BOOL, is the result.
    SetLastError(0);
    DeviceIoControl(handle, IOCTL_CONTROL_NOTIFY, &block->message, sizeof block->message, &block->message,
                    sizeof block->message, nullptr, &block->overlapped);
    return GetLastError();
}

}  // namespace

DWORD DeviceSet::submitNotifyBlock(NotifyBlock* block, uint32_t command)
{
    // An index outside the held slots names no device: nothing is sent.
    if (!currentHeld()) return NOTIFY_NO_DEVICE;
    return submitOn(m_handles[m_current], block, command);
}

DWORD DeviceSet::submitNotifyBlockOn(int32_t device, NotifyBlock* block, uint32_t command)
{
    HANDLE handle = deviceHandle(device);
    // An unheld device number gives INVALID_HANDLE_VALUE, and nothing is sent.
    if (handle == INVALID_HANDLE_VALUE) return NOTIFY_NO_DEVICE;
    return submitOn(handle, block, command);
}

}  // namespace kolvivu::client
