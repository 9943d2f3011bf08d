// Speed of the host simulation: the firmware balancing the simulated robot (control cycle at
// 200 Hz) for 20 simulated seconds, in simulated seconds per wall-clock second.
//   sim_speed [runs]   (default 3 runs; the median is the figure)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sim/run/run.h"

int main(int argc, char** argv) {
    using namespace vardo::sim;
    int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    if (runs < 1) {
        std::fprintf(stderr, "usage: %s [runs >= 1]\n", argv[0]);
        return 2;
    }
    Scenario sc;
    sc.duration_s = 20;
    RunOptions o;
    o.record_samples = false;
    std::vector<double> factors;
    for (int i = 0; i < runs; ++i) {
        RunResult s = run_scenario(sc, o);
        const double speed_factor = s.sim_s / s.wall_s;
        if (s.failure || s.fell_at_s >= 0) {
            std::fprintf(stderr, "sim_speed: the run did not balance: %s\n", s.reason.c_str());
            return 1;
        }
        std::printf(
            "run %d: %.1f s simulated in %.3f s wall: %.1fx real time, %llu control "
            "cycles (%.1f Hz)\n",
            i + 1, s.sim_s, s.wall_s, speed_factor, static_cast<unsigned long long>(s.cycles),
            static_cast<double>(s.cycles) / (s.sim_s - s.released_s));
        factors.push_back(speed_factor);
    }
    std::sort(factors.begin(), factors.end());
    std::printf("sim_speed: %.1f simulated seconds per wall second (median of %d)\n",
                factors[factors.size() / 2], runs);
    return 0;
}
