#include "io/byte_stream.h"

#include <algorithm>

namespace vem {

InputStream inputFromFile(FileHandle file, std::size_t blockSize) {
  InputStream in;
  in.file = file;
  in.capacity = blockSize;
  in.storage = std::make_unique<std::uint8_t[]>(blockSize);
  in.data = in.storage.get();
  return in;
}

InputStream inputFromMemory(const std::uint8_t* data, std::size_t size) {
  InputStream in;
  in.data = data;
  in.len = size;
  return in;
}

OutputStream outputToFile(FileHandle file) {
  OutputStream out;
  out.file = file;
  out.buffer = std::make_unique<std::uint8_t[]>(kStreamBufferSize);
  return out;
}

OutputStream outputToMemory(std::vector<std::uint8_t>& sink) {
  OutputStream out;
  out.memory = &sink;
  out.buffer = std::make_unique<std::uint8_t[]>(kStreamBufferSize);
  return out;
}

bool refillInput(InputStream& in) {
  if (in.ended) return false;
  in.blockStart += static_cast<std::int64_t>(in.len);
  in.pos = 0;
  in.len = 0;
  if (in.file == kNoFile) {
    in.ended = true;
    return false;
  }
  std::int64_t got = readSome(in.file, in.storage.get(), in.capacity, in.error);
  if (got <= 0) {
    in.ended = true;
    return false;
  }
  in.data = in.storage.get();
  in.len = static_cast<std::size_t>(got);
  return true;
}

namespace {

// Writes all of bytes or records why not.
void sendAll(OutputStream& out, const std::uint8_t* bytes, std::size_t count) {
  if (out.error != 0 || count == 0) return;
  if (out.memory != nullptr) {
    out.memory->insert(out.memory->end(), bytes, bytes + count);
    return;
  }
  writeAll(out.file, bytes, count, out.error);
}

}  // namespace

bool flushOutput(OutputStream& out) {
  sendAll(out, out.buffer.get(), out.len);
  out.len = 0;
  return out.error == 0;
}

void writeBytes(OutputStream& out, const std::uint8_t* bytes, std::size_t count) {
  if (count >= kStreamBufferSize) {
    // A whole block goes straight out rather than through the buffer.
    flushOutput(out);
    sendAll(out, bytes, count);
    return;
  }
  if (out.len + count > kStreamBufferSize) flushOutput(out);
  std::copy(bytes, bytes + count, out.buffer.get() + out.len);
  out.len += count;
}

namespace {

std::int64_t buffered(const InputStream& in) { return static_cast<std::int64_t>(in.len - in.pos); }

}  // namespace

std::int64_t skipRest(InputStream& in) {
  std::int64_t count = buffered(in);
  in.pos = in.len;
  if (in.ended) return count;
  if (std::int64_t rest = in.file != kNoFile ? bytesLeft(in.file) : -1; rest >= 0) {
    in.blockStart += static_cast<std::int64_t>(in.len) + rest;
    in.len = in.pos = 0;
    in.ended = true;
    return count + rest;
  }
  while (refillInput(in)) {
    count += buffered(in);
    in.pos = in.len;
  }
  return count;
}

std::int64_t copyRest(InputStream& in, OutputStream& out) {
  std::int64_t count = buffered(in);
  writeBytes(out, in.data + in.pos, in.len - in.pos);
  in.pos = in.len;
  if (in.ended || !flushOutput(out)) return count;
  if (in.file != kNoFile && out.file != kNoFile && out.memory == nullptr) {
    std::int64_t moved = copyInKernel(in.file, out.file);
    count += moved;
    in.blockStart += moved;
  }
  while (out.error == 0 && refillInput(in)) {
    count += buffered(in);
    writeBytes(out, in.data, in.len);
    in.pos = in.len;
  }
  return count;
}

}  // namespace vem
