/*
 * Tests pointer shape ids and scale values. One sample shape serves as the base: its id is
 * compared with a digest computed independently through the xxhash library, then with the ids of
 * copies that differ in a single property. The scale tests cover truncation, the lower limits and
 * a factor that is not a number.
 */
#include "zarn/protocol/messages/PointerShape.h"

#include <gtest/gtest.h>

#include <vector>

#include <fmt/format.h>
#include <xxhash.h>

namespace zarn {
namespace {

struct Shape {
  rtcproto::Point hotspot;
  rtcproto::Image image;
};

Shape ArrowShape() {
  Shape shape;
  shape.hotspot.set_x(3);
  shape.hotspot.set_y(7);
  shape.image.mutable_size()->set_width(32);
  shape.image.mutable_size()->set_height(32);
  shape.image.set_format(rtcproto::Image::RGBA);
  std::string pixels(32 * 32 * 4, '\0');
  // The cast keeps the low byte, so the values wrap; as 7 is odd, they run through all 256 byte
  // values before repeating.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>(i * 7);
  shape.image.set_data(pixels);
  shape.image.set_scale_percent(125);
  return shape;
}

TEST(PointerShapeTest, IdIsTheDigestOfHeaderAndPixels) {
  Shape shape = ArrowShape();
  // 20 bytes of little-endian header values, then the 4096 pixel bytes.
  std::string input = std::string("\x03\0\0\0\x07\0\0\0\x7d\0\0\0\x20\0\0\0\x20\0\0\0", 20);
  input += shape.image.data();
  ASSERT_EQ(input.size(), 20u + 4096u);
  const auto expected = fmt::format("{:x}", XXH32(input.data(), input.size(), 0));
  EXPECT_EQ(PointerShapeId(shape.hotspot, shape.image), expected);
  const std::string id = PointerShapeId(shape.hotspot, shape.image);
  // A 32-bit digest needs at most eight hexadecimal digits, and fewer when leading zeros are
  // dropped.
  EXPECT_TRUE(id.size() >= 1 && id.size() <= 8);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id[0], '0');
}

TEST(PointerShapeTest, EqualShapesShareAnIdAndAnyChangeGivesAnother) {
  const Shape shape = ArrowShape();
  const std::string id = PointerShapeId(shape.hotspot, shape.image);
  EXPECT_EQ(PointerShapeId(ArrowShape().hotspot, ArrowShape().image), id);

  // Every variant starts from a new arrow, so exactly one property differs from the base; here it
  // is a single bit of one pixel byte.
  Shape pixel = ArrowShape();
  (*pixel.image.mutable_data())[1234] ^= 1;
  EXPECT_NE(PointerShapeId(pixel.hotspot, pixel.image), id);
  Shape hotspot = ArrowShape();
  hotspot.hotspot.set_x(4);
  EXPECT_NE(PointerShapeId(hotspot.hotspot, hotspot.image), id);
  Shape scale = ArrowShape();
  scale.image.set_scale_percent(100);
  EXPECT_NE(PointerShapeId(scale.hotspot, scale.image), id);
}

TEST(PointerShapeTest, ScaleValues) {
  struct Case {
    double factor;
    uint32_t percent;
  };
  // 0.999 gives 99.9 and is truncated to 99, not rounded to 100; negative and not-a-number factors
  // become 0.
  for (const Case& c : {Case{1.0, 100}, Case{1.25, 125}, Case{1.5, 150}, Case{0.999, 99},
                        Case{-1.0, 0}, Case{std::nan(""), 0}}) {
    EXPECT_EQ(ScalePercent(c.factor), c.percent) << c.factor;
  }
  EXPECT_EQ(PointerScaleFactor(32), 1.0);
  EXPECT_EQ(PointerScaleFactor(16), 1.0);  // at least 1.0
  // 48 / 32 = 1.5, while 16 / 32 = 0.5 above is raised to 1.0.
  EXPECT_EQ(PointerScaleFactor(48), 1.5);
}

}  // namespace
}  // namespace zarn
