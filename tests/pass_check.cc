/*
 * Runs the whole pass in report mode and then in convert mode, and describes in a string whatever
 * does not hold. passProblem judges an in-memory run by rules that need no expected output: byte
 * counts that add up, a pixel count that fits how the scan ended, a copy changed only in its
 * header words. filePassProblem takes the same in-memory run, from memoryPass, as the expected
 * result for a run over files.
 */
#include "pass_check.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <vector>

#include "app/convert_file.h"
#include "pcx/pcx_header.h"
#include "scratch_file.h"

namespace vem::test {

namespace {

// The pass over data in memory, its copy (convert mode) in copy.
PassResult memoryPass(const std::uint8_t* data, std::size_t size, bool converting,
                      std::vector<std::uint8_t>& copy) {
  InputStream in = inputFromMemory(data, size);
  OutputStream out = outputToMemory(copy);
  PassResult r = runPass(in, converting ? &out : nullptr, discardingStream());
  flushOutput(out);  // memory takes every write
  return r;
}

}  // namespace

std::string filePassProblem(const std::uint8_t* data, std::size_t size, std::size_t blockSize,
                            std::size_t windowSize, WindowChoice choice) {
  // Made once and reused: fuzzing makes one a run.
  static const FileHandle inFile = scratchFile();
  static const FileHandle outFile = scratchFile();
  // The handles are made on the first call only, so if that failed, every later call returns here
  // too.
  if (inFile == kNoFile || outFile == kNoFile) return "no scratch files";
  std::ostringstream problem;
  for (bool converting : {false, true}) {
    const char* mode = converting ? "convert: " : "report: ";
    std::vector<std::uint8_t> memCopy;
    const PassResult want = memoryPass(data, size, converting, memCopy);

    // Both files outlive the call, so each mode starts by resetting them. Otherwise report mode
    // would find the copy that the previous call's convert mode wrote.
    if (!refill(inFile, data, size) || !refill(outFile, nullptr, 0))
      return "cannot fill scratch files";
    InputStream in = inputFromFile(inFile, blockSize);
    OutputStream out = outputToFile(outFile);
    mapInput(in, converting ? &out : nullptr, windowSize, 0);
    in.policy.choice = choice;
    const PassResult got = runPass(in, converting ? &out : nullptr, discardingStream());
    if (!flushOutput(out) || got.readFailed) return std::string(mode) + "file stream failed";
    std::ostringstream how;
    how << mode << "blocks of " << blockSize;
    if (windowSize != 0)
      how << ", " << in.policy.mapped << " mapped and " << in.policy.read << " read windows of "
          << windowSize;
    if (!(got.stats == want.stats)) problem << how.str() << ": statistics differ from memory; ";
    // In report mode memCopy is empty, so this also checks that nothing reached the file.
    if (contents(outFile) != memCopy) problem << how.str() << ": copy differs; ";
  }
  return problem.str();
}

std::string passProblem(const std::uint8_t* data, std::size_t size) {
  const auto length = static_cast<std::int64_t>(size);
  std::ostringstream problem;
  for (bool converting : {false, true}) {
    const char* mode = converting ? "convert: " : "report: ";
    std::vector<std::uint8_t> copy;
    const PassResult r = memoryPass(data, size, converting, copy);
    if (r.readFailed) return std::string(mode) + "memory stream failed";

    const ScanStats& s = r.stats;
    // An input of 100 bytes is all header, which leaves 0 for the image data and the palette.
    const std::int64_t header = std::min<std::int64_t>(length, 128);
    if (header + s.dataBytes + s.paletteBytes != length)
      problem << mode << header << " + " << s.dataBytes << " + " << s.paletteBytes
              << " bytes is not " << length << "; ";
    if (s.maxRun < 0 || s.maxRun > 63) problem << mode << "max run " << s.maxRun << "; ";
    // The scan stops once the count exceeds the size, so 8 pixels for size 8 is still an early end
    // and 9 is not. An early end leaves no trailer.
    if (s.endedEarly ? s.pixelsCounted > s.imageSize || s.paletteBytes != 0
                     : s.pixelsCounted <= s.imageSize)
      problem << mode << s.pixelsCounted << " pixels for size " << s.imageSize
              << (s.endedEarly ? " (ended early)" : "") << "; ";
    if (!converting) {
      if (!copy.empty()) problem << mode << "wrote " << copy.size() << " bytes; ";
      continue;
    }

    // Short input is padded to a full header. The return protects the code below, which reads 128
    // bytes of the copy.
    if (copy.size() != std::max<std::size_t>(size, 128)) {
      problem << mode << "copy of " << copy.size() << " bytes; ";
      return problem.str();
    }
    for (std::size_t i = 0; i < copy.size(); ++i) {
      const std::uint8_t want = i < size ? data[i] : 0xFF;
      if ((i < 4 || i >= 16) && copy[i] != want) {
        problem << mode << "byte " << i << " is " << int{copy[i]} << ", not " << int{want} << "; ";
        break;
      }
    }
    PcxHeaderBytes written;
    std::copy_n(copy.begin(), 128, written.begin());
    const PcxHeader h = decodeHeader(written);
    // Only a positive corner is moved to 0; a negative one stays, so it is no problem here.
    if (h.xMin > 0 || h.yMin > 0)
      problem << mode << "window at " << h.xMin << "," << h.yMin << "; ";
    // The sum is an int and the cast wraps it as the header word does: 32767 + 1 gives -32768.
    if (h.hRes != static_cast<std::int16_t>(h.xMax + 1) ||
        h.vRes != static_cast<std::int16_t>(h.yMax + 1))
      problem << mode << "resolution " << h.hRes << " x " << h.vRes << " for a window to " << h.xMax
              << "," << h.yMax << "; ";
    if (s.imageSize != std::int32_t{h.hRes} * std::int32_t{h.vRes})
      problem << mode << "image size " << s.imageSize << "; ";
  }
  return problem.str();
}

}  // namespace vem::test
