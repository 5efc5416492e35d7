/*
 * Turns layout units into pixels: a font is measured once into two base sizes, and the coordinate
 * methods then scale by these through one shared rounding function.
 */
#include "ui/dialogunits.h"

#include <QFontMetrics>
#include <QStringList>
#include <cstdlib>

namespace tolvane {

// The product is formed in 64 bits so that it cannot overflow. Signs are set aside while rounding:
// -5 * 1 / 2 becomes (5 + 1) / 2 = 3, then -3. A zero divisor gives -1.
int MulDiv(int a, int b, int c) {
  if (c == 0) return -1;
  long long product = static_cast<long long>(a) * b;
  long long half = std::llabs(static_cast<long long>(c)) / 2;
  bool negative = (product < 0) != (c < 0);
  long long magnitude = (std::llabs(product) + half) / std::llabs(static_cast<long long>(c));
  return static_cast<int>(negative ? -magnitude : magnitude);
}

DialogUnits DialogUnits::ForFont(const QFont& font) {
  QFontMetrics metrics(font);
  int letters = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  DialogUnits units;
  // letters / 26 is twice the average width; 338 pixels give 13, then (13 + 1) / 2 = 7.
  units.baseWidth = (letters / 26 + 1) / 2;
  units.baseHeight = metrics.height();
  return units;
}

int DialogUnits::X(int units) const {
  return MulDiv(units, baseWidth, 4);
}
int DialogUnits::Y(int units) const {
  return MulDiv(units, baseHeight, 8);
}

QRect DialogUnits::Rect(int x, int y, int width, int height) const {
  return QRect(X(x), Y(y), X(width), Y(height));
}

QFont DialogFont(int pointSize, const char* preferredFamily) {
  QFont font;
  font.setFamilies(QStringList{QString::fromLatin1(preferredFamily), QStringLiteral("DejaVu Sans"),
                               QStringLiteral("Sans Serif")});
  font.setPointSize(pointSize);
  font.setStyleHint(QFont::SansSerif);
  return font;
}

}  // namespace tolvane
