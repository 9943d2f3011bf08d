// What the GDB server costs the emulated image: the CPU time of a run under the server with a
// breakpoint that is never hit, against the same run without a debugger (target: at most
// 20 % more), and the round trip of a single step and of a continue to the next control
// cycle's breakpoint, over the remote protocol as gdb speaks it.
//
//   emu_gdb [IMAGE] [--seconds S]   (default build/arm/Vardo.elf, 3 simulated seconds)
//
// Exits 1 when the breakpoint costs more than 20 %.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emu/cortex_m3.h"
#include "emu/gdb_server.h"
#include "sim/mcu/board.h"
#include "sim/mpu6050/mpu6050.h"

using namespace vardo;

namespace {

double thread_cpu_s() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double wall_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string frame(const std::string& payload) {
    unsigned sum = 0;
    for (unsigned char c : payload) sum += c;
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
    return "$" + payload + tail;
}

// A client of the server: a packet out, its reply back (acknowledged), waiting as long as
// it takes.
class Client {
  public:
    explicit Client(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::perror("connect");
            std::exit(2);
        }
        int one = 1;  // an ack and the next packet go out at once, as gdb's do
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Client() { ::close(fd_); }
    std::string talk(const std::string& payload) {
        const std::string f = frame(payload);
        ::send(fd_, f.data(), f.size(), MSG_NOSIGNAL);
        for (;;) {
            auto start = in_.find('$');
            auto hash = in_.find('#', start == std::string::npos ? 0 : start);
            if (start != std::string::npos && hash != std::string::npos && in_.size() >= hash + 3) {
                std::string reply = in_.substr(start + 1, hash - start - 1);
                in_.erase(0, hash + 3);
                ::send(fd_, "+", 1, MSG_NOSIGNAL);
                return reply;
            }
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return "(closed)";
            in_.append(buf, static_cast<size_t>(n));
        }
    }

  private:
    int fd_ = -1;
    std::string in_;
};

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%x", v);
    return b;
}

uint32_t vector(const emu::ElfImage& image, unsigned exception) {
    const auto& b = image.segments().front().bytes;
    const unsigned at = 4 * exception;
    return (b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24) & ~1u;
}

struct Bench {
    emu::ElfImage image;
    sim::Ticks end;
};

// CPU seconds of the core's thread for a run to the end, without a debugger or under the
// server, with a breakpoint never hit when `z` names its kind ("Z0," or "Z1,").
double run_cpu(const Bench& b, bool server, const char* z) {
    sim::Board board;
    sim::Mpu6050 sensor(board);
    sensor.connect_int();
    emu::CortexM3 core(board, b.image);
    if (!server) {
        double t0 = thread_cpu_s();
        core.run(b.end);
        return thread_cpu_s() - t0;
    }
    auto gdb = std::make_unique<emu::GdbServer>(0);
    std::thread client([&, port = gdb->port()] {
        Client c(port);
        if (z) c.talk(std::string(z) + hex(vector(b.image, 3)) + ",2");  // the hard fault's
        c.talk("vCont;c");  // replied to when the run has ended
    });
    double t0 = thread_cpu_s();
    gdb->run(core, b.end);
    double t = thread_cpu_s() - t0;
    gdb.reset();  // tells the client the run is over
    client.join();
    return t;
}

// The best of the runs: what the code costs, with the least of the machine's other load.
double best(std::vector<double> v) {
    return *std::min_element(v.begin(), v.end());
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = "build/arm/Vardo.elf";
    double seconds = 3;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else
            path = argv[i];
    }
    Bench b{emu::ElfImage::load(path), static_cast<sim::Ticks>(seconds * sim::kTicksPerSecond)};

    std::printf("CPU time of %.1f simulated s (best of 5, the core's thread):\n", seconds);
    std::vector<double> free_run, cont, sw, hw;
    for (int i = 0; i < 5; ++i) {
        free_run.push_back(run_cpu(b, false, nullptr));
        cont.push_back(run_cpu(b, true, nullptr));
        sw.push_back(run_cpu(b, true, "Z0,"));
        hw.push_back(run_cpu(b, true, "Z1,"));
    }
    const double f = best(free_run);
    std::printf("  without a debugger                    %6.3f s\n", f);
    std::printf("  under gdb, continue                   %6.3f s  (%+.0f %%)\n", best(cont),
                100 * (best(cont) / f - 1));
    const double worst = std::max(best(sw), best(hw));
    std::printf("  a breakpoint never hit (Z0)           %6.3f s  (%+.0f %%)\n", best(sw),
                100 * (best(sw) / f - 1));
    std::printf("  a hardware breakpoint never hit (Z1)  %6.3f s  (%+.0f %%)\n", best(hw),
                100 * (best(hw) / f - 1));
    std::printf("  target: a breakpoint never hit costs at most 20 %%\n");

    // Steps and continues in the control cycle, as the client sees them (wall time).
    sim::Board board;
    sim::Mpu6050 sensor(board);
    sensor.connect_int();
    emu::CortexM3 core(board, b.image);
    emu::GdbServer gdb(0);
    double step_s = 0, cont_s = 0;
    constexpr int kSteps = 200, kConts = 20;
    std::thread client([&] {
        Client c(gdb.port());
        const std::string handler = hex(vector(b.image, 16 + 23));
        c.talk("Z0," + handler + ",2");
        c.talk("vCont;c");
        double t0 = wall_s();
        for (int i = 0; i < kConts; ++i) c.talk("vCont;c");
        cont_s = (wall_s() - t0) / kConts;
        c.talk("z0," + handler + ",2");
        t0 = wall_s();
        for (int i = 0; i < kSteps; ++i) c.talk("vCont;s:1;c");
        step_s = (wall_s() - t0) / kSteps;
        c.talk("k");
    });
    gdb.run(core, static_cast<sim::Ticks>((seconds + 10) * sim::kTicksPerSecond));
    client.join();
    std::printf("round trips (wall):\n");
    std::printf("  a single step                         %6.2f ms\n", step_s * 1e3);
    std::printf("  continue to the next control cycle    %6.2f ms  (5 ms simulated)\n",
                cont_s * 1e3);
    std::printf("  (gdb's next over a line: bench/gdb-next)\n");
    return worst <= 1.2 * f ? 0 : 1;
}
