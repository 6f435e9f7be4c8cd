// The classifier model: its JSON document (round trip, every refusal, fuzzed
// input), the rules learned from a training table, gene lookup in a new table
// and the calls.
#include "TestSupport.h"

#include "common/ScratchFolder.h"
#include "model/DecisionRules.h"
#include "model/Model.h"
#include "model/Prediction.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using velmora::model::Call;
using velmora::model::GeneFilter;
using velmora::model::Model;
using velmora::model::ModelError;
using velmora::model::ModelGene;
using velmora::model::ModelKind;
using velmora::model::ModelRecord;
using velmora::test::bitsOf;
using Json = nlohmann::json;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The text of the ModelError f throws, or a marker when it throws nothing.
std::string modelErrorText(const std::function<void()>& f)
{
    try {
        f();
    } catch (const ModelError& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// Same bits, or both NaN (a NaN reads back as the quiet NaN).
void expectSameFloat(float expected, float actual, const std::string& where)
{
    if (std::isnan(expected))
        EXPECT_TRUE(std::isnan(actual)) << where;
    else
        EXPECT_EQ(bitsOf(expected), bitsOf(actual)) << where << ": " << expected << " " << actual;
}

void expectSameGenes(const std::vector<ModelGene>& expected, const std::vector<ModelGene>& actual,
                     const std::string& where)
{
    ASSERT_EQ(expected.size(), actual.size()) << where;
    for (std::size_t g = 0; g < expected.size(); ++g) {
        EXPECT_EQ(expected[g].index, actual[g].index) << where << " gene " << g;
        EXPECT_EQ(expected[g].name, actual[g].name) << where << " gene " << g;
    }
}

void expectSameModel(const Model& a, const Model& b)
{
    EXPECT_EQ(a.velmoraVersion, b.velmoraVersion);
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.inputFile, b.inputFile);
    EXPECT_EQ(a.namesRead, b.namesRead);
    EXPECT_EQ(a.fileGenes, b.fileGenes);
    EXPECT_EQ(a.class0Samples, b.class0Samples);
    EXPECT_EQ(a.class1Samples, b.class1Samples);
    EXPECT_EQ(a.backend, b.backend);
    ASSERT_EQ(a.filter.has_value(), b.filter.has_value());
    if (a.filter) {
        EXPECT_EQ(a.filter->requested, b.filter->requested);
        expectSameGenes(a.filter->kept, b.filter->kept, "kept");
    }
    ASSERT_EQ(a.records.size(), b.records.size());
    for (std::size_t r = 0; r < a.records.size(); ++r) {
        const ModelRecord& x = a.records[r];
        const ModelRecord& y = b.records[r];
        const std::string where = "record " + std::to_string(r);
        expectSameGenes(x.genes, y.genes, where);
        expectSameFloat(x.primary, y.primary, where + " primary");
        expectSameFloat(x.secondary, y.secondary, where + " secondary");
        if (a.kind == ModelKind::Pair) {
            expectSameFloat(x.pair.fraction0, y.pair.fraction0, where + " fraction0");
            expectSameFloat(x.pair.fraction1, y.pair.fraction1, where + " fraction1");
            expectSameFloat(x.pair.learnedClass, y.pair.learnedClass, where + " learned");
        } else {
            for (int o = 0; o < velmora::model::kOrderings; ++o) {
                const std::string at = where + " ordering " + std::to_string(o);
                expectSameFloat(x.triplet.probs0[o], y.triplet.probs0[o], at + " probs0");
                expectSameFloat(x.triplet.probs1[o], y.triplet.probs1[o], at + " probs1");
                expectSameFloat(x.triplet.votes[o], y.triplet.votes[o], at + " vote");
            }
        }
    }
    ASSERT_EQ(a.crossValidation.has_value(), b.crossValidation.has_value());
    if (a.crossValidation) {
        expectSameFloat(a.crossValidation->errorRate, b.crossValidation->errorRate, "error rate");
        EXPECT_EQ(a.crossValidation->decided, b.crossValidation->decided);
        EXPECT_EQ(a.crossValidation->misclassified, b.crossValidation->misclassified);
    }
    EXPECT_EQ(a.votingRecords, b.votingRecords);
    ASSERT_EQ(a.voting.has_value(), b.voting.has_value());
    if (a.voting) {
        EXPECT_EQ(a.voting->k, b.voting->k);
        expectSameFloat(a.voting->errorRate, b.voting->errorRate, "k-TSP error");
        EXPECT_EQ(a.voting->ranged, b.voting->ranged);
        EXPECT_EQ(a.voting->first, b.voting->first);
        EXPECT_EQ(a.voting->last, b.voting->last);
        EXPECT_EQ(a.voting->tried, b.voting->tried);
        ASSERT_EQ(a.voting->errors.size(), b.voting->errors.size());
        for (std::size_t t = 0; t < a.voting->errors.size(); ++t)
            expectSameFloat(a.voting->errors[t], b.voting->errors[t], "k-TSP error of a K");
    }
    ASSERT_EQ(a.externalValidation.has_value(), b.externalValidation.has_value());
    if (a.externalValidation) {
        const auto& x = *a.externalValidation;
        const auto& y = *b.externalValidation;
        EXPECT_EQ(x.folds, y.folds);
        EXPECT_EQ(x.repeats, y.repeats);
        EXPECT_EQ(x.seed, y.seed);
        EXPECT_EQ(x.decided, y.decided);
        EXPECT_EQ(x.misclassified, y.misclassified);
        EXPECT_EQ(x.undecided, y.undecided);
        expectSameFloat(x.errorRate, y.errorRate, "external error");
        expectSameFloat(x.sensitivity, y.sensitivity, "sensitivity");
        expectSameFloat(x.specificity, y.specificity, "specificity");
        expectSameFloat(x.balancedAccuracy, y.balancedAccuracy, "balanced accuracy");
        ASSERT_EQ(x.calls.size(), y.calls.size());
        for (std::size_t r = 0; r < x.calls.size(); ++r) {
            ASSERT_EQ(x.calls[r].size(), y.calls[r].size());
            for (std::size_t c = 0; c < x.calls[r].size(); ++c) {
                EXPECT_EQ(x.calls[r][c].predicted, y.calls[r][c].predicted);
                expectSameFloat(x.calls[r][c].meanVote, y.calls[r][c].meanVote, "mean vote");
            }
        }
    }
    ASSERT_EQ(a.permutation.has_value(), b.permutation.has_value());
    if (a.permutation) {
        EXPECT_EQ(a.permutation->permutations, b.permutation->permutations);
        EXPECT_EQ(a.permutation->seed, b.permutation->seed);
        expectSameFloat(a.permutation->observed, b.permutation->observed, "observed");
        EXPECT_EQ(a.permutation->atLeast, b.permutation->atLeast);
        EXPECT_FLOAT_EQ(a.permutation->pValue, b.permutation->pValue);
        EXPECT_FLOAT_EQ(a.permutation->median, b.permutation->median);
        EXPECT_FLOAT_EQ(a.permutation->percentile95, b.permutation->percentile95);
        // The file keeps a histogram of the null, not every score.
        EXPECT_EQ(a.permutation->histogram, b.permutation->histogram);
        EXPECT_TRUE(b.permutation->null.empty());
    }
    EXPECT_EQ(a.extra, b.extra);
}

ModelRecord pairRecord(unsigned i, const std::string& ni, unsigned j, const std::string& nj,
                       float learned)
{
    ModelRecord r;
    r.genes = {{i, ni}, {j, nj}};
    r.primary = 0.75f;
    r.secondary = 1.0f / 3.0f;
    r.pair = {0.1f, 0.9f, learned};
    return r;
}

// A filtered pair model trained with names, three records.
Model pairModel()
{
    Model m;
    m.velmoraVersion = "1.0";
    m.kind = ModelKind::Pair;
    m.inputFile = "train \"set\".tsv";
    m.namesRead = true;
    m.fileGenes = 8;
    m.class0Samples = 5;
    m.class1Samples = 7;
    m.backend = "host (8 threads)";
    m.filter = GeneFilter{4, {{6, "G7"}, {0, "G1"}, {3, "G4"}, {5, "G6"}}};
    m.records = {pairRecord(6, "G7", 0, "G1", 1.0f), pairRecord(3, "G4", 5, "G6", 0.0f),
                 pairRecord(0, "G1", 3, "G4", 0.5f)};
    m.records[1].pair = {2.0f / 3.0f, 1.0f / 7.0f, 0.0f};
    m.records[2].pair = {0.6f, 0.6f, 0.5f};
    m.crossValidation = velmora::model::CrossValidation{1.0f / 12.0f, 12, 1};
    m.votingRecords = 3;
    return m;
}

// An unfiltered triplet model trained without names.
Model tripletModel()
{
    Model m;
    m.velmoraVersion = "1.0";
    m.kind = ModelKind::Triplet;
    m.inputFile = "t.csv";
    m.namesRead = false;
    m.fileGenes = 5;
    m.class0Samples = 3;
    m.class1Samples = 3;
    m.backend = "host";
    ModelRecord r;
    r.genes = {{1, "probe3"}, {4, "probe6"}, {0, "probe2"}};
    r.primary = 0.875f;
    r.secondary = -1.0f;
    r.triplet.probs0 = {1.0f / 3.0f, 0.0f, 0.5f, 1.0f / 6.0f, 0.0f, 0.0f};
    r.triplet.probs1 = {0.0f, 1.0f / 3.0f, 0.5f, 0.0f, 1.0f / 6.0f, 0.0f};
    r.triplet.votes = {0.0f, 1.0f, 0.5f, 0.0f, 1.0f, 0.5f};
    m.records = {r, r};
    m.records[1].genes = {{2, "probe4"}, {3, "probe5"}, {1, "probe3"}};
    m.votingRecords = 1;
    return m;
}

// ---------------------------------------------------------------- round trip

TEST(ModelJson, RoundTripKeepsEveryField)
{
    Model oddNames = pairModel();
    oddNames.filter.reset();
    oddNames.crossValidation->errorRate = kNaN;
    oddNames.crossValidation->decided = 0;
    oddNames.crossValidation->misclassified = 0;
    oddNames.records[0].genes = {{6, "quote \" back\\slash"}, {0, "tab\there"}};
    oddNames.records[1].genes = {{3, "Gène-αβγ-遺伝子"}, {5, ""}};
    oddNames.records[2].primary = -0.0f;
    oddNames.records[2].secondary = kNaN;
    oddNames.inputFile = "line\nbreak.tsv";

    Model extended = tripletModel();
    extended.extra["notes"] = {{"permutations", 1000}, {"p_value", 0.0125}};

    // The blocks of the extensions, with an undecided call and a NaN error.
    Model validated = pairModel();
    validated.voting =
        velmora::model::VotingBlock{3, 0.125f, true, 1, 9, {1, 3}, {kNaN, 0.125f}, {2.5, 7.25}};
    velmora::model::ExternalValidation cv;
    cv.folds = 2;
    cv.repeats = 2;
    cv.seed = 18446744073709551615ull;
    // One call per training sample (5 + 7) in each repeat.
    const std::vector<velmora::model::Call> repeat = {{0, 0.25f}, {-1, 0.5f}, {1, 1.0f},
                                                      {0, 0.0f},  {1, 0.75f}, {0, 0.125f}};
    cv.calls = {repeat, repeat};
    for (auto& calls : cv.calls) calls.insert(calls.end(), repeat.begin(), repeat.end());
    cv.decided = 10;
    cv.misclassified = 3;
    cv.undecided = 2;
    cv.errorRate = 0.3f;
    cv.sensitivity = kNaN;
    cv.specificity = 0.5f;
    cv.balancedAccuracy = 0.625f;
    validated.externalValidation = cv;
    velmora::model::PermutationSummary test;
    test.permutations = 4;
    test.seed = 7;
    test.observed = 0.875f;
    test.null = {0.5f, 0.625f, 0.875f, 0.25f};
    test.histogram.assign(velmora::model::kNullBins, 0);
    test.histogram[50] = test.histogram[62] = test.histogram[87] = test.histogram[25] = 1;
    test.atLeast = 1;
    test.pValue = 0.4;
    test.median = 0.5625;
    test.percentile95 = 0.875;
    validated.permutation = test;

    const std::vector<std::pair<const char*, Model>> cases = {{"pairs", pairModel()},
                                                              {"triplets", tripletModel()},
                                                              {"odd names", oddNames},
                                                              {"extra block", extended},
                                                              {"validation blocks", validated}};
    for (const auto& [label, model] : cases) {
        SCOPED_TRACE(label);
        const std::string text = velmora::model::toJson(model);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        expectSameModel(model, velmora::model::parseModel(text, "m.json"));
    }
    EXPECT_NE(velmora::model::toJson(oddNames).find("\"error_rate\": null"), std::string::npos);
}

TEST(ModelJson, FloatsReadBackToTheSameBits)
{
    // Every class of float bits: normal, subnormal, -0.0, extremes.
    std::mt19937 random(20240611);
    Model m = pairModel();
    m.records.clear();
    const float fixed[] = {std::numeric_limits<float>::max(),
                           std::numeric_limits<float>::min(),
                           std::numeric_limits<float>::denorm_min(),
                           -0.0f,
                           0.1f,
                           1.0f / 3.0f};
    for (int r = 0; r < 400; ++r) {
        ModelRecord rec = pairRecord(0, "G1", 3, "G4", 1.0f);
        std::uint32_t bits = random();
        if ((bits & 0x7F800000u) == 0x7F800000u) bits &= ~0x00800000u;  // no Inf/NaN
        std::memcpy(&rec.primary, &bits, sizeof bits);
        rec.secondary = r < 6 ? fixed[r] : -rec.primary;
        // Fractions stay within 0..1: random mantissas of [0.5, 1) and below.
        const std::uint32_t fractionBits = (random() % 0x3F800000u);
        std::memcpy(&rec.pair.fraction0, &fractionBits, sizeof fractionBits);
        m.records.push_back(rec);
    }
    m.votingRecords = 1;
    expectSameModel(m, velmora::model::parseModel(velmora::model::toJson(m), "bits.json"));
}

TEST(ModelJson, UnknownTopLevelMembersAreKeptAsExtraBlocks)
{
    Json document = Json::parse(velmora::model::toJson(pairModel()));
    document["external_cv"] = {{"folds", 5}, {"calls", {1, 0, -1}}};
    const Model read = velmora::model::parseModel(document.dump(), "x.json");
    ASSERT_TRUE(read.extra.contains("external_cv"));
    EXPECT_EQ(read.extra["external_cv"]["folds"], 5);
    // Written back in place.
    EXPECT_EQ(Json::parse(velmora::model::toJson(read))["external_cv"], document["external_cv"]);

    Model clash = pairModel();
    clash.extra["records"] = Json::array();
    EXPECT_NE(modelErrorText([&] { velmora::model::toJson(clash); }).find("'records'"),
              std::string::npos);
}

TEST(ModelJson, NamesThatAreNotUtf8AreStoredAsLatin1)
{
    EXPECT_EQ(velmora::model::storedName("caf\xE9"), "caf\xC3\xA9");
    EXPECT_EQ(velmora::model::storedName("caf\xC3\xA9"), "caf\xC3\xA9");
    // An overlong form and a lone surrogate are not UTF-8 either.
    EXPECT_EQ(velmora::model::storedName("\xC0\xAF"), "\xC3\x80\xC2\xAF");
    EXPECT_EQ(velmora::model::storedName("\xED\xA0\x80"), "\xC3\xAD\xC2\xA0\xC2\x80");

    Model m = pairModel();
    m.records[0].genes[0].name = "caf\xE9";
    const Model read = velmora::model::parseModel(velmora::model::toJson(m), "latin1.json");
    EXPECT_EQ(read.records[0].genes[0].name, "caf\xC3\xA9");
}

// ---------------------------------------------------------------- refusals

std::string pairText() { return velmora::model::toJson(pairModel()); }
std::string tripletText() { return velmora::model::toJson(tripletModel()); }

std::string edited(const std::string& text, const std::function<void(Json&)>& edit)
{
    Json document = Json::parse(text);
    edit(document);
    return document.dump(1);
}

TEST(ModelJson, EveryBadModelIsRefusedWithOneLineNamingTheFile)
{
    struct Case {
        const char* label;
        std::string text;
        const char* expected;
    };
    const std::string pairs = pairText();
    const std::string triplets = tripletText();
    const auto pair = [&](const std::function<void(Json&)>& edit) { return edited(pairs, edit); };
    const auto triplet = [&](const std::function<void(Json&)>& edit) {
        return edited(triplets, edit);
    };
    const auto rule = [](Json& d, int r) -> Json& { return d["records"][r]["rule"]; };
    const std::vector<Case> cases = {
        {"empty file", "", "the file is empty"},
        {"blank file", " \n\t\n", "the file is empty"},
        {"not JSON", "{\"format\": velmora}", "not JSON (byte 12): parse error at line 1"},
        {"trailing text", pairs + "x", "not JSON (byte"},
        {"truncated", pairs.substr(0, pairs.size() / 2), "truncated: the JSON ends at byte"},
        {"not an object", "[1, 2]", "not a JSON object"},
        {"no format", pair([](Json& d) { d.erase("format"); }), "no \"format\" member"},
        {"other format", pair([](Json& d) { d["format"] = "other-model"; }),
         "its \"format\" is \"other-model\", not \"velmora-model\""},
        {"format mistyped", pair([](Json& d) { d["format"] = 1; }), "its \"format\" is number"},
        {"other version", pair([](Json& d) { d["format_version"] = 2; }),
         "'bad.json' has format version 2; this velmora reads version 1"},
        {"version mistyped", pair([](Json& d) { d["format_version"] = "1"; }),
         "format_version must be a whole number, not string"},
        {"records missing", pair([](Json& d) { d.erase("records"); }), "missing member records"},
        {"training member missing", pair([](Json& d) { d["training"].erase("genes"); }),
         "missing member training.genes"},
        {"rule member missing", pair([&](Json& d) { rule(d, 1).erase("learned_class"); }),
         "missing member records[1].rule.learned_class"},
        {"count mistyped", pair([](Json& d) { d["training"]["genes"] = 8.0; }),
         "training.genes must be a whole number, not number"},
        {"count negative", pair([](Json& d) { d["training"]["class0_samples"] = -1; }),
         "training.class0_samples is -1; it cannot be negative"},
        {"count too large", pair([](Json& d) { d["training"]["genes"] = 1ull << 40; }),
         "training.genes is 1099511627776, more than"},
        {"flag mistyped", pair([](Json& d) { d["training"]["names_read"] = 1; }),
         "training.names_read must be true or false"},
        {"score mistyped", pair([](Json& d) { d["records"][0]["primary"] = "0.5"; }),
         "records[0].primary must be a number or null, not string"},
        {"score beyond float", pair([](Json& d) { d["records"][0]["secondary"] = 1e300; }),
         "records[0].secondary is 1e+300, beyond the range of a float"},
        {"algorithm unknown", pair([](Json& d) { d["algorithm"] = "ktsp"; }),
         "algorithm is 'ktsp'"},
        {"records empty", pair([](Json& d) { d["records"] = Json::array(); }), "records is empty"},
        {"records mistyped", pair([](Json& d) { d["records"] = Json::object(); }),
         "records must be an array, not object"},
        {"gene number too large", pair([](Json& d) { d["records"][2]["genes"][1]["number"] = 9; }),
         "records[2].genes[1].number is 9, outside 1..8 (the model's gene count)"},
        {"gene number zero", pair([](Json& d) { d["records"][0]["genes"][0]["number"] = 0; }),
         "records[0].genes[0].number is 0, outside 1..8"},
        {"kept gene out of range", pair([](Json& d) { d["filter"]["kept"][3]["number"] = 80; }),
         "filter.kept[3].number is 80, outside 1..8"},
        {"kept gene twice", pair([](Json& d) { d["filter"]["kept"][3]["number"] = 7; }),
         "filter.kept lists gene 7 more than once"},
        {"kept count", pair([](Json& d) { d["filter"]["requested"] = 5; }),
         "filter.kept lists 4 genes, but -N 5 on 8 genes keeps 5"},
        {"gene name missing", pair([](Json& d) { d["records"][0]["genes"][1].erase("name"); }),
         "missing member records[0].genes[1].name"},
        {"learned class", pair([&](Json& d) { rule(d, 1)["learned_class"] = 0.25; }),
         "records[1].rule.learned_class is 0.25; a class vote is 0, 0.5 or 1"},
        {"learned class null", pair([&](Json& d) { rule(d, 1)["learned_class"] = nullptr; }),
         "records[1].rule.learned_class must be a number, not null"},
        {"fraction null", pair([&](Json& d) { rule(d, 0)["class1_fraction"] = nullptr; }),
         "records[0].rule.class1_fraction is not a finite number from 0 to 1"},
        {"fraction above 1", pair([&](Json& d) { rule(d, 0)["class0_fraction"] = 1.5; }),
         "records[0].rule.class0_fraction is not a finite number from 0 to 1"},
        {"probability null",
         triplet([&](Json& d) { rule(d, 0)["class1_probabilities"][4] = nullptr; }),
         "records[0].rule.class1_probabilities[4] is not a finite number from 0 to 1"},
        {"probability string",
         triplet([&](Json& d) { rule(d, 1)["class0_probabilities"][0] = "nan"; }),
         "records[1].rule.class0_probabilities[0] is not a finite number from 0 to 1"},
        {"five probabilities",
         triplet([&](Json& d) { rule(d, 0)["class0_probabilities"].erase(5); }),
         "records[0].rule.class0_probabilities must hold 6 numbers, not 5"},
        {"ordering vote", triplet([&](Json& d) { rule(d, 0)["ordering_votes"][2] = 2; }),
         "records[0].rule.ordering_votes[2] is 2; a class vote is 0, 0.5 or 1"},
        {"K zero", pair([](Json& d) { d["voting_records"] = 0; }),
         "voting_records is 0, outside 1..3 (the number of records)"},
        {"K above records", pair([](Json& d) { d["voting_records"] = 4; }),
         "voting_records is 4, outside 1..3"},
        {"triplet K", triplet([](Json& d) { d["voting_records"] = 2; }),
         "voting_records is 2; a triplet model votes with its first record only"},
        {"pair gene twice",
         pair([](Json& d) { d["records"][1]["genes"][1] = d["records"][1]["genes"][0]; }),
         "records[1] uses gene 4 more than once"},
        {"triplet gene twice", triplet([](Json& d) { d["records"][0]["genes"][2]["number"] = 2; }),
         "records[0] uses gene 2 more than once"},
        {"pair with three genes",
         pair([](Json& d) { d["records"][0]["genes"].push_back(d["records"][1]["genes"][0]); }),
         "records[0].genes must hold 2 genes for a pair, not 3"},
        {"one name for two genes",
         pair([](Json& d) { d["records"][1]["genes"][1]["name"] = "G4"; }),
         "records[1] names genes 4 and 6 both 'G4'"},
        {"learned class against the fractions",
         pair([&](Json& d) { rule(d, 0)["learned_class"] = 0.0; }),
         "records[0].rule.learned_class is 0, but its fractions (0.1 of class 0, 0.9 of class 1) "
         "vote 1"},
        {"probabilities summing to 6",
         triplet([&](Json& d) { rule(d, 0)["class0_probabilities"] = {1, 1, 1, 1, 1, 1}; }),
         "records[0].rule.class0_probabilities sum to 6, not 1"},
        {"ordering vote against the probabilities",
         triplet([&](Json& d) { rule(d, 0)["ordering_votes"][0] = 1; }),
         "records[0].rule.ordering_votes[0] is 1, but the probabilities of ordering 0 vote 0"},
        {"misclassified above decided",
         pair([](Json& d) { d["cross_validation"]["misclassified"] = 13; }),
         "cross_validation.misclassified (13) is more than cross_validation.decided (12)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string message =
            modelErrorText([&] { velmora::model::parseModel(c.text, "bad.json"); });
        EXPECT_NE(message.find("'bad.json'"), std::string::npos) << message;
        EXPECT_NE(message.find(c.expected), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
}

TEST(ModelJson, ModelFilesThatCannotBeReadAreNamed)
{
    const std::string missing = "/nonexistent-dir/model.json";
    EXPECT_EQ(modelErrorText([&] { velmora::model::readModelFile(missing); }),
              "cannot open model file '" + missing + "': No such file or directory");
    EXPECT_EQ(modelErrorText([&] { velmora::model::readModelFile("/tmp"); }),
              "model file '/tmp' is a directory");
    EXPECT_EQ(modelErrorText([&] { velmora::model::readModelFile("/dev/zero"); }),
              "model file '/dev/zero' is larger than 64 MB: not a model");

    const velmora::ScratchFolder folder("velmora-model");
    ASSERT_TRUE(folder.write("m.json", tripletText()));
    expectSameModel(tripletModel(), velmora::model::readModelFile(folder.file("m.json")));
}

// A model file whose name ends in ".gz" is decompressed; broken compressed
// data is a one-line error naming the file.
TEST(ModelJson, CompressedModelFilesRead)
{
    const std::string text = tripletText();
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string gz(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(&gz[0]);
    z.avail_out = static_cast<uInt>(gz.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    gz.resize(gz.size() - z.avail_out);
    deflateEnd(&z);

    const std::string path =
        testing::TempDir() + "velmora_model_" + std::to_string(::getpid()) + ".json.gz";
    auto write = [&path](const std::string& bytes) {
        std::ofstream out(path, std::ios::binary);
        out << bytes;
    };
    write(gz);
    expectSameModel(tripletModel(), velmora::model::readModelFile(path));
    write(gz.substr(0, gz.size() / 2));
    EXPECT_EQ(modelErrorText([&] { velmora::model::readModelFile(path); }),
              "cannot read model file '" + path + "': truncated gzip data");
    std::remove(path.c_str());
}

// Every prefix of a document and random byte edits of it either read or are
// refused with a ModelError; nothing else escapes.
TEST(ModelJson, TruncatedAndMutatedDocumentsNeverEscapeAsOtherErrors)
{
    std::mt19937 random(7);
    const std::string alphabet = "{}[]\":,.-+0123456789eEtrufalsn \n\\u\xC3\xA9\xFF\x01";
    for (const std::string& text : {pairText(), tripletText()}) {
        // Short of its closing brace every prefix is an incomplete document.
        const std::size_t complete = text.find_last_of('}') + 1;
        for (std::size_t length = 0; length < complete; ++length) {
            const std::string message = modelErrorText(
                [&] { velmora::model::parseModel(text.substr(0, length), "cut.json"); });
            ASSERT_TRUE(message.find("truncated") != std::string::npos ||
                        message.find("empty") != std::string::npos)
                << length << ": " << message;
        }
        for (int round = 0; round < 3000; ++round) {
            std::string mutated = text;
            const int edits = 1 + static_cast<int>(random() % 3);
            for (int e = 0; e < edits; ++e) {
                const std::size_t at = random() % mutated.size();
                const char byte = random() % 4 == 0 ? static_cast<char>(random() & 0xFF)
                                                    : alphabet[random() % alphabet.size()];
                switch (random() % 3) {
                case 0:
                    mutated[at] = byte;
                    break;
                case 1:
                    mutated.insert(mutated.begin() + static_cast<long>(at), byte);
                    break;
                default:
                    mutated.erase(at, 1);
                    break;
                }
            }
            try {
                const Model m = velmora::model::parseModel(mutated, "mutated.json");
                // What reads writes back and reads again.
                velmora::model::parseModel(velmora::model::toJson(m), "again.json");
            } catch (const ModelError& e) {
                const std::string message = e.what();
                ASSERT_NE(message.find("'mutated.json'"), std::string::npos) << message;
                ASSERT_EQ(message.find('\n'), std::string::npos) << message;
            }
        }
    }
}

// ---------------------------------------------------------------- rules

TEST(DecisionRules, PairRuleOverAllSamples)
{
    // Three genes, six samples, sample-major; labels interleaved.
    //            sample: 1    2    3    4    5    6
    //            label:  0    1    0    1    1    0
    //            gene 0: 1    5    2    3    3    9
    //            gene 1: 4    4    7    1    3    2
    //            gene 2: 1    6    1    2    5    9
    const std::vector<float> labels = {0, 1, 0, 1, 1, 0};
    const std::vector<float> data = {1, 4, 1, 5, 4, 6, 2, 7, 1, 3, 1, 2, 3, 3, 5, 9, 2, 9};
    // Gene 0 below gene 1: class 0 in samples 1, 3 (2/3); class 1 in none
    // (sample 5 is a tie and does not count).
    velmora::model::PairRule r = velmora::model::learnPairRule(data.data(), 3, 6, labels, 0, 1);
    EXPECT_EQ(bitsOf(r.fraction0), bitsOf(2.0f / 3.0f));
    EXPECT_EQ(bitsOf(r.fraction1), bitsOf(0.0f));
    EXPECT_EQ(r.learnedClass, 0.0f);
    // Swapped genes: gene 1 below gene 0 in sample 6 (1/3) and samples 2, 4 (2/3).
    r = velmora::model::learnPairRule(data.data(), 3, 6, labels, 1, 0);
    EXPECT_EQ(bitsOf(r.fraction0), bitsOf(1.0f / 3.0f));
    EXPECT_EQ(bitsOf(r.fraction1), bitsOf(2.0f / 3.0f));
    EXPECT_EQ(r.learnedClass, 1.0f);
    // Gene 0 below gene 2: class 0 none (samples 1 and 6 are ties); class 1
    // samples 2 and 5.
    r = velmora::model::learnPairRule(data.data(), 3, 6, labels, 0, 2);
    EXPECT_EQ(bitsOf(r.fraction0), bitsOf(0.0f));
    EXPECT_EQ(bitsOf(r.fraction1), bitsOf(2.0f / 3.0f));
    EXPECT_EQ(r.learnedClass, 1.0f);
    // Equal fractions.
    const std::vector<float> even = {1, 2, 2, 1, 1, 2, 2, 1};  // two genes, four samples
    const std::vector<float> evenLabels = {0, 0, 1, 1};
    r = velmora::model::learnPairRule(even.data(), 2, 4, evenLabels, 0, 1);
    EXPECT_EQ(bitsOf(r.fraction0), bitsOf(0.5f));
    EXPECT_EQ(bitsOf(r.fraction1), bitsOf(0.5f));
    EXPECT_EQ(r.learnedClass, 0.5f);
}

TEST(DecisionRules, PairRuleRefusesWhatItCannotLearnFrom)
{
    const std::vector<float> data = {1, 2, 2, 1, 3, 4};
    const struct {
        std::vector<float> labels;
        unsigned a, b;
        const char* expected;
    } cases[] = {
        {{0, 1}, 0, 1, "2 labels for 3 samples"},
        {{0, 1, 2}, 0, 1, "sample 3 has a label other than 0 or 1"},
        {{1, 1, 1}, 0, 1, "class 0 has no samples"},
        {{0, 0, 0}, 0, 1, "class 1 has no samples"},
        {{0, 1, 0}, 1, 1, "genes 2 and 2: a pair needs two different genes"},
        {{0, 1, 0}, 0, 2, "genes 1 and 3: the table has 2 genes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        const std::string message = modelErrorText(
            [&] { velmora::model::learnPairRule(data.data(), 2, 3, c.labels, c.a, c.b); });
        EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    }
}

TEST(DecisionRules, TripletVotesGoToTheLikelierClass)
{
    const float probs0[6] = {0.5f, 0.25f, 0.0f, 0.125f, kNaN, 0.125f};
    const float probs1[6] = {0.25f, 0.25f, 0.375f, 0.0f, 0.25f, 0.125f};
    float votes[6];
    velmora::model::tripletVotes(probs0, probs1, votes);
    const float expected[6] = {0.0f, 0.5f, 1.0f, 0.0f, 0.5f, 0.5f};
    for (int o = 0; o < 6; ++o) EXPECT_EQ(bitsOf(votes[o]), bitsOf(expected[o])) << o;
}

// ---------------------------------------------------------------- gene lookup

// Row headers as the parser gives them: the label row, then one per gene.
std::vector<std::string> headers(const std::vector<std::string>& genes)
{
    std::vector<std::string> out = {"label"};
    out.insert(out.end(), genes.begin(), genes.end());
    return out;
}

TEST(ResolveGenes, FindsGenesByNameOrByNumber)
{
    // pairModel's records use G7, G1 | G4, G6 | G1, G4.
    const std::vector<std::string> shuffled = {"G4", "x", "G6", "G1", "G7"};
    EXPECT_EQ(velmora::model::resolveGenes(pairModel(), headers(shuffled), 5, true, "new.tsv"),
              (std::vector<unsigned>{4, 3, 0, 2, 3, 0}));

    // A model trained without names takes the numbers as they are.
    EXPECT_EQ(velmora::model::resolveGenes(tripletModel(), headers({"a", "b", "c", "d", "e"}), 5,
                                           false, "new.tsv"),
              (std::vector<unsigned>{1, 4, 0, 2, 3, 1}));

    // A name the new file spells in Latin-1 matches the stored UTF-8 name.
    Model latin = pairModel();
    latin.records = {pairRecord(0, "caf\xC3\xA9", 1, "G1", 1.0f)};
    latin.votingRecords = 1;
    EXPECT_EQ(velmora::model::resolveGenes(latin, headers({"G1", "caf\xE9"}), 2, true, "l.tsv"),
              (std::vector<unsigned>{1, 0}));
}

TEST(ResolveGenes, RefusesTablesTheModelCannotBeAppliedTo)
{
    const struct {
        const char* label;
        Model model;
        std::vector<std::string> genes;
        bool namesRead;
        std::string expected;
    } cases[] = {
        {"missing name",
         pairModel(),
         {"G1", "G4", "G6"},
         true,
         "gene 'G7' of the model is not in 'new.tsv'"},
        {"name twice",
         pairModel(),
         {"G1", "G4", "G7", "G6", "G4"},
         true,
         "gene 'G4' of the model occurs more than once in 'new.tsv' (genes 2 and 5)"},
        {"read without names",
         pairModel(),
         {"G1", "G4", "G6", "G7"},
         false,
         "the model finds its genes by name, but 'new.tsv' was read without gene names: use -p"},
        {"other gene count",
         tripletModel(),
         {"a", "b", "c", "d"},
         false,
         "'new.tsv' has 4 genes, but the model was trained on 5 without gene names"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const unsigned count = static_cast<unsigned>(c.genes.size());
        EXPECT_EQ(modelErrorText([&] {
                      velmora::model::resolveGenes(c.model, headers(c.genes), count, c.namesRead,
                                                   "new.tsv");
                  }).find(c.expected),
                  0u);
    }
}

// ---------------------------------------------------------------- predict

// A pair model over genes without names, whose records are (i, j, L).
Model pairsModel(unsigned genes, const std::vector<std::array<unsigned, 2>>& pairs,
                 const std::vector<float>& learned)
{
    Model m;
    m.kind = ModelKind::Pair;
    m.fileGenes = genes;
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        ModelRecord r;
        r.genes = {{pairs[p][0], "g"}, {pairs[p][1], "h"}};
        r.pair.learnedClass = learned[p];
        m.records.push_back(r);
    }
    m.votingRecords = 1;
    return m;
}

std::vector<Call> predictAll(const Model& m, unsigned k, const std::vector<float>& data,
                             unsigned genes)
{
    const std::vector<unsigned> rows = velmora::model::resolveGenes(m, {}, genes, false, "new.tsv");
    return velmora::model::predict(m, k, data.data(), genes,
                                   static_cast<unsigned>(data.size() / genes), rows);
}

void expectCalls(const std::vector<Call>& calls, const std::vector<Call>& expected)
{
    ASSERT_EQ(calls.size(), expected.size());
    for (std::size_t s = 0; s < calls.size(); ++s) {
        EXPECT_EQ(calls[s].predicted, expected[s].predicted) << "sample " << s + 1;
        EXPECT_EQ(bitsOf(calls[s].meanVote), bitsOf(expected[s].meanVote)) << "sample " << s + 1;
    }
}

TEST(Predict, OnePairVotesItsLearnedClass)
{
    // Genes (2, 0) with L = 1; gene 1 takes no part.
    const Model m = pairsModel(3, {{2, 0}}, {1.0f});
    const std::vector<float> data = {
        5, 0, 1,  // x2 < x0: L
        1, 0, 5,  // x2 > x0: 1 - L
        3, 9, 3,  // tie: 0.5
    };
    expectCalls(predictAll(m, 1, data, 3), {{1, 1.0f}, {0, 0.0f}, {-1, 0.5f}});

    const Model zero = pairsModel(3, {{2, 0}}, {0.0f});
    expectCalls(predictAll(zero, 1, data, 3), {{0, 0.0f}, {1, 1.0f}, {-1, 0.5f}});
}

TEST(Predict, SeveralPairsVoteByTheirMean)
{
    // Records (0, 1, L = 0), (2, 3, L = 1), (4, 1, L = 1).
    const Model m = pairsModel(5, {{0, 1}, {2, 3}, {4, 1}}, {0.0f, 1.0f, 1.0f});
    const std::vector<float> data = {
        1, 2, 1, 2, 1,  // votes 0, 1, 1: 2/3
        1, 2, 2, 1, 3,  // votes 0, 0, 0
        2, 1, 1, 2, 3,  // votes 1, 1, 0: 2/3
        1, 1, 1, 2, 3,  // votes 0.5, 1, 0: 1.5/3 = 0.5
        2, 1, 2, 1, 3,  // votes 1, 0, 0: 1/3
    };
    const float third = 1.0f / 3.0f;
    expectCalls(predictAll(m, 3, data, 5), {{1, (0.0f + 1.0f + 1.0f) / 3.0f},
                                            {0, 0.0f},
                                            {1, (1.0f + 1.0f + 0.0f) / 3.0f},
                                            {-1, 0.5f},
                                            {0, third}});
    // The first two only: the fourth sample leans to class 1, the first and
    // the last tie.
    expectCalls(predictAll(m, 2, data, 5),
                {{-1, 0.5f}, {0, 0.0f}, {1, 1.0f}, {1, 0.75f}, {-1, 0.5f}});
}

TEST(Predict, TripletVotesWeightedByTheSamplesOrderings)
{
    Model m;
    m.kind = ModelKind::Triplet;
    m.fileGenes = 3;
    ModelRecord r;
    // a = gene 2, b = gene 0, c = gene 1.
    r.genes = {{2, "a"}, {0, "b"}, {1, "c"}};
    r.triplet.votes = {1.0f, 0.0f, 0.0f, 1.0f, 0.5f, 1.0f};
    m.records = {r};
    // Sample-major rows: gene 0 (b), gene 1 (c), gene 2 (a).
    const std::vector<float> data = {
        2, 3,    1,  // a < b < c: ordering 0 alone
        3, 1,    2,  // c < a < b: ordering 4 alone, vote 0.5
        1, 2,    1,  // a = b < c: orderings 0 and 2, half each
        2, 1,    1,  // a = c < b: orderings 1 and 4
        5, 5,    5,  // all equal: every ordering, a sixth each
        1, kNaN, 0   // no ordering holds
    };
    const float sixth = 1.0f / 6.0f;
    float allEqual = 0.0f;
    for (float v : r.triplet.votes) allEqual = allEqual + sixth * v;
    expectCalls(predictAll(m, 1, data, 3), {{1, 1.0f},
                                            {-1, 0.5f},
                                            {-1, 0.5f * 1.0f + 0.5f * 0.0f},
                                            {0, 0.5f * 0.0f + 0.5f * 0.5f},
                                            {1, allEqual},
                                            {-1, 0.5f}});
}

TEST(Predict, NamesInAnotherRowOrderGiveTheSameCalls)
{
    std::mt19937 random(99);
    const std::vector<std::string> names = {"G1", "G4", "G6", "G7", "other"};
    const unsigned samples = 40;
    // Tie-heavy values: small integers.
    std::vector<float> ordered(samples * names.size());
    for (float& v : ordered) v = static_cast<float>(random() % 3);
    // The same samples with the genes in reverse row order.
    std::vector<float> reversed(ordered.size());
    for (unsigned s = 0; s < samples; ++s)
        for (std::size_t g = 0; g < names.size(); ++g)
            reversed[s * names.size() + g] = ordered[s * names.size() + names.size() - 1 - g];
    const std::vector<std::string> reversedNames(names.rbegin(), names.rend());

    const Model m = pairModel();
    const unsigned genes = static_cast<unsigned>(names.size());
    const auto calls = [&](const std::vector<float>& data, const std::vector<std::string>& rows) {
        const std::vector<unsigned> at =
            velmora::model::resolveGenes(m, headers(rows), genes, true, "new.tsv");
        return velmora::model::predict(m, 3, data.data(), genes, samples, at);
    };
    const std::vector<Call> first = calls(ordered, names);
    expectCalls(calls(reversed, reversedNames), first);
    // Not all one call: the comparison has something to compare.
    int decided = 0;
    for (const Call& c : first) decided += c.predicted >= 0;
    EXPECT_GT(decided, 0);
    EXPECT_LT(decided, static_cast<int>(samples));
}

TEST(Predict, RefusesVotingRecordsAndRowsThatDoNotFit)
{
    const Model pairs = pairsModel(3, {{0, 1}, {1, 2}}, {0.0f, 1.0f});
    const std::vector<float> data = {1, 2, 3};
    const std::vector<unsigned> rows = {0, 1, 1, 2};
    EXPECT_EQ(modelErrorText([&] { velmora::model::predict(pairs, 3, data.data(), 3, 1, rows); }),
              "--k 3 is outside 1..2, the number of records in the model");
    EXPECT_EQ(modelErrorText([&] { velmora::model::predict(pairs, 0, data.data(), 3, 1, rows); }),
              "--k 0 is outside 1..2, the number of records in the model");
    EXPECT_NE(modelErrorText([&] {
                  velmora::model::predict(pairs, 1, data.data(), 3, 1, {0, 1});
              }).find("2 gene rows given for the 4 genes"),
              std::string::npos);
    EXPECT_NE(modelErrorText([&] {
                  velmora::model::predict(pairs, 1, data.data(), 3, 1, {0, 1, 1, 3});
              }).find("gene row 4 is beyond the 3 genes"),
              std::string::npos);
    EXPECT_NE(modelErrorText([&] {
                  velmora::model::checkVotingRecords(tripletModel(), 2);
              }).find("--k 2: a triplet model votes with its first record only"),
              std::string::npos);
}

// ---------------------------------------------------------------- output

TEST(PredictOutput, SummaryCountsLabelledSamplesOnly)
{
    const std::vector<Call> calls = {{0, 0.0f},  {1, 0.75f}, {1, 1.0f}, {-1, 0.5f},
                                     {0, 0.25f}, {1, 1.0f},  {0, 0.0f}};
    const std::vector<float> labels = {0, 0, 1, 1, 1, 2, -1};
    const velmora::model::Summary s = velmora::model::summarize(calls, labels);
    EXPECT_EQ(s.samples, 7u);
    EXPECT_EQ(s.labelled, 5u);
    EXPECT_EQ(s.decided, 4u);
    EXPECT_EQ(s.undecided, 1u);
    EXPECT_EQ(s.misclassified, 2u);
    EXPECT_EQ(bitsOf(s.errorRate), bitsOf(0.5f));
    EXPECT_EQ(s.table[0][0], 1u);
    EXPECT_EQ(s.table[0][1], 1u);
    EXPECT_EQ(s.table[1][0], 1u);
    EXPECT_EQ(s.table[1][1], 1u);
    const std::string text = velmora::model::summaryText(s);
    EXPECT_NE(text.find("7 samples, 5 of them labelled 0 or 1: 4 decided, 1 undecided\n"),
              std::string::npos);
    EXPECT_NE(text.find("error rate: 0.5000 (2 of 4 decided samples misclassified; 1 undecided)\n"),
              std::string::npos);
    // Label 1 the positive class: 1 of the 2 decided labelled 1 called 1, 1
    // of the 2 labelled 0 called 0.
    EXPECT_EQ(s.sensitivity, 0.5);
    EXPECT_EQ(s.specificity, 0.5);
    EXPECT_NE(text.find("sensitivity: 0.5000 (label 1 called 1), specificity: 0.5000"),
              std::string::npos);
    // The AUC over the five labelled samples' mean votes: positives 1.0, 0.5,
    // 0.25 against negatives 0.0, 0.75 -- 2 + 1 + 1 = 4 wins of 6 pairs.
    EXPECT_DOUBLE_EQ(s.auc, 4.0 / 6.0);
    EXPECT_NE(text.find("AUC: 0.6667"), std::string::npos);

    const velmora::model::Summary none = velmora::model::summarize({{-1, 0.5f}}, {1});
    EXPECT_TRUE(std::isnan(none.errorRate));
    EXPECT_TRUE(std::isnan(none.auc));  // one class only
    EXPECT_NE(velmora::model::summaryText(none).find("error rate: nan"), std::string::npos);
}

TEST(PredictOutput, CallLinesAreTabSeparated)
{
    const std::vector<Call> calls = {{1, 2.0f / 3.0f}, {-1, 0.5f}, {0, -kNaN}};
    EXPECT_EQ(velmora::model::callsTable(calls, {1, 0.5f, -3}, {1, 1, 0, 0.5f, 1, 0, 0, 0, 0}, 3),
              "sample\tlabel\tpredicted\tmean_vote\tvote1\tvote2\tvote3\n"
              "1\t1\t1\t0.6667\t1.0000\t1.0000\t0.0000\n"
              "2\t0.5\tNA\t0.5000\t0.5000\t1.0000\t0.0000\n"
              "3\t-3\t0\tnan\t0.0000\t0.0000\t0.0000\n");
    // Named samples.
    EXPECT_EQ(velmora::model::callsTable({calls[0]}, {1}, {1}, 1, {"GSM1"}),
              "sample\tlabel\tpredicted\tmean_vote\tvote1\nGSM1\t1\t1\t0.6667\t1.0000\n");
}

}  // namespace
