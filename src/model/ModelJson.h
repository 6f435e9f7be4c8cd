// The pieces the model file's reader and writer share: the JSON types, the
// reader that names the file and the member's path in every error, the
// writers of single values, and the blocks of the extensions.
#pragma once

#include "model/Model.h"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <string>

namespace velmora {
namespace model {
namespace json {

using Json = nlohmann::json;
// Written in insertion order, so a reader of the file meets "format" first.
using OrderedJson = nlohmann::ordered_json;

/// True for the top-level members this code reads and writes; anything else
/// is extra.
bool isKnownMember(const std::string& key);

/// 'text', printable.
std::string quoted(const std::string& text);

/// A number as %g prints it.
std::string describeNumber(double value);

/// A float, or null for NaN and the infinities.
OrderedJson floatValue(float value);
OrderedJson floatArray(const std::array<float, kOrderings>& values);
OrderedJson geneValue(const ModelGene& gene);

// Reads one document, naming the file and the member's path in every error.
class DocumentReader {
public:
    explicit DocumentReader(const std::string& fileName) : file_(quoted(fileName)) {}

    const std::string& file() const { return file_; }

    [[noreturn]] void fail(const std::string& problem) const
    {
        throw ModelError("model file " + file_ + ": " + problem);
    }

    Model read(const Json& document) const;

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
        if (!value.is_number_integer()) mistyped(value, path, "a whole number");
        if (value.is_number_unsigned()) {
            const std::uint64_t v = value.get<std::uint64_t>();
            if (v > std::numeric_limits<unsigned>::max())
                fail(path + " is " + std::to_string(v) + ", more than this velmora can count");
            return static_cast<unsigned>(v);
        }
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
        if (std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max()))
            fail(path + " is " + describeNumber(v) + ", beyond the range of a float");
        return static_cast<float>(v);
    }

    // A number as a double; null reads as NaN.
    double number(const Json& value, const std::string& path) const
    {
        if (value.is_null()) return std::numeric_limits<double>::quiet_NaN();
        if (!value.is_number()) mistyped(value, path, "a number or null");
        return value.get<double>();
    }

    // A fraction or probability: a finite number from 0 to 1.
    float probability(const Json& value, const std::string& path) const
    {
        if (value.is_number()) {
            const double v = value.get<double>();
            if (v >= 0.0 && v <= 1.0) return static_cast<float>(v);
        }
        fail(path + " is not a finite number from 0 to 1");
    }

    // A class a rule votes for: 0, 0.5 or 1.
    float voteClass(const Json& value, const std::string& path) const
    {
        const float v = real(value, path, false);
        if (v != 0.0f && v != 0.5f && v != 1.0f)
            fail(path + " is " + describeNumber(value.get<double>()) +
                 "; a class vote is 0, 0.5 or 1");
        return v;
    }

    std::array<float, kOrderings> orderingArray(const Json& value, const std::string& path,
                                                bool votes) const
    {
        array(value, path);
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

    // The blocks of the extensions (ModelBlocks.cpp).
    VotingBlock voting(const Json& value) const;
    ExternalValidation externalValidation(const Json& value, unsigned samples) const;
    PermutationSummary permutation(const Json& value) const;

private:
    std::string file_;
};

/// The blocks of the extensions that the model holds, written into the
/// document after its other members.
void writeBlocks(const Model& model, OrderedJson& document);

/// The blocks of the extensions that the document holds, read into model.
void readBlocks(const DocumentReader& reader, const Json& document, Model& model);

}  // namespace json
}  // namespace model
}  // namespace velmora
