/*
 * Draws the About window's art from vector shapes, so it stays sharp at any pixel ratio. Each
 * picture starts from TransparentPixmap, which holds device pixels but lets painters work in
 * device-independent ones. RenderMakerLogo scales its painter so all its coordinates are in
 * LogoDesignSize units, then paints a hexagon emblem with a three-stroke letter and two words,
 * each stretched by TextInBox to fill a fixed box, with a rule between them. RenderArrow draws a
 * white downward triangle placed by fractions of its size.
 */
#include "gui/AboutArt.h"

#include <QFont>
#include <QFontDatabase>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

namespace Norvale::AboutArt {

namespace {

QPixmap TransparentPixmap(const QSize &size, qreal devicePixelRatio)
{
    // A ratio of zero or below falls back to 1, so the pixmap never gets a zero or negative scale.
    const qreal ratio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    // Device pixels are rounded up and kept at least 1: 100x33 at 1.25 gives 125x42 (41.25 rounds
    // up), and an empty size still yields a 1x1 pixmap.
    QPixmap pixmap(QSize(qMax(1, qCeil(size.width() * ratio)), qMax(1, qCeil(size.height() * ratio))));
    pixmap.setDevicePixelRatio(ratio);
    // A new QPixmap's contents are undefined, so the fill is what makes everything not drawn
    // transparent.
    pixmap.fill(Qt::transparent);
    return pixmap;
}

QFont LogoFont(int pixelSize, bool bold)
{
    QFont font(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    // Asks for outline fonts, whose glyph paths hold up under the stretch that TextInBox applies.
    font.setStyleStrategy(QFont::PreferOutline);
    return font;
}

// A text outline stretched into box, so the word fills its place whatever the font's metrics.
QPainterPath TextInBox(const QString &text, const QFont &font, const QRectF &box, qreal letterSpacing = 0)
{
    QPainterPath path;
    qreal x = 0;
    // Glyphs are placed one at a time so letterSpacing can be added after each advance; kerning
    // between pairs is therefore not applied.
    for (const QChar c : text) {
        QPainterPath glyph;
        glyph.addText(0, 0, font, QString(c));
        path.addPath(glyph.translated(x, 0));
        x += QFontMetricsF(font).horizontalAdvance(c) + letterSpacing;
    }
    const QRectF bounds = path.boundingRect();
    // Text that is empty or only spaces has empty bounds; it is returned as is rather than
    // dividing by a zero width or height.
    if (bounds.isEmpty())
        return path;
    // For points the calls apply last first: the bounds' top-left moves to the origin, is scaled
    // to the box's size, then moved to the box's corner, so the bounds land exactly on box, even
    // if unevenly stretched.
    QTransform fit;
    fit.translate(box.left(), box.top());
    fit.scale(box.width() / bounds.width(), box.height() / bounds.height());
    fit.translate(-bounds.left(), -bounds.top());
    return fit.map(path);
}

QPainterPath Hexagon(const QPointF &centre, qreal radius)
{
    QPainterPath path;
    for (int i = 0; i < 6; ++i) {
        // Starting at -90 degrees puts the first corner straight above the centre (y grows
        // downward), giving a pointed top; each corner adds 60 degrees.
        const qreal angle = qDegreesToRadians(60.0 * i - 90.0);
        const QPointF corner(centre.x() + radius * qCos(angle), centre.y() + radius * qSin(angle));
        if (i == 0)
            path.moveTo(corner);
        else
            path.lineTo(corner);
    }
    path.closeSubpath();
    return path;
}

} // namespace

QPixmap RenderMakerLogo(const QSize &size, qreal devicePixelRatio)
{
    QPixmap pixmap = TransparentPixmap(size, devicePixelRatio);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Image2 is 344x105 design pixels, half of 688x210 on both axes, so the factors here are equal
    // and the logo keeps its shape.
    painter.scale(size.width() / qreal(LogoDesignSize.width()), size.height() / qreal(LogoDesignSize.height()));

    // The emblem: a hexagon holding a "K" of three strokes, with a streak falling beside it.
    const QPointF centre(105, 105);
    // The gradient runs from y 15 to 195, just beyond the hexagon's top and bottom corners at 105
    // minus and plus 88.
    QLinearGradient green(0, 15, 0, 195);
    green.setColorAt(0.0, QColor(0x9d, 0xff, 0x8a));
    green.setColorAt(1.0, QColor(0x12, 0x8a, 0x3a));
    painter.setPen(QPen(QBrush(green), 11, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(QColor(0x0b, 0x24, 0x12));
    painter.drawPath(Hexagon(centre, 88));

    // A stem at x 78 and two arms that meet at (84, 106), just right of the stem; the round caps
    // close the gap.
    QPainterPath k;
    k.moveTo(78, 58);
    k.lineTo(78, 152);
    k.moveTo(136, 58);
    k.lineTo(84, 106);
    k.lineTo(138, 152);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Qt::white, 17, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(k);

    // The word mark and its line below.
    QLinearGradient silver(0, 40, 0, 130);
    silver.setColorAt(0.0, Qt::white);
    silver.setColorAt(1.0, QColor(0xc8, 0xd8, 0xcc));
    painter.setPen(Qt::NoPen);
    painter.setBrush(silver);
    // The word fills a 440x82 box from x 222, right of the emblem, whose rightmost corner lies
    // near x 181.
    painter.drawPath(TextInBox(QStringLiteral("KELMORA"), LogoFont(96, true), QRectF(222, 44, 440, 82), 4));
    painter.setBrush(QColor(0x5c, 0xd6, 0x6e));
    painter.drawPath(TextInBox(QStringLiteral("SOFTWARE"), LogoFont(40, false), QRectF(224, 146, 436, 26), 14));
    // The rule at y 132 to 136 sits in the gap between the first word's box (ending at 126) and
    // the second's (starting at 146).
    painter.fillRect(QRectF(222, 132, 440, 4), QColor(0x2e, 0x8b, 0x45));
    return pixmap;
}

QPixmap RenderArrow(const QSize &size, qreal devicePixelRatio)
{
    QPixmap pixmap = TransparentPixmap(size, devicePixelRatio);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal w = size.width();
    const qreal h = size.height();
    QPainterPath arrow;
    // For 16x16 the corners are (3.2, 5.6), (12.8, 5.6) and the point (8, 11.2).
    arrow.moveTo(w * 0.2, h * 0.35);
    arrow.lineTo(w * 0.8, h * 0.35);
    arrow.lineTo(w * 0.5, h * 0.7);
    arrow.closeSubpath();
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawPath(arrow);
    return pixmap;
}

} // namespace Norvale::AboutArt
