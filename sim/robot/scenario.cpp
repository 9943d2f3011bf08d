/*
 * Turns a command line into one simulated run of the firmware on the robot model and reports how
 * it went. parse_options checks the arguments and fills the options. run_scenario builds board,
 * sensor and robot from them, hooks callbacks onto the serial port, the control interrupt and the
 * robot's step, and only then starts the firmware. The callbacks gather console text, CSV rows and
 * statistics in local variables, which become the summary that format_summary prints. plot_csv
 * works from the finished CSV file, so it has to come after run_scenario has returned and closed
 * it.
 */
#include "sim/robot/scenario.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "sim/doubles/imu_double.h"
#include "sim/firmware/firmware.h"
#include "sim/mcu/peripherals.h"
#include "sim/robot/imu_feed.h"
#include "sim/trace/vcd.h"

// The firmware's control-cycle handler (wrapped to count the cycles).
int EXTI9_5_IRQHandler(void);

namespace vardo::sim {

namespace {

// Vector numbers on a Cortex-M count the 16 system entries first, so external interrupt 23 becomes
// vector 39.
constexpr unsigned kExti9_5Vector = 16 + 23;
constexpr PinId kSensorInt{PB, 5};

// What a trace records: the sensor bus and its interrupt, the motor drive lines.
const std::pair<PinId, const char*> kTracedPins[] = {
    {{PB, 8}, "SCL"},  {{PB, 9}, "SDA"},   {{PB, 5}, "INT"},
    {{PB, 1}, "PWMA"}, {{PB, 13}, "AIN1"}, {{PB, 12}, "AIN2"},
    {{PB, 0}, "PWMB"}, {{PB, 14}, "BIN1"}, {{PB, 15}, "BIN2"},
};

// Robot parameters a scenario can override by name.
struct ParamName {
    const char* name;
    // Pointer to member: p.*(n.field) reaches the value in whichever RobotParams is at hand, the
    // defaults for the help table or the set used for a run.
    double RobotParams::*field;
    const char* unit;
};
// Only fields with a row here can be set through --param. battery_v has none because --battery
// sets it.
constexpr ParamName kParamNames[] = {
    {"resistance", &RobotParams::resistance, "Ohm"},
    {"ke", &RobotParams::ke, "V s/rad"},
    {"efficiency", &RobotParams::efficiency, ""},
    {"gear_ratio", &RobotParams::gear_ratio, ""},
    {"rotor_inertia", &RobotParams::rotor_inertia, "kg m^2"},
    {"coulomb_friction", &RobotParams::coulomb_friction, "N m"},
    {"viscous_friction", &RobotParams::viscous_friction, "N m s/rad"},
    {"friction_smoothing", &RobotParams::friction_smoothing, "rad/s"},
    {"wheel_radius", &RobotParams::wheel_radius, "m"},
    {"wheel_mass", &RobotParams::wheel_mass, "kg"},
    {"wheel_inertia", &RobotParams::wheel_inertia, "kg m^2"},
    {"body_mass", &RobotParams::body_mass, "kg"},
    {"com_height", &RobotParams::com_height, "m"},
    {"body_pitch_inertia", &RobotParams::body_pitch_inertia, "kg m^2"},
    {"body_roll_inertia", &RobotParams::body_roll_inertia, "kg m^2"},
    {"body_yaw_inertia", &RobotParams::body_yaw_inertia, "kg m^2"},
    {"track_width", &RobotParams::track_width, "m"},
    {"counts_per_rev", &RobotParams::counts_per_rev, ""},
    {"pitch_noise_deg", &RobotParams::pitch_noise_deg, "deg"},
    {"ground_contact_deg", &RobotParams::ground_contact_deg, "deg"},
    {"sensor_height", &RobotParams::sensor_height, "m"},
};

// Accepts a string only if strtod consumes all of it and the result is finite: "1.5" passes, while
// "1.5x", "nan" and "1e999" (which overflows to infinity) fail. On failure *out keeps its old
// value.
bool parse_double(const std::string& s, double* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

bool parse_u64(const std::string& s, uint64_t* out) {
    // strtoull itself would take "-1" and wrap it to the largest 64-bit value, hence the test of
    // the first character.
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise make a good number look too large.
    errno = 0;
    // Base 0 lets the prefix choose the base: "0x68" and "104" give the same number, and "010" is
    // octal 8.
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (end != s.c_str() + s.size() || errno == ERANGE) return false;
    *out = v;
    return true;
}

Ticks to_ticks(double s) {
    // Rounds to the nearest tick. A plain cast would cut a product that lands just below a whole
    // number one tick short.
    return static_cast<Ticks>(std::llround(s * kTicksPerSecond));
}

// Inside single quotes gnuplot reads a doubled quote as one quote, so it's becomes 'it''s'. The
// shell has a different rule, see the end of plot_csv.
std::string gnuplot_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

void make_parent_dirs(const std::string& file) {
    auto parent = std::filesystem::path(file).parent_path();
    // A bare file name has an empty parent path and needs no directory. An error from
    // create_directories is dropped: for the CSV and the plot script, the fopen that follows
    // reports that the file cannot be written.
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
    }
}

}  // namespace

// ---- options -----------------------------------------------------------------------------

std::string usage(const std::string& program) {
    // The defaults and limits quoted here are plain text. When one changes in the options or in
    // parse_options, this text has to be edited with it.
    return "Usage: " + program + R"( [options]
Boots the Vardo firmware on a simulated two-wheeled robot and runs a scenario.

  --duration S      simulated seconds to run (default 10)
  --tilt DEG        pitch when the robot is let go, + = leaning forward (default 5)
  --release T       let go at T seconds (default: when the control cycle starts)
  --push T:NS       horizontal push of NS newton-seconds at the centre of mass at T
                    seconds, + = forward (repeatable)
  --battery V       battery voltage (default 12.0)
  --seed N          seed of the sensor noise (default 1)
  --param NAME=V    override a robot parameter (repeatable; --param list shows them)
  --sensor FAULT    a fault of the motion sensor on its bus (repeatable): absent,
                    sda-low, no-pullups, id=0xNN (another identity), nack=K (refuses
                    the K-th byte of every transaction)
  --csv FILE        write the robot's state every millisecond as CSV
  --plot FILE.png   plot pitch, motor commands and wheel speed (needs gnuplot and --csv)
  --vcd FILE        record the sensor bus, sensor interrupt, PWM and direction lines
  --quiet           do not print the serial console
  --help            this text

Exit status: 0 the run completed (whatever the robot did), 1 the simulation failed or the
control cycle never started, 2 bad command line.
)";
}

std::string parameter_table() {
    // A freshly built RobotParams supplies the values, so the table shows the defaults and not the
    // overrides given on the same command line.
    RobotParams p;
    std::string out;
    for (const auto& n : kParamNames) {
        char line[128];
        std::snprintf(line, sizeof line, "  %-20s %-12g %s\n", n.name, p.*(n.field), n.unit);
        out += line;
    }
    return out;
}

ParseResult parse_options(const std::vector<std::string>& args) {
    ParseResult r;
    ScenarioOptions& o = r.options;
    // Stops the parse: the returned copy of r carries the message together with the options read
    // so far. An empty error string is what marks success.
    auto fail = [&r](const std::string& msg) {
        r.error = msg;
        return r;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        std::string opt = args[i], value;
        bool has_inline = false;
        // Splits --name=value at the first '=' only, so --param=ke=0.3 yields the option --param
        // and the value ke=0.3.
        if (auto eq = opt.find('='); opt.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = opt.substr(eq + 1);
            opt = opt.substr(0, eq);
            has_inline = true;
        }
        // Returns true for a matching name even when a value was wrongly attached, and leaves the
        // message in r.error. With "--quiet=1 --tilt 5" the loop goes on to --tilt, where the
        // check below the flags returns the error; if no such option follows, the check after the
        // loop does.
        auto flag = [&](const char* name) {
            if (opt != name) return false;
            if (has_inline) r.error = std::string(name) + " takes no value";
            return true;
        };
        if (flag("--help") || flag("-h")) {
            o.help = true;
            continue;
        }
        if (flag("--quiet")) {
            o.quiet = true;
            continue;
        }
        if (!r.error.empty()) return r;
        // Every name listed here needs its own branch below. The final else stores whatever is
        // left as the --vcd file, so a new name without a branch would end up there.
        static const char* kWithValue[] = {"--duration", "--tilt", "--release", "--push",
                                           "--battery",  "--seed", "--param",   "--csv",
                                           "--plot",     "--vcd",  "--sensor"};
        bool known = false;
        for (const char* k : kWithValue) known = known || opt == k;
        if (!known) return fail("unknown option '" + args[i] + "' (try --help)");
        if (!has_inline) {
            if (i + 1 >= args.size()) return fail(opt + " needs a value");
            // Takes the next argument whatever it starts with, so that "--tilt -5" works, and
            // moves i past it.
            value = args[++i];
        }
        double v = 0;
        if (opt == "--duration") {
            if (!parse_double(value, &v) || v <= 0 || v > 3600)
                return fail("--duration wants seconds in (0, 3600], not '" + value + "'");
            o.duration_s = v;
        } else if (opt == "--tilt") {
            // The limit itself is refused. It equals the default ground_contact_deg, but does not
            // follow when --param overrides that angle.
            if (!parse_double(value, &v) || std::fabs(v) >= 80)
                return fail("--tilt wants degrees between -80 and 80, not '" + value + "'");
            o.tilt_deg = v;
        } else if (opt == "--release") {
            if (!parse_double(value, &v) || v < 0)
                return fail("--release wants seconds >= 0, not '" + value + "'");
            o.release_s = v;
        } else if (opt == "--push") {
            // "2:-0.3" splits into t = 2 s and ns = -0.3 N s, a backward push. The impulse may
            // have either sign up to 100; the time may not be negative.
            auto colon = value.find(':');
            double t = 0, ns = 0;
            if (colon == std::string::npos || !parse_double(value.substr(0, colon), &t) ||
                !parse_double(value.substr(colon + 1), &ns) || t < 0 || std::fabs(ns) > 100)
                return fail("--push wants TIME:IMPULSE (seconds >= 0 : N s), not '" + value + "'");
            o.pushes.emplace_back(t, ns);
        } else if (opt == "--battery") {
            if (!parse_double(value, &v) || v < 0 || v > 30)
                return fail("--battery wants volts in [0, 30], not '" + value + "'");
            o.battery_v = v;
        } else if (opt == "--seed") {
            uint64_t s = 0;
            if (!parse_u64(value, &s))
                return fail("--seed wants an unsigned integer, not '" + value + "'");
            o.seed = s;
        } else if (opt == "--param") {
            // The table travels in r.error, so asking for the list ends the parse the same way a
            // mistake does.
            if (value == "list") return fail("robot parameters:\n" + parameter_table());
            auto eq = value.find('=');
            // Without an '=' eq is npos and substr returns the whole text. The test below then
            // refuses it even if it is a known name.
            std::string name = value.substr(0, eq);
            bool found = false;
            for (const auto& n : kParamNames) found = found || name == n.name;
            if (eq == std::string::npos || !found)
                return fail("--param wants NAME=VALUE with a NAME of:\n" + parameter_table());
            if (!parse_double(value.substr(eq + 1), &v) || v < 0)
                return fail("--param " + name + " wants a number >= 0, not '" +
                            value.substr(eq + 1) + "'");
            // Kept in command-line order. run_scenario applies them in that order, so the last of
            // several values for one name wins.
            o.params.emplace_back(name, v);
        } else if (opt == "--sensor") {
            uint64_t n = 0;
            // At most one prefix can match, so id= and nack= can share n. The identity has to fit
            // in a byte (0 to 255), and the byte number for nack counts from 1, up to 999. The
            // text is stored as it is and parsed again in run_scenario.
            bool ok = value == "absent" || value == "sda-low" || value == "no-pullups" ||
                      (value.rfind("id=", 0) == 0 && parse_u64(value.substr(3), &n) && n < 256) ||
                      (value.rfind("nack=", 0) == 0 && parse_u64(value.substr(5), &n) && n > 0 &&
                       n < 1000);
            if (!ok)
                return fail("--sensor wants absent, sda-low, no-pullups, id=0xNN or nack=K, not '" +
                            value + "'");
            o.sensor_faults.push_back(value);
        } else if (value.empty()) {
            // The branches above have taken every option that is not a file name, so this one test
            // serves --csv, --plot and --vcd, for example for "--csv=".
            return fail(opt + " needs a file name");
        } else if (opt == "--csv") {
            o.csv = value;
        } else if (opt == "--plot") {
            o.plot = value;
        } else {
            o.vcd = value;
        }
    }
    // Catches a flag with an attached value that no value-taking option followed.
    if (!r.error.empty()) return r;
    // Checked after the loop because --release and --duration may come in either order. Equal
    // times are refused too: with a duration of 10, --release 10 would leave no time to run free.
    if (o.release_s && *o.release_s >= o.duration_s)
        return fail("--release must come before the end of the run");
    if (!o.plot.empty() && o.csv.empty())
        return fail("--plot needs --csv (the plot is made from it)");
    return r;
}

// ---- console -----------------------------------------------------------------------------

void ConsolePrinter::put(Ticks at, uint8_t c) {
    // Dropped before last_ is updated, so CR LF makes a single line end and a lone CR does not
    // count as recent text.
    if (c == '\r') return;
    std::string piece;
    // A line left open for a while (the start-up's closing text has no line end): the next
    // text goes on a line of its own, so that its time stamp is true.
    if (!line_start_ && c != '\n' && at > last_ + kPause) {
        // A newline arriving after the pause does not come here: it closes the open line itself,
        // and a second one would leave a blank line.
        piece = "\n";
        line_start_ = true;
    }
    last_ = at;
    if (c == '\n') {
        piece += "\n";
        line_start_ = true;
    } else {
        // The stamp is the time of the line's first character. It is written when that character
        // arrives, so an empty line gets none.
        if (line_start_) {
            char stamp[32];
            std::snprintf(stamp, sizeof stamp, "[%7.3f s] ", seconds(at));
            piece += stamp;
            line_start_ = false;
        }
        // Only printable ASCII passes through. Other bytes appear as hex, ESC as \x1B for
        // instance, so that control sequences cannot act on the terminal and each byte of a
        // multi-byte character stays visible.
        if (c >= 0x20 && c < 0x7F) {
            piece += static_cast<char>(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            piece += esc;
        }
    }
    // Collected even when out_ is null, so the summary holds the whole console text of a quiet
    // run.
    text_ += piece;
    if (out_) {
        std::fputs(piece.c_str(), out_);
        // Flushes at line ends instead of at each byte, so complete lines show up while the run is
        // still going.
        if (piece.find('\n') != std::string::npos) std::fflush(out_);
    }
}

// ---- the run -----------------------------------------------------------------------------

namespace {

// Running mean and spread by Welford's method, without storing the samples. Adding 2 and then 4
// gives mean 3 and m2 = 2, so the standard deviation is sqrt(2 / 1) = 1.414.
struct Welford {
    uint64_t n = 0;
    double mean = 0, m2 = 0, max_abs = 0;
    void add(double x) {
        ++n;
        // d is taken from the old mean, while the m2 line uses the new one. The product of the two
        // differences is what keeps m2 equal to the sum of squared deviations, so these three
        // lines must stay in order.
        double d = x - mean;
        mean += d / static_cast<double>(n);
        m2 += d * (x - mean);
        max_abs = std::max(max_abs, std::fabs(x));
    }
    // Sample standard deviation, divided by n - 1. With fewer than two samples it is 0, which
    // avoids a division by zero.
    double stddev() const { return n > 1 ? std::sqrt(m2 / static_cast<double>(n - 1)) : 0.0; }
};

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};

}  // namespace

// Expects options that have passed parse_options: a parameter name or sensor fault it does not
// know matches nothing here and is skipped without an error. Problems come back in failure and
// reason of the summary.
RunSummary run_scenario(const ScenarioOptions& o, std::FILE* console) {
    RunSummary sum;
    RobotParams p;
    p.battery_v = o.battery_v;
    // Has to be finished before the Robot is built, because its constructor takes the parameters
    // by value and later changes to p would not reach it.
    for (const auto& [name, v] : o.params)
        for (const auto& n : kParamNames)
            if (name == n.name) p.*(n.field) = v;

    // Locals are destroyed in reverse order, so the feed, the robot and the sensor go before the
    // board they were built on. Keep the board first.
    Board board;
    ImuDouble imu(board);
    Robot robot(board, p);
    robot.hold(o.tilt_deg);
    // A fixed release time replaces the release at the start of the control cycle, so that one is
    // switched off first. Otherwise the robot could be let go before the chosen moment.
    if (o.release_s) {
        robot.release_on_control_cycle(false);
        robot.release_at(to_ticks(*o.release_s));
    }
    // Push times count from the start of the simulation, not from the release.
    for (const auto& [t, ns] : o.pushes) robot.push(to_ticks(t), ns);
    RobotImuFeed feed(board, imu, robot, o.seed);
    // Set before the board runs, so the firmware meets the faults from its first bus access.
    // Several can be in force at once, as all act on the same device; of two id= entries the later
    // one stays.
    for (const auto& f : o.sensor_faults) {
        Mpu6050& dev = imu.device();
        uint64_t n = 0;
        if (f == "absent") dev.set_absent(true);
        if (f == "sda-low") dev.set_sda_stuck_low(true);
        if (f == "no-pullups") dev.set_board_pullups(false);
        if (f.rfind("id=", 0) == 0 && parse_u64(f.substr(3), &n)) dev.set_identity(uint8_t(n));
        if (f.rfind("nack=", 0) == 0 && parse_u64(f.substr(5), &n)) dev.set_nack_at_byte(int(n));
    }
    bind_firmware(board);

    uint64_t cycles = 0;
    board.set_handler(kExti9_5Vector, [&] {
        if (!board.pins().level(kSensorInt)) ++cycles;
        EXTI9_5_IRQHandler();
    });

    // With a null stream the printer still collects the text but prints nothing.
    ConsolePrinter printer(o.quiet ? nullptr : console);
    board.usart1().on_byte([&](const Usart::Byte& b) { printer.put(b.at, b.value); });

    std::unique_ptr<std::FILE, FileCloser> csv;
    if (!o.csv.empty()) {
        make_parent_dirs(o.csv);
        csv.reset(std::fopen(o.csv.c_str(), "w"));
        // Gives up before anything is simulated, so a long run is not spent on output that cannot
        // be saved.
        if (!csv) {
            sum.failure = true;
            sum.reason = "cannot write " + o.csv;
            return sum;
        }
        // plot_csv picks columns by position (1, 2 and 4 to 8), so a column inserted among these
        // shifts its curves. The fprintf in the step callback must keep the same 13 fields in the
        // same order.
        std::fputs(
            "time_s,pitch_deg,pitch_rate_dps,cmd_left,cmd_right,wheel_left_m_s,wheel_right_m_s,"
            "speed_m_s,distance_m,current_left_a,current_right_a,held,fallen\n",
            csv.get());
    }
    std::unique_ptr<VcdTrace> vcd;
    if (!o.vcd.empty()) {
        make_parent_dirs(o.vcd);
        vcd = std::make_unique<VcdTrace>(board, o.vcd);
        for (const auto& [pin, name] : kTracedPins) vcd->add(pin, name);
        vcd->start();
    }

    Welford pitch;
    double max_speed = 0;
    // Runs after each 1 ms step, so a 10 s run writes about 10,000 rows. It refers to local
    // variables of this function, which therefore must live until the run is over.
    robot.on_step([&](const Robot& r) {
        if (csv) {
            std::fprintf(csv.get(),
                         "%.3f,%.5f,%.4f,%.0f,%.0f,%.5f,%.5f,%.5f,%.5f,%.4f,%.4f,%d,%d\n",
                         seconds(r.time()), r.pitch_deg(), r.pitch_rate_dps(), r.command(0),
                         r.command(1), r.wheel_speed(0), r.wheel_speed(1), r.speed(), r.distance(),
                         r.current(0), r.current(1), r.held() ? 1 : 0, r.fallen() ? 1 : 0);
        }
        // The CSV row above is written while the robot is held as well, but speed, fall and pitch
        // statistics begin only with the release.
        if (r.released_at() == kNever) return;
        max_speed = std::max(max_speed, std::fabs(r.speed()));
        // A negative fell_at_s means no fall yet. Once set it no longer passes the test, so the
        // time of the first fall is kept.
        if (r.fallen() && sum.fell_at_s < 0) sum.fell_at_s = seconds(r.time());
        // Leaves out the first second after release, so that the recovery from the starting tilt
        // does not enter the figures: released at 0.5 s, sampling starts at 1.5 s. Samples after a
        // fall do count.
        if (r.time() >= r.released_at() + kTicksPerSecond) pitch.add(r.pitch_deg());
    });

    auto wall0 = std::chrono::steady_clock::now();
    Board::Result res = board.run(firmware_main, to_ticks(o.duration_s));
    sum.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();

    sum.failure = res.failure;
    sum.reason = res.reason;
    // The time actually reached, which can be short of the requested duration when the run fails.
    sum.sim_s = seconds(res.end);
    sum.speed_factor = sum.wall_s > 0 ? sum.sim_s / sum.wall_s : 0;
    sum.cycles = cycles;
    sum.resets = board.stats().resets;
    // -1 stands for never released; the check at the end and format_summary both test for a
    // negative value.
    sum.released_s = robot.released_at() == kNever ? -1 : seconds(robot.released_at());
    // Repeats the one-second delay of the step callback, and the two have to change together.
    sum.stats_from_s = sum.released_s < 0 ? 0 : sum.released_s + 1;
    sum.samples = pitch.n;
    sum.pitch_mean = pitch.mean;
    sum.pitch_std = pitch.stddev();
    sum.pitch_max_abs = pitch.max_abs;
    sum.max_speed = max_speed;
    // Either sign of a fall is enough, so a robot that fell during the run is reported even if it
    // is no longer down at the end.
    sum.fell = robot.fallen() || sum.fell_at_s >= 0;
    sum.distance_m = robot.distance();
    sum.final_pitch = robot.pitch_deg();
    sum.console = printer.text();
    if (vcd) {
        vcd->stop();
        sum.trace_note = o.vcd + " (" + std::to_string(vcd->changes()) + " pin changes)";
    }
    // A run that reached its end with the robot still held tested nothing, so it is turned into a
    // failure. An earlier failure keeps its own reason.
    if (!sum.failure && sum.released_s < 0) {
        sum.failure = true;
        sum.reason = "the control cycle never started: the robot was still held at the end";
    }
    return sum;
}

std::string format_summary(const RunSummary& s) {
    // Shared by all the parts below, so each is appended to out before the next is formatted.
    // snprintf cuts text that does not fit, such as a very long reason.
    char buf[2048];
    std::string out;
    std::snprintf(buf, sizeof buf,
                  "---- run summary ----\n"
                  "ended:             %s%s\n"
                  "simulated:         %.3f s in %.3f s wall (%.1fx real time)\n"
                  "control cycles:    %llu\n"
                  "MCU resets:        %llu\n",
                  s.reason.c_str(), s.failure ? " (FAILED)" : "", s.sim_s, s.wall_s, s.speed_factor,
                  static_cast<unsigned long long>(s.cycles),
                  static_cast<unsigned long long>(s.resets));
    out += buf;
    if (s.released_s < 0) {
        out += "released:          never\n";
    } else {
        std::snprintf(buf, sizeof buf, "released:          at %.3f s\n", s.released_s);
        out += buf;
        // There are no samples when the run ended within a second of the release. Printing the
        // zero mean and spread would then look like a perfect balance.
        if (s.samples > 0) {
            std::snprintf(buf, sizeof buf,
                          "pitch from %.3f s:  mean %+.3f deg, std %.3f deg, max |%.3f| deg\n",
                          s.stats_from_s, s.pitch_mean, s.pitch_std, s.pitch_max_abs);
        } else {
            std::snprintf(buf, sizeof buf,
                          "pitch statistics:  none (less than a second after release)\n");
        }
        out += buf;
        if (s.fell) {
            std::snprintf(buf, sizeof buf,
                          "fell:              yes, at %.3f s (pitch now %.1f deg)\n", s.fell_at_s,
                          s.final_pitch);
        } else {
            std::snprintf(buf, sizeof buf, "fell:              no (pitch now %.3f deg)\n",
                          s.final_pitch);
        }
        out += buf;
        // Distance is signed, + = forward, and is where the robot ended up. The top speed is a
        // magnitude, taken in either direction.
        std::snprintf(buf, sizeof buf, "travelled:         %+.3f m (top speed %.3f m/s)\n",
                      s.distance_m, s.max_speed);
        out += buf;
    }
    if (!s.trace_note.empty()) out += "trace:             " + s.trace_note + "\n";
    return out;
}

// ---- plot --------------------------------------------------------------------------------

std::string plot_csv(const std::string& csv, const std::string& png) {
    // An empty return string means the plot was made; otherwise it is the message for the user.
    // The shell looks for gnuplot first, so a missing program gets advice instead of a bare shell
    // error.
    if (std::system("command -v gnuplot >/dev/null 2>&1") != 0)
        return "gnuplot is not installed: apt-get install gnuplot-nox (or scripts/install-deps)";
    make_parent_dirs(png);
    // The script sits next to the picture, in a directory that has just been created, and is
    // removed again whether gnuplot succeeds or not.
    std::string script = png + ".gp.tmp";
    {
        // The inner block closes the file before gnuplot starts. Without it the script could still
        // be in the stdio buffer and gnuplot would read an empty file.
        std::unique_ptr<std::FILE, FileCloser> f(std::fopen(script.c_str(), "w"));
        if (!f) return "cannot write " + script;
        const std::string d = gnuplot_quote(csv);
        // "skip 1" passes over the header row, and '' in a plot command means the same file again.
        // The four %s are the picture and the CSV once for each of the three panels, already
        // quoted.
        std::fprintf(f.get(),
                     "set terminal pngcairo size 1100,900 font ',10'\n"
                     "set output %s\n"
                     "set datafile separator ','\n"
                     "set grid\n"
                     "set autoscale xfix\n"
                     "set key top right\n"
                     "set multiplot layout 3,1 title 'Vardo on the simulated robot'\n"
                     "set ylabel 'pitch (deg)'\n"
                     "plot %s skip 1 using 1:2 with lines lw 1 title 'pitch'\n"
                     "set ylabel 'motor command (PWM counts)'\n"
                     "plot %s skip 1 using 1:4 with lines title 'left', "
                     "'' skip 1 using 1:5 with lines title 'right'\n"
                     "set ylabel 'wheel speed (m/s)'\n"
                     "set key bottom right\n"
                     "set xlabel 'time (s)'\n"
                     "plot %s skip 1 using 1:6 with lines title 'left', "
                     "'' skip 1 using 1:7 with lines title 'right', "
                     "'' skip 1 using 1:8 with lines lw 2 title 'robot'\n"
                     "unset multiplot\n",
                     gnuplot_quote(png).c_str(), d.c_str(), d.c_str(), d.c_str());
    }
    std::string cmd = "gnuplot '";
    // Within single quotes the shell has no escape, so a quote in the path closes the string, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : script) cmd += c == '\'' ? std::string("'\\''") : std::string(1, c);
    // Sends gnuplot's error output into the pipe as well, where it becomes part of the returned
    // message.
    cmd += "' 2>&1";
    std::string output;
    if (std::FILE* pipe = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, pipe)) output += buf;
        // Called once the loop has read to the end of the output, so gnuplot is not left writing
        // into a closed pipe. A nonzero status covers a failed gnuplot and a failed shell alike.
        int rc = pclose(pipe);
        std::remove(script.c_str());
        if (rc != 0) return "gnuplot failed: " + output;
        return "";
    }
    // Reached only when popen itself failed; the script has to be removed on this path too.
    std::remove(script.c_str());
    return "cannot run gnuplot";
}

}  // namespace vardo::sim
