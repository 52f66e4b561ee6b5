// The helper every file-name writer opens and closes its target through:
// each step's failure gives the writer's own code, and the writer's result
// passes through otherwise.
#include <gtest/gtest.h>

#include <string>

#include "core/file_target.h"
#include "support/testing.h"

namespace {

TEST(FileTargetTest, EachStepGivesTheWritersCode) {
  const tiv::FileTargetCodes codes{-101, -102};
  const std::string dir = tt::TempDir();
  int calls = 0;
  auto write = [&](FILE *f) {
    ++calls;
    return std::fputs("some bytes", f) >= 0 ? TIV_OK : TIV_ERR_FILE;
  };
  struct Case {
    const char *what;
    std::string name;
    int result;
    int calls;
  };
  const Case cases[] = {
      {"written", dir + "/out.bin", TIV_OK, 1},
      {"no folder to create it in", dir + "/missing/out.bin", -101, 0},
      // The bytes stay buffered until the close, which then fails.
      {"close fails on a full device", "/dev/full", -102, 1},
  };
  for (const Case &c : cases) {
    calls = 0;
    EXPECT_EQ(tiv::WriteFileTarget(c.name.c_str(), codes, write), c.result) << c.what;
    EXPECT_EQ(calls, c.calls) << c.what;
  }
  EXPECT_EQ(tt::ReadFileBytes(dir + "/out.bin"), "some bytes");
  // A writer's own failure is kept even when the close succeeds.
  EXPECT_EQ(tiv::WriteFileTarget((dir + "/fail.bin").c_str(), codes, [](FILE *) { return TIV_ERR_KIND; }),
            TIV_ERR_KIND);
}

}  // namespace
