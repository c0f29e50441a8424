#pragma once

#include <span>
#include <string_view>

struct CaseEntry {
    std::string_view name;
    void (*body)();
};

// Every case of the program, sorted by name in byte order.
[[nodiscard]] std::span<const CaseEntry> case_registry() noexcept;

// Registers the cases with GoogleTest, in registry order, under the suite
// "auto_pick_integration". A CaseFailure (or any other exception) leaving a case body becomes a
// test failure whose text is the exception's whole message, at the failed check's line. What
// each case gave the tool goes into the report as the test's properties.
void register_cases();
