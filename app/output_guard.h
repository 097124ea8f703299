// The output file while it is incomplete.
//
// An output that fails part-way, or whose run is interrupted by SIGINT,
// SIGTERM or SIGHUP, is removed: it is not the copy the caller asked for. An
// interrupted run then ends by the same signal, so that a shell or xargs sees
// the interruption. A signal that was ignored when vem started stays ignored
// (nohup). Only one output is guarded at a time.
#pragma once

#include <string>
#include <sys/stat.h>

namespace vem {

// Creates or truncates path for writing and guards it until released or
// removed. Returns the descriptor, or -1 with errno set.
int createGuardedOutput(const std::string& path);

// The output is complete: an interruption no longer removes it.
void releaseGuardedOutput();

// Removes the guarded output while its name is still the regular file this
// run created (never a device, never a file put there since).
void removeGuardedOutput();

}  // namespace vem
