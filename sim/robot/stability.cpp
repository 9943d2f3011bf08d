#include "sim/robot/stability.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <cstdio>
#include <unsupported/Eigen/MatrixFunctions>

namespace vardo::sim {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kMinBattery = kMinBatteryV, kMaxBattery = kMaxBatteryV;
constexpr int kX = 6;                                  // continuous states
// The discrete state: x (6), the command acting from the last cycle (2), each wheel's
// angle relative to the body at its last read (2), the law's memory (2).
constexpr int kZ = 12;
constexpr int kPrevU = 6, kRelMem = 8, kLastPitch = 10, kFilter = 11;
constexpr int kPhiL = 1, kPhiR = 2;

bool all_finite(const Eigen::MatrixXd& m) {
    return m.allFinite();
}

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

// One cycle of the loop on a discrete state, built from the plant's transitions and the law.
struct Cycle {
    const RobotParams& p;
    const ControlLaw& law;
    Eigen::Matrix<double, 6, 6> phi_t, phi_rest;
    Eigen::Matrix<double, 6, 2> gamma_lat, gamma_rest;

    Cycle(const RobotParams& params, const ControlLaw& l, const LinearPlant& pl)
        : p(params), law(l) {
        const double lat = std::clamp(law.latency_s, 0.0, law.period_s);
        Eigen::Matrix<double, 6, 6> phi_lat;
        Eigen::Matrix<double, 6, 2> gamma_t;
        zoh(pl, law.period_s, phi_t, gamma_t);
        zoh(pl, lat, phi_lat, gamma_lat);
        zoh(pl, law.period_s - lat, phi_rest, gamma_rest);
    }

    Eigen::VectorXd next(const Eigen::VectorXd& z) const {
        Eigen::Matrix<double, 6, 1> x = z.head<kX>();
        Eigen::Vector2d u_prev = z.segment<2>(kPrevU);
        ControlLaw::Memory mem{z[kLastPitch], z[kFilter]};
        // Read at the sample: the pitch, and each wheel's travel relative to the body since the
        // last read, in encoder counts as the timers see them.
        const double counts = p.counts_per_rev / (2 * kPi);
        double rel[2], tim[2];
        for (int w = 0; w < 2; ++w) {
            rel[w] = x[1 + w] - x[0];
            tim[w] = Robot::kEncoderTimerDirection * (rel[w] - z[kRelMem + w]) * counts;
        }
        auto cmd = law.step(mem, law.deg_per_rad * x[0], tim[0], tim[1]);
        Eigen::Vector2d u(cmd[0] * p.battery_v / p.pwm_period, cmd[1] * p.battery_v / p.pwm_period);
        // The last command acts until the write, this one from then to the next sample.
        Eigen::VectorXd out(kZ);
        out.head<kX>() = phi_t * x + phi_rest * gamma_lat * u_prev + gamma_rest * u;
        out.segment<2>(kPrevU) = u;
        out[kRelMem] = rel[0];
        out[kRelMem + 1] = rel[1];
        out[kLastPitch] = mem.last_pitch;
        out[kFilter] = mem.filter;
        return out;
    }
};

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

ClosedLoop close_loop(const RobotParams& p, const ControlLaw& law) {
    ClosedLoop cl;
    const LinearPlant pl = linearise(p);
    if (!pl.A.allFinite() || !pl.B.allFinite()) return cl;
    const Cycle cycle(p, law, pl);
    Eigen::MatrixXd full(kZ, kZ);
    for (int j = 0; j < kZ; ++j) full.col(j) = cycle.next(Eigen::VectorXd::Unit(kZ, j));
    if (!all_finite(full)) return cl;
    // Turning a wheel by an angle, its last read included, changes nothing else: two
    // eigenvalues of exactly 1 that say where the robot stands, not how it balances. Leave
    // them out: coordinates with those two directions first, keep the rest.
    Eigen::MatrixXd t = Eigen::MatrixXd::Identity(kZ, kZ);
    t(kRelMem, kPhiL) = 1;
    t(kRelMem + 1, kPhiR) = 1;
    Eigen::MatrixXd perm = Eigen::MatrixXd::Zero(kZ, kZ);
    std::vector<int> order = {kPhiL, kPhiR};
    for (int j = 0; j < kZ; ++j)
        if (j != kPhiL && j != kPhiR) order.push_back(j);
    for (int j = 0; j < kZ; ++j) perm(order[static_cast<size_t>(j)], j) = 1;
    const Eigen::MatrixXd basis = t * perm;
    const Eigen::MatrixXd in_basis = basis.inverse() * full * basis;
    cl.M = in_basis.bottomRightCorner(kZ - 2, kZ - 2);
    cl.eigenvalues = sorted_eigenvalues(cl.M);
    if (cl.eigenvalues.empty()) return cl;
    std::sort(cl.eigenvalues.begin(), cl.eigenvalues.end(),
              [](auto a, auto b) { return std::abs(a) > std::abs(b); });
    cl.radius = std::abs(cl.eigenvalues.front());
    cl.finite = std::isfinite(cl.radius);
    return cl;
}

std::vector<double> linear_tilt_response(const RobotParams& p, const ControlLaw& law,
                                         double tilt_rad, int cycles) {
    std::vector<double> pitch;
    const Cycle cycle(p, law, linearise(p));
    Eigen::VectorXd z = Eigen::VectorXd::Zero(kZ);
    // The wheels take the body's angle when it is held, so the relative angles start at 0.
    z[0] = z[kPhiL] = z[kPhiR] = tilt_rad;
    ControlLaw::Memory mem{law.deg_per_rad * tilt_rad, 0};
    auto cmd = law.step(mem, law.deg_per_rad * tilt_rad, 0, 0);
    for (int w = 0; w < 2; ++w)
        z[kPrevU + w] = cmd[static_cast<size_t>(w)] * p.battery_v / p.pwm_period;
    z[kLastPitch] = mem.last_pitch;
    z[kFilter] = mem.filter;
    for (int k = 0; k < cycles && z.allFinite(); ++k) {
        pitch.push_back(z[0]);
        z = cycle.next(z);
    }
    return pitch;
}

namespace {

// The edge of the stable region from a stable value towards a bound: the last stable value
// found by scanning (geometric steps where the values are positive) and then bisecting.
template <typename Stable>
void edge(double from, double bound, const Stable& stable, double* edge_value, bool* is_bound) {
    constexpr int kScan = 24, kBisect = 40;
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
    if (!r.loop.finite) {
        r.problem = "the closed loop has no finite eigenvalues (a degenerate robot)";
        return r;
    }
    if (!r.loop.stable()) return r;

    // The slowest mode, and a 5 degree tilt let go (held still before: the law's memory and
    // the command as a steady cycle at 5 degrees leaves them).
    r.slowest_tau_s = -law.period_s / std::log(r.loop.radius);
    {
        const int cycles = static_cast<int>(20 / law.period_s);
        const auto pitch = linear_tilt_response(p, law, 5 * kPi / 180, cycles);
        int last_out = -1;
        for (size_t k = 0; k < pitch.size(); ++k)
            if (std::fabs(pitch[k]) > kPi / 180) last_out = static_cast<int>(k);
        const bool settled = static_cast<int>(pitch.size()) == cycles &&
                             last_out < cycles - static_cast<int>(1 / law.period_s);
        r.settle_5deg_s = settled ? (last_out + 1) * law.period_s : -1;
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
        auto stable = [&](double lat) {
            ControlLaw l = law;
            l.latency_s = lat;
            return close_loop(p, l).stable();
        };
        bool open = false;
        edge(law.latency_s, law.period_s, stable, &r.latency_limit_s, &open);
        if (open) r.latency_limit_s = -1;
    }
    // The battery and each parameter alone.
    auto range_of = [&](const std::string& name, const std::string& unit,
                        double RobotParams::*field, double min, double max) {
        StabilityReport::Range g{name, unit, p.*field, min, max};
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
    for (const auto& info : robot_param_table())
        range_of(info.name, info.unit, info.field, info.min, info.max);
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
        add("  closed loop: stable, spectral radius %.5f per cycle\n", r.loop.radius);
    else
        add("  closed loop: UNSTABLE, spectral radius %.5f per cycle: the controller cannot hold "
            "this robot\n",
            r.loop.radius);
    out += "  eigenvalues per cycle (magnitude, time constant, frequency):\n";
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
    if (r.settle_5deg_s >= 0)
        add("  5 deg tilt let go: within 1 deg from %.2f s on (linear model, no clamp)\n",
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
    if (r.latency_limit_s < 0)
        add("  latency: stable for any latency up to a whole cycle (assumed %.2f ms)\n",
            law.latency_s * 1e3);
    else
        add("  latency: stable up to %.2f ms from sample to motor write (assumed %.2f ms)\n",
            r.latency_limit_s * 1e3, law.latency_s * 1e3);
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
        add("    %-20s %-10g %s .. %s %s\n", g.name.c_str(), g.value,
            bound(g.low, g.low_is_edge).c_str(), bound(g.high, g.high_is_edge).c_str(),
            g.unit.c_str());
    }
    (void)p;
    return out;
}

}  // namespace vardo::sim
