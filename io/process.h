// The process: its command line, its console and its standard files. The
// interrupt guard is io/interrupt_guard.h.
//
// One implementation a system (process_posix.cc, process_windows.cc), chosen
// by the build.
#pragma once

#include <string>
#include <vector>

#include "io/file.h"

namespace vem {

// The arguments and the report are UTF-8: a Windows console is set to show
// them as such, and put back as it was when vem ends. Nothing to do
// elsewhere. Called before commandLine.
void showUtf8OnConsole();

// The arguments as byte strings, program name first: as passed on POSIX,
// converted from UTF-16 to UTF-8 on Windows.
std::vector<std::string> commandLine(int argc, char** argv);

// Opens each of standard input, output and error that is closed at start on
// the null device, so that no file vem opens takes its number (and is then
// taken for standard output). Using one fails as on a closed descriptor.
// Called first of all. Nothing to do on Windows, whose handles have no such
// numbers.
void openClosedStandardFiles();

// What standard output is; and whether it is a device that is no terminal,
// such as /dev/null or NUL: one that keeps nothing written to it in view.
FileInfo infoOfStandardOutput();
FileHandle standardOutputFile();  // kNoFile where there is none
bool standardOutputIsSink();

}  // namespace vem
