/*
Module: AboutWindow.cpp
    Picture, version line and the two click areas of the About content.
*/
#include "AboutWindow.h"

using namespace juce;

AboutWindow::AboutWindow(const String& text, int x, int y)
    : versionText(text),
      textX(x),
      textY(y),
      closeButton(std::make_unique<ImageButton>()),
      supportLink(std::make_unique<HyperlinkButton>())
{
    // The component stays 0 x 0 until setPicture gives it the picture's size.
    setSize(0, 0);
}

AboutWindow::~AboutWindow()
{
    // The listener is removed before the button is destroyed, so the button never calls back into
    // a component that is going away.
    closeButton->removeListener(this);
    closeButton.reset();
    supportLink.reset();
}

void AboutWindow::setPicture(const Image& image)
{
    picture = image;
    setSize(picture.getWidth(), picture.getHeight());
}

void AboutWindow::setButtonImages(const Image& normal, const Image& overDown)
{
    // The three images are normal, over and down; their overlay colours are all transparent. The
    // last argument, an alpha threshold of 0, makes every pixel of the button's rectangle
    // clickable, so a transparent area still takes clicks.
    closeButton->setImages(true, false, true, normal, 1.0f, Colour(0x00ffffff), overDown, 1.0f, Colour(0x00ffffff),
                           overDown, 1.0f, Colour(0x00000000), 0.0f);
    closeButton->setSize(normal.getWidth(), normal.getHeight());
    closeButton->setTopLeftPosition(109, 166);
    closeButton->removeListener(this);  // added once, however often the images change
    closeButton->addListener(this);
    addAndMakeVisible(*closeButton);
}

void AboutWindow::paint(Graphics& g)
{
    g.setColour(Colour(0xff808080));
    g.drawRect(Rectangle<float>(0.0f, 0.0f, float(getWidth()), float(getHeight())), 1.0f);
    if (picture.isValid()) g.drawImageTransformed(picture, AffineTransform());
    g.drawFittedText(versionText, textX, textY, 200, 20, Justification::left, 1, 0.0f);
}

void AboutWindow::buttonClicked(Button* button)
{
    // Clicks from any other button are ignored; the close area ends the enclosing dialog with
    // result 0.
    if (button != closeButton.get()) return;
    if (auto* window = findParentComponentOfClass<DialogWindow>()) window->exitModalState(0);
}
