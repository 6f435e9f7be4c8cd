// A private folder for scratch files (the tests' inputs and outputs, the
// benchmark's generated tables), removed with everything in it at the end.
#pragma once

#include <string>
#include <vector>

namespace velmora {

class ScratchFolder {
public:
    /// A fresh folder under the system's temporary folder, its name starting
    /// with prefix; path() is empty when it could not be made.
    explicit ScratchFolder(const std::string& prefix = "velmora-scratch");
    /// Removes the folder and everything below it, giving back any
    /// permission taken away from what is inside first.
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return path_; }
    /// The path of name inside the folder.
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    /// Writes text to the file name inside the folder; false when it cannot.
    bool write(const std::string& name, const std::string& text) const;
    /// The names in the folder (not . and ..), sorted.
    std::vector<std::string> entries() const;

private:
    std::string path_;
};

}  // namespace velmora
