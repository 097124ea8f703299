#include "app/convert_file.h"

#include <cinttypes>
#include <cstdio>

#include "app/output_file.h"
#include "io/byte_stream.h"
#include "io/input.h"
#include "io/interrupt_guard.h"
#include "io/process.h"
#include "io/spelling.h"
#include "pcx/pcx_header.h"
#include "pcx/pcx_scan.h"

namespace vem {

namespace {

// Closes the input on every way out of the run.
struct InputCloser {
  explicit InputCloser(FileHandle opened) : file(opened) {}
  FileHandle file;
  InputCloser(const InputCloser&) = delete;
  InputCloser& operator=(const InputCloser&) = delete;
  ~InputCloser() { close(); }
  void close() {
    if (file != kNoFile) closeFile(file);
    file = kNoFile;
  }
};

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
  const bool converting = !outputPath.empty();
  installInterruptGuard(converting);
  InputCloser input{openInput(inputPath)};
  // The input's identity is needed to tell it from the output, and from a
  // standard output that is a file (vem x.pcx >> x.pcx would write the report
  // into the input). A report on a terminal or a pipe does without, and finds
  // a directory from its first read instead.
  const FileInfo standardOutput = infoOfStandardOutput();
  const bool needIdentity = converting || standardOutput.kind == FileKind::Regular;
  const FileInfo inInfo = input.file == kNoFile ? FileInfo{}
                          : needIdentity        ? infoOfFile(input.file)
                                                : FileInfo{FileKind::Regular, {}};
  // A directory opens read-only on Linux but holds no bytes to read.
  if (inInfo.kind == FileKind::Missing || inInfo.kind == FileKind::Directory) {
    std::printf("vem error : Cannot open %s for Binary Input\n", inputPath.c_str());
    return kRunFailed;
  }
  // Refused before anything is read, and said where it does not land in the
  // input.
  if (inInfo.kind == FileKind::Regular && standardOutput.kind == FileKind::Regular &&
      oneFile(standardOutput, standardOutputFile(), inInfo, input.file)) {
    std::fprintf(stderr, "vem: %s is also standard output: not read\n", inputPath.c_str());
    return kRunFailed;
  }

  // What the run allocates, before the output is made or cut: memory too
  // short for it fails the run (see main) before the old output is touched.
  InputStream in = inputFromFile(input.file);
  OutputStream out = converting ? outputToFile(kNoFile) : OutputStream{};

  OutputFile output;
  if (converting) {
    switch (openOutput(outputPath, inInfo, input.file, output)) {
      case OutputOpening::Ready: break;
      case OutputOpening::SameAsInput: std::fputs(kSameFileMessage, stdout); return kRunFailed;
      case OutputOpening::CannotOpen:
        std::printf("vem error : Cannot open %s for binary Output\n", outputPath.c_str());
        return kRunFailed;
    }
  }

  out.file = output.file;
  mapInput(in, converting ? &out : nullptr);
  PassResult pass = runPass(in, converting ? &out : nullptr);
  if (pass.readFailed) {
    std::printf(isDirectoryError(in.error) ? "vem error : Cannot open %s for Binary Input\n"
                                           : "vem error : Cannot read %s\n",
                inputPath.c_str());
    abandonOutput(output);
    return kRunFailed;
  }
  input.close();  // the input first, then the output
  if (converting && !flushOutput(out)) {
    abandonOutput(output);
    std::printf("vem error : Cannot write %s\n", outputPath.c_str());
    return kRunFailed;
  }

  const ScanStats& stats = pass.stats;
  reportStats(stats);
  if (stats.endedEarly) {
    // The output, if any, is still the input with its header rewritten: keep it.
    std::printf("vem error : %s ends inside the image data after %" PRId64 " pixels\n",
                inputPath.c_str(), stats.pixelsCounted);
  }
  // The whole report is out before the copy takes the output name: one that
  // standard output refuses (/dev/full, a closed pipe) fails the run as a
  // failed write to the output would, and main says so.
  const bool reported = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
  switch (converting ? finishOutput(output, reported) : OutputFinish::Done) {
    case OutputFinish::Done: break;
    case OutputFinish::NotReplaced:
      std::printf("vem error : Cannot replace %s\n", outputPath.c_str());
      return kRunFailed;
    case OutputFinish::NotWritten:
      if (reported) std::printf("vem error : Cannot write %s\n", outputPath.c_str());
      return kRunFailed;
  }
  return reported && !stats.endedEarly ? kRunSucceeded : kRunFailed;
}

}  // namespace vem
