// The live bench under load: 50 pages watch a run at real time for 30 s, half of them reading
// everything and half of them never reading after the start (stalled pages), while one page
// sends 1000 malformed messages. Prints whether the run kept real time, the server's memory
// early and late, what the reading pages received and the malformed messages refused.
//   live_load VARDO_SIM [PAGES] [SECONDS]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>  // before Boost 1.74's asio
//
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Handed to posix_spawn below, so the simulator runs with this process's own environment.
extern char** environ;

namespace {

// Scans the status file word by word until the VmRSS: key and takes the number after it, in kB.
// The result stays -1 when the file can't be opened, for instance because the process is gone, or
// has no such key.
long rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long v = -1;
    while (in >> key) {
        if (key == "VmRSS:") {
            in >> v;
            break;
        }
    }
    return v;
}

// Finds the key by text search instead of parsing the JSON. The key with its quotes and colon is 7
// characters, so atof starts right at the number: "time":12.5 gives 12.5. A message without the
// key gives -1.
double time_of(const std::string& m) {
    const size_t at = m.find("\"time\":");
    return at == std::string::npos ? -1 : std::atof(m.c_str() + at + 7);
}

// One websocket client. It must be owned by a shared_ptr, because read() calls shared_from_this()
// and the pending handler holds that pointer to keep the page alive.
struct Page : std::enable_shared_from_this<Page> {
    Page(net::io_context& ioc, bool reads) : ws(ioc), reads(reads) {}
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buf;
    bool reads;
    uint64_t messages = 0, bytes = 0, errors = 0;
    // Simulated time of the first and last frame, paired with the wall clock at their arrival. A
    // negative first_t means no frame has come yet.
    double first_t = -1, last_t = -1;
    Clock::time_point first_at, last_at;

    // Takes one message and, on a reading page, arms the next read from its handler, so only one
    // read is ever pending. A stalled page handles a single message and then stops; an error ends
    // the chain on either kind.
    void read() {
        ws.async_read(buf, [self = shared_from_this()](beast::error_code ec, size_t n) {
            if (ec) return;
            const std::string m = beast::buffers_to_string(self->buf.data());
            // Without this the next message would be appended to the old one and the old one
            // counted again.
            self->buf.consume(self->buf.size());
            ++self->messages;
            self->bytes += n;
            if (m.find("\"type\":\"error\"") != std::string::npos) ++self->errors;
            if (m.find("\"type\":\"frame\"") != std::string::npos) {
                const double t = time_of(m);
                if (self->first_t < 0) self->first_t = t, self->first_at = Clock::now();
                self->last_t = t, self->last_at = Clock::now();
            }
            if (self->reads) self->read();
        });
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: live_load VARDO_SIM [PAGES] [SECONDS]\n");
        return 2;
    }
    const int pages = argc > 2 ? std::atoi(argv[2]) : 50;
    const double seconds = argc > 3 ? std::atof(argv[3]) : 30;
    // The run, a little longer than the load.
    int out[2];
    // The pipe carries the simulator's standard output back here, which is how its port becomes
    // known.
    if (::pipe(out) != 0) return 1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // Five seconds more than the load: 30 gives "35.000000".
    const std::string duration = std::to_string(seconds + 5);
    std::vector<std::string> args = {argv[1], "--quiet", "--serve", "0", "--duration", duration};
    std::vector<char*> av;
    // These pointers lead into the strings of args, so args must stay unchanged until the spawn;
    // the closing null ends the argument list.
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[1], &fa, nullptr, av.data(), environ) != 0) {
        std::perror("live_load: vardo-sim");
        return 1;
    }
    ::close(out[1]);
    // The parent's write end is closed by now, so fgets sees end of file if the simulator exits
    // without printing an address, instead of blocking forever.
    FILE* sim_out = ::fdopen(out[0], "r");
    char line[512];
    int port = 0;
    while (port == 0 && std::fgets(line, sizeof line, sim_out))
        if (const char* at = std::strstr(line, "127.0.0.1:")) port = std::atoi(at + 10);
    if (port == 0) {
        std::fprintf(stderr, "live_load: vardo-sim printed no page address\n");
        return 1;
    }
    net::io_context ioc;
    std::vector<std::shared_ptr<Page>> all;
    const std::string host = "127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < pages; ++i) {
        // Even indexes read, odd ones stall; all[0] is therefore a reading page and can count the
        // replies to the malformed messages.
        auto p = std::make_shared<Page>(ioc, i % 2 == 0);
        tcp::resolver r(ioc);
        net::connect(p->ws.next_layer(), r.resolve("127.0.0.1", std::to_string(port)));
        if (!p->reads) {
            // A stalled page: a small window, nothing read after the start.
            p->ws.next_layer().set_option(net::socket_base::receive_buffer_size(4096));
        }
        // The decorator has to be set before the handshake, since it adds the Origin header to the
        // upgrade request.
        p->ws.set_option(websocket::stream_base::decorator([host](websocket::request_type& req) {
            req.set(beast::http::field::origin, "http://" + host);
        }));
        p->ws.handshake(host, "/ws");
        p->read();
        all.push_back(p);
    }
    // The first reads are already pending, so run() has work and doesn't return at once. This
    // single thread runs all the handlers, which therefore never overlap.
    std::thread io([&] { ioc.run(); });
    const auto t0 = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const long rss_early = rss_kb(pid);
    // 1000 malformed messages from one page, while the others watch.
    const char* garbage[] = {"launch",     "push 99", "push",       "battery x", "{\"push\":1}",
                             "fault none", "speed 0", "push 1\x01", "\xc3\xa9",  ""};
    // Posted so that the writes start on the io thread, where that page's reads are handled. The
    // captured references stay valid because main joins the thread before it returns.
    net::post(ioc, [&] {
        auto p = all[0];
        auto n = std::make_shared<int>(0);
        auto next = std::make_shared<std::function<void()>>();
        *next = [p, n, next, &garbage] {
            // Each write starts from the completion of the one before, as a websocket stream
            // allows one outstanding write at a time. The index runs from 0 to 999, so each of the
            // ten texts goes out 100 times, the empty one as an empty message.
            if (*n >= 1000) return;
            p->ws.text(true);
            const char* g = garbage[(*n)++ % 10];
            p->ws.async_write(net::buffer(g, std::strlen(g)), [next](beast::error_code ec, size_t) {
                if (!ec) (*next)();
            });
        };
        (*next)();
    });
    while (elapsed() < seconds) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long rss_late = rss_kb(pid);
    // The reading pages' view of the run: simulated seconds per wall second.
    double rate_min = 1e9, rate_max = 0, bytes = 0;
    int readers = 0;
    for (auto& p : all) {
        if (!p->reads || p->first_t < 0) continue;
        const double wall = std::chrono::duration<double>(p->last_at - p->first_at).count();
        // Frames from 1 s to 30 s of simulated time that arrive over 29 s of wall time give 1.0; a
        // run that falls behind gives less.
        const double r = (p->last_t - p->first_t) / wall;
        rate_min = std::min(rate_min, r);
        rate_max = std::max(rate_max, r);
        bytes += static_cast<double>(p->bytes) / wall;
        ++readers;
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Makes run() return even if reads are still pending, so that the join can finish.
    ioc.stop();
    io.join();
    std::printf("pages: %d (%d reading, %d stalled), %.0f s at real time\n", pages, readers,
                pages - readers, seconds);
    std::printf("run speed seen by the reading pages: %.3fx .. %.3fx real time\n", rate_min,
                rate_max);
    std::printf("server memory (RSS): %ld kB at 5 s, %ld kB at %.0f s (%+ld kB)\n", rss_early,
                rss_late, seconds, rss_late - rss_early);
    std::printf("malformed messages refused: %llu of 1000\n",
                static_cast<unsigned long long>(all[0]->errors));
    std::printf("stream per reading page: %.1f kB/s\n", bytes / readers / 1000);
    // The slowest reading page decides the speed check. Memory may grow by less than 20000 kB
    // between the two samples, and the error count must be exactly 1000.
    const bool ok = rate_min > 0.95 && all[0]->errors == 1000 && rss_late - rss_early < 20000;
    std::printf("%s\n", ok ? "kept real time, memory flat, every malformed message refused"
                           : "FAILED: see the figures above");
    return ok ? 0 : 1;
}
