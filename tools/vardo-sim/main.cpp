// vardo-sim: boots the firmware on the simulated robot, runs a scenario, prints the serial
// console as the robot sends it and a summary, and writes CSV, plot, trace and console
// files. Exit status: see --help.
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "emu/gdb_server.h"
#include "emu/target.h"
#include "sim/board/wiring.h"
#include "sim/firmware/cycle_charge.h"
#include "sim/trace/vcd.h"
#include "tools/vardo-sim/analyse.h"
#include "tools/vardo-sim/console.h"
#include "tools/vardo-sim/csv.h"
#include "tools/vardo-sim/html.h"
#include "tools/vardo-sim/options.h"
#include "tools/vardo-sim/outputs.h"
#include "tools/vardo-sim/plot.h"
#include "tools/vardo-sim/pty.h"
#include "tools/vardo-sim/serial.h"
#include "tools/vardo-sim/serve.h"
#include "tools/vardo-sim/summary.h"

namespace {

using namespace vardo;
using namespace vardo::tool;

// The motor whose PWM line a pin is, or nullptr.
const sim::wiring::Motor* pwm_motor(sim::PinId pin) {
    // The pointer handed back refers into the wiring table itself, so it can be kept without
    // owning anything. A pin that is on no motor's PWM line falls through to nullptr, which
    // on_start takes to mean a plain level trace.
    for (const auto& m : sim::wiring::kMotors)
        if (m.pwm.pin == pin) return &m;
    return nullptr;
}

// Both flags are written by signal handlers and read by ordinary code, hence volatile
// sig_atomic_t. This one holds the signal's number rather than a plain yes, because the exit
// status is worked out from it.
volatile std::sig_atomic_t g_interrupted = 0;  // the signal that ends the run
volatile std::sig_atomic_t g_timed_out = 0;    // --timeout passed

// With SIGPIPE caught, a reader that closes our stdout ends the run in order instead of killing
// the process on the spot, which is what the signal does by default.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Ctrl-C, a hang-up, a closed pipe or a request to terminate: the run ends with its summary,
// no files. A second one ends the program at once, its temporaries removed. (A closed pipe
// comes again with every write to it: those are let be.)
extern "C" void on_interrupt(int sig) {
    if (g_interrupted && sig != SIGPIPE) {
        // Only work fit for a signal handler may happen here: _exit skips the flushing of stdio
        // buffers and the destructors, which could deadlock or run on half-changed state when the
        // signal breaks into them.
        remove_temporaries_now();
        ::_exit(128 + sig);
    }
    // The first signal wins. If Ctrl-C is followed by a SIGPIPE from the broken pipe, the value
    // stays SIGINT and the status is still 130.
    if (!g_interrupted) g_interrupted = sig;
    stop_waiting_on_outputs_now();
}

// The timeout has a flag of its own so that the end of the run can report kExitTimeout instead of
// 128 plus a signal number.
extern "C" void on_timeout(int) {
    g_timed_out = 1;
    stop_waiting_on_outputs_now();
}

// Without SA_RESTART: a write that waits (a pipe, a terminal) returns when the signal comes.
void catch_signal(int sig, void (*fn)(int)) {
    struct sigaction sa {};
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(sig, &sa, nullptr);
}

bool ending() {
    // Polled by the run's stop callback, the bench, the debugger's wait and the steps that finish
    // the files. It never goes back to false, as nothing clears the two flags.
    return g_interrupted != 0 || g_timed_out != 0;
}

std::string duration_text(double s) {
    char buf[32];
    // The larger units are cut down and seconds alone are rounded up: 3725 gives "1 h 02 min", 75
    // gives "1 min 15 s", and 0.4 gives "1 s", so a run with time left does not show zero.
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%d h %02d min", static_cast<int>(s / 3600),
                      static_cast<int>(std::fmod(s, 3600) / 60));
    else if (s >= 60)
        std::snprintf(buf, sizeof buf, "%d min %02d s", static_cast<int>(s / 60),
                      static_cast<int>(std::fmod(s, 60)));
    else
        std::snprintf(buf, sizeof buf, "%.0f s", std::ceil(s));
    return buf;
}

int print_version(const Options& o) {
    std::printf("vardo-sim %s\n", VARDO_SIM_VERSION);
    if (!o.image.empty()) {
        // Loading can throw on a file that is absent or no ELF image. That counts as a bad command
        // line, though the program's own version has already been printed by then.
        try {
            emu::ElfImage img = emu::ElfImage::load(o.image);
            std::printf("image %s: build id %s\n", o.image.c_str(),
                        img.build_id().empty() ? "none (linked without --build-id)"
                                               : img.build_id().c_str());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "vardo-sim: --image: %s\n", e.what());
            return kExitUsage;
        }
    } else {
        std::printf("firmware: the one built into this program\n");
    }
    // Output to a full disk or a closed pipe may fail only when the buffer is flushed, so the
    // flush decides the status.
    return std::fflush(stdout) == 0 ? kExitOk : kExitSimFailed;
}

// The command line that makes the same run without serving it: the live actions are added
// to it as they are taken, and the duration at the end.
std::string replay_base(const std::string& program, const std::vector<std::string>& args) {
    std::string out = program;
    for (size_t i = 0; i < args.size(); ++i) {
        // Without a '=' find gives npos and substr returns the whole word, so "--speed=2" and
        // "--speed" both compare as "--speed".
        const std::string name = args[i].substr(0, args[i].find('='));
        if (name == "--serve" || name == "--speed" || name == "--duration") {
            // The separate form has its value in the next word, which must go too: "--speed 2
            // --tilt 3" leaves " --tilt 3". The inline form is a single word and needs no extra
            // step.
            if (args[i].find('=') == std::string::npos) ++i;
            continue;
        }
        out += ' ';
        out += shell_word(args[i]);
    }
    return out;
}

// The order is: signals and timer, checks that need no run, the image, the output files, the
// pseudo-terminal and live page, the callbacks, the simulation, then the files and the summary.
// Whatever can be refused is refused before simulated time begins, so a long run is not lost to a
// bad path.
int run(const std::string& program, const Options& o, const std::vector<std::string>& args) {
    auto complain = [&program](const std::string& msg) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), msg.c_str());
    };
    // Every ending signal from here on ends the run with its summary and leaves no file
    // behind, even when it comes while the outputs are being opened.
    for (int sig : kEndingSignals) catch_signal(sig, on_interrupt);
    if (o.timeout_s > 0) {
        catch_signal(SIGALRM, on_timeout);
        itimerval t{};
        // Seconds and the fraction go in separately: 2.5 becomes 2 s and 500000 us. The interval
        // part stays zero from the initialiser, so the alarm comes once.
        t.it_value.tv_sec = static_cast<time_t>(o.timeout_s);
        t.it_value.tv_usec = static_cast<suseconds_t>(std::fmod(o.timeout_s, 1.0) * 1e6);
        // An it_value of zero disarms the timer. A limit below one microsecond would round to that
        // and never fire, so it is raised to the smallest step.
        if (t.it_value.tv_sec == 0 && t.it_value.tv_usec == 0) t.it_value.tv_usec = 1;
        ::setitimer(ITIMER_REAL, &t, nullptr);
    }
    // ---- every output checked and opened before the run
    if (!o.plot.empty() && plot_terminal(o.plot).empty()) {
        complain("--plot " + o.plot + ": the format follows the extension: .png, .svg or .pdf");
        return kExitUsage;
    }
    // Asked for before the run because gnuplot is needed only after it, when the whole simulation
    // would already have been spent.
    if (!o.plot.empty() && std::system("command -v gnuplot >/dev/null 2>&1") != 0) {
        complain("--plot needs gnuplot: apt-get install gnuplot-nox (or scripts/install-deps)");
        return kExitUsage;
    }
    // The helpers used here return an empty text for success and the complaint otherwise, which is
    // why an `if` with an initialiser and !e.empty() recurs through this function.
    if (std::string e = check_distinct({{"--csv", o.csv},
                                        {"--plot", o.plot},
                                        {"--vcd", o.vcd},
                                        {"--console", o.console},
                                        {"--html", o.html},
                                        {"--summary-json", o.summary_json}});
        !e.empty()) {
        complain(e);
        return kExitUsage;
    }
    // What the files will take, against the free space of their disks.
    {
        // The CSV, trace and console grow with the simulated time. The replay page keeps a bounded
        // number of moments, so its estimate stops growing at 60 s: a run of 600 s is counted like
        // one of 60.
        const double d = o.scenario.duration_s;
        using R = OutputRates;
        if (std::string e = check_space({{o.csv, R::kCsv * d},
                                         {o.vcd, (o.vcd_pwm ? R::kVcdPwm : R::kVcd) * d},
                                         {o.console, R::kConsole * d},
                                         {o.html, R::kFixed + R::kHtml * std::min(d, 60.0)},
                                         {o.plot, R::kFixed},
                                         {o.summary_json, R::kFixed}});
            !e.empty()) {
            complain(e);
            return kExitUsage;
        }
    }
    // The image before any file: a foreign or damaged one is refused with nothing left.
    sim::RunOptions ro;
    // Set for the built-in firmware as well as for an image, and before either of them runs. The
    // image gets its own set_exact in addition.
    sim::set_whole_waits(!o.exact);
    std::unique_ptr<emu::EmulatedImage> image;
    if (!o.image.empty()) {
        try {
            image = std::make_unique<emu::EmulatedImage>(o.image);
            image->set_exact(o.exact);
        } catch (const std::exception& e) {
            complain(std::string("--image: ") + e.what());
            return kExitUsage;
        }
        // A borrowed pointer: `image` keeps ownership and must live until run_scenario has
        // returned. Without --image the field is left as it was and the built-in firmware runs.
        ro.firmware = image.get();
    }
    OutputFile csv, plot, vcd_file, console_file, html, json;
    for (auto [file, path, option] :
         {std::tuple{&csv, &o.csv, "--csv"}, std::tuple{&plot, &o.plot, "--plot"},
          std::tuple{&vcd_file, &o.vcd, "--vcd"},
          std::tuple{&console_file, &o.console, "--console"}, std::tuple{&html, &o.html, "--html"},
          std::tuple{&json, &o.summary_json, "--summary-json"}}) {
        if (path->empty()) continue;
        // A signal during the opening leaves the remaining files unopened. The later steps ask
        // is_open() before they use a file, and the simulation itself is then skipped.
        if (ending()) break;
        if (std::string e = file->open(*path, option); !e.empty()) {
            complain(e);
            return kExitUsage;
        }
    }
    // The header has to be in the file before the first sample's row, and on_sample writes rows
    // only.
    if (csv.is_open()) std::fputs(csv_header(), csv.file());
    // gnuplot writes the plot itself, later, into the temporary file.
    if (plot.is_open()) std::fflush(plot.file());

    ConsolePty pty;
    if (o.pty) {
        if (std::string e = pty.open(); !e.empty()) {
            complain("--pty: " + e);
            return kExitUsage;
        }
        std::printf("console (USART1) on %s: picocom -b 128000 %s\n", pty.path().c_str(),
                    pty.path().c_str());
        if (o.pty_wait) std::printf("power-on when a terminal program has it open\n");
        // The path must be on the screen before the wait below, or the user could not know which
        // device to open; stdout is buffered when it is no terminal.
        std::fflush(stdout);
        if (o.pty_wait && !pty.wait_for_reader([] { return g_interrupted != 0; })) {
            complain("interrupted while waiting for a reader of " + pty.path());
            return kExitInterrupted;
        }
    }
    RealtimePacer pacer;

    // The live bench: the page and its stream, before power-on.
    // The bench first, so that it outlives the server's thread, which calls into it.
    std::unique_ptr<LiveBench> bench;
    std::unique_ptr<LiveServer> server;
    // Zero is a valid request (any free port), so a negative number stands for no live page.
    if (o.serve_port >= 0) {
        server = std::make_unique<LiveServer>(live_page());
        bench =
            std::make_unique<LiveBench>(*server, o.scenario, o.speed, replay_base(program, args));
        // The callbacks are in place before start(), since from then on the server's thread may
        // call them. They capture locals by reference, so nothing they use may go before the
        // server does.
        bench->ending = [] { return ending(); };
        server->hello = [&] { return bench->hello(); };
        server->on_message = [&](const std::string& m) { return bench->take(m); };
        if (std::string e = server->start(o.serve_addr, o.serve_port); !e.empty()) {
            complain("--serve: " + e);
            return kExitBench;
        }
        std::string host = o.serve_addr;
        // A wildcard address is for listening, not for a browser, so the loopback address is
        // printed in its place. An IPv6 address is put in brackets, ::1 becoming [::1], to keep
        // its colons apart from the one before the port.
        if (host == "0.0.0.0" || host == "::")
            host = "127.0.0.1";
        else if (host.find(':') != std::string::npos)
            host.insert(0, 1, '[').push_back(']');
        std::printf("live page: http://%s:%u/\n", host.c_str(), server->port());
        if (!server->loopback())
            std::printf(
                "served on %s: anyone who can reach this machine's port %u can watch "
                "and act on the run\n",
                o.serve_addr.c_str(), server->port());
        std::fflush(stdout);
    }

    // ---- the run
    const bool progress = ::isatty(2) != 0;
    bool progress_shown = false;
    // The progress line has no newline. Anything else that prints must first return to column one
    // and erase it, or the texts would run together; the console printer and the debugger's log
    // both do so through this.
    auto clear_progress = [&] {
        if (progress_shown) std::fputs("\r\033[K", stderr);
        progress_shown = false;
    };
    // With --quiet the printer gets no stream but is still fed, so the console callback needs no
    // case for it. The expectations read from `watch` and work the same either way.
    ConsolePrinter printer(o.quiet ? nullptr : stdout);
    printer.before_print = clear_progress;
    PlotData plot_data(o.scenario.duration_s);
    HtmlReplay replay(o.scenario.duration_s, o.scenario.robot);
    std::unique_ptr<sim::VcdTrace> vcd;
    std::string trace_note;
    ConsoleWatch watch(o.expect_text, o.fail_text);

    std::unique_ptr<emu::GdbServer> gdb;
    if (o.gdb_port >= 0) {
        try {
            gdb = std::make_unique<emu::GdbServer>(static_cast<uint16_t>(o.gdb_port));
        } catch (const std::exception& e) {
            complain(std::string("--gdb: ") + e.what());
            return kExitUsage;
        }
        // Without this a wait for a debugger that never connects could not be ended by Ctrl-C or
        // --timeout.
        gdb->cancelled = [] { return ending(); };
        gdb->log = [&](const std::string& m) {
            clear_progress();
            std::string shown = m;
            // The hint holds the placeholder word IMAGE. "gdb-multiarch " is 14 characters, so the
            // 5 characters from there are replaced by the real path and the line can be pasted as
            // it is.
            if (size_t at = shown.find("gdb-multiarch IMAGE"); at != std::string::npos)
                shown.replace(at + 14, 5, o.image);
            std::fprintf(stderr, "%s\n", shown.c_str());
            std::fflush(stderr);
        };
        // `image` is set here because parse_options refuses --gdb without --image.
        image->debug_with(gdb.get());
    }
    // Samples go straight to on_sample as they come, so a run's memory does not grow with a stored
    // list of them.
    ro.record_samples = false;
    // The console is kept only for the replay page (which keeps the whole run anyway); the
    // summary reads it as it comes.
    ro.record_console = html.is_open();
    ro.on_reset = [&](double at_s) {
        watch.reset(at_s);
        if (bench) bench->on_reset(at_s);
    };
    // A non-empty text ends the run as completed, unlike `stop`, which ends it as interrupted. The
    // option is refused without an expected text, so the test cannot hold from the very start for
    // want of anything to look for.
    if (o.end_on_expect)
        ro.done = [&]() -> std::string {
            return watch.all_expected_seen() ? "every expected text shown" : "";
        };
    ro.initial_sample = true;
    // Every console byte goes through here once and is handed to each consumer that was asked for.
    // The file and the pseudo-terminal get it raw.
    ro.on_console = [&](const sim::ConsoleByte& c) {
        watch.put(c.at, c.value);
        printer.put(c.at, c.value);
        if (console_file.is_open()) std::fputc(c.value, console_file.file());
        if (html.is_open()) replay.add_console(sim::seconds(c.at), c.value);
        if (o.pty) pty.put(c.value);
        if (bench) bench->on_console(c);
    };
    ro.on_sample = [&](const sim::Sample& s) {
        if (csv.is_open()) std::fputs(csv_row(s).c_str(), csv.file());
        if (plot.is_open()) plot_data.add(s);
        if (html.is_open()) replay.add(s);
        // With the live page the bench governs the speed, which may be other than real time or
        // paused. A second pacer would hold it back.
        if (o.realtime && !bench) pacer.pace(s.t_s);
        if (o.pty) pty.pump();
        if (bench) bench->on_sample(s);
    };
    if (bench) {
        ro.on_cycle = [&] { bench->on_cycle(); };
        ro.live = [&](sim::LiveInput& in) { bench->live(in); };
    }
    ro.on_start = [&](sim::Board& b) {
        pacer.start();
        if (bench) bench->on_start();
        // Everything below is for the trace alone. It is built here because it needs the board,
        // which exists only once run_scenario has made it.
        if (!vcd_file.is_open()) return;
        vcd = std::make_unique<sim::VcdTrace>(b, vcd_file.file(), o.vcd_unit_ns);
        for (const auto& [name, pin] : sim::wiring::kTraced) {
            // With --vcd-pwm a motor's PWM pin is traced from its timer and channel, which is what
            // gives the waveform; the other pins are followed by their level.
            const sim::wiring::Motor* m = pwm_motor(pin);
            if (o.vcd_pwm && m)
                vcd->add_pwm(pin, name, m->pwm_timer, m->pwm_channel);
            else
                vcd->add(pin, name);
        }
        // Last, as a VCD file declares all its signals before the first change.
        vcd->start();
    };
    ro.on_end = [&](sim::Board&) {
        if (!vcd) return;
        // Stopped before the count is read, so that the note in the summary covers the finished
        // trace.
        vcd->stop();
        trace_note = std::to_string(vcd->changes()) + " level changes";
        vcd.reset();  // here, while the board lives: the trace ends its listeners on it
    };
    unsigned looks = 0;
    ro.stop = [&] {
        // Every half simulated second, the disk is asked to write what the files hold.
        if (++looks % 50 == 0)
            for (OutputFile* f : {&csv, &vcd_file}) f->write_behind();
        // A failed write ends the run by the same way as a signal. The code after the run tells
        // them apart: interrupted without ending() means that a file failed.
        return ending() || (csv.is_open() && std::ferror(csv.file())) ||
               (console_file.is_open() && std::ferror(console_file.file())) ||
               (vcd_file.is_open() && std::ferror(vcd_file.file()));
    };
    ro.on_progress = [&](double sim_s, double wall_s) {
        // Nothing is shown for the first second, which spares short runs the flicker and keeps the
        // speed from being worked out over a tiny time. With 30 of 60 s simulated in 2 s, the
        // speed is 15x and 2 s are left.
        if (!progress || wall_s < 1.0) return;
        const double total = o.scenario.duration_s, speed = sim_s / wall_s;
        std::fprintf(stderr,
                     "\r\033[K%s: %.1f of %.1f s simulated (%.0f%%), %.1fx real time, %s left",
                     program.c_str(), sim_s, total, 100 * sim_s / total, speed,
                     speed > 0 ? duration_text((total - sim_s) / speed).c_str() : "?");
        std::fflush(stderr);
        progress_shown = true;
    };

    sim::RunResult r;
    if (!ending()) {
        try {
            r = sim::run_scenario(o.scenario, ro);
        } catch (const std::exception& e) {
            // An exception becomes a failed result instead of leaving the function, so the
            // summary, the JSON and the clean-up below still happen.
            r.failure = true;
            r.reason = e.what();
        }
    } else {
        r.interrupted = true;
        r.reason = "interrupted before the run";
    }
    clear_progress();
    printer.flush();
    // The firmware may have stopped in the middle of a line; the newline keeps the summary from
    // being joined to it.
    if (!o.quiet && printer.line_open()) std::fputc('\n', stdout);

    // ---- the files: all of them, or none
    std::string write_error;
    if (r.interrupted && !ending()) {
        // Stopped because an output could not be written.
        r.interrupted = false;
        // The result is turned from interrupted into failed, which selects kExitSimFailed below
        // and the message that names the file.
        r.failure = true;
        r.reason = "an output could not be written";
        for (OutputFile* f : {&csv, &vcd_file, &console_file})
            if (f->is_open() && std::ferror(f->file())) r.reason = "cannot write " + f->path();
    }
    // The page is written in one go at this point because it needs the finished result. A failed
    // or interrupted run skips it, as its files would be dropped anyway.
    if (html.is_open() && !r.failure && !r.interrupted && !ending() &&
        !replay.write(html.file(), r))
        write_error = "cannot write " + html.path();
    // Closing comes before any commit, since buffered data can fail to reach the disk as late as
    // this. After the first error the rest are left for discard().
    for (OutputFile* f : {&csv, &vcd_file, &console_file, &plot, &html}) {
        if (!f->is_open() || !write_error.empty()) continue;
        write_error = f->close();
    }
    if (write_error.empty() && !r.failure && !r.interrupted && !ending() && !o.plot.empty()) {
        std::vector<sim::RunEvent> marks = r.events;
        // gnuplot draws into the temporary file, which was closed just above; the commit below
        // puts it in place together with the others.
        write_error = plot_data.write(plot.temp(), o.plot, marks);
        if (!write_error.empty()) write_error = "no plot: " + write_error;
    }
    if (ending() && !r.interrupted) {
        // A signal after the simulation ended: while the files were being finished (gnuplot
        // gets it too), or before the run began (waiting for the debugger).
        r.interrupted = true;
        const bool ran_through = r.sim_s >= o.scenario.duration_s;
        r.reason = g_timed_out   ? "timed out"
                   : ran_through ? "interrupted while the files were written"
                   : gdb         ? "interrupted while waiting for the debugger"
                                 : "interrupted";
        // The signal explains the error: gnuplot killed by the same Ctrl-C would otherwise be
        // reported as a plot that failed.
        write_error.clear();
    } else if (r.interrupted && g_timed_out) {
        r.reason = "timed out";
    }
    SummaryNotes notes;
    // The JSON is not in this list on purpose: these files stand or fall together, while it is
    // written for failed runs too.
    std::vector<std::pair<const char*, OutputFile*>> outputs = {{"csv:", &csv},
                                                                {"plot:", &plot},
                                                                {"trace:", &vcd_file},
                                                                {"console file:", &console_file},
                                                                {"html:", &html}};
    bool any_output = false;
    for (auto& [label, f] : outputs) any_output |= !f->path().empty();
    const bool keep = write_error.empty() && !r.failure && !r.interrupted && !r.killed && !ending();
    if (keep) {
        for (auto& [label, f] : outputs) {
            if (f->path().empty()) continue;
            // The first error is kept and the loop goes on. Any error then leads to discard() on
            // the whole list, and the summary marks each file as not written.
            if (std::string e = f->commit(); !e.empty() && write_error.empty()) write_error = e;
        }
    }
    if (!write_error.empty() || !keep) {
        for (auto& [label, f] : outputs) f->discard();
    }
    if (any_output) {
        char head[32];
        for (auto& [label, f] : outputs) {
            if (f->path().empty()) continue;
            std::snprintf(head, sizeof head, "%-18s", label);
            std::string what =
                keep && write_error.empty() ? f->path() : f->path() + " (not written)";
            if (f == &vcd_file && keep && write_error.empty() && !trace_note.empty())
                what += " (" + trace_note + ")";
            notes.lines.push_back(head + what);
        }
    }
    notes.expectations =
        !o.expect_text.empty() || !o.fail_text.empty() || o.expect_end != Options::End::Any;
    // A run that broke off says nothing about what the console or the robot would have shown, so
    // expectations are judged only on a completed one.
    if (!r.failure && !r.interrupted && !r.killed) notes.failed = failed_expectations(o, r, watch);
    // The exit status, known before the summary so that the JSON can carry it.
    const int status = r.killed                            ? kExitKilled
                       : r.interrupted                     ? (g_timed_out     ? kExitTimeout
                                                              : g_interrupted ? 128 + g_interrupted
                                                                              : kExitInterrupted)
                       : r.failure || !write_error.empty() ? kExitSimFailed
                       : !notes.failed.empty()             ? kExitExpectation
                                                           : kExitOk;
    if (json.is_open()) {
        // The summary's file is written whatever the run did: a script reads why.
        std::fputs(summary_json(r, notes, watch, status).c_str(), json.file());
        if (std::string e = json.commit(); !e.empty()) complain(e);
    }
    const std::string summary_text = format_summary(r, notes, watch);
    std::fputs(summary_text.c_str(), stdout);
    std::fflush(stdout);
    if (bench) {
        // The page is given the summary while the server is still up; stop() comes after it.
        bench->finish(summary_text, r.sim_s);
        server->stop(std::chrono::milliseconds(1000));
    }
    if (o.pty) pty.finish();

    if (r.interrupted && g_timed_out) {
        complain(std::string("timed out after ") + duration_text(o.timeout_s) +
                 " of wall-clock time (--timeout): the summary so far; no files written");
        return status;
    }
    if (r.interrupted) {
        complain("interrupted: the summary so far; no files written");
        return status;
    }
    if (r.killed) {
        complain("the debugger killed the run: the summary so far; no files written");
        return kExitKilled;
    }
    if (r.failure) {
        complain("simulation failed: " + r.reason + (any_output ? "; no files written" : ""));
        return kExitSimFailed;
    }
    if (!write_error.empty()) {
        complain(write_error + "; no files written");
        return kExitSimFailed;
    }
    if (!notes.failed.empty()) {
        for (const auto& f : notes.failed) complain("expectation failed: " + f);
        return kExitExpectation;
    }
    // A summary that could not be printed is not a success, even when the run was.
    if (std::ferror(stdout)) return kExitSimFailed;
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = "vardo-sim";
    std::vector<std::string> args(argv + 1, argv + argc);
    // Parsing is complete before anything acts, so a mistake anywhere on the line is reported even
    // beside --help or --version.
    ParseResult parsed = parse_options(args);
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), parsed.error.c_str());
        return kExitUsage;
    }
    const Options& o = parsed.options;
    if (o.help) {
        std::fputs(usage(program).c_str(), stdout);
        std::fputs("\nRobot parameters (--param NAME=VALUE):\n", stdout);
        std::fputs(parameter_table().c_str(), stdout);
        return std::fflush(stdout) == 0 ? kExitOk : kExitSimFailed;
    }
    if (o.param_list) {
        std::fputs(parameter_table().c_str(), stdout);
        return std::fflush(stdout) == 0 ? kExitOk : kExitSimFailed;
    }
    if (o.version) return print_version(o);
    if (o.analyse) return run_analysis(o, stdout);
    if (!o.serial.empty()) {
        // run() installs its own handlers; the serial path does not pass through it and needs them
        // here to end on Ctrl-C.
        for (int sig : kEndingSignals) catch_signal(sig, on_interrupt);
        return run_serial(program, o, [] { return ending(); });
    }
    return run(program, o, args);
}
