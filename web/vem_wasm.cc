// The page's core: one report over the File the worker holds, with the
// command line's header stage, scan and messages, and the header of the
// normalised copy, which the page puts in front of the File's own bytes.
#include <emscripten.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "io/byte_stream.h"
#include "pcx/pcx_header.h"
#include "pcx/pcx_scan.h"

namespace {

struct WebRun {
  std::string report;  // what vem FILE prints
  int status = 0;      // its exit status
  bool copyReady = false;
  vem::PcxHeaderBytes copyHeader{};  // the first 128 bytes of vem FILE OUT's copy
};

WebRun lastRun;

// Text printed to a stream in memory, kept as a string.
struct Printed {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* file = open_memstream(&text, &size);
  Printed() = default;
  Printed(const Printed&) = delete;
  Printed& operator=(const Printed&) = delete;
  std::string take() {
    std::fclose(file);
    file = nullptr;
    std::string s(text, size);
    std::free(text);
    text = nullptr;
    return s;
  }
  ~Printed() {
    if (file != nullptr) take();
  }
};

void run(const std::string& name, std::size_t blockSize) {
  using namespace vem;
  lastRun = WebRun{};
  Printed report;
  InputStream in = inputFromFile(0, blockSize);
  auto readFailed = [&] {
    std::fprintf(report.file,
                 in.error == ENOENT ? "vem error : Cannot open %s for Binary Input\n"
                                    : "vem error : Cannot read %s\n",
                 name.c_str());
    lastRun.report = report.take();
  };
  const PcxHeader header = readHeader(in);
  if (in.error != 0) return readFailed();
  reportHeader(header, report.file);
  ScanStats stats = scanImageData(in, nullptr, header);
  if (!stats.endedEarly) stats.paletteBytes = copyTrailer(in, nullptr);
  if (in.error != 0) return readFailed();
  reportStats(stats, report.file);
  if (stats.endedEarly) {
    std::fprintf(report.file,
                 "vem error : %s ends inside the image data after %" PRId64 " pixels\n",
                 name.c_str(), stats.pixelsCounted);
  }
  lastRun.status = stats.endedEarly ? 0 : 1;
  lastRun.report = report.take();

  // The copy is the input with this header: what the scan of a conversion
  // finds changes only the report, never the bytes.
  PcxHeader normalised = header;
  Printed conversion;
  normaliseHeader(normalised, conversion.file);
  lastRun.copyHeader = encodeHeader(normalised);
  lastRun.copyReady = true;
}

}  // namespace

extern "C" {

// Reports on the worker's File, named name (UTF-8), reading blocks of
// blockSize bytes; returns the exit status vem FILE would give.
EMSCRIPTEN_KEEPALIVE int vemRun(const char* name, double blockSize) {
  run(name, static_cast<std::size_t>(blockSize));
  return lastRun.status;
}

EMSCRIPTEN_KEEPALIVE const char* vemReport() { return lastRun.report.data(); }
EMSCRIPTEN_KEEPALIVE int vemReportSize() { return static_cast<int>(lastRun.report.size()); }

// The copy's header, or null where no copy can be made (the File could not
// be read).
EMSCRIPTEN_KEEPALIVE const std::uint8_t* vemCopyHeader() {
  return lastRun.copyReady ? lastRun.copyHeader.data() : nullptr;
}

}  // extern "C"
