// Memory of long runs: vardo-sim runs one hour of simulated time (and, for comparison, one
// minute) with --quiet and no outputs, the PC build and the image on the emulated core, and
// the PC build with a sensor that never answers (--fault absent: the firmware resets and
// prints its first line about 120 times a second), each as a child process; printed is each
// child's peak resident set size (getrusage of the child) against the target of 40 MB for the
// hour. Memory that grows with simulated time shows as the difference between the minute and
// the hour. The six runs go side by side; the image's hour takes several minutes.
//   run_memory [--seconds S] [SIM [IMAGE]]
//   (defaults: 3600 s, build/host-fast/tools/vardo-sim/vardo-sim, build/arm/Vardo.elf)
// Exits 1 when a run fails or a peak is over the target.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr double kTargetMb = 40.0;

struct Run {
    std::string label;
    double seconds;
    std::vector<std::string> args;
    pid_t pid = -1;
    std::chrono::steady_clock::time_point start;
    double wall_s = 0;
    double peak_mb = 0;
    int status = -1;
};

pid_t spawn(const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // The child: no console, no summary on the terminal.
    if (!std::freopen("/dev/null", "w", stdout)) _exit(127);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    std::perror(argv[0]);
    _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
    double hour = 3600;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            hour = std::atof(argv[++i]);
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "usage: run_memory [--seconds S] [SIM [IMAGE]]\n");
            return 2;
        } else {
            paths.push_back(a);
        }
    }
    const std::string sim =
        paths.size() > 0 ? paths[0] : "build/host-fast/tools/vardo-sim/vardo-sim";
    const std::string image = paths.size() > 1 ? paths[1] : "build/arm/Vardo.elf";
    for (const auto& p : {sim, image}) {
        if (access(p.c_str(), R_OK) != 0) {
            std::fprintf(stderr, "run_memory: %s is not built\n", p.c_str());
            return 1;
        }
    }

    std::vector<Run> runs;
    for (double s : {60.0, hour}) {
        const std::string d = std::to_string(s);
        Run pc, img, absent;
        pc.label = "PC build";
        pc.args = {sim, "--quiet", "--duration", d};
        img.label = "image";
        img.args = {sim, "--quiet", "--duration", d, "--image", image};
        absent.label = "PC build, --fault absent";
        absent.args = {sim, "--quiet", "--duration", d, "--fault", "absent"};
        for (Run* r : {&pc, &img, &absent}) {
            r->seconds = s;
            runs.push_back(*r);
        }
    }
    for (Run& r : runs) {
        r.start = std::chrono::steady_clock::now();
        r.pid = spawn(r.args);
        if (r.pid < 0) {
            std::perror("run_memory: fork");
            return 1;
        }
    }
    for (size_t left = runs.size(); left > 0; --left) {
        int status = 0;
        rusage ru{};
        const pid_t pid = wait4(-1, &status, 0, &ru);
        if (pid < 0) {
            std::perror("run_memory: wait4");
            return 1;
        }
        for (Run& r : runs) {
            if (r.pid != pid) continue;
            r.wall_s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - r.start).count();
            r.peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
            r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }

    int result = 0;
    std::printf(
        "peak resident memory of vardo-sim --quiet, no outputs (target: under %.0f MB "
        "for %.0f s)\n",
        kTargetMb, hour);
    for (const Run& r : runs) {
        // With no expectations given, anything but 0 is a run that did not complete.
        const bool ran = r.status == 0;
        const bool over = r.seconds == hour && r.peak_mb >= kTargetMb;
        std::printf("  %-25s %6.0f s simulated: peak %6.1f MB, %6.1f s wall%s%s\n", r.label.c_str(),
                    r.seconds, r.peak_mb, r.wall_s, ran ? "" : " (the run failed)",
                    over ? "  OVER THE TARGET" : "");
        if (!ran || over) result = 1;
    }
    return result;
}
