#include "main/RunModel.h"

#include "model/DecisionRules.h"
#include "triplets/TSTProbabilities.h"

#include <string>

namespace velmora {

namespace {

model::Model common(const TrainingRun& run, model::ModelKind kind)
{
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
        for (unsigned g : run.kept) filter.kept.push_back({g, run.rowHeaders[g + 1]});
        m.filter = filter;
    }
    return m;
}

model::ModelGene geneOf(const TrainingRun& run, unsigned position)
{
    const unsigned g = run.fileGene(position);
    return {g, run.rowHeaders[g + 1]};
}

}  // namespace

model::Model pairModel(const TrainingRun& run, const LoocvFigures& loocv, unsigned votingRecords)
{
    model::Model m = common(run, model::ModelKind::Pair);
    for (const ScoreElement& e : run.results) {
        model::ModelRecord r;
        r.genes = {geneOf(run, e.indexi), geneOf(run, e.indexj)};
        r.primary = e.primary;
        r.secondary = e.secondary;
        r.pair = model::learnPairRule(run.ranks.data(), run.fileGenes, run.samples, run.labels,
                                      r.genes[0].index, r.genes[1].index);
        m.records.push_back(r);
    }
    m.crossValidation =
        model::CrossValidation{loocv.errorRate, static_cast<unsigned>(loocv.decided),
                               static_cast<unsigned>(loocv.misclassified)};
    m.votingRecords = votingRecords;
    return m;
}

model::Model tripletModel(const TrainingRun& run)
{
    model::Model m = common(run, model::ModelKind::Triplet);
    for (const ScoreElement& e : run.results) {
        model::ModelRecord r;
        r.genes = {geneOf(run, e.indexi), geneOf(run, e.indexj), geneOf(run, e.indexk)};
        std::vector<float> p0, p1;
        r.primary =
            CalculateTSTProbabilities(run.block0.get(), run.block1.get(), run.genes, run.class0,
                                      run.genes, run.class1, e.indexi, e.indexj, e.indexk, p0, p1);
        r.secondary = e.secondary;
        for (int o = 0; o < model::kOrderings; ++o) {
            r.triplet.probs0[o] = p0[o];
            r.triplet.probs1[o] = p1[o];
        }
        model::tripletVotes(r.triplet.probs0.data(), r.triplet.probs1.data(),
                            r.triplet.votes.data());
        m.records.push_back(r);
    }
    return m;
}

}  // namespace velmora
