/*
 * Speaks GDB's remote protocol over one TCP connection and turns it into runs of the emulated
 * core. While state_ is Halted, run() leaves the client to serve(), which cuts packets out of in_
 * and gives each to handle(); a resuming packet changes state_ and has no reply of its own. run()
 * then lets the core go, one step or one slice at a time, and stopped() sends the stop reply and
 * returns to Halted. A client lost while halted turns the state to Free, in which the core runs
 * without a debugger.
 */
#include "emu/gdb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace vardo::emu {

namespace {

// Board time run between two looks at the socket (for Ctrl-C): 1 ms, as pauses of the core,
// which leave the run as it would be without them.
constexpr sim::Ticks kSlice = sim::kTicksPerSecond / 1000;
// 0x800 bytes become 4096 hex digits, so the longest m reply just fills the packet size that
// qSupported announces.
constexpr uint32_t kMaxMemory = 0x800;  // bytes per m/M packet (PacketSize 0x1000 in hex)

// Register numbers as the target description gives them: r0..r12, sp, lr, pc, xpsr, then
// the system registers.
constexpr unsigned kCoreRegs = 17, kRegs = 23;
// The order is that of the g and G packets and of get_reg. A register without a regnum takes the
// number after its predecessor, so r1 to pc become 1 to 15; a register added here needs kRegs
// raised with it.
constexpr const char* kTargetXml =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
    "<target version=\"1.0\">\n<architecture>arm</architecture>\n"
    "<feature name=\"org.gnu.gdb.arm.m-profile\">\n"
    "<reg name=\"r0\" bitsize=\"32\" regnum=\"0\"/>\n<reg name=\"r1\" bitsize=\"32\"/>\n"
    "<reg name=\"r2\" bitsize=\"32\"/>\n<reg name=\"r3\" bitsize=\"32\"/>\n"
    "<reg name=\"r4\" bitsize=\"32\"/>\n<reg name=\"r5\" bitsize=\"32\"/>\n"
    "<reg name=\"r6\" bitsize=\"32\"/>\n<reg name=\"r7\" bitsize=\"32\"/>\n"
    "<reg name=\"r8\" bitsize=\"32\"/>\n<reg name=\"r9\" bitsize=\"32\"/>\n"
    "<reg name=\"r10\" bitsize=\"32\"/>\n<reg name=\"r11\" bitsize=\"32\"/>\n"
    "<reg name=\"r12\" bitsize=\"32\"/>\n"
    "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
    "<reg name=\"lr\" bitsize=\"32\"/>\n"
    "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n"
    "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"16\"/>\n"
    "</feature>\n<feature name=\"org.gnu.gdb.arm.m-system\">\n"
    "<reg name=\"msp\" bitsize=\"32\" regnum=\"17\" type=\"data_ptr\" group=\"system\"/>\n"
    "<reg name=\"psp\" bitsize=\"32\" regnum=\"18\" type=\"data_ptr\" group=\"system\"/>\n"
    "<reg name=\"primask\" bitsize=\"32\" regnum=\"19\" group=\"system\"/>\n"
    "<reg name=\"basepri\" bitsize=\"32\" regnum=\"20\" group=\"system\"/>\n"
    "<reg name=\"faultmask\" bitsize=\"32\" regnum=\"21\" group=\"system\"/>\n"
    "<reg name=\"control\" bitsize=\"32\" regnum=\"22\" group=\"system\"/>\n"
    "</feature>\n</target>\n";

// Either case is accepted; -1 marks any other character, so callers test the sign before they
// shift the digit in.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A hexadecimal number filling the whole of `s` (1..8 digits).
bool parse_hex(const std::string& s, uint32_t& v) {
    // An empty field must fail, or "m,4" would read address 0; a ninth digit would push the first
    // out of the 32 bits. On a bad digit v is left half built, to be used only after true.
    if (s.empty() || s.size() > 8) return false;
    v = 0;
    for (char c : s) {
        int d = hex_digit(c);
        if (d < 0) return false;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    return true;
}

// Two digits make one byte, so an odd count fails. An empty string succeeds with no bytes, which
// lets an M packet of length 0 through.
bool parse_bytes(const std::string& s, std::vector<uint8_t>& out) {
    if (s.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        int h = hex_digit(s[i]), l = hex_digit(s[i + 1]);
        if (h < 0 || l < 0) return false;
        out.push_back(static_cast<uint8_t>(h << 4 | l));
    }
    return true;
}

std::string hex_bytes(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Lowest byte first: 0x08000100 becomes "00010008".
std::string hex_word(uint32_t v) {  // target order: little-endian
    uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    return hex_bytes(b, 4);
}

bool parse_word(const std::string& s, uint32_t& v) {
    std::vector<uint8_t> b;
    if (s.size() != 8 || !parse_bytes(s, b)) return false;
    // The top byte is widened to unsigned before its shift, since 0x80 or more shifted by 24 does
    // not fit a signed int.
    v = b[0] | b[1] << 8 | b[2] << 16 | uint32_t{b[3]} << 24;
    return true;
}

std::string hex_text(const std::string& t) {
    return hex_bytes(reinterpret_cast<const uint8_t*>(t.data()), t.size());
}

// Numbers 0 to 16 are cast directly to Reg and 17 to 22 to SysReg from 0, so both enums must keep
// the order of the target description. The caller has checked that n is below kRegs.
uint32_t get_reg(CortexM3& core, unsigned n) {
    if (n < kCoreRegs) return core.reg(static_cast<Reg>(n));
    return core.sys_reg(static_cast<SysReg>(n - kCoreRegs));
}

void put_reg(CortexM3& core, unsigned n, uint32_t v) {
    if (n < kCoreRegs)
        core.set_reg(static_cast<Reg>(n), v);
    else
        core.set_sys_reg(static_cast<SysReg>(n - kCoreRegs), v);
}

// "addr,len" → both; false on anything else.
bool parse_range(const std::string& s, uint32_t& addr, uint32_t& len) {
    // "8000000,40" gives address 0x08000000 and length 0x40; both numbers are hexadecimal without
    // a prefix.
    auto comma = s.find(',');
    return comma != std::string::npos && parse_hex(s.substr(0, comma), addr) &&
           parse_hex(s.substr(comma + 1), len);
}

}  // namespace

GdbServer::GdbServer(uint16_t port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 1) != 0) {
        // The error text is taken before close, which may change errno. The socket is closed by
        // hand because a constructor that throws does not run the destructor.
        std::string e = std::strerror(errno);
        ::close(listen_fd_);
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + e);
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // For port 0 the system has picked a free port, so the number is read back from the socket
    // rather than copied from the argument.
    port_ = ntohs(a.sin_port);
    ::fcntl(listen_fd_, F_SETFL, O_NONBLOCK);
}

GdbServer::~GdbServer() {
    // The run is over: a debugger waiting for the target to stop learns that it has exited.
    if (client_fd_ >= 0 && state_ != State::Halted) send_packet("W00");
    // Tested again because a failed send of the exit packet has already closed the client and set
    // the descriptor to -1.
    if (client_fd_ >= 0) ::close(client_fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

// True only when a new client was taken. Without `wait` it just empties the queue of pending
// connections; with it, the poll lasts at most 100 ms so that `cancelled` is looked at regularly.
bool GdbServer::accept_client(bool wait) {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            if (client_fd_ >= 0) {  // one client at a time
                ::close(fd);
                continue;
            }
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            client_fd_ = fd;
            // Bytes left over from the previous client must not be parsed as the new one's
            // packets, nor its last reply be resent.
            in_.clear();
            last_sent_.clear();
            if (log) log("gdb: client connected; the target is halted");
            return true;
        }
        if (!wait || client_fd_ >= 0) return false;
        if (cancelled && cancelled()) return false;
        pollfd p{listen_fd_, POLLIN, 0};
        ::poll(&p, 1, 100);
    }
}

// Leaves state_ alone: the callers or the next turn of run() decide what the target does without a
// client. A second call does nothing.
void GdbServer::drop_client(const char* why, const char* then) {
    if (client_fd_ < 0) return;
    ::close(client_fd_);
    client_fd_ = -1;
    if (log) log(std::string("gdb: ") + why + "; " + then);
}

void GdbServer::send_raw(const std::string& bytes) {
    size_t done = 0;
    while (client_fd_ >= 0 && done < bytes.size()) {
        // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error instead of a SIGPIPE that would end the process.
        ssize_t n = ::send(client_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return drop_client("the client went away");
        done += static_cast<size_t>(n);
    }
}

// The checksum covers the escaped bytes, as they travel: "OK" is 0x4F + 0x4B = 0x9A and goes out
// as "$OK#9a". A '*' is escaped because it marks run-length encoding in replies.
void GdbServer::send_packet(const std::string& payload) {
    std::string body;
    for (char c : payload) {  // binary replies (the target description) escape these
        if (c == '#' || c == '$' || c == '}' || c == '*') {
            body += '}';
            body += static_cast<char>(c ^ 0x20);
        } else {
            body += c;
        }
    }
    unsigned sum = 0;
    for (unsigned char c : body) sum += c;
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
    last_sent_ = "$" + body + tail;
    send_raw(last_sent_);
}

// A timeout or an interrupted wait is true with nothing added to in_, so callers look at the
// buffer, not at the result, for new data. A timeout of 0 takes only what has already arrived.
bool GdbServer::read_more(int timeout_ms) {
    accept_client(false);  // turns away anyone else
    if (client_fd_ < 0) return false;
    pollfd p{client_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r <= 0) return r == 0 || errno == EINTR;
    char buf[4096];
    ssize_t n = ::recv(client_fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
        drop_client("the client disconnected");
        return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    return true;
}

// The reply is kept for a later '?' packet. The state is set even if the send loses the client;
// run() then turns Halted into Free.
void GdbServer::stopped(const std::string& reply) {
    stop_reply_ = reply;
    state_ = State::Halted;
    send_packet(reply);
}

// Handles whole packets from in_ until the target is resumed, the client goes or the wait is
// cancelled (false).
bool GdbServer::serve(CortexM3& core) {
    while (state_ == State::Halted && client_fd_ >= 0) {
        // Drop what precedes a packet: acks, a stray Ctrl-C (already halted), noise.
        size_t start = in_.find('$');
        // Without a '$', start is npos and the minimum makes the loop cover the whole buffer. Each
        // '-' asks for the last packet again; a '+' needs no action.
        for (size_t i = 0; i < std::min(start, in_.size()); ++i)
            if (in_[i] == '-' && !last_sent_.empty()) send_raw(last_sent_);
        if (start == std::string::npos) {
            in_.clear();
        } else {
            in_.erase(0, start);
            size_t hash = in_.find('#');
            // A packet is whole only once both checksum digits are in: "$g#67" has its '#' at 2
            // and needs 5 bytes. Until then it stays in in_ for the next read.
            if (hash != std::string::npos && in_.size() >= hash + 3) {
                std::string payload = in_.substr(1, hash - 1);
                std::string sum = in_.substr(hash + 1, 2);
                in_.erase(0, hash + 3);
                unsigned computed = 0;
                for (unsigned char c : payload) computed += c;
                uint32_t given = 0;
                // A '$' inside the payload means that the end of one packet was lost and another
                // began; '-' makes the client send it again.
                if (!parse_hex(sum, given) || given != (computed & 0xFF) ||
                    payload.find('$') != std::string::npos) {
                    send_raw("-");
                    continue;
                }
                send_raw("+");
                std::optional<std::string> reply = handle(core, payload);
                if (reply) send_packet(*reply);
                // The check comes after the reply so that the client still gets its "OK" for the
                // detach before the connection closes.
                if (state_ == State::Free) drop_client("the client detached");
                continue;
            }
            if (in_.size() > 0x10000) in_.clear();  // no end in sight: not a packet
        }
        if (cancelled && cancelled()) return false;
        read_more(100);
    }
    if (client_fd_ < 0 && state_ == State::Halted) state_ = State::Free;
    return true;
}

// May change the core's registers, memory and breakpoints as well as state_, but sends nothing
// itself; serve() frames and sends the result. An empty string tells gdb that the packet is not
// supported, "E01" that its content was refused.
std::optional<std::string> GdbServer::handle(CortexM3& core, const std::string& p) {
    if (p.empty()) return "";
    const std::string args = p.substr(1);
    switch (p[0]) {
        case '?':
            return stop_reply_;
        case 'g': {
            std::string s;
            for (unsigned i = 0; i < kRegs; ++i) s += hex_word(get_reg(core, i));
            return s;
        }
        case 'G': {
            if (args.size() != kRegs * 8) return "E01";
            // All 23 values are parsed before the first is written, so a bad digit leaves the
            // registers as they were.
            uint32_t v[kRegs];
            for (unsigned i = 0; i < kRegs; ++i)
                if (!parse_word(args.substr(i * 8, 8), v[i])) return "E01";
            for (unsigned i = 0; i < kRegs; ++i) put_reg(core, i, v[i]);
            return "OK";
        }
        case 'p': {
            uint32_t n = 0;
            if (!parse_hex(args, n) || n >= kRegs) return "E01";
            return hex_word(get_reg(core, n));
        }
        case 'P': {
            // "Pf=00010008" sets register 15, the pc, to 0x08000100: the number is plain
            // hexadecimal, the value is in target byte order.
            auto eq = args.find('=');
            uint32_t n = 0, v = 0;
            if (eq == std::string::npos || !parse_hex(args.substr(0, eq), n) || n >= kRegs ||
                !parse_word(args.substr(eq + 1), v))
                return "E01";
            put_reg(core, n, v);
            return "OK";
        }
        case 'm': {
            uint32_t a = 0, n = 0;
            // The length is bounded before the buffer is allocated, since the client chooses it.
            if (!parse_range(args, a, n) || n > kMaxMemory) return "E01";
            std::vector<uint8_t> b(n);
            if (!core.debug().read(a, b.data(), n)) return "E01";
            return hex_bytes(b.data(), n);
        }
        case 'M': {
            auto colon = args.find(':');
            uint32_t a = 0, n = 0;
            std::vector<uint8_t> b;
            if (colon == std::string::npos || !parse_range(args.substr(0, colon), a, n) ||
                n > kMaxMemory || !parse_bytes(args.substr(colon + 1), b) || b.size() != n)
                return "E01";
            return core.debug().write(a, b.data(), n) ? "OK" : "E01";
        }
        case 'Z':
        case 'z': {
            // Z0 (software) and Z1 (hardware) breakpoints are the same here: a code hook.
            if (args.size() < 2 || args[1] != ',') return "E01";
            // Z2..Z4: write, read and access watchpoints on SRAM.
            if (args[0] < '0' || args[0] > '4') return "";
            uint32_t a = 0, kind = 0;
            std::string rest = args.substr(2);
            auto semi = rest.find(';');  // conditions are not evaluated here
            if (!parse_range(rest.substr(0, semi), a, kind)) return "E01";
            // For a watchpoint `kind` is the length in bytes, and the digit 2, 3 or 4 is passed on
            // as the type, the same codes by which run() names a hit. For a breakpoint `kind` is
            // not used.
            if (args[0] >= '2')
                return core.debug().set_watchpoint(a, kind, args[0] - '0', p[0] == 'Z') ? "OK"
                                                                                        : "E01";
            return core.debug().set_breakpoint(a, p[0] == 'Z') ? "OK" : "E01";
        }
        case 'v':
            // Stepping by the target (not by breakpoints gdb computes, which may fall inside
            // an IT block): one thread, so the first action is the one.
            if (p == "vCont?") return "vCont;c;C;s;S";
            if (p.rfind("vCont;", 0) == 0 && p.size() > 6) {
                // In "vCont;s:1;c" this is the 's'; the thread and further actions are ignored, as
                // is the signal number of C and S.
                const char a = p[6];
                if (a != 'c' && a != 'C' && a != 's' && a != 'S') return "E01";
                core.debug().resume();
                state_ = a == 's' || a == 'S' ? State::Stepping : State::Running;
                return std::nullopt;
            }
            return "";
        case 's':
        case 'c': {
            if (!args.empty()) {
                uint32_t a = 0;
                if (!parse_hex(args, a)) return "E01";
                // An address in the packet moves the pc before the core resumes; without one it
                // goes on where it halted.
                core.set_reg(Reg::PC, a);
            }
            core.debug().resume();
            state_ = p[0] == 's' ? State::Stepping : State::Running;
            return std::nullopt;
        }
        case 'D':
            core.debug().resume();
            state_ = State::Free;
            return "OK";
        case 'k':
            state_ = State::Killed;
            return std::nullopt;
        case 'H':
            return "OK";  // one thread
        case 'T':
            return "OK";
        case 'q':
            break;
        default:
            return "";
    }
    if (p.rfind("qSupported", 0) == 0)
        return "PacketSize=1000;qXfer:features:read+;vContSupported+";
    if (p == "qAttached") return "1";
    if (p == "qC") return "QC1";
    // The single thread has number 1; "l" ends the list at the follow-up query.
    if (p == "qfThreadInfo") return "m1";
    if (p == "qsThreadInfo") return "l";
    if (p.rfind("qXfer:features:read:target.xml:", 0) == 0) {
        uint32_t off = 0, len = 0;
        // 31 is the length of the prefix matched above, so what remains is "offset,length".
        if (!parse_range(p.substr(31), off, len)) return "E01";
        std::string xml = kTargetXml;
        if (off >= xml.size()) return "l";
        std::string part = xml.substr(off, len);
        // 'm' tells gdb to ask again from the next offset, 'l' that this part is the last. An
        // offset at or past the end has been answered with a bare 'l'.
        return (off + part.size() >= xml.size() ? "l" : "m") + part;
    }
    if (p.rfind("qXfer:", 0) == 0) return "E00";
    if (p.rfind("qRcmd,", 0) == 0) {
        // The command comes as hex text: "7265736574" is "reset".
        std::vector<uint8_t> b;
        if (!parse_bytes(p.substr(6), b)) return "E01";
        std::string cmd(b.begin(), b.end());
        if (cmd == "reset" || cmd == "reset halt") {
            core.debug_reset();
            // The reset leaves state_ Halted, so the stop reason of before is replaced for a later
            // '?'.
            stop_reply_ = "S05";
            return hex_text("target reset: halted at the reset vector\n");
        }
        return hex_text("monitor commands: reset\n");
    }
    return "";
}

RunResult GdbServer::run(CortexM3& core, sim::Ticks until) {
    for (;;) {
        if (first_) {
            if (log)
                log("gdb: waiting on 127.0.0.1:" + std::to_string(port_) +
                    " (gdb-multiarch IMAGE -ex 'target remote :" + std::to_string(port_) + "')");
            // first_ stays true when the wait is cancelled, so the next call waits for a client
            // again.
            if (!accept_client(true)) return {false, "end of run", core.now()};
            first_ = false;
            state_ = State::Halted;
            stop_reply_ = "S05";
        } else if (client_fd_ < 0 && accept_client(false)) {
            state_ = State::Halted;  // a new client finds the target halted
            stop_reply_ = "S05";
        }
        if (state_ == State::Halted && client_fd_ >= 0 && !serve(core))
            return {false, "end of run", core.now()};
        // Catches a client lost while its stop reply was being sent: serve() was then never
        // entered.
        if (state_ == State::Halted && client_fd_ < 0) state_ = State::Free;
        if (state_ == State::Killed) {
            drop_client("the debugger killed the target", "the run ends here");
            RunResult r{false, "killed from the debugger", core.now()};
            r.killed = true;
            return r;
        }
        const bool stepping = state_ == State::Stepping;
        if (stepping) core.debug().request_step();
        // A step has no slice limit because the requested step halts the core. Otherwise the run
        // pauses after each slice, also without a client, so that Ctrl-C or a new connection is
        // noticed.
        RunResult r = core.run(until, stepping ? sim::kNever : core.now() + kSlice);
        // With a client the failure is not returned yet: its reason goes out as console text,
        // which gdb takes only before the stop reply, then signal 11 (0b) halts the target.
        if (r.failure) {
            if (client_fd_ < 0) return r;
            std::string text = "vardo-sim: ";
            text += r.reason;
            text += '\n';
            std::string out = "O";
            out += hex_text(text);
            send_packet(out);
            stopped("T0b");
            continue;
        }
        if (r.halted) {
            // A watchpoint hit names its kind and address so that gdb can tell which one fired, as
            // in "T05watch:20000010;". Breakpoints and steps report a plain signal 5.
            auto [kind, at] = core.debug().take_watch_hit();
            if (kind) {
                char reason[40];
                std::snprintf(reason, sizeof reason, "T05%s:%x;",
                              kind == 2   ? "watch"
                              : kind == 3 ? "rwatch"
                                          : "awatch",
                              at);
                stopped(reason);
                continue;
            }
            stopped("T05");
            continue;
        }
        if (!r.paused) return r;  // the end of the run, or a model ended it
        if (client_fd_ >= 0 && state_ == State::Running) {
            read_more(0);
            // Ctrl-C arrives as a bare byte 3 outside any packet. Everything up to it is dropped,
            // and signal 2 reports the interrupt.
            if (in_.find('\x03') != std::string::npos) {
                in_.erase(0, in_.find('\x03') + 1);
                stopped("T02");
                continue;
            }
            if (client_fd_ < 0) state_ = State::Free;
        }
    }
}

}  // namespace vardo::emu
