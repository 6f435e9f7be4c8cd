// Measured child processes. A figure of peak memory is only a run's own when
// the process that forks the run is small: a forked child starts with its
// parent's resident pages, and exec keeps the old image's peak in the
// process's ru_maxrss. So the benchmark forks, before it allocates anything
// or starts a thread, a launcher that stays small and starts every measured
// run for it (fork, exec, wait4), handing back the time and the peak.
#pragma once

#include <string>
#include <vector>

namespace velmora {
namespace bench {

/// What a measured child did.
struct ChildRun {
    bool ran = false;      ///< false: the launcher was not there or the program did not start
    int status = -1;       ///< exit status, or 128 + the signal that ended it
    double seconds = 0;    ///< wall time from fork to the end of wait4
    double peakBytes = 0;  ///< wait4's ru_maxrss
};

/// Forks the launcher; call it before any thread exists. threads (0: keep
/// the default) is given to every child as VELMORA_THREADS. Returns false
/// when the launcher cannot be started.
bool startLauncher(unsigned threads);

/// Ends the launcher (nothing when it was not started).
void stopLauncher();

/// Whether the launcher runs.
bool launcherRunning();

/// The launcher's own peak resident set in bytes: every child's ru_maxrss is
/// at least this.
double launcherPeakBytes();

/// Runs program with arguments args (standard input from /dev/null, standard
/// output and standard error to the files named) through the launcher.
ChildRun runChild(const std::string& program, const std::vector<std::string>& args,
                  const std::string& outFile, const std::string& errFile);

/// A field of /proc/self/status given in kB ("VmHWM", "VmRSS"), in bytes;
/// negative when it cannot be read.
double statusBytes(const char* field);

/// Lowers this process's peak resident set (VmHWM) to its current one.
/// Returns false where the kernel does not allow it.
bool resetPeakMemory();

/// The path of the running program (/proc/self/exe).
std::string runningProgram();

}  // namespace bench
}  // namespace velmora
