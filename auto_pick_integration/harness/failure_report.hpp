#pragma once

#include <string>

#include "case_failure.hpp"

// Hands a case's failure to GoogleTest for the test now running, at the failure's own source
// line, with the whole message (a NUL shown as GoogleTest shows it, "\0"). The message is
// taken out of the failure, not copied: GoogleTest makes the copies it keeps, and ours is
// released before it does.
void report_failure(CaseFailure& failure);

// Writes NUL bytes as the two characters "\0", in place, the way GoogleTest shows them.
void escape_nul_bytes(std::string& text);

// Replaces GoogleTest's console printer with one that prints failures the same way without
// first copying them into a string stream (three more copies of a large message), and
// forwards every other event unchanged. Call after InitGoogleTest.
void install_failure_printer();
