#pragma once

#include <QString>
#include <array>
#include <string>

#include "zarn/base/Signal.h"

// One colour of the theme: red, green, blue and alpha from 0 to 1.
struct ThemeColor {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;

  // "rgba(R,G,B,A%)": channels as 0-255 integers, alpha as a percentage in its shortest form.
  std::string ToCssString() const;
  // The same text, built the Qt way for the style sheets filled with QString::arg.
  QString ToStyleSheetColor() const;
};

// The process's table of named theme colours, with a change signal for the windows that
// recolour themselves. Style sheets are written as templates with "{name}" placeholders.
class ThemeColors {
 public:
  static constexpr size_t kCount = 14;
  enum Index : size_t {
    iconButtonFore,
    iconButtonDestructiveFore,
    iconButtonHoverBack,
    iconButtonPressedBack,
    windowBack,
    textPrimary,
    textSecondary,
    textDisabled,
    textLink,
    textTooltip,
    textTooltipBack,
    sharingLink,
    sharingLinkBack,
    sharingLinkOutline,
  };

  // The table of the process, made with the default colours on first use; it lives until exit.
  static ThemeColors& Instance();
  static std::array<ThemeColor, kCount> Defaults();

  // A table of the given colours (emits its still unconnected change signal, as every fill does).
  explicit ThemeColors(const std::array<ThemeColor, kCount>& colors);
  ThemeColors(const ThemeColors&) = delete;
  ThemeColors& operator=(const ThemeColors&) = delete;

  const ThemeColor& operator[](Index index) const { return colors_[index]; }
  // Replaces the colours and tells the observers.
  void Set(const std::array<ThemeColor, kCount>& colors);

  // `templ` with every "{name}" replaced by that colour's ToCssString and "{{"/"}}" by single
  // braces. An unknown name or an unpaired brace is kept as written.
  QString FormatStyleSheet(const std::string& templ) const;

  signals::signal<void()> SignalChanged;

 private:
  std::array<ThemeColor, kCount> colors_{};
};
