// A shell command run from a test, its standard output read through a pipe.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace vardo::test {

class Command {
  public:
    explicit Command(const std::string& cmd) : p_(popen(cmd.c_str(), "r")) {}
    ~Command() { close(); }
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    bool started() const { return p_ != nullptr; }
    // The next line of its output (with its line break); false at the end.
    bool line(std::string* out) {
        out->clear();
        char buf[512];
        while (p_ && std::fgets(buf, sizeof buf, p_)) {
            *out += buf;
            if (out->back() == '\n') return true;
        }
        return !out->empty();
    }
    // The rest of its output, to the end.
    std::string rest() {
        std::string out;
        char buf[4096];
        size_t n;
        while (p_ && (n = std::fread(buf, 1, sizeof buf, p_)) > 0) out.append(buf, n);
        return out;
    }
    // Waits for its end: the exit status, -1 when it did not start or a signal ended it.
    int close() {
        if (!p_) return status_;
        int rc = pclose(p_);
        p_ = nullptr;
        status_ = rc != -1 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        return status_;
    }

  private:
    FILE* p_;
    int status_ = -1;
};

struct CommandResult {
    int status = -1;  // exit status; -1: it did not start, or a signal ended it
    std::string out;  // its standard output
};

// Runs a command to its end.
inline CommandResult run_command(const std::string& cmd) {
    Command c(cmd);
    CommandResult r;
    r.out = c.rest();
    r.status = c.close();
    return r;
}

}  // namespace vardo::test
