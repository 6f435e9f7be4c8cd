// The run report: what was run on which data, and the best classifier found;
// then the blocks of the extensions.
#pragma once

#include "learn/TableInfo.h"
#include "learn/Training.h"
#include "learn/Validation.h"

#include <cstdio>
#include <string>

namespace velmora {

/// A gene of the file as the report shows it.
struct ReportedGene {
    unsigned number;   // 1-based position among the gene lines of the file
    std::string name;  // the name of that gene's own line
};

/// The gene of the file that a gene position of the run's search stands for.
ReportedGene reportedGene(const learn::TableInfo& table, const learn::TrainingRun& run,
                          unsigned position);

/// "\n*** Run information\n" up to the filtering line.
void writeRunInformation(std::FILE* out, const learn::TableInfo& table,
                         const learn::TrainingRun& run);

/// The classifier block of the best record: a pair's, or a triplet's with
/// the six ordering probabilities of each class.
void writeClassifier(std::FILE* out, const learn::TableInfo& table, const learn::TrainingRun& run);

/// The cross-validated error rate of a pair.
void writeCrossValidation(std::FILE* out, float errorRate);

/// Written instead of a report when the search found nothing.
void writeNoPairs(std::FILE* out);

// The blocks of the extensions, after the report.

/// "*** k-TSP classifier:": K, the K pairs and their error rate; with a
/// range, the error of every K tried.
void writeVotingPairs(std::FILE* out, const learn::TableInfo& table, const learn::TrainingRun& run,
                      bool range);

/// "*** External cross-validation:"; chosenFrom: every fold chose its K from
/// a range, and the block says how often each K was chosen.
void writeExternalCrossValidation(std::FILE* out, const learn::TableInfo& table,
                                  const learn::CrossValidation& cv, bool chosenFrom);

/// "*** Permutation test:".
void writePermutationTest(std::FILE* out, const learn::PermutationTest& test);

}  // namespace velmora
