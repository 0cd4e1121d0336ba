/*
 * Checks EncodeQrCode by the size of its matrix, by comparison with the QR library module by
 * module, and by its two special paths: text holding a NUL and text too long to encode. The
 * failure case reads the log through a capture that must exist before the call.
 */
#include "zarn/base/QrCode.h"

#include <string>

#include <gtest/gtest.h>
#include <qrcodegen.hpp>

#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {
namespace {

TEST(QrCodeTest, SizeFollowsTheTextLength) {
  struct Case {
    std::string text;
    int32_t size;
  };
  const Case cases[] = {
      {"", 21},                                          // version 1
      {"https://example.com/signin?code=ABCDEF12", 29},  // 40 bytes: version 3
      {std::string(100, '7'), 29},  // numeric mode: version 3 (bytes would need 5)
  };
  for (const Case& c : cases) {
    std::optional<QrCodeMatrix> matrix = EncodeQrCode(c.text);
    ASSERT_TRUE(matrix.has_value()) << c.text.size();
    EXPECT_EQ(matrix->size, c.size) << c.text.size();
    EXPECT_EQ(matrix->modules.size(), static_cast<size_t>(c.size * c.size));
    EXPECT_TRUE(matrix->Dark(0, 0));  // corner of a finder pattern
  }
}

TEST(QrCodeTest, ModulesAreCopiedRowByRow) {
  const std::string text = "https://example.com/signin?code=ABCDEF12";
  std::optional<QrCodeMatrix> matrix = EncodeQrCode(text);
  ASSERT_TRUE(matrix.has_value());
  // Same text and level as EncodeQrCode uses, so the symbols must agree. Swapped x and y would go
  // unnoticed in the mirrored finder patterns but not in the data modules.
  const auto reference =
      qrcodegen::QrCode::encodeText(text.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
  ASSERT_EQ(matrix->size, reference.getSize());
  for (int y = 0; y < matrix->size; ++y) {
    for (int x = 0; x < matrix->size; ++x) {
      ASSERT_EQ(matrix->modules[y * matrix->size + x], reference.getModule(x, y)) << x << "," << y;
    }
  }
}

TEST(QrCodeTest, TextWithNulIsEncodedWhole) {
  // The explicit length 2 keeps the NUL in the string, 62 bytes in all.
  const std::string withNul = std::string("a\0", 2) + std::string(60, 'b');
  std::optional<QrCodeMatrix> matrix = EncodeQrCode(withNul);
  ASSERT_TRUE(matrix.has_value());
  EXPECT_GT(matrix->size, 21);  // "a" alone would fit version 1
}

TEST(QrCodeTest, TooLongTextLogsAndGivesNothing) {
  test::ScopedLogCapture capture;
  // Lower-case text needs byte mode, where even version 40 holds only 2331 bytes at medium.
  EXPECT_FALSE(EncodeQrCode(std::string(3000, 'x')).has_value());
  std::vector<test::CapturingLogSink::Line> lines = capture->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Logger::Error);
  EXPECT_EQ(lines[0].component, "qrcode");
  EXPECT_EQ(lines[0].message.rfind("Could not encode QR code: ", 0), 0u) << lines[0].message;
  // The library's exception must arrive as a std::exception, with its own message.
  EXPECT_EQ(lines[0].message.find("unknown error"), std::string::npos);
}

}  // namespace
}  // namespace zarn
