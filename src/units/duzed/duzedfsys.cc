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
  oFinalPath = oWorkPath + oFSP.oFName;
  if (oEEPB.oQual == eEEPQlFileRemove) return ::unlink(oFinalPath.c_str()) == 0;
  if (oEEPB.oQual != eEEPQlFileStore) return 0;
  for (int i = 0; i < kTmpTries && iFd < 0; ++i) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%ld.%X.%d.tmp", static_cast<long>(::getpid()), ulId,
                  i);
    oTmpPath = oWorkPath + "." + oFSP.oFName + suffix;
    iFd = ::open(oTmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (iFd < 0 && errno != EEXIST) break;
  }
  if (iFd < 0) {
    oTmpPath.clear();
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

tUInt DUZedFSys::Send(tBuffer& oOut, tCnvType oCT) {
  size_type n = 0;
  const char* p = oCnv.Do(oHoarder.data(), oHoarder.size(), n, oCT);
  if (p == nullptr || n == 0 || iFd < 0) {
    oHoarder.clear();
    return 0;
  }
  const bool ok = kiv_files::WriteAt(iFd, p, n, oPos);
  oHoarder.clear();
  if (!ok) {
    Fail(oOut, "write");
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
    Fail(oOut, "sync");
    return taken;
  }
  const int fd = iFd;
  iFd = -1;
  if (::close(fd) != 0) {
    ::unlink(oTmpPath.c_str());
    oTmpPath.clear();
    Fail(oOut, "close");
    return taken;
  }
  if (::rename(oTmpPath.c_str(), oFinalPath.c_str()) != 0) {
    ::unlink(oTmpPath.c_str());
    oTmpPath.clear();
    Fail(oOut, "rename");
    return taken;
  }
  oTmpPath.clear();
  Close();
  return taken;
}

void DUZedFSys::Drop() {
  if (iFd >= 0) ::close(iFd);
  iFd = -1;
  if (!oTmpPath.empty()) ::unlink(oTmpPath.c_str());
  oTmpPath.clear();
}

void DUZedFSys::Fail(tBuffer& oOut, const char* pccWhat) {
  KIV_LOG(kLogNormal, "[DUZedFSys] %s of '%s' failed, not stored", pccWhat, oFSP.oFName.c_str());
  Drop();
  DUZedRes::Close();
  MakeNak(eEEPEcInit, nullptr, oOut);
}

void DUZedFSys::Close() {
  Drop();
  DUZedRes::Close();
}

}  // namespace DUZedFkC
