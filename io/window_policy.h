// Whether each window of a large input is mapped or read: the decision
// alone, with no system call. The byte stream (io/byte_stream.cc) tells it
// what the file is where a window would start and what each mapped window
// cost, and maps or reads as it answers (see docs/performance.md).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vem {

// Regular files from this size on are taken in windows of this size: a
// window maps and unmaps seldom and keeps the resident memory a few MiB; a
// smaller file is read faster than mapped.
inline constexpr std::size_t kMapWindowSize = 4 * 1024 * 1024;
inline constexpr std::int64_t kMapMinimumSize = 16 * 1024 * 1024;

// A mapped window that took more minor faults a MiB than this cost more than
// reading it would have: the page cache holds the file in small folios.
inline constexpr std::int64_t kMaxFaultsPerMiB = 12;
// After such a window the windows are read, with a probe mapping one again
// after kFirstProbe read windows, then twice as many each time it still does
// not pay, up to kLastProbe: frequent at first, as a file read back from the
// disk turns to large folios after its first few MiB; rare in the end, as
// each failed probe costs.
inline constexpr int kFirstProbe = 4;
inline constexpr int kLastProbe = 64;

// How the windows are chosen: by their cost, or (tests only) forced, even
// over holes.
enum class WindowChoice {
  ByCost,
  AlwaysMapped,
  AlwaysRead,
  Alternating,  // mapped, read, mapped, ...
};

// What the stream knows of the input where a window would start.
struct WindowFacts {
  std::int64_t start = 0;       // where the window would start in the file
  std::int64_t size = -1;       // the file's size now; -1: not a regular file
  std::int64_t allocated = -1;  // bytes its file system holds for it; -1: not known
  bool outputMappable = true;   // no output, or one a window may be written to
};

enum class WindowMove {
  Map,      // map the window (the stream reads it where the system refuses)
  Read,     // read it, in blocks that end where the window would
  ReadAll,  // read it and all the rest, without windows
};

struct WindowPolicy {
  WindowChoice choice = WindowChoice::ByCost;
  std::int64_t minimumSize = kMapMinimumSize;  // files smaller than this are read
  bool started = false;                        // the first window has been decided
  bool faulted = false;                        // a window faulted with its bytes still there
  bool mapping = true;                         // ByCost: windows are mapped (else read)
  int readWindowsLeft = 0;                     // ByCost: windows to read before the next probe
  int probeAfter = kFirstProbe;  // ByCost: windows to read after the next failed probe
  std::int64_t faultsAtMap = 0;  // the minor faults when the current window was mapped
  std::int64_t mapped = 0;       // windows answered Map
  std::int64_t read = 0;         // windows answered Read
};

// Maps the window or reads it. The first window decides for the whole file:
// it is read without windows where it is smaller than policy.minimumSize,
// not a regular file or cannot be written from. A window at or past the
// end is read (the read confirms the end or finds what was appended). So
// is, when chosen by cost, every window of a file with holes (fewer bytes
// allocated than its size), which a fault would fill (on tmpfs) or fail to
// (on a full one), and every window after one that faulted with its bytes
// still there.
WindowMove nextWindow(WindowPolicy& policy, const WindowFacts& facts);

// The window just answered Map was mapped, when the process had taken
// faults minor faults.
void noteMapped(WindowPolicy& policy, std::int64_t faults);

// The window mapped last, of bytes bytes, has been scanned (and written
// from), and the process has now taken faults minor faults: whether the
// windows after it are worth mapping.
void noteScanned(WindowPolicy& policy, std::int64_t faults, std::int64_t bytes);

// A window faulted though the file is as long as before (a hole its file
// system could not fill, an I/O error): it and every window after it are
// read.
void noteFaulted(WindowPolicy& policy);

}  // namespace vem
