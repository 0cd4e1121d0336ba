#pragma once

class QWidget;

// Whether the desktop composes translucent windows with what lies below them. Without a
// compositor (an X display without a compositing manager) a translucent window's transparent
// pixels show black, so the presenter's floating windows shape themselves to what they draw.
bool DesktopComposes();

// Without a compositor: limits the window to the pixels it draws more than half opaque (a
// glyph, a ring, a label; not a half-transparent veil), so the desktop shows around them. With
// one: clears any such shape. Call after every change of what the window draws or of its size.
// Qt main thread only.
void ShapeToDrawnPixels(QWidget* window);
