// The keys of veltamgl.cfg and of a till's own file that a program reads, and the warnings
// for the others: a misspelt key is named once, a real key never.
#include "proxy/devices/cfgkeys.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "proxy/common/log_capture.h"
#include "proxy/common/test_files.h"

namespace {

// The INI reader as kiv_vm makes it, over oText.
struct Parsed {
  explicit Parsed(const std::string& oText) : oIni(false, false, false) {
    EXPECT_GE(oIni.LoadData(oText.data(), oText.size()), 0);
  }
  CSimpleIniA oIni;
};

TEST(CfgKeys, WhereEachKeyIsReadFrom) {
  struct Case {
    const char* section;
    const char* key;
    bool global;
    bool till;
  } const cases[] = {
      {"ENV", "LOGFILE", true, false},   {"ENV", "LOGLEVEL", true, false},
      {"ENV", "LOGMEGSIZE", true, false}, {"TILL", "ID", true, true},
      {"TILL", "GID", true, false},      {"TILL", "PRINTER", true, false},
      {"TILL", "UPDATE", true, false},   {"TILL", "CP", true, false},
      {"TILL", "BREAK", true, false},    {"TILL", "OLDRET", true, false},
      {"PROXY", "TYPE", true, true},     {"AUTH", "ADDR", true, true},
      {"FT", "SSLTO", true, true},       {"PROXY", "DETECT", true, true},
      {"PROXY", "EFTACK", true, true},   {"PROXY", "EEFT", true, true},
      {"EEFT", "WPATH", true, true},     {"CHQIGN", "10", true, true},
      {"CHQIGN", "anything", true, true},
      // Names are compared as the INI reader compares them.
      {"proxy", "Addr", true, true},     {"Env", "logfile", true, false},
      // Misspelt, misplaced or made up.
      {"PROXY", "ADRR", false, false},   {"ENV", "LOGFLIE", false, false},
      {"AUTH", "EFTACK", false, false},  {"TILL", "WPATH", false, false},
      {"PROXI", "TYPE", false, false},   {"", "TYPE", false, false},
      {"COMMON", "DefaultOkTimeout", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CfgKeyRead(eCFKglobal, c.section, c.key), c.global) << c.section << " " << c.key;
    EXPECT_EQ(CfgKeyRead(eCFKtill, c.section, c.key), c.till) << c.section << " " << c.key;
  }
}

TEST(CfgKeys, MisspeltKeysAndSectionsAreNamedOnceEach) {
  kiv_test::LogCapture oLog;
  const Parsed oCfg(
      "STRAY=1\n[ENV]\nLOGFLIE=x.log\nLOGLEVEL=M\n[TILL]\nCP=866\n[PROXY]\nTYPE=IP\n"
      "ADRR=127.0.0.1:4000\nPASSWORD=secret\n[PROXI]\nTYPE=IP\nADDR=h:1\n");
  EXPECT_EQ(WarnUnreadKeys(oCfg.oIni, eCFKglobal, "/h/veltamgl.cfg"), 5);
  const std::string oText = oLog.Text();
  for (const char* line : {"[VeltaM] Warning: /h/veltamgl.cfg: STRAY, before any section, is "
                           "read by no program",
                           "[VeltaM] Warning: /h/veltamgl.cfg: [ENV] LOGFLIE is read by no program",
                           "[VeltaM] Warning: /h/veltamgl.cfg: [PROXY] ADRR is read by no program",
                           "[VeltaM] Warning: /h/veltamgl.cfg: [PROXY] PASSWORD is read by no "
                           "program",
                           "[VeltaM] Warning: /h/veltamgl.cfg: section [PROXI] is read by no "
                           "program"}) {
    EXPECT_EQ(oLog.Count(line), 1) << line << "\n" << oText;
  }
  EXPECT_EQ(oLog.Count("Warning"), 5) << oText;
  // A value is never shown: a misplaced line may hold anything.
  EXPECT_EQ(oText.find("secret"), std::string::npos);
  EXPECT_EQ(oText.find("x.log"), std::string::npos);
}

TEST(CfgKeys, TillFileKeysReadBeforeItsMergeAreNamed) {
  kiv_test::LogCapture oLog;
  const Parsed oCfg(
      "[TILL]\nID=42\nPRINTER=N\n[ENV]\nLOGLEVEL=H\n[CHQIGN]\n10=\n[PROXY]\nADDR=h:1\n");
  EXPECT_EQ(WarnUnreadKeys(oCfg.oIni, eCFKtill, "/h/42.cfg"), 2);
  EXPECT_EQ(oLog.Count("[VeltaM] Warning: /h/42.cfg: [TILL] PRINTER is read from veltamgl.cfg "
                       "only"),
            1)
      << oLog.Text();
  EXPECT_EQ(oLog.Count("[VeltaM] Warning: /h/42.cfg: [ENV] LOGLEVEL is read from veltamgl.cfg "
                       "only"),
            1)
      << oLog.Text();
}

TEST(CfgKeys, EveryKeyOfAFullConfigurationIsRead) {
  kiv_test::LogCapture oLog;
  const Parsed oCfg(
      "[ENV]\nLOGFILE=a\nLOGLEVEL=M\nLOGMEGSIZE=4\n"
      "[TILL]\nID=1\nGID=0000\nPRINTER=Y\nUPDATE=N\nCP=866\nBREAK=false\nOLDRET=false\n"
      "[AUTH]\nTYPE=IP\nADDR=h:1\nTO=1000\nFMT=\nPPORT=4001\nPSYNC=Y\nDETECT=0\nSSLTO=10\n"
      "[FT]\nTYPE=IPS\nADDR=h:2\nTO=1000\nSSLTO=10000\n"
      "[PROXY]\nTYPE=IP\nADDR=h:3\nTO=0\nFMT=H\nPPORT=4001\nPSYNC=N\nDETECT=1\nSSLTO=1\n"
      "EFTACK=false\nEEFT=N\n[EEFT]\nWPATH=./\n[CHQIGN]\n10=\n21=Y\n");
  EXPECT_EQ(WarnUnreadKeys(oCfg.oIni, eCFKglobal, "veltamgl.cfg"), 0);
  EXPECT_EQ(oLog.Count("Warning"), 0) << oLog.Text();
}

// One read of an INI value in a source text: the section (a literal, or the name of the
// variable that holds it) and the key literal.
struct tRead {
  std::string oSection;
  bool fLiteral;
  std::string oKey;
};

// The reads "Get<Kind>Value(<section>, "<key>"" in a source text.
std::vector<tRead> ReadsIn(const std::string& oText) {
  std::vector<tRead> oReads;
  for (const char* pccCall : {"GetValue(", "GetLongValue(", "GetBoolValue(", "GetDoubleValue("}) {
    for (size_t at = oText.find(pccCall); at != std::string::npos;
         at = oText.find(pccCall, at + 1)) {
      size_t i = at + std::strlen(pccCall);
      auto skip = [&] {
        while (i < oText.size() && std::isspace(static_cast<unsigned char>(oText[i]))) ++i;
      };
      auto word = [&](bool& fQuoted) {
        std::string w;
        fQuoted = i < oText.size() && oText[i] == '"';
        if (fQuoted) ++i;
        while (i < oText.size() && (std::isalnum(static_cast<unsigned char>(oText[i])) ||
                                    oText[i] == '_' || oText[i] == '-'))
          w += oText[i++];
        if (fQuoted && (i >= oText.size() || oText[i++] != '"')) w.clear();
        return w;
      };
      tRead r;
      bool fKeyQuoted = false;
      skip();
      r.oSection = word(r.fLiteral);
      skip();
      if (r.oSection.empty() || i >= oText.size() || oText[i++] != ',') continue;
      skip();
      r.oKey = word(fKeyQuoted);
      if (fKeyQuoted && !r.oKey.empty()) oReads.push_back(r);
    }
  }
  return oReads;
}

// Every section and key that the programs' sources read from veltamgl.cfg or the till's file
// is in the list: a key added to a program without it would be warned about as a typo.
TEST(CfgKeys, EveryKeyTheSourcesReadIsKnown) {
  // Sections of the other INI files: eftpos.cfg, verslist.upd, cheque.msg.
  const std::set<std::string> oOtherFiles = {"COMMON", "LAST", "LOADED", "RUS"};
  std::vector<std::string> oDirs = {std::string(KIV_SOURCE_DIR) + "/src"};
  int iFound = 0;
  while (!oDirs.empty()) {
    const std::string oDir = oDirs.back();
    oDirs.pop_back();
    DIR* d = opendir(oDir.c_str());
    ASSERT_NE(d, nullptr) << oDir;
    while (dirent* e = readdir(d)) {
      const std::string oName = e->d_name;
      if (oName == "." || oName == "..") continue;
      const std::string oPath = oDir + "/" + oName;
      if (e->d_type == DT_DIR) {
        oDirs.push_back(oPath);
        continue;
      }
      if (oName.size() < 3 || oName.compare(oName.size() - 3, 3, ".cc") != 0) continue;
      for (const tRead& r : ReadsIn(kiv_test::ReadFile(oPath))) {
        std::vector<std::string> oSections;
        if (!r.fLiteral && r.oSection == "pccSect") {
          oSections = {"AUTH", "FT", "PROXY"};  // the channel sections
        } else if (r.fLiteral && oOtherFiles.count(r.oSection) == 0) {
          oSections = {r.oSection};
        } else if (!r.fLiteral) {
          ADD_FAILURE() << oPath << ": a read from section " << r.oSection << ", key " << r.oKey
                        << ": which sections can it name?";
        }
        for (const std::string& oSection : oSections) {
          ++iFound;
          EXPECT_TRUE(CfgKeyRead(eCFKglobal, oSection.c_str(), r.oKey.c_str()))
              << oPath << ": [" << oSection << "] " << r.oKey;
        }
      }
    }
    closedir(d);
  }
  EXPECT_GT(iFound, 20);  // the scan found the readers
}

}  // namespace
