#include "sim/robot/stability.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <cstdio>
#include <future>
#include <map>
#include <unsupported/Eigen/MatrixFunctions>

namespace vardo::sim {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kMinBattery = kMinBatteryV, kMaxBattery = kMaxBatteryV;
constexpr int kX = 6;  // continuous states
constexpr int kPhiL = 1, kPhiR = 2;
// The discrete state: x (6), the command acting (2), the command written but not yet taken
// by the robot (2), each wheel's angle relative to the body at its last read (2), the law's
// memory (2), and the pitch of the last few samples (those still in the sensor's FIFO).
constexpr int kAct = 6, kPend = 8, kRelMem = 10, kLastPitch = 12, kFilter = 13, kHist = 14;

// exp([[A B] [0 0]] t) = [[Phi(t) Gamma(t)] [0 I]]: the state's transition and the effect of
// a constant input held for t.
void zoh(const LinearPlant& pl, double t, Eigen::Matrix<double, 6, 6>& phi,
         Eigen::Matrix<double, 6, 2>& gamma) {
    Eigen::Matrix<double, 8, 8> m = Eigen::Matrix<double, 8, 8>::Zero();
    m.topLeftCorner<6, 6>() = pl.A * t;
    m.topRightCorner<6, 2>() = pl.B * t;
    Eigen::Matrix<double, 8, 8> e = m.exp();
    phi = e.topLeftCorner<6, 6>();
    gamma = e.topRightCorner<6, 2>();
}

// What the firmware does over one sample period, from its sample on.
struct SampleSpec {
    bool runs = false;   // a control cycle runs on this sample
    int age = 0;         // samples newer than the packet it reads last (the FIFO's backlog)
    double enc_s = 0;    // the encoders read this long after the sample
    double write_s = 0;  // the robot takes the command this long after it (may pass a period)
    double pend_s = -1;  // the last period's command is taken this long after it; < 0: none
};

// The firmware's schedule from its first control cycle on, `n` samples: cycle c toggles
// Flag_Target (odd c: two read-outs), counts towards the print; the FIFO gains a packet a
// sample and loses one per read-out that finds one.
std::vector<SampleSpec> firmware_schedule(const ControlLaw& law, int n) {
    std::vector<SampleSpec> out;
    const double T = law.period_s;
    if (!law.timed) {
        SampleSpec s;
        s.runs = true;
        s.write_s = std::clamp(law.latency_s + law.extra_latency_s, 0.0, T);
        for (int k = 0; k < n; ++k) out.push_back(s);
        return out;
    }
    auto taken = [&](double write) {
        const double t = law.sample_phase_s + write + law.extra_latency_s;
        return std::ceil(t / law.input_step_s - 1e-9) * law.input_step_s - law.sample_phase_s;
    };
    int fifo = 0, hold = 0;
    long c = 0;
    for (int k = 0; k < n; ++k) {
        SampleSpec s;
        ++fifo;
        if (hold > 0) {
            --hold;
        } else {
            ++c;
            const bool odd = c % 2 == 1;
            const bool two = odd && fifo >= 2;
            fifo -= two ? 2 : 1;
            s.runs = true;
            s.age = fifo;
            s.enc_s = odd ? law.packet_read_s : 0;
            s.write_s =
                taken(odd ? (two ? law.odd_two_write_s : law.odd_write_s) : law.even_write_s);
            if (law.print_every > 0 && c % law.print_every == 0) hold = law.print_skips;
        }
        if (!out.empty() && out.back().runs && out.back().write_s >= T)
            s.pend_s = out.back().write_s - T;
        out.push_back(s);
    }
    return out;
}

int history_depth(const ControlLaw& law) {
    return law.timed ? std::max(1, law.print_skips) : 1;
}

// The loop's linear maps, one sample period at a time, on any number of states at once
// (the columns of a matrix).
class Engine {
  public:
    Engine(const RobotParams& p, const ControlLaw& law)
        : p_(p), law_(law), pl_(linearise(p)), n_(kHist + history_depth(law)) {}
    int size() const { return n_; }
    bool finite() const { return pl_.A.allFinite() && pl_.B.allFinite(); }

    // One sample period. `clamp`: the commands clamped (a single state only). `trace`:
    // the pitch appended every `trace_step` from the sample on.
    void step(Eigen::MatrixXd& z, const SampleSpec& s, bool clamp = false,
              std::vector<double>* trace = nullptr, double trace_step = 1e-3,
              bool nonlinear = false) const {
        const double T = law_.period_s;
        const long cols = z.cols();
        Eigen::MatrixXd x = z.topRows(kX), u = z.middleRows(kAct, 2);
        const Eigen::MatrixXd pend = z.middleRows(kPend, 2);
        const Eigen::RowVectorXd pitch_now = z.row(0);
        const Eigen::RowVectorXd pitch_read = s.age == 0 ? pitch_now : z.row(kHist + s.age - 1);
        Eigen::MatrixXd u_new = Eigen::MatrixXd::Zero(2, cols), rel(2, cols);
        Eigen::RowVectorXd last_pitch = z.row(kLastPitch), filter = z.row(kFilter);
        struct Event {
            double t;
            int kind;  // 0 the pending command taken, 1 the encoders read, 2 the write taken
        };
        std::vector<Event> ev;
        if (s.pend_s >= 0) ev.push_back({s.pend_s, 0});
        if (s.runs) {
            ev.push_back({s.enc_s, 1});
            if (s.write_s < T) ev.push_back({s.write_s, 2});
        }
        std::stable_sort(ev.begin(), ev.end(), [](auto a, auto b) {
            return a.t < b.t || (a.t == b.t && a.kind < b.kind);
        });
        double t = 0, next_trace = 0;
        // Where asked, what the linear plant leaves out, held over steps of half a
        // millisecond: Coulomb friction as the voltage it costs each motor, and gravity's
        // sin(theta) for theta (the pitch column of A is gravity's alone, so the missing
        // torque's effect over a step is (Phi - I) on it).
        constexpr double kNonlinearStep = 5e-4;
        auto advance = [&](double to) {
            while (t < to - 1e-12) {
                if (trace && next_trace <= t + 1e-12) {
                    trace->push_back(x(0, 0));
                    next_trace += trace_step;
                }
                double dt = to - t;
                if (trace) dt = std::min(dt, next_trace - t);
                Eigen::MatrixXd drive = u;
                Eigen::RowVectorXd sag;
                if (nonlinear) {
                    dt = std::min(dt, kNonlinearStep);
                    for (int w = 0; w < 2; ++w)
                        for (long j = 0; j < cols; ++j)
                            drive(w, j) -=
                                p_.coulomb_friction *
                                std::tanh((x(4 + w, j) - x(3, j)) / p_.friction_smoothing) *
                                p_.resistance / (p_.efficiency * p_.ke);
                    sag = x.row(0).unaryExpr([](double th) { return std::sin(th) - th; });
                }
                const auto& [phi, gamma] = transition(dt);
                x = phi * x + gamma * drive;
                if (nonlinear) {
                    Eigen::Matrix<double, 6, 1> g = phi.col(0);
                    g[0] -= 1;
                    x += g * sag;
                }
                t += dt;
            }
        };
        const double counts = Robot::kEncoderTimerDirection * p_.counts_per_rev / (2 * kPi);
        for (const Event& e : ev) {
            advance(e.t);
            if (e.kind == 0) {
                u = pend;
            } else if (e.kind == 1) {
                for (long j = 0; j < cols; ++j) {
                    double tim[2];
                    for (int w = 0; w < 2; ++w) {
                        rel(w, j) = x(1 + w, j) - x(0, j);
                        tim[w] = (rel(w, j) - z(kRelMem + w, j)) * counts;
                    }
                    ControlLaw::Memory m{last_pitch[j], filter[j]};
                    auto cmd = law_.step(m, law_.deg_per_rad * pitch_read[j], tim[0], tim[1]);
                    last_pitch[j] = m.last_pitch;
                    filter[j] = m.filter;
                    for (int w = 0; w < 2; ++w) {
                        double c = cmd[static_cast<size_t>(w)];
                        if (clamp) c = std::clamp(c, -law_.limit, law_.limit);
                        u_new(w, j) = c * p_.battery_v / p_.pwm_period;
                    }
                }
            } else {
                u = u_new;
            }
        }
        advance(T);
        Eigen::MatrixXd out(n_, cols);
        out.topRows(kX) = x;
        out.middleRows(kAct, 2) = u;
        out.middleRows(kPend, 2) =
            s.runs && s.write_s >= T ? u_new : Eigen::MatrixXd::Zero(2, cols);
        out.middleRows(kRelMem, 2) = s.runs ? rel : Eigen::MatrixXd(z.middleRows(kRelMem, 2));
        out.row(kLastPitch) = last_pitch;
        out.row(kFilter) = filter;
        out.row(kHist) = pitch_now;
        for (int h = 1; h < n_ - kHist; ++h) out.row(kHist + h) = z.row(kHist + h - 1);
        z = out;
    }

  private:
    using Transition = std::pair<Eigen::Matrix<double, 6, 6>, Eigen::Matrix<double, 6, 2>>;
    const Transition& transition(double t) const {
        const long long key = std::llround(t * 1e10);
        auto it = cache_.find(key);
        if (it != cache_.end()) return it->second;
        Transition tr;
        zoh(pl_, static_cast<double>(key) * 1e-10, tr.first, tr.second);
        return cache_.emplace(key, tr).first->second;
    }
    const RobotParams& p_;
    const ControlLaw& law_;
    LinearPlant pl_;
    int n_;
    mutable std::map<long long, Transition> cache_;
};

// The map over a list of sample periods, the two wheel-angle directions left out: turning
// a wheel by an angle, its last read included, changes nothing else (two eigenvalues of
// exactly 1 that say where the robot stands, not how it balances).
Eigen::MatrixXd reduced_map(const Engine& e, const std::vector<SampleSpec>& specs) {
    const int n = e.size();
    // A period repeats a few kinds of sample period: each one's map built once.
    std::vector<std::pair<SampleSpec, Eigen::MatrixXd>> maps;
    Eigen::MatrixXd full = Eigen::MatrixXd::Identity(n, n);
    for (const auto& s : specs) {
        auto it = std::find_if(maps.begin(), maps.end(), [&](const auto& m) {
            const SampleSpec& a = m.first;
            return a.runs == s.runs && a.age == s.age && a.enc_s == s.enc_s &&
                   a.write_s == s.write_s && a.pend_s == s.pend_s;
        });
        if (it == maps.end()) {
            Eigen::MatrixXd m = Eigen::MatrixXd::Identity(n, n);
            e.step(m, s);
            maps.emplace_back(s, std::move(m));
            it = maps.end() - 1;
        }
        full = it->second * full;
    }
    Eigen::MatrixXd t = Eigen::MatrixXd::Identity(n, n);
    t(kRelMem, kPhiL) = 1;
    t(kRelMem + 1, kPhiR) = 1;
    Eigen::MatrixXd perm = Eigen::MatrixXd::Zero(n, n);
    std::vector<int> order = {kPhiL, kPhiR};
    for (int j = 0; j < n; ++j)
        if (j != kPhiL && j != kPhiR) order.push_back(j);
    for (int j = 0; j < n; ++j) perm(order[static_cast<size_t>(j)], j) = 1;
    const Eigen::MatrixXd basis = t * perm;
    const Eigen::MatrixXd in_basis = basis.inverse() * full * basis;
    return in_basis.bottomRightCorner(n - 2, n - 2);
}

std::vector<std::complex<double>> sorted_eigenvalues(const Eigen::MatrixXd& m) {
    Eigen::EigenSolver<Eigen::MatrixXd> es(m, false);
    std::vector<std::complex<double>> ev;
    if (es.info() != Eigen::Success) return ev;
    for (int i = 0; i < es.eigenvalues().size(); ++i) ev.push_back(es.eigenvalues()[i]);
    return ev;
}

}  // namespace

std::array<double, 2> ControlLaw::step(Memory& m, double pitch_deg, double tim4,
                                       double tim2) const {
    const double balance = pitch_kp * pitch_deg + pitch_kd * (pitch_deg - m.last_pitch);
    m.last_pitch = pitch_deg;
    auto position = [&](double count) {
        const double before = m.filter;
        m.filter = filter_keep * m.filter + filter_take * count;
        return wheel_kp * m.filter + wheel_kd * (m.filter - before);
    };
    const double left = position(left_count_sign * tim4);
    const double right = position(right_count_sign * tim2);
    return {balance + left_wheel_sign * left, balance + right_wheel_sign * right};
}

LinearPlant linearise(const RobotParams& params) {
    RobotParams p = params;
    p.coulomb_friction = 0;
    const RobotDynamics dyn(p);
    // Central differences about upright at rest; the steps are small against every state's
    // scale and large against rounding.
    constexpr double kStateStep = 1e-6, kVoltStep = 1e-4;
    auto f = [&](const RobotDynamics::State& s, const double v[2]) {
        const MotorDrive d[2] = {{MotorDrive::Drive, v[0]}, {MotorDrive::Drive, v[1]}};
        return dyn.derivative(s, d);
    };
    LinearPlant pl;
    const double v0[2] = {0, 0};
    for (int j = 0; j < kX; ++j) {
        RobotDynamics::State up{}, down{};
        up[j] = kStateStep;
        down[j] = -kStateStep;
        auto fu = f(up, v0), fd = f(down, v0);
        for (int i = 0; i < kX; ++i) pl.A(i, j) = (fu[i] - fd[i]) / (2 * kStateStep);
    }
    for (int j = 0; j < 2; ++j) {
        double vu[2] = {0, 0}, vd[2] = {0, 0};
        vu[j] = kVoltStep;
        vd[j] = -kVoltStep;
        const RobotDynamics::State s{};
        auto fu = f(s, vu), fd = f(s, vd);
        for (int i = 0; i < kX; ++i) pl.B(i, j) = (fu[i] - fd[i]) / (2 * kVoltStep);
    }
    return pl;
}

Cruise steady_cruise(const RobotParams& p, const ControlLaw& law) {
    Cruise c;
    // The law's command per encoder count a cycle, both wheels rolling forward alike: the
    // shared filter settles to a two-cycle pattern within a few dozen calls.
    double per_count = 0;
    {
        ControlLaw::Memory m;
        const double tim = Robot::kEncoderTimerDirection * 1.0;
        std::array<double, 2> cmd{};
        for (int k = 0; k < 400; ++k) cmd = law.step(m, 0, tim, tim);
        per_count = 0.5 * (cmd[0] + cmd[1]);
    }
    const double counts_per_rad = p.counts_per_rev / (2 * kPi) * law.period_s;
    const RobotDynamics dyn(p);
    // At a steady speed the body stands upright and each wheel's net torque is nil.
    auto command = [&](double w) { return per_count * counts_per_rad * w; };
    auto torque = [&](double w) {
        const MotorDrive d{MotorDrive::Drive, command(w) * p.battery_v / p.pwm_period};
        return dyn.motor_torque(d, w);
    };
    if (!(per_count > 0) || !std::isfinite(per_count)) return c;
    double lo = std::max(p.friction_smoothing, 1e-6), hi = lo;
    // Speeds up to where the command would be a thousand times the clamp.
    const double w_max = 1000 * law.limit / (per_count * counts_per_rad);
    while (hi < w_max && !(torque(hi) > 0)) {
        lo = hi;
        hi *= 2;
    }
    if (!(torque(hi) > 0)) return c;
    for (int i = 0; i < 100; ++i) {
        const double mid = 0.5 * (lo + hi);
        (torque(mid) > 0 ? hi : lo) = mid;
    }
    c.exists = true;
    c.wheel_rate = 0.5 * (lo + hi);
    c.speed = c.wheel_rate * p.wheel_radius;
    c.command = command(c.wheel_rate);
    c.counts_per_cycle = counts_per_rad * c.wheel_rate;
    c.beyond_clamp = c.command > law.limit;
    return c;
}

ClosedLoop close_loop(const RobotParams& p, const ControlLaw& law) {
    ClosedLoop cl;
    const Engine engine(p, law);
    if (!engine.finite()) return cl;
    // The print period in its steady state: the second one from the first cycle on.
    const int period = law.timed && law.print_every > 0 ? law.print_every + law.print_skips : 1;
    const auto all = firmware_schedule(law, 2 * period + 2);
    const std::vector<SampleSpec> specs(all.begin() + period, all.begin() + 2 * period);
    cl.M = reduced_map(engine, specs);
    cl.samples = period;
    if (!cl.M.allFinite()) return cl;
    const auto ev = sorted_eigenvalues(cl.M);
    if (ev.empty()) return cl;
    double radius = 0;
    for (auto z : ev) radius = std::max(radius, std::abs(z));
    cl.radius = std::pow(radius, 1.0 / period);
    if (period == 1) {
        cl.eigenvalues = ev;
    } else {
        // A steady odd and even cycle pair from the middle of the period, per sample.
        const int mid = period + (period / 2 & ~1);
        const std::vector<SampleSpec> pair(all.begin() + mid, all.begin() + mid + 2);
        for (auto z : sorted_eigenvalues(reduced_map(engine, pair)))
            cl.eigenvalues.push_back(std::sqrt(z));
    }
    std::sort(cl.eigenvalues.begin(), cl.eigenvalues.end(),
              [](auto a, auto b) { return std::abs(a) > std::abs(b); });
    cl.finite = std::isfinite(cl.radius) && !cl.eigenvalues.empty();
    return cl;
}

std::vector<double> linear_tilt_response(const RobotParams& p, const ControlLaw& law,
                                         double tilt_rad, int cycles) {
    std::vector<double> pitch;
    const Engine engine(p, law);
    const auto specs = firmware_schedule(law, cycles);
    Eigen::MatrixXd z = Eigen::MatrixXd::Zero(engine.size(), 1);
    // The wheels take the body's angle when it is held, so the relative angles start at 0.
    z(0, 0) = z(kPhiL, 0) = z(kPhiR, 0) = tilt_rad;
    ControlLaw::Memory mem{law.deg_per_rad * tilt_rad, 0};
    auto cmd = law.step(mem, law.deg_per_rad * tilt_rad, 0, 0);
    for (int w = 0; w < 2; ++w)
        z(kAct + w, 0) = cmd[static_cast<size_t>(w)] * p.battery_v / p.pwm_period;
    z(kLastPitch, 0) = mem.last_pitch;
    z(kFilter, 0) = mem.filter;
    for (int h = kHist; h < engine.size(); ++h) z(h, 0) = tilt_rad;
    for (int k = 0; k < cycles && z.allFinite(); ++k) {
        pitch.push_back(z(0, 0));
        engine.step(z, specs[static_cast<size_t>(k)]);
    }
    return pitch;
}

std::vector<double> released_tilt_response(const RobotParams& p, const ControlLaw& law,
                                           double tilt_rad, double seconds, double step_s) {
    std::vector<double> pitch;
    const Engine engine(p, law);
    const int n = static_cast<int>(std::ceil(seconds / law.period_s));
    const auto specs = firmware_schedule(law, n);
    Eigen::MatrixXd z = Eigen::MatrixXd::Zero(engine.size(), 1);
    z(0, 0) = z(kPhiL, 0) = z(kPhiR, 0) = tilt_rad;
    for (int h = kHist; h < engine.size(); ++h) z(h, 0) = tilt_rad;
    // Past 60 degrees the robot is down in any run: the rest is not simulated.
    for (int k = 0; k < n && z.allFinite() && std::fabs(z(0, 0)) < kPi / 3; ++k)
        engine.step(z, specs[static_cast<size_t>(k)], true, &pitch, step_s, true);
    const size_t want = static_cast<size_t>(std::llround(seconds / step_s));
    if (pitch.size() > want) pitch.resize(want);
    return pitch;
}

bool holds_tilt(const RobotParams& p, const ControlLaw& law) {
    constexpr double kSeconds = 24, kLimit = 30 * kPi / 180, kSettled = 5 * kPi / 180;
    const auto pitch = released_tilt_response(p, law, kPi / 180, kSeconds, law.period_s);
    const size_t n = static_cast<size_t>(std::llround(kSeconds / law.period_s));
    if (pitch.size() < n) return false;
    for (size_t k = 0; k < pitch.size(); ++k) {
        const bool late = k >= n - static_cast<size_t>(8 / law.period_s);
        if (!(std::fabs(pitch[k]) < (late ? kSettled : kLimit))) return false;
    }
    return true;
}

namespace {

// The edge of the stable region from a stable value towards a bound: the last stable value
// found by scanning (geometric steps where the values are positive) and then bisecting.
template <typename Stable>
void edge(double from, double bound, const Stable& stable, double* edge_value, bool* is_bound) {
    constexpr int kScan = 16, kBisect = 22;
    double good = from, bad = bound;
    bool found = false;
    const bool geometric = from > 0 && bound > 0;
    for (int i = 1; i <= kScan; ++i) {
        const double f = static_cast<double>(i) / kScan;
        const double v = geometric ? from * std::pow(bound / from, f) : from + (bound - from) * f;
        if (i == kScan ? stable(bound) : stable(v)) {
            good = i == kScan ? bound : v;
            continue;
        }
        bad = i == kScan ? bound : v;
        found = true;
        break;
    }
    if (!found) {
        *edge_value = bound;
        *is_bound = true;
        return;
    }
    for (int i = 0; i < kBisect; ++i) {
        const double mid = geometric ? std::sqrt(good * bad) : 0.5 * (good + bad);
        (stable(mid) ? good : bad) = mid;
    }
    *edge_value = good;
    *is_bound = false;
}

bool same_loop(const ClosedLoop& a, const ClosedLoop& b) {
    return a.finite && b.finite && a.M.rows() == b.M.rows() &&
           (a.M - b.M).cwiseAbs().maxCoeff() <= 1e-12 * (1 + a.M.cwiseAbs().maxCoeff());
}

}  // namespace

StabilityReport analyse_stability(const RobotParams& p, const ControlLaw& law) {
    StabilityReport r;
    r.plant = linearise(p);
    if (!r.plant.A.allFinite() || !r.plant.B.allFinite()) {
        r.problem = "the robot's equations give no finite linear model at upright";
        return r;
    }
    {
        Eigen::EigenSolver<Eigen::MatrixXd> es(Eigen::MatrixXd(r.plant.A), false);
        for (int i = 0; i < es.eigenvalues().size(); ++i)
            r.open_loop_poles.push_back(es.eigenvalues()[i]);
        std::sort(r.open_loop_poles.begin(), r.open_loop_poles.end(),
                  [](auto a, auto b) { return a.real() > b.real(); });
    }
    r.loop = close_loop(p, law);
    r.cruise = steady_cruise(p, law);
    r.holds = holds_tilt(p, law);
    if (!r.loop.finite) {
        r.problem = "the closed loop has no finite eigenvalues (a degenerate robot)";
        return r;
    }
    if (!r.loop.stable()) return r;

    // The slowest mode, and a 5 degree tilt let go as a run lets it go.
    r.slowest_tau_s = -law.period_s / std::log(r.loop.radius);
    {
        constexpr double kStep = 1e-3, kSeconds = 20;
        const auto pitch = released_tilt_response(p, law, 5 * kPi / 180, kSeconds, kStep);
        long last_out = -1;
        for (size_t k = 0; k < pitch.size(); ++k)
            if (std::fabs(pitch[k]) > kPi / 180) last_out = static_cast<long>(k);
        const long n = static_cast<long>(pitch.size());
        const bool settled =
            n == std::lround(kSeconds / kStep) && last_out < n - std::lround(1 / kStep);
        r.settle_5deg_s = settled ? (last_out + 1) * kStep : -1;
    }
    // The wheel-speed loop's gain: both wheel gains scaled together.
    {
        auto stable = [&](double g) {
            ControlLaw l = law;
            l.wheel_kp *= g;
            l.wheel_kd *= g;
            return close_loop(p, l).stable();
        };
        edge(1, 1000, stable, &r.wheel_gain_high, &r.wheel_gain_high_open);
        bool low_open = false;
        edge(1, 0, stable, &r.wheel_gain_low, &low_open);
        if (low_open) r.wheel_gain_low = 0;
    }
    // Latency up to one period.
    {
        auto stable = [&](double extra) {
            ControlLaw l = law;
            l.extra_latency_s = extra;
            return close_loop(p, l).stable();
        };
        bool open = false;
        edge(law.extra_latency_s, law.period_s, stable, &r.latency_limit_s, &open);
        if (open) r.latency_limit_s = -1;
    }
    // The battery and each parameter alone.
    auto range_of = [&](const std::string& name, const std::string& unit,
                        double RobotParams::*field, double min, double max) {
        StabilityReport::Range g{name, unit, p.*field, min, max, true, 0, 0, false, false, {}, {}};
        auto with = [&](double v) {
            RobotParams q = p;
            q.*field = v;
            return close_loop(q, law);
        };
        g.matters = !(same_loop(with(min), r.loop) && same_loop(with(max), r.loop));
        auto stable = [&](double v) { return with(v).stable(); };
        if (g.matters) {
            edge(g.value, max, stable, &g.high, &g.high_is_edge);
            edge(g.value, min, stable, &g.low, &g.low_is_edge);
        }
        r.params.push_back(g);
    };
    range_of("battery", "V", &RobotParams::battery_v, kMinBattery, kMaxBattery);
    std::vector<double RobotParams::*> fields = {&RobotParams::battery_v};
    for (const auto& info : robot_param_table()) {
        range_of(info.name, info.unit, info.field, info.min, info.max);
        fields.push_back(info.field);
    }
    // The robot as it is near each linear bound: from the value towards the bound and half
    // as far again (or a third short of it when the bound is below), the first value where
    // it no longer holds, then bisected. Each side on a thread of its own.
    std::vector<std::future<void>> work;
    for (size_t i = 0; i < r.params.size(); ++i) {
        auto& g = r.params[i];
        if (!g.matters) continue;
        for (bool upper : {false, true}) {
            if (upper ? g.high_is_edge : g.low_is_edge) continue;
            auto* out = upper ? &g.robot_high : &g.robot_low;
            out->searched = true;
            const double bound = upper ? g.high : g.low;
            const double far = std::clamp(upper ? bound * 1.5 : bound / 1.5, g.min, g.max);
            const double from = g.value;
            const auto field = fields[i];
            work.push_back(std::async(std::launch::async, [=, &p, &law] {
                auto ok = [&](double v) {
                    RobotParams q = p;
                    q.*field = v;
                    return holds_tilt(q, law);
                };
                constexpr int kScan = 8, kBisect = 8;
                const bool geometric = from > 0 && far > 0;
                double good = from, bad = far;
                bool found = false;
                for (int k = 1; k <= kScan && !found; ++k) {
                    const double f = static_cast<double>(k) / kScan;
                    const double v =
                        geometric ? from * std::pow(far / from, f) : from + (far - from) * f;
                    if (ok(v))
                        good = v;
                    else
                        bad = v, found = true;
                }
                if (!found) {
                    out->value = far;
                    return;
                }
                for (int k = 0; k < kBisect; ++k) {
                    const double mid = geometric ? std::sqrt(good * bad) : 0.5 * (good + bad);
                    (ok(mid) ? good : bad) = mid;
                }
                out->found = true;
                out->value = geometric ? std::sqrt(good * bad) : 0.5 * (good + bad);
            }));
        }
    }
    for (auto& w : work) w.get();
    return r;
}

std::string format_stability(const StabilityReport& r, const RobotParams& p,
                             const ControlLaw& law) {
    std::string out;
    char line[256];
    auto add = [&](const char* fmt, auto... args) {
        std::snprintf(line, sizeof line, fmt, args...);
        out += line;
    };
    add("Balance loop, linearised about upright and closed with the controller's law every %g ms\n",
        law.period_s * 1e3);
    if (law.timed)
        add("  timed as the firmware runs it: motor writes %.2f/%.2f ms after the sample (even/odd "
            "cycle), taken at the robot's next 1 ms step; the telemetry print every %d cycles "
            "holding %d samples, read late from the FIFO\n",
            law.even_write_s * 1e3, law.odd_write_s * 1e3, law.print_every, law.print_skips);
    if (!r.problem.empty()) {
        out += "  cannot analyse this robot: " + r.problem + "\n";
        return out;
    }
    out += "  open loop (robot alone, motors at 0 V): ";
    const double fastest = r.open_loop_poles.empty() ? 0 : r.open_loop_poles.front().real();
    if (fastest > 1e-9)
        add("falls over, time constant %.3g s\n", 1 / fastest);
    else
        out += "does not fall\n";
    if (r.loop.stable())
        add("  closed loop: stable, spectral radius %.5f per 5 ms%s\n", r.loop.radius,
            r.loop.samples > 1 ? " (over the print period)" : "");
    else
        add("  closed loop: UNSTABLE, spectral radius %.5f per 5 ms%s: the controller cannot hold "
            "this robot\n",
            r.loop.radius, r.loop.samples > 1 ? " (over the print period)" : "");
    add("  as it is (clamp, Coulomb friction, gravity's sine): %s\n",
        r.holds ? "holds a 1 deg tilt let go"
                : "does NOT hold a 1 deg tilt let go: this robot does not balance");
    out += r.loop.samples > 1
               ? "  eigenvalues per 5 ms of a steady odd and even cycle pair (magnitude, time "
                 "constant, frequency up to 100 Hz):\n"
               : "  eigenvalues per cycle (magnitude, time constant, frequency):\n";
    for (size_t i = 0; i < r.loop.eigenvalues.size(); ++i) {
        auto z = r.loop.eigenvalues[i];
        // No "-0.00000" for a root at the origin.
        z = {std::fabs(z.real()) < 5e-6 ? 0.0 : z.real(),
             std::fabs(z.imag()) < 5e-6 ? 0.0 : z.imag()};
        if (z.imag() < 0) continue;  // shown with its conjugate
        const double mag = std::abs(z);
        std::string tau = "   -";
        if (mag > 1e-12 && std::fabs(mag - 1) > 1e-12) {
            char b[32];
            const double t = -law.period_s / std::log(mag);
            std::snprintf(b, sizeof b, t > 0 ? "%8.4f s" : "grows %.3g s", std::fabs(t));
            tau = b;
        } else if (mag <= 1e-12) {
            tau = "   0 s";
        }
        if (z.imag() > 0)
            add("    %9.5f +- %8.5fi  |z| %.5f  tau %s  %.2f Hz\n", z.real(), z.imag(), mag,
                tau.c_str(), std::arg(z) / (2 * kPi * law.period_s));
        else
            add("    %9.5f              |z| %.5f  tau %s\n", z.real(), mag, tau.c_str());
    }
    if (!r.loop.stable()) return out;
    add("  slowest mode: time constant %.3g s\n", r.slowest_tau_s);
    if (r.cruise.exists && p.coulomb_friction > 0)
        add("  steady state: Coulomb friction (%g N m) stops the wheel loop's drift at %.3f m/s "
            "(wheels %.2f rad/s, %.1f counts a cycle, command %.0f of %g%s)\n",
            p.coulomb_friction, r.cruise.speed, r.cruise.wheel_rate, r.cruise.counts_per_cycle,
            r.cruise.command, law.limit, r.cruise.beyond_clamp ? ": BEYOND the clamp" : "");
    else if (p.coulomb_friction > 0)
        out +=
            "  steady state: at rest (the wheel loop brakes the wheels more than it drives them)\n";
    if (r.settle_5deg_s >= 0)
        add("  5 deg tilt let go as a run does: within 1 deg from %.3f s on (linear model, "
            "commands clamped, Coulomb friction and gravity as they are)\n",
            r.settle_5deg_s);
    else
        out += "  5 deg tilt let go: not within 1 deg for good in 20 s (linear model)\n";
    if (r.wheel_gain_high_open)
        add("  wheel-speed loop: stable for wheel gains from x%.3g to beyond x1000 of the "
            "firmware's\n",
            r.wheel_gain_low);
    else
        add("  wheel-speed loop: stable for wheel gains x%.3g to x%.3g of the firmware's: gain "
            "margin %.3g (%.1f dB)\n",
            r.wheel_gain_low, r.wheel_gain_high, r.wheel_gain_high,
            20 * std::log10(r.wheel_gain_high));
    const std::string taken =
        law.timed ? "the firmware's own"
                  : "assumed " + std::to_string(law.latency_s * 1e3).substr(0, 4) + " ms";
    if (r.latency_limit_s < 0)
        add("  latency: stable with up to a whole cycle more from sample to motor write than %s\n",
            taken.c_str());
    else
        add("  latency: stable with up to %.2f ms more from sample to motor write than %s\n",
            r.latency_limit_s * 1e3, taken.c_str());
    out += "  each parameter alone, the others as given: stable from .. to (within its range)\n";
    for (const auto& g : r.params) {
        auto bound = [](double v, bool is_edge) {
            char b[48];
            std::snprintf(b, sizeof b, is_edge ? "%g (range end)" : "%.4g", v);
            return std::string(b);
        };
        if (!g.matters) {
            add("    %-20s %-10g not in the linear model\n", g.name.c_str(), g.value);
            continue;
        }
        std::string as_is;
        for (const auto* a : {&g.robot_low, &g.robot_high}) {
            if (!a->searched) continue;
            char b[64];
            std::snprintf(b, sizeof b, a->found ? "%s%.4g" : "%sholds to %.4g",
                          as_is.empty() ? "" : ", ", a->value);
            as_is += b;
        }
        add("    %-20s %-10g %s .. %s %s%s%s\n", g.name.c_str(), g.value,
            bound(g.low, g.low_is_edge).c_str(), bound(g.high, g.high_is_edge).c_str(),
            g.unit.c_str(), as_is.empty() ? "" : "   as it is: ", as_is.c_str());
    }
    out +=
        "  linear: the eigenvalues' verdict, small motions about upright. As it is: the same loop "
        "simulated with\n"
        "  the +-6900 clamp, Coulomb friction and gravity's sine put back, a 1 deg tilt let go "
        "(within 30 deg for\n"
        "  24 s, within 5 deg over the last 8). Where they differ the robot as it is decides: a "
        "small surplus of\n"
        "  the wheel loop over friction makes the cruise fast, and the balancing swings about it "
        "run into the clamp.\n";
    (void)p;
    return out;
}

}  // namespace vardo::sim
