#include "io/byte_stream.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace vem {

InputStream inputFromFd(int fd) {
  InputStream in;
  in.fd = fd;
  in.storage = std::make_unique<std::uint8_t[]>(kStreamBufferSize);
  in.data = in.storage.get();
  return in;
}

InputStream inputFromMemory(const std::uint8_t* data, std::size_t size) {
  InputStream in;
  in.data = data;
  in.len = size;
  return in;
}

OutputStream outputToFd(int fd) {
  OutputStream out;
  out.fd = fd;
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
  if (in.fd < 0) {
    in.ended = true;
    return false;
  }
  for (;;) {
    ssize_t got = ::read(in.fd, in.storage.get(), kStreamBufferSize);
    if (got > 0) {
      in.data = in.storage.get();
      in.len = static_cast<std::size_t>(got);
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) in.error = errno;
    in.ended = true;
    return false;
  }
}

namespace {

// Writes all of bytes or records why not; loops on short writes.
void sendAll(OutputStream& out, const std::uint8_t* bytes, std::size_t count) {
  if (out.error != 0) return;
  if (out.memory != nullptr) {
    out.memory->insert(out.memory->end(), bytes, bytes + count);
    return;
  }
  while (count > 0) {
    ssize_t put = ::write(out.fd, bytes, count);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      out.error = put < 0 ? errno : EIO;
      return;
    }
    bytes += put;
    count -= static_cast<std::size_t>(put);
  }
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

// Bytes of a regular file after the descriptor's offset, or -1 if unknown.
// The size is believed only where the file really ends there: files of
// /proc and /sys give sizes that are not their length.
std::int64_t bytesAfterOffset(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0 || st.st_size < at) return -1;
  std::uint8_t probe;
  if (st.st_size > at && ::pread(fd, &probe, 1, st.st_size - 1) != 1) return -1;
  if (::pread(fd, &probe, 1, st.st_size) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size - at);
}

}  // namespace

std::int64_t skipRest(InputStream& in) {
  std::int64_t count = buffered(in);
  in.pos = in.len;
  if (in.ended) return count;
  if (std::int64_t rest = bytesAfterOffset(in.fd); rest >= 0) {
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
  if (in.fd >= 0 && out.fd >= 0 && out.memory == nullptr) {
    // Any failure here falls back to read and write, which then either goes
    // on or fails with the error that tells a read from a write. So does an
    // end of file, which read confirms: files of /proc copy as empty.
    for (;;) {
      ssize_t moved = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, std::size_t{1} << 30, 0);
      if (moved < 0 && errno == EINTR) continue;
      if (moved <= 0) break;
      count += moved;
      in.blockStart += moved;
    }
  }
  while (out.error == 0 && refillInput(in)) {
    count += buffered(in);
    writeBytes(out, in.data, in.len);
    in.pos = in.len;
  }
  return count;
}

}  // namespace vem
