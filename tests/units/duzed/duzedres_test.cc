// The request parser, the answer builders and the field splitter of the DUZed service.
#include "units/duzed/duzedres.h"

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "units/chan/channel.h"
#include "units/duzed/duzedfsys.h"
#include "units/duzed/duzedichan.h"
#include "units/tree/abis.h"

using namespace DUZedFkC;

namespace {

std::string Text(const tEEPBase& b, const char* path) {
  std::string v;
  b.oST.GetData(b.oST.Find(path), &v);
  return v;
}

TEST(DUZedParse, Table) {
  struct Case {
    std::string block;
    bool ok;
    tEEPVerb verb;
    tEEPQual qual;
    std::string data;
  } const cases[] = {
      {"XCOMMC1.2.3.4:5;20000;0", true, eEEPVbComm, eEEPQlComCreate, "1.2.3.4:5;20000;0"},
      {"XCOMMD00000001", true, eEEPVbComm, eEEPQlComDestroy, "00000001"},
      {"XFILESa.bin;;;", true, eEEPVbFile, eEEPQlFileStore, "a.bin;;;"},
      {"XFILERa.bin;;;", true, eEEPVbFile, eEEPQlFileRemove, "a.bin;;;"},
      {"XDATAB1;x", true, eEEPVbData, eEEPQlDataBegin, "1;x"},
      {"XDATAC1;x", true, eEEPVbData, eEEPQlDataContinue, "1;x"},
      {"XDATAE1;", true, eEEPVbData, eEEPQlDataEnd, "1;"},
      {"XDATAP", true, eEEPVbData, eEEPQlDataPlain, ""},
      {"XEVNTA", true, eEEPVbEvnt, eEEPQlAck, ""},
      {"XEVNTNx", true, eEEPVbEvnt, eEEPQlNak, "x"},
      {std::string("XDATAP1;\0\x17;", 11), true, eEEPVbData, eEEPQlDataPlain,
       std::string("1;\0\x17;", 5)},
      // The same letter under the wrong verb, lower case, unknown words and short blocks.
      {"XCOMMS", false, eEEPVbComm, eEEPQlNone, ""},
      {"XFILEC", false, eEEPVbFile, eEEPQlNone, ""},
      {"XDATAA", false, eEEPVbData, eEEPQlNone, ""},
      {"XEVNTP", false, eEEPVbEvnt, eEEPQlNone, ""},
      {"XcommC", false, eEEPVbNone, eEEPQlNone, ""},
      {"YCOMMC", false, eEEPVbNone, eEEPQlNone, ""},
      {"XSENDP", false, eEEPVbNone, eEEPQlNone, ""},
      {"XCOMM", false, eEEPVbComm, eEEPQlNone, ""},
      {"", false, eEEPVbNone, eEEPQlNone, ""},
  };
  // Every block must end up unchanged in oCmd, parsed or not. A refused block may still set a verb
  // it recognised, as XCOMMS keeps eEEPVbComm.
  for (const Case& c : cases) {
    tEEPBase b;
    EXPECT_EQ(DUZedRes::Parse(c.block.data(), c.block.size(), b) != 0, c.ok) << c.block;
    EXPECT_EQ(b.oVerb, c.verb) << c.block;
    EXPECT_EQ(b.oQual, c.qual) << c.block;
    EXPECT_EQ(b.oCmd, c.block);
    if (c.ok) {
      EXPECT_EQ(b.oVer, eEEPVrX);
      // Data starts after the six bytes of version, verb and qualifier. "XCOMMD00000001" gives
      // offset 6 and length 8, and a NUL inside the data is kept.
      EXPECT_EQ(b.oCmd.substr(b.oEDataO, b.oEDataL), c.data) << c.block;
    }
  }
}

// Blocks come whole, but a cut one must never parse as something else.
TEST(DUZedParse, EveryPrefixOfARequest) {
  const std::string block = "XDATAP00000001;payload";
  for (size_t n = 0; n <= block.size(); ++n) {
    tEEPBase b;
    const bool ok = DUZedRes::Parse(block.data(), n, b) != 0;
    // Six bytes is the least that parses, giving empty data; five must fail rather than read as
    // some other request.
    EXPECT_EQ(ok, n >= 6) << n;
    if (ok) {
      EXPECT_EQ(b.oEDataL, n - 6);
    }
  }
}

TEST(DUZedMake, TheThreeAnswersAndNothingElse) {
  std::string out;
  EXPECT_TRUE(DUZedRes::MakeAck("0000000A", out));
  EXPECT_EQ(out, "XEVNTA0000000A");
  // The code is written as four digits, then ";" and the default text when none is given.
  EXPECT_TRUE(DUZedRes::MakeNak(eEEPEcSSLfa, nullptr, out));
  EXPECT_EQ(out, "XEVNTN0008;SSL files is absent");
  tEEPBase b;
  b.oVer = eEEPVrX;
  b.oVerb = eEEPVbData;
  b.oQual = eEEPQlDataPlain;
  b.oST.PutData(abisEEPdsc, "00000002", 8);
  // A plain data answer needs both the handle and the data; when Make refuses, out is left empty.
  EXPECT_FALSE(DUZedRes::Make(b, out));  // no data yet
  EXPECT_TRUE(out.empty());
  b.oST.PutData(abisEEPtdt, "a;b", 3);
  EXPECT_TRUE(DUZedRes::Make(b, out));
  EXPECT_EQ(out, "XDATAP00000002;a;b");
  b.oQual = eEEPQlDataBegin;
  // Make does not build a Begin answer, so it is refused in the same way.
  EXPECT_FALSE(DUZedRes::Make(b, out));
  EXPECT_TRUE(out.empty());
}

TEST(DUZedMake, PutECodeTexts) {
  struct {
    tEEPECode code;
    const char* given;
    const char* ecd;
    const char* ems;
  } const cases[] = {
      {eEEPEcNotAlive, nullptr, "0064", "Another error"},
      {eEEPEcNext, nullptr, "0065", "Another error"},
      {eEEPEcNone, nullptr, "0000", "Another error"},
      {eEEPEcNew, nullptr, "0001", "Bad alloc in new"},
      {eEEPEcUnfamiliar, nullptr, "0007", "Unfamiliar request - not processed"},
      {eEEPEcNew, "new DUZedIChan( )", "0001", "new DUZedIChan( )"},
  };
  for (const auto& c : cases) {
    tEEPBase b;
    // Codes without a text of their own fall back to "Another error"; a given text replaces the
    // default.
    EXPECT_TRUE(DUZedRes::PutECode(b, c.code, c.given));
    EXPECT_EQ(Text(b, abisEEPecd), c.ecd);
    EXPECT_EQ(Text(b, abisEEPems), c.ems);
  }
}

TEST(DUZedParsePrmLine, FieldsWithAndWithoutFull) {
  tEEPBase b;
  const std::string block = "XFILESa;b";
  ASSERT_TRUE(DUZedRes::Parse(block.data(), block.size(), b));
  std::string f[3] = {"x", "x", "x"};
  ptBuffer mo[3] = {&f[0], &f[1], &f[2]};
  // Without position pointers, splitting starts at the request's data. With full 0 a missing third
  // field is left empty, while with full 1 the same split fails.
  EXPECT_TRUE(DUZedRes::ParsePrmLine(b, mo, 3, 0, nullptr, nullptr));
  EXPECT_EQ(f[0], "a");
  EXPECT_EQ(f[1], "b");
  EXPECT_EQ(f[2], "");
  EXPECT_FALSE(DUZedRes::ParsePrmLine(b, mo, 3, 1, nullptr, nullptr));

  // Positions carry over from one call to the next; fields are not trimmed.
  const std::string b2 = "XCOMMC h:1 ; 20;2;ca;cert;key:pw;x";
  ASSERT_TRUE(DUZedRes::Parse(b2.data(), b2.size(), b));
  // ofs and len start at the data and advance past what each call takes, so the second call gets
  // the next three fields and "x" remains.
  size_type ofs = b.oEDataO, len = b.oEDataL;
  EXPECT_TRUE(DUZedRes::ParsePrmLine(b, mo, 3, 0, &ofs, &len));
  EXPECT_EQ(f[0], " h:1 ");
  EXPECT_EQ(f[1], " 20");
  EXPECT_EQ(f[2], "2");
  EXPECT_TRUE(DUZedRes::ParsePrmLine(b, mo, 3, 1, &ofs, &len));
  EXPECT_EQ(f[2], "key:pw");  // the last field, too, ends at a ";"
  EXPECT_EQ(b.oCmd.substr(ofs, len), "x");
}

TEST(DUZedConvert, Conversions) {
  DUZedCnv c;
  size_type n = 99;
  const char in[] = "0aFf";
  // eCTnone returns the input pointer itself and sets n to its length.
  EXPECT_EQ(c.Do(in, 4, n, DUZedFkC::eCTnone), in);
  EXPECT_EQ(n, 4u);
  // Hex to bytes accepts either case: "0aFf" becomes 0A FF.
  const char* p = c.Do(in, 4, n, eCThTOd);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, n), std::string("\x0a\xff", 2));
  std::string bytes("\x00\x9c", 2);
  // Bytes to hex writes two upper-case digits per byte.
  p = c.Do(bytes.data(), 2, n, eCTdTOh);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, n), "009C");
  for (const char* bad : {"abc", "0g", "a"}) {
    // An odd length or a non-hex digit fails and resets n to 0.
    EXPECT_EQ(c.Do(bad, std::strlen(bad), n, eCThTOd), nullptr) << bad;
    EXPECT_EQ(n, 0u);
  }
  // Even eCTnone fails on empty input, and the unknown type 7 fails too.
  EXPECT_EQ(c.Do("", 0, n, DUZedFkC::eCTnone), nullptr);
  EXPECT_EQ(c.Do("ab", 2, n, static_cast<tCnvType>(7)), nullptr);
}

// Names stay inside the work directory: a subdirectory and ".." inside a component are
// ordinary, an absolute name or a ".." component is not.
TEST(DUZedNames, NamesStayInsideTheWorkDirectory) {
  // Accepted: dots inside a component, a leading "./", doubled slashes and non-ASCII letters.
  for (const char* ok : {"a.bin", "A", ".hidden", "x y", "ü.dat", "keys/a.bin", "a..b",
                         "v1..2.bin", "..a", "a..", "k/s/t.pem", "./a", "a//b", "..x/y"})
    EXPECT_TRUE(DUZedRes::IsPlainName(ok)) << ok;
  // Refused: empty names, absolute names, any ".." component, a trailing slash and control bytes,
  // NUL included.
  for (const std::string& bad :
       {std::string(""), std::string(".."), std::string("/etc/passwd"), std::string("../x"),
        std::string("a/../b"), std::string("a/.."), std::string("keys/"), std::string("/"),
        std::string("a\nb"), std::string("a\x7f"), std::string("a\0b", 3), std::string("k/a\tb")})
    EXPECT_FALSE(DUZedRes::IsPlainName(bad)) << bad;
}

// A parsed request that lives until the end of the full expression.
struct Parsed {
  explicit Parsed(const std::string& block) {
    // A block that fails to parse is reported here, named in the message.
    EXPECT_TRUE(DUZedRes::Parse(block.data(), block.size(), b)) << block;
  }
  // Lets a temporary Parsed be passed wherever a tEEPBase is taken.
  operator const tEEPBase&() const { return b; }
  tEEPBase b;
};

TEST(DUZedOpenFields, ConnectionKinds) {
  struct {
    std::string block;
    bool ok;
    tChanellType type;
    tICType kind;
  } const cases[] = {
      {"XCOMMC127.0.0.1:9;20000;0", true, eCTtcpip, eICTip},
      {"XCOMMC127.0.0.1:9;20000;1", true, eCTtcpipssl, eICTsslt},
      {"XCOMMC127.0.0.1:9;20000;2;ca.pem;c.pem;k.pem:pw", true, eCTtcpipssl, eICTsslf},
      {"XCOMMC127.0.0.1:9;20000;2;certs/ca.pem;certs/c.pem;keys/k..1.pem:pw", true,
       eCTtcpipssl, eICTsslf},
      {"XCOMMC127.0.0.1:9;20000;3", false, ::eCTnone, eICTnone},
      {"XCOMMC127.0.0.1:9;20000", false, ::eCTnone, eICTnone},
      {"XCOMMC127.0.0.1:9;20000;2;ca.pem;c.pem;k.pem", false, ::eCTnone, eICTnone},
      {"XCOMMC127.0.0.1:9;20000;2;ca.pem;c.pem;:pw", false, ::eCTnone, eICTnone},
      {"XCOMMC127.0.0.1:9;20000;2;ca.pem;c.pem;k.pem:", false, ::eCTnone, eICTnone},
      {"XCOMMC127.0.0.1:9;20000;2;;c.pem;k.pem:pw", false, ::eCTnone, eICTnone},
      {"XCOMMC127.0.0.1:9;20000;2;ca.pem;;k.pem:pw", false, ::eCTnone, eICTnone},
      {"XCOMMC127.0.0.1:9;20000;2;ca.pem;c.pem", false, ::eCTnone, eICTnone},
  };
  for (const auto& c : cases) {
    tChanellCfg cc;
    tChanellCfgEE ee;
    // Kind 0 is plain TCP and kind 1 is TLS without files. Kind 2 needs three file fields, the
    // last written as key:password, each part non-empty. A missing or unknown kind is refused.
    EXPECT_EQ(DUZedIChan::ParsePrmOpen(Parsed(c.block), cc, ee) != 0, c.ok) << c.block;
    if (!c.ok) continue;
    EXPECT_EQ(cc.oCT, c.type) << c.block;
    EXPECT_EQ(ee.oICType, c.kind) << c.block;
    // In each accepted case the address field becomes oInitS.
    EXPECT_EQ(cc.oInitS, "127.0.0.1:9");
  }
  tChanellCfg cc;
  tChanellCfgEE ee;
  ASSERT_TRUE(DUZedIChan::ParsePrmOpen(Parsed("XCOMMCh:1;5;2;ca;cert;key.pem:p:w"), cc, ee));
  EXPECT_EQ(ee.oSSL.oCA, "ca");
  EXPECT_EQ(ee.oSSL.oCert, "cert");
  EXPECT_EQ(ee.oSSL.oKey, "key.pem");
  EXPECT_EQ(ee.oSSL.oPassword, "p:w");  // after the first ":"
}

// A TLS channel set up with SSLTO 0 would wait without the request's bound: every
// connection takes the request's time-out, capped at 29000 ms, and a missing or zero one
// becomes the cap.
TEST(DUZedOpenFields, TlsTimeOutIsTheRequestsNeverZero) {
  struct {
    const char* to;
    int ms;
  } const cases[] = {{"20000", 20000}, {"300", 300},     {"29000", 29000}, {"0", 29000},
                     {"", 29000},      {"abc", 29000},   {"60000", 29000}, {"-5", 29000}};
  for (const auto& c : cases) {
    // Both kinds get the same time-out in iSSLto and, as decimal text, in oParamS: "60000" becomes
    // 29000 while "300" stays 300.
    for (const char* kind : {"0", "1"}) {
      tChanellCfg cc;
      tChanellCfgEE ee;
      const std::string block = std::string("XCOMMCh:1;") + c.to + ";" + kind;
      ASSERT_TRUE(DUZedIChan::ParsePrmOpen(Parsed(block), cc, ee)) << block;
      EXPECT_EQ(cc.iSSLto, c.ms) << block;
      EXPECT_EQ(cc.oParamS, std::to_string(c.ms)) << block;
    }
  }
}

TEST(DUZedOpenFields, TlsFileNamesOutsideTheWorkDirectoryAreRefused) {
  // Any of the three file names with a ".." component, an absolute path or a control byte refuses
  // the whole request.
  for (const char* files : {"../ca.pem;c.pem;k.pem:pw", "ca.pem;/etc/c.pem;k.pem:pw",
                            "ca.pem;c.pem;sub/../../k.pem:pw", "ca.pem;c\x01.pem;k.pem:pw"}) {
    tChanellCfg cc;
    tChanellCfgEE ee;
    EXPECT_FALSE(DUZedIChan::ParsePrmOpen(Parsed(std::string("XCOMMCh:1;5;2;") + files), cc, ee))
        << files;
    // A refused request leaves no password behind in ee.
    EXPECT_TRUE(ee.oSSL.oPassword.empty());
  }
}

TEST(DUZedOpenFields, FileNeedsAllFourFields) {
  tFSysParam p;
  // A name and three more ";"-separated fields, which may be empty, are required; fields after the
  // fourth are ignored.
  EXPECT_TRUE(DUZedFSys::ParsePrmOpen(Parsed("XFILESa.bin;;;"), p));
  EXPECT_EQ(p.oFName, "a.bin");
  EXPECT_TRUE(DUZedFSys::ParsePrmOpen(Parsed("XFILESa.bin;x;y;z;w"), p));
  EXPECT_EQ(p.oFName, "a.bin");
  EXPECT_TRUE(DUZedFSys::ParsePrmOpen(Parsed("XFILESd/a;;;"), p));
  EXPECT_EQ(p.oFName, "d/a");
  // Too few fields, an empty name or a name leaving the work directory are refused.
  for (const char* bad : {"XFILESa.bin", "XFILESa.bin;;", "XFILES;;;", "XFILES../a;;;",
                          "XFILESd/../../a;;;", "XFILES/abs;;;"})
    EXPECT_FALSE(DUZedFSys::ParsePrmOpen(Parsed(bad), p)) << bad;
}

}  // namespace
