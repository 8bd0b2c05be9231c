#include "proxy/store/vmstoreh.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "log/slogger.h"
#include "units/crypto/crc16.h"
#include "units/crypto/record_file.h"
#include "units/files/file_io.h"
#include "units/tree/abis.h"
#include "units/tree/tree_text.h"

namespace {

// Size of a file; -1 when it does not exist or is not a regular file.
long long FileSize(const tString& oName) {
  struct stat st;
  if (stat(oName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<long long>(st.st_size);
}

bool Exists(const tString& oName) {
  struct stat st;
  return lstat(oName.c_str(), &st) == 0;
}

// The bytes of a regular file of at most lMax bytes; false when it is missing, not a regular
// file, larger, or cannot be read whole.
bool ReadWholeFile(const tString& oName, size_t lMax, std::vector<char>& oOut) {
  oOut.clear();
  kiv_files::Fd fd(open(oName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return false;
  const off_t size = kiv_files::RegularFileSize(fd.get());
  if (size < 0 || static_cast<unsigned long long>(size) > lMax) return false;
  oOut.resize(static_cast<size_t>(size));
  return size == 0 || kiv_files::ReadAt(fd.get(), oOut.data(), oOut.size(), 0);
}

// Records of a record file: an empty or missing file holds none; 0 also for an unsound one.
unsigned RecordCount(const tString& oName) {
  if (FileSize(oName) <= 0) return 0;
  return logCheck(oName.c_str(), VMStoreH::kVersion, flatcrc16);
}

void SyncPath(const tString& oName, int iFlags) {
  const int fd = open(oName.c_str(), iFlags | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

tString DirOf(const tString& oName) {
  const size_t slash = oName.rfind('/');
  return slash == tString::npos ? tString(".") : oName.substr(0, slash + 1);
}

// Reads record usIr (from 0) of a record file as a tree image of exactly ulLen bytes into oST.
// The bytes come from a file: the tree takes them only when they are a sound image.
bool ReadImage(const tString& oName, unsigned short usIr, uint64_t ulLen, SqueezeT& oST) {
  if (ulLen < 32 || ulLen > VMStoreH::kMaxImage) return false;
  std::vector<char> oBuf(static_cast<size_t>(ulLen));
  if (logRead(oName.c_str(), oBuf.data(), static_cast<unsigned short>(ulLen), usIr,
              VMStoreH::kVersion, flatcrc16, 1) != ulLen)
    return false;
  return oST.LoadImage(oBuf.data(), oBuf.size());
}

// The same from the bytes of the whole record file, read before.
bool ReadImageFromBytes(const std::vector<char>& oFile, uint64_t ulLen, SqueezeT& oST) {
  if (ulLen < 32 || ulLen > VMStoreH::kMaxImage) return false;
  std::vector<char> oBuf(static_cast<size_t>(ulLen));
  if (logReadImage(oFile.data(), oFile.size(), oBuf.data(), static_cast<unsigned short>(ulLen), 0,
                   VMStoreH::kVersion, flatcrc16, 1) != ulLen)
    return false;
  return oST.LoadImage(oBuf.data(), oBuf.size());
}

unsigned BigEndian16(const unsigned char* pb) {
  return (static_cast<unsigned>(pb[0]) << 8) | pb[1];
}

// The record of ulLen data bytes that starts at ulOfs of a record file: its length fields and
// record CRC must match, as the record file's reader demands.
bool ReadRecordAt(const tString& oName, uint64_t ulOfs, uint64_t ulLen, std::vector<char>& oData) {
  const size_t nRec = static_cast<size_t>(ulLen) + 6;
  std::vector<unsigned char> oRec(nRec);
  const int fd = open(oName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t got = pread(fd, oRec.data(), nRec, static_cast<off_t>(ulOfs));
  close(fd);
  if (got != static_cast<ssize_t>(nRec)) return false;
  const unsigned char* pbData = oRec.data() + 2;
  if (BigEndian16(oRec.data()) != nRec || BigEndian16(oRec.data() + nRec - 2) != nRec ||
      BigEndian16(pbData + ulLen) != flatcrc16(pbData, static_cast<unsigned short>(ulLen), 0))
    return false;
  oData.assign(pbData, pbData + ulLen);
  return true;
}

// The end of a record file before an append: its size and its 6-byte trailer, which the append
// overwrites. Put back, it takes a failed append back whole, partial bytes included.
class RecordFileEnd {
 public:
  bool Take(const tString& oName) {
    llSize = FileSize(oName);
    if (llSize < 6) return true;
    const int fd = open(oName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok =
        pread(fd, mcTail, sizeof mcTail, llSize - 6) == static_cast<ssize_t>(sizeof mcTail);
    close(fd);
    return ok;
  }
  void PutBack(const tString& oName) const {
    if (llSize <= 0) {
      if (llSize < 0)
        unlink(oName.c_str());
      else
        truncate(oName.c_str(), 0);
      return;
    }
    const int fd = open(oName.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (ftruncate(fd, llSize) == 0 && llSize >= 6)
      (void)!pwrite(fd, mcTail, sizeof mcTail, llSize - 6);
    close(fd);
  }

 private:
  long long llSize = -1;
  char mcTail[6] = {};
};

}  // namespace

VMStoreH::VMStoreH() = default;

VMStoreH::~VMStoreH() { Close(); }

bool VMStoreH::Open(const tString& oDir, const char* pccName) {
  Close();
  const tString oName = (pccName != nullptr && *pccName != '\0') ? pccName : "veltamdb";
  if (oName.find('/') != tString::npos || oName == "." || oName == "..") {
    KIV_LOG(kLogError, "[VMstoreH] refused store name %s", oName.c_str());
    return false;
  }
  oFNameIdx = oDir + oName + ".idx";
  oFNameStr = oDir + oName + ".dta";
  oFNameGnr = oDir + oName + ".gnr";

  for (int iPass = 1;; ++iPass) {
    KIV_LOG(kLogDetail, "[VMstoreH] opening..");
    if (oVMIdxH.Open(oFNameIdx.c_str())) {
      fGoodStr = true;
      KIV_LOG(kLogDetail, "[VMstoreH] open idx:%s", oFNameIdx.c_str());
      if (oVMIdxH.GetFieldsN() > 0) {
        fGoodStr = static_cast<tPos>(RecordCount(oFNameStr)) == oVMIdxH.GetFieldsN();
        KIV_LOG(kLogDetail, "[VMstoreH] str:%s is %d", oFNameStr.c_str(), fGoodStr ? 1 : 0);
      } else {
        // An empty index has no records; a record file beside it is kept aside, not deleted.
        if (FileSize(oFNameStr) > 0) {
          const int n = FreeAsideNumber(oFNameStr, oFNameStr);
          if (n < 0 || !MoveAside(oFNameStr, n)) fGoodStr = false;
        } else {
          unlink(oFNameStr.c_str());
        }
        KIV_LOG(kLogDetail, "[VMstoreH] remove %s", oFNameStr.c_str());
      }
    }
    // Read once: the check here and the import after it work on the same bytes.
    fGnrBytes = ReadWholeFile(oFNameGnr, kMaxGnrFile, oGnrBytes);
    const unsigned usLC =
        fGnrBytes ? logCheckImage(oGnrBytes.data(), oGnrBytes.size(), kVersion, flatcrc16) : 0;
    fGoodGnr = fGnrBytes && !oGnrBytes.empty() && usLC == 1;
    KIV_LOG(kLogDetail, "[VMstoreH] gnr:%s is %d, usLC: %d", oFNameGnr.c_str(), fGoodGnr ? 1 : 0,
            static_cast<int>(usLC));
    if ((fGoodStr && fGoodGnr) || iPass >= 2) break;
    KIV_LOG(kLogDetail, "[VMstoreH] do reset");
    Reset();
  }
  KIV_LOG(kLogDetail, "[VMstoreH] do break");
  MapRecords();
  return fGoodStr && fGoodGnr;
}

void VMStoreH::MapRecords() {
  oDtaOfs.clear();
  ulDtaEnd = 0;
  fDtaMapped = false;
  if (!fGoodStr) return;
  const tPos n = oVMIdxH.GetFieldsN();
  oDtaOfs.reserve(static_cast<size_t>(n));
  tVMIdxField f;
  for (tPos i = 1; i <= n; ++i) {
    if (!oVMIdxH.Peek(f, i) || f.oData.ulExLen == 0 || f.oData.ulExLen > kMaxImage) {
      oDtaOfs.clear();
      return;
    }
    oDtaOfs.push_back(ulDtaEnd);
    ulDtaEnd += f.oData.ulExLen + 6;
  }
  // The lengths must add up to the file (its 6-byte trailer after the records).
  fDtaMapped = n == 0 || FileSize(oFNameStr) == static_cast<long long>(ulDtaEnd + 6);
  if (!fDtaMapped) oDtaOfs.clear();
}

bool VMStoreH::ReadStr(tPos n, uint64_t ulLen, std::vector<char>& oBuf) const {
  if (ulLen < 32 || ulLen > kMaxImage || n < 1 || n > 65535) return false;
  if (fDtaMapped && n <= static_cast<tPos>(oDtaOfs.size()) &&
      ReadRecordAt(oFNameStr, oDtaOfs[static_cast<size_t>(n - 1)], ulLen, oBuf))
    return true;
  oBuf.assign(static_cast<size_t>(ulLen), 0);
  return logRead(oFNameStr.c_str(), oBuf.data(), static_cast<unsigned short>(ulLen),
                 static_cast<unsigned short>(n - 1), kVersion, flatcrc16, 1) == ulLen;
}

int VMStoreH::FreeAsideNumber(const tString& oA, const tString& oB) {
  for (int n = 1; n < 10000; ++n) {
    const tString oSuffix = ".bad" + std::to_string(n);
    if (!Exists(oA + oSuffix) && !Exists(oB + oSuffix)) return n;
  }
  return -1;
}

bool VMStoreH::MoveAside(const tString& oFile, int iN) {
  const long long size = FileSize(oFile);
  if (size < 0 && !Exists(oFile)) return true;
  if (size == 0) return unlink(oFile.c_str()) == 0;  // nothing to keep
  const tString oAside = oFile + ".bad" + std::to_string(iN);
  if (rename(oFile.c_str(), oAside.c_str()) != 0) {
    KIV_LOG(kLogError, "[VMstoreH] cannot move %s aside: %s", oFile.c_str(), std::strerror(errno));
    return false;
  }
  KIV_LOG(kLogError, "[VMstoreH] moved %s aside to %s", oFile.c_str(), oAside.c_str());
  return true;
}

bool VMStoreH::Reset() {
  if (!fGoodStr) {
    oVMIdxH.Close();
    const int n = FreeAsideNumber(oFNameIdx, oFNameStr);
    if (n > 0 && MoveAside(oFNameIdx, n)) MoveAside(oFNameStr, n);
  }
  if (!fGoodGnr) ReplaceGnr();
  return true;
}

bool VMStoreH::ReplaceGnr() {
  const int n = FreeAsideNumber(oFNameGnr, oFNameGnr);
  if (n <= 0 || !MoveAside(oFNameGnr, n)) return false;
  SqueezeT oST(32, 512);
  oST.PutLong(abisA7trn, 0);
  oST.PutLong(abisA7chn, 0);
  oST.PutLong(abisTRchq, 0);
  oST.PutLong(abisUPnum, 0);
  oST.Shrink();
  char* pb = nullptr;
  const size_t len = oST.GetBuf(&pb);
  return WriteGnr(pb, len);
}

bool VMStoreH::WriteGnr(const void* pvImage, size_t nLen) {
  ForgetGnrBytes();
  if (pvImage == nullptr || nLen == 0 || nLen > kMaxImage) return false;
  const tString oTmp = oFNameGnr + ".tmp";
  unlink(oTmp.c_str());
  if (logAppend(oTmp.c_str(), pvImage, static_cast<unsigned short>(nLen), kVersion, flatcrc16, 1) !=
      1) {
    KIV_LOG(kLogError, "[VMstoreH] cannot write %s", oTmp.c_str());
    unlink(oTmp.c_str());
    return false;
  }
  SyncPath(oTmp, O_RDONLY);
  if (rename(oTmp.c_str(), oFNameGnr.c_str()) != 0) {
    KIV_LOG(kLogError, "[VMstoreH] cannot rename %s: %s", oTmp.c_str(), std::strerror(errno));
    unlink(oTmp.c_str());
    return false;
  }
  SyncPath(DirOf(oFNameGnr), O_RDONLY | O_DIRECTORY);
  return true;
}

bool VMStoreH::ImportGnr(SqueezeT& oST) {
  KIV_LOG(kLogDetail, "[VMstoreH] ImportGng: %s %d", oFNameGnr.c_str(), fGoodGnr ? 1 : 0);
  if (!fGoodGnr) return false;
  SqueezeT oGnr(32, 512);
  for (int iTry = 0;; ++iTry) {
    const unsigned short len =
        fGnrBytes ? logReadImage(oGnrBytes.data(), oGnrBytes.size(), nullptr, 0, 0, kVersion,
                                 flatcrc16, 1)
                  : logTest(oFNameGnr.c_str(), 0, kVersion, flatcrc16, 1);
    if (len == 0) return false;
    if (fGnrBytes ? ReadImageFromBytes(oGnrBytes, len, oGnr) : ReadImage(oFNameGnr, 0, len, oGnr))
      break;
    KIV_LOG(kLogError, "[VMstoreH] %s holds no sound tree", oFNameGnr.c_str());
    // Its record file checks out, so the store's check keeps it: refused here on every start,
    // it would keep the terminal out of service until someone deleted it. Set it aside and
    // begin again, as the check does with a damaged one.
    if (iTry > 0 || !ReplaceGnr()) {
      fGoodGnr = false;
      return false;
    }
    KIV_LOG(kLogError, "[VMstoreH] %s begins again with its counters at 0", oFNameGnr.c_str());
    oGnr.Clear();
  }
  oGnr.Copy(SQNull, "", nullptr, eTWdbgpr);  // the loaded record, to the log
  oGnr.Copy(SQNull, "", &oST, 0);
  return true;
}

bool VMStoreH::ExportGnr(SqueezeT& oST) {
  // Filter through a tree of our own, so the result does not depend on the caller's walk.
  GnrFilterTree oAll;
  oST.Copy(SQNull, "", &oAll, 0);
  SqueezeT oGnr(32, 512);
  oAll.Copy(SQNull, "", &oGnr, GnrFilterTree::kCopyGnr);
  oGnr.Shrink();
  char* pb = nullptr;
  const size_t len = oGnr.GetBuf(&pb);
  if (!fGoodGnr || len > kMaxImage) return false;
  return WriteGnr(pb, len);
}

bool VMStoreH::AppendStr(tVMIdxField& oField, SqueezeT& oST) {
  if (!fGoodStr) return false;
  SqueezeT oRec(32, 512);
  oST.Copy(SQNull, "", &oRec, 0);
  TreeMaskCardData(oRec);
  oRec.Shrink();
  char* pb = nullptr;
  const size_t len = oRec.GetBuf(&pb);
  if (len > kMaxImage) return false;
  const tPos n = oVMIdxH.GetFieldsN() + 1;
  if (n > kiv_store::RecordIndexFile::kMaxRecords) return false;
  oField.oData.ulExLen = len;
  oField.oData.ulNum = static_cast<tStoreHul>(n);
  RecordFileEnd oEnd;
  if (!oEnd.Take(oFNameStr)) {
    fGoodStr = false;
    return false;
  }
  if (oVMIdxH.Append(oField) != n) {
    fGoodStr = false;
    return false;
  }
  if (logAppend(oFNameStr.c_str(), pb, static_cast<unsigned short>(len), kVersion, flatcrc16, 1) !=
      1) {
    KIV_LOG(kLogError, "[VMstoreH] cannot append to %s", oFNameStr.c_str());
    // Take both writes back, so the next start finds the store as it was before.
    oEnd.PutBack(oFNameStr);
    oVMIdxH.DropLast();
    fGoodStr = false;
    return false;
  }
  if (fDtaMapped) {
    oDtaOfs.push_back(ulDtaEnd);
    ulDtaEnd += len + 6;
  }
  return true;
}

bool VMStoreH::ModifyStr(tVMIdxField& oField) {
  if (!fGoodStr) return false;
  const tPos n = static_cast<tPos>(oField.oData.ulNum);
  if (oField.oData.ulNum < 1 || n > oVMIdxH.GetFieldsN()) return false;
  // Only the key and the status change: the image length stays the stored one.
  tVMIdxField oOld;
  if (oVMIdxH.Read(oOld, n) != n) return false;
  tVMIdxField oNew = oField;
  oNew.oData.ulExLen = oOld.oData.ulExLen;
  if (oVMIdxH.ReWrite(oNew, n) != n) {
    fGoodStr = false;
    return false;
  }
  return true;
}

bool VMStoreH::FindStr(tVMIdxField& oField, SqueezeT& oST, const tPos* poPos, bool fNew) {
  if (!fGoodStr) return false;
  tPos n;
  if (poPos != nullptr) {
    n = *poPos;
  } else {
    n = oVMIdxH.Find(oField.oHash, tVMIdxField::kKeyBytes,
                     tVMIdxHeap::eFindBack | (fNew ? tVMIdxHeap::eFindNew : 0));
  }
  if (n <= 0) {
    // Finding nothing is an answer, not a fault: only a failing index disables the store.
    if (!oVMIdxH.IsUsable()) fGoodStr = false;
    return false;
  }
  if (oVMIdxH.Read(oField, n) != n || oField.oData.ulNum != static_cast<tStoreHul>(n) ||
      oField.oData.ulExLen == 0)
    return false;
  SqueezeT oRec(32, 512);
  std::vector<char> oImage;
  if (!ReadStr(n, oField.oData.ulExLen, oImage) || !oRec.LoadImage(oImage.data(), oImage.size())) {
    KIV_LOG(kLogError, "[VMstoreH] record %lld of %s cannot be read", static_cast<long long>(n),
            oFNameStr.c_str());
    return false;
  }
  oRec.Copy(SQNull, "", &oST, 0);
  return true;
}

tPos VMStoreH::GetNStr() { return fGoodStr ? oVMIdxH.GetFieldsN() : 0; }

void VMStoreH::ClearStr() {
  oVMIdxH.Close();
  fGoodStr = false;
  MapRecords();
  if (!oFNameIdx.empty()) unlink(oFNameIdx.c_str());
  if (!oFNameStr.empty()) unlink(oFNameStr.c_str());
}

bool VMStoreH::Close() {
  oVMIdxH.Close();
  fGoodStr = false;
  fGoodGnr = false;
  ForgetGnrBytes();
  MapRecords();
  return true;
}

// ---- GnrFilterTree ----

bool GnrFilterTree::GnrTagPasses(const tString& oTag) {
  static const char* const mccTags[] = {"A7", "TRN", "CHN", "TR", "CHQ", "UP", "NUM", "DTL",
                                        "LST"};
  for (const char* pcc : mccTags)
    if (oTag == pcc) return true;
  return false;
}

tWalkerCode GnrFilterTree::Thinker(ptNode poNode, size_type nCDeep, ptNode poBefore) {
  if (oTD.oTW == kCopyGnr) return ThinkerCopy(poNode, nCDeep, poBefore);
  return SqueezeT::Thinker(poNode, nCDeep, poBefore);
}

tWalkerCode GnrFilterTree::ThinkerCopy(ptNode poNode, size_type nCDeep, ptNode poBefore) {
  if (oTD.oTW != kCopyGnr) return SqueezeT::ThinkerCopy(poNode, nCDeep, poBefore);
  tString oTag;
  const tDataType t = GetDataEx(poNode, nullptr, &oTag);
  if (t == eDTnull || t == eDTnone || nCDeep == 0) return eWCerror;
  if (GnrTagPasses(oTag)) return SqueezeT::ThinkerCopy(poNode, nCDeep, poBefore);
  // Not copied, but its tag is this level's part of the path of any copied node below it.
  if (oTD.voData.size() < nCDeep) oTD.voData.resize(nCDeep);
  oTD.voData[nCDeep - 1] = oTag;
  return eWCnextwidth;
}
