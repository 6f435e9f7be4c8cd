/*
 * Turns the result of a training into what a model file holds: a copy of the classifier with gene
 * names filled in from the table, and the block telling how the voting pairs were chosen.
 */
#include "learn/ModelOf.h"

namespace velmora {
namespace learn {

namespace {

void name(model::ModelGene& gene, const TableInfo& table)
{
    // gene.index has to be a gene number of the table, not a position among the genes searched.
    gene.name = table.geneName(gene.index);
}

}  // namespace

model::Model modelOf(const TrainingRun& run, const TableInfo& table, const std::string& version,
                     const std::string& backend)
{
    model::Model m = run.classifier;
    m.velmoraVersion = version;
    m.inputFile = table.inputFile;
    m.namesRead = table.namesRead;
    m.backend = backend;
    m.classNames = table.classNames;
    if (m.filter)
        for (model::ModelGene& gene : m.filter->kept) name(gene, table);
    for (model::ModelRecord& record : m.records)
        for (model::ModelGene& gene : record.genes) name(gene, table);
    return m;
}

model::VotingBlock votingBlockOf(const VotingChoice& choice, bool ranged, unsigned first,
                                 unsigned last)
{
    model::VotingBlock block;
    block.k = choice.k;
    block.errorRate = choice.figures.errorRate;
    block.ranged = ranged;
    // For a fixed K the range, the tries and their errors keep the block's defaults.
    if (ranged) {
        block.first = first;
        block.last = last;
        block.tried = choice.tried;
        block.errors = choice.errors();
        block.statistics = choice.statistics;
    }
    return block;
}

}  // namespace learn
}  // namespace velmora
