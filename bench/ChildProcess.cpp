/*
 * Runs programs as child processes and measures their wall time and peak memory. startLauncher
 * forks a helper joined by a socket pair; runChild sends it a word count and length-prefixed
 * words, and serve hands them to launch, which forks, executes and waits before one Reply goes
 * back. The benchmark's side keeps the socket end, the launcher's pid and its last known peak in
 * shared variables, so calls must not overlap. A failed exchange stops the launcher, and runChild
 * then returns runs with ran false until startLauncher is called again.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velmora {
namespace bench {

namespace {

int channel = -1;  // the benchmark's end of the socket pair to the launcher
pid_t launcher = -1;
double launcherPeak = 0;

// What the launcher sends back for one run.
struct Reply {
    // The struct crosses the socket as raw bytes. Both ends are forks of one process, so layout
    // and byte order agree.
    std::int32_t ran;
    std::int32_t status;
    double seconds;
    double peakBytes;
    double launcherPeakBytes;
};

bool sendAll(int fd, const void* data, std::size_t n)
{
    const char* p = static_cast<const char*>(data);
    // A stream socket may take fewer bytes than offered, so the loop goes on from where the last
    // send stopped.
    while (n > 0) {
        // MSG_NOSIGNAL: a launcher that is gone is a failed run, not a SIGPIPE.
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool receiveAll(int fd, void* data, std::size_t n)
{
    char* p = static_cast<char*>(data);
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        // Zero means the other end is closed. serve relies on this to learn that the benchmark is
        // done.
        if (r == 0) return false;
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool sendWord(int fd, const std::string& word)
{
    // The length goes first because the stream has no message borders. An empty word is just its
    // four length bytes, and serve reads nothing more for it.
    const std::uint32_t size = static_cast<std::uint32_t>(word.size());
    return sendAll(fd, &size, sizeof size) && sendAll(fd, word.data(), word.size());
}

// In the grandchild: the redirections, then the program.
[[noreturn]] void execute(const std::vector<std::string>& words, char* const* argv)
{
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(words[0].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(words[1].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 126 reaches the caller as the run's status, apart from the 127 used below when execv fails.
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(in);
    ::close(out);
    ::close(err);
    ::execv(argv[0], argv);
    // The launcher has a single thread: the message may be composed here.
    const std::string message = std::string("velmora_bench: cannot start '") + argv[0] +
                                "': " + std::strerror(errno) + "\n";
    const ssize_t ignored = ::write(2, message.data(), message.size());
    (void)ignored;
    ::_exit(127);
}

// One run: words are the output file, the error file, the program and its
// arguments.
Reply launch(const std::vector<std::string>& words)
{
    Reply reply{};
    // The pointers lead into words, which must stay unchanged until execv. The list is built
    // before the fork, so the child only has to use it.
    std::vector<char*> argv;
    for (std::size_t w = 2; w < words.size(); ++w)
        argv.push_back(const_cast<char*>(words[w].c_str()));
    argv.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return reply;
    if (pid == 0) execute(words, argv.data());
    int status = 0;
    struct rusage usage {};
    // A signal can interrupt the wait; without the retry the child would stay unreaped and its
    // usage unread.
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {}
    reply.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    reply.ran = 1;
    // A program that returns 3 gives 3; one ended by signal 9 gives 128 + 9 = 137.
    reply.status = WIFEXITED(status)     ? WEXITSTATUS(status)
                   : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                         : -1;
    // Linux gives ru_maxrss in units of 1024 bytes.
    reply.peakBytes = static_cast<double>(usage.ru_maxrss) * 1024.0;
    return reply;
}

// The launcher: requests in, one reply each, until the benchmark closes its end.
[[noreturn]] void serve(int fd, unsigned threads)
{
    // Set once in the launcher, the variable is inherited by every program it executes. With 0 the
    // environment stays as it was.
    if (threads != 0) ::setenv("VELMORA_THREADS", std::to_string(threads).c_str(), 1);
    for (;;) {
        std::uint32_t count = 0;
        // End of input is the normal way out. _exit skips the exit handlers and stdio buffers
        // copied from the benchmark.
        if (!receiveAll(fd, &count, sizeof count)) ::_exit(0);
        std::vector<std::string> words(count);
        for (std::string& word : words) {
            std::uint32_t size = 0;
            if (!receiveAll(fd, &size, sizeof size)) ::_exit(0);
            word.resize(size);
            if (size != 0 && !receiveAll(fd, &word[0], size)) ::_exit(0);
        }
        // Two file names and a program are the least that launch can index. A shorter request
        // still gets a reply, with ran 0, so requests and replies stay paired.
        Reply reply = count >= 3 ? launch(words) : Reply{};
        reply.launcherPeakBytes = statusBytes("VmHWM");
        if (!sendAll(fd, &reply, sizeof reply)) ::_exit(0);
    }
}

}  // namespace

bool startLauncher(unsigned threads)
{
    if (launcher > 0) return true;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
    // Flushed before the fork so that the launcher's copy of the stdio buffers holds no pending
    // text.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return false;
    }
    // The launcher must drop its copy of the benchmark's end: while it held one, its recv would
    // never see the end of input and stopLauncher would wait forever.
    if (pid == 0) {
        ::close(ends[0]);
        serve(ends[1], threads);
    }
    ::close(ends[1]);
    channel = ends[0];
    launcher = pid;
    // The benchmark's own peak at the fork serves until the first reply brings the launcher's
    // figure.
    launcherPeak = statusBytes("VmHWM");
    return true;
}

void stopLauncher()
{
    if (launcher <= 0) return;
    ::close(channel);
    // The channel is closed before the wait, since the launcher leaves its loop only when its
    // input ends.
    channel = -1;
    int status = 0;
    while (::waitpid(launcher, &status, 0) < 0 && errno == EINTR) {}
    launcher = -1;
}

bool launcherRunning() { return launcher > 0; }

double launcherPeakBytes() { return launcherPeak; }

ChildRun runChild(const std::string& program, const std::vector<std::string>& args,
                  const std::string& outFile, const std::string& errFile)
{
    ChildRun run;
    if (launcher <= 0) return run;
    std::vector<std::string> words = {outFile, errFile, program};
    words.insert(words.end(), args.begin(), args.end());
    const std::uint32_t count = static_cast<std::uint32_t>(words.size());
    bool sent = sendAll(channel, &count, sizeof count);
    for (std::size_t w = 0; sent && w < words.size(); ++w) sent = sendWord(channel, words[w]);
    Reply reply{};
    // After a partial exchange the two ends no longer agree on where a message starts, so the
    // launcher is stopped rather than used again.
    if (!sent || !receiveAll(channel, &reply, sizeof reply)) {
        stopLauncher();
        return run;
    }
    run.ran = reply.ran != 0;
    run.status = reply.status;
    run.seconds = reply.seconds;
    run.peakBytes = reply.peakBytes;
    launcherPeak = reply.launcherPeakBytes;
    return run;
}

double statusBytes(const char* field)
{
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    const std::size_t length = std::strlen(field);
    char line[256];
    double bytes = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        // The colon check rejects longer names that merely begin with field. A line "VmHWM: 5120
        // kB" gives 5120 * 1024 = 5,242,880 bytes.
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            bytes = std::strtod(line + length + 1, nullptr) * 1024.0;
            break;
        }
    }
    std::fclose(f);
    return bytes;
}

bool resetPeakMemory()
{
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
    if (fd < 0) return false;
    const bool done = ::write(fd, "5", 1) == 1;
    ::close(fd);
    return done;
}

std::string runningProgram()
{
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink writes no terminating null, so the string is built from the returned length.
    if (n <= 0) return std::string();
    return std::string(path, static_cast<std::size_t>(n));
}

}  // namespace bench
}  // namespace velmora
