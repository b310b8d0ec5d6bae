#pragma once

#include "gui/LayoutScale.h"

#include <QFont>
#include <QRect>
#include <QString>

#include <optional>

class QWidget;

namespace Norvale::Metrics {

/// The family the windows' layouts were drawn for.
inline constexpr char BaseFamily[] = "Tahoma";

/// family where it is installed, else the desktop's general font, at pixelSize device pixels.
QFont FontOf(const QString &family, int pixelSize);

/// The windows' base font at a size in design pixels (96 dots per inch), scaled by s.
QFont BaseFont(int designPixels, const LayoutScale &s, bool bold = false);

/// The primary screen's area that windows may take (without panels and docks); none without a screen.
std::optional<QRect> PrimaryScreenArea();

/// Moves window so that its size is centred on the primary screen's available area; leaves it
/// where it is when there is no screen.
void CentreOnPrimaryScreen(QWidget *window);

} // namespace Norvale::Metrics
