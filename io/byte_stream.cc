#include "io/byte_stream.h"

#include <algorithm>

#include "io/input.h"
#include "io/kernel_copy.h"

namespace vem {

InputStream inputFromFile(FileHandle file, std::size_t blockSize) {
  InputStream in;
  in.file = file;
  in.capacity = blockSize;
  // Not zero-filled: a read fills what is used, and untouched pages cost
  // nothing.
  in.storage = std::make_unique_for_overwrite<std::uint8_t[]>(blockSize + kReadAlignment - 1);
  const auto at = reinterpret_cast<std::uintptr_t>(in.storage.get());
  in.buffer = in.storage.get() + (kReadAlignment - at % kReadAlignment) % kReadAlignment;
  in.data = in.buffer;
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
  out.buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kStreamBufferSize);
  return out;
}

OutputStream outputToMemory(std::vector<std::uint8_t>& sink) {
  OutputStream out;
  out.memory = &sink;
  out.buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kStreamBufferSize);
  return out;
}

void mapInput(InputStream& in, const OutputStream* out, std::size_t windowSize,
              std::int64_t minimumSize) {
  if (in.file == kNoFile || windowSize == 0) return;
  in.windowSize = windowSize;
  in.windowOutput = out != nullptr && out->memory == nullptr ? out->file : kNoFile;
  in.policy.minimumSize = minimumSize;
  in.policy.started = false;
}

namespace {

// Back to reading from where the stream is: the windows never moved the
// file's offset.
void leaveWindows(InputStream& in) {
  in.window = MappedWindow{};
  if (in.windowsUsed && !seekInput(in.file, in.blockStart + static_cast<std::int64_t>(in.len))) {
    in.error = unreadableWindowError();
    in.ended = true;
  }
  in.windowsUsed = false;
}

// For the rest of the input, which is measured or copied by the kernel, or
// read.
void stopMapping(InputStream& in) {
  leaveWindows(in);
  in.windowSize = 0;
}

// Reads the block at in.blockStart + in.len; false at the end or on an error.
bool readBlock(InputStream& in) {
  leaveWindows(in);
  in.data = in.buffer;
  if (in.ended) return false;
  in.blockStart += static_cast<std::int64_t>(in.len);
  in.pos = 0;
  in.len = 0;
  std::size_t ask = in.capacity;
  if (in.windowSize != 0) {
    // Read blocks end where windows would.
    const std::int64_t toBoundary = static_cast<std::int64_t>(in.windowSize) -
                                    in.blockStart % static_cast<std::int64_t>(in.windowSize);
    ask = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(ask),
                                                          toBoundary));
  }
  std::int64_t got = readSome(in.file, in.buffer, ask, in.error);
  if (got <= 0) {
    in.ended = true;
    return false;
  }
  in.len = static_cast<std::size_t>(got);
  return true;
}

// Maps the block at in.blockStart where the policy says so and the system
// lets it. False to read it instead.
bool mapNextWindow(InputStream& in) {
  in.window = MappedWindow{};  // the one behind is unmapped first: memory stays bounded
  const MappableFile file = mappableFile(in.file);
  WindowFacts facts;
  facts.start = in.blockStart;
  facts.size = file.size;
  facts.allocated = file.allocated;
  facts.outputMappable = in.policy.started || in.windowOutput == kNoFile ||
                         mappableSize(in.windowOutput) >= 0;
  switch (nextWindow(in.policy, facts)) {
    case WindowMove::ReadAll: in.windowSize = 0; return false;
    case WindowMove::Read: return false;
    case WindowMove::Map: break;
  }
  // Windows end on multiples of their size in the file, so that every one
  // after the first starts on such a boundary: the kernel then maps the page
  // cache's large folios a fault each.
  const auto window = static_cast<std::int64_t>(in.windowSize);
  const auto length = static_cast<std::size_t>(
      std::min<std::int64_t>(file.size - in.blockStart, window - in.blockStart % window));
  const std::int64_t faults = minorFaults();
  if (!mapWindow(in.file, in.blockStart, length, in.window)) {
    in.windowSize = 0;
    return false;
  }
  noteMapped(in.policy, faults);
  in.windowsUsed = true;
  in.data = in.window.bytes;
  in.len = length;
  return true;
}

}  // namespace

void overWindow(InputStream& in, OutputStream* out, void (*step)(void*), void* context) {
  const std::int64_t sentBefore = out != nullptr ? out->sent : 0;
  const std::size_t heldBefore = out != nullptr ? out->len : 0;
  for (;;) {
    const bool whole = runOverWindow(in.window, step, context);
    const bool lostWrite = out != nullptr && isVanishedSource(out->error);
    // Also when nothing faulted: the page in which a cut falls reads as
    // zeros past the cut, and those are not the file's bytes.
    const std::int64_t size = mappableSize(in.file);
    const std::int64_t end = in.blockStart + static_cast<std::int64_t>(in.len);
    const auto held = static_cast<std::size_t>(
        std::clamp<std::int64_t>(size - in.blockStart, static_cast<std::int64_t>(in.pos),
                                 static_cast<std::int64_t>(in.len)));
    if (whole && !lostWrite && (size >= end || held == in.len)) return;

    // Undo step's writes: what was buffered before it still is, unless a
    // flush sent it; then the file is cut back to the bytes before the block.
    if (out != nullptr) {
      if (isVanishedSource(out->error)) out->error = 0;
      if (out->sent != sentBefore) {
        const std::int64_t before = sentBefore + static_cast<std::int64_t>(heldBefore);
        if (out->memory != nullptr) {
          out->memory->resize(static_cast<std::size_t>(before));
        } else if (out->error == 0) {
          cutOutputBack(out->file, before, out->error);
        }
        out->sent = before;
        out->len = 0;
      } else {
        out->len = heldBefore;
      }
    }
    if (size < end && held < in.len) {
      in.len = held;
      continue;
    }
    // As long as before: a hole its file system cannot fill, an I/O error,
    // or cut and written again since the fault. A read tells which, as it
    // would have without the window.
    noteFaulted(in.policy);
    in.blockStart += static_cast<std::int64_t>(in.pos);
    in.pos = 0;
    in.len = 0;
    readBlock(in);
    step(context);
    return;
  }
}

bool refillInput(InputStream& in, bool mayMap) {
  if (in.ended) return false;
  const bool afterWindow = in.window.bytes != nullptr;
  if (afterWindow) noteScanned(in.policy, minorFaults(), static_cast<std::int64_t>(in.len));
  if (in.file == kNoFile) {
    in.blockStart += static_cast<std::int64_t>(in.len);
    in.pos = 0;
    in.len = 0;
    in.ended = true;
    return false;
  }
  const auto window = static_cast<std::int64_t>(in.windowSize);
  const std::int64_t next = in.blockStart + static_cast<std::int64_t>(in.len);
  // A window starts after the first block, after each window (which may
  // have been cut short), and at each multiple of the window size.
  if (mayMap && window != 0 && next != 0 &&
      (!in.policy.started || afterWindow || next % window == 0)) {
    in.blockStart = next;
    in.pos = 0;
    in.len = 0;
    if (mapNextWindow(in)) return true;
  }
  return readBlock(in);
}

namespace {

// Writes all of bytes or records why not.
void sendAll(OutputStream& out, const std::uint8_t* bytes, std::size_t count) {
  if (out.error != 0 || count == 0) return;
  if (out.memory != nullptr) {
    out.memory->insert(out.memory->end(), bytes, bytes + count);
  } else if (!writeAll(out.file, bytes, count, out.error)) {
    return;
  }
  out.sent += static_cast<std::int64_t>(count);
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
  stopMapping(in);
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
  overBlock(in, &out, [&] { writeBytes(out, in.data + in.pos, in.len - in.pos); });
  std::int64_t count = buffered(in);
  in.pos = in.len;
  if (!in.ended) stopMapping(in);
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
