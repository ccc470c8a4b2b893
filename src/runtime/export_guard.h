// The guard of the exports: the log line of a call with an invalid
// parameter, and the barrier that keeps an exception from crossing into the
// scripts (the call then logs the export's name and the error, and ends with
// its failure answer).
#pragma once

#include <type_traits>
#include <utility>

namespace qm::runtime {

// Logs "<export_name> parameter is invalid".
void LogInvalidParameter(const char* export_name);

// Logs "<export> failed: <error>" for the exception in flight (called inside
// a catch). `function` is the enclosing function's name as the compiler
// gives it (a bare name or a whole signature); the export's name is taken
// from it. Never throws.
void LogExportFailure(const char* function) noexcept;

// Runs body() and returns its answer; an exception is logged and ends the
// call with `failure` instead. `where` is the calling export's name, filled
// in at the call (a compiler builtin both GCC and clang have; clang 14 has
// no std::source_location over this standard library).
template <typename R, typename Body>
requires(!std::is_invocable_v<R&>) R ExportBarrier(R failure, Body&& body, const char* where = __builtin_FUNCTION())
noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    LogExportFailure(where);
    return failure;
  }
}

// The same, first running on_failure() when the body threw: the export's
// own failure steps (its last error, its log line, an emptied out text). An
// exception from on_failure() is dropped.
template <typename R, typename Body, typename OnFailure>
R ExportBarrier(R failure, Body&& body, OnFailure&& on_failure, const char* where = __builtin_FUNCTION()) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    LogExportFailure(where);
  }
  try {
    std::forward<OnFailure>(on_failure)();
  } catch (...) {
  }
  return failure;
}

// The same for an export without an answer.
template <typename Body>
void ExportBarrier(Body&& body, const char* where = __builtin_FUNCTION()) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    LogExportFailure(where);
  }
}

// The same for an export without an answer, with failure steps.
template <typename Body, typename OnFailure>
requires std::is_invocable_v<Body&>
void ExportBarrier(Body&& body, OnFailure&& on_failure, const char* where = __builtin_FUNCTION()) noexcept {
  try {
    std::forward<Body>(body)();
    return;
  } catch (...) {
    LogExportFailure(where);
  }
  try {
    std::forward<OnFailure>(on_failure)();
  } catch (...) {
  }
}

}  // namespace qm::runtime
