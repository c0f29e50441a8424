#include "cases.hpp"

#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "case_failure.hpp"
#include "case_report.hpp"
#include "decoded_text.hpp"
#include "environment_lock.hpp"
#include "home_override.hpp"
#include "hook_contract.hpp"
#include "live_record.hpp"
#include "output_lines.hpp"
#include "scratch_home.hpp"
#include "tool_command.hpp"
#include "tool_run.hpp"

namespace {

bool contains(std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
}

// Runs one step of a case body; a failure raised inside it is reported at the body's line
// that took the step, not somewhere in the machinery.
template <typename Step>
decltype(auto) step(Step&& body, SourceLine where = SourceLine::current()) {
    try {
        return std::forward<Step>(body)();
    } catch (CaseFailure& failure) {
        failure.relocate(where);
        throw;
    }
}

// One captured stream as the checks see it.
struct Stream {
    std::string_view label;  // "stdout" or "stderr", as the messages name it
    DecodedText decoded;
    std::size_t captured;  // bytes captured, before decoding

    [[nodiscard]] std::string_view text() const noexcept { return decoded.text(); }
};

Stream decode_stream(std::string_view label, std::string_view bytes,
                     SourceLine where = SourceLine::current()) {
    try {
        return {label, decode(bytes), bytes.size()};
    } catch (const std::bad_alloc&) {
        fail("out of memory decoding " + std::string(label) + " (" + std::to_string(bytes.size()) +
                 " bytes captured)",
             where);
    }
}

// What a message says instead of the streams it would show when there is no memory to show
// them: the statement, then each stream by name with the bytes captured from it.
std::string not_shown(std::string_view statement, std::initializer_list<const Stream*> streams) {
    std::string message(statement);
    message += "; out of memory showing the evidence:";
    for (const Stream* stream : streams) {
        message.append(" ").append(stream->label).append(" ");
        message.append(std::to_string(stream->captured)).append(" bytes captured,");
    }
    message.back() = '.';
    return message;
}

// Joins `parts` into one message, sized once so the captured text is copied once.
std::string joined(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (const std::string_view part : parts) size += part.size();
    std::string message;
    message.reserve(size);
    for (const std::string_view part : parts) message.append(part);
    return message;
}

// Fails with the message `build` makes, which shows captured text; when there is no memory to
// make it, with the statement and the streams it would have shown, with their captured sizes.
template <typename Build>
[[noreturn]] void fail_showing(std::string_view statement,
                               std::initializer_list<const Stream*> shown, Build build,
                               SourceLine where = SourceLine::current()) {
    std::string message;
    try {
        message = build();
    } catch (const std::bad_alloc&) {
        message = not_shown(statement, shown);
    }
    fail(std::move(message), where);
}

// The check of a silent path: `needle` must not appear in the stream.
void expect_absent(const Stream& stream, std::string_view needle, std::string_view statement,
                   SourceLine where = SourceLine::current()) {
    if (contains(stream.text(), needle)) {
        fail_showing(
            statement, {&stream},
            [&] {
                return joined({statement, "; got ", stream.label, ":\n", stream.text()});
            },
            where);
    }
}

// Runs the tool with what it was given recorded before it starts, so that a tool that cannot
// start still shows them, and what came back recorded after it ends.
RunResult run_recorded(ToolCommand command) {
    record_command(command);
    RunResult result = run(std::move(command));
    record_result(result);
    return result;
}

}  // namespace

constexpr SourceLine kCleanStartupAt{__FILE__, __LINE__ + 1};
void emits_auto_pick_on_clean_startup() {
    const EnvironmentLockHolder lock = acquire_environment_lock();
    const ScratchHome home = step(make_scratch_home);
    record_scratch_home(home.path());
    const HomeOverride home_override = step([&] { return override_home(home.path()); });

    ToolCommand command = step([&] { return tool_command(home.path()); });
    set_payload(command, std::string(STARTUP_PAYLOAD));
    const RunResult result = step([&] { return run_recorded(std::move(command)); });
    const Stream out = decode_stream("stdout", result.out.view());
    const Stream err = decode_stream("stderr", result.err.view());

    if (!result.status.success()) {
        const std::string statement =
            "tavik plugin-session-start exited non-zero: status=" + result.status.describe();
        fail_showing(statement, {&err}, [&] {
            return joined({statement, " stderr=", err.text()});
        });
    }
    const auto line = first_auto_pick_candidate(out.text());
    if (!line) {
        constexpr std::string_view statement =
            "expected stdout to contain a hookSpecificOutput line with <zqt-live-auto-pick>";
        fail_showing(statement, {&out, &err}, [&] {
            return joined({statement, "; got stdout:\n", out.text(), "\nstderr:\n", err.text()});
        });
    }
    if (!contains(*line, R"("hookEventName":"SessionStart")")) {
        constexpr std::string_view statement = "envelope must carry SessionStart hookEventName";
        fail_showing(statement, {&out}, [&] { return joined({statement, "; got: ", *line}); });
    }
    if (!contains(*line, AUTO_PICK_TAG)) {
        constexpr std::string_view statement = "envelope must contain <zqt-live-auto-pick> tag";
        fail_showing(statement, {&out}, [&] { return joined({statement, "; got: ", *line}); });
    }
}

constexpr SourceLine kVeyraAt{__FILE__, __LINE__ + 1};
void rejects_veyra_wrapper_agent_type() {
    const EnvironmentLockHolder lock = acquire_environment_lock();
    const ScratchHome home = step(make_scratch_home);
    record_scratch_home(home.path());
    const HomeOverride home_override = step([&] { return override_home(home.path()); });

    ToolCommand command = step([&] { return tool_command(home.path()); });
    set_payload(command, std::string(WRAPPER_STARTUP_PAYLOAD));
    const RunResult result = step([&] { return run_recorded(std::move(command)); });
    const Stream out = decode_stream("stdout", result.out.view());
    const Stream err = decode_stream("stderr", result.err.view());
    expect_absent(out, AUTO_PICK_TAG, "veyra-wrapper session must NOT emit <zqt-live-auto-pick>");
    expect_absent(err, "auto-pick", "veyra-wrapper rejection must be SILENT on stderr");
}

constexpr SourceLine kHandoffAt{__FILE__, __LINE__ + 1};
void rejects_silently_when_handoff_child() {
    const EnvironmentLockHolder lock = acquire_environment_lock();
    const ScratchHome home = step(make_scratch_home);
    record_scratch_home(home.path());
    const HomeOverride home_override = step([&] { return override_home(home.path()); });

    ToolCommand command = step([&] { return tool_command(home.path()); });
    set_env(command, "TAVIK_HANDOFF_CHILD", "1");
    set_payload(command, std::string(STARTUP_PAYLOAD));
    const RunResult result = step([&] { return run_recorded(std::move(command)); });
    const Stream out = decode_stream("stdout", result.out.view());
    const Stream err = decode_stream("stderr", result.err.view());
    expect_absent(out, AUTO_PICK_TAG,
                  "TAVIK_HANDOFF_CHILD=1 must reject <zqt-live-auto-pick> emission");
    expect_absent(err, "auto-pick", "TAVIK_HANDOFF_CHILD=1 rejection must be SILENT on stderr");
}

constexpr SourceLine kClearAt{__FILE__, __LINE__ + 1};
void coexists_with_orbitane_reorientation_on_clear() {
    const EnvironmentLockHolder lock = acquire_environment_lock();
    const ScratchHome home = step(make_scratch_home);
    record_scratch_home(home.path());
    const HomeOverride home_override = step([&] { return override_home(home.path()); });

    step(
        [&] { seed_live_record(home.directory(), home.path(), CLEAR_TAVIK_ID, FIXED_SESSION_ID); });
    std::string payload = clear_payload(FIXED_SESSION_ID);
    ToolCommand command = step([&] { return tool_command(home.path()); });
    set_env(command, "TAVIK_SESSION_ID", std::string(FIXED_SESSION_ID));
    set_env(command, "ZQT_TRAMPOLINE_GUARD", "1");
    set_payload(command, std::move(payload));
    const RunResult result = step([&] { return run_recorded(std::move(command)); });
    const Stream out = decode_stream("stdout", result.out.view());
    const Stream err = decode_stream("stderr", result.err.view());
    expect_absent(out, AUTO_PICK_TAG,
                  "source=clear must NOT emit <zqt-live-auto-pick> (disjointness with "
                  "reorientation path)");
    expect_absent(err, "auto-pick", "source=clear path must be SILENT on auto-pick stderr");
}

SourceLine case_source(void (*body)()) noexcept {
    if (body == emits_auto_pick_on_clean_startup) return kCleanStartupAt;
    if (body == rejects_veyra_wrapper_agent_type) return kVeyraAt;
    if (body == rejects_silently_when_handoff_child) return kHandoffAt;
    if (body == coexists_with_orbitane_reorientation_on_clear) return kClearAt;
    return SourceLine::current();
}
