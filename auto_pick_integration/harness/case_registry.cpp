#include "case_registry.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "case_failure.hpp"
#include "case_report.hpp"
#include "cases.hpp"
#include "failure_report.hpp"
#include "interruption.hpp"
#include "rerun_script.hpp"

namespace auto_pick {

namespace {

class IntegrationCase : public testing::Test {
  public:
    explicit IntegrationCase(void (*body)()) : body_(body) {}

    void TestBody() override {
        RecordProperty("kind", "integration");
        // Not run: the run still ends by the signal, so it cannot pass.
        if (const int sig = pending_interrupt(); sig != 0) {
            GTEST_SKIP() << interrupted_statement(sig) << " before the case started";
        }
        const testing::TestInfo& info = *testing::UnitTest::GetInstance()->current_test_info();
        CaseRecord record;
        record.name = std::string(info.test_suite_name()) + "." + info.name();
        record.label = info.name();
        set_case_record(&record);
        try {
            body_();
        } catch (const CaseFailure& failure) {
            report_failure(failure, tool_inputs(record));
        } catch (const std::exception& unexpected) {
            // Not raised by a check, so there is no line of the case body to point at.
            report_failure(CaseFailure(unexpected.what()), tool_inputs(record));
        }
        set_case_record(nullptr);
        for (const auto& [name, value] : report_properties(record)) {
            RecordProperty(name, reported_text(value, false));
        }
        if (record.kept_home) announce_kept_home(*record.kept_home);
        // Interrupted outside the tool's run: still reported as interrupted.
        if (const int sig = pending_interrupt(); sig != 0 && !HasFailure()) {
            report_failure(CaseFailure(interrupted_statement(sig)));
        }
        if (!HasFailure() && record.status && !record.status->success()) {
            record.notes.push_back(exit_note(*record.status));
        }
        // Also in the report, where CI shows properties beside a pass or a failure.
        std::string notes;
        for (const std::string& note : record.notes)
            notes.append(notes.empty() ? "" : "\n") += note;
        if (!notes.empty()) RecordProperty("note", reported_text(notes, false));
    }

  private:
    // Beside the failure: where the failing case's home was kept, and the script in it that
    // runs the tool again as the case did.
    static void announce_kept_home(const std::filesystem::path& kept) {
        const std::string script = (kept / kRerunScriptName).string();
        std::printf("auto_pick_integration: home kept; rerun the tool by hand: %s\n",
                    script.c_str());
        (void)std::fflush(stdout);
        RecordProperty("rerun_script", reported_text(script, false));
    }

    // Beside a pass whose tool failed (exited non-zero, killed by a signal, ended by an
    // exception): the silent cases pass whatever the exit status, so a crash or an error would
    // otherwise go unseen. Said on the console; the note goes into the report with the others.
    static std::string exit_note(const ExitStatus& status) {
        std::string note = std::string("the case passed, but tavik plugin-session-start ") +
                           (status.exited() ? "exited non-zero: " : "did not exit by itself: ") +
                           status.describe();
        std::printf("auto_pick_integration: note: %s\n", note.c_str());
        (void)std::fflush(stdout);
        return note;
    }

    void (*body_)();
};

}  // namespace

void register_cases() {
    for (const Case& entry : all_cases()) {
        testing::RegisterTest(
            "auto_pick_integration", std::string(entry.name).c_str(), nullptr, nullptr,
            entry.where.file, static_cast<int>(entry.where.line),
            [body = entry.body]() -> testing::Test* { return new IntegrationCase(body); });
    }
}

}  // namespace auto_pick
