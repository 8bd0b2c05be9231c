#include "units/files/paths.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A name in double quotes loses them; anything else is used as it is.
tString Unquoted(const char* pccName) {
  if (pccName == nullptr) return tString();
  size_t len = std::strlen(pccName);
  if (len > 2 && pccName[0] == '"' && pccName[len - 1] == '"') return tString(pccName + 1, len - 2);
  return tString(pccName, len);
}

int StatMode(const char* pccName, mode_t* poMode) {
  struct stat st;
  if (pccName == nullptr || stat(pccName, &st) != 0) return -1;
  *poMode = st.st_mode;
  return 0;
}

}  // namespace

char* fpathr(char** ppcFName) {
  if (ppcFName == nullptr || *ppcFName == nullptr) return nullptr;
  const char* name = *ppcFName;
  size_t len = std::strlen(name);
  if (len <= 2 || name[0] != '"' || name[len - 1] != '"') return nullptr;
  char* copy = static_cast<char*>(std::malloc(len - 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, name + 1, len - 2);
  copy[len - 2] = '\0';
  *ppcFName = copy;
  return copy;
}

int fsplitp(const char* pccName) {
  if (pccName == nullptr) return 0;
  const char* slash = std::strrchr(pccName, '/');
  return slash == nullptr ? 0 : static_cast<int>(slash - pccName) + 1;
}

int fpathup(const char* pccPath) {
  if (pccPath == nullptr) return 0;
  size_t len = std::strlen(pccPath);
  if (len < 3 || pccPath[len - 1] != '/') return 0;
  // The last "/" before the trailing one ends the parent.
  for (size_t i = len - 1; i-- > 0;) {
    if (pccPath[i] == '/') return static_cast<int>(i) + 1;
  }
  return 0;
}

int MakePath(tString& oPath, const char* pccName) {
  if (!oPath.empty() && oPath.back() != '/') oPath += '/';
  if (pccName != nullptr) oPath += pccName;
  return static_cast<int>(oPath.size());
}

namespace {

tString FindModuleName() {
  Dl_info info;
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&FindModuleName), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) == 0) {
    return tString();
  }
  // The program itself has an empty name in the loader's list, and a library loaded by a
  // relative path keeps that path: both are made absolute so a later chdir cannot move them.
  const char* name = map != nullptr ? map->l_name : info.dli_fname;
  char resolved[PATH_MAX];
  if (name == nullptr || name[0] == '\0') {
    ssize_t n = readlink("/proc/self/exe", resolved, sizeof(resolved) - 1);
    if (n <= 0) return info.dli_fname != nullptr ? tString(info.dli_fname) : tString();
    return tString(resolved, static_cast<size_t>(n));
  }
  if (name[0] != '/' && realpath(name, resolved) != nullptr) return tString(resolved);
  return tString(name);
}

// A relative name is only good in the working directory of the moment the module was
// loaded, so the name is found once, at load time (see kFoundAtLoad), and kept.
const tString& ModuleName() {
  static const tString name = FindModuleName();
  return name;
}
[[maybe_unused]] const tString& kFoundAtLoad = ModuleName();

}  // namespace

tString GetModuleName() { return ModuleName(); }

int DetectLocDir(const char* pccArgV0, tString& oCPath, void*) {
  int dir = fsplitp(pccArgV0);
  oCPath.assign(pccArgV0 != nullptr ? pccArgV0 : "", static_cast<size_t>(dir));
  if (oCPath.empty() || oCPath[0] != '/') {
    tString module = GetModuleName();
    oCPath.insert(0, module, 0, static_cast<size_t>(fsplitp(module.c_str())));
  }
  return static_cast<int>(oCPath.size());
}

int ConvertLocToHome(tString& oCPath) {
  int up = fpathup(oCPath.c_str());
  if (up > 0) {
    oCPath.resize(static_cast<size_t>(up));
  } else {
    oCPath += "../";
  }
  return static_cast<int>(oCPath.size());
}

int fremove(const char* pccFName) {
  if (pccFName == nullptr) return -1;
  return std::remove(Unquoted(pccFName).c_str()) == 0 ? 0 : -1;
}

int frename(const char* pccOld, const char* pccNew) {
  if (pccOld == nullptr || pccNew == nullptr) return -1;
  return std::rename(Unquoted(pccOld).c_str(), Unquoted(pccNew).c_str()) == 0 ? 0 : -1;
}

int flink(const char* pccOld, const char* pccNew) {
  if (pccOld == nullptr || pccNew == nullptr) return -1;
  return link(Unquoted(pccOld).c_str(), Unquoted(pccNew).c_str()) == 0 ? 0 : -1;
}

int fmkdir(const char* pccDName) {
  if (pccDName == nullptr) return -1;
  return mkdir(pccDName, 0777) == 0 ? 0 : -1;
}

namespace {

// The directory a path lies in ("." for a bare name); a trailing "/" is not a level.
tString ParentDir(const char* pccName) {
  tString oName = pccName;
  while (oName.size() > 1 && oName.back() == '/') oName.pop_back();
  const size_t iSlash = oName.rfind('/');
  if (iSlash == tString::npos) return ".";
  if (iSlash == 0) return "/";
  return oName.substr(0, iSlash);
}

}  // namespace

bool ShareWithDirGroup(int fd, const char* pccName, mode_t iMode) {
  struct stat made;
  if (pccName == nullptr || fstat(fd, &made) != 0) return false;
  if (made.st_uid != geteuid()) return true;
  bool ok = true;
  struct stat dir;
  // The group first: changing it may clear the set-group-ID bit.
  if (stat(ParentDir(pccName).c_str(), &dir) == 0 && dir.st_gid != made.st_gid) {
    ok = fchown(fd, static_cast<uid_t>(-1), dir.st_gid) == 0;
  }
  const mode_t iKeep = S_ISDIR(made.st_mode) ? (made.st_mode & S_ISGID) : 0;
  if ((made.st_mode & 07777) != (iMode | iKeep)) ok = fchmod(fd, iMode | iKeep) == 0 && ok;
  return ok;
}

int fmkdirgroup(const char* pccDName) {
  if (pccDName == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Made 0700 and opened up once its group is right: the group never sees it half made.
  if (mkdir(pccDName, 0700) != 0) return -1;
  const int fd = open(pccDName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  ShareWithDirGroup(fd, pccDName, kGroupDirMode);
  close(fd);
  return 0;
}

int fxpresent(const char* pccFName, unsigned long oMode) {
  mode_t mode;
  if (StatMode(pccFName, &mode) != 0) return -1;
  return (mode & oMode) == oMode ? 0 : 1;
}

int frpresent(const char* pccFName) {
  if (pccFName == nullptr) return -1;
  return fxpresent(Unquoted(pccFName).c_str(), S_IFREG);
}

int fdpresent(const char* pccDName) {
  if (pccDName == nullptr) return -1;
  return fxpresent(Unquoted(pccDName).c_str(), S_IFDIR);
}

int FSMS_IsDirPresent(const char* pccName) {
  mode_t mode;
  if (StatMode(pccName, &mode) != 0) return -1;
  return S_ISDIR(mode) ? 0 : 1;
}

unsigned long fgetsize(const char* pccFName) {
  struct stat st;
  if (pccFName == nullptr || stat(pccFName, &st) != 0) return 0;
  return static_cast<unsigned long>(st.st_size);
}

int fcopy(const char* pchFileOld, const char* pchFileNew) {
  if (pchFileOld == nullptr || pchFileNew == nullptr) return -1;
  FILE* in = std::fopen(pchFileOld, "rbe");
  if (in == nullptr) return -1;
  FILE* out = std::fopen(pchFileNew, "wbe");
  if (out == nullptr) {
    std::fclose(in);
    return -1;
  }
  int result = 0;
  char block[8192];
  for (;;) {
    size_t got = std::fread(block, 1, sizeof(block), in);
    if (got > 0 && std::fwrite(block, 1, got, out) != got) {
      result = 1;
      break;
    }
    if (got < sizeof(block)) {
      if (std::ferror(in)) result = 1;
      break;
    }
  }
  if (std::fclose(out) != 0) result = 1;
  std::fclose(in);
  return result;
}
