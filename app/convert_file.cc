#include "app/convert_file.h"

#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/output_guard.h"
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

// Flushes and closes; false if any write, the flush or the close failed.
bool finishOutput(OutputStream& out, FdCloser& file) {
  bool ok = flushOutput(out);
  int fd = file.fd;
  file.fd = -1;
  return ::close(fd) == 0 && ok;
}

}  // namespace

PassResult runPass(InputStream& in, OutputStream* out, std::FILE* report) {
  PassResult r;
  PcxHeader header = readHeader(in);
  if (in.error != 0) {
    r.readFailed = true;
    return r;
  }
  reportHeader(header, report);
  if (out != nullptr) {
    normaliseHeader(header, report);
    writeHeader(header, *out);
  }
  r.stats = scanImageData(in, out, header);
  if (!r.stats.endedEarly) r.stats.paletteBytes = copyTrailer(in, out);
  r.readFailed = in.error != 0;
  return r;
}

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
  if (converting) {
    // Another name for the input (a link, ./name) would be truncated before
    // it is read.
    struct stat outInfo {};
    if (::stat(outputPath.c_str(), &outInfo) == 0 && sameFile(inInfo, outInfo)) {
      std::fputs(kSameFileMessage, stdout);
      return kRunFailed;
    }
    outFile.fd = createGuardedOutput(outputPath);
    if (outFile.fd < 0) {
      std::printf("vem error : Cannot open %s for binary Output\n", outputPath.c_str());
      return kRunFailed;
    }
  }

  InputStream in = inputFromFd(inFile.fd);
  OutputStream out = converting ? outputToFd(outFile.fd) : OutputStream{};
  PassResult pass = runPass(in, converting ? &out : nullptr);
  if (pass.readFailed) {
    std::printf("vem error : Cannot read %s\n", inputPath.c_str());
    removeGuardedOutput();
    return kRunFailed;
  }
  ::close(inFile.fd);  // the input first, then the output
  inFile.fd = -1;
  if (converting) {
    if (!finishOutput(out, outFile)) {
      std::printf("vem error : Cannot write %s\n", outputPath.c_str());
      removeGuardedOutput();
      return kRunFailed;
    }
    releaseGuardedOutput();
  }

  const ScanStats& stats = pass.stats;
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
