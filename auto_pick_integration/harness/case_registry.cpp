#include "case_registry.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "case_failure.hpp"
#include "case_report.hpp"
#include "cases.hpp"
#include "failure_report.hpp"
#include "interruption.hpp"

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
        // Interrupted outside the tool's run: still reported as interrupted.
        if (const int sig = pending_interrupt(); sig != 0 && !HasFailure()) {
            CaseFailure failure(interrupted_statement(sig));
            report_failure(failure);
        }
    }

  private:
    void (*body_)();
};

void record_property(const std::string& name, const std::string& value) {
    testing::Test::RecordProperty(name, value);
}

}  // namespace

void register_cases() {
    set_property_recorder(record_property);
    for (const Case& entry : all_cases()) {
        testing::RegisterTest(
            "auto_pick_integration", std::string(entry.name).c_str(), nullptr, nullptr,
            entry.where.file, static_cast<int>(entry.where.line),
            [body = entry.body]() -> testing::Test* { return new IntegrationCase(body); });
    }
}
