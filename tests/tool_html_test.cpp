// The replay page: bounded in size whatever the run's length, safe against what the console
// carries, and, opened in a headless browser, it draws the robot and the plots and the time
// slider moves them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tools/vardo-sim/html.h"
#include "tests/command.h"

namespace vardo::tool {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

int count(const std::string& s, const std::string& what) {
    int n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

TEST(HtmlReplay, KeepsABoundedNumberOfMomentsSpreadOverTheRun) {
    for (double duration : {0.5, 100.0}) {
        HtmlReplay page(duration, sim::RobotParams{});
        sim::Sample s;
        for (int i = 1; i <= static_cast<int>(duration * 1000); ++i) {
            s.t_s = i * 1e-3;
            page.add(s);
        }
        const auto& f = page.frames();
        ASSERT_FALSE(f.empty());
        EXPECT_LE(f.size(), static_cast<size_t>(HtmlReplay::kFrames) + 1) << duration;
        EXPECT_NEAR(f.front().t, 1e-3, 1e-9);
        EXPECT_GT(f.back().t, duration * 0.99) << duration;
        if (duration < 4) {
            EXPECT_EQ(f.size(), 500u);  // short runs keep every millisecond
        }
    }
}

TEST(HtmlReplay, ConsoleBytesCannotEndTheScriptOrBreakTheData) {
    HtmlReplay page(1, sim::RobotParams{});
    sim::Sample s;
    s.t_s = 0.001;
    page.add(s);
    const std::string nasty = "</script><b>\"\\\x01\xff\n";
    for (char c : nasty) page.add_console(0.0005, static_cast<uint8_t>(c));
    const fs::path p = fs::path(VARDO_BINARY_DIR) / "tool_html_test_escape.html";
    std::FILE* f = std::fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(page.write(f, sim::RunResult{}));
    std::fclose(f);
    const std::string html = slurp(p);
    EXPECT_EQ(count(html, "</script"), 1);  // the page's own, at its end
    EXPECT_EQ(count(html, "http://"), count(html, "http://www.w3.org"));  // nothing fetched
    EXPECT_NE(html.find(R"(\u003c/script\u003e\u003cb\u003e\"\\\u0001\u00ff\n)"),
              std::string::npos);
}

// An hour's run: the page stays within its bound, keeps the start-up whole and, at the end of
// each span it thins, shows the console's last lines as the run printed them.
TEST(HtmlReplay, AnHoursPageIsBoundedAndShowsTheConsolesLastLinesAtEachMoment) {
    const double hour = 3600;
    HtmlReplay page(hour, sim::RobotParams{});
    std::vector<std::pair<double, std::string>> lines;  // every line the run printed
    auto say = [&](double t, const std::string& text) {
        for (char c : text) {
            if (lines.empty() || lines.back().second.back() == '\n') lines.emplace_back(t, "");
            lines.back().second += c;
            page.add_console(t, static_cast<uint8_t>(c));
        }
    };
    for (int i = 0; i < 10; ++i) say(0.2 + i * 0.1, "mpu_set_sensor complete ......\r\n");
    sim::Sample s;
    s.held = true;
    for (int ms = 1; ms <= static_cast<int>(hour * 1000); ++ms) {
        s.t_s = ms * 1e-3;
        s.pitch_deg = 0.2 * std::sin(ms * 1e-3) + 1e-4 * (ms % 7);
        s.cmd[0] = 500 + ms % 300;
        s.cmd[1] = 480 - ms % 290;
        s.wheel_speed[0] = 0.1 + 1e-5 * (ms % 97);
        s.wheel_speed[1] = -0.1 - 1e-5 * (ms % 89);
        s.distance = 0.1 * s.t_s;
        page.add(s);
        if (ms % 1000 == 450 && ms > 2000) {  // the telemetry block, once a second
            const double t = s.t_s;
            const int k = ms / 1000;
            say(t, "Encoder_Left=" + std::to_string(k % 5) + "\r\n");
            say(t + 0.001, "Encoder_Right=-" + std::to_string(k % 3) + "\r\n\r\n\r\n");
            say(t + 0.002, "Angle_Balance=0." + std::to_string(100000 + k) + "\r\n\r\n\r\n");
            say(t + 0.003, "Moto1=" + std::to_string(600 + k % 50) + "\r\n\r\n\r\n");
            say(t + 0.004, "Moto2=" + std::to_string(500 + k % 40) + "\r\n\r\n\r\n");
            say(t + 0.005, "Velocity_Pwm=0\r\n\r\n\r\n");
        }
    }
    const fs::path p = fs::path(VARDO_BINARY_DIR) / "tool_html_test_hour.html";
    std::FILE* f = std::fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(page.write(f, sim::RunResult{}));
    std::fclose(f);
    // The figure the README gives.
    EXPECT_LT(fs::file_size(p), 600u * 1024) << "bytes: " << fs::file_size(p);

    const auto kept = page.console();
    auto lines_until = [](const std::vector<std::pair<double, std::string>>& all, double t,
                          bool skip_notes) {
        std::vector<std::string> out;
        for (const auto& [at, text] : all)
            if (at < t && !(skip_notes && text.rfind("[... ", 0) == 0)) out.push_back(text);
        return out;
    };
    // The start-up, whole.
    EXPECT_EQ(lines_until(kept, 2, true), lines_until(lines, 2, false));
    // At the end of every span: the last lines, as many as the pane shows.
    const double span = hour / HtmlReplay::kConsoleSpans;
    for (int k = 1; k <= HtmlReplay::kConsoleSpans; ++k) {
        std::vector<std::string> shown = lines_until(kept, k * span, true);
        std::vector<std::string> truth = lines_until(lines, k * span, false);
        const size_t n = std::min<size_t>(HtmlReplay::kConsoleTail, truth.size());
        ASSERT_GE(shown.size(), n) << k;
        EXPECT_TRUE(std::equal(shown.end() - static_cast<long>(n), shown.end(),
                               truth.end() - static_cast<long>(n)))
            << "at " << k * span << " s";
    }
}

// What the page says about itself, opened at a moment in headless Chromium.
struct PageState {
    std::map<std::string, double> v;
    std::string dom;
};

std::string chromium_flags(const fs::path& profile) {
    return "--headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
           "--disable-background-networking --disable-component-update --disable-sync "
           "--user-data-dir=" +
           profile.string();
}

PageState open_at(const fs::path& page, double t, const fs::path& dir) {
    const fs::path profile = dir / ("profile-" + std::to_string(t));
    fs::remove_all(profile);
    const std::string cmd = "chromium " + chromium_flags(profile) +
                            " --window-size=1300,1000 --virtual-time-budget=500 --dump-dom "
                            "'file://" +
                            page.string() + "#t=" + std::to_string(t) + "' 2>/dev/null";
    PageState st;
    st.dom = test::run_command(cmd).out;
    const size_t at = st.dom.find("<div id=\"state\"");
    if (at == std::string::npos) return st;
    const std::string tag = st.dom.substr(at, st.dom.find('>', at) - at);
    // data-NAME="NUMBER" attributes
    for (size_t p = tag.find("data-"); p != std::string::npos; p = tag.find("data-", p + 1)) {
        const size_t eq = tag.find("=\"", p), end = tag.find('"', eq + 2);
        if (eq == std::string::npos || end == std::string::npos) break;
        st.v[tag.substr(p + 5, eq - p - 5)] = std::atof(tag.substr(eq + 2, end - eq - 2).c_str());
    }
    return st;
}

TEST(HtmlReplay, BrowserDrawsTheRobotAndPlotsAndTheSliderMovesThem) {
    ASSERT_EQ(std::system("command -v chromium >/dev/null"), 0)
        << "needs chromium (scripts/install-deps)";
    const fs::path dir = fs::path(VARDO_BINARY_DIR) / "tool_html_test";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path page = dir / "replay.html";
    // Pushed hard enough to roll along the floor, so the side view has to follow it.
    const std::string run = std::string(VARDO_BINARY_DIR) +
                            "/tools/vardo-sim/vardo-sim --quiet --duration 3 --tilt 4 "
                            "--push 1.5:0.4 --html " +
                            page.string() + " >/dev/null";
    ASSERT_EQ(std::system(run.c_str()), 0);

    const PageState early = open_at(page, 0.3, dir), late = open_at(page, 2.8, dir);
    ASSERT_FALSE(early.v.empty()) << early.dom.substr(0, 2000);
    ASSERT_FALSE(late.v.empty()) << late.dom.substr(0, 2000);
    for (const PageState* s : {&early, &late}) {
        EXPECT_EQ(s->v.at("plots"), 3);  // pitch, motor commands, wheel speed
        // The side view: ground, wheel and body drawn on the white canvas.
        EXPECT_GT(s->v.at("scene-ink"), 3000);
    }
    EXPECT_NEAR(early.v.at("t"), 0.3, 0.01);
    EXPECT_NEAR(late.v.at("t"), 2.8, 0.01);
    EXPECT_GT(late.v.at("frame"), early.v.at("frame"));
    EXPECT_GT(late.v.at("cursor-px"), early.v.at("cursor-px") + 300);  // the plot cursor moved
    EXPECT_NE(late.v.at("body-top-px"), early.v.at("body-top-px"));    // the robot tilted
    EXPECT_GT(late.v.at("console-chars"), early.v.at("console-chars"));
    EXPECT_NE(late.dom.find("Vardo"), std::string::npos);
    // The start-up's closing text, GB2312 on the wire, decoded as a terminal shows it.
    EXPECT_NE(late.dom.find("\u51fa\u6765\u4e86"), std::string::npos);

    // A picture of the page for whoever looks at the build.
    const std::string shot = "chromium " + chromium_flags(dir / "profile-shot") +
                             " --window-size=1300,1000 --virtual-time-budget=500 "
                             "--screenshot=" +
                             (dir / "replay.png").string() + " 'file://" + page.string() +
                             "#t=2.0' >/dev/null 2>&1";
    EXPECT_EQ(std::system(shot.c_str()), 0);
    EXPECT_TRUE(fs::exists(dir / "replay.png"));
    for (const char* profile : {"profile-0.300000", "profile-2.800000", "profile-shot"})
        fs::remove_all(dir / profile);
}

}  // namespace
}  // namespace vardo::tool
