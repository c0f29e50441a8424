#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "tool_process.hpp"
#include "windows_text.hpp"

namespace auto_pick {

namespace {

[[noreturn]] void run_failed_with(std::string what, DWORD error,
                                  RunError::Kind kind = RunError::Kind::failed) {
    throw RunError{kind, std::move(what), system_message(error),
                   std::error_code(static_cast<int>(error), std::system_category())};
}

// Exit codes with both top bits set are NTSTATUS errors: the process died of an exception
// (0xC0000005, an access violation) rather than choosing its code.
constexpr DWORD kExceptionBits = 0xC0000000;

// The waiting thread looks for interrupts and the clock between waits of at most this long.
constexpr int kLookEveryMs = 50;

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

// Reads `from` into `capture` until every writer has closed it. A failure (past the limit, or a
// read) travels back to the waiting thread, which ends the tool (left writing to a pipe nobody
// reads, it would hold the run to its deadline) and reports it.
void drain(HANDLE from, Capture& capture) {
    while (true) {
        const std::span<char> room = capture.room();
        const auto most = static_cast<DWORD>(std::min<std::size_t>(room.size(), 1U << 30));
        DWORD n = 0;
        if (!ReadFile(from, room.data(), most, &n, nullptr)) {
            const DWORD error = GetLastError();
            if (error == ERROR_BROKEN_PIPE) return;
            run_failed_with(std::string("reading ") + capture.stream(), error);
        }
        if (n == 0) return;  // the writers closed
        capture.filled(n);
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

}  // namespace

bool ExitStatus::success() const noexcept {
    return raw == 0;
}

bool ExitStatus::exited() const noexcept {
    return (static_cast<DWORD>(raw) & kExceptionBits) != kExceptionBits;
}

std::string ExitStatus::describe() const {
    const auto code = static_cast<DWORD>(raw);
    if ((code & kExceptionBits) == kExceptionBits) {
        char hex[16];
        (void)std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
        return std::string("exception ") + hex;
    }
    return "exit code " + std::to_string(raw);
}

// Neither end is inheritable; the tool's end is made so just for its start.
Pipe make_pipe() {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, nullptr, 0)) {
        run_failed_with("cannot create a pipe", GetLastError());
    }
    return {Handle(read), Handle(write)};
}

ToolProcess::ToolProcess(ToolStart start)
    : payload_(std::move(start.payload)),
      out_(start.capture_limit, "standard output"),
      err_(start.capture_limit, "standard error") {
    Pipe in = make_pipe();
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    std::wstring line;
    for (const std::string& part : start.argv) append_argument(line, widen(part));
    std::wstring environment = environment_block(start.env);
    const std::string& shown = start.argv.front();
    const std::wstring program = widen(shown);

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

    job_ = Handle(CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION job_limits{};
    job_limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!job_.open() || !SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation,
                                                 &job_limits, sizeof job_limits)) {
        run_failed_with("cannot make a job for the tool", GetLastError());
    }

    // Started suspended, so that it is in the job before it can start anything itself; in a
    // process group of its own, so that a Ctrl-C meant for the program does not reach it.
    PROCESS_INFORMATION started{};
    const BOOL ok = CreateProcessW(start.launched ? nullptr : program.c_str(), line.data(), nullptr,
                                   nullptr, TRUE,
                                   CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                                       CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP,
                                   environment.data(), nullptr, &startup.StartupInfo, &started);
    const DWORD start_error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    for (const HANDLE handle : inherited) SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    if (!ok) run_failed_with(shown, start_error, RunError::Kind::not_started);
    const Handle thread(started.hThread);
    process_ = Handle(started.hProcess);
    if (!AssignProcessToJobObject(job_.get(), process_.get())) {
        const DWORD error = GetLastError();
        TerminateProcess(process_.get(), 1);
        run_failed_with("cannot place the tool in a job", error);
    }
    ResumeThread(thread.get());
    out_read_ = std::move(out.read);
    err_read_ = std::move(err.read);
    try {
        writer_ =
            std::async(std::launch::async, feed, std::move(in.write), std::string_view(payload_));
        out_reader_ = std::async(std::launch::async, drain, out_read_.get(), std::ref(out_));
        err_reader_ = std::async(std::launch::async, drain, err_read_.get(), std::ref(err_));
    } catch (const std::system_error& e) {
        TerminateJobObject(job_.get(), 1);  // so that the threads already started finish
        throw RunError{RunError::Kind::failed, "cannot start a thread", e.what(), e.code()};
    }
}

ToolProcess::~ToolProcess() {
    // First, so that the pipes close and the threads finish before anything they use goes.
    if (job_.open()) TerminateJobObject(job_.get(), 1);
}

bool ToolProcess::wait(std::optional<Clock::time_point> until) {
    // What has finished is taken first: a reader's failure is the run's, at once.
    for (std::future<void>* task : {&out_reader_, &err_reader_, &writer_}) {
        if (task->valid() && task->wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            task->get();
        }
    }
    const int ms = wait_ms(until, kLookEveryMs);
    for (std::future<void>* task : {&writer_, &out_reader_, &err_reader_}) {
        if (task->valid()) {
            (void)task->wait_for(std::chrono::milliseconds(ms));
            return false;
        }
    }
    const DWORD waited = WaitForSingleObject(process_.get(), static_cast<DWORD>(ms));
    if (waited == WAIT_FAILED) run_failed_with("waiting for the tool to exit", GetLastError());
    return waited == WAIT_OBJECT_0;
}

std::string ToolProcess::stopped_by() {
    return {};  // nothing stops a Windows process for good short of a debugger
}

std::optional<std::string> ToolProcess::exit_description() {
    DWORD code = 0;
    if (WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0 &&
        GetExitCodeProcess(process_.get(), &code)) {
        return ExitStatus{static_cast<int>(code)}.describe();
    }
    return std::nullopt;
}

std::optional<ExitStatus> ToolProcess::end() {
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.get(), &code)) {
        run_failed_with("waiting for the tool to exit", GetLastError());
    }
    TerminateJobObject(job_.get(), 1);  // whatever the tool left running ends with it
    return ExitStatus{static_cast<int>(code)};
}

void ToolProcess::take_outputs(std::string& out, std::string& err) {
    // Once the tool has ended, the readers reach the end of their pipes.
    for (std::future<void>* reader : {&out_reader_, &err_reader_}) {
        try {
            if (reader->valid()) reader->get();
        } catch (const RunError&) {
            // What is captured is all there is: the run has ended already.
        }
    }
    out = out_.take();
    err = err_.take();
}

}  // namespace auto_pick
