// The POSIX platform against a real scratch folder: Windows-style paths,
// names in any letter case, and Windows error numbers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

// Gives each test a new scratch folder of its own and deletes it with its contents afterwards.
class PosixPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the unique name over the six X characters in place.
    char pattern[] = "/tmp/kelvaro-platform-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  void Put(const std::string& name, const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the test goes on.
    std::ofstream(root_ / name, std::ios::binary) << bytes;
  }
  // The Windows form of a path under the scratch folder.
  std::string Path(const std::string& name) const {
    // The doubled separator is like the one in the derived configuration folder, so every path
    // built here also checks that it is accepted.
    std::string path = root_.string() + "\\\\" + name;
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    return path;
  }
  std::string Slurp(const std::string& name) const {
    std::ifstream in(root_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Platform& platform_ = SystemPlatform();
  fs::path root_;
};

TEST_F(PosixPlatform, NamesMatchInAnyLetterCase) {
  Put("fs9.cfg", "abc");
  fs::create_directory(root_ / "Sub");
  Put("Sub/Fs9.cfg", "");
  EXPECT_TRUE(platform_.FileExists(Path("Fs9.CFG")));
  EXPECT_TRUE(platform_.FileExists(Path("SUB\\fs9.CFG")));
  EXPECT_FALSE(platform_.FileExists(Path("Fs9TMP.cfg")));
  // The folder "Sub" matches this name, but a folder does not count as a file.
  EXPECT_FALSE(platform_.FileExists(Path("sub")));

  FileHandle file = 0;
  ASSERT_EQ(platform_.OpenForReading(Path("FS9.Cfg"), &file), 0);
  char buffer[128];
  std::size_t count = 0;
  ASSERT_EQ(platform_.Read(file, buffer, sizeof buffer, &count), 0);
  EXPECT_EQ(std::string(buffer, count), "abc");
  // The end of the file is a successful read of 0 bytes, not an error.
  ASSERT_EQ(platform_.Read(file, buffer, sizeof buffer, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(platform_.Close(file), 0);
}

TEST_F(PosixPlatform, ReplaceKeepsOneFileUnderItsOldSpelling) {
  Put("fs9.cfg", "old");
  FileHandle file = 0;
  ASSERT_EQ(platform_.CreateForWriting(Path("Fs9TMP.cfg"), &file), 0);
  ASSERT_EQ(platform_.Write(file, "new", 3), 0);
  ASSERT_EQ(platform_.Sync(file), 0);
  ASSERT_EQ(platform_.Close(file), 0);
  ASSERT_EQ(platform_.Replace(Path("Fs9TMP.cfg"), Path("Fs9.CFG")), 0);
  EXPECT_EQ(Slurp("fs9.cfg"), "new");
  // On a file system that tells letter cases apart, a plain rename to "Fs9.CFG" would leave
  // "fs9.cfg" beside it; the count of one entry rules that out.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), {}), 1);
}

// 2 means that the file is missing, 3 that its folder is, and 5 that access is denied. Using a
// regular file as a folder, as in "file\\missing", counts as a missing folder.
TEST_F(PosixPlatform, ErrorsAreWindowsNumbers) {
  Put("file", "");
  fs::create_directory(root_ / "folder");
  FileHandle file = 0;
  EXPECT_EQ(platform_.OpenForReading(Path("missing"), &file), 2);
  EXPECT_EQ(platform_.OpenForReading(Path("nowhere\\missing"), &file), 3);
  EXPECT_EQ(platform_.OpenForReading(Path("file\\missing"), &file), 3);
  EXPECT_EQ(platform_.OpenForReading(Path("folder"), &file), 5);
  EXPECT_EQ(platform_.CreateForWriting(Path("folder"), &file), 5);
  EXPECT_EQ(platform_.CreateForWriting(Path("nowhere\\new"), &file), 3);
  EXPECT_EQ(platform_.Replace(Path("missing"), Path("file")), 2);
}

TEST_F(PosixPlatform, TempDirectoryEndsWithASeparator) {
  const char* saved = std::getenv("TMPDIR");
  // Copied before the loop, because changing the variable can invalidate the text that getenv
  // pointed to. Afterwards the pointer is only compared with null.
  const std::string restore = saved ? saved : "";
  const struct {
    const char* value;
    std::string folder;
  } cases[] = {
      {nullptr, "/tmp/"}, {"", "/tmp/"}, {"/x", "/x/"}, {"/x/y/", "/x/y/"}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv("TMPDIR", c.value, 1);
    } else {
      unsetenv("TMPDIR");
    }
    // EXPECT, not ASSERT, so that a mismatch does not skip restoring the variable below.
    EXPECT_EQ(platform_.TempDirectory(), c.folder);
  }
  if (saved) {
    setenv("TMPDIR", restore.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST_F(PosixPlatform, KnowsItsOwnExecutable) {
  // Holds only while the test program is built under this name.
  EXPECT_EQ(fs::path(platform_.ExecutablePath()).filename(), "kelvaro_tests");
  EXPECT_EQ(platform_.LowerCase("KeLvArO.EXE"), "kelvaro.exe");
}

}  // namespace
