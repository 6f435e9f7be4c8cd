/*
 * Converts a model to and from its JSON document. toJson builds the document from small value
 * helpers; readModelFile loads the text and passes it to parseModel, whose DocumentReader checks
 * types, ranges and the agreement between members before a Model is returned. The two directions
 * must be changed together: genes count from 1 in the file and from 0 in memory, scores that are
 * not finite are stored as null, and unknown top-level members travel through Model::extra.
 * Problems are thrown as ModelError.
 */
#include "model/Model.h"

#include "common/Gzip.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include <sys/stat.h>

namespace velmora {
namespace model {

namespace {

using Json = nlohmann::json;
// Written in insertion order, so a reader of the file meets "format" first.
using OrderedJson = nlohmann::ordered_json;

// The top-level members this code reads and writes; anything else is extra.
const char* const kKnownMembers[] = {"format",    "format_version",   "velmora_version",
                                     "algorithm", "training",         "filter",
                                     "records",   "cross_validation", "voting_records"};

// Serves both directions: the reader moves members that fail this test into extra, and the writer
// refuses extra blocks that pass it. A new top-level member therefore has to be added to the list
// as well.
bool isKnownMember(const std::string& key)
{
    for (const char* known : kKnownMembers)
        if (key == known) return true;
    return false;
}

// Length of the UTF-8 sequence at text[i] (shortest form, no surrogates, at
// most U+10FFFF), or 0 when the bytes there are not one.
std::size_t utf8SequenceLength(const std::string& text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    std::size_t length;
    // The range allowed for the second byte. Four lead bytes narrow it below; the third and fourth
    // bytes may be anything from 80 to BF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2. Stray
    // continuation bytes and leads above F4 reach the last branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    // Has to come before the following bytes are looked at; a sequence cut off by the end of the
    // text is invalid.
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return length;
}

bool isUtf8(const std::string& text)
{
    // Moves on by whole sequences. A length of 0 must end the loop, as i would otherwise stand
    // still; an empty text passes.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8SequenceLength(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string quoted(const std::string& text) { return "'" + printableText(text) + "'"; }

std::string describeNumber(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// ---------------------------------------------------------------- writing

OrderedJson floatValue(float value)
{
    // JSON has no NaN or infinity, so both become null. A nullable member reads back as NaN, which
    // means an infinity does not return as one.
    if (!std::isfinite(value)) return nullptr;
    // Every float is exact as a double, so casting the stored number back to float on reading
    // gives the same value.
    return static_cast<double>(value);
}

OrderedJson floatArray(const std::array<float, kOrderings>& values)
{
    OrderedJson array = OrderedJson::array();
    for (float v : values) array.push_back(floatValue(v));
    return array;
}

OrderedJson geneValue(const ModelGene& gene)
{
    OrderedJson value = OrderedJson::object();
    // Widened before the addition, so the largest unsigned index becomes 4294967296 and not 0.
    value["number"] = static_cast<std::uint64_t>(gene.index) + 1;
    value["name"] = storedName(gene.name);
    return value;
}

// Writes the rule of the given kind only and ignores the fields of the other one. The member names
// have to match those that DocumentReader::record looks up.
OrderedJson recordValue(const ModelRecord& record, ModelKind kind)
{
    OrderedJson value = OrderedJson::object();
    OrderedJson genes = OrderedJson::array();
    for (const ModelGene& gene : record.genes) genes.push_back(geneValue(gene));
    value["genes"] = std::move(genes);
    value["primary"] = floatValue(record.primary);
    value["secondary"] = floatValue(record.secondary);
    OrderedJson rule = OrderedJson::object();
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

// ---------------------------------------------------------------- reading

// Reads one document, naming the file and the member's path in every error.
class DocumentReader {
public:
    // The name is quoted once, with control characters escaped, and then used in every message.
    explicit DocumentReader(const std::string& fileName) : file_(quoted(fileName)) {}

    // Being noreturn lets a function that returns a value end in a call to it, as probability
    // does.
    [[noreturn]] void fail(const std::string& problem) const
    {
        throw ModelError("model file " + file_ + ": " + problem);
    }

    Model read(const Json& document) const;

private:
    // Finds the member by key; path serves the message only. Callers first make sure the value is
    // an object, because a search in any other type finds nothing and would be reported as a
    // missing member.
    const Json& member(const Json& object, const char* key, const std::string& path) const
    {
        const auto it = object.find(key);
        if (it == object.end()) fail("missing member " + path);
        return *it;
    }

    [[noreturn]] void mistyped(const Json& value, const std::string& path,
                               const char* expected) const
    {
        fail(path + " must be " + expected + ", not " + value.type_name());
    }

    // Like array below, returns its argument so that a type check can be wrapped around a member
    // lookup in one expression.
    const Json& object(const Json& value, const std::string& path) const
    {
        if (!value.is_object()) mistyped(value, path, "an object");
        return value;
    }

    const Json& array(const Json& value, const std::string& path) const
    {
        if (!value.is_array()) mistyped(value, path, "an array");
        return value;
    }

    std::string text(const Json& value, const std::string& path) const
    {
        if (!value.is_string()) mistyped(value, path, "a string");
        return value.get<std::string>();
    }

    bool flag(const Json& value, const std::string& path) const
    {
        if (!value.is_boolean()) mistyped(value, path, "true or false");
        return value.get<bool>();
    }

    unsigned whole(const Json& value, const std::string& path) const
    {
        // A number written with a fraction or exponent is refused even when its value is whole: 3
        // passes, 3.0 does not.
        if (!value.is_number_integer()) mistyped(value, path, "a whole number");
        if (value.is_number_unsigned()) {
            const std::uint64_t v = value.get<std::uint64_t>();
            if (v > std::numeric_limits<unsigned>::max())
                fail(path + " is " + std::to_string(v) + ", more than this velmora can count");
            return static_cast<unsigned>(v);
        }
        // The parser stores integers without a minus sign as unsigned, so what arrives here from a
        // file was written with one.
        const std::int64_t v = value.get<std::int64_t>();
        if (v < 0) fail(path + " is " + std::to_string(v) + "; it cannot be negative");
        return static_cast<unsigned>(v);
    }

    // A number as a float; null reads as NaN when nullable.
    float real(const Json& value, const std::string& path, bool nullable) const
    {
        if (nullable && value.is_null()) return std::numeric_limits<float>::quiet_NaN();
        if (!value.is_number()) mistyped(value, path, nullable ? "a number or null" : "a number");
        const double v = value.get<double>();
        // The test is made on the double because converting a value beyond the float range is
        // undefined: 3e38 passes, 1e39 is refused.
        if (std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max()))
            fail(path + " is " + describeNumber(v) + ", beyond the range of a float");
        return static_cast<float>(v);
    }

    // A fraction or probability: a finite number from 0 to 1.
    float probability(const Json& value, const std::string& path) const
    {
        if (value.is_number()) {
            const double v = value.get<double>();
            // Compared before narrowing, so 1.0000000001 is refused although it would round to 1
            // as a float. Null and other types fall through to the same message.
            if (v >= 0.0 && v <= 1.0) return static_cast<float>(v);
        }
        fail(path + " is not a finite number from 0 to 1");
    }

    // A class a rule votes for: 0, 0.5 or 1.
    float voteClass(const Json& value, const std::string& path) const
    {
        const float v = real(value, path, false);
        // 0, 0.5 and 1 are exact in binary, so they can be compared directly. The message prints
        // the number from the document, not the narrowed float.
        if (v != 0.0f && v != 0.5f && v != 1.0f)
            fail(path + " is " + describeNumber(value.get<double>()) +
                 "; a class vote is 0, 0.5 or 1");
        return v;
    }

    std::array<float, kOrderings> orderingArray(const Json& value, const std::string& path,
                                                bool votes) const
    {
        array(value, path);
        // The size must be settled before the loop, which indexes a constant array and may not go
        // past its end. votes then selects the check that each element has to pass.
        if (value.size() != static_cast<std::size_t>(kOrderings))
            fail(path + " must hold " + std::to_string(kOrderings) + " numbers, not " +
                 std::to_string(value.size()));
        std::array<float, kOrderings> out{};
        for (int o = 0; o < kOrderings; ++o) {
            const std::string at = path + "[" + std::to_string(o) + "]";
            out[o] = votes ? voteClass(value[o], at) : probability(value[o], at);
        }
        return out;
    }

    ModelGene gene(const Json& value, const std::string& path, unsigned fileGenes) const
    {
        object(value, path);
        const unsigned number = whole(member(value, "number", path + ".number"), path + ".number");
        // With 100 genes, the numbers 1 to 100 pass and become the indices 0 to 99. The lower
        // bound also protects the subtraction below from wrapping at 0.
        if (number < 1 || number > fileGenes)
            fail(path + ".number is " + std::to_string(number) + ", outside 1.." +
                 std::to_string(fileGenes) + " (the model's gene count)");
        ModelGene out;
        out.index = number - 1;
        out.name = text(member(value, "name", path + ".name"), path + ".name");
        return out;
    }

    ModelRecord record(const Json& value, const std::string& path, ModelKind kind,
                       unsigned fileGenes) const;
    GeneFilter filter(const Json& value, unsigned fileGenes) const;

    std::string file_;
};

ModelRecord DocumentReader::record(const Json& value, const std::string& path, ModelKind kind,
                                   unsigned fileGenes) const
{
    object(value, path);
    ModelRecord out;
    const std::string genesPath = path + ".genes";
    const Json& genes = array(member(value, "genes", genesPath), genesPath);
    // The length is fixed by the model's kind, so the loops below can index the array without
    // further checks.
    const std::size_t expected = kind == ModelKind::Pair ? 2 : 3;
    if (genes.size() != expected)
        fail(genesPath + " must hold " + std::to_string(expected) + " genes for a " +
             (kind == ModelKind::Pair ? "pair" : "triplet") + ", not " +
             std::to_string(genes.size()));
    for (std::size_t g = 0; g < expected; ++g)
        out.genes.push_back(gene(genes[g], genesPath + "[" + std::to_string(g) + "]", fileGenes));
    // Compares each two genes once, for a triplet (0,1), (0,2) and (1,2). Indices are compared and
    // not names, so two genes of the same name are allowed.
    for (std::size_t g = 0; g < expected; ++g)
        for (std::size_t h = g + 1; h < expected; ++h)
            if (out.genes[g].index == out.genes[h].index)
                fail(path + " uses gene " + std::to_string(out.genes[g].index + 1) +
                     " more than once");

    // The scores may be null and then read as NaN; the numbers of the rule below may not.
    out.primary = real(member(value, "primary", path + ".primary"), path + ".primary", true);
    out.secondary =
        real(member(value, "secondary", path + ".secondary"), path + ".secondary", true);

    const std::string rulePath = path + ".rule";
    const Json& rule = object(member(value, "rule", rulePath), rulePath);
    // The return type is spelled out so that the lambda returns a reference into the document
    // instead of a copy. It is called only before this function returns, while rule and rulePath
    // exist.
    const auto field = [&](const char* key) -> const Json& {
        return member(rule, key, rulePath + "." + key);
    };
    if (kind == ModelKind::Pair) {
        out.pair.fraction0 = probability(field("class0_fraction"), rulePath + ".class0_fraction");
        out.pair.fraction1 = probability(field("class1_fraction"), rulePath + ".class1_fraction");
        out.pair.learnedClass = voteClass(field("learned_class"), rulePath + ".learned_class");
    } else {
        out.triplet.probs0 =
            orderingArray(field("class0_probabilities"), rulePath + ".class0_probabilities", false);
        out.triplet.probs1 =
            orderingArray(field("class1_probabilities"), rulePath + ".class1_probabilities", false);
        out.triplet.votes =
            orderingArray(field("ordering_votes"), rulePath + ".ordering_votes", true);
    }
    return out;
}

GeneFilter DocumentReader::filter(const Json& value, unsigned fileGenes) const
{
    object(value, "filter");
    GeneFilter out;
    out.requested = whole(member(value, "requested", "filter.requested"), "filter.requested");
    if (out.requested < 1) fail("filter.requested is 0; -N keeps at least 1 gene");
    const Json& kept = array(member(value, "kept", "filter.kept"), "filter.kept");
    // A filter cannot keep more genes than the file has: 200 requested of 100 must list 100, 20
    // requested of 100 must list 20.
    const unsigned expected = out.requested < fileGenes ? out.requested : fileGenes;
    if (kept.size() != expected)
        fail("filter.kept lists " + std::to_string(kept.size()) + " genes, but -N " +
             std::to_string(out.requested) + " on " + std::to_string(fileGenes) + " genes keeps " +
             std::to_string(expected));
    // Duplicates are looked for in a separate list of indices, because sorting out.kept itself
    // would lose the filter's order.
    std::vector<unsigned> indices;
    for (std::size_t g = 0; g < kept.size(); ++g) {
        out.kept.push_back(gene(kept[g], "filter.kept[" + std::to_string(g) + "]", fileGenes));
        indices.push_back(out.kept.back().index);
    }
    std::sort(indices.begin(), indices.end());
    // After sorting, equal indices are neighbours: 2, 5, 5, 9 stops at the first 5, which is
    // reported as gene 6.
    const auto twice = std::adjacent_find(indices.begin(), indices.end());
    if (twice != indices.end())
        fail("filter.kept lists gene " + std::to_string(*twice + 1) + " more than once");
    return out;
}

// The order of the checks matters. Format and version come first, so that a foreign file is
// reported as such and not by some member it lacks. The algorithm and the gene count follow, since
// the checks of the filter and the records depend on them.
Model DocumentReader::read(const Json& document) const
{
    if (!document.is_object()) fail("not a velmora model (the document is not a JSON object)");
    const auto format = document.find("format");
    if (format == document.end()) fail("not a velmora model (it has no \"format\" member)");
    if (!format->is_string())
        fail(std::string("not a velmora model (its \"format\" is ") + format->type_name() +
             ", not the string \"" + kFormatName + "\")");
    // Text quoted from the file goes through printableQuote, so control characters or great length
    // cannot spoil the message.
    if (format->get<std::string>() != kFormatName)
        fail("not a velmora model (its \"format\" is \"" +
             printableQuote(format->get<std::string>()) + "\", not \"" + kFormatName + "\")");
    const unsigned version =
        whole(member(document, "format_version", "format_version"), "format_version");
    // Only the exact version is accepted, neither an older nor a newer one.
    if (version != static_cast<unsigned>(kFormatVersion))
        throw ModelError(file_ + " has format version " + std::to_string(version) +
                         "; this velmora reads version " + std::to_string(kFormatVersion));

    Model model;
    model.velmoraVersion =
        text(member(document, "velmora_version", "velmora_version"), "velmora_version");
    const std::string algorithm = text(member(document, "algorithm", "algorithm"), "algorithm");
    if (algorithm == "tsp")
        model.kind = ModelKind::Pair;
    else if (algorithm == "tst")
        model.kind = ModelKind::Triplet;
    else
        fail("algorithm is '" + printableQuote(algorithm) + "'; a model holds 'tsp' or 'tst'");

    const Json& training = object(member(document, "training", "training"), "training");
    // As in record, the explicit reference type avoids copying the member.
    const auto trainingField = [&](const char* key) -> const Json& {
        return member(training, key, std::string("training.") + key);
    };
    model.inputFile = text(trainingField("input_file"), "training.input_file");
    model.namesRead = flag(trainingField("names_read"), "training.names_read");
    model.fileGenes = whole(trainingField("genes"), "training.genes");
    model.class0Samples = whole(trainingField("class0_samples"), "training.class0_samples");
    model.class1Samples = whole(trainingField("class1_samples"), "training.class1_samples");
    model.backend = text(trainingField("backend"), "training.backend");

    const auto filter = document.find("filter");
    // The filter is optional. this-> is needed because the local iterator hides the method of the
    // same name. fileGenes has been read by now and bounds the gene numbers.
    if (filter != document.end()) model.filter = this->filter(*filter, model.fileGenes);

    const Json& records = array(member(document, "records", "records"), "records");
    // With at least one record, the range 1..size for voting_records below is never empty.
    if (records.empty()) fail("records is empty; a model needs at least one record");
    for (std::size_t r = 0; r < records.size(); ++r)
        model.records.push_back(
            record(records[r], "records[" + std::to_string(r) + "]", model.kind, model.fileGenes));

    const auto cv = document.find("cross_validation");
    // This block is optional too, but once present it must be complete; only the error rate may be
    // null. The "method" that toJson writes is not looked at.
    if (cv != document.end()) {
        object(*cv, "cross_validation");
        CrossValidation figures;
        figures.errorRate = real(member(*cv, "error_rate", "cross_validation.error_rate"),
                                 "cross_validation.error_rate", true);
        figures.decided =
            whole(member(*cv, "decided", "cross_validation.decided"), "cross_validation.decided");
        figures.misclassified =
            whole(member(*cv, "misclassified", "cross_validation.misclassified"),
                  "cross_validation.misclassified");
        if (figures.misclassified > figures.decided)
            fail("cross_validation.misclassified (" + std::to_string(figures.misclassified) +
                 ") is more than cross_validation.decided (" + std::to_string(figures.decided) +
                 ")");
        model.crossValidation = figures;
    }

    model.votingRecords =
        whole(member(document, "voting_records", "voting_records"), "voting_records");
    // Comes before the general range check, so that a triplet model with several records is held
    // to one voting record and the message gives that reason.
    if (model.kind == ModelKind::Triplet && model.votingRecords != 1)
        fail("voting_records is " + std::to_string(model.votingRecords) +
             "; a triplet model votes with its first record only (1)");
    if (model.votingRecords < 1 || model.votingRecords > model.records.size())
        fail("voting_records is " + std::to_string(model.votingRecords) + ", outside 1.." +
             std::to_string(model.records.size()) + " (the number of records)");

    // Keeps unknown top-level members so that toJson can write them back. Unknown members inside
    // known blocks, such as training, are not kept.
    for (auto it = document.begin(); it != document.end(); ++it)
        if (!isKnownMember(it.key())) model.extra[it.key()] = it.value();
    return model;
}

// The text of a parse error without nlohmann's exception tag, cut short when
// it quotes a long stretch of the file.
std::string parseErrorText(const Json::exception& error)
{
    std::string text = error.what();
    // The tag has the form "[json.exception....] ", so everything up to and including the first "]
    // " goes. A text that does not open with a bracket is left whole.
    const std::size_t tagEnd = text.find("] ");
    if (text.compare(0, 1, "[") == 0 && tagEnd != std::string::npos) text.erase(0, tagEnd + 2);
    return printableQuote(text);
}

}  // namespace

std::string storedName(const std::string& name)
{
    // The text is judged as a whole: one invalid byte makes every byte above 7F count as a Latin-1
    // character, including those that formed valid sequences.
    if (isUtf8(name)) return name;
    std::string out;
    out.reserve(name.size() * 2);
    for (char c : name) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out += c;
        } else {
            // In Latin-1 the byte is the code point, so two UTF-8 bytes hold it: E9 becomes C3 (C0
            // with the top two bits, 3) and A9 (80 with the low six bits, 29).
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return out;
}

std::string printableText(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        // Control characters could break a one-line message or act on the terminal, so a newline
        // is shown as \x0A. Bytes from 80 up pass unchanged, which leaves UTF-8 names readable.
        if (byte < 0x20 || byte == 0x7F) {
            // An escape takes four characters and the terminating zero, so eight bytes are enough.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out;
}

std::string printableQuote(const std::string& text)
{
    constexpr std::size_t kLongest = 200;
    std::string shown = printableText(text);
    // Cut after escaping, because escapes lengthen the text: the limit applies to what is shown,
    // 200 bytes and then the dots.
    if (shown.size() > kLongest) shown = shown.substr(0, kLongest) + "...";
    return shown;
}

std::string toJson(const Model& model)
{
    // The members of extra are merged by key into the top level at the end, which only an object
    // allows.
    if (!model.extra.is_object())
        throw ModelError(std::string("the extra blocks of a model must be a JSON object, not ") +
                         model.extra.type_name());

    OrderedJson document = OrderedJson::object();
    // The assignments from here on fix the order of the members in the file.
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
    document["training"] = std::move(training);

    // A model without a filter gets no member at all; a null would not do, since the reader
    // expects an object wherever "filter" is present.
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

    for (auto it = model.extra.begin(); it != model.extra.end(); ++it) {
        // Assigning to a key that exists would replace it: an extra block called "records" would
        // overwrite the model's own records.
        if (isKnownMember(it.key()))
            throw ModelError("the extra block '" + printableText(it.key()) +
                             "' has the name of a member every model holds");
        document[it.key()] = OrderedJson(it.value());
    }
    // Strings from outside (extra blocks) may still hold bytes that are not
    // UTF-8; they are written as U+FFFD rather than failing the write.
    return document.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

Model parseModel(const std::string& text, const std::string& fileName)
{
    const DocumentReader reader(fileName);
    // Tested ahead of the parser, whose error for a blank file would otherwise be reported below
    // as a truncated document.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) reader.fail("the file is empty");
    Json document;
    // parse_error derives from Json::exception, so its handler has to come first; it is the one
    // that knows the byte position.
    try {
        document = Json::parse(text);
    } catch (const Json::parse_error& error) {
        // The parser counts the end of the input as one more byte.
        if (error.byte > text.size())
            reader.fail("truncated: the JSON ends at byte " + std::to_string(text.size()) +
                        " before the document is complete");
        reader.fail("not JSON (byte " + std::to_string(error.byte) + "): " + parseErrorText(error));
    } catch (const Json::exception& error) {
        // A number beyond the range of a double.
        reader.fail("not JSON: " + parseErrorText(error));
    }
    // Reached only with a parsed document, as fail never returns from the handlers above.
    return reader.read(document);
}

Model readModelFile(const std::string& path)
{
    const std::string file = quoted(path);
    struct stat info {};
    // Looking at the path first gives the system's reason for a missing file and names a directory
    // as such before any reading. The same cases are handled again below, because the path can
    // change between the two steps.
    if (::stat(path.c_str(), &info) != 0)
        throw ModelError("cannot open model file " + file + ": " + std::strerror(errno));
    if (S_ISDIR(info.st_mode)) throw ModelError("model file " + file + " is a directory");

    // Far more than any model holds; a device that never ends stops here. A
    // name ending in ".gz" is decompressed.
    constexpr std::size_t kLargest = std::size_t(64) << 20;
    std::string text, reason;
    // Each status other than Ok throws, so the text that goes on to parseModel was read in full.
    // The reason is added where the cause can vary, not for a directory or a file that is too
    // large.
    switch (readWholeFile(path, text, reason, kLargest)) {
    case ReadStatus::Ok:
        break;
    case ReadStatus::CannotOpen:
        throw ModelError("cannot open model file " + file + ": " + reason);
    case ReadStatus::IsDirectory:
        throw ModelError("model file " + file + " is a directory");
    case ReadStatus::TooLarge:
        throw ModelError("model file " + file + " is larger than 64 MB: not a model");
    case ReadStatus::ReadError:
    case ReadStatus::BadCompressed:
        throw ModelError("cannot read model file " + file + ": " + reason);
    }
    return parseModel(text, path);
}

}  // namespace model
}  // namespace velmora
