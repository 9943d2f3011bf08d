/*
 * Turns a finished run into readable text, a JSON object and a list of unmet expectations. Console
 * bytes and resets go through a ConsoleWatch in time order, either as the run goes or replayed by
 * watch_of from the recorded result. The watch keeps the text of the latest start-up, a count of
 * start-ups that a reset ended right after the first line, and the first time each wanted or
 * unwanted text showed. bringup_story reads that state into sentences, which format_summary and
 * summary_json both embed, so the two reports agree on the start-up. In times, a negative value
 * means "did not happen" throughout.
 */
#include "tools/vardo-sim/summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "tools/vardo-sim/console.h"

namespace vardo::tool {

namespace {

// Same text as the mpu_set_sensors message in kSteps, so finding it once does not prove that step
// succeeded; bringup_story cuts the first copy away before it looks for the steps.
const std::string kFirst = "mpu_set_sensor complete ......\r\n";
// Raw bytes as the firmware sends them, so put compares them with the undecoded stream.
const std::string kClosing = "\xB3\xF6\xC0\xB4\xC1\xCB";
const std::string kUnsupported = "Unsupported software product rev ";

// The bring-up's steps after mpu_init, each with the message it prints when it succeeds.
struct Step {
    // The name reported when the message is missing; the message has to match the console byte for
    // byte, dots and line ending included.
    const char* function;
    const char* message;
};
// Order matters: bringup_story searches forward through the text in this order, so a message
// printed ahead of its place would count as missing.
const Step kSteps[] = {
    {"mpu_set_sensors", "mpu_set_sensor complete ......\r\n"},
    {"mpu_configure_fifo", "mpu_configure_fifo complete ......\r\n"},
    {"mpu_set_sample_rate", "mpu_set_sample_rate complete ......\r\n"},
    {"dmp_load_motion_driver_firmware", "dmp_load_motion_driver_firmware complete ......\r\n"},
    {"dmp_set_orientation", "dmp_set_orientation complete ......\r\n"},
    {"dmp_enable_feature", "dmp_enable_feature complete ......\r\n"},
    {"dmp_set_fifo_rate", "dmp_set_fifo_rate complete ......\r\n"},
    {"mpu_set_dmp_state", "mpu_set_dmp_state complete ......\r\n"},
};

// Formats one number into a sentence. The format must hold exactly one conversion, for a double,
// and a result beyond 127 characters is cut.
std::string fmt(const char* f, double a) {
    char buf[128];
    std::snprintf(buf, sizeof buf, f, a);
    return buf;
}

using Boot = ConsoleWatch::Boot;

// Compares the whole text, so a start-up that printed nothing, half the line, or the line and one
// more byte is not counted.
bool identity_failed(const Boot& b) {
    // Reset after the first message, before anything else.
    return b.text == kFirst;
}

}  // namespace

// The time vectors are sized from the members, not from the parameters, which have been moved from
// by then; this works because the header declares expect_ and fail_ ahead of them. Each time
// starts at -1, meaning not seen.
ConsoleWatch::ConsoleWatch(std::vector<std::string> expect, std::vector<std::string> fail)
    : expect_(std::move(expect)),
      fail_(std::move(fail)),
      expect_at_(expect_.size(), -1),
      fail_at_(fail_.size(), -1) {
    // The longest text over both lists sets how much of the stream look has to remember; it stays
    // 0 when there is nothing to look for.
    for (const auto& t : expect_) longest_ = std::max(longest_, t.size());
    for (const auto& t : fail_) longest_ = std::max(longest_, t.size());
}

// Stamps t on each text that the tail ends with. A text that already has a time is skipped, so the
// first showing stands; texts and at must have equal length.
void ConsoleWatch::note(const std::string& tail, const std::vector<std::string>& texts,
                        std::vector<double>& at, double t) {
    for (size_t i = 0; i < texts.size(); ++i)
        if (at[i] < 0 && tail.size() >= texts[i].size() &&
            tail.compare(tail.size() - texts[i].size(), texts[i].size(), texts[i]) == 0)
            at[i] = t;
}

// Each character added is a possible end of a text.
void ConsoleWatch::look(std::string& tail, const std::string& more, double t) {
    // Goes one character at a time because note tests only the end of the tail: adding a whole
    // piece at once would miss a text that ends inside it.
    for (char c : more) {
        tail += c;
        // Trims only past twice the longest text, so the erase is rare rather than done for each
        // character. With a longest text of 4, the tail grows to 8; the ninth character cuts it
        // back to the last 4, still enough to match any text ending there.
        if (tail.size() > 2 * longest_) tail.erase(0, tail.size() - longest_);
        note(tail, expect_, expect_at_, t);
        note(tail, fail_, fail_at_, t);
    }
}

// Takes one console byte. Bytes must arrive in time order, with reset called between those of
// different start-ups, since the byte is added to whichever start-up is current.
void ConsoleWatch::put(sim::Ticks at, uint8_t byte) {
    const double t = sim::seconds(at);
    // Recording stops at the closing text or at kKept bytes, whichever comes first, so a long run
    // does not grow the memory used. What the firmware prints after its bring-up is therefore not
    // part of the start-up's text.
    if (last_.closing_at_s < 0 && last_.text.size() < kKept) {
        last_.text += static_cast<char>(byte);
        if (last_.text.size() >= kClosing.size() &&
            last_.text.compare(last_.text.size() - kClosing.size(), kClosing.size(), kClosing) == 0)
            last_.closing_at_s = t;
    }
    // With no texts to look for, the tails and the decoder are not needed; the start-up record
    // above is kept either way.
    if (longest_ == 0) return;
    // As sent (a text given as bytes, "\r\n" say), and as the console view shows it.
    look(tail_, std::string(1, static_cast<char>(byte)), t);
    // The decoder's own tick is ignored: a match in the shown text gets the time of the byte being
    // put. Both searches write to the same time vectors, so a text counts as seen in whichever
    // form shows it first.
    decoder_.put(at, byte,
                 [&](sim::Ticks, const std::string& shown) { look(shown_tail_, shown, t); });
}

void ConsoleWatch::reset(double at_s) {
    // Judge the ending start-up before the next line replaces it. The times of the texts are left
    // alone, so an expectation met before a reset stays met.
    failed_ids_ += identity_failed(last_);
    last_ = Boot{"", at_s, -1};
}

// True when no texts were expected, as there is then nothing to wait for.
bool ConsoleWatch::all_expected_seen() const {
    for (double t : expect_at_)
        if (t < 0) return false;
    return true;
}

// Merges two lists, console bytes and resets, each of which must already be in time order. With
// resets at 1.0 s and 2.0 s and bytes at 0.5 s and 1.5 s, the calls are put, reset, put, reset.
ConsoleWatch watch_of(const sim::RunResult& r, const Options& o) {
    ConsoleWatch w(o.expect_text, o.fail_text);
    std::vector<double> resets;
    for (const auto& e : r.events)
        if (e.kind == sim::RunEvent::Reset) resets.push_back(e.at_s);
    size_t next = 0;
    // A reset at the same moment as a byte is applied first, so that byte belongs to the new
    // start-up.
    for (const auto& c : r.console) {
        while (next < resets.size() && sim::seconds(c.at) >= resets[next]) w.reset(resets[next++]);
        w.put(c.at, c.value);
    }
    while (next < resets.size()) w.reset(resets[next++]);
    return w;
}

// Gives an empty list when there is nothing to report, which the callers turn into no lines or an
// empty array.
std::vector<std::string> bus_note_lines(const sim::RunResult::BusNotes& n) {
    using sim::mpu::BusTiming;
    std::vector<std::string> out;
    char line[200];
    for (const auto& t : n.timing) {
        // The worst time is in ticks; multiplying by 1e9 first makes the division floating point,
        // so fractions of a tick period are not lost.
        std::snprintf(line, sizeof line,
                      "%s: %llu times, shortest %.0f ns (datasheet minimum %u ns)",
                      BusTiming::name(t.rule), static_cast<unsigned long long>(t.count),
                      t.worst * 1e9 / sim::kTicksPerSecond, BusTiming::min_ns(t.rule));
        out.push_back(line);
    }
    if (n.contention_count > 0) {
        std::snprintf(line, sizeof line,
                      "SDA driven high by the MCU while the sensor pulled it low: %llu times, "
                      "longest %.0f ns",
                      static_cast<unsigned long long>(n.contention_count),
                      n.contention_longest * 1e9 / sim::kTicksPerSecond);
        out.push_back(line);
    }
    return out;
}

std::string bringup_story(const sim::RunResult& r) {
    return bringup_story(watch_of(r));
}

// Works from the outside in: identity failures first, then whether the closing text came, then
// which steps left their message. Each path out ends the text with a line break, which
// format_summary relies on.
std::string bringup_story(const ConsoleWatch& w) {
    std::string out;
    const uint64_t failed_ids = w.failed_ids();
    const Boot& last = w.last();
    if (failed_ids > 0) {
        out +=
            "the sensor did not identify itself (WHO_AM_I not 0x68 or no answer on the bus): "
            "the firmware printed its first start-up line and reset the processor " +
            std::to_string(failed_ids) + (failed_ids == 1 ? " time" : " times");
        // A closing text in the latest start-up shows that the sensor answered at last; start_s is
        // the time of the reset that began that attempt.
        out += last.closing_at_s >= 0
                   ? fmt("; it answered at the attempt from %.3f s\n", last.start_s)
                   : std::string(", to the end of the run\n");
    }
    // Without the closing text a missing message may simply not have been printed yet, so the
    // steps are not judged.
    if (last.closing_at_s < 0) {
        if (last.text.empty())
            out += "the firmware printed nothing since its last start\n";
        else if (failed_ids == 0 || kFirst.compare(0, last.text.size(), last.text) != 0)
            out += "the bring-up had not finished when the run ended\n";
        return out;
    }
    // Removes the first copy of the line shared with mpu_set_sensors. If the text is that line,
    // then the mpu_configure_fifo message, the search starts at the latter and mpu_set_sensors is
    // rightly listed as missing.
    const size_t first = last.text.find(kFirst);
    std::string after =
        first == std::string::npos ? last.text : last.text.substr(first + kFirst.size());
    bool any_step = false;
    std::vector<std::string> missing;
    size_t at = 0;
    for (const Step& s : kSteps) {
        // The position moves only on a hit, so one missing message does not hide the later ones.
        size_t p = after.find(s.message, at);
        if (p == std::string::npos) {
            missing.push_back(s.function);
        } else {
            any_step = true;
            at = p + std::string(s.message).size();
        }
    }
    // The closing text came but not one step message did, which is read as a failed mpu_init
    // rather than as eight separate failures.
    if (!any_step) {
        out += "mpu_init failed: the sensor answered to its identity but did not initialise";
        if (size_t u = last.text.find(kUnsupported); u != std::string::npos) {
            std::string rev = last.text.substr(u + kUnsupported.size());
            // Keeps what stands before the first full stop: "5." gives "5". With no full stop the
            // rest of the text is kept.
            rev = rev.substr(0, rev.find('.'));
            out += " (it reports software product revision " + rev + ", which is not supported)";
        }
        out += "; the motion processor was not started, so the control cycle cannot run\n";
        return out;
    }
    if (!missing.empty()) {
        out += "bring-up steps that failed (their messages are missing):";
        for (const auto& m : missing) out += " " + m;
        out += "\n";
    }
    out += fmt("bring-up finished at %.3f s (the closing text)\n", last.closing_at_s);
    return out;
}

std::vector<std::string> failed_expectations(const Options& o, const sim::RunResult& r) {
    return failed_expectations(o, r, watch_of(r, o));
}

// The watch must have been built from the same expect and fail lists as o, in the same order,
// because its times are read by index.
std::vector<std::string> failed_expectations(const Options& o, const sim::RunResult& r,
                                             const ConsoleWatch& w) {
    std::vector<std::string> out;
    for (size_t i = 0; i < o.expect_text.size(); ++i)
        if (w.expect_seen()[i] < 0)
            out.push_back("the console never showed \"" + o.expect_text[i] + "\"");
    for (size_t i = 0; i < o.fail_text.size(); ++i)
        if (const double at = w.fail_seen()[i]; at >= 0)
            out.push_back("the console showed \"" + o.fail_text[i] + "\"" + fmt(" at %.3f s", at));
    // Being upright needs a release as well: a robot still held at its tilt has not fallen, yet
    // has not balanced either.
    const bool upright = r.released_s >= 0 && !r.fallen_at_end;
    if (o.expect_end == Options::End::Upright && !upright)
        out.push_back(r.released_s < 0 ? "expected upright at the end: it was never released"
                                       : "expected upright at the end: it had fallen");
    if (o.expect_end == Options::End::Fallen && !r.fallen_at_end)
        out.push_back("expected fallen at the end: it was not lying on the floor");
    return out;
}

std::string format_summary(const sim::RunResult& s, const SummaryNotes& notes) {
    return format_summary(s, notes, watch_of(s));
}

std::string format_summary(const sim::RunResult& s, const SummaryNotes& notes,
                           const ConsoleWatch& w) {
    char buf[512];
    std::string out = "---- run summary ----\n";
    // Pads the label to 17 characters and a space, so an empty label gives a continuation line
    // aligned under the text. A longer label is not cut, it pushes its text to the right.
    auto line = [&out](const char* label, const std::string& text) {
        char head[64];
        std::snprintf(head, sizeof head, "%-17s ", label);
        out += head + text + "\n";
    };
    std::snprintf(buf, sizeof buf, "%s at %.3f s%s", s.reason.c_str(), s.sim_s,
                  s.failure ? " (SIMULATION FAILED)" : "");
    line("ended:", buf);
    // A wall time of zero would divide by zero, so the speed is then given as 0.0x.
    std::snprintf(buf, sizeof buf, "%.3f s in %.3f s wall (%.1fx real time)", s.sim_s, s.wall_s,
                  s.wall_s > 0 ? s.sim_s / s.wall_s : 0.0);
    line("simulated:", buf);
    std::string story = bringup_story(w);
    bool first = true;
    // Splits the story into lines, labelling only the first. The final line break is required:
    // without it find gives npos, nl + 1 wraps to 0 and the loop starts over without end.
    for (size_t at = 0; at < story.size();) {
        size_t nl = story.find('\n', at);
        line(first ? "bring-up:" : "", story.substr(at, nl - at));
        first = false;
        at = nl + 1;
    }
    if (s.cycles == 0 && w.last().closing_at_s < 0)
        line("control cycles:", "none: the run ended before the bring-up finished");
    else if (s.cycles == 0)
        line("control cycles:",
             "none: the control cycle never ran (the sensor's interrupt "
             "never reached it)");
    else
        line("control cycles:", std::to_string(s.cycles));
    if (s.boot_s >= 0)
        line("boot time:", fmt("%.3f s from power-on to the first control cycle", s.boot_s));
    if (s.resets == 0) {
        line("MCU resets:", "none");
    } else {
        // Who asked for each: the firmware (a system reset request), a debugger, the bench.
        const uint64_t others = s.debugger_resets + s.bench_resets;
        // Resets are counted in total, and the firmware's share is what the other two leave. The
        // test keeps the unsigned subtraction from wrapping to a huge number.
        const uint64_t firmware = s.resets > others ? s.resets - others : 0;
        const std::pair<uint64_t, const char*> parts[] = {
            {firmware, "the firmware requested"},
            {s.debugger_resets, "from the debugger (monitor reset)"},
            {s.bench_resets, "from the bench"},
        };
        std::string text;
        int kinds = 0;
        // Sources with a zero count are left out. Three resets, one of them from the debugger, end
        // as "3: 2 the firmware requested, 1 from the debugger (monitor reset)".
        for (const auto& [n, who] : parts)
            if (n) {
                text += (kinds++ ? ", " : "") + std::to_string(n) + " " + who;
            }
        if (kinds == 1 && firmware)
            text = std::to_string(s.resets) + ", each a system reset the firmware requested";
        else if (kinds == 1)
            text = std::to_string(s.resets) + ", " + text.substr(text.find(' ') + 1);
        else
            text = std::to_string(s.resets) + ": " + text;
        line("MCU resets:", text);
    }
    // Separate passes over the events group the faults ahead of the bench actions, each group in
    // event order.
    for (const auto& e : s.events)
        if (e.kind == sim::RunEvent::Fault) line("fault:", e.what + fmt(" from %.3f s", e.at_s));
    for (const auto& e : s.events)
        if (e.kind == sim::RunEvent::Action) line("bench:", e.what + fmt(" at %.3f s", e.at_s));
    const std::vector<std::string> bus = bus_note_lines(s.bus_notes);
    for (size_t i = 0; i < bus.size(); ++i) line(i == 0 ? "sensor bus:" : "", bus[i]);
    if (s.released_s < 0) {
        line("released:", "never: the robot was held at its tilt to the end");
    } else if (s.failure) {
        // The model broke: its last state is no fact about the robot.
        line("released:", fmt("at %.3f s", s.released_s));
        line("robot state:", fmt("not known: the model failed at %.3f s, so its pitch, fall, "
                                 "travel and speed are not given",
                                 s.sim_s));
    } else {
        line("released:", fmt("at %.3f s", s.released_s));
        // Statistics exist only once samples were taken; without this test the mean and deviation
        // of nothing would be printed as if measured.
        if (s.stats_samples > 0) {
            std::snprintf(buf, sizeof buf, "mean %+.3f deg, std %.3f deg, max |%.3f| deg",
                          s.pitch_mean, s.pitch_std, s.pitch_max_abs);
            line("pitch:", fmt("from %.3f s: ", s.stats_from_s) + buf);
        } else {
            line("pitch statistics:", "none (the run ended within a second of the release)");
        }
        if (s.fell_at_s >= 0) {
            std::snprintf(buf, sizeof buf,
                          "yes, at %.3f s: the body met the floor (pitch now %.1f deg)",
                          s.fell_at_s, s.final_pitch);
            line("fell:", buf);
        } else {
            line("fell:", fmt("no (pitch now %.3f deg)", s.final_pitch));
        }
        std::snprintf(buf, sizeof buf, "%+.3f m (top speed %.3f m/s)", s.distance_m, s.max_speed);
        line("travelled:", buf);
    }
    // Outside the release branches, so pushes are listed for a held robot or a failed model too.
    for (const auto& e : s.events) {
        if (e.kind == sim::RunEvent::Push) line("push:", fmt("at %.3f s, taken", e.at_s));
        if (e.kind == sim::RunEvent::PushIgnored)
            line("push:", fmt("at %.3f s, ignored: ", e.at_s) + e.what);
    }
    for (const auto& l : notes.lines) out += l + "\n";
    // A run that failed or was interrupted stopped early, so an unmet expectation proves nothing;
    // the failed list is not printed then.
    if (notes.expectations && (s.failure || s.interrupted)) {
        line("expectations:", "not checked: the run did not complete");
    } else if (notes.expectations) {
        if (notes.failed.empty()) line("expectations:", "all held");
        for (const auto& f : notes.failed) line("EXPECTATION FAILED:", f);
    }
    return out;
}

}  // namespace vardo::tool

namespace vardo::tool {

namespace {

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            // Control bytes and the console's GB2312 bytes: escaped, so the file stays ASCII.
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string json_number(double v) {
    // JSON has no infinity or NaN, so these become null and the object still parses.
    if (!std::isfinite(v)) return "null";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

// A time that may not have happened: null when < 0.
std::string json_time(double t) {
    return t < 0 ? "null" : json_number(t);
}

}  // namespace

// Uses the same facts and the same watch as format_summary, but each field is written in every
// case, with null for what is unknown, so a script can rely on the keys.
std::string summary_json(const sim::RunResult& s, const SummaryNotes& notes, const ConsoleWatch& w,
                         int exit_status) {
    // One condition guards the facts about the robot's motion below, so they become null together.
    const bool state_known = !s.failure && s.released_s >= 0;
    std::string o = "{\n";
    // The value must already be JSON, quoted or not, as it is inserted unchanged. The opening
    // "{\n" is two characters long, so only fields after the first get a comma before them.
    auto field = [&o](const char* name, const std::string& value) {
        if (o.size() > 2) o += ",\n";
        o += "  \"";
        o += name;
        o += "\": " + value;
    };
    field("exit_status", std::to_string(exit_status));
    field("ended", json_string(s.reason));
    field("simulation_failed", s.failure ? "true" : "false");
    field("interrupted", s.interrupted ? "true" : "false");
    field("simulated_s", json_number(s.sim_s));
    field("wall_s", json_number(s.wall_s));
    field("control_cycles", std::to_string(s.cycles));
    field("boot_s", json_time(s.boot_s));
    field("mcu_resets", std::to_string(s.resets));
    field("sensor_identity_failures", std::to_string(w.failed_ids()));
    field("bringup_finished_s", json_time(w.last().closing_at_s));
    std::string story = bringup_story(w);
    if (!story.empty() && story.back() == '\n') story.pop_back();
    field("bringup", json_string(story));
    field("released_s", json_time(s.released_s));
    // Facts about the robot after its release; null when it was never released or the model
    // failed (its state is then no fact).
    field("fell_at_s", state_known ? json_time(s.fell_at_s) : "null");
    field("fallen_at_end", state_known ? (s.fallen_at_end ? "true" : "false") : "null");
    field("final_pitch_deg", state_known ? json_number(s.final_pitch) : "null");
    field("distance_m", state_known ? json_number(s.distance_m) : "null");
    field("top_speed_m_s", state_known ? json_number(s.max_speed) : "null");
    const bool stats = state_known && s.stats_samples > 0;
    field("pitch_from_s", stats ? json_number(s.stats_from_s) : "null");
    field("pitch_mean_deg", stats ? json_number(s.pitch_mean) : "null");
    field("pitch_std_deg", stats ? json_number(s.pitch_std) : "null");
    field("pitch_max_abs_deg", stats ? json_number(s.pitch_max_abs) : "null");
    std::string bus = "[";
    // The opening bracket is one character, so a longer string means an item is already there and
    // a comma is due; the lists below use the same test.
    for (const auto& l : bus_note_lines(s.bus_notes))
        bus += (bus.size() > 1 ? ", " : "") + json_string(l);
    field("sensor_bus", bus + "]");
    std::string events = "[";
    for (const auto& e : s.events) {
        const char* kind = "";
        switch (e.kind) {
            case sim::RunEvent::Release:
                kind = "release";
                break;
            case sim::RunEvent::Push:
                kind = "push";
                break;
            case sim::RunEvent::PushIgnored:
                kind = "push ignored";
                break;
            case sim::RunEvent::Fall:
                kind = "fall";
                break;
            case sim::RunEvent::Reset:
                // Moves on to the next event rather than just leaving the switch, so no entry is
                // written.
                continue;  // counted in mcu_resets
            case sim::RunEvent::Fault:
                kind = "fault";
                break;
            case sim::RunEvent::Action:
                kind = "bench";
                break;
        }
        events += std::string(events.size() > 1 ? ", " : "") + "{\"at_s\": " + json_number(e.at_s) +
                  ", \"kind\": " + json_string(kind) + ", \"what\": " + json_string(e.what) + "}";
    }
    field("events", events + "]");
    const bool checked = notes.expectations && !s.failure && !s.interrupted;
    // Four outcomes: null when no expectations were given, "not checked" when the run did not
    // complete, otherwise "all held" or "failed".
    field("expectations", !notes.expectations    ? std::string("null")
                          : !checked             ? std::string("\"not checked\"")
                          : notes.failed.empty() ? std::string("\"all held\"")
                                                 : std::string("\"failed\""));
    std::string failed = "[";
    for (const auto& f : notes.failed) failed += (failed.size() > 1 ? ", " : "") + json_string(f);
    field("failed_expectations", failed + "]");
    return o + "\n}\n";
}

}  // namespace vardo::tool
