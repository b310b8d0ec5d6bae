/*
 * Runs a falling-character animation. SetupGrid sizes the grid in whole cells and seeds two drops
 * per column. Each StepMatrix draws every drop through the canvas with a random character from
 * MatrixChars, then advances each drop whose Speed divides the tick. Every random choice goes
 * through the injected Random, so a seeded source replays the same frames.
 */
#include "gui/MatrixRain.h"

#include <memory>
#include <random>
#include <utility>

namespace Norvale {

namespace {

QColor Shade(int level)
{
    // Green carries the level; red and blue are scaled down: level 255 gives (150, 255, 100).
    return QColor(level * 150 / 255, level, level * 100 / 255);
}

int Level(int brightness)
{
    // Brightness 0..99 maps to 0..252; brightness 50 gives 127.
    return brightness * 255 / 100;
}

} // namespace

MatrixRain::Random MatrixRain::SeededRandom(std::uint32_t seed)
{
    // The engine sits in a shared_ptr so copies of the returned function draw from one sequence.
    auto engine = std::make_shared<std::mt19937>(seed);
    return [engine](int bound) {
        if (bound <= 0)
            return 0;
        return std::uniform_int_distribution<int>(0, bound - 1)(*engine);
    };
}

MatrixRain::MatrixRain(Random random)
    : m_random(std::move(random))
{ }

int MatrixRain::RandomBelow(int bound) const
{
    return bound <= 0 ? 0 : m_random(bound);
}

void MatrixRain::SetupGrid(int bitmapWidth, int bitmapHeight)
{
    // Whole cells only: 100 pixels wide gives 12 columns.
    matrixWidth = bitmapWidth / charWidth;
    matrixHeight = bitmapHeight / charHeight;
    ResetDrops();
}

void MatrixRain::ResetDrops()
{
    DropCount = 0;
    for (int i = 0; i < 2 * matrixWidth; ++i)
        AddDrop();
}

void MatrixRain::AddDrop()
{
    // A zero-width grid has no column to put a drop in.
    if (DropCount >= MaxDrops || matrixWidth <= 0)
        return;
    TMatrixDrop &drop = Drops[static_cast<std::size_t>(DropCount)];
    // Drop i goes to column i modulo the width, so 2 × width drops put two in each column.
    drop.Column = DropCount % matrixWidth;
    drop.Row = RandomBelow(matrixHeight);
    drop.Speed = 1 + RandomBelow(3);
    drop.Brightness = RandomBelow(100);
    ++DropCount;
}

void MatrixRain::StepMatrix(MatrixCanvas &canvas)
{
    for (int i = 0; i < DropCount; ++i) {
        TMatrixDrop &drop = Drops[static_cast<std::size_t>(i)];
        const QChar c =
            MatrixChars.isEmpty() ? QChar(u' ') : MatrixChars.at(RandomBelow(static_cast<int>(MatrixChars.size())));
        DrawDropChar(drop, c, canvas);
        // Speed 2 moves on even ticks only. A head past matrixHeight + 1 restarts at row 0 with a
        // new speed and brightness.
        if (MatrixTick % drop.Speed == 0) {
            ++drop.Row;
            if (drop.Row > matrixHeight + 1) {
                drop.Row = 0;
                drop.Speed = 1 + RandomBelow(3);
                drop.Brightness = RandomBelow(100);
            }
        }
    }
    ++MatrixTick;
}

void MatrixRain::DrawDropChar(const TMatrixDrop &drop, QChar c, MatrixCanvas &canvas) const
{
    const int x = drop.Column * charWidth;
    // Row 5 on a 30-row grid: 5 - 40 = -35, then -4, then 27.
    const int tail = TailRow(drop.Row, matrixHeight);
    canvas.FillBlack(QRect(x, tail * charHeight, charWidth, charHeight));
    if (drop.Row > 0)
        canvas.DrawChar(c, QPoint(x, (drop.Row - 1) * charHeight), DimColour(drop.Brightness));
    canvas.DrawChar(c, QPoint(x, drop.Row * charHeight), HeadColour(drop.Brightness));
}

int MatrixRain::TailRow(int row, int matrixHeight)
{
    int tail = row - TailLength;
    // matrixHeight + 1 is at least 1, so this ends.
    while (tail < 0)
        tail += matrixHeight + 1;
    return tail;
}

QColor MatrixRain::HeadColour(int brightness)
{
    return Shade(Level(brightness));
}

QColor MatrixRain::DimColour(int brightness)
{
    // A third of the head's level.
    return Shade(Level(brightness) / 3);
}

} // namespace Norvale
