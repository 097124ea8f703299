// Helpers shared by the tests: byte fixtures, scratch folders, running the
// real binary.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vem::test {

using Bytes = std::vector<std::uint8_t>;

// A header of typical 8-bit values with the given window and resolution words.
Bytes makeHeader(int xMin, int yMin, int xMax, int yMax, int hRes, int vRes);
void setLe16(Bytes& bytes, std::size_t at, int value);
Bytes concat(std::initializer_list<Bytes> parts);
Bytes repeat(std::uint8_t byte, std::size_t count);

// A test name from a table case's name field.
template <class Case>
std::string caseName(const testing::TestParamInfo<Case>& param) {
  std::string n = param.param.name;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

// Whatever body prints on the stream it is given.
std::string printed(const std::function<void(std::FILE*)>& body);

// A fresh folder, removed with everything in it when the value goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const Bytes& bytes);
// The .pcx files of samples/, sorted.
std::vector<std::string> samplePaths();
// The whole file, or its first limit bytes.
std::optional<Bytes> readFile(const std::string& path, std::size_t limit = SIZE_MAX);
bool exists(const std::string& path);

struct RunOptions {
  std::string cwd;                  // empty: the test's own
  std::string stdoutPath;           // empty: captured
  long long fileSizeLimit = -1;     // RLIMIT_FSIZE in bytes; -1: unchanged
  std::vector<int> ignoredSignals;  // ignored when vem starts, as nohup does
  std::optional<std::vector<std::string>> environment;  // unset: the test's own
};

struct RunResult {
  int exitStatus = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// A vem started and not yet waited for.
struct Child {
  int pid = -1;
  int outFd = -1;
  int errFd = -1;
};

// vem is started directly, or through the emulator in a cross build.
Child spawnVem(const std::vector<std::string>& args, const RunOptions& options = {});
RunResult waitVem(Child& child);
RunResult runVem(const std::vector<std::string>& args, const RunOptions& options = {});

}  // namespace vem::test
