#include "tools/vardo-sim/plot.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace vardo::tool {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};

std::string gnuplot_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

void make_parent_dirs(const std::string& file) {
    auto parent = std::filesystem::path(file).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
    }
}

}  // namespace

std::string plot_csv(const std::string& csv, const std::string& png) {
    if (std::system("command -v gnuplot >/dev/null 2>&1") != 0)
        return "gnuplot is not installed: apt-get install gnuplot-nox (or scripts/install-deps)";
    make_parent_dirs(png);
    std::string script = png + ".gp.tmp";
    {
        std::unique_ptr<std::FILE, FileCloser> f(std::fopen(script.c_str(), "w"));
        if (!f) return "cannot write " + script;
        const std::string d = gnuplot_quote(csv);
        std::fprintf(f.get(),
                     "set terminal pngcairo size 1100,900 font ',10'\n"
                     "set output %s\n"
                     "set datafile separator ','\n"
                     "set grid\n"
                     "set autoscale xfix\n"
                     "set key top right\n"
                     "set multiplot layout 3,1 title 'Vardo on the simulated robot'\n"
                     "set ylabel 'pitch (deg)'\n"
                     "plot %s skip 1 using 1:2 with lines lw 1 title 'pitch'\n"
                     "set ylabel 'motor command (PWM counts)'\n"
                     "plot %s skip 1 using 1:4 with lines title 'left', "
                     "'' skip 1 using 1:5 with lines title 'right'\n"
                     "set ylabel 'wheel speed (m/s)'\n"
                     "set key bottom right\n"
                     "set xlabel 'time (s)'\n"
                     "plot %s skip 1 using 1:6 with lines title 'left', "
                     "'' skip 1 using 1:7 with lines title 'right', "
                     "'' skip 1 using 1:8 with lines lw 2 title 'robot'\n"
                     "unset multiplot\n",
                     gnuplot_quote(png).c_str(), d.c_str(), d.c_str(), d.c_str());
    }
    std::string cmd = "gnuplot '";
    for (char c : script) cmd += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += "' 2>&1";
    std::string output;
    if (std::FILE* pipe = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, pipe)) output += buf;
        int rc = pclose(pipe);
        std::remove(script.c_str());
        if (rc != 0) return "gnuplot failed: " + output;
        return "";
    }
    std::remove(script.c_str());
    return "cannot run gnuplot";
}

}  // namespace vardo::tool
