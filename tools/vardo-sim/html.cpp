/*
 * Records a run in reduced form and writes it as one self-contained HTML page that replays it.
 * Samples are thinned to one frame per step of time; console bytes are grouped into lines, of
 * which the first ones and the latest of each time span are kept. Writing turns these and the
 * run's events into a script variable D, placed after the plotting library and before the player
 * that needs both. In the page, the slider, a click on a plot and playback each set the current
 * moment, from which the drawing, plots, clock and console are updated. Samples and console bytes
 * must be added in time order, before the page is written.
 */
#include "tools/vardo-sim/html.h"

#include <algorithm>
#include <cmath>

#include "tools/vardo-sim/web_assets.h"

namespace vardo::tool {

namespace {

// Five significant digits: 12.345678 goes out as 12.346. A non-finite value becomes null, because
// printf's "nan" or "inf" would be an undefined name in the page's script and stop it.
void number(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.5g", v);
    out += buf;
}

// A JSON string that is safe inside a <script> element: the console's bytes taken as
// Latin-1, controls and anything that could close the element escaped.
void json_string(std::string& out, const std::string& s) {
    out += '"';
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c >= 0x7f || c == '<' || c == '>' || c == '&') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

// The labels are shown to the reader in the page's list of events; the player does not test them,
// so their wording is free.
const char* kind_name(sim::RunEvent::Kind k) {
    switch (k) {
        case sim::RunEvent::Release:
            return "release";
        case sim::RunEvent::Push:
            return "push";
        case sim::RunEvent::PushIgnored:
            return "push ignored";
        case sim::RunEvent::Fall:
            return "fall";
        case sim::RunEvent::Reset:
            return "reset";
        case sim::RunEvent::Fault:
            return "fault";
        case sim::RunEvent::Action:
            return "bench";
    }
    // Reached only by a value outside the cases above, which still gets a label.
    return "event";
}

// Ends inside an open style element: the plotting library's style sheet and kStyle must follow
// directly, and kStyle closes the element.
const char kHead[] = R"PAGE(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vardo run replay</title>
<style>
)PAGE";

// Comes after the library's style sheet, so that at equal specificity these rules win.
const char kStyle[] = R"PAGE(
body { font: 14px sans-serif; margin: 12px; background: #fafafa; color: #222; }
#top { display: flex; gap: 12px; align-items: stretch; }
#scene { background: #fff; border: 1px solid #ccc; flex: none; }
#console { flex: 1; min-width: 260px; height: 300px; margin: 0; overflow: auto; background: #111;
  color: #ddd; padding: 6px; font: 12px monospace; white-space: pre-wrap; border: 1px solid #ccc; }
#controls { display: flex; gap: 10px; align-items: center; margin: 8px 0; }
#slider { flex: 1; }
#clock { font: 14px monospace; min-width: 15ch; }
#events { color: #555; font-size: 12px; margin-bottom: 6px; }
.plot { margin-top: 4px; background: #fff; border: 1px solid #ddd; }
</style>
)PAGE";

// The elements stand before the script, so the player finds them by id as soon as it runs. The
// slider's maximum of 1000 must agree with the 1000 the player uses to convert between slider
// position and time. The hidden "state" element is where the player publishes what it currently
// shows, as data attributes. The text ends inside an open script element, which is closed at the
// end of kPlayer.
const char kBody[] = R"PAGE(</head><body>
<div id="top"><canvas id="scene" width="820" height="300"></canvas><pre id="console"></pre></div>
<div id="controls"><button id="play">Play</button>
<select id="rate"><option value="0.25">0.25x</option><option value="0.5">0.5x</option>
<option value="1" selected>1x</option><option value="2">2x</option><option value="5">5x</option></select>
<input id="slider" type="range" min="0" max="1000" step="1" value="0">
<span id="clock"></span></div>
<div id="events"></div>
<div id="plots"></div>
<div id="state" hidden></div>
<script>
)PAGE";

// The player. D holds the run; the slider's input handler is the one way the moment moves.
const char kPlayer[] = R"PAGE(
(function () {
  "use strict";
  var N = D.t.length, T0 = N ? D.t[0] : 0, T1 = N ? D.t[N - 1] : 0;
  var now = T0, playing = false, last = 0;
  var scene = document.getElementById("scene"), g = scene.getContext("2d");
  var slider = document.getElementById("slider"), clock = document.getElementById("clock");
  var con = document.getElementById("console"), state = document.getElementById("state");
  var btn = document.getElementById("play"), rate = document.getElementById("rate");
  // The console's bytes come as Latin-1; its Chinese text is GB2312, shown decoded.
  var gb = null;
  try { gb = new TextDecoder("gbk"); } catch (e) { gb = null; }
  var conText = D.console.map(function (c) {
    if (!gb) return c[1];
    var b = new Uint8Array(c[1].length);
    for (var k = 0; k < b.length; k++) b[k] = c[1].charCodeAt(k);
    return gb.decode(b);
  });
  var conShown = -1, probe = false;

  function frameAt(t) {  // last frame at or before t
    var lo = 0, hi = N - 1;
    if (N === 0) return -1;
    if (t <= D.t[0]) return 0;
    while (lo < hi) { var m = (lo + hi + 1) >> 1; if (D.t[m] <= t) lo = m; else hi = m - 1; }
    return lo;
  }
  function consoleUpTo(t) {  // chunks that have arrived by t
    var lo = 0, hi = D.console.length;
    while (lo < hi) { var m = (lo + hi) >> 1; if (D.console[m][0] <= t) lo = m + 1; else hi = m; }
    return lo;
  }

  var PX = 1100;  // pixels per metre
  function drawRobot(i) {
    var w = scene.width, h = scene.height, ground = h - 40;
    var x = i < 0 ? 0 : D.x[i], pitch = i < 0 ? 0 : D.pitch[i];
    var r = D.radius * PX, bodyH = 2 * D.com * PX, bodyW = 0.06 * PX;
    g.fillStyle = "#fff"; g.fillRect(0, 0, w, h);
    var cx = w / 2;
    // the ground, its marks every 10 cm scrolling past as the robot moves
    g.strokeStyle = "#555"; g.lineWidth = 2;
    g.beginPath(); g.moveTo(0, ground); g.lineTo(w, ground); g.stroke();
    g.fillStyle = "#555"; g.font = "11px sans-serif"; g.lineWidth = 1;
    var first = Math.floor((x - cx / PX) / 0.1), lastMark = Math.ceil((x + cx / PX) / 0.1);
    for (var k = first; k <= lastMark; k++) {
      var mx = cx + (k * 0.1 - x) * PX;
      g.beginPath(); g.moveTo(mx, ground); g.lineTo(mx, ground + (k % 10 === 0 ? 14 : 7)); g.stroke();
      if (k % 5 === 0) g.fillText((k / 10).toFixed(1) + " m", mx + 2, ground + 26);
    }
    var ay = ground - r;
    // the body, tilted about the axle (+ pitch leans forward, to the right)
    g.save(); g.translate(cx, ay); g.rotate(pitch * Math.PI / 180);
    g.fillStyle = "#3b6fb6"; g.strokeStyle = "#1d3c66"; g.lineWidth = 2;
    g.fillRect(-bodyW / 2, -bodyH, bodyW, bodyH); g.strokeRect(-bodyW / 2, -bodyH, bodyW, bodyH);
    g.fillStyle = "#e0a030"; g.fillRect(-bodyW / 2 + 4, -bodyH * 0.55, bodyW - 8, bodyH * 0.12);
    g.fillStyle = "#c33"; g.beginPath(); g.arc(0, -D.com * PX, 5, 0, 2 * Math.PI); g.fill();
    g.restore();
    // the wheel, turned by the distance rolled
    var turn = x / D.radius;
    g.fillStyle = "#333"; g.beginPath(); g.arc(cx, ay, r, 0, 2 * Math.PI); g.fill();
    g.strokeStyle = "#bbb"; g.lineWidth = 3;
    for (var s = 0; s < 3; s++) {
      var a = turn + s * Math.PI / 3;
      g.beginPath(); g.moveTo(cx - Math.cos(a) * r * 0.8, ay - Math.sin(a) * r * 0.8);
      g.lineTo(cx + Math.cos(a) * r * 0.8, ay + Math.sin(a) * r * 0.8); g.stroke();
    }
    g.fillStyle = "#888"; g.beginPath(); g.arc(cx, ay, 4, 0, 2 * Math.PI); g.fill();
    g.fillStyle = "#222"; g.font = "13px monospace";
    g.fillText("pitch " + pitch.toFixed(2) + " deg   x " + x.toFixed(3) + " m", 10, 18);
    if (i >= 0 && D.fallen[i]) { g.fillStyle = "#c33"; g.fillText("fallen", 10, 36); }
    else if (i >= 0 && D.held[i]) { g.fillStyle = "#777"; g.fillText("held", 10, 36); }
    return cx + Math.sin(pitch * Math.PI / 180) * bodyH;  // where the top of the body is
  }

  // the cursor: a line at the current moment in every plot
  function cursorPlugin() {
    return { hooks: { draw: [function (u) {
      var px = u.valToPos(now, "x", true);
      var c = u.ctx; c.save();
      c.strokeStyle = "#d00"; c.lineWidth = 2 * devicePixelRatio;
      c.beginPath(); c.moveTo(px, u.bbox.top); c.lineTo(px, u.bbox.top + u.bbox.height); c.stroke();
      c.restore();
    }] } };
  }
  var plotsEl = document.getElementById("plots"), plots = [];
  function addPlot(title, unit, series) {
    var data = [D.t], opts = {
      title: title, width: Math.max(600, Math.min(1400, window.innerWidth - 40)), height: 150,
      class: "plot", plugins: [cursorPlugin()], scales: { x: { time: false } },
      axes: [{ label: "s" }, { label: unit, size: 60 }],
      series: [{ label: "t (s)" }], legend: { live: true }
    };
    series.forEach(function (s) {
      data.push(s[1]); opts.series.push({ label: s[0], stroke: s[2], width: 1.5 });
    });
    var u = new uPlot(opts, data, plotsEl);
    u.root.addEventListener("click", function () {  // clicking a plot moves there
      var l = u.cursor.left; if (l == null || l < 0) return;
      seek(u.posToVal(l, "x"));
    });
    plots.push(u);
  }
  addPlot("Pitch", "deg", [["pitch", D.pitch, "#3b6fb6"]]);
  addPlot("Motor commands", "PWM counts", [["left", D.cl, "#c0392b"], ["right", D.cr, "#27ae60"]]);
  addPlot("Wheel speed", "m/s", [["left", D.wl, "#c0392b"], ["right", D.wr, "#27ae60"]]);

  document.getElementById("events").textContent = D.events.length ? "Events: " +
    D.events.map(function (e) { return e[0].toFixed(3) + " s " + e[1]; }).join(" \u00b7 ") : "";

  function show() {
    var i = frameAt(now);
    var top = drawRobot(i);
    plots.forEach(function (u) { u.redraw(false, false); });
    clock.textContent = now.toFixed(3) + " / " + T1.toFixed(3) + " s";
    var n = consoleUpTo(now);
    if (n !== conShown) {
      con.textContent = conText.slice(0, n).join("");
      con.scrollTop = con.scrollHeight; conShown = n;
    }
    var p0 = plots[0];
    state.dataset.t = now.toFixed(4);
    state.dataset.frame = i;
    state.dataset.bodyTopPx = top.toFixed(2);
    state.dataset.cursorPx = p0.valToPos(now, "x").toFixed(2);
    state.dataset.consoleChars = con.textContent.length;
    state.dataset.plots = document.querySelectorAll(".uplot canvas").length;
    if (probe) {  // opened at a moment: say how much of the side view is drawn on
      var px = g.getImageData(0, 0, scene.width, scene.height).data, ink = 0;
      for (var k = 0; k < px.length; k += 4) if (px[k] + px[k + 1] + px[k + 2] < 600) ink++;
      state.dataset.sceneInk = ink;
    }
  }
  function toSlider(t) { return T1 > T0 ? Math.round((t - T0) / (T1 - T0) * 1000) : 0; }
  slider.addEventListener("input", function () {
    now = T0 + (T1 - T0) * slider.value / 1000; show();
  });
  function seek(t) {
    now = Math.min(T1, Math.max(T0, t)); slider.value = toSlider(now); show();
  }
  function tick(ms) {
    if (!playing) return;
    var dt = last ? (ms - last) / 1000 : 0; last = ms;
    var t = now + dt * parseFloat(rate.value);
    if (t >= T1) { t = T1; setPlaying(false); }
    now = t; slider.value = toSlider(now); show();
    if (playing) requestAnimationFrame(tick);
  }
  function setPlaying(p) {
    playing = p; btn.textContent = p ? "Pause" : "Play"; last = 0;
    if (p) { if (now >= T1) now = T0; requestAnimationFrame(tick); }
  }
  btn.addEventListener("click", function () { setPlaying(!playing); });
  window.vardoReplay = { seek: seek, play: function () { setPlaying(true); } };
  // "#t=SECONDS" opens the page at that moment: the slider is set as a hand would set it
  var m = /t=([0-9.]+)/.exec(location.hash);
  probe = !!m;
  // (after the plots have laid out their scales)
  setTimeout(function () {
    if (m) { slider.value = toSlider(parseFloat(m[1])); slider.dispatchEvent(new Event("input")); }
    else show();
  }, 0);
})();
</script></body></html>
)PAGE";

}  // namespace

// Both divisions take at least a millisecond as the duration, so a run of zero length still gives
// steps above zero; add() and add_console() divide by them.
HtmlReplay::HtmlReplay(double duration_s, const sim::RobotParams& robot)
    : step_(std::max(duration_s, 1e-3) / kFrames),
      robot_(robot),
      console_span_(std::max(duration_s, 1e-3) / kConsoleSpans) {
    // Times from 0 to the full duration, both included, fall into kFrames + 1 slots; the reserve
    // leaves one to spare. It is no limit: later samples still get frames.
    frames_.reserve(kFrames + 2);
}

// With a step of 0.005 s and samples every 0.001 s, the samples at 0 to 0.004 s share slot 0 and
// only the first is kept; 0.005 s opens slot 1. The small term added before rounding down keeps a
// quotient like 28.9999999, meant as 29, from landing in slot 28.
void HtmlReplay::add(const sim::Sample& s) {
    // One frame per step of time: the first sample that falls in it.
    const auto slot = static_cast<int64_t>(std::floor(s.t_s / step_ + 1e-6));
    // Slots must grow, so a sample in the same or an earlier slot is dropped. That keeps the frame
    // times ascending, which the player's binary search for a moment relies on. The first sample
    // is taken whatever its slot.
    if (!frames_.empty() && slot <= last_slot_) return;
    last_slot_ = slot;
    Frame f{
        s.t_s, s.pitch_deg, {s.cmd[0], s.cmd[1]}, {s.wheel_speed[0], s.wheel_speed[1]}, s.distance};
    frames_.push_back(f);
    // These two run parallel to frames_: entry i of each belongs to frame i, so they must grow
    // together.
    held_.push_back(s.held);
    fallen_.push_back(s.fallen);
}

void HtmlReplay::add_console(double at_s, uint8_t byte) {
    // One chunk per line: it appears when its first byte arrives.
    if (!open_ || open_->text.size() >= kConsoleLineMax) {
        // The first kConsoleHead chunks are kept for good. After that each span of time keeps only
        // its last kConsoleTail, so a chatty stretch cannot push out the lines of another. An
        // overlong line is split here too: one of two and a half times kConsoleLineMax bytes fills
        // three chunks, each with the time of its own first byte.
        if (head_.size() < kConsoleHead) {
            head_.push_back({at_s, ""});
            open_ = &head_.back();
        } else {
            // With spans of 0.5 s, a chunk that starts at 1.7 s goes to span 3. The whole chunk
            // stays in the span where it started, even if its later bytes arrive in the next.
            Span& span = spans_[static_cast<int64_t>(std::floor(at_s / console_span_))];
            if (span.tail.size() >= kConsoleTail) {
                // The oldest chunk goes before the new one is added, so the tail never exceeds its
                // limit; the count feeds the note that console() puts in its place.
                span.tail.pop_front();
                ++span.dropped;
            }
            span.tail.push_back({at_s, ""});
            // open_ points into the container, so it is set again after every insertion and never
            // carried over one.
            open_ = &span.tail.back();
        }
    }
    open_->text += static_cast<char>(byte);
    // The line end is stored with the line it closes, and the next byte then starts a new chunk.
    if (byte == '\n') open_ = nullptr;
}

// Joins the kept chunks into one list, head first. The player finds how many to show by binary
// search on their times, so the list must stay in ascending order of time.
std::vector<std::pair<double, std::string>> HtmlReplay::console() const {
    std::vector<std::pair<double, std::string>> out;
    for (const Chunk& c : head_) out.emplace_back(c.t, c.text);
    for (const auto& [index, span] : spans_) {
        if (span.dropped && !span.tail.empty()) {
            char note[96];
            std::snprintf(note, sizeof note, "[... %llu lines not kept in this page ...]\n",
                          static_cast<unsigned long long>(span.dropped));
            // The note carries the time of the oldest chunk left in the span, so the replay shows
            // both at the same moment, the note first.
            out.emplace_back(span.tail.front().t, note);
        }
        for (const Chunk& c : span.tail) out.emplace_back(c.t, c.text);
    }
    return out;
}

bool HtmlReplay::write(std::FILE* f, const sim::RunResult& r) const {
    // The player draws the body twice com_height tall with its mark halfway up: at 1100 pixels per
    // metre, 0.05 m gives a body of 110 pixels and a mark at 55.
    std::string d = "var D = {\"radius\":";
    number(d, robot_.wheel_radius);
    d += ",\"com\":";
    number(d, robot_.com_height);
    // Adds one named array with a value for each frame. The comma comes first because the object
    // already has members. The names must match those the player reads from D; with no frames the
    // arrays are empty, which the player's frame search handles.
    auto series = [&](const char* name, auto get) {
        d += ",\"";
        d += name;
        d += "\":[";
        for (size_t i = 0; i < frames_.size(); ++i) {
            if (i) d += ',';
            number(d, get(i));
        }
        d += ']';
    };
    series("t", [&](size_t i) { return frames_[i].t; });
    series("pitch", [&](size_t i) { return frames_[i].pitch; });
    series("cl", [&](size_t i) { return frames_[i].cmd[0]; });
    series("cr", [&](size_t i) { return frames_[i].cmd[1]; });
    series("wl", [&](size_t i) { return frames_[i].wheel[0]; });
    series("wr", [&](size_t i) { return frames_[i].wheel[1]; });
    // Besides scrolling the ground, the player divides this by the wheel radius to turn the wheel:
    // 0.066 m on a radius of 0.033 m is 2 radians.
    series("x", [&](size_t i) { return frames_[i].distance; });
    series("held", [&](size_t i) { return held_[i] ? 1.0 : 0.0; });
    series("fallen", [&](size_t i) { return fallen_[i] ? 1.0 : 0.0; });
    d += ",\"events\":[";
    for (size_t i = 0; i < r.events.size(); ++i) {
        if (i) d += ',';
        d += '[';
        number(d, r.events[i].at_s);
        d += ',';
        // The detail follows the label only when there is one: a push described as "left" reads
        // "push: left", otherwise just "push".
        json_string(d, std::string(kind_name(r.events[i].kind)) +
                           (r.events[i].what.empty() ? "" : ": " + r.events[i].what));
        d += ']';
    }
    d += "],\"console\":[";
    const auto lines = console();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) d += ',';
        d += '[';
        number(d, lines[i].first);
        d += ',';
        json_string(d, lines[i].second);
        d += ']';
    }
    d += "]};\n";

    // The order is fixed by the elements each piece leaves open, and by the script: library, data,
    // then player. After the first failed write the rest is skipped.
    bool ok = std::fputs(kHead, f) >= 0;
    ok = ok && std::fputs(kUplotCss, f) >= 0 && std::fputs(kStyle, f) >= 0;
    ok = ok && std::fputs(kBody, f) >= 0;
    // The extra line end keeps the data from continuing the library's last line.
    ok = ok && std::fputs(kUplotJs, f) >= 0 && std::fputs("\n", f) >= 0;
    ok = ok && std::fputs(d.c_str(), f) >= 0 && std::fputs(kPlayer, f) >= 0;
    // This covers errors the stream has reported so far; bytes still buffered are settled only
    // when the caller flushes or closes it.
    return ok && !std::ferror(f);
}

}  // namespace vardo::tool
