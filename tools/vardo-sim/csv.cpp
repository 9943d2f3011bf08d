#include "tools/vardo-sim/csv.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace vardo::tool {

const char* csv_header() {
    return "time_s,pitch_deg,pitch_rate_dps,cmd_left,cmd_right,wheel_left_m_s,wheel_right_m_s,"
           "speed_m_s,distance_m,current_left_a,current_right_a,held,fallen\n";
}

namespace {

std::string csv_row_printf(const sim::Sample& s) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%.3f,%.5f,%.4f,%.0f,%.0f,%.5f,%.5f,%.5f,%.5f,%.4f,%.4f,%d,%d\n",
                  s.t_s, s.pitch_deg, s.pitch_rate_dps, s.cmd[0], s.cmd[1], s.wheel_speed[0],
                  s.wheel_speed[1], s.speed, s.distance, s.current[0], s.current[1], s.held ? 1 : 0,
                  s.fallen ? 1 : 0);
    return buf;
}

}  // namespace

// One row per sample, thousands a simulated second: std::to_chars gives printf's "%.Nf"
// digits without its format parsing. A value out of the ordinary (not finite, or too long
// for the row's buffer) goes the printf way.
std::string csv_row(const sim::Sample& s) {
    const double values[] = {s.t_s,      s.pitch_deg,      s.pitch_rate_dps, s.cmd[0],
                             s.cmd[1],   s.wheel_speed[0], s.wheel_speed[1], s.speed,
                             s.distance, s.current[0],     s.current[1]};
    constexpr int kDecimals[] = {3, 5, 4, 0, 0, 5, 5, 5, 5, 4, 4};
    for (double v : values)
        if (!(std::fabs(v) < 1e12)) return csv_row_printf(s);
    char buf[256];  // 11 values of at most 1 + 12 + 1 + 5 characters, a separator each
    char* p = buf;
    for (size_t i = 0; i < std::size(values); ++i) {
        p = std::to_chars(p, buf + sizeof buf, values[i], std::chars_format::fixed, kDecimals[i])
                .ptr;
        *p++ = ',';
    }
    *p++ = s.held ? '1' : '0';
    *p++ = ',';
    *p++ = s.fallen ? '1' : '0';
    *p++ = '\n';
    return std::string(buf, p);
}

}  // namespace vardo::tool
