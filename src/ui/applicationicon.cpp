#include "ui/applicationicon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPen>

namespace tolvane {

QPixmap ApplicationIconPixmap(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;

  // The tile.
  QRectF tile(s * 0.03, s * 0.03, s * 0.94, s * 0.94);
  painter.setPen(QPen(QColor(10, 40, 90), s / 32.0));
  painter.setBrush(QColor(30, 80, 160));
  painter.drawRoundedRect(tile, s * 0.18, s * 0.18);

  // The "T": a bar across and a stem down.
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::white);
  painter.drawRect(QRectF(s * 0.18, s * 0.20, s * 0.46, s * 0.13));
  painter.drawRect(QRectF(s * 0.345, s * 0.20, s * 0.13, s * 0.60));

  // Two arcs to the right of the bar: the signal going out.
  painter.setBrush(Qt::NoBrush);
  QPen arc(QColor(255, 200, 60), s / 14.0);
  arc.setCapStyle(Qt::RoundCap);
  painter.setPen(arc);
  for (int ring = 1; ring <= 2; ++ring) {
    qreal r = s * 0.12 * ring;
    QRectF box(s * 0.66 - r, s * 0.52 - r, 2 * r, 2 * r);
    painter.drawArc(box, -50 * 16, 100 * 16);
  }
  return pixmap;
}

QIcon ApplicationIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64}) icon.addPixmap(ApplicationIconPixmap(size));
  return icon;
}

}  // namespace tolvane
