// The engine's MIME reader on its own: inputs that the executable cannot be given cheaply.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "engine_runner.h"
#include "mail/mime_summary.h"

using namespace engine_test;

TEST(MimeReader, MessageBeyondFourGibibytesIsRefusedNotOverrun) {
  // A sparse file takes no space; its mapping reads as zeros.
  TempDir dir;
  const std::string path = (dir / "huge").string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::uint64_t size = (std::uint64_t{1} << 32) + 16;
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ASSERT_EQ(::pwrite(fd, "Subject: huge\n\n", 15, 0), 15);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  tamlo::MimeReader reader;
  tamlo::ParsedMessage parsed;
  EXPECT_FALSE(reader.parse(std::string_view(static_cast<const char*>(map), size), parsed));
  EXPECT_FALSE(parsed);
  // The reader stays usable.
  EXPECT_TRUE(reader.parse("Subject: small\n\nbody\n", parsed));
  ::munmap(map, size);
}
