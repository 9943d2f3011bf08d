/*
 * Turns what one vardo-sim run left behind into an Outcome. While a run goes, its CSV is fed in
 * pieces to a CsvCheck, which cuts them into rows and carries state from row to row; read_outcome
 * then closes that check, scans the console bytes and picks figures out of the printed summary.
 * The exit status decides first: a timeout, a signal or a status other than 0 and 1 returns early,
 * with neither summary figures nor invariants read. Broken invariants go to findings and unmet
 * expectations to expectation_failures, and either one makes the result "fail".
 */
#include "tools/vardo-campaign/outcome.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>

namespace vardo::campaign {

namespace {

// The text after "label:" on the summary's line that starts with it.
std::string field(const std::string& summary, const std::string& label) {
    // The search includes the line feed before the label, so a label in the middle of a line does
    // not match, and neither does one on the very first line of the summary. A missing label gives
    // "", which callers then read as zero or as absent.
    size_t at = summary.find("\n" + label);
    if (at == std::string::npos) return "";
    at += label.size() + 1;
    size_t end = summary.find('\n', at);
    std::string v = summary.substr(at, end - at);
    v.erase(0, v.find_first_not_of(' '));
    return v;
}

// Returns -1 when the key is absent, the same value Outcome starts with for a figure that was not
// read. strtod stops at the first character that is no part of a number, so units or punctuation
// after it do no harm.
double number_after(const std::string& text, const std::string& key) {
    size_t at = text.find(key);
    return at == std::string::npos ? -1 : std::strtod(text.c_str() + at + key.size(), nullptr);
}

// Each format passed in may use up to three double conversions; arguments left over are ignored by
// snprintf. The result is cut at 255 characters.
std::string fmt(const char* f, double a, double b = 0, double c = 0) {
    char buf[256];
    std::snprintf(buf, sizeof buf, f, a, b, c);
    return buf;
}

// The one sequence outside printable ASCII that check_console accepts, and only when it is
// complete. check_console tests for its first byte, 0xB3, before comparing the rest, so the two
// must change together.
const std::string kClosing = "\xB3\xF6\xC0\xB4\xC1\xCB";

// A plain decimal ([-]digits[.digits], at most 15 digits): read exactly as strtod reads it
// (the digits and the power of ten are exact doubles, their quotient is correctly rounded).
// Anything else goes to from_chars.
std::from_chars_result read_number(const char* p, const char* e, double& v) {
    static constexpr double kTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    // "-12.5" gives m = 125 and frac = 1, hence 125 / 10 = 12.5, then the sign. frac stays -1
    // until a point is seen and counts the digits after it from then on.
    const char* q = p;
    const bool minus = q < e && *q == '-';
    q += minus;
    uint64_t m = 0;
    int digits = 0, frac = -1;
    for (; q < e && digits <= 15; ++q) {
        if (*q >= '0' && *q <= '9') {
            m = m * 10 + static_cast<uint64_t>(*q - '0');
            ++digits;
            if (frac >= 0) ++frac;
        } else if (*q == '.' && frac < 0) {
            frac = 0;
        } else {
            break;
        }
    }
    // The loop takes in a 16th digit just to show here that there are too many. A bare "12." and
    // numbers with an exponent are also left to from_chars, which starts again at p.
    if (digits == 0 || digits > 15 || frac == 0 || (q < e && (*q == 'e' || *q == 'E')))
        return std::from_chars(p, e, v);
    v = static_cast<double>(m) / kTen[frac < 0 ? 0 : frac];
    if (minus) v = -v;
    return {q, std::errc()};
}

// A CSV row's 13 numbers, each followed by a comma or the row's end. The fast reading covers
// what vardo-sim writes; anything else is read as strtod reads it.
bool read_row(const char* b, const char* e, double* v) {
    const char* p = b;
    int n = 0;
    for (; n < 13; ++n) {
        const auto [end, ec] = read_number(p, e, v[n]);
        if (ec != std::errc() || (end != e && *end != ',')) break;
        p = end == e ? e : end + 1;
        if (end == e) {
            ++n;
            break;
        }
    }
    // A row that ends in a comma is left to the second reading. e[-1] can be read because 13
    // numbers have been found, so the row is not empty.
    if (n == 13 && p == e && e[-1] != ',') return true;
    // The copy gives strtod the terminating zero that a row inside a larger buffer lacks. This
    // pass starts over at the first field and overwrites v. It is looser than the first: blanks
    // before a number are skipped, and one comma after a number is taken if present, even after
    // the 13th.
    const std::string line(b, e);
    p = line.c_str();
    n = 0;
    while (n < 13) {
        char* end = nullptr;
        v[n] = std::strtod(p, &end);
        if (end == p) break;
        ++n;
        p = end;
        if (*p == ',') ++p;
    }
    return n == 13 && !*p;
}

}  // namespace

void CsvCheck::feed(const char* data, size_t n) {
    if (n > 0) any_ = true;
    const char* const end = data + n;
    while (data < end) {
        const char* nl = static_cast<const char*>(std::memchr(data, '\n', end - data));
        if (!nl) {
            partial_.append(data, end);
            return;
        }
        // A row that lies whole inside one piece is checked in place, without a copy. Only a row
        // cut between pieces is gathered in partial_, which must be cleared before the next row.
        if (partial_.empty()) {
            line(data, nl);
        } else {
            partial_.append(data, nl);
            line(partial_.data(), partial_.data() + partial_.size());
            partial_.clear();
        }
        data = nl + 1;
    }
}

// Checks one row without its line feed and updates the running state. The first line is skipped as
// the header. row_ starts at 1 and is raised before use, so the first data row is reported as row
// 2, its line number in the CSV.
void CsvCheck::line(const char* b, const char* e) {
    if (header_) {
        header_ = false;
        return;
    }
    ++row_;
    double v[13];
    const char* what = nullptr;
    // The order matters: v is complete only if read_row succeeded, and a NaN would slip through
    // the range test because comparisons with it are false. last_t_ starts at -1, so a first
    // sample at time 0 passes.
    if (!read_row(b, e, v))
        what = "a row that is not 13 numbers";
    else if (!std::all_of(v, v + 13, [](double x) { return std::isfinite(x); }))
        what = "a NaN or infinite number";
    else if (std::fabs(v[1]) > 180 || std::fabs(v[3]) > kPwmPeriod ||
             std::fabs(v[4]) > kPwmPeriod || std::fabs(v[5]) > 100 || std::fabs(v[6]) > 100 ||
             (v[11] != 0 && v[11] != 1) || (v[12] != 0 && v[12] != 1) || v[0] <= last_t_)
        what =
            "a number out of its range (pitch beyond 180 deg, a motor command beyond "
            "the PWM period, a wheel faster than 100 m/s, a flag not 0/1, or time not "
            "increasing)";
    // Only the first bad row is reported, which keeps a broken CSV from flooding the findings. A
    // bad row returns before the state is touched, so time, streak and upright_ still describe the
    // last good row.
    if (what) {
        if (!bad_number_)
            findings_.push_back("telemetry: " + std::string(what) + " in CSV row " +
                                std::to_string(row_) + ": " +
                                std::string(b, std::min<size_t>(e - b, 120)));
        bad_number_ = true;
        return;
    }
    const double t = v[0];
    last_t_ = t;
    max_wheel_speed_ = std::max({max_wheel_speed_, std::fabs(v[5]), std::fabs(v[6])});
    // A streak is an unbroken series of good rows with the pitch beyond the fall angle and at
    // least one motor command not zero; drive_from_ is its first time, or -1 outside a streak. Any
    // good row that breaks either condition ends it. Only the longest streak is kept for finish.
    const bool driven = v[3] != 0 || v[4] != 0;
    if (std::fabs(v[1]) > kFallAngleDeg && driven) {
        if (drive_from_ < 0) drive_from_ = t;
        if (t - drive_from_ > longest_) {
            longest_ = t - drive_from_;
            longest_at_ = drive_from_;
            longest_pitch_ = v[1];
        }
    } else {
        drive_from_ = -1;
    }
    upright_ = v[11] == 0 && v[12] == 0;
}

// Call it after the last piece, because a final row without a line feed is checked only here. Five
// samples in a streak span 4 ms and count as 5 ms, which is allowed; six count as 6 ms and give a
// finding. The 1e-9 absorbs rounding in the time differences.
std::vector<std::string> CsvCheck::finish(double* max_wheel_speed, bool* upright_at_end) {
    if (!partial_.empty()) {
        const std::string last = std::move(partial_);
        partial_.clear();
        line(last.data(), last.data() + last.size());
    }
    std::vector<std::string> out = findings_;
    // Samples are 1 ms apart: a streak of N ms spans N-1 ms between its first and last.
    if (longest_ + 0.001 > kCycleS + 1e-9)
        out.push_back(
            fmt("motor driven for %.0f ms while the robot lay beyond 40 deg (from "
                "%.3f s, pitch %.1f deg)",
                (longest_ + 0.001) * 1000, longest_at_, longest_pitch_));
    *max_wheel_speed = max_wheel_speed_;
    *upright_at_end = upright_;
    return out;
}

std::vector<std::string> check_csv(const std::string& csv, double* max_wheel_speed,
                                   bool* upright_at_end) {
    CsvCheck c;
    c.feed(csv.data(), csv.size());
    return c.finish(max_wheel_speed, upright_at_end);
}

// Stops at the first finding, so the result holds at most one. A carriage return as the very last
// byte is accepted, and text after the last line feed is checked byte by byte but not as a
// telemetry line.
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
        // This must come before the byte test below, which would refuse these bytes. The text
        // after the closing sequence counts as a new line, so the sequence does not become part of
        // a telemetry name.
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
            // Lines without "=" are plain text and pass. With one, the name must not be empty and
            // strtod must use up everything after the "=": "a=1.5" passes, "a=1.5x" and "=3" do
            // not.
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

Outcome read_outcome(const Plan& plan, int ws, bool timed_out, const std::string& s, CsvCheck& csv,
                     const std::string& console) {
    Outcome o;
    if (WIFEXITED(ws)) o.exit_status = WEXITSTATUS(ws);
    if (WIFSIGNALED(ws)) o.exit_status = 128 + WTERMSIG(ws);
    // Tested before the signal, so a run that was ended by a signal after its time was up reads as
    // "timeout" and not as "died". exit_status still records the signal.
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
        // Without a summary the whole printed text serves as the reason; with one, only its
        // "ended:" line does.
        std::string why = s;
        size_t cut = why.find("---- run summary");
        if (cut != std::string::npos) why = field(s, "ended:");
        while (!why.empty() && why.back() == '\n') why.pop_back();
        o.expectation_failures.push_back("vardo-sim exit status " + std::to_string(o.exit_status) +
                                         ": " + why.substr(0, 300));
        return o;
    }
    // Only the text before the control cycles is searched for the bring-up, so later lines cannot
    // be taken for it. If that line is missing, find returns npos and the whole summary is used.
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
    // finish must run before the result is decided: it checks the last row and fills in
    // max_wheel_speed and upright.
    if (csv.empty()) o.findings.push_back("telemetry: vardo-sim completed but wrote no CSV");
    for (auto& f : csv.finish(&o.max_wheel_speed, &o.upright)) o.findings.push_back(f);
    for (auto& f : check_console(console)) o.findings.push_back(f);
    // Every reset has a cause the firmware names: the sensor that did not identify itself.
    int explained = 0;
    if (size_t at = bringup.find("reset the processor "); at != std::string::npos)
        explained = std::atoi(bringup.c_str() + at + 20);
    if (o.resets != explained)
        o.findings.push_back("resets: " + std::to_string(o.resets) + " MCU resets, " +
                             std::to_string(explained) +
                             " of them explained by the sensor not identifying itself");
    // Plan::expand hands the upright and text expectations to vardo-sim as arguments, and their
    // failures are collected above from the summary. Boot and reset limits are not among those
    // arguments, so they are judged here; an unset one is skipped.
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
