#pragma once

#include <QChar>
#include <QColor>
#include <QPoint>
#include <QRect>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>

/// One falling column head of the About window's animation.
struct TMatrixDrop
{
    std::int32_t Column = 0;
    std::int32_t Row = 0; // grid row of the head
    std::int32_t Speed = 1; // the head moves one row every Speed ticks: 1 to 3
    std::int32_t Brightness = 0; // 0 to 99
};

namespace Norvale {

/// Where the animation draws, in pixels of the window's client area.
class MatrixCanvas
{
public:
    virtual ~MatrixCanvas() = default;
    virtual void FillBlack(const QRect &cell) = 0;
    /// Draws one character with its cell's top-left corner at topLeft, on a black background.
    virtual void DrawChar(QChar c, const QPoint &topLeft, const QColor &colour) = 0;
};

/// The falling-characters animation of the About window: a table of drops on a grid of
/// 8 x 12 pixel cells, stepped once per tick. No widgets: the window hands in a canvas.
class MatrixRain final
{
public:
    /// Returns an integer in 0 .. bound - 1 (0 when bound is not positive).
    using Random = std::function<int(int bound)>;

    static constexpr int MaxDrops = 5000;
    static constexpr int TailLength = 40;

    /// A reproducible source for tests; a different seed per run for the window.
    static Random SeededRandom(std::uint32_t seed);

    explicit MatrixRain(Random random);

    QString MatrixChars;
    std::int32_t MatrixTick = 0;
    std::int32_t DropCount = 0;
    std::array<TMatrixDrop, MaxDrops> Drops{};

    std::int32_t matrixWidth = 0;
    std::int32_t matrixHeight = 0;
    const std::int32_t charWidth = 8;
    const std::int32_t charHeight = 12;

    /// The grid for a surface of this many pixels (whole cells only), then ResetDrops.
    void SetupGrid(int bitmapWidth, int bitmapHeight);
    /// Two drops for every column, within the table's limit.
    void ResetDrops();
    void AddDrop();
    /// One tick: every drop draws, the due ones move, the tick count grows.
    void StepMatrix(MatrixCanvas &canvas);
    /// Draws c for drop: erases its tail cell, the dim cell above the head, then the head.
    void DrawDropChar(const TMatrixDrop &drop, QChar c, MatrixCanvas &canvas) const;

    /// The row whose cell a head at row erases: TailLength rows up, wrapping round the grid.
    static int TailRow(int row, int matrixHeight);
    static QColor HeadColour(int brightness);
    static QColor DimColour(int brightness);

private:
    int RandomBelow(int bound) const;

    Random m_random;
};

} // namespace Norvale
