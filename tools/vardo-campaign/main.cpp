// vardo-campaign: a plan becomes runs (one vardo-sim process each, on every core), runs
// become rows in a database, rows become a report. See --help.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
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

// The command functions return these for outcomes they settle themselves; main turns an escaped
// exception into kUsage or kIo. kInterrupted follows the shell convention 128 + 2 for SIGINT, but
// a run stopped by SIGTERM or SIGHUP returns it as well.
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

// Zero means go on; otherwise it holds the signal's number. It is set by the handler and by
// cmd_run's loop when it reads a signal from its descriptor, and it is never reset, so one signal
// is enough to stop the campaign.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int sig) {
    g_stop = sig;
}

// Asks the kernel for the running binary's path, since argv[0] may be relative or a bare name.
// find_sim looks for the simulator relative to it, and cmd_slurm writes it into the job scripts.
std::string self_path() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? "vardo-campaign" : p.string();
}

// A path given by the user is made absolute but not checked here; a wrong one shows up when
// sim_info tries to run it. Without one, the first candidate that exists wins: the sibling folder
// of a build tree, then the campaign's own folder.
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
        // Both streams share one pipe, so the caller gets error messages in the same text as
        // normal output. The original descriptors are closed afterwards because 1 and 2 now refer
        // to the pipe.
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        // Reached only when execvp failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent, which would otherwise be flushed twice; 127 is the shell's status for a
        // command that could not be run.
        _exit(127);
    }
    // The parent must give up its write end before reading: while it stays open, read never sees
    // the end of the output and the loop below would wait forever.
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out->append(buf, n);
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // Folds both kinds of ending into one number as a shell does: exit status 3 gives 3, death by
    // SIGKILL (9) gives 137. Callers only compare with 0.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The simulator's exit status is the verdict on the arguments: 0 returns an empty string, anything
// else the first line it printed. Output of "bad value\nmore\n" thus returns "bad value". sim_info
// stores this function in SimInfo, through which the plan parser can use it.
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
    // The parameter list comes from the simulator itself, so a plan is checked against the binary
    // that will run it and not against a table kept here. At most 200 characters of the failed
    // output go into the message.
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
        // A line such as "gain 2 1 .. 4" gives the default 2, the minimum 1 and the maximum 4; the
        // token between the bounds is read only to step over it. Lines that do not fit this shape
        // are skipped.
        if (l >> name >> p.def >> p.min >> dots >> p.max) info.params[name] = p;
    }
    // An empty list means the output was not in the expected form. Stopping here gives a clearer
    // message than a plan whose parameters are all unknown.
    if (info.params.empty()) throw std::runtime_error(sim + " --param list printed no parameter");
    return info;
}

// `ok` tells whether the file could be opened, which separates an empty file (true, empty text)
// from a missing one (false).
std::string slurp(const std::string& path, bool* ok) {
    std::ifstream f(path, std::ios::binary);
    *ok = static_cast<bool>(f);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Turns both an unreadable file and a parse error into an exception, which main reports with the
// status for a bad plan. `info` supplies the simulator's parameters and argument check to the
// parser.
Plan load_plan(const std::string& path, const SimInfo* info) {
    bool ok = false;
    const std::string text = slurp(path, &ok);
    if (!ok) throw std::runtime_error("cannot read plan " + path);
    PlanError err;
    auto p = parse_plan(text, path, info, &err);
    if (!p) throw std::runtime_error(err.str());
    return *p;
}

// Options are keyed by their spelling, dashes included, as in get("--db"). Flags without a value
// are stored as "1", so has() works alike for both kinds.
struct Args {
    std::vector<std::string> pos;
    std::map<std::string, std::string> opt;
    bool has(const std::string& k) const { return opt.count(k) > 0; }
    std::string get(const std::string& k, const std::string& d = "") const {
        return has(k) ? opt.at(k) : d;
    }
};

// Splits the words from index `from` on into options and positional arguments. A valued option
// takes the next word whatever it looks like, a repeated option keeps its last value, and a lone
// "-" counts as positional. The option list is shared by all commands; each command checks its own
// required ones.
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
    // The progress line passes -1 while no rate is known yet. The finite check also keeps the
    // conversions to int below from meeting infinity or NaN.
    if (s < 0 || !std::isfinite(s)) return "?";
    // Fractions are cut and minutes are not split into hours: 125.7 prints as 2:05 and 3700 as
    // 61:40.
    std::snprintf(buf, sizeof buf, "%d:%02d", static_cast<int>(s) / 60, static_cast<int>(s) % 60);
    return buf;
}

// The steady clock does not jump when the system time is set, so time bounds and durations stay
// right. Its zero is arbitrary: only differences between two calls mean anything.
double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A run in progress. What it prints (its summary), its telemetry (--csv) and its console
// bytes (--console) come through pipes, read as they come: nothing of a run goes to disk, and
// its CSV is checked while it runs, so that little is left to do when it ends.
struct Running {
    // Indexes for fd and fifo; kPipes is their count and the bound of the loops over them. The
    // summary comes through an unnamed pipe, so its fifo entry stays empty.
    enum { kSummary, kCsv, kConsole, kPipes };
    pid_t pid = -1;
    // Borrowed from the expanded plan in cmd_run, which has to outlive every Running.
    const Run* run = nullptr;
    double start = 0;
    // timed_out is set when the run is killed, exited only once waitpid has collected it. In
    // between, the process still occupies its worker slot and must still be reaped.
    bool timed_out = false, exited = false;
    // The raw status from waitpid, not an exit code; it is passed to read_outcome undecoded and
    // means something only once exited is true.
    int status = 0;
    double end = 0;
    int fd[kPipes] = {-1, -1, -1};
    std::string fifo[kPipes];  // the named pipes vardo-sim opens as its --csv and --console
    std::string summary, console;
    CsvCheck csv;

    // Reads what pipe i holds: a piece (or, with `all`, until it is empty); at its end the
    // pipe is closed.
    void read_pipe(int i, bool all) {
        char buf[65536];
        while (fd[i] >= 0) {
            const ssize_t n = ::read(fd[i], buf, sizeof buf);
            if (n > 0) {
                if (i == kSummary) summary.append(buf, n);
                if (i == kCsv) csv.feed(buf, static_cast<size_t>(n));
                if (i == kConsole) console.append(buf, n);
                // A read that did not fill the buffer has most likely emptied the pipe, so
                // returning here saves a second read that would only report EAGAIN. A full buffer
                // goes round again.
                if (!all && n < static_cast<ssize_t>(sizeof buf)) return;
            } else if (n < 0 && errno == EAGAIN) {
                return;  // empty for now (after the run: a child of it holds the pipe)
            } else if (n != 0 && errno == EINTR) {
                continue;
            } else {
                // End of file, or an error that will not pass. close_pipe sets the descriptor to
                // -1, which also ends this loop and keeps the pipe out of the next poll.
                close_pipe(i);
            }
        }
    }
    // After the process ended: the rest of every pipe, then the pipes gone.
    void drain() {
        // May be called again on the same run: closed pipes have descriptor -1 and no name left,
        // so a second call does nothing. cmd_run relies on this when it drains every ended run
        // after recording. A pipe still held open by a grandchild is closed without waiting for
        // its end.
        for (int i = 0; i < kPipes; ++i) {
            read_pipe(i, true);
            close_pipe(i);
        }
    }
    void close_pipe(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
        // Clearing the name after unlink keeps a later call from removing a new pipe made under
        // the same name.
        if (!fifo[i].empty()) ::unlink(fifo[i].c_str());
        fifo[i].clear();
    }
};

// Starts a run's vardo-sim: its own process group (the terminal's Ctrl-C reaches the campaign,
// which ends the runs), ended with the campaign, printing into `out`, with the signal mask
// `mask`. vfork: the campaign's memory is not copied for a process that execs at once.
pid_t spawn(char* const* argv, int out, const sigset_t* mask) {
    // The child borrows the parent's memory and the parent stands still until exec or _exit. The
    // child must therefore do nothing but system calls on data prepared beforehand, and must not
    // return from this function.
    const pid_t pid = vfork();
    if (pid == 0) {
        setpgid(0, 0);
        // Covers a campaign that dies without running its own stop path, for instance by SIGKILL:
        // the kernel then kills the simulator too. The setting survives the exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(out, 1);
        dup2(out, 2);
        // This has to come before the mask is restored. A signal let through earlier would run
        // on_signal in the child, and with vfork's shared memory that would set the campaign's own
        // g_stop.
        for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);  // not the campaign's handler
        sigprocmask(SIG_SETMASK, mask, nullptr);
        execv(argv[0], argv);
        // A failed exec is not seen by the caller as -1, because the child did exist: it shows up
        // as a run that ended with status 127.
        _exit(127);
    }
    return pid;
}

int cmd_run(const Args& a) {
    if (a.pos.size() != 1) throw std::invalid_argument("run wants one PLAN");
    const std::string sim = find_sim(a.get("--sim"));
    const SimInfo info = sim_info(sim);
    // The simulator and the plan are checked before the database is opened, so a bad plan leaves
    // no database file behind.
    const Plan plan = load_plan(a.pos[0], &info);
    int jobs = static_cast<int>(std::thread::hardware_concurrency());
    if (a.has("-j")) jobs = std::atoi(a.get("-j").c_str());
    // Also catches text that is not a number, which atoi turns into 0, and a hardware_concurrency
    // of 0, its answer when the core count is unknown.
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
    // Shards take the runs in turn by id: with --shard 2/3 this one gets the ids 1, 4, 7 and so
    // on, so the shards are disjoint and together cover the plan. The pointers refer into `all`,
    // which must not change from here on.
    std::vector<const Run*> mine;
    for (const auto& r : all)
        if (r.id % shard_n == shard_k - 1) mine.push_back(&r);
    Db db(db_path);
    db.bind(plan, shard, static_cast<int64_t>(mine.size()));
    // Resuming rests on this: runs that already have a row are left out, whatever their result, so
    // a failed run is not tried again.
    const std::set<int64_t> done = db.done();
    std::vector<const Run*> todo;
    for (const Run* r : mine)
        if (!done.count(r->id)) todo.push_back(r);
    // Named after the database, so campaigns with different databases do not share pipes. It is
    // made only after the Db object holds its lock.
    const fs::path work = db_path + ".d";
    std::error_code ec;
    fs::create_directories(work, ec);
    if (ec)
        throw std::runtime_error("cannot make the work folder " + work.string() + ": " +
                                 ec.message());
    // What a killed campaign left there (the database's lock makes the folder ours).
    for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec))
        if (const std::string n = it->path().filename().string();
            n.rfind("run-", 0) == 0 || n.rfind(".run-", 0) == 0)
            fs::remove(it->path(), ec);

    // The handler matters only outside the loop: before the signals are blocked below and after
    // the mask is restored at the end. In between, signals arrive through the descriptor.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // The pool sleeps until something happens: a run ends (SIGCHLD), a run writes, Ctrl-C,
    // or a run's time bound comes. Signals come through a descriptor it waits on with the
    // pipes; the runs get the signal mask the campaign was started with.
    sigset_t sigs, old_mask;
    sigemptyset(&sigs);
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&sigs, s);
    // signalfd delivers only blocked signals; left unblocked, SIGCHLD would be discarded by
    // default and the others would go to the handler. Blocking also closes the gap between testing
    // g_stop and going to sleep in poll.
    sigprocmask(SIG_BLOCK, &sigs, &old_mask);
    // Non-blocking, because the loop reads until nothing is left; close-on-exec, so that the
    // simulators do not inherit it.
    const int sig_fd = signalfd(-1, &sigs, SFD_NONBLOCK | SFD_CLOEXEC);
    if (sig_fd < 0) {
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
    }

    if (!quiet)
        std::fprintf(stderr, "campaign %s: %zu runs%s, %zu done before, %zu to run on %d workers\n",
                     plan.name.c_str(), mine.size(),
                     shard_n > 1
                         ? (" (shard " + shard + " of " + std::to_string(all.size()) + ")").c_str()
                         : "",
                     mine.size() - todo.size(), todo.size(), jobs);
    const double t0 = now_s();
    // Held by pointer so that a Running keeps its address while the vector grows or moves its
    // elements: `who` keeps plain pointers to them during a round.
    std::vector<std::unique_ptr<Running>> running;
    size_t next = 0;
    // finished counts this session only and drives the rate; passed and failed start from the rows
    // already stored. The exit status therefore speaks for the whole database, including failures
    // of earlier sessions.
    int64_t finished = 0, passed = 0, failed = 0;
    for (const Row& r : db.rows()) (r.o.result == "pass" ? passed : failed)++;
    int status = kOk;
    std::string io_error;
    double last_progress = 0;
    const bool tty = isatty(2);
    // A terminal gets one line rewritten in place five times a second; a log file gets a new line
    // every five seconds so that it stays short.
    const double progress_every = tty ? 0.2 : 5;
    auto progress = [&](bool final) {
        if (quiet) return;
        const double t = now_s() - t0;
        if (!final && t - last_progress < progress_every) return;
        last_progress = t;
        const double rate = t > 0 ? finished / t : 0;
        // With 50 runs to do and 20 finished in 10 s, the rate is 2 per second and the 30 left
        // take 15 s. Before the first run ends the rate is 0 and -1 prints as "?".
        const double left = rate > 0 ? (todo.size() - finished) / rate : -1;
        std::fprintf(stderr, "%s%lld/%zu done, %lld passed, %lld failed, %.1f runs/s, %s left%s",
                     tty ? "\r" : "", static_cast<long long>(mine.size() - todo.size() + finished),
                     mine.size(), static_cast<long long>(passed), static_cast<long long>(failed),
                     rate, fmt_time(left).c_str(), tty && !final ? "   " : "\n");
    };
    // Starts runs until every worker has one. A run's --csv and --console are named pipes in
    // the work folder, opened for reading before vardo-sim starts (it refuses a pipe that
    // nothing reads).
    auto start_runs = [&] {
        // Called at the top of each round and again right after runs are reaped. An error is left
        // in io_error and ends the launching; the main loop then stops the runs already under way.
        while (io_error.empty() && next < todo.size() && static_cast<int>(running.size()) < jobs) {
            const Run* r = todo[next];
            auto x = std::make_unique<Running>();
            x->run = r;
            int out[2];
            // Close-on-exec keeps simulators started later from inheriting this pipe's write end,
            // which would hold back its end of file. The copies dup2 makes in the child lose the
            // flag, so the run itself keeps its output.
            if (pipe2(out, O_CLOEXEC) != 0) {
                io_error = std::string("cannot make a pipe: ") + std::strerror(errno);
                return;
            }
            x->fd[Running::kSummary] = out[0];
            for (int i : {Running::kCsv, Running::kConsole}) {
                const std::string path = (work / ("run-" + std::to_string(r->id) +
                                                  (i == Running::kCsv ? ".csv" : ".con")))
                                             .string();
                ::unlink(path.c_str());  // left by a campaign that was killed
                if (mkfifo(path.c_str(), 0600) != 0) {
                    io_error =
                        "cannot make a pipe in " + work.string() + ": " + std::strerror(errno);
                    // Leaves only the loop over the two pipes. The set io_error then prevents the
                    // spawn below, so all failures share one cleanup.
                    break;
                }
                x->fifo[i] = path;
                // Opening a named pipe for reading without O_NONBLOCK would wait for a writer that
                // has not been started yet. Until the simulator opens it, a read would return 0,
                // the same as at the end; this is why pipes of a live run are read only after poll
                // reports them.
                x->fd[i] = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                if (x->fd[i] < 0) {
                    io_error = "cannot open " + path + ": " + std::strerror(errno);
                    break;
                }
            }
            std::vector<std::string> argv{sim};
            argv.insert(argv.end(), r->args.begin(), r->args.end());
            argv.insert(argv.end(),
                        {"--csv", x->fifo[Running::kCsv], "--console", x->fifo[Running::kConsole]});
            // These pointers lead into the strings of `argv`, so `argv` must not change until
            // spawn has returned.
            std::vector<char*> v;
            for (const auto& s : argv) v.push_back(const_cast<char*>(s.c_str()));
            v.push_back(nullptr);
            // The value -2 marks a run never started because of an earlier error, so that the
            // vfork message below does not overwrite the real cause.
            const pid_t pid = io_error.empty() ? spawn(v.data(), out[1], &old_mask) : -2;
            ::close(out[1]);
            if (pid == -1)
                io_error = std::string("cannot start vardo-sim: ") + std::strerror(errno);
            if (pid < 0) {
                // Closes what was opened and removes the named pipes. The run is not in `running`
                // yet, so nobody else would.
                x->drain();
                return;
            }
            // The same call as in the child, so that the group surely exists before kill(-pid) is
            // used. Once the child has exec'd it fails, which does no harm because the child's own
            // call came first.
            setpgid(pid, pid);
            // Only the summary pipe needs this; the named ones were opened non-blocking. The flag
            // belongs to the read end, so the simulator's writes still block normally.
            fcntl(out[0], F_SETFL, O_NONBLOCK);
            // Room for what a run writes between two reads, and then some (if allowed).
            for (int f : x->fd) fcntl(f, F_SETPIPE_SZ, 1 << 18);
            x->pid = pid;
            x->start = now_s();
            running.push_back(std::move(x));
            ++next;
        }
    };
    // A run that ended: its row, in the database before the next is counted.
    auto record = [&](Running& x) {
        // Must come first: the outcome is judged from the summary, CSV and console text, and the
        // last pieces may still be in the pipes after the process has ended.
        x.drain();
        Row row;
        row.id = x.run->id;
        row.point = x.run->point;
        row.seed = x.run->seed;
        row.inputs = inputs_text(*x.run);
        row.command = command_line(sim, *x.run);
        row.o = read_outcome(plan, x.status, x.timed_out, x.summary, x.csv, x.console);
        row.o.wall_s = x.end - x.start;
        if (row.o.result == "timeout")
            row.o.expectation_failures.push_back("beyond its wall-time bound of " +
                                                 fmt_num(plan.timeout) + " s: ended");
        try {
            // A row that cannot be stored ends the campaign through io_error. The counters below
            // are then not reached, so the final message counts only rows that are in the
            // database.
            db.insert(row);
        } catch (const std::exception& e) {
            io_error = e.what();
            return;
        }
        ++finished;
        (row.o.result == "pass" ? passed : failed)++;
    };
    std::vector<pollfd> pfds;
    constexpr double kReadEvery = 0.01;
    double read_at = 0;
    std::vector<std::pair<Running*, int>> who;  // the run and pipe of each pollfd after the first
    for (;;) {
        if (g_stop || !io_error.empty()) {
            // Unfinished runs are ended and forgotten: only finished runs are kept.
            for (auto& x : running) kill(-x->pid, SIGKILL);
            for (auto& x : running) {
                // The kills all go out before the first wait, so the runs die side by side. A
                // process already reaped must not be waited for again, since its pid may have been
                // reused.
                if (!x->exited) waitpid(x->pid, nullptr, 0);
                x->drain();
            }
            running.clear();
            break;
        }
        start_runs();
        // Nothing runs and nothing could be started: the work is done, or starting failed and
        // io_error tells why.
        if (running.empty()) break;
        // The runs' output is read in batches, kReadEvery apart (their pipes hold far more
        // than they write meanwhile): read as it comes, it woke the campaign every few
        // kilobytes. Until then only a signal (a run's end first of all) wakes it.
        if (const double t = now_s(); t < read_at) {
            pollfd p{sig_fd, POLLIN, 0};
            // Rounded up, so that 3.2 ms left sleeps 4 ms; rounding down would end in zero
            // timeouts and a busy loop. The signal is not read here, so the poll below finds it
            // again.
            poll(&p, 1, static_cast<int>(std::ceil((read_at - t) * 1000)));
        }
        // Wait for a signal, a run's output, or the next time bound or progress line.
        pfds.assign(1, {sig_fd, POLLIN, 0});
        who.clear();
        double wake = now_s() + (quiet ? 60 : progress_every);
        for (auto& x : running) {
            // A run already killed is left out: its bound lies in the past and would make every
            // poll return at once until the process is reaped.
            if (!x->timed_out) wake = std::min(wake, x->start + plan.timeout);
            for (int i = 0; i < Running::kPipes; ++i)
                if (x->fd[i] >= 0) {
                    pfds.push_back({x->fd[i], POLLIN, 0});
                    who.emplace_back(x.get(), i);
                }
        }
        const int ms = static_cast<int>(std::ceil(std::max(0.0, wake - now_s()) * 1000));
        // An interrupted poll is no error: the round goes on with no events marked. Any other
        // failure goes back to the top, where io_error ends the runs.
        if (poll(pfds.data(), pfds.size(), ms) < 0 && errno != EINTR) {
            io_error = std::string("poll: ") + std::strerror(errno);
            continue;
        }
        if (pfds[0].revents) {
            signalfd_siginfo si;
            // Empties the descriptor, or the next poll would return at once. Signals of one kind
            // that arrive close together can merge into one, so SIGCHLD only serves as a wake-up
            // and waitpid below finds out which runs ended.
            while (read(sig_fd, &si, sizeof si) == sizeof si)
                if (si.ssi_signo != SIGCHLD) g_stop = static_cast<int>(si.ssi_signo);
        }
        bool output = false;
        for (size_t k = 1; k < pfds.size(); ++k)
            if (pfds[k].revents) {
                // pfds[0] is the signal descriptor, hence the shift by one: pfds[3] belongs to
                // who[2].
                who[k - 1].first->read_pipe(who[k - 1].second, false);
                output = true;
            }
        if (output) read_at = now_s() + kReadEvery;
        // Reap every run that ended, start the next ones at once, then record the ended ones.
        int st = 0;
        pid_t pid;
        while ((pid = waitpid(-1, &st, WNOHANG)) > 0)
            for (auto& x : running)
                if (x->pid == pid) {
                    x->exited = true;
                    x->status = st;
                    x->end = now_s();
                }
        // Checked after reaping, so a run that ended by itself just past its bound keeps its own
        // result instead of being called a timeout.
        const double t = now_s();
        for (auto& x : running)
            if (!x->exited && !x->timed_out && t - x->start > plan.timeout) {
                x->timed_out = true;
                // The negative pid reaches the whole process group, including children of the
                // simulator. The run stays in `running` until a later round reaps it.
                kill(-x->pid, SIGKILL);
            }
        // Ended runs are moved out first because start_runs counts the size of `running`: their
        // slots are free again before the slower database writes begin.
        std::vector<std::unique_ptr<Running>> ended;
        for (auto it = running.begin(); it != running.end();) {
            if ((*it)->exited) {
                ended.push_back(std::move(*it));
                it = running.erase(it);
            } else {
                ++it;
            }
        }
        if (ended.empty()) {
            progress(false);
            continue;
        }
        if (!g_stop) start_runs();
        // Runs that ended before a stop are still recorded, even when g_stop is set. After a
        // failed insert the rest are skipped, and the drain below still removes their pipes.
        for (auto& x : ended)
            if (io_error.empty()) record(*x);
        for (auto& x : ended) x->drain();
        progress(false);
    }
    close(sig_fd);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);  // a signal that came since: g_stop
    progress(true);
    // fs::remove deletes a folder only when it is empty; failure goes into `ec` and is ignored.
    fs::remove(work, ec);  // empty unless a stop left files behind
    try {
        // Added after a stop or an error as well, so the stored wall time also covers unfinished
        // sessions.
        db.add_session(now_s() - t0, finished, jobs);
    } catch (const std::exception& e) {
        if (io_error.empty()) io_error = e.what();
    }
    // An output error outranks an interruption, and both outrank failed runs. The CSV and the
    // report are written only when neither happened.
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
    // Goes through the same simulator and plan checks as `run` but opens no database, so success
    // here means the plan would be accepted there.
    const SimInfo info = sim_info(find_sim(a.get("--sim")));
    const Plan plan = load_plan(a.pos[0], &info);
    std::printf("%s: plan '%s', %zu runs of %s s\n", a.pos[0].c_str(), plan.name.c_str(),
                plan.expand().size(), fmt_num(plan.duration).c_str());
    return kOk;
}

int cmd_report(const Args& a) {
    if (a.pos.size() != 1) throw std::invalid_argument("report wants one DB");
    // Passing false keeps a mistyped name from creating a new, empty database.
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

// Works in two stages: every shard is opened and checked first, and OUT.db is created only once
// the set is known to be complete. The shards stay open, and so locked, until the rows are copied.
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
        // The first shard sets the plan all the others must match. The comparison uses the stored
        // fingerprint, not the name, so two versions of a plan with one name are told apart.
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
        // The stored text "2/4" gives k = 2 and nn = 4. n is 0 until the first shard has been
        // read, which is why the check below skips that case.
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
    // With shards 1, 2 and 4 of 4 this collects " 3"; the leading space suits the message below.
    for (int k = 1; k <= n; ++k)
        if (!have.count(k)) missing += " " + std::to_string(k);
    if (!missing.empty())
        throw std::runtime_error("shards missing (of " + std::to_string(n) + "):" + missing);
    PlanError err;
    // Parsed from the text stored in the shards and without simulator information, so merging
    // needs neither the plan file nor vardo-sim.
    auto plan = parse_plan(text, name, nullptr, &err);
    if (!plan) throw std::runtime_error("the shards' plan does not read back: " + err.str());
    plan->text = text;
    Db out(a.pos[0]);
    // "1/1" is also what an unsharded `run` binds, so the merged database carries the same shard
    // label as one made in a single go.
    out.bind(*plan, "1/1", static_cast<int64_t>(plan->expand().size()));
    out.set_meta("plan_path", shards[0]->meta()["plan_path"]);
    out.set_meta("defaults", shards[0]->meta()["defaults"]);
    // Rows already in OUT.db are skipped, so merging into a database that holds part of them does
    // not insert an id twice.
    const auto have_rows = out.done();
    out.transaction([&] {
        for (auto& s : shards) {
            for (const Row& r : s->rows())
                if (!have_rows.count(r.id)) out.insert(r);
            double w;
            int64_t runs;
            int jobs;
            s->sessions(&w, &runs, &jobs);
            // Each shard's sessions are added up and enter the merged database as one session.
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
    // Paths are made absolute before they go into the scripts, so the jobs do not depend on the
    // folder they are started from.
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
    // Must give the same names as the --db argument in array.sh, where the shell fills in the task
    // number; merge.sh lists its inputs through this function.
    auto shard_db = [&](const std::string& k) { return (dir / ("shard-" + k + ".db")).string(); };
    {
        std::ofstream f(dir / "array.sh");
        // Task 3 of 8 runs with --shard 3/8 and writes shard-3.db. The last line of the script
        // turns statuses 0 and 1 into success and passes on higher ones, such as 3.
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
        // With set -e a failed merge ends the job, so no report is made from an incomplete
        // database.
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
    // With --parsable, sbatch prints the job number, followed by a semicolon and the cluster name
    // where there is one: "123;main" becomes "123", the form the dependency needs.
    jid = jid.substr(0, jid.find(';'));
    std::string mid;
    // afterok lets the merge job start only when all tasks of the array have exited with 0.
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
    // Help that was asked for goes to stdout with status 0; a missing command prints the same text
    // to stderr as a usage error.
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
        // This handler has to stand before the general one, which would also match. It marks
        // mistakes in the command line, which give kUsage for every command.
        std::fprintf(stderr, "vardo-campaign: %s\n", e.what());
        return kUsage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vardo-campaign: %s\n", e.what());
        // For export and report, other failures count as an output problem. For the rest they mean
        // a bad plan, database or setup; cmd_run handles its own write errors once runs have
        // started and returns kIo itself.
        return cmd == "export" || cmd == "report" ? kIo : kUsage;
    }
}
