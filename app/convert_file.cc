#include "app/convert_file.h"

#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/byte_stream.h"
#include "pcx/pcx_header.h"
#include "pcx/pcx_scan.h"

namespace vem {

namespace {

// Closes a descriptor on every way out of the run.
struct FdCloser {
  explicit FdCloser(int opened) : fd(opened) {}
  int fd;
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An output that failed part-way is incomplete. Remove it only while the name
// still is the regular file this run opened: never a device, never another file.
void removeIncompleteOutput(const std::string& path, const struct stat& opened) {
  struct stat named {};
  if (S_ISREG(opened.st_mode) && ::lstat(path.c_str(), &named) == 0 && sameFile(opened, named)) {
    ::unlink(path.c_str());
  }
}

// Flushes and closes; false if any write, the flush or the close failed.
bool finishOutput(OutputStream& out, FdCloser& file) {
  bool ok = flushOutput(out);
  int fd = file.fd;
  file.fd = -1;
  return ::close(fd) == 0 && ok;
}

}  // namespace

int convertFile(const std::string& inputPath, const std::string& outputPath) {
  // A directory opens read-only on Linux but holds no bytes to read.
  FdCloser inFile{::open(inputPath.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat inInfo {};
  if (inFile.fd < 0 || ::fstat(inFile.fd, &inInfo) != 0 || S_ISDIR(inInfo.st_mode)) {
    std::printf("vem error : Cannot open %s for Binary Input\n", inputPath.c_str());
    return kRunFailed;
  }

  const bool converting = !outputPath.empty();
  FdCloser outFile{-1};
  struct stat outOpened {};
  if (converting) {
    // Another name for the input (a link, ./name) would be truncated before
    // it is read.
    struct stat outInfo {};
    if (::stat(outputPath.c_str(), &outInfo) == 0 && sameFile(inInfo, outInfo)) {
      std::fputs(kSameFileMessage, stdout);
      return kRunFailed;
    }
    outFile.fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (outFile.fd < 0) {
      std::printf("vem error : Cannot open %s for binary Output\n", outputPath.c_str());
      return kRunFailed;
    }
    ::fstat(outFile.fd, &outOpened);  // cannot fail on a descriptor just opened
  }

  InputStream in = inputFromFd(inFile.fd);
  OutputStream out = converting ? outputToFd(outFile.fd) : OutputStream{};
  OutputStream* output = converting ? &out : nullptr;

  auto failRead = [&] {
    std::printf("vem error : Cannot read %s\n", inputPath.c_str());
    if (converting) removeIncompleteOutput(outputPath, outOpened);
    return kRunFailed;
  };

  PcxHeader header = readHeader(in);
  if (in.error != 0) return failRead();
  reportHeader(header);
  if (converting) {
    normaliseHeader(header);
    writeHeader(header, out);
  }

  ScanStats stats = scanImageData(in, output, header);
  if (!stats.endedEarly) stats.paletteBytes = copyTrailer(in, output);
  if (in.error != 0) return failRead();

  if (converting) {
    if (!finishOutput(out, outFile)) {
      std::printf("vem error : Cannot write %s\n", outputPath.c_str());
      removeIncompleteOutput(outputPath, outOpened);
      return kRunFailed;
    }
  }

  reportStats(stats);
  if (stats.endedEarly) {
    // The output, if any, is still the input with its header rewritten: keep it.
    std::printf("vem error : %s ends inside the image data after %" PRId64 " pixels\n",
                inputPath.c_str(), stats.pixelsCounted);
    return kRunFailed;
  }
  return kRunSucceeded;
}

}  // namespace vem
