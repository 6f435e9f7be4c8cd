// The parser's table handed out: rows, columns, class counts, the
// sample-major array, class blocks and within-sample ranks.
#include "parser/FileParser.h"

#include "common/SharedThreadPool.h"
#include "common/ThreadPool.h"
#include "stats/TiedRank.h"

#include <algorithm>
#include <memory>

namespace {

// Tables of fewer values are gathered and scattered on the calling thread;
// bands of this many rows are the units of the threads.
constexpr std::size_t kParallelValues = std::size_t(1) << 16;
// Also the size of the row pointer array in gather, so a band never holds more rows than this.
// With 130 rows there are three bands, of 64, 64 and 2 rows.
constexpr std::size_t kBand = 64;

}  // namespace

// Overwrites row 0 in place, so the row offsets and the gene rows stay untouched. Class counts and
// class blocks read row 0 on each call and therefore follow the new labels at once.
template <typename T>
void FileParser<T>::setLabels(const std::vector<T>& labels)
{
    // The empty table is tested first because rowWidth(0) reads a second entry of rowStarts_,
    // which an empty table does not have.
    if (rowCount() == 0 || labels.size() != rowWidth(0) ||
        labels.size() != static_cast<std::size_t>(sampleCount()))
        throw GeneralException("Labels for " + std::to_string(labels.size()) + " samples, but " +
                                   fileName + " has " + std::to_string(sampleCount()),
                               Class());
    std::copy(labels.begin(), labels.end(),
              values_.begin() + static_cast<std::ptrdiff_t>(rowStarts_[0]));
}

// Returns a copy. Index 0 is the label row, so gene g is at index g + 1.
template <typename T>
std::vector<T> FileParser<T>::GetRow(int i) const
{
    if (i < 0 || i >= Rows()) throw GeneralException("Row index out of bounds", Class());
    const std::size_t r = static_cast<std::size_t>(i);
    return std::vector<T>(rowData(r), rowData(r) + rowWidth(r));
}

template <typename T>
std::vector<T> FileParser<T>::GetColumn(int i) const
{
    // A negative numCols makes this throw for every i, so no column is read before a field count
    // is known.
    if (i < 0 || i >= Cols()) throw GeneralException("Column index out of bounds", Class());
    const std::size_t col = static_cast<std::size_t>(i);
    std::vector<T> column;
    column.reserve(rowCount());
    for (std::size_t r = 0; r < rowCount(); ++r) {
        // Rows are all Cols() wide unless lines were added after construction.
        if (col >= rowWidth(r)) throw GeneralException("Column index out of bounds", Class());
        column.push_back(rowData(r)[col]);
    }
    return column;
}

template <typename T>
bool FileParser<T>::labelIsClass(T label, int c) const
{
    // Truncation toward zero; labels outside the int range (or NaN) belong
    // to no class.
    const double v = static_cast<double>(label);
    // Converting a float outside the int range, or NaN, to int is undefined, so the range is
    // tested first. The test is negated because comparisons with NaN are false, which sends NaN to
    // the return. Labels 1 and 1.9 both count as class 1, and -0.5 as class 0.
    if (!(v > -2147483649.0 && v < 2147483648.0)) return false;
    return static_cast<int>(v) == c;
}

template <typename T>
int FileParser<T>::GetClassNum(int c) const
{
    if (rowCount() == 0) throw GeneralException("Row index out of bounds", Class());
    int count = 0;
    for (std::size_t j = 0; j < rowWidth(0); ++j)
        if (labelIsClass(rowData(0)[j], c)) ++count;
    return count;
}

// Collects the matching columns in ascending order, which is what puts the samples of a class
// block in file order. A class without samples gives an empty list, not an error.
template <typename T>
std::vector<int> FileParser<T>::classColumns(int c) const
{
    if (rowCount() == 0) throw GeneralException("Row index out of bounds", Class());
    const T* labels = rowData(0);
    // The smaller of the two widths keeps each index inside row 0 and inside the table's column
    // count.
    const std::size_t samples = std::min(rowWidth(0), static_cast<std::size_t>(sampleCount()));
    std::vector<int> cols;
    for (std::size_t j = 0; j < samples; ++j)
        if (labelIsClass(labels[j], c)) cols.push_back(static_cast<int>(j));
    return cols;
}

// gather does no bounds checks, so this runs before it. Comparing the largest column with each
// row's width covers all the other columns too.
template <typename T>
void FileParser<T>::checkRowWidths(const std::vector<int>& rows, const std::vector<int>& cols) const
{
    // With no columns max_element would return the end iterator, which must not be dereferenced.
    if (cols.empty()) return;
    const std::size_t widest =
        static_cast<std::size_t>(*std::max_element(cols.begin(), cols.end()));
    for (int r : rows)
        if (widest >= rowWidth(static_cast<std::size_t>(r)))
            throw GeneralException("Column index out of bounds", Class());
}

// Needs valid row and column indices and room for rows.size() * cols.size() values in out. With
// 130 rows and 2 columns, the last band covers p = 128 and 129 and writes out[128], out[129],
// out[258] and out[259]. Bands write disjoint elements, so they can run in any order or at once
// without locking.
template <typename T>
void FileParser<T>::gather(const std::vector<int>& rows, const std::vector<int>& cols, T* out,
                           velmora::ThreadPool* pool) const
{
    // out[k * rows.size() + p] = row rows[p], column cols[k], done in bands of
    // rows so that the rows being read stay in cache across the columns.
    const std::size_t m = rows.size();
    const std::size_t n = cols.size();
    auto band = [&](std::size_t b, unsigned) {
        const std::size_t p0 = b * kBand;
        const std::size_t p1 = std::min(m, p0 + kBand);
        const T* bandRows[kBand];
        for (std::size_t p = p0; p < p1; ++p)
            bandRows[p - p0] = rowData(static_cast<std::size_t>(rows[p]));
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t col = static_cast<std::size_t>(cols[k]);
            T* dst = out + k * m;
            for (std::size_t p = p0; p < p1; ++p) dst[p] = bandRows[p - p0][col];
        }
    };
    // Rounds up so that a partial last band is included; no rows give no bands.
    const std::size_t bands = (m + kBand - 1) / kBand;
    if (pool)
        pool->parallelFor(bands, band);
    else
        for (std::size_t b = 0; b < bands; ++b) band(b, 0);
}

// The caller owns the array and frees it with delete[]. This holds for a class without samples
// too, where the array has length zero but is not null.
template <typename T>
T* FileParser<T>::GetClassColOrder(int c) const
{
    const std::vector<int> cols = classColumns(c);
    std::vector<int> rows(static_cast<std::size_t>(geneCount()));
    for (std::size_t g = 0; g < rows.size(); ++g) rows[g] = static_cast<int>(g) + 1;
    checkRowWidths(rows, cols);
    // Held by a unique_ptr until the copy is done, so an exception in gather does not leak it.
    std::unique_ptr<T[]> block(new T[rows.size() * cols.size()]);
    gather(rows, cols, block.get());
    return block.release();
}

// Indices count genes from 0, not table rows. A repeated index is accepted and repeats that gene
// in each sample's block.
template <typename T>
T* FileParser<T>::GetClassColOrder(int c, int m, const int* idx) const
{
    const std::vector<int> cols = classColumns(c);
    // Must come before the cast below, which would turn a negative m into a huge size.
    if (m < 0) throw GeneralException("Row index out of bounds", Class());
    const int genes = geneCount();
    std::vector<int> rows(static_cast<std::size_t>(m));
    for (std::size_t p = 0; p < rows.size(); ++p) {
        if (idx[p] < 0 || idx[p] >= genes)
            throw GeneralException("Row index out of bounds", Class());
        rows[p] = idx[p] + 1;
    }
    checkRowWidths(rows, cols);
    std::unique_ptr<T[]> block(new T[rows.size() * cols.size()]);
    gather(rows, cols, block.get());
    return block.release();
}

template <typename T>
T* FileParser<T>::GetClassColOrder(int c, const std::vector<unsigned>& genes) const
{
    const std::vector<int> cols = classColumns(c);
    const std::size_t geneRows = static_cast<std::size_t>(geneCount());
    std::vector<int> rows(genes.size());
    for (std::size_t p = 0; p < rows.size(); ++p) {
        // The indices are unsigned, so only the upper bound needs a test.
        if (genes[p] >= geneRows) throw GeneralException("Row index out of bounds", Class());
        rows[p] = static_cast<int>(genes[p]) + 1;
    }
    checkRowWidths(rows, cols);
    std::unique_ptr<T[]> block(new T[rows.size() * cols.size()]);
    gather(rows, cols, block.get());
    return block.release();
}

// Unlike the class blocks, this reads no labels, so a table without rows gives a zero-length array
// instead of an error. The caller frees it with delete[].
template <typename T>
T* FileParser<T>::GetData() const
{
    std::vector<int> rows(static_cast<std::size_t>(geneCount()));
    for (std::size_t g = 0; g < rows.size(); ++g) rows[g] = static_cast<int>(g) + 1;
    std::vector<int> cols(static_cast<std::size_t>(sampleCount()));
    for (std::size_t s = 0; s < cols.size(); ++s) cols[s] = static_cast<int>(s);
    checkRowWidths(rows, cols);
    std::unique_ptr<T[]> data(new T[rows.size() * cols.size()]);
    gather(rows, cols, data.get());
    return data.release();
}

// Works in three steps: copy the genes out sample by sample, rank each sample in that copy, and
// write the ranks back. Afterwards the other accessors return ranks, and the original values are
// gone.
template <typename T>
void FileParser<T>::ConvertToRanks(velmora::ThreadPool* pool)
{
    const std::size_t genes = static_cast<std::size_t>(geneCount());
    const std::size_t samples = static_cast<std::size_t>(sampleCount());
    if (genes == 0 || samples == 0) return;
    // The sample-major copy (as GetData) and the rows it goes back into are
    // moved in bands of rows, on the pool's threads when the table is large.
    velmora::ThreadPool* bands = nullptr;
    // 1000 genes by 65 samples is 65000 values and stays on the calling thread; 66 samples pass
    // the limit of 65536. The shared pool is requested here only for a large table without a pool
    // of its own.
    if (genes * samples >= kParallelValues) bands = pool ? pool : &velmora::sharedThreadPool();
    std::vector<int> rows(genes);
    for (std::size_t g = 0; g < genes; ++g) rows[g] = static_cast<int>(g) + 1;
    std::vector<int> cols(samples);
    for (std::size_t s = 0; s < samples; ++s) cols[s] = static_cast<int>(s);
    // Covers the write back as well, since scatter touches the same rows and columns as gather.
    checkRowWidths(rows, cols);
    std::unique_ptr<float[]> ranks(new float[genes * samples]);
    gather(rows, cols, ranks.get(), bands);
    tiedRankInPlace(ranks.get(), static_cast<unsigned>(genes), static_cast<unsigned>(samples),
                    pool);

    // Gene g goes to row g + 1, so the labels are never written. Each band writes rows of its own,
    // which lets the bands run concurrently.
    auto scatter = [&](std::size_t b, unsigned) {
        const std::size_t g0 = b * kBand;
        const std::size_t g1 = std::min(genes, g0 + kBand);
        for (std::size_t s = 0; s < samples; ++s) {
            const float* src = ranks.get() + s * genes;
            for (std::size_t g = g0; g < g1; ++g) values_[rowStarts_[g + 1] + s] = src[g];
        }
    };
    const std::size_t count = (genes + kBand - 1) / kBand;
    if (bands)
        bands->parallelFor(count, scatter);
    else
        for (std::size_t b = 0; b < count; ++b) scatter(b, 0);
}

// The header declares the class template extern for float, so users of the header do not
// instantiate these members themselves. A member defined in this file needs its own line here, or
// calls to it may fail to link.
template void FileParser<float>::setLabels(const std::vector<float>&);
template std::vector<float> FileParser<float>::GetRow(int) const;
template std::vector<float> FileParser<float>::GetColumn(int) const;
template bool FileParser<float>::labelIsClass(float, int) const;
template int FileParser<float>::GetClassNum(int) const;
template std::vector<int> FileParser<float>::classColumns(int) const;
template void FileParser<float>::checkRowWidths(const std::vector<int>&,
                                                const std::vector<int>&) const;
template void FileParser<float>::gather(const std::vector<int>&, const std::vector<int>&, float*,
                                        velmora::ThreadPool*) const;
template float* FileParser<float>::GetClassColOrder(int) const;
template float* FileParser<float>::GetClassColOrder(int, int, const int*) const;
template float* FileParser<float>::GetClassColOrder(int, const std::vector<unsigned>&) const;
template float* FileParser<float>::GetData() const;
template void FileParser<float>::ConvertToRanks(velmora::ThreadPool*);
