/*++
Module: PipeServer.h
    The driver's named pipe, one server thread per process: the control
    panel writes a sample-rate or buffer-size change on it, and the thread
    hands each message to the current driver instance.
--*/
#pragma once

namespace kolvivu::asio {

// Starts the pipe thread unless one is recorded; false when none could start.
bool startPipeServerThread();

// Asks the pipe thread to stop and waits for it, bounded; true once none runs.
bool stopPipeServerThread();

// At process detach: asks a running pipe thread to stop and wakes it, but
// waits for nothing (the loader lock is held).
void askPipeServerThreadToEnd();

}  // namespace kolvivu::asio
