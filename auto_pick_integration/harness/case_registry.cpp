#include "case_registry.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "case_failure.hpp"
#include "case_report.hpp"
#include "cases.hpp"
#include "failure_report.hpp"
#include "interruption.hpp"
#include "rerun_script.hpp"
#include "scratch_home.hpp"

namespace {

class IntegrationCase : public testing::Test {
  public:
    explicit IntegrationCase(void (*body)()) : body_(body) {}

    void TestBody() override {
        RecordProperty("kind", "integration");
        if (const int sig = pending_interrupt(); sig != 0) {
            CaseFailure failure(interrupted_statement(sig) + " before the case started");
            report_failure(failure);
            return;
        }
        try {
            body_();
        } catch (CaseFailure& failure) {
            report_failure(failure);
        } catch (const std::exception& unexpected) {
            // Not raised by a check, so there is no line of the case body to point at.
            CaseFailure failure(unexpected.what());
            report_failure(failure);
        }
        if (const std::optional<std::filesystem::path> kept = take_kept_home()) {
            announce_kept_home(*kept);
        }
        // Interrupted outside the tool's run: still reported as interrupted.
        if (const int sig = pending_interrupt(); sig != 0 && !HasFailure()) {
            CaseFailure failure(interrupted_statement(sig));
            report_failure(failure);
        }
    }

  private:
    // Beside the failure: where the failing case's home was kept, and the script in it that
    // runs the tool again as the case did.
    static void announce_kept_home(const std::filesystem::path& kept) {
        const std::string script = (kept / kRerunScriptName).string();
        std::printf("auto_pick_integration: home kept; rerun the tool by hand: %s\n",
                    script.c_str());
        (void)std::fflush(stdout);
        RecordProperty("rerun_script", script);
    }

    void (*body_)();
};

// The keeper of failing cases' homes: the rerun script of the case failing on this thread.
KeptHome rerun_files() {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) return {};
    std::optional<std::string> script =
        rerun_script(std::string(info->test_suite_name()) + "." + info->name());
    if (!script) return {};
    return {info->name(), {KeptFile{kRerunScriptName, std::move(*script)}}};
}

void record_property(const std::string& name, const std::string& value) {
    testing::Test::RecordProperty(name, value);
}

}  // namespace

void register_cases() {
    set_property_recorder(record_property);
    if (keeping_failed_homes()) set_home_keeper(rerun_files);
    for (const Case& entry : all_cases()) {
        testing::RegisterTest(
            "auto_pick_integration", std::string(entry.name).c_str(), nullptr, nullptr,
            entry.where.file, static_cast<int>(entry.where.line),
            [body = entry.body]() -> testing::Test* { return new IntegrationCase(body); });
    }
}
