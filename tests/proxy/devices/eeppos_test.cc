// The till device: its configuration, the identity and transaction data it exports, the store
// key, and the slips it hands out line by line.
#include "proxy/devices/eeppos.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "proxy/common/log_capture.h"
#include "proxy/common/test_files.h"
#include "proxy/slip/vmposhelp.h"

namespace {

using kiv_test::TempDir;
using kiv_test::WriteFile;

std::string Text(const SqueezeT& t, const char* path) {
  std::string v;
  const tDataType d = t.GetData(t.Find(path), &v);
  return d == eDTpdata || d == eDTpempel ? v : "<none>";
}

// -999 marks a path that is absent or not stored as a long.
long Long(const SqueezeT& t, const char* path) {
  long v = -999;
  return t.GetLong(t.Find(path), v) == eDTlong ? v : -999;
}

void Put(SqueezeT& t, const char* path, const std::string& v) {
  t.PutData(path, v.data(), v.size());
}

// Packs two characters into 16 bits, first one high: "10" gives 0x3130. Shifted left by 8 and
// or-ed with 3, it forms the slip query passed to GetStatus.
tUNum Wid(const char* two) {
  return (static_cast<tUNum>(static_cast<unsigned char>(two[0])) << 8) |
         static_cast<unsigned char>(two[1]);
}

// Make writes TILL ID into the shared cfg, unless the id is null, and builds the device on it. The
// device rewrites that cfg (normalised id, merged own file), which tests read back.
class Till : public ::testing::Test {
 protected:
  Till() : cfg(false, false, false) {}
  std::unique_ptr<EEPpos> Make(const char* id) {
    if (id != nullptr) cfg.SetValue("TILL", "ID", id);
    tString home = tmp.Path(), params;
    return std::make_unique<EEPpos>(home, params, prog, cfg);
  }
  // Stricter than the table's check: status must be above zero.
  bool Usable(EEPpos& d) { return static_cast<int32_t>(d.GetStatus(0)) > 0; }

  TempDir tmp;
  CSimpleIniA cfg;
  SqueezeT prog;
};

// "00012345" becomes "12345" in TillId, in cfg and in TM.TID. Export returns 2 with GID defaulting
// to "0000" and UP.UPD to "N", and the device makes a COMMON directory in the home.
TEST_F(Till, IdLosesItsLeadingZerosEverywhere) {
  auto d = Make("00012345");
  ASSERT_TRUE(Usable(*d));
  EXPECT_EQ(d->TillId(), "12345");
  EXPECT_STREQ(cfg.GetValue("TILL", "ID", ""), "12345");
  SqueezeT t;
  EXPECT_EQ(d->Export(t, 0), 2u);
  EXPECT_EQ(Text(t, "TM.TID"), "12345");
  EXPECT_EQ(Text(t, "TM.GID"), "0000");
  EXPECT_EQ(Text(t, "UP.UPD"), "N");
  EXPECT_TRUE(kiv_test::FileExists(tmp / "COMMON"));
}

// Stripping stops at one digit, so an all-zero id keeps "0" rather than becoming empty.
TEST_F(Till, IdOfZerosOnlyIsZero) {
  auto d = Make("0000");
  ASSERT_TRUE(Usable(*d));
  EXPECT_EQ(d->TillId(), "0");
}

// A 10-character id exports its last eight, "34567890", and logs the cut on each export, so two
// exports give two lines. An 8-character id adds none. The load log shows that a missing own file
// "<id>.cfg" is reported, not refused.
TEST_F(Till, TerminalIdIsTheLastEightCharacters) {
  kiv_test::LogCapture log;
  auto d = Make("1234567890");
  SqueezeT t;
  ASSERT_EQ(d->Export(t, 0), 2u);
  EXPECT_EQ(Text(t, "TM.TID"), "34567890");
  EXPECT_EQ(d->Export(t, 0), 2u);  // exports go on, and say so each time
  EXPECT_EQ(log.Count("[EEPpos::Export] TID was cut!"), 2) << log.Text();
  auto e = Make("12345678");
  e->Export(t, 0);
  EXPECT_EQ(log.Count("[EEPpos::Export] TID was cut!"), 2);
  EXPECT_EQ(log.Count("[VeltaM] Load: " + tmp.Path() + "12345678.cfg <Err: "), 1) << log.Text();
}

// Each of these ids gives a negative status, and Export returns kUnusable without writing. The
// busy size stays at 32, the size this test sees for an untouched tree.
TEST_F(Till, MissingOrUnsafeIdMakesTheDeviceUnusable) {
  for (const char* id :
       {static_cast<const char*>(nullptr), "", "12/45", "../x", "12345678901", "12 45"}) {
    CSimpleIniA c(false, false, false);
    if (id != nullptr) c.SetValue("TILL", "ID", id);
    tString home = tmp.Path(), params;
    EEPpos d(home, params, prog, c);
    EXPECT_LT(static_cast<int32_t>(d.GetStatus(0)), 0) << (id ? id : "(none)");
    SqueezeT t;
    EXPECT_EQ(d.Export(t, 0), IVMstd::kUnusable);
    EXPECT_EQ(t.GetBusySize(), 32u);  // nothing exported
  }
}

// GID and UPDATE from the main cfg survive the own file's values, which shows the merge comes
// after the till keys were taken. The file still adds its AUTH section and PRINTER=N to cfg, yet
// slip "10" keeps printing.
TEST_F(Till, OwnFileIsMergedAfterTheTillKeysWereRead) {
  WriteFile(tmp / "12345.cfg", "[TILL]\nPRINTER=N\nGID=9999\nUPDATE=N\n[AUTH]\nTYPE=IP\n");
  cfg.SetValue("TILL", "GID", "0042");
  cfg.SetValue("TILL", "UPDATE", "Y");
  auto d = Make("12345");
  ASSERT_TRUE(Usable(*d));
  EXPECT_EQ(d->GetStatus((Wid("10") << 8) | 3), 1u);  // still printing
  EXPECT_STREQ(cfg.GetValue("AUTH", "TYPE", ""), "IP");
  EXPECT_STREQ(cfg.GetValue("TILL", "PRINTER", ""), "N");
  SqueezeT t;
  d->Export(t, 0);
  EXPECT_EQ(Text(t, "TM.GID"), "0042");
  EXPECT_EQ(Text(t, "UP.UPD"), "Y");
}

TEST_F(Till, OwnFileTooLargeIsRefused) {
  // 2 << 20 is 2,097,152 ';' bytes; a file of that size makes the device unusable.
  WriteFile(tmp / "12345.cfg", "[TILL]\n" + std::string(2 << 20, ';') + "\n");
  auto d = Make("12345");
  EXPECT_FALSE(Usable(*d));
}

// An empty id is set to "000" and the default file is loaded into c. For "777" no file exists, and
// the call still succeeds.
TEST(TillFile, EmptyIdLoadsTheDefaultFile) {
  TempDir tmp;
  WriteFile(tmp / "veltamdf.cfg", "[X]\nK=v\n");
  CSimpleIniA c(false, false, false);
  tString id;
  EXPECT_TRUE(UpLoadPosFCfg(c, tmp.Path(), id));
  EXPECT_EQ(id, "000");
  EXPECT_STREQ(c.GetValue("X", "K", ""), "v");
  tString other = "777";
  EXPECT_TRUE(UpLoadPosFCfg(c, tmp.Path(), other));  // a missing file is accepted
}

// Every key of CHQIGN turns that slip off whatever its value: "10" gives 0, while "11" stays 1. A
// one-character key "2" becomes '2' << 8 (0x3200), so its query is 0x320003. With PRINTER set to
// "y", slip "11" is off too.
TEST_F(Till, SlipsFollowPrinterAndIgnoreList) {
  cfg.SetValue("CHQIGN", "10", "whatever");
  cfg.SetValue("CHQIGN", "2", "");
  auto d = Make("12345");
  EXPECT_EQ(d->GetStatus((Wid("10") << 8) | 3), 0u);
  EXPECT_EQ(d->GetStatus((Wid("11") << 8) | 3), 1u);
  EXPECT_EQ(d->GetStatus((static_cast<tUNum>('2') << 16) | 3), 0u);  // "2" alone: '2' * 256
  cfg.SetValue("TILL", "PRINTER", "y");
  auto e = Make("12345");
  EXPECT_EQ(e->GetStatus((Wid("11") << 8) | 3), 0u);
}

TEST_F(Till, ExportTakesTheTransactionType) {
  auto d = Make("12345");
  SqueezeT t;
  ASSERT_EQ(d->Export(t, 0), 2u);
  EXPECT_EQ(d->GetStatus(1), 0u);
  EXPECT_EQ(Text(t, "TR.REG"), "<none>");
  t.PutLong("TR.TYP", 266);
  ASSERT_EQ(d->Export(t, 0), 2u);
  EXPECT_EQ(d->GetStatus(1), 266u);
  EXPECT_EQ(Text(t, "TR.REG"), "R");
}

// One card-data case: the input transaction type, the optional track and reference, and the
// expected outcome.
struct TxnCase {
  const char* name;
  long type;
  const char* tr2;  // none: no track
  bool rfn;
  bool ok;
  long mode;  // expected "TR.ENM"
  long cond;  // expected "TR.CND"
  bool trackKept;
};

class TillTxn : public Till, public ::testing::WithParamInterface<TxnCase> {};

// Exports with 1 as the second argument. On a failing case, the following export with 0 also
// returns kUnusable, so the failure sticks to the device.
TEST_P(TillTxn, ExportsTheCardData) {
  const TxnCase& c = GetParam();
  auto d = Make("12345");
  SqueezeT t;
  t.PutLong("TR.TYP", c.type);
  if (c.tr2) Put(t, "TR.S.TR2", c.tr2);
  if (c.rfn) Put(t, "TR.RFN", "000123456789");
  const tUNum r = d->Export(t, 1);
  if (!c.ok) {
    EXPECT_EQ(r, IVMstd::kUnusable);
    EXPECT_EQ(d->Export(t, 0), IVMstd::kUnusable);  // marked for good
    return;
  }
  ASSERT_EQ(r, 2u);
  EXPECT_EQ(Long(t, "TR.ENM"), c.mode);
  EXPECT_EQ(Long(t, "TR.CND"), c.cond);
  EXPECT_EQ(Text(t, "TR.S.TR2") != "<none>", c.trackKept);
  // From the track, the card number is before '=', the expiry is the next four digits and the
  // service code the three after. The masked form keeps the last four digits plus "=expiry".
  if (c.tr2) {
    EXPECT_EQ(Text(t, "TR.S.PAN"), "4111111111111111");
    EXPECT_EQ(Text(t, "TR.EDT"), "2512");
    EXPECT_EQ(Text(t, "TR.PEX"), "************1111=2512");
    EXPECT_EQ(Text(t, "TR.SCD"), "101");
  }
}

// Mode 2 needs a track with data beyond the service code and no reference. A track ending at the
// service code gives mode 1 and is dropped, while a track with a reference gives mode 1 and is
// kept. Two digits after '=', or a four-digit number, fail. The four type values give conditions 1
// to 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, TillTxn,
    ::testing::Values(
        TxnCase{"neither track nor reference", 257, nullptr, false, false, 0, 0, false},
        TxnCase{"reference only", 257, nullptr, true, true, 1, 0, false},
        TxnCase{"track with discretionary data", 257, ";4111111111111111=25121015432112345678?",
                false, true, 2, 0, true},
        TxnCase{"track without discretionary data", 257, "4111111111111111=2512101", false, true, 1,
                0, false},
        TxnCase{"track and reference", 257, "4111111111111111=25121019", true, true, 1, 0, true},
        TxnCase{"track too short for an expiry", 257, "4111111111111111=25", false, false, 0, 0,
                false},
        TxnCase{"number too short to mask", 257, "4111=2512101999", false, false, 0, 0, false},
        TxnCase{"bonus", 0x90B, nullptr, true, true, 1, 1, false},
        TxnCase{"verify", 0x2000006, nullptr, true, true, 1, 2, false},
        TxnCase{"mail order", 0x115, nullptr, true, true, 1, 3, false},
        TxnCase{"electronic commerce", 0x116, nullptr, true, true, 1, 4, false}),
    [](const ::testing::TestParamInfo<TxnCase>& i) {
      // Test names may hold only letters, digits and '_', so every other character of the case
      // name is replaced.
      std::string n = i.param.name;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// With no reference PosHash fails and leaves sha empty. FormPosHash stores its 20-byte result as
// TR.SHA, and later calls return that stored key even after TR.RFN changes. A reference of only
// two characters, "89", still yields 20 bytes.
TEST(TillHash, IsTheDigestOfTheReferencesLastFourCharacters) {
  SqueezeT t;
  tString sha;
  EXPECT_FALSE(EEPpos::PosHash(t, sha));
  EXPECT_TRUE(sha.empty());
  Put(t, "TR.RFN", "000123456789");
  ASSERT_TRUE(FormPosHash(t, sha));
  const unsigned char want[20] = {0x7d, 0x69, 0x55, 0x48, 0xf8, 0x2a, 0x95, 0x89, 0xa5, 0xb0,
                                  0x9d, 0xa9, 0x50, 0x40, 0xad, 0x69, 0x30, 0xce, 0x8b, 0x86};
  EXPECT_EQ(sha, std::string(reinterpret_cast<const char*>(want), 20));  // SHA-1 of "6789"
  EXPECT_EQ(Text(t, "TR.SHA"), sha);
  Put(t, "TR.RFN", "999999999999");
  tString again;
  ASSERT_TRUE(EEPpos::PosHash(t, again));
  EXPECT_EQ(again, sha);  // the stored key wins
  SqueezeT s;
  Put(s, "TR.RFN", "89");
  ASSERT_TRUE(EEPpos::PosHash(s, again));
  EXPECT_EQ(again.size(), 20u);
}

// ---- slips through the device ----

class TillSlip : public Till {
 protected:
  // The templates go in the home's COMMON directory with CRLF line ends. The token \x35 in PT.D is
  // replaced by key x35 of section RUS in cheque.msg, giving "SIGN    |".
  void SetUp() override {
    MakeAndMake(tmp.Path(), "COMMON");
    // Each template's first line names it; the standard one has a signature line.
    WriteFile(tmp / "COMMON/PT.D", "STD\r\n\\x35    |\r\nEND\r\n");
    WriteFile(tmp / "COMMON/QT.D", "QVOID\r\n");
    WriteFile(tmp / "COMMON/VT.D", "VOID\r\n");
    WriteFile(tmp / "COMMON/DT.D", "DUP\r\n");
    WriteFile(tmp / "COMMON/RT.D", "REP\r\n");
    WriteFile(tmp / "COMMON/cheque.msg", "[RUS]\nx35=SIGN\n");
  }
  // Kind 1 asks for a slip's first line and kind 3 for each next one, until the result is not 2.
  // The 100-line cap ends the loop if a slip never finishes.
  std::vector<std::string> Slip(EEPpos& d, SqueezeT& t) {
    std::vector<std::string> lines;
    tString l;
    for (tUNum kind = 1; d.MakeRetRes(t, kind, &l) == 2; kind = 3) {
      lines.push_back(l);
      if (lines.size() > 100) break;
    }
    return lines;
  }
};

// A sale with response code 0 prints the STD template twice, each copy ending with a "\r" line.
// Only the first copy has the signature line.
TEST_F(TillSlip, SaleGivesTwoCopiesTheFirstSigned) {
  auto d = Make("12345");
  SqueezeT t;
  t.PutLong("TR.TYP", eTTsale);
  t.PutLong("A7.RCD", 0);
  ASSERT_EQ(d->Export(t, 0), 2u);
  const std::vector<std::string> want = {"STD", "SIGN    |", "END", "\r", "STD", "END", "\r"};
  EXPECT_EQ(Slip(*d, t), want);
  // A second slip starts over at the template's first line.
  EXPECT_EQ(Slip(*d, t), want);
}

// A code other than 0, or no A7.RCD at all, turns a sale into QVOID. End of day gives REP; a
// report with 0x100 gives STD, while code 3 gives REP. Duplicate gives DUP, the void flag VOID,
// and eTTreqb one STD copy. The line counts include the "\r" lines.
TEST_F(TillSlip, TemplateFollowsResponseCodeAndType) {
  const struct {
    long type;
    bool rcd;
    long code;
    const char* first;
    size_t lines;
  } cases[] = {{eTTsale, true, 5, "QVOID", 2},
               {eTTsale, false, 0, "QVOID", 2},
               {eTTeod, true, 1, "REP", 2},
               {eTTrep, true, 0x100, "STD", 7},
               {eTTrep, true, 3, "REP", 2},
               {eTTdublicate, true, 0, "DUP", 2},
               {eTTsale | eTT_void, true, 0, "VOID", 2},
               {eTTreqb, true, 0, "STD", 3}};
  for (const auto& c : cases) {
    auto d = Make("12345");
    SqueezeT t;
    t.PutLong("TR.TYP", c.type);
    if (c.rcd) t.PutLong("A7.RCD", c.code);
    ASSERT_EQ(d->Export(t, 0), 2u);
    const std::vector<std::string> lines = Slip(*d, t);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.first) << std::hex << c.type << " " << c.code;
    EXPECT_EQ(lines.size(), c.lines) << std::hex << c.type << " " << c.code;
  }
}

// Only kind 1 or 3 with a string pointer produce a line. Kinds 0, 2 and 5, or a null pointer,
// return 0.
TEST_F(TillSlip, OtherKindsAndNoStringGiveNothing) {
  auto d = Make("12345");
  SqueezeT t;
  tString l;
  EXPECT_EQ(d->MakeRetRes(t, 0, nullptr), 0u);
  EXPECT_EQ(d->MakeRetRes(t, 0, &l), 0u);
  EXPECT_EQ(d->MakeRetRes(t, 1, nullptr), 0u);
  EXPECT_EQ(d->MakeRetRes(t, 2, &l), 0u);
  EXPECT_EQ(d->MakeRetRes(t, 5, &l), 0u);
}

}  // namespace
