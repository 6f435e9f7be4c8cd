// Runs the built velmora binary with chosen arguments, environment and
// working folder, and collects its standard output, standard error and exit
// status. Used by the command-line and end-to-end tests.
#pragma once

#include "common/ScratchFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace velmora_test {

struct ProgramResult {
    std::string out;
    std::string err;
    int status = -1;       // exit status; -1 when the program did not exit normally
    int signal = 0;        // the signal that ended it, if any
};

using Environment = std::vector<std::pair<std::string, std::string>>;

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline bool fileExists(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

/// A fresh folder, removed with everything in it at the end.
using ScratchFolder = velmora::ScratchFolder;

/// Runs the program. The child gets the parent's environment without any
/// CUDA_DEVICE, VELMORA_* or POSIXLY_CORRECT setting, then the host backend
/// with two threads, then `extra` (which may override both).
inline ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                                const Environment& extra = {}, const std::string& folder = "")
{
    ProgramResult result;
    ScratchFolder capture;
    const std::string outPath = capture.file("stdout");
    const std::string errPath = capture.file("stderr");

    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        if (key == "CUDA_DEVICE" || key == "POSIXLY_CORRECT" || key.rfind("VELMORA_", 0) == 0)
            continue;
        envText.push_back(entry);
    }
    Environment settings{{"VELMORA_BACKEND", "host"}, {"VELMORA_THREADS", "2"}};
    settings.insert(settings.end(), extra.begin(), extra.end());
    for (const auto& [key, value] : settings) {
        for (auto it = envText.begin(); it != envText.end();)
            it = it->rfind(key + "=", 0) == 0 ? envText.erase(it) : it + 1;
        envText.push_back(key + "=" + value);
    }

    std::vector<std::string> argText{program};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        ADD_FAILURE() << "fork failed: " << std::strerror(errno);
        return result;
    }
    if (child == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

inline ProgramResult runVelmora(const std::vector<std::string>& args, const Environment& extra = {},
                                const std::string& folder = "")
{
    return runProgram(VELMORA_BINARY, args, extra, folder);
}

/// velmora running in the background (host backend, two threads, as
/// runProgram; its output is dropped), with the usual dispositions of SIGINT,
/// SIGTERM and SIGHUP whatever the test runner left them at.
class BackgroundRun {
public:
    explicit BackgroundRun(const std::vector<std::string>& args)
    {
        std::vector<std::string> argText{VELMORA_BINARY};
        argText.insert(argText.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argText) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null < 0) ::_exit(126);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, SIG_DFL);
            ::setenv("VELMORA_BACKEND", "host", 1);
            ::setenv("VELMORA_THREADS", "2", 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~BackgroundRun()
    {
        if (pid_ > 0 && !finished_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    BackgroundRun(const BackgroundRun&) = delete;
    BackgroundRun& operator=(const BackgroundRun&) = delete;

    void signal(int sig) { ::kill(pid_, sig); }

    /// The wait status once the program has ended.
    int wait()
    {
        if (!finished_) {
            while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
            }
            finished_ = true;
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    bool finished_ = false;
    int status_ = 0;
};

}  // namespace velmora_test
