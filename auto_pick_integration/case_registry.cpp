/*
 * Turns a fixed table of named case bodies into GoogleTest tests at run time. register_cases()
 * walks the table and gives GoogleTest a factory per entry; when a test is run, its factory builds
 * an IntegrationCase around the body, and TestBody() calls it and turns a thrown exception into a
 * test failure. Since the tests exist only once register_cases() has run, it must be called before
 * RUN_ALL_TESTS().
 */
#include "case_registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <exception>
#include <string>

#include "interruption.hpp"
#include "scenarios.hpp"

namespace {

constexpr std::array kCases = {
    CaseEntry{"coexists_with_orbitane_reorientation_on_clear",
              coexists_with_orbitane_reorientation_on_clear},
    CaseEntry{"emits_auto_pick_on_clean_startup", emits_auto_pick_on_clean_startup},
    CaseEntry{"rejects_silently_when_handoff_child", rejects_silently_when_handoff_child},
    CaseEntry{"rejects_veyra_wrapper_agent_type", rejects_veyra_wrapper_agent_type},
};

// string_view compares bytes as unsigned char, which is byte order.
static_assert(std::ranges::is_sorted(kCases, {}, &CaseEntry::name),
              "the case registry must stay sorted by name");

class IntegrationCase : public testing::Test {
  public:
    explicit IntegrationCase(void (*body)()) : body_(body) {}

    // Catches every std::exception, not just CaseFailure, so a std::bad_alloc from a body is
    // reported in the same form. The pending signal is looked at after the body has ended, and
    // HasFailure() keeps an already failed case from getting a second failure.
    void TestBody() override {
        RecordProperty("kind", "integration");
        try {
            body_();
        } catch (const std::exception& failure) {
            // Reported without GoogleTest's "Failed" preamble: the message is the whole text.
            GTEST_NONFATAL_FAILURE_(failure.what());
        }
        // Interrupted outside the tool's run: still reported as interrupted.
        if (const int sig = pending_interrupt(); sig != 0 && !HasFailure()) {
            GTEST_NONFATAL_FAILURE_(interrupted_statement(sig).c_str());
        }
    }

  private:
    void (*body_)();
};

}  // namespace

std::span<const CaseEntry> case_registry() noexcept {
    return kCases;
}

void register_cases() {
    for (const CaseEntry& entry : kCases) {
        // The temporary string supplies the terminating NUL that a string_view does not promise;
        // it lives until the call returns, and GoogleTest keeps its own copy of the name.
        testing::RegisterTest("auto_pick_integration", std::string(entry.name).c_str(), nullptr,
                              nullptr, __FILE__, __LINE__, [body = entry.body]() -> testing::Test* {
                                  // GoogleTest takes ownership of the object and deletes it after
                                  // the test.
                                  return new IntegrationCase(body);
                              });
    }
}
