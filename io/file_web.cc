// io/file.h in a browser: the one file open is the File the page's worker
// is reporting on, read in blocks from its stream (see web/worker.js). The
// browser reads files only asynchronously: the run waits for each block
// (asyncify), and goes on where it stopped.
#include <emscripten.h>

#include <cerrno>

#include "io/file.h"

// The worker's vemRead: the bytes read into [buffer, buffer + size), 0 at
// the end, or -1 when the File is gone, -2 when it cannot be read.
EM_ASYNC_JS(int, readFromPage, (std::uint8_t * buffer, std::size_t size),
            { return await Module["vemRead"](buffer, size); });

namespace vem {

bool closeFile(FileHandle) { return true; }

std::int64_t readSome(FileHandle, std::uint8_t* buffer, std::size_t size, int& error) {
  const int got = readFromPage(buffer, size);
  if (got >= 0) return got;
  error = got == -1 ? ENOENT : EIO;
  return -1;
}

// The copy is made by the page from the File itself: nothing is written here.
bool writeAll(FileHandle, const std::uint8_t*, std::size_t, int& error) {
  error = EBADF;
  return false;
}

bool cutOutputBack(FileHandle, std::int64_t, int& error) {
  error = EBADF;
  return false;
}

}  // namespace vem
