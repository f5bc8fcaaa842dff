/*
 * Checks that FailErrno builds a message from the operation, a space, the name, a colon and the
 * lowercase system reason. An empty name drops itself and its space. The errno is kept in
 * sysErrno, while Fail sets sysErrno to 0.
 */
#include "platform/result.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace lanternwick::platform {
namespace {

TEST(FailErrno, NamesOperationPathAndReason) {
  struct Case {
    int err;
    const char* op;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {ENOENT, "open", "/x/y", "open /x/y: no such file or directory"},
      {EACCES, "open", "/x/state.json", "open /x/state.json: permission denied"},
      {EXDEV, "mkdir", "out/x", "mkdir out/x: invalid cross-device link"},
      {ENOTEMPTY, "remove", "a b", "remove a b: directory not empty"},
      {ERANGE, "getwd", "", "getwd: numerical result out of range"},
  };
  for (const Case& c : cases) {
    const Error e = FailErrno(c.err, c.op, c.name);
    EXPECT_EQ(e.message, c.want);
    EXPECT_EQ(e.sysErrno, c.err) << c.want;
  }
  EXPECT_EQ(Fail("password is required for a new user").sysErrno, 0);
}

}  // namespace
}  // namespace lanternwick::platform
