// The fast scan against the reference scan, for the tests and the fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pcx/pcx_scan.h"
#include "pcx/scan_kernels.h"

namespace vem::test {

// The reference scan of data, with the bytes it copies.
ScanStats referenceStats(const std::uint8_t* data, std::size_t size, std::int64_t imageSize,
                         std::vector<std::uint8_t>* copied = nullptr);

// The kernel fed through scanSpan in pieces ending at cuts (ascending), as a
// stream's blocks would be.
ScanStats spanStats(const std::uint8_t* data, std::size_t size, std::int64_t imageSize,
                    ScanKernel kernel, const std::vector<std::size_t>& cuts);

// Empty when the kernel gives the reference's statistics, stopping byte and
// copied bytes, both over a whole buffer and in pieces; else what differs.
std::string disagreement(const std::uint8_t* data, std::size_t size, std::int64_t imageSize,
                         ScanKernel kernel, const std::vector<std::size_t>& cuts = {});

}  // namespace vem::test
