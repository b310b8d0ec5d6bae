/*
 * Unit tests for MatrixRain that pin down its colour ramp, the wrap of the erase row, how one drop
 * character is painted, how StepMatrix advances drops and how SetupGrid fills the drop table.
 * Painting is checked through RecordingCanvas, which stores every FillBlack and DrawChar call in
 * order so a test can compare positions, colours and characters. Randomness is either scripted, so
 * each value a step consumes is fixed and an extra or missing draw fails the test, or seeded
 * through SeededRandom for repeatable tables. Tests set the public fields matrixWidth,
 * matrixHeight, Drops and DropCount directly before stepping.
 */
#include "gui/MatrixRain.h"

#include <QList>

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <ostream>
#include <stdexcept>

namespace {

using Norvale::MatrixRain;

// One recorded canvas call; only the fields for its kind are filled, the rest stay
// default-constructed.
struct Drawn
{
    enum Kind { Fill, Char };
    Kind kind;
    QRect cell; // Fill
    QChar c; // Char
    QPoint at; // Char
    QColor colour;
};

class RecordingCanvas final : public Norvale::MatrixCanvas
{
public:
    // Calls are appended in the order they arrive, so an index into drawn gives the paint order.
    void FillBlack(const QRect &cell) override { drawn.append({Drawn::Fill, cell, {}, {}, {}}); }
    void DrawChar(QChar c, const QPoint &topLeft, const QColor &colour) override
    {
        drawn.append({Drawn::Char, {}, c, topLeft, colour});
    }
    QList<Drawn> drawn;
};

/// Hands out the given values in order and fails the test on a value outside the bound asked for.
MatrixRain::Random Scripted(std::deque<int> values)
{
    // The lambda owns its own copy of the deque and is mutable, so each call consumes the front
    // value; a throw here escapes the code under test and gtest reports it as a failure.
    return [values](int bound) mutable {
        if (values.empty())
            throw std::logic_error("random source ran out of values");
        const int value = values.front();
        values.pop_front();
        // A value at or above the caller's bound fails, so a script also proves the caller asked
        // for a bound large enough, e.g. the value 2 for a character of "kel" needs a bound of at
        // least 3.
        if (value < 0 || value >= bound)
            throw std::logic_error("scripted value outside the bound");
        return value;
    };
}

// --- Colours --------------------------------------------------------------------------------

struct ColourCase
{
    int brightness;
    QColor head;
    QColor dim;
};

// gtest picks this overload to label each parameter in failure output, so only the brightness is
// printed.
void PrintTo(const ColourCase &c, std::ostream *os)
{
    *os << "brightness " << c.brightness;
}

class DropColours : public ::testing::TestWithParam<ColourCase>
{ };

TEST_P(DropColours, HeadAndDimShadeFollowTheBrightness)
{
    const ColourCase &c = GetParam();
    EXPECT_EQ(MatrixRain::HeadColour(c.brightness), c.head);
    EXPECT_EQ(MatrixRain::DimColour(c.brightness), c.dim);
}

// Brightness 99 gives the brightest head and dim shade, 50 gives roughly half of each channel, and
// 0 gives black for both.
INSTANTIATE_TEST_SUITE_P(Brightness, DropColours,
                         ::testing::Values(ColourCase{99, QColor(148, 252, 98), QColor(49, 84, 32)},
                                           ColourCase{50, QColor(74, 127, 49), QColor(24, 42, 16)},
                                           ColourCase{0, QColor(0, 0, 0), QColor(0, 0, 0)}));

// --- Tail ---------------------------------------------------------------------------------

struct TailCase
{
    int row;
    int matrixHeight;
    int tail;
};

void PrintTo(const TailCase &c, std::ostream *os)
{
    *os << "row " << c.row << " of " << c.matrixHeight;
}

class TailRow : public ::testing::TestWithParam<TailCase>
{ };

TEST_P(TailRow, IsFortyRowsUpWrappingRoundTheGrid)
{
    EXPECT_EQ(MatrixRain::TailRow(GetParam().row, GetParam().matrixHeight), GetParam().tail);
}

// The expected rows equal row minus 40 wrapped modulo matrixHeight + 1, e.g. row 5 of 31: 5 − 40 =
// −35, plus 64 gives 29; row 39 gives −1, which wraps to 31.
INSTANTIATE_TEST_SUITE_P(Rows, TailRow,
                         ::testing::Values(TailCase{5, 31, 29}, TailCase{32, 31, 24}, TailCase{0, 31, 24},
                                           TailCase{39, 31, 31}, TailCase{40, 31, 0}, TailCase{45, 31, 5},
                                           // A grid shorter than the tail wraps several times.
                                           TailCase{1, 3, 1}, TailCase{0, 0, 0}));

// --- Drawing one character ------------------------------------------------------------------

TEST(DrawDropChar, ErasesTheTailThenDrawsTheDimCellAndTheHead)
{
    // An empty script makes any random draw throw, so drawing one character must not consume
    // randomness.
    MatrixRain rain(Scripted({}));
    rain.matrixHeight = 31;
    RecordingCanvas canvas;
    // Drop fields are Column, Row, Speed, Brightness in that order, as the field checks in the
    // stepping tests show; cells are 8 pixels wide and 12 high, so column 3 starts at x 24.
    rain.DrawDropChar(TMatrixDrop{3, 5, 1, 99}, QChar(u'e'), canvas);

    ASSERT_EQ(canvas.drawn.size(), 3);
    EXPECT_EQ(canvas.drawn[0].kind, Drawn::Fill);
    // The erased cell is TailRow(5, 31) = 29; the dim character goes one row above the head, and
    // the head is drawn last at its own row.
    EXPECT_EQ(canvas.drawn[0].cell, QRect(24, 29 * 12, 8, 12));
    EXPECT_EQ(canvas.drawn[1].kind, Drawn::Char);
    EXPECT_EQ(canvas.drawn[1].at, QPoint(24, 4 * 12));
    EXPECT_EQ(canvas.drawn[1].colour, QColor(49, 84, 32));
    EXPECT_EQ(canvas.drawn[1].c, QChar(u'e'));
    EXPECT_EQ(canvas.drawn[2].kind, Drawn::Char);
    EXPECT_EQ(canvas.drawn[2].at, QPoint(24, 5 * 12));
    EXPECT_EQ(canvas.drawn[2].colour, QColor(148, 252, 98));
    EXPECT_EQ(canvas.drawn[2].c, QChar(u'e'));
}

TEST(DrawDropChar, AtRowZeroDrawsOnlyTheHead)
{
    MatrixRain rain(Scripted({}));
    rain.matrixHeight = 31;
    RecordingCanvas canvas;
    rain.DrawDropChar(TMatrixDrop{0, 0, 2, 50}, QChar(u'k'), canvas);

    // At row 0 there is no row above, so the dim shade is skipped, while the tail row 24 is still
    // erased.
    ASSERT_EQ(canvas.drawn.size(), 2);
    EXPECT_EQ(canvas.drawn[0].kind, Drawn::Fill);
    EXPECT_EQ(canvas.drawn[0].cell, QRect(0, 24 * 12, 8, 12));
    EXPECT_EQ(canvas.drawn[1].kind, Drawn::Char);
    EXPECT_EQ(canvas.drawn[1].at, QPoint(0, 0));
    EXPECT_EQ(canvas.drawn[1].colour, QColor(74, 127, 49));
}

// --- Stepping -------------------------------------------------------------------------------

MatrixRain OneDrop(TMatrixDrop drop, std::deque<int> script, int matrixHeight = 31)
{
    // The set "kel" has three entries, so a scripted index of 0, 1 or 2 picks 'k', 'e' or 'l'.
    MatrixRain rain(Scripted(std::move(script)));
    rain.MatrixChars = QStringLiteral("kel");
    rain.matrixWidth = 1;
    rain.matrixHeight = matrixHeight;
    // Only one drop is active, so each StepMatrix call makes exactly the draws for that one drop.
    rain.Drops[0] = drop;
    rain.DropCount = 1;
    return rain;
}

TEST(StepMatrix, AHeadPastTheLastRowDrawsThereThenStartsAgainAtTheTop)
{
    // Random draws: the character (2: "l"), then the new speed (2: 3) and brightness (42).
    MatrixRain rain = OneDrop(TMatrixDrop{0, 32, 1, 99}, {2, 2, 42});
    RecordingCanvas canvas;
    rain.StepMatrix(canvas);

    ASSERT_EQ(canvas.drawn.size(), 3);
    // Row 32 already lies beyond a 31-row grid; the step still paints the head there and only then
    // restarts the drop at row 0 with a new speed of draw + 1 and a new brightness, keeping its
    // column.
    EXPECT_EQ(canvas.drawn[2].at, QPoint(0, 32 * 12));
    EXPECT_EQ(canvas.drawn[2].c, QChar(u'l'));
    const TMatrixDrop &drop = rain.Drops[0];
    EXPECT_EQ(drop.Row, 0);
    EXPECT_EQ(drop.Speed, 3);
    EXPECT_EQ(drop.Brightness, 42);
    EXPECT_EQ(drop.Column, 0);
    EXPECT_EQ(rain.MatrixTick, 1);
}

TEST(StepMatrix, AHeadOnTheLastRowStillMovesOneBelowIt)
{
    // The script holds one value, for the character only: a drop moving from 31 to 32 must draw no
    // new speed or brightness, or the script would run out.
    MatrixRain rain = OneDrop(TMatrixDrop{0, 31, 1, 10}, {0});
    RecordingCanvas canvas;
    rain.StepMatrix(canvas);
    EXPECT_EQ(rain.Drops[0].Row, 32);
    EXPECT_EQ(rain.Drops[0].Brightness, 10);
}

TEST(StepMatrix, ASlowDropDrawsEveryTickButMovesOnlyOnItsTicks)
{
    // With speed 2 and the tick starting at 0, the row advances on the first, third and fifth step
    // only, yet all three paint calls happen on every step; the script supplies one character per
    // step.
    MatrixRain rain = OneDrop(TMatrixDrop{0, 3, 2, 60}, {0, 1, 2, 0, 1, 2});
    QList<int> rows;
    QList<int> drawnPerTick;
    for (int tick = 0; tick < 6; ++tick) {
        RecordingCanvas canvas;
        rain.StepMatrix(canvas);
        rows.append(rain.Drops[0].Row);
        drawnPerTick.append(static_cast<int>(canvas.drawn.size()));
    }
    EXPECT_EQ(rows, QList<int>({4, 4, 5, 5, 6, 6}));
    EXPECT_EQ(drawnPerTick, QList<int>({3, 3, 3, 3, 3, 3}));
    EXPECT_EQ(rain.MatrixTick, 6);
}

TEST(StepMatrix, EveryCharacterOfTheSetCanFall)
{
    MatrixRain rain = OneDrop(TMatrixDrop{0, 10, 3, 60}, {0, 1, 2});
    QString heads;
    for (int tick = 0; tick < 3; ++tick) {
        RecordingCanvas canvas;
        rain.StepMatrix(canvas);
        // The last call of a step is the head, so the three scripted indexes 0, 1, 2 spell the
        // whole set.
        heads += canvas.drawn.last().c;
    }
    EXPECT_EQ(heads, QStringLiteral("kel"));
}

// --- The drop table -------------------------------------------------------------------------

struct TableCase
{
    int columns;
    int dropCount;
    int columnsWithTwo;
    int columnsWithOne;
};

void PrintTo(const TableCase &c, std::ostream *os)
{
    *os << c.columns << " columns";
}

class DropTable : public ::testing::TestWithParam<TableCase>
{ };

TEST_P(DropTable, TwoDropsPerColumnUntilTheLimitOf5000)
{
    const TableCase &c = GetParam();
    MatrixRain rain(MatrixRain::SeededRandom(1));
    // A width of columns * 8 + 7 checks that the column count rounds down, e.g. 447 pixels give 55
    // columns.
    rain.SetupGrid(c.columns * 8 + 7, 100);
    ASSERT_EQ(rain.matrixWidth, c.columns);
    EXPECT_EQ(rain.DropCount, c.dropCount);

    std::map<int, int> perColumn;
    // Dealing drop i to column i modulo the column count, 3000 columns give drops 0 to 2999 one
    // each and drops 3000 to 4999 a second in columns 0 to 1999, hence 2000 columns with two and
    // 1000 with one.
    for (int i = 0; i < rain.DropCount; ++i)
        ++perColumn[rain.Drops[static_cast<std::size_t>(i)].Column];
    int two = 0;
    int one = 0;
    for (const auto &[column, count] : perColumn) {
        ASSERT_GE(column, 0);
        ASSERT_LT(column, c.columns);
        two += count == 2;
        one += count == 1;
    }
    EXPECT_EQ(two, c.columnsWithTwo);
    EXPECT_EQ(one, c.columnsWithOne);
    // Columns are dealt in order: the first ones get the second drop.
    if (c.columnsWithOne > 0 && c.columnsWithTwo > 0) {
        EXPECT_EQ(perColumn[0], 2);
        EXPECT_EQ(perColumn[c.columns - 1], 1);
    }

    rain.AddDrop();
    // AddDrop appends one drop unless the table already holds 5000.
    EXPECT_EQ(rain.DropCount, c.dropCount == 5000 ? 5000 : c.dropCount + 1);
}

// 55 columns give 110 drops; 2500 columns reach exactly 5000; 6000 columns leave 1000 columns with
// no drop, so only 5000 columns appear in the map.
INSTANTIATE_TEST_SUITE_P(Widths, DropTable,
                         ::testing::Values(TableCase{55, 110, 55, 0}, TableCase{2500, 5000, 2500, 0},
                                           TableCase{3000, 5000, 2000, 1000}, TableCase{6000, 5000, 0, 5000}));

TEST(DropTable, NewDropsStartWithinTheGridAndTheirRanges)
{
    MatrixRain rain(MatrixRain::SeededRandom(2024));
    // 446 / 8 gives 55 columns and 374 / 12 gives 31 rows, both rounded down.
    rain.SetupGrid(446, 374);
    ASSERT_EQ(rain.matrixWidth, 55);
    ASSERT_EQ(rain.matrixHeight, 31);
    std::map<int, int> speeds;
    int lowest = 99;
    int highest = 0;
    for (int i = 0; i < rain.DropCount; ++i) {
        const TMatrixDrop &drop = rain.Drops[static_cast<std::size_t>(i)];
        EXPECT_EQ(drop.Column, i % 55);
        EXPECT_GE(drop.Row, 0);
        EXPECT_LT(drop.Row, 31);
        EXPECT_GE(drop.Brightness, 0);
        EXPECT_LE(drop.Brightness, 99);
        ++speeds[drop.Speed];
        lowest = std::min(lowest, drop.Brightness);
        highest = std::max(highest, drop.Brightness);
    }
    // Across 110 drops this seed is expected to produce every speed from 1 to 3 and brightness
    // near both ends of 0 to 99.
    EXPECT_EQ(speeds.size(), 3u);
    EXPECT_EQ(speeds.begin()->first, 1);
    EXPECT_EQ(speeds.rbegin()->first, 3);
    EXPECT_LT(lowest, 10);
    EXPECT_GT(highest, 89);
}

TEST(DropTable, TheSameSeedGivesTheSameRain)
{
    MatrixRain first(MatrixRain::SeededRandom(7));
    MatrixRain second(MatrixRain::SeededRandom(7));
    MatrixRain other(MatrixRain::SeededRandom(8));
    for (MatrixRain *rain : {&first, &second, &other})
        rain->SetupGrid(446, 374);
    bool sameAsOther = true;
    for (int i = 0; i < first.DropCount; ++i) {
        const auto &a = first.Drops[static_cast<std::size_t>(i)];
        const auto &b = second.Drops[static_cast<std::size_t>(i)];
        const auto &c = other.Drops[static_cast<std::size_t>(i)];
        EXPECT_EQ(a.Row, b.Row);
        EXPECT_EQ(a.Speed, b.Speed);
        EXPECT_EQ(a.Brightness, b.Brightness);
        sameAsOther = sameAsOther && a.Row == c.Row && a.Speed == c.Speed && a.Brightness == c.Brightness;
    }
    // Seed 8 must differ from seed 7 in at least one drop field, so a seed that had no effect
    // would fail here.
    EXPECT_FALSE(sameAsOther);
}

TEST(DropTable, AGridWithoutColumnsHasNoDrops)
{
    MatrixRain rain(MatrixRain::SeededRandom(3));
    // Seven pixels are less than one 8-pixel column, so the grid has no columns.
    rain.SetupGrid(7, 374);
    EXPECT_EQ(rain.matrixWidth, 0);
    EXPECT_EQ(rain.DropCount, 0);
    // AddDrop on a grid without columns leaves the table empty.
    rain.AddDrop();
    EXPECT_EQ(rain.DropCount, 0);
}

} // namespace
