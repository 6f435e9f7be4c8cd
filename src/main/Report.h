// The run report: what was run on which data, and the best classifier found.
#pragma once

#include "common/ScoreElement.h"
#include "learn/Validation.h"
#include "main/Options.h"

#include <cstdio>
#include <string>
#include <vector>

namespace velmora {

/// What the report says about the run and the data.
struct ReportContext {
    Algorithm algorithm = Algorithm::Pair;
    std::string inputFile;
    unsigned numProbes = 0;               // genes in the file, also when filtering
    unsigned numSamples = 0;
    unsigned class0 = 0;                  // samples labelled 0 ("Class1")
    unsigned class1 = 0;                  // samples labelled 1 ("Class2")
    int filteredGenes = 0;                // genes kept by the filter; < 1 = no filtering
    std::vector<unsigned> keptGenes;      // filter order; empty without filtering
    std::vector<std::string> rowHeaders;  // entry 0 names the label row, g + 1 gene g
};

/// A gene of the file as the report shows it.
struct ReportedGene {
    unsigned number;   // 1-based position among the gene lines of the file
    std::string name;  // the name of that gene's own line
};

/// Maps a gene position of the searched blocks back to the file.
ReportedGene reportedGene(const ReportContext& context, unsigned position);

/// "\n*** Run information\n" up to the filtering line.
void writeRunInformation(std::FILE* out, const ReportContext& context);

/// The classifier block of a pair.
void writePairClassifier(std::FILE* out, const ReportContext& context, const ScoreElement& best);

/// The classifier block of a triplet, with the six ordering probabilities of
/// each class.
void writeTripletClassifier(std::FILE* out, const ReportContext& context, const ScoreElement& best,
                            const std::vector<float>& class0Probs,
                            const std::vector<float>& class1Probs);

/// The cross-validated error rate of a pair.
void writeCrossValidation(std::FILE* out, float errorRate);

/// Written instead of a report when the search found nothing.
void writeNoPairs(std::FILE* out);

// The blocks of the extensions, after the report.

/// "*** k-TSP classifier:": K, the K pairs and their error rate; with a
/// range, the error of every K tried.
void writeVotingPairs(std::FILE* out, const ReportContext& context,
                      const std::vector<ScoreElement>& pairs, const learn::VotingChoice& choice,
                      bool range);

/// "*** External cross-validation:".
void writeExternalCrossValidation(std::FILE* out, const learn::CrossValidation& cv);

/// "*** Permutation test:".
void writePermutationTest(std::FILE* out, const learn::PermutationTest& test);

}  // namespace velmora
