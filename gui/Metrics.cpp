/*
 * Font and screen helpers for the windows. FontOf falls back to the desktop's general font when a
 * family is not installed, and BaseFont applies this to BaseFamily at a size scaled from design
 * pixels. The screen helpers give the primary screen's free area and centre a window's size in it.
 */
#include "gui/Metrics.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace Norvale::Metrics {

QFont FontOf(const QString &family, int pixelSize)
{
    const bool installed = QFontDatabase::hasFamily(family);
    // A missing family is replaced by the general font's family outright, rather than left to Qt's
    // substitution.
    QFont font(installed ? family : QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
    font.setPixelSize(pixelSize);
    return font;
}

QFont BaseFont(int designPixels, const LayoutScale &s, bool bold)
{
    QFont font = FontOf(QString::fromLatin1(BaseFamily), s(designPixels));
    font.setBold(bold);
    return font;
}

std::optional<QRect> PrimaryScreenArea()
{
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        return screen->availableGeometry();
    return std::nullopt;
}

void CentreOnPrimaryScreen(QWidget *window)
{
    const std::optional<QRect> area = PrimaryScreenArea();
    if (!area)
        return;
    // A rectangle of the window's size, excluding its frame, is centred on the area; its top-left
    // corner is where the window moves.
    QRect frame(QPoint(), window->size());
    frame.moveCenter(area->center());
    window->move(frame.topLeft());
}

} // namespace Norvale::Metrics
