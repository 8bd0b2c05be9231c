// VMStoreH: the store of one terminal, three files in its directory:
//   <name>.idx  the index of stored transactions (fhasheap<tVMIdxField>, see fhasheap.h);
//   <name>.dta  record file (version 0xBABE, per-record CRCs): record k is the compacted tree
//               image of the transaction of index record k, without its card data "TR.S" and
//               with "TR.PEX" masked; it exists only while the index holds records;
//   <name>.gnr  record file with exactly one record: the tree image of the general record
//               (the counters "A7.TRN", "A7.CHN", "TR.CHQ", "UP.NUM", the date "UP.DTL" and,
//               while there are any, the count "UP.LST" of approved transactions the store
//               could not keep since the last end of day).
//
// Open checks the three files and repairs them once. A check never deletes a stored
// transaction: an index or record file that fails its check, or a record file left without an
// index, is renamed aside (<file>.bad<n>, the same n for the pair) before a fresh store starts,
// and so is a damaged general record, and one that holds no tree image (found when it is
// read: ImportGnr). The general record is always written to <name>.gnr.tmp, synced and
// renamed over <name>.gnr, so a crash leaves the old or the new one.
//
// Reading a stored transaction goes straight to its record: the index knows every image's
// length and so every record's offset. The record found there is checked as the record file's
// reader checks it (both length fields and the record CRC); on any mismatch the record file's
// reader walks the file instead.
//
// The files are not locked: one proxy process per terminal uses its store (the terminal's
// lock file sees to that), and inside it one thread. Not thread-safe.
#pragma once

#include <vector>

#include "proxy/store/fhasheap.h"
#include "proxy/store/vmidxfield.h"
#include "units/base/types.h"
#include "units/tree/squeezet.h"

typedef fhasheap<tVMIdxField> tVMIdxHeap;
typedef tVMIdxHeap::tPos tPos;

class VMStoreH {
 public:
  // Version word of both record files.
  static constexpr unsigned short kVersion = 0xBABE;
  // Largest tree image a record file takes (65535 less the record's length and CRC fields).
  static constexpr size_t kMaxImage = 65529;
  // The largest general record file that can hold one record of kMaxImage bytes.
  static constexpr size_t kMaxGnrFile = kMaxImage + 6 + 6;

  VMStoreH();
  ~VMStoreH();
  VMStoreH(const VMStoreH&) = delete;
  VMStoreH& operator=(const VMStoreH&) = delete;

  // Names the files oDir + name + ".idx"/".dta"/".gnr" (name: pccName, or "veltamdb" when none
  // is given; oDir ends in "/"), checks them, and repairs them once when needed (Reset). True
  // when both the index with its record file and the general record are usable.
  bool Open(const tString& oDir, const char* pccName);
  // Repairs what Open found unusable: a bad index and record file are renamed aside (an empty
  // index follows at the next check); a bad general record is renamed aside and a new one with
  // the four counters at 0 is written. Always true.
  bool Reset();
  // Copies the general record into oST. A general record whose record file checks out but
  // that is no sound tree image is renamed aside (<name>.gnr.bad<n>, logged) and replaced by a
  // new one with the four counters at 0, which is copied instead. False while the general
  // record is unusable, when it cannot be read, or when it could not be replaced (the general
  // record is then unusable).
  bool ImportGnr(SqueezeT& oST);
  // Writes the general record from the counters and "UP.DTL" of oST: the copy of mode 10 (see
  // GnrFilterTree), made through a filter tree of the store's own, so any tree may be given.
  // False (nothing written) while the general record is unusable, for an image over kMaxImage
  // bytes, or when the write fails (the old general record then stays).
  bool ExportGnr(SqueezeT& oST);
  // Stores a transaction: sets oField.oData.ulExLen and ulNum and appends the index record and
  // the tree image. False while the store is unusable, for an image over kMaxImage bytes or a
  // full store (the store stays usable), and when a write fails: both files are then put back
  // as they were and the store is unusable until it is opened again.
  bool AppendStr(tVMIdxField& oField, SqueezeT& oST);
  // Rewrites index record oField.oData.ulNum (key and status; the image is not touched).
  // False while the store is unusable, for a number out of range, and when the write fails
  // (the store is then unusable).
  bool ModifyStr(tVMIdxField& oField);
  // Reads a stored transaction into oField and oST (copying its nodes into oST): record *poPos
  // when poPos is given, else the next record, searching backward, whose key equals
  // oField.oHash (fNew: from the newest record; otherwise on from the record found last).
  // False when nothing (further) is found or the record cannot be read; finding nothing leaves
  // the store usable. A failing index makes the store unusable.
  bool FindStr(tVMIdxField& oField, SqueezeT& oST, const tPos* poPos, bool fNew);
  // The number of stored transactions; 0 while the store is unusable.
  tPos GetNStr();
  // Closes the index and deletes index and record file: every stored transaction is given up
  // (the end of the day calls it after passing them on).
  void ClearStr();
  // Closes the index; both flags false. Always true.
  bool Close();

  bool GoodStr() const { return fGoodStr; }
  bool GoodGnr() const { return fGoodGnr; }
  const tString& NameIdx() const { return oFNameIdx; }
  const tString& NameStr() const { return oFNameStr; }
  const tString& NameGnr() const { return oFNameGnr; }

 private:
  bool WriteGnr(const void* pvImage, size_t nLen);
  void ForgetGnrBytes() {
    fGnrBytes = false;
    oGnrBytes.clear();
  }
  // Renames the general record aside and writes a new one with the four counters at 0.
  bool ReplaceGnr();
  void MapRecords();
  bool ReadStr(tPos n, uint64_t ulLen, std::vector<char>& oBuf) const;
  bool MoveAside(const tString& oFile, int iN);
  int FreeAsideNumber(const tString& oA, const tString& oB);

  bool fGoodStr = false;
  bool fGoodGnr = false;
  tString oFNameIdx;
  tString oFNameStr;
  tString oFNameGnr;
  tVMIdxHeap oVMIdxH;
  std::vector<uint64_t> oDtaOfs;  // offset of record n at [n - 1], while fDtaMapped
  uint64_t ulDtaEnd = 0;          // end of the last record
  bool fDtaMapped = false;
  // The general record file's bytes as Open read them, until the file is written again.
  std::vector<char> oGnrBytes;
  bool fGnrBytes = false;
};

// A field tree whose copy walk knows the general-record mode 10: only nodes whose tag is one of
// "A7", "TRN", "CHN", "TR", "CHQ", "UP", "NUM", "DTL", "LST" are copied (the others are walked
// through), so a copy holds the counters and the date of the last update, and no transaction
// data. The program tree (VeltaM) is such a tree; the store copies through one of its own, so
// that whatever tree it is given is filtered alike.
class GnrFilterTree : public SqueezeT {
 public:
  static constexpr int kCopyGnr = 10;

  GnrFilterTree() : SqueezeT(32, 512) {}
  // True when a node of tag oTag is copied in mode 10.
  static bool GnrTagPasses(const tString& oTag);

 protected:
  tWalkerCode Thinker(ptNode poNode, size_type nCDeep, ptNode poBefore) override;
  tWalkerCode ThinkerCopy(ptNode poNode, size_type nCDeep, ptNode poBefore) override;
};
