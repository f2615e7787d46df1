// The main of every test program: the process state lives from start-up to shutdown,
// as in the client itself.
#include <gtest/gtest.h>

#include "foundation/ex_funcs_process.h"

int main(int argc, char** argv) {
  qelt::process_startup();
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  qelt::process_shutdown();
  return rc;
}
