// The figures of a run (--plot): the voting pairs' own values (with the
// votes of a k-TSP classifier and the ROC of cross-validated votes), or the
// best triplet's ordering probabilities; and the new samples of a prediction
// on the model's pairs.
#pragma once

#include "learn/Training.h"
#include "main/Loading.h"
#include "model/Model.h"

#include <string>
#include <vector>

namespace velmora {

/// The bytes of the figure of the run on the table, in the format that the
/// file name's extension names; blocks holds the run's extension blocks
/// (the out-of-fold votes of --cv).
std::string figureOf(const LoadedTable& table, const learn::TrainingRun& run,
                     const model::Model& blocks, const std::string& fileName);

/// What a prediction's figure is drawn from.
struct PredictionFigure {
    const model::Model* model = nullptr;  ///< a pair model
    unsigned records = 1;                 ///< the voting records
    std::vector<unsigned> rows;           ///< the table's gene of each record's genes
    const float* data = nullptr;          ///< the table's own values, sample-major
    unsigned genes = 0, samples = 0;
    const std::vector<float>* labels = nullptr;  ///< one per sample; NaN unknown
    const std::vector<model::Call>* calls = nullptr;
    const std::vector<float>* votes = nullptr;  ///< samples x records
};

/// The bytes of the figure of a prediction: the new samples on each voting
/// pair, their calls, and with several pairs their votes.
std::string predictionFigureOf(const PredictionFigure& figure, const std::string& fileName);

}  // namespace velmora
