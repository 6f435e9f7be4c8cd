// A trained classifier as data, and its JSON document: what was trained on
// which file, every record the selection returned with the rule it votes by,
// and the cross-validated error.
//
// The document is a JSON object. The reader ignores top-level members it does
// not know (they land in Model::extra), so later blocks need no new format
// version. Floats are written as the double of the same value, which prints
// with enough digits to read back to the same bits; NaN is written as null.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora {
namespace model {

/// The "format" member of every model document.
constexpr const char* kFormatName = "velmora-model";
/// The "format_version" this code writes and reads.
constexpr int kFormatVersion = 1;
/// Ordering count of a triplet rule.
constexpr int kOrderings = 6;

/// A problem with a model or with applying one: a single line that names the
/// file or option concerned.
class ModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class ModelKind { Pair, Triplet };

/// A gene of the training file.
struct ModelGene {
    unsigned index = 0;  // 0-based position among the gene lines (written 1-based as "number")
    std::string name;    // the name of its line
};

/// The rule of a pair (genes i, j): the fraction of each class's training
/// samples with x(i) < x(j), and the class a sample with x(i) < x(j) votes for.
struct PairRule {
    float fraction0 = 0.0f;
    float fraction1 = 0.0f;
    float learnedClass = 0.5f;  // 0, 1 or 0.5
};

/// The rule of a triplet (genes i, j, k): each class's probability of the six
/// orderings of (x(i), x(j), x(k)) and the class each ordering votes for.
struct TripletRule {
    std::array<float, kOrderings> probs0{};
    std::array<float, kOrderings> probs1{};
    std::array<float, kOrderings> votes{};  // 0, 1 or 0.5
};

/// One record of the selection, in report order.
struct ModelRecord {
    std::vector<ModelGene> genes;  // pair: i, j; triplet: i, j, k
    float primary = 0.0f;
    float secondary = 0.0f;  // -1 for triplets
    PairRule pair;           // pair models only
    TripletRule triplet;     // triplet models only
};

/// The -N filter of the training run.
struct GeneFilter {
    unsigned requested = 0;       // the -N value
    std::vector<ModelGene> kept;  // filter order; min(requested, fileGenes) genes
};

/// Leave-one-out figures of the training run.
struct CrossValidation {
    float errorRate = 0.0f;  // NaN when no sample was decided
    unsigned decided = 0;
    unsigned misclassified = 0;
};

/// One sample's call.
struct Call {
    int predicted;   // 0, 1, or -1 when the mean vote is exactly 0.5
    float meanVote;  // the class the votes point to, from 0 to 1
};

/// The k-TSP block ("k_tsp"): the K that votes and its leave-one-out error;
/// when K was chosen from a range, the range and the error of every K tried.
struct VotingBlock {
    unsigned k = 1;
    float errorRate = 0.0f;
    bool ranged = false;
    unsigned first = 0, last = 0;    // the range asked for
    std::vector<unsigned> tried;     // the K tried, with
    std::vector<float> errors;       // their leave-one-out errors
    std::vector<double> statistics;  // and their vote statistics
};

/// The most out-of-fold calls a model file keeps (a few tens of MB of JSON).
constexpr std::size_t kMaxFileCalls = 400000;

/// The most triplet records a model file keeps: a triplet model votes with
/// its best record, and the file holds the best ones after it.
constexpr std::size_t kMaxFileTriplets = 1000;

/// The external cross-validation ("external_cross_validation"): every
/// sample's out-of-fold call in every repeat and the figures over them
/// (Class2, label 1, the positive class).
struct ExternalValidation {
    unsigned folds = 0, repeats = 0;
    std::uint64_t seed = 1;
    /// calls[r][s]: sample s in repeat r, called by the classifier learned
    /// without its fold (undecided when that learning found nothing). A model
    /// file keeps the calls of as many repeats as kMaxFileCalls allows.
    std::vector<std::vector<Call>> calls;
    /// foldK[r][f]: the voting pairs fold f of repeat r chose (pairs only).
    std::vector<std::vector<unsigned>> foldK;
    unsigned decided = 0, misclassified = 0, undecided = 0;
    unsigned truePositive = 0, trueNegative = 0, falsePositive = 0, falseNegative = 0;
    float errorRate = 0, sensitivity = 0, specificity = 0, balancedAccuracy = 0;
    /// The AUC of the out-of-fold mean votes, pooled over the repeats.
    double auc = 0;
    /// The error rate of each repeat: its spread.
    double errorSd = 0, errorMin = 0, errorMax = 0;
};

/// Bins of the null distribution's histogram in a model file.
constexpr unsigned kNullBins = 100;

/// The permutation test of the best score ("permutation_test").
struct PermutationSummary {
    unsigned permutations = 0;
    std::uint64_t seed = 1;
    float observed = 0;
    std::vector<float> null;  // the best score of each permutation, in order (not written)
    /// The null in kNullBins bins of equal width over [0, 1]: bin b counts the
    /// scores in [b / kNullBins, (b + 1) / kNullBins), the last bin 1 too.
    std::vector<unsigned> histogram;
    unsigned atLeast = 0;     // permutations whose best score >= observed
    double pValue = 0;        // (1 + atLeast) / (permutations + 1)
    double median = 0;        // of the null (the mean of the middle two for an even count)
    double percentile95 = 0;  // the null's ceil(0.95 B)-th smallest value
};

struct Model {
    std::string velmoraVersion;
    ModelKind kind = ModelKind::Pair;
    std::string inputFile;
    bool namesRead = false;  // -p: genes are found by name, else by number
    unsigned fileGenes = 0;
    unsigned class0Samples = 0;
    unsigned class1Samples = 0;
    std::string backend;
    /// What classes 0 and 1 were called in training (a sample sheet's
    /// --classes, a CLS file's names); empty when they were just 0 and 1.
    std::array<std::string, 2> classNames;
    std::optional<GeneFilter> filter;
    std::vector<ModelRecord> records;
    std::optional<CrossValidation> crossValidation;
    unsigned votingRecords = 1;  // K: the first K records vote
    /// The blocks of the extensions, when the run had them.
    std::optional<ExternalValidation> externalValidation;
    std::optional<VotingBlock> voting;
    std::optional<PermutationSummary> permutation;
    /// Further top-level blocks: written after the others, and filled by the
    /// reader with every top-level member it does not know. An object.
    nlohmann::json extra = nlohmann::json::object();
};

/// The document, pretty-printed, with a newline at the end. A name that is not
/// UTF-8 text is stored as storedName gives it. Throws ModelError when extra is
/// not an object or reuses the name of a member this code writes.
std::string toJson(const Model& model);

/// Reads a document; fileName is only used in the error texts.
/// Throws ModelError for anything that is not a valid version 1 model.
Model parseModel(const std::string& text, const std::string& fileName);

/// Reads and parses the file at path. Throws ModelError.
Model readModelFile(const std::string& path);

/// A name as a model stores it: itself when it is UTF-8 text, else its bytes
/// read as Latin-1 and written as UTF-8 (JSON strings hold UTF-8 only).
std::string storedName(const std::string& name);

/// Two genes a model could not tell apart by name: the first g of
/// rowHeaders[1 ..] whose storedName an earlier gene f already has, as
/// {f, g}; {0, 0} when every name is its own (rowHeaders[0] is the label
/// line's header).
struct NameClash {
    std::size_t first = 0, second = 0;
};
NameClash firstNameClash(const std::vector<std::string>& rowHeaders);

}  // namespace model
}  // namespace velmora
