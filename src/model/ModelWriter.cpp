/*
 * Builds the JSON text of a model held in memory. toJson fills one ordered document from top to
 * bottom, and the small helpers before it turn genes, numbers and records into JSON values, so the
 * order of the statements is the order of the members in the output. Optional blocks appear only
 * when the model holds them. The extra blocks go in last, once their names are known not to clash,
 * and a model that cannot be written ends in a ModelError.
 */
#include "common/QuotedText.h"
#include "model/ModelJson.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace velmora {
namespace model {
namespace json {

namespace {

// The top-level members this code reads and writes; anything else is extra.
const char* const kKnownMembers[] = {
    "format", "format_version",  "velmora_version",  "algorithm",      "training",
    "filter", "records",         "cross_validation", "voting_records", "external_cross_validation",
    "k_tsp",  "permutation_test"};

}  // namespace

// Exact, case-sensitive comparison against the list. toJson relies on it to keep an extra block
// from replacing a member of its own.
bool isKnownMember(const std::string& key)
{
    for (const char* known : kKnownMembers)
        if (key == known) return true;
    return false;
}

std::string quoted(const std::string& text) { return quotedName(text); }

std::string describeNumber(double value)
{
    // %g keeps six significant digits, so 0.1234567 becomes "0.123457"; the text is for reading,
    // not for restoring the value.
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

OrderedJson floatValue(float value)
{
    // JSON has no literal for NaN or infinity, so both become null.
    if (!std::isfinite(value)) return nullptr;
    // Widening a float to double is exact, so narrowing the stored number again gives back the
    // same float.
    return static_cast<double>(value);
}

// A value that is not finite still takes its place as null, so position o in the array stays
// ordering o.
OrderedJson floatArray(const std::array<float, kOrderings>& values)
{
    OrderedJson array = OrderedJson::array();
    for (float v : values) array.push_back(floatValue(v));
    return array;
}

OrderedJson geneValue(const ModelGene& gene)
{
    OrderedJson value = OrderedJson::object();
    // Numbers in the document count from 1: index 0 is written as 1. Widening before the addition
    // keeps the largest 32-bit index from wrapping to 0.
    value["number"] = static_cast<std::uint64_t>(gene.index) + 1;
    value["name"] = storedName(gene.name);
    return value;
}

OrderedJson recordValue(const ModelRecord& record, ModelKind kind)
{
    OrderedJson value = OrderedJson::object();
    OrderedJson genes = OrderedJson::array();
    for (const ModelGene& gene : record.genes) genes.push_back(geneValue(gene));
    value["genes"] = std::move(genes);
    value["primary"] = floatValue(record.primary);
    value["secondary"] = floatValue(record.secondary);
    OrderedJson rule = OrderedJson::object();
    // The kind decides which half of the record is written; the other half is left out without a
    // check.
    if (kind == ModelKind::Pair) {
        rule["class0_fraction"] = floatValue(record.pair.fraction0);
        rule["class1_fraction"] = floatValue(record.pair.fraction1);
        rule["learned_class"] = floatValue(record.pair.learnedClass);
    } else {
        rule["class0_probabilities"] = floatArray(record.triplet.probs0);
        rule["class1_probabilities"] = floatArray(record.triplet.probs1);
        rule["ordering_votes"] = floatArray(record.triplet.votes);
    }
    value["rule"] = std::move(rule);
    return value;
}

}  // namespace json

std::string toJson(const Model& model)
{
    using namespace json;
    // The loop at the end needs member names, which only an object has. A model without extra
    // blocks must therefore hold an empty object, not null.
    if (!model.extra.is_object())
        throw ModelError(std::string("the extra blocks of a model must be a JSON object, not ") +
                         model.extra.type_name());

    OrderedJson document = OrderedJson::object();
    document["format"] = kFormatName;
    document["format_version"] = kFormatVersion;
    document["velmora_version"] = storedName(model.velmoraVersion);
    document["algorithm"] = model.kind == ModelKind::Pair ? "tsp" : "tst";

    OrderedJson training = OrderedJson::object();
    training["input_file"] = storedName(model.inputFile);
    training["names_read"] = model.namesRead;
    training["genes"] = model.fileGenes;
    training["class0_samples"] = model.class0Samples;
    training["class1_samples"] = model.class1Samples;
    training["backend"] = storedName(model.backend);
    // One name is enough to write both entries, which keeps position 0 for class 0 and position 1
    // for class 1.
    if (!model.classNames[0].empty() || !model.classNames[1].empty())
        training["class_names"] = {storedName(model.classNames[0]),
                                   storedName(model.classNames[1])};
    document["training"] = std::move(training);

    if (model.filter) {
        OrderedJson filter = OrderedJson::object();
        filter["requested"] = model.filter->requested;
        OrderedJson kept = OrderedJson::array();
        for (const ModelGene& gene : model.filter->kept) kept.push_back(geneValue(gene));
        filter["kept"] = std::move(kept);
        document["filter"] = std::move(filter);
    }

    OrderedJson records = OrderedJson::array();
    for (const ModelRecord& record : model.records)
        records.push_back(recordValue(record, model.kind));
    document["records"] = std::move(records);

    if (model.crossValidation) {
        OrderedJson cv = OrderedJson::object();
        cv["method"] = "leave-one-out";
        cv["error_rate"] = floatValue(model.crossValidation->errorRate);
        cv["decided"] = model.crossValidation->decided;
        cv["misclassified"] = model.crossValidation->misclassified;
        document["cross_validation"] = std::move(cv);
    }
    document["voting_records"] = model.votingRecords;

    json::writeBlocks(model, document);
    for (auto it = model.extra.begin(); it != model.extra.end(); ++it) {
        // Assigning through document[key] would silently overwrite a member. The test goes by the
        // fixed list and not by what was written, so "filter" is refused even for a model that has
        // no filter.
        if (isKnownMember(it.key()))
            throw ModelError("the extra block '" + quotedText(it.key()) +
                             "' has the name of a member every model holds");
        document[it.key()] = OrderedJson(it.value());
    }
    // Strings from outside (extra blocks) may still hold bytes that are not
    // UTF-8; they are written as U+FFFD rather than failing the write.
    return document.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

}  // namespace model
}  // namespace velmora
