// Reports of the small fixtures under tests/data, worked out by hand (each
// fixture's comment lines show the working).
#pragma once

#include <string>

namespace velmora_test {

/// Report of a pair search on e2e_tsp.csv (no filtering), with the file name
/// and the gene names given.
inline std::string handWorkedTspReport(const std::string& file, const std::string& filterLine,
                                       const std::string& name1, const std::string& name2)
{
    return "\n*** Run information\n"
           "Algorithm: top-scoring pair\n"
           "Input file: '" + file + "'\n"
           "Num probes: 4\n"
           "Num samples: 8\n"
           "Class1 samples: 5 Class2 samples: 3\n" +
           filterLine +
           "\n*** Classifier:\n"
           "Indexi: 1\n"
           "Indexj: 3\n"
           "Primary: 0.8000\n"
           "Secondary: 2.0667\n"
           "Name1: '" + name1 + "'\n"
           "Name2: '" + name2 + "'\n"
           "\n*** Cross-validation:\n"
           "Error Rate: 0.1429\n";
}

inline const std::string kNoFiltering = "No filtering for differentially expressed genes\n";

/// The usage text, byte for byte.
inline const std::string kUsage =
    "Usage: velmora input_filename algorithm [-N num_genes] [-p] [-o output_filename] [-d devicenum]\n"
    "\n"
    "\tinput_filename (required)\t\tcomma or TAB-delimited file of expression data\n"
    "\talgorithm (required)\t\t\tmust be one of the following: tsp, tst\n"
    "\t-N num_genes (optional)\t\t\tFilter for the top differentially expressed genes\n"
    "\t-p (optional)\t\t\t\tLook for probe names in input file (row headers)\n"
    "\t-o output_filename (optional)\t\tWrite output to this filename\n"
    "\t-d device_num (optional)\t\tUse GPU device device_num (defaults to 0)\n"
    "\n";

/// What the host backend says about itself with VELMORA_THREADS=2.
inline const std::string kBackendLine = "velmora: compute backend: host backend, 2 CPU threads\n";

}  // namespace velmora_test
