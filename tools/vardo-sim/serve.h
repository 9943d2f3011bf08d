// The live bench: a running simulation streamed to pages in a browser, and what the pages ask
// of it (pushes, holds, the supply, sensor faults, resets, speed, pause) taken back into the
// run at definite moments, so that the command line it offers replays the run exactly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/run/run.h"
#include "tools/vardo-sim/console.h"

namespace vardo::tool {

// One message from a page, checked. The text protocol, one command a message:
//   push NS | hold | letgo | battery V | fault NAME[=ARG] | reset |
//   pause | resume | step | speed X|max
struct LiveCommand {
    enum Kind { Push, Hold, LetGo, Battery, Fault, Reset, Pause, Resume, Step, Speed } kind;
    double value = 0;  // Push: N s; Battery: V; Speed: factor (0: as fast as it goes)
    std::optional<sim::SensorFault> fault;
};
// The command, or nullopt with why it is refused in `why`.
std::optional<LiveCommand> parse_live_command(const std::string& text, std::string* why);

// The live page, its plotting library inlined.
std::string live_page();

// A word of a command line as a POSIX shell reads it back (single-quoted when it needs to be).
std::string shell_word(const std::string& w);

// Text as a JSON string, quotes included.
std::string json_quote(const std::string& s);

// The HTTP and WebSocket side: serves the page at / and the stream at /ws, on a thread of its
// own. A page's messages come to on_message (on that thread); what it answers goes back to
// that page alone. Every page has a bounded queue: a page that stops reading misses
// messages (each carries a sequence number), it never holds up the run or grows memory.
class LiveServer {
  public:
    static constexpr size_t kQueue = 32;         // messages waiting for one page
    static constexpr size_t kMaxMessage = 256;   // bytes a page may send at once
    static constexpr size_t kMaxPages = 64;      // pages at once; more are turned away
    static constexpr size_t kMaxRequest = 8192;  // bytes of an HTTP request's head and body

    explicit LiveServer(std::string page);
    ~LiveServer();
    LiveServer(const LiveServer&) = delete;
    LiveServer& operator=(const LiveServer&) = delete;

    // Binds and listens, and starts the thread. Empty string or what failed.
    std::string start(const std::string& addr, int port);
    uint16_t port() const { return port_; }
    bool loopback() const { return loopback_; }
    const std::string& page() const { return page_; }

    // To every page (from any thread).
    void broadcast(std::string message);
    // The first message a new page gets (called on the server's thread).
    std::function<std::string()> hello;
    // A page's message; the answer goes to that page (called on the server's thread).
    std::function<std::string(const std::string&)> on_message;
    // Ends every connection (a close frame to each page, waited for at most `grace`) and the
    // thread.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(500));

    size_t pages() const { return pages_.load(); }
    uint64_t bytes_sent() const { return bytes_sent_.load(); }
    uint64_t dropped() const { return dropped_.load(); }

    struct Impl;
    // Kept by the server's thread.
    std::atomic<size_t> pages_{0};
    std::atomic<uint64_t> bytes_sent_{0}, dropped_{0};

  private:
    std::unique_ptr<Impl> impl_;
    std::string page_;
    uint16_t port_ = 0;
    bool loopback_ = true;
};

// The run as the live bench drives it: hooks for the run's options that pace it (real time
// by default, the page's speed, pause and step), send what it does to the pages and take the
// pages' commands into it. Lives on the run's thread; the server calls into it under a lock.
class LiveBench {
  public:
    // `replay`: the command line so far (the program and the options that shape the run).
    LiveBench(LiveServer& server, const sim::Scenario& sc, double speed, std::string replay);

    // RunOptions hooks.
    void on_start();
    void on_sample(const sim::Sample& s);
    void on_console(const sim::ConsoleByte& c);
    void on_reset(double at_s);
    void on_cycle() { cycle_seen_ = true; }
    void live(sim::LiveInput& in);
    // The run is over: the last frame and the summary to every page.
    void finish(const std::string& summary, double end_s);

    // The command line that replays what has been done so far (to the latest moment, or the
    // end's).
    std::string replay() const;
    // A page's message: empty answer or an error/acknowledgement for that page.
    std::string take(const std::string& text);
    std::string hello() const;
    // Polled by the run: true ends it (set by whoever owns the run: a signal).
    std::function<bool()> ending;

    static constexpr double kFrameEvery = 0.05;  // wall seconds between frames
    static constexpr size_t kMaxPoints = 50;     // plotted points a frame carries at most
    static constexpr size_t kMaxConsole = 8192;  // console bytes a frame carries at most
    static constexpr size_t kMaxActions = 2000;  // actions a run takes from its pages

  private:
    void send_frame(double wall_now);
    double wall() const;
    void reanchor(double sim_s);

    LiveServer& server_;
    const sim::Scenario& scenario_;
    std::string replay_base_;
    double duration_;

    mutable std::mutex m_;  // guards what the server's thread touches: below, to `state_`
    std::vector<LiveCommand> queued_;
    double speed_;
    bool paused_ = false;
    bool step_ = false;
    std::vector<std::string> replay_parts_;
    size_t actions_ = 0;    // taken so far
    size_t head_sent_ = 0;  // actions in the replay line the pages have
    std::string state_;     // the latest facts (JSON), for a page that comes in

    // the run's thread only
    std::chrono::steady_clock::time_point wall0_;
    double anchor_wall_ = 0, anchor_sim_ = 0, applied_speed_ = 1;
    double last_frame_ = -1, last_point_ = -1, now_s_ = 0;
    double flush_at_ = -1;  // a frame goes out once the run reaches this moment
    bool cycle_seen_ = false, stepping_ = false;
    sim::LiveInput pending_;
    uint64_t seq_ = 0;
    std::string points_;  // [t,pitch,cmdL,cmdR,wL,wR] rows not yet sent
    size_t n_points_ = 0;
    std::string console_;
    uint64_t console_cut_ = 0;
    ConsoleDecoder decoder_;
    sim::Sample last_;
    std::string events_;  // JSON objects, comma-separated, not yet sent
    uint64_t resets_ = 0, cycles_ = 0, pushes_ = 0;
    double battery_v_;
    double fell_at_ = -1, released_at_ = -1;
    bool was_held_ = true;
    std::string faults_;  // active, as given
    double rate_ = 0, rate_sim0_ = 0, rate_wall0_ = 0;
};

}  // namespace vardo::tool
