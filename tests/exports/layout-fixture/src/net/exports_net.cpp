/*
 * Defines the layout fixture's exports, each giving a fixed number through ExportBarrier with 0 as
 * the failure answer. Only qm_layout_good carries QM_EXPORT at its definition; the others'
 * declarations sit in several headers.
 */
#include "net/exports_net.h"

// 1 for any non-null path and 0 for null.
QM_EXPORT int32_t qm_layout_good(const char* path) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t { return path ? 1 : 0; });
}

int32_t qm_layout_no_contract(const char* path) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t { return path ? 1 : 0; });
}

int32_t qm_layout_first_of_two(void) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t { return 1; });
}

int32_t qm_layout_second_of_two(void) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t { return 2; });
}

int32_t qm_layout_empty_contract(void) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t { return 3; });
}

int32_t qm_layout_block_comment(void) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t { return 4; });
}

// Its only declaration is in sockets.cpp.
int32_t qm_layout_in_cpp(void) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t { return 5; });
}

// Declared in net_exports.h.
int32_t qm_layout_in_other_header(void) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t { return 6; });
}

// Declared in net/deep/exports_deep.h.
int32_t qm_layout_in_deep_header(void) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t { return 7; });
}
