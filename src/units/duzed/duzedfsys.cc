#include "units/duzed/duzedfsys.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "log/slogger.h"
#include "units/files/file_io.h"
#include "units/tree/abis.h"

namespace DUZedFkC {

namespace {

// Tries of a fresh temporary name before giving up.
constexpr int kTmpTries = 16;

}  // namespace

DUZedFSys::DUZedFSys(tUInt ulIdIn) : DUZedRes(ulIdIn) { oOutBSizeMax = kFlushAt; }

DUZedFSys::~DUZedFSys() { Drop(); }

tBool DUZedFSys::ParsePrmOpen(const tEEPBase& oEEPB, tFSysParam& oFSP) {
  ptBuffer mo[4] = {&oFSP.oFName, nullptr, nullptr, nullptr};
  if (!ParsePrmLine(oEEPB, mo, 4, 1, nullptr, nullptr)) return 0;
  return IsPlainName(oFSP.oFName);
}

tBool DUZedFSys::Init(const tEEPBase& oEEPB) {
  if (oEEPB.oQual != eEEPQlFileRemove && oEEPB.oQual != eEEPQlFileStore) return 0;
  // Everything below happens relative to the name's own directory, reached without links.
  iDirFd = OpenNameDir(oWorkPath, oFSP.oFName, oLeaf);
  if (iDirFd < 0) return 0;
  if (oEEPB.oQual == eEEPQlFileRemove) {
    const bool fGone = ::unlinkat(iDirFd, oLeaf.c_str(), 0) == 0;
    Drop();
    return fGone;
  }
  for (int i = 0; i < kTmpTries && iFd < 0; ++i) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%ld.%X.%d.tmp", static_cast<long>(::getpid()), ulId,
                  i);
    oTmpName = "." + oLeaf + suffix;
    iFd = ::openat(iDirFd, oTmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0666);
    if (iFd < 0 && errno != EEXIST) break;
  }
  if (iFd < 0) {
    oTmpName.clear();
    Drop();
    return 0;
  }
  oPos = 0;
  return 1;
}

tBool DUZedFSys::Open(tEEPBase& oEEPB, tBuffer& oOut) {
  Close();
  tEEPECode oEC = eEEPEcNone;
  if (!ParsePrmOpen(oEEPB, oFSP))
    oEC = eEEPEcParse;
  else if (!Init(oEEPB))
    oEC = eEEPEcInit;
  else if (!GetHandle(oHandle))
    oEC = eEEPEcHandle;
  else if (oEEPB.oST.PutData(abisEEPdsc, oHandle.data(), oHandle.size()).ss_get() == nullptr)
    oEC = eEEPEcSTPutD;
  if (oEC == eEEPEcNone) {
    oName = oFSP.oFName;
    return MakeAckFrom(oEEPB, oHandle, oOut);
  }
  Close();
  MakeNakFrom(oEEPB, oEC, nullptr, oOut);
  return 0;
}

tUInt DUZedFSys::Send(tBuffer& /*oOut*/, tCnvType oCT) {
  size_type n = 0;
  const char* p = oCnv.Do(oHoarder.data(), oHoarder.size(), n, oCT);
  if (p == nullptr || n == 0 || iFd < 0) {
    oHoarder.clear();
    return 0;
  }
  const bool ok = kiv_files::WriteAt(iFd, p, n, oPos);
  oHoarder.clear();
  if (!ok) {
    Fail("write");
    return 0;
  }
  oPos += static_cast<off_t>(n);
  return static_cast<tUInt>(n);
}

tBool DUZedFSys::Process(tEEPBase& oEEPB, tBuffer& oOut, ptEEPECode poEC) {
  const tBool taken = DUZedRes::Process(oEEPB, oOut, poEC);
  if (!taken || iFd < 0) return taken;
  if (oEEPB.oQual != eEEPQlDataEnd && oEEPB.oQual != eEEPQlDataPlain) return taken;
  // The file is complete: on disk under its own name, or not at all.
  if (::fsync(iFd) != 0) {
    Fail("sync");
    return taken;
  }
  const int fd = iFd;
  iFd = -1;
  if (::close(fd) != 0) {
    Fail("close");
    return taken;
  }
  if (::renameat(iDirFd, oTmpName.c_str(), iDirFd, oLeaf.c_str()) != 0) {
    Fail("rename");
    return taken;
  }
  oTmpName.clear();
  Close();
  return taken;
}

void DUZedFSys::Drop() {
  if (iFd >= 0) ::close(iFd);
  iFd = -1;
  if (!oTmpName.empty() && iDirFd >= 0) ::unlinkat(iDirFd, oTmpName.c_str(), 0);
  oTmpName.clear();
  if (iDirFd >= 0) ::close(iDirFd);
  iDirFd = -1;
}

void DUZedFSys::Fail(const char* pccWhat) {
  // Not reported to the terminal: a DATA request has no answer, and one it did not ask for
  // would be taken for the answer to its next request. The handle now names nothing.
  KIV_LOG(kLogNormal, "[DUZedFSys] %s of '%s' failed, not stored", pccWhat, oFSP.oFName.c_str());
  Drop();
  DUZedRes::Close();
}

void DUZedFSys::Close() {
  Drop();
  DUZedRes::Close();
}

}  // namespace DUZedFkC
