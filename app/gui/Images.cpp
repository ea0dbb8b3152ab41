#include "app/gui/Images.hpp"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <functional>

#include "app/core/MainWindowController.hpp"
#include "app/core/MainWindowView.hpp"

namespace zirido::gui {
namespace {

using Painter = std::function<void(QPainter&, const QRectF&, QIcon::Mode)>;

// Paints on demand, so every size and device pixel ratio gets its own crisp rendering.
class DrawnIconEngine : public QIconEngine {
 public:
  explicit DrawnIconEngine(Painter painter) : painter_(std::move(painter)) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // Keep the drawing square and centred in whatever rectangle the view gives.
    const qreal side = std::min(rect.width(), rect.height());
    const QRectF square(rect.x() + (rect.width() - side) / 2.0, rect.y() + (rect.height() - side) / 2.0, side, side);
    painter_(*painter, square, mode);
    painter->restore();
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return scaledPixmap(size, mode, state, 1.0);
  }

  // `size` is in device pixels; the pixmap carries `scale` so it is drawn at size / scale.
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    pixmap.setDevicePixelRatio(scale);
    QPainter painter(&pixmap);
    paint(&painter, QRect(QPoint(0, 0), (QSizeF(size) / scale).toSize()), mode, state);
    return pixmap;
  }

  QIconEngine* clone() const override { return new DrawnIconEngine(painter_); }  // Qt owns the clone

 private:
  Painter painter_;
};

QIcon drawn(Painter painter) { return QIcon(new DrawnIconEngine(std::move(painter))); }  // QIcon owns the engine

QColor dimmed(QColor color, QIcon::Mode mode) {
  if (mode == QIcon::Disabled) color.setAlphaF(color.alphaF() * 0.4);
  return color;
}

// A glossy round light, like a status lamp.
void paintLamp(QPainter& p, const QRectF& r, QColor base, QIcon::Mode mode) {
  const QRectF lamp = r.adjusted(r.width() * 0.12, r.height() * 0.12, -r.width() * 0.12, -r.height() * 0.12);
  QRadialGradient fill(lamp.center() - QPointF(lamp.width() * 0.18, lamp.height() * 0.22), lamp.width() * 0.75);
  fill.setColorAt(0.0, dimmed(base.lighter(165), mode));
  fill.setColorAt(0.55, dimmed(base, mode));
  fill.setColorAt(1.0, dimmed(base.darker(135), mode));
  p.setPen(QPen(dimmed(base.darker(170), mode), std::max(1.0, r.width() / 16.0)));
  p.setBrush(fill);
  p.drawEllipse(lamp);
}

// The operator's padlock is gold; the colours of the body's gradient, its edge and its keyhole
// make another.
void paintPadlock(QPainter& p, const QRectF& r, QIcon::Mode mode, QColor bodyTop = QColor(0xf6, 0xc3, 0x4a),
                  QColor bodyBottom = QColor(0xd1, 0x8b, 0x12), QColor edge = QColor(0x8a, 0x5a, 0x08),
                  QColor keyhole = QColor(0x5a, 0x3a, 0x04)) {
  const qreal w = r.width();
  const qreal h = r.height();
  const QRectF body(r.x() + w * 0.18, r.y() + h * 0.44, w * 0.64, h * 0.46);
  // The shackle: a rounded arch standing on the body.
  const qreal stroke = std::max(1.2, w * 0.11);
  QPainterPath shackle;
  const qreal left = r.x() + w * 0.32;
  const qreal right = r.x() + w * 0.68;
  const qreal top = r.y() + h * 0.1;
  shackle.moveTo(left, body.top() + stroke * 0.2);
  shackle.lineTo(left, top + (right - left) / 2.0);
  shackle.arcTo(QRectF(left, top, right - left, right - left), 180.0, -180.0);
  shackle.lineTo(right, body.top() + stroke * 0.2);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(dimmed(QColor(0x70, 0x74, 0x7a), mode), stroke, Qt::SolidLine, Qt::RoundCap));
  p.drawPath(shackle);
  QLinearGradient fill(body.topLeft(), body.bottomLeft());
  fill.setColorAt(0.0, dimmed(bodyTop, mode));
  fill.setColorAt(1.0, dimmed(bodyBottom, mode));
  p.setPen(QPen(dimmed(edge, mode), std::max(1.0, w / 20.0)));
  p.setBrush(fill);
  p.drawRoundedRect(body, w * 0.08, w * 0.08);
  // The keyhole.
  p.setPen(Qt::NoPen);
  p.setBrush(dimmed(keyhole, mode));
  const QPointF hole(body.center().x(), body.top() + body.height() * 0.42);
  p.drawEllipse(hole, w * 0.06, w * 0.06);
  p.drawRect(QRectF(hole.x() - w * 0.025, hole.y(), w * 0.05, body.height() * 0.3));
}

void paintMatrix(QPainter& p, const QRectF& r, QIcon::Mode mode) {
  const QRectF panel = r.adjusted(r.width() * 0.06, r.height() * 0.06, -r.width() * 0.06, -r.height() * 0.06);
  p.setPen(Qt::NoPen);
  p.setBrush(dimmed(QColor(0x24, 0x3b, 0x55), mode));
  p.drawRoundedRect(panel, panel.width() * 0.16, panel.width() * 0.16);
  constexpr int n = 4;
  const qreal cell = panel.width() / (n + 1);
  // One lit crosspoint per row: each output routed to one input.
  const int lit[n] = {1, 3, 0, 2};
  for (int row = 0; row < n; ++row) {
    for (int col = 0; col < n; ++col) {
      const QPointF c(panel.x() + cell * (col + 1), panel.y() + cell * (row + 1));
      p.setBrush(dimmed(col == lit[row] ? QColor(0x4c, 0xd9, 0x64) : QColor(0x5d, 0x73, 0x8c), mode));
      const qreal radius = cell * (col == lit[row] ? 0.32 : 0.18);
      p.drawEllipse(c, radius, radius);
    }
  }
}

}  // namespace

QIcon statusAvailableIcon() {
  return drawn([](QPainter& p, const QRectF& r, QIcon::Mode m) { paintLamp(p, r, QColor(0x34, 0xc7, 0x59), m); });
}

QIcon statusUnavailableIcon() {
  return drawn([](QPainter& p, const QRectF& r, QIcon::Mode m) { paintLamp(p, r, QColor(0xe0, 0x3b, 0x30), m); });
}

QIcon padlockIcon() {
  return drawn([](QPainter& p, const QRectF& r, QIcon::Mode m) { paintPadlock(p, r, m); });
}

QIcon routerPadlockIcon() {
  return drawn([](QPainter& p, const QRectF& r, QIcon::Mode m) {
    paintPadlock(p, r, m, QColor(0xf2, 0x6b, 0x5e), QColor(0xc0, 0x39, 0x2b), QColor(0x7a, 0x1c, 0x12),
                 QColor(0xff, 0xf1, 0xee));
  });
}

QIcon applicationIcon() {
  return drawn(paintMatrix);
}

QIcon imageNamed(const std::string& name) {
  if (name == kStatusAvailableImage) return statusAvailableIcon();
  if (name == kStatusUnavailableImage) return statusUnavailableIcon();
  if (name == kLockedIconImage) return padlockIcon();
  if (name == kRouterLockedIconImage) return routerPadlockIcon();
  return {};
}

}  // namespace zirido::gui
