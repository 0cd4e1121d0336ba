#include "Avatar.h"

#include <gtest/gtest.h>

#include <QImage>

#include "ThemeColors.h"
#include "testing/Screenshot.h"

namespace {

QImage Grab(Avatar& avatar) {
  return avatar.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

TEST(AvatarTest, SizesItsCircleAndLetter) {
  Avatar avatar;
  EXPECT_EQ(avatar.sizeHint(), QSize(42, 42));
  EXPECT_EQ(avatar.font().pointSize(), 16);
  avatar.SetSize(91);
  EXPECT_EQ(avatar.font().pointSize(), 36);
  EXPECT_EQ(avatar.sizeHint(), QSize(93, 93));
  avatar.SetSize(50);
  EXPECT_EQ(avatar.font().pointSize(), 20);
  EXPECT_STREQ(avatar.metaObject()->className(), "Avatar");
}

TEST(AvatarTest, DrawsAPhotoClippedToItsCircleCentredInTheWidget) {
  QImage red(10, 10, QImage::Format_ARGB32);
  red.fill(Qt::red);
  Avatar avatar;
  avatar.setAttribute(Qt::WA_TranslucentBackground);
  avatar.resize(101, 91);
  avatar.SetSize(91);
  avatar.SetImage(red);
  const QImage picture = Grab(avatar);
  // The circle's box starts at (5, 0): its centre row is red from x 5 to 95.
  EXPECT_EQ(QColor(picture.pixel(50, 45)), QColor(Qt::red));
  EXPECT_EQ(QColor(picture.pixel(6, 45)), QColor(Qt::red));
  EXPECT_NE(QColor(picture.pixel(3, 45)), QColor(Qt::red));
  EXPECT_NE(QColor(picture.pixel(97, 45)), QColor(Qt::red));
  // Corners of the box lie outside the circle.
  EXPECT_NE(QColor(picture.pixel(6, 1)), QColor(Qt::red));
  EXPECT_TRUE(zarn::test::GrabAndCompare(&avatar, "avatar_photo"));
}

TEST(AvatarTest, ADisabledAvatarIsAGreyDiscWhateverItShows) {
  QImage red(10, 10, QImage::Format_ARGB32);
  red.fill(Qt::red);
  for (bool photo : {false, true}) {
    Avatar avatar;
    avatar.resize(42, 42);
    avatar.SetLetter(QChar('Z'));
    if (photo) avatar.SetImage(red);
    avatar.setEnabled(false);
    const QImage picture = Grab(avatar);
    // Black at 25 % over the window's background.
    const QColor centre(picture.pixel(21, 21));
    const QColor back = avatar.palette().color(QPalette::Window);
    EXPECT_NEAR(centre.red(), back.red() * 3 / 4, 2) << photo;
    EXPECT_EQ(centre.red(), centre.green());
    EXPECT_EQ(centre.green(), centre.blue());
  }
}

// White pixels inside the disc: the letter's strokes.
QImage LetterMask(const QImage& picture) {
  QImage mask(picture.size(), QImage::Format_Mono);
  mask.fill(0);
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x)
      if (QColor(picture.pixel(x, y)).lightness() > 200 &&
          (x - 21) * (x - 21) + (y - 21) * (y - 21) < 17 * 17)
        mask.setPixel(x, y, 1);
  return mask;
}

TEST(AvatarTest, ALetterShowsWhiteOnTheThemesAccentDisc) {
  Avatar avatar;
  avatar.resize(42, 42);
  avatar.SetLetter(QChar('Z'));
  const QImage z = Grab(avatar);
  const ThemeColor accent = ThemeColors::Instance()[ThemeColors::iconButtonFore];
  // The disc's edge has the accent colour, its letter is white: it can be read.
  EXPECT_EQ(QColor(z.pixel(21, 3)), QColor::fromRgbF(accent.red, accent.green, accent.blue));
  const QImage zMask = LetterMask(z);
  int strokes = 0;
  for (int y = 0; y < zMask.height(); ++y)
    for (int x = 0; x < zMask.width(); ++x) strokes += zMask.pixelIndex(x, y);
  EXPECT_GT(strokes, 40);
  // Another letter draws other strokes.
  avatar.SetLetter(QChar('A'));
  EXPECT_NE(LetterMask(Grab(avatar)), zMask);
  avatar.SetLetter(QChar('Z'));

  // The disc follows the process theme at the next paint; the letter stays white on it.
  ThemeColors& theme = ThemeColors::Instance();
  auto colors = ThemeColors::Defaults();
  colors[ThemeColors::iconButtonFore] = ThemeColor{0.5, 0, 0.5, 1};
  theme.Set(colors);
  const QColor edge(Grab(avatar).pixel(21, 3));
  EXPECT_NEAR(edge.red(), 128, 1);
  EXPECT_EQ(edge.green(), 0);
  EXPECT_NEAR(edge.blue(), 128, 1);
  EXPECT_TRUE(zarn::test::GrabAndCompare(&avatar, "avatar_letter"));
  theme.Set(ThemeColors::Defaults());
}

}  // namespace
