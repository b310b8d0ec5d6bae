#pragma once

#include <QPixmap>
#include <QSize>

namespace Norvale::AboutArt {

/// Size of the logo's drawing in its own units; the logo keeps this shape at every size.
inline constexpr QSize LogoDesignSize{688, 210};

/// The maker's logo for a black background, drawn from shapes at size (in device-independent
/// pixels) for a screen of devicePixelRatio, so it is sharp at any DPI. Transparent around.
QPixmap RenderMakerLogo(const QSize &size, qreal devicePixelRatio);

/// The small downward arrow of the "Info" button, white, transparent around.
QPixmap RenderArrow(const QSize &size, qreal devicePixelRatio);

} // namespace Norvale::AboutArt
