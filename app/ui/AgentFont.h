#pragma once

class QWidget;

// The agent's windows are laid out in fixed pixels for a narrow UI font. The X desktop's
// default sans font (DejaVu Sans) is wider and cut their texts; each window takes DejaVu Sans
// Condensed instead, with the point sizes and weights its widgets have. Runs once the window's
// widgets are built: pages made without a parent and given a style sheet keep the font they had
// then, so the window's own font alone would not reach them.
void UseAgentFont(QWidget* window);
