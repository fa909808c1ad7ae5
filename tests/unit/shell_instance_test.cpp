// The single-instance guard: on Windows the second guard of a session finds the first (here within one
// process, which holds the name after the first call); elsewhere every start is the first.
#include <gtest/gtest.h>

#include "platform/system.h"
#include "shell/instance.h"

namespace shell = nimbra::shell;

TEST(InstanceGuard, SecondGuardFindsTheFirstWhereTheSystemHasOne) {
  EXPECT_TRUE(shell::acquire_instance_guard());
  EXPECT_EQ(shell::acquire_instance_guard(), !nimbra::platform::IS_WINDOWS);
  // No window of a running instance to bring forward from a test.
  EXPECT_FALSE(shell::focus_running_instance());
}
