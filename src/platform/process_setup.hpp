// What the process fixes about its own environment before it does anything
// else.
#pragma once

namespace qor::platform {

// Sets how the allocator gives large buffers back, ignores SIGPIPE, so a closed log pipe costs log lines,
// never the process, and opens /dev/null onto each of fds 0-2 that is closed, so no file the agent opens
// later can take the place of standard error and receive log lines. Call first in main, before anything opens
// a file.
void prepare_process();

// Gives the memory the allocator holds free back to the system: a long-running
// agent calls it before it sleeps, so a large release does not stay in its
// resident size.
void return_free_memory();

}  // namespace qor::platform
