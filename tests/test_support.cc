/*
 * Builds the byte buffers, scratch folders and program runs that tests stand on. Paths travel as
 * UTF-8 strings, which pathOf and utf8Of convert to and from filesystem paths. InFolder ties the
 * pieces together: input writes a file and remembers its bytes, run starts the program in that
 * folder unless told otherwise, and TearDown compares the remembered bytes with the disk.
 */
#include "test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace vem::test {

void setLe16(Bytes& bytes, std::size_t at, int value) {
  auto u = static_cast<std::uint16_t>(value);
  bytes.at(at) = static_cast<std::uint8_t>(u & 0xFF);
  bytes.at(at + 1) = static_cast<std::uint8_t>(u >> 8);
}

int le16(const Bytes& bytes, std::size_t at) {
  // The cast restores the sign: bytes FF FF combine to 65535 and come back as -1, as setLe16
  // stored it.
  return static_cast<std::int16_t>(bytes.at(at) | bytes.at(at + 1) << 8);
}

Bytes makeHeader(int xMin, int yMin, int xMax, int yMax, int hRes, int vRes) {
  Bytes h(128, 0);
  h[0] = 10;  // ZSoft
  h[1] = 5;   // version 3.0
  h[2] = 1;   // run-length encoded
  h[3] = 8;   // bits per pixel
  setLe16(h, 4, xMin);
  setLe16(h, 6, yMin);
  setLe16(h, 8, xMax);
  setLe16(h, 10, yMax);
  setLe16(h, 12, hRes);
  setLe16(h, 14, vRes);
  for (std::size_t i = 16; i < 64; ++i) h[i] = static_cast<std::uint8_t>(i * 7);
  h[65] = 1;  // planes
  // Bytes per line is the exact width, not rounded up to even: xMin 0 and xMax 4 give 5.
  setLe16(h, 66, xMax - xMin + 1);
  setLe16(h, 68, 1);
  for (std::size_t i = 70; i < 128; ++i) h[i] = static_cast<std::uint8_t>(0xA0 + i);
  return h;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes repeat(std::uint8_t byte, std::size_t count) { return Bytes(count, byte); }

std::filesystem::path pathOf(const std::string& utf8) {
  // Going through u8string makes the bytes count as UTF-8 whatever the platform's narrow encoding
  // is.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8Of(const std::filesystem::path& path) {
  const std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

std::string printed(const std::function<void(std::FILE*)>& body) {
  // A file rather than memory, which not every C library can print to; binary,
  // so that what is compared is what was printed.
  ScratchDir dir;
  const std::string path = dir.file("printed");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot open " + path);
  body(f);
  // Closing flushes the stream, so it must come before the file is read back.
  std::fclose(f);
  const Bytes bytes = readFile(path).value_or(Bytes{});
  return std::string(bytes.begin(), bytes.end());
}

ScratchDir::ScratchDir() {
  static std::atomic<unsigned> made{0};
  // The counter gives two folders made within one clock tick different seeds.
  std::mt19937_64 random(
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) +
      made++);
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate = base / ("vem-test-" + std::to_string(random() % 1000000000));
    std::error_code error;
    // Returns false without an error when the folder already exists, so a name in use is never
    // adopted, and so never deleted by the destructor; the loop draws another.
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = utf8Of(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot make a scratch folder");
}

ScratchDir::~ScratchDir() {
  // The overload taking an error code reports failure without throwing a filesystem error out of
  // the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(pathOf(path_), ignored);
}

void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream f(pathOf(path), std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::optional<Bytes> readFile(const std::string& path, std::size_t limit) {
  std::ifstream f(pathOf(path), std::ios::binary);
  if (!f) return std::nullopt;
  Bytes bytes;
  for (std::istreambuf_iterator<char> it(f), end; it != end && bytes.size() < limit; ++it)
    bytes.push_back(static_cast<std::uint8_t>(*it));
  return bytes;
}

std::vector<std::string> samplePaths() {
  std::vector<std::string> paths;
  for (const auto& e : std::filesystem::directory_iterator(VEM_SAMPLES_DIR))
    if (e.path().extension() == ".pcx")
      paths.push_back(utf8Of(std::filesystem::absolute(e.path())));
  // Directory iteration has no specified order; sorting makes runs repeatable.
  std::sort(paths.begin(), paths.end());
  return paths;
}

bool exists(const std::string& path) {
  std::error_code error;
  // The link itself is examined, not its target, so a dangling symbolic link exists; a failed
  // query counts as absent.
  return std::filesystem::symlink_status(pathOf(path), error).type() !=
             std::filesystem::file_type::not_found &&
         !error;
}

std::vector<std::string> listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(pathOf(folder)))
    names.push_back(utf8Of(e.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

RunResult runVem(const std::vector<std::string>& args, const RunOptions& options) {
  Child child = spawnVem(args, options);
  return waitVem(child);
}

std::string InFolder::input(const std::string& name, const Bytes& bytes) {
  std::string path = dir_.file(name);
  writeFile(path, bytes);
  // Entries are added, not replaced: writing one name twice with different bytes makes TearDown
  // fail on the first.
  inputs_.emplace_back(path, bytes);
  return path;
}

RunResult InFolder::run(const std::vector<std::string>& args, RunOptions options) {
  if (options.cwd.empty()) options.cwd = dir_.path();
  return runVem(args, options);
}

void InFolder::TearDown() {
  // A deleted input reads as nullopt, which equals no Bytes, not even empty ones, so removal fails
  // like alteration.
  for (const auto& [path, bytes] : inputs_) EXPECT_EQ(readFile(path), bytes) << path;
}

}  // namespace vem::test
