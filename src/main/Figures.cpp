#include "main/Figures.h"

#include "plot/Plot.h"

namespace velmora {

namespace {

std::string tripletFigure(const LoadedTable& table, const learn::TrainingRun& run,
                          plot::Format format)
{
    const auto nameOf = [&](unsigned position) {
        return table.info.geneName(run.fileGene(position));
    };
    plot::TripletFigure figure;
    const ScoreElement& best = run.results.front();
    figure.names = {nameOf(best.indexi), nameOf(best.indexj), nameOf(best.indexk)};
    for (int o = 0; o < 6; ++o) {
        figure.probs[0][o] = run.class0Probs[o];
        figure.probs[1][o] = run.class1Probs[o];
    }
    figure.samples = {run.class0, run.class1};
    figure.score = best.primary;
    return plot::renderTripletFigure(figure, format);
}

// One panel per voting pair, each cross-validated on its own.
std::string pairFigure(const LoadedTable& table, const learn::TrainingRun& run,
                       plot::Format format)
{
    plot::PairFigure figure;
    for (unsigned p = 0; p < run.classifier.votingRecords; ++p) {
        const ScoreElement& e = run.results[p];
        const unsigned gi = run.fileGene(e.indexi), gj = run.fileGene(e.indexj);
        plot::PairPanel panel;
        panel.xName = table.info.geneName(gi);
        panel.yName = table.info.geneName(gj);
        const std::vector<float> x = geneValues(table, gi), y = geneValues(table, gj);
        for (unsigned s = 0; s < table.info.samples; ++s) {
            panel.x.push_back(x[s]);
            panel.y.push_back(y[s]);
            const float label = table.labels[s];
            panel.cls.push_back(label == 0.0f ? 0 : label == 1.0f ? 1 : -1);
        }
        panel.primary = e.primary;
        panel.secondary = e.secondary;
        panel.errorRate =
            p == 0 ? run.loocv.errorRate
                   : learn::recordLeaveOneOut(run, table.ranks.view(), table.labels, p).errorRate;
        figure.panels.push_back(std::move(panel));
    }
    return plot::renderPairFigure(figure, format);
}

}  // namespace

std::string figureOf(const LoadedTable& table, const learn::TrainingRun& run,
                     const std::string& fileName)
{
    plot::Format format;
    plot::formatForPath(fileName, format);
    std::string bytes =
        run.recipe.triplet ? tripletFigure(table, run, format) : pairFigure(table, run, format);
    plot::releaseDrawingCaches();
    return bytes;
}

}  // namespace velmora
