/*
 * Exercises the file, mapping and folder calls against a simulated root that the fixture sets up
 * for each test. Results are checked twice where it matters: through the win32 calls and through
 * stat or std::filesystem on the same path. An expected failure is tested by its return value
 * first and by GetLastError straight after, before another call can replace the code.
 */
#include <sys/stat.h>

#include <cstring>

#include <gtest/gtest.h>

#include "win32/FilesSim.h"
#include "win32/Windows.h"
#include "win32/internal/Text.h"

namespace win32 {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  std::u16string PathOf(const std::string& name) {
    return detail::ToUtf16((root_.path() / name).string());
  }
  sim::ScopedSimRoot root_;
};

TEST_F(FilesTest, DispositionsAndOwnerOnlyCreation) {
  const auto path = PathOf("a.txt");
  constexpr ACCESS_MASK rw = GENERIC_READ | GENERIC_WRITE;
  EXPECT_EQ(CreateFileW(path.c_str(), rw, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE file = CreateFileW(path.c_str(), rw, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, "hello", 5, &written, nullptr));
  CloseHandle(file);
  struct stat info {};
  ASSERT_EQ(::stat((root_.path() / "a.txt").c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries, leaving only the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(CreateFileW(path.c_str(), rw, 0, nullptr, CREATE_NEW, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  // OPEN_ALWAYS on an existing file succeeds and still sets ERROR_ALREADY_EXISTS; the size of 5
  // below shows that the content was kept.
  file = CreateFileW(path.c_str(), rw, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(file, &size));
  EXPECT_EQ(size.QuadPart, 5);
  CloseHandle(file);
  EXPECT_EQ(CreateFileW(u"C:\\temp\\a.txt", rw, 0, nullptr, CREATE_NEW, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST_F(FilesTest, DeleteOnCloseAndMappedViews) {
  const auto path = PathOf("block.tmp");
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Moving the pointer past the end does not grow the file; SetEndOfFile does, to 10000 bytes. The
  // mapping's zero size then means the whole file, so index 9999 is its last byte.
  ASSERT_TRUE(SetFilePointerEx(file, {10000}, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(file));
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  auto* view = static_cast<char*>(MapViewOfFileEx(mapping, FILE_MAP_WRITE, 0, 0, 0, nullptr));
  ASSERT_NE(view, nullptr);
  view[9999] = 'z';
  MEMORY_BASIC_INFORMATION info{};
  // Address 5000 rounds down to the page at 4096, and the view's 10000 bytes round up to 12288, so
  // the region is 12288 - 4096 = 8192 bytes.
  ASSERT_EQ(VirtualQuery(view + 5000, &info, sizeof info), sizeof info);
  EXPECT_EQ(info.BaseAddress, view + 4096);
  EXPECT_EQ(info.RegionSize, 8192u);
  EXPECT_EQ(info.AllocationBase, view);
  // 4096 is a page multiple but not a multiple of the 64 KiB allocation granularity that view
  // offsets need.
  EXPECT_EQ(MapViewOfFileEx(mapping, FILE_MAP_READ, 0, 4096, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MAPPED_ALIGNMENT);
  EXPECT_EQ(sim::OpenHandles().size(), 3u);  // file, mapping, view
  CloseHandle(mapping);
  CloseHandle(file);
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "block.tmp"));
  EXPECT_EQ(view[9999], 'z');  // the view outlives the file
  ASSERT_TRUE(UnmapViewOfFile(view));
  EXPECT_FALSE(UnmapViewOfFile(view));
  EXPECT_TRUE(sim::OpenHandles().empty());
}

TEST_F(FilesTest, EmptyFilesCannotBeMappedWhole) {
  const auto path = PathOf("empty");
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  // A zero maximum size takes the file's current size, which is zero here, so there is nothing to
  // map.
  EXPECT_EQ(CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);
  CloseHandle(file);
}

TEST_F(FilesTest, TempAndSystemDirectories) {
  WCHAR buffer[1040];
  const DWORD n = GetTempPathW(1040, buffer);
  const std::string temp = detail::ToUtf8({buffer, n});
  EXPECT_EQ(temp, (root_.path() / "users/User/AppData/Local/Temp/").string());
  EXPECT_TRUE(std::filesystem::is_directory(temp));
  // On success the count leaves out the terminator; when the buffer is too small it includes it,
  // hence n + 1.
  EXPECT_EQ(GetTempPathW(3, buffer), n + 1);  // the size needed
  sim::SetTempPath("/some/where");
  // "/some/where" has 11 characters and the added separator makes 12.
  EXPECT_EQ(GetTempPathW(1040, buffer), 12u);
  EXPECT_EQ(std::u16string(buffer), u"/some/where/");
  const UINT s = GetSystemDirectoryW(buffer, 1040);
  EXPECT_EQ(detail::ToUtf8({buffer, s}), (root_.path() / "Windows/System32").string());
}

}  // namespace
}  // namespace win32
