// The guard of the exports: the log line of a call with an invalid
// parameter, and the barrier that keeps an exception from crossing into the
// scripts (the call then ends with its failure answer).
#pragma once

#include <type_traits>
#include <utility>

namespace qm::runtime {

// Logs "<export_name> parameter is invalid".
void LogInvalidParameter(const char* export_name);

// Runs body() and returns its answer; an exception ends the call with
// `failure` instead.
template <typename R, typename Body>
  requires(!std::is_invocable_v<R&>)
R ExportBarrier(R failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return failure;
  }
}

// The same, first running on_failure() when the body threw: the export's
// own failure steps (its last error, its log line, an emptied out text). An
// exception from on_failure() is dropped.
template <typename R, typename Body, typename OnFailure>
R ExportBarrier(R failure, Body&& body, OnFailure&& on_failure) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
  }
  try {
    std::forward<OnFailure>(on_failure)();
  } catch (...) {
  }
  return failure;
}

// The same for an export without an answer.
template <typename Body>
void ExportBarrier(Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
  }
}

// The same for an export without an answer, with failure steps.
template <typename Body, typename OnFailure>
  requires std::is_invocable_v<Body&>
void ExportBarrier(Body&& body, OnFailure&& on_failure) noexcept {
  try {
    std::forward<Body>(body)();
    return;
  } catch (...) {
  }
  try {
    std::forward<OnFailure>(on_failure)();
  } catch (...) {
  }
}

}  // namespace qm::runtime
