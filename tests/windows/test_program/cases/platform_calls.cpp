// The platform's own calls, against the system's real files: the one call
// no case of the program reaches under Wine, which lets a program create a
// file over a hidden one. The rewrite asks for a work file to be made plain
// only when Windows has refused to create it.
#include <gtest/gtest.h>

#include <string>

#include "harness/files.h"
#include "harness/settings.h"
#include "harness/text.h"
#include "platform/platform.h"

namespace {

// It makes a hidden or system file plain, and leaves a read-only file, a
// folder, a plain file and a missing one as they are.
enum class Entry { File, Folder, Missing };
struct AttributeCase {
  const char* name;
  Entry entry;
  DWORD before;  // Set before the call; 0 for none.
  bool cleared;  // What the call is to return.
  DWORD after;   // The examined attributes after it.
};
std::ostream& operator<<(std::ostream& stream, const AttributeCase& tested) {
  return stream << tested.name;
}

// The attributes the cases set and look at. Others, such as the archive
// attribute Wine gives every file, do not matter here.
constexpr DWORD ExaminedAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
    FILE_ATTRIBUTE_DIRECTORY;

constexpr AttributeCase AttributeCases[] = {
    {"hidden", Entry::File, FILE_ATTRIBUTE_HIDDEN, true, 0},
    {"system", Entry::File, FILE_ATTRIBUTE_SYSTEM, true, 0},
    {"hidden_system", Entry::File,
     FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, true, 0},
    {"hidden_read_only", Entry::File,
     FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY, false,
     FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY},
    {"plain", Entry::File, 0, false, 0},
    {"hidden_folder", Entry::Folder, FILE_ATTRIBUTE_HIDDEN, false,
     FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY},
    {"missing", Entry::Missing, 0, false, 0},
};

DWORD Examined(const std::wstring& path) {
  const std::optional<DWORD> attributes = AttributesOf(path);
  return attributes ? *attributes & ExaminedAttributes : 0;
}

class ClearHiddenAndSystem : public testing::TestWithParam<AttributeCase> {
 protected:
  // Makes the entry with the case's attributes.
  void MakeTheEntry(const std::wstring& path) {
    const AttributeCase& tested = GetParam();
    if (tested.entry == Entry::Folder) {
      ASSERT_TRUE(MakeFolders(path));
    } else if (tested.entry == Entry::File) {
      ASSERT_TRUE(WriteBytes(path, {}));
    }
    if (tested.entry != Entry::Missing) {
      // The other attributes go first: Wine keeps them in the file's
      // extended attributes, which it may no longer write once the file is
      // read-only.
      const DWORD others =
          tested.before & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
      ASSERT_TRUE(
          SetAttributes(path, others != 0 ? others : FILE_ATTRIBUTE_NORMAL));
      ASSERT_TRUE(SetAttributes(
          path, tested.before != 0 ? tested.before : FILE_ATTRIBUTE_NORMAL));
    }
    ASSERT_EQ(Examined(path), tested.before | (tested.entry == Entry::Folder
                                                   ? FILE_ATTRIBUTE_DIRECTORY
                                                   : 0))
        << "the entry could not be set up";
  }
};

TEST_P(ClearHiddenAndSystem, KeepsItsContract) {
  const AttributeCase& tested = GetParam();
  const std::wstring folder =
      Given.scratch + L"\\clear_attributes_" + Wide(tested.name);
  ASSERT_TRUE(MakeFolders(folder));
  const std::wstring path = folder + L"\\entry";
  ASSERT_NO_FATAL_FAILURE(MakeTheEntry(path));

  // The platform takes paths in the system's ANSI code page.
  EXPECT_EQ(SystemPlatform().ClearHiddenAndSystem(Encoded(path, CP_ACP)),
            tested.cleared);
  EXPECT_EQ(Examined(path), tested.after);
  RemoveTree(folder);
}

std::string AttributeCaseName(
    const testing::TestParamInfo<AttributeCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(PlatformCalls, ClearHiddenAndSystem,
                         testing::ValuesIn(AttributeCases), AttributeCaseName);

}  // namespace
