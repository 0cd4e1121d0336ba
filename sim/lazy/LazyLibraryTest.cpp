#include "LazyLibrary.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

// Forwarders as a stand-in writes them: into zlib (not linked by this test, so the
// forwarders are the only way in), and into a library that does not exist.
namespace {

ZARN_LAZY_LIBRARY(Zlib, "libz.so.1")
ZARN_LAZY_LIBRARY(Missing, "libzarn-lazy-missing.so.0")

}  // namespace

ZARN_LAZY_FORWARD(Zlib, 0, uLong, crc32, (uLong crc, const Bytef* buf, uInt len), (crc, buf, len))
ZARN_LAZY_FORWARD(Zlib, 0, const char*, zlibVersion, (), ())

extern "C" int zarn_lazy_missing_count(const char* text);
extern "C" const char* zarn_lazy_missing_name();
extern "C" void zarn_lazy_missing_reset();
ZARN_LAZY_FORWARD(Missing, -5, int, zarn_lazy_missing_count, (const char* text), (text))
ZARN_LAZY_FORWARD(Missing, -5, const char*, zarn_lazy_missing_name, (), ())
ZARN_LAZY_FORWARD(Missing, -5, void, zarn_lazy_missing_reset, (), ())
struct MissingRecord {
  int number;
  const char* text;
};
extern "C" MissingRecord zarn_lazy_missing_record(int number);
ZARN_LAZY_FORWARD(Missing, -5, MissingRecord, zarn_lazy_missing_record, (int number), (number))

TEST(LazyLibraryTest, APresentLibraryIsOpenedOnTheFirstCallAndEveryCallReachesIt) {
  const auto* abc = reinterpret_cast<const Bytef*>("abc");
  EXPECT_EQ(crc32(0, abc, 3), 0x352441c2u);
  EXPECT_EQ(crc32(crc32(0, abc, 1), abc + 1, 2), 0x352441c2u);
  EXPECT_STREQ(zlibVersion(), ZLIB_VERSION);
}

TEST(LazyLibraryTest, AMissingLibraryIsReportedOnceAndItsCallsFailWithoutACrash) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(zarn_lazy_missing_count("x"), -5);
  EXPECT_EQ(zarn_lazy_missing_name(), nullptr);
  zarn_lazy_missing_reset();
  const MissingRecord record = zarn_lazy_missing_record(7);
  EXPECT_EQ(record.number, 0);
  EXPECT_EQ(record.text, nullptr);
  EXPECT_EQ(zarn::lazy::ResolveData<const int>(Missing(), "zarn_lazy_missing_table"), nullptr);
  EXPECT_EQ(zarn_lazy_missing_count("y"), -5);
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string line = "Cannot load libzarn-lazy-missing.so.0: ";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "reported more than once";
}
