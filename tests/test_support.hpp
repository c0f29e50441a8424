#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/types.h>
#endif

#include "case_failure.hpp"
#include "live_record.hpp"
#include "platform_features.hpp"
#include "process_environment.hpp"
#include "sanitized.hpp"
#include "tool_command.hpp"
#include "tool_run.hpp"
#include "unique_fd.hpp"

// Small helpers shared by the project's tests.
namespace test_support {

using namespace auto_pick;

// The rows of the parameterised tests carry a `name`: GoogleTest shows it for a row (through
// `using test_support::PrintTo;` beside the row's type) and names the row's test after it
// (row_name).
template <typename Row>
requires requires(const Row& row, std::ostream& os) {
    os << row.name;
}
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

struct RowName {
    template <typename Row>
    std::string operator()(const testing::TestParamInfo<Row>& info) const {
        return std::string(info.param.name);
    }
};
inline constexpr RowName row_name;

// The four cases, by the names the program registers them under.
inline constexpr const char* kClear = "coexists_with_orbitane_reorientation_on_clear";
inline constexpr const char* kStartup = "emits_auto_pick_on_clean_startup";
inline constexpr const char* kHandoff = "rejects_silently_when_handoff_child";
inline constexpr const char* kVeyra = "rejects_veyra_wrapper_agent_type";

// The three silent cases, each with the contract's two statements: what its standard output must
// not carry, and its standard error.
struct SilentCase {
    const char* name;
    const char* short_name;
    std::string stdout_statement;
    std::string stderr_statement;
};

inline const std::vector<SilentCase> kSilentCases = {
    {kVeyra, "veyra", "veyra-wrapper session must NOT emit <zqt-live-auto-pick>",
     "veyra-wrapper rejection must be SILENT on stderr"},
    {kHandoff, "handoff", "TAVIK_HANDOFF_CHILD=1 must reject <zqt-live-auto-pick> emission",
     "TAVIK_HANDOFF_CHILD=1 rejection must be SILENT on stderr"},
    {kClear, "clear",
     "source=clear must NOT emit <zqt-live-auto-pick> (disjointness with reorientation path)",
     "source=clear path must be SILENT on auto-pick stderr"},
};

// A hook answer that satisfies the clean-startup case.
inline constexpr const char* kGoodLine =
    R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<zqt-live-auto-pick>x</zqt-live-auto-pick>"}})";

// A failure's message without the tool's inputs that follow it.
inline std::string without_inputs(std::string message) {
    const std::size_t at = message.find("\n\ntavik plugin-session-start was given:\n");
    if (at != std::string::npos) message.resize(at);
    return message;
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
}

// Seeds a live record in the directory at `home` (made first when missing) through a handle of
// the directory opened here, as a case seeds its scratch home's.
inline void seed_live_record_at(const std::filesystem::path& home, std::string_view tavik_id,
                                std::string_view session_id) {
    std::filesystem::create_directories(home);
#ifdef _WIN32
    const HANDLE opened = CreateFileW(home.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const auto_pick::Handle dir(opened == INVALID_HANDLE_VALUE ? nullptr : opened);
#else
    const auto_pick::Fd dir(open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
#endif
    if (!dir.open()) throw std::runtime_error("cannot open " + home.string());
    auto_pick::seed_live_record(dir.get(), home, tavik_id, session_id);
}

// The whole file; empty when it cannot be read, as a /proc file of a process that ends while it
// is read (the C++ library throws then).
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    try {
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

#ifndef _WIN32
using ProcessId = pid_t;

// Whether process `pid` is gone: no longer in the process table at all.
inline bool process_gone(pid_t pid) {
    return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

// Whether process `pid` is gone or on its way out for good: a zombie, exiting, or with a
// SIGKILL pending that nothing can stop.
inline bool process_ending(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    // pid (comm) state ppid pgrp session tty tpgid flags ...
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    char state = 0;
    long skip = 0;
    unsigned long flags = 0;
    fields >> state >> skip >> skip >> skip >> skip >> skip >> flags;
    constexpr unsigned long kExiting = 0x4;  // PF_EXITING
    if (state == 'Z' || state == 'X' || (flags & kExiting) != 0) return true;
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    for (const char* key : {"\nShdPnd:\t", "\nSigPnd:\t"}) {
        const auto at = status.find(key);
        if (at == std::string::npos) continue;
        const unsigned long long pending = std::stoull(status.substr(at + 9, 16), nullptr, 16);
        if ((pending & (1ULL << (SIGKILL - 1))) != 0) return true;
    }
    return false;
}

// Whether a descendant of the tool has ended with its run. Where the program is the subreaper of
// what its tool leaves, it reaps them: gone. Elsewhere orphans pass to init, which reaps them in
// its own time: killed is all the program can do.
inline bool descendant_ended(pid_t pid) {
    if (AUTO_PICK_HAVE_CHILD_SUBREAPER) return process_gone(pid);
    std::cout << "[   NOTE   ] no subreaper: the descendant is only checked to be ending\n";
    return process_ending(pid);
}
#else
using ProcessId = DWORD;

// Whether a descendant of the tool has ended with its run: termination on Windows completes
// after the call that asks for it returns, so this waits for it, within a bound.
inline bool descendant_ended(DWORD pid) {
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return true;  // no such process any more
    constexpr DWORD kBoundMs = 10000;
    const bool ended = WaitForSingleObject(process, kBoundMs) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}
#endif

// A process id a fake tool wrote to `file`.
inline ProcessId read_pid(const std::filesystem::path& file) {
    return static_cast<ProcessId>(std::stoul(read_file(file)));
}

#ifndef _WIN32
// Writes an executable /bin/sh script: the fake tools the tests run.
inline std::filesystem::path write_script(const std::filesystem::path& path,
                                          std::string_view body) {
    write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}
#endif

// Sets (or with nullopt removes) a variable for one scope and puts the old state back.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::optional<std::string>& value)
        : name_(name), previous_(environment_variable(name)) {
        (void)set_environment_variable(name_, value);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() { (void)set_environment_variable(name_, previous_); }

  private:
    const char* name_;
    std::optional<std::string> previous_;
};

#ifndef _WIN32
// The tool's "SigBlk:" and "SigIgn:" lines of /proc/self/status as a test expects them: with the
// two signals glibc keeps for itself (32 and 33) cleared from the ignored set. No program may
// reset those through its C library: a posix_spawn of glibc's, as the tests start the program
// with, leaves them ignored when its parent handles them, and a sanitizer's runtime resets one of
// them; what the tool has of them is the caller's, not the program's doing.
inline std::string without_inherited_libc_signals(std::string lines) {
    const std::size_t at = lines.find("SigIgn:\t");
    if (at == std::string::npos) return lines;
    const unsigned long long mask = std::stoull(lines.substr(at + 8, 16), nullptr, 16);
    std::array<char, 17> digits{};
    (void)std::snprintf(digits.data(), digits.size(), "%016llx", mask & ~(3ULL << 31));
    lines.replace(at + 8, 16, digits.data());
    return lines;
}
#endif

// The message of the case failure that `body` raises (as fail() reports it), which ends the body
// there; nothing when it raises none. Taken from GoogleTest, so the test running it does not fail.
template <typename Body>
std::optional<std::string> failure_in(Body&& body) {
    testing::TestPartResultArray failures;
    {
        const testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        try {
            std::forward<Body>(body)();
        } catch (const testing::AssertionException&) {  // NOLINT(bugprone-empty-catch): reported
        }
    }
    if (failures.size() == 0) return std::nullopt;
    std::string message = failures.GetTestPartResult(0).message();
    // Without the traces of the test that runs the body.
    if (const std::size_t at = message.find("\nGoogle Test trace:\n"); at != std::string::npos) {
        message.resize(at);
    }
    return message;
}

// Runs `command` with the options in the environment, as a case does: the result, or the case's
// failure with the words of a run that did not reach its end.
inline RunResult run(const ToolCommand& command) {
    const RunOptions options = run_options_now();
    RunOutcome outcome = ToolRun(command, options).wait(std::nullopt).value();
    if (RunResult* result = std::get_if<RunResult>(&outcome)) return std::move(*result);
    fail(failure_words(outcome, options));
}

}  // namespace test_support
