#pragma once

#include <string_view>

namespace kiv {

// One log line per start-up step, "[kiv] start-up +0.412 s: <step>", counted
// from the process's beginning, so that a slow start shows where its time
// went. Each step is logged the first time only; once the site has loaded
// (the step "site loaded") the timeline ends and later calls log nothing.
void logStartupStep(std::string_view step);

}  // namespace kiv
