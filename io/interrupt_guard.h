// The interrupt guard: what removes an incomplete output when a signal
// (Ctrl-C and the like on Windows) ends the run. The ending signals, the
// handler, the output it guards, and arming and releasing it are all here.
//
// One implementation a system (interrupt_guard_posix.cc,
// interrupt_guard_windows.cc), chosen by the build.
#pragma once

#include <string>

#include "io/file.h"

namespace vem {

// Every signal whose default action ends the process (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, the real-time signals and the like;
// Ctrl-C and the like on Windows) removes the guarded output, then ends the
// process by the same signal, with its core dump where it has one; signals
// ignored at start stay ignored. A write to a closed pipe is an error, not a death, and
// so is a write past a file-size limit (standard output's too). Without an
// output file (writesOutput false) no interrupt is handled: there is nothing
// to remove.
void installInterruptGuard(bool writesOutput);

// While one is alive, interruptions wait: the guard and the files it names
// change together, never seen half changed. Not nested.
struct InterruptsHeld {
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;
};

// Until released, an interruption removes this new file: on POSIX its name
// in folder (kNoFile: a path from the working folder); on Windows the file
// is closed, then name, its path, deleted unless the file was marked to be
// deleted on its last close (removedOnClose). Called with interruptions
// held. False, with nothing guarded, where the name cannot be kept (no
// memory).
bool guardNewFile(FileHandle folder, const std::string& name, FileHandle file, bool removedOnClose);

// Whether a new file is guarded, and whether it was marked to be deleted on
// its last close (Windows; never on POSIX).
bool newFileGuarded();
bool newFileRemovedOnClose();

// Ends the new file's guard, with interruptions held: it is in place or gone.
void releaseNewFile();

// Until released, an interruption truncates this in-place output to nothing.
void guardInPlace(FileHandle file);
void releaseInPlace();

// What an interruption removes, called by the handler with interruptions
// held, and by a run that cannot go on: the guarded new file, or the
// guarded in-place output cut to nothing. Async-signal-safe on POSIX.
void removeGuardedOutput();

}  // namespace vem
