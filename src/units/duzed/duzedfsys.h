// DUZedFSys: a file of the work directory that the terminal stores or removes.
//
// FILE "S"/"R" data: file name; three further fields that must be there (at least three ";"
// after the name) and are not used. The name is a plain name inside the work directory
// (DUZedRes::IsPlainName); nothing is opened through a symbolic link.
//
// Storing: "S" creates a temporary file beside the target (exclusively, never through a
// link). DATA "B"/"C" collect the data and write it once 32768 bytes have collected; "E" (or
// one "P") writes the rest, and only then is the file synced and renamed to its name, which
// replaces an existing file (or link) of that name. Until then the old file stays as it was.
// A write, sync or rename that fails removes the temporary file and answers
// "XEVNTN0003;No init" in place of the silence of a stored file. A resource that goes before
// its "E" (closed, or the manager ends) removes its temporary file too.
//
// Removing: "R" removes the named file (a link itself, never what it points to) and answers
// "XEVNTA" + handle; the resource is then no longer alive.
//
// Failures of FILE requests: 6 fields missing or the name not plain, 3 the file cannot be
// created or removed.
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

  // Writes oHoarder at the end of the file; on failure the file is dropped and oOut holds
  // the "XEVNTN0003" answer.
  tUInt Send(tBuffer& oOut, tCnvType oCT) override;
  tUInt Recv(tBuffer&, tCnvType) override { return 0; }
  tBool Idle(tBuffer&) override { return 0; }
  tBool IsAlive() override { return iFd >= 0; }
  void Close() override;
  // The base's DATA requests; after "E" or "P" the file is complete: synced, renamed and
  // closed (the resource is then no longer alive).
  tBool Process(tEEPBase& oEEPB, tBuffer& oOut, ptEEPECode poEC) override;

 private:
  // Closes the file and removes the temporary name.
  void Drop();
  // The failure answer of a stored file, after Drop.
  void Fail(tBuffer& oOut, const char* pccWhat);

  int iFd = -1;          // the temporary file while it is being written
  off_t oPos = 0;        // bytes written so far
  tString oTmpPath;      // its path
  tString oFinalPath;    // the path it gets at the end
  tFSysParam oFSP;
  DUZedCnv oCnv;
};

}  // namespace DUZedFkC
