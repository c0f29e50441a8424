#pragma once

#include "case_failure.hpp"

// Hands a case's failure to GoogleTest for the test now running, at the failure's own source
// line, with the whole message, its controls escaped as escaped_controls does for the console
// it goes to; the report carries the same text.
void report_failure(const CaseFailure& failure);
