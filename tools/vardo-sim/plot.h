// The plot of a run: pitch, motor commands and wheel speeds over time, with the release,
// the pushes and a fall marked. The samples are reduced as they come to the minimum and
// maximum of each pixel column, so a run of any length plots in the same time and memory.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "sim/run/run.h"

namespace vardo::tool {

class PlotData {
  public:
    static constexpr int kColumns = 1400;  // pixel columns of the time axis (about)
    explicit PlotData(double duration_s);
    void add(const sim::Sample& s);
    // Empty string or what went wrong. `terminal_for` decides the format.
    std::string write(const std::string& out_path, const std::string& format_path,
                      const std::vector<sim::RunEvent>& events) const;
    // The gnuplot script that draws the data file into `out_path`.
    std::string plot_script(const std::string& data_path, const std::string& out_path,
                            const std::string& format_path,
                            const std::vector<sim::RunEvent>& events) const;
    // Event labels: about this many pixels a character on a time axis of this width; rows
    // this far apart (in the panel's height), so many before they start again at the top.
    static constexpr double kLabelCharPx = 7, kPlotWidthPx = 1250, kLabelRowStep = 0.07;
    static constexpr int kLabelRows = 8;
    // The series' minima and maxima per column (for tests): series 0 pitch, 1-2 commands
    // left/right, 3-4 wheel speeds left/right, 5 robot speed.
    static constexpr int kSeries = 6;
    struct Column {
        bool used = false;
        double t0 = 0, t1 = 0;
        std::array<double, kSeries> lo{}, hi{};
    };
    const std::vector<Column>& columns() const { return columns_; }

  private:
    double duration_;
    std::vector<Column> columns_;
};

// The gnuplot terminal for a file name's extension (.png, .svg, .pdf), empty if none.
std::string plot_terminal(const std::string& path);

}  // namespace vardo::tool
