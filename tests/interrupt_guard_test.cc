// Faults met by the real binary: a file-size limit mid-write, interruption by
// a signal mid-convert, an address space just too small. The input is
// unchanged, an output that existed before keeps its bytes (or, written in
// place, is left empty), and nothing else is left in the folder.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "fixtures.h"
#include "io/byte_stream.h"
#include "test_support.h"

namespace vem {
namespace {

using test::Bytes;
using test::RunResult;

// 600 x 500 pixels, all literals: 300,000 bytes of image data, then a palette.
Bytes largeImage() { return test::bigImage(0x01, 0x22); }

// The same bytes with every one of them after the header trailer.
Bytes largeTrailer() {
  Bytes b = largeImage();
  test::setLe16(b, 12, -1);
  test::setLe16(b, 8, -2);  // converting: hRes = xMax + 1 = -1, a negative size
  return b;
}

struct LimitCase {
  const char* name;
  Bytes (*input)();
  bool callerIgnoresSigxfsz;
  int failedRead = 0;  // this read of the input fails (the seam), if the run still reads then
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class FileSizeLimit : public testing::TestWithParam<LimitCase> {};

const Bytes& kOldOutput = test::kOldOutput;

TEST_P(FileSizeLimit, IsAWriteErrorAndLeavesTheOldOutput) {
  const LimitCase& c = GetParam();
  test::ScratchDir dir;
  const Bytes original = c.input();
  test::writeFile(dir.file("in.pcx"), original);
  test::writeFile(dir.file("out.pcx"), kOldOutput);
  test::RunOptions options;
  options.cwd = dir.path();
  options.fileSizeLimit = 100000;
  if (c.callerIgnoresSigxfsz) options.ignoredSignals = {SIGXFSZ};
  // The write fails in the scan of the second block: nothing more is read.
  test::Seam seam;
  if (c.failedRead != 0) {
    if (auto why = test::Seam::unavailable()) GTEST_SKIP() << *why;
    seam.fail("read", c.failedRead, EIO, {"in.pcx"});
    options.seam = &seam;
  }

  RunResult r = test::runVem({"in.pcx", "out.pcx"}, options);
  if (c.failedRead != 0) {
    if (auto why = seam.notLoaded()) GTEST_SKIP() << *why;
    EXPECT_FALSE(seam.fired(0)) << "the input was read on after the failed write";
  }
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitStatus, 0);
  const std::string tail = "vem error : Cannot write out.pcx\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
  EXPECT_EQ(r.out.find("Pcx File Stats"), std::string::npos) << "statistics of a failed run";
  EXPECT_EQ(test::readFile(dir.file("out.pcx")), kOldOutput);
  EXPECT_EQ(test::listing(dir.path()), (std::vector<std::string>{"in.pcx", "out.pcx"}));
  EXPECT_EQ(test::readFile(dir.file("in.pcx")), original);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileSizeLimit,
    testing::Values(LimitCase{"in_the_scan_sigxfsz_ignored", largeImage, true},
                    LimitCase{"in_the_scan_sigxfsz_default", largeImage, false},
                    LimitCase{"in_the_scan_nothing_read_after_it", largeImage, false, 3},
                    LimitCase{"in_the_trailer_sigxfsz_ignored", largeTrailer, true},
                    LimitCase{"in_the_trailer_sigxfsz_default", largeTrailer, false}),
    test::caseName<LimitCase>);

// Feeds vem through a FIFO, so that it waits mid-convert for bytes that have
// not come yet. Every signal whose default ends a process, on the new file
// (unnamed on Linux; named from its making in the generic POSIX build).
class Interrupted : public testing::TestWithParam<test::EndingSignal> {
 protected:
  void SetUp() override {
    fifo_ = dir_.file("in.fifo");
    if (::mkfifo(fifo_.c_str(), 0600) != 0) GTEST_SKIP() << "cannot make a FIFO here";
  }

  // Starts vem onto an existing out.pcx and hands it the header and half of
  // the image data.
  test::Child startHalfway(const test::RunOptions& extra = {}) {
    test::writeFile(dir_.file("out.pcx"), kOldOutput);
    test::RunOptions options = extra;
    options.cwd = dir_.path();
    test::Child child = test::spawnVem({"in.fifo", "out.pcx"}, options);
    feed_.emplace(fifo_, largeImage());
    EXPECT_TRUE(feed_->ready());
    // Read but for a page, which vem does only after making its new file
    // (unnamed where the system allows). Its run is then between that and
    // its end, which needs the rest of the input: whatever it does
    // meanwhile, a signal finds it mid-copy.
    EXPECT_TRUE(feed_->upTo(128 + 150000));
    return child;
  }

  test::ScratchDir dir_;
  std::string fifo_;
  std::optional<test::FifoFeed> feed_;
};

TEST_P(Interrupted, LeavesTheOldOutputAndDiesByTheSignal) {
  const int sig = GetParam().number;
  test::Child child = startHalfway();
  ASSERT_EQ(::kill(child.pid, sig), 0);
  feed_->close();
  RunResult r = test::waitVem(child);
  EXPECT_EQ(r.signal, sig) << "exit status " << r.exitStatus << ", printed:\n" << r.out;
  EXPECT_EQ(test::readFile(dir_.file("out.pcx")), kOldOutput);
  EXPECT_EQ(test::listing(dir_.path()), (std::vector<std::string>{"in.fifo", "out.pcx"}));
}

TEST_P(Interrupted, SignalIgnoredAtStartStaysIgnored) {
  const int sig = GetParam().number;
  test::RunOptions options;
  options.ignoredSignals = {sig};
  test::Child child = startHalfway(options);
  ASSERT_EQ(::kill(child.pid, sig), 0);
  const Bytes image = largeImage();
  ASSERT_TRUE(feed_->rest());
  feed_->close();
  RunResult r = test::waitVem(child);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitStatus, 1) << r.out;
  auto out = test::readFile(dir_.file("out.pcx"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), image.size());
  EXPECT_EQ(test::listing(dir_.path()), (std::vector<std::string>{"in.fifo", "out.pcx"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, testing::ValuesIn(test::endingSignals()),
                         test::caseName<test::EndingSignal>);

// The memory a run needs, taken before the output is cut: with an address
// space just too small, whatever fails is a failed run with a message,
// never an abort (nor a partial output).
TEST(AddressSpace, JustTooSmallIsAFailedRunWithAMessageAndNoPartialOutput) {
  if (test::kSanitized) GTEST_SKIP() << "a sanitized vem needs its shadow memory";
  if (test::emulated()) GTEST_SKIP() << "the limit would bind the emulator, not vem";
  test::ScratchDir dir;
  const int nobody = test::kNobody;
  test::RunOptions options;
  options.cwd = dir.path();
  if (::geteuid() == 0) {  // in place only where the folder binds: as nobody
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    if (auto why = test::cannotRunAs(nobody, nobody, dir.path())) GTEST_SKIP() << *why;
    options.uid = options.gid = nobody;
  }
  const Bytes image = largeImage();
  test::writeFile(dir.file("in.pcx"), image);
  const std::string folder = dir.file("ro"), out = folder + "/out.pcx";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  test::writeFile(out, kOldOutput);
  if (options.uid >= 0) {
    ASSERT_EQ(::chown(out.c_str(), nobody, nobody), 0);
  }
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);

  // True when the run completed; a failure that is not clean fails the test.
  auto completes = [&](long long limit) {
    test::writeFile(out, kOldOutput);
    options.addressSpaceLimit = limit;
    RunResult r = test::runVem({"in.pcx", "ro/out.pcx"}, options);
    const auto left = test::readFile(out);
    const std::string at = "at " + std::to_string(limit / 1024) + " KiB: ";
    if (r.exitStatus == 1 && left == image) return true;
    if (r.exitStatus == 127 && left == kOldOutput) return false;  // the loader could not map libc
    EXPECT_EQ(r.exitStatus, 0) << at << "killed by signal " << r.signal << "\n" << r.out << r.err;
    EXPECT_TRUE(r.err == "vem: out of memory\n" || r.out.find("vem error : ") != std::string::npos)
        << at << r.out << r.err;
    EXPECT_TRUE(left == kOldOutput || left == Bytes{}) << at << "a partial output";
    return false;
  };
  constexpr long long kPage = 4096;
  long long fails = 0, works = 1LL << 30;
  ASSERT_TRUE(completes(works));
  while (works - fails > kPage) {
    const long long middle = (fails + works) / 2 / kPage * kPage;
    (completes(middle) ? works : fails) = middle;
    if (HasFailure()) return;
  }
  // Every limit in the last MiB below the least that works.
  for (long long limit = works - kPage; limit > works - (1 << 20) && !HasFailure(); limit -= kPage)
    completes(limit);
  ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(test::listing(folder), (std::vector<std::string>{"out.pcx"}));
  EXPECT_EQ(test::readFile(dir.file("in.pcx")), image);
}

void noteSignal(int) {}

TEST(OutputStream, WritesCutShortOrInterruptedBySignalsAreCarriedOn) {
  // Into a pipe that holds a page, whose reader signals the writer after
  // each page it takes: a blocked write then returns what it has put so far
  // (or EINTR before the first byte), and the stream must go on from there.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  if (!test::holdOnePage(ends[1])) GTEST_SKIP() << "cannot set a pipe's size here";
  struct sigaction interrupting = {}, before = {};
  interrupting.sa_handler = noteSignal;  // no SA_RESTART
  ASSERT_EQ(::sigaction(SIGUSR1, &interrupting, &before), 0);
  Bytes sent(5 * kStreamBufferSize + 17);
  for (std::size_t i = 0; i < sent.size(); ++i)
    sent[i] = static_cast<std::uint8_t>(i * 7 + i / 509);
  const pthread_t writer = ::pthread_self();
  Bytes got;
  std::thread reader([&] {
    std::uint8_t page[4096];
    for (ssize_t n; (n = ::read(ends[0], page, sizeof page)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      got.insert(got.end(), page, page + n);
      ::pthread_kill(writer, SIGUSR1);
    }
  });
  OutputStream out = outputToFile(ends[1]);
  writeBytes(out, sent.data(), 3);
  writeBytes(out, sent.data() + 3, sent.size() - 3);
  const bool flushed = flushOutput(out);
  const int error = out.error;
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  ::sigaction(SIGUSR1, &before, nullptr);
  EXPECT_TRUE(flushed) << "errno " << error << " (" << std::strerror(error) << ")";
  EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace vem
