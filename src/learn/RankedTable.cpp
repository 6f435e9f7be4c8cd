/*
 * Builds the within-sample rank table that training works on from a loaded table.
 */
#include "learn/RankedTable.h"

#include "stats/TiedRank.h"

namespace velmora {
namespace learn {

RankedData rankWithinSamples(const FileParser<float>& table)
{
    RankedData out;
    // Rows() counts the label row too; testing for less than 1 first keeps an empty table from
    // wrapping to a huge gene count.
    out.genes = table.Rows() < 1 ? 0u : static_cast<unsigned>(table.Rows()) - 1;
    out.samples = table.Cols() < 0 ? 0u : static_cast<unsigned>(table.Cols());
    out.ranks.reset(table.GetData());
    if (out.genes != 0 && out.samples != 0)
        tiedRankInPlace(out.ranks.get(), out.genes, out.samples);
    return out;
}

}  // namespace learn
}  // namespace velmora
