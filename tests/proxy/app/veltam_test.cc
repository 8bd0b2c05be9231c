// The program object: home directory and mode from the command line, the values it puts into
// the program tree and the configuration, its start-up failures, the devices of each mode and
// the general-record copy of its tree.
#include "proxy/app/veltam.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "proxy/common/log_capture.h"
#include "proxy/common/test_files.h"
#include "units/proc/pipes.h"
#include "units/tree/abis.h"

namespace {

// argv as main gets it, from strings that outlive the call.
class Args {
 public:
  // The strings are moved in first, and then each one's buffer is pointed to, with a null at the
  // end as in main's argv. The pointers stay valid because s is not changed after this.
  explicit Args(std::vector<std::string> v) : s(std::move(v)) {
    for (std::string& a : s) p.push_back(&a[0]);
    p.push_back(nullptr);
  }
  // The trailing null is not counted.
  int argc() const { return static_cast<int>(s.size()); }
  char** argv() { return p.data(); }

 private:
  std::vector<std::string> s;
  std::vector<char*> p;
};

std::string Text(const SqueezeT& t, const char* path) {
  std::string v;
  const tDataType d = t.GetData(t.Find(path), &v);
  return d == eDTpdata || d == eDTpempel ? v : "<none>";
}

// Home is the program's directory with "../" added, and ProgName is the last component.
// "bin/kiv_vm" gives "bin/../"; a bare name gives "../".
TEST(VeltaMHome, ParentOfTheProgramsDirectory) {
  struct {
    const char* argv0;
    const char* home;
    const char* prog;
  } const cases[] = {
      {"/opt/x/bin/kiv_vm", "/opt/x/", "kiv_vm"},
      {"kiv_vm", "../", "kiv_vm"},
      {"./kiv_vm", "./../", "kiv_vm"},
      {"bin/kiv_vm", "bin/../", "kiv_vm"},
      {"/kiv_vm", "/../", "kiv_vm"},
  };
  for (const auto& c : cases) {
    VeltaM vm;
    // "-x" as the first argument selects mode 1.
    Args a({c.argv0, "-x"});
    vm.LoadCfg(a.argc(), a.argv());
    EXPECT_EQ(vm.Home(), c.home) << c.argv0;
    EXPECT_EQ(vm.ProgName(), c.prog) << c.argv0;
  }
}

// The program path lies in tmp/bin, so home resolves to tmp, where veltamgl.cfg is written.
class VeltaMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir((tmp / "bin").c_str(), 0777);
    program = tmp / "bin/kiv_vm";
    WriteCfg("[TILL]\nID=0000000042\n[AUTH]\nTYPE=IP\n[FT]\nTYPE=IP\n[PROXY]\nTYPE=IP\n");
    ASSERT_TRUE(lib.Open());
  }
  void WriteCfg(const std::string& text) { kiv_test::WriteFile(tmp / "veltamgl.cfg", text); }

  kiv_test::TempDir tmp;
  std::string program;
  UnnamedPipes lib;
};

// In mode 1, the arguments after "-x" are joined, each after a space. No UPIPH is set, and only
// three devices are built.
TEST_F(VeltaMTest, Mode1CollectsTheFurtherArguments) {
  VeltaM vm;
  Args a({program, "-x", "a", "b"});
  ASSERT_TRUE(vm.LoadCfg(a.argc(), a.argv()));
  EXPECT_EQ(vm.Mode(), 1);
  EXPECT_EQ(vm.Params(), " a b");
  EXPECT_EQ(vm.Home(), tmp.Path());
  EXPECT_EQ(vm.Cfg().GetValue("TILL", "UPIPH", nullptr), nullptr);
  ASSERT_TRUE(vm.Construct());
  EXPECT_EQ(vm.Devices().size(), 3u);  // no terminal or DUZed device in mode 1
}

// In mode 2, the arguments are the pipe handle text, a quoted configuration path, the till id, and
// further parameters. The id and pipes go into the configuration in memory, and fixed values go
// into the program tree.
TEST_F(VeltaMTest, Mode2SetsTheTerminalIdAndPipesInMemory) {
  VeltaM vm;
  Args a({program, lib.Export(), "\"/some/where.cfg\"", "0012345678", "extra"});
  ASSERT_TRUE(vm.LoadCfg(a.argc(), a.argv()));
  EXPECT_EQ(vm.Mode(), 2);
  EXPECT_EQ(vm.Params(), " extra");
  EXPECT_STREQ(vm.Cfg().GetValue("TILL", "ID", ""), "0012345678");
  EXPECT_STREQ(vm.Cfg().GetValue("TILL", "UPIPH", ""), lib.Export());
  EXPECT_EQ(Text(vm, abisTRdtt).size(), 14u);
  long v = -1;
  EXPECT_EQ(vm.GetLong(vm.Find(abisTRcnd), v), eDTlong);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(vm.GetLong(vm.Find(abisTRpnm), v), eDTlong);
  EXPECT_EQ(v, 4);
  ASSERT_TRUE(vm.Construct());
  EXPECT_EQ(vm.Devices().size(), 5u);
  // The till device has shortened the id before the terminal device read its section.
  EXPECT_STREQ(vm.Cfg().GetValue("TILL", "ID", ""), "12345678");
  // The configuration in memory is never saved.
  EXPECT_EQ(kiv_test::ReadFile(tmp / "veltamgl.cfg").find("UPIPH"), std::string::npos);
}

// These argument lists are rejected as a bad command line: no arguments, too few arguments, pipe
// texts this fixture did not export, and ids that are a path or have 11 digits. A missing
// configuration file is a different exit code.
TEST_F(VeltaMTest, StartUpFailuresAndTheirExitCodes) {
  struct {
    std::vector<std::string> args;  // after the program
    int exit;
  } const cases[] = {
      {{}, eVMXcmdline},
      {{lib.Export(), "x"}, eVMXcmdline},
      {{"5#", "x", "1"}, eVMXcmdline},
      {{"990#991", "x", "1"}, eVMXcmdline},
      {{lib.Export(), "x", "../etc"}, eVMXcmdline},
      {{lib.Export(), "x", "12345678901"}, eVMXcmdline},
  };
  for (const auto& c : cases) {
    std::vector<std::string> v{program};
    v.insert(v.end(), c.args.begin(), c.args.end());
    Args a(v);
    VeltaM vm;
    EXPECT_FALSE(vm.LoadCfg(a.argc(), a.argv())) << v.size();
    EXPECT_EQ(vm.ExitCode(), c.exit);
  }
  unlink((tmp / "veltamgl.cfg").c_str());
  VeltaM vm;
  Args a({program, "-x"});
  EXPECT_FALSE(vm.LoadCfg(a.argc(), a.argv()));
  EXPECT_EQ(vm.ExitCode(), eVMXconfig);
}

// The bad [FT] TYPE does not stop LoadCfg. Construct fails with the device exit code, and Destruct
// then empties the device list.
TEST_F(VeltaMTest, WrongDeviceSectionStopsTheStart) {
  WriteCfg("[TILL]\nID=1\n[AUTH]\nTYPE=IP\n[FT]\nTYPE=X\n[PROXY]\nTYPE=IP\n");
  kiv_test::LogCapture log;
  VeltaM vm;
  Args a({program, "-x"});
  ASSERT_TRUE(vm.LoadCfg(a.argc(), a.argv()));
  EXPECT_FALSE(vm.Construct());
  EXPECT_EQ(vm.ExitCode(), eVMXdevice);
  // Which setting is wrong, not only which device.
  EXPECT_EQ(log.Count("[VMDev] [FT] TYPE=X is not a channel type"), 1) << log.Text();
  EXPECT_EQ(log.Count("[VeltaM] Wrong constructed devN: 3!"), 1) << log.Text();
  vm.Destruct();
  EXPECT_TRUE(vm.Devices().empty());
}

// Each broken configuration fails in the device that reads it. Mode 1 has no [TILL] ID, so the
// till device reports it; mode 2 supplies the id, so the channel devices report instead.
TEST_F(VeltaMTest, DeviceThatCannotBeConstructedNamesItsSetting) {
  struct {
    bool mode2;  // else mode 1, where the command line sets no [TILL] ID
    const char* cfg;
    const char* line;
  } const cases[] = {
      {false, "[AUTH]\nTYPE=IP\n[FT]\nTYPE=IP\n", "[EEPpos] [TILL] ID is not set"},
      {true, "[FT]\nTYPE=IP\n[PROXY]\nTYPE=IP\n", "[VMDev] [AUTH] TYPE is not set"},
      {true, "[AUTH]\nTYPE=IP\n[FT]\nTYPE=IP\n[PROXY]\nTYPE=MODEM\n",
       "[VMDev] [PROXY] TYPE=MODEM is not a channel type"},
  };
  for (const auto& c : cases) {
    WriteCfg(c.cfg);
    kiv_test::LogCapture log;
    VeltaM vm;
    Args a(c.mode2 ? std::vector<std::string>{program, lib.Export(), "x", "0000000001"}
                   : std::vector<std::string>{program, "-x"});
    ASSERT_TRUE(vm.LoadCfg(a.argc(), a.argv()));
    EXPECT_FALSE(vm.Construct()) << c.cfg;
    EXPECT_EQ(log.Count(c.line), 1) << c.cfg << log.Text();
  }
}

// The general-record mode copies the UP values and the TR node without its leaf TRdtt, and it
// drops TM entirely. Mode 0 copies everything.
TEST(VeltaMCopy, GeneralRecordCopyKeepsOnlyItsBranches) {
  VeltaM vm;
  vm.PutData(abisUPdtl, "20260101000000", 14);
  vm.PutData(abisTRdtt, "20261214093000", 14);
  vm.PutData(abisTMtid, "1", 1);
  SqueezeT out(32, 512);
  vm.Copy(SQNull, "", &out, VeltaM::kCopyGnr);
  EXPECT_EQ(Text(out, abisUPdtl), "20260101000000");
  EXPECT_NE(out.Find("TR").ss_get(), nullptr);
  EXPECT_EQ(out.Find(abisTRdtt).ss_get(), nullptr);
  EXPECT_EQ(out.Find("TM").ss_get(), nullptr);
  // Any other mode is the tree's own copy.
  SqueezeT all(32, 512);
  vm.Copy(SQNull, "", &all, 0);
  EXPECT_EQ(Text(all, abisTMtid), "1");
}

}  // namespace
