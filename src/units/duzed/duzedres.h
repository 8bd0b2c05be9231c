// The DUZed service: the payment terminal's own file and channel requests, carried to the
// proxy as text blocks and answered the same way.
//
// Request and answer blocks, text without a terminator:
//   offset 0  1 byte   version, "X"
//   offset 1  4 bytes  verb: "COMM", "FILE", "DATA" or "EVNT"
//   offset 5  1 byte   qualifier, one letter by verb (COMM C/D, FILE S/R, DATA B/C/E/P,
//                      EVNT A/N)
//   offset 6  rest     data: fields separated by ";", possibly empty
// The service answers only "XEVNTA" + handle, "XEVNTN" + four hex digits + ";" + text and
// "XDATAP" + handle + ";" + the bytes a host sent.
//
// This header holds the parsed request (tEEPBase), the parsers and builders of blocks, and
// DUZedRes, the base of the two resources (duzedichan.h, duzedfsys.h) that the manager
// (eepfcman.h) creates for the terminal.
//
// Handles: eight upper-case hex digits of a counter the manager hands out (never an
// address), so a handle of a resource that is gone, or one the manager never gave, names
// nothing. A resource is also named by the name it was opened with.
//
// Threads: none of this is shared; the manager and its resources live on one thread.
#pragma once

#include <cstddef>
#include <memory>

#include "units/base/types.h"
#include "units/tree/squeezet.h"

namespace DUZedFkC {

typedef tString tBuffer;
typedef tBuffer* ptBuffer;
typedef unsigned int tUInt;
typedef int tSInt;
typedef const char* ptSChar;
typedef tString::size_type size_type;

enum tEEPVer { eEEPVrNone = 0, eEEPVrX = 1 };
enum tEEPVerb { eEEPVbNone = 0, eEEPVbComm = 1, eEEPVbFile = 2, eEEPVbData = 3, eEEPVbEvnt = 4 };
// The same letter means different qualifiers under different verbs.
enum tEEPQual {
  eEEPQlNone = 0,
  eEEPQlComCreate = 1,     // COMM "C"
  eEEPQlComDestroy = 2,    // COMM "D"
  eEEPQlDataBegin = 3,     // DATA "B"
  eEEPQlDataContinue = 4,  // DATA "C"
  eEEPQlDataEnd = 5,       // DATA "E"
  eEEPQlDataPlain = 6,     // DATA "P"
  eEEPQlAck = 7,           // EVNT "A"
  eEEPQlNak = 8,           // EVNT "N"
  eEEPQlFileStore = 9,     // FILE "S"
  eEEPQlFileRemove = 10,   // FILE "R"
};

enum tEEPECode : int {
  eEEPEcNone = 0,
  eEEPEcNew = 1,          // "Bad alloc in new"
  eEEPEcCreate = 2,       // "Can not create"
  eEEPEcInit = 3,         // "No init"
  eEEPEcHandle = 4,       // "Handle is absent"
  eEEPEcSTPutD = 5,       // "Error in ST::Put"
  eEEPEcParse = 6,        // "Not parsed"
  eEEPEcUnfamiliar = 7,   // "Unfamiliar request - not processed"
  eEEPEcSSLfa = 8,        // "SSL files is absent"
  eEEPEcNotAlive = 100,   // internal: the resource is no longer alive
  eEEPEcNext = 101,       // internal: not for this resource, try the next
};
typedef tEEPECode* ptEEPECode;

// Conversions of data on its way to and from a resource. Every resource uses eCTnone.
enum tCnvType { eCTnone = 0, eCThTOd = 1, eCTdTOh = 2 };

// A parsed request, or an answer being built.
struct tEEPBase {
  tEEPVer oVer = eEEPVrNone;
  tEEPVerb oVerb = eEEPVbNone;
  tEEPQual oQual = eEEPQlNone;
  tBuffer oCmd;          // the whole request block as received
  SqueezeT oST{32, 512};  // answer values: "EEP.DSC", "EEP.TDT", "EEP.ECD", "EEP.EMS"
  tUInt oEDataL = 0;     // length of the data part in oCmd
  tUInt oEDataO = 0;     // offset of the data part in oCmd

  // Empties oCmd (wiped first: a request may carry a key password) and oST; version, verb,
  // qualifier and data length become 0.
  void Clear();
};

// The text of an error code ("Another error" for codes without one of their own).
const char* EEPECodeText(tEEPECode oEC);

// A converter that owns its output.
class DUZedCnv {
 public:
  DUZedCnv() = default;
  DUZedCnv(const DUZedCnv&) = delete;
  DUZedCnv& operator=(const DUZedCnv&) = delete;

  // Converts oLenIn bytes at poBufIn, releasing the previous output first. eCTnone: returns
  // poBufIn itself (nullptr and 0 for empty input). eCThTOd: pairs of hex digits (either case)
  // to bytes; an odd length, fewer than 2 characters or a non-hex character give nullptr and
  // 0. eCTdTOh: bytes to upper-case hex pairs; empty input gives nullptr. Other types: nullptr
  // and 0. The result stays valid until the next Do or the converter's end.
  const char* Do(const char* poBufIn, size_type oLenIn, size_type& oLenOut, tCnvType oCT);

 private:
  std::unique_ptr<char[]> poBuf;
  size_type oLen = 0;
};

// The resource base: collects DATA requests and hands them to the concrete Send.
class DUZedRes {
 public:
  static const char* const poSep;  // ";"
  // Data collected before a send, at most (the flush point of B/C): 32768 bytes.
  static constexpr size_t kFlushAt = 0x8000;
  // The most data bytes one "XDATAP" answer may carry.
  static constexpr size_t kRecvMaxLimit = 49143;

  // ulId is the resource's number from the manager's counter; it becomes the handle.
  explicit DUZedRes(tUInt ulId);
  DUZedRes(const DUZedRes&) = delete;
  DUZedRes& operator=(const DUZedRes&) = delete;

  // Sends oHoarder (converted) to the target and empties it; the byte count sent. A resource
  // that fails here closes itself without an answer (oOut stays empty): the terminal learns
  // it from the answer to its next request on the handle.
  virtual tUInt Send(tBuffer& oOut, tCnvType oCT) = 0;
  // Takes data that arrived and builds an answer block in oOut; the byte count taken.
  virtual tUInt Recv(tBuffer& oOut, tCnvType oCT) = 0;
  // Called every manager step; true when oOut holds an answer block to forward.
  virtual tBool Idle(tBuffer& oOut) = 0;
  // The resource still has its connection or file.
  virtual tBool IsAlive() = 0;
  virtual ~DUZedRes();
  // Empties oHoarder, oHandle and oName.
  virtual void ClearInfo();
  // Releases what the resource holds; the base only runs ClearInfo.
  virtual void Close();
  // The handle: eight upper-case hex digits of the resource's number. Always true.
  virtual tBool GetHandle(tBuffer& oHandle);
  // True when oDsc is not empty and equals the handle or the name.
  virtual tBool CmpHandle(const tBuffer& oDsc);
  virtual void SetWorkPath(const tBuffer& oPath);
  // Works a request the manager offers. Not alive: false, code 100. DATA requests go through
  // ProcessHoarderD; when it took the request oOut is emptied and, for "E" and "P" (or for
  // "B"/"C" once oHoarder reached oOutBSizeMax, when that is set), Send runs. True when the
  // code is 0; the code goes to *poEC when given.
  virtual tBool Process(tEEPBase& oEEPB, tBuffer& oOut, ptEEPECode poEC);
  // DATA "B"/"P" replace oHoarder by the data after the descriptor, "C"/"E" append it; 0 when
  // the descriptor names this resource, 7 when it names another, 101 for other requests.
  virtual tEEPECode ProcessHoarderD(const tEEPBase& oEEPB, tBuffer& oOut);
  // A descriptor that becomes readable when the resource has something for Idle; -1 when
  // Idle never has anything unprompted.
  virtual int WaitFd();

  // The most data bytes one answer of Recv may carry (at most kRecvMaxLimit).
  void SetRecvMax(size_t oMax);

  // Fills oEEPB from a request block: version, verb, qualifier and data, each only when at
  // least its length is left. False at the first part missing or not recognised (so fewer
  // than six bytes never parse).
  static tBool Parse(const char* poCmd, size_type oLen, tEEPBase& oEEPB);
  // Builds an answer block: "X", the verb, the qualifier and the data (DATA "P": EEP.DSC ";"
  // EEP.TDT; EVNT "A": EEP.DSC; EVNT "N": EEP.ECD ";" EEP.EMS). False, with oOut empty, for
  // any other qualifier or a missing value.
  static tBool Make(tEEPBase& oEEPB, tBuffer& oOut);
  // Puts the code (four upper-case hex digits) and the text (poEMsg, or the code's own when
  // null) as "EEP.ECD" and "EEP.EMS"; true when both were put.
  static tBool PutECode(tEEPBase& oEEPB, tEEPECode oEC, ptSChar poEMsg);
  // Takes oBPdim fields of the data part (from *poOfsP/*poMLen when given) into *moBPack[i]
  // (a null entry drops its field). A field ends at the next ";"; without a further ";" it
  // runs to the end and later fields are empty, unless fFull is set and it is not the last
  // field: then false. Writes the position after the taken fields back. True when all were
  // taken.
  static tBool ParsePrmLine(const tEEPBase& oEEPB, ptBuffer* moBPack, tUInt oBPdim, tBool fFull,
                            size_type* poOfsP, size_type* poMLen);
  // A file name the terminal may use, plain in that it stays inside the work directory:
  // relative, its components separated by "/", none of them ".." (".." inside a component
  // is an ordinary name), not ending in "/", no control characters.
  static tBool IsPlainName(const tBuffer& oName);
  // Opens the directory that holds the last component of the confined name oName under
  // oWorkPath ("" is the working directory): every directory on the way must exist and be a
  // directory itself, never a symbolic link. Returns the descriptor (the caller closes it)
  // and the last component in oLeaf; -1 when a directory is missing, is a link or the name
  // is not confined.
  static int OpenNameDir(const tBuffer& oWorkPath, const tBuffer& oName, tBuffer& oLeaf);
  // "XEVNTA" + oHandle, and "XEVNTN" + code + ";" + text (the code's own when poEMsg is null).
  static tBool MakeAck(const tBuffer& oHandle, tBuffer& oOut);
  static tBool MakeNak(tEEPECode oEC, ptSChar poEMsg, tBuffer& oOut);
  // Turns oEEPB into the answer EVNT "A" (with its EEP.DSC) or EVNT "N" (code and text) and
  // makes it into oOut.
  static tBool MakeAckFrom(tEEPBase& oEEPB, const tBuffer& oHandle, tBuffer& oOut);
  static tBool MakeNakFrom(tEEPBase& oEEPB, tEEPECode oEC, ptSChar poEMsg, tBuffer& oOut);

 protected:
  tBuffer oHoarder;        // data collected from DATA requests, waiting to be sent
  tBuffer oHandle;         // the handle, set once the resource is open
  tBuffer oName;           // the name the resource was opened with
  tBuffer oWorkPath;       // the work directory
  size_t oOutBSizeMax = 0;  // when not 0: B/C that bring oHoarder to this length send it
  size_t oRecvMax = kRecvMaxLimit;
  tUInt ulId;
};

}  // namespace DUZedFkC
