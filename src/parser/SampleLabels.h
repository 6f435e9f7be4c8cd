// Class labels kept beside a table: a sample sheet (TAB- or comma-delimited,
// a header row, the samples named in its first column, the class in a column
// chosen by name) or a CLS file (categorical: "n k 1", "# name0 name1 ...",
// one class per sample in table order). Either file may be gzip-compressed
// (a name ending in ".gz").
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velmora {
namespace parse {

/// The values of the class column that stand for class 0 and class 1.
struct ClassValues {
    std::string class0 = "0";
    std::string class1 = "1";
};

/// Reads "A,B" (the --classes option): two different, non-empty values.
/// Returns false, with a one-line reason, for anything else.
bool parseClassValues(const std::string& text, ClassValues& out, std::string& reason);

/// What labels are asked for.
struct LabelRequest {
    /// The class column of a sample sheet, by its header name (empty: the
    /// second column). Not used for a CLS file.
    std::string column;
    /// The values of classes 0 and 1. For a CLS file, when given, they name
    /// two of its classes (by name or number); by default class 0 and 1 are
    /// its first two classes.
    ClassValues classes;
    bool classesGiven = false;
};

/// The labels of a table's samples.
struct SampleLabels {
    /// One per sample of the table, in its order: 0, 1, or NaN (unknown: the
    /// sample takes no part in training).
    std::vector<float> labels;
    /// What classes 0 and 1 are called: the values of --classes, or a CLS
    /// file's class names.
    std::string className[2];
    /// Samples of the table the sheet does not name.
    std::size_t missing = 0;
    /// Samples whose value is neither class (in a CLS file: a third class).
    std::size_t otherValue = 0;
    /// Rows of the sheet that name no sample of the table, and those names.
    std::size_t unmatchedRows = 0;
    std::vector<std::string> unmatchedNames;

    /// Samples without a usable label.
    std::size_t unlabelled() const { return missing + otherValue; }
};

/// True when path names a CLS file: it ends in ".cls" or ".cls.gz".
bool hasClsName(const std::string& path);

/// Labels for a table of `samples` samples from the file at path: a CLS file
/// when hasClsName(path), else a sample sheet, matched by name against
/// sampleNames (the table's header line; in any order). Throws
/// GeneralException (detail: path) when the file cannot be read, is not of
/// its form, names a sample twice, lacks the class column, when a sheet is
/// given for a table without sample names (or with one name twice), and when
/// a CLS file's counts disagree with themselves or with the table.
SampleLabels readSampleLabels(const std::string& path, const std::vector<std::string>& sampleNames,
                              std::size_t samples, const LabelRequest& request);

}  // namespace parse
}  // namespace velmora
