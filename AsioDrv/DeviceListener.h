/*++
Module: DeviceListener.h
    The driver's listener window, one per process: a hidden window on the
    thread that called init, registered for the control interface's
    removal, that tells the current driver instance when the device goes.
    AsioDirectSound::createListener and removeListener make and take it.
--*/
#pragma once

namespace kolvivu::asio {

// True when no listener window, current or retired, is left whose
// procedure may still run this image's code (DllCanUnloadNow).
bool listenerWindowsGone();

}  // namespace kolvivu::asio
