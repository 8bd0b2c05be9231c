// The store of a terminal: files it creates, what it keeps of a transaction, how it finds
// them, and what it does with damaged files (each fault test is named after its fault).
#include "proxy/store/vmstoreh.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstring>

#include "proxy/common/log_capture.h"
#include "proxy/common/test_files.h"
#include "units/crypto/record_file.h"
#include "units/tree/trtype.h"

namespace {

using kiv_test::FileExists;
using kiv_test::FileSize;
using kiv_test::ReadFile;
using kiv_test::TempDir;
using kiv_test::WriteFile;

// Terminal id: the fixture's store files are this name with .idx, .dta and .gnr in the temporary
// directory.
const char kTid[] = "12345678";

std::string Text(const SqueezeT& t, const char* path) {
  std::string v;
  const tDataType d = t.GetData(t.Find(path), &v);
  return d == eDTpdata || d == eDTpempel ? v : "<none>";
}

// Gives -999 when the path is missing or does not hold a long. No value these tests store is -999.
long Long(const SqueezeT& t, const char* path) {
  long v = -999;
  return t.GetLong(t.Find(path), v) == eDTlong ? v : -999;
}

// A path exists when Find returns a node whose pointer is not null.
bool Has(const SqueezeT& t, const char* path) { return t.Find(path).ss_get() != nullptr; }

void Put(SqueezeT& t, const char* path, const std::string& v) {
  t.PutData(path, v.data(), v.size());
}

// A transaction as the storing side holds it: card data in clear under "TR.S".
void FillTxn(SqueezeT& t, const std::string& amt) {
  // The expiry appears in clear in TR.PEX and TR.EDT as well as under TR.S, so the masking test
  // can check every copy.
  t.PutLong("TR.TYP", eTTsale);
  Put(t, "TR.AMT", amt);
  Put(t, "TR.RFN", "000123456789");
  Put(t, "TR.PEX", "4111111111111111=2512");
  Put(t, "TR.EDT", "2512");
  Put(t, "TR.S.PAN", "4111111111111111");
  Put(t, "TR.S.TR2", "4111111111111111=25121010000012300000");
  Put(t, "TM.TID", kTid);
}

// Only the key and the status are set. AppendStr assigns the record number, and searches use the
// key.
tVMIdxField Key(uint8_t k, uint64_t status = eTTsale) {
  tVMIdxField f;
  std::memset(f.oHash, k, sizeof f.oHash);
  f.oData.ulStatus = status;
  return f;
}

class Store : public ::testing::Test {
 protected:
  std::string Idx() const { return tmp / (std::string(kTid) + ".idx"); }
  std::string Dta() const { return tmp / (std::string(kTid) + ".dta"); }
  std::string Gnr() const { return tmp / (std::string(kTid) + ".gnr"); }
  bool Open() { return st.Open(tmp.Path(), kTid); }
  // Appends transactions with the given keys; the amount of transaction i is i (1-based).
  void AppendKeys(std::initializer_list<uint8_t> keys) {
    // Numbering starts from the current count, so calls can follow earlier appends, even across a
    // reopen, and still give transaction i the amount i.
    int i = static_cast<int>(st.GetNStr());
    for (uint8_t k : keys) {
      SqueezeT t;
      FillTxn(t, std::to_string(++i));
      tVMIdxField f = Key(k);
      ASSERT_TRUE(st.AppendStr(f, t));
      // AppendStr writes the new record's 1-based number back into the caller's index record.
      ASSERT_EQ(f.oData.ulNum, static_cast<uint64_t>(i));
    }
  }
  void Flip(const std::string& file, long long at) {
    std::string b = ReadFile(file);
    ASSERT_GT(b.size(), 0u);
    // -1 is the last byte and -2 the one before it. Flipping only the lowest bit makes the
    // smallest change there is.
    const size_t i = at < 0 ? b.size() + at : static_cast<size_t>(at);
    b[i] = static_cast<char>(b[i] ^ 0x01);
    WriteFile(file, b);
  }

  TempDir tmp;
  VMStoreH st;
};

TEST_F(Store, FirstOpenCreatesAnEmptyIndexAndAGeneralRecordOfZeros) {
  EXPECT_TRUE(Open());
  EXPECT_EQ(FileSize(Idx()), 0);
  EXPECT_FALSE(FileExists(Dta()));
  // The general record file holds exactly one sound record after the first open, while no record
  // file exists yet for transactions.
  EXPECT_EQ(logCheck(Gnr().c_str(), 0xBABE, flatcrc16), 1);
  EXPECT_EQ(st.GetNStr(), 0);
  SqueezeT g;
  ASSERT_TRUE(st.ImportGnr(g));
  // All four counters of a new store read back as 0.
  for (const char* p : {"A7.TRN", "A7.CHN", "TR.CHQ", "UP.NUM"}) EXPECT_EQ(Long(g, p), 0) << p;
  EXPECT_FALSE(FileExists(Gnr() + ".tmp"));
}

TEST_F(Store, FirstOpenResetsOnceAndASoundStoreNever) {
  {
    kiv_test::LogCapture log;
    ASSERT_TRUE(Open());
    // A first open over an empty directory logs one reset, two opening lines and one break. A
    // second open of the store it left logs no reset and finds the general record of one record.
    EXPECT_EQ(log.Count("[VMstoreH] do reset"), 1) << log.Text();
    EXPECT_EQ(log.Count("[VMstoreH] opening.."), 2);
    EXPECT_EQ(log.Count("[VMstoreH] do break"), 1);
  }
  st.Close();
  kiv_test::LogCapture log;
  ASSERT_TRUE(Open());
  EXPECT_EQ(log.Count("[VMstoreH] do reset"), 0) << log.Text();
  EXPECT_EQ(log.Count("[VMstoreH] gnr:" + Gnr() + " is 1, usLC: 1"), 1) << log.Text();
}

TEST_F(Store, UnnamedStoreIsVeltamdb) {
  // A null name falls back to veltamdb. A name holding "../" is refused, so no file can be placed
  // outside the directory.
  ASSERT_TRUE(st.Open(tmp.Path(), nullptr));
  EXPECT_TRUE(FileExists(tmp / "veltamdb.idx"));
  EXPECT_TRUE(FileExists(tmp / "veltamdb.gnr"));
  EXPECT_FALSE(st.Open(tmp.Path(), "../x"));
}

TEST_F(Store, TwoAppendsGiveAnIndexOf90BytesAndTwoRecords) {
  ASSERT_TRUE(Open());
  AppendKeys({1, 2});
  // Same size rule as the heap: 2 × 44 + 2.
  EXPECT_EQ(FileSize(Idx()), 90);
  EXPECT_EQ(logCheck(Dta().c_str(), 0xBABE, flatcrc16), 2);
  EXPECT_EQ(st.GetNStr(), 2);
  tVMIdxField f;
  const tPos two = 2;
  SqueezeT t;
  ASSERT_TRUE(st.FindStr(f, t, &two, false));
  EXPECT_EQ(f.oData.ulNum, 2u);
  // The index record's length field equals the length the record file reports for that stored
  // image.
  EXPECT_EQ(f.oData.ulExLen, logTest(Dta().c_str(), 1, 0xBABE, flatcrc16, 1));
  EXPECT_EQ(Text(t, "TR.AMT"), "2");
  st.Close();
  ASSERT_TRUE(Open());
  EXPECT_EQ(st.GetNStr(), 2);
}

TEST_F(Store, StoredTransactionKeepsNoCardDataInClear) {
  ASSERT_TRUE(Open());
  AppendKeys({1});
  const std::string raw = ReadFile(Dta());
  // The raw record file contains neither the card number nor the expiry, in any copy.
  EXPECT_EQ(raw.find("4111111111111111"), std::string::npos);
  EXPECT_EQ(raw.find("2512"), std::string::npos);
  tVMIdxField f = Key(1);
  SqueezeT t;
  ASSERT_TRUE(st.FindStr(f, t, nullptr, true));
  // The TR.S branch is gone on reading back, while the masked expiry keeps its length and its last
  // four digits.
  EXPECT_FALSE(Has(t, "TR.S"));
  EXPECT_FALSE(Has(t, "TR.S.PAN"));
  EXPECT_FALSE(Has(t, "TR.S.TR2"));
  EXPECT_EQ(Text(t, "TR.PEX"), "************1111=****");
  EXPECT_EQ(Text(t, "TR.EDT"), "****");
  EXPECT_EQ(Text(t, "TR.RFN"), "000123456789");
  EXPECT_EQ(Long(t, "TR.TYP"), static_cast<long>(eTTsale));
}

TEST_F(Store, FindGoesFromTheNewestToOlderRecordsOfOneKey) {
  ASSERT_TRUE(Open());
  // Key 5 is in records 1, 3 and 4. The amounts 1 to 4 show which record was loaded.
  AppendKeys({5, 6, 5, 5});
  tVMIdxField f = Key(5);
  SqueezeT t;
  // fNew true starts at the newest record, 4. Each call with false goes on to an older hit: 3,
  // then 1, then false.
  ASSERT_TRUE(st.FindStr(f, t, nullptr, true));
  EXPECT_EQ(f.oData.ulNum, 4u);
  EXPECT_EQ(Text(t, "TR.AMT"), "4");
  ASSERT_TRUE(st.FindStr(f, t, nullptr, false));
  EXPECT_EQ(f.oData.ulNum, 3u);
  ASSERT_TRUE(st.FindStr(f, t, nullptr, false));
  EXPECT_EQ(f.oData.ulNum, 1u);
  EXPECT_FALSE(st.FindStr(f, t, nullptr, false));
  ASSERT_TRUE(st.FindStr(f, t, nullptr, true));  // fNew starts over
  EXPECT_EQ(f.oData.ulNum, 4u);
}

// A search that finds nothing is an answer: the store goes on taking transactions.
TEST_F(Store, SearchThatFindsNothingKeepsTheStoreUsable) {
  ASSERT_TRUE(Open());
  AppendKeys({1});
  tVMIdxField f = Key(9);
  SqueezeT t;
  EXPECT_FALSE(st.FindStr(f, t, nullptr, true));
  EXPECT_EQ(st.GetNStr(), 1);
  AppendKeys({2});
  EXPECT_EQ(st.GetNStr(), 2);
  // Each position outside 1 to 2 fails the read, and none of them may spoil the store.
  for (tPos n : {0, -1, 3, 99}) {
    EXPECT_FALSE(st.FindStr(f, t, &n, false)) << n;
    EXPECT_TRUE(st.GoodStr()) << n;
  }
}

TEST_F(Store, ModifyChangesKeyAndStatusButNotTheImage) {
  ASSERT_TRUE(Open());
  AppendKeys({1, 2});
  tVMIdxField f = Key(1);
  SqueezeT t;
  ASSERT_TRUE(st.FindStr(f, t, nullptr, true));
  f.oData.ulStatus |= eTT_void;
  // The store keeps the length it holds for record 1, so the image still loads afterwards.
  f.oData.ulExLen = 7;  // a caller cannot break the link to the image
  ASSERT_TRUE(st.ModifyStr(f));
  tVMIdxField g;
  SqueezeT u;
  const tPos one = 1;
  ASSERT_TRUE(st.FindStr(g, u, &one, false));
  // The new status is stored, and the image is unchanged: amount 1.
  EXPECT_EQ(g.oData.ulStatus, static_cast<uint64_t>(eTTsale | eTT_void));
  EXPECT_EQ(Text(u, "TR.AMT"), "1");
  // Record number 0 and a number past the two records are both refused.
  for (uint64_t bad : {0ull, 3ull}) {
    f.oData.ulNum = bad;
    EXPECT_FALSE(st.ModifyStr(f));
  }
  EXPECT_TRUE(st.GoodStr());
}

TEST_F(Store, ClearGivesUpEveryStoredTransaction) {
  ASSERT_TRUE(Open());
  AppendKeys({1, 2});
  st.ClearStr();
  // ClearStr deletes both files, and appends fail until the next Open. The general record is kept.
  EXPECT_FALSE(FileExists(Idx()));
  EXPECT_FALSE(FileExists(Dta()));
  EXPECT_EQ(st.GetNStr(), 0);
  SqueezeT t;
  FillTxn(t, "1");
  tVMIdxField f = Key(1);
  EXPECT_FALSE(st.AppendStr(f, t));
  ASSERT_TRUE(Open());
  EXPECT_EQ(FileSize(Idx()), 0);
  EXPECT_TRUE(FileExists(Gnr()));
}

TEST_F(Store, ImageTooLargeIsRefusedAndTheStoreGoesOn) {
  ASSERT_TRUE(Open());
  SqueezeT t;
  FillTxn(t, "1");
  // A 70000-byte message makes the image too large for one record.
  Put(t, "EF.MSG", std::string(70000, 'm'));
  tVMIdxField f = Key(1);
  EXPECT_FALSE(st.AppendStr(f, t));
  EXPECT_TRUE(st.GoodStr());
  // The refused image leaves no index record, and the next transaction still gets number 1.
  EXPECT_EQ(FileSize(Idx()), 0);
  AppendKeys({1});
  EXPECT_EQ(st.GetNStr(), 1);
}

// The record file takes only part of the write: both files are put back, so the next start
// finds a sound store with the earlier transactions.
TEST_F(Store, PartialRecordWriteIsTakenBackInBothFiles) {
  ASSERT_TRUE(Open());
  AppendKeys({1, 2});
  const std::string idx = ReadFile(Idx()), dta = ReadFile(Dta());
  signal(SIGXFSZ, SIG_IGN);
  rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // The limit lets the record file grow by only 20 bytes, less than one image.
  small.rlim_cur = static_cast<rlim_t>(FileSize(Dta()) + 20);  // the index still fits
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  SqueezeT t;
  FillTxn(t, "3");
  tVMIdxField f = Key(3);
  const bool ok = st.AppendStr(f, t);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(st.GetNStr(), 0);  // unusable until opened again
  // Both files must equal their earlier bytes, so the index record written in this call is taken
  // back as well.
  EXPECT_EQ(ReadFile(Idx()), idx);
  EXPECT_EQ(ReadFile(Dta()), dta);
  st.Close();
  ASSERT_TRUE(Open());
  EXPECT_EQ(st.GetNStr(), 2);
  // A reopen finds two transactions and sets nothing aside, so the taken-back files look sound.
  EXPECT_FALSE(FileExists(Idx() + ".bad1"));
}

// ---- damaged files: moved aside, never deleted ----

struct IndexDamage {
  const char* name;
  // The byte flipped in the closed index file.
  long long at;  // byte to flip; negative counts from the end
};

class DamagedIndex : public Store, public ::testing::WithParamInterface<IndexDamage> {};

TEST_P(DamagedIndex, IsMovedAsideWithItsRecordFile) {
  ASSERT_TRUE(Open());
  AppendKeys({1, 2});
  st.Close();
  // Both files are copied after the flip, so the test can show they were moved aside without
  // change.
  Flip(Idx(), GetParam().at);
  const std::string badIdx = ReadFile(Idx()), dta = ReadFile(Dta());
  kiv_test::LogCapture log;
  ASSERT_TRUE(Open());
  EXPECT_EQ(log.Count("[VMstoreH] moved " + Idx() + " aside to " + Idx() + ".bad1"), 1)
      << log.Text();
  // Open still succeeds: the index starts again empty, and no record file is left.
  EXPECT_EQ(FileSize(Idx()), 0);
  EXPECT_FALSE(FileExists(Dta()));
  EXPECT_EQ(ReadFile(Idx() + ".bad1"), badIdx);
  EXPECT_EQ(ReadFile(Dta() + ".bad1"), dta);
  EXPECT_EQ(st.GetNStr(), 0);
}

INSTANTIATE_TEST_SUITE_P(Bytes, DamagedIndex,
                         ::testing::Values(IndexDamage{"last byte", -1}, IndexDamage{"key byte", 3},
                                           IndexDamage{"status byte", 44 + 20},
                                           IndexDamage{"trailer high byte", -2}));

TEST_F(Store, IndexOfAWrongSizeIsMovedAside) {
  // None of these sizes is 0 or 44n + 2, so each file of 0x01 bytes is set aside whole under its
  // own name.
  for (size_t size : {1u, 2u, 45u, 47u}) {
    SCOPED_TRACE(size);
    TempDir dir;
    WriteFile(dir / "t.idx", std::string(size, '\x01'));
    VMStoreH s;
    ASSERT_TRUE(s.Open(dir.Path(), "t"));
    EXPECT_EQ(FileSize(dir / "t.idx"), 0);
    EXPECT_EQ(FileSize(dir / "t.idx.bad1"), static_cast<long long>(size));
  }
}

TEST_F(Store, RecordFileWithAFlippedByteIsMovedAsideWithTheIndex) {
  ASSERT_TRUE(Open());
  AppendKeys({1, 2});
  st.Close();
  // Only the record file is damaged, yet the sound 90-byte index goes aside with it.
  Flip(Dta(), 10);
  ASSERT_TRUE(Open());
  EXPECT_EQ(st.GetNStr(), 0);
  EXPECT_EQ(FileSize(Idx() + ".bad1"), 90);
  EXPECT_TRUE(FileExists(Dta() + ".bad1"));
}

TEST_F(Store, RecordFileMissingUnderAFullIndexIsCaught) {
  ASSERT_TRUE(Open());
  AppendKeys({1});
  st.Close();
  // The record file is deleted while the index still lists one record, and the 46-byte index is
  // set aside.
  unlink(Dta().c_str());
  ASSERT_TRUE(Open());
  EXPECT_EQ(FileSize(Idx()), 0);
  EXPECT_EQ(FileSize(Idx() + ".bad1"), 46);
}

// An index one record ahead of its record file, as a crash between the two writes leaves it.
TEST_F(Store, IndexAheadOfItsRecordFileIsCaught) {
  ASSERT_TRUE(Open());
  AppendKeys({1});
  st.Close();
  // The heap is used directly, so the second index record has a sound trailer but points past the
  // one image in the record file.
  fhasheap<tVMIdxField> h;
  ASSERT_TRUE(h.Open(Idx().c_str()));
  tVMIdxField f = Key(2);
  f.oData.ulNum = 2;
  // The length field is set so that this record's length is not the reason it is refused.
  f.oData.ulExLen = 100;
  ASSERT_EQ(h.Append(f), 2);
  h.Close();
  ASSERT_TRUE(Open());
  EXPECT_EQ(st.GetNStr(), 0);
  EXPECT_EQ(FileSize(Idx() + ".bad1"), 90);
}

TEST_F(Store, RecordFileBesideAnEmptyIndexIsKeptAside) {
  ASSERT_TRUE(Open());
  AppendKeys({1});
  st.Close();
  const std::string dta = ReadFile(Dta());
  // An empty index with a record file beside it: the record file is moved aside and not used.
  WriteFile(Idx(), "");
  ASSERT_TRUE(Open());
  EXPECT_FALSE(FileExists(Dta()));
  EXPECT_EQ(ReadFile(Dta() + ".bad1"), dta);
}

TEST_F(Store, EachDamageGetsItsOwnSuffix) {
  ASSERT_TRUE(Open());
  AppendKeys({1});
  st.Close();
  // The first damage moves the files to .bad1. The second, after a new append, must take .bad2 and
  // leave .bad1 as it was.
  Flip(Idx(), 0);
  ASSERT_TRUE(Open());
  AppendKeys({2});
  st.Close();
  Flip(Idx(), 0);
  ASSERT_TRUE(Open());
  EXPECT_TRUE(FileExists(Idx() + ".bad1"));
  EXPECT_TRUE(FileExists(Idx() + ".bad2"));
  EXPECT_TRUE(FileExists(Dta() + ".bad2"));
}

TEST_F(Store, GeneralRecordWithAFlippedByteIsReplacedByZeros) {
  ASSERT_TRUE(Open());
  GnrFilterTree g;
  g.PutLong("A7.TRN", 41);
  ASSERT_TRUE(st.ExportGnr(g));
  st.Close();
  // Byte 6 is inside the one general record. The damaged file is kept byte for byte as .bad1, and
  // the counters start at zero.
  Flip(Gnr(), 6);
  const std::string bad = ReadFile(Gnr());
  ASSERT_TRUE(Open());
  EXPECT_EQ(ReadFile(Gnr() + ".bad1"), bad);
  SqueezeT t;
  ASSERT_TRUE(st.ImportGnr(t));
  EXPECT_EQ(Long(t, "A7.TRN"), 0);
}

TEST_F(Store, GeneralRecordOfZeroBytesOrTwoRecordsIsReplaced) {
  WriteFile(Gnr(), "");
  ASSERT_TRUE(Open());
  EXPECT_EQ(logCheck(Gnr().c_str(), 0xBABE, flatcrc16), 1);
  st.Close();
  // Appending a second record makes the general record file two records long, which must be set
  // aside as well.
  ASSERT_EQ(logAppend(Gnr().c_str(), "0123456789", 10, 0xBABE, flatcrc16, 1), 1);
  ASSERT_TRUE(Open());
  EXPECT_EQ(logCheck(Gnr().c_str(), 0xBABE, flatcrc16), 1);
  EXPECT_TRUE(FileExists(Gnr() + ".bad1"));
}

// Sound record files whose records are no tree images: never walked. A stored transaction is
// read as a failure; the general record, which every start must load, is set aside and begins
// again (else the terminal would stay out of service until someone deleted the file).
TEST_F(Store, RecordsThatAreNoTreeImagesAreNotLoaded) {
  ASSERT_TRUE(Open());
  AppendKeys({1});
  st.Close();
  // 200 bytes of 0xFF are stored as sound records, so the record check passes and only their
  // contents are wrong.
  const std::string junk(200, '\xFF');
  unlink(Gnr().c_str());
  ASSERT_EQ(logAppend(Gnr().c_str(), junk.data(), junk.size(), 0xBABE, flatcrc16, 1), 1);
  unlink(Dta().c_str());
  ASSERT_EQ(logAppend(Dta().c_str(), junk.data(), junk.size(), 0xBABE, flatcrc16, 1), 1);
  fhasheap<tVMIdxField> h;
  ASSERT_TRUE(h.Open(Idx().c_str()));
  tVMIdxField f = Key(1);
  f.oData.ulNum = 1;
  // The index record gets the true image length, so only the image itself can fail.
  f.oData.ulExLen = junk.size();
  ASSERT_EQ(h.ReWrite(f, 1), 1);
  h.Close();

  ASSERT_TRUE(Open());
  SqueezeT t;
  EXPECT_FALSE(st.FindStr(f, t, nullptr, true));
  EXPECT_EQ(t.GetBusySize(), 32u);  // nothing copied

  kiv_test::LogCapture log;
  ASSERT_TRUE(st.ImportGnr(t));
  EXPECT_EQ(Long(t, "A7.TRN"), 0);
  EXPECT_EQ(Long(t, "UP.NUM"), 0);
  const std::string aside = ReadFile(Gnr() + ".bad1");
  // The aside file is the whole record file: 200 bytes of data plus 12 bytes of record framing,
  // with the data starting at byte 2.
  ASSERT_EQ(aside.size(), junk.size() + 12) << "the refused record file, as it was";
  EXPECT_EQ(aside.substr(2, junk.size()), junk);
  EXPECT_EQ(log.Count(Gnr() + " holds no sound tree"), 1) << log.Text();
  EXPECT_EQ(log.Count("moved " + Gnr() + " aside to " + Gnr() + ".bad1"), 1) << log.Text();
  // The next start loads the new record.
  st.Close();
  ASSERT_TRUE(Open());
  SqueezeT again;
  ASSERT_TRUE(st.ImportGnr(again));
  EXPECT_EQ(Long(again, "A7.TRN"), 0);
  // The second start loads the new record without setting anything aside.
  EXPECT_FALSE(FileExists(Gnr() + ".bad2"));
}

// A record damaged behind the store's back while it is open: that record fails, the others
// are still read.
TEST_F(Store, RecordDamagedWhileOpenIsNotLoaded) {
  ASSERT_TRUE(Open());
  AppendKeys({1, 2});
  // The store is still open and knows nothing of the change.
  Flip(Dta(), 10);  // inside the first record's data
  tVMIdxField f;
  SqueezeT t;
  const tPos one = 1, two = 2;
  // By position: record 1 fails, while record 2 still loads with amount 2.
  EXPECT_FALSE(st.FindStr(f, t, &one, false));
  ASSERT_TRUE(st.FindStr(f, t, &two, false));
  EXPECT_EQ(Text(t, "TR.AMT"), "2");
}

TEST_F(Store, IndexRecordWithAnImpossibleLengthIsNotRead) {
  ASSERT_TRUE(Open());
  AppendKeys({1});
  st.Close();
  fhasheap<tVMIdxField> h;
  ASSERT_TRUE(h.Open(Idx().c_str()));
  tVMIdxField f = Key(1);
  f.oData.ulNum = 1;
  // Lengths from 0 to the largest 64-bit value. Each is rewritten with a sound trailer, so only
  // the length is wrong.
  for (uint64_t len : {0ull, 31ull, 70000ull, ~0ull}) {
    f.oData.ulExLen = len;
    ASSERT_EQ(h.ReWrite(f, 1), 1);
    VMStoreH s;
    // A new store on each pass opens the rewritten index, and its search must refuse the record
    // without crashing.
    ASSERT_TRUE(s.Open(tmp.Path(), kTid));
    SqueezeT t;
    tVMIdxField g = Key(1);
    EXPECT_FALSE(s.FindStr(g, t, nullptr, true)) << len;
  }
}

TEST_F(Store, UnusableDirectoryFailsAfterOneReset) {
  kiv_test::LogCapture log;
  VMStoreH s;
  // The path ends in a slash under a directory that does not exist. Open tries one reset and then
  // gives up, and both general-record calls fail afterwards.
  EXPECT_FALSE(s.Open(tmp / "missing/", kTid));
  EXPECT_EQ(log.Count("[VMstoreH] do reset"), 1) << log.Text();
  SqueezeT t;
  EXPECT_FALSE(s.ImportGnr(t));
  GnrFilterTree g;
  EXPECT_FALSE(s.ExportGnr(g));
}

// ---- the general record ----

TEST_F(Store, ExportKeepsCountersAndUpdateDateOnly) {
  ASSERT_TRUE(Open());
  SqueezeT prog;  // a plain tree: the store filters it itself
  prog.PutLong("A7.TRN", 12);
  prog.PutLong("A7.CHN", 3);
  prog.PutLong("TR.CHQ", 7);
  prog.PutLong("UP.NUM", 9);
  Put(prog, "UP.DTL", "20260101120000");
  Put(prog, "UP.UPD", "Y");
  Put(prog, "TR.AMT", "000000012345");
  Put(prog, "TM.TID", kTid);
  // Adds a transaction's fields, including card data and TM, to show that none of them reaches the
  // general record.
  FillTxn(prog, "5");
  ASSERT_TRUE(st.ExportGnr(prog));
  EXPECT_FALSE(FileExists(Gnr() + ".tmp"));
  SqueezeT g;
  ASSERT_TRUE(st.ImportGnr(g));
  EXPECT_EQ(Long(g, "A7.TRN"), 12);
  EXPECT_EQ(Long(g, "A7.CHN"), 3);
  EXPECT_EQ(Long(g, "TR.CHQ"), 7);
  EXPECT_EQ(Long(g, "UP.NUM"), 9);
  EXPECT_EQ(Text(g, "UP.DTL"), "20260101120000");
  // The counters and UP.DTL pass. Every other tag is dropped, and so are whole branches such as
  // TR.S and TM.
  for (const char* p : {"UP.UPD", "TR.AMT", "TR.RFN", "TR.PEX", "TR.S", "TM", "TR.TYP"})
    EXPECT_FALSE(Has(g, p)) << p;
}

// A listed tag under an unlisted branch keeps its own branch: it is never filed under the
// branch walked before it.
TEST_F(Store, ExportFilesEveryValueUnderItsOwnPath) {
  ASSERT_TRUE(Open());
  GnrFilterTree prog;
  prog.PutLong("A7.TRN", 1);
  prog.PutLong("TM.NUM", 2);
  ASSERT_TRUE(st.ExportGnr(prog));
  SqueezeT g;
  ASSERT_TRUE(st.ImportGnr(g));
  EXPECT_EQ(Long(g, "A7.TRN"), 1);
  EXPECT_EQ(Long(g, "TM.NUM"), 2);
  // TM.NUM must come back under TM, and no NUM may appear under A7, the branch stored before it.
  EXPECT_FALSE(Has(g, "A7.NUM"));
}

TEST_F(Store, ExportTooLargeOrFailingLeavesTheOldGeneralRecord) {
  ASSERT_TRUE(Open());
  SqueezeT prog;
  prog.PutLong("UP.NUM", 4);
  ASSERT_TRUE(st.ExportGnr(prog));
  const std::string before = ReadFile(Gnr());
  // The 70000-byte value makes the record too large, and the export is refused before the file is
  // touched.
  Put(prog, "UP.DTL", std::string(70000, '1'));
  EXPECT_FALSE(st.ExportGnr(prog));
  EXPECT_EQ(ReadFile(Gnr()), before);

  Put(prog, "UP.DTL", std::string(2000, '1'));
  signal(SIGXFSZ, SIG_IGN);
  rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // A 1000-byte limit with a value of about 2000 bytes: the write of the new general record fails
  // partway.
  small.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool ok = st.ExportGnr(prog);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(ReadFile(Gnr()), before);
  // The failed write leaves the old record and no temporary file.
  EXPECT_FALSE(FileExists(Gnr() + ".tmp"));
}

TEST(GnrFilter, PassesTheCounterTagsOnly) {
  // Only the exact listed tags pass. A longer name, a bracketed one or an empty one does not.
  for (const char* t : {"A7", "TRN", "CHN", "TR", "CHQ", "UP", "NUM", "DTL", "LST"})
    EXPECT_TRUE(GnrFilterTree::GnrTagPasses(t)) << t;
  for (const char* t : {"", "A", "TRNX", "[TR]", "UPD", "AMT", "TM", "S"})
    EXPECT_FALSE(GnrFilterTree::GnrTagPasses(t)) << t;
}

}  // namespace
