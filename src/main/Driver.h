// The run: command line, loading, ranking, the optional gene filter, the
// search, the report.
#pragma once

#include "error/ErrorLine.h"
#include "kernels/Runtime.h"

#include <string>

namespace velmora {

/// Runs velmora with the program's arguments and returns the exit status:
/// 0 after a full report, 1 after the usage text or when nothing was found,
/// 2 after any other error (one line on standard error, no report).
int runVelmora(int argc, char** argv);
/// The same on a given backend (a failed device selection, -d, is an error).
int runVelmora(int argc, char** argv, Runtime& runtime);

}  // namespace velmora
