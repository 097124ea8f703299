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
#include <vector>

#include "io/file.h"

namespace vem {

inline constexpr int kEndOfInput = -1;
inline constexpr int kReadError = -2;

// Large enough that a system call moves a worthwhile amount, small enough that
// a block stays in the core's cache from being read through being scanned to
// being written: 64 KiB measured fastest, ahead of 32 KiB and of 128 KiB.
inline constexpr std::size_t kStreamBufferSize = 64 * 1024;

struct InputStream {
  FileHandle file = kNoFile;  // kNoFile: the current block is all there is (in memory)
  std::unique_ptr<std::uint8_t[]> storage;
  std::size_t capacity = 0;            // bytes that one read asks for
  const std::uint8_t* data = nullptr;  // current block
  std::size_t pos = 0;                 // next unread byte in the block
  std::size_t len = 0;                 // bytes in the block
  std::int64_t blockStart = 0;         // offset of the block in the input
  bool ended = false;                  // end of input or an error was met
  int error = 0;                       // the system's code for a failed read, 0 if none
};

struct OutputStream {
  FileHandle file = kNoFile;
  std::vector<std::uint8_t>* memory = nullptr;  // sink used instead of a file, when set
  std::unique_ptr<std::uint8_t[]> buffer;
  std::size_t len = 0;  // bytes waiting in buffer
  int error = 0;        // the system's code for the first failed write, 0 if none
};

// Reads blocks of blockSize bytes; smaller ones only so that tests reach
// every place where a block can end.
InputStream inputFromFile(FileHandle file, std::size_t blockSize = kStreamBufferSize);
// Reads from caller-owned memory that must outlive the stream.
InputStream inputFromMemory(const std::uint8_t* data, std::size_t size);

OutputStream outputToFile(FileHandle file);
OutputStream outputToMemory(std::vector<std::uint8_t>& sink);

// Makes the next block current. False at end of input or on a read error;
// both stick, so a terminal or a pipe is never read past its end.
bool refillInput(InputStream& in);

inline int readByte(InputStream& in) {
  if (in.pos == in.len && !refillInput(in)) {
    return in.error != 0 ? kReadError : kEndOfInput;
  }
  return in.data[in.pos++];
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
