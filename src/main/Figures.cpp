/*
 * Gathers the values, names, scores and votes behind a figure into plain plot structures and has
 * the plot library render them to a string of bytes. A training run is drawn as one triplet or as
 * a panel per voting pair, depending on its recipe; a prediction reuses the pair figure with new
 * samples. Out-of-fold votes come from the model's blocks, so the extensions must have run before
 * the figure is made. Both public functions release the drawing caches once the bytes are
 * complete.
 */
#include "main/Figures.h"

#include "common/Voting.h"
#include "plot/Plot.h"

namespace velmora {

namespace {

// Each class falls back to its number separately: names {"", "tumour"} become {"0", "tumour"}.
plot::ClassNames classNamesOf(const std::array<std::string, 2>& names)
{
    plot::ClassNames out{{"0", "1"}};
    for (int c = 0; c < 2; ++c)
        if (!names[c].empty()) out[c] = names[c];
    return out;
}

// NaN compares unequal to both 0 and 1, so a sample without a known label ends as kUnknownLabel.
int figureClass(float label) { return label == 0.0f ? 0 : label == 1.0f ? 1 : plot::kUnknownLabel; }

// Every sample's out-of-fold mean vote in every repeat, pooled.
plot::OutOfFoldVotes outOfFoldOf(const model::Model& blocks, const std::vector<float>& labels)
{
    // Stays empty when no cross-validation was run, which is how the figures learn that there is
    // nothing to pool.
    plot::OutOfFoldVotes votes;
    if (!blocks.externalValidation) return votes;
    // Repeats are appended one after another, so 3 repeats of 40 samples give 120 votes. The two
    // vectors grow together and must keep the same length, as entry n of each belongs to the same
    // call.
    for (const std::vector<model::Call>& repeat : blocks.externalValidation->calls)
        for (std::size_t s = 0; s < repeat.size() && s < labels.size(); ++s) {
            votes.meanVotes.push_back(repeat[s].meanVote);
            votes.cls.push_back(labels[s] == 0.0f ? 0 : labels[s] == 1.0f ? 1 : -1);
        }
    return votes;
}

std::string tripletFigure(const LoadedTable& table, const learn::TrainingRun& run,
                          const model::Model& blocks, plot::Format format)
{
    // The search's indices are positions among the genes it was given; fileGene turns them into
    // gene numbers of the file, which the names are stored by.
    const auto nameOf = [&](unsigned position) {
        return table.info.geneName(run.fileGene(position));
    };
    plot::TripletFigure figure;
    // Requires at least one result, because front() on an empty list is undefined.
    const ScoreElement& best = run.results.front();
    figure.names = {nameOf(best.indexi), nameOf(best.indexj), nameOf(best.indexk)};
    for (int o = 0; o < 6; ++o) {
        figure.probs[0][o] = run.class0Probs[o];
        figure.probs[1][o] = run.class1Probs[o];
    }
    figure.samples = {run.class0, run.class1};
    figure.score = best.primary;
    figure.classNames = classNamesOf(table.info.classNames);
    figure.outOfFold = outOfFoldOf(blocks, table.labels);
    return plot::renderTripletFigure(figure, format);
}

// One panel per voting pair, each cross-validated on its own; with k-TSP the
// votes of every pair in every sample, with cross-validation the ROC of the
// out-of-fold votes.
std::string pairFigure(const LoadedTable& table, const learn::TrainingRun& run,
                       const model::Model& blocks, plot::Format format)
{
    plot::PairFigure figure;
    figure.classNames = classNamesOf(table.info.classNames);
    // The voting pairs are the first entries of the results, and results[p] and
    // classifier.records[p] are read as the same pair.
    const unsigned voting = run.classifier.votingRecords;
    for (unsigned p = 0; p < voting; ++p) {
        const ScoreElement& e = run.results[p];
        const unsigned gi = run.fileGene(e.indexi), gj = run.fileGene(e.indexj);
        const float learned = run.classifier.records[p].pair.learnedClass;
        plot::PairPanel panel;
        panel.xName = table.info.geneName(gi);
        panel.yName = table.info.geneName(gj);
        // Values come from the file rather than from the ranks. geneValues returns them in the
        // order of table.columns, so index s matches table.labels[s].
        const std::vector<float> x = geneValues(table, gi), y = geneValues(table, gj);
        std::vector<double> votes;
        for (unsigned s = 0; s < table.info.samples; ++s) {
            panel.x.push_back(x[s]);
            panel.y.push_back(y[s]);
            const float label = table.labels[s];
            panel.cls.push_back(label == 0.0f ? 0 : label == 1.0f ? 1 : -1);
            votes.push_back(voting::pairVote(x[s], y[s], learned));
        }
        panel.learnedClass = learned;
        panel.primary = e.primary;
        panel.secondary = e.secondary;
        // The run already holds the leave-one-out result of the first pair; the others are
        // computed here from the ranks.
        panel.errorRate =
            p == 0 ? run.loocv.errorRate
                   : learn::recordLeaveOneOut(run, table.ranks.view(), table.labels, p).errorRate;
        figure.panels.push_back(std::move(panel));
        // The votes go in only when several pairs vote, so a single-pair figure carries none.
        if (voting > 1) figure.votes.push_back(std::move(votes));
    }
    figure.outOfFold = outOfFoldOf(blocks, table.labels);
    return plot::renderPairFigure(figure, format);
}

plot::Format formatOf(const std::string& fileName)
{
    // The result is not tested because the command line refuses a --plot name whose extension
    // formatForPath does not know.
    plot::Format format;
    plot::formatForPath(fileName, format);
    return format;
}

}  // namespace

std::string figureOf(const LoadedTable& table, const learn::TrainingRun& run,
                     const model::Model& blocks, const std::string& fileName)
{
    const plot::Format format = formatOf(fileName);
    std::string bytes = run.recipe.triplet ? tripletFigure(table, run, blocks, format)
                                           : pairFigure(table, run, blocks, format);
    plot::releaseDrawingCaches();
    return bytes;
}

std::string predictionFigureOf(const PredictionFigure& p, const std::string& fileName)
{
    // The model, data, labels and calls pointers must be set, and rows must hold two entries per
    // record; votes is read only when there are several records.
    plot::PairFigure figure;
    figure.classNames = classNamesOf(p.model->classNames);
    for (unsigned r = 0; r < p.records; ++r) {
        const model::ModelRecord& record = p.model->records[r];
        const unsigned gi = p.rows[2 * r], gj = p.rows[2 * r + 1];
        plot::PairPanel panel;
        // A gene without a name is shown by its 1-based number in the table: index 4 becomes "gene
        // 5".
        panel.xName =
            record.genes[0].name.empty() ? "gene " + std::to_string(gi + 1) : record.genes[0].name;
        panel.yName =
            record.genes[1].name.empty() ? "gene " + std::to_string(gj + 1) : record.genes[1].name;
        for (unsigned s = 0; s < p.samples; ++s) {
            // A sample's genes lie together: with 1000 genes, gene 5 of sample 2 is at 2 * 1000 +
            // 5 = 2005. Widening s first keeps the product from overflowing 32 bits.
            panel.x.push_back(p.data[std::size_t(s) * p.genes + gi]);
            panel.y.push_back(p.data[std::size_t(s) * p.genes + gj]);
            panel.cls.push_back(figureClass((*p.labels)[s]));
        }
        panel.learnedClass = record.pair.learnedClass;
        figure.panels.push_back(std::move(panel));
        if (p.records > 1) {
            std::vector<double> votes;
            for (unsigned s = 0; s < p.samples; ++s)
                votes.push_back((*p.votes)[std::size_t(s) * p.records + r]);
            figure.votes.push_back(std::move(votes));
        }
    }
    for (const model::Call& call : *p.calls) figure.calls.push_back(call.predicted);
    std::string bytes = plot::renderPairFigure(figure, formatOf(fileName));
    plot::releaseDrawingCaches();
    return bytes;
}

}  // namespace velmora
