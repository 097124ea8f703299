// Buffered byte streams over open files.
//
// The reader yields a byte (0..255), end of input, or a read error: three
// outcomes that never share a value, so a byte 0xFF is never taken for the end.
// The writer keeps the first error it meets and drops every later write, so the
// run can look once, at the end of a stage, and still report the first cause.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "io/file.h"
#include "io/mapped_window.h"

namespace vem {

inline constexpr int kEndOfInput = -1;
inline constexpr int kReadError = -2;

// What one read asks for and one write of the copy sends: large enough that
// a system call moves a worthwhile amount, small enough that a block is still
// in the core's cache from being read through being scanned to being written
// (the sizes measured are in docs/performance.md). The two buffers are of one
// size, so that a scanned block goes straight out.
inline constexpr std::size_t kStreamBufferSize = 256 * 1024;

// Where reads go starts on a multiple of this: the kernel copies into a
// buffer so aligned faster than into one 16 bytes off, as malloc's are.
inline constexpr std::size_t kReadAlignment = 64;

// Regular files from this size on are scanned where they lie, through mapped
// windows of this size, instead of read into the buffer: that saves the copy
// out of the page cache, and costs a fault a large folio where the windows
// are aligned with them (see docs/performance.md). Windows of 4 MiB measured
// as fast as 16 MiB and clearly ahead of 1 MiB and less, which map and unmap
// too often, and keep the resident memory a few MiB. Below 16 MiB a report
// through windows measured 3 to 7 % slower than reads, a copy 0 to 4 %
// faster.
inline constexpr std::size_t kMapWindowSize = 4 * 1024 * 1024;
inline constexpr std::int64_t kMapMinimumSize = 16 * 1024 * 1024;

// A window pays only where the page cache holds the file in large folios: a
// fault maps a folio, and a file written in small writes (most are) is held
// in folios of 4 to 64 KiB, a fault each, which cost more than reading them.
// So each window is mapped or read by what the last mapped one cost: more
// than this many minor faults a MiB and the windows after it are read, a
// probe mapping one again after kFirstProbe read windows, then twice as many
// each time it still does not pay, up to kLastProbe. A failed probe costs
// about what a window read where mapping pays does (measured: both about
// 0.4 times cat's time for the window), so probes start frequent: a file
// read back from the disk has small folios at its start and large ones
// after. They end rare: on 524 MB files held in small folios throughout, a
// probe every 16 windows made vem take 1.03 to 1.08 times as long as reading
// every window, a probe every 64 windows 1.01 to 1.05 (bench/run.sh,
// vem/read).
// The limit is where a window's faults cost about what reading it does
// (bench/run.sh's floors: about 35 faults a 4 MiB window), a little above:
// a file read back in part holds some windows half in large folios (33
// faults), and reading the windows after such a one loses more than mapping
// it does.
inline constexpr std::int64_t kMaxFaultsPerMiB = 12;
inline constexpr int kFirstProbe = 4;
inline constexpr int kLastProbe = 64;

// How the windows are chosen: by their cost, or (tests only) forced.
enum class WindowChoice {
  ByCost,
  AlwaysMapped,
  AlwaysRead,
  Alternating,  // mapped, read, mapped, ...
};

struct InputStream {
  FileHandle file = kNoFile;  // kNoFile: the current block is all there is (in memory)
  std::unique_ptr<std::uint8_t[]> storage;
  std::uint8_t* buffer = nullptr;      // where in storage reads go
  std::size_t capacity = 0;            // bytes that one read asks for
  const std::uint8_t* data = nullptr;  // current block
  std::size_t pos = 0;                 // next unread byte in the block
  std::size_t len = 0;                 // bytes in the block
  std::int64_t blockStart = 0;         // offset of the block in the input
  bool ended = false;                  // end of input or an error was met
  int error = 0;                       // the system's code for a failed read, 0 if none

  // Mapped windows (see mapInput): the current block when it is one.
  MappedWindow window;
  std::size_t windowSize = 0;          // 0: every block is read
  std::int64_t mapMinimum = 0;         // files smaller than this are read
  FileHandle windowOutput = kNoFile;   // the output, which must be a regular file
  bool mapChecked = false;             // the file and the output were found mappable
  bool windowsUsed = false;            // the file's offset lags behind the stream
  std::int64_t windowsMapped = 0;      // how many there were, for the tests
  std::int64_t windowsRead = 0;        // windows read instead, for the tests
  WindowChoice choice = WindowChoice::ByCost;
  bool windowsStarted = false;         // the first window after the first block is decided
  bool mapping = true;                 // ByCost: windows are mapped (else read)
  int readWindowsLeft = 0;             // ByCost: windows to read before the next probe
  int probeAfter = kFirstProbe;        // ByCost: read windows after the next failed probe
  std::int64_t faultsBefore = 0;       // minor faults before the current window was mapped
};

struct OutputStream {
  FileHandle file = kNoFile;
  std::vector<std::uint8_t>* memory = nullptr;  // sink used instead of a file, when set
  std::unique_ptr<std::uint8_t[]> buffer;
  std::size_t len = 0;    // bytes waiting in buffer
  std::int64_t sent = 0;  // bytes the file (or memory) has taken
  int error = 0;          // the system's code for the first failed write, 0 if none
};

// Reads blocks of blockSize bytes; smaller ones only so that tests reach
// every place where a block can end.
InputStream inputFromFile(FileHandle file, std::size_t blockSize = kStreamBufferSize);
// Reads from caller-owned memory that must outlive the stream.
InputStream inputFromMemory(const std::uint8_t* data, std::size_t size);

// Lets blocks after the first come as mapped windows of windowSize bytes
// (any size: tests take a few pages or less), when the input is a regular
// file of at least minimumSize bytes and the output, if any, is one too (a
// write from a window that vanished is undone by cutting it back). The first
// block is always read, and so is every block readByte asks for: windows
// are only safe inside overBlock. Each window is then mapped or read as
// in.choice says; reads end where windows would, so that every window
// mapped after one read starts on a multiple of its size.
void mapInput(InputStream& in, const OutputStream* out, std::size_t windowSize = kMapWindowSize,
              std::int64_t minimumSize = kMapMinimumSize);

OutputStream outputToFile(FileHandle file);
OutputStream outputToMemory(std::vector<std::uint8_t>& sink);

// Makes the next block current. False at end of input or on a read error;
// both stick, so a terminal or a pipe is never read past its end. mayMap
// false reads the block even where windows are allowed: bytes taken one at
// a time (the header) lie outside overBlock, where a window that vanished
// would kill the run.
bool refillInput(InputStream& in, bool mayMap = true);

inline int readByte(InputStream& in) {
  if (in.pos == in.len && !refillInput(in, false)) {
    return in.error != 0 ? kReadError : kEndOfInput;
  }
  return in.data[in.pos++];
}

// Runs step, which uses the bytes of the current block from in.pos (scans
// them, writes them to out), as one unit. When the block is a mapped window
// and the input is cut short under it, what step wrote to out is undone, the
// block is cut to the bytes the input still holds and step runs again: the
// result is that of reading the shorter input. So step must start afresh
// each time, from in.pos and in.len as they then are, and hold nothing with a
// destructor (a fault leaves it by a jump). Bytes the input claims but that
// cannot be brought in end the block as a read error would.
void overWindow(InputStream& in, OutputStream* out, void (*step)(void*), void* context);
template <class Step>
void overBlock(InputStream& in, OutputStream* out, Step&& step) {
  if (in.window.bytes == nullptr) {
    step();
    return;
  }
  using Body = std::remove_reference_t<Step>;
  overWindow(in, out, [](void* body) { (*static_cast<Body*>(body))(); }, &step);
}

inline std::int64_t inputPosition(const InputStream& in) {
  return in.blockStart + static_cast<std::int64_t>(in.pos);
}

void writeBytes(OutputStream& out, const std::uint8_t* bytes, std::size_t count);

inline void writeByte(OutputStream& out, std::uint8_t byte) {
  if (out.len == kStreamBufferSize) {
    writeBytes(out, &byte, 1);
    return;
  }
  out.buffer[out.len++] = byte;
}

// Sends everything buffered on its way. False if any write so far failed.
bool flushOutput(OutputStream& out);

// Counts the bytes left in the input without keeping them. A regular file's
// rest is measured, not read.
std::int64_t skipRest(InputStream& in);

// Copies the bytes left in the input to the output and counts them; between
// two files the kernel copies, without the bytes passing through the process.
std::int64_t copyRest(InputStream& in, OutputStream& out);

}  // namespace vem
