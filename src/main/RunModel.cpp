/*
 * Turns a finished training run into a model that can be saved. common fills what both kinds
 * share, then pairModel or tripletModel adds one record for each search result, in the order of
 * the results. Genes are stored by their index and name in the file, so the model does not depend
 * on positions within a filtered search.
 */
#include "main/RunModel.h"

#include "learn/Learner.h"

#include <string>

namespace velmora {

namespace {

model::Model common(const TrainingRun& run, model::ModelKind kind)
{
    // The pointer is null in a fresh TrainingRun and must be set before a model is built.
    const RunSettings& s = *run.settings;
    model::Model m;
    m.velmoraVersion = VELMORA_VERSION;
    m.kind = kind;
    m.inputFile = s.inputFile;
    m.namesRead = s.probeNames;
    m.fileGenes = run.fileGenes;
    m.class0Samples = run.class0;
    m.class1Samples = run.class1;
    m.backend = run.backend;
    if (!run.kept.empty()) {
        model::GeneFilter filter;
        filter.requested = static_cast<unsigned>(s.numGenes);
        // kept already holds file genes, so they are not mapped again; the + 1 steps over the
        // label row's header.
        for (unsigned g : run.kept) filter.kept.push_back({g, run.rowHeaders[g + 1]});
        m.filter = filter;
    }
    return m;
}

model::ModelGene geneOf(const TrainingRun& run, unsigned position)
{
    // With kept = {7, 2}, position 1 is file gene 2, whose name is rowHeaders[3].
    const unsigned g = run.fileGene(position);
    return {g, run.rowHeaders[g + 1]};
}

}  // namespace

model::Model pairModel(const TrainingRun& run, const LoocvFigures& loocv, unsigned votingRecords)
{
    model::Model m = common(run, model::ModelKind::Pair);
    // The ranks cover every gene of the file, filtered or not, so the table is as wide as
    // fileGenes.
    const learn::RankedTable table{run.ranks.data(), run.fileGenes, run.samples};
    for (const ScoreElement& e : run.results)
        m.records.push_back(
            learn::pairRecord(table, run.labels, e, geneOf(run, e.indexi), geneOf(run, e.indexj)));
    m.crossValidation =
        model::CrossValidation{loocv.errorRate, static_cast<unsigned>(loocv.decided),
                               static_cast<unsigned>(loocv.misclassified)};
    m.votingRecords = votingRecords;
    return m;
}

model::Model tripletModel(const TrainingRun& run)
{
    model::Model m = common(run, model::ModelKind::Triplet);
    // The class blocks hold only the searched genes, so they go with run.genes and the record's
    // own positions, while geneOf supplies the genes as the file knows them.
    for (const ScoreElement& e : run.results)
        m.records.push_back(learn::tripletRecord(run.block0.get(), run.block1.get(), run.genes,
                                                 run.class0, run.class1, e, geneOf(run, e.indexi),
                                                 geneOf(run, e.indexj), geneOf(run, e.indexk)));
    return m;
}

}  // namespace velmora
