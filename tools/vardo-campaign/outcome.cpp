#include "tools/vardo-campaign/outcome.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace vardo::campaign {

namespace {

std::string slurp(const std::string& path, bool* ok = nullptr) {
    std::ifstream f(path, std::ios::binary);
    if (ok) *ok = static_cast<bool>(f);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The text after "label:" on the summary's line that starts with it.
std::string field(const std::string& summary, const std::string& label) {
    size_t at = summary.find("\n" + label);
    if (at == std::string::npos) return "";
    at += label.size() + 1;
    size_t end = summary.find('\n', at);
    std::string v = summary.substr(at, end - at);
    v.erase(0, v.find_first_not_of(' '));
    return v;
}

double number_after(const std::string& text, const std::string& key) {
    size_t at = text.find(key);
    return at == std::string::npos ? -1 : std::strtod(text.c_str() + at + key.size(), nullptr);
}

std::string fmt(const char* f, double a, double b = 0, double c = 0) {
    char buf[256];
    std::snprintf(buf, sizeof buf, f, a, b, c);
    return buf;
}

const std::string kClosing = "\xB3\xF6\xC0\xB4\xC1\xCB";

}  // namespace

std::vector<std::string> check_csv(const std::string& csv, double* max_wheel_speed,
                                   bool* upright_at_end) {
    std::vector<std::string> out;
    std::istringstream in(csv);
    std::string line;
    std::getline(in, line);  // header
    double drive_from = -1, longest = 0, longest_at = 0, longest_pitch = 0, last_t = -1;
    bool bad_number = false;
    size_t row = 1;
    *max_wheel_speed = 0;
    *upright_at_end = false;
    while (std::getline(in, line)) {
        ++row;
        double v[13];
        int n = 0;
        const char* p = line.c_str();
        while (n < 13) {
            char* end = nullptr;
            v[n] = std::strtod(p, &end);
            if (end == p) break;
            ++n;
            p = end;
            if (*p == ',') ++p;
        }
        const char* what = nullptr;
        if (n != 13 || *p)
            what = "a row that is not 13 numbers";
        else if (!std::all_of(v, v + 13, [](double x) { return std::isfinite(x); }))
            what = "a NaN or infinite number";
        else if (std::fabs(v[1]) > 180 || std::fabs(v[3]) > kPwmPeriod ||
                 std::fabs(v[4]) > kPwmPeriod || std::fabs(v[5]) > 100 || std::fabs(v[6]) > 100 ||
                 (v[11] != 0 && v[11] != 1) || (v[12] != 0 && v[12] != 1) || v[0] <= last_t)
            what =
                "a number out of its range (pitch beyond 180 deg, a motor command beyond "
                "the PWM period, a wheel faster than 100 m/s, a flag not 0/1, or time not "
                "increasing)";
        if (what) {
            if (!bad_number)
                out.push_back("telemetry: " + std::string(what) + " in CSV row " +
                              std::to_string(row) + ": " + line.substr(0, 120));
            bad_number = true;
            continue;
        }
        const double t = v[0];
        last_t = t;
        *max_wheel_speed = std::max({*max_wheel_speed, std::fabs(v[5]), std::fabs(v[6])});
        const bool driven = v[3] != 0 || v[4] != 0;
        if (std::fabs(v[1]) > kFallAngleDeg && driven) {
            if (drive_from < 0) drive_from = t;
            if (t - drive_from > longest) {
                longest = t - drive_from;
                longest_at = drive_from;
                longest_pitch = v[1];
            }
        } else {
            drive_from = -1;
        }
        *upright_at_end = v[11] == 0 && v[12] == 0;
    }
    // Samples are 1 ms apart: a streak of N ms spans N-1 ms between its first and last.
    if (longest + 0.001 > kCycleS + 1e-9)
        out.push_back(
            fmt("motor driven for %.0f ms while the robot lay beyond 40 deg (from "
                "%.3f s, pitch %.1f deg)",
                (longest + 0.001) * 1000, longest_at, longest_pitch));
    return out;
}

std::vector<std::string> check_console(const std::string& b) {
    std::vector<std::string> out;
    auto finding = [&](const char* what, size_t at) {
        char buf[200];
        std::snprintf(buf, sizeof buf, "console: %s (byte %zu, 0x%02X)", what, at,
                      at < b.size() ? static_cast<unsigned char>(b[at]) : 0);
        out.push_back(buf);
    };
    size_t line_start = 0;
    for (size_t i = 0; i < b.size() && out.empty(); ++i) {
        const unsigned char c = static_cast<unsigned char>(b[i]);
        if (c == 0xB3 && b.compare(i, kClosing.size(), kClosing) == 0) {
            i += kClosing.size() - 1;
            line_start = i + 1;
            continue;
        }
        if (c == '\r' && i + 1 < b.size() && b[i + 1] != '\n') {
            finding("a carriage return not followed by a line feed", i);
        } else if (c != '\r' && c != '\n' && (c < 0x20 || c > 0x7E)) {
            finding(
                "a byte that is neither printable ASCII, a line end nor the start-up's "
                "closing text",
                i);
        } else if (c == '\n') {
            // A telemetry line is NAME=NUMBER.
            std::string line = b.substr(line_start, i - line_start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (size_t eq = line.find('='); eq != std::string::npos) {
                const std::string v = line.substr(eq + 1);
                char* end = nullptr;
                const double x = std::strtod(v.c_str(), &end);
                if (v.empty() || *end || !std::isfinite(x) || eq == 0)
                    finding("a telemetry line that is not NAME=NUMBER", line_start);
            }
            line_start = i + 1;
        }
    }
    return out;
}

Outcome read_outcome(const Plan& plan, int ws, bool timed_out, const std::string& s,
                     const std::string& csv_path, const std::string& console_path) {
    Outcome o;
    if (WIFEXITED(ws)) o.exit_status = WEXITSTATUS(ws);
    if (WIFSIGNALED(ws)) o.exit_status = 128 + WTERMSIG(ws);
    if (timed_out) {
        o.result = "timeout";
        return o;
    }
    if (WIFSIGNALED(ws)) {
        o.result = "died";
        o.expectation_failures.push_back("vardo-sim died of signal " +
                                         std::to_string(WTERMSIG(ws)));
        return o;
    }
    if (o.exit_status != 0 && o.exit_status != 1) {
        o.result = "error";
        std::string why = s;
        size_t cut = why.find("---- run summary");
        if (cut != std::string::npos) why = field(s, "ended:");
        while (!why.empty() && why.back() == '\n') why.pop_back();
        o.expectation_failures.push_back("vardo-sim exit status " + std::to_string(o.exit_status) +
                                         ": " + why.substr(0, 300));
        return o;
    }
    const std::string bringup = s.substr(0, s.find("\ncontrol cycles:"));
    if (size_t at = bringup.find("bring-up finished at "); at != std::string::npos) {
        o.boot_done = true;
        o.boot_s = std::strtod(bringup.c_str() + at + 21, nullptr);
    }
    const std::string resets = field(s, "MCU resets:");
    o.resets = resets == "none" ? 0 : std::atoi(resets.c_str());
    const std::string pitch = field(s, "pitch:");
    o.pitch_std = number_after(pitch, "std ");
    o.pitch_max = number_after(pitch, "max |");
    const std::string fell = field(s, "fell:");
    if (fell.rfind("yes, at ", 0) == 0) o.fell_at = std::strtod(fell.c_str() + 8, nullptr);
    for (size_t at = s.find("EXPECTATION FAILED:"); at != std::string::npos;
         at = s.find("EXPECTATION FAILED:", at + 1)) {
        std::string l = s.substr(at + 19, s.find('\n', at) - at - 19);
        l.erase(0, l.find_first_not_of(' '));
        o.expectation_failures.push_back(l);
    }
    bool ok = false;
    const std::string csv = slurp(csv_path, &ok);
    if (!ok) o.findings.push_back("telemetry: vardo-sim completed but wrote no CSV");
    for (auto& f : check_csv(csv, &o.max_wheel_speed, &o.upright)) o.findings.push_back(f);
    for (auto& f : check_console(slurp(console_path))) o.findings.push_back(f);
    // Every reset has a cause the firmware names: the sensor that did not identify itself.
    int explained = 0;
    if (size_t at = bringup.find("reset the processor "); at != std::string::npos)
        explained = std::atoi(bringup.c_str() + at + 20);
    if (o.resets != explained)
        o.findings.push_back("resets: " + std::to_string(o.resets) + " MCU resets, " +
                             std::to_string(explained) +
                             " of them explained by the sensor not identifying itself");
    if (plan.expect_boot && *plan.expect_boot != o.boot_done)
        o.expectation_failures.push_back(*plan.expect_boot ? "the bring-up never finished"
                                                           : "the bring-up finished");
    if (plan.max_resets && o.resets > *plan.max_resets)
        o.expectation_failures.push_back(std::to_string(o.resets) + " resets, more than " +
                                         std::to_string(*plan.max_resets));
    o.result = o.expectation_failures.empty() && o.findings.empty() ? "pass" : "fail";
    return o;
}

}  // namespace vardo::campaign
