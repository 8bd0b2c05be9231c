// The channel sections, the device table and the devices whose work arrives later (host,
// update, DUZed): created, configured, started and stopped without waiting on anything.
#include "proxy/app/devtable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include "proxy/common/log_capture.h"
#include "proxy/common/test_files.h"
#include "proxy/devices/chancfg.h"
#include "proxy/devices/fionline.h"
#include "proxy/devices/mixonline.h"
#include "proxy/devices/vmprofk.h"
#include "units/proc/pipes.h"
#include "units/tree/abis.h"

namespace {

// A device counts as usable when it exists and its status, read as a signed 32-bit number, is not
// negative; an unusable device reports a negative status, as the replacement test below checks.
bool Usable(IVMstd* d) { return d != nullptr && static_cast<int32_t>(d->GetStatus(0)) >= 0; }

class ChanCfg : public ::testing::Test {
 protected:
  // Each read starts from a default tChanellCfg, so a value set by an earlier read cannot leak
  // into the next one. The number picks the section: 2 reads [AUTH], 3 reads [FT] and 4 reads
  // [PROXY].
  bool Read(unsigned n) {
    oCC = tChanellCfg();
    return ChanellCfg(tree, cfg, n, oCC, home);
  }
  kiv_test::TempDir tmp;
  tString home = tmp.Path();
  CSimpleIniA cfg{false, false, false};
  SqueezeT tree{32, 512};
  tChanellCfg oCC;
};

// TYPE picks the channel kind: IPS gives eCTtcpipssl and sets fAutoNone, IP gives eCTtcpip and RS
// gives eCTrs232. With only TYPE and ADDR set, the port, PSYNC and SSL time-out take their
// defaults of 4001, on and 10000.
TEST_F(ChanCfg, SectionByDeviceAndDefaults) {
  cfg.SetValue("AUTH", "TYPE", "IPS");
  cfg.SetValue("AUTH", "ADDR", "host:443");
  cfg.SetValue("FT", "TYPE", "IP");
  cfg.SetValue("PROXY", "TYPE", "RS");
  ASSERT_TRUE(Read(2));
  EXPECT_EQ(oCC.oCT, eCTtcpipssl);
  EXPECT_TRUE(oCC.fAutoNone);
  EXPECT_EQ(oCC.oInitS, "host:443");
  EXPECT_EQ(oCC.oParamS, "");
  EXPECT_EQ(oCC.iPPort, 4001);
  EXPECT_TRUE(oCC.fPSync);
  EXPECT_EQ(oCC.iSSLto, 10000);
  ASSERT_TRUE(Read(3));
  EXPECT_EQ(oCC.oCT, eCTtcpip);
  EXPECT_FALSE(oCC.fAutoNone);
  ASSERT_TRUE(Read(4));
  EXPECT_EQ(oCC.oCT, eCTrs232);
  // Devices 1 and 7 have no channel section, so the read fails for them.
  EXPECT_FALSE(Read(1));
  EXPECT_FALSE(Read(7));
}

// A missing TYPE and a TYPE that names no channel kind are logged differently. The second message
// quotes the value so that the wrong setting can be found.
TEST_F(ChanCfg, MissingOrUnknownTypeFails) {
  kiv_test::LogCapture log;
  EXPECT_FALSE(Read(2));
  EXPECT_EQ(log.Count("[VMDev] [AUTH] TYPE is not set"), 1) << log.Text();
  cfg.SetValue("AUTH", "TYPE", "MODEM");
  EXPECT_FALSE(Read(2));
  // After a rejected type, the channel kind stays at its default.
  EXPECT_EQ(oCC.oCT, eCTnone);
  EXPECT_EQ(log.Count("[VMDev] [AUTH] TYPE=MODEM is not a channel type"), 1) << log.Text();
  cfg.SetValue("AUTH", "TYPE", "ip");  // type names are exact
  EXPECT_FALSE(Read(2));
  EXPECT_EQ(log.Count("[VMDev] [AUTH] TYPE=ip is not a channel type"), 1) << log.Text();
}

// A time-out that is not a number, negative or too large is read as it always was, with a
// warning that names the section, the key and the value; good and absent ones pass unsaid.
TEST_F(ChanCfg, TimeOutsThatAreNoTimeOutsAreWarnedOf) {
  // Each case sets at most one key, and expects either silence or the text that follows the
  // section prefix.
  struct {
    const char* key;
    const char* value;  // nullptr: not set
    const char* warning;  // nullptr: none
  } const cases[] = {
      {"TO", nullptr, nullptr},
      {"TO", "", nullptr},
      {"TO", "0", nullptr},
      {"TO", "5000", nullptr},
      {"TO", "2147483647", nullptr},
      {"TO", "5s", "TO=5s is not a time-out of 0 to 2147483647 ms; read as 0"},
      {"TO", "-5", "TO=-5 is not a time-out of 0 to 2147483647 ms; read as -5"},
      {"TO", "99999999999999999999",
       "TO=99999999999999999999 is not a time-out of 0 to 2147483647 ms; read as 0"},
      {"TO", "2147483648", "TO=2147483648 is not a time-out of 0 to 2147483647 ms; read as "
                           "2147483648"},
      {"SSLTO", nullptr, nullptr},
      {"SSLTO", "0", nullptr},
      {"SSLTO", "20000", nullptr},
      {"SSLTO", "ten", "SSLTO=ten is not a time-out of 0 to 2147483647 ms; read as 10000"},
      {"SSLTO", "-1", "SSLTO=-1 is not a time-out of 0 to 2147483647 ms; read as -1"},
      {"SSLTO", "4294967296",
       "SSLTO=4294967296 is not a time-out of 0 to 2147483647 ms; read as 0"},
  };
  // Every case runs against all three channel sections. The ternary maps AUTH to 2, FT to 3 and
  // PROXY to 4, as in Read.
  for (const char* sect : {"AUTH", "FT", "PROXY"}) {
    const unsigned n = std::string(sect) == "AUTH" ? 2 : std::string(sect) == "FT" ? 3 : 4;
    cfg.SetValue(sect, "TYPE", "IP");
    for (const auto& c : cases) {
      // Both time-out keys are cleared each round, so the only time-out present is the one the
      // case sets.
      cfg.Delete(sect, "TO");
      cfg.Delete(sect, "SSLTO");
      if (c.value != nullptr) cfg.SetValue(sect, c.key, c.value);
      // A fresh capture for each case means the counts below cover this read alone.
      kiv_test::LogCapture log;
      ASSERT_TRUE(Read(n));
      const std::string text = log.Text();
      // A good or absent value must produce no warning of any kind. A bad one must produce exactly
      // one line, which starts with the section.
      if (c.warning == nullptr) {
        EXPECT_EQ(log.Count("Warning"), 0) << sect << " " << c.key << " " << text;
      } else {
        EXPECT_EQ(log.Count(std::string("[VMDev] Warning: [") + sect + "] " + c.warning), 1)
            << sect << " " << text;
      }
    }
  }
}

// Only a value whose first character is an upper-case Y turns PSYNC on: "Y" and "Yes" do, "y" and
// "N" do not.
TEST_F(ChanCfg, PsyncOnlyWithAnUpperCaseY) {
  cfg.SetValue("PROXY", "TYPE", "IP");
  for (auto c : {std::make_pair("Y", true), std::make_pair("Yes", true), std::make_pair("y", false),
                 std::make_pair("N", false)}) {
    cfg.SetValue("PROXY", "PSYNC", c.first);
    ASSERT_TRUE(Read(4));
    EXPECT_EQ(oCC.fPSync, c.second) << c.first;
  }
}

// DETECT counts only for device 4 with an RS channel. [AUTH] with RS and [PROXY] with IP both read
// it as 0.
TEST_F(ChanCfg, PortDetectionOnlyForASerialTerminal) {
  cfg.SetValue("AUTH", "TYPE", "RS");
  cfg.SetValue("AUTH", "DETECT", "5");
  cfg.SetValue("PROXY", "TYPE", "RS");
  cfg.SetValue("PROXY", "DETECT", "5");
  ASSERT_TRUE(Read(2));
  EXPECT_EQ(oCC.iAutoName, 0);
  ASSERT_TRUE(Read(4));
  EXPECT_EQ(oCC.iAutoName, 5);
  cfg.SetValue("PROXY", "TYPE", "IP");
  ASSERT_TRUE(Read(4));
  EXPECT_EQ(oCC.iAutoName, 0);
}

// With EFTACK on, the till's pos.ln can change the value; the file is looked for in a directory
// under home named after [TILL] ID.
TEST_F(ChanCfg, EftackFromPosLn) {
  cfg.SetValue("PROXY", "TYPE", "IP");
  cfg.SetValue("TILL", "ID", "42");
  cfg.SetValue("PROXY", "EFTACK", "true");
  ASSERT_TRUE(Read(4));
  EXPECT_TRUE(oCC.fEftAck);  // no pos.ln: the setting stays
  // home ends in a slash, so home + "42" is a directory inside the temporary home.
  mkdir((home + "42").c_str(), 0777);
  kiv_test::WriteFile(home + "42/pos.ln", "[PROXY]\nEFTACK=false\n");
  ASSERT_TRUE(Read(4));
  EXPECT_FALSE(oCC.fEftAck);
  kiv_test::WriteFile(home + "42/pos.ln", "[PROXY]\nEFTACK=true\n");
  ASSERT_TRUE(Read(4));
  EXPECT_TRUE(oCC.fEftAck);
  kiv_test::WriteFile(home + "42/pos.ln", "[OTHER]\nX=1\n");
  ASSERT_TRUE(Read(4));
  EXPECT_FALSE(oCC.fEftAck);  // a pos.ln without the key turns it off
  cfg.SetValue("PROXY", "EFTACK", "false");
  kiv_test::WriteFile(home + "42/pos.ln", "[PROXY]\nEFTACK=true\n");
  ASSERT_TRUE(Read(4));
  EXPECT_FALSE(oCC.fEftAck);  // pos.ln is read only when the setting is on
}

// pos.ln is read from the terminal's own directory, where its store lies and the library
// writes it: the last eight of the id's significant characters.
TEST_F(ChanCfg, PosLnIsReadFromTheTerminalsOwnDirectory) {
  // Both the full-id directory and the shortened one get a pos.ln, and they disagree. Only a read
  // from the shortened directory gives false; for example "1234567890" gives "34567890".
  cfg.SetValue("PROXY", "TYPE", "IP");
  cfg.SetValue("PROXY", "EFTACK", "true");
  struct {
    const char* id;  // [TILL] ID as the till device leaves it
    const char* dir;
  } const cases[] = {{"1234567", "1234567"}, {"12345678", "12345678"},
                     {"1234567890", "34567890"}};
  for (const auto& c : cases) {
    cfg.SetValue("TILL", "ID", c.id);
    // For ids of up to eight characters the two paths are the same, so the second write replaces
    // the first.
    mkdir((home + c.id).c_str(), 0777);
    kiv_test::WriteFile(home + c.id + "/pos.ln", "[PROXY]\nEFTACK=true\n");
    mkdir((home + c.dir).c_str(), 0777);
    kiv_test::WriteFile(home + c.dir + "/pos.ln", "[PROXY]\nEFTACK=false\n");
    ASSERT_TRUE(Read(4));
    EXPECT_FALSE(oCC.fEftAck) << c.id;
  }
}

// From home/sub/, the id "../x" would reach home/x, whose pos.ln turns EFTACK off. Because EFTACK
// stays true, that path was not followed.
TEST_F(ChanCfg, TillIdThatWouldLeaveTheHomeIsNotFollowed) {
  cfg.SetValue("PROXY", "TYPE", "IP");
  cfg.SetValue("PROXY", "EFTACK", "true");
  mkdir((home + "x").c_str(), 0777);
  kiv_test::WriteFile(home + "x/pos.ln", "[PROXY]\nEFTACK=false\n");
  cfg.SetValue("TILL", "ID", "../x");
  mkdir((home + "sub").c_str(), 0777);
  tString sub = home + "sub/";
  oCC = tChanellCfg();
  ASSERT_TRUE(ChanellCfg(tree, cfg, 4, oCC, sub));
  EXPECT_TRUE(oCC.fEftAck);
}

// Accepted ids have 1 to 10 letters or digits. Rejected are the empty string, eleven characters,
// path signs, a space, a dot, a minus sign, a byte above ASCII and null.
TEST(ChanellIdUsable, LettersAndDigitsUpToTen) {
  for (const char* ok : {"1", "0000000001", "AbC123", "zzzzzzzzzz"})
    EXPECT_TRUE(ChanellIdUsable(ok)) << ok;
  for (const char* bad : {"", "00000000001", "../1", "a/b", "1 2", "1.cfg", "-1", "\xC0"})
    EXPECT_FALSE(ChanellIdUsable(bad)) << bad;
  EXPECT_FALSE(ChanellIdUsable(nullptr));
}

// Every channel section is set to IP, and [TILL] UPIPH carries the handle text of pipes this
// fixture opens. The tests therefore start with each device fully configured.
class Table : public ::testing::Test {
 protected:
  Table() {
    cfg.SetValue("TILL", "ID", "0000000001");
    for (const char* s : {"AUTH", "FT", "PROXY"}) {
      cfg.SetValue(s, "TYPE", "IP");
      cfg.SetValue(s, "ADDR", "127.0.0.1:9");
    }
    // The pipes are opened before Export, so UPIPH names pipes that exist.
    lib.Open();
    cfg.SetValue("TILL", "UPIPH", lib.Export());
  }
  // DeviceDestroy removes the entry it is given (a second destroy of 6 fails below), so this loop
  // ends with an empty table.
  ~Table() override {
    while (!devs.empty()) DeviceDestroy(devs, devs.begin()->first);
  }
  bool Create(unsigned n) { return DeviceCreate(devs, n, home, params, tree, cfg); }

  kiv_test::TempDir tmp;
  tString home = tmp.Path();
  tString params;
  CSimpleIniA cfg{false, false, false};
  SqueezeT tree{32, 512};
  UnnamedPipes lib;
  tVMDevices devs;
};

// Every number from 1 to 5 gives a usable device. Devices 2, 3 and 5 are also checked for their
// concrete classes.
TEST_F(Table, AllFiveDevicesLoadTheirSections) {
  for (unsigned n = 1; n <= 5; ++n) {
    EXPECT_TRUE(Create(n)) << n;
    EXPECT_TRUE(Usable(devs[n])) << n;
  }
  EXPECT_NE(dynamic_cast<MIXonline*>(devs[2]), nullptr);
  EXPECT_NE(dynamic_cast<FIonline*>(devs[3]), nullptr);
  EXPECT_NE(dynamic_cast<VMprofk*>(devs[5]), nullptr);
}

// An unknown number returns false but still leaves a null entry. Destroying it succeeds once;
// destroying it again, or destroying a number never created, fails.
TEST_F(Table, UnknownNumberLeavesANullEntry) {
  EXPECT_FALSE(Create(6));
  ASSERT_EQ(devs.count(6), 1u);
  EXPECT_EQ(devs[6], nullptr);
  EXPECT_TRUE(DeviceDestroy(devs, 6));
  EXPECT_FALSE(DeviceDestroy(devs, 6));
  EXPECT_FALSE(DeviceDestroy(devs, 1));
}

// A second create for the same number replaces the entry rather than adding one. The new device
// still reads the now-broken section, so its status is negative.
TEST_F(Table, CreatingAgainReplacesTheDevice) {
  ASSERT_TRUE(Create(2));
  cfg.SetValue("AUTH", "TYPE", "MODEM");
  ASSERT_TRUE(Create(2));  // created, but unusable
  ASSERT_NE(devs[2], nullptr);
  EXPECT_LT(static_cast<int32_t>(devs[2]->GetStatus(0)), 0);
  EXPECT_EQ(devs.size(), 1u);
}

// With UPIPH set to "-", device 4 is created but is not usable.
TEST_F(Table, TerminalDeviceNeedsItsPipes) {
  cfg.SetValue("TILL", "UPIPH", "-");
  ASSERT_TRUE(Create(4));
  EXPECT_FALSE(Usable(devs[4]));
}

// Only an EEFT value that starts with an upper-case Y makes the export return 1 and put the pipe
// text under abisFKupi. The status is 1 in every case.
TEST_F(Table, DuzedServiceOnlyWithAnUpperCaseY) {
  struct {
    const char* eeft;  // nullptr: absent
    tUNum exported;
  } const cases[] = {{nullptr, 0}, {"y", 0}, {"N", 0}, {"Yes", 1}, {"Y", 1}};
  for (const auto& c : cases) {
    if (c.eeft != nullptr)
      cfg.SetValue("PROXY", "EEFT", c.eeft);
    else
      cfg.Delete("PROXY", "EEFT");
    ASSERT_TRUE(Create(5));
    EXPECT_EQ(devs[5]->GetStatus(0), 1u);
    // A new tree for each case, so an earlier export's value cannot count.
    SqueezeT t(32, 512);
    EXPECT_EQ(devs[5]->Export(t, 0), c.exported) << (c.eeft ? c.eeft : "absent");
    std::string upi;
    const bool put = t.GetData(t.Find(abisFKupi), &upi) == eDTpdata;
    EXPECT_EQ(put, c.exported == 1);
    if (put) {
      int w = -1, r = -1;
      // The exported text is two integers joined by '#'; sscanf returns 2 only when both parse.
      EXPECT_EQ(std::sscanf(upi.c_str(), "%d#%d", &w, &r), 2) << upi;
    }
  }
}

// WPATH is read from [EEFT]. After the export, DoBegin starts the worker, which reports InWork 1
// until DoEnd stops it, after which InWork is 0xFF and the status is 2.
TEST_F(Table, DuzedThreadRunsUntilStopped) {
  cfg.SetValue("PROXY", "EEFT", "Y");
  cfg.SetValue("EEFT", "WPATH", "/w/");
  ASSERT_TRUE(Create(5));
  auto* d = static_cast<VMprofk*>(devs[5]);
  EXPECT_EQ(d->WorkPath(), "/w/");
  SqueezeT t(32, 512);
  ASSERT_EQ(d->Export(t, 0), 1u);
  ASSERT_EQ(d->DoBegin(tree, 0, 1), 0u);
  EXPECT_EQ(d->InWork(), 1);
  d->DoEnd();
  EXPECT_EQ(d->InWork(), 0xFF);
  EXPECT_EQ(d->GetStatus(0), 2u);
}

TEST_F(Table, HostAndUpdateDevicesStartAndEndAtOnce) {
  ASSERT_TRUE(Create(2));
  ASSERT_TRUE(Create(3));
  for (unsigned n : {2u, 3u}) {
    // Do returns with the work already finished, which InWork 0xFF shows right away.
    devs[n]->Do(tree, 0, 0);
    EXPECT_EQ(devs[n]->InWork(), 0xFF) << n;
  }
  // The tree holds no request ("EF.WID"): the host device reached no host.
  EXPECT_EQ(devs[2]->GetStatus(0), IVMstd::kUnusable);
  // The update device ran its exchange: nothing listens at [FT] ADDR, so it failed.
  EXPECT_EQ(devs[3]->GetStatus(0), IVMstd::kUnusable);
  SqueezeT t(32, 512);
  // The host device exported nothing usable, so no work id is found in the tree.
  EXPECT_EQ(devs[2]->Export(t, 0), IVMstd::kUnusable);  // no answer kept
  long wid = 0;
  EXPECT_NE(t.GetLong(t.Find(abisEFwid), wid), eDTlong);
}

}  // namespace
