// Each measure beside its own baseline in the same run, so the ratio holds on a noisy machine.
// Prints Google Benchmark's table, then one line per pair with the ratio and its target.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "case_fixture.hpp"
#include "environment_lock.hpp"
#include "hook_contract.hpp"
#include "live_record.hpp"
#include "process_environment.hpp"
#include "scratch_home.hpp"
#include "tool_command.hpp"
#include "tool_run.hpp"
#include "utf8.hpp"

using namespace auto_pick;

extern char** environ;

namespace {

// One run as a case makes it, through the program's own runner.
RunResult run(const ToolCommand& command) {
    return std::get<RunResult>(ToolRun(command, run_options_now()).wait(std::nullopt).value());
}

constexpr std::size_t kDecodeSize = std::size_t{16} << 20;
// Each stream at half the default capture limit: a large capture shows its cost per byte plainly.
constexpr int kFloodMiB = 8;

std::string repeat_to_size(std::string_view unit) {
    std::string text;
    text.reserve(kDecodeSize + unit.size());
    while (text.size() < kDecodeSize) text.append(unit);
    text.resize(kDecodeSize);
    return text;
}

const std::string& ascii_text() {
    static const std::string text =
        repeat_to_size("{\"hookSpecificOutput\":{\"hookEventName\":\"SessionStart\"}} ok\n");
    return text;
}

const std::string& mixed_text() {
    // Latin, Cyrillic, CJK and emoji; whole characters, so cutting at a unit boundary is valid.
    static const std::string text = [] {
        std::string t = repeat_to_size(
            "Gr\xC3\xBC\xC3\x9F"
            "e, \xD0\xBC\xD0\xB8\xD1\x80, \xE4\xB8\x96\xE7\x95\x8C, "
            "\xF0\x9F\x98\x80 text\n");
        while (!utf8::is_valid(t)) t.pop_back();
        return t;
    }();
    return text;
}

const std::string& ill_formed_text() {
    static const std::string text = repeat_to_size(
        "a\x80\xE2\x82"
        "b\xF0\x9F\xC3z\xED\xA0\x80");
    return text;
}

// Decoding as a failure's message does: appended to text already sized for it.
void decode_bench(benchmark::State& state, const std::string& input) {
    std::string decoded;
    decoded.reserve(input.size() * 3);
    for (auto _ : state) {
        decoded.clear();
        utf8::append_repaired(decoded, input);
        benchmark::DoNotOptimize(decoded.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void BM_Memcpy(benchmark::State& state) {
    const std::string& input = ascii_text();
    std::string copy(input.size(), '\0');
    for (auto _ : state) {
        std::memcpy(copy.data(), input.data(), input.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
void BM_DecodeAscii(benchmark::State& state) {
    decode_bench(state, ascii_text());
}
void BM_DecodeMixed(benchmark::State& state) {
    decode_bench(state, mixed_text());
}
void BM_DecodeIllFormed(benchmark::State& state) {
    decode_bench(state, ill_formed_text());
}

// ---- starting a tool ---------------------------------------------------------------------

ToolCommand command_for(const char* program, std::vector<std::string> arguments = {}) {
    ToolCommand command;
    command.executable = program;
    command.arguments = std::move(arguments);
    command.payload = std::string(STARTUP_PAYLOAD);
    return command;
}

// A run's work with nothing around it, the baseline of a run and of a capture: posix_spawn on
// three pipes, the payload written and the input closed, both outputs read to their ends straight
// into their strings (grown ahead of what is filled, as a capture grows), then waitpid.
struct BareOutput {
    std::string out;
    std::string err;
};

constexpr std::size_t kReadChunk = std::size_t{64} << 10;
// Each wait for output is bounded, so a tool that stalls ends the benchmark instead of hanging it.
constexpr int kBareStallMs = 30000;

// One read into the room after what `bytes` has filled, grown first when there is none (up to
// `most` bytes in all, as a capture grows up to its limit); false at the end of the stream (or a
// failed read).
bool read_into(int fd, std::string& bytes, std::size_t& filled, std::size_t most) {
    if (filled == bytes.size()) {
        bytes.resize(std::min(std::max(bytes.size() * 2, kReadChunk), most));
    }
    const ssize_t n = read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n > 0) filled += static_cast<std::size_t>(n);
    return n > 0 || (n < 0 && errno == EINTR);
}

// `limit` is the capture limit of the run it stands beside: its strings grow as that run's do.
BareOutput bare_run(char* const argv[], std::string_view payload, std::size_t limit) {
    int in[2];
    int out[2];
    int err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        std::abort();
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // The payload fits the pipe's buffer, and neither tool here exits before its outputs are
    // drained: the write neither waits nor meets a closed pipe.
    if (write(in[1], payload.data(), payload.size()) != static_cast<ssize_t>(payload.size())) {
        std::abort();
    }
    close(in[1]);
    BareOutput output;
    std::array<pollfd, 2> fds = {pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
    const std::array<std::string*, 2> into = {&output.out, &output.err};
    std::array<std::size_t, 2> filled = {0, 0};
    int open_streams = 2;
    while (open_streams > 0) {
        const int ready = poll(fds.data(), fds.size(), kBareStallMs);
        if (ready == 0) {
            kill(pid, SIGKILL);
            std::abort();
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::abort();
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            if (!read_into(fds[i].fd, *into[i], filled[i], limit + 1)) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    output.out.resize(filled[0]);
    output.err.resize(filled[1]);
    waitpid(pid, nullptr, 0);
    return output;
}

void BM_BareSpawn(benchmark::State& state) {
    char* argv[] = {const_cast<char*>(TRIVIAL_TOOL), nullptr};
    for (auto _ : state) {
        benchmark::DoNotOptimize(bare_run(argv, STARTUP_PAYLOAD, kDefaultCaptureLimit));
    }
}

void BM_RunTrivialTool(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(run(command_for(TRIVIAL_TOOL)));
}

// ---- capturing a flood on both streams ----------------------------------------------------

void BM_BareDrain(benchmark::State& state) {
    std::string mib = std::to_string(kFloodMiB);
    char* argv[] = {const_cast<char*>(FLOOD_TOOL), mib.data(), mib.data(), nullptr};
    for (auto _ : state) {
        benchmark::DoNotOptimize(bare_run(argv, STARTUP_PAYLOAD, kDefaultCaptureLimit));
    }
    state.SetBytesProcessed(state.iterations() * 2 * (std::int64_t{kFloodMiB} << 20));
}

// The floor under any capture that keeps its bytes: fresh memory for them, which the kernel
// must hand out zeroed.
void BM_FreshMemory(benchmark::State& state) {
    const std::size_t size = 2 * (std::size_t{kFloodMiB} << 20);
    for (auto _ : state) {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) std::abort();
        for (std::size_t i = 0; i < size; i += 4096) static_cast<volatile char*>(p)[i] = 1;
        munmap(p, size);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_Capture(benchmark::State& state) {
    const std::string mib = std::to_string(kFloodMiB);
    for (auto _ : state) {
        const RunResult result = run(command_for(FLOOD_TOOL, {mib, mib}));
        if (result.out.size() != (std::size_t{kFloodMiB} << 20)) std::abort();
    }
    state.SetBytesProcessed(state.iterations() * 2 * (std::int64_t{kFloodMiB} << 20));
}

// ---- the stand-in and the whole program ---------------------------------------------------

void BM_ExitTool(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(run(command_for(EXIT_TOOL)));
}

void BM_StandInStartup(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(run(command_for(TAVIK_STAND_IN, {"plugin-session-start"})));
    }
}

void BM_FourBareStandInRuns(benchmark::State& state) {
    const std::array<std::string, 4> payloads = {
        clear_payload(FIXED_SESSION_ID), std::string(STARTUP_PAYLOAD), std::string(STARTUP_PAYLOAD),
        std::string(WRAPPER_STARTUP_PAYLOAD)};
    for (auto _ : state) {
        for (const std::string& payload : payloads) {
            ToolCommand command = command_for(TAVIK_STAND_IN, {"plugin-session-start"});
            command.payload = payload;
            benchmark::DoNotOptimize(run(command));
        }
    }
}

// Four bare posix_spawn runs of the stand-in, each reading its case's payload from a file:
// the floor under the four cases.
void BM_FourBareStandInSpawns(benchmark::State& state) {
    char temporary[] = "/tmp/auto_pick_bench-XXXXXX";
    if (mkdtemp(temporary) == nullptr) std::abort();
    const std::string folder = temporary;
    const std::array<std::string, 4> payloads = {
        clear_payload(FIXED_SESSION_ID), std::string(STARTUP_PAYLOAD), std::string(STARTUP_PAYLOAD),
        std::string(WRAPPER_STARTUP_PAYLOAD)};
    std::array<posix_spawn_file_actions_t, 4> actions{};
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        const std::string file = folder + "/payload" + std::to_string(i);
        FILE* out = std::fopen(file.c_str(), "w");
        if (out == nullptr) std::abort();
        if (std::fputs(payloads[i].c_str(), out) < 0 || std::fclose(out) != 0) std::abort();
        posix_spawn_file_actions_init(&actions[i]);
        posix_spawn_file_actions_addopen(&actions[i], 0, file.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions[i], 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions[i], 2, "/dev/null", O_WRONLY, 0);
    }
    char subcommand[] = "plugin-session-start";
    char* argv[] = {const_cast<char*>(TAVIK_STAND_IN), subcommand, nullptr};
    for (auto _ : state) {
        for (posix_spawn_file_actions_t& action : actions) {
            pid_t pid = -1;
            if (posix_spawn(&pid, TAVIK_STAND_IN, &action, nullptr, argv, environ) != 0) {
                std::abort();
            }
            if (waitpid(pid, nullptr, 0) != pid) std::abort();
        }
    }
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        posix_spawn_file_actions_destroy(&actions[i]);
        (void)std::remove((folder + "/payload" + std::to_string(i)).c_str());
    }
    rmdir(folder.c_str());
}

void BM_FourCaseProgram(benchmark::State& state) {
    for (auto _ : state) {
        ToolCommand command = command_for(AUTO_PICK_INTEGRATION);
        command.environment = {{"TAVIK_BIN", TAVIK_STAND_IN}};
        const RunResult result = run(command);
        if (!result.status.success()) std::abort();
    }
}

// ---- a case failing with a large output, beside the same case passing ----------------------

constexpr int kReportMiB = 128;

// Runs the program's veyra case with its output thrown away. The tool, started through the
// launcher variable, writes kReportMiB of text and then its last argument as a line: the tag
// fails the case, which then shows all of it; the tool's own path lets it pass. The capture
// limit is raised to fit: a large failure shows its costs plainly.
void run_veyra_case(bool failing) {
    std::string runner =
        std::string("TAVIK_RUNNER=") + FLOOD_TOOL + " " + std::to_string(kReportMiB) + " 0";
    if (failing) runner += " <zqt-live-auto-pick>";
    std::string bin = std::string("TAVIK_BIN=") + FLOOD_TOOL;
    std::string limit = "TAVIK_CAPTURE_LIMIT=" + std::to_string(2 * kReportMiB << 20);
    std::vector<char*> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "TAVIK_", 6) != 0 && std::strncmp(*entry, "GTEST_", 6) != 0) {
            env.push_back(*entry);
        }
    }
    env.push_back(runner.data());
    env.push_back(bin.data());
    env.push_back(limit.data());
    env.push_back(nullptr);
    std::string filter = "--gtest_filter=auto_pick_integration.rejects_veyra_wrapper_agent_type";
    char* argv[] = {const_cast<char*>(AUTO_PICK_INTEGRATION), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, AUTO_PICK_INTEGRATION, &actions, nullptr, argv, env.data()) != 0) {
        std::abort();
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != (failing ? 1 : 0)) std::abort();
}

void BM_CasePassingLarge(benchmark::State& state) {
    for (auto _ : state) run_veyra_case(false);
}
void BM_CaseFailingLarge(benchmark::State& state) {
    for (auto _ : state) run_veyra_case(true);
}

// ---- one case, step by step, through the program's own code ------------------------------

void BM_StepEnvironmentLock(benchmark::State& state) {
    for (auto _ : state) {
        const EnvironmentLockHolder lock = acquire_environment_lock();
        benchmark::DoNotOptimize(&lock);
    }
}

// Made, locked, renamed, then emptied and removed (the sweep runs once per process: see below).
void BM_StepScratchHome(benchmark::State& state) {
    for (auto _ : state) {
        const ScratchHome home = make_scratch_home();
        benchmark::DoNotOptimize(home.path().c_str());
    }
}

// The same, with the clear case's live record seeded and so removed with the home.
void BM_StepScratchHomeWithRecord(benchmark::State& state) {
    for (auto _ : state) {
        const ScratchHome home = make_scratch_home();
        seed_live_record(home.directory(), home.path(), CLEAR_TAVIK_ID, FIXED_SESSION_ID);
    }
}

// The sweep of abandoned homes: one walk of the temporary-files directory as it stands.
void BM_StepSweep(benchmark::State& state) {
    const std::filesystem::path base = temporary_files_directory();
    for (auto _ : state) benchmark::DoNotOptimize(remove_abandoned_homes(base));
}

void BM_StepHomeOverride(benchmark::State& state) {
    const ScratchHome home = make_scratch_home();
    for (auto _ : state) {
        const HomeOverride home_override = override_home(home.path());
        benchmark::DoNotOptimize(&home_override);
    }
}

// The command with its environment, and the environment the child is started with.
void BM_StepCommand(benchmark::State& state) {
    const ScratchHome home = make_scratch_home();
    setenv("TAVIK_BIN", TAVIK_STAND_IN, 1);
    for (auto _ : state) {
        ToolCommand command = tool_command(home.path());
        set_payload(command, std::string(STARTUP_PAYLOAD));
        benchmark::DoNotOptimize(child_environment(environment_entries(), command.environment));
    }
    unsetenv("TAVIK_BIN");
}

// The properties a case records for its report, made from its record.
void BM_StepProperties(benchmark::State& state) {
    const RunResult result = run(command_for(TAVIK_STAND_IN, {"plugin-session-start"}));
    CaseRecord record;
    record.home = "/tmp/auto_pick_integration-locked-0123456789abcdef0123456789abcdef";
    record.command = command_for(TAVIK_STAND_IN, {"plugin-session-start"});
    record.status = result.status;
    record.stdout_bytes = result.out.size();
    record.stderr_bytes = result.err.size();
    for (auto _ : state) benchmark::DoNotOptimize(report_properties(record));
}

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_DecodeAscii);
BENCHMARK(BM_DecodeMixed);
BENCHMARK(BM_DecodeIllFormed);
// The program's own start and end, with no case selected: what a four-case run pays once. With
// its tool named, as in a run of the cases: a tool that cannot be found costs the first
// exception's unwinding set-up, which a static executable pays in full.
void BM_ProgramNoCases(benchmark::State& state) {
    for (auto _ : state) {
        ToolCommand command = command_for(AUTO_PICK_INTEGRATION, {"--gtest_filter=none"});
        command.environment = {{"TAVIK_BIN", TAVIK_STAND_IN}};
        benchmark::DoNotOptimize(run(command));
    }
}

BENCHMARK(BM_BareSpawn)->UseRealTime();
BENCHMARK(BM_RunTrivialTool)->UseRealTime();
BENCHMARK(BM_BareDrain)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreshMemory)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Capture)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExitTool)->UseRealTime();
BENCHMARK(BM_StandInStartup)->UseRealTime();
BENCHMARK(BM_FourBareStandInRuns)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FourBareStandInSpawns)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FourCaseProgram)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramNoCases)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StepEnvironmentLock)->UseRealTime();
BENCHMARK(BM_StepScratchHome)->UseRealTime();
BENCHMARK(BM_StepScratchHomeWithRecord)->UseRealTime();
BENCHMARK(BM_StepSweep)->UseRealTime();
BENCHMARK(BM_StepHomeOverride)->UseRealTime();
BENCHMARK(BM_StepCommand)->UseRealTime();
BENCHMARK(BM_StepProperties)->UseRealTime();
// A fixed count: one failing run takes about as long as --benchmark_min_time allows for all.
BENCHMARK(BM_CasePassingLarge)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_CaseFailingLarge)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(8);

// Remembers each benchmark's seconds per iteration for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
                seconds_[run.run_name.function_name] =
                    run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // `faster_is_higher`: the ratio is a speed (baseline time / ours), else a cost (ours /
    // baseline time). A negative target marks a line shown for reference only.
    void pair(const char* what, const char* ours, const char* baseline, bool faster_is_higher,
              double target) const {
        const auto a = seconds_.find(ours);
        const auto b = seconds_.find(baseline);
        if (a == seconds_.end() || b == seconds_.end()) return;
        const double ratio = faster_is_higher ? b->second / a->second : a->second / b->second;
        std::printf("%-36s %10.3f ms %10.3f ms %7.2f", what, a->second * 1e3, b->second * 1e3,
                    ratio);
        if (target < 0) {
            std::printf("  (reference)\n");
            return;
        }
        const bool met = faster_is_higher ? ratio >= target : ratio <= target;
        std::printf("  %s %.2f  %s\n", faster_is_higher ? ">=" : "<=", target,
                    met ? "met" : "MISSED");
    }

    // One step of a run, `times` over, beside `baseline`; counted towards rest().
    void part(const char* what, const char* step, int times, const char* baseline) {
        const auto a = seconds_.find(step);
        const auto b = seconds_.find(baseline);
        if (a == seconds_.end() || b == seconds_.end()) return;
        const double ours = a->second * times;
        accounted_ += ours;
        std::printf("%-36s %10.3f ms %10.3f ms %7.2f  (reference)\n", what, ours * 1e3,
                    b->second * 1e3, ours / b->second);
    }

    // What `whole` takes beyond the parts, beside `baseline`.
    void rest(const char* what, const char* whole, const char* baseline) const {
        const auto a = seconds_.find(whole);
        const auto b = seconds_.find(baseline);
        if (a == seconds_.end() || b == seconds_.end()) return;
        const double ours = a->second - accounted_;
        std::printf("%-36s %10.3f ms %10.3f ms %7.2f  (reference)\n", what, ours * 1e3,
                    b->second * 1e3, ours / b->second);
    }

  private:
    std::map<std::string, double> seconds_;
    double accounted_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-36s %13s %13s %7s  %s\n", "measure", "ours", "baseline", "ratio", "target");
    // Only a failure's message decodes, at most both streams at the capture limit.
    reporter.pair("decode 16 MiB ASCII vs memcpy", "BM_DecodeAscii", "BM_Memcpy", true, -1);
    reporter.pair("decode 16 MiB mixed vs memcpy", "BM_DecodeMixed", "BM_Memcpy", true, -1);
    reporter.pair("decode 16 MiB ill-formed vs memcpy", "BM_DecodeIllFormed", "BM_Memcpy", true,
                  -1);
    reporter.pair("run trivial tool vs bare spawn", "BM_RunTrivialTool", "BM_BareSpawn", false,
                  1.1);
    reporter.pair("capture 2x8 MiB vs bare drain", "BM_Capture", "BM_BareDrain", true, 0.8);
    reporter.pair("fresh 16 MiB vs bare drain (floor)", "BM_FreshMemory", "BM_BareDrain", false,
                  -1);
    reporter.pair("stand-in startup vs exit-only", "BM_StandInStartup", "BM_ExitTool", false, 2.0);
    reporter.pair("four cases vs four stand-in runs", "BM_FourCaseProgram",
                  "BM_FourBareStandInRuns", false, 1.5);
    reporter.pair("four cases vs four bare stand-in spawns", "BM_FourCaseProgram",
                  "BM_FourBareStandInSpawns", false, 1.3);
    reporter.pair("case failing with 128 MiB vs passing", "BM_CaseFailingLarge",
                  "BM_CasePassingLarge", false, 3.0);
    std::printf("\nwhere a four-case run's time goes, beside four bare stand-in spawns:\n");
    reporter.part("  program start and exit, no case", "BM_ProgramNoCases", 1,
                  "BM_FourBareStandInSpawns");
    reporter.part("  4 x run of the stand-in (our spawn)", "BM_FourBareStandInRuns", 1,
                  "BM_FourBareStandInSpawns");
    reporter.part("  4 x environment lock", "BM_StepEnvironmentLock", 4,
                  "BM_FourBareStandInSpawns");
    reporter.part("  3 x home made and removed", "BM_StepScratchHome", 3,
                  "BM_FourBareStandInSpawns");
    reporter.part("  1 x home with a record", "BM_StepScratchHomeWithRecord", 1,
                  "BM_FourBareStandInSpawns");
    reporter.part("  1 x sweep of TMPDIR", "BM_StepSweep", 1, "BM_FourBareStandInSpawns");
    reporter.part("  4 x home override", "BM_StepHomeOverride", 4, "BM_FourBareStandInSpawns");
    reporter.part("  4 x command and child environment", "BM_StepCommand", 4,
                  "BM_FourBareStandInSpawns");
    reporter.part("  4 x report properties", "BM_StepProperties", 4, "BM_FourBareStandInSpawns");
    reporter.rest("  the rest (GoogleTest, the file system)", "BM_FourCaseProgram",
                  "BM_FourBareStandInSpawns");
    benchmark::Shutdown();
    return 0;
}
