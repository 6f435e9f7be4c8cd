// How the pair band and pair candidates kernels are laid over a band of rows:
// which block of the band kernel scores which tile of cells, and which
// threads of the candidates kernel keep which row. Read by the device source, the
// CPU twins (which accept exactly these shapes), the device emulator and the
// launch code, so all of them agree on who owns a cell.
//
// The band kernel's blocks each score a tile of kTileRows x kTileColumns
// cells. Only tiles holding a cell below the diagonal are launched: tile row
// t of a band (rows rowBegin + kTileRows t onwards) needs the column tiles up
// to its last row, which is firstRowTiles(rowBegin) + kRowStep t of them for
// a whole tile row. Block k of a one-dimensional grid takes the k-th of
// these tiles, row by row.
#pragma once

#include "kernels/CellMath.h"
#include "kernels/KernelArgs.h"

#include <cmath>

namespace velmora {
namespace pairgrid {

/// Rows and columns of the cells one block of the band kernel scores.
constexpr unsigned kTileRows = 64;
constexpr unsigned kTileColumns = 32;
/// Rows and columns of the cells one of its threads scores.
constexpr unsigned kThreadRows = 4;
constexpr unsigned kThreadColumns = 4;
/// Threads along a tile row, and threads per block.
constexpr unsigned kTileThreads = kTileColumns / kThreadColumns;
constexpr unsigned kBandThreads = kTileThreads * (kTileRows / kThreadRows);
/// Column tiles one more tile row adds.
constexpr unsigned kRowStep = kTileRows / kTileColumns;
static_assert(kTileRows % kTileColumns == 0, "a tile row spans whole column tiles");
static_assert(kTileColumns % 16 == 0, "column tiles start on the padded count's 16-gene grid");
/// Samples staged in shared memory at a time: their sign bits fill one word
/// per cell (cell::pairSignShift).
constexpr unsigned kChunk = 32;

/// Threads of the candidates kernel per band row ("row lanes"), threads per
/// block of its launches (four rows), and the most a block may have.
constexpr unsigned kRowLanes = 16;
constexpr unsigned kCandidateThreads = 64;
constexpr unsigned kMaxCandidateThreads = 256;

/// Column tiles of tile row 0 of a band that starts at rowBegin, when the
/// tile row is whole: its last row rowBegin + kTileRows - 1 has cells up to
/// the column before it.
VELMORA_HD unsigned long long firstRowTiles(unsigned rowBegin)
{
    return (static_cast<unsigned long long>(rowBegin) + kTileRows + kTileColumns - 2) /
           kTileColumns;
}

/// Tile rows of a band of `rows` rows.
VELMORA_HD unsigned tileRows(unsigned rows) { return (rows + kTileRows - 1) / kTileRows; }

/// Column tiles of tile row t: those holding a column below the tile row's
/// last row.
VELMORA_HD unsigned long long rowTiles(unsigned rowBegin, unsigned rows, unsigned t)
{
    const unsigned long long first =
        static_cast<unsigned long long>(rowBegin) + static_cast<unsigned long long>(t) * kTileRows;
    const unsigned long long end = static_cast<unsigned long long>(rowBegin) + rows;
    const unsigned long long last = (first + kTileRows < end ? first + kTileRows : end) - 1;
    return (last + kTileColumns - 1) / kTileColumns;
}

/// Tiles before tile row t (every earlier tile row whole).
VELMORA_HD unsigned long long tilesBefore(unsigned long long q, unsigned long long t)
{
    return t * q + kRowStep * (t * (t - 1) / 2);  // 0 for t = 0 too
}

/// Blocks of the band kernel for the band: every tile with a cell below the
/// diagonal.
VELMORA_HD unsigned long long bandTiles(unsigned rowBegin, unsigned rows)
{
    if (rows == 0) return 0;
    const unsigned last = tileRows(rows) - 1;
    return tilesBefore(firstRowTiles(rowBegin), last) + rowTiles(rowBegin, rows, last);
}

/// The tile of block k (k < bandTiles): its tile row t and column tile c.
/// The square root only guesses the row; the exact counts settle it.
VELMORA_HD void bandTileAt(unsigned long long k, unsigned rowBegin, unsigned& t, unsigned& c)
{
    const unsigned long long q = firstRowTiles(rowBegin);
    // s t^2 + (2q - s) t <= 2k, s = kRowStep: the last tile row that starts
    // at or before k.
    const double s = static_cast<double>(kRowStep);
    const double b = 2.0 * static_cast<double>(q) - s;
    const double guess = (sqrt(b * b + 8.0 * s * static_cast<double>(k)) - b) / (2.0 * s);
    unsigned long long row = guess > 0.0 ? static_cast<unsigned long long>(guess) : 0ull;
    while (row > 0 && tilesBefore(q, row) > k) --row;
    while (tilesBefore(q, row + 1) <= k) ++row;
    t = static_cast<unsigned>(row);
    c = static_cast<unsigned>(k - tilesBefore(q, row));
}

/// The launch of the band kernel over the band (grid x past kMaxGridX when
/// the band has too many tiles for one launch; see pairBandLaunches).
inline LaunchShape bandShape(unsigned rowBegin, unsigned rows)
{
    const unsigned long long tiles = bandTiles(rowBegin, rows);
    LaunchShape shape;
    shape.grid = {tiles > 0xffffffffull ? 0xffffffffu : static_cast<unsigned>(tiles), 1, 1};
    shape.block = {kBandThreads, 1, 1};
    return shape;
}

/// The launch of the candidates kernel over `rows` band rows: blocks of four
/// rows, or of one where the rows do not fill blocks of four.
inline LaunchShape candidatesShape(unsigned rows)
{
    constexpr unsigned kPerBlock = kCandidateThreads / kRowLanes;
    LaunchShape shape;
    if (rows % kPerBlock == 0) {
        shape.grid = {rows / kPerBlock, 1, 1};
        shape.block = {kCandidateThreads, 1, 1};
    } else {
        shape.grid = {rows, 1, 1};
        shape.block = {kRowLanes, 1, 1};
    }
    return shape;
}

/// The band rows a launch of the candidates kernel covers, or 0 when its
/// blocks are not whole rows (a multiple of kRowLanes threads in x, at most
/// kMaxCandidateThreads).
inline unsigned long long candidatesRows(const LaunchShape& shape)
{
    if (shape.block.x == 0 || shape.block.x % kRowLanes != 0 ||
        shape.block.x > kMaxCandidateThreads || shape.block.y != 1 || shape.block.z != 1 ||
        shape.grid.y != 1 || shape.grid.z != 1)
        return 0;
    return static_cast<unsigned long long>(shape.grid.x) * (shape.block.x / kRowLanes);
}

/// True when the shape is the band kernel's launch over the band.
inline bool isBandShape(const LaunchShape& shape, unsigned rowBegin, unsigned rows)
{
    const LaunchShape want = bandShape(rowBegin, rows);
    return shape.grid.x == want.grid.x && shape.grid.y == 1 && shape.grid.z == 1 &&
           shape.block.x == want.block.x && shape.block.y == 1 && shape.block.z == 1;
}

}  // namespace pairgrid
}  // namespace velmora
