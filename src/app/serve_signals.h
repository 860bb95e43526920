// SIGINT and SIGTERM for serve mode: blocked in every thread and taken by the one thread that
// waits for them, so no handler ever runs on an arbitrary thread.
#pragma once

namespace tw::app {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread started after it, so
// that WaitForTerminationSignal can take them whichever thread they are aimed at. Call it
// first in main, before any thread exists.
void BlockTerminationSignals();

// Waits until SIGINT or SIGTERM arrives (they must be blocked) and returns its number.
int WaitForTerminationSignal();

}  // namespace tw::app
