/*
 * Checks the simulated Windows calls for computer name, processors, system times, machine SID and
 * file or system versions, through the same buffer protocols a Windows program would use. Each
 * test scripts a fact through the sim setters, reads it back through the Win32-style call, and
 * reads GetLastError straight after a failure, before another call can replace it. Two fixtures
 * each give a test its own simulated root. The version tests mostly go through one helper that
 * chains size query, block copy and root lookup, fed by kernel32.dll, scripted versions or small
 * ELF files written under the root.
 */
#include <elf.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <regex>
#include <vector>

#include "win32/SessionsSim.h"
#include "win32/SystemInfoSim.h"
#include "win32/Windows.h"
#include "win32/internal/Text.h"

namespace win32 {
namespace {

class SystemInfoTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so each test begins with its own root and
  // expects the defaults, such as the name "ZARN-PC", whatever an earlier test scripted.
  sim::ScopedSimRoot root_;
};

// Fetches the records in the usual two calls: a null buffer with length 0 must fail and report the
// bytes needed, then a buffer of that size must be filled exactly. The layout must yield at least
// one record, because with none the first call succeeds and the first expectation here fails. The
// 32 is the record size that the header asserts.
std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> Records() {
  DWORD length = 0;
  EXPECT_FALSE(GetLogicalProcessorInformation(nullptr, &length));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records(length / 32);
  EXPECT_TRUE(GetLogicalProcessorInformation(records.data(), &length));
  EXPECT_EQ(length, records.size() * 32);
  return records;
}

TEST_F(SystemInfoTest, ComputerNameBufferRulesAndSharing) {
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  WCHAR name[MAX_COMPUTERNAME_LENGTH + 1];
  ASSERT_TRUE(GetComputerNameW(name, &size));
  EXPECT_EQ(std::u16string(name, size), u"ZARN-PC");

  sim::SetComputerName("HOST-7");
  // "HOST-7" has six characters, so a capacity of 6 leaves no room for the terminator. The failing
  // call must report 7, the capacity needed with it.
  size = 6;
  EXPECT_FALSE(GetComputerNameW(name, &size));
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 7u);
  // The child asks for the name in a process of its own and can report only through its exit
  // status, since a gtest expectation failing there would not reach the parent. It leaves with
  // _exit, which skips destructors and exit handlers, so the child's copy of root_ is not torn
  // down while the parent still uses the root.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    WCHAR child[16];
    DWORD childSize = 16;
    ::_exit(GetComputerNameW(child, &childSize) && std::u16string(child) == u"HOST-7" ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The capacity of 16 would be enough for the name, so the failure can only come from the
  // scripted fault.
  sim::FailNext("GetComputerNameW", ERROR_ACCESS_DENIED);
  size = 16;
  EXPECT_FALSE(GetComputerNameW(name, &size));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(SystemInfoTest, ScriptedProcessors) {
  // Two packages of four cores with two threads give 2 * 4 * 2 = 16 logical processors. That makes
  // 8 core records with 2 mask bits each, 2 package records with 8 bits each and one node record.
  // The active mask is the low 16 bits, 0xFFFF.
  sim::SetProcessors(sim::Processors{.packages = 2, .coresPerPackage = 4, .threadsPerCore = 2});
  const auto records = Records();
  int cores = 0, packages = 0, nodes = 0;
  for (const auto& r : records) {
    if (r.Relationship == RelationProcessorCore) {
      ++cores;
      EXPECT_EQ(std::popcount(r.ProcessorMask), 2);
      EXPECT_EQ(r.ProcessorCore.Flags, LTP_PC_SMT);
    }
    if (r.Relationship == RelationProcessorPackage) {
      ++packages;
      EXPECT_EQ(std::popcount(r.ProcessorMask), 8);
    }
    if (r.Relationship == RelationNumaNode) ++nodes;
  }
  EXPECT_EQ(cores, 8);
  EXPECT_EQ(packages, 2);
  EXPECT_EQ(nodes, 1);
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  EXPECT_EQ(info.dwNumberOfProcessors, 16u);
  EXPECT_EQ(info.dwActiveProcessorMask, 0xFFFFu);

  // Without packages there are no records at all, not even the NUMA node, so zero bytes are needed
  // and a null buffer of length 0 already succeeds. Records() expects that first call to fail, so
  // the function is called directly here.
  sim::SetProcessors(sim::Processors{.packages = 0});
  DWORD length = 0;
  EXPECT_TRUE(GetLogicalProcessorInformation(nullptr, &length));
  EXPECT_EQ(length, 0u);
  GetSystemInfo(&info);
  EXPECT_EQ(info.dwNumberOfProcessors, 0u);

  sim::FailNext("GetLogicalProcessorInformation", ERROR_ACCESS_DENIED);
  length = 32;
  EXPECT_FALSE(GetLogicalProcessorInformation(nullptr, &length));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// The machine's own processors: each logical processor belongs to exactly one core, and the
// cores together are the processors GetSystemInfo counts.
TEST_F(SystemInfoTest, ProcessorsOfThisMachineAreConsistent) {
  ULONG_PTR seen = 0, node = 0;
  for (const auto& r : Records()) {
    if (r.Relationship == RelationProcessorCore) {
      // A bit already in `seen` would mean that two cores claim the same logical processor.
      EXPECT_EQ(seen & r.ProcessorMask, 0u);
      seen |= r.ProcessorMask;
    }
    if (r.Relationship == RelationNumaNode) node = r.ProcessorMask;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  EXPECT_GE(info.dwNumberOfProcessors, 1u);
  // The core masks joined together must equal the node's mask, so no processor is in the node
  // without a core, or the reverse.
  EXPECT_EQ(seen, node);
  EXPECT_EQ(static_cast<DWORD>(std::popcount(seen)), info.dwNumberOfProcessors);
}

TEST_F(SystemInfoTest, SystemTimesComeFromTheMachineUnlessScripted) {
  // Joins the two 32-bit halves of a FILETIME. The high half is widened to 64 bits before the
  // shift, because shifting a 32-bit value by 32 is undefined.
  const auto units = [](const FILETIME& t) {
    return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
  };
  FILETIME idle{}, kernel{}, user{};
  ASSERT_TRUE(GetSystemTimes(&idle, &kernel, &user));
  EXPECT_GT(units(kernel), 0u);
  EXPECT_GE(units(kernel), units(idle));  // kernel time holds the idle time
  EXPECT_TRUE(GetSystemTimes(nullptr, &kernel, nullptr));

  // Idle and kernel exceed 32 bits so that both FILETIME halves are checked: 0x1'0000'0005 must
  // arrive as high 1 and low 5.
  sim::SetSystemTimes(sim::SystemTimes{0x1'0000'0005, 0x2'0000'0007, 11});
  ASSERT_TRUE(GetSystemTimes(&idle, &kernel, &user));
  EXPECT_EQ(units(idle), 0x1'0000'0005u);
  EXPECT_EQ(units(kernel), 0x2'0000'0007u);
  EXPECT_EQ(units(user), 11u);
  sim::SetSystemTimes(std::nullopt);
  ASSERT_TRUE(GetSystemTimes(&idle, &kernel, &user));
  // The scripted 11 units are 1.1 microseconds, far less than the user time a running machine has
  // gathered, so the value shows whether the script is gone.
  EXPECT_NE(units(user), 11u);
}

TEST_F(SystemInfoTest, MachineSidFollowsTheMachineIdUnlessPinned) {
  EXPECT_EQ(sim::MachineSid(), "S-1-5-21-1000-2000-3000");  // the test machine's
  // The pin has to go first: while a SID is pinned, a change of the machine id would not show in
  // it.
  sim::SetMachineSid(std::nullopt);
  std::ifstream file("/etc/machine-id");
  std::string systemId;
  // Not every system has /etc/machine-id, or has text in it. In that case the id comes from
  // another source and only the form and stability of the SID are checked.
  if (std::getline(file, systemId) && !systemId.empty()) {
    EXPECT_EQ(sim::MachineId(), systemId);
  }
  const std::string sid = sim::MachineSid();
  EXPECT_TRUE(std::regex_match(sid, std::regex(R"(S-1-5-21-\d+-\d+-\d+)"))) << sid;
  // Deriving the SID a second time from an unchanged id must give the same text.
  EXPECT_EQ(sim::MachineSid(), sid);
  sim::SetMachineId("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(sim::MachineId(), "0123456789abcdef0123456789abcdef");
  const std::string other = sim::MachineSid();
  EXPECT_NE(other, sid);

  // Accounts of the machine extend its SID; the computer's own name looks it up.
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  // The SID buffer is measured in bytes, the domain buffer in characters.
  DWORD sidSize = sizeof buffer, domainSize = 64;
  WCHAR domain[64];
  SID_NAME_USE use;
  ASSERT_TRUE(LookupAccountNameW(nullptr, u"ZARN-PC", buffer, &sidSize, domain, &domainSize, &use));
  LPSTR text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidA(buffer, &text));
  EXPECT_EQ(std::string(text), other);
  // ConvertSidToStringSidA allocates the text, and the caller releases it with LocalFree. The
  // std::string made above is a copy, so nothing uses the text afterwards.
  LocalFree(reinterpret_cast<HLOCAL>(text));
  // The session user's SID is the current machine SID plus the account's own number, so it must
  // follow the id set above and not the SID pinned at the start.
  EXPECT_EQ(sim::SessionUser(sim::Sessions()[1]).sid, other + "-1001");
}

class VersionTest : public ::testing::Test {
 protected:
  static std::u16string Wide(const std::string& path) { return detail::ToUtf16(path); }

  // The simulation takes native paths, hence the forward slash. The returned `n` leaves out the
  // terminator, so the name can be appended directly.
  std::u16string Kernel32() {
    WCHAR buffer[1024];
    const UINT n = GetSystemDirectoryW(buffer, 1024);
    return std::u16string(buffer, n) + u"/kernel32.dll";
  }

  // The fixed file information of a file, or the error of the first failing step.
  struct Read {
    // Stays 0 when all three steps succeed. A version block without its fixed part also counts as
    // success, and only `length` 0 tells it apart.
    DWORD error = 0;
    VS_FIXEDFILEINFO info{};
    UINT length = 0;
  };
  Read ReadFixedInfo(const std::u16string& path) {
    Read r;
    // Starts at a value other than 0 so that the call's reset of the handle can be seen, also when
    // the call fails.
    DWORD handle = 7;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    EXPECT_EQ(handle, 0u);
    if (size == 0) {
      r.error = GetLastError();
      return r;
    }
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) {
      r.error = GetLastError();
      return r;
    }
    void* value = nullptr;
    if (!VerQueryValueW(block.data(), u"\\", &value, &r.length)) {
      r.error = GetLastError();
      return r;
    }
    // `value` points into `block`, which is destroyed on return, so the structure is copied out.
    // With any other length `info` stays zeroed.
    if (r.length == sizeof r.info) std::memcpy(&r.info, value, sizeof r.info);
    return r;
  }

  // A minimal ELF file: the section-name table and, when `section` is set, ".zarn_version".
  std::string WriteElf(const std::string& name, const std::vector<BYTE>* section) {
    // The explicit length of 25 keeps the embedded zero bytes, since a plain C string would end at
    // the first one. ".shstrtab" begins at offset 1 and ".zarn_version" at 1 + 9 + 1 = 11, the
    // values given to sh_name below.
    const std::string names = std::string("\0.shstrtab\0.zarn_version\0", 25);
    // Entry 0 stays zeroed because ELF reserves the first section header as the null section.
    std::vector<Elf64_Shdr> headers(section ? 3 : 2);
    std::memset(headers.data(), 0, headers.size() * sizeof(Elf64_Shdr));
    // The offsets must match the order of the writes below: ELF header, names, section data,
    // section headers. With a 64-byte header the names start at 64 and the data at 64 + 25 = 89. A
    // 52-byte VS_FIXEDFILEINFO then puts the section headers at 141.
    const size_t namesOffset = sizeof(Elf64_Ehdr);
    const size_t dataOffset = namesOffset + names.size();
    const size_t headersOffset = dataOffset + (section ? section->size() : 0);
    headers[1].sh_name = 1;
    headers[1].sh_type = SHT_STRTAB;
    headers[1].sh_offset = namesOffset;
    headers[1].sh_size = names.size();
    // A null `section` leaves the header out altogether, while an empty vector still gives a
    // section of size 0. The tests expect different results for the two.
    if (section) {
      headers[2].sh_name = 11;
      headers[2].sh_type = SHT_PROGBITS;
      headers[2].sh_offset = dataOffset;
      headers[2].sh_size = section->size();
    }
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_shoff = headersOffset;
    header.e_shentsize = sizeof(Elf64_Shdr);
    header.e_shnum = static_cast<Elf64_Half>(headers.size());
    // The index of the section-name table, headers[1]. A reader needs it to find any section by
    // name.
    header.e_shstrndx = 1;
    const std::string path = (root_.path() / name).string();
    // The stream is flushed and closed when it goes out of scope at the return, so the file is
    // complete before the caller opens it.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&header), sizeof header);
    out.write(names.data(), static_cast<std::streamsize>(names.size()));
    if (section)
      out.write(reinterpret_cast<const char*>(section->data()),
                static_cast<std::streamsize>(section->size()));
    out.write(reinterpret_cast<const char*>(headers.data()),
              static_cast<std::streamsize>(headers.size() * sizeof(Elf64_Shdr)));
    return path;
  }

  sim::ScopedSimRoot root_;
};

TEST_F(VersionTest, Kernel32CarriesTheRunningWindowsVersion) {
  Read r = ReadFixedInfo(Kernel32());
  ASSERT_EQ(r.error, 0u);
  EXPECT_EQ(r.info.dwSignature, VS_FFI_SIGNATURE);
  EXPECT_EQ(r.info.dwProductVersionMS, 0x000A0000u);  // 10.0
  EXPECT_EQ(r.info.dwProductVersionLS, (19045u << 16) | 3803u);

  // Changing the system version must show in kernel32.dll at once: 6.3 packs into 6 << 16 | 3 =
  // 0x00060003.
  sim::SetOsVersion({.major = 6, .minor = 3, .build = 9600, .revision = 1});
  r = ReadFixedInfo(Kernel32());
  EXPECT_EQ(r.info.dwProductVersionMS, 0x00060003u);
  EXPECT_EQ(r.info.dwProductVersionLS, (9600u << 16) | 1u);

  // A scripted file version wins, with file and product versions apart.
  sim::SetFileVersion(detail::ToUtf8(Kernel32()), {{1, 2, 3, 4}, {10, 0, 22631, 5}});
  r = ReadFixedInfo(Kernel32());
  EXPECT_EQ(r.info.dwFileVersionMS, 0x00010002u);
  EXPECT_EQ(r.info.dwFileVersionLS, 0x00030004u);
  EXPECT_EQ(r.info.dwProductVersionMS, 0x000A0000u);
  EXPECT_EQ(r.info.dwProductVersionLS, (22631u << 16) | 5u);
}

TEST_F(VersionTest, FilesWithoutAVersionResource) {
  EXPECT_EQ(ReadFixedInfo(Wide((root_.path() / "missing.exe").string())).error,
            ERROR_FILE_NOT_FOUND);
  // A valid ELF file that holds only the null section and the name table.
  EXPECT_EQ(ReadFixedInfo(Wide(WriteElf("plain", nullptr))).error, ERROR_RESOURCE_TYPE_NOT_FOUND);
  std::ofstream(root_.path() / "text.txt") << "not an executable";
  EXPECT_EQ(ReadFixedInfo(Wide((root_.path() / "text.txt").string())).error,
            ERROR_RESOURCE_TYPE_NOT_FOUND);
  // A path in drive-letter form is rejected as a bad name, not reported as a missing file.
  EXPECT_EQ(ReadFixedInfo(u"C:\\Windows\\System32\\kernel32.dll").error, ERROR_INVALID_NAME);
  // A section with something else than a fixed file information.
  const std::vector<BYTE> junk(sizeof(VS_FIXEDFILEINFO), 0x55);
  // The junk has exactly the size of the structure, but its first four bytes are 0x55555555 and
  // not VS_FFI_SIGNATURE, so the right size alone is not enough.
  EXPECT_EQ(ReadFixedInfo(Wide(WriteElf("junk", &junk))).error, ERROR_RESOURCE_DATA_NOT_FOUND);
  // An empty section is a version block without its fixed part.
  const std::vector<BYTE> empty;
  const Read r = ReadFixedInfo(Wide(WriteElf("empty", &empty)));
  EXPECT_EQ(r.error, 0u);
  EXPECT_EQ(r.length, 0u);
}

TEST_F(VersionTest, VersionEmbeddedInAnExecutable) {
  VS_FIXEDFILEINFO info{};
  info.dwSignature = VS_FFI_SIGNATURE;
  info.dwFileVersionMS = 0x00020005;
  info.dwFileVersionLS = 0x00070009;
  std::vector<BYTE> section(sizeof info);
  std::memcpy(section.data(), &info, sizeof info);
  const Read r = ReadFixedInfo(Wide(WriteElf("ZarnConnect", &section)));
  ASSERT_EQ(r.error, 0u);
  EXPECT_EQ(r.info.dwFileVersionMS, 0x00020005u);
  EXPECT_EQ(r.info.dwFileVersionLS, 0x00070009u);
}

TEST_F(VersionTest, QueriesAndFaults) {
  const std::u16string path = Kernel32();
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
  std::vector<BYTE> block(size);
  // One byte less than the reported size must already fail.
  EXPECT_FALSE(GetFileVersionInfoW(path.c_str(), 0, size - 1, block.data()));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
  void* value = nullptr;
  UINT length = 0;
  // Only the root block is modelled, so a string lookup fails and is also noted in the list of
  // unmodelled uses. That list is emptied afterwards so that this deliberate call does not stay on
  // it.
  EXPECT_FALSE(
      VerQueryValueW(block.data(), u"\\StringFileInfo\\040904b0\\ProductName", &value, &length));
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(sim::Unmodelled().size(), 1u);
  sim::ClearUnmodelled();

  sim::FailNext("GetFileVersionInfoW", ERROR_ACCESS_DENIED);
  EXPECT_FALSE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // A call that fails by script is still logged, with the path as its subject in UTF-8.
  EXPECT_EQ(sim::Calls("GetFileVersionInfoW").back().subject, detail::ToUtf8(path));
}

TEST_F(VersionTest, ConditionMaskHoldsThreeBitsPerItem) {
  ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_PRODUCT_TYPE, VER_EQUAL);
  // An item's condition sits at three times its bit position in the type mask: minor (bit 0) at 0,
  // major (bit 1) at 3 and product type (bit 7) at 21.
  EXPECT_EQ(mask, (3ull << 3) | 3ull | (1ull << 21));
  // Setting an item again replaces its condition. Merging the bits would give 3 | 4 = 7 and not 4.
  EXPECT_EQ(VerSetConditionMask(mask, VER_MAJORVERSION, VER_LESS),
            (4ull << 3) | 3ull | (1ull << 21));
}

TEST_F(VersionTest, VerifyComparesTheRunningVersion) {
  // Reads as "`os` compared by `condition` with major.minor is `met`": the running version is on
  // the left. In the last case 10.0 is not less than 6.3, although its minor 0 is less than 3,
  // because the major number decides first.
  struct Case {
    sim::OsVersion os;
    DWORD major, minor;
    BYTE condition;
    bool met;
  };
  const sim::OsVersion win10{};
  const sim::OsVersion win81{.major = 6, .minor = 3, .build = 9600};
  const Case cases[] = {
      {win10, 6, 0, VER_GREATER_EQUAL, true},   {win81, 6, 0, VER_GREATER_EQUAL, true},
      {win81, 6, 3, VER_GREATER_EQUAL, true},   {win81, 6, 4, VER_GREATER_EQUAL, false},
      {win81, 10, 0, VER_GREATER_EQUAL, false}, {win81, 6, 3, VER_EQUAL, true},
      {win81, 6, 3, VER_GREATER, false},        {win10, 6, 3, VER_LESS, false},
  };
  for (const Case& c : cases) {
    sim::SetOsVersion(c.os);
    // The service pack stays 0 here and in each `os`, so that item ties and major and minor settle
    // the result.
    OSVERSIONINFOEXW wanted{};
    wanted.dwOSVersionInfoSize = sizeof wanted;
    wanted.dwMajorVersion = c.major;
    wanted.dwMinorVersion = c.minor;
    const ULONGLONG mask = VerSetConditionMask(
        VerSetConditionMask(VerSetConditionMask(0, VER_MAJORVERSION, c.condition), VER_MINORVERSION,
                            c.condition),
        VER_SERVICEPACKMAJOR, c.condition);
    const BOOL met = VerifyVersionInfoW(
        &wanted, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask);
    EXPECT_EQ(met != FALSE, c.met) << c.os.major << "." << c.os.minor << " against " << c.major
                                   << "." << c.minor << " condition " << int(c.condition);
    if (!met) {
      EXPECT_EQ(GetLastError(), ERROR_OLD_WIN_VERSION);
    }
  }
}

TEST_F(VersionTest, VerifyProductType) {
  OSVERSIONINFOEXW workstation{};
  workstation.dwOSVersionInfoSize = sizeof workstation;
  workstation.wProductType = VER_NT_WORKSTATION;
  const ULONGLONG mask = VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL);
  EXPECT_TRUE(VerifyVersionInfoW(&workstation, VER_PRODUCT_TYPE, mask));
  // From here on the running system is a server, so the same request for a workstation is no
  // longer met.
  sim::SetOsVersion({.major = 10, .minor = 0, .build = 20348, .productType = VER_NT_SERVER});
  EXPECT_FALSE(VerifyVersionInfoW(&workstation, VER_PRODUCT_TYPE, mask));
  EXPECT_EQ(GetLastError(), ERROR_OLD_WIN_VERSION);
  // An empty type mask is an invalid request and not a condition met by default. Likewise, an item
  // named in the type mask must have its three condition bits set: `mask` covers only the product
  // type, so asking about the major version is an invalid parameter and not a version mismatch.
  EXPECT_FALSE(VerifyVersionInfoW(&workstation, 0, mask));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(VerifyVersionInfoW(&workstation, VER_MAJORVERSION, mask));  // no condition set
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace win32
