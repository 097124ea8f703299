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
#include "io/window_policy.h"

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
  std::size_t windowSize = 0;         // 0: every block is read
  FileHandle windowOutput = kNoFile;  // the output, which must be a regular file
  bool windowsUsed = false;           // the file's offset lags behind the stream
  WindowPolicy policy;                // whether each window is mapped or read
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
// in.policy answers; reads end where windows would, so that every window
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
// result is that of reading the shorter input. Where the window faults or
// cannot be written from though the input is as long as before, the undone
// bytes are read instead and step runs on those. So step must start afresh
// each time, from in.pos and in.len as they then are, and hold nothing with
// a destructor (a fault leaves it by a jump).
void overWindow(InputStream& in, OutputStream* out, void (*step)(void*), void* context);
template <class Step>
void overBlock(InputStream& in, OutputStream* out, Step&& step) {
  if (in.window.bytes == nullptr) {
    step();
    return;
  }
  using Body = std::remove_reference_t<Step>;
  overWindow(
      in, out, [](void* body) { (*static_cast<Body*>(body))(); }, &step);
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

// Hands the bytes of the current block from in.pos to take(state, bytes,
// count), which returns how many of them it took; those are written to out,
// if any, and, unless that write failed, consumed. take may run more than
// once (see overBlock), each time on a fresh copy of state, which is
// updated by the run that stands.
template <class State, class Take>
void takeFromBlock(InputStream& in, OutputStream* out, State& state, Take&& take) {
  static_assert(std::is_trivially_copyable_v<State>, "left by a jump, copied afresh");
  State next = state;
  std::size_t taken = 0;
  overBlock(in, out, [&] {
    next = state;
    taken = take(next, in.data + in.pos, in.len - in.pos);
    if (out != nullptr) writeBytes(*out, in.data + in.pos, taken);
  });
  state = next;
  if (out == nullptr || out->error == 0) in.pos += taken;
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
