// The process: its command line, and the interrupt guard that removes an
// incomplete output when a signal (Ctrl-C and the like on Windows) ends the
// run. What the guard removes is the output place's (io/output_place.h).
//
// One implementation a system (process_posix.cc, process_windows.cc), chosen
// by the build.
#pragma once

#include <string>
#include <vector>

namespace vem {

// The arguments as byte strings, program name first: as passed on POSIX,
// converted from UTF-16 to UTF-8 on Windows.
std::vector<std::string> commandLine(int argc, char** argv);

// Opens each of standard input, output and error that is closed at start on
// the null device, so that no file vem opens takes its number (and is then
// taken for standard output). Using one fails as on a closed descriptor.
// Called first of all. Nothing to do on Windows, whose handles have no such
// numbers.
void openClosedStandardFiles();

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

}  // namespace vem
