/*
Module: PresetImage.h
    The routing dialog's encoding: connections and toggles to a PresetImage,
    the 852-byte SettingsRecord image in which only the two mix words and the
    routing table carry values, and the reads the dialog and the main window
    make from such an image. Free of JUCE, so that the record's own layout
    header is the one definition used.
*/
#pragma once

#include <array>
#include <cstdint>
#include <vector>

inline constexpr std::size_t PRESET_IMAGE_BYTES = 852;
using PresetImage = std::array<uint8_t, PRESET_IMAGE_BYTES>;

// One route: a source port (kind = ClientSlot, channel) into a destination
// port (a client's recording channel).
struct PresetRoute {
    int sourceKind;
    int sourceChannel;
    int destinationKind;
    int destinationChannel;
};

struct PresetToggles {
    bool muteWDM = false;
    bool muteASIO = false;
    bool mixVirtual12 = false;
    bool mixVirtual34 = false;
};

// The routing entry words, as read from a record image.
struct PresetEntry {
    int32_t active;
    int32_t linked;
    uint32_t targetSlot;
    uint32_t reserved0C;
    uint32_t targetChannel;
    int32_t muted;
    uint32_t reserved18;
};

inline constexpr int PRESET_ROUTING_ROWS = 4;
inline constexpr int PRESET_ROUTING_CHANNELS = 6;

// Zeroes the image, then writes every route in order and the two mix words.
// Routes with a kind outside 0..3 or a channel outside 0..5 are skipped.
void encodePresetImage(const std::vector<PresetRoute>& routes, const PresetToggles& toggles, PresetImage& image);

// Reads routing[slot][channel] (slot 0..3, channel 0..5) of a record image.
PresetEntry presetEntry(const uint8_t* record, int slot, int channel);
int32_t presetMixVirtual12(const uint8_t* record);
int32_t presetMixVirtual34(const uint8_t* record);

// Copies the routing table and the two mix words from one record image into
// another, leaving every other byte of the target as it was.
void copyRoutingBlock(const uint8_t* from, uint8_t* to);
