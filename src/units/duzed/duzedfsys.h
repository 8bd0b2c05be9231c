// DUZedFSys: a file of the work directory that the terminal stores or removes.
//
// FILE "S"/"R" data: file name; three further fields that must be there (at least three ";"
// after the name) and are not used. The name stays inside the work directory
// (DUZedRes::IsPlainName): it may lie in a subdirectory that exists there ("keys/a.bin"),
// reached without following a symbolic link; nothing is opened through a link.
//
// Storing: "S" creates a temporary file beside the target (exclusively, never through a
// link). DATA "B"/"C" collect the data and write it once 32768 bytes have collected; "E" (or
// one "P") writes the rest, and only then is the file synced and renamed to its name, which
// replaces an existing file (or link) of that name. Until then the old file stays as it was.
// A write, sync or rename that fails removes the temporary file and closes the resource
// without an answer (a DATA request has none): the file is not stored, and the terminal's
// next request on the handle is answered as unfamiliar. A resource that goes before its "E"
// (closed, or the manager ends) removes its temporary file too.
//
// Removing: "R" removes the named file (a link itself, never what it points to) and answers
// "XEVNTA" + handle; the resource is then no longer alive.
//
// Failures of FILE requests: 6 fields missing or the name not confined, 3 the file (or its
// subdirectory) cannot be created, found or removed.
//
// Threads: the manager's thread only.
#pragma once

#include <sys/types.h>

#include "units/duzed/duzedres.h"

namespace DUZedFkC {

struct tFSysParam {
  tString oFName;  // the file name as the terminal gave it
};

class DUZedFSys : public DUZedRes {
 public:
  explicit DUZedFSys(tUInt ulId);
  ~DUZedFSys() override;

  // Creates (FILE "S") or removes (FILE "R") the file and builds the answer in oOut ("XEVNTA"
  // + handle, or "XEVNTN" with the failure's code). True on success.
  tBool Open(tEEPBase& oEEPB, tBuffer& oOut);
  // The file name: four fields, every separator required.
  static tBool ParsePrmOpen(const tEEPBase& oEEPB, tFSysParam& oFSP);
  // "S": creates the temporary file; "R": removes the file. True on success.
  tBool Init(const tEEPBase& oEEPB);

  // Writes oHoarder at the end of the file; on failure the file is dropped and the resource
  // closed (oOut stays empty).
  tUInt Send(tBuffer& oOut, tCnvType oCT) override;
  tUInt Recv(tBuffer&, tCnvType) override { return 0; }
  tBool Idle(tBuffer&) override { return 0; }
  tBool IsAlive() override { return iFd >= 0; }
  void Close() override;
  // The base's DATA requests; after "E" or "P" the file is complete: synced, renamed and
  // closed (the resource is then no longer alive).
  tBool Process(tEEPBase& oEEPB, tBuffer& oOut, ptEEPECode poEC) override;

 private:
  // Closes the file, removes the temporary name and closes the directory.
  void Drop();
  // Gives up a stored file: Drop, and the resource is no longer alive.
  void Fail(const char* pccWhat);

  int iFd = -1;          // the temporary file while it is being written
  int iDirFd = -1;       // the directory of the name, while the file is being written
  off_t oPos = 0;        // bytes written so far
  tString oTmpName;      // the temporary file's name in that directory
  tString oLeaf;         // the name it gets at the end, in that directory
  tFSysParam oFSP;
  DUZedCnv oCnv;
};

}  // namespace DUZedFkC
