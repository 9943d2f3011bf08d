/*
 * Reduces a run's samples to a fixed number of time columns and has gnuplot draw them as three
 * stacked panels. add() files each sample under the column of its time, keeping the lowest and
 * highest value of each series. write() later dumps the used columns to a temporary data file,
 * lets plot_script() compose the commands that read it, runs gnuplot and removes both files. The
 * columns are the state that links the two, so the samples have to be in before write() is called.
 * Failures come back as text, success as an empty string.
 */
#include "tools/vardo-sim/plot.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace vardo::tool {

namespace {

// In gnuplot's single quotes a quote is written twice and backslashes stay literal: it's becomes
// 'it''s'.
std::string gnuplot_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// The shell has no escape inside single quotes, so a quote ends the string, adds an escaped quote
// and starts the string again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string lower_extension(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    // tolower() is undefined for negative values, hence the cast to unsigned char before the call.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

}  // namespace

// The empty result doubles as the unknown-format answer, which write() tests before it creates a
// file.
std::string plot_terminal(const std::string& path) {
    const std::string ext = lower_extension(path);
    if (ext == ".png") return "pngcairo size 1400,1000 font ',10'";
    if (ext == ".svg") return "svg size 1400,1000 font ',10' background '#ffffff'";
    if (ext == ".pdf") return "pdfcairo size 14in,10in font ',10'";
    return "";
}

// Zero, a negative value and NaN all fail the test and become 1, because add() divides by the
// duration.
PlotData::PlotData(double duration_s) : duration_(duration_s > 0 ? duration_s : 1) {
    columns_.resize(kColumns);
}

// Samples have to come in time order: t1 takes the time of the latest one without comparing.
void PlotData::add(const sim::Sample& s) {
    // In a 10 s run a sample at 5 s lands in column 5 / 10 * 1400 = 700. One at exactly 10 s gives
    // 1400, one past the end, and the clamp brings it back to 1399.
    int i = static_cast<int>(s.t_s / duration_ * kColumns);
    i = std::clamp(i, 0, kColumns - 1);
    Column& c = columns_[static_cast<size_t>(i)];
    const double v[kSeries] = {s.pitch_deg,      s.cmd[0],         s.cmd[1],
                               s.wheel_speed[0], s.wheel_speed[1], s.speed};
    // The first sample seeds both bounds. Comparing against a fresh column's zeros instead would
    // pull 0 into the range of a series that was nowhere near it.
    if (!c.used) {
        c.used = true;
        c.t0 = c.t1 = s.t_s;
        for (int k = 0; k < kSeries; ++k) c.lo[k] = c.hi[k] = v[k];
        return;
    }
    c.t1 = s.t_s;
    for (int k = 0; k < kSeries; ++k) {
        c.lo[k] = std::min(c.lo[k], v[k]);
        c.hi[k] = std::max(c.hi[k], v[k]);
    }
}

std::string PlotData::plot_script(const std::string& data_path, const std::string& out_path,
                                  const std::string& format_path,
                                  const std::vector<sim::RunEvent>& events) const {
    std::string g;
    char buf[512];
    auto add = [&g, &buf](int n) { g.append(buf, static_cast<size_t>(std::max(0, n))); };
    const std::string dq = gnuplot_quote(data_path);
    add(std::snprintf(buf, sizeof buf, "set terminal %s\nset output %s\n",
                      plot_terminal(format_path).c_str(), gnuplot_quote(out_path).c_str()));
    // The legend sits above each panel, where it covers no data.
    add(std::snprintf(buf, sizeof buf,
                      "set grid\nset xrange [0:%.6f]\nset key tmargin right horizontal\n"
                      "set lmargin at screen 0.08\nset rmargin at screen 0.97\n"
                      "set multiplot layout 3,1 title 'Vardo on the simulated robot'\n",
                      duration_));
    // Marks on every panel: release (green), pushes (orange), fall (red). Each label goes
    // on the highest row where it clears the labels before it.
    std::vector<double> row_free;  // per row, the time where its last label ends
    // Simulated seconds that one label character covers. For a 10 s run that is 10 * 7 / 1250 =
    // 0.056 s, so "release" with its gaps blocks its row for 0.056 * 8.3, about 0.46 s.
    const double s_per_char = duration_ * kLabelCharPx / kPlotWidthPx;
    int n = 1;
    for (const auto& e : events) {
        const char* colour = nullptr;
        const char* label = nullptr;
        if (e.kind == sim::RunEvent::Release) {
            colour = "#2ca02c";
            label = "release";
        } else if (e.kind == sim::RunEvent::Push) {
            colour = "#ff7f0e";
            label = "push";
        } else if (e.kind == sim::RunEvent::Fall) {
            colour = "#d62728";
            label = "fell";
        }
        // Other kinds of event get no mark and use up neither a number nor a row.
        if (!colour) continue;
        size_t row = 0;
        while (row < row_free.size() && row_free[row] > e.at_s) ++row;
        // The 0 is a placeholder that the next statement overwrites.
        if (row == row_free.size()) row_free.push_back(0);
        // From the line, a third of a character's gap, the text and one character's gap.
        row_free[row] = e.at_s + s_per_char * (std::strlen(label) + 1.3);
        // Row 0 is at 0.96 of the panel height and row 7 at 0.96 - 0.49 = 0.47; row 8 wraps round
        // to 0.96.
        const double y = 0.96 - kLabelRowStep * static_cast<double>(row % kLabelRows);
        add(std::snprintf(buf, sizeof buf,
                          "set arrow %d from %.6f, graph 0 to %.6f, graph 1 nohead lw 1.5 dt 2 lc "
                          "rgb '%s' front\n"
                          "set label %d '%s' at %.6f, graph %.2f offset 0.3,0 tc rgb '%s' front\n",
                          n, e.at_s, e.at_s, colour, n, label, e.at_s, y, colour));
        // The number tags both the arrow and the label; reusing one would replace the earlier
        // mark.
        ++n;
    }
    // Column 1 of the data is the time and columns 2 to 7 are the series in the order add() stores
    // them. An empty file name in a plot command repeats the file before it.
    g += "set ylabel 'pitch (deg)'\n"
         "plot " +
         dq +
         " using 1:2 with lines lw 1 lc rgb '#1f77b4' title 'pitch'\n"
         "set ylabel 'motor command (PWM counts)'\n"
         "plot " +
         dq +
         " using 1:3 with lines lw 3 lc rgb '#1f77b4' title 'left (wide)', "
         "'' using 1:4 with lines lw 1 dt 2 lc rgb '#d62728' title 'right (dashed)'\n"
         "set ylabel 'wheel speed (m/s)'\n"
         "set xlabel 'time (s)'\n"
         "plot " +
         dq +
         " using 1:5 with lines lw 3 lc rgb '#1f77b4' title 'left (wide)', "
         "'' using 1:6 with lines lw 1 dt 2 lc rgb '#d62728' title 'right (dashed)', "
         "'' using 1:7 with lines lw 1 lc rgb '#000000' title 'robot'\n"
         "unset multiplot\n";
    return g;
}

// The format comes from format_path and the picture goes to out_path, so the two may have
// different extensions.
std::string PlotData::write(const std::string& out_path, const std::string& format_path,
                            const std::vector<sim::RunEvent>& events) const {
    const std::string terminal = plot_terminal(format_path);
    if (terminal.empty()) return "the plot's format follows its extension: .png, .svg or .pdf";
    // mkstemp() writes the chosen name over the X's, so this has to be a writable array.
    char data_path[] = "/tmp/vardo-plot-XXXXXX";
    int fd = mkstemp(data_path);
    if (fd < 0) return "cannot create a temporary file for gnuplot";
    std::FILE* d = fdopen(fd, "w");
    if (!d) {
        ::close(fd);
        std::remove(data_path);
        return "cannot create a temporary file for gnuplot";
    }
    // Each column as two rows (its minima, then its maxima) at its middle: lines through
    // them draw every column's full extent.
    for (const Column& c : columns_) {
        // A column without samples is left out, so the line runs straight on to the next used one
        // instead of dropping to zero.
        if (!c.used) continue;
        const double t = 0.5 * (c.t0 + c.t1);
        for (const auto* row : {&c.lo, &c.hi}) {
            std::fprintf(d, "%.6f", t);
            for (double v : *row) std::fprintf(d, " %.6g", v);
            std::fputc('\n', d);
        }
    }
    // Buffered data may reach the disk only at the close, so a full disk can first show here.
    const bool data_ok = std::fclose(d) == 0;
    std::string script_path = std::string(data_path) + ".gp";
    std::FILE* g = std::fopen(script_path.c_str(), "w");
    if (!data_ok || !g) {
        if (g) std::fclose(g);
        std::remove(data_path);
        return "cannot write the temporary files for gnuplot";
    }
    const std::string script = plot_script(data_path, out_path, format_path, events);
    std::fputs(script.c_str(), g);
    const bool script_ok = std::fclose(g) == 0;
    std::string output;
    // Stays -1 when popen() fails, which is then reported as a gnuplot failure.
    int rc = -1;
    if (script_ok) {
        std::string cmd = "gnuplot " + shell_quote(script_path) + " 2>&1";
        // The output is read to its end before pclose(), which waits for gnuplot to exit; the
        // files it reads can be removed only after that.
        if (std::FILE* pipe = popen(cmd.c_str(), "r")) {
            char buf[256];
            while (std::fgets(buf, sizeof buf, pipe)) output += buf;
            rc = pclose(pipe);
        }
    }
    std::remove(script_path.c_str());
    std::remove(data_path);
    if (!script_ok) return "cannot write the temporary files for gnuplot";
    if (rc != 0) return "gnuplot failed" + (output.empty() ? std::string() : ": " + output);
    return "";
}

}  // namespace vardo::tool
