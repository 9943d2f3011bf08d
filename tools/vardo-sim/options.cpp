/*
 * Turns the command line into the options of a run, and supplies the help text and parameter table
 * that explain them. parse_options walks the arguments once, checks each value by itself with the
 * small number parsers and stores it in the result's options or in the scenario inside them. Rules
 * that tie options to each other wait until the walk is over, because options may come in any
 * order. The first problem found ends the parse with a message in the result's error. Nothing is
 * printed and no file is touched here: usage and parameter_table return strings, and paths are
 * only stored.
 */
#include "tools/vardo-sim/options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace vardo::tool {

namespace {

// A plain range comparison does not depend on the locale and is defined for negative char values,
// unlike std::isdigit without a cast. Bytes outside ASCII simply compare false.
bool digit(char c) {
    return c >= '0' && c <= '9';
}

// A decimal number as people write it: an optional sign, digits with an optional point, an
// optional exponent. No spaces, no hexadecimal, no inf or nan.
bool decimal(const std::string& s) {
    // i moves over one part of the grammar at a time, and each part may be absent. For "-1.5e3" it
    // passes the sign, "1", the point, "5", the "e" and "3", and ends at 6, the size of the
    // string.
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // Counts digits on both sides of the point together, so "5." and ".5" both pass while "."
    // alone does not.
    size_t digits = 0;
    while (i < s.size() && digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && digit(s[i])) ++i, ++digits;
    }
    // Turns away "", "+", "." and "e5", which have no digit before the exponent.
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp = 0;
        while (i < s.size() && digit(s[i])) ++i, ++exp;
        // An exponent letter must be followed by at least one digit: "1e" and "1e+" fail here.
        if (exp == 0) return false;
    }
    // Anything left over makes the text no number: "1.5x" stops at i = 3 of 4.
    return i == s.size();
}

// decimal() goes first because strtod alone would also take leading spaces, hexadecimal, "inf" and
// "nan". *out is written only on success, so a caller's preset value survives a failure.
bool parse_double(const std::string& s, double* out) {
    if (!decimal(s)) return false;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // "1e999" has the right form but overflows to infinity, which isfinite catches. The end check
    // matters too: strtod follows the locale's decimal point, and where that is a comma it would
    // stop at the "." of "1.5".
    if (end != s.c_str() + s.size() || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// Decimal digits only (a leading zero is no octal prefix).
bool parse_u64(const std::string& s, uint64_t* out) {
    // Needed because the loop below accepts an empty string, and strtoull would then return 0 with
    // end equal to the string's end, which looks like success.
    if (s.empty()) return false;
    // strtoull skips leading spaces and takes a sign, turning "-1" into the largest value.
    // Checking each character first rules that out.
    for (char c : s)
        if (!digit(c)) return false;
    // strtoull returns its largest value on overflow, which is also the valid input
    // 18446744073709551615. Only ERANGE tells the two apart, and errno has to be cleared first
    // since a successful call does not reset it.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (end != s.c_str() + s.size() || errno == ERANGE) return false;
    *out = v;
    return true;
}

// Robot parameters that count things: whole numbers only.
bool counted(const std::string& name) {
    // parse_options asks this with the name from the parameter table and then refuses a value with
    // a fraction. Another counting parameter has to be added here by its exact table name.
    return name == "counts_per_rev";
}

// %g keeps six significant digits and drops trailing zeros, so 36000 prints as "36000" and 0.01 as
// "0.01". That suits messages and the table, but a number with more digits does not survive the
// trip back.
std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// The error messages in parse_options and the text of usage() spell most of these limits out as
// plain text, the battery's 0 and 25.2 included. Changing a limit therefore means changing those
// strings too; kMinPlot is the exception, as its message is built with num().
constexpr double kMaxDuration = 36000;  // ten hours
constexpr double kMaxTimeout = 864000;  // ten days of wall time
constexpr double kMinPlot = 0.01;       // ten samples to draw
constexpr double kMaxTilt = 60;         // past the floor contact at some parameters
constexpr double kMaxImpulse = 5;       // N s: a hard shove for a 1 kg robot
constexpr double kMinBattery = sim::kMinBatteryV, kMaxBattery = sim::kMaxBatteryV;

// Puts `by` in front of each line of `text` and keeps the line ends as they are. Empty text gives
// an empty result.
std::string indented(const std::string& text, const std::string& by) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        // A last line without a line end is cut as if it ended at the last character. With "a\nb"
        // the first piece is "a\n" and at becomes 2; then nl is set to 2, the piece is "b", and at
        // becomes 3, which ends the loop.
        if (nl == std::string::npos) nl = text.size() - 1;
        out += by + text.substr(at, nl - at + 1);
        at = nl + 1;
    }
    return out;
}

}  // namespace

// The text is two raw literals with the sensor fault list between them, indented by 20 spaces to
// stand under the descriptions. That list has to end with a line end, because the literal after it
// begins directly with the next option. Defaults and limits here are plain text and must be kept
// in step with the code that applies them.
std::string usage(const std::string& program) {
    return "Usage: " + program + R"( [options]
Boots the Vardo firmware on a simulated two-wheeled robot and runs a scenario.

Firmware
  --image FILE        run this MCU image (build/arm/Vardo.elf from make firmware) on an
                      emulated Cortex-M3 instead of the firmware built into this program
  --gdb PORT          with --image: serve the GDB remote protocol on 127.0.0.1:PORT (0: a
                      free port, printed) and wait, halted at the reset vector, for
                      `gdb-multiarch IMAGE -ex 'target remote :PORT'`
  --exact             run the microsecond wait and the sensor bus's transfers access by
                      access, through the firmware's own code (by default they are done
                      as a whole where that is proven to give the same run); with
                      --image: execute every instruction (always so under --gdb)

Scenario
  --duration S        simulated seconds to run, 0 < S <= 36000 (default 10)
  --tilt DEG          pitch while held and when let go, -60..60, + = leaning forward
                      (default 5)
  --release T         let go at T seconds, 0 <= T < duration (default: when the control
                      cycle starts)
  --push T:NS         horizontal push of NS newton-seconds (-5..5) at the centre of mass
                      at T seconds, + = forward (repeatable)
  --battery V         battery voltage, 0..25.2 (default 12.0)
  --seed N            seed of the sensor noise, an unsigned integer (default 1)
  --param NAME=V      set a robot parameter within its range (repeatable);
                      --param list prints them with defaults and ranges
  --fault NAME[@T]    a fault of the motion sensor or its bus from T seconds on
                      (default 0, repeatable):
)" + indented(sim::sensor_fault_help(), "                    ") +
           R"(  --sensor ideal      an ideal motion sensor: every packet holds the true attitude,
                      rates and acceleration of its sample instant (quantised as the
                      packet is), no noise, offsets or fusion lag; the bus and the bring-up
                      stay as they are (--sensor modelled: the default sensor)
  --sensor NAME       otherwise the same as --fault NAME

Bench
  --pty               put the serial console (USART1) on a pseudo-terminal too and print
                      its path: `picocom -b 128000 PATH` shows it as a USB-serial adapter
                      would; the run then keeps to real time
  --pty-wait          the same, and power on only once a terminal program has the
                      pseudo-terminal open (as on a bench: terminal first, then power)
  --realtime          keep the run to real time (one simulated second a second)
  --serve [ADDR:]PORT serve the live page on ADDR (default 127.0.0.1, this machine only)
                      and PORT (0: a free one, printed): the run streamed as it goes, at
                      real time, with speed, pause and step, and controls that act on it
                      (push, hold, let go, battery, sensor faults, MCU reset); the page
                      offers the command line that replays the run
                      (default duration with --serve: 3600 s)
  --speed X           with --serve: the starting speed, 0.01..100 times real time, or max
  --serial DEVICE     no simulation: a real robot's telemetry from DEVICE (a USB-serial
                      adapter, e.g. /dev/ttyUSB0) at 128000 baud 8N1, printed, logged line by
                      line to --csv (wall time, line, whether it parsed) and shown on the
                      --serve page; --duration is then wall seconds (default: until
                      Ctrl-C); a port that goes away is waited for

Bench actions at a moment (what the live page does, for replaying it)
  --battery-at T:V    the battery turned to V volts (0..25.2) at T seconds (repeatable)
  --hold T            the robot taken in hand at T seconds, at the pitch it has (upright
                      when lying), held until let go (repeatable)
  --let-go T          the robot let go at T seconds (repeatable)
  --reset T           the MCU's reset line pulled at T seconds (repeatable)

Analysis
  --analyse           no run: the balance loop's stability for the robot described (with
                      --param, --battery): eigenvalues, decay time, wheel-gain and latency
                      margins, the range of each parameter in which it still balances

Expectations (for scripts and CI)
  --expect-text TEXT  the console must show TEXT (repeatable): as its view shows it
                      (GB2312 decoded, no carriage returns) or as raw bytes
  --fail-text TEXT    the console must never show TEXT (repeatable), the same way
  --expect upright    the robot must be standing at the end (released, not fallen)
  --expect fallen     the robot must be lying on the floor at the end
  --end-on-expect     end the run as soon as every --expect-text has shown (a completed
                      run; the files are written)
  --timeout S         end the run after S seconds of wall-clock time (a blocked reader, a
                      forgotten debugger): exit status 5, no files written
  --summary-json FILE the summary's facts as JSON (written whenever a run was made, also
                      when it failed; what is not known is null)

Output (files are written only when the run completes; their folders must exist; an
existing pipe must have a reader; the run is refused when the files would not fit on
their disks)
  --csv FILE          the robot's state every millisecond
  --plot FILE         pitch, motor commands and wheel speeds; FILE ends in .png, .svg or
                      .pdf (needs gnuplot)
  --vcd FILE          logic trace of the sensor bus (SCL, SDA), its INT line and the motor
                      lines (PWMA/B, AIN1/2, BIN1/2), 1 us per step
  --vcd-timescale T   the trace's step: 1us (default), 100ns, 10ns or 1ns; 10ns shows
                      the bus timing the summary counts (a larger file, slower to decode)
  --vcd-pwm           draw the PWM lines' 10 kHz waveform in the trace (larger file;
                      without it they show whether the channel drives at all)
  --console FILE      the raw bytes of the serial console
  --html FILE         a page that replays the run in a browser (no network needed): the
                      robot from the side, its pitch, motor commands and wheel speeds,
                      and the console, with play/pause and a time slider
  --quiet             do not print the serial console
  --help              this text
  --version           the program's version (with --image: the image's build id)

Exit status
  0  the run completed and every expectation held (a firmware that never reaches its
     control cycle completes too: the summary says what happened)
  1  an expectation failed (the summary says which)
  2  bad command line or output path (nothing was run)
  3  the simulation failed: a model error, or an output that could not be written (with
     --analyse: a robot the linear model cannot describe)
  4  --analyse: the controller cannot hold this robot (the closed loop is unstable)
  5  --timeout: the wall-clock limit ended the run: the summary so far, no files written
  6  the debugger killed the run (--gdb, gdb's `kill`): the summary so far, no files
     written
  7  --serve: the address cannot be listened on (the port is taken, not an address of
     this machine); --serial: the device does not exist, is not a terminal, or refuses
     128000 baud
  130 interrupted (Ctrl-C): the summary so far, no files written; the same for the other
      signals that end a run, as 128 + the signal: 129 hang-up (SIGHUP), 141 a closed
      pipe (SIGPIPE), 143 a termination request (SIGTERM)
)";
}

// The defaults come from a freshly constructed RobotParams, read through the member pointer in
// each table entry. The table thus shows the built-in values, whatever --param has set on the
// command line. A row longer than the line buffer would be cut by snprintf and lose its line end.
std::string parameter_table() {
    sim::RobotParams p;
    std::string out;
    char line[160];
    std::snprintf(line, sizeof line, "  %-20s %-10s %-22s %s\n", "name", "default", "range",
                  "unit");
    out += line;
    for (const auto& n : sim::robot_param_table()) {
        std::string range = num(n.min) + " .. " + num(n.max);
        std::snprintf(line, sizeof line, "  %-20s %-10g %-22s %s\n", n.name, p.*(n.field),
                      range.c_str(), n.unit);
        out += line;
    }
    return out;
}

// On failure the returned options hold whatever was stored before the bad argument, so the error
// has to be looked at before the options are used.
ParseResult parse_options(const std::vector<std::string>& args) {
    ParseResult r;
    Options& o = r.options;
    sim::Scenario& sc = o.scenario;
    // Sets the error and returns a copy of the result, which lets each check below leave with a
    // single return statement.
    auto fail = [&r](const std::string& msg) {
        r.error = msg;
        return r;
    };
    // A flag listed here also needs its own branch in the chain below. One without a branch falls
    // to the last else and turns on the help, which is how --help and -h are handled.
    static const char* kFlags[] = {"--help",          "-h",         "--quiet",   "--vcd-pwm",
                                   "--pty",           "--realtime", "--analyse", "--version",
                                   "--end-on-expect", "--pty-wait", "--exact"};
    // is_option reads this list as well, so a name added here is no longer accepted as the
    // separate value of another option.
    static const char* kWithValue[] = {
        "--duration",     "--tilt",          "--release", "--push",        "--battery",
        "--seed",         "--param",         "--csv",     "--plot",        "--vcd",
        "--sensor",       "--fault",         "--console", "--expect-text", "--fail-text",
        "--expect",       "--image",         "--html",    "--gdb",         "--timeout",
        "--summary-json", "--vcd-timescale", "--serve",   "--speed",       "--battery-at",
        "--hold",         "--let-go",        "--reset",   "--serial"};
    // Options that take one value: given twice, which one was meant is not clear.
    static const char* kSingle[] = {
        "--duration", "--tilt",    "--release",      "--battery", "--seed",  "--csv",
        "--plot",     "--vcd",     "--console",      "--html",    "--image", "--gdb",
        "--expect",   "--timeout", "--summary-json", "--serve",   "--speed", "--serial"};
    // Compares only the part before "=", so "--csv=run.csv" is recognised as an option too. An
    // unlisted word that starts with a dash, such as the "-5" of "--tilt -5", is not an option and
    // may be a value.
    auto is_option = [](const std::string& a) {
        const std::string name = a.substr(0, a.find('='));
        for (const char* f : kFlags)
            if (name == f) return true;
        for (const char* k : kWithValue)
            if (name == k) return true;
        return false;
    };
    // Also holds one key for each robot parameter set, such as "--param counts_per_rev", and tells
    // after the loop whether --duration was given.
    std::vector<std::pair<std::string, std::string>> given;  // single-valued option, as written
    for (size_t i = 0; i < args.size(); ++i) {
        std::string opt = args[i], value;
        bool has_inline = false;
        // Splits at the first "=" only: "--param=NAME=V" becomes the option "--param" with the
        // value "NAME=V". has_inline keeps "--csv=", an empty value, apart from "--csv" with its
        // value in the next argument.
        if (auto eq = opt.find('='); opt.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = opt.substr(eq + 1);
            opt = opt.substr(0, eq);
            has_inline = true;
        }
        bool is_flag = false;
        for (const char* f : kFlags) is_flag |= opt == f;
        if (is_flag) {
            // Without this, "--quiet=no" would switch quiet on.
            if (has_inline) return fail(opt + " takes no value");
            if (opt == "--version")
                o.version = true;
            else if (opt == "--end-on-expect")
                o.end_on_expect = true;
            else if (opt == "--quiet")
                o.quiet = true;
            else if (opt == "--vcd-pwm")
                o.vcd_pwm = true;
            else if (opt == "--pty")
                o.pty = o.realtime = true;
            else if (opt == "--pty-wait")
                o.pty = o.pty_wait = o.realtime = true;
            else if (opt == "--realtime")
                o.realtime = true;
            else if (opt == "--analyse")
                o.analyse = true;
            else if (opt == "--exact")
                o.exact = true;
            else
                o.help = true;
            continue;
        }
        bool known = false;
        for (const char* k : kWithValue) known = known || opt == k;
        // Words that belong to no option end up here as well, since the program takes no
        // positional arguments.
        if (!known) return fail("unknown option '" + args[i] + "' (try --help)");
        // Taken now, because i moves on to the value further down and args[i] would then be the
        // wrong argument.
        const std::string written = args[i];
        if (!has_inline) {
            if (i + 1 >= args.size()) return fail(opt + " needs a value");
            // Catches a forgotten value: "--csv --quiet" would otherwise write to a file called
            // "--quiet" and leave the console on. The form "--csv=--quiet" skips this check and is
            // taken literally.
            if (is_option(args[i + 1]))
                return fail(opt + " needs a value (" + args[i + 1] + " is an option; give " + opt +
                            "=" + args[i + 1] + " if that is the value)");
            // Moving i here keeps the loop from reading the value as the next option.
            value = args[++i];
        }
        const std::string as_written = has_inline ? written : written + " " + value;
        for (const char* k : kSingle) {
            if (opt != k) continue;
            // Compares names, not spellings, so "--seed 1" followed by "--seed=2" is refused, and
            // the message quotes both as they were typed.
            for (const auto& [name, text] : given)
                if (name == opt)
                    return fail(opt + " given twice ('" + text + "' and '" + as_written +
                                "'): give it once");
            given.emplace_back(opt, as_written);
        }
        double v = 0;
        if (opt == "--duration") {
            if (!parse_double(value, &v) || v <= 0 || v > kMaxDuration)
                return fail("--duration wants seconds in (0, 36000], not '" + value + "'");
            sc.duration_s = v;
        } else if (opt == "--tilt") {
            if (!parse_double(value, &v) || std::fabs(v) > kMaxTilt)
                return fail("--tilt wants degrees from -60 to 60, not '" + value + "'");
            sc.tilt_deg = v;
        } else if (opt == "--release") {
            // Only the lower bound can be checked here, as a --duration may still follow. The
            // comparison with the end of the run comes after the loop.
            if (!parse_double(value, &v) || v < 0)
                return fail("--release wants seconds >= 0, not '" + value + "'");
            sc.release_s = v;
        } else if (opt == "--push") {
            auto colon = value.find(':');
            double t = 0, ns = 0;
            // The colon test must come first, since the substr calls rely on a real position.
            // "2:0.5" gives t = 2 and ns = 0.5. "2:" fails because an empty string is no number,
            // and "1:2:3" because "2:3" is none.
            if (colon == std::string::npos || !parse_double(value.substr(0, colon), &t) ||
                !parse_double(value.substr(colon + 1), &ns) || t < 0 || std::fabs(ns) > kMaxImpulse)
                return fail("--push wants TIME:IMPULSE (seconds >= 0 : -5 to 5 N s), not '" +
                            value + "'");
            sc.pushes.push_back({t, ns});
        } else if (opt == "--battery") {
            if (!parse_double(value, &v) || v < kMinBattery || v > kMaxBattery)
                return fail("--battery wants volts from 0 to 25.2, not '" + value + "'");
            sc.robot.battery_v = v;
        } else if (opt == "--seed") {
            uint64_t s = 0;
            if (!parse_u64(value, &s))
                return fail("--seed wants an unsigned integer, not '" + value + "'");
            sc.seed = s;
        } else if (opt == "--param") {
            // The word list has no "=", so it has to be taken before the NAME=VALUE checks. The
            // rest of the command line is still parsed and can still fail.
            if (value == "list") {
                o.param_list = true;
                continue;
            }
            auto eq = value.find('=');
            // Null covers two cases, no "=" at all and an unknown name. Both return with their own
            // message below, and info may be dereferenced only after them.
            const sim::RobotParamInfo* info =
                eq == std::string::npos ? nullptr : sim::find_robot_param(value.substr(0, eq));
            if (eq == std::string::npos)
                return fail("--param wants NAME=VALUE, not '" + value +
                            "'; the names (--param list):\n" + parameter_table());
            if (!info)
                return fail("--param: no parameter is called '" + value.substr(0, eq) +
                            "'; the names (--param list):\n" + parameter_table());
            const std::string text = value.substr(eq + 1);
            const bool whole = counted(info->name);
            // The bounds come from the table entry and are inclusive. For a counting parameter
            // "1e3" passes as 1000 while "1.5" is refused, since the value is tested and not its
            // spelling.
            if (!parse_double(text, &v) || v < info->min || v > info->max ||
                (whole && v != std::floor(v)))
                return fail("--param " + std::string(info->name) + " wants " +
                            (whole ? "a whole number" : "a number") + " from " + num(info->min) +
                            " to " + num(info->max) +
                            (*info->unit ? std::string(" ") + info->unit : "") + ", not '" + text +
                            "'");
            // --param as such may be repeated, so it is not in kSingle. The parameter's name is
            // made part of the key, which allows many parameters but each of them once.
            const std::string key = "--param " + std::string(info->name);
            for (const auto& [name, t] : given)
                if (name == key)
                    return fail(key + " given twice ('" + t + "' and '" + as_written +
                                "'): give it once");
            given.emplace_back(key, as_written);
            // The entry's member pointer selects the field to write, so a new table entry needs no
            // branch here.
            sc.robot.*(info->field) = v;
        } else if (opt == "--sensor" && (value == "ideal" || value == "modelled")) {
            // These two words must be tested before the next branch, which takes what follows
            // --sensor as the name of a fault. The sensor kind and the fault list are stored
            // apart, so an ideal sensor can be combined with --fault.
            sc.sensor = value == "ideal" ? sim::SensorKind::Ideal : sim::SensorKind::Modelled;
        } else if (opt == "--sensor" || opt == "--fault") {
            std::string name = value;
            double at_s = 0;
            if (auto at = value.rfind('@'); opt == "--fault" && at != std::string::npos) {
                name = value.substr(0, at);
                if (!parse_double(value.substr(at + 1), &at_s) || at_s < 0)
                    return fail(opt + " wants NAME@SECONDS with seconds >= 0, not '" + value + "'");
            }
            std::string why;
            std::optional<sim::SensorFault> f = sim::SensorFault::parse(name, &why);
            if (!f)
                return fail(opt + ": " + why + "; the faults are:\n" + sim::sensor_fault_help());
            sc.faults.push_back({*f, at_s});
        } else if (opt == "--expect-text" || opt == "--fail-text") {
            // Tested here because the general check for empty values sits further down the chain
            // and is not reached from this branch.
            if (value.empty()) return fail(opt + " wants a non-empty text");
            (opt == "--expect-text" ? o.expect_text : o.fail_text).push_back(value);
        } else if (opt == "--expect") {
            if (value == "upright")
                o.expect_end = Options::End::Upright;
            else if (value == "fallen")
                o.expect_end = Options::End::Fallen;
            else
                return fail("--expect wants upright or fallen, not '" + value + "'");
        } else if (opt == "--vcd-timescale") {
            // Each accepted spelling with its length in nanoseconds. The match is exact, so
            // "1000ns" is refused although it equals 1us.
            const char* kSteps[][2] = {
                {"1us", "1000"}, {"100ns", "100"}, {"10ns", "10"}, {"1ns", "1"}};
            bool found = false;
            for (const auto& [name, ns] : kSteps)
                if (value == name) {
                    o.vcd_unit_ns = static_cast<unsigned>(std::atoi(ns));
                    found = true;
                }
            if (!found)
                return fail("--vcd-timescale wants 1us, 100ns, 10ns or 1ns, not '" + value + "'");
        } else if (opt == "--gdb") {
            char* end = nullptr;
            unsigned long port = std::strtoul(value.c_str(), &end, 10);
            // strtoul would accept a leading space or a sign, which the test of the first
            // character excludes; the cast is there because isdigit is undefined for negative
            // values. *end catches trailing text such as "80x". A number too large for unsigned
            // long comes back as its maximum and fails the 65535 test, so errno is not needed.
            if (value.empty() || !std::isdigit(static_cast<unsigned char>(value[0])) || *end ||
                port > 65535)
                return fail("--gdb wants a TCP port 0..65535, not '" + value + "'");
            // Port 0 is a valid request, so later checks take any value >= 0 as "asked for".
            o.gdb_port = static_cast<int>(port);
        } else if (opt == "--timeout") {
            if (!parse_double(value, &v) || v <= 0 || v > kMaxTimeout)
                return fail("--timeout wants wall-clock seconds in (0, 864000], not '" + value +
                            "'");
            o.timeout_s = v;
        } else if (opt == "--serial") {
            if (value.empty()) return fail("--serial needs a device (e.g. /dev/ttyUSB0)");
            o.serial = value;
        } else if (opt == "--serve") {
            std::string port = value;
            // The last colon separates the port, because an IPv6 address has colons of its own:
            // "[::1]:8080" gives "[::1]" and "8080", and the brackets are then removed to leave
            // "::1". Without a colon the default address stays.
            if (auto colon = value.rfind(':'); colon != std::string::npos) {
                o.serve_addr = value.substr(0, colon);
                port = value.substr(colon + 1);
                if (o.serve_addr.size() > 2 && o.serve_addr.front() == '[' &&
                    o.serve_addr.back() == ']')
                    o.serve_addr = o.serve_addr.substr(1, o.serve_addr.size() - 2);
            }
            uint64_t n = 0;
            // An empty address comes from a value such as ":8080" and is refused rather than
            // replaced by the default.
            if (o.serve_addr.empty() || !parse_u64(port, &n) || n > 65535)
                return fail("--serve wants [ADDRESS:]PORT with a TCP port 0..65535, not '" + value +
                            "'");
            o.serve_port = static_cast<int>(n);
        } else if (opt == "--speed") {
            // parse_speed leaves o.speed untouched when it fails.
            if (!parse_speed(value, &o.speed))
                return fail("--speed wants a factor from 0.01 to 100 or max, not '" + value + "'");
        } else if (opt == "--battery-at") {
            auto colon = value.find(':');
            double t = 0, volts = 0;
            // Works as for --push, with the colon tested before the halves are cut: "3:11.5" turns
            // the battery to 11.5 V at 3 s.
            if (colon == std::string::npos || !parse_double(value.substr(0, colon), &t) ||
                !parse_double(value.substr(colon + 1), &volts) || t < 0 || volts < kMinBattery ||
                volts > kMaxBattery)
                return fail("--battery-at wants TIME:VOLTS (seconds >= 0 : 0 to 25.2 V), not '" +
                            value + "'");
            sc.actions.push_back({sim::BenchAction::Battery, t, volts});
        } else if (opt == "--hold" || opt == "--let-go" || opt == "--reset") {
            if (!parse_double(value, &v) || v < 0)
                return fail(opt + " wants seconds >= 0, not '" + value + "'");
            // The three actions share one time check and differ only in kind. The last field
            // carries the volts of a battery action and is 0 here.
            sc.actions.push_back({opt == "--hold"     ? sim::BenchAction::Hold
                                  : opt == "--let-go" ? sim::BenchAction::LetGo
                                                      : sim::BenchAction::Reset,
                                  v, 0});
        } else if (value.empty()) {
            // The options that remain from here on each take a file name, so one test for an empty
            // value serves them all. Branches that need a different message have to stand above
            // it.
            return fail(opt + " needs a file name");
        } else if (opt == "--summary-json") {
            o.summary_json = value;
        } else if (opt == "--csv") {
            o.csv = value;
        } else if (opt == "--plot") {
            o.plot = value;
        } else if (opt == "--console") {
            o.console = value;
        } else if (opt == "--html") {
            o.html = value;
        } else if (opt == "--image") {
            o.image = value;
        } else {
            // Reached by elimination: --vcd is the one name in kWithValue without a test of its
            // own. A new option with a value needs a branch above, or its value would be stored as
            // the trace's path.
            o.vcd = value;
        }
    }
    // A live bench goes on until it is ended (an hour unless told).
    bool duration_given = false;
    // Looks at what was typed, not at the stored duration, since "--duration 10" cannot be told
    // from the default by its value.
    for (const auto& [name, text] : given) duration_given |= name == "--duration";
    if (!o.serial.empty()) {
        // A real robot: only what reads and shows it has a meaning.
        for (const auto& a : args) {
            // Goes through the raw arguments again, because the stored options no longer show
            // which ones were typed. Arguments that do not start with "--", such as the device
            // path, are passed over.
            const std::string name = a.substr(0, a.find('='));
            if (name.rfind("--", 0) != 0) continue;
            if (name != "--serial" && name != "--csv" && name != "--serve" && name != "--quiet" &&
                name != "--duration")
                return fail(name +
                            " has no meaning with --serial (which takes --csv, --serve, "
                            "--quiet and --duration)");
        }
        // 0 means no limit. It cannot be confused with a typed value, as --duration refuses 0.
        o.serial_duration_s = duration_given ? sc.duration_s : 0;
        // Leaves before the checks on the simulated run, and before --serve would set a duration
        // of 3600 s.
        return r;
    }
    // Has to come before the comparisons with the end of the run: "--serve 0 --release 100" is
    // valid against 3600 s but would fail against the default of 10 s.
    if (o.serve_port >= 0 && !duration_given) sc.duration_s = 3600;
    // An unset release time is skipped. The end itself is already too late: a release at 10 s in a
    // run of 10 s is refused, and the same holds for faults and bench actions below.
    if (sc.release_s && *sc.release_s >= sc.duration_s)
        return fail("--release must come before the end of the run");
    for (const auto& f : sc.faults)
        if (f.at_s >= sc.duration_s)
            return fail("--fault " + f.fault.text() + " comes after the end of the run");
    // Covers --battery-at, --hold, --let-go and --reset together, which is why the message names
    // the time and not the option.
    for (const auto& a : sc.actions)
        if (a.at_s >= sc.duration_s)
            return fail("a bench action at " + num(a.at_s) + " s comes after the end of the run");
    // 1 counts as no speed asked for. The word max is stored as 0, so it differs from 1 and needs
    // --serve as well.
    if (o.speed != 1 && o.serve_port < 0) return fail("--speed needs --serve");
    if (o.vcd_pwm && o.vcd.empty()) return fail("--vcd-pwm needs --vcd");
    // With no text to wait for, the run would have no event to end on.
    if (o.end_on_expect && o.expect_text.empty())
        return fail("--end-on-expect needs --expect-text");
    if (!o.plot.empty() && sc.duration_s < kMinPlot)
        return fail("--plot needs a run of at least " + num(kMinPlot) + " s to draw, not " +
                    num(sc.duration_s) + " s");
    // 1000 ns is the default step, so only a different step shows that a trace was expected.
    if (o.vcd_unit_ns != 1000 && o.vcd.empty()) return fail("--vcd-timescale needs --vcd");
    if (o.gdb_port >= 0 && o.image.empty()) return fail("--gdb needs --image");
    return r;
}

// The word max is stored as 0, which no number can produce because the smallest accepted factor is
// 0.01. On failure *speed keeps its old value.
bool parse_speed(const std::string& text, double* speed) {
    if (text == "max") {
        *speed = 0;
        return true;
    }
    double v = 0;
    if (!parse_double(text, &v) || v < 0.01 || v > 100) return false;
    *speed = v;
    return true;
}

}  // namespace vardo::tool
