// Will it balance? The same fixed scenarios on the PC build with an ideal sensor, the PC
// build with the modelled sensor and the MCU image, beside what the linear model of the
// balance loop predicts, as one table; then each stability boundary the linear model
// prints, found again by bisecting runs of the PC build with the ideal sensor.
//
//   build/host-fast/bench/fidelity [IMAGE] [--jobs N] [--seeds N] [--quick]
//   build/host-fast/bench/fidelity --probe PARAM VALUE SECONDS
//
// IMAGE defaults to build/arm/Vardo.elf. Independent runs go to N worker processes (the
// firmware linked into the PC program keeps its state in globals: one run per process at a
// time). --quick leaves the boundaries out. --probe shows one linear-regime run near a bound.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emu/target.h"
#include "sim/robot/stability.h"
#include "sim/run/run.h"

using namespace vardo;

namespace {

std::string g_image = "build/arm/Vardo.elf";

enum Column { Ideal, Modelled, Image, kColumns };
const char* const kColumnName[] = {"PC, ideal sensor", "PC, modelled", "image"};

// ---- one run

sim::RunResult run(sim::Scenario sc, Column c) {
    static std::unique_ptr<emu::EmulatedImage> image;  // one per worker process
    sim::RunOptions o;
    o.record_console = false;
    sc.sensor = c == Ideal ? sim::SensorKind::Ideal : sim::SensorKind::Modelled;
    if (c == Image) {
        if (!image) image = std::make_unique<emu::EmulatedImage>(g_image);
        o.firmware = image.get();
    }
    return sim::run_scenario(sc, o);
}

bool fell(const sim::RunResult& r) {
    return r.failure || r.fell_at_s >= 0 || r.fallen_at_end;
}

// Time from release after which |pitch| stays within `band` degrees; < 0: fell or never.
double settle_time(const sim::RunResult& r, double band) {
    if (fell(r) || r.released_s < 0) return -1;
    double last_out = r.released_s;
    for (const auto& s : r.samples)
        if (s.t_s >= r.released_s && std::fabs(s.pitch_deg) > band) last_out = s.t_s;
    if (!r.samples.empty() && last_out > r.samples.back().t_s - 1) return -1;
    return last_out - r.released_s;
}

// Mean forward speed over the run's last `span` seconds.
double cruise(const sim::RunResult& r, double span) {
    double sum = 0;
    int n = 0;
    for (const auto& s : r.samples)
        if (s.t_s > r.sim_s - span) sum += s.speed, ++n;
    return n ? sum / n : 0;
}

// ---- workers: each job runs in a process of its own and hands back a few numbers

struct Job {
    std::string name;
    std::function<std::vector<double>()> work;
    std::vector<double> out;
};

void run_jobs(std::vector<Job>& jobs, int workers, const char* what) {
    struct Child {
        pid_t pid;
        int fd;
        size_t job;
    };
    std::vector<Child> running;
    size_t next = 0, done = 0;
    const auto t0 = std::chrono::steady_clock::now();
    auto reap_one = [&] {
        int status = 0;
        const pid_t pid = wait(&status);
        if (pid < 0) return;
        for (size_t i = 0; i < running.size(); ++i) {
            if (running[i].pid != pid) continue;
            Job& j = jobs[running[i].job];
            double v;
            while (read(running[i].fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v))
                j.out.push_back(v);
            close(running[i].fd);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) j.out.clear();
            running.erase(running.begin() + static_cast<long>(i));
            ++done;
            const double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::fprintf(stderr, "  [%s %zu/%zu, %.0f s] %s\n", what, done, jobs.size(), s,
                         j.name.c_str());
            return;
        }
    };
    while (done < jobs.size()) {
        while (next < jobs.size() && static_cast<int>(running.size()) < workers) {
            int fds[2];
            if (pipe(fds) != 0) {
                std::perror("pipe");
                std::exit(1);
            }
            std::fflush(nullptr);
            const pid_t pid = fork();
            if (pid == 0) {
                close(fds[0]);
                int status = 0;
                try {
                    // The pipe holds far more than a job's few numbers: written at the end.
                    const auto v = jobs[next].work();
                    for (double x : v)
                        if (write(fds[1], &x, sizeof x) != static_cast<ssize_t>(sizeof x))
                            status = 1;
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "fidelity: %s: %s\n", jobs[next].name.c_str(), e.what());
                    status = 1;
                }
                close(fds[1]);
                _exit(status);
            }
            close(fds[1]);
            running.push_back({pid, fds[0], next++});
        }
        reap_one();
    }
}

// ---- scenarios

constexpr double kPushAt = 4.0;  // s from power-on: about 2.4 s after release

sim::Scenario scenario(double tilt, double seconds, uint64_t seed) {
    sim::Scenario sc;
    sc.tilt_deg = tilt;
    sc.duration_s = seconds;
    sc.seed = seed;
    return sc;
}

// Largest push (N s, magnitude) survived in the direction `sign`, bisected to 0.005 N s.
double largest_push(Column c, double sign, uint64_t seed) {
    auto survives = [&](double j) {
        sim::Scenario sc = scenario(5, kPushAt + 4, seed);
        sc.pushes.push_back({kPushAt, sign * j});
        return !fell(run(sc, c));
    };
    double good = 0, bad = 2.0;
    if (survives(bad)) return bad;
    while (bad - good > 0.005) {
        const double mid = 0.5 * (good + bad);
        (survives(mid) ? good : bad) = mid;
    }
    return good;
}

// ---- boundaries

struct Boundary {
    std::string name;                 // as --analyse names it
    double sim::RobotParams::*field;  // nullptr: the battery
    double predicted = 0;             // where the analysis puts it
    bool upper = false;               // holds below it
};

// Theil-Sen slope of log(envelope) against time: the median of the pairwise slopes, so that
// a burst in one window (the quantised loop's small limit cycle) does not decide it.
double growth_rate(const std::vector<double>& t, const std::vector<double>& env) {
    std::vector<double> slopes;
    for (size_t i = 0; i < t.size(); ++i)
        for (size_t j = i + 1; j < t.size(); ++j)
            slopes.push_back((std::log(std::max(env[j], 1e-9)) - std::log(std::max(env[i], 1e-9))) /
                             (t[j] - t[i]));
    if (slopes.empty()) return 0;
    std::nth_element(slopes.begin(), slopes.begin() + static_cast<long>(slopes.size() / 2),
                     slopes.end());
    return slopes[slopes.size() / 2];
}

constexpr double kLinearRunS = 62;     // s from power-on (60 after release)
constexpr double kGrowthLimit = 0.01;  // per s: an e-fold in 100 s or faster is growing

// Does the robot hold a 1 degree start? `linear_regime`: as the linear model sees it:
// Coulomb friction taken out (so the robot comes to rest instead of rolling on), 60 s,
// judged by how the pitch and speed envelopes (largest |.| per 4 s) grow or decay from 8 s
// on: near a bound the slowest mode takes tens of seconds to tell, and it starts small, so
// a size limit would judge the start, not the mode; a clamp-bound limit cycle (over 2
// degrees late in the run) is not holding. Otherwise the robot as it is, 26 s (24 after
// release, as --analyse's search), judged as it is: not fallen, and within 5 degrees over
// the last 8 s.
bool holds(const sim::RobotParams& p, bool linear_regime) {
    sim::Scenario sc = scenario(1, linear_regime ? kLinearRunS : 26, 1);
    sc.robot = p;
    if (linear_regime) sc.robot.coulomb_friction = 0;
    const sim::RunResult r = run(sc, Ideal);
    if (fell(r)) return false;
    auto peaks = [&](double from, double to, double* pitch, double* speed) {
        *pitch = *speed = 0;
        for (const auto& s : r.samples) {
            const double t = s.t_s - r.released_s;
            if (t < from || t >= to) continue;
            *pitch = std::max(*pitch, std::fabs(s.pitch_deg));
            *speed = std::max(*speed, std::fabs(s.speed));
        }
    };
    double p1, v1;
    if (!linear_regime) {
        peaks(16, 24, &p1, &v1);
        return p1 < 5;
    }
    std::vector<double> t, pitch, speed;
    for (double from = 8; from + 4 <= kLinearRunS - 2; from += 4) {
        peaks(from, from + 4, &p1, &v1);
        t.push_back(from + 2), pitch.push_back(p1), speed.push_back(v1);
    }
    if (pitch.back() > 2) return false;
    return growth_rate(t, pitch) < kGrowthLimit && growth_rate(t, speed) < kGrowthLimit;
}

// One run of the linear regime at PARAM = VALUE, its envelopes per 4 s printed beside the
// linear model's slowest mode: to see how a run near a bound behaves.
bool probe(const char* name, double value, double seconds) {
    sim::RobotParams p;
    bool known = !std::strcmp(name, "battery");
    if (known) p.battery_v = value;
    for (const auto& info : sim::robot_param_table())
        if (info.name == std::string(name)) p.*(info.field) = value, known = true;
    if (!known) {
        std::fprintf(stderr, "fidelity: no parameter %s\n", name);
        return false;
    }
    const auto cl = sim::close_loop(p);
    std::printf("%s = %g: linear radius %.6f per 5 ms (tau %.3g s)\n", name, value, cl.radius,
                0.005 / std::log(cl.radius));
    p.coulomb_friction = 0;
    sim::Scenario sc = scenario(1, seconds, 1);
    sc.robot = p;
    const sim::RunResult r = run(sc, Ideal);
    std::printf("fell %d\n", fell(r) ? 1 : 0);
    for (double t = 0; t + 4 <= seconds - 2; t += 4) {
        double pm = 0, vm = 0;
        for (const auto& s : r.samples) {
            const double u = s.t_s - r.released_s;
            if (u < t || u >= t + 4) continue;
            pm = std::max(pm, std::fabs(s.pitch_deg));
            vm = std::max(vm, std::fabs(s.speed));
        }
        std::printf("  %4.0f s: pitch %.4f deg  speed %.4f m/s\n", t, pm, vm);
    }
    return true;
}

double& field_of(sim::RobotParams& p, const Boundary& b) {
    return b.field ? p.*(b.field) : p.battery_v;
}

// Bisects between a holding and a failing value, starting 6 % either side of the
// prediction (widened if that is no bracket), to 0.4 %. {bound, 1}, or {0, 0} when no
// bracket was found.
std::vector<double> bisect(const Boundary& b, bool linear_regime, double lo_limit,
                           double hi_limit) {
    const sim::RobotParams d;
    auto ok = [&](double v) {
        sim::RobotParams p = d;
        field_of(p, b) = v;
        return holds(p, linear_regime);
    };
    const double toward_good = b.upper ? -1 : 1;
    auto at = [&](double f) { return std::clamp(b.predicted * (1 + f), lo_limit, hi_limit); };
    double good = at(0.06 * toward_good), bad = at(-0.06 * toward_good);
    for (int i = 2; i <= 4 && !ok(good); ++i) good = at(0.06 * i * toward_good);
    for (int i = 2; i <= 4 && ok(bad); ++i) bad = at(-0.06 * i * toward_good);
    if (!ok(good) || ok(bad)) return {0, 0};
    while (std::fabs(good - bad) > 0.004 * b.predicted) {
        const double mid = 0.5 * (good + bad);
        (ok(mid) ? good : bad) = mid;
    }
    return {0.5 * (good + bad), 1};
}

// ---- printing

std::string num(double v, const char* fmt) {
    char b[32];
    std::snprintf(b, sizeof b, fmt, v);
    return b;
}

// Mean of a cell, or text for all-bad / mixed.
std::string show(const std::vector<double>& v, const char* fmt, const char* bad = "fell") {
    if (v.empty()) return "error";
    int n_bad = 0;
    double sum = 0;
    for (double x : v) {
        if (x < 0)
            ++n_bad;
        else
            sum += x;
    }
    const int n_good = static_cast<int>(v.size()) - n_bad;
    if (n_good == 0) return bad;
    std::string s = num(sum / n_good, fmt);
    if (n_bad) s += " (" + std::to_string(n_bad) + "/" + std::to_string(v.size()) + " " + bad + ")";
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    int workers = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) - 1);
    int seeds = 3;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--jobs") && i + 1 < argc)
            workers = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--seeds") && i + 1 < argc)
            seeds = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--quick"))
            quick = true;
        else if (!std::strcmp(argv[i], "--probe") && i + 3 < argc) {
            return probe(argv[i + 1], std::atof(argv[i + 2]), std::atof(argv[i + 3])) ? 0 : 2;
        } else
            g_image = argv[i];
    }
    try {
        emu::EmulatedImage probe(g_image);  // a missing or foreign image: said before any run
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fidelity: %s\n", e.what());
        return 1;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const sim::RobotParams defaults;
    const sim::StabilityReport lin = sim::analyse_stability(defaults);

    // The scenarios: a list of measures per column, each measure a list over seeds.
    struct Row {
        std::string label, fmt, bad;
        std::string linear;
        std::vector<double> cell[kColumns];
    };
    std::vector<Row> rows;
    std::vector<Job> jobs;
    // Indexes of a job's numbers: rows[r].cell[c] gets out[k] of job j.
    struct Sink {
        size_t row;
        Column col;
        size_t k;
    };
    std::vector<std::vector<Sink>> sinks;
    auto add_row = [&](std::string label, std::string fmt, std::string linear,
                       std::string bad = "fell") {
        rows.push_back({std::move(label), std::move(fmt), std::move(bad), std::move(linear), {}});
        return rows.size() - 1;
    };
    auto add_job = [&](std::string name, std::function<std::vector<double>()> w,
                       std::vector<Sink> s) {
        jobs.push_back({std::move(name), std::move(w), {}});
        sinks.push_back(std::move(s));
    };
    auto seeds_of = [&](Column c) { return c == Ideal ? 1 : seeds; };

    const sim::Cruise cruise12 = lin.cruise;
    const size_t r5 =
        add_row("recovery from 5 deg: inside 1 deg from (s)", "%.3f",
                lin.settle_5deg_s >= 0 ? num(lin.settle_5deg_s, "%.3f") : "never", "never");
    // The analysis's response to a tilt let go (clamp, Coulomb friction and gravity's sine
    // included).
    auto settle_predicted = [&](double tilt) {
        const auto pitch =
            sim::released_tilt_response(defaults, sim::ControlLaw{}, tilt * M_PI / 180, 12, 1e-3);
        long last = -1;
        for (size_t k = 0; k < pitch.size(); ++k)
            if (std::fabs(pitch[k]) > M_PI / 180) last = static_cast<long>(k);
        return last < 0 || last > 11000 ? std::string("never") : num((last + 1) * 1e-3, "%.3f");
    };
    const size_t r35 = add_row("recovery from 35 deg: inside 1 deg from (s)", "%.3f",
                               settle_predicted(35), "never");
    const size_t rstd = add_row("pitch std from 1 s after release (deg)", "%.3f", "-");
    const size_t rmax = add_row("pitch max |.| from 1 s after release (deg)", "%.3f", "-");
    const size_t rcru = add_row("cruise speed, last 4 s of 12 s (m/s)", "%.3f",
                                cruise12.exists ? num(cruise12.speed, "%.3f") : "0");
    const size_t rpf = add_row("largest push survived, forward (N s)", "%.3f", "-");
    const size_t rpb = add_row("largest push survived, backward (N s)", "%.3f", "-");
    for (Column c : {Ideal, Modelled, Image}) {
        for (int s = 1; s <= seeds_of(c); ++s) {
            const uint64_t seed = static_cast<uint64_t>(s);
            add_job(std::string(kColumnName[c]) + " recovery and steady state, seed " +
                        std::to_string(s),
                    [=] {
                        const auto a = run(scenario(5, 12, seed), c);
                        const auto b = run(scenario(35, 12, seed), c);
                        return std::vector<double>{
                            settle_time(a, 1), settle_time(b, 1), fell(a) ? -1 : a.pitch_std,
                            fell(a) ? -1 : a.pitch_max_abs, fell(a) ? -1 : cruise(a, 4)};
                    },
                    {{r5, c, 0}, {r35, c, 1}, {rstd, c, 2}, {rmax, c, 3}, {rcru, c, 4}});
            add_job(std::string(kColumnName[c]) + " push forward, seed " + std::to_string(s),
                    [=] { return std::vector<double>{largest_push(c, 1, seed)}; }, {{rpf, c, 0}});
            add_job(std::string(kColumnName[c]) + " push backward, seed " + std::to_string(s),
                    [=] { return std::vector<double>{largest_push(c, -1, seed)}; }, {{rpb, c, 0}});
        }
    }
    for (double v : {9.0, 10.5, 12.6}) {
        sim::RobotParams p;
        p.battery_v = v;
        const auto a = sim::analyse_stability(p);
        std::string pred = a.loop.stable() ? "stable" : "unstable";
        if (a.loop.stable() && a.cruise.exists)
            pred += a.cruise.beyond_clamp ? ", cruise beyond clamp"
                                          : ", " + num(a.cruise.speed, "%.3f") + " m/s";
        const size_t rb = add_row("battery " + num(v, "%.1f") + " V: pitch std (deg)", "%.3f",
                                  a.loop.stable() ? "stable" : "unstable");
        const size_t rc =
            add_row("battery " + num(v, "%.1f") + " V: cruise (m/s)", "%.3f",
                    a.loop.stable() && a.cruise.exists
                        ? (a.cruise.beyond_clamp ? "beyond clamp" : num(a.cruise.speed, "%.3f"))
                        : "-");
        for (Column c : {Ideal, Modelled, Image})
            for (int s = 1; s <= seeds_of(c); ++s) {
                const uint64_t seed = static_cast<uint64_t>(s);
                add_job(std::string(kColumnName[c]) + " battery " + num(v, "%.1f") + " V, seed " +
                            std::to_string(s),
                        [=] {
                            sim::Scenario sc = scenario(5, 12, seed);
                            sc.robot.battery_v = v;
                            const auto r = run(sc, c);
                            return std::vector<double>{fell(r) ? -1 : r.pitch_std,
                                                       fell(r) ? -1 : cruise(r, 4)};
                        },
                        {{rb, c, 0}, {rc, c, 1}});
            }
    }
    const size_t r45 = add_row("45 deg start: falls at (s after release)", "%.3f",
                               "- (motors cut beyond 40 deg)", "stands");
    for (Column c : {Ideal, Modelled, Image})
        for (int s = 1; s <= seeds_of(c); ++s) {
            const uint64_t seed = static_cast<uint64_t>(s);
            add_job(std::string(kColumnName[c]) + " 45 deg start, seed " + std::to_string(s),
                    [=] {
                        const auto r = run(scenario(45, 6, seed), c);
                        return std::vector<double>{
                            fell(r) && r.fell_at_s >= 0 ? r.fell_at_s - r.released_s : -1};
                    },
                    {{r45, c, 0}});
        }

    // The boundaries: each one --analyse prints (not a range's end), bisected twice: the
    // linear model's against runs without Coulomb friction, the robot's as it is against
    // runs of it unchanged.
    struct BoundRow {
        Boundary linear, as_is;
        bool as_is_found = false;
        size_t job_linear = 0, job_robot = 0;
    };
    std::vector<BoundRow> brows;
    if (!quick) {
        const std::vector<std::string> wanted = {"battery",          "ke",         "resistance",
                                                 "gear_ratio",       "com_height", "counts_per_rev",
                                                 "viscous_friction", "efficiency", "wheel_radius",
                                                 "rotor_inertia"};
        for (const auto& g : lin.params) {
            if (std::find(wanted.begin(), wanted.end(), g.name) == wanted.end() || !g.matters)
                continue;
            double sim::RobotParams::*field = nullptr;
            double lo = sim::kMinBatteryV, hi = sim::kMaxBatteryV;
            for (const auto& info : sim::robot_param_table())
                if (g.name == info.name) field = info.field, lo = info.min, hi = info.max;
            for (bool upper : {false, true}) {
                if (upper ? g.high_is_edge : g.low_is_edge) continue;
                const auto& a = upper ? g.robot_high : g.robot_low;
                BoundRow br{{g.name, field, upper ? g.high : g.low, upper},
                            {g.name, field, a.value, upper},
                            a.found};
                const std::string side = upper ? " (upper)" : " (lower)";
                br.job_linear = jobs.size();
                const Boundary bl = br.linear, ba = br.as_is;
                add_job("boundary " + g.name + side + ", no Coulomb friction",
                        [=] { return bisect(bl, true, lo, hi); }, {});
                br.job_robot = jobs.size();
                if (a.found)
                    add_job("boundary " + g.name + side + ", as it is",
                            [=] { return bisect(ba, false, lo, hi); }, {});
                brows.push_back(br);
            }
        }
    }

    std::fprintf(stderr, "fidelity: %zu jobs on %d worker processes\n", jobs.size(), workers);
    // The boundaries take longest: start them first.
    std::vector<size_t> order(jobs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_partition(order.begin(), order.end(),
                          [&](size_t i) { return jobs[i].name.rfind("boundary", 0) == 0; });
    std::vector<Job> ordered;
    for (size_t i : order) ordered.push_back(jobs[i]);
    run_jobs(ordered, workers, "run");
    for (size_t k = 0; k < order.size(); ++k) jobs[order[k]].out = ordered[k].out;
    for (size_t j = 0; j < jobs.size(); ++j)
        for (const Sink& s : sinks[j])
            rows[s.row].cell[s.col].push_back(s.k < jobs[j].out.size() ? jobs[j].out[s.k] : NAN);

    std::printf("Fidelity: the same scenarios on three builds and the analysis (--analyse)\n");
    std::printf(
        "(default robot; the modelled sensor and the image over %d seeds, mean shown; "
        "the ideal sensor has no noise: one run)\n\n",
        seeds);
    std::printf("| scenario | %s | %s | %s | analysis |\n|---|---|---|---|---|\n", kColumnName[0],
                kColumnName[1], kColumnName[2]);
    for (const Row& r : rows) {
        std::printf("| %s |", r.label.c_str());
        for (int c = 0; c < kColumns; ++c) {
            std::vector<double> v;
            bool error = false;
            for (double x : r.cell[c]) std::isnan(x) ? void(error = true) : v.push_back(x);
            std::printf(" %s |", error ? "error" : show(v, r.fmt.c_str(), r.bad.c_str()).c_str());
        }
        std::printf(" %s |\n", r.linear.c_str());
    }
    int status = 0;
    if (!brows.empty()) {
        std::printf(
            "\nStability boundaries, each parameter alone, found again by bisecting runs of the "
            "PC build with the ideal sensor (1 deg start). The linear model (eigenvalues) "
            "against runs without Coulomb friction, 60 s, judged by the growth or decay of the "
            "pitch "
            "and speed envelopes from 8 s on; the robot as it is (--analyse's \"as it is\": the "
            "linear plant with the PWM clamp, Coulomb friction, gravity's sine and the "
            "firmware's schedule) "
            "against runs of the robot unchanged, 24 s after release, judged as it judges: not "
            "fallen and within 5 deg over the last 8 s.\n\n");
        std::printf(
            "| parameter | linear model | runs, no Coulomb friction | off by | linear "
            "model there | as it is (--analyse) | runs, as it is | off by "
            "|\n|---|---|---|---|---|---|---|---|\n");
        for (const auto& br : brows) {
            const auto& a = jobs[br.job_linear].out;
            auto found = [&](const std::vector<double>& o) {
                return o.size() == 2 && o[1] > 0 ? num(o[0], "%.4g") : std::string("no bracket");
            };
            auto off = [&](const std::vector<double>& o, double want) {
                if (!(o.size() == 2 && o[1] > 0)) return std::string("-");
                const double rel = 100 * (o[0] - want) / want;
                return num(rel, "%+.1f %%") + (std::fabs(rel) > 2 ? " (over 2 %)" : "");
            };
            std::string as_is = br.as_is_found ? num(br.as_is.predicted, "%.4g")
                                               : "holds to " + num(br.as_is.predicted, "%.4g");
            std::string runs = "-", runs_off = "-";
            if (br.as_is_found) {
                const auto& b = jobs[br.job_robot].out;
                runs = found(b);
                runs_off = off(b, br.as_is.predicted);  // marked, not held to 2 %: an estimate
            }
            // How fast the linear model says the robot departs at the runs' bound: a run of
            // 60 s cannot tell a mode that grows or decays much more slowly than that.
            std::string growth = "-";
            if (a.size() == 2 && a[1] > 0) {
                sim::RobotParams q;
                field_of(q, br.linear) = a[0];
                const auto cl = sim::close_loop(q);
                if (cl.finite && cl.radius > 0 && cl.radius != 1)
                    growth = num(std::fabs(0.005 / std::log(cl.radius)), "%.3g s") +
                             (cl.radius > 1 ? " growing" : " decaying");
            }
            std::printf("| %s (%s) | %.4g | %s | %s | %s | %s | %s | %s |\n",
                        br.linear.name.c_str(), br.linear.upper ? "upper" : "lower",
                        br.linear.predicted, found(a).c_str(), off(a, br.linear.predicted).c_str(),
                        growth.c_str(), as_is.c_str(), runs.c_str(), runs_off.c_str());
            if (!(a.size() == 2 && a[1] > 0) ||
                std::fabs(a[0] - br.linear.predicted) > 0.02 * br.linear.predicted)
                status = 1;
        }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("\n(%.0f s wall on %d worker processes)\n", s, workers);
    if (status)
        std::printf("A linear boundary found by runs is more than 2 %% from the analysis.\n");
    // The 5 deg recovery: the ideal sensor's run against the linear model, within 5 %.
    const auto& ideal5 = rows[r5].cell[Ideal];
    if (ideal5.empty() || ideal5[0] < 0 || lin.settle_5deg_s < 0 ||
        std::fabs(ideal5[0] - lin.settle_5deg_s) > 0.05 * lin.settle_5deg_s) {
        std::printf(
            "The 5 deg recovery of the ideal-sensor run is more than 5 %% from the linear "
            "model.\n");
        status = 1;
    }
    return status;
}
