// Where the memory and time of a case failing with a large output go: the capture, against the
// failure (building the message once and the copies GoogleTest makes and keeps), then, with
// GTEST_OUTPUT set, GoogleTest writing its report. Runs the veyra case's body in the cases'
// fixture, in-process, against the flood tool, which writes argv[1] MiB and then the tag; the
// failure message goes to /dev/null, the figures to standard error. The capture limit is raised
// to fit.
// Usage: bench_failure_report MIB [GoogleTest options]

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "case_fixture.hpp"
#include "hook_contract.hpp"

using namespace auto_pick;

namespace {

long captured_bytes = 0;
long baseline_kib = 0;
std::chrono::steady_clock::time_point test_end;

long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field))
            return std::strtol(line.c_str() + std::string(field).size(), nullptr, 10);
    }
    return -1;
}

// Starts a new peak: the kernel's high-water mark drops to what is resident now.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void print_phase(const char* what, long peak_kib, double seconds) {
    const double mib = static_cast<double>(peak_kib - baseline_kib) / 1024.0;
    (void)std::fprintf(stderr, "%-44s peak %8.1f MiB above baseline = %5.2fx captured  %7.1f ms\n",
                       what, mib, mib * 1024.0 * 1024.0 / static_cast<double>(captured_bytes),
                       seconds * 1e3);
}

class FailureReport : public auto_pick_integration {};

TEST_F(FailureReport, LargeFailingCase) {
    reset_peak();
    baseline_kib = status_kib("VmRSS:");
    auto start = std::chrono::steady_clock::now();
    run(WRAPPER_STARTUP_PAYLOAD);
    print_phase("capture (ours)", status_kib("VmHWM:"), seconds_since(start));
    reset_peak();
    start = std::chrono::steady_clock::now();
    // Measured as the failure leaves the body, reported.
    struct Reported {
        std::chrono::steady_clock::time_point start;
        ~Reported() {
            print_phase("the failure: message and hand-over to GoogleTest", status_kib("VmHWM:"),
                        seconds_since(start));
            (void)std::fprintf(stderr,
                               "  held after the hand-over, the run's result too: %.1f MiB\n",
                               static_cast<double>(status_kib("VmRSS:") - baseline_kib) / 1024.0);
            reset_peak();
            test_end = std::chrono::steady_clock::now();
        }
    } const reported{start};
    expect_absent(out(), AUTO_PICK_TAG, "veyra-wrapper session must NOT emit <zqt-live-auto-pick>");
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (argc < 2) {
        (void)std::fprintf(stderr, "usage: %s MIB [GoogleTest options]\n", argv[0]);
        return 2;
    }
    captured_bytes = std::strtol(argv[1], nullptr, 10) * 1024 * 1024 + 21;  // the tag line
    const std::string runner = std::string(FLOOD_TOOL) + " " + argv[1] + " 0 <zqt-live-auto-pick>";
    setenv("TAVIK_BIN", FLOOD_TOOL, 1);
    setenv("TAVIK_RUNNER", runner.c_str(), 1);
    setenv("TAVIK_CAPTURE_LIMIT",
           std::to_string(std::strtol(argv[1], nullptr, 10) * 2 << 20).c_str(), 1);
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0) return 2;
    close(null);
    const int status = RUN_ALL_TESTS();
    if (std::getenv("GTEST_OUTPUT") != nullptr) {
        print_phase("GoogleTest writing its report file", status_kib("VmHWM:"),
                    seconds_since(test_end));
    }
    return status == 1 ? 0 : 1;  // the case must fail
}
