#include "io/byte_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "test_support.h"

namespace vem {
namespace {

using test::Bytes;

Bytes patterned(std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + i / 251);
  return b;
}

TEST(InputStream, YieldsEveryByteAcrossBlocksThenStaysAtEnd) {
  test::ScratchDir dir;
  const Bytes bytes = test::concat({patterned(2 * kStreamBufferSize + 77), test::repeat(0xFF, 3)});
  test::writeFile(dir.file("in"), bytes);
  int fd = ::open(dir.file("in").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  InputStream in = inputFromFile(fd);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    ASSERT_EQ(inputPosition(in), static_cast<std::int64_t>(i));
    ASSERT_EQ(readByte(in), bytes[i]) << "at " << i;
  }
  EXPECT_EQ(readByte(in), kEndOfInput);
  EXPECT_EQ(readByte(in), kEndOfInput);
  EXPECT_EQ(in.error, 0);
  ::close(fd);
}

TEST(InputStream, ReadErrorIsNeitherAByteNorTheEnd) {
  int fd = ::open(".", O_RDONLY | O_DIRECTORY);  // read(2) on a directory fails
  ASSERT_GE(fd, 0);
  InputStream in = inputFromFile(fd);
  EXPECT_EQ(readByte(in), kReadError);
  EXPECT_EQ(in.error, EISDIR);
  EXPECT_EQ(readByte(in), kReadError);
  ::close(fd);
}

TEST(InputStream, MemoryInputEndsAfterItsBytes) {
  const Bytes bytes{0x00, 0xFF};
  InputStream in = inputFromMemory(bytes.data(), bytes.size());
  EXPECT_EQ(readByte(in), 0x00);
  EXPECT_EQ(readByte(in), 0xFF);
  EXPECT_EQ(readByte(in), kEndOfInput);
}

TEST(OutputStream, MixedWritesArriveInOrder) {
  test::ScratchDir dir;
  const Bytes big = patterned(3 * kStreamBufferSize + 5);
  int fd = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  OutputStream out = outputToFile(fd);
  Bytes expected;
  // Single bytes, a block that fills the buffer past its end, one larger
  // than the buffer, then single bytes again.
  auto bytes = [&](const std::uint8_t* from, std::size_t count) {
    writeBytes(out, from, count);
    for (std::size_t i = 0; i < count; ++i) expected.push_back(from[i]);
  };
  auto single = [&](std::uint8_t b) {
    writeByte(out, b);
    expected.push_back(b);
  };
  for (std::uint8_t b = 1; b <= 3; ++b) single(b);
  bytes(big.data(), kStreamBufferSize - 1);
  bytes(big.data(), big.size());
  for (std::size_t i = 0; i < kStreamBufferSize + 1; ++i) single(static_cast<std::uint8_t>(i));
  ASSERT_TRUE(flushOutput(out));
  ::close(fd);
  EXPECT_EQ(test::readFile(dir.file("out")), expected);
}

TEST(OutputStream, FirstErrorSticks) {
  int fd = ::open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "no /dev/full on this machine";
  OutputStream out = outputToFile(fd);
  writeByte(out, 1);
  EXPECT_FALSE(flushOutput(out));
  EXPECT_EQ(out.error, ENOSPC);
  writeByte(out, 2);
  EXPECT_FALSE(flushOutput(out));
  EXPECT_EQ(out.error, ENOSPC);
  ::close(fd);
}

}  // namespace
}  // namespace vem
