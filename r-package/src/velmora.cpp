// The bridge between R and velmora's core, all in memory: a table handed
// over by R is ranked within its samples and trained on as the command line
// trains on a file (learn::train, the k-TSP choice, the validations), the
// classifier goes back to R as its model document (model::toJson), and
// prediction applies such a document to a table R hands over.
//
// Long work runs on a thread of its own while R's thread waits for it and
// polls for the user's interrupt; an interrupt stops the work at the next
// step of a training or the next repetition of a validation.
//
// RcppExports.cpp and ../R/RcppExports.R are generated from the
// [[Rcpp::export]] lines below by Rcpp::compileAttributes("r-package"); run
// clang-format -i on RcppExports.cpp after regenerating it.
#include <Rcpp.h>

#include "cluster/Cluster.h"
#include "common/QuotedText.h"
#include "common/ThreadPool.h"
#include "error/ErrorLine.h"
#include "kernels/Backends.h"
#include "learn/ModelOf.h"
#include "learn/TableInfo.h"
#include "learn/Training.h"
#include "learn/Validation.h"
#include "model/Model.h"
#include "model/Prediction.h"
#include "parser/FileParser.h"
#include "stats/TiedRank.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef VELMORA_VERSION
#error "VELMORA_VERSION is set by the package's Makevars"
#endif

using namespace velmora;

namespace {

// ------------------------------------------------------------ interrupts

// Thrown on the worker at a step or repetition boundary once R asked to stop.
struct Stopped {};

class StopFlag {
public:
    void request() { stop_.store(true, std::memory_order_relaxed); }
    void check() const
    {
        if (stop_.load(std::memory_order_relaxed)) throw Stopped{};
    }

private:
    std::atomic<bool> stop_{false};
};

void checkInterrupt(void*) { R_CheckUserInterrupt(); }

// True when the user has pressed the interrupt key; R's interrupt is taken
// here (no long jump through C++ frames) and raised again by the caller.
bool interruptPending() { return R_ToplevelExec(checkInterrupt, nullptr) == FALSE; }

// Runs work(stop) on a thread of its own; R's thread polls for interrupts
// every tenth of a second and, on one, asks the work to stop and waits for
// it. The work must not touch R. Its exceptions come back as R errors of one
// line; an interrupt comes back as R's interrupt.
template <class Result>
Result runInterruptibly(const std::function<Result(const StopFlag&)>& work)
{
    StopFlag stop;
    Result result{};
    std::exception_ptr error;
    std::mutex mutex;
    std::condition_variable finishedSignal;
    bool finished = false;
    std::thread worker([&] {
        try {
            result = work(stop);
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        finishedSignal.notify_one();
    });
    bool interrupted = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!finished) {
            finishedSignal.wait_for(lock, std::chrono::milliseconds(100));
            if (finished || interrupted) continue;
            lock.unlock();
            if (interruptPending()) {
                interrupted = true;
                stop.request();
            }
            lock.lock();
        }
    }
    worker.join();
    if (interrupted) throw Rcpp::internal::InterruptedException();
    if (error) Rcpp::stop(errorLine(error));
    return result;
}

// ------------------------------------------------------------ conversions

// R's doubles as the floats the command line reads: a finite value beyond
// the float range becomes the largest float of its sign, as the file reader
// makes of "1e999". NA, NaN and infinities are refused by the R code first.
std::vector<float> floatsOf(const Rcpp::NumericMatrix& values)
{
    const double top = std::numeric_limits<float>::max();
    std::vector<float> out(static_cast<std::size_t>(values.size()));
    for (R_xlen_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        out[static_cast<std::size_t>(i)] = static_cast<float>(v > top ? top : v < -top ? -top : v);
    }
    return out;
}

// The row headers as the parser gives them: entry 0 names the label row.
std::vector<std::string> rowHeadersOf(const Rcpp::CharacterVector& names)
{
    std::vector<std::string> headers{"class"};
    for (R_xlen_t g = 0; g < names.size(); ++g) headers.push_back(Rcpp::as<std::string>(names[g]));
    return headers;
}

std::uint64_t seedOf(const std::string& text)
{
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0)
        Rcpp::stop("seed '" + text + "' is not a whole number from 0 to 2^64 - 1");
    return v;
}

std::string seedText(std::uint64_t seed) { return std::to_string(seed); }

double numberOf(float v) { return static_cast<double>(v); }

Rcpp::NumericVector numbersOf(const std::vector<float>& v)
{
    Rcpp::NumericVector out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i];
    return out;
}

std::unique_ptr<Runtime> runtimeFor(unsigned threads)
{
    // VELMORA_BACKEND=host keeps to the CPU; otherwise the CUDA backend when
    // it was built and a GPU is present, on CUDA_DEVICE (default 0).
    const char* forced = std::getenv("VELMORA_BACKEND");
    std::unique_ptr<Runtime> runtime;
    if (forced == nullptr || std::strcmp(forced, "host") != 0) {
        runtime = makeRuntime("cuda");
        if (runtime) {
            const char* device = std::getenv("CUDA_DEVICE");
            if (!runtime->setDevice(device != nullptr ? std::atoi(device) : 0)) runtime.reset();
        }
    }
    if (!runtime) runtime = makeHostRuntime(threads);
    return runtime;
}

// ------------------------------------------------------------ the model as R data

Rcpp::List externalList(const model::ExternalValidation& cv)
{
    const std::size_t repeats = cv.calls.size();
    const std::size_t samples = repeats == 0 ? 0 : cv.calls.front().size();
    Rcpp::IntegerMatrix calls(static_cast<int>(samples), static_cast<int>(repeats));
    Rcpp::NumericMatrix votes(static_cast<int>(samples), static_cast<int>(repeats));
    for (std::size_t r = 0; r < repeats; ++r)
        for (std::size_t s = 0; s < samples; ++s) {
            const model::Call& c = cv.calls[r][s];
            calls(static_cast<int>(s), static_cast<int>(r)) =
                c.predicted < 0 ? NA_INTEGER : c.predicted;
            votes(static_cast<int>(s), static_cast<int>(r)) = c.meanVote;
        }
    const std::size_t folds = cv.foldK.empty() ? 0 : cv.foldK.front().size();
    Rcpp::IntegerMatrix foldK(static_cast<int>(folds), static_cast<int>(cv.foldK.size()));
    for (std::size_t r = 0; r < cv.foldK.size(); ++r)
        for (std::size_t f = 0; f < folds; ++f)
            foldK(static_cast<int>(f), static_cast<int>(r)) = static_cast<int>(cv.foldK[r][f]);
    return Rcpp::List::create(
        Rcpp::Named("folds") = cv.folds, Rcpp::Named("repeats") = cv.repeats,
        Rcpp::Named("seed") = seedText(cv.seed), Rcpp::Named("calls") = calls,
        Rcpp::Named("votes") = votes, Rcpp::Named("fold_k") = foldK,
        Rcpp::Named("decided") = cv.decided, Rcpp::Named("misclassified") = cv.misclassified,
        Rcpp::Named("undecided") = cv.undecided,
        Rcpp::Named("confusion") = Rcpp::IntegerVector::create(cv.trueNegative, cv.falsePositive,
                                                               cv.falseNegative, cv.truePositive),
        Rcpp::Named("error") = numberOf(cv.errorRate),
        Rcpp::Named("sensitivity") = numberOf(cv.sensitivity),
        Rcpp::Named("specificity") = numberOf(cv.specificity),
        Rcpp::Named("balanced_accuracy") = numberOf(cv.balancedAccuracy),
        Rcpp::Named("auc") = cv.auc, Rcpp::Named("error_sd") = cv.errorSd,
        Rcpp::Named("error_min") = cv.errorMin, Rcpp::Named("error_max") = cv.errorMax);
}

Rcpp::List permutationList(const model::PermutationSummary& t)
{
    return Rcpp::List::create(
        Rcpp::Named("permutations") = t.permutations, Rcpp::Named("seed") = seedText(t.seed),
        Rcpp::Named("observed") = numberOf(t.observed), Rcpp::Named("p_value") = t.pValue,
        Rcpp::Named("null_median") = t.median, Rcpp::Named("null_95") = t.percentile95,
        Rcpp::Named("at_least") = t.atLeast, Rcpp::Named("null") = numbersOf(t.null));
}

// Everything R shows of a classifier, from its model alone: a fit made in R
// and one read from a model file are the same R object.
Rcpp::List modelList(const model::Model& m)
{
    const bool triplet = m.kind == model::ModelKind::Triplet;
    const int width = triplet ? 3 : 2;
    const int n = static_cast<int>(m.records.size());
    Rcpp::IntegerMatrix index(n, width);
    Rcpp::CharacterMatrix name(n, width);
    Rcpp::NumericVector primary(n), secondary(n), fraction0(n), fraction1(n), learned(n);
    Rcpp::NumericMatrix probs0(n, model::kOrderings), probs1(n, model::kOrderings),
        orderingVotes(n, model::kOrderings);
    for (int r = 0; r < n; ++r) {
        const model::ModelRecord& rec = m.records[static_cast<std::size_t>(r)];
        if (static_cast<int>(rec.genes.size()) != width)
            Rcpp::stop("a record of the model has " + std::to_string(rec.genes.size()) + " genes");
        for (int c = 0; c < width; ++c) {
            index(r, c) = static_cast<int>(rec.genes[static_cast<std::size_t>(c)].index) + 1;
            name(r, c) = rec.genes[static_cast<std::size_t>(c)].name;
        }
        primary[r] = rec.primary;
        secondary[r] = rec.secondary;
        fraction0[r] = rec.pair.fraction0;
        fraction1[r] = rec.pair.fraction1;
        learned[r] = rec.pair.learnedClass;
        for (int o = 0; o < model::kOrderings; ++o) {
            probs0(r, o) = rec.triplet.probs0[static_cast<std::size_t>(o)];
            probs1(r, o) = rec.triplet.probs1[static_cast<std::size_t>(o)];
            orderingVotes(r, o) = rec.triplet.votes[static_cast<std::size_t>(o)];
        }
    }
    Rcpp::List records = Rcpp::List::create(
        Rcpp::Named("index") = index, Rcpp::Named("name") = name, Rcpp::Named("primary") = primary,
        Rcpp::Named("secondary") = secondary, Rcpp::Named("class0_fraction") = fraction0,
        Rcpp::Named("class1_fraction") = fraction1, Rcpp::Named("learned_class") = learned,
        Rcpp::Named("probs0") = probs0, Rcpp::Named("probs1") = probs1,
        Rcpp::Named("ordering_votes") = orderingVotes);

    Rcpp::List out = Rcpp::List::create(
        Rcpp::Named("kind") = triplet ? "tst" : "tsp",
        Rcpp::Named("velmora_version") = m.velmoraVersion, Rcpp::Named("input_file") = m.inputFile,
        Rcpp::Named("names_read") = m.namesRead, Rcpp::Named("file_genes") = m.fileGenes,
        Rcpp::Named("class0_samples") = m.class0Samples,
        Rcpp::Named("class1_samples") = m.class1Samples, Rcpp::Named("backend") = m.backend,
        Rcpp::Named("records") = records, Rcpp::Named("voting_records") = m.votingRecords);
    if (m.filter) {
        Rcpp::IntegerVector kept(m.filter->kept.size());
        Rcpp::CharacterVector keptNames(m.filter->kept.size());
        for (std::size_t g = 0; g < m.filter->kept.size(); ++g) {
            kept[g] = static_cast<int>(m.filter->kept[g].index) + 1;
            keptNames[g] = m.filter->kept[g].name;
        }
        out["filter"] =
            Rcpp::List::create(Rcpp::Named("requested") = m.filter->requested,
                               Rcpp::Named("index") = kept, Rcpp::Named("name") = keptNames);
    }
    if (m.crossValidation)
        out["loo"] =
            Rcpp::List::create(Rcpp::Named("error") = numberOf(m.crossValidation->errorRate),
                               Rcpp::Named("decided") = m.crossValidation->decided,
                               Rcpp::Named("misclassified") = m.crossValidation->misclassified);
    if (m.voting) {
        const model::VotingBlock& v = *m.voting;
        Rcpp::List voting =
            Rcpp::List::create(Rcpp::Named("k") = v.k, Rcpp::Named("error") = numberOf(v.errorRate),
                               Rcpp::Named("ranged") = v.ranged);
        if (v.ranged) {
            voting["first"] = v.first;
            voting["last"] = v.last;
            voting["tried"] = Rcpp::IntegerVector(v.tried.begin(), v.tried.end());
            voting["errors"] = numbersOf(v.errors);
            voting["statistics"] = Rcpp::NumericVector(v.statistics.begin(), v.statistics.end());
        }
        out["voting"] = voting;
    }
    if (m.externalValidation) out["external"] = externalList(*m.externalValidation);
    if (m.permutation) out["permutation"] = permutationList(*m.permutation);
    if (!m.classNames[0].empty() || !m.classNames[1].empty())
        out["class_names"] = Rcpp::CharacterVector::create(m.classNames[0], m.classNames[1]);
    return out;
}

// One name for two genes cannot be found by name.
void checkDistinctNames(const std::vector<std::string>& headers, const std::string& what)
{
    const model::NameClash clash = model::firstNameClash(headers);
    if (clash.second != 0)
        Rcpp::stop(what + ": the row name '" + quotedText(headers[clash.second]) +
                   "' names genes " + std::to_string(clash.first) + " and " +
                   std::to_string(clash.second) +
                   "; a classifier finds its genes by name, so each must be unique");
}

struct Training {
    bool found = false;
    unsigned recordsFound = 0;
    std::string json;
    std::vector<double> panelErrors;  // each voting pair's own leave-one-out error
};

}  // namespace

// ------------------------------------------------------------ exported

// Trains a pair (tsp) or triplet (tst) classifier on values (genes x
// samples, R's column-major order, which is sample-major) labelled 0 and 1.
// [[Rcpp::export(.velmora_train)]]
Rcpp::List velmoraTrain(Rcpp::NumericMatrix values, Rcpp::IntegerVector labels,
                        Rcpp::CharacterVector names, bool namesRead, std::string inputName,
                        Rcpp::List settings)
{
    const unsigned genes = static_cast<unsigned>(values.nrow());
    const unsigned samples = static_cast<unsigned>(values.ncol());
    if (labels.size() != values.ncol()) Rcpp::stop("one label per sample is needed");
    if (names.size() != values.nrow()) Rcpp::stop("one name per gene is needed");

    learn::LearnRecipe recipe;
    recipe.triplet = Rcpp::as<bool>(settings["triplet"]);
    recipe.numGenes = Rcpp::as<int>(settings["N"]);
    recipe.maxPairs = 10;  // as the command line selects
    recipe.order = Rcpp::as<bool>(settings["secondary"]) ? PairOrder::Secondary : PairOrder::Index;
    const unsigned kFirst = Rcpp::as<unsigned>(settings["k_first"]);
    const unsigned kLast = Rcpp::as<unsigned>(settings["k_last"]);
    const bool kRanged = Rcpp::as<bool>(settings["k_ranged"]);
    recipe.voting = {kFirst, kLast};
    // A model keeps every triplet record's rule, as a --model run's does.
    recipe.everyTripletRule = recipe.triplet;
    const unsigned folds = Rcpp::as<unsigned>(settings["cv"]);
    const unsigned repeats = Rcpp::as<unsigned>(settings["repeats"]);
    const std::uint64_t seed = seedOf(Rcpp::as<std::string>(settings["seed"]));
    const unsigned permutations = Rcpp::as<unsigned>(settings["permutations"]);
    // 0: every core this process may run on (VELMORA_THREADS lowers it).
    const unsigned asked = Rcpp::as<unsigned>(settings["threads"]);
    const unsigned threads = asked != 0 ? asked : ThreadPool::defaultThreads();
    const std::vector<std::string> classNames =
        Rcpp::as<std::vector<std::string>>(settings["classes"]);

    learn::TableInfo info;
    info.inputFile = inputName;
    info.namesRead = namesRead;
    info.genes = genes;
    info.samples = samples;
    info.rowHeaders = rowHeadersOf(names);
    if (namesRead) checkDistinctNames(info.rowHeaders, "x");
    std::vector<float> ranks = floatsOf(values);
    std::vector<float> labelRow(labels.begin(), labels.end());

    const Training trained = runInterruptibly<Training>([&](const StopFlag& stop) {
        Training out;
        // The repetitions of the validations spread over this many threads too.
        ThreadPool::setProcessShare(asked);
        {
            ThreadPool pool(threads);
            tiedRankInPlace(ranks.data(), genes, samples, &pool);
        }
        stop.check();
        const learn::RankedTable table{ranks.data(), genes, samples};
        const std::unique_ptr<Runtime> runtime = runtimeFor(threads);
        learn::TrainingAids aids;
        aids.onStep = [&](learn::TrainingStep) { stop.check(); };
        const learn::TrainingRun run = learn::train(table, learn::everySample(table), labelRow,
                                                    recipe, *runtime, Cluster::alone(), aids);
        stop.check();
        if (!run.found()) return out;
        out.found = true;
        out.recordsFound = static_cast<unsigned>(run.results.size());
        if (!recipe.triplet && !kRanged && kFirst > run.results.size()) return out;

        model::Model m = learn::modelOf(run, info, VELMORA_VERSION, runtime->describe());
        if (!recipe.triplet) m.voting = learn::votingBlockOf(run.voting, kRanged, kFirst, kLast);
        // The validations learn as the training did, with only the rules they call by.
        learn::LearnRecipe again = run.recipe;
        again.everyTripletRule = false;
        const auto onRepetition = [&](std::size_t) { stop.check(); };
        if (folds != 0)
            m.externalValidation =
                learn::crossValidate(table, labelRow, again, folds, repeats, seed, *runtime,
                                     Cluster::alone(), onRepetition);
        if (permutations != 0)
            m.permutation = learn::permutationTest(table, labelRow, again, run.best(), permutations,
                                                   seed, *runtime, Cluster::alone(), onRepetition);
        // Classes named other than 0 and 1 are kept as the command line keeps
        // a sample sheet's.
        if (classNames.size() == 2 && !(classNames[0] == "0" && classNames[1] == "1"))
            m.classNames = {classNames[0], classNames[1]};
        if (!recipe.triplet)
            for (unsigned p = 0; p < run.classifier.votingRecords; ++p) {
                stop.check();
                out.panelErrors.push_back(
                    p == 0 ? run.loocv.errorRate
                           : learn::recordLeaveOneOut(run, table, labelRow, p).errorRate);
            }
        out.json = model::toJson(m);
        return out;
    });
    if (!trained.found) return Rcpp::List::create(Rcpp::Named("found") = false);
    if (trained.json.empty())
        Rcpp::stop("k = " + std::to_string(kFirst) + " asks for more pairs than the " +
                   std::to_string(trained.recordsFound) + " the search found");
    return Rcpp::List::create(Rcpp::Named("found") = true, Rcpp::Named("json") = trained.json,
                              Rcpp::Named("panel_errors") = Rcpp::NumericVector(
                                  trained.panelErrors.begin(), trained.panelErrors.end()));
}

// What R shows of a model document.
// [[Rcpp::export(.velmora_model_list)]]
Rcpp::List velmoraModelList(std::string json, std::string origin)
{
    try {
        return modelList(model::parseModel(json, origin));
    } catch (const model::ModelError& e) {
        Rcpp::stop(e.what());
    }
}

// The calls of the model's first k records (0: the model's own K) on
// values (genes x samples), whose genes are found by name or by number.
// [[Rcpp::export(.velmora_predict)]]
Rcpp::List velmoraPredict(std::string json, Rcpp::NumericMatrix values, Rcpp::CharacterVector names,
                          bool namesRead, int k)
{
    const unsigned genes = static_cast<unsigned>(values.nrow());
    const unsigned samples = static_cast<unsigned>(values.ncol());
    std::vector<model::Call> calls;
    std::vector<float> votes;
    unsigned voting = 0;
    try {
        const model::Model m = model::parseModel(json, "the classifier");
        voting = k > 0 ? static_cast<unsigned>(k) : m.votingRecords;
        model::checkVotingRecords(m, voting);
        const std::vector<std::string> headers = rowHeadersOf(names);
        const std::vector<unsigned> rows =
            model::resolveGenes(m, headers, genes, namesRead, "newx");
        // The rules compare genes within a sample, which ranks within the
        // sample leave as they are: the values themselves are called.
        const std::vector<float> data = floatsOf(values);
        calls = model::predict(m, voting, data.data(), genes, samples, rows, &votes);
    } catch (const std::exception&) {
        Rcpp::stop(errorLine(std::current_exception()));
    }
    Rcpp::IntegerVector predicted(samples);
    Rcpp::NumericVector meanVote(samples);
    Rcpp::NumericMatrix each(static_cast<int>(samples), static_cast<int>(voting));
    for (unsigned s = 0; s < samples; ++s) {
        predicted[s] = calls[s].predicted < 0 ? NA_INTEGER : calls[s].predicted;
        meanVote[s] = calls[s].meanVote;
        for (unsigned p = 0; p < voting; ++p)
            each(static_cast<int>(s), static_cast<int>(p)) = votes[std::size_t(s) * voting + p];
    }
    return Rcpp::List::create(Rcpp::Named("predicted") = predicted,
                              Rcpp::Named("mean_vote") = meanVote, Rcpp::Named("votes") = each);
}

// A model file as the command line reads it (gzip-compressed too), as the
// document this package keeps.
// [[Rcpp::export(.velmora_read_model)]]
std::string velmoraReadModel(std::string path)
{
    try {
        return model::toJson(model::readModelFile(path));
    } catch (const std::exception&) {
        Rcpp::stop(errorLine(std::current_exception()));
    }
}

// Writes a model document to path: to a temporary file beside it first,
// renamed over it once complete.
// [[Rcpp::export(.velmora_write_model)]]
void velmoraWriteModel(std::string json, std::string path)
{
    std::string text;
    try {
        text = model::toJson(model::parseModel(json, "the classifier"));
    } catch (const std::exception&) {
        Rcpp::stop(errorLine(std::current_exception()));
    }
    const std::string temporary = path + ".velmora-tmp";
    std::FILE* f = std::fopen(temporary.c_str(), "wb");
    if (f == nullptr)
        Rcpp::stop("cannot write the model file '" + path + "': " + std::strerror(errno));
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    const int savedErrno = errno;
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) {
        std::remove(temporary.c_str());
        Rcpp::stop("cannot write the model file '" + path +
                   "': " + std::strerror(written ? errno : savedErrno));
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int renameErrno = errno;
        std::remove(temporary.c_str());
        Rcpp::stop("cannot write the model file '" + path + "': " + std::strerror(renameErrno));
    }
}

// A table file as the command line reads it: the label line, then one line
// per gene (the first field its name when names is true).
// [[Rcpp::export(.velmora_read_table)]]
Rcpp::List velmoraReadTable(std::string path, bool names)
{
    try {
        FileParser<float> parser(path, names, false);
        if (parser.Rows() < 2 || parser.Cols() < 1)
            Rcpp::stop("'" + path + "' holds no gene lines with values");
        const int genes = parser.Rows() - 1, samples = parser.Cols();
        const std::unique_ptr<float[]> data(parser.GetData());
        Rcpp::NumericMatrix x(genes, samples);
        for (R_xlen_t i = 0; i < x.size(); ++i) x[i] = data[static_cast<std::size_t>(i)];
        const std::vector<std::string> headers = parser.GetRowHeader();
        if (names) {
            Rcpp::CharacterVector rows(genes);
            for (int g = 0; g < genes; ++g) rows[g] = headers[static_cast<std::size_t>(g) + 1];
            Rcpp::rownames(x) = rows;
        }
        return Rcpp::List::create(Rcpp::Named("x") = x,
                                  Rcpp::Named("labels") = numbersOf(parser.GetRow(0)));
    } catch (const Rcpp::exception&) {
        throw;
    } catch (const std::exception&) {
        Rcpp::stop(errorLine(std::current_exception()));
    }
}

// The backends this build holds, and the one a training would use now.
// [[Rcpp::export(.velmora_backend)]]
std::string velmoraBackend(int threads)
{
    return runtimeFor(threads > 0 ? static_cast<unsigned>(threads) : ThreadPool::defaultThreads())
        ->describe();
}
