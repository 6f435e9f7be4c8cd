// libFuzzer target for a whole run: the input after its first byte is the
// expression file, the first byte picks the algorithm, -p and -N. The run goes
// through runVelmora in this process on the host backend, with the report in
// an -o file. Whatever the file holds, the run must end with status 0, 1 or
// 2, and the report file must be a complete report (0), the no-pairs line (1)
// or empty (2). Standard output and standard error are sent to /dev/null
// during the run (VELMORA_FUZZ_VERBOSE=1 keeps them).
//
// Bit 6 of the first byte adds --model to the run: a successful run leaves a
// model that reads back and applies to the same file; any other leaves it
// empty. Bit 7 makes the rest of the input a model file instead, applied
// with predict to a small fixed table: the run ends with status 0 and a
// table of calls, or 2 and nothing.
#include "main/Driver.h"
#include "model/Model.h"
#include "parser/FileParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const char* what, int status)
{
    std::fprintf(stderr, "driver_fuzz: %s (status %d)\n", what, status);
    std::fflush(stderr);
    std::abort();
}

std::string folderForScratch()
{
    return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

struct Scratch {
    std::string folder;
    std::string input;
    std::string report;
    std::string model;
    std::string table;
    Scratch()
    {
        folder = folderForScratch() + "/velmora-driver-fuzz-XXXXXX";
        if (::mkdtemp(folder.data()) == nullptr) fail("cannot create the scratch folder", -1);
        input = folder + "/input.txt";
        report = folder + "/report.txt";
        model = folder + "/model.json";
        table = folder + "/table.csv";
    }
    ~Scratch()
    {
        for (const std::string* f : {&input, &report, &model, &table}) ::unlink(f->c_str());
        ::rmdir(folder.c_str());
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sends standard output and standard error to /dev/null while it lives.
class Silence {
public:
    Silence()
    {
        if (std::getenv("VELMORA_FUZZ_VERBOSE") != nullptr) return;
        std::fflush(stdout);
        std::fflush(stderr);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null < 0) return;
        out_ = ::dup(1);
        err_ = ::dup(2);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::close(null);
    }
    ~Silence()
    {
        if (out_ < 0) return;
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(out_, 1);
        ::dup2(err_, 2);
        ::close(out_);
        ::close(err_);
    }
    Silence(const Silence&) = delete;
    Silence& operator=(const Silence&) = delete;

private:
    int out_ = -1;
    int err_ = -1;
};

// Runs velmora with the words, quietly, and returns the status.
int runQuietly(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Silence quiet;
    return velmora::runVelmora(static_cast<int>(args.size()), argv.data());
}

// True when every label of the table's label line is 0 or 1.
bool labelsAreClasses(const std::string& table, bool names)
{
    try {
        velmora::parse::TableForm form;
        form.rowNames = names;
        const FileParser<float> parser(table, form);
        for (float label : parser.GetRow(0))
            if (label != 0.0f && label != 1.0f) return false;
        return true;
    } catch (...) {
        return false;
    }
}

// predict on `table` with `model`: status 0 and a table of calls, or 2 and
// nothing.
void checkPrediction(const Scratch& scratch, const std::string& table, const std::string& model)
{
    ::unlink(scratch.report.c_str());
    const int status =
        runQuietly({"velmora", table, "predict", "--model", model, "-o", scratch.report});
    const std::string calls = readAll(scratch.report);
    if (status == 0) {
        if (calls.rfind("sample\tlabel\tpredicted\tmean_vote\tvote1", 0) != 0)
            fail("a prediction that succeeded left no table of calls", status);
    } else if (status == 2) {
        if (!calls.empty()) fail("a failed prediction left output", status);
    } else {
        fail("unexpected exit status of a prediction", status);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // One thread keeps runs deterministic and cheap; the backend is chosen on
    // first use, so this must come before the first run.
    ::setenv("VELMORA_BACKEND", "host", 1);
    ::setenv("VELMORA_THREADS", "1", 1);
    ::unsetenv("CUDA_DEVICE");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Scratch scratch;
    if (size < 1) return 0;
    const std::uint8_t control = data[0];
    {
        std::ofstream out(scratch.input, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    if (control & 0x80) {
        // The input is a model file, applied to a fixed table.
        {
            std::ofstream out(scratch.table, std::ios::binary | std::ios::trunc);
            out << "0,0,1,1\n1,2,5,6\n5,6,1,2\n3,1,4,2\n";
        }
        checkPrediction(scratch, scratch.table, scratch.input);
        return 0;
    }

    // Triplet searches grow with the cube of the gene count: keep them to
    // small files, and pairs to the rest.
    std::size_t lines = 0;
    for (std::size_t i = 1; i < size; ++i) lines += data[i] == '\n';
    const char* algorithms[] = {"tsp", "tst", "ktsp", "tsp"};
    const char* algorithm = algorithms[control & 3];
    if (std::strcmp(algorithm, "tst") == 0 && lines > 48) algorithm = "tsp";

    std::vector<std::string> args{"velmora", scratch.input, algorithm};
    if (control & 4) args.push_back("-p");
    const int filter = (control >> 3) & 7;  // 0: no -N
    if (filter != 0) {
        args.push_back("-N");
        args.push_back(std::to_string(filter == 7 ? 1000 : filter));
    }
    args.push_back("-o");
    args.push_back(scratch.report);
    const bool withModel = (control & 0x40) != 0 && std::strcmp(algorithm, "ktsp") != 0;
    if (withModel) {
        args.push_back("--model");
        args.push_back(scratch.model);
    }
    // A run with --model leaves its outputs as they were when it fails: none
    // is there before it starts.
    ::unlink(scratch.report.c_str());
    ::unlink(scratch.model.c_str());
    const int status = runQuietly(args);

    const std::string report = readAll(scratch.report);
    switch (status) {
    case 0:
        if (report.rfind("\n*** Run information\n", 0) != 0 ||
            report.find("\n*** Classifier:\n") == std::string::npos || report.back() != '\n')
            fail("a run that succeeded left no complete report", status);
        break;
    case 1:
        if (report != "No pairs found.  Try different input settings\n")
            fail("a run that found nothing left something else than the no-pairs line", status);
        break;
    case 2:
        if (!report.empty()) fail("a failed run left a report", status);
        break;
    default: fail("unexpected exit status", status);
    }
    if (withModel) {
        const std::string model = readAll(scratch.model);
        if (status != 0) {
            if (!model.empty()) fail("a run without a classifier left a model", status);
        } else {
            try {
                velmora::model::parseModel(model, scratch.model);
            } catch (const velmora::model::ModelError& e) {
                fail(e.what(), status);
            }
            std::vector<std::string> predict{"velmora",     scratch.input, "predict",     "--model",
                                             scratch.model, "-o",          scratch.report};
            if (control & 4) predict.push_back("-p");
            const int applied = runQuietly(predict);
            // A prediction reads labels 0, 1 and NA only; a triplet run may
            // have trained on a file whose other labels put samples in no class.
            if (applied != 0 && labelsAreClasses(scratch.input, (control & 4) != 0))
                fail("a model fresh from training did not apply to its own file", applied);
        }
    }
    return 0;
}
