/*
 * Plays one scenario on a simulated rig and gathers what happened into a RunResult. Faults, resets
 * and callbacks are set up first; the firmware's run then drives them, and the totals are filled
 * in once it returns. The robot's step callback is the hub: it records a sample, takes in live
 * input, carries out due bench actions, then settles pushes, release, fall and pitch statistics,
 * in that order. Resets and early ends leave their event as exceptions.
 */
#include "sim/run/run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "sim/mcu/peripherals.h"
#include "sim/run/rig.h"

namespace vardo::sim {

namespace {

// Rounds to the nearest tick, so a product that floating point leaves a hair below a whole tick
// does not land one tick early.
Ticks to_ticks(double s) {
    return static_cast<Ticks>(std::llround(s * kTicksPerSecond));
}

// Running mean and spread without storing the values: m2 grows by the deviation from the old mean
// times that from the new one. Adding 2 then 4 gives mean 2, m2 0, then d = 2, mean 3, m2 = 2 * 1
// = 2, so stddev is sqrt(2 / 1), about 1.41. max_abs is measured from zero, not from the mean.
struct Welford {
    uint64_t n = 0;
    double mean = 0, m2 = 0, max_abs = 0;
    void add(double x) {
        ++n;
        double d = x - mean;
        mean += d / static_cast<double>(n);
        m2 += d * (x - mean);
        max_abs = std::max(max_abs, std::fabs(x));
    }
    // Dividing by n - 1 needs two values; with fewer the spread is reported as 0.
    double stddev() const { return n > 1 ? std::sqrt(m2 / static_cast<double>(n - 1)) : 0.0; }
};

}  // namespace

std::string RunResult::console_text() const {
    std::string out;
    out.reserve(console.size());
    for (const auto& c : console) out += static_cast<char>(c.value);
    return out;
}

RunResult run_scenario(const Scenario& sc, const RunOptions& o) {
    RunResult res;
    // Keeps the linked firmware alive until the function returns when the caller supplies none; fw
    // itself only borrows.
    std::unique_ptr<FirmwareTarget> own;
    FirmwareTarget* fw = o.firmware;
    if (!fw) {
        own = linked_firmware();
        fw = own.get();
    }

    // ---- the board, the sensor feeling the robot's motion, the robot held at its tilt
    RigConfig rc;
    rc.seed = sc.seed;
    rc.robot_params = sc.robot;
    rc.sensor = sc.sensor;
    Rig rig(rc);
    Board& board = rig.board;
    Mpu6050& sensor = rig.sensor;
    // The sensor's passive bus decoder serves tests; no part of a run reads it.
    sensor.monitor().set_enabled(false);
    Robot& robot = *rig.robot;
    robot.hold(sc.tilt_deg);
    // A set release time must switch off the release at the first control cycle, or that cycle
    // could let the robot go earlier.
    if (sc.release_s) {
        rig.release_on_control_cycle(false);
        robot.release_at(to_ticks(*sc.release_s));
    }
    for (const auto& p : sc.pushes) robot.push(to_ticks(p.at_s), p.impulse_ns);
    // The fault is copied into the event, since the live input it may come from is cleared before
    // the event fires.
    auto schedule_fault = [&](const ScheduledFault& f) {
        board.events().schedule(
            to_ticks(f.at_s),
            [&res, &sensor, f] {
                f.fault.apply(sensor);
                res.events.push_back({RunEvent::Fault, f.at_s, f.fault.text()});
            },
            Owner::World);
    };
    for (const auto& f : sc.faults) schedule_fault(f);
    // Bench actions: a reset at its moment (the core takes it as its reset line), the others
    // at the first step boundary at or after theirs.
    std::vector<BenchAction> actions;
    auto add_action = [&](const BenchAction& a) {
        if (a.kind == BenchAction::Reset) {
            board.events().schedule(
                to_ticks(a.at_s),
                [&res, at = a.at_s] {
                    res.events.push_back({RunEvent::Action, at, "MCU reset"});
                    // Counted before the throw, which leaves the event at once; the reset callback
                    // compares this count to tell a bench reset from the others.
                    ++res.bench_resets;
                    throw SystemResetRequest{};
                },
                Owner::World);
            return;
        }
        // upper_bound places an action after those with the same time, so equal times run in the
        // order they were given.
        auto at = std::upper_bound(
            actions.begin(), actions.end(), a,
            [](const BenchAction& x, const BenchAction& y) { return x.at_s < y.at_s; });
        actions.insert(at, a);
    };
    for (const auto& a : sc.actions) add_action(a);

    // ---- the firmware; the first control cycle lets the robot go (unless a moment is set)
    rig.bind(*fw, o.on_cycle);
    board.usart1().on_byte([&](const Usart::Byte& b) {
        ConsoleByte c{b.at, b.value};
        if (o.record_console) res.console.push_back(c);
        if (o.on_console) o.on_console(c);
    });
    // The captured counts hold the totals at the previous reset; whichever has moved since names
    // the cause. If both moved, the debugger is named.
    board.on_reset([&, debugger_resets = uint64_t{0}, bench_resets = uint64_t{0}]() mutable {
        const bool debugger = board.stats().debugger_resets != debugger_resets;
        const bool bench = res.bench_resets != bench_resets;
        debugger_resets = board.stats().debugger_resets;
        bench_resets = res.bench_resets;
        if (o.record_console)
            res.events.push_back({RunEvent::Reset, seconds(board.now()),
                                  debugger ? "reset from the debugger"
                                  : bench  ? "reset from the bench"
                                           : "system reset"});
        if (o.on_reset) o.on_reset(seconds(board.now()));
    });

    // ---- what the run records
    Welford pitch;
    // Used for the event log only: the robot was already given these pushes above. Kept in time
    // order so that the step callback need look only at the front.
    std::vector<Push> pending = sc.pushes;
    std::stable_sort(pending.begin(), pending.end(),
                     [](const Push& a, const Push& b) { return a.at_s < b.at_s; });
    bool was_fallen = false;
    auto sample_of = [](const Robot& r) {
        Sample s;
        s.t_s = seconds(r.time());
        s.pitch_deg = r.pitch_deg();
        s.pitch_rate_dps = r.pitch_rate_dps();
        for (int w = 0; w < 2; ++w) {
            s.cmd[w] = r.command(w);
            s.wheel_speed[w] = r.wheel_speed(w);
            s.current[w] = r.current(w);
        }
        s.speed = r.speed();
        s.distance = r.distance();
        s.held = r.held();
        s.fallen = r.fallen();
        return s;
    };
    auto record = [&](const Sample& s) {
        if (o.record_samples) res.samples.push_back(s);
        if (o.on_sample) o.on_sample(s);
    };
    LiveInput live;
    robot.on_step([&](const Robot& r) {
        const Sample s = sample_of(r);
        record(s);
        if (o.live) {
            o.live(live);
            for (const Push& p : live.pushes) {
                robot.push(to_ticks(p.at_s), p.impulse_ns);
                pending.insert(
                    std::upper_bound(pending.begin(), pending.end(), p,
                                     [](const Push& a, const Push& b) { return a.at_s < b.at_s; }),
                    p);
            }
            for (const auto& f : live.faults) schedule_fault(f);
            for (const auto& a : live.actions) add_action(a);
            // Emptied after use, so the same input is not applied again at the next step.
            live = {};
        }
        // Comes after the live input, so an action just received whose time has already passed is
        // carried out in this same step.
        while (!actions.empty() && to_ticks(actions.front().at_s) <= r.time()) {
            const BenchAction a = actions.front();
            actions.erase(actions.begin());
            char what[64];
            if (a.kind == BenchAction::Battery) {
                robot.set_battery(a.volts);
                std::snprintf(what, sizeof what, "battery %g V", a.volts);
            } else if (a.kind == BenchAction::Hold) {
                // A fallen robot is stood upright; otherwise it is held at the pitch it has now.
                robot.hold(r.fallen() ? 0.0 : r.pitch_deg());
                // Without this the next control cycle would let the robot go again, as the rig
                // releases a held robot while the switch is on.
                rig.release_on_control_cycle(false);
                std::snprintf(what, sizeof what, "held by hand");
            } else {
                robot.release();
                std::snprintf(what, sizeof what, "let go");
            }
            res.events.push_back({RunEvent::Action, a.at_s, what});
        }

        // Pushes due at the start of this step: taken unless the robot is held or lying.
        const Ticks step_start = r.time() - Robot::kStep;
        // A push waits for the first step that starts at or after its time. With 1 ms steps, one
        // at 2.5 ms is logged by the callback at 4 ms, whose step began at 3 ms.
        while (!pending.empty() && to_ticks(pending.front().at_s) <= step_start) {
            const Push p = pending.front();
            pending.erase(pending.begin());
            if (r.held())
                res.events.push_back({RunEvent::PushIgnored, p.at_s, "the robot was still held"});
            else if (was_fallen)
                res.events.push_back(
                    {RunEvent::PushIgnored, p.at_s, "the robot was lying on the floor"});
            else
                res.events.push_back({RunEvent::Push, p.at_s, ""});
        }
        if (r.released_at() != kNever) {
            // released_s is negative until the first release, so a robot held and let go again
            // adds no second Release event. The fall below is guarded the same way.
            if (res.released_s < 0) {
                res.released_s = seconds(r.released_at());
                res.events.push_back({RunEvent::Release, res.released_s, ""});
            }
            res.max_speed = std::max(res.max_speed, std::fabs(r.speed()));
            if (r.fallen() && res.fell_at_s < 0) {
                res.fell_at_s = s.t_s;
                res.events.push_back({RunEvent::Fall, s.t_s, ""});
            }
            // The first second after release is left out, so the swing of being let go does not
            // colour the pitch statistics.
            if (r.time() >= r.released_at() + kTicksPerSecond) pitch.add(r.pitch_deg());
        }
        // Set last, so that the next step's push loop sees whether the robot was lying when that
        // step began.
        was_fallen = r.fallen();
    });

    // ---- interruption and progress, looked at every 10 ms of simulated time
    const auto wall0 = std::chrono::steady_clock::now();
    auto wall_now = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    };
    double next_look = 0.2;
    // A std::function rather than auto, because the body names itself to schedule the next look.
    std::function<void()> look = [&] {
        double w = wall_now();
        if (w >= next_look) {
            // Counted from now, not from the missed mark: a look at 0.75 s puts the next report at
            // 0.95 s, so a delay causes no burst.
            next_look = w + 0.2;
            if (o.on_progress) o.on_progress(seconds(board.now()), w);
        }
        if (o.stop && o.stop()) {
            res.interrupted = true;
            throw RunEnd{"interrupted", false};  // by the caller (Ctrl-C, an output error)
        }
        if (o.done) {
            // A non-empty answer ends the run and becomes its reason; unlike a stop, it does not
            // mark the run as interrupted.
            if (std::string why = o.done(); !why.empty()) throw RunEnd{why, false};
        }
        board.events().schedule(board.now() + ms(10), look, Owner::World);
    };
    if (o.stop || o.on_progress || o.done) board.events().schedule(ms(10), look, Owner::World);

    if (o.on_start) o.on_start(board);
    // The step callback reports only completed steps, so the starting state has to be recorded
    // before the run.
    if (o.initial_sample) record(sample_of(robot));
    Board::Result br = fw->run(board, to_ticks(sc.duration_s));
    // Read before on_end, so the caller's closing work is not counted in the wall time.
    res.wall_s = wall_now();
    if (o.on_end) o.on_end(board);

    res.failure = br.failure;
    res.killed = br.killed;
    res.reason = br.reason;
    res.sim_s = seconds(br.end);
    res.resets = board.stats().resets;
    res.cycles = rig.cycles();
    if (rig.first_cycle_at() != kNever) res.boot_s = seconds(rig.first_cycle_at());
    res.debugger_resets = board.stats().debugger_resets;
    // Matches the one second skipped in the step callback; stays 0 if the robot was not released.
    res.stats_from_s = res.released_s < 0 ? 0 : res.released_s + 1;
    res.stats_samples = pitch.n;
    res.pitch_mean = pitch.mean;
    res.pitch_std = pitch.stddev();
    res.pitch_max_abs = pitch.max_abs;
    res.fallen_at_end = robot.fallen();
    res.final_pitch = robot.pitch_deg();
    res.distance_m = robot.distance();
    for (int i = 0; i < mpu::BusTiming::kRules; ++i) {
        const auto rule = static_cast<mpu::BusTiming::Rule>(i);
        const auto& v = sensor.timing().violations(rule);
        if (v.count > 0) res.bus_notes.timing.push_back({rule, v.count, v.worst});
    }
    res.bus_notes.contention_count = sensor.contention().count;
    res.bus_notes.contention_longest = sensor.contention().longest;
    // What is left was not reached by a step. In a 10 s run that ends at 6 s, a push at 8 s was
    // cut off, while one at 12 s lay beyond the planned end.
    for (const Push& p : pending)
        res.events.push_back(
            {RunEvent::PushIgnored, p.at_s,
             p.at_s >= sc.duration_s ? "after the end of the run" : "the run ended before it"});
    // Entries carry their planned times and leftovers are added last, so the list is not yet in
    // time order; a stable sort keeps ties as logged.
    std::stable_sort(res.events.begin(), res.events.end(),
                     [](const RunEvent& a, const RunEvent& b) { return a.at_s < b.at_s; });
    return res;
}

}  // namespace vardo::sim
