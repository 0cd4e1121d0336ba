/*
 * Turns theme colours into style-sheet text and keeps the table they come from. A placeholder's
 * name is searched in kNames, and the position found picks the colour from colors_, so kNames,
 * Defaults and the header's Index must list the colours in one order. Set is the only path that
 * fills colors_; the constructor uses it too, so each fill ends with SignalChanged.
 */
#include "ThemeColors.h"

#include <fmt/format.h>
#include <cmath>
#include <cstdint>

namespace {

// Entry k names colors_[k]. A list shorter than kCount would leave null pointers at its end, which
// FormatStyleSheet must not compare with a name.
constexpr const char* kNames[ThemeColors::kCount] = {"iconButtonFore",
                                                     "iconButtonDestructiveFore",
                                                     "iconButtonHoverBack",
                                                     "iconButtonPressedBack",
                                                     "windowBack",
                                                     "textPrimary",
                                                     "textSecondary",
                                                     "textDisabled",
                                                     "textLink",
                                                     "textTooltip",
                                                     "textTooltipBack",
                                                     "sharingLink",
                                                     "sharingLinkBack",
                                                     "sharingLinkOutline"};

// A channel from 0-1 to 0-255: 1.0 gives 255 and 0.5 gives 127; out-of-range values wrap as the
// low 8 bits of the product do.
unsigned Channel(double value) {
  // The factor stays just below 256 so that 1.0 gives 255, where 256 would wrap to 0. Whole
  // channel values survive the way through Rgb: 29 / 255 * 255.99999 is about 29.11, and floor
  // gives 29 again.
  return static_cast<unsigned>(static_cast<int64_t>(std::floor(value * 255.99999)) & 0xFF);
}

ThemeColor Rgb(int red, int green, int blue, double alpha) {
  return {red / 255.0, green / 255.0, blue / 255.0, alpha};
}

}  // namespace

std::string ThemeColor::ToCssString() const {
  // fmt's shortest round-trip form writes 100, 75, 7.5 as they are meant.
  return fmt::format("rgba({},{},{},{}%)", Channel(red), Channel(green), Channel(blue),
                     alpha * 100);
}

QString ThemeColor::ToStyleSheetColor() const {
  // The last % is plain text, since no digit follows it; only %1 to %4 are markers.
  return QString("rgba(%1,%2,%3,%4%)")
      .arg(Channel(red))
      .arg(Channel(green))
      .arg(Channel(blue))
      .arg(alpha * 100, 0, 'g', -1);
}

std::array<ThemeColor, ThemeColors::kCount> ThemeColors::Defaults() {
  return {Rgb(29, 139, 241, 1.0),   Rgb(192, 0, 0, 212 / 255.0),
          Rgb(29, 139, 241, 0.075), Rgb(29, 139, 241, 0.2),
          Rgb(255, 255, 255, 1.0),  Rgb(0, 0, 0, 0.75),
          Rgb(0, 0, 0, 0.5),        Rgb(0, 0, 0, 0.25),
          Rgb(29, 139, 241, 1.0),   Rgb(0, 0, 0, 1.0),
          Rgb(255, 255, 0, 1.0),    Rgb(0, 0, 0, 0.75),
          Rgb(240, 240, 240, 1.0),  Rgb(0, 0, 0, 0.5)};
}

ThemeColors& ThemeColors::Instance() {
  // Allocated and not deleted, so no destructor runs at exit and late users still find the table.
  static ThemeColors* const instance = new ThemeColors(Defaults());
  return *instance;
}

ThemeColors::ThemeColors(const std::array<ThemeColor, kCount>& colors) { Set(colors); }

void ThemeColors::Set(const std::array<ThemeColor, kCount>& colors) {
  // The colours are stored before the signal, so an observer that reads the table gets the new
  // ones.
  colors_ = colors;
  SignalChanged();
}

QString ThemeColors::FormatStyleSheet(const std::string& templ) const {
  std::string out;
  out.reserve(templ.size() + 64);
  for (size_t i = 0; i < templ.size();) {
    const char c = templ[i];
    // Doubled braces are tested before names, so "{{windowBack}}" gives the text "{windowBack}"
    // and no colour.
    if ((c == '{' || c == '}') && i + 1 < templ.size() && templ[i + 1] == c) {
      out += c;
      i += 2;
      continue;
    }
    if (c == '{') {
      const size_t close = templ.find('}', i + 1);
      if (close != std::string::npos) {
        const std::string_view name(templ.data() + i + 1, close - i - 1);
        bool found = false;
        for (size_t k = 0; k < kCount; ++k) {
          if (name == kNames[k]) {
            out += colors_[k].ToCssString();
            found = true;
            break;
          }
        }
        if (found) {
          i = close + 1;
          continue;
        }
      }
    }
    // After an unknown name only the brace is copied and the scan goes on right behind it. In "{x
    // {windowBack}" the second placeholder is therefore still filled.
    out += c;
    ++i;
  }
  return QString::fromStdString(out);
}
