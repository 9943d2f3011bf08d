/*
 * Serves the live page with its WebSocket stream, and runs a simulation in step with what the page
 * asks for. One server thread handles the connections: HttpSession answers a plain request or
 * hands its socket to a WsSession, and broadcast() posts messages to that thread.
 * LiveBench::take() checks a command and leaves it under the mutex m_; on_sample(), called as the
 * simulation advances, turns it into bench input, holds the run while paused and paces it against
 * the wall clock. send_frame() bundles what has gathered since the last frame. Callbacks are set
 * before start(), and on_start() comes before the first sample.
 */
#include "tools/vardo-sim/serve.h"

#include <utility>  // before Boost 1.74's asio, which uses std::exchange without it
//
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <deque>
#include <future>
#include <set>
#include <thread>

#include "sim/mcu/events.h"
#include "tools/vardo-sim/web_assets.h"
#include "tools/vardo-sim/web_live.h"

namespace vardo::tool {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A number as a person types it into a field: digits, an optional sign and point. Nothing
// else (no hex, no exponent, no inf or nan).
bool plain_number(const std::string& s, double* out) {
    // The length limit comes first, so strtod() below only sees short text.
    if (s.empty() || s.size() > 16) return false;
    size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0, digits = 0, points = 0;
    for (; i < s.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(s[i])))
            ++digits;
        else if (s[i] == '.' && ++points == 1)
            continue;
        else
            return false;
    }
    // A sign or a point alone passes the loop but has no digit. "-.5" and "5." do pass.
    if (digits == 0) return false;
    *out = std::strtod(s.c_str(), nullptr);
    return std::isfinite(*out);
}

// The format must hold one conversion for a double; the text is cut at 63 characters.
std::string fmt(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

}  // namespace

// Quotes a word for a command line meant to be pasted into a shell. Words of plain characters stay
// readable as they are; an empty word becomes '' so that it still counts as an argument.
std::string shell_word(const std::string& w) {
    bool plain = !w.empty();
    for (char c : w)
        plain = plain && (std::isalnum(static_cast<unsigned char>(c)) ||
                          std::string_view("-_./:=@+,%").find(c) != std::string_view::npos);
    if (plain) return w;
    std::string out = "'";
    for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

namespace {

// Rounds the time to the nearest tick, goes one tick on and converts back to seconds.
double tick_after(double at_s) {
    const auto t = static_cast<sim::Ticks>(std::llround(at_s * sim::kTicksPerSecond));
    return static_cast<double>(t + 1) / sim::kTicksPerSecond;
}

}  // namespace

std::string json_quote(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x7f) {
            // The escape is six characters and the terminator makes seven.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Turns "verb" or "verb value" into a command, or returns nothing with the reason in `why`. Text
// is checked for size and characters before it is split, so the refusals that quote it back hold
// printable ASCII.
std::optional<LiveCommand> parse_live_command(const std::string& text, std::string* why) {
    auto refuse = [why](const std::string& w) -> std::optional<LiveCommand> {
        *why = w;
        return std::nullopt;
    };
    if (text.size() > LiveServer::kMaxMessage) return refuse("message too long");
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7e) return refuse("printable ASCII only");
    const size_t sp = text.find(' ');
    const std::string verb = text.substr(0, sp);
    // Everything after the first space is the value, further spaces included, so "push  1" with
    // two spaces is refused as a number.
    const std::string arg = sp == std::string::npos ? "" : text.substr(sp + 1);
    const bool has_arg = sp != std::string::npos;
    // Pause is just a starting value; each path that returns a command sets the kind first.
    LiveCommand c{LiveCommand::Pause, 0, std::nullopt};
    static const std::pair<const char*, LiveCommand::Kind> kBare[] = {
        {"hold", LiveCommand::Hold},     {"letgo", LiveCommand::LetGo},
        {"reset", LiveCommand::Reset},   {"pause", LiveCommand::Pause},
        {"resume", LiveCommand::Resume}, {"step", LiveCommand::Step}};
    for (const auto& [name, kind] : kBare) {
        if (verb != name) continue;
        // Even a trailing space counts as a value here: "pause " is refused.
        if (has_arg) return refuse(verb + " takes no value");
        c.kind = kind;
        return c;
    }
    double v = 0;
    if (verb == "push") {
        if (!plain_number(arg, &v) || std::fabs(v) > 5 || v == 0)
            return refuse("push wants an impulse in N s, -5 to 5 and not 0, not '" + arg + "'");
        c.kind = LiveCommand::Push;
        // 1.23456 becomes 1.235. Three decimals within 5 fit the six digits of the %g that
        // on_sample() prints, so the replay reads back the very number used here.
        c.value = std::round(v * 1000) / 1000;  // what the replay's command line carries
        return c;
    }
    if (verb == "battery") {
        if (!plain_number(arg, &v) || v < sim::kMinBatteryV || v > sim::kMaxBatteryV)
            return refuse("battery wants volts from 0 to 25.2, not '" + arg + "'");
        c.kind = LiveCommand::Battery;
        // Two decimals for the same reason: 11.567 becomes 11.57, which %g prints in full.
        c.value = std::round(v * 100) / 100;
        return c;
    }
    if (verb == "speed") {
        if (arg == "max") {
            // 0 stands for no pacing at all; on_sample() waits only for a speed above 0. A typed 0
            // is refused below, so "max" is the one way to get it.
            c.value = 0;
        } else if (!plain_number(arg, &v) || v < 0.01 || v > 100) {
            return refuse("speed wants a factor from 0.01 to 100 or max, not '" + arg + "'");
        } else {
            c.value = v;
        }
        c.kind = LiveCommand::Speed;
        return c;
    }
    if (verb == "fault") {
        std::string w;
        c.fault = sim::SensorFault::parse(arg, &w);
        if (!c.fault) return refuse("fault: " + w);
        c.kind = LiveCommand::Fault;
        return c;
    }
    // The echoed verb is cut to 32 characters to keep the answer short.
    return refuse("unknown command '" + verb.substr(0, 32) +
                  "' (push, hold, letgo, battery, fault, reset, pause, resume, step, speed)");
}

// Puts the plotting library's style sheet and script in place of their marks, so the page needs no
// second request to this server, which has no path for them. A mark that is not found leaves the
// page as it is.
std::string live_page() {
    std::string page = kLivePage;
    for (auto [mark, what] :
         {std::pair{"/*UPLOT_CSS*/", kUplotCss}, std::pair{"/*UPLOT_JS*/", kUplotJs}})
        if (size_t at = page.find(mark); at != std::string::npos)
            page.replace(at, std::string_view(mark).size(), what);
    return page;
}

// ---- the server ------------------------------------------------------------------------

namespace {

class WsSession;

}  // namespace

struct LiveServer::Impl {
    explicit Impl(LiveServer& o) : owner(o) {}
    LiveServer& owner;
    // One thread runs this context. It is declared ahead of the acceptor and the sessions because
    // their sockets depend on it, and members are destroyed in reverse order.
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    std::thread thread;
    std::set<std::shared_ptr<WsSession>> sessions;  // the server's thread only

    // Takes one connection and then arms itself for the next.
    void accept();
};

namespace {

// Whether a page at `origin` may open the stream of a server reached as `host`: the page must
// be the one this server serves (same scheme, host and port), and on a loopback-only server
// the host must be a loopback name (another site's page resolving its own name to 127.0.0.1
// is turned away).
bool origin_allowed(const std::string& origin, const std::string& host, bool loopback,
                    std::string* why) {
    if (origin.empty()) {
        *why = "no Origin: only the page this server serves may open the stream";
        return false;
    }
    if (lower(origin) != "http://" + lower(host)) {
        *why = "Origin " + origin.substr(0, 64) + " is not this server's page";
        return false;
    }
    if (loopback) {
        // Strips the port. "localhost:8080" gives "localhost", and "[::1]:8080" is cut after the
        // bracket because the address itself contains colons.
        std::string name = lower(host);
        if (name.rfind('[', 0) == 0)
            name = name.substr(0, name.find(']') + 1);
        else
            name = name.substr(0, name.find(':'));
        if (name != "localhost" && name != "127.0.0.1" && name != "[::1]") {
            *why = "this server answers to localhost only";
            return false;
        }
    }
    return true;
}

// One page's stream. Its methods run on the server's thread, so its fields need no lock. Each
// pending operation holds a shared pointer to the session, which keeps it alive until the handler
// has run, even after it has left the set of sessions.
class WsSession : public std::enable_shared_from_this<WsSession> {
  public:
    WsSession(tcp::socket&& s, LiveServer::Impl& impl) : ws_(std::move(s)), impl_(impl) {}

    void run(http::request<http::string_body> req) {
        req_ = std::move(req);
        // The plain stream's timer is switched off because the WebSocket layer brings timeouts of
        // its own, set on the next line; Beast wants only one of the two active.
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(LiveServer::kMaxMessage);
        ws_.async_accept(
            req_, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
    }

    // Queues a message that the pages share. When a slow page has a full queue, the new message is
    // dropped for that page and counted, so one page cannot hold up the others or grow memory
    // without bound.
    void send(const std::shared_ptr<const std::string>& msg) {
        if (!open_) return;
        if (queue_.size() >= LiveServer::kQueue) {
            impl_.owner.dropped_.fetch_add(1);
            return;
        }
        queue_.push_back(msg);
        // Beast allows one write at a time on a stream. With one under way, on_write() sends the
        // next message when it completes.
        if (!writing_) write();
    }

    // Starts the closing handshake only when no write is under way. From then on send() ignores
    // this session.
    void close() {
        if (!open_ || writing_) return;
        open_ = false;
        ws_.async_close(websocket::close_code::going_away,
                        [self = shared_from_this()](beast::error_code) {});
    }
    bool idle() const { return !writing_; }

  private:
    void on_accept(beast::error_code ec) {
        // A failed handshake was not entered in the set, so there is nothing to undo; the session
        // goes when this handler lets go of it.
        if (ec) return;
        open_ = true;
        impl_.sessions.insert(shared_from_this());
        impl_.owner.pages_.store(impl_.sessions.size());
        // Sent in the same handler that joins the set, so no broadcast can get in ahead of the
        // hello.
        if (impl_.owner.hello) send(std::make_shared<const std::string>(impl_.owner.hello()));
        read();
    }

    void read() {
        ws_.async_read(
            buf_, [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        // A page that closes normally ends up here too, as an error from the read.
        if (ec) {
            gone();
            return;
        }
        std::string text = beast::buffers_to_string(buf_.data());
        // The next read appends to the buffer, so without this each message would start with the
        // ones before it.
        buf_.consume(buf_.size());
        std::string answer;
        if (!ws_.got_text())
            answer = "{\"type\":\"error\",\"text\":\"text messages only\"}";
        else if (impl_.owner.on_message)
            answer = impl_.owner.on_message(text);
        // An empty answer means there is nothing to send back.
        if (!answer.empty()) send(std::make_shared<const std::string>(std::move(answer)));
        // Re-armed only after the message has been handled, so a page's commands are taken one at
        // a time and in order.
        read();
    }

    void write() {
        writing_ = true;
        ws_.text(true);
        ws_.async_write(
            net::buffer(*queue_.front()),
            [self = shared_from_this()](beast::error_code ec, size_t n) { self->on_write(ec, n); });
    }

    void on_write(beast::error_code ec, size_t n) {
        writing_ = false;
        if (ec) {
            gone();
            return;
        }
        impl_.owner.bytes_sent_.fetch_add(n);
        queue_.pop_front();
        // After close() the rest of the queue is not sent.
        if (!queue_.empty() && open_) write();
    }

    // A failed read and a failed write can both lead here. The second call finds nothing to erase
    // and stores the same count again.
    void gone() {
        open_ = false;
        queue_.clear();
        impl_.sessions.erase(shared_from_this());
        impl_.owner.pages_.store(impl_.sessions.size());
    }

    websocket::stream<beast::tcp_stream> ws_;
    LiveServer::Impl& impl_;
    http::request<http::string_body> req_;
    beast::flat_buffer buf_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    bool open_ = false, writing_ = false;
};

// Handles one request on one connection, then either answers and shuts the socket down or hands
// the socket to a WsSession. The page is held by reference, so the text must outlive the session.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(tcp::socket&& s, LiveServer::Impl& impl, const std::string& page)
        : stream_(std::move(s)), impl_(impl), page_(page) {}

    void run() {
        // A parser serves for a single message; the optional lets it be built here, before its
        // limits are set.
        parser_.emplace();
        parser_->header_limit(LiveServer::kMaxRequest);
        parser_->body_limit(LiveServer::kMaxRequest);
        // The deadline is set once and not renewed for the response, so it covers both. A client
        // that connects and sends nothing is dropped after ten seconds.
        stream_.expires_after(std::chrono::seconds(10));
        http::async_read(
            stream_, buf_, *parser_,
            [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
    }

  private:
    void on_read(beast::error_code ec) {
        // Covers a timeout, a client that went away and a request over the limits: the socket is
        // shut down without a response.
        if (ec) {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
            return;
        }
        http::request<http::string_body> req = parser_->release();
        // An upgrade has to pass the path, then the origin, then the number of pages. The first
        // that fails decides the status: 404, 403 or 503.
        if (websocket::is_upgrade(req)) {
            std::string why;
            if (req.target() != "/ws") {
                respond(http::status::not_found, "text/plain", "no stream here: /ws\n");
            } else if (!origin_allowed(std::string(req[http::field::origin]),
                                       std::string(req[http::field::host]), impl_.owner.loopback(),
                                       &why)) {
                respond(http::status::forbidden, "text/plain", why + "\n");
            } else if (impl_.sessions.size() >= LiveServer::kMaxPages) {
                respond(http::status::service_unavailable, "text/plain",
                        "too many pages are watching\n");
            } else {
                // The request's deadline must not carry over to a stream that may stay open for
                // hours.
                stream_.expires_never();
                std::make_shared<WsSession>(stream_.release_socket(), impl_)->run(std::move(req));
            }
            return;
        }
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            respond(http::status::method_not_allowed, "text/plain", "GET only\n");
        } else if (req.target() == "/" || req.target() == "/index.html") {
            respond(http::status::ok, "text/html; charset=utf-8", page_,
                    req.method() == http::verb::head);
        } else {
            respond(http::status::not_found, "text/plain", "not found\n");
        }
    }

    void respond(http::status st, const char* type, const std::string& body, bool head = false) {
        // The response sits behind a shared pointer that the completion handler also holds,
        // because async_write() works on the object itself after this method has returned. 11
        // stands for HTTP/1.1.
        auto res = std::make_shared<http::response<http::string_body>>(st, 11);
        res->set(http::field::server, "vardo-sim");
        res->set(http::field::content_type, type);
        res->set(http::field::cache_control, "no-store");
        res->set("X-Content-Type-Options", "nosniff");
        // One request per connection: the handler shuts the socket down after the write.
        res->keep_alive(false);
        if (!head) res->body() = body;
        res->prepare_payload();
        // A HEAD response has no body but states the length a GET would have. It comes after
        // prepare_payload(), which would otherwise set the length to 0.
        if (head) res->content_length(body.size());
        http::async_write(stream_, *res,
                          [self = shared_from_this(), res](beast::error_code, size_t) {
                              beast::error_code ignored;
                              self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
                          });
    }

    beast::tcp_stream stream_;
    LiveServer::Impl& impl_;
    const std::string& page_;
    beast::flat_buffer buf_;
    std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

void LiveServer::Impl::accept() {
    acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket s) {
        // stop() closes the acceptor, which completes the pending accept with this error and ends
        // the chain. Other errors fall through to the next accept().
        if (ec == net::error::operation_aborted) return;
        if (!ec) {
            // Frames are small and late ones are useless: no waiting to fill a packet.
            beast::error_code ignored;
            s.set_option(tcp::no_delay(true), ignored);
            std::make_shared<HttpSession>(std::move(s), *this, owner.page())->run();
        }
        accept();
    });
}

LiveServer::LiveServer(std::string page)
    : impl_(std::make_unique<Impl>(*this)), page_(std::move(page)) {}

LiveServer::~LiveServer() {
    // With no grace there is a single check for idle pages and no pause before the thread is
    // stopped.
    stop(std::chrono::milliseconds(0));
}

// Binds, listens and starts the thread; an empty string means success. Each step runs only if the
// one before it left no error, so `ec` holds the first failure.
std::string LiveServer::start(const std::string& addr, int port) {
    beast::error_code ec;
    // make_address() takes numeric addresses and does not look up names, so "localhost" is
    // translated by hand.
    const net::ip::address a =
        net::ip::make_address(addr == "localhost" ? std::string("127.0.0.1") : addr, ec);
    if (ec) return "'" + addr + "' is not an IP address (127.0.0.1, 0.0.0.0, ::1, ...)";
    const tcp::endpoint ep(a, static_cast<uint16_t>(port));
    auto& acc = impl_->acceptor;
    acc.open(ep.protocol(), ec);
    // Lets a restarted server bind while old connections on the port are still winding down.
    if (!ec) acc.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (ec == net::error::address_in_use) return "port " + std::to_string(port) + " is taken";
    if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
    if (ec)
        return "cannot listen on " + addr + " port " + std::to_string(port) + ": " + ec.message();
    // Read back from the socket, because for port 0 the system picks one. This and loopback_ are
    // written before the thread starts, so the thread can read them without a lock.
    port_ = acc.local_endpoint().port();
    loopback_ = a.is_loopback();
    // Posted before the thread starts: run() returns at once when the context has no work.
    impl_->accept();
    impl_->thread = std::thread([this] { impl_->ioc.run(); });
    return "";
}

// May be called from another thread. The set of sessions belongs to the server's thread, so the
// sending is posted there, and the pages share one copy of the text.
void LiveServer::broadcast(std::string message) {
    auto msg = std::make_shared<const std::string>(std::move(message));
    net::post(impl_->ioc, [this, msg] {
        for (const auto& s : impl_->sessions) s->send(msg);
    });
}

void LiveServer::stop(std::chrono::milliseconds grace) {
    // Covers a server that was not started as well as a second call, such as the destructor's
    // after an explicit stop.
    if (!impl_->thread.joinable()) return;
    // What is queued goes out first, then a close to every page that has taken it all.
    const auto until = std::chrono::steady_clock::now() + grace;
    for (;;) {
        // The session states belong to the server's thread, so the question is posted and the
        // answer awaited. The wait also keeps `idle` alive while the handler uses it by reference.
        // For this reason stop() must not be called on the server's thread, which would wait for
        // itself.
        std::promise<bool> idle;
        auto f = idle.get_future();
        net::post(impl_->ioc, [this, &idle] {
            bool all = true;
            for (const auto& s : impl_->sessions) all = all && s->idle();
            idle.set_value(all);
        });
        if (f.get() || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    net::post(impl_->ioc, [this] {
        beast::error_code ignored;
        impl_->acceptor.close(ignored);
        auto all = impl_->sessions;
        for (const auto& s : all) s->close();
    });
    // Gives the close frames a moment to leave, since stopping the context abandons whatever is
    // still pending.
    std::this_thread::sleep_for(std::min(grace, std::chrono::milliseconds(50)));
    impl_->ioc.stop();
    impl_->thread.join();
}

// ---- the run as the bench drives it ----------------------------------------------------

LiveBench::LiveBench(LiveServer& server, const sim::Scenario& sc, double speed, std::string replay)
    : server_(server),
      scenario_(sc),
      replay_base_(std::move(replay)),
      duration_(sc.duration_s),
      speed_(speed),
      battery_v_(sc.robot.battery_v) {
    // The scenario's own faults open the list; on_sample() appends those the page adds.
    for (const auto& f : sc.faults) faults_ += (faults_.empty() ? "" : ", ") + f.fault.text();
}

double LiveBench::wall() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0_).count();
}

// Pairs a moment of wall time with one of simulated time, from which on_sample() works out when a
// sample is due. Anchored at wall 10 s and simulated 4 s, a sample at 5 s is due at wall 10.5 s at
// double speed.
void LiveBench::reanchor(double sim_s) {
    anchor_wall_ = wall();
    anchor_sim_ = sim_s;
}

void LiveBench::on_start() {
    // Has to come first, because reanchor() reads wall(), which counts from here.
    wall0_ = std::chrono::steady_clock::now();
    reanchor(0);
    applied_speed_ = speed_;
}

std::string LiveBench::replay() const {
    std::string out = replay_base_;
    for (const auto& p : replay_parts_) out += " " + p;
    // The run is given the length reached so far, at least 0.001 s so that the duration is not
    // zero.
    return out + " --duration " + fmt("%.3f", std::max(now_s_, 0.001));
}

void LiveBench::on_console(const sim::ConsoleByte& c) {
    decoder_.put(c.at, c.value, [this](sim::Ticks, const std::string& text) {
        // A piece that does not fit is left out whole and its bytes are counted, so the page can
        // tell how much is absent. The text and the count start afresh with each frame.
        if (console_.size() + text.size() > kMaxConsole)
            console_cut_ += text.size();
        else
            console_ += text;
    });
}

void LiveBench::on_reset(double at_s) {
    ++resets_;
    events_ += std::string(events_.empty() ? "" : ",") + "{\"at\":" + fmt("%.4f", at_s) +
               ",\"kind\":\"reset\",\"what\":\"MCU reset\"}";
}

// Hands over what on_sample() has gathered and leaves `in` untouched when there is nothing.
void LiveBench::live(sim::LiveInput& in) {
    if (pending_.empty()) return;
    in = std::move(pending_);
    // A moved-from object is in an unspecified state, so it is set to empty explicitly; otherwise
    // old input might be handed over again.
    pending_ = {};
}

// Checks a command and either changes the pace directly or queues it for the next sample. The
// answer is JSON for the page that asked. Parsing happens before the lock, so bad text does not
// hold up the simulation.
std::string LiveBench::take(const std::string& text) {
    std::string why;
    std::optional<LiveCommand> c = parse_live_command(text, &why);
    if (!c) return "{\"type\":\"error\",\"text\":" + json_quote(why) + "}";
    std::lock_guard lock(m_);
    if (queued_.size() >= 64) return "{\"type\":\"error\",\"text\":\"too many commands at once\"}";
    const bool action = c->kind != LiveCommand::Pause && c->kind != LiveCommand::Resume &&
                        c->kind != LiveCommand::Step && c->kind != LiveCommand::Speed;
    // Only actions get into the queue, so those already applied plus those waiting is the full
    // count for the run. Pausing, stepping and speed are not counted, as they leave no trace in
    // the replay.
    if (action && actions_ + queued_.size() >= kMaxActions)
        return "{\"type\":\"error\",\"text\":\"this run has had its " +
               std::to_string(kMaxActions) + " actions: start another\"}";
    switch (c->kind) {
        case LiveCommand::Pause:
            paused_ = true;
            break;
        case LiveCommand::Resume:
            paused_ = false;
            // Also withdraws a step that was asked for but not yet begun.
            step_ = false;
            break;
        case LiveCommand::Step:
            // A step from a running state pauses too: on_sample() lifts the pause for the step and
            // sets it again at its end.
            paused_ = true;
            step_ = true;
            break;
        case LiveCommand::Speed:
            speed_ = c->value;
            break;
        default:
            queued_.push_back(*c);
    }
    return "{\"type\":\"ok\",\"text\":" + json_quote(text) + "}";
}

std::string LiveBench::hello() const {
    std::string faults;
    for (const auto& f : sim::sensor_fault_table())
        faults += std::string(faults.empty() ? "" : ",") + "{\"name\":" + json_quote(f.name) +
                  ",\"arg\":" + (f.arg ? json_quote(f.arg) : "null") +
                  ",\"help\":" + json_quote(f.help) + "}";
    const sim::RobotParams& p = scenario_.robot;
    // Taken for state_, which send_frame() replaces while pages may be joining.
    std::lock_guard lock(m_);
    // The state is the full one from the last frame, replay line included, so a new page is up to
    // date at once. Before the first frame it is null.
    return "{\"type\":\"hello\",\"duration\":" + fmt("%g", duration_) + ",\"faults\":[" + faults +
           "],\"robot\":{\"com_height\":" + fmt("%g", p.com_height) +
           ",\"wheel_radius\":" + fmt("%g", p.wheel_radius) +
           ",\"ground_deg\":" + fmt("%g", p.ground_contact_deg) +
           "},\"state\":" + (state_.empty() ? "null" : state_) + "}";
}

// Works through one sample in order: it records events and a plotted point, ends a finished step,
// applies queued commands, holds the run while paused, then waits until the sample is due. The
// simulation stands still until it returns, which is how pausing and pacing work.
void LiveBench::on_sample(const sim::Sample& s) {
    now_s_ = s.t_s;
    last_ = s;
    // Keeps the first release only; later ones still appear as events.
    if (was_held_ && !s.held && released_at_ < 0) released_at_ = s.t_s;
    if (s.held != was_held_)
        events_ += std::string(events_.empty() ? "" : ",") + "{\"at\":" + fmt("%.4f", s.t_s) +
                   ",\"kind\":\"" + (s.held ? "held" : "release") + "\",\"what\":\"\"}";
    was_held_ = s.held;
    // Recorded once per run, even if the robot is picked up and falls again.
    if (s.fallen && fell_at_ < 0) {
        fell_at_ = s.t_s;
        events_ += std::string(events_.empty() ? "" : ",") + "{\"at\":" + fmt("%.4f", s.t_s) +
                   ",\"kind\":\"fall\",\"what\":\"\"}";
    }
    // A plotted point every 5 ms of simulated time, fewer when it runs fast.
    const double every = std::max(0.005, rate_ * kFrameEvery / kMaxPoints);
    // The 1e-9 absorbs rounding, so a sample a hair short of the interval still counts. The limit
    // on points bounds a frame's size.
    if (s.t_s - last_point_ >= every - 1e-9 && n_points_ < 4 * kMaxPoints) {
        char row[160];
        std::snprintf(row, sizeof row, "%s[%.4f,%.3f,%.0f,%.0f,%.4f,%.4f]", n_points_ ? "," : "",
                      s.t_s, s.pitch_deg, s.cmd[0], s.cmd[1], s.wheel_speed[0], s.wheel_speed[1]);
        points_ += row;
        ++n_points_;
        last_point_ = s.t_s;
    }
    // A step ends at the first sample after a cycle was seen. The pause set here takes effect in
    // the loop below, within this same sample.
    if (stepping_ && cycle_seen_) {
        stepping_ = false;
        std::lock_guard lock(m_);
        paused_ = true;
    }
    // Cleared at each sample, so the flag speaks only of the time since the one before.
    cycle_seen_ = false;
    // Runs through once when not paused. While paused it comes round about every 10 ms with
    // simulated time fixed, so new commands, frames and a resume are still handled.
    for (;;) {
        bool paused;
        {
            std::lock_guard lock(m_);
            for (const LiveCommand& c : queued_) {
                char part[96];
                // Commands given during a pause all get the time of the sample the run is held at.
                const double at = s.t_s;
                switch (c.kind) {
                    case LiveCommand::Push:
                        pending_.pushes.push_back({at, c.value});
                        std::snprintf(part, sizeof part, "--push %.3f:%g", at, c.value);
                        ++pushes_;
                        break;
                    case LiveCommand::Battery:
                        pending_.actions.push_back({sim::BenchAction::Battery, at, c.value});
                        std::snprintf(part, sizeof part, "--battery-at %.3f:%g", at, c.value);
                        battery_v_ = c.value;
                        break;
                    case LiveCommand::Hold:
                        pending_.actions.push_back({sim::BenchAction::Hold, at, 0});
                        std::snprintf(part, sizeof part, "--hold %.3f", at);
                        break;
                    case LiveCommand::LetGo:
                        pending_.actions.push_back({sim::BenchAction::LetGo, at, 0});
                        std::snprintf(part, sizeof part, "--let-go %.3f", at);
                        break;
                    case LiveCommand::Reset:
                        // A tick after the step boundary: the replay's event lands in the
                        // same order among the board's events as this one.
                        pending_.actions.push_back({sim::BenchAction::Reset, tick_after(at), 0});
                        std::snprintf(part, sizeof part, "--reset %.10f", tick_after(at));
                        break;
                    case LiveCommand::Fault:
                        pending_.faults.push_back({*c.fault, tick_after(at)});
                        std::snprintf(part, sizeof part, "--fault %s@%.10f",
                                      c.fault->text().c_str(), tick_after(at));
                        faults_ += (faults_.empty() ? "" : ", ") + c.fault->text();
                        break;
                    default:
                        // Skips the bookkeeping below for kinds that have no place on a command
                        // line; take() does not queue them.
                        continue;
                }
                // The same text serves the replay and the page's event, where substr(2) takes off
                // the two dashes.
                replay_parts_.push_back(part);
                flush_at_ = at + 0.002;  // the first sample it shows in goes out at once
                const std::string what = part;
                events_ += std::string(events_.empty() ? "" : ",") + "{\"at\":" + fmt("%.4f", at) +
                           ",\"kind\":\"bench\",\"what\":" + json_quote(what.substr(2)) + "}";
            }
            // Added under the same lock that empties the queue, so the sum that take() checks does
            // not dip in between.
            actions_ += queued_.size();
            queued_.clear();
            // Lifts the pause so the loop lets go below; stepping_ remembers to set it again.
            if (step_) {
                step_ = false;
                stepping_ = true;
                paused_ = false;
            }
            paused = paused_;
        }
        const double w = wall();
        // A command brings the frame forward: a push at 1.000 s is shown with the first sample at
        // or after 1.002 s instead of waiting for the regular interval.
        if (w - last_frame_ >= kFrameEvery || (flush_at_ > 0 && s.t_s >= flush_at_)) {
            flush_at_ = -1;
            send_frame(w);
        }
        if (!paused || (ending && ending())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Moves the anchor along during the pause, so the time spent paused does not count as
        // lateness when the run goes on.
        reanchor(s.t_s);
        // paused_ stays set, so the run moves on by one sample, takes the input in and stops here
        // again.
        if (!pending_.empty()) break;  // what was asked lands now; pause again after
    }
    double speed;
    {
        // Copied out so that the waiting below does not hold the lock and take() can go on
        // answering.
        std::lock_guard lock(m_);
        speed = speed_;
    }
    // The new factor applies from this sample on. Without a new anchor it would be applied to the
    // time already simulated, and the due time would jump.
    if (speed != applied_speed_) {
        applied_speed_ = speed;
        reanchor(s.t_s);
    }
    // A speed of 0 runs unpaced, and so does a single step.
    if (speed > 0 && !stepping_) {
        const double due = anchor_wall_ + (s.t_s - anchor_sim_) / speed;
        double w = wall();
        if (w > due + 0.25) {
            reanchor(s.t_s);  // behind: go on from here rather than race to catch up
        } else {
            // Sleeps in slices of at most 20 ms, so a request to end is noticed and frames still
            // go out during a long wait. At speed 0.01 one simulated millisecond takes a tenth of
            // a second.
            while (w < due && !(ending && ending())) {
                std::this_thread::sleep_for(std::chrono::duration<double>(std::min(due - w, 0.02)));
                w = wall();
                if (w - last_frame_ >= kFrameEvery) send_frame(w);
            }
        }
    }
}

// Builds a frame from what has gathered since the last one, sends it and empties the buffers. The
// simulation's own fields are read without the lock; those shared with take() and hello() are read
// or written under it.
void LiveBench::send_frame(double w) {
    // The rate simulated over the last half second of wall time.
    if (w - rate_wall0_ >= 0.5) {
        // 1 s simulated in 0.5 s of wall time gives 2. on_sample() also uses the rate to space the
        // plotted points.
        rate_ = (now_s_ - rate_sim0_) / (w - rate_wall0_);
        rate_sim0_ = now_s_;
        rate_wall0_ = w;
    }
    last_frame_ = w;
    char facts[640];
    std::snprintf(facts, sizeof facts,
                  "{\"time\":%.3f,\"pitch\":%.3f,\"distance\":%.4f,\"speed_m_s\":%.4f,"
                  "\"held\":%s,\"fallen\":%s,\"released_at\":%.3f,\"fell_at\":%.3f,"
                  "\"resets\":%llu,\"pushes\":%llu,\"battery\":%g,\"rate\":%.3f}",
                  last_.t_s, last_.pitch_deg, last_.distance, last_.speed,
                  last_.held ? "true" : "false", last_.fallen ? "true" : "false", released_at_,
                  fell_at_, static_cast<unsigned long long>(resets_),
                  static_cast<unsigned long long>(pushes_), battery_v_, rate_);
    std::string state;
    bool paused;
    double speed;
    {
        std::lock_guard lock(m_);
        paused = paused_;
        speed = speed_;
    }
    // The replay's command line without its duration (the page adds the moment it shows):
    // sent when it changed, once a second for a page that missed it, and to every page that
    // comes in.
    std::string head = replay_base_;
    for (const auto& p : replay_parts_) head += " " + p;
    // Left without its closing brace, because the full and the short state each add their own
    // ending.
    const std::string common =
        "{\"facts\":" + std::string(facts) + ",\"faults\":" + json_quote(faults_) +
        ",\"paused\":" + (paused ? "true" : "false") + ",\"speed\":" + fmt("%g", speed);
    state = common + ",\"replay_head\":" + json_quote(head) + "}";
    // The replay line grows with each action, so most frames can do without it. seq_ is still 0
    // for the first frame, which therefore carries it.
    const std::string frame_state =
        replay_parts_.size() != head_sent_ || seq_ % 20 == 0 ? state : common + "}";
    head_sent_ = replay_parts_.size();
    std::string msg =
        "{\"type\":\"frame\",\"seq\":" + std::to_string(++seq_) + ",\"state\":" + frame_state +
        ",\"points\":[" + points_ + "],\"console\":" + json_quote(console_) +
        ",\"console_cut\":" + std::to_string(console_cut_) + ",\"events\":[" + events_ + "]}";
    {
        std::lock_guard lock(m_);
        // hello() gets the full state even when this frame carried the short one.
        state_ = state;
    }
    points_.clear();
    n_points_ = 0;
    console_.clear();
    console_cut_ = 0;
    events_.clear();
    server_.broadcast(std::move(msg));
}

void LiveBench::finish(const std::string& summary, double end_s) {
    // The replay's duration is then the actual end, not the time of the last sample.
    now_s_ = end_s;
    // Brings out whatever the decoder still holds, so the last console text makes it into the
    // final frame. That frame goes ahead of the end message.
    decoder_.flush([this](sim::Ticks, const std::string& text) { console_ += text; });
    send_frame(wall());
    server_.broadcast("{\"type\":\"end\",\"summary\":" + json_quote(summary) +
                      ",\"replay\":" + json_quote(replay()) + "}");
}

}  // namespace vardo::tool
