/*
Module: PatchNetDialog.h
    The routing dialog: a patch bay picture on which the user wires source
    ports (device inputs, Windows and ASIO playback channels) to destination
    ports (Windows and ASIO recording channels) by dragging lines between
    port dots. Every change rebuilds the dialog's PresetImage and sends
    "patchNet_update"; the main window then copies the routing block into the
    device's settings. The dialog never talks to the device.

    Everything is laid out in picture coordinates (522 x 424) and scaled to
    the dialog's size. All of it runs on the message thread.
*/
#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include "PanelWidgets.h"
#include "PresetImage.h"

// One port dot: a source or a destination of routes.
class ZELPNButton : public juce::ImageButton {
public:
    ZELPNButton(const juce::String& name, int kind, int channel, bool isDestination);

    juce::Rectangle<int> getScaledBounds(double sx, double sy) const;
    void setDesignBounds(int x, int y, int width, int height);
    void getKindAndChannel(int& kindOut, int& channelOut) const;
    // Only a source port carries the mark; a destination's stays false.
    void setConnected(bool isConnected);
    bool isConnected() const { return connected; }
    bool isDestination() const { return destination; }
    void setDestination(bool isDestination) { destination = isDestination; }
    void setPortImages(const juce::Image& portImage);

private:
    int designHeight = 0, designWidth = 0, designX = 0, designY = 0;
    int yOffset = 0;
    bool destination;
    bool connected = false;  // a connection starts at this source port
    int kind;                // ClientSlot: 3 device inputs, 0 Windows, 2 ASIO
    int channel;
    juce::Image normalImage, overImage, downImage;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ZELPNButton)
};

// One route drawn as a curve between its two ports. Never a child of the
// dialog: the dialog draws it. Without endpoints (detached) it draws
// nothing, is never hit and routes nothing.
class ZELPNConnectionPath : public juce::Component, public juce::Timer {
public:
    ZELPNConnectionPath() = default;

    // Connects a and b (either order of roles) with a curve through (cx, cy).
    bool connect(ZELPNButton* a, ZELPNButton* b, float cx, float cy);
    void disconnect();
    // Recomputes the curve from the ports' current places; ends a flash.
    void rerouteCurve();
    bool isHitBy(const juce::Line<float>& segment) const;
    // Shows colour for 200 ms.
    void flash(juce::Colour colour);
    void restoreColour();
    void timerCallback() override { restoreColour(); }

    juce::Colour getColour() const { return juce::Colour(currentColour); }
    ZELPNButton* getSource() const { return source; }
    ZELPNButton* getDestination() const { return destination; }
    bool getEndpoints(ZELPNButton*& sourceOut, ZELPNButton*& destinationOut) const;
    juce::Rectangle<float> getSourceBounds() const;
    juce::Rectangle<float> getDestinationBounds() const;
    const juce::Path& getPath() const { return curve; }

private:
    juce::Path curve;
    juce::uint32 kindColour = 0;
    juce::uint32 currentColour = 0;
    juce::uint32 savedColour = 0;
    ZELPNButton* source = nullptr;  // owned by the dialog
    ZELPNButton* destination = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ZELPNConnectionPath)
};

class PatchNetDialog : public juce::Component, public juce::Button::Listener, public juce::ActionBroadcaster {
public:
    PatchNetDialog(const void* pictureData, int pictureSize, const juce::Image& muteNormal, const juce::Image& muteOver,
                   const juce::Image& muteDown, int muteWdmX, int muteWdmY, int muteAsioX, int muteAsioY,
                   const juce::Image& portImage, const juce::Image& mix12Normal, const juce::Image& mix12Down,
                   int mix12X, int mix12Y, const juce::Image& mix34Normal, const juce::Image& mix34Down, int mix34X,
                   int mix34Y, int physicalInputCount, int inputsPerClient, int outputsPerClient, int firstRowY,
                   int rowStep, int physicXColumn, int wdmOutX, int wdmInX, int asioOutX, int asioInX);
    ~PatchNetDialog() override;

    // Adds the connections of a SettingsRecord image's routing table, switches
    // on the mute toggles of muted routes, sets both mix toggles. Sends nothing.
    void loadRouting(const uint8_t* record);
    // Every toggle off, every connection gone, then a layout pass.
    void clearRouting();
    // Copies the routing table and the two mix words into a record image.
    bool getRouting(uint8_t* record) const;
    // The connections and toggles as a PresetImage, without sending anything.
    void encodeRouting(PresetImage& image) const;

    const PresetImage& getPresetImage() const { return routingImage; }
    int getNumConnections() const { return connections.size(); }
    ZELPNConnectionPath* getConnection(int index) const { return connections[index]; }
    ZELPNButton* findPort(const juce::String& name) const;
    ZELImageButton* findToggle(const juce::String& name) const;
    juce::Rectangle<float> getHighlight() const { return highlight; }
    float getLineThickness() const;

    void mouseMove(const juce::MouseEvent&) override {}
    void mouseEnter(const juce::MouseEvent& e) override;
    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void mouseDoubleClick(const juce::MouseEvent& e) override;
    void paint(juce::Graphics& g) override;
    void paintOverChildren(juce::Graphics& g) override;
    void resized() override;
    void buttonClicked(juce::Button* button) override;

private:
    void setupToggle(ZELImageButton& toggle, const juce::Image& normal, const juce::Image& over,
                     const juce::Image& down, int x, int y);
    ZELPNButton* addPort(juce::OwnedArray<ZELPNButton>& list, const juce::String& prefix, int row, int kind,
                         bool isDestination, int x, int y);
    ZELPNButton* asPort(juce::Component* c) const;
    juce::Image decodePicture() const;
    void clearDrag();
    // Tries the connection from dragSource to target, then ends the drag.
    void finishDrop(ZELPNButton* target, juce::Point<float> position);
    void removeDetachedConnections();
    void updateRouting();

    juce::OwnedArray<ZELPNConnectionPath> connections;  // creation order = hit-test and routing order
    juce::OwnedArray<ZELPNButton> physicalInputPorts;   // index = channel
    juce::OwnedArray<ZELPNButton> windowsInputPorts;
    juce::OwnedArray<ZELPNButton> windowsOutputPorts;
    juce::OwnedArray<ZELPNButton> asioInputPorts;
    juce::OwnedArray<ZELPNButton> asioOutputPorts;
    juce::Point<float> dragStart, dragControl, dragEnd;  // (0, 0) while idle
    double pictureWidth = 0, pictureHeight = 0;          // design size, from the picture
    juce::Image background;                              // unlit picture at the dialog's size
    juce::Image portImage;
    ZELPNButton* dragSource = nullptr;                // port the current drag starts from
    ZELPNConnectionPath* pickedConnection = nullptr;  // picked up by the current press
    ZELImageButton muteWDM{"muteWDM"}, muteASIO{"muteASIO"};
    ZELImageButton mixVirtual12{"mixVirtual12"}, mixVirtual34{"mixVirtual34"};
    const void* pictureData;  // built-in unlit picture, not owned
    int pictureSize;
    PresetImage routingImage{};
    juce::Rectangle<float> highlight;  // pressed port; empty when hidden

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PatchNetDialog)
};
