#include "tools/vardo-sim/csv.h"

#include <cstdio>

namespace vardo::tool {

const char* csv_header() {
    return "time_s,pitch_deg,pitch_rate_dps,cmd_left,cmd_right,wheel_left_m_s,wheel_right_m_s,"
           "speed_m_s,distance_m,current_left_a,current_right_a,held,fallen\n";
}

std::string csv_row(const sim::Sample& s) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%.3f,%.5f,%.4f,%.0f,%.0f,%.5f,%.5f,%.5f,%.5f,%.4f,%.4f,%d,%d\n",
                  s.t_s, s.pitch_deg, s.pitch_rate_dps, s.cmd[0], s.cmd[1], s.wheel_speed[0],
                  s.wheel_speed[1], s.speed, s.distance, s.current[0], s.current[1], s.held ? 1 : 0,
                  s.fallen ? 1 : 0);
    return buf;
}

}  // namespace vardo::tool
