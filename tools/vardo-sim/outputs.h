// Output files that appear whole or not at all: each is written to a temporary file beside
// its target and renamed into place only when the run and every other output succeeded.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace vardo::tool {

class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile() { discard(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Checks the path (its folder exists, it is not a folder, it can be written) and opens
    // the temporary file. Returns an empty string or what is wrong, naming the option.
    // A path that is a device or a pipe (not a regular file) is written directly.
    std::string open(const std::string& path, const std::string& option);
    bool is_open() const { return f_ != nullptr; }
    std::FILE* file() { return f_; }
    const std::string& path() const { return path_; }
    // Where the contents go until commit (the path itself when written directly).
    const std::string& temp() const { return temp_; }

    // Flushes and closes; empty string or the write error. Then commit() renames.
    std::string close();
    std::string commit();
    // Removes the temporary (no-op once committed).
    void discard();

  private:
    std::FILE* f_ = nullptr;
    std::string path_, temp_, option_;
    std::string dest_;  // the file renamed into place: the path, or where its link points
    bool direct_ = false, closed_ = false, committed_ = false;
};

// Empty if no two of the paths name the same file, else which ones do.
std::string check_distinct(const std::vector<std::pair<std::string, std::string>>& options);

}  // namespace vardo::tool
