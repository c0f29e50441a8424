#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "interruption.hpp"
#include "path_text.hpp"
#include "process_environment.hpp"
#include "tool_process.hpp"
#include "unique_handle.hpp"
#include "windows_text.hpp"

namespace auto_pick {

namespace {

[[noreturn]] void run_failed_with(std::string what, DWORD error,
                                  RunError::Kind kind = RunError::Kind::failed) {
    throw RunError{kind, std::move(what), system_message(error),
                   std::error_code(static_cast<int>(error), std::system_category())};
}

struct Pipe {
    Handle read;
    Handle write;
};

// A pipe whose ends nothing inherits; the child's end is made inheritable just for its start.
Pipe make_pipe() {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, nullptr, 0)) {
        run_failed_with("cannot create a pipe", GetLastError());
    }
    return {Handle(read), Handle(write)};
}

// One argument as the C runtime's command-line parser reads it back: quoted when it holds
// blanks or quotes (or is empty), with the backslashes before a quote doubled.
void append_argument(std::wstring& line, const std::wstring& argument) {
    if (!line.empty()) line += L' ';
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// The environment as CreateProcessW takes it: NAME=value entries, each ended by a NUL, then one
// more NUL.
std::wstring environment_block(const std::vector<std::string>& entries) {
    std::wstring block;
    for (const std::string& entry : entries) {
        block += widen(entry);
        block += L'\0';
    }
    if (block.empty()) block += L'\0';
    block += L'\0';
    return block;
}

// The tool and everything it starts, in a job of their own: ending the job ends them all, and
// a job whose last handle closes (this program dying included) kills what is left in it.
class JobbedTool {
  public:
    JobbedTool(Handle process, Handle job) noexcept
        : process_(std::move(process)), job_(std::move(job)) {}
    JobbedTool(const JobbedTool&) = delete;
    JobbedTool& operator=(const JobbedTool&) = delete;
    ~JobbedTool() { end(); }

    [[nodiscard]] HANDLE process() const noexcept { return process_.get(); }

    void end() noexcept {
        if (job_.open()) TerminateJobObject(job_.get(), 1);
    }

  private:
    Handle process_;
    Handle job_;
};

JobbedTool start(const ToolCommand& command, const RunLimits& limits, const Pipe& in,
                 const Pipe& out, const Pipe& err) {
    const std::vector<std::string>& launcher = limits.launcher;
    std::wstring line;
    for (const std::string& part : launcher) append_argument(line, widen(part));
    append_argument(line, command.executable.native());
    for (const std::string& argument : command.arguments) append_argument(line, widen(argument));
    std::wstring environment = environment_block(tool_environment(command, limits));
    const std::string shown = launcher.empty() ? path_text(command.executable) : launcher.front();

    // Exactly the three ends are inherited: only they are inheritable, and only for this start,
    // and the attribute list names them (where the system honours it, nothing else could be).
    std::array<HANDLE, 3> inherited = {in.read.get(), out.write.get(), err.write.get()};
    for (const HANDLE handle : inherited) {
        if (!SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
            run_failed_with("cannot prepare a pipe", GetLastError());
        }
    }
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
        !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited.data(), sizeof inherited, nullptr, nullptr)) {
        run_failed_with(shown, GetLastError(), RunError::Kind::not_started);
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in.read.get();
    startup.StartupInfo.hStdOutput = out.write.get();
    startup.StartupInfo.hStdError = err.write.get();
    startup.lpAttributeList = attributes;

    Handle job(CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION job_limits{};
    job_limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!job.open() || !SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation,
                                                &job_limits, sizeof job_limits)) {
        run_failed_with("cannot make a job for the tool", GetLastError());
    }

    // Started suspended, so that it is in the job before it can start anything itself; in a
    // process group of its own, so that a Ctrl-C meant for the program does not reach it.
    PROCESS_INFORMATION started{};
    const BOOL ok = CreateProcessW(launcher.empty() ? command.executable.c_str() : nullptr,
                                   line.data(), nullptr, nullptr, TRUE,
                                   CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                                       CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP,
                                   environment.data(), nullptr, &startup.StartupInfo, &started);
    const DWORD start_error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    for (const HANDLE handle : inherited) SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    if (!ok) run_failed_with(shown, start_error, RunError::Kind::not_started);
    const Handle thread(started.hThread);
    Handle process(started.hProcess);
    if (!AssignProcessToJobObject(job.get(), process.get())) {
        const DWORD error = GetLastError();
        TerminateProcess(process.get(), 1);
        run_failed_with("cannot place the tool in a job", error);
    }
    ResumeThread(thread.get());
    return {std::move(process), std::move(job)};
}

// Reads one output stream to its end (every writer gone). The outcome travels back to the
// waiting thread, which reports it: the limit passed, or a read that failed.
struct Capture {
    std::string bytes;
    bool passed_limit = false;  // the stream went past the capture limit
    DWORD error = ERROR_SUCCESS;

    [[nodiscard]] bool troubled() const noexcept { return passed_limit || error != ERROR_SUCCESS; }
};

// Reads until the writers close or the stream goes past `limit`; the waiting thread then ends the
// tool (left writing to a pipe nobody reads, it would hold the run to its deadline) and reports
// the outcome.
Capture drain(HANDLE from, std::size_t limit) {
    Capture capture;
    std::array<char, kReadChunk> chunk;
    while (true) {
        DWORD n = 0;
        if (!ReadFile(from, chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr)) {
            const DWORD error = GetLastError();
            if (error != ERROR_BROKEN_PIPE) capture.error = error;
            return capture;
        }
        if (n == 0) return capture;  // the writers closed
        if (n > limit - capture.bytes.size()) {
            capture.passed_limit = true;
            return capture;
        }
        capture.bytes.append(chunk.data(), n);
    }
}

// Writes the whole payload, then closes the tool's input. A tool that stops reading ends the
// writing: what it got is all.
void feed(Handle input, std::string_view payload) {
    while (!payload.empty()) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(payload.size(), 1U << 20));
        if (!WriteFile(input.get(), payload.data(), chunk, &n, nullptr)) return;
        payload.remove_prefix(n);
    }
}

// Whether `capture` ended in trouble; fails the run with it.
void check(Capture& capture, const char* stream) {
    if (capture.passed_limit) throw RunError{RunError::Kind::past_capture_limit, stream, {}, {}};
    if (capture.error != ERROR_SUCCESS) {
        run_failed_with(std::string("reading ") + stream, capture.error);
    }
}

// The waiting thread looks for interrupts and the clock between waits of at most this long.
constexpr auto kLookEvery = std::chrono::milliseconds(50);

// Milliseconds from now until `until`, at most kLookEvery.
DWORD wait_ms(std::optional<std::chrono::steady_clock::time_point> until) {
    auto bound = kLookEvery;
    if (until) {
        const auto left = *until - std::chrono::steady_clock::now();
        bound = std::min(bound, std::chrono::ceil<std::chrono::milliseconds>(
                                    std::max(left, std::chrono::steady_clock::duration::zero())));
    }
    return static_cast<DWORD>(bound.count());
}

// A writer and one reader per stream, so that a tool filling one pipe while nobody reads the
// other cannot stall, and the waiting thread stays free to notice an interrupt.
class Run final : public ToolProcess {
  public:
    Run(const ToolCommand& command, const RunLimits& limits)
        : in_(make_pipe()),
          out_(make_pipe()),
          err_(make_pipe()),
          tool_(start(command, limits, in_, out_, err_)),
          payload_(command.payload.value_or("")) {
        in_.read.reset();
        out_.write.reset();
        err_.write.reset();
        try {
            writer_ = std::async(std::launch::async, feed, std::move(in_.write),
                                 std::string_view(payload_));
            out_reader_ =
                std::async(std::launch::async, drain, out_.read.get(), limits.capture_limit);
            err_reader_ =
                std::async(std::launch::async, drain, err_.read.get(), limits.capture_limit);
        } catch (const std::system_error& e) {
            tool_.end();  // so that the threads already started finish
            throw RunError{RunError::Kind::failed, "cannot start a thread", e.what(), e.code()};
        }
    }

    // Ended first, so that the pipes close and the threads finish before anything they use goes.
    ~Run() { tool_.end(); }

    // Takes a reader's outcome once it is ready (or at once when `wait` says so).
    static void collect(std::future<Capture>& reader, std::optional<Capture>& into,
                        bool wait_for_it) {
        if (!reader.valid()) return;
        if (!wait_for_it && reader.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            return;
        }
        into = reader.get();
    }

    [[nodiscard]] bool wait(std::optional<Clock::time_point> until) override;
    [[nodiscard]] std::string stopped_by() override;
    [[nodiscard]] std::optional<std::string> exit_description() override;
    std::optional<ExitStatus> end() override;
    void take_outputs(std::string& out, std::string& err) override;

  private:
    Pipe in_;
    Pipe out_;
    Pipe err_;
    JobbedTool tool_;
    std::string payload_;
    std::future<void> writer_;
    std::future<Capture> out_reader_;
    std::future<Capture> err_reader_;
    std::optional<Capture> out_capture_;
    std::optional<Capture> err_capture_;
};

bool Run::wait(std::optional<Clock::time_point> until) {
    collect(out_reader_, out_capture_, false);
    collect(err_reader_, err_capture_, false);
    for (const auto& [capture, stream] : {std::pair{&out_capture_, "standard output"},
                                          std::pair{&err_capture_, "standard error"}}) {
        if (*capture && (*capture)->troubled()) {
            tool_.end();
            check(**capture, stream);
        }
    }
    if (writer_.valid() && writer_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        writer_.get();
    }
    if (writer_.valid()) {
        writer_.wait_for(std::chrono::milliseconds(wait_ms(until)));
    } else if (out_reader_.valid()) {
        out_reader_.wait_for(std::chrono::milliseconds(wait_ms(until)));
    } else if (err_reader_.valid()) {
        err_reader_.wait_for(std::chrono::milliseconds(wait_ms(until)));
    } else {
        const DWORD waited = WaitForSingleObject(tool_.process(), wait_ms(until));
        if (waited == WAIT_FAILED) run_failed_with("waiting for the tool to exit", GetLastError());
        return waited == WAIT_OBJECT_0;
    }
    return false;
}

std::string Run::stopped_by() {
    return {};  // nothing stops a Windows process for good short of a debugger
}

std::optional<std::string> Run::exit_description() {
    DWORD code = 0;
    if (WaitForSingleObject(tool_.process(), 0) == WAIT_OBJECT_0 &&
        GetExitCodeProcess(tool_.process(), &code)) {
        return ExitStatus{static_cast<int>(code)}.describe();
    }
    return std::nullopt;
}

std::optional<ExitStatus> Run::end() {
    DWORD code = 0;
    if (!GetExitCodeProcess(tool_.process(), &code)) {
        run_failed_with("waiting for the tool to exit", GetLastError());
    }
    tool_.end();  // whatever the tool left running ends with it
    return ExitStatus{static_cast<int>(code)};
}

void Run::take_outputs(std::string& out, std::string& err) {
    // Once the tool has ended, the readers reach the end of their pipes.
    collect(out_reader_, out_capture_, true);
    collect(err_reader_, err_capture_, true);
    if (out_capture_) out = std::move(out_capture_->bytes);
    if (err_capture_) err = std::move(err_capture_->bytes);
}

}  // namespace

std::unique_ptr<ToolProcess> start_tool(const ToolCommand& command, const RunLimits& limits) {
    return std::make_unique<Run>(command, limits);
}

}  // namespace auto_pick
