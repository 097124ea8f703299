// The process: its command line and its standard files. The interrupt guard
// is io/interrupt_guard.h.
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

}  // namespace vem
