// Loading a configuration file: whatever stands at its path, the load gives its answer at
// once. Each case runs in a child of its own, so that a load waiting for another process
// shows as a failure instead of a hung test.
#include "units/ini/ini_load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "gtest/gtest.h"
#include "units/files/flock_helpers.h"
#include "units/files/temp_dir.h"

namespace {

// What a load came to: the result, the words for a failure, and [PROXY] TYPE as read.
std::string Outcome(const std::string& path) {
  CSimpleIniA ini(false, false, false);
  int err = 0;
  const SI_Error rc = IniLoadFile(ini, path.c_str(), &err);
  return std::to_string(static_cast<int>(rc)) + " | " + (rc < 0 ? IniLoadFailure(rc, err) : "") +
         " | " + ini.GetValue("PROXY", "TYPE", "-");
}

struct LoadCase {
  const char* name;
  const char* expected;  // Outcome
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class IniLoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(IniLoadTest, AnswersAtOnce) {
  TempDir dir("kiv_ini_");
  const std::string kind = GetParam().name;
  std::string path = dir / "1234567.cfg";
  int writer = -1;  // a writer that never writes
  if (kind == "Regular") {
    WriteFile(path, "[PROXY]\nTYPE=IP\n");
  } else if (kind == "Empty") {
    WriteFile(path, "");
  } else if (kind == "Directory") {
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  } else if (kind == "Device") {
    path = "/dev/null";
  } else if (kind == "FifoWithoutWriter" || kind == "FifoWithSilentWriter") {
    ASSERT_EQ(mkfifo(path.c_str(), 0640), 0);
    if (kind == "FifoWithSilentWriter") {
      writer = open(path.c_str(), O_RDWR | O_CLOEXEC);  // opens without waiting for a reader
      ASSERT_GE(writer, 0);
    }
  }
  const std::string result = dir / "outcome";
  const int status = ExitStatusWithin(60000, [&] {
    WriteFile(result, Outcome(path));
    return 0;
  });
  if (writer >= 0) close(writer);
  ASSERT_NE(status, -1) << kind << ": the load waited for another process";
  ASSERT_EQ(status, 0);
  EXPECT_EQ(ReadFile(result), GetParam().expected) << kind;
}

INSTANTIATE_TEST_SUITE_P(
    Files, IniLoadTest,
    ::testing::Values(LoadCase{"Regular", "0 |  | IP"}, LoadCase{"Empty", "0 |  | -"},
                      LoadCase{"Missing", "-3 | No such file or directory | -"},
                      LoadCase{"Directory", "-3 | Is a directory | -"},
                      LoadCase{"Device", "-3 | not a regular file | -"},
                      LoadCase{"FifoWithoutWriter", "-3 | not a regular file | -"},
                      LoadCase{"FifoWithSilentWriter", "-3 | not a regular file | -"}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

}  // namespace
