/*
 * Exercises the buffered byte streams against real files in scratch folders, a memory block and a
 * device that refuses writes. The input tests read one byte at a time and check that data, end of
 * input and a read error stay distinct, also when asked again. The output tests mix single bytes
 * with blocks sized around kStreamBufferSize, then flush and compare the file or the stored error.
 * The streams borrow the file handle, so each file test closes it itself, after its last stream
 * call.
 */
#include "io/byte_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "io/in_place.h"
#include "io/input.h"

#include "test_support.h"

namespace vem {
namespace {

using test::Bytes;

// The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, byte 256 is 1.
Bytes patterned(std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + i / 251);
  return b;
}

TEST(InputStream, YieldsEveryByteAcrossBlocksThenStaysAtEnd) {
  test::ScratchDir dir;
  // The closing 0xFF bytes must come back as 255; sign extension would make them -1.
  const Bytes bytes = test::concat({patterned(2 * kStreamBufferSize + 77), test::repeat(0xFF, 3)});
  test::writeFile(dir.file("in"), bytes);
  FileHandle file = openInput(dir.file("in"));
  ASSERT_NE(file, kNoFile);
  InputStream in = inputFromFile(file);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Checked before each read, so the position has to count bytes handed out, not bytes already
    // buffered.
    ASSERT_EQ(inputPosition(in), static_cast<std::int64_t>(i));
    ASSERT_EQ(readByte(in), bytes[i]) << "at " << i;
  }
  EXPECT_EQ(readByte(in), kEndOfInput);
  EXPECT_EQ(readByte(in), kEndOfInput);
  EXPECT_EQ(in.error, 0);
  closeFile(file);
}

TEST(InputStream, ReadErrorIsNeitherAByteNorTheEnd) {
  // A file opened for writing only cannot be read, on every system.
  test::ScratchDir dir;
  test::writeFile(dir.file("in"), {0x01, 0x02});
  FileHandle file = openInPlace(dir.file("in"));
  ASSERT_NE(file, kNoFile);
  InputStream in = inputFromFile(file);
  EXPECT_EQ(readByte(in), kReadError);
  EXPECT_NE(in.error, 0);
  EXPECT_EQ(readByte(in), kReadError);
  closeFile(file);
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
  test::writeFile(dir.file("out"), {});
  FileHandle file = openInPlace(dir.file("out"));
  ASSERT_NE(file, kNoFile);
  OutputStream out = outputToFile(file);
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
  // The first failed write's cause, and how far the file had got.
  auto failure = [&] {
    return "errno " + std::to_string(out.error) + " (" + std::strerror(out.error) + ") after " +
           std::to_string(out.sent) + " bytes";
  };
  for (std::uint8_t b = 1; b <= 3; ++b) single(b);
  // With 3 bytes already written, this block brings the total to kStreamBufferSize + 2, so it
  // straddles the buffer's end.
  bytes(big.data(), kStreamBufferSize - 1);
  ASSERT_EQ(out.error, 0) << failure();
  bytes(big.data(), big.size());
  ASSERT_EQ(out.error, 0) << failure();
  for (std::size_t i = 0; i < kStreamBufferSize + 1; ++i) single(static_cast<std::uint8_t>(i));
  // closeFile gets only the handle and knows nothing of bytes still held in the stream, so the
  // flush must come first.
  ASSERT_TRUE(flushOutput(out)) << failure();
  closeFile(file);
  EXPECT_EQ(test::readFile(dir.file("out")), expected);
}

TEST(OutputStream, FirstErrorSticks) {
  if (!test::systemFile("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  FileHandle file = openInPlace("/dev/full");
  ASSERT_NE(file, kNoFile);
  OutputStream out = outputToFile(file);
  writeByte(out, 1);
  // /dev/full opens normally but fails writes with ENOSPC; a single byte may sit in the buffer
  // until this flush.
  EXPECT_FALSE(flushOutput(out));
  EXPECT_EQ(out.error, ENOSPC);
  writeByte(out, 2);
  EXPECT_FALSE(flushOutput(out));
  EXPECT_EQ(out.error, ENOSPC);
  closeFile(file);
}

}  // namespace
}  // namespace vem
