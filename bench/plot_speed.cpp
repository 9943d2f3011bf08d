// Plot of a one-hour run: 3.6 million samples (one a millisecond) reduced to pixel columns
// and drawn by gnuplot. Prints the time of each phase and the largest memory of the program
// and of gnuplot.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "tools/vardo-sim/plot.h"

int main(int argc, char** argv) {
    using clock = std::chrono::steady_clock;
    const std::string out = argc > 1 ? argv[1] : "/tmp/vardo-plot-bench.png";
    const double hour = 3600;
    vardo::tool::PlotData d(hour);
    auto t0 = clock::now();
    vardo::sim::Sample s;
    for (long i = 0; i < 3'600'000; ++i) {
        s.t_s = static_cast<double>(i) * 1e-3;
        s.pitch_deg = 0.05 * std::sin(s.t_s * 37.0);
        s.cmd[0] = 1000 + 800 * std::sin(s.t_s * 3.0);
        s.cmd[1] = s.cmd[0] + 10;
        s.wheel_speed[0] = s.wheel_speed[1] = s.speed = 0.1 + 0.01 * std::sin(s.t_s);
        d.add(s);
    }
    auto t1 = clock::now();
    std::vector<vardo::sim::RunEvent> marks = {{vardo::sim::RunEvent::Release, 0.035, ""},
                                               {vardo::sim::RunEvent::Push, 1800, ""}};
    std::string err = d.write(out, out, marks);
    auto t2 = clock::now();
    if (!err.empty()) {
        std::fprintf(stderr, "plot_speed: %s\n", err.c_str());
        return 1;
    }
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    std::printf(
        "plot_speed: one hour (3.6 M samples) reduced in %.2f s, drawn in %.2f s; largest "
        "memory %ld MB (program), %ld MB (gnuplot)\n",
        std::chrono::duration<double>(t1 - t0).count(),
        std::chrono::duration<double>(t2 - t1).count(), self.ru_maxrss / 1024,
        children.ru_maxrss / 1024);
    std::remove(out.c_str());
    return 0;
}
