#include "tools/vardo-sim/summary.h"

#include <cstdio>

namespace vardo::tool {

std::string format_summary(const sim::RunResult& s, const std::string& trace_note) {
    char buf[2048];
    std::string out;
    std::snprintf(buf, sizeof buf,
                  "---- run summary ----\n"
                  "ended:             %s%s\n"
                  "simulated:         %.3f s in %.3f s wall (%.1fx real time)\n"
                  "control cycles:    %llu\n"
                  "MCU resets:        %llu\n",
                  s.reason.c_str(), s.failure ? " (FAILED)" : "", s.sim_s, s.wall_s,
                  s.wall_s > 0 ? s.sim_s / s.wall_s : 0.0,
                  static_cast<unsigned long long>(s.cycles),
                  static_cast<unsigned long long>(s.resets));
    out += buf;
    if (s.released_s < 0) {
        out += "released:          never\n";
    } else {
        std::snprintf(buf, sizeof buf, "released:          at %.3f s\n", s.released_s);
        out += buf;
        if (s.stats_samples > 0) {
            std::snprintf(buf, sizeof buf,
                          "pitch from %.3f s:  mean %+.3f deg, std %.3f deg, max |%.3f| deg\n",
                          s.stats_from_s, s.pitch_mean, s.pitch_std, s.pitch_max_abs);
        } else {
            std::snprintf(buf, sizeof buf,
                          "pitch statistics:  none (less than a second after release)\n");
        }
        out += buf;
        if (s.fell_at_s >= 0) {
            std::snprintf(buf, sizeof buf,
                          "fell:              yes, at %.3f s (pitch now %.1f deg)\n", s.fell_at_s,
                          s.final_pitch);
        } else {
            std::snprintf(buf, sizeof buf, "fell:              no (pitch now %.3f deg)\n",
                          s.final_pitch);
        }
        out += buf;
        std::snprintf(buf, sizeof buf, "travelled:         %+.3f m (top speed %.3f m/s)\n",
                      s.distance_m, s.max_speed);
        out += buf;
    }
    if (!trace_note.empty()) out += "trace:             " + trace_note + "\n";
    return out;
}

}  // namespace vardo::tool
