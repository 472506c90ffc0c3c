/*++
Module: PanelLaunch.h
    Starting the control panel program from the folder its installer
    recorded (AsioDirectSound::controlPanel).
--*/
#pragma once

#include <windows.h>

namespace kolvivu::asio {

// Starts the panel program; TRUE when the shell started it.
BOOL launchControlPanel();

}  // namespace kolvivu::asio
