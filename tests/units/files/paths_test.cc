/*
 * Tests for the path helpers of units/files/paths.h. The string functions (split and parent
 * lengths, home conversion, path joining and quote stripping) are checked against tables of cases.
 * The file-system calls (presence, size, rename, link, remove, mkdir, copy and group sharing) run
 * against a fresh TempDir in each test. The group tests set the process umask and restore it at
 * the end of each pass, and the root-only test skips for other users. The last two tests copy the
 * library named by KIV_MODULE_PROBE into the temp directory and dlopen it to see which file and
 * directory its own helpers report.
 */
#include "units/files/paths.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "units/files/temp_dir.h"

namespace {

// fsplitp gives the length of the directory part up to and including its last slash: 13 for
// "/opt/kiv/bin/kiv_vm", which is strlen("/opt/kiv/bin/"). fpathup gives the length of the parent
// prefix of a path that ends in a slash, such as 9 for "/opt/kiv/", 2 for "a/" and 1 for "/". Both
// give 0 when there is no such part and for null.
TEST(PathsTest, SplitAndParentLengths) {
  struct Case {
    const char* path;
    int split;
    int up;
  } cases[] = {
      {"/opt/kiv/bin/", 13, 9},  // parent of /opt/kiv/bin/ is /opt/kiv/
      {"/opt/kiv/bin/kiv_vm", 13, 0},
      {"bin/", 4, 0},            // no "/" before the last component
      {"a/b/", 4, 2},
      {"//", 2, 0},              // shorter than three characters
      {"/a/", 3, 1},
      {"kiv_vm", 0, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fsplitp(c.path), c.split) << c.path;
    EXPECT_EQ(fpathup(c.path), c.up) << c.path;
  }
  EXPECT_EQ(fsplitp(nullptr), 0);
  EXPECT_EQ(fpathup(nullptr), 0);
}

// ConvertLocToHome rewrites the directory in place to its parent and returns the new length. When
// fpathup finds a parent, the path is cut there ("/opt/kiv/bin/" becomes "/opt/kiv/"). When it
// finds none, "../" is appended, so "bin/" becomes "bin/../" and "" becomes "../".
TEST(PathsTest, ConvertLocToHome) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/opt/kiv/bin/", "/opt/kiv/"},
      {"bin/", "bin/../"},
      {"", "../"},
  };
  for (const Case& c : cases) {
    tString path = c.in;
    EXPECT_EQ(ConvertLocToHome(path), static_cast<int>(std::strlen(c.out)));
    EXPECT_EQ(path, c.out);
  }
}

// MakePath appends name with exactly one slash between the two parts and returns the new length.
// No slash follows an empty path, and none is doubled after a trailing slash. An empty or null
// name still leaves the path ending in a slash.
TEST(PathsTest, MakePathAddsOneSlash) {
  struct Case {
    const char* path;
    const char* name;
    const char* out;
  } cases[] = {
      {"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"", "b", "b"}, {"/a", "", "/a/"}, {"/a", nullptr, "/a/"},
  };
  for (const Case& c : cases) {
    tString path = c.path;
    EXPECT_EQ(MakePath(path, c.name), static_cast<int>(std::strlen(c.out)));
    EXPECT_EQ(path, c.out);
  }
}

// fpathr accepts a name wrapped in double quotes and returns a malloc'd copy without them; *name
// is repointed at that copy, so the caller frees it through either pointer.
TEST(PathsTest, FpathrStripsQuotesIntoNewAllocation) {
  char quoted[] = "\"/x y/z\"";
  char* name = quoted;
  char* copy = fpathr(&name);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(name, copy);
  EXPECT_STREQ(copy, "/x y/z");
  free(copy);

  // Null comes back for the empty quoted string, for a lone opening quote or a lone closing quote,
  // and for an unquoted name; in each case p must still point at the literal afterwards.
  for (const char* plain : {"\"\"", "\"a", "abc", "a\""}) {
    char* p = const_cast<char*>(plain);
    EXPECT_EQ(fpathr(&p), nullptr) << plain;
    EXPECT_EQ(p, plain);
  }
}

// frpresent and fdpresent return 0 when the path is a regular file or a directory respectively,
// and 1 when it exists as the other kind; a quoted name works too. FSMS_IsDirPresent follows the
// same 0/1 scheme, and a missing path gives -1. fgetsize counts bytes and gives 0 for a missing
// file.
TEST(PathsTest, PresenceTestsAcceptQuotedNames) {
  TempDir dir;
  std::string file = dir / "f.txt";
  WriteFile(file, "12345");
  std::string quoted = "\"" + file + "\"";
  EXPECT_EQ(frpresent(file.c_str()), 0);
  EXPECT_EQ(frpresent(quoted.c_str()), 0);
  EXPECT_EQ(fdpresent(quoted.c_str()), 1);
  EXPECT_EQ(fdpresent(dir.path().c_str()), 0);
  EXPECT_EQ(frpresent((dir / "missing").c_str()), -1);
  EXPECT_EQ(FSMS_IsDirPresent(dir.path().c_str()), 0);
  EXPECT_EQ(FSMS_IsDirPresent(file.c_str()), 1);
  EXPECT_EQ(FSMS_IsDirPresent((dir / "missing").c_str()), -1);
  EXPECT_EQ(fgetsize(file.c_str()), 5u);
  EXPECT_EQ(fgetsize((dir / "missing").c_str()), 0u);
}

// frename and fremove both accept quoted names. After the link, c reads the same "x" as b.
// Removing a file that is already gone gives -1, and so does fmkdir on a directory that already
// exists.
TEST(PathsTest, QuotedRenameLinkAndRemove) {
  TempDir dir;
  std::string a = dir / "a";
  std::string b = dir / "b";
  std::string c = dir / "c";
  WriteFile(a, "x");
  EXPECT_EQ(frename(("\"" + a + "\"").c_str(), ("\"" + b + "\"").c_str()), 0);
  EXPECT_FALSE(Exists(a));
  EXPECT_EQ(flink(b.c_str(), c.c_str()), 0);
  EXPECT_EQ(ReadFile(c), "x");
  EXPECT_EQ(fremove(("\"" + b + "\"").c_str()), 0);
  EXPECT_EQ(fremove(b.c_str()), -1);
  EXPECT_EQ(fmkdir((dir / "d").c_str()), 0);
  EXPECT_EQ(fmkdir((dir / "d").c_str()), -1);
}

// The size is three times 8192 plus 17. The i*7 pattern makes every byte differ from its
// neighbour, so a dropped, repeated or shifted stretch would show in the comparison. A missing
// source gives -1 and creates no destination, and a destination inside a missing directory also
// gives -1.
TEST(PathsTest, FcopyCopiesLargeFileAndReportsMissingSource) {
  TempDir dir;
  std::string big(8192 * 3 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  WriteFile(dir / "src", big);
  EXPECT_EQ(fcopy((dir / "src").c_str(), (dir / "dst").c_str()), 0);
  EXPECT_EQ(ReadFile(dir / "dst"), big);
  EXPECT_EQ(fcopy((dir / "none").c_str(), (dir / "dst2").c_str()), -1);
  EXPECT_FALSE(Exists(dir / "dst2"));
  EXPECT_EQ(fcopy((dir / "src").c_str(), (dir / "no/such/dir").c_str()), -1);
}

// What the cash desk's group shares: the group of its directory, writable by the group and by
// no one else, whatever the umask; a directory keeps the set-group-ID bit it inherited.
TEST(PathsTest, GroupDirectoriesAndFilesWhateverTheUmask) {
  // The umasks run from 000 to 077, so 0775 and 0664 can only come out if the helpers set the
  // modes themselves rather than leave them to the umask.
  for (const mode_t mask : {022, 002, 000, 077}) {
    for (const bool setgid_parent : {false, true}) {
      SCOPED_TRACE(std::to_string(mask) + (setgid_parent ? " setgid parent" : ""));
      // umask is process-wide, so old is put back at the end of each pass.
      const mode_t old = umask(mask);
      TempDir dir;
      // 02775 adds the set-group-ID bit to the parent. The new directory must carry that bit over
      // when it is present and otherwise be exactly 0775.
      ASSERT_EQ(chmod(dir.path().c_str(), setgid_parent ? 02775 : 0775), 0);
      const std::string sub = dir / "1234/";
      EXPECT_EQ(fmkdirgroup(sub.c_str()), 0);
      struct stat st;
      ASSERT_EQ(stat(sub.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, setgid_parent ? 02775u : 0775u);
      // A second call on the same path must fail and leave errno at EEXIST.
      EXPECT_EQ(fmkdirgroup(sub.c_str()), -1) << "made once";
      EXPECT_EQ(errno, EEXIST);
      const std::string file = sub + "f";
      // The file is opened as 0600 so that a mode of 0664 afterwards can only come from
      // ShareWithDirGroup.
      const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(ShareWithDirGroup(fd, file.c_str(), kGroupFileMode));
      close(fd);
      ASSERT_EQ(stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0664u);
      umask(old);
    }
  }
}

// The group comes from the directory, not from the user who makes the file or directory.
TEST(PathsTest, GroupIsTheDirectorysNotTheMakers) {
  // Giving the directory a group the process does not belong to needs root, so other users skip
  // this test.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory another group";
  constexpr gid_t kDeskGroup = 43220;
  TempDir dir;
  ASSERT_EQ(chown(dir.path().c_str(), 0, kDeskGroup), 0);
  const std::string sub = dir / "1234";
  ASSERT_EQ(fmkdirgroup(sub.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(sub.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, kDeskGroup);
  const std::string file = sub + "/f";
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ShareWithDirGroup(fd, file.c_str(), kGroupFileMode));
  close(fd);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, kDeskGroup);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
}

// readlink does not terminate its result, hence the '\0' placed at n. DetectLocDir given
// "[GSLog]", which has no directory part, falls back to the executable's own directory, meaning
// the prefix of exe that fsplitp measures.
TEST(PathsTest, ModuleNameOfProgramIsItsAbsolutePath) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  EXPECT_EQ(GetModuleName(), exe);
  tString own;
  DetectLocDir("[GSLog]", own, nullptr);
  EXPECT_EQ(own, tString(exe, static_cast<size_t>(fsplitp(exe))));
  // An argument with an absolute directory is taken as it is.
  DetectLocDir("/opt/kiv/bin/kiv_vm", own, nullptr);
  EXPECT_EQ(own, "/opt/kiv/bin/");
}

// The probe library carries its own copy of the path helpers, as libkiv_vs does.
class LoadedLibraryTest : public ::testing::Test {
 protected:
  // Each test gets the probe copied into <temp>/lib/, so the directory it must report is known in
  // advance; the copy is made with fcopy from the helpers under test. An ASSERT failure here stops
  // the test before its body runs.
  void SetUp() override {
    ASSERT_EQ(mkdir((dir_ / "lib").c_str(), 0755), 0);
    lib_ = dir_ / "lib/libkiv_probe.so";
    ASSERT_EQ(fcopy(KIV_MODULE_PROBE, lib_.c_str()), 0);
  }
  TempDir dir_;
  std::string lib_;
};

// The two exported functions are looked up by name; they report the library file and directory
// that the library's own code sees, and these must be the copy in lib/.
TEST_F(LoadedLibraryTest, DetectLocDirGivesLibraryDirectory) {
  void* handle = dlopen(lib_.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto loc_dir = reinterpret_cast<const char* (*)()>(dlsym(handle, "kiv_probe_loc_dir"));
  auto module = reinterpret_cast<const char* (*)()>(dlsym(handle, "kiv_probe_module_name"));
  ASSERT_NE(loc_dir, nullptr);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(std::string(module()), lib_);
  EXPECT_EQ(std::string(loc_dir()), dir_.path() + "/lib/");
  dlclose(handle);
}

// The library is loaded through a path relative to the temp directory, and the old working
// directory is restored before the question is asked. A correct answer shows that the directory
// was made absolute when the library was loaded.
TEST_F(LoadedLibraryTest, RelativeLoadStillGivesAbsoluteDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  void* handle = dlopen("./lib/libkiv_probe.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_EQ(chdir(cwd), 0);  // a later chdir must not move the answer
  ASSERT_NE(handle, nullptr) << dlerror();
  auto loc_dir = reinterpret_cast<const char* (*)()>(dlsym(handle, "kiv_probe_loc_dir"));
  ASSERT_NE(loc_dir, nullptr);
  EXPECT_EQ(std::string(loc_dir()), dir_.path() + "/lib/");
  dlclose(handle);
}

}  // namespace
