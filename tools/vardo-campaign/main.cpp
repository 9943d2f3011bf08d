// vardo-campaign: a plan becomes runs (one vardo-sim process each, on every core), runs
// become rows in a database, rows become a report. See --help.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tools/vardo-campaign/db.h"
#include "tools/vardo-campaign/outcome.h"
#include "tools/vardo-campaign/plan.h"
#include "tools/vardo-campaign/report.h"

namespace fs = std::filesystem;
using namespace vardo::campaign;

namespace {

enum Exit { kOk = 0, kRunsFailed = 1, kUsage = 2, kIo = 3, kInterrupted = 130 };

const char* kUsageText = R"(Usage:
  vardo-campaign run PLAN [--db FILE] [-j N] [--shard K/N] [--sim PATH] [--csv FILE]
                          [--report DIR] [--quiet]
  vardo-campaign check PLAN [--sim PATH]        check a plan and count its runs
  vardo-campaign report DB [--out DIR]          DIR/report.html and its pictures
  vardo-campaign export DB --csv FILE           every run as one CSV row
  vardo-campaign merge OUT.db SHARD.db...       join the shards of one plan
  vardo-campaign slurm PLAN --tasks N [--dir DIR] [--db OUT.db] [--cpus C] [--sim PATH]
                          [--submit]            a Slurm array job, one shard per task,
                                                and its merge step

A plan (TOML) names what varies (a [grid] or a seeded [sample] over tilt, battery,
release, push.at/size/direction, fault.kind/at and param.NAME), the seeds per point,
the duration and the expectations; see campaigns/*.toml. Each run is one vardo-sim
process, bounded in wall time (timeout); -j N runs N at once (default: one per core).
The database (default PLAN-NAME.db) gets one row per finished run as it ends; running
the same plan again goes on where it stopped. Ctrl-C stops and keeps finished runs.

Exit status: 0 every run passed and no invariant broke; 1 some run failed or broke an
invariant; 2 bad command line, plan or database (nothing run); 3 an output could not be
written (finished runs are kept); 130 interrupted.
)";

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int sig) {
    g_stop = sig;
}

std::string self_path() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? "vardo-campaign" : p.string();
}

std::string find_sim(const std::string& given) {
    if (!given.empty()) return fs::absolute(given).string();
    const fs::path here = fs::path(self_path()).parent_path();
    for (const fs::path& p : {here / "../vardo-sim/vardo-sim", here / "vardo-sim"})
        if (fs::exists(p)) return fs::canonical(p).string();
    return "vardo-sim";
}

// Runs a program, returns its exit status and what it printed (both streams).
int capture(const std::vector<std::string>& argv, std::string* out) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out->append(buf, n);
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string sim_check(const std::string& sim, const std::vector<std::string>& args) {
    std::vector<std::string> argv{sim};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--help");
    std::string out;
    if (capture(argv, &out) == 0) return "";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out.substr(0, out.find('\n'));
}

SimInfo sim_info(const std::string& sim) {
    SimInfo info;
    info.sim = sim;
    info.check_args = sim_check;
    std::string out;
    if (capture({sim, "--param", "list"}, &out) != 0)
        throw std::runtime_error("cannot run " + sim +
                                 " --param list (build vardo-sim, or "
                                 "give its path with --sim): " +
                                 out.substr(0, 200));
    std::istringstream in(out);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string name, dots;
        SimInfo::Param p;
        if (l >> name >> p.def >> p.min >> dots >> p.max) info.params[name] = p;
    }
    if (info.params.empty()) throw std::runtime_error(sim + " --param list printed no parameter");
    return info;
}

std::string slurp(const std::string& path, bool* ok) {
    std::ifstream f(path, std::ios::binary);
    *ok = static_cast<bool>(f);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

Plan load_plan(const std::string& path, const SimInfo* info) {
    bool ok = false;
    const std::string text = slurp(path, &ok);
    if (!ok) throw std::runtime_error("cannot read plan " + path);
    PlanError err;
    auto p = parse_plan(text, path, info, &err);
    if (!p) throw std::runtime_error(err.str());
    return *p;
}

struct Args {
    std::vector<std::string> pos;
    std::map<std::string, std::string> opt;
    bool has(const std::string& k) const { return opt.count(k) > 0; }
    std::string get(const std::string& k, const std::string& d = "") const {
        return has(k) ? opt.at(k) : d;
    }
};

Args parse_args(int argc, char** argv, int from) {
    static const std::set<std::string> flags = {"--quiet", "--submit"};
    static const std::set<std::string> valued = {"--db",  "-j",       "--shard", "--sim", "--csv",
                                                 "--out", "--report", "--tasks", "--dir", "--cpus"};
    Args a;
    for (int i = from; i < argc; ++i) {
        std::string s = argv[i];
        if (flags.count(s)) {
            a.opt[s] = "1";
        } else if (valued.count(s)) {
            if (i + 1 >= argc) throw std::invalid_argument(s + " needs a value");
            a.opt[s] = argv[++i];
        } else if (s.size() > 1 && s[0] == '-') {
            throw std::invalid_argument("unknown option '" + s + "' (try --help)");
        } else {
            a.pos.push_back(s);
        }
    }
    return a;
}

std::string fmt_time(double s) {
    char buf[32];
    if (s < 0 || !std::isfinite(s)) return "?";
    std::snprintf(buf, sizeof buf, "%d:%02d", static_cast<int>(s) / 60, static_cast<int>(s) % 60);
    return buf;
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Running {
    pid_t pid;
    const Run* run;
    double start;
    bool timed_out = false;
};

int cmd_run(const Args& a) {
    if (a.pos.size() != 1) throw std::invalid_argument("run wants one PLAN");
    const std::string sim = find_sim(a.get("--sim"));
    const SimInfo info = sim_info(sim);
    const Plan plan = load_plan(a.pos[0], &info);
    int jobs = static_cast<int>(std::thread::hardware_concurrency());
    if (a.has("-j")) jobs = std::atoi(a.get("-j").c_str());
    if (jobs < 1) throw std::invalid_argument("-j wants a number of runs at once >= 1");
    int shard_k = 1, shard_n = 1;
    if (a.has("--shard") &&
        (std::sscanf(a.get("--shard").c_str(), "%d/%d", &shard_k, &shard_n) != 2 || shard_n < 1 ||
         shard_k < 1 || shard_k > shard_n))
        throw std::invalid_argument("--shard wants K/N with 1 <= K <= N, not '" + a.get("--shard") +
                                    "'");
    const std::string shard = std::to_string(shard_k) + "/" + std::to_string(shard_n);
    const std::string db_path = a.get("--db", plan.name + ".db");
    const bool quiet = a.has("--quiet");

    const std::vector<Run> all = plan.expand();
    std::vector<const Run*> mine;
    for (const auto& r : all)
        if (r.id % shard_n == shard_k - 1) mine.push_back(&r);
    Db db(db_path);
    db.bind(plan, shard, static_cast<int64_t>(mine.size()));
    const std::set<int64_t> done = db.done();
    std::vector<const Run*> todo;
    for (const Run* r : mine)
        if (!done.count(r->id)) todo.push_back(r);
    const fs::path work = db_path + ".d";
    std::error_code ec;
    fs::create_directories(work, ec);
    if (ec)
        throw std::runtime_error("cannot make the work folder " + work.string() + ": " +
                                 ec.message());

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    if (!quiet)
        std::fprintf(stderr, "campaign %s: %zu runs%s, %zu done before, %zu to run on %d workers\n",
                     plan.name.c_str(), mine.size(),
                     shard_n > 1
                         ? (" (shard " + shard + " of " + std::to_string(all.size()) + ")").c_str()
                         : "",
                     mine.size() - todo.size(), todo.size(), jobs);
    const double t0 = now_s();
    std::vector<Running> running;
    size_t next = 0;
    int64_t finished = 0, passed = 0, failed = 0;
    for (const Row& r : db.rows()) (r.o.result == "pass" ? passed : failed)++;
    int status = kOk;
    std::string io_error;
    double last_progress = 0;
    const bool tty = isatty(2);
    auto progress = [&](bool final) {
        if (quiet) return;
        const double t = now_s() - t0;
        if (!final && t - last_progress < (tty ? 0.2 : 5)) return;
        last_progress = t;
        const double rate = t > 0 ? finished / t : 0;
        const double left = rate > 0 ? (todo.size() - finished) / rate : -1;
        std::fprintf(stderr, "%s%lld/%zu done, %lld passed, %lld failed, %.1f runs/s, %s left%s",
                     tty ? "\r" : "", static_cast<long long>(mine.size() - todo.size() + finished),
                     mine.size(), static_cast<long long>(passed), static_cast<long long>(failed),
                     rate, fmt_time(left).c_str(), tty && !final ? "   " : "\n");
    };
    auto files = [&](const Run* r, const char* ext) {
        return (work / ("run-" + std::to_string(r->id) + ext)).string();
    };
    while ((next < todo.size() || !running.empty())) {
        if (g_stop || !io_error.empty()) {
            // Unfinished runs are ended and forgotten: only finished runs are kept.
            for (auto& x : running) kill(-x.pid, SIGKILL);
            for (auto& x : running) waitpid(x.pid, nullptr, 0);
            running.clear();
            break;
        }
        while (next < todo.size() && static_cast<int>(running.size()) < jobs) {
            const Run* r = todo[next++];
            std::vector<std::string> argv{sim};
            argv.insert(argv.end(), r->args.begin(), r->args.end());
            argv.insert(argv.end(), {"--csv", files(r, ".csv"), "--console", files(r, ".con")});
            const std::string out = files(r, ".out");
            pid_t pid = fork();
            if (pid == 0) {
                setpgid(0, 0);  // the terminal's Ctrl-C reaches the campaign, which ends us
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd >= 0) {
                    dup2(fd, 1);
                    dup2(fd, 2);
                }
                std::vector<char*> v;
                for (const auto& s : argv) v.push_back(const_cast<char*>(s.c_str()));
                v.push_back(nullptr);
                execv(v[0], v.data());
                _exit(127);
            }
            if (pid < 0) {
                io_error = std::string("cannot start vardo-sim: ") + std::strerror(errno);
                break;
            }
            setpgid(pid, pid);
            running.push_back({pid, r, now_s()});
        }
        int st = 0;
        pid_t pid = waitpid(-1, &st, WNOHANG);
        if (pid <= 0) {
            const double t = now_s();
            for (auto& x : running)
                if (!x.timed_out && t - x.start > plan.timeout) {
                    x.timed_out = true;
                    kill(-x.pid, SIGKILL);
                }
            progress(false);
            usleep(2000);
            continue;
        }
        auto it = std::find_if(running.begin(), running.end(),
                               [pid](const Running& x) { return x.pid == pid; });
        if (it == running.end()) continue;
        const Running x = *it;
        running.erase(it);
        bool ok = false;
        const std::string summary = slurp(files(x.run, ".out"), &ok);
        Row row;
        row.id = x.run->id;
        row.point = x.run->point;
        row.seed = x.run->seed;
        row.inputs = inputs_text(*x.run);
        row.command = command_line(sim, *x.run);
        row.o = read_outcome(plan, st, x.timed_out, summary, files(x.run, ".csv"),
                             files(x.run, ".con"));
        row.o.wall_s = now_s() - x.start;
        if (row.o.result == "timeout")
            row.o.expectation_failures.push_back("beyond its wall-time bound of " +
                                                 fmt_num(plan.timeout) + " s: ended");
        for (const char* ext : {".out", ".csv", ".con"}) fs::remove(files(x.run, ext), ec);
        try {
            db.insert(row);
        } catch (const std::exception& e) {
            io_error = e.what();
            continue;
        }
        ++finished;
        (row.o.result == "pass" ? passed : failed)++;
        progress(false);
    }
    progress(true);
    fs::remove(work, ec);  // empty unless a stop left files behind
    try {
        db.add_session(now_s() - t0, finished, jobs);
    } catch (const std::exception& e) {
        if (io_error.empty()) io_error = e.what();
    }
    if (!io_error.empty()) {
        std::fprintf(stderr,
                     "vardo-campaign: %s\nvardo-campaign: stopped; %lld runs of this "
                     "session are kept in %s\n",
                     io_error.c_str(), static_cast<long long>(finished), db_path.c_str());
        return kIo;
    }
    if (g_stop) {
        std::fprintf(stderr,
                     "vardo-campaign: interrupted; %lld finished runs of this session "
                     "are kept in %s (run the same command to go on)\n",
                     static_cast<long long>(finished), db_path.c_str());
        return kInterrupted;
    }
    if (failed > 0) status = kRunsFailed;
    try {
        if (a.has("--csv")) export_csv(db, a.get("--csv"));
        if (a.has("--report")) write_report(db, a.get("--report"));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vardo-campaign: %s\n", e.what());
        return kIo;
    }
    return status;
}

int cmd_check(const Args& a) {
    if (a.pos.size() != 1) throw std::invalid_argument("check wants one PLAN");
    const SimInfo info = sim_info(find_sim(a.get("--sim")));
    const Plan plan = load_plan(a.pos[0], &info);
    std::printf("%s: plan '%s', %zu runs of %s s\n", a.pos[0].c_str(), plan.name.c_str(),
                plan.expand().size(), fmt_num(plan.duration).c_str());
    return kOk;
}

int cmd_report(const Args& a) {
    if (a.pos.size() != 1) throw std::invalid_argument("report wants one DB");
    Db db(a.pos[0], false);
    const std::string out = a.get("--out", a.pos[0] + ".report");
    write_report(db, out);
    std::printf("%s/report.html\n", out.c_str());
    return kOk;
}

int cmd_export(const Args& a) {
    if (a.pos.size() != 1 || !a.has("--csv"))
        throw std::invalid_argument("export wants DB --csv FILE");
    Db db(a.pos[0], false);
    export_csv(db, a.get("--csv"));
    return kOk;
}

int cmd_merge(const Args& a) {
    if (a.pos.size() < 2) throw std::invalid_argument("merge wants OUT.db and its SHARD.db files");
    std::string text, fp, name;
    int n = 0;
    std::set<int> have;
    std::vector<std::unique_ptr<Db>> shards;
    for (size_t i = 1; i < a.pos.size(); ++i) {
        auto db = std::make_unique<Db>(a.pos[i], false);
        auto m = db->meta();
        if (!m.count("plan_fingerprint"))
            throw std::runtime_error(a.pos[i] + " holds no campaign (no plan)");
        if (fp.empty()) {
            fp = m["plan_fingerprint"];
            text = m["plan_text"];
            name = m["plan_name"];
        } else if (m["plan_fingerprint"] != fp) {
            throw std::runtime_error(a.pos[i] + " is a shard of plan '" + m["plan_name"] +
                                     "' as written differently from " + a.pos[1] + " ('" + name +
                                     "'): shards of different plans are not merged");
        }
        int k = 0, nn = 0;
        std::sscanf(m["shard"].c_str(), "%d/%d", &k, &nn);
        if (n && nn != n)
            throw std::runtime_error(a.pos[i] + " is shard " + m["shard"] + ", the others are of " +
                                     std::to_string(n));
        n = nn;
        if (!have.insert(k).second)
            throw std::runtime_error(a.pos[i] + ": shard " + m["shard"] + " given twice");
        shards.push_back(std::move(db));
    }
    std::string missing;
    for (int k = 1; k <= n; ++k)
        if (!have.count(k)) missing += " " + std::to_string(k);
    if (!missing.empty())
        throw std::runtime_error("shards missing (of " + std::to_string(n) + "):" + missing);
    PlanError err;
    auto plan = parse_plan(text, name, nullptr, &err);
    if (!plan) throw std::runtime_error("the shards' plan does not read back: " + err.str());
    plan->text = text;
    Db out(a.pos[0]);
    out.bind(*plan, "1/1", static_cast<int64_t>(plan->expand().size()));
    out.set_meta("plan_path", shards[0]->meta()["plan_path"]);
    out.set_meta("defaults", shards[0]->meta()["defaults"]);
    const auto have_rows = out.done();
    out.transaction([&] {
        for (auto& s : shards) {
            for (const Row& r : s->rows())
                if (!have_rows.count(r.id)) out.insert(r);
            double w;
            int64_t runs;
            int jobs;
            s->sessions(&w, &runs, &jobs);
            out.add_session(w, runs, jobs);
        }
    });
    std::printf("%s: %zu rows from %zu shards\n", a.pos[0].c_str(), out.done().size(),
                shards.size());
    return kOk;
}

int cmd_slurm(const Args& a) {
    if (a.pos.size() != 1 || !a.has("--tasks"))
        throw std::invalid_argument("slurm wants PLAN --tasks N");
    const std::string sim = find_sim(a.get("--sim"));
    const SimInfo info = sim_info(sim);
    const std::string plan_path = fs::absolute(a.pos[0]).string();
    const Plan plan = load_plan(plan_path, &info);
    const int n = std::atoi(a.get("--tasks").c_str());
    const int cpus = std::atoi(a.get("--cpus", "1").c_str());
    if (n < 1 || cpus < 1) throw std::invalid_argument("--tasks and --cpus want numbers >= 1");
    const fs::path dir = fs::absolute(a.get("--dir", plan.name + "-slurm"));
    fs::create_directories(dir);
    const std::string out =
        fs::absolute(a.get("--db", (dir / (plan.name + ".db")).string())).string();
    const std::string self = self_path(), q = shell_quote(self);
    auto shard_db = [&](const std::string& k) { return (dir / ("shard-" + k + ".db")).string(); };
    {
        std::ofstream f(dir / "array.sh");
        f << "#!/bin/bash\n"
          << "#SBATCH --job-name=vardo-" << plan.name << "\n"
          << "#SBATCH --array=1-" << n << "\n"
          << "#SBATCH --cpus-per-task=" << cpus << "\n"
          << "#SBATCH --output=" << (dir / "shard-%a.log").string() << "\n"
          << "# One shard of the campaign per task; a shard that ran to its end (some runs\n"
          << "# failing included) is a success for the merge step.\n"
          << q << " run " << shell_quote(plan_path) << " --shard \"$SLURM_ARRAY_TASK_ID/" << n
          << "\" --db \"" << (dir / "shard-").string() << "$SLURM_ARRAY_TASK_ID.db\""
          << " -j \"${SLURM_CPUS_PER_TASK:-1}\" --sim " << shell_quote(sim) << "\n"
          << "status=$?\n[ $status -le 1 ] || exit $status\n";
    }
    {
        std::ofstream f(dir / "merge.sh");
        f << "#!/bin/bash\n"
          << "#SBATCH --job-name=vardo-" << plan.name << "-merge\n"
          << "#SBATCH --output=" << (dir / "merge.log").string() << "\n"
          << "set -e\n"
          << q << " merge " << shell_quote(out);
        for (int k = 1; k <= n; ++k) f << " " << shell_quote(shard_db(std::to_string(k)));
        f << "\n"
          << q << " report " << shell_quote(out) << " --out "
          << shell_quote((dir / "report").string()) << "\n";
    }
    fs::permissions(dir / "array.sh", fs::perms::owner_exec, fs::perm_options::add);
    fs::permissions(dir / "merge.sh", fs::perms::owner_exec, fs::perm_options::add);
    std::printf("%s\n%s\n", (dir / "array.sh").c_str(), (dir / "merge.sh").c_str());
    if (!a.has("--submit")) {
        std::printf("submit: jid=$(sbatch --parsable %s) && sbatch --dependency=afterok:$jid %s\n",
                    (dir / "array.sh").c_str(), (dir / "merge.sh").c_str());
        return kOk;
    }
    std::string jid;
    if (capture({"sbatch", "--parsable", (dir / "array.sh").string()}, &jid) != 0)
        throw std::runtime_error("sbatch refused the array job: " + jid);
    while (!jid.empty() && (jid.back() == '\n' || jid.back() == '\r')) jid.pop_back();
    jid = jid.substr(0, jid.find(';'));
    std::string mid;
    if (capture(
            {"sbatch", "--parsable", "--dependency=afterok:" + jid, (dir / "merge.sh").string()},
            &mid) != 0)
        throw std::runtime_error("sbatch refused the merge job: " + mid);
    while (!mid.empty() && (mid.back() == '\n' || mid.back() == '\r')) mid.pop_back();
    std::printf("array job %s, merge job %s\n", jid.c_str(), mid.c_str());
    return kOk;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
        std::fputs(kUsageText, argc < 2 ? stderr : stdout);
        return argc < 2 ? kUsage : kOk;
    }
    const std::string cmd = argv[1];
    Args a;
    try {
        a = parse_args(argc, argv, 2);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vardo-campaign: %s\n", e.what());
        return kUsage;
    }
    try {
        if (cmd == "run") return cmd_run(a);
        if (cmd == "check") return cmd_check(a);
        if (cmd == "report") return cmd_report(a);
        if (cmd == "export") return cmd_export(a);
        if (cmd == "merge") return cmd_merge(a);
        if (cmd == "slurm") return cmd_slurm(a);
        std::fprintf(stderr, "vardo-campaign: unknown command '%s' (try --help)\n", cmd.c_str());
        return kUsage;
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "vardo-campaign: %s\n", e.what());
        return kUsage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vardo-campaign: %s\n", e.what());
        return cmd == "export" || cmd == "report" ? kIo : kUsage;
    }
}
