#include "tools/vardo-sim/options.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace vardo::tool {

namespace {

bool parse_double(const std::string& s, double* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

bool parse_u64(const std::string& s, uint64_t* out) {
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (end != s.c_str() + s.size() || errno == ERANGE) return false;
    *out = v;
    return true;
}

}  // namespace

std::string usage(const std::string& program) {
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
    sim::RobotParams p;
    std::string out;
    for (const auto& n : sim::robot_param_table()) {
        char line[128];
        std::snprintf(line, sizeof line, "  %-20s %-12g %s\n", n.name, p.*(n.field), n.unit);
        out += line;
    }
    return out;
}

ParseResult parse_options(const std::vector<std::string>& args) {
    ParseResult r;
    Options& o = r.options;
    sim::Scenario& sc = o.scenario;
    auto fail = [&r](const std::string& msg) {
        r.error = msg;
        return r;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        std::string opt = args[i], value;
        bool has_inline = false;
        if (auto eq = opt.find('='); opt.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = opt.substr(eq + 1);
            opt = opt.substr(0, eq);
            has_inline = true;
        }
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
        static const char* kWithValue[] = {"--duration", "--tilt", "--release", "--push",
                                           "--battery",  "--seed", "--param",   "--csv",
                                           "--plot",     "--vcd",  "--sensor"};
        bool known = false;
        for (const char* k : kWithValue) known = known || opt == k;
        if (!known) return fail("unknown option '" + args[i] + "' (try --help)");
        if (!has_inline) {
            if (i + 1 >= args.size()) return fail(opt + " needs a value");
            value = args[++i];
        }
        double v = 0;
        if (opt == "--duration") {
            if (!parse_double(value, &v) || v <= 0 || v > 3600)
                return fail("--duration wants seconds in (0, 3600], not '" + value + "'");
            sc.duration_s = v;
        } else if (opt == "--tilt") {
            if (!parse_double(value, &v) || std::fabs(v) >= 80)
                return fail("--tilt wants degrees between -80 and 80, not '" + value + "'");
            sc.tilt_deg = v;
        } else if (opt == "--release") {
            if (!parse_double(value, &v) || v < 0)
                return fail("--release wants seconds >= 0, not '" + value + "'");
            sc.release_s = v;
        } else if (opt == "--push") {
            auto colon = value.find(':');
            double t = 0, ns = 0;
            if (colon == std::string::npos || !parse_double(value.substr(0, colon), &t) ||
                !parse_double(value.substr(colon + 1), &ns) || t < 0 || std::fabs(ns) > 100)
                return fail("--push wants TIME:IMPULSE (seconds >= 0 : N s), not '" + value + "'");
            sc.pushes.push_back({t, ns});
        } else if (opt == "--battery") {
            if (!parse_double(value, &v) || v < 0 || v > 30)
                return fail("--battery wants volts in [0, 30], not '" + value + "'");
            sc.robot.battery_v = v;
        } else if (opt == "--seed") {
            uint64_t s = 0;
            if (!parse_u64(value, &s))
                return fail("--seed wants an unsigned integer, not '" + value + "'");
            sc.seed = s;
        } else if (opt == "--param") {
            if (value == "list") return fail("robot parameters:\n" + parameter_table());
            auto eq = value.find('=');
            std::string name = value.substr(0, eq);
            if (eq == std::string::npos || !sim::find_robot_param(name))
                return fail("--param wants NAME=VALUE with a NAME of:\n" + parameter_table());
            if (!parse_double(value.substr(eq + 1), &v) || v < 0)
                return fail("--param " + name + " wants a number >= 0, not '" +
                            value.substr(eq + 1) + "'");
            sc.robot.*(sim::find_robot_param(name)->field) = v;
        } else if (opt == "--sensor") {
            uint64_t n = 0;
            bool ok = value == "absent" || value == "sda-low" || value == "no-pullups" ||
                      (value.rfind("id=", 0) == 0 && parse_u64(value.substr(3), &n) && n < 256) ||
                      (value.rfind("nack=", 0) == 0 && parse_u64(value.substr(5), &n) && n > 0 &&
                       n < 1000);
            if (!ok)
                return fail("--sensor wants absent, sda-low, no-pullups, id=0xNN or nack=K, not '" +
                            value + "'");
            sc.faults.push_back({value, 0});
        } else if (value.empty()) {
            return fail(opt + " needs a file name");
        } else if (opt == "--csv") {
            o.csv = value;
        } else if (opt == "--plot") {
            o.plot = value;
        } else {
            o.vcd = value;
        }
    }
    if (!r.error.empty()) return r;
    if (sc.release_s && *sc.release_s >= sc.duration_s)
        return fail("--release must come before the end of the run");
    if (!o.plot.empty() && o.csv.empty())
        return fail("--plot needs --csv (the plot is made from it)");
    return r;
}

}  // namespace vardo::tool
