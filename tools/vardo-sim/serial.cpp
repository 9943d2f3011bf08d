/*
 * Reads a robot's telemetry from a serial port and passes it on to stdout, a CSV file and the live
 * page. run_serial() opens the port, the CSV file and the server in that order, then loops on one
 * thread: it collects bytes into lines, hands each line to take_line() and sends the page a frame
 * at intervals. take_line() fills text buffers that frame() sends and empties. When the port goes
 * away the loop keeps running and tries open_serial() again until it returns. The server has its
 * own thread and receives finished messages through broadcast().
 */
#include "tools/vardo-sim/serial.h"

// termios2 (any baud rate, 128000 included) from the kernel's headers; <termios.h> would
// clash with them.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "tools/vardo-sim/console.h"
#include "tools/vardo-sim/outputs.h"
#include "tools/vardo-sim/serve.h"

namespace vardo::tool {

// A line passes only if the whole of it fits: a name of 1 to 32 letters, digits or underscores,
// the first '=', then a number of 1 to 24 characters. "Moto1=-120" gives Moto1 and -120, while
// "Moto1=12=3" fails on the second '='.
std::optional<TelemetryValue> parse_telemetry(const std::string& line) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0 || eq > 32) return std::nullopt;
    TelemetryValue v;
    v.name = line.substr(0, eq);
    for (char c : v.name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return std::nullopt;
    const std::string num = line.substr(eq + 1);
    if (num.empty() || num.size() > 24) return std::nullopt;
    // strtod() alone would also take "inf", "nan", hexadecimal and exponents; this character set
    // shuts them out.
    for (char c : num)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.'))
            return std::nullopt;
    char* end = nullptr;
    v.value = std::strtod(num.c_str(), &end);
    // The set above still lets through "1-2", "1.2.3" or a lone "-". strtod() stops early on
    // those, so the end pointer falls short of the end of the text.
    if (end != num.c_str() + num.size() || !std::isfinite(v.value)) return std::nullopt;
    return v;
}

// On failure the descriptor is closed again and -1 returned, so the caller has nothing to release.
// On success the caller owns the descriptor.
int open_serial(const std::string& path, unsigned baud, std::string* why) {
    // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the port
    // from becoming this process's controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = errno == ENOENT   ? "no such device (is the adapter plugged in?)"
               : errno == EACCES ? "permission denied (is this user in the dialout group?)"
                                 : std::strerror(errno);
        return -1;
    }
    if (!::isatty(fd)) {
        ::close(fd);
        *why = "not a terminal (a serial device is, e.g. /dev/ttyUSB0)";
        return -1;
    }
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0) {
        *why = std::string("cannot read its settings: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // Raw, 8 data bits, no parity, one stop bit, no flow control, the baud rate as given.
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    // CLOCAL ignores the modem lines and CREAD enables the receiver. BOTHER takes the speed from
    // c_ispeed and c_ospeed instead of a fixed table; the shifted copy does the same for the input
    // side.
    t.c_cflag = CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = t.c_ospeed = baud;
    // With both at zero a read returns at once with whatever has arrived, so the waiting is left
    // to poll().
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    termios2 back{};
    // A driver can accept the call yet set another speed, so the settings are read back. Within 2
    // percent passes: for 128000 baud that is 125440 to 130560.
    if (::ioctl(fd, TCSETS2, &t) != 0 || ::ioctl(fd, TCGETS2, &back) != 0 ||
        std::fabs(static_cast<double>(back.c_ospeed) - baud) > baud * 0.02) {
        *why = "the adapter refuses " + std::to_string(baud) + " baud" +
               (errno ? std::string(" (") + std::strerror(errno) + ")" : "");
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

// Fields are quoted whatever they hold, so commas in a noisy line do not split it; a quote inside
// is doubled, a"b giving "a""b".
std::string csv_field(const std::string& s) {
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int run_serial(const std::string& program, const Options& o, const std::function<bool()>& ending) {
    auto complain = [&program](const std::string& msg) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), msg.c_str());
    };
    std::string why;
    int fd = open_serial(o.serial, kTelemetryBaud, &why);
    if (fd < 0) {
        complain("--serial " + o.serial + ": " + why);
        return kExitBench;
    }
    OutputFile csv;
    if (!o.csv.empty()) {
        // From here until the loop starts, each early return has to close the port itself.
        if (std::string e = csv.open(o.csv, "--csv"); !e.empty()) {
            ::close(fd);
            complain(e);
            return kExitUsage;
        }
        std::fputs("wall_s,line,parsed\n", csv.file());
    }
    std::unique_ptr<LiveServer> server;
    if (o.serve_port >= 0) {
        server = std::make_unique<LiveServer>(live_page());
        // Both callbacks are set before start(), because the server's thread may call them as soon
        // as a page connects.
        server->hello = [] {
            return std::string(
                "{\"type\":\"hello\",\"mode\":\"serial\",\"faults\":[],"
                "\"robot\":{\"com_height\":0.07,\"wheel_radius\":0.0335,"
                "\"ground_deg\":80},\"state\":null}");
        };
        server->on_message = [](const std::string&) {
            return std::string(
                "{\"type\":\"error\",\"text\":\"a real robot is only watched: no commands\"}");
        };
        if (std::string e = server->start(o.serve_addr, o.serve_port); !e.empty()) {
            ::close(fd);
            complain("--serve: " + e);
            return kExitBench;
        }
        std::printf("live page: http://%s:%u/\n",
                    o.serve_addr == "0.0.0.0" ? "127.0.0.1" : o.serve_addr.c_str(), server->port());
    }
    std::printf("reading %s at %u baud 8N1\n", o.serial.c_str(), kTelemetryBaud);
    std::fflush(stdout);

    const auto t0 = std::chrono::steady_clock::now();
    std::string line, console, points, events;
    uint64_t lines = 0, unparsed = 0, seq = 0, losses = 0;
    double last_frame = -1;
    bool open_now = true;
    // The latest value of each quantity. They arrive on separate lines and are held here until an
    // angle line makes a point of them.
    double angle = 0, moto[2] = {0, 0}, enc[2] = {0, 0}, last_angle_at = -1;
    // Puts a change of the port in three places: stdout, the page's events and the page's console
    // text.
    auto note = [&](const std::string& text) {
        const double w = seconds_since(t0);
        std::printf("[%s: %s]\n", o.serial.c_str(), text.c_str());
        std::fflush(stdout);
        events += std::string(events.empty() ? "" : ",") + "{\"at\":" + std::to_string(w) +
                  ",\"kind\":\"port\",\"what\":" + json_quote(text) + "}";
        console += "[" + text + "]\n";
    };
    auto take_line = [&](const std::string& raw) {
        std::string text;
        // A fresh decoder for each line, so nothing left over from a garbled line reaches the next
        // one.
        ConsoleDecoder decoder;
        for (char c : raw) {
            if (c == '\r') continue;
            decoder.put(0, static_cast<uint8_t>(c),
                        [&](sim::Ticks, const std::string& piece) { text += piece; });
        }
        decoder.flush([&](sim::Ticks, const std::string& piece) { text += piece; });
        const double w = seconds_since(t0);
        // Blank lines count as read and go to the CSV file, but they are not counted as unparsed
        // and are not shown.
        ++lines;
        std::optional<TelemetryValue> v = text.empty() ? std::nullopt : parse_telemetry(text);
        if (!text.empty() && !v) ++unparsed;
        if (csv.is_open())
            std::fprintf(csv.file(), "%.4f,%s,%d\n", w, csv_field(text).c_str(), v ? 1 : 0);
        if (text.empty()) return;
        if (!o.quiet) std::printf("%s\n", text.c_str());
        // The size is tested before the line is added, so the text can pass the limit by one line.
        // Beyond it lines are left out of the page but still printed and logged.
        if (console.size() < LiveBench::kMaxConsole) console += text + "\n";
        if (!v) return;
        if (v->name == "Angle_Balance") {
            angle = v->value;
            last_angle_at = w;
            char row[160];
            // Only an angle line makes a point, with the motor and encoder values last seen before
            // it. An angle of 1.5 at 2 s after motor values 100 and -100 and encoder values 3 and
            // 4 gives [2.0000,1.500,100,-100,3,4].
            std::snprintf(row, sizeof row, "%s[%.4f,%.3f,%.0f,%.0f,%.0f,%.0f]",
                          points.empty() ? "" : ",", w, angle, moto[0], moto[1], enc[0], enc[1]);
            if (points.size() < 16384) points += row;
        } else if (v->name == "Moto1") {
            moto[0] = v->value;
        } else if (v->name == "Moto2") {
            moto[1] = v->value;
        } else if (v->name == "Encoder_Left") {
            enc[0] = v->value;
        } else if (v->name == "Encoder_Right") {
            enc[1] = v->value;
        }
    };
    auto frame = [&](double w) {
        last_frame = w;
        // Without a page the buffers are still emptied, or they would fill up during a long
        // session.
        if (!server) {
            points.clear(), console.clear(), events.clear();
            return;
        }
        char facts[512];
        // angle_age is -1 until the first angle has come, then the seconds since the latest one.
        std::snprintf(
            facts, sizeof facts,
            "{\"time\":%.3f,\"pitch\":%.3f,\"port\":%s,\"open\":%s,\"lines\":%llu,"
            "\"unparsed\":%llu,\"losses\":%llu,\"angle_age\":%.3f}",
            w, angle, json_quote(o.serial).c_str(), open_now ? "true" : "false",
            static_cast<unsigned long long>(lines), static_cast<unsigned long long>(unparsed),
            static_cast<unsigned long long>(losses), last_angle_at < 0 ? -1.0 : w - last_angle_at);
        server->broadcast("{\"type\":\"frame\",\"seq\":" + std::to_string(++seq) +
                          ",\"state\":{\"serial\":" + facts + "},\"points\":[" + points +
                          "],\"console\":" + json_quote(console) +
                          ",\"console_cut\":0,\"events\":[" + events + "]}");
        points.clear(), console.clear(), events.clear();
    };

    char buf[4096];
    // A duration of zero or less means no time limit. The wait in poll() is at most 50 ms, so a
    // request to end is noticed soon even on a silent line.
    while (!ending() && (o.serial_duration_s <= 0 || seconds_since(t0) < o.serial_duration_s)) {
        const double w = seconds_since(t0);
        // Ahead of the port check, so the page goes on getting frames while the port is away.
        if (w - last_frame >= LiveBench::kFrameEvery) frame(w);
        if (fd < 0) {
            // Gone: tried again every fifth of a second until it comes back.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            fd = open_serial(o.serial, kTelemetryBaud, &why);
            if (fd >= 0) {
                open_now = true;
                note("the port is back: reading again");
            }
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, 50);
        if (r < 0 && errno == EINTR) continue;
        ssize_t n = 0;
        if (r > 0 && (p.revents & POLLIN)) n = ::read(fd, buf, sizeof buf);
        // A hangup counts only once a pass has read nothing, so bytes still waiting are taken
        // first. A read of 0 without a hangup or error is just an idle line.
        const bool gone = (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) && n <= 0) ||
                          (n < 0 && errno != EAGAIN && errno != EINTR);
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                take_line(line);
                // Past 4096 bytes the rest of a line is dropped until its line feed, which bounds
                // memory when noise brings none.
                line.clear();
            } else if (line.size() < 4096) {
                line += buf[i];
            }
        }
        if (gone) {
            ::close(fd);
            fd = -1;
            open_now = false;
            ++losses;
            note("the port went away (adapter unplugged?): waiting for it to come back");
        }
    }
    // The end may come in the middle of a line; what has arrived is treated as one, and the frame
    // after it carries it to the page.
    if (!line.empty()) take_line(line);
    frame(seconds_since(t0));
    if (fd >= 0) ::close(fd);
    std::printf(
        "---- serial summary ----\nport:             %s\nlines read:       %llu (%llu not "
        "telemetry, shown as they came)\nport lost:        %llu times\n",
        o.serial.c_str(), static_cast<unsigned long long>(lines),
        static_cast<unsigned long long>(unparsed), static_cast<unsigned long long>(losses));
    std::string err;
    if (csv.is_open()) {
        // A failure to close skips the commit, and either failure marks the file as not written.
        err = csv.close();
        if (err.empty()) err = csv.commit();
        std::printf("csv:              %s%s\n", o.csv.c_str(), err.empty() ? "" : " (not written)");
    }
    std::fflush(stdout);
    if (server) {
        server->broadcast(
            "{\"type\":\"end\",\"summary\":\"the serial session has ended\",\"replay\":\"\"}");
        server->stop(std::chrono::milliseconds(500));
    }
    // A CSV failure takes precedence over the interrupted status.
    if (!err.empty()) {
        complain(err);
        return kExitSimFailed;
    }
    return ending() ? kExitInterrupted : kExitOk;
}

}  // namespace vardo::tool
