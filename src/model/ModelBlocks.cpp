// The blocks of the extensions in a model file: the k-TSP classifier, the
// external cross-validation and the permutation test. Each block's members
// are written in the order of their names.
#include "model/ModelJson.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace velmora {
namespace model {
namespace json {

namespace {

// Each call as {"mean_vote", "predicted"}, predicted null when undecided.
OrderedJson callsValue(const std::vector<std::vector<Call>>& calls)
{
    // Result is an array of repeats, each an array with one object per sample. A call is
    // identified by its position alone, so the order of both vectors has to be kept.
    OrderedJson all = OrderedJson::array();
    for (const std::vector<Call>& repetition : calls) {
        OrderedJson row = OrderedJson::array();
        for (const Call& c : repetition) {
            OrderedJson call = OrderedJson::object();
            call["mean_vote"] = floatValue(c.meanVote);
            // The in-memory -1 becomes null in the document, and externalValidation turns null
            // back into -1. Both branches are wrapped in OrderedJson because nullptr and int have
            // no common type for the conditional.
            call["predicted"] = c.predicted < 0 ? OrderedJson(nullptr) : OrderedJson(c.predicted);
            row.push_back(std::move(call));
        }
        all.push_back(std::move(row));
    }
    return all;
}

// JSON has no notation for NaN or infinity, so either one is written as null.
OrderedJson doubleValue(double value)
{
    if (!std::isfinite(value)) return nullptr;
    return value;
}

// A fixed K gives just error_rate and k; errors and range are added when K was chosen from a
// range. In that case errors needs at least as many entries as tried, because both are indexed by
// t.
OrderedJson votingValue(const VotingBlock& v)
{
    OrderedJson block = OrderedJson::object();
    block["error_rate"] = floatValue(v.errorRate);
    if (v.ranged) {
        OrderedJson errors = OrderedJson::array();
        for (std::size_t t = 0; t < v.tried.size(); ++t) {
            OrderedJson tried = OrderedJson::object();
            tried["error_rate"] = floatValue(v.errors[t]);
            tried["k"] = v.tried[t];
            // statistics may be shorter than tried; a K beyond its end is written without a
            // vote_statistic, which the reader accepts.
            if (t < v.statistics.size()) tried["vote_statistic"] = doubleValue(v.statistics[t]);
            errors.push_back(std::move(tried));
        }
        block["errors"] = std::move(errors);
    }
    block["k"] = v.k;
    // Two plain numbers in braces make a JSON array, for example [1, 10]. The reader takes the
    // presence of this member as the sign that K was chosen from a range.
    if (v.ranged) block["range"] = {v.first, v.last};
    return block;
}

// The counts of true and false positives and negatives get no member here, and the reader does not
// set them, so they are 0 in a model read back.
OrderedJson externalValue(const ExternalValidation& cv)
{
    // The calls of the first repeats, as many as a model file keeps.
    const std::size_t samples = cv.calls.empty() ? 0 : cv.calls.front().size();
    // Whole repeats are kept, never part of one. With 2000 samples the limit is 400000 / 2000 =
    // 200, so a run of 500 repeats keeps its first 200 and a run of 50 keeps them all. The test
    // for zero samples guards the division. The sample count comes from the first repeat, so the
    // repeats are expected to be equally long.
    const std::size_t kept =
        samples == 0 ? cv.calls.size() : std::min(cv.calls.size(), kMaxFileCalls / samples);
    OrderedJson block = OrderedJson::object();
    block["auc"] = doubleValue(cv.auc);
    block["balanced_accuracy"] = floatValue(cv.balancedAccuracy);
    block["calls"] =
        callsValue(std::vector<std::vector<Call>>(cv.calls.begin(), cv.calls.begin() + kept));
    // Written only when calls were left out; without it the reader expects calls to hold every
    // repeat. The figures in the block are written as they are, whatever number of calls is kept.
    if (kept < cv.calls.size()) block["calls_of_repeats"] = kept;
    block["decided"] = cv.decided;
    block["error_rate"] = floatValue(cv.errorRate);
    block["error_rate_max"] = doubleValue(cv.errorMax);
    block["error_rate_min"] = doubleValue(cv.errorMin);
    block["error_rate_sd"] = doubleValue(cv.errorSd);
    // Empty for triplet models, which then have no fold_k at all; the reader leaves foldK empty in
    // turn.
    if (!cv.foldK.empty()) block["fold_k"] = cv.foldK;
    block["folds"] = cv.folds;
    block["misclassified"] = cv.misclassified;
    block["repeats"] = cv.repeats;
    block["seed"] = cv.seed;
    block["sensitivity"] = floatValue(cv.sensitivity);
    block["specificity"] = floatValue(cv.specificity);
    block["undecided"] = cv.undecided;
    return block;
}

// The histogram has to be filled before this is called: the reader refuses a document unless
// counts has kNullBins entries that add up to permutations. The individual scores in null are not
// written.
OrderedJson permutationValue(const PermutationSummary& t)
{
    OrderedJson block = OrderedJson::object();
    block["at_least_observed"] = t.atLeast;
    block["null_95th_percentile"] = doubleValue(t.percentile95);
    OrderedJson histogram = OrderedJson::object();
    histogram["bins"] = kNullBins;
    histogram["counts"] = t.histogram;
    // The bounds are there for other users of the file; permutation() does not read them back.
    histogram["from"] = 0;
    histogram["to"] = 1;
    block["null_histogram"] = std::move(histogram);
    block["null_median"] = doubleValue(t.median);
    block["observed"] = floatValue(t.observed);
    block["p_value"] = doubleValue(t.pValue);
    block["permutations"] = t.permutations;
    block["seed"] = t.seed;
    return block;
}

}  // namespace

// A block the model does not have leaves no member behind, which is how readBlocks tells that it
// was absent.
void writeBlocks(const Model& model, OrderedJson& document)
{
    if (model.externalValidation)
        document["external_cross_validation"] = externalValue(*model.externalValidation);
    if (model.voting) document["k_tsp"] = votingValue(*model.voting);
    if (model.permutation) document["permutation_test"] = permutationValue(*model.permutation);
}

// The path in at is extended at each level, so an error text can name the exact element, such as
// k_tsp.errors[2].k.
VotingBlock DocumentReader::voting(const Json& value) const
{
    const std::string at = "k_tsp";
    object(value, at);
    VotingBlock v;
    v.k = whole(member(value, "k", at + ".k"), at + ".k");
    v.errorRate = real(member(value, "error_rate", at + ".error_rate"), at + ".error_rate", true);
    const auto range = value.find("range");
    // The range decides whether errors is looked at: with a range errors is required, without one
    // it is ignored and ranged stays false.
    if (range != value.end()) {
        array(*range, at + ".range");
        if (range->size() != 2)
            fail(at + ".range must hold 2 numbers, not " + std::to_string(range->size()));
        v.ranged = true;
        v.first = whole((*range)[0], at + ".range[0]");
        v.last = whole((*range)[1], at + ".range[1]");
        const Json& errors = array(member(value, "errors", at + ".errors"), at + ".errors");
        for (std::size_t t = 0; t < errors.size(); ++t) {
            const std::string e = at + ".errors[" + std::to_string(t) + "]";
            object(errors[t], e);
            v.tried.push_back(whole(member(errors[t], "k", e + ".k"), e + ".k"));
            v.errors.push_back(
                real(member(errors[t], "error_rate", e + ".error_rate"), e + ".error_rate", true));
            const auto statistic = errors[t].find("vote_statistic");
            if (statistic != errors[t].end())
                v.statistics.push_back(number(*statistic, e + ".vote_statistic"));
        }
    }
    return v;
}

// Checks that the arrays have the sizes the block's own counts and the model's sample count call
// for. The figures are taken as written and not recomputed from the calls.
ExternalValidation DocumentReader::externalValidation(const Json& value, unsigned samples) const
{
    const std::string at = "external_cross_validation";
    object(value, at);
    // The explicit return type matters: without it the lambda would return a copy, which for calls
    // means the whole array.
    const auto field = [&](const char* key) -> const Json& {
        return member(value, key, at + "." + key);
    };
    const auto figure = [&](const char* key) { return real(field(key), at + "." + key, true); };
    ExternalValidation cv;
    cv.folds = whole(field("folds"), at + ".folds");
    cv.repeats = whole(field("repeats"), at + ".repeats");
    const Json& seed = field("seed");
    // Taken as a full 64-bit value. The test accepts only non-negative integers, so -1 and 1.0 are
    // both refused.
    if (!seed.is_number_unsigned()) mistyped(seed, at + ".seed", "a whole number");
    cv.seed = seed.get<std::uint64_t>();
    cv.decided = whole(field("decided"), at + ".decided");
    cv.misclassified = whole(field("misclassified"), at + ".misclassified");
    cv.undecided = whole(field("undecided"), at + ".undecided");
    cv.errorRate = figure("error_rate");
    cv.sensitivity = figure("sensitivity");
    cv.specificity = figure("specificity");
    cv.balancedAccuracy = figure("balanced_accuracy");
    // Figures that files of earlier versions do not hold.
    const auto optional = [&](const char* key, double& into) {
        const auto it = value.find(key);
        if (it != value.end()) into = number(*it, at + "." + key);
    };
    optional("auc", cv.auc);
    optional("error_rate_sd", cv.errorSd);
    optional("error_rate_min", cv.errorMin);
    optional("error_rate_max", cv.errorMax);
    const auto foldK = value.find("fold_k");
    if (foldK != value.end()) {
        const Json& repeats = array(*foldK, at + ".fold_k");
        // fold_k is a full table: 10 repeats of 5 folds need 10 rows of 5 numbers. It covers all
        // repeats even when calls holds only the first ones.
        if (repeats.size() != cv.repeats)
            fail(at + ".fold_k holds " + std::to_string(repeats.size()) + " repeats, not " +
                 std::to_string(cv.repeats));
        for (std::size_t r = 0; r < repeats.size(); ++r) {
            const std::string row = at + ".fold_k[" + std::to_string(r) + "]";
            const Json& ks = array(repeats[r], row);
            if (ks.size() != cv.folds)
                fail(row + " holds " + std::to_string(ks.size()) + " folds, not " +
                     std::to_string(cv.folds));
            std::vector<unsigned> out;
            for (std::size_t f = 0; f < ks.size(); ++f)
                out.push_back(whole(ks[f], row + "[" + std::to_string(f) + "]"));
            cv.foldK.push_back(std::move(out));
        }
    }
    const Json& calls = array(field("calls"), at + ".calls");
    // Without calls_of_repeats every repeat must be present. With repeats at 500 and
    // calls_of_repeats at 200, calls must hold exactly 200 rows.
    unsigned keptRepeats = cv.repeats;
    const auto partly = value.find("calls_of_repeats");
    if (partly != value.end()) {
        keptRepeats = whole(*partly, at + ".calls_of_repeats");
        if (keptRepeats > cv.repeats)
            fail(at + ".calls_of_repeats is " + std::to_string(keptRepeats) + ", more than the " +
                 std::to_string(cv.repeats) + " repeats");
    }
    if (calls.size() != keptRepeats)
        fail(at + ".calls holds " + std::to_string(calls.size()) + " repeats, not " +
             std::to_string(keptRepeats));
    for (std::size_t r = 0; r < calls.size(); ++r) {
        const std::string row = at + ".calls[" + std::to_string(r) + "]";
        const Json& repetition = array(calls[r], row);
        if (repetition.size() != samples)
            fail(row + " holds " + std::to_string(repetition.size()) + " calls, not one per " +
                 "training sample (" + std::to_string(samples) + ")");
        std::vector<Call> out;
        for (std::size_t s = 0; s < repetition.size(); ++s) {
            const std::string c = row + "[" + std::to_string(s) + "]";
            object(repetition[s], c);
            const Json& predicted = member(repetition[s], "predicted", c + ".predicted");
            // Starts as undecided, so a null prediction needs no further step. The 0.5 is only a
            // placeholder, since mean_vote is required and replaces it below.
            Call call{-1, 0.5f};
            if (!predicted.is_null()) {
                // The value is unsigned, so the upper bound is the only one to test before the
                // cast to int.
                const unsigned p = whole(predicted, c + ".predicted");
                if (p > 1)
                    fail(c + ".predicted is " + std::to_string(p) + "; a call is 0, 1 or null");
                call.predicted = static_cast<int>(p);
            }
            call.meanVote =
                probability(member(repetition[s], "mean_vote", c + ".mean_vote"), c + ".mean_vote");
            out.push_back(call);
        }
        cv.calls.push_back(std::move(out));
    }
    return cv;
}

// The p-value, median and percentile are taken from the document and not derived again from the
// scores or the histogram.
PermutationSummary DocumentReader::permutation(const Json& value) const
{
    const std::string at = "permutation_test";
    object(value, at);
    const auto field = [&](const char* key) -> const Json& {
        return member(value, key, at + "." + key);
    };
    PermutationSummary t;
    t.permutations = whole(field("permutations"), at + ".permutations");
    const Json& seed = field("seed");
    if (!seed.is_number_unsigned()) mistyped(seed, at + ".seed", "a whole number");
    t.seed = seed.get<std::uint64_t>();
    t.observed = real(field("observed"), at + ".observed", true);
    t.atLeast = whole(field("at_least_observed"), at + ".at_least_observed");
    t.pValue = number(field("p_value"), at + ".p_value");
    t.median = number(field("null_median"), at + ".null_median");
    t.percentile95 = number(field("null_95th_percentile"), at + ".null_95th_percentile");
    // Files of earlier versions held every score of the null.
    const auto null = value.find("null");
    if (null != value.end()) {
        array(*null, at + ".null");
        for (std::size_t b = 0; b < null->size(); ++b)
            t.null.push_back(real((*null)[b], at + ".null[" + std::to_string(b) + "]", true));
    }
    const auto histogram = value.find("null_histogram");
    // Optional, so a document without it leaves histogram empty.
    if (histogram != value.end()) {
        const std::string h = at + ".null_histogram";
        object(*histogram, h);
        const unsigned bins = whole(member(*histogram, "bins", h + ".bins"), h + ".bins");
        // Changing kNullBins would make this refuse every file written with the former number of
        // bins.
        if (bins != kNullBins)
            fail(h + ".bins is " + std::to_string(bins) + ", not " + std::to_string(kNullBins));
        const Json& counts = array(member(*histogram, "counts", h + ".counts"), h + ".counts");
        if (counts.size() != bins)
            fail(h + ".counts holds " + std::to_string(counts.size()) + " bins, not " +
                 std::to_string(bins));
        // Summed in 64 bits because a hundred unsigned counts could wrap a 32-bit total and match
        // permutations by accident. For 1000 permutations the counts must add up to exactly 1000.
        std::uint64_t total = 0;
        for (std::size_t b = 0; b < counts.size(); ++b) {
            t.histogram.push_back(whole(counts[b], h + ".counts[" + std::to_string(b) + "]"));
            total += t.histogram.back();
        }
        if (total != t.permutations)
            fail(h + ".counts add up to " + std::to_string(total) + ", not the " +
                 std::to_string(t.permutations) + " permutations");
    }
    return t;
}

// Needs class0Samples and class1Samples to be set in the model already, because their sum is the
// number of calls each repeat must hold. With 40 and 60 samples every row of calls needs 100
// entries. A block the document lacks leaves its optional as it was.
void readBlocks(const DocumentReader& reader, const Json& document, Model& model)
{
    // Gives a pointer into document, or null when the key is missing, so a block is looked up once
    // and not copied.
    const auto find = [&](const char* key) {
        const auto it = document.find(key);
        return it == document.end() ? nullptr : &*it;
    };
    if (const Json* block = find("k_tsp")) model.voting = reader.voting(*block);
    if (const Json* block = find("external_cross_validation"))
        model.externalValidation =
            reader.externalValidation(*block, model.class0Samples + model.class1Samples);
    if (const Json* block = find("permutation_test"))
        model.permutation = reader.permutation(*block);
}

}  // namespace json
}  // namespace model
}  // namespace velmora
