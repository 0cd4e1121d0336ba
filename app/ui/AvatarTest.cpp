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

TEST(AvatarTest, ALetterIsWhiteOnTheThemesWindowColour) {
  Avatar avatar;
  avatar.resize(42, 42);
  avatar.SetLetter(QChar('Z'));
  const QImage picture = Grab(avatar);
  EXPECT_EQ(QColor(picture.pixel(21, 3)), QColor(Qt::white));

  // The disc follows the process theme at the next paint; the letter stays white on it.
  ThemeColors& theme = ThemeColors::Instance();
  auto colors = ThemeColors::Defaults();
  colors[ThemeColors::windowBack] = colors[ThemeColors::iconButtonFore];
  theme.Set(colors);
  EXPECT_TRUE(zarn::test::GrabAndCompare(&avatar, "avatar_letter"));
  theme.Set(ThemeColors::Defaults());
}

}  // namespace
