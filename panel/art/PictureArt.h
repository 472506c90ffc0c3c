/*
Module: PictureArt.h
    The artwork of the panel's built-in pictures. Every picture is drawn here
    with juce_graphics alone (no display needed), with each control at the
    place the panel's layout expects it; makePictures writes them as the PNG
    files under panel/pictures, which are committed and compiled in.
*/
#pragma once

#include <juce_graphics/juce_graphics.h>

namespace PictureArt {
// The file names of every built-in picture, in a fixed order.
const juce::StringArray& fileNames();

// Draws the picture of that file name; an invalid image for an unknown name.
juce::Image draw(const juce::String& fileName);
}  // namespace PictureArt
