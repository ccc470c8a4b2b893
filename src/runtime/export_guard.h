// The guard of the exports: the log line of a call with an invalid
// parameter, and the barrier that keeps an exception from crossing into the
// scripts (the call then ends with its failure answer).
#pragma once

#include <utility>

// Logs "<export_name> parameter is invalid".
void LogInvalidParameter(const char* export_name);

// Runs body() and returns its answer; an exception ends the call with
// `failure` instead.
template <typename R, typename Body>
R ExportBarrier(R failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return failure;
  }
}

// The same for an export without an answer.
template <typename Body>
void ExportBarrier(Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
  }
}
