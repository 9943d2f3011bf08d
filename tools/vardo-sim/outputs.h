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
    // A path that is a device (a terminal, /dev/null) or a pipe is written directly; a pipe
    // is opened without waiting and refused when nothing reads it; sockets are refused.
    std::string open(const std::string& path, const std::string& option);
    bool is_open() const { return f_ != nullptr; }
    std::FILE* file() { return f_; }
    const std::string& path() const { return path_; }
    // Where the contents go until commit (the path itself when written directly).
    const std::string& temp() const { return temp_; }

    // Has the disk start writing what the file holds so far, without waiting for it: the
    // flush to the disk at close then has little left to wait for (a trace grows by 2 MB a
    // simulated second). Cheap to call often: it acts once the file has grown by some MB.
    void write_behind();

    // Flushes and closes; empty string or the write error. Then commit() renames.
    std::string close();
    std::string commit();
    // Removes the temporary (no-op once committed).
    void discard();

    // Written directly (a device or a pipe), not through a temporary.
    bool direct() const { return direct_; }

  private:
    std::FILE* f_ = nullptr;
    std::string path_, temp_, option_;
    std::string dest_;  // the file renamed into place: the path, or where its link points
    bool direct_ = false, closed_ = false, committed_ = false;
    long long written_behind_ = 0;  // bytes the disk has been asked to write
    int slot_ = -1;                 // in the list of temporaries a signal removes
    int fd_slot_ = -1;              // in the list of direct outputs a signal stops waiting on
};

// Removes every temporary an OutputFile has open; async-signal-safe (for a second signal
// that ends the program at once).
void remove_temporaries_now();
// Makes every output written directly (a pipe, a device) stop waiting: its writes fail
// from now on instead of blocking. Async-signal-safe (for the signal that ends the run
// while a reader has stopped reading).
void stop_waiting_on_outputs_now();

// What the outputs of a run are expected to take, and whether it fits: empty, or a sentence
// with the estimate and the free space of the disk that lacks it. `files` pairs each path
// (written through a temporary beside it) with its expected size in bytes.
std::string check_space(const std::vector<std::pair<std::string, double>>& files);

// Bytes a second of simulated time adds to each kind of output (measured on runs of the
// firmware; the trace with --vcd-pwm carries the 10 kHz PWM waveforms too).
struct OutputRates {
    static constexpr double kCsv = 82e3;
    static constexpr double kVcd = 2.2e6;  // 2.1 MB/s measured
    static constexpr double kVcdPwm = 2.6e6;
    static constexpr double kConsole = 4e3;  // a firmware that resets over and over
    static constexpr double kHtml = 60e3;
    static constexpr double kFixed = 1e6;  // page, plot and JSON: about this much each
};

// Empty if no two of the paths name the same file, else which ones do.
std::string check_distinct(const std::vector<std::pair<std::string, std::string>>& options);

}  // namespace vardo::tool
