/*
Module: PresetImage.cpp
    Connections to routing entries and back, on the SettingsRecord layout.

    An entry is indexed by the route's source. Windows and ASIO ports of both
    roles share a kind, so an entry of slot 0 or 2 carries the route that
    starts at that playback channel and, in `linked`, the number of routes
    that end at the recording channel of the same number.
*/
#include "PresetImage.h"

#include <cstring>

#include "SettingsRecord.h"

static_assert(PRESET_IMAGE_BYTES == sizeof(SettingsRecord), "a PresetImage is one SettingsRecord");
static_assert(PRESET_ROUTING_ROWS == ROUTING_ROWS && PRESET_ROUTING_CHANNELS == ROUTING_CHANNELS);
static_assert(sizeof(PresetEntry) == sizeof(RoutingEntry));

namespace {
bool validPort(int kind, int channel)
{
    return kind >= 0 && kind < int(ROUTING_ROWS) && channel >= 0 && channel < int(ROUTING_CHANNELS);
}
}  // namespace

void encodePresetImage(const std::vector<PresetRoute>& routes, const PresetToggles& toggles, PresetImage& image)
{
    SettingsRecord record;
    std::memset(&record, 0, sizeof(record));
    for (const PresetRoute& r : routes) {
        if (!validPort(r.sourceKind, r.sourceChannel) || !validPort(r.destinationKind, r.destinationChannel)) continue;
        RoutingEntry& source = record.routing[r.sourceKind][r.sourceChannel];
        source.active = 1;
        source.targetSlot = uint32_t(r.destinationKind);
        source.targetChannel = uint32_t(r.destinationChannel);
        source.muted = 0;
        if (r.sourceKind == CLIENT_SLOT_ASIO && toggles.muteASIO) source.muted = 1;
        if (r.sourceKind == CLIENT_SLOT_WAVERT && toggles.muteWDM) {
            source.muted = 1;
            record.routing[CLIENT_SLOT_1][r.sourceChannel].muted = 1;
        }
        record.routing[r.destinationKind][r.destinationChannel].linked += 1;
    }
    record.mixVirtual12 = toggles.mixVirtual12 ? 1 : 0;
    record.mixVirtual34 = toggles.mixVirtual34 ? 1 : 0;
    std::memcpy(image.data(), &record, sizeof(record));
}

PresetEntry presetEntry(const uint8_t* record, int slot, int channel)
{
    PresetEntry entry;
    std::memcpy(&entry,
                record + offsetof(SettingsRecord, routing) +
                    (std::size_t(slot) * ROUTING_CHANNELS + std::size_t(channel)) * sizeof(RoutingEntry),
                sizeof(entry));
    return entry;
}

int32_t presetMixVirtual12(const uint8_t* record)
{
    int32_t value;
    std::memcpy(&value, record + offsetof(SettingsRecord, mixVirtual12), sizeof(value));
    return value;
}

int32_t presetMixVirtual34(const uint8_t* record)
{
    int32_t value;
    std::memcpy(&value, record + offsetof(SettingsRecord, mixVirtual34), sizeof(value));
    return value;
}

void copyRoutingBlock(const uint8_t* from, uint8_t* to)
{
    constexpr std::size_t routing = offsetof(SettingsRecord, routing);
    constexpr std::size_t routingBytes = sizeof(SettingsRecord::routing);
    static_assert(routingBytes == 672);
    std::memcpy(to + routing, from + routing, routingBytes);
    std::memcpy(to + offsetof(SettingsRecord, mixVirtual12), from + offsetof(SettingsRecord, mixVirtual12),
                sizeof(int32_t));
    std::memcpy(to + offsetof(SettingsRecord, mixVirtual34), from + offsetof(SettingsRecord, mixVirtual34),
                sizeof(int32_t));
}
