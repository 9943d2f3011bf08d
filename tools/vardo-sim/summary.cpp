#include "tools/vardo-sim/summary.h"

#include <cmath>
#include <cstdio>

#include "tools/vardo-sim/console.h"

namespace vardo::tool {

namespace {

const std::string kFirst = "mpu_set_sensor complete ......\r\n";
const std::string kClosing = "\xB3\xF6\xC0\xB4\xC1\xCB";
const std::string kUnsupported = "Unsupported software product rev ";

// The bring-up's steps after mpu_init, each with the message it prints when it succeeds.
struct Step {
    const char* function;
    const char* message;
};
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

std::string fmt(const char* f, double a) {
    char buf[128];
    std::snprintf(buf, sizeof buf, f, a);
    return buf;
}

struct Boot {
    std::string text;
    double start_s = 0;
    double closing_at_s = -1;  // when the closing text ended
};

// The console split at every reset.
std::vector<Boot> boots_of(const sim::RunResult& r) {
    std::vector<double> resets;
    for (const auto& e : r.events)
        if (e.kind == sim::RunEvent::Reset) resets.push_back(e.at_s);
    std::vector<Boot> boots(1);
    size_t next = 0;
    for (const auto& c : r.console) {
        double t = sim::seconds(c.at);
        while (next < resets.size() && t >= resets[next]) {
            boots.push_back({"", resets[next], -1});
            ++next;
        }
        boots.back().text += static_cast<char>(c.value);
        if (boots.back().closing_at_s < 0 && boots.back().text.size() >= kClosing.size() &&
            boots.back().text.compare(boots.back().text.size() - kClosing.size(), kClosing.size(),
                                      kClosing) == 0)
            boots.back().closing_at_s = t;
    }
    while (next < resets.size()) boots.push_back({"", resets[next++], -1});
    return boots;
}

bool identity_failed(const Boot& b) {
    // Reset after the first message, before anything else.
    return b.text == kFirst;
}

}  // namespace

std::vector<std::string> bus_note_lines(const sim::RunResult::BusNotes& n) {
    using sim::mpu::BusTiming;
    std::vector<std::string> out;
    char line[200];
    for (const auto& t : n.timing) {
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
    std::vector<Boot> boots = boots_of(r);
    std::string out;
    size_t failed_ids = 0;
    for (size_t i = 0; i + 1 < boots.size(); ++i) failed_ids += identity_failed(boots[i]);
    const Boot& last = boots.back();
    if (failed_ids > 0) {
        out +=
            "the sensor did not identify itself (WHO_AM_I not 0x68 or no answer on the bus): "
            "the firmware printed its first start-up line and reset the processor " +
            std::to_string(failed_ids) + (failed_ids == 1 ? " time" : " times");
        out += last.closing_at_s >= 0
                   ? fmt("; it answered at the attempt from %.3f s\n", last.start_s)
                   : std::string(", to the end of the run\n");
    }
    if (last.closing_at_s < 0) {
        if (last.text.empty())
            out += "the firmware printed nothing since its last start\n";
        else if (failed_ids == 0 || kFirst.compare(0, last.text.size(), last.text) != 0)
            out += "the bring-up had not finished when the run ended\n";
        return out;
    }
    const size_t first = last.text.find(kFirst);
    std::string after =
        first == std::string::npos ? last.text : last.text.substr(first + kFirst.size());
    bool any_step = false;
    std::vector<std::string> missing;
    size_t at = 0;
    for (const Step& s : kSteps) {
        size_t p = after.find(s.message, at);
        if (p == std::string::npos) {
            missing.push_back(s.function);
        } else {
            any_step = true;
            at = p + std::string(s.message).size();
        }
    }
    if (!any_step) {
        out += "mpu_init failed: the sensor answered to its identity but did not initialise";
        if (size_t u = last.text.find(kUnsupported); u != std::string::npos) {
            std::string rev = last.text.substr(u + kUnsupported.size());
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
    std::vector<std::string> out;
    const ConsoleView view = console_view(r.console);
    for (const auto& t : o.expect_text)
        if (!console_shows(r.console, view, t))
            out.push_back("the console never showed \"" + t + "\"");
    for (const auto& t : o.fail_text)
        if (auto at = console_shows(r.console, view, t))
            out.push_back("the console showed \"" + t + "\"" +
                          fmt(" at %.3f s", sim::seconds(*at)));
    const bool upright = r.released_s >= 0 && !r.fallen_at_end;
    if (o.expect_end == Options::End::Upright && !upright)
        out.push_back(r.released_s < 0 ? "expected upright at the end: it was never released"
                                       : "expected upright at the end: it had fallen");
    if (o.expect_end == Options::End::Fallen && !r.fallen_at_end)
        out.push_back("expected fallen at the end: it was not lying on the floor");
    return out;
}

std::string format_summary(const sim::RunResult& s, const SummaryNotes& notes) {
    char buf[512];
    std::string out = "---- run summary ----\n";
    auto line = [&out](const char* label, const std::string& text) {
        char head[32];
        std::snprintf(head, sizeof head, "%-18s", label);
        out += head + text + "\n";
    };
    std::snprintf(buf, sizeof buf, "%s at %.3f s%s", s.reason.c_str(), s.sim_s,
                  s.failure ? " (SIMULATION FAILED)" : "");
    line("ended:", buf);
    std::snprintf(buf, sizeof buf, "%.3f s in %.3f s wall (%.1fx real time)", s.sim_s, s.wall_s,
                  s.wall_s > 0 ? s.sim_s / s.wall_s : 0.0);
    line("simulated:", buf);
    std::string story = bringup_story(s);
    bool first = true;
    for (size_t at = 0; at < story.size();) {
        size_t nl = story.find('\n', at);
        line(first ? "bring-up:" : "", story.substr(at, nl - at));
        first = false;
        at = nl + 1;
    }
    if (s.cycles == 0)
        line("control cycles:",
             "none: the control cycle never ran (the sensor's interrupt "
             "never reached it)");
    else
        line("control cycles:", std::to_string(s.cycles));
    if (s.boot_s >= 0)
        line("boot time:", fmt("%.3f s from power-on to the first control cycle", s.boot_s));
    if (s.resets == 0)
        line("MCU resets:", "none");
    else
        line("MCU resets:",
             std::to_string(s.resets) + ", each a system reset the firmware requested");
    for (const auto& e : s.events)
        if (e.kind == sim::RunEvent::Fault) line("fault:", e.what + fmt(" from %.3f s", e.at_s));
    const std::vector<std::string> bus = bus_note_lines(s.bus_notes);
    for (size_t i = 0; i < bus.size(); ++i) line(i == 0 ? "sensor bus:" : "", bus[i]);
    if (s.released_s < 0) {
        line("released:", "never: the robot was held at its tilt to the end");
    } else {
        line("released:", fmt("at %.3f s", s.released_s));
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
    for (const auto& e : s.events) {
        if (e.kind == sim::RunEvent::Push) line("push:", fmt("at %.3f s, taken", e.at_s));
        if (e.kind == sim::RunEvent::PushIgnored)
            line("push:", fmt("at %.3f s, ignored: ", e.at_s) + e.what);
    }
    for (const auto& l : notes.lines) out += l + "\n";
    if (notes.expectations && (s.failure || s.interrupted)) {
        line("expectations:", "not checked: the run did not complete");
    } else if (notes.expectations) {
        if (notes.failed.empty()) line("expectations:", "all held");
        for (const auto& f : notes.failed) line("EXPECTATION FAILED:", f);
    }
    return out;
}

}  // namespace vardo::tool
