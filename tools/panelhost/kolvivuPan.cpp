/*
Module: kolvivuPan.cpp
    kolvivuPan: the control panel program. It hands a running panel its
    command line, or boots the simulated machine and runs the panel in it.
*/
#include "KolvIvuApplication.h"
#include "PanelHost.h"

juce::JUCEApplicationBase* juce_CreateApplication() { return new KolvIvuApplication(); }

int main(int argc, char* argv[])
{
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return kolvivu::panel::runPanelProgram(argc, const_cast<const char**>(argv));
}
