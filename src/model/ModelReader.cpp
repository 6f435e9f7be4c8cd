/*
 * Turns a model file into a Model, or throws a ModelError that names the file and what is wrong
 * with it. The path is checked and loaded under a size limit, the text is parsed as JSON, and the
 * document is then walked member by member. Order matters in that walk: the format and version are
 * settled first, then the algorithm and the gene count, because the records and the filter are
 * checked against them. Values that can be derived from others, such as votes and counts, are
 * recomputed and compared, so a file that contradicts itself is refused.
 */
#include "common/QuotedText.h"
#include "model/ModelJson.h"

#include "common/Gzip.h"
#include "common/Voting.h"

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
namespace json {

namespace {

// Six probabilities, each a count times the reciprocal of the class size in
// single precision, are off 1 by a few units in the last place at most.
constexpr double kProbabilitySlack = 1e-5;

}  // namespace

// Reads one record. The kind fixes both the number of genes and the form of the rule, so the
// caller must have read the algorithm first; fileGenes bounds the gene numbers. Votes are taken
// from the file but must agree with what voting::majorityClass gives for the probabilities beside
// them.
ModelRecord DocumentReader::record(const Json& value, const std::string& path, ModelKind kind,
                                   unsigned fileGenes) const
{
    object(value, path);
    ModelRecord out;
    const std::string genesPath = path + ".genes";
    const Json& genes = array(member(value, "genes", genesPath), genesPath);
    const std::size_t expected = kind == ModelKind::Pair ? 2 : 3;
    // Settles the size before the loops below index genes, and refuses surplus genes instead of
    // dropping them.
    if (genes.size() != expected)
        fail(genesPath + " must hold " + std::to_string(expected) + " genes for a " +
             (kind == ModelKind::Pair ? "pair" : "triplet") + ", not " +
             std::to_string(genes.size()));
    for (std::size_t g = 0; g < expected; ++g)
        out.genes.push_back(gene(genes[g], genesPath + "[" + std::to_string(g) + "]", fileGenes));
    // Compares each two genes once: one comparison for a pair, three for a triplet. Indices are
    // held from 0, so the messages add 1 to give back the number written in the file.
    for (std::size_t g = 0; g < expected; ++g)
        for (std::size_t h = g + 1; h < expected; ++h) {
            if (out.genes[g].index == out.genes[h].index)
                fail(path + " uses gene " + std::to_string(out.genes[g].index + 1) +
                     " more than once");
            // A model read by name would find both genes in the same row.
            if (out.genes[g].name == out.genes[h].name)
                fail(path + " names genes " + std::to_string(out.genes[g].index + 1) + " and " +
                     std::to_string(out.genes[h].index + 1) + " both " +
                     json::quoted(out.genes[g].name));
        }

    // Both scores must be present, but either may be null, which reads as NaN; floatValue writes
    // NaN and the infinities as null.
    out.primary = real(member(value, "primary", path + ".primary"), path + ".primary", true);
    out.secondary =
        real(member(value, "secondary", path + ".secondary"), path + ".secondary", true);

    const std::string rulePath = path + ".rule";
    const Json& rule = object(member(value, "rule", rulePath), rulePath);
    const auto field = [&](const char* key) -> const Json& {
        return member(rule, key, rulePath + "." + key);
    };
    if (kind == ModelKind::Pair) {
        out.pair.fraction0 = probability(field("class0_fraction"), rulePath + ".class0_fraction");
        out.pair.fraction1 = probability(field("class1_fraction"), rulePath + ".class1_fraction");
        out.pair.learnedClass = voteClass(field("learned_class"), rulePath + ".learned_class");
        // The class a pair votes for is the one its fractions favour.
        const float favoured = voting::majorityClass(out.pair.fraction0, out.pair.fraction1);
        // Exact comparison is sound here because voteClass has let through only 0, 0.5 or 1, which
        // a float holds exactly.
        if (out.pair.learnedClass != favoured)
            fail(rulePath + ".learned_class is " + describeNumber(out.pair.learnedClass) +
                 ", but its fractions (" + describeNumber(out.pair.fraction0) + " of class 0, " +
                 describeNumber(out.pair.fraction1) + " of class 1) vote " +
                 describeNumber(favoured));
    } else {
        // The last argument picks the check for each element: false takes a probability from 0 to
        // 1, true a class vote of 0, 0.5 or 1.
        out.triplet.probs0 =
            orderingArray(field("class0_probabilities"), rulePath + ".class0_probabilities", false);
        out.triplet.probs1 =
            orderingArray(field("class1_probabilities"), rulePath + ".class1_probabilities", false);
        out.triplet.votes =
            orderingArray(field("ordering_votes"), rulePath + ".ordering_votes", true);
        // Each class's six probabilities share out its samples: they sum to 1,
        // as far as single-precision rounding goes.
        for (int c = 0; c < 2; ++c) {
            const std::array<float, kOrderings>& p =
                c == 0 ? out.triplet.probs0 : out.triplet.probs1;
            // Summed in double so that the additions bring in no single-precision rounding of
            // their own. Six values of 0.1666667 pass, while six of 0.1667 add up to 1.0002 and
            // are refused, being 0.0002 off against a slack of 0.00001.
            double sum = 0;
            for (float v : p) sum += v;
            if (std::fabs(sum - 1.0) > kProbabilitySlack)
                fail(rulePath + ".class" + std::to_string(c) + "_probabilities sum to " +
                     describeNumber(sum) + ", not 1");
        }
        // Each ordering votes separately, by the same rule as a pair, so one altered vote or
        // probability is reported with its ordering.
        for (int o = 0; o < kOrderings; ++o) {
            const float favoured =
                voting::majorityClass(out.triplet.probs0[o], out.triplet.probs1[o]);
            if (out.triplet.votes[o] != favoured)
                fail(rulePath + ".ordering_votes[" + std::to_string(o) + "] is " +
                     describeNumber(out.triplet.votes[o]) + ", but the probabilities of ordering " +
                     std::to_string(o) + " vote " + describeNumber(favoured));
        }
    }
    return out;
}

// Reads the gene filter and checks that the list of kept genes has the length its own request
// implies. Needs the gene count of the training data, both for that length and for the range of
// each gene number.
GeneFilter DocumentReader::filter(const Json& value, unsigned fileGenes) const
{
    object(value, "filter");
    GeneFilter out;
    out.requested = whole(member(value, "requested", "filter.requested"), "filter.requested");
    if (out.requested < 1) fail("filter.requested is 0; -N keeps at least 1 gene");
    const Json& kept = array(member(value, "kept", "filter.kept"), "filter.kept");
    // Asking for more genes than there are keeps them all: 500 requested on 200 genes must list
    // 200, while 50 requested must list 50.
    const unsigned expected = out.requested < fileGenes ? out.requested : fileGenes;
    if (kept.size() != expected)
        fail("filter.kept lists " + std::to_string(kept.size()) + " genes, but -N " +
             std::to_string(out.requested) + " on " + std::to_string(fileGenes) + " genes keeps " +
             std::to_string(expected));
    // The duplicate check sorts this copy of the indices, so out.kept stays in the order of the
    // file. Once sorted, equal indices stand side by side and a single pass finds them.
    std::vector<unsigned> indices;
    for (std::size_t g = 0; g < kept.size(); ++g) {
        out.kept.push_back(gene(kept[g], "filter.kept[" + std::to_string(g) + "]", fileGenes));
        indices.push_back(out.kept.back().index);
    }
    std::sort(indices.begin(), indices.end());
    const auto twice = std::adjacent_find(indices.begin(), indices.end());
    if (twice != indices.end())
        fail("filter.kept lists gene " + std::to_string(*twice + 1) + " more than once");
    return out;
}

// Builds the Model from a parsed document. Each failed check throws, so the caller gets a complete
// model or none.
Model DocumentReader::read(const Json& document) const
{
    if (!document.is_object()) fail("not a velmora model (the document is not a JSON object)");
    const auto format = document.find("format");
    if (format == document.end()) fail("not a velmora model (it has no \"format\" member)");
    // The type is tested before the string is taken, since get on another type would throw
    // nlohmann's own exception instead of a ModelError.
    if (!format->is_string())
        fail(std::string("not a velmora model (its \"format\" is ") + format->type_name() +
             ", not the string \"" + kFormatName + "\")");
    if (format->get<std::string>() != kFormatName)
        fail("not a velmora model (its \"format\" is \"" +
             quotedText(format->get<std::string>(), kLongestQuote) + "\", not \"" + kFormatName +
             "\")");
    // Checked ahead of the remaining members, so a file of another version is told so instead of
    // being blamed for a member that is missing or has changed.
    const unsigned version =
        whole(member(document, "format_version", "format_version"), "format_version");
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
        fail("algorithm is '" + quotedText(algorithm, kLongestQuote) +
             "'; a model holds 'tsp' or 'tst'");

    const Json& training = object(member(document, "training", "training"), "training");
    const auto trainingField = [&](const char* key) -> const Json& {
        return member(training, key, std::string("training.") + key);
    };
    model.inputFile = text(trainingField("input_file"), "training.input_file");
    model.namesRead = flag(trainingField("names_read"), "training.names_read");
    // Bounds each gene number in the filter and the records. A count of 0 passes here, but the
    // first record then fails, as no number lies in 1..0.
    model.fileGenes = whole(trainingField("genes"), "training.genes");
    model.class0Samples = whole(trainingField("class0_samples"), "training.class0_samples");
    model.class1Samples = whole(trainingField("class1_samples"), "training.class1_samples");
    model.backend = text(trainingField("backend"), "training.backend");
    // Optional: without it model.classNames keeps its default. When present it must hold exactly
    // two different strings, class 0 first.
    const auto classNames = training.find("class_names");
    if (classNames != training.end()) {
        array(*classNames, "training.class_names");
        if (classNames->size() != 2)
            fail("training.class_names must hold 2 names, not " +
                 std::to_string(classNames->size()));
        for (std::size_t c = 0; c < 2; ++c)
            model.classNames[c] =
                text((*classNames)[c], "training.class_names[" + std::to_string(c) + "]");
        if (model.classNames[0] == model.classNames[1])
            fail("training.class_names names both classes '" +
                 quotedText(model.classNames[0], kLongestQuote) + "'");
    }

    const auto filter = document.find("filter");
    // The explicit this is needed because the local iterator hides the method of the same name.
    if (filter != document.end()) model.filter = this->filter(*filter, model.fileGenes);

    const Json& records = array(member(document, "records", "records"), "records");
    // An empty list is refused here, which also leaves a valid range for voting_records further
    // down.
    if (records.empty()) fail("records is empty; a model needs at least one record");
    for (std::size_t r = 0; r < records.size(); ++r)
        model.records.push_back(
            record(records[r], "records[" + std::to_string(r) + "]", model.kind, model.fileGenes));

    const auto cv = document.find("cross_validation");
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
        // Equal counts pass, including 0 of 0, where the error rate can be given as null.
        if (figures.misclassified > figures.decided)
            fail("cross_validation.misclassified (" + std::to_string(figures.misclassified) +
                 ") is more than cross_validation.decided (" + std::to_string(figures.decided) +
                 ")");
        // Set only once the block has passed its checks; a document without the block leaves the
        // member as it was.
        model.crossValidation = figures;
    }

    model.votingRecords =
        whole(member(document, "voting_records", "voting_records"), "voting_records");
    // Tested before the general range so that a triplet model gets the more specific message, even
    // when the number would fit its list of records.
    if (model.kind == ModelKind::Triplet && model.votingRecords != 1)
        fail("voting_records is " + std::to_string(model.votingRecords) +
             "; a triplet model votes with its first record only (1)");
    // Needs the records to be read already, as their number is the upper limit: with 7 records, 1
    // to 7 is accepted.
    if (model.votingRecords < 1 || model.votingRecords > model.records.size())
        fail("voting_records is " + std::to_string(model.votingRecords) + ", outside 1.." +
             std::to_string(model.records.size()) + " (the number of records)");

    // Called after the other known members are in place, so the extension blocks are read into a
    // model that already has its sample counts and records.
    readBlocks(*this, document, model);
    // Unknown top-level members are kept in model.extra instead of being refused. A new top-level
    // member therefore has to be added to isKnownMember too, or it would be both read and listed
    // as extra.
    for (auto it = document.begin(); it != document.end(); ++it)
        if (!isKnownMember(it.key())) model.extra[it.key()] = it.value();
    return model;
}

// The text of a parse error without nlohmann's exception tag, cut short when

}  // namespace json

namespace {

using json::Json;

// it quotes a long stretch of the file.
std::string parseErrorText(const Json::exception& error)
{
    std::string text = error.what();
    // The library's messages open with a tag such as "[json.exception.parse_error.101] ". Both the
    // bracket at the start and the "] " after it are required before anything is cut, so a message
    // of another shape stays whole.
    const std::size_t tagEnd = text.find("] ");
    if (text.compare(0, 1, "[") == 0 && tagEnd != std::string::npos) text.erase(0, tagEnd + 2);
    return quotedText(text, kLongestQuote);
}

}  // namespace

// Parses text already in memory; fileName serves only to label errors. Parsing failures from the
// library are turned into ModelError, so callers have one type to catch.
Model parseModel(const std::string& text, const std::string& fileName)
{
    const json::DocumentReader reader(fileName);
    // Blank input gets its own message; otherwise it would reach the parser and be reported as
    // truncated JSON.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) reader.fail("the file is empty");
    Json document;
    try {
        // The parse_error handler has to stay ahead of the one for its base class,
        // Json::exception, which would otherwise catch it and lose the byte position. A ModelError
        // thrown by fail inside either handler goes straight to the caller.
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
    return reader.read(document);
}

// Checks the path, loads the contents and hands them to parseModel. The path is quoted once here
// for the messages below; parseModel gets it raw because its reader does its own quoting.
Model readModelFile(const std::string& path)
{
    const std::string file = json::quoted(path);
    // The struct keyword is required, since stat is also the name of the function called next.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        throw ModelError("cannot open model file " + file + ": " + std::strerror(errno));
    // A directory is caught before any attempt to read it; the IsDirectory case below still covers
    // a path that changes in between.
    if (S_ISDIR(info.st_mode)) throw ModelError("model file " + file + " is a directory");

    // Far more than any model holds; a device that never ends stops here. A
    // name ending in ".gz" is decompressed.
    constexpr std::size_t kLargest = std::size_t(64) << 20;
    // The limit comes to 64 times 1,048,576, or 67,108,864 bytes. The TooLarge message states it
    // as 64 MB in plain text, so the two must be changed together.
    std::string text, reason;
    // Only Ok leaves the switch; the other cases throw, so parseModel never sees a partial text. A
    // status added to ReadStatus needs its own case here, or it would pass as success.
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
