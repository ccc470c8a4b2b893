// One template under /tmp itself, one under the temporary folder.
#include "unit/common/temp_folder.h"
void Make() {
  char fixed[] = "/tmp/qm-fixed-XXXXXX";
  std::string good = qm::test::TempPath("qm-good-XXXXXX");
}
