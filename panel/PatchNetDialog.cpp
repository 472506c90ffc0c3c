/*
Module: PatchNetDialog.cpp
    Ports, connections, the drag gestures and the routing encoding of the
    routing dialog.

    Interaction: idle -> pressed (mouseDown on a port or a line: drag source
    set, orange circle, a picked connection flashing) -> dragging (a picked
    connection is detached at the first drag event) -> idle through mouseUp,
    or drop pending (released over another port) until that port's entry
    event tries the connection. The drag state (source, picked connection,
    drag points) is cleared whenever a connection it could point to goes
    away: in clearRouting and in the double-click's deletion.
*/
#include "PatchNetDialog.h"

#include <cmath>

using namespace juce;

namespace {
// Painted over a connection while it is picked up; flash() shows it for 200 ms, and mouseUp
// restores every connection's colour.
const Colour kFlashColour(0xff8a2be2);  // blue-violet: a picked connection
// Fills the pressed port's highlight rectangle and strokes the drag line in paintOverChildren.
const Colour kDragColour(0xffffa500);   // orange: pressed port and drag line
}  // namespace

// --- ports -------------------------------------------------------------------

ZELPNButton::ZELPNButton(const String& name, int k, int c, bool isDest)
    : ImageButton(name), destination(isDest), kind(k), channel(c)
{
}

// Maps the design rectangle stored by setDesignBounds into dialog coordinates, using the factors
// that resized computes; yOffset is passed along unchanged.
Rectangle<int> ZELPNButton::getScaledBounds(double sx, double sy) const
{
    return scaleDesignBounds(designX, designY, designWidth, designHeight, yOffset, sx, sy);
}

// Only records the unscaled place; the button moves the next time resized applies getScaledBounds.
void ZELPNButton::setDesignBounds(int x, int y, int width, int height)
{
    designX = x;
    designY = y;
    designWidth = width;
    designHeight = height;
}

// encodeRouting copies these into a PresetRoute. Kind is the slot number addPort gave (3, 0 or 2),
// and channel is the zero-based row.
void ZELPNButton::getKindAndChannel(int& kindOut, int& channelOut) const
{
    kindOut = kind;
    channelOut = channel;
}

// Destination ports ignore the call, so isConnected stays false for them and finishDrop never
// refuses a destination as already routed.
void ZELPNButton::setConnected(bool isConnected)
{
    if (!destination) connected = isConnected;
}

void ZELPNButton::setPortImages(const Image& port)
{
    // The dot shows only while hovered, pressed or toggled on.
    normalImage = Image();
    overImage = port;
    downImage = Image();
    // The first false keeps the button's size independent of the image; the two trues rescale the
    // images with the button and keep their proportions.
    setImages(false, true, true, normalImage, 1.0f, Colour(), overImage, 1.0f, Colour(), downImage, 1.0f, Colour());
}

// --- connections -------------------------------------------------------------

bool ZELPNConnectionPath::connect(ZELPNButton* a, ZELPNButton* b, float cx, float cy)
{
    // Each end that is a source gets the connected mark. Roles come from the ports, not from the
    // argument order: if a is a destination, b becomes the source. When both are sources, a is
    // taken as the source.
    a->setConnected(!a->isDestination());
    b->setConnected(!b->isDestination());
    source = a->isDestination() ? b : a;
    destination = source == a ? b : a;

    // The curve runs between the centres of the two ports' bounds, in dialog coordinates, since
    // the ports are the dialog's children.
    const auto centre = [](const ZELPNButton* port) {
        const auto r = port->getBounds();
        return Point<float>(float(r.getX()) + float(r.getWidth()) * 0.5f,
                            float(r.getY()) + float(r.getHeight()) * 0.5f);
    };
    // The previous curve is dropped, so calling connect again on the same ports, as rerouteCurve
    // does, replaces the shape.
    curve.clear();
    curve.startNewSubPath(centre(a));
    curve.quadraticTo({cx, cy}, centre(b));

    // Windows playback routes red, ASIO output routes yellow, input routes green.
    const String name = source->getName();
    // Matches on the source's name: "WDMout2" contains "WDM", "ASIOout1" contains "ASIO",
    // "PhysicIn3" contains "Physic". A name that matches none leaves kindColour at its previous
    // value.
    if (name.contains("WDM"))
        kindColour = 0xffff0000;
    else if (name.contains("ASIO"))
        kindColour = 0xffffff00;
    else if (name.contains("Physic"))
        kindColour = 0xff008000;
    // A new curve starts unflashed: the shown colour and the saved colour are both the kind
    // colour.
    currentColour = savedColour = kindColour;
    return true;
}

// Clears the source's connected mark so that port can be routed again, then leaves the path
// detached; removeDetachedConnections later deletes such paths.
void ZELPNConnectionPath::disconnect()
{
    if (source != nullptr) source->setConnected(false);
    if (destination != nullptr) destination->setConnected(false);
    source = nullptr;
    destination = nullptr;
    curve.clear();
}

// Ports at (100, 50) and (400, 50) are 300 apart, so half is 150 and the curve bends through (250,
// 70). With the source to the right of the destination, the control point goes 150 to the left
// instead. These are top-left positions, while the curve's ends are port centres.
void ZELPNConnectionPath::rerouteCurve()
{
    if (source == nullptr || destination == nullptr) return;
    const Point<int> s = source->getPosition(), t = destination->getPosition();
    const double d = std::hypot(double(t.x - s.x), double(t.y - s.y));
    double half = double(int(d)) * 0.5;
    if (s.x > t.x) half = -half;
    // Stopping the timer ends any flash before connect resets both colours to the kind colour.
    stopTimer();
    connect(source, destination, float(s.x + half), float(s.y + 20));
}

// Flattens the curve into straight pieces within 1 pixel and tests each one against segment. A
// miss on the line still counts as a hit if segment crosses either port's bounds.
bool ZELPNConnectionPath::isHitBy(const Line<float>& segment) const
{
    if (source == nullptr || destination == nullptr) return false;
    PathFlatteningIterator it(curve, AffineTransform(), 1.0f);
    while (it.next())
        if (segment.intersects(Line<float>(it.x1, it.y1, it.x2, it.y2))) return true;
    return getSourceBounds().intersects(segment) || getDestinationBounds().intersects(segment);
}

// The timer would repeat every 200 ms, but timerCallback calls restoreColour, which stops it, so
// the flash lasts one period.
void ZELPNConnectionPath::flash(Colour colour)
{
    startTimer(200);
    savedColour = currentColour;
    currentColour = colour.getARGB();
}

void ZELPNConnectionPath::restoreColour()
{
    stopTimer();
    currentColour = savedColour;
}

// Both pointers are written even when the result is false; false marks a detached path.
bool ZELPNConnectionPath::getEndpoints(ZELPNButton*& sourceOut, ZELPNButton*& destinationOut) const
{
    sourceOut = source;
    destinationOut = destination;
    return source != nullptr && destination != nullptr;
}

// Returns an empty rectangle at the origin once the path is detached; mouseDrag relies on its
// centre being (0, 0) to recognise this.
Rectangle<float> ZELPNConnectionPath::getSourceBounds() const
{
    return source != nullptr ? source->getBounds().toFloat() : Rectangle<float>();
}

Rectangle<float> ZELPNConnectionPath::getDestinationBounds() const
{
    return destination != nullptr ? destination->getBounds().toFloat() : Rectangle<float>();
}

// --- dialog: construction and layout -------------------------------------------

PatchNetDialog::PatchNetDialog(const void* data, int size, const Image& muteNormal, const Image& muteOver,
                               const Image& muteDown, int muteWdmX, int muteWdmY, int muteAsioX, int muteAsioY,
                               const Image& port, const Image& mix12Normal, const Image& mix12Down, int mix12X,
                               int mix12Y, const Image& mix34Normal, const Image& mix34Down, int mix34X, int mix34Y,
                               int physicalInputCount, int inputsPerClient, int outputsPerClient, int firstRowY,
                               int rowStep, int physicX, int wdmOutX, int wdmInX, int asioOutX, int asioInX)
    : pictureData(data), pictureSize(size)
{
    const Image picture = decodePicture();
    background = picture;
    // The picture's size is the design size that resized scales from.
    pictureWidth = picture.getWidth();
    pictureHeight = picture.getHeight();
    clearDrag();
    // Must be set before the addPort calls below, because each port takes its images and design
    // size from portImage.
    portImage = port;

    // Rows stack down from firstRowY in steps of rowStep: starting at 40 with a step of 10, row 2
    // sits at y 60. Names count from 1, so "PhysicIn1" is channel 0. Physical inputs are sources
    // that also toggle when clicked.
    for (int i = 0; i < physicalInputCount; ++i)
        addPort(physicalInputPorts, "PhysicIn", i, 3, false, physicX, firstRowY + rowStep * i)
            ->setClickingTogglesState(true);
    // Windows and ASIO recording channels are destinations; they share rows, each kind in its own
    // column.
    for (int i = 0; i < inputsPerClient; ++i) {
        addPort(windowsInputPorts, "WDMin", i, 0, true, wdmInX, firstRowY + rowStep * i);
        addPort(asioInputPorts, "ASIOin", i, 2, true, asioInX, firstRowY + rowStep * i);
    }
    for (int i = 0; i < outputsPerClient; ++i) {
        addPort(windowsOutputPorts, "WDMout", i, 0, false, wdmOutX, firstRowY + rowStep * i);
        addPort(asioOutputPorts, "ASIOout", i, 2, false, asioOutX, firstRowY + rowStep * i);
    }

    setupToggle(muteWDM, muteNormal, muteOver, muteDown, muteWdmX, muteWdmY);
    setupToggle(muteASIO, muteNormal, muteOver, muteDown, muteAsioX, muteAsioY);
    // With an invalid normal image, that mix toggle is never added, shown or listened to.
    if (mix12Normal.isValid()) setupToggle(mixVirtual12, mix12Normal, Image(), mix12Down, mix12X, mix12Y);
    if (mix34Normal.isValid()) setupToggle(mixVirtual34, mix34Normal, Image(), mix34Down, mix34X, mix34Y);

    setRepaintsOnMouseActivity(true);
    // At the picture's own size both scale factors are 1.
    setSize(picture.getWidth(), picture.getHeight());
    resized();
}

// Connection paths are deleted first; the ports and toggles are members that outlive this body, so
// their listeners are removed explicitly.
PatchNetDialog::~PatchNetDialog()
{
    clearDrag();
    connections.clear();
    for (auto* list : {&physicalInputPorts, &windowsInputPorts, &windowsOutputPorts, &asioInputPorts, &asioOutputPorts})
        for (auto* p : *list) {
            p->removeListener(this);
            p->removeMouseListener(this);
        }
    for (auto* t : {&muteWDM, &muteASIO, &mixVirtual12, &mixVirtual34}) t->removeListener(this);
}

Image PatchNetDialog::decodePicture() const { return ImageCache::getFromMemory(pictureData, pictureSize); }

ZELPNButton* PatchNetDialog::addPort(OwnedArray<ZELPNButton>& list, const String& prefix, int row, int kind,
                                     bool isDestination, int x, int y)
{
    // The dialog is both a button listener (every click calls updateRouting) and a mouse listener
    // (press and drag gestures arrive with the port as eventComponent). The OwnedArray owns the
    // port.
    auto* p = list.add(new ZELPNButton(prefix + String(row + 1), kind, row, isDestination));
    p->setPortImages(portImage);
    addAndMakeVisible(p);
    p->addListener(this);
    p->addMouseListener(this, false);
    // The design size equals the port image's pixel size.
    p->setDesignBounds(x, y, portImage.getWidth(), portImage.getHeight());
    return p;
}

void PatchNetDialog::setupToggle(ZELImageButton& toggle, const Image& normal, const Image& over, const Image& down,
                                 int x, int y)
{
    const Colour clearWhite(0x00ffffff);
    // The tints have zero alpha, so the images draw untinted; the first true resizes the toggle to
    // its image.
    toggle.setImages(true, true, true, normal, 1.0f, clearWhite, over, 1.0f, clearWhite, down, 1.0f, clearWhite);
    toggle.setClickingTogglesState(true);
    toggle.setToggleState(false, dontSendNotification);
    addAndMakeVisible(toggle);
    toggle.addListener(this);
    // The size comes from the first valid image, checked in the order normal, over, down.
    const Image& sized = normal.isValid() ? normal : over.isValid() ? over : down;
    toggle.setDesignBounds(x, y, sized.getWidth(), sized.getHeight());
    toggle.setBounds(x, y, sized.getWidth(), sized.getHeight());
    // Keeps the toggles above the ports wherever the two overlap.
    toggle.setAlwaysOnTop(true);
}

void PatchNetDialog::resized()
{
    // Guards the divisions below: a zero picture size would give infinite factors.
    if (getWidth() < 1 || getHeight() < 1 || pictureWidth <= 0 || pictureHeight <= 0) return;
    background = decodePicture().rescaled(getWidth(), getHeight(), Graphics::highResamplingQuality);
    // A design width of 500 in a 750-wide dialog gives xs 1.5; x and y scale separately, so the
    // picture may stretch.
    const double xs = getWidth() / pictureWidth, ys = getHeight() / pictureHeight;
    for (auto* t : {&muteASIO, &muteWDM, &mixVirtual12, &mixVirtual34}) t->setBounds(t->getScaledBounds(xs, ys));
    for (auto* list : {&physicalInputPorts, &windowsInputPorts, &asioInputPorts, &windowsOutputPorts, &asioOutputPorts})
        for (auto* p : *list) p->setBounds(p->getScaledBounds(xs, ys));
    // The ports have moved, so every curve is rebuilt from their new places; rerouteCurve skips
    // detached paths.
    for (auto* c : connections) c->rerouteCurve();
}

// --- painting ----------------------------------------------------------------

float PatchNetDialog::getLineThickness() const { return jmax(5.0f, float(getWidth()) * 0.025f) * 0.5f; }

void PatchNetDialog::paint(Graphics& g)
{
    // resized has already rescaled the background to the dialog's size, so it is drawn unscaled at
    // the origin.
    if (background.isValid()) g.drawImageAt(background, 0, 0);
}

void PatchNetDialog::paintOverChildren(Graphics& g)
{
    // Drawn after the children, so lines and dots cover the port buttons.
    const PathStrokeType stroke(getLineThickness(), PathStrokeType::mitered, PathStrokeType::butt);
    for (auto* c : connections) {
        g.setColour(c->getColour());
        // The end dots fill each port's full bounds in the connection's colour. A detached path
        // has empty bounds and an empty curve, so it paints nothing.
        g.fillEllipse(c->getSourceBounds());
        g.fillEllipse(c->getDestinationBounds());
        g.strokePath(c->getPath(), stroke);
    }
    // While idle, highlight is empty and all three drag points sit at (0, 0), so nothing shows.
    g.setColour(kDragColour);
    g.fillEllipse(highlight);
    Path dragLine;
    dragLine.startNewSubPath(dragStart);
    dragLine.quadraticTo(dragControl, dragEnd);
    g.strokePath(dragLine, stroke);
}

// --- routing -------------------------------------------------------------------

void PatchNetDialog::encodeRouting(PresetImage& image) const
{
    // Routes follow the creation order of connections; detached paths, dragged away but not yet
    // removed, are skipped.
    std::vector<PresetRoute> routes;
    for (const auto* c : connections) {
        ZELPNButton *s, *d;
        if (!c->getEndpoints(s, d)) continue;
        PresetRoute r;
        s->getKindAndChannel(r.sourceKind, r.sourceChannel);
        d->getKindAndChannel(r.destinationKind, r.destinationChannel);
        routes.push_back(r);
    }
    // All four toggle states are encoded, including mix toggles that were never set up.
    PresetToggles toggles;
    toggles.muteWDM = muteWDM.getToggleState();
    toggles.muteASIO = muteASIO.getToggleState();
    toggles.mixVirtual12 = mixVirtual12.getToggleState();
    toggles.mixVirtual34 = mixVirtual34.getToggleState();
    encodePresetImage(routes, toggles, image);
}

void PatchNetDialog::updateRouting()
{
    // Every change goes through here. The image is rebuilt before the message is sent, so
    // listeners read the new state through getPresetImage or getRouting.
    encodeRouting(routingImage);
    sendActionMessage("patchNet_update");
}

bool PatchNetDialog::getRouting(uint8_t* record) const
{
    // Copies from the image last built by updateRouting, not from the current connections, and
    // reports success in every case.
    copyRoutingBlock(routingImage.data(), record);
    return true;
}

void PatchNetDialog::loadRouting(const uint8_t* record)
{
    // Returns without changes when the dialog was built with no ASIO recording ports.
    if (asioInputPorts.isEmpty()) return;
    for (int s = 0; s < PRESET_ROUTING_ROWS; ++s)
        for (int c = 0; c < PRESET_ROUTING_CHANNELS; ++c) {
            const PresetEntry r = presetEntry(record, s, c);
            if (r.active == 0) continue;
            // Row 3 maps to a device input, row 2 to an ASIO playback channel, and every other row
            // to a Windows playback channel. OwnedArray returns nullptr for a channel beyond the
            // ports that were built, and the check below skips it.
            ZELPNButton* source = s == 3 ? physicalInputPorts[c] : s == 2 ? asioOutputPorts[c] : windowsOutputPorts[c];
            // A muted row 2 switches on the ASIO mute; a muted entry in any other row switches on
            // the Windows mute. Neither sends a notification.
            if (r.muted != 0) (s == 2 ? muteASIO : muteWDM).setToggleState(true, dontSendNotification);
            ZELPNButton* destination = nullptr;
            // A target is used only if its slot is 0 to 3, its channel is 0 to 5, and that
            // target's own entry has its linked flag set. Slot 2 picks an ASIO recording port; any
            // other slot picks a Windows one.
            if (r.targetSlot <= 3 && r.targetChannel <= 5 &&
                presetEntry(record, int(r.targetSlot), int(r.targetChannel)).linked != 0)
                destination =
                    r.targetSlot == 2 ? asioInputPorts[int(r.targetChannel)] : windowsInputPorts[int(r.targetChannel)];
            if (source == nullptr || destination == nullptr) continue;
            // Same control rule as rerouteCurve, but without truncating the distance: ports at (0,
            // 0) and (30, 40) are 50 apart, so the control point is (25, 20).
            const Point<float> a = source->getPosition().toFloat(), b = destination->getPosition().toFloat();
            const float d = std::hypot(b.x - a.x, b.y - a.y);
            double half = double(d) * 0.5;
            if (a.x > b.x) half = -half;
            connections.add(new ZELPNConnectionPath())->connect(source, destination, float(a.x + half), a.y + 20);
            clearDrag();
        }
    // The mix toggles are set from the record's mix words, on or off, regardless of what the rows
    // held.
    mixVirtual12.setToggleState(presetMixVirtual12(record) != 0, dontSendNotification);
    mixVirtual34.setToggleState(presetMixVirtual34(record) != 0, dontSendNotification);
    repaint();
}

void PatchNetDialog::clearRouting()
{
    // No notification is sent, so buttonClicked does not run and the reset sends no routing
    // message.
    for (auto* t : {&muteWDM, &muteASIO, &mixVirtual12, &mixVirtual34}) t->setToggleState(false, dontSendNotification);
    // Nothing of the drag may outlive the connections it points to.
    clearDrag();
    highlight = {};
    connections.clear();
    // Only source ports carry the connected mark, so destinations need no reset.
    for (auto* list : {&physicalInputPorts, &windowsOutputPorts, &asioOutputPorts})
        for (auto* p : *list) p->setConnected(false);
    repaint();
    // The layout pass rescales the background and places ports and toggles; with no connections
    // left, no curves need rebuilding.
    resized();
}

// Matches the full name built by addPort, such as "ASIOin1" for channel 0. The first match in list
// order wins; returns nullptr if nothing matches.
ZELPNButton* PatchNetDialog::findPort(const String& name) const
{
    for (auto* list : {&physicalInputPorts, &windowsInputPorts, &windowsOutputPorts, &asioInputPorts, &asioOutputPorts})
        for (auto* p : *list)
            if (p->getName() == name) return p;
    return nullptr;
}

ZELImageButton* PatchNetDialog::findToggle(const String& name) const
{
    // The method is const, so each member toggle is seen through a pointer to const and needs the
    // cast to be returned as mutable.
    for (auto* t : {&muteWDM, &muteASIO, &mixVirtual12, &mixVirtual34})
        if (t->getName() == name) return const_cast<ZELImageButton*>(t);
    return nullptr;
}

// --- mouse -------------------------------------------------------------------

ZELPNButton* PatchNetDialog::asPort(Component* c) const
{
    // Ports are the named components of the dialog that are port buttons
    // (the toggles have names too, but are no ports).
    auto* p = dynamic_cast<ZELPNButton*>(c);
    return p != nullptr && p->getName().isNotEmpty() && p->getParentComponent() == this ? p : nullptr;
}

void PatchNetDialog::clearDrag()
{
    // The highlight is left untouched; callers that hide it reset it themselves.
    dragSource = nullptr;
    pickedConnection = nullptr;
    dragStart = dragControl = dragEnd = {};
}

void PatchNetDialog::removeDetachedConnections()
{
    // A connection picked up and dragged away ends with its drag.
    for (int i = connections.size(); --i >= 0;) {
        ZELPNButton *s, *d;
        if (!connections[i]->getEndpoints(s, d)) {
            if (connections[i] == pickedConnection) pickedConnection = nullptr;
            connections.remove(i);
        }
    }
}

void PatchNetDialog::mouseDown(const MouseEvent& e)
{
    // Every press starts from a clean drag state.
    clearDrag();
    // A drag released over its own press target ends without an entry
    // event; what it detached goes now.
    removeDetachedConnections();
    if (!isEnabled()) return;
    // Ports forward their mouse events to the dialog, so positions are first converted to dialog
    // coordinates.
    const Point<float> pos = e.getEventRelativeTo(this).position;

    if (auto* port = asPort(e.eventComponent)) {
        dragSource = port;
        const auto b = port->getBounds();
        // The centre uses integer division: a port 20 wide at x 30 gives a centre x of 40, and odd
        // widths lose the half.
        dragStart = dragControl = dragEnd =
            Point<float>(float(b.getX() + b.getWidth() / 2), float(b.getY() + b.getHeight() / 2));
        highlight = b.toFloat();
        // A source that already has a route cannot start another; the probe below picks up that
        // route instead.
        if (port->isConnected()) clearDrag();
    }

    // Pressing a connected port or a line picks up the first connection it touches.
    const Line<float> probe(pos.x, pos.y - 5.0f, pos.x, pos.y + 5.0f);
    for (auto* c : connections)
        if (c->isHitBy(probe)) {
            c->flash(kFlashColour);
            // The drag starts at the source's top-left position; the first drag event moves it to
            // the source's centre.
            dragStart = dragControl = dragEnd = c->getSource()->getPosition().toFloat();
            dragSource = c->getSource();
            pickedConnection = c;
            break;
        }
    repaint();
}

void PatchNetDialog::mouseDrag(const MouseEvent& e)
{
    if (!isEnabled() || dragSource == nullptr) return;
    // While dragStart has an x or y of zero, events whose component is not a port are ignored.
    if (asPort(e.eventComponent) == nullptr && (dragStart.x == 0.0f || dragStart.y == 0.0f)) return;
    // The first drag event detaches the picked connection. Its bounds are empty afterwards, so the
    // centre check stops later events from moving dragStart to (0, 0), and further disconnect
    // calls only clear the empty curve.
    if (pickedConnection != nullptr) {
        const Point<float> c = pickedConnection->getSourceBounds().getCentre();
        if (c.x != 0.0f && c.y != 0.0f) dragStart = c;
        pickedConnection->disconnect();
    }
    dragEnd = e.getEventRelativeTo(this).position;
    const float d = dragStart.getDistanceFrom(dragEnd);
    double half = double(d) * 0.5;
    if (dragStart.x > dragEnd.x) half = -half;
    // A start of (100, 100) and an end of (160, 180) are 100 apart, so the control point is (150,
    // 120); dragging leftwards would put it at (50, 120).
    dragControl = {float(dragStart.x + half), dragStart.y + 20.0f};
    repaint();
}

void PatchNetDialog::mouseUp(const MouseEvent& e)
{
    if (!isEnabled()) return;
    highlight.setSize(0, 0);
    // Ends every flash before its timer fires.
    for (auto* c : connections) c->restoreColour();
    const Point<float> pos = e.getEventRelativeTo(this).position;
    // Finds the child under the release point in dialog coordinates; asPort turns anything that is
    // not a port into nullptr.
    Component* q = getComponentAt(int(pos.x), int(pos.y));
    auto* target = asPort(q);
    // Released over another port: the entry event that follows the release
    // finishes the drop. Released over the port the press started on (a
    // destination whose route was picked up) no entry event follows: a
    // route dragged away is dropped back here, a plain click changes nothing.
    // Anywhere else the drag ends here.
    if (target == nullptr || target == dragSource) {
        clearDrag();
        removeDetachedConnections();
        updateRouting();
    } else if (target == asPort(e.eventComponent)) {
        if (pickedConnection != nullptr && pickedConnection->getSource() == nullptr)
            finishDrop(target, pos);
        else
            clearDrag();
    }
    repaint();
}

void PatchNetDialog::finishDrop(ZELPNButton* target, Point<float> position)
{
    // A drop needs opposite roles, an unrouted target, and a drag that has really started. Only
    // sources carry the mark, so a source that already has a route refuses. Any picked path
    // detached earlier is deleted by removeDetachedConnections below.
    if (target->isDestination() != dragSource->isDestination() && !target->isConnected() && dragStart.x != 0.0f &&
        dragStart.y != 0.0f) {
        dragEnd = position;
        // The new curve bends through the control point of the last drag event.
        connections.add(new ZELPNConnectionPath())->connect(dragSource, target, dragControl.x, dragControl.y);
    }
    dragSource = nullptr;
    pickedConnection = nullptr;
    removeDetachedConnections();
    // Routing is re-sent even when no connection was made, so a route that was dragged away and
    // found no valid port is reported as gone.
    updateRouting();
    clearDrag();
}

void PatchNetDialog::mouseEnter(const MouseEvent& e)
{
    if (!isEnabled()) return;
    auto* target = asPort(e.eventComponent);
    // A drop counts only after release: the button is up, mouseUp left a drag source, and the
    // entered component is a port.
    if (dragSource != nullptr && !isMouseButtonDown(true) && target != nullptr)
        finishDrop(target, e.getEventRelativeTo(this).position);
    // Every entry clears the drag, so a pending drop survives only until the next entry event.
    clearDrag();
}

void PatchNetDialog::mouseDoubleClick(const MouseEvent& e)
{
    if (!isEnabled()) return;
    clearDrag();
    const Point<float> pos = e.getEventRelativeTo(this).position;
    // This probe is 20 pixels tall, twice the height of mouseDown's.
    const Line<float> probe(pos.x, pos.y - 10.0f, pos.x, pos.y + 10.0f);
    for (int i = 0; i < connections.size(); ++i)
        if (connections[i]->isHitBy(probe)) {
            // disconnect clears the source's connected mark before the path is deleted; each
            // double-click removes only the first path hit.
            connections[i]->disconnect();
            connections.remove(i);
            highlight = {};
            updateRouting();
            break;
        }
    repaint();
}

// Every port or toggle click re-sends the routing; by this point a toggle has already changed its
// state.
void PatchNetDialog::buttonClicked(Button*) { updateRouting(); }
