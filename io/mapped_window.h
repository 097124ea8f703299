// Mapped windows of an input file: its bytes scanned where they lie in the
// page cache, a few MiB at a time, instead of copied out by read first.
//
// A mapped file can be cut short by another program while it is scanned.
// Its vanished pages then fault (a bus error on POSIX) or make a write from
// them fail; runOverWindow and isVanishedSource turn both into a result the
// byte streams undo and redo the block after (see overBlock in
// io/byte_stream.h).
//
// One implementation a system: mapped_window_posix.cc maps; on Windows
// (mapped_window_windows.cc) nothing is mapped and the read path stays.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/file.h"

namespace vem {

struct MappedWindow;

// Unmaps window, if anything is mapped, and leaves it empty.
void unmapWindow(MappedWindow& window);

// A read-only mapping of part of a file, unmapped when the value goes, so
// that windows behind the scan do not stay in memory.
struct MappedWindow {
  const std::uint8_t* bytes = nullptr;  // the first byte asked for
  void* base = nullptr;                 // the mapping as made, from a page boundary
  std::size_t length = 0;

  MappedWindow() = default;
  MappedWindow(MappedWindow&& other) noexcept { *this = static_cast<MappedWindow&&>(other); }
  MappedWindow& operator=(MappedWindow&& other) noexcept {
    if (this != &other) {
      unmapWindow(*this);
      bytes = other.bytes;
      base = other.base;
      length = other.length;
      other.bytes = nullptr;
      other.base = nullptr;
      other.length = 0;
    }
    return *this;
  }
  MappedWindow(const MappedWindow&) = delete;
  MappedWindow& operator=(const MappedWindow&) = delete;
  ~MappedWindow() { unmapWindow(*this); }
};

// The size that a regular file has now; -1 for anything else (a FIFO, a
// device) and on systems that map nothing, so that such files are read.
std::int64_t mappableSize(FileHandle file);

// The same, with the bytes the file system holds for the file (-1 where not
// known): fewer than its size where it has holes.
struct MappableFile {
  std::int64_t size = -1;
  std::int64_t allocated = -1;
};
MappableFile mappableFile(FileHandle file);

// Maps size bytes of file from offset, which need not be on a page boundary.
// False where the system or the file system refuses; the caller reads.
bool mapWindow(FileHandle file, std::int64_t offset, std::size_t size, MappedWindow& window);

// Runs body(context) over bytes of window. False when some of them vanished
// under it (the file was cut short), body then left wherever it was: body
// must hold nothing that needs a destructor, as it is left by a jump, and
// must leave what it changes in a state that can be undone (io/byte_stream.cc
// does). The handler that catches the fault is installed on first use, so
// runs that map nothing install none.
bool runOverWindow(const MappedWindow& window, void (*body)(void*), void* context);

// The minor page faults the process has taken so far: what a window cost.
// 0 where nothing is mapped.
std::int64_t minorFaults();

// Whether a write failed with error because its source, a window, vanished.
bool isVanishedSource(int error);

// The error a run ends with where reads cannot take up from where the
// windows ended (the file's offset cannot be moved there).
int unreadableWindowError();

}  // namespace vem
