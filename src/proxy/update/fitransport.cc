/*
 * Runs one update exchange. fi_transport holds the per-terminal directories and URLs; work
 * downloads the script, splits it into SLine records and carries the lines out in order over the
 * same channel. Each line checks its name, then uploads (R) or downloads (S). A download resumes
 * from the length and CRC the FListStorage list recorded, and a fresh one is stamped back into the
 * list; the package file is first renamed and recorded as HI. The list is opened once by work and
 * passed to every line.
 */
#include "proxy/update/fitransport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "log/slogger.h"
#include "units/base/date_time.h"
#include "units/http/file_transfer.h"

namespace {

const char kTmpPostfix[] = ".tmp";

bool EndsWith(const tString& s, const char* tail) {
  const tString t = tail;
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// Reads a whole regular file of at most lMax bytes (never through a symbolic link).
bool ReadSmallFile(const tString& oPath, long lMax, tString& oOut) {
  // O_NOFOLLOW makes a symbolic link fail the open instead of being read through.
  const int fd = open(oPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= lMax;
  oOut.clear();
  char buf[8192];
  while (ok) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    oOut.append(buf, static_cast<size_t>(n));
    // The size is checked again while reading, because the file may grow after fstat.
    if (static_cast<long>(oOut.size()) > lMax) ok = false;
  }
  close(fd);
  return ok;
}

}  // namespace

fi_transport::fi_transport(const tString& oHost, const tString& oUpRoot, const tString& oDownRoot,
                           const tString& oTid, const tString& oGid) {
  const size_t nz = oTid.find_first_not_of('0');
  // Leading zeros are dropped: "00001234" gives "1234", while "0000" and an empty id both give
  // "0".
  sTid = nz == tString::npos ? tString("0") : oTid.substr(nz);
  sGid = oGid;
  sHost = oHost;
  sUpDir = oUpRoot + sTid + "/";
  sDownDir = oDownRoot + sTid + "/";
  sUpUrl = appendIds("/update/upload");
  sDownUrl = appendIds("/update/download");
}

tString fi_transport::appendIds(const char* pccPath) const {
  return tString(pccPath != nullptr ? pccPath : "") + "?tid=" + HTTP::QueryEscape(sTid) +
         "&gid=" + HTTP::QueryEscape(sGid);
}

bool fi_transport::work(IChannel* poChannel) {
  FListStorage oList;
  if (!oList.Open(sDownDir, "")) {
    KIV_LOG(kLogNormal, "[VeltaM::Update] verslist broken");
    return false;
  }
  int code = 0;
  std::vector<SLine> lines;
  tString script;
  // Only a whole script that the server sent as such is used: an error page, or a cut or
  // stale file, never.
  if (HTTP::GetToFile(poChannel, sHost.c_str(), sDownUrl.c_str(), sDownDir.c_str(),
                      sScript.c_str(), false, &code) &&
      code == 200 && ReadSmallFile(ScriptPath(), kMaxScriptBytes, script)) {
    size_t at = 0;
    // A last line without an LF is still taken. The loop stops at the first line put refuses, so
    // nothing after it is read and an end line there is never seen.
    while (at < script.size()) {
      size_t lf = script.find('\n', at);
      if (lf == tString::npos) lf = script.size();
      if (!SLine::put(script.substr(at, lf - at), lines)) break;
      at = lf + 1;
    }
  }
  // Also false when the download or the read failed, since lines then stays empty; the end line
  // must be the last line parsed.
  if (lines.empty() || !lines.back().isEOF()) return false;
  KIV_LOG(kLogNormal, "[VeltaM::Update] script size: %d", static_cast<int>(lines.size()));
  // i + 1 stops before the end line, and the first failing line ends the exchange.
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    if (!lines[i].process(poChannel, *this, oList)) return false;
  KIV_LOG(kLogNormal, "[VeltaM::Update] script: ok");
  return true;
}

bool SLine::put(const tString& oLine, std::vector<SLine>& oList) {
  if (oLine.size() < 3 || oLine[0] != '!') return false;
  SLine l;
  l.sKind = oLine.substr(1, 1);
  // The third character is dropped: "!S #a.bin:" gives kind "S", rest "#a.bin:" and name "a.bin".
  l.sRest = oLine.substr(3);
  if (!l.isEOF() && !parseName(l.sRest, l.sName)) return false;
  oList.push_back(std::move(l));
  return true;
}

bool SLine::parseName(const tString& oRest, tString& oName) {
  const size_t hash = oRest.find('#');
  if (hash == tString::npos) return false;
  size_t end = oRest.find(':', hash + 1);
  if (end == tString::npos) end = oRest.find('#', hash + 1);
  if (end == tString::npos) return false;
  tString name;
  // Only spaces are removed, so "# my file :x" gives "myfile".
  for (size_t i = hash + 1; i < end; ++i)
    if (oRest[i] != ' ') name.push_back(oRest[i]);
  if (name.empty()) return false;
  oName = name;
  return true;
}

bool SLine::NameUsable(const tString& oName) {
  if (oName.empty() || oName == "." || oName == "..") return false;
  for (unsigned char c : oName)
    if (c < 0x20 || c == 0x7F || c == '/') return false;
  const tString list = FListStorage::kListName;
  if (oName == list || oName == list + ".lck" || oName == list + ".tmp") return false;
  if (oName == "script.txt" || EndsWith(oName, kTmpPostfix)) return false;
  return true;
}

bool SLine::getStatFromStorage(const char* pccName, int& iLen, unsigned short& usCrc,
                               FListStorage& oList) {
  tString v;
  if (!oList.LoadedVal(pccName, v)) return false;
  // "<first>&<length>&<CRC>": the first field is not read.
  const size_t a = v.find('&');
  if (a == tString::npos) return false;
  const size_t b = v.find('&', a + 1);
  if (b == tString::npos) return false;
  size_t c = v.find('&', b + 1);
  if (c == tString::npos) c = v.size();
  // For "x&1024&1A2F" the length is 1024 and the CRC 0x1A2F; with no third "&" the CRC runs to the
  // end. At most four hex digits keep it within an unsigned short. On any failure iLen and usCrc
  // stay unchanged.
  const long len = HTTP::WholeDecimal(v.substr(a + 1, b - a - 1));
  const tString crc = v.substr(b + 1, c - b - 1);
  if (len < 0 || crc.empty() || crc.size() > 4) return false;
  unsigned value = 0;
  for (unsigned char ch : crc) {
    if (!std::isxdigit(ch)) return false;
    value = value * 16 + (std::isdigit(ch) ? ch - '0' : std::toupper(ch) - 'A' + 10);
  }
  iLen = static_cast<int>(len);
  usCrc = static_cast<unsigned short>(value);
  return true;
}

bool SLine::getStatFromFile(const char* pccPath, tString& oOut) {
  HTTP::FileStat st;
  if (!HTTP::GetFileStat(pccPath, st)) return false;
  char buf[48];
  // Length 1024 and CRC 0x1A2F give "&1024&1A2F", the tail that getStatFromStorage reads back.
  std::snprintf(buf, sizeof buf, "&%d&%X", st.iLen, st.usCrc);
  oOut = buf;
  return true;
}

bool SLine::update(ChInfo& oInfo, FListStorage& oList, tString& oOut) {
  oOut.clear();
  if (sName != oInfo.sPackage) return true;
  tDateTame now;
  // The new name comes from the current time in the eDTTvmfi form; if the time cannot be taken the
  // name stays empty and the line fails.
  if (now.Fill(false)) now.Get(oOut, eDTTvmfi);
  bool ok = !oOut.empty() &&
            std::rename((oInfo.sDownDir + sName).c_str(), (oInfo.sDownDir + oOut).c_str()) == 0;
  if (ok) ok = oList.HiInstSet(oOut.c_str());
  KIV_LOG(kLogNormal, "[VeltaM::Update] update: %s [%d]", sName.c_str(), ok ? 1 : 0);
  return ok;
}

bool SLine::process(IChannel* poChannel, ChInfo& oInfo, FListStorage& oList) {
  bool ok = false;
  int code = 0;
  if (!NameUsable(sName)) {
    ok = false;
  } else if (sKind == "R") {
    if (sName == oInfo.sVerInfo)
      ok = HTTP::PutFromBuffer(poChannel, oInfo.sHost.c_str(), oInfo.sUpUrl.c_str(),
                               HTTP::VerBuffer(oInfo.sTid.c_str()), sName.c_str(), &code);
    else
      ok = HTTP::PutFromFile(poChannel, oInfo.sHost.c_str(), oInfo.sUpUrl.c_str(),
                             oInfo.sUpDir.c_str(), sName.c_str(), &code);
  } else if (sKind == "S") {
    HTTP::FileStat rec;
    rec.pccName = sName.c_str();
    rec.pccTmpPostfix = kTmpPostfix;
    // Its result is not checked: without a list entry the record goes out with the length and CRC
    // it was initialised with.
    getStatFromStorage(rec.pccName, rec.iLen, rec.usCrc, oList);
    bool fresh = false;
    int iFileErr = 0;
    ok = HTTP::GetToFile(poChannel, oInfo.sHost.c_str(), oInfo.sDownUrl.c_str(),
                         oInfo.sDownDir.c_str(), &rec, &code, &fresh, &iFileErr);
    if (iFileErr != 0) {
      KIV_LOG(kLogNormal, "[VeltaM::Update] %s not written: %s%s", sName.c_str(),
              std::strerror(iFileErr),
              HTTP::DiskFull(iFileErr) ? "; the partial download is removed" : "");
    }
    // A download that was not fresh leaves the list as it is.
    if (ok && fresh) {
      tString stat, pkg;
      ok = getStatFromFile((oInfo.sDownDir + sName).c_str(), stat);
      if (ok) ok = update(oInfo, oList, pkg);
      // An empty pkg makes the text start with "&", which LoadedSet appends to the current time. A
      // package name replaces that time instead, so the first field holds either one.
      if (ok) ok = oList.LoadedSet(sName.c_str(), false, (pkg + stat).c_str());
    }
  }
  // Every kind needs a 200, 204 or 206: an unusable name or an unknown kind leaves code at 0 and
  // fails.
  if (code != 200 && code != 204 && code != 206) ok = false;
  KIV_LOG(kLogNormal, "[VeltaM::Update] script: %s-%s [%d/%d]", sKind.c_str(), sName.c_str(), ok ? 1 : 0,
          code);
  return ok;
}

void test(IChannel* poChannel, tString& oDir, tString& oId) {
  int code = 0;
  HTTP::GetToFile(poChannel, "", "/update/download", oDir.c_str(), "script.txt", false, &code);
  HTTP::PutFromBuffer(poChannel, "", "/update/upload", HTTP::VerBuffer(oId.c_str()), "ver.info",
                      &code);
}
