// Entry of the launcher. Start-up grows here step by step.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::printf("Quill Marsh launcher\n");
  return 0;
}
