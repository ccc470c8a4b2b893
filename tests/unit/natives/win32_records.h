// The records of the system-named exports as the scripts declare them (the
// launcher's headers only name them).
#pragma once

#include <cstdint>

struct FILETIME {
  uint32_t low, high;
};
struct WIN32_FIND_DATAA {
  uint32_t attributes;
  FILETIME creation, access, write;
  uint32_t size_high, size_low, reserved0, reserved1;
  char name[260];
  char short_name[14];
};
struct RM_PROCESS_INFO {
  uint32_t pid;
  FILETIME start;
  char16_t app_name[256];
  char16_t service_name[64];
  int32_t app_type;
  uint32_t app_status, session_id;
  int32_t restartable;
};
