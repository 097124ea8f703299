/*
 * Compares a scan kernel with the reference scan on the same bytes and puts any difference into
 * words. disagreement runs the kernel twice, once over the whole buffer through scanPackets and
 * once in pieces through spanStats, and holds both results against referenceStats.
 */
#include "scan_compare.h"

#include <sstream>

namespace vem::test {

namespace {

std::string describe(const ScanStats& s) {
  std::ostringstream o;
  o << "{dataBytes " << s.dataBytes << ", maxRun " << s.maxRun << ", imageSize " << s.imageSize
    << ", pixels " << s.pixelsCounted << (s.endedEarly ? ", ended early}" : "}");
  return o.str();
}

}  // namespace

ScanStats referenceStats(const std::uint8_t* data, std::size_t size, std::int64_t imageSize,
                         std::vector<std::uint8_t>* copied) {
  InputStream in = inputFromMemory(data, size);
  std::vector<std::uint8_t> sink;
  OutputStream out = outputToMemory(sink);
  // Without copied the scan gets no output at all, as in report mode.
  ScanStats s = referenceScan(in, copied != nullptr ? &out : nullptr, imageSize);
  flushOutput(out);
  if (copied != nullptr) *copied = std::move(sink);
  return s;
}

ScanStats spanStats(const std::uint8_t* data, std::size_t size, std::int64_t imageSize,
                    ScanKernel kernel, const std::vector<std::size_t>& cuts) {
  // One state serves all the pieces. With C5 00 cut after the first byte, it must carry over that
  // a value byte is still due.
  ScanState state = startScan(imageSize);
  std::size_t at = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(size);
  for (std::size_t end : ends) {
    // Equal cuts just give an empty piece. Stopping at a cut below the position keeps the unsigned
    // subtraction from wrapping.
    if (state.done || end < at) break;
    std::size_t piece = end - at;
    std::size_t taken = scanSpan(state, data + at, piece, kernel);
    at += taken;
    if (taken < piece) break;  // the scan ended inside
  }
  ScanStats s;
  // The position after the last byte taken, so comparing dataBytes also compares the stopping
  // byte.
  s.dataBytes = static_cast<std::int64_t>(at);
  s.maxRun = state.maxRun;
  s.imageSize = imageSize;
  s.pixelsCounted = state.pixels;
  s.endedEarly = !state.done;
  return s;
}

std::string disagreement(const std::uint8_t* data, std::size_t size, std::int64_t imageSize,
                         ScanKernel kernel, const std::vector<std::size_t>& cuts) {
  std::vector<std::uint8_t> wantCopy;
  const ScanStats want = referenceStats(data, size, imageSize, &wantCopy);

  InputStream in = inputFromMemory(data, size);
  std::vector<std::uint8_t> copied;
  OutputStream out = outputToMemory(copied);
  const ScanStats whole = scanPackets(in, &out, imageSize, kernel);
  flushOutput(out);
  const ScanStats pieces = spanStats(data, size, imageSize, kernel, cuts);

  std::ostringstream o;
  if (whole != want)
    o << "whole: " << describe(whole) << " but reference " << describe(want) << "; ";
  // Only the whole-buffer scan is checked for copied bytes, as scanSpan writes no output.
  if (copied != wantCopy) o << "copied bytes differ; ";
  if (pieces != want)
    o << cuts.size() << " cuts: " << describe(pieces) << " but reference " << describe(want);
  return o.str();
}

}  // namespace vem::test
