/*
 * Checks that a module loads by bare name or by a path leading to its own folder, and that other
 * paths fail with a last error. Sim controls register, hide or map modules, and the Win32 calls
 * are then checked against that state. The last test goes the other way, from a code address to
 * its module and file.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "win32/LoaderSim.h"
#include "win32/Windows.h"

namespace win32 {
namespace {

class LoaderTest : public ::testing::Test {
 protected:
  // GetSystemDirectoryW returns the length without the terminator, so exactly n characters are
  // kept.
  std::u16string System(const std::u16string& name) {
    WCHAR buffer[1024];
    const UINT n = GetSystemDirectoryW(buffer, 1024);
    return std::u16string(buffer, n) + u"/" + name;
  }
  sim::ScopedSimRoot root_;
};

// Its address serves both as a fake export and as an address inside this test program.
void Export() {}

TEST_F(LoaderTest, LoadsKnownModulesFromTheSystemDirectoryOnly) {
  HMODULE advapi = LoadLibraryW(System(u"ADVAPI32.dll").c_str());
  ASSERT_NE(advapi, nullptr);
  EXPECT_EQ(GetProcAddress(advapi, "CreateProcessWithTokenW"),
            reinterpret_cast<FARPROC>(&CreateProcessWithTokenW));
  EXPECT_EQ(GetProcAddress(advapi, "Nothing"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

  // The fourth path normalises to the parent of the system directory: up one, into System32/x,
  // then up two.
  for (const std::u16string& path : std::vector<std::u16string>{
           u"./advapi32.dll", u"sub/advapi32.dll", u"/tmp/advapi32.dll",
           System(u"../System32/x/../../advapi32.dll"), System(u"missing.dll")}) {
    EXPECT_EQ(LoadLibraryW(path.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  }
  // A drive path with backslashes is a malformed name here, not a missing module, hence the other
  // error.
  EXPECT_EQ(LoadLibraryW(u"C:\\Windows\\System32\\advapi32.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  EXPECT_TRUE(FreeLibrary(advapi));
}

TEST_F(LoaderTest, RegisteredHiddenAndRealModules) {
  sim::RegisterModule("nvEncodeAPI64.dll", {{"Entry", reinterpret_cast<FARPROC>(&Export)}});
  HMODULE module = LoadLibraryExW(u"nvencodeapi64.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(GetProcAddress(module, "Entry"), reinterpret_cast<FARPROC>(&Export));
  // Hiding an export also affects a module that is already loaded.
  sim::HideExport("nvEncodeAPI64.dll", "Entry");
  EXPECT_EQ(GetProcAddress(module, "Entry"), nullptr);
  sim::HideModule("wtsapi32.dll");
  EXPECT_EQ(LoadLibraryW(System(u"wtsapi32.dll").c_str()), nullptr);
  // The failed load adds no entry, and the count appears under the registered spelling although
  // the load used lower case.
  EXPECT_EQ(sim::LoadedModules(), (std::map<std::string, int>{{"nvEncodeAPI64.dll", 1}}));

  sim::MapRealLibrary("libc.dll", "libc.so.6");
  HMODULE libc = LoadLibraryW(u"libc.dll");
  ASSERT_NE(libc, nullptr);
  EXPECT_NE(GetProcAddress(libc, "getpid"), nullptr);
  sim::Reset();
  EXPECT_TRUE(sim::LoadedModules().empty());
  EXPECT_NE(LoadLibraryW(System(u"wtsapi32.dll").c_str()), nullptr);
}

TEST_F(LoaderTest, AModulePlacedInAFolderLoadsByPathFromThereOnly) {
  sim::MapRealLibrary("libc.dll", "libc.so.6", "/opt/app");
  // The last path lacks its leading slash, so it is relative and must fail.
  for (const std::u16string& path : std::vector<std::u16string>{
           System(u"libc.dll"), u"/opt/other/libc.dll", u"opt/app/libc.dll"}) {
    EXPECT_EQ(LoadLibraryW(path.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  }
  HMODULE libc = LoadLibraryW(u"/opt/app/x/../libc.dll");
  ASSERT_NE(libc, nullptr);
  EXPECT_NE(GetProcAddress(libc, "getpid"), nullptr);
  EXPECT_TRUE(FreeLibrary(libc));
}

TEST_F(LoaderTest, TheModuleHoldingAnAddressAndItsFile) {
  HMODULE module = nullptr;
  const DWORD flags =
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  ASSERT_TRUE(GetModuleHandleExW(flags, reinterpret_cast<LPCWSTR>(&Export), &module));
  EXPECT_EQ(module, GetModuleHandleW(nullptr));  // this test program

  ASSERT_TRUE(GetModuleHandleExW(flags, reinterpret_cast<LPCWSTR>(&::getpid), &module));
  EXPECT_NE(module, GetModuleHandleW(nullptr));
  WCHAR buffer[MAX_PATH];
  const DWORD n = GetModuleFileNameW(module, buffer, MAX_PATH);
  ASSERT_GT(n, 0u);
  Dl_info info{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::getpid), &info), 0);
  // The path from dladdr may run through symbolic links, so it is made canonical before comparing.
  EXPECT_EQ(std::filesystem::path(std::string(buffer, buffer + n)),
            std::filesystem::canonical(info.dli_fname));
}

}  // namespace
}  // namespace win32
