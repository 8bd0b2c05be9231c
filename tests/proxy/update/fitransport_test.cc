// The script lines, the names they may use and the exchange's paths and targets.
#include "proxy/update/fitransport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// put adds one SLine and returns true only for a script line.
TEST(ScriptLine, Parsing) {
  struct Case {
    std::string line;
    bool script;
    const char* kind;
    const char* name;
  } cases[] = {
      {"!S #update_vm.zip:", true, "S", "update_vm.zip"},
      {"!R #ver.info:", true, "R", "ver.info"},
      {"!E ", true, "E", ""},
      {"!E \r", true, "E", ""},
      {"!E", false, "", ""},
      {"!S # my fi le.txt #", true, "S", "myfile.txt"},
      {"!S #a.txt:\r", true, "S", "a.txt"},
      {"!S #a.txt#b:c", true, "S", "a.txt#b"},
      {"!S #a.txt\r", false, "", ""},
      {"!S no name", false, "", ""},
      {"!S #   :", false, "", ""},
      {"!X #f.txt:", true, "X", "f.txt"},
      {"S #a.txt:", false, "", ""},
      {"", false, "", ""},
      {"!Sx#a:", true, "S", "a"},
  };
  for (const Case& c : cases) {
    std::vector<SLine> list;
    EXPECT_EQ(SLine::put(c.line, list), c.script) << c.line;
    ASSERT_EQ(list.size(), c.script ? 1u : 0u) << c.line;
    if (!c.script) continue;
    EXPECT_EQ(list[0].sKind, c.kind) << c.line;
    EXPECT_EQ(list[0].sName, c.name) << c.line;
    // isEOF is true only for the kind E.
    EXPECT_EQ(list[0].isEOF(), std::string(c.kind) == "E") << c.line;
  }
}

TEST(ScriptLine, OnlyPlainNamesAreUsable) {
  // UTF-8 bytes, spaces, "..a" and ".tmp" inside a name are accepted.
  const char* good[] = {"update_vm.zip", "ver.info", "a", "my file", "x.tmp.zip", "\xC3\xA9t\xC3\xA9.txt", "..a"};
  for (const char* n : good) EXPECT_TRUE(SLine::NameUsable(n)) << n;
  // Refused: path parts, the list's own files, script.txt, names ending in .tmp, and control
  // characters such as tab, \r and DEL.
  const char* bad[] = {"", ".", "..", "../x", "a/b", "/etc/passwd", "verslist.upd", "verslist.upd.lck",
                       "verslist.upd.tmp", "script.txt", "update_vm.zip.tmp", "a.tmp", "a\tb",
                       "a\rb", "a\x7f"};
  for (const char* n : bad) EXPECT_FALSE(SLine::NameUsable(n)) << n;
}

TEST(Transport, IdsDirectoriesAndTargets) {
  // Leading zeros are removed from the id ("00001234" becomes "1234", all zeros become "0"). The
  // id then names the upload and download subdirectories and goes into both query strings.
  fi_transport t("srv:80", "/h/UPLOAD/", "/h/DOWNLOAD/", "00001234", "0000");
  EXPECT_EQ(t.sTid, "1234");
  EXPECT_EQ(t.sUpDir, "/h/UPLOAD/1234/");
  EXPECT_EQ(t.sDownDir, "/h/DOWNLOAD/1234/");
  EXPECT_EQ(t.sUpUrl, "/update/upload?tid=1234&gid=0000");
  EXPECT_EQ(t.sDownUrl, "/update/download?tid=1234&gid=0000");
  EXPECT_EQ(t.sHost, "srv:80");
  EXPECT_EQ(t.ScriptPath(), "/h/DOWNLOAD/1234/script.txt");
  EXPECT_EQ(t.sVerInfo, "ver.info");
  EXPECT_EQ(t.sPackage, "update_vm.zip");
  fi_transport zeros("h", "u/", "d/", "0000000000", "0000");
  EXPECT_EQ(zeros.sTid, "0");
  EXPECT_EQ(zeros.sDownDir, "d/0/");
  // A group id from the configuration cannot add query keys of its own.
  fi_transport odd("h", "u/", "d/", "7", "1&x=2");
  // The group id is percent-encoded: '&' becomes %26 and '=' becomes %3D.
  EXPECT_EQ(odd.sDownUrl, "/update/download?tid=7&gid=1%26x%3D2");
}

}  // namespace
