#pragma once

#include <QFont>
#include <optional>

// The Font Awesome 4.7 icon font at `size` points, found through fontconfig and registered with
// Qt once per process. Empty, with one ERROR line logged for the process, when the font is not
// installed: the caller then keeps its plain-text stand-ins instead of drawing empty boxes.
std::optional<QFont> GetFontAwesome(int size);

// The same for any icon font family: what GetFontAwesome does for "FontAwesome", without the
// process-wide registration record (tests load a missing family through it).
std::optional<QString> RegisterIconFontFamily(const char* fontconfigFamily);
