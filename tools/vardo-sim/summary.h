// What a run did, in words: how it ended, how the firmware came up, what the robot did,
// which expectations held.
#pragma once

#include <string>
#include <vector>

#include "sim/run/run.h"
#include "tools/vardo-sim/console.h"
#include "tools/vardo-sim/options.h"

namespace vardo::tool {

// What the summary needs of the console, read as the run goes in bounded memory: how many
// start-ups the sensor's identity ended, the text of the last start-up up to its closing
// text, and where each --expect-text / --fail-text first showed.
class ConsoleWatch {
  public:
    ConsoleWatch(std::vector<std::string> expect = {}, std::vector<std::string> fail = {});
    void put(sim::Ticks at, uint8_t byte);
    void reset(double at_s);  // a system reset of the MCU at that moment

    struct Boot {
        std::string text;  // up to its closing text, at most kKept bytes
        double start_s = 0;
        double closing_at_s = -1;  // when the closing text ended; < 0: not yet
    };
    static constexpr size_t kKept = 64 * 1024;
    const Boot& last() const { return last_; }
    // Start-ups that ended right after the first line (the sensor did not identify itself).
    uint64_t failed_ids() const { return failed_ids_; }
    // When each text first showed (in the order given); < 0: never.
    const std::vector<double>& expect_seen() const { return expect_at_; }
    const std::vector<double>& fail_seen() const { return fail_at_; }
    bool all_expected_seen() const;

  private:
    void note(const std::string& tail, const std::vector<std::string>& texts,
              std::vector<double>& at, double t);
    void look(std::string& tail, const std::string& more, double t);
    Boot last_;
    uint64_t failed_ids_ = 0;
    std::vector<std::string> expect_, fail_;
    std::vector<double> expect_at_, fail_at_;
    // The last bytes, and the last of the text as the console view shows it (decoded), each
    // kept as long as the longest text: a text is looked for in both.
    std::string tail_, shown_tail_;
    ConsoleDecoder decoder_;
    size_t longest_ = 0;
};

// The same watch fed from a run's recorded console and resets.
ConsoleWatch watch_of(const sim::RunResult& r, const Options& o = {});

// How the firmware's start-up went, read from the console lines it printed (and the
// resets): one or more sentences, each ending in a line break.
std::string bringup_story(const ConsoleWatch& w);
std::string bringup_story(const sim::RunResult& r);

// The expectations of the command line that did not hold, each in words.
std::vector<std::string> failed_expectations(const Options& o, const sim::RunResult& r,
                                             const ConsoleWatch& w);
std::vector<std::string> failed_expectations(const Options& o, const sim::RunResult& r);

// What the sensor saw of the bus that breaks its datasheet, a line each.
std::vector<std::string> bus_note_lines(const sim::RunResult::BusNotes& n);

struct SummaryNotes {
    std::vector<std::string> lines;   // further "label: text" lines (files, trace)
    std::vector<std::string> failed;  // failed expectations
    bool expectations = false;        // any were given
};

std::string format_summary(const sim::RunResult& r, const SummaryNotes& notes);
std::string format_summary(const sim::RunResult& r, const SummaryNotes& notes,
                           const ConsoleWatch& w);

// The summary's facts as one JSON object (for scripts): what is not known is null.
std::string summary_json(const sim::RunResult& r, const SummaryNotes& notes, const ConsoleWatch& w,
                         int exit_status);

}  // namespace vardo::tool
