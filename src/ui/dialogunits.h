// Dialog units: the window's layout is given in units of the dialog font,
// a quarter of its average character width across and an eighth of its
// height down, so that it keeps its proportions with any font and screen.
#pragma once

#include <QFont>
#include <QRect>

namespace tolvane {

struct DialogUnits {
  int baseWidth = 0;   // average character width in pixels
  int baseHeight = 0;  // character height in pixels

  // The base units of `font` as the dialog toolkit measures them: the width
  // of the 52 Latin letters halved over 26 and rounded up, and the font's
  // height.
  static DialogUnits ForFont(const QFont& font);

  int X(int units) const;
  int Y(int units) const;
  QRect Rect(int x, int y, int width, int height) const;
};

// (a * b) / c rounded half away from zero, as the toolkit scales.
int MulDiv(int a, int b, int c);

// The 10-point dialog font of the main window and the 8-point one of the
// About box: the toolkit's sans-serif face where the machine has it, else
// DejaVu Sans.
QFont DialogFont(int pointSize, const char* preferredFamily);

}  // namespace tolvane
