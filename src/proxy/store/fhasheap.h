// fhasheap: a file of fixed-size records closed by a CRC-16 trailer, searchable by key.
//
// File format (byte for byte):
//   - an empty file (0 bytes) is an empty index;
//   - otherwise N records of T::kBytes bytes, record 1 first, then 2 bytes: flatcrc16 (seed 0)
//     over the N records, most significant byte first.
//   A file of 1 or 2 bytes, one whose length less 2 is not a multiple of the record size, or
//   whose trailer does not match its records is damaged and does not open.
//
// The records are mirrored in memory while the file is open: searches and reads never touch the
// disk, and the check sum is carried along with every append instead of being recomputed over
// the whole file. Only a rewrite in the middle recomputes it.
//
// Record numbers count from 1. Every operation that returns tPos returns -1 on failure; for
// Find, -1 also means that no further record matches (IsUsable() tells the two apart).
// Once a write fails the index is unusable (every operation fails) until it is opened again.
//
// The search position is shared by Find and Read: a backward search leaves it at the start of
// the record it found, a forward search after it, a Read at the start of the record it read,
// a write after the record it wrote.
//
// Not thread-safe: one thread uses an index at a time. T must provide kBytes, kKeyBytes (the
// key is the record's first kKeyBytes bytes), Pack(uint8_t*) const and Unpack(const uint8_t*).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kiv_store {

// The untyped engine behind fhasheap<T>; see above for the contract.
class RecordIndexFile {
 public:
  typedef int64_t tPos;

  RecordIndexFile(size_t nRecBytes, size_t nKeyBytes);
  ~RecordIndexFile();
  RecordIndexFile(const RecordIndexFile&) = delete;
  RecordIndexFile& operator=(const RecordIndexFile&) = delete;

  // Opens pccName, creating it empty when missing. False when it cannot be opened or created,
  // is not a regular file, is damaged, or holds more than kMaxRecords records (no record
  // file can hold as many). On false the index is closed.
  bool Open(const char* pccName);
  void Close();

  tPos GetFieldsN() const { return oFieldsN; }
  // Length of the record area; 0 for an empty index, -1 while closed or unusable.
  tPos GetDataEnd() const { return oDataEnd; }
  bool IsUsable() const { return oDataEnd >= 0; }
  const std::string& GetName() const { return oFName; }

  // Overwrites record n when 1 <= n <= GetFieldsN(), else appends. Returns n after an overwrite,
  // the new number of records after an append, -1 on failure (the index is then unusable).
  tPos ReWrite(const uint8_t* pbRec, tPos n);
  // Searches for a record whose first kKeyBytes bytes equal pvKey (lLen must be kKeyBytes).
  // oType: eFindNew|eFindFwd or eFindNew|eFindBack, or without eFindNew to go on from the
  // search position. Returns the record number, or -1.
  tPos Find(const void* pvKey, long lLen, int oType);
  // Copies record n (n >= 1), or the record at the search position (n == 0), to pbRec.
  // Returns its number, or -1 (unusable index, no such record).
  tPos Read(uint8_t* pbRec, tPos n);
  // Copies record n (1 <= n <= GetFieldsN()) to pbRec without moving the search position.
  bool Peek(uint8_t* pbRec, tPos n) const;
  // True when the file's trailer matches the CRC of its record area.
  bool Check();
  // Writes the trailer for the records in memory; false when the write fails.
  bool Sign(bool fAppend);
  // Removes the last record (undoes an append whose companion write failed). False on failure
  // (the index is then unusable).
  bool DropLast();

  enum { eFindNew = 1, eFindFwd = 2, eFindBack = 4 };
  static constexpr tPos kMaxRecords = 65535;

 private:
  void Fail();

  const size_t nRec;
  const size_t nKey;
  std::string oFName;
  tPos oFieldsN = 0;
  tPos oDataEnd = -1;
  tPos oPos = 0;  // search position in bytes from the start of the record area
  int iFd = -1;
  uint16_t usCrc = 0;          // flatcrc16 of the record area, carried along
  std::vector<uint8_t> oRecs;  // the record area as it is in the file
};

}  // namespace kiv_store

template <class T>
class fhasheap {
 public:
  typedef kiv_store::RecordIndexFile::tPos tPos;
  enum tFindType { eFindNew = 1, eFindFwd = 2, eFindBack = 4 };

  fhasheap() : oFile(T::kBytes, T::kKeyBytes) {}

  bool Open(const char* pccName) { return oFile.Open(pccName); }
  void Close() { oFile.Close(); }
  tPos GetFieldsN() const { return oFile.GetFieldsN(); }
  tPos GetDataEnd() const { return oFile.GetDataEnd(); }
  bool IsUsable() const { return oFile.IsUsable(); }
  const std::string& GetName() const { return oFile.GetName(); }

  tPos Append(const T& oField) { return ReWrite(oField, 0); }
  tPos ReWrite(const T& oField, tPos n) {
    uint8_t mb[T::kBytes];
    oField.Pack(mb);
    return oFile.ReWrite(mb, n);
  }
  tPos Find(const void* pvKey, long lLen, int oType) { return oFile.Find(pvKey, lLen, oType); }
  // oField is changed only when the result is not -1.
  tPos Read(T& oField, tPos n) {
    uint8_t mb[T::kBytes];
    const tPos r = oFile.Read(mb, n);
    if (r >= 0) oField.Unpack(mb);
    return r;
  }
  bool Peek(T& oField, tPos n) const {
    uint8_t mb[T::kBytes];
    if (!oFile.Peek(mb, n)) return false;
    oField.Unpack(mb);
    return true;
  }
  bool Check() { return oFile.Check(); }
  bool Sign(bool fAppend) { return oFile.Sign(fAppend); }
  bool DropLast() { return oFile.DropLast(); }

 private:
  kiv_store::RecordIndexFile oFile;
};
