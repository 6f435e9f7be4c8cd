/*
 * Decides whether two paths name one file and uses that to find the first output that would
 * collide with an input or another output. clashOf compares names through sameFile, which asks the
 * file system and falls back to placeOf when neither name exists yet. Nothing is opened or created
 * here, so an answer describes the file system as it is at the moment of the call.
 */
#include "main/OutputTargets.h"

#include "common/QuotedText.h"

#include <cstdlib>

#include <sys/stat.h>

namespace velmora {

namespace {

// Where a path leads: its own real path when it exists, else its folder's
// real path and its name.
std::string placeOf(const std::string& path)
{
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        std::string out(real);
        std::free(real);
        return out;
    }
    // A name that does not exist cannot be resolved itself, so its folder is: "out.txt" and
    // "./out.txt" both become the current folder's real path plus "/out.txt".
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (char* real = ::realpath(folder.c_str(), nullptr)) {
        std::string out(real);
        std::free(real);
        return out + "/" + name;
    }
    return path;
}

}  // namespace

bool sameFile(const std::string& a, const std::string& b)
{
    struct stat sa {
    }, sb{};
    const bool hasA = ::stat(a.c_str(), &sa) == 0, hasB = ::stat(b.c_str(), &sb) == 0;
    if (hasA && hasB) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (hasA != hasB) return false;
    return placeOf(a) == placeOf(b);
}

std::string clashOf(const std::vector<NamedFile>& outputs, const std::vector<NamedFile>& inputs)
{
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        for (const NamedFile& input : inputs)
            if (sameFile(outputs[i].path, input.path))
                return outputs[i].what + " " + quotedName(outputs[i].path) + " is " + input.what +
                       " " + quotedName(input.path);
        // Comparing with earlier outputs only tests each pair once and no output against itself.
        for (std::size_t j = 0; j < i; ++j)
            if (sameFile(outputs[i].path, outputs[j].path))
                return outputs[i].what + " " + quotedName(outputs[i].path) + " and " +
                       outputs[j].what + " " + quotedName(outputs[j].path) +
                       " are one file: each output needs its own";
    }
    return {};
}

}  // namespace velmora
