#pragma once

#include <gtest/gtest.h>

#include <concepts>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "case_failure.hpp"
#include "case_report.hpp"
#include "environment_lock.hpp"
#include "home_override.hpp"
#include "scratch_home.hpp"
#include "tool_run.hpp"

namespace auto_pick {

// Variables one case sets on the tool's command, in this order, after the baseline.
using CaseEnvironment = std::vector<std::pair<std::string, std::string>>;

// One captured stream as the checks see it: its bytes as captured. The checks look for ASCII,
// and no ASCII byte is ever part of an ill-formed sequence, so a needle is in the bytes exactly
// when it is in their decoded text; only a failure's message decodes them.
struct Stream {
    std::string_view label;  // "stdout" or "stderr", as the messages name it
    std::string_view bytes;
};

// A part of a failure's message: the program's own text, or a captured stream.
struct Part {
    template <std::convertible_to<std::string_view> Text>
    Part(const Text& text) noexcept : text(text) {}  // NOLINT(google-explicit-constructor)
    Part(const Stream& stream) noexcept              // NOLINT(google-explicit-constructor)
        : text(stream.bytes), stream(stream.label) {}
    std::string_view text;
    std::string_view stream;  // the stream's name; empty for the program's own text
};

// Joins `parts` into one message, sized once so the captured text is copied once, and decoded:
// each maximal ill-formed subpart becomes U+FFFD (the program's own parts are valid already). A
// stream shows as append_shown shows it.
[[nodiscard]] std::string joined(std::initializer_list<Part> parts);

// Whether `bytes` hold the auto-pick tag as a JSON encoder that escapes HTML characters writes it
// (Go's encoding/json by default): a JSON reader decodes it to the tag, the contract's text check
// does not see it.
[[nodiscard]] bool holds_escaped_tag(std::string_view bytes);

// The frame of every case, named as the cases' suite. SetUp takes, in the contract's order, the
// environment lock, a scratch home and the home override; the body seeds a live record where it
// needs one, runs the tool once and checks what came back; TearDown gives everything back in
// reverse (the home kept for a failing case when TAVIK_KEEP_FAILED_HOMES asks), then reports what
// the case gave the tool. The case's record is the fixture's: each step notes its part there.
class auto_pick_integration : public testing::Test {  // NOLINT(readability-identifier-naming)
  protected:
    void SetUp() override;
    void TearDown() override;

    // Seeds the live record of instance `tavik_id` in `session_id` in the home.
    void seed_live_record(std::string_view tavik_id, std::string_view session_id);

    // Runs the tool once in the home, with the baseline environment and then `environment`,
    // `payload` on its input. A run that does not reach its end fails the case at `where`.
    void run(std::string_view payload, const CaseEnvironment& environment = {},
             SourceLine where = SourceLine::current());
    [[nodiscard]] const RunResult& result() const noexcept { return *result_; }
    [[nodiscard]] Stream out() const noexcept { return {"stdout", result_->out}; }
    [[nodiscard]] Stream err() const noexcept { return {"stderr", result_->err}; }

    // Fails the case at `where` with `message`, followed by what the tool was given.
    [[noreturn]] void fail(std::string_view message,
                           SourceLine where = SourceLine::current()) const;
    // The check of a silent path: `needle` must not be in `stream`, or the case fails with
    // `statement` and the stream (and, for standard error, the first line holding it).
    void expect_absent(const Stream& stream, std::string_view needle, std::string_view statement,
                       SourceLine where = SourceLine::current());

    // Says `text` on the console as a note beside the case, and in the case's report.
    void note(const std::string& text);

  private:
    // What a case holds while it runs, made in this order and given back in reverse.
    struct Held {
        EnvironmentLockHolder lock = acquire_environment_lock();
        ScratchHome home = make_scratch_home();
        HomeOverride home_override = override_home(home.path());
    };

    // The home's release: kept with its rerun script and outputs for a failing case when homes
    // are kept, else removed, with what stays noted.
    void release_home();

    CaseRecord record_;
    std::optional<Held> held_;
    std::optional<RunResult> result_;
};

}  // namespace auto_pick
