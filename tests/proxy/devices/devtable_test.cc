// The channel sections, the device table and the devices whose work arrives later (host,
// update, DUZed): created, configured, started and stopped without waiting on anything.
#include "proxy/devices/devtable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include "proxy/common/test_files.h"
#include "proxy/devices/chancfg.h"
#include "proxy/devices/fionline.h"
#include "proxy/devices/mixonline.h"
#include "proxy/devices/vmprofk.h"
#include "units/proc/pipes.h"
#include "units/tree/abis.h"

namespace {

// A device counts as usable when the entry is not null and its status for query 0, read as a
// signed 32-bit value, is not negative. The tests below compare the unusable mark as below zero,
// so both a missing device and a marked one fail here.
bool Usable(IVMstd* d) { return d != nullptr && static_cast<int32_t>(d->GetStatus(0)) >= 0; }

// Calls ChanellCfg directly on an in-memory configuration, with a temporary directory as the home.
class ChanCfg : public ::testing::Test {
 protected:
  bool Read(unsigned n) {
    // Resets the output before each read, so a field set by an earlier section cannot make a later
    // check pass.
    oCC = tChanellCfg();
    return ChanellCfg(tree, cfg, n, oCC, home);
  }
  kiv_test::TempDir tmp;
  tString home = tmp.Path();
  // The three flags are the SimpleIni constructor's UTF-8, multi-key and multi-line switches, all
  // off: a key holds one single-line value.
  CSimpleIniA cfg{false, false, false};
  SqueezeT tree{32, 512};
  tChanellCfg oCC;
};

// Device numbers choose the section: 2 reads AUTH, 3 reads FT and 4 reads PROXY, while 1 and 7 are
// refused. Type names map as IPS to eCTtcpipssl, IP to eCTtcpip and RS to eCTrs232. With only TYPE
// and ADDR given, AUTH comes back with empty parameters, port 4001, PSync on and an SSL timeout of
// 10000. fAutoNone is set for the IPS section and clear for the IP one.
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
  EXPECT_FALSE(Read(1));
  EXPECT_FALSE(Read(7));
}

// With no TYPE key at all the read fails, just as with an unknown name. After a failure the type
// is left at eCTnone.
TEST_F(ChanCfg, MissingOrUnknownTypeFails) {
  EXPECT_FALSE(Read(2));
  cfg.SetValue("AUTH", "TYPE", "MODEM");
  EXPECT_FALSE(Read(2));
  EXPECT_EQ(oCC.oCT, eCTnone);
  cfg.SetValue("AUTH", "TYPE", "ip");  // type names are exact
  EXPECT_FALSE(Read(2));
}

// Only the first character is compared. "Y" and "Yes" turn PSync on, while "y" and "N" turn it
// off.
TEST_F(ChanCfg, PsyncOnlyWithAnUpperCaseY) {
  cfg.SetValue("PROXY", "TYPE", "IP");
  for (auto c : {std::make_pair("Y", true), std::make_pair("Yes", true), std::make_pair("y", false),
                 std::make_pair("N", false)}) {
    cfg.SetValue("PROXY", "PSYNC", c.first);
    ASSERT_TRUE(Read(4));
    EXPECT_EQ(oCC.fPSync, c.second) << c.first;
  }
}

// The same DETECT value of 5 is kept only for device 4 with type RS. Device 2 with RS, and device
// 4 once switched to IP, both report 0.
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

// EFTACK starts from the channel section and, while it is on, is overridden by <home><TILL
// ID>/pos.ln. Trace: with no file it stays true; the file's false or true wins; a file lacking the
// key gives false. Once the section itself says false, the file's true is never consulted.
TEST_F(ChanCfg, EftackFromPosLn) {
  cfg.SetValue("PROXY", "TYPE", "IP");
  cfg.SetValue("TILL", "ID", "42");
  cfg.SetValue("PROXY", "EFTACK", "true");
  ASSERT_TRUE(Read(4));
  EXPECT_TRUE(oCC.fEftAck);  // no pos.ln: the setting stays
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

// From the home "sub/", the id "../x" would reach <home>x/pos.ln, which says false. The result
// stays true, so that file was not read.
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

// Accepted ids are 1 to 10 ASCII letters or digits. Empty, 11 characters, '/', '.', space, '-', a
// byte above 0x7F and null are all refused.
TEST(ChanellIdUsable, LettersAndDigitsUpToTen) {
  for (const char* ok : {"1", "0000000001", "AbC123", "zzzzzzzzzz"})
    EXPECT_TRUE(ChanellIdUsable(ok)) << ok;
  for (const char* bad : {"", "00000000001", "../1", "a/b", "1 2", "1.cfg", "-1", "\xC0"})
    EXPECT_FALSE(ChanellIdUsable(bad)) << bad;
  EXPECT_FALSE(ChanellIdUsable(nullptr));
}

class Table : public ::testing::Test {
 protected:
  Table() {
    cfg.SetValue("TILL", "ID", "0000000001");
    for (const char* s : {"AUTH", "FT", "PROXY"}) {
      cfg.SetValue(s, "TYPE", "IP");
      cfg.SetValue(s, "ADDR", "127.0.0.1:9");
    }
    lib.Open();
    cfg.SetValue("TILL", "UPIPH", lib.Export());
  }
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

// Numbers 1 to 5 each give a usable device, and three are checked for their concrete class.
TEST_F(Table, AllFiveDevicesLoadTheirSections) {
  for (unsigned n = 1; n <= 5; ++n) {
    EXPECT_TRUE(Create(n)) << n;
    EXPECT_TRUE(Usable(devs[n])) << n;
  }
  EXPECT_NE(dynamic_cast<MIXonline*>(devs[2]), nullptr);
  EXPECT_NE(dynamic_cast<FIonline*>(devs[3]), nullptr);
  EXPECT_NE(dynamic_cast<VMprofk*>(devs[5]), nullptr);
}

// An unknown number fails but still leaves a null entry under that number. Destroy removes it once
// and then reports false, as it does for a number never created.
TEST_F(Table, UnknownNumberLeavesANullEntry) {
  EXPECT_FALSE(Create(6));
  ASSERT_EQ(devs.count(6), 1u);
  EXPECT_EQ(devs[6], nullptr);
  EXPECT_TRUE(DeviceDestroy(devs, 6));
  EXPECT_FALSE(DeviceDestroy(devs, 6));
  EXPECT_FALSE(DeviceDestroy(devs, 1));
}

// A second create under the same number replaces the device rather than adding one. With an
// unknown AUTH type the new device exists but carries a negative status.
TEST_F(Table, CreatingAgainReplacesTheDevice) {
  ASSERT_TRUE(Create(2));
  cfg.SetValue("AUTH", "TYPE", "MODEM");
  ASSERT_TRUE(Create(2));  // created, but unusable
  ASSERT_NE(devs[2], nullptr);
  EXPECT_LT(static_cast<int32_t>(devs[2]->GetStatus(0)), 0);
  EXPECT_EQ(devs.size(), 1u);
}

// With "-" as the pipe handles, device 4 is still created, but it is not usable.
TEST_F(Table, TerminalDeviceNeedsItsPipes) {
  cfg.SetValue("TILL", "UPIPH", "-");
  ASSERT_TRUE(Create(4));
  EXPECT_FALSE(Usable(devs[4]));
}

// Only an EEFT value starting with an upper-case 'Y' makes Export return 1 and put abisFKupi as
// "<int>#<int>". An absent key, "y" or "N" export nothing, while status 0 stays 1 throughout.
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
    SqueezeT t(32, 512);
    EXPECT_EQ(devs[5]->Export(t, 0), c.exported) << (c.eeft ? c.eeft : "absent");
    std::string upi;
    const bool put = t.GetData(t.Find(abisFKupi), &upi) == eDTpdata;
    EXPECT_EQ(put, c.exported == 1);
    if (put) {
      int w = -1, r = -1;
      EXPECT_EQ(std::sscanf(upi.c_str(), "%d#%d", &w, &r), 2) << upi;
    }
  }
}

TEST_F(Table, DuzedThreadRunsUntilStopped) {
  // WPATH is read from the EEFT section, not from PROXY.
  cfg.SetValue("PROXY", "EEFT", "Y");
  cfg.SetValue("EEFT", "WPATH", "/w/");
  ASSERT_TRUE(Create(5));
  auto* d = static_cast<VMprofk*>(devs[5]);
  EXPECT_EQ(d->WorkPath(), "/w/");
  SqueezeT t(32, 512);
  // Export runs before DoBegin here, as in the service test above; the thread is started only
  // after the handles are published.
  ASSERT_EQ(d->Export(t, 0), 1u);
  // DoBegin returns 0 and leaves InWork at 1 while the thread runs. DoEnd stops it, after which
  // InWork reads 0xFF and the status is 2.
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
    // Do returns with the work already ended (InWork 0xFF) for both the host and the update
    // device.
    devs[n]->Do(tree, 0, 0);
    EXPECT_EQ(devs[n]->InWork(), 0xFF) << n;
  }
  EXPECT_EQ(devs[2]->GetStatus(0), 1u);
  // The update device ran its exchange: nothing listens at [FT] ADDR, so it failed.
  EXPECT_EQ(devs[3]->GetStatus(0), IVMstd::kUnusable);
  SqueezeT t(32, 512);
  EXPECT_EQ(devs[2]->Export(t, 0), 1u);  // no answer kept
}

}  // namespace
