// Two data values exported from the executable: the hybrid-graphics drivers
// read them at process start and run the process on the discrete GPU. They
// are data, not functions, so they stay out of exports_hardware.h (the scripts'
// declarations are generated from there).
#pragma once

#include <cstdint>

extern "C" {
__attribute__((visibility("default"))) extern uint32_t NvOptimusEnablement;
__attribute__((visibility("default"))) extern uint32_t AmdPowerXpressRequestHighPerformance;
}
