/*
 * Turns a campaign database into one self-contained HTML page, with PNG charts beside it drawn by
 * gnuplot. write_report reads the rows and the stored plan, splits each run's inputs into a
 * name-to-value map, and bins each axis so that a run's value becomes a table column or row. The
 * same counts then feed both the HTML tables and the data files gnuplot plots. Finished images are
 * embedded in the page as base64; when gnuplot fails, the tables remain and the image is left out.
 * The page text is built up in memory and written at the very end, so an exception on the way
 * leaves no half-written report.html.
 */
#include "tools/vardo-campaign/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

namespace vardo::campaign {

namespace fs = std::filesystem;

namespace {

// Works character by character, so the & of an entity it has just added is not escaped again.
// Single quotes pass through unchanged, so attributes filled with its result must be in double
// quotes.
std::string esc(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

// The format must take exactly one double. Output beyond 63 characters is cut off by snprintf
// rather than overrunning the buffer.
std::string fmt(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// Packs three bytes into 24 bits and writes them as four 6-bit letters, so "Man" becomes "TWFu".
// The casts to unsigned char keep bytes above 127 from being sign-extended into the neighbouring
// bits.
std::string base64(const std::string& in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                     (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    // One or two bytes may be left over, and = pads the last group to four letters: "M" gives
    // "TQ==" and "Ma" gives "TWE=". An input whose length is a multiple of three takes neither
    // branch.
    if (i + 1 == in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                     (static_cast<unsigned char>(in[i + 1]) << 8);
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

// Reads one NAME=VALUE per line and splits at the first =, so a value may itself contain one.
// Lines without = are skipped, and a repeated name keeps its last value.
std::map<std::string, std::string> parse_inputs(const std::string& text) {
    std::map<std::string, std::string> m;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (auto eq = line.find('='); eq != std::string::npos)
            m[line.substr(0, eq)] = line.substr(eq + 1);
    return m;
}

// The whole string must be a number: "5" passes, "5deg" does not. The empty string needs its own
// test, because strtod then stops at the terminator just as it does after a full parse. *v is
// written even when the result is false.
bool numeric(const std::string& s, double* v) {
    char* end = nullptr;
    *v = std::strtod(s.c_str(), &end);
    return !s.empty() && *end == 0;
}

// An axis as the report shows it: its distinct values, or ten ranges of a sampled number.
struct Binning {
    std::string axis;
    // is_numeric starts true and is cleared by the first value that is not a number, so an axis
    // with no values at all still counts as numeric.
    bool binned = false, is_numeric = true;
    double lo = 0, hi = 0;
    int bins = 0;
    // Stays empty when the axis is binned; index() and size() then work from lo, hi and bins
    // instead.
    std::vector<std::string> values;  // categories, in order
    std::vector<std::string> labels;
    // The middle of a range, the number itself, or for words the position in the list. Runs
    // parallel to labels.
    std::vector<double> centers;
    int def = -1;  // the bin of the run tool's default, -1: none

    // Gives the column of a value, or -1 when an unbinned axis does not have it. With lo 0, hi 16
    // and 8 bins, 5 falls in bin 2, while 16 computes to 8 and is clamped into the last bin, 7.
    // Clamping also means that a value outside the range lands in an end bin rather than being
    // refused, so callers must check the range where that matters.
    int index(const std::string& v) const {
        if (binned) {
            double x = std::strtod(v.c_str(), nullptr);
            int k = hi > lo ? static_cast<int>((x - lo) / (hi - lo) * bins) : 0;
            return std::clamp(k, 0, bins - 1);
        }
        auto it = std::find(values.begin(), values.end(), v);
        return it == values.end() ? -1 : static_cast<int>(it - values.begin());
    }
    int size() const { return binned ? bins : static_cast<int>(values.size()); }
};

// Collects the distinct values the runs really used, not those the plan lists. A numeric axis with
// more than 12 of them is cut into 8 equal ranges; anything else keeps one entry per distinct
// value.
Binning bin_axis(const std::string& axis, const std::vector<std::map<std::string, std::string>>& in,
                 const std::map<std::string, double>& defaults) {
    Binning b;
    b.axis = axis;
    std::set<std::string> distinct;
    for (const auto& m : in)
        if (auto it = m.find(axis); it != m.end()) distinct.insert(it->second);
    double v = 0;
    for (const auto& s : distinct) b.is_numeric = b.is_numeric && numeric(s, &v);
    std::vector<std::string> vals(distinct.begin(), distinct.end());
    // The set is in text order, which puts "10" before "2"; numbers are sorted again by value. The
    // binned branch relies on this to take the first and last as lo and hi.
    if (b.is_numeric)
        std::sort(vals.begin(), vals.end(), [](const std::string& x, const std::string& y) {
            return std::stod(x) < std::stod(y);
        });
    auto dit = defaults.find(axis);
    if (b.is_numeric && vals.size() > 12) {
        b.binned = true;
        b.bins = 8;
        b.lo = std::stod(vals.front());
        b.hi = std::stod(vals.back());
        for (int k = 0; k < b.bins; ++k) {
            double a = b.lo + (b.hi - b.lo) * k / b.bins,
                   z = b.lo + (b.hi - b.lo) * (k + 1) / b.bins;
            // With lo 0 and hi 16, the first bin is labelled "0-2" and has its centre at 1.
            b.labels.push_back(fmt("%.3g", a) + "-" + fmt("%.3g", z));
            b.centers.push_back((a + z) / 2);
        }
        // The range is checked first because index() clamps: a default outside the sampled range
        // would otherwise be marked in an end bin.
        if (dit != defaults.end() && dit->second >= b.lo && dit->second <= b.hi)
            b.def = b.index(fmt_num(dit->second));
    } else {
        b.values = vals;
        b.labels = vals;
        for (size_t k = 0; k < vals.size(); ++k) {
            b.centers.push_back(b.is_numeric ? std::stod(vals[k]) : static_cast<double>(k));
            // Compares with a tolerance, since both numbers may have been through text. It is
            // relative for large defaults and never below 1e-9, so a default of 0 can still match.
            if (b.is_numeric && dit != defaults.end() &&
                std::fabs(std::stod(vals[k]) - dit->second) <=
                    1e-9 * std::max(1.0, std::fabs(dit->second)))
                b.def = static_cast<int>(k);
        }
    }
    return b;
}

// Binary mode keeps the PNG bytes intact. A file that cannot be opened gives an empty string, not
// an error.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Closes before testing the stream, so that a failure while flushing the last buffered bytes, such
// as on a full disk, is also reported.
void write_file(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary);
    f << text;
    f.close();
    if (!f) throw std::runtime_error("cannot write " + p.string());
}

// Runs gnuplot on a script; false when it is missing or fails.
bool gnuplot(const fs::path& script) {
    // The command goes through a shell, so the path is quoted; gnuplot's own messages are
    // discarded and only the exit status counts.
    const std::string cmd = "gnuplot " + shell_quote(script.string()) + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Maps the share onto the hue circle: 0 is red (hue 0), 0.5 yellow (60) and 1 green (120).
std::string color(double share) {
    return "hsl(" + fmt("%.0f", 120 * share) + ",65%,45%)";
}

// gnuplot interprets backslashes inside double quotes, so both the quote and the backslash are
// escaped.
std::string gp_quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) out += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
    return out + "\"";
}

// Builds gnuplot's explicit tick list, such as ("0-2" 0, "2-4*" 1), where the star marks the
// default. Ticks sit at bin positions 0, 1, 2 and so on, so the plotted data must use positions
// too.
std::string tics(const Binning& b) {
    std::string t = "(";
    for (int k = 0; k < b.size(); ++k)
        t += (k ? ", " : "") + gp_quote(b.labels[k] + (k == b.def ? "*" : "")) + " " +
             std::to_string(k);
    return t + ")";
}

}  // namespace

// Throws std::runtime_error when the folder cannot be made, the stored plan does not parse or a
// file cannot be written. A failing gnuplot is not an error.
void write_report(const Db& db, const std::string& dir_name) {
    const fs::path dir = dir_name;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir))
        throw std::runtime_error("cannot make the report folder " + dir_name);
    const auto meta = db.meta();
    const auto rows = db.rows();
    PlanError err;
    auto plan =
        parse_plan(meta.count("plan_text") ? meta.at("plan_text") : "", "plan", nullptr, &err);
    if (!plan) throw std::runtime_error("the database's plan does not read back: " + err.str());
    std::map<std::string, double> defaults;
    {
        // The stored defaults use the same NAME=VALUE lines as the inputs, but the values must be
        // numbers: std::stod throws on anything else.
        std::istringstream in(meta.count("defaults") ? meta.at("defaults") : "");
        std::string line;
        while (std::getline(in, line))
            if (auto eq = line.find('='); eq != std::string::npos)
                defaults[line.substr(0, eq)] = std::stod(line.substr(eq + 1));
    }
    // inputs[i] belongs to rows[i]; the map and curve loops index both with the same i, so neither
    // may be filtered or reordered alone.
    std::vector<std::map<std::string, std::string>> inputs;
    for (const auto& r : rows) inputs.push_back(parse_inputs(r.inputs));
    std::map<std::string, int64_t> by_result;
    int64_t with_findings = 0;
    for (const auto& r : rows) {
        by_result[r.o.result]++;
        // Adds 0 or 1, so this counts runs that have findings, not the findings themselves.
        with_findings += !r.o.findings.empty();
    }
    double wall = 0;
    int64_t session_runs = 0;
    int jobs = 0;
    db.sessions(&wall, &session_runs, &jobs);
    // The sum over single runs, used for the mean. It can exceed the campaign's wall time when
    // several runs go at once, which is why the rate below divides by the session time instead.
    double run_wall = 0;
    for (const auto& r : rows) run_wall += r.o.wall_s;

    std::string html;
    html += "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Campaign " +
            esc(plan->name) +
            "</title><style>"
            "body{font-family:sans-serif;margin:1.5em;max-width:1200px}"
            "table{border-collapse:collapse;margin:0.5em 0}td,th{border:1px solid #999;"
            "padding:2px 6px;font-size:13px}th{background:#eee}"
            ".map td.cell{color:#fff;text-align:center;min-width:3.5em}"
            "td.def{outline:3px solid #000;outline-offset:-3px}th.def{background:#ffe082}"
            "code{font-size:12px;word-break:break-all}.finding{background:#fde0dc}"
            "img{max-width:100%}</style></head><body>\n";
    html += "<h1>Campaign " + esc(plan->name) + "</h1>\n";
    if (!plan->description.empty()) html += "<p>" + esc(plan->description) + "</p>\n";
    // The campaign's own figures.
    const int64_t total = meta.count("runs_total") ? std::stoll(meta.at("runs_total")) : 0;
    // Looking up "pass" with [] creates the entry when no run passed, so the results line below
    // then shows "0 pass".
    html += "<div id=\"figures\" data-runs=\"" + std::to_string(rows.size()) + "\" data-total=\"" +
            std::to_string(total) + "\" data-pass=\"" + std::to_string(by_result["pass"]) +
            "\" data-findings=\"" + std::to_string(with_findings) + "\"><table>";
    auto fig = [&](const std::string& k, const std::string& v) {
        html += "<tr><th>" + k + "</th><td>" + v + "</td></tr>";
    };
    fig("runs", std::to_string(rows.size()) + " of " + std::to_string(total) + " (" +
                    fmt_num(plan->duration) + " s simulated each)");
    std::string results;
    for (const auto& [k, v] : by_result)
        results += (results.empty() ? "" : ", ") + std::to_string(v) + " " + k;
    fig("results", results);
    fig("runs breaking an invariant", std::to_string(with_findings));
    fig("campaign wall time", fmt("%.1f s", wall) + " (" + std::to_string(session_runs) +
                                  " runs in its sessions, up to " + std::to_string(jobs) +
                                  " at once)");
    fig("runs per second", wall > 0 ? fmt("%.2f", session_runs / wall) : "-");
    fig("mean wall time of a run", rows.empty() ? "-" : fmt("%.3f s", run_wall / rows.size()));
    html += "</table></div>\n";

    // Findings first: invariants broken, whatever the plan expected.
    auto repro = [&](const Row& r) { return "<code>" + esc(r.command) + "</code>"; };
    // Inputs are stored one per line; the line breaks become spaces so that they fit in a table
    // cell, and the seed is appended because it is kept apart from them.
    auto inputs_cell = [&](const Row& r) {
        std::string s = r.inputs;
        std::replace(s.begin(), s.end(), '\n', ' ');
        return esc(s) + " seed " + std::to_string(r.seed);
    };
    // The most rows either the findings or the failures table shows.
    constexpr int kListed = 200;
    html +=
        "<h2>Findings (" + std::to_string(with_findings) + " runs)</h2><section id=\"findings\">";
    if (with_findings == 0)
        html += "<p>No run broke an invariant.</p>";
    else {
        html += "<table><tr><th>run</th><th>inputs</th><th>finding</th><th>repeat it</th></tr>";
        int n = 0;
        // n goes up for each run with findings, listed or not, because the increment happens
        // before the limit is compared. With 203 such runs, 200 are listed and the line below the
        // table says 3 more.
        for (const auto& r : rows)
            if (!r.o.findings.empty() && n++ < kListed) {
                std::string f;
                for (const auto& s : r.o.findings) f += esc(s) + "<br>";
                html += "<tr class=\"finding\"><td>" + std::to_string(r.id) + "</td><td>" +
                        inputs_cell(r) + "</td><td>" + f + "</td><td>" + repro(r) + "</td></tr>";
            }
        html += "</table>";
        if (n > kListed) html += "<p>… and " + std::to_string(n - kListed) + " more.</p>";
    }
    html += "</section>\n";

    // The stability map.
    std::vector<std::string> pngs;
    // Scratch folder for gnuplot's data and scripts, removed after the curves. An error in making
    // it is ignored here but surfaces in the first write_file into it.
    const fs::path tmp = dir / ".gnuplot";
    fs::create_directories(tmp, ec);
    for (size_t mi = 0; mi < plan->maps.size(); ++mi) {
        const std::string& map_x = plan->maps[mi].first;
        const std::string& map_y = plan->maps[mi].second;
        // The first image is map.png and the second map-2.png, while the table ids start at map-1.
        const std::string png = mi == 0 ? "map.png" : "map-" + std::to_string(mi + 1) + ".png";
        const Binning bx = bin_axis(map_x, inputs, defaults);
        // Without a Y axis this is an empty Binning of size 0 with no default, so ny is set to 1
        // and each later use of by is guarded by map_y.empty().
        const Binning by = map_y.empty() ? Binning{} : bin_axis(map_y, inputs, defaults);
        const int ny = map_y.empty() ? 1 : by.size();
        // Indexed [y][x]; each pair holds the upright runs and then all runs of that cell.
        std::vector<std::vector<std::pair<int, int>>> cells(
            ny, std::vector<std::pair<int, int>>(bx.size()));
        // With slice = "defaults": the other axes at the robot's defaults, where it has one.
        std::vector<std::pair<std::string, double>> slice;
        // Holds only axes that are not on this map and have a known default. An axis without a
        // default is not restricted, so its values stay pooled in the cells.
        if (plan->maps_at_defaults)
            for (const auto& a : plan->axes)
                if (a.name != map_x && a.name != map_y && defaults.count(a.name))
                    slice.push_back({a.name, defaults.at(a.name)});
        // A run that lacks a sliced axis, or has a word there, is left out. An empty slice lets
        // each run through.
        auto in_slice = [&](const std::map<std::string, std::string>& in) {
            for (const auto& [name, def] : slice) {
                auto it = in.find(name);
                double v = 0;
                if (it == in.end() || !numeric(it->second, &v) ||
                    std::fabs(v - def) > 1e-9 * std::max(1.0, std::fabs(def)))
                    return false;
            }
            return true;
        };
        std::string slice_text;
        for (const auto& [name, def] : slice)
            slice_text += (slice_text.empty() ? "" : ", ") + name + " = " + fmt_num(def);
        for (size_t i = 0; i < rows.size(); ++i) {
            if (!in_slice(inputs[i])) continue;
            int x = bx.index(inputs[i][map_x]);
            int y = map_y.empty() ? 0 : by.index(inputs[i][map_y]);
            // -1 means that an unbinned axis does not have this value, and such a run has no cell.
            if (x < 0 || y < 0) continue;
            cells[y][x].first += rows[i].o.upright;
            cells[y][x].second += 1;
        }
        html += "<h2>Stability map: " + esc(map_x) +
                (map_y.empty() ? "" : " &times; " + esc(map_y)) +
                "</h2>\n<table class=\"map\" id=\"map-" + std::to_string(mi + 1) + "\"><tr><th>" +
                esc(map_y) + " \\ " + esc(map_x) + "</th>";
        for (int x = 0; x < bx.size(); ++x)
            html += std::string("<th") + (x == bx.def ? " class=\"def\"" : "") + ">" +
                    esc(bx.labels[x]) + "</th>";
        html += "</tr>";
        std::string dat;
        // Goes from the highest row down, so that Y grows upwards in the table as it does in the
        // gnuplot image.
        for (int y = ny - 1; y >= 0; --y) {
            html += std::string("<tr><th") +
                    (!map_y.empty() && y == by.def ? " class=\"def\"" : "") + ">" +
                    (map_y.empty() ? "" : esc(by.labels[y])) + "</th>";
            for (int x = 0; x < bx.size(); ++x) {
                auto [up, n] = cells[y][x];
                const bool def = x == bx.def && (map_y.empty() || y == by.def);
                // A cell without runs stays blank and adds no data line, which also avoids
                // dividing by zero.
                if (n == 0) {
                    html += "<td></td>";
                    continue;
                }
                // With 3 of 4 runs upright the share is 0.7500, shown as 75% on hue 90.
                const double share = static_cast<double>(up) / n;
                html += "<td class=\"cell" + std::string(def ? " def" : "") + "\" data-x=\"" +
                        esc(bx.labels[x]) + "\" data-y=\"" +
                        (map_y.empty() ? "" : esc(by.labels[y])) + "\" data-share=\"" +
                        fmt("%.4f", share) + "\" data-n=\"" + std::to_string(n) +
                        "\" style=\"background:" + color(share) + "\" title=\"" +
                        std::to_string(up) + " of " + std::to_string(n) + " upright\">" +
                        fmt("%.0f%%", 100 * share) + (def ? " ★" : "") + "</td>";
                dat +=
                    std::to_string(x) + " " + std::to_string(y) + " " + fmt("%.4f", share) + "\n";
            }
            html += "</tr>";
        }
        html += "</table><p>Each cell: the share of its runs (" +
                (slice.empty() ? std::string("all seeds and the other axes' values")
                               : "all seeds; " + esc(slice_text) + ", the robot's defaults") +
                ") that stood upright at the end (" +
                std::string(
                    "hover for counts); ★ and the outlined headers mark the robot's "
                    "defaults.</p>\n");
        // Each map reuses map.dat and map.gp, so a map has to be plotted before the next one
        // overwrites them.
        write_file(tmp / "map.dat", dat);
        // noenhanced makes gnuplot print names literally; otherwise an underscore in an axis name
        // would turn the next character into a subscript.
        std::string gp =
            "set terminal pngcairo size 820,560 font 'sans,10' noenhanced\nset output " +
            gp_quote((dir / png).string()) + "\nset title " +
            gp_quote(
                plan->name + ": share upright at the end" +
                (slice.empty() ? std::string(" (other axes pooled)") : " (" + slice_text + ")")) +
            "\nset xlabel " + gp_quote(map_x) + "\nset ylabel " + gp_quote(map_y) + "\nset xtics " +
            tics(bx) + " rotate by 30 right\n";
        if (!map_y.empty()) gp += "set ytics " + tics(by) + "\n";
        // Boxes are centred on whole positions and reach 0.5 to each side, so the ranges run from
        // -0.5 to size - 0.5. The colour range is fixed at 0 to 1 so that colours compare between
        // maps.
        gp +=
            "set xrange [-0.5:" + std::to_string(bx.size() - 0.5) +
            "]\nset yrange [-0.5:" + std::to_string(ny - 0.5) +
            "]\nset cbrange [0:1]\nset palette defined (0 '#c62828', 0.5 '#f9a825', 1 '#2e7d32')\n"
            "set cblabel 'share upright'\nset key off\n";
        // Circles the default cell, but only when the default has a place on each axis shown. The
        // '-' makes gnuplot read the point from the script itself, so the coordinates and the
        // closing "e" must follow the plot command directly.
        std::string defs;
        if (bx.def >= 0 && (map_y.empty() || by.def >= 0))
            defs = ", '-' using 1:2 with points pt 6 ps 4 lw 3 lc 'black'";
        gp +=
            "plan = " + gp_quote((tmp / "map.dat").string()) +
            "\nplot plan using 1:2:(0.5):(0.5):3 with boxxyerror fs solid 1.0 noborder lc palette" +
            defs + "\n";
        if (!defs.empty())
            gp +=
                std::to_string(bx.def) + " " + std::to_string(map_y.empty() ? 0 : by.def) + "\ne\n";
        write_file(tmp / "map.gp", gp);
        if (gnuplot(tmp / "map.gp")) pngs.push_back(png);
        // png is added only when gnuplot succeeded, so this test keeps an image left from an
        // earlier report from being embedded as if it were new.
        if (!pngs.empty() && pngs.back() == png)
            html += "<img alt=\"stability map\" src=\"data:image/png;base64," +
                    base64(slurp(dir / png)) + "\">\n";
    }
    // Curves: each varied axis against the share upright.
    html += "<h2>Curves</h2>\n";
    for (const auto& a : plan->axes) {
        const Binning b = bin_axis(a.name, inputs, defaults);
        // An axis with a single value or range makes no curve.
        if (b.size() < 2) continue;
        std::vector<std::pair<int, int>> c(b.size());
        std::vector<double> fell(b.size(), 0);
        for (size_t i = 0; i < rows.size(); ++i) {
            int k = b.index(inputs[i][a.name]);
            if (k < 0) continue;
            c[k].first += rows[i].o.upright;
            c[k].second += 1;
        }
        // The name becomes part of file names, so anything but letters and digits turns into _:
        // push.at gives curve-push_at.png.
        std::string safe = a.name;
        for (char& ch : safe)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        std::string dat;
        html += "<table class=\"curve\" data-axis=\"" + esc(a.name) + "\"><tr><th>" + esc(a.name) +
                "</th>";
        for (int k = 0; k < b.size(); ++k)
            html += "<td>" + esc(b.labels[k]) + (k == b.def ? " (default)" : "") + "</td>";
        html += "</tr><tr><th>upright</th>";
        for (int k = 0; k < b.size(); ++k) {
            if (c[k].second == 0) {
                html += "<td></td>";
                continue;
            }
            const double share = static_cast<double>(c[k].first) / c[k].second;
            html += "<td>" + fmt("%.0f%%", 100 * share) + " of " + std::to_string(c[k].second) +
                    "</td>";
            // Binned and word axes are plotted at their position, plain numbers at their true
            // value, so unevenly spaced values keep their distances. Empty bins write no point,
            // and the line joins their neighbours.
            dat += fmt_num(b.binned || !b.is_numeric ? k : b.centers[k]) + " " +
                   fmt("%.4f", share) + "\n";
        }
        html += "</tr></table>\n";
        const std::string png = "curve-" + safe + ".png";
        write_file(tmp / (safe + ".dat"), dat);
        std::string gp =
            "set terminal pngcairo size 700,380 font 'sans,10' noenhanced\nset output " +
            gp_quote((dir / png).string()) + "\nset title " +
            gp_quote("share upright against " + a.name + " (all other axes pooled)") +
            "\nset xlabel " + gp_quote(a.name) +
            "\nset ylabel 'share upright'\nset yrange [-0.05:1.05]\nset grid\nset key off\n";
        // Position ticks are needed only where x is a position; for plain numbers gnuplot chooses
        // its own ticks.
        if (b.binned || !b.is_numeric)
            gp += "set xtics " + tics(b) +
                  " rotate by 30 right\nset xrange [-0.5:" + std::to_string(b.size() - 0.5) + "]\n";
        // A vertical line at the default, in the same x units as the data: the bin position when
        // binned, else the number. "graph 0" and "graph 1" are the bottom and top of the plot
        // area, whatever the y range.
        if (b.def >= 0)
            gp += "set arrow from " + fmt_num(b.binned ? b.def : b.centers[b.def]) +
                  ", graph 0 to " + fmt_num(b.binned ? b.def : b.centers[b.def]) +
                  ", graph 1 nohead dt 2 lc 'gray'\n";
        gp += "plot " + gp_quote((tmp / (safe + ".dat")).string()) +
              " using 1:2 with linespoints pt 7 lw 2\n";
        write_file(tmp / (safe + ".gp"), gp);
        if (gnuplot(tmp / (safe + ".gp")))
            html += "<img alt=\"" + esc(a.name) + "\" src=\"data:image/png;base64," +
                    base64(slurp(dir / png)) + "\">\n";
    }
    // Must come after the last gnuplot call. An error in removing the folder is ignored, as the
    // report does not depend on it.
    fs::remove_all(tmp, ec);

    // Failures: expectations not met, runs that died, errors, time-outs.
    int64_t n_fail = 0;
    // Counts any result other than "pass". This is separate from findings, so a failed run that
    // also has findings appears in both tables.
    for (const auto& r : rows) n_fail += r.o.result != "pass";
    html += "<h2>Failures (" + std::to_string(n_fail) + " runs)</h2><section id=\"failures\">";
    if (n_fail == 0)
        html += "<p>Every run passed.</p>";
    else {
        html +=
            "<table><tr><th>run</th><th>inputs</th><th>result</th><th>why</th><th>repeat "
            "it</th></tr>";
        int n = 0;
        for (const auto& r : rows)
            if (r.o.result != "pass" && n++ < kListed) {
                // Unmet expectations come first, then findings. The cell stays empty when a run
                // has neither, and the result column is then the only hint.
                std::string why;
                for (const auto& s : r.o.expectation_failures) why += esc(s) + "<br>";
                for (const auto& s : r.o.findings) why += esc(s) + "<br>";
                html += "<tr class=\"failure\"><td>" + std::to_string(r.id) + "</td><td>" +
                        inputs_cell(r) + "</td><td>" + esc(r.o.result) + "</td><td>" + why +
                        "</td><td>" + repro(r) + "</td></tr>";
            }
        html += "</table>";
        if (n > kListed)
            html +=
                "<p>… and " + std::to_string(n - kListed) + " more (vardo-campaign export).</p>";
    }
    html += "</section>\n<h2>Plan</h2><pre>" + esc(plan->text) + "</pre>\n</body></html>\n";
    write_file(dir / "report.html", html);
}

}  // namespace vardo::campaign
