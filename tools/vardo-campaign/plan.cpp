/*
 * Reads a campaign plan from TOML and unfolds it into the vardo-sim runs it stands for. parse_plan
 * takes the scalars first, since the axis limits depend on the duration, then the [grid] and
 * [sample] axes, the fixed values, the expectations and the report maps, and refuses the plan at
 * its first error with a file and line. Plan::expand builds the points from the axes and writes
 * one argument list per point and seed. It relies on rules that parse_plan has enforced, such as
 * push.at and push.size coming together. Plan::fingerprint hashes the expanded runs, so it changes
 * when their arguments do.
 */
#include "tools/vardo-campaign/plan.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <random>
#include <set>
#include <tuple>
#include <toml++/toml.h>

namespace vardo::campaign {

namespace fs = std::filesystem;

// to_chars writes the shortest text that reads back as the same double, whatever the locale: 5
// becomes "5" and 0.3 becomes "0.3". The 64 bytes are ample for that form. No terminating zero is
// written, hence the string is built up to r.ptr.
std::string fmt_num(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Words made of letters, digits and a few harmless signs stay as they are; anything else is put in
// single quotes. A single quote inside closes the quoting, adds an escaped quote and opens it
// again, so a'b becomes 'a'\''b'. The empty string becomes '' and so remains an argument.
std::string shell_quote(const std::string& s) {
    bool plain = !s.empty();
    for (char c : s)
        plain =
            plain && (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-_./=:@,+", c));
    if (plain) return s;
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string Value::str() const {
    return is_text ? text : fmt_num(num);
}

namespace {

// Rounds away the last bits of arithmetic noise (0.30000000000000004 -> 0.3) so that a
// value reads as it was meant and its command line repeats it exactly.
double tidy(double v, int digits = 12) {
    // Zero and non-finite values need no rounding and are returned as they came. The others go
    // through decimal text with the given number of significant digits.
    if (v == 0 || !std::isfinite(v)) return v;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    return std::strtod(buf, nullptr);
}

// The run tool's own limits for what is not a robot parameter (see vardo-sim --help).
struct Limits {
    // Both ends are allowed values.
    double min, max;
};
constexpr Limits kTilt{-60, 60}, kBattery{0, 25.2}, kPushSize{0, 5};

// Carries the error state through one parse_plan call. Only the first failure is written to *err,
// so later ones that follow from it do not hide the cause. fail returns false so that a caller can
// report and leave in one statement; where an optional is returned, the comma operator puts
// nullopt in its place.
struct Ctx {
    const std::string& path;
    PlanError* err;
    bool failed = false;
    bool fail(const toml::source_region& at, const std::string& why) {
        if (!failed) *err = {path + ":" + std::to_string(at.begin.line), why};
        failed = true;
        return false;
    }
};

// Which axes a plan may name, and the numbers each accepts.
bool axis_known(const std::string& name, const SimInfo* info) {
    static const std::set<std::string> plain = {"tilt",       "battery",   "release",
                                                "push.at",    "push.size", "push.direction",
                                                "fault.kind", "fault.at"};
    // Without a SimInfo the parameter names cannot be looked up, so any "param." name is accepted
    // then. With one, the name after the six characters of the prefix must be in its list.
    if (plain.count(name)) return true;
    if (name.rfind("param.", 0) == 0) return !info || info->params.count(name.substr(6));
    return false;
}

bool is_text_axis(const std::string& name) {
    return name == "fault.kind" || name == "push.direction";
}

std::string check_value(const std::string& name, const Value& v, const Plan& p,
                        const SimInfo* info) {
    auto range = [&](double lo, double hi, bool hi_open = false) -> std::string {
        if (v.num < lo || v.num > hi || (hi_open && v.num >= hi))
            return name + " = " + fmt_num(v.num) + " lies outside " + fmt_num(lo) + " .. " +
                   fmt_num(hi) + (hi_open ? " (before the end of the run)" : "");
        return "";
    };
    if (is_text_axis(name) != v.is_text)
        return name + (v.is_text ? " wants a number" : " wants a word");
    if (name == "tilt") return range(kTilt.min, kTilt.max);
    if (name == "battery") return range(kBattery.min, kBattery.max);
    if (name == "push.size") return range(kPushSize.min, kPushSize.max);
    // The end is open: in a run of 10 s, an event at 9.999 is accepted and one at 10 is refused.
    if (name == "release" || name == "push.at" || name == "fault.at")
        return range(0, p.duration, true);
    if (name == "push.direction")
        return v.text == "forward" || v.text == "back"
                   ? ""
                   : "push.direction wants \"forward\" or \"back\", not \"" + v.text + "\"";
    // vardo-sim itself judges the word through check_args, where an empty answer means accepted.
    // "none" is skipped because it is this plan's own word: expand turns it into a run without
    // --fault.
    if (name == "fault.kind") {
        if (v.text == "none" || !info || !info->check_args) return "";
        std::string why = info->check_args(info->sim, {"--fault", v.text});
        return why.empty() ? "" : "fault.kind \"" + v.text + "\" is refused by vardo-sim: " + why;
    }
    if (name.rfind("param.", 0) == 0 && info) {
        const auto& pr = info->params.at(name.substr(6));
        return range(pr.min, pr.max);
    }
    return "";
}

// Text and numbers are the only kinds an axis takes; integers are stored as doubles. Booleans,
// dates, lists and tables give nullopt, and the caller words the error.
std::optional<Value> value_of(const toml::node& n) {
    if (auto s = n.value<std::string>()) return Value{true, 0, *s};
    if (n.is_number()) return Value{false, *n.value<double>(), ""};
    return std::nullopt;
}

// FNV-1a over the bytes, continuing from h. The extra 0xff at the end marks where a string stops,
// so "ab","c" and "a","bc" hash differently; that byte does not occur in UTF-8 text.
uint64_t fnv(uint64_t h, const std::string& s) {
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    return (h ^ 0xff) * 0x100000001b3ull;
}

// A uniform number in [0, 1) from 53 bits of the generator: the same on every platform.
double unit(std::mt19937_64& g) {
    // Dropping 11 of the 64 bits leaves 53, as many as a double holds exactly. The largest result
    // is 1 - 2^-53, so 1 itself is not reached.
    return static_cast<double>(g() >> 11) * 0x1.0p-53;
}

}  // namespace

// Returns nullopt with *err set when the plan is refused. Errors in the scalars do not stop the
// reading at once; the check of c.failed after the seeds does. From there on each error returns
// immediately.
std::optional<Plan> parse_plan(const std::string& text, const std::string& path,
                               const SimInfo* info, PlanError* err) {
    Ctx c{path, err};
    toml::table doc;
    try {
        doc = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        *err = {path + ":" + std::to_string(e.source().begin.line),
                "not TOML: " + std::string(e.description())};
        return std::nullopt;
    }
    Plan p;
    p.path = path;
    p.text = text;
    const toml::source_region top{{1, 1}, {1, 1}, nullptr};
    // First the scalars the axes' checks depend on.
    static const std::set<std::string> kTop = {"name",  "description", "duration", "seeds",
                                               "image", "timeout",     "grid",     "sample",
                                               "fixed", "expect",      "report"};
    // Unknown keys are refused, so that a misspelt one cannot silently leave a setting at its
    // default.
    for (auto&& [k, v] : doc) {
        const std::string key(k.str());
        if (!kTop.count(key))
            return c.fail(k.source(), "unknown key '" + key +
                                          "' (known: name, description, "
                                          "duration, seeds, image, timeout, [grid], [sample], "
                                          "[fixed], [expect], [report])"),
                   std::nullopt;
    }
    auto str_at = [&](const char* key, std::string* out) {
        if (auto* n = doc.get(key)) {
            if (auto s = n->value<std::string>())
                *out = *s;
            else
                c.fail(n->source(), std::string(key) + " wants a string");
        }
    };
    str_at("name", &p.name);
    str_at("description", &p.description);
    str_at("image", &p.image);
    if (p.name.empty()) p.name = fs::path(path).stem().string();
    // A relative image path is taken from the plan file's directory, not from the working
    // directory: "../fw.bin" in plans/a.toml means fw.bin beside plans. The stored path is
    // absolute.
    if (!p.image.empty() && fs::path(p.image).is_relative())
        p.image = (fs::absolute(path).parent_path() / p.image).lexically_normal().string();
    if (auto* n = doc.get("duration")) {
        auto d = n->value<double>();
        if (!d || *d <= 0 || *d > 36000)
            c.fail(n->source(), "duration wants seconds in (0, 36000]");
        else
            p.duration = *d;
    }
    // The default wall-time bound grows with the simulated time: a run of 10 s gets 60 + 200 = 260
    // s. It has to be set after the duration is read, and an explicit timeout replaces it.
    p.timeout = 60 + 20 * p.duration;
    if (auto* n = doc.get("timeout")) {
        auto d = n->value<double>();
        if (!d || *d <= 0)
            c.fail(n->source(), "timeout wants wall seconds > 0");
        else
            p.timeout = *d;
    }
    // A count N stands for the seeds 1 to N, so seeds = 3 gives 1, 2, 3. A list is taken in its
    // own order, repeats included. Either form replaces the seeds the Plan started with.
    if (auto* n = doc.get("seeds")) {
        p.seeds.clear();
        if (auto i = n->value<int64_t>(); i && n->is_integer()) {
            if (*i < 1) c.fail(n->source(), "seeds wants at least 1 seed per point");
            for (int64_t s = 1; s <= *i; ++s) p.seeds.push_back(static_cast<uint64_t>(s));
        } else if (auto* a = n->as_array()) {
            for (auto&& e : *a) {
                auto i2 = e.value<int64_t>();
                // is_integer is tested first, so *i2 is not read when the element holds no
                // integer.
                if (!e.is_integer() || *i2 < 0)
                    c.fail(e.source(), "seeds wants unsigned integers");
                else
                    p.seeds.push_back(static_cast<uint64_t>(*i2));
            }
            if (p.seeds.empty()) c.fail(n->source(), "seeds is empty: no run to make");
        } else {
            c.fail(n->source(), "seeds wants a count or a list of seeds");
        }
    }
    if (c.failed) return std::nullopt;

    // Reads one axis in any of its three forms, a list, a range table or a single value, and
    // appends it to p.axes. Each value is checked on the way in, so expand can use them without
    // further tests. Returns false once the error is recorded.
    auto read_axis = [&](const std::string& name, const toml::node& v, bool sample) -> bool {
        if (!axis_known(name, info))
            return c.fail(v.source(),
                          "unknown axis '" + name +
                              "' (axes: tilt, battery, release, push.at, push.size, "
                              "push.direction, fault.kind, fault.at, param.NAME with a NAME "
                              "of vardo-sim --param list)");
        Axis a;
        a.name = name;
        a.sampled = sample;
        // The place in the file is kept because the sort further down restores the written order
        // from it.
        a.at = {v.source().begin.line, v.source().begin.column};
        if (auto* arr = v.as_array()) {
            for (auto&& e : *arr) {
                auto val = value_of(e);
                if (!val) return c.fail(e.source(), name + " wants numbers or words");
                if (auto why = check_value(name, *val, p, info); !why.empty())
                    return c.fail(e.source(), why);
                a.values.push_back(*val);
            }
            // An axis without values would make the product in expand empty, and with it the whole
            // campaign.
            if (a.values.empty())
                return c.fail(v.source(), name + " has no values: the plan would make no run");
        } else if (auto* t = v.as_table()) {
            auto from = (*t)["from"].value<double>(), to = (*t)["to"].value<double>();
            auto steps = (*t)["steps"].value<int64_t>();
            for (auto&& [k2, v2] : *t)
                if (k2 != "from" && k2 != "to" && k2 != "steps")
                    return c.fail(k2.source(), "unknown key '" + std::string(k2.str()) +
                                                   "' in a range (from, to" +
                                                   (sample ? ")" : ", steps)"));
            if (!from || !to || is_text_axis(name))
                return c.fail(v.source(), name + " wants a range { from = A, to = B" +
                                              (sample ? " }" : ", steps = N }"));
            if (*to < *from) return c.fail(v.source(), name + ": the range is empty (to < from)");
            // The limits form one interval, so testing both ends stands for the points between
            // them.
            for (double x : {*from, *to})
                if (auto why = check_value(name, Value{false, x, ""}, p, info); !why.empty())
                    return c.fail(v.source(), why);
            if (sample) {
                // A sampled range is drawn from in expand and keeps only its two ends; a grid
                // range is turned into a list of values right here.
                if (steps) return c.fail(v.source(), "a sampled range takes no steps");
                a.range = true;
                a.from = *from;
                a.to = *to;
            } else {
                if (!steps || *steps < 1)
                    return c.fail(v.source(), name + " wants steps >= 1 in its range");
                // Both ends are included: from 0 to 10 in 5 steps gives 0, 2.5, 5, 7.5, 10. A
                // single step gives just `from`, which also avoids a division by zero.
                for (int64_t i = 0; i < *steps; ++i)
                    a.values.push_back(
                        {false,
                         tidy(*steps == 1 ? *from : *from + (*to - *from) * i / (*steps - 1)), ""});
            }
        } else if (auto val = value_of(v)) {
            if (auto why = check_value(name, *val, p, info); !why.empty())
                return c.fail(v.source(), why);
            a.values.push_back(*val);
        } else {
            return c.fail(v.source(), name + " wants a list, a range or a value");
        }
        // TOML already forbids a key twice in one table, so this catches an axis named in both
        // [grid] and [sample].
        for (const auto& have : p.axes)
            if (have.name == name) return c.fail(v.source(), name + " named twice");
        p.axes.push_back(a);
        return true;
    };

    const toml::table* grid = doc["grid"].as_table();
    const toml::table* sample = doc["sample"].as_table();
    for (const char* k : {"grid", "sample", "fixed", "expect", "report"})
        if (auto* n = doc.get(k); n && !n->is_table())
            return c.fail(n->source(), std::string(k) + " wants a table: [" + k + "]"),
                   std::nullopt;
    // An axis name with a dot has to be quoted in the file, as in "push.at" = 1. Unquoted, TOML
    // reads it as a table called push, which is then refused as an unknown axis.
    if (grid)
        for (auto&& [k, v] : *grid)
            if (!read_axis(std::string(k.str()), v, false)) return std::nullopt;
    if (sample) {
        p.sample = true;
        auto* count = sample->get("count");
        // is_integer keeps a float such as 3.0 from passing as a count. If the key is missing
        // altogether, the error points at the [sample] table instead.
        if (!count || !count->is_integer() || *count->value<int64_t>() < 1)
            return c.fail(count ? count->source() : doc.get("sample")->source(),
                          "the sample is empty: it wants count = N with N >= 1"),
                   std::nullopt;
        p.sample_count = *count->value<int64_t>();
        if (auto* s = sample->get("seed")) {
            if (!s->is_integer() || *s->value<int64_t>() < 0)
                return c.fail(s->source(), "the sample's seed wants an unsigned integer"),
                       std::nullopt;
            p.sample_seed = static_cast<uint64_t>(*s->value<int64_t>());
        }
        // count and seed sit in the same table as the axes and have to be left out here, or they
        // would be refused as unknown axes.
        for (auto&& [k, v] : *sample)
            if (k != "count" && k != "seed" && !read_axis(std::string(k.str()), v, true))
                return std::nullopt;
        if (std::none_of(p.axes.begin(), p.axes.end(), [](const Axis& a) { return a.sampled; }))
            return c.fail(doc.get("sample")->source(), "the sample names no axis to draw"),
                   std::nullopt;
    }
    // In the order of the file (a TOML table keeps its keys sorted): grid axes first.
    std::stable_sort(p.axes.begin(), p.axes.end(), [](const Axis& x, const Axis& y) {
        // Compares the sampled flag first, then line and column. This order is more than looks: it
        // sets which axis varies slowest in expand, in what order random numbers are used up, and
        // which two axes make the default map.
        return std::tie(x.sampled, x.at) < std::tie(y.sampled, y.at);
    });
    // A fixed entry takes one value, not a list or a range, and goes through the same checks as an
    // axis. A name that is also varied is refused, because expand would otherwise find two values
    // for it.
    if (auto* fixed = doc["fixed"].as_table())
        for (auto&& [k, v] : *fixed) {
            const std::string name(k.str());
            auto val = value_of(v);
            if (!axis_known(name, info))
                return c.fail(k.source(), "unknown key '" + name + "' in [fixed]"), std::nullopt;
            if (!val) return c.fail(v.source(), name + " wants a number or a word"), std::nullopt;
            if (auto why = check_value(name, *val, p, info); !why.empty())
                return c.fail(v.source(), why), std::nullopt;
            for (const auto& a : p.axes)
                if (a.name == name)
                    return c.fail(k.source(), name + " is both fixed and varied"), std::nullopt;
            p.fixed.push_back({name, *val});
        }
    if (auto* ex = doc["expect"].as_table())
        for (auto&& [k, v] : *ex) {
            const std::string key(k.str());
            if (key == "upright" || key == "boot") {
                auto b = v.value<bool>();
                if (!b || !v.is_boolean())
                    return c.fail(v.source(), key + " wants true or false"), std::nullopt;
                (key == "upright" ? p.expect_upright : p.expect_boot) = *b;
            } else if (key == "max_resets") {
                if (!v.is_integer() || *v.value<int64_t>() < 0)
                    return c.fail(v.source(), "max_resets wants a count >= 0"), std::nullopt;
                p.max_resets = *v.value<int64_t>();
            } else if (key == "text" || key == "not_text") {
                // Empty texts are refused: any output contains the empty string, so such an
                // expectation would say nothing about a run.
                auto* arr = v.as_array();
                if (!arr) return c.fail(v.source(), key + " wants a list of texts"), std::nullopt;
                for (auto&& e : *arr) {
                    auto s = e.value<std::string>();
                    if (!s || s->empty())
                        return c.fail(e.source(), key + " wants non-empty texts"), std::nullopt;
                    (key == "text" ? p.expect_text : p.fail_text).push_back(*s);
                }
            } else {
                return c.fail(k.source(), "unknown expectation '" + key +
                                              "' (known: upright, boot, max_resets, text, "
                                              "not_text)"),
                       std::nullopt;
            }
        }
    // Map axes must take several values by way of [grid] or [sample]; a name that is only in
    // [fixed] does not count here, unlike in `named` below.
    auto varied = [&](const std::string& n) {
        for (const auto& ax : p.axes)
            if (ax.name == n) return true;
        return false;
    };
    if (auto* rep = doc["report"].as_table())
        for (auto&& [k, v] : *rep) {
            if (k == "slice") {
                auto how = v.value<std::string>();
                if (!how || (*how != "defaults" && *how != "pooled"))
                    return c.fail(v.source(), "slice wants \"defaults\" or \"pooled\""),
                           std::nullopt;
                p.maps_at_defaults = *how == "defaults";
                continue;
            }
            if (k != "maps")
                return c.fail(k.source(), "unknown key '" + std::string(k.str()) +
                                              "' in [report] (known: maps, slice)"),
                       std::nullopt;
            auto* maps = v.as_array();
            if (!maps)
                return c.fail(v.source(), "maps wants a list of [X, Y] axis pairs"), std::nullopt;
            for (auto&& m : *maps) {
                auto* pair = m.as_array();
                if (!pair || pair->size() < 1 || pair->size() > 2)
                    return c.fail(m.source(), "a map wants [X, Y] or [X]"), std::nullopt;
                // For a map of one axis the second name stays empty, which is also how the default
                // map marks it.
                std::string xy[2];
                for (size_t i = 0; i < pair->size(); ++i) {
                    auto s = (*pair)[i].value<std::string>();
                    if (!s || !varied(*s))
                        return c.fail((*pair)[i].source(),
                                      "a map's axes must be varied axes of the plan"),
                               std::nullopt;
                    xy[i] = *s;
                }
                p.maps.push_back({xy[0], xy[1]});
            }
        }
    // Which pushes and faults are complete.
    auto named = [&](const std::string& n) {
        for (const auto& a : p.axes)
            if (a.name == n) return true;
        for (const auto& f : p.fixed)
            if (f.first == n) return true;
        return false;
    };
    if (named("push.at") != named("push.size") || (named("push.direction") && !named("push.at")))
        return c.fail(top, "a push wants both push.at and push.size"), std::nullopt;
    // The reverse is allowed: a fault.kind without fault.at is passed on by expand without a time.
    if (named("fault.at") && !named("fault.kind"))
        return c.fail(top, "fault.at wants a fault.kind"), std::nullopt;
    // A plan that asks for no map gets one of its first two axes, or of its only axis. A plan
    // without axes gets none.
    if (p.maps.empty() && !p.axes.empty())
        p.maps.push_back({p.axes[0].name, p.axes.size() > 1 ? p.axes[1].name : ""});
    // The values behind inputs a plan leaves out. Parameter defaults are added only when a SimInfo
    // is given.
    p.defaults = {{"tilt", 5}, {"battery", 12}};
    if (info)
        for (const auto& [n, pr] : info->params) p.defaults["param." + n] = pr.def;
    return p;
}

// The number of runs is the product of grid points, sample count and seeds: 6 grid points with
// count = 10 and 2 seeds give 120 runs. The list starts with one empty point, so a plan without a
// grid still has a point to extend.
std::vector<Run> Plan::expand() const {
    // The points: the grid's product in order; with a sample, each grid point (or the one
    // point of a plan without a grid) drawn `count` times, from one seeded generator.
    std::vector<std::vector<std::pair<std::string, Value>>> points{{}};
    for (const auto& a : axes) {
        if (a.sampled) continue;
        std::vector<std::vector<std::pair<std::string, Value>>> next;
        // Each pass extends every point so far by every value of the next axis, so the last axis
        // changes fastest: values 1, 2 and 3, 4 give (1,3), (1,4), (2,3), (2,4).
        for (const auto& pt : points)
            for (const auto& v : a.values) {
                auto q = pt;
                q.push_back({a.name, v});
                next.push_back(q);
            }
        points = next;
    }
    if (sample) {
        // One generator serves all points, so each draw depends on those before it. Raising the
        // count in a plan without a grid keeps the earlier points and adds new ones; adding a
        // sampled axis changes the draws that follow it.
        std::mt19937_64 g(sample_seed);
        std::vector<std::vector<std::pair<std::string, Value>>> drawn;
        for (const auto& base : points)
            for (int64_t i = 0; i < sample_count; ++i) {
                auto pt = base;
                for (const auto& a : axes) {
                    if (!a.sampled) continue;
                    // A drawn number is rounded to 6 significant digits, so 1.23456789 becomes
                    // 1.23457. The rounded value is the one both recorded and passed to vardo-sim.
                    if (a.range) {
                        pt.push_back(
                            {a.name, {false, tidy(a.from + (a.to - a.from) * unit(g), 6), ""}});
                    } else {
                        // Each listed value is equally likely: with 4 values a draw of 0.6 gives
                        // 2.4 and picks index 2. The min holds the index to the last value should
                        // the product come out as the size itself.
                        size_t k = std::min(a.values.size() - 1,
                                            static_cast<size_t>(unit(g) * a.values.size()));
                        pt.push_back({a.name, a.values[k]});
                    }
                }
                drawn.push_back(pt);
            }
        points = drawn;
    }
    std::vector<Run> runs;
    for (size_t pi = 0; pi < points.size(); ++pi) {
        auto all = fixed;
        all.insert(all.end(), points[pi].begin(), points[pi].end());
        // Looks in the fixed values and the point together; parse_plan keeps their names apart, so
        // at most one entry matches. The pointer leads into `all`, which must not change while it
        // is in use.
        auto get = [&](const std::string& n) -> const Value* {
            for (const auto& [k, v] : all)
                if (k == n) return &v;
            return nullptr;
        };
        for (uint64_t seed : seeds) {
            Run r;
            // The id is the run's position in the returned list. Runs that differ only in their
            // seed share the same point number, so they can be grouped by it.
            r.id = static_cast<int64_t>(runs.size());
            r.point = static_cast<int64_t>(pi);
            r.seed = seed;
            // Holds the varied axes only; fixed values show up in args but not here.
            r.inputs = points[pi];
            auto& a = r.args;
            a = {"--quiet", "--duration", fmt_num(duration), "--seed", std::to_string(seed)};
            if (!image.empty()) a.insert(a.end(), {"--image", image});
            for (const char* n : {"tilt", "battery", "release"})
                if (const Value* v = get(n)) a.insert(a.end(), {std::string("--") + n, v->str()});
            for (const auto& [k, v] : all)
                if (k.rfind("param.", 0) == 0)
                    a.insert(a.end(), {"--param", k.substr(6) + "=" + v.str()});
            // The direction becomes the sign of the size: at 2, size 0.5 and "back" give --push
            // 2:-0.5. Without a direction the size keeps its sign.
            if (const Value* at = get("push.at")) {
                double size = get("push.size")->num;
                const Value* dir = get("push.direction");
                if (dir && dir->text == "back") size = -size;
                a.insert(a.end(), {"--push", at->str() + ":" + fmt_num(size)});
            }
            // "none" adds no argument at all, so a fault axis can include runs without a fault for
            // comparison.
            if (const Value* kind = get("fault.kind"); kind && kind->text != "none") {
                const Value* at = get("fault.at");
                a.insert(a.end(), {"--fault", kind->text + (at ? "@" + at->str() : "")});
            }
            if (expect_upright)
                a.insert(a.end(), {"--expect", *expect_upright ? "upright" : "fallen"});
            for (const auto& t : expect_text) a.insert(a.end(), {"--expect-text", t});
            for (const auto& t : fail_text) a.insert(a.end(), {"--fail-text", t});
            runs.push_back(std::move(r));
        }
    }
    return runs;
}

// Covers the name, the boot and reset expectations and every argument of every run, in order.
// Those two expectations are hashed on their own because expand does not put them into the
// arguments, and "-" keeps an unset one apart from 0. Description, timeout and report maps do not
// count, and an image counts by its path, not its contents.
uint64_t Plan::fingerprint() const {
    uint64_t h = 0xcbf29ce484222325ull;
    h = fnv(h, name);
    h = fnv(h, "boot=" + std::string(expect_boot ? (*expect_boot ? "1" : "0") : "-"));
    h = fnv(h, "resets=" + (max_resets ? std::to_string(*max_resets) : std::string("-")));
    for (const auto& r : expand())
        for (const auto& a : r.args) h = fnv(h, a);
    return h;
}

}  // namespace vardo::campaign
