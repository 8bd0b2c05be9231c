
/*
 * Parses terminal request blocks into tEEPBase records and builds the ACK, NAK and DATA P answer
 * blocks from the values stored in a record's SqueezeT. It also implements the shared part of the
 * resources: matching a descriptor against the handle or name, collecting DATA payloads in
 * oHoarder, and calling the derived Send when a payload ends or grows large. Parse must run before
 * Process or ParsePrmLine, because both read the data offset and length that it sets. Hex
 * conversion, splitting the data part into fields and the confined file-name checks serve the
 * derived resources.
 */
#include "units/duzed/duzedres.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "log/slogger.h"
#include "units/tree/abis.h"
#include "units/tree/tree_text.h"

namespace DUZedFkC {

namespace {

const char kVersion = 'X';
// Indexed by tEEPVerb value, so index 0 (eEEPVbNone) has no text; Parse searches from index 1, and
// Make indexes the table with the record's verb.
const char* const kVerbs[] = {nullptr, "COMM", "FILE", "DATA", "EVNT"};
// Each entry past index 0 has exactly four letters, which the compare(1, kVerbLen, ...) in Parse
// relies on.
constexpr size_t kVerbLen = 4;
constexpr size_t kHeadLen = 6;  // version, verb, qualifier

// The qualifier of a letter under a verb; eEEPQlNone when the verb has no such letter.
tEEPQual QualOf(tEEPVerb oVerb, char c) {
  switch (oVerb) {
    case eEEPVbComm:
      return c == 'C' ? eEEPQlComCreate : c == 'D' ? eEEPQlComDestroy : eEEPQlNone;
    case eEEPVbFile:
      return c == 'S' ? eEEPQlFileStore : c == 'R' ? eEEPQlFileRemove : eEEPQlNone;
    case eEEPVbData:
      switch (c) {
        case 'B':
          return eEEPQlDataBegin;
        case 'C':
          return eEEPQlDataContinue;
        case 'E':
          return eEEPQlDataEnd;
        case 'P':
          return eEEPQlDataPlain;
        default:
          return eEEPQlNone;
      }
    case eEEPVbEvnt:
      return c == 'A' ? eEEPQlAck : c == 'N' ? eEEPQlNak : eEEPQlNone;
    default:
      return eEEPQlNone;
  }
}

// A digit's value in either case, or -1, which Do treats as a failed conversion.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// The bytes are zeroed through a volatile pointer before clear(), so the wipe of possibly secret
// request text is not dropped as a dead store.
void tEEPBase::Clear() {
  if (!oCmd.empty()) {
    volatile char* p = &oCmd[0];
    for (size_t i = 0; i < oCmd.size(); ++i) p[i] = 0;
  }
  oCmd.clear();
  oST.Clear();
  oVer = eEEPVrNone;
  oVerb = eEEPVbNone;
  oQual = eEEPQlNone;
  oEDataL = 0;
}

const char* EEPECodeText(tEEPECode oEC) {
  switch (oEC) {
    case eEEPEcNew:
      return "Bad alloc in new";
    case eEEPEcCreate:
      return "Can not create";
    case eEEPEcInit:
      return "No init";
    case eEEPEcHandle:
      return "Handle is absent";
    case eEEPEcSTPutD:
      return "Error in ST::Put";
    case eEEPEcParse:
      return "Not parsed";
    case eEEPEcUnfamiliar:
      return "Unfamiliar request - not processed";
    case eEEPEcSSLfa:
      return "SSL files is absent";
    default:
      return "Another error";
  }
}

// ------------------------------------------------------------------------------ DUZedCnv

const char* DUZedCnv::Do(const char* poBufIn, size_type oLenIn, size_type& oLenOut,
                         tCnvType oCT) {
  // The previous output is released first, so a failed conversion leaves no stale buffer behind;
  // it returns nullptr with oLenOut 0.
  poBuf.reset();
  oLen = 0;
  oLenOut = 0;
  switch (oCT) {
    case eCTnone:
      // No copy is made: the caller's buffer is returned and must outlive its use.
      if (poBufIn == nullptr || oLenIn == 0) return nullptr;
      oLenOut = oLenIn;
      return poBufIn;
    case eCThTOd: {
      // Each output byte needs two characters, so odd lengths are refused; for example, "4a" gives
      // h=4 and l=10, which is the single byte 0x4A.
      if (poBufIn == nullptr || oLenIn < 2 || oLenIn % 2 != 0) return nullptr;
      std::unique_ptr<char[]> p(new (std::nothrow) char[oLenIn / 2]);
      if (!p) return nullptr;
      for (size_type i = 0; i < oLenIn; i += 2) {
        const int h = HexDigit(poBufIn[i]), l = HexDigit(poBufIn[i + 1]);
        // The partly filled buffer is freed along with p, so a bad digit leaves no output.
        if (h < 0 || l < 0) return nullptr;
        p[i / 2] = static_cast<char>(h * 16 + l);
      }
      poBuf = std::move(p);
      oLen = oLenIn / 2;
      break;
    }
    case eCTdTOh: {
      if (poBufIn == nullptr || oLenIn == 0) return nullptr;
      std::unique_ptr<char[]> p(new (std::nothrow) char[oLenIn * 2]);
      if (!p) return nullptr;
      static const char kHex[] = "0123456789ABCDEF";
      for (size_type i = 0; i < oLenIn; ++i) {
        const unsigned char b = static_cast<unsigned char>(poBufIn[i]);
        // The high nibble comes first, so the byte 0x4A becomes "4A".
        p[2 * i] = kHex[b >> 4];
        p[2 * i + 1] = kHex[b & 0x0F];
      }
      poBuf = std::move(p);
      oLen = oLenIn * 2;
      break;
    }
    default:
      return nullptr;
  }
  oLenOut = oLen;
  return poBuf.get();
}

// ------------------------------------------------------------------------------ DUZedRes

const char* const DUZedRes::poSep = ";";

DUZedRes::DUZedRes(tUInt ulIdIn) : ulId(ulIdIn) {}

DUZedRes::~DUZedRes() = default;

void DUZedRes::ClearInfo() {
  oHoarder.clear();
  oHandle.clear();
  oName.clear();
}

void DUZedRes::Close() { ClearInfo(); }

// The handle is formatted from ulId on each call; for example, ulId 42 gives "0000002A".
tBool DUZedRes::GetHandle(tBuffer& oOut) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", ulId);
  oOut = buf;
  return 1;
}

// An empty descriptor never matches, even an empty handle or name, because each side is checked
// for emptiness first.
tBool DUZedRes::CmpHandle(const tBuffer& oDsc) {
  if (oDsc.empty()) return 0;
  return (!oHandle.empty() && oDsc == oHandle) || (!oName.empty() && oDsc == oName);
}

void DUZedRes::SetWorkPath(const tBuffer& oPath) { oWorkPath = oPath; }

int DUZedRes::WaitFd() { return -1; }

// Clamps to the range 1..kRecvMaxLimit: 0 becomes 1 and 60000 becomes 49143.
void DUZedRes::SetRecvMax(size_t oMax) {
  oRecvMax = oMax == 0 ? 1 : oMax < kRecvMaxLimit ? oMax : kRecvMaxLimit;
}

// The descriptor runs from the data start to the first ";" inside the data, or to the data's end;
// only the bytes after that ";" are hoarded.
tEEPECode DUZedRes::ProcessHoarderD(const tEEPBase& oEEPB, tBuffer&) {
  if (oEEPB.oQual != eEEPQlDataBegin && oEEPB.oQual != eEEPQlDataContinue &&
      oEEPB.oQual != eEEPQlDataEnd && oEEPB.oQual != eEEPQlDataPlain)
    return eEEPEcNext;
  const size_type o = oEEPB.oEDataO, l = oEEPB.oEDataL;
  // Written as l > size - o so the check cannot overflow; offsets that lie outside oCmd are
  // answered as unfamiliar.
  if (o > oEEPB.oCmd.size() || l > oEEPB.oCmd.size() - o) return eEEPEcUnfamiliar;
  const size_type sep = oEEPB.oCmd.find(poSep[0], o);
  const bool hasSep = sep != tBuffer::npos && sep < o + l;
  const size_type dscEnd = hasSep ? sep : o + l;
  // For "XDATAB0000002A;hello": o is 6, l is 14 and sep is 14, giving descriptor "0000002A" and
  // rest "hello" of length 6+14-14-1 = 5. Without a ";", the whole data part is the descriptor and
  // the rest is empty.
  if (!CmpHandle(oEEPB.oCmd.substr(o, dscEnd - o))) return eEEPEcUnfamiliar;
  const char* rest = oEEPB.oCmd.data() + dscEnd + (hasSep ? 1 : 0);
  const size_type restLen = o + l - dscEnd - (hasSep ? 1 : 0);
  // B and P start a new payload, discarding whatever an unfinished one left; C and E add to the
  // current payload.
  if (oEEPB.oQual == eEEPQlDataBegin || oEEPB.oQual == eEEPQlDataPlain)
    oHoarder.assign(rest, restLen);
  else
    oHoarder.append(rest, restLen);
  return eEEPEcNone;
}

tBool DUZedRes::Process(tEEPBase& oEEPB, tBuffer& oOut, ptEEPECode poEC) {
  // Starting from eEEPEcNotAlive, a dead resource reports 100 without looking at the request. A
  // result of eEEPEcNext or eEEPEcUnfamiliar returns false, so the manager offers the request to
  // the next resource.
  tEEPECode oEC = eEEPEcNotAlive;
  if (IsAlive()) {
    oEC = ProcessHoarderD(oEEPB, oOut);
    if (oEC == eEEPEcNone) {
      // A taken DATA request gets no answer of its own; any bytes in oOut come only from Send.
      oOut.clear();
      if (oEEPB.oQual == eEEPQlDataEnd || oEEPB.oQual == eEEPQlDataPlain ||
          (oOutBSizeMax != 0 && oHoarder.size() >= oOutBSizeMax))
        Send(oOut, eCTnone);
    }
  }
  if (poEC != nullptr) *poEC = oEC;
  return oEC == eEEPEcNone;
}

// ------------------------------------------------------------------------- blocks

tBool DUZedRes::Parse(const char* poCmd, size_type oLen, tEEPBase& oEEPB) {
  // The record is cleared first, so after a false return it holds only the parts recognised before
  // the failure.
  oEEPB.Clear();
  // A null pointer is accepted only with length 0, and that then fails the version check.
  if (poCmd == nullptr && oLen > 0) return 0;
  if (oLen > 0) oEEPB.oCmd.assign(poCmd, oLen);
  const tBuffer& c = oEEPB.oCmd;
  if (c.size() < 1 || c[0] != kVersion) return 0;
  oEEPB.oVer = eEEPVrX;
  if (c.size() < 1 + kVerbLen) return 0;
  for (int v = eEEPVbComm; v <= eEEPVbEvnt; ++v) {
    if (c.compare(1, kVerbLen, kVerbs[v]) == 0) oEEPB.oVerb = static_cast<tEEPVerb>(v);
  }
  if (oEEPB.oVerb == eEEPVbNone) return 0;
  if (c.size() < kHeadLen) return 0;
  // The qualifier is the sixth byte; for example, "XDATAPabc" yields DATA, eEEPQlDataPlain, data
  // offset 6 and data length 3.
  oEEPB.oQual = QualOf(oEEPB.oVerb, c[kHeadLen - 1]);
  if (oEEPB.oQual == eEEPQlNone) return 0;
  oEEPB.oEDataO = static_cast<tUInt>(kHeadLen);
  oEEPB.oEDataL = static_cast<tUInt>(c.size() - kHeadLen);
  return 1;
}

// Reads only the SqueezeT values, never oCmd. The "X" is written only when oVer is eEEPVrX, which
// MakeAckFrom and MakeNakFrom set.
tBool DUZedRes::Make(tEEPBase& oEEPB, tBuffer& oOut) {
  oOut.clear();
  tBuffer oData, a, b;
  char cQual;
  if (oEEPB.oVerb == eEEPVbData && oEEPB.oQual == eEEPQlDataPlain) {
    if (!TreeGetText(oEEPB.oST, abisEEPdsc, a) || !TreeGetText(oEEPB.oST, abisEEPtdt, b)) return 0;
    oData = a + poSep + b;
    cQual = 'P';
  } else if (oEEPB.oVerb == eEEPVbEvnt && oEEPB.oQual == eEEPQlAck) {
    if (!TreeGetText(oEEPB.oST, abisEEPdsc, oData)) return 0;
    cQual = 'A';
  } else if (oEEPB.oVerb == eEEPVbEvnt && oEEPB.oQual == eEEPQlNak) {
    if (!TreeGetText(oEEPB.oST, abisEEPecd, a) || !TreeGetText(oEEPB.oST, abisEEPems, b)) return 0;
    oData = a + poSep + b;
    cQual = 'N';
  } else {
    return 0;
  }
  if (oEEPB.oVer == eEEPVrX) oOut += kVersion;
  oOut += kVerbs[oEEPB.oVerb];
  oOut += cQual;
  oOut += oData;
  return 1;
}

tBool DUZedRes::PutECode(tEEPBase& oEEPB, tEEPECode oEC, ptSChar poEMsg) {
  char code[16];
  // Four upper-case hex digits: eEEPEcCreate gives "0002" and eEEPEcNotAlive gives "0064".
  std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(oEC));
  const char* msg = poEMsg != nullptr ? poEMsg : EEPECodeText(oEC);
  KIV_LOG(kLogDevice, "[DUZedRes] PutECode l=%d %s", static_cast<int>(std::strlen(code)), code);
  KIV_LOG(kLogDevice, "[DUZedRes] PutEMsg '%s'", msg);
  // Both puts run even when the first fails; the result is true only if both succeeded.
  const bool a = TreePutText(oEEPB.oST, abisEEPecd, code);
  const bool b = TreePutText(oEEPB.oST, abisEEPems, msg);
  return a && b;
}

// Splits the data part field by field, advancing ofs and shrinking len. For data "a;b;c", oBPdim 2
// gives "a" and "b" and leaves ofs at "c" with len 1. With oBPdim 4 it gives "a", "b", "c" and "",
// or returns false at the third field when fFull is set.
tBool DUZedRes::ParsePrmLine(const tEEPBase& oEEPB, ptBuffer* moBPack, tUInt oBPdim,
                             tBool fFull, size_type* poOfsP, size_type* poMLen) {
  const tBuffer& c = oEEPB.oCmd;
  size_type ofs = poOfsP != nullptr ? *poOfsP : oEEPB.oEDataO;
  size_type len = poMLen != nullptr ? *poMLen : oEEPB.oEDataL;
  // Never beyond the block, whatever the caller's positions say.
  if (ofs > c.size()) ofs = c.size();
  if (len > c.size() - ofs) len = c.size() - ofs;
  bool ok = true;
  bool ended = false;  // no further ";": the remaining fields are empty
  for (tUInt i = 0; i < oBPdim; ++i) {
    tBuffer* out = moBPack != nullptr ? moBPack[i] : nullptr;
    if (ended) {
      if (out != nullptr) out->clear();
      continue;
    }
    const size_type sep = c.find(poSep[0], ofs);
    if (sep == tBuffer::npos || sep >= ofs + len) {
      // When fFull fails, the break leaves ofs at the start of the unfinished field, and that
      // position is what the caller gets back.
      if (fFull && i + 1 < oBPdim) {
        ok = false;
        break;
      }
      if (out != nullptr) out->assign(c, ofs, len);
      ofs += len;
      len = 0;
      ended = true;
      continue;
    }
    if (out != nullptr) out->assign(c, ofs, sep - ofs);
    // Consumes the field and its ";", so len shrinks by exactly the amount ofs grows.
    len -= sep + 1 - ofs;
    ofs = sep + 1;
  }
  if (poOfsP != nullptr) *poOfsP = ofs;
  if (poMLen != nullptr) *poMLen = len;
  return ok;
}

tBool DUZedRes::IsPlainName(const tBuffer& oName) {
  if (oName.empty() || oName.front() == '/' || oName.back() == '/') return 0;
  for (char ch : oName) {
    const unsigned char b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F) return 0;
  }
  // The test at <= size lets the loop see the last component, after which at becomes size + 1.
  // "a/../b" fails on its middle component, while "a..b" and the empty component in "a//b" pass.
  for (size_type at = 0; at <= oName.size();) {
    size_type end = oName.find('/', at);
    if (end == tBuffer::npos) end = oName.size();
    if (oName.compare(at, end - at, "..") == 0) return 0;
    at = end + 1;
  }
  return 1;
}

// Walks each component before the last with openat, closing the parent's descriptor each time. A
// failed openat sets fd to -1, which ends the walk. For example, "d1/d2/f.txt" opens d1, then d2,
// and sets oLeaf to "f.txt".
int DUZedRes::OpenNameDir(const tBuffer& oWorkPath, const tBuffer& oName, tBuffer& oLeaf) {
  oLeaf.clear();
  if (!IsPlainName(oName)) return -1;
  int fd = ::open(oWorkPath.empty() ? "." : oWorkPath.c_str(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_type at = 0;
  for (size_type end; fd >= 0 && (end = oName.find('/', at)) != tBuffer::npos; at = end + 1) {
    const tBuffer oPart = oName.substr(at, end - at);
    // Empty and "." components stay in the current directory, so "a//b" is walked as "a/b".
    if (oPart.empty() || oPart == ".") continue;
    // Each step stays a real directory: a link could lead out of the work directory.
    const int next = ::openat(fd, oPart.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  // oLeaf is set only on success; when the result is -1 it stays empty.
  if (fd >= 0) oLeaf = oName.substr(at);
  return fd;
}

// Overwrites the version, verb and qualifier, so a request record can become its own answer in
// place.
tBool DUZedRes::MakeAckFrom(tEEPBase& oEEPB, const tBuffer& oHandleIn, tBuffer& oOut) {
  oEEPB.oVer = eEEPVrX;
  oEEPB.oVerb = eEEPVbEvnt;
  oEEPB.oQual = eEEPQlAck;
  if (!TreePutText(oEEPB.oST, abisEEPdsc, oHandleIn)) {
    oOut.clear();
    return 0;
  }
  return Make(oEEPB, oOut);
}

tBool DUZedRes::MakeNakFrom(tEEPBase& oEEPB, tEEPECode oEC, ptSChar poEMsg, tBuffer& oOut) {
  oEEPB.oVer = eEEPVrX;
  oEEPB.oVerb = eEEPVbEvnt;
  oEEPB.oQual = eEEPQlNak;
  if (!PutECode(oEEPB, oEC, poEMsg)) {
    oOut.clear();
    return 0;
  }
  return Make(oEEPB, oOut);
}

tBool DUZedRes::MakeAck(const tBuffer& oHandleIn, tBuffer& oOut) {
  // A fresh record keeps request values out of the answer.
  tEEPBase o;
  return MakeAckFrom(o, oHandleIn, oOut);
}

tBool DUZedRes::MakeNak(tEEPECode oEC, ptSChar poEMsg, tBuffer& oOut) {
  tEEPBase o;
  return MakeNakFrom(o, oEC, poEMsg, oOut);
}

}  // namespace DUZedFkC
