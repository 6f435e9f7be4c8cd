/*
 * Estimates how well a learned classifier generalizes, and how unusual its best score is, by
 * repeating the training many times. crossValidate and permutationTest both number their
 * repetitions, take this rank's part with shareOf, run it through forEachRepetition, exchange the
 * results as bytes in Cluster::together and put them back by number. A summarize overload then
 * reduces them serially. Random draws depend on the seed and a repeat or permutation number, and
 * each repetition writes a slot of its own, so neither thread timing nor the split over ranks
 * decides where a result lands.
 */
#include "learn/Validation.h"

#include "cluster/Cluster.h"
#include "common/ThreadPool.h"
#include "error/ErrorLine.h"
#include "kernels/Backends.h"
#include "learn/Resampling.h"
#include "stats/Auc.h"
#include "stats/RankSum.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

namespace velmora {
namespace learn {

// With count 10 and 4 ranks, rank 1 takes 1, 5, 9 and rank 3 takes 3, 7. The shares are disjoint,
// cover every index and differ in length by at most one; a rank not below count gets an empty
// list. permutationTest rebuilds its indices from this stride, so the two must change together.
std::vector<std::size_t> shareOf(std::size_t count, const Cluster& cluster)
{
    std::vector<std::size_t> mine;
    for (std::size_t i = cluster.rank(); i < count; i += cluster.size()) mine.push_back(i);
    return mine;
}

// On the host path body runs on several threads at once, so it may write only to state belonging
// to its own index. Calls of done never overlap on either path.
void forEachRepetition(const std::vector<std::size_t>& indices, Runtime& runtime,
                       const std::function<void(std::size_t, Runtime&)>& body,
                       const std::function<void(std::size_t)>& done)
{
    if (indices.empty()) return;
    // Here every repetition uses the caller's one runtime, so they take turns on it, and an
    // exception leaves the loop directly.
    if (!runtime.deviceMemoryIsHostMemory()) {
        for (std::size_t i : indices) {
            body(i, runtime);
            if (done) done(1);
        }
        return;
    }
    // One small host backend per worker: the repetitions are independent and
    // each is too small to pay for waking every thread.
    ThreadPool pool(ThreadPool::defaultThreads());
    std::vector<std::unique_ptr<Runtime>> runtimes(pool.size());
    // Indexed by the worker number that the pool hands to each call, so repetitions running at the
    // same time do not share a backend.
    for (auto& r : runtimes) r = makeHostRuntime(1);
    std::mutex progress;
    // Once a repetition or the progress callback has thrown, the repetitions
    // not yet started are skipped: the first exception ends the whole loop.
    std::atomic<bool> stopped{false};
    pool.parallelFor(indices.size(), [&](std::size_t u, unsigned worker) {
        // Relaxed order is enough: the flag guards no other data, and a worker that sees it late
        // only runs one more repetition.
        if (stopped.load(std::memory_order_relaxed)) return;
        try {
            body(indices[u], *runtimes[worker]);
            if (done) {
                std::lock_guard<std::mutex> lock(progress);
                done(1);
            }
        } catch (...) {
            // The flag makes the other workers skip their remaining repetitions, while the rethrow
            // hands the exception itself to the pool. Without the rethrow a failed loop would look
            // like a finished one.
            stopped.store(true, std::memory_order_relaxed);
            throw;
        }
    });
}

// Returns exactly one call per sample of the fold, in ascending sample order, even when nothing
// was learned; crossValidate counts on that when it deals the calls back to the samples.
FoldCalls crossValidationFold(const RankedTable& table, const std::vector<float>& labels,
                              const LearnRecipe& recipe, const std::vector<unsigned>& fold,
                              unsigned f, Runtime& runtime)
{
    FoldCalls out;
    std::vector<model::Call>& calls = out.calls;
    std::vector<unsigned> training;
    std::vector<float> trainingLabels;
    for (unsigned s = 0; s < table.samples; ++s) {
        if (fold[s] == f) {
            // Class -1 with a vote of 0.5 means undecided. The entry reserves the sample's place
            // and stays as it is when the training finds no classifier.
            calls.push_back(model::Call{-1, 0.5f});
            continue;
        }
        training.push_back(s);
        trainingLabels.push_back(labels[s]);
    }
    // An empty fold has nothing to call, so the training is spared and k stays 0.
    if (calls.empty()) return out;
    // The ranks work on different folds at the same time, so this training must not involve the
    // others: it runs as a cluster of one.
    const TrainingRun learned =
        train(table, training, trainingLabels, recipe, runtime, Cluster::alone());
    if (!learned.found()) return out;
    if (!recipe.triplet) out.k = learned.voting.k;
    // Calls the training samples too; only the fold's are kept. With fold = {1, 0, 1} and f = 1,
    // calls[0] takes all[0] and calls[1] takes all[2].
    const std::vector<model::Call> all = callAll(learned, table);
    std::size_t next = 0;
    for (unsigned s = 0; s < table.samples; ++s)
        if (fold[s] == f) calls[next++] = all[s];
    return out;
}

// Goes over the calls twice: first to count outcomes pooled over all repetitions, then to collect
// votes for the AUC and one error rate per repetition for the spread.
void summarize(CrossValidation& cv, const std::vector<float>& labels)
{
    cv.decided = cv.misclassified = cv.undecided = 0;
    cv.truePositive = cv.trueNegative = cv.falsePositive = cv.falseNegative = 0;
    for (const std::vector<model::Call>& calls : cv.calls) {
        for (std::size_t s = 0; s < calls.size(); ++s) {
            const int called = calls[s].predicted;
            if (called < 0) {
                ++cv.undecided;
                continue;
            }
            ++cv.decided;
            const bool positive = labels[s] == 1.0f;
            if (called == 1) {
                if (positive)
                    ++cv.truePositive;
                else
                    ++cv.falsePositive;
            } else {
                if (positive)
                    ++cv.falseNegative;
                else
                    ++cv.trueNegative;
            }
        }
    }
    cv.misclassified = cv.falsePositive + cv.falseNegative;
    // These ratios have no guard against a zero divisor: with nothing decided this is 0/0, which
    // is NaN in IEEE arithmetic. Sensitivity or specificity becomes NaN the same way when its
    // class has no decided sample, and the balanced accuracy inherits it. For 40 true and 5 false
    // positives, 45 true and 10 false negatives: error rate 0.15, sensitivity 0.8, specificity
    // 0.9, balanced accuracy 0.85.
    cv.errorRate = static_cast<float>(cv.misclassified) / static_cast<float>(cv.decided);
    cv.sensitivity = static_cast<float>(cv.truePositive) /
                     static_cast<float>(cv.truePositive + cv.falseNegative);
    cv.specificity = static_cast<float>(cv.trueNegative) /
                     static_cast<float>(cv.trueNegative + cv.falsePositive);
    cv.balancedAccuracy = (cv.sensitivity + cv.specificity) / 2.0f;

    std::vector<float> votes;
    std::vector<int> classes;
    std::vector<double> errors;
    for (const std::vector<model::Call>& calls : cv.calls) {
        unsigned decided = 0, wrong = 0;
        for (std::size_t s = 0; s < calls.size(); ++s) {
            // Taken before the undecided samples are skipped, so the AUC sees every sample's mean
            // vote, including the 0.5 of folds that learned nothing.
            votes.push_back(calls[s].meanVote);
            classes.push_back(labels[s] == 1.0f ? 1 : labels[s] == 0.0f ? 0 : -1);
            if (calls[s].predicted < 0) continue;
            ++decided;
            wrong += static_cast<float>(calls[s].predicted) != labels[s] ? 1u : 0u;
        }
        // A repetition that decided no sample has no error rate of its own.
        if (decided != 0) errors.push_back(static_cast<double>(wrong) / decided);
    }
    cv.auc = areaUnderCurve(votes, classes);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // min_element of an empty range returns its end, which must not be dereferenced, hence the
    // NaN.
    cv.errorMin = errors.empty() ? nan : *std::min_element(errors.begin(), errors.end());
    cv.errorMax = errors.empty() ? nan : *std::max_element(errors.begin(), errors.end());
    double mean = 0;
    for (double e : errors) mean += e;
    mean /= static_cast<double>(errors.size());
    double squares = 0;
    for (double e : errors) squares += (e - mean) * (e - mean);
    // Rates of 0.1, 0.2 and 0.3 have mean 0.2 and squares summing to 0.02; divided by 2 that is
    // 0.01, so the deviation is 0.1.
    cv.errorSd =
        errors.size() < 2 ? nan : std::sqrt(squares / static_cast<double>(errors.size() - 1));
}

CrossValidation crossValidate(const RankedTable& table, const std::vector<float>& labels,
                              const LearnRecipe& recipe, unsigned folds, unsigned repeats,
                              std::uint64_t seed, Runtime& runtime, Cluster& cluster,
                              const std::function<void(std::size_t)>& done)
{
    CrossValidation cv;
    cv.folds = folds;
    cv.repeats = repeats;
    cv.seed = seed;
    cv.calls.assign(repeats, std::vector<model::Call>(table.samples, model::Call{-1, 0.5f}));
    // Repeat r's folds come from generatorFor(seed, Folds, r).
    std::vector<std::vector<unsigned>> foldOf(repeats);
    // Every rank draws all the folds itself from the same seed, so only calls and K need
    // exchanging later.
    for (unsigned r = 0; r < repeats; ++r) {
        std::mt19937_64 engine = generatorFor(seed, Stream::Folds, r);
        foldOf[r] = stratifiedFolds(labels, folds, engine);
    }
    // One repetition per fold of every repeat; the ranks of a run split them.
    const std::size_t units = std::size_t(repeats) * folds;
    // Sized before the loop starts: concurrent repetitions each assign their own element and the
    // vector never reallocates. Unit u is fold u % folds of repeat u / folds; with 5 folds, unit
    // 13 is fold 3 of repeat 2.
    std::vector<FoldCalls> held(units);
    const std::vector<std::string> shares = cluster.together(
        [&] {
            const std::vector<std::size_t> mine = shareOf(units, cluster);
            forEachRepetition(
                mine, runtime,
                [&](std::size_t u, Runtime& rt) {
                    held[u] = crossValidationFold(table, labels, recipe, foldOf[u / folds],
                                                  static_cast<unsigned>(u % folds), rt);
                },
                done);
            // This rank's units, each as its number, its call count, its K and its calls.
            std::string bytes;
            for (std::size_t u : mine) {
                // Three 64-bit numbers make the 24-byte head that the reading loop below expects;
                // both sides must change together.
                bytes += toBytes(std::vector<std::uint64_t>{u, held[u].calls.size(), held[u].k});
                bytes += toBytes(held[u].calls);
            }
            return bytes;
        },
        errorLine);
    for (const std::string& share : shares) {
        // Records vary in length, so each head's call count tells where the next one begins.
        for (std::size_t at = 0; at < share.size();) {
            const std::vector<std::uint64_t> head = fromBytes<std::uint64_t>(share.substr(at, 24));
            at += 24;
            const std::size_t bytes = head[1] * sizeof(model::Call);
            held[head[0]].calls = fromBytes<model::Call>(share.substr(at, bytes));
            held[head[0]].k = static_cast<unsigned>(head[2]);
            at += bytes;
        }
    }
    for (unsigned r = 0; r < repeats; ++r) {
        const std::vector<unsigned>& fold = foldOf[r];
        // One cursor per fold. Since a fold's calls are in sample order, walking the samples
        // upwards and taking the next call of each one's fold matches them again: with folds {1,
        // 0, 1}, sample 2 gets the second call of fold 1.
        std::vector<std::size_t> next(folds, 0);
        for (unsigned s = 0; s < table.samples; ++s) {
            const std::size_t u = std::size_t(r) * folds + fold[s];
            cv.calls[r][s] = held[u].calls[next[fold[s]]++];
        }
        if (!recipe.triplet) {
            std::vector<unsigned> ks;
            for (unsigned f = 0; f < folds; ++f) ks.push_back(held[std::size_t(r) * folds + f].k);
            cv.foldK.push_back(std::move(ks));
        }
    }
    summarize(cv, labels);
    return cv;
}

float permutationScore(const RankedTable& table, const std::vector<float>& labels,
                       const LearnRecipe& recipe, std::uint64_t seed, unsigned b,
                       const std::vector<float>& ranks, Runtime& runtime)
{
    std::mt19937_64 engine = generatorFor(seed, Stream::Permutations, b);
    const std::vector<float> permuted = permutedLabels(labels, engine);
    LearnRecipe best = recipe;
    best.voting = {1, 1};  // the best score does not depend on the voting pairs
    best.scoreOnly = true;
    TrainingAids aids;
    // Only the address is passed, so ranks must outlive the training. The vector is shared by all
    // permutations and merely read.
    if (recipe.numGenes >= 1) aids.filterRanks = &ranks;
    return train(table, everySample(table), permuted, best, runtime, Cluster::alone(), aids).best();
}

// Needs null, observed and permutations filled in beforehand; the order of null does not matter.
void summarize(PermutationTest& t)
{
    t.atLeast = 0;
    t.histogram.assign(model::kNullBins, 0);
    for (float v : t.null) {
        t.atLeast += v >= t.observed ? 1u : 0u;
        const double at = static_cast<double>(v) * model::kNullBins;
        // The negated test also sends NaN to bin 0, which a plain at <= 0 would let through to an
        // undefined integer conversion. The minimum puts a score of 1.0 in the last bin instead of
        // one past it: with 10 bins, 0.37 would go to bin 3 and 1.0 to bin 9.
        const std::size_t bin =
            !(at > 0) ? 0
                      : std::min<std::size_t>(static_cast<std::size_t>(at), model::kNullBins - 1);
        ++t.histogram[bin];
    }
    // The observed labelling counts as one more arrangement, so the value is never 0: 4 of 99
    // permutations reaching the observed score give 5/100 = 0.05.
    t.pValue = (1.0 + t.atLeast) / (static_cast<double>(t.permutations) + 1.0);
    std::vector<float> sorted = t.null;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    if (n == 0) return;
    t.median =
        n % 2 == 1 ? sorted[n / 2] : (static_cast<double>(sorted[n / 2 - 1]) + sorted[n / 2]) / 2.0;
    // Nearest-rank percentile, a value that really occurred: for n = 50, 47.5 rounds up to 48 and
    // the element at index 47 is taken.
    const std::size_t rank = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(n)));
    t.percentile95 = sorted[std::max<std::size_t>(rank, 1) - 1];
}

PermutationTest permutationTest(const RankedTable& table, const std::vector<float>& labels,
                                const LearnRecipe& recipe, float observed, unsigned permutations,
                                std::uint64_t seed, Runtime& runtime, Cluster& cluster,
                                const std::function<void(std::size_t)>& done)
{
    PermutationTest t;
    t.permutations = permutations;
    t.seed = seed;
    t.observed = observed;
    t.null.resize(permutations);
    // The filter's ranks across the samples do not depend on the labels.
    const std::vector<float> ranks = recipe.numGenes >= 1
                                         ? sampleRanks(table.ranks, table.genes, table.samples)
                                         : std::vector<float>();
    const std::vector<std::string> shares = cluster.together(
        [&] {
            const std::vector<std::size_t> mine = shareOf(permutations, cluster);
            forEachRepetition(
                mine, runtime,
                [&](std::size_t b, Runtime& rt) {
                    t.null[b] = permutationScore(table, labels, recipe, seed,
                                                 static_cast<unsigned>(b), ranks, rt);
                },
                done);
            std::vector<float> scores;
            scores.reserve(mine.size());
            // Sent without indices, in the order of mine; the receiver works out each number from
            // the rank and the position.
            for (std::size_t b : mine) scores.push_back(t.null[b]);
            return toBytes(scores);
        },
        errorLine);
    // Permutation b was rank (b mod ranks)'s.
    for (std::size_t r = 0; r < shares.size(); ++r) {
        const std::vector<float> scores = fromBytes<float>(shares[r]);
        // With 3 ranks, the score at i = 2 from rank 1 belongs to permutation 1 + 2 * 3 = 7. This
        // needs the shares in rank order.
        for (std::size_t i = 0; i < scores.size(); ++i) t.null[r + i * shares.size()] = scores[i];
    }
    summarize(t);
    return t;
}

}  // namespace learn
}  // namespace velmora
