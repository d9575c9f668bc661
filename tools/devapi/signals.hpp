// Shutdown on SIGINT/SIGTERM without code in a signal handler: the signals
// are blocked in every thread and the main thread waits for them.
#pragma once

namespace qor::devapi {

// Call before any thread starts, so every thread inherits the mask.
void block_shutdown_signals();

// Waits for SIGINT, SIGTERM, or `wake_main_thread()`; returns the signal
// number (0 for a wake-up).
int wait_for_shutdown();

// Ends wait_for_shutdown() from another thread (the server stopped by itself).
void wake_main_thread();

}  // namespace qor::devapi
