// Authorisation with storing, the original of a reversal or duplicate, and the end of day,
// called directly: against the A7 host simulator for what the host sees, and with a recording
// host device where only the calls and their step flags matter.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "proxy/a7/a7_testutil.h"
#include "proxy/a7/a7msg.h"
#include "proxy/session/storing_fixture.h"
#include "proxy/session/vmauth.h"

namespace {

using storing_test::A7Host;
using storing_test::kStamp;
using storing_test::kTrack2;
using storing_test::Long;
using storing_test::Put;
using storing_test::RecordingHost;
using storing_test::Rfn;
using storing_test::Signed;
using storing_test::StoreHome;
using storing_test::Text;

// A card sale as the till leaves it in the request tree, counter 41 in the general record.
void Sale(SqueezeT& t, const std::string& amount = "000000001500") {
  t.PutLong(abisTRtyp, eTTsale);
  Put(t, abisTRamt, amount);
  Put(t, abisTRdtt, kStamp);
  Put(t, abisTMtid, storing_test::kTid);
  Put(t, abisTRtr2, kTrack2);
  t.PutLong(abisTRenm, eEMmag);
  t.PutLong(abisTRcnd, eTCnone);
  t.PutLong(abisTRpnm, 4);
  t.PutLong(abisA7trn, 41);
  t.PutLong(abisA7chn, 0);
}

// A reversal request by reference number, as the till leaves it.
void Reversal(SqueezeT& t, long type, const std::string& rfn, const std::string& amount) {
  t.PutLong(abisTRtyp, type);
  Put(t, abisTRrfn, rfn);
  Put(t, abisTRamt, amount);
  Put(t, abisTMtid, storing_test::kTid);
  t.PutLong(abisTRenm, eEMman);
  t.PutLong(abisTRcnd, eTCnone);
  t.PutLong(abisTRpnm, 4);
  t.PutLong(abisA7trn, 50);
  t.PutLong(abisA7chn, 0);
}

class Storing : public ::testing::Test {
 protected:
  void StartHost(const std::vector<std::string>& conns = {"{}"}) {
    ASSERT_TRUE(host.Start(conns));
  }
  StoreHome home;
  A7Host host;
};

// ---------------------------------------------------------------------------- authorisation

TEST_F(Storing, ApprovedSaleIsStoredWithItsType) {
  StartHost();
  SqueezeT t(32, 512);
  Sale(t);
  ASSERT_TRUE(VeltaM_Do_Auth(eTTsale, host.poDev.get(), &home.oStore, &t));
  ASSERT_EQ(home.oStore.GetNStr(), 1);
  EXPECT_EQ(home.Status(1), tStoreHul{eTTsale});
  // The host's answer is in the tree: the next counter and the reference number.
  EXPECT_EQ(Long(t, abisA7trn), 42);
  EXPECT_EQ(Text(t, abisTRrfn), Rfn(42));
  // The stored record keeps no track data.
  SqueezeT rec(32, 512);
  tVMIdxField f;
  const tPos one = 1;
  ASSERT_TRUE(home.oStore.FindStr(f, rec, &one, false));
  EXPECT_EQ(Text(rec, abisTRtr2), "<none>");
  EXPECT_EQ(Text(rec, abisTRrfn), Rfn(42));
}

TEST_F(Storing, RefusedSaleStoresNothing) {
  StartHost({R"({"rcd":"05"})"});
  SqueezeT t(32, 512);
  Sale(t);
  EXPECT_FALSE(VeltaM_Do_Auth(eTTsale, host.poDev.get(), &home.oStore, &t));
  EXPECT_EQ(home.oStore.GetNStr(), 0);
}

TEST_F(Storing, NoTypeRunsNothing) {
  RecordingHost dev;
  SqueezeT t(32, 512);
  Sale(t);
  EXPECT_FALSE(VeltaM_Do_Auth(eTTnone, &dev, &home.oStore, &t));
  EXPECT_TRUE(dev.oKinds.empty());
  EXPECT_EQ(home.oStore.GetNStr(), 0);
}

// A sale with counter 42 is stored; reversals of it by its reference number.
TEST_F(Storing, ReversalOfASale) {
  struct Case {
    const char* name;
    long type;              // the reversal's type
    const char* amount;     // the reversal's amount
    tStoreHul saleStatus;   // the stored sale's status
    bool goes;              // the host is asked and the sale is voided
    const char* ram;        // "TR.RAM" sent, or nullptr
  } const cases[] = {
      {"equal amount", eTTrevsale, "000000001500", eTTsale, true, nullptr},
      {"smaller amount", eTTrevsale, "000000000400", eTTsale, true, "000000000400"},
      {"larger amount", eTTrevsale, "000000001501", eTTsale, false, nullptr},
      {"original already void", eTTrevsale, "000000001500", eTTsale | eTT_void, false, nullptr},
      {"other account kind", eTTrevcred, "000000001500", eTTsale, false, nullptr},
      {"void of any kind", eTTvoid, "000000000001", eTTsale, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreHome h;
    A7Host a7;
    ASSERT_TRUE(a7.Start({"{}"}));
    ASSERT_EQ(h.Store(eTTsale, "000000001500", Rfn(42), 42, c.saleStatus), 1);
    SqueezeT t(32, 512);
    Reversal(t, c.type, Rfn(42), c.amount);
    EXPECT_EQ(VeltaM_Do_Auth(static_cast<tTrType>(c.type), a7.poDev.get(), &h.oStore, &t), c.goes);
    if (!c.goes) {
      EXPECT_EQ(a7.Count("RECV 0 AUTH", 200), 0) << "the host must not be asked";
      EXPECT_EQ(h.Status(1), c.saleStatus);
      EXPECT_EQ(h.oStore.GetNStr(), 1);
      continue;
    }
    // The request went out as a reversal under the sale's own number and reference.
    const std::string recv = a7.Next("RECV 0 AUTH");
    ASSERT_NE(recv, "");
    const std::string req = a7test::Unhex(recv.substr(recv.rfind(' ') + 1));
    EXPECT_EQ(req.substr(kA7PfxLen, 4), "1024");
    EXPECT_EQ(req.substr(kA7PfxLen + 52, 6), "000042");
    EXPECT_EQ(req.substr(kA7PfxLen + 111, 12), Rfn(42));
    EXPECT_EQ(Long(t, abisTRtypR), static_cast<long>(eTTsale));
    EXPECT_EQ(Text(t, abisTRdtt), kStamp);
    if (c.ram != nullptr) {
      EXPECT_EQ(Text(t, abisTRram), c.ram);
      EXPECT_EQ(req.substr(kA7PfxLen + 389, 12), "400         ");
    } else {
      EXPECT_EQ(Text(t, abisTRram), "<none>");
    }
    // A void goes out for the sale's whole amount.
    if (c.type == eTTvoid) {
      EXPECT_EQ(req.substr(kA7PfxLen + 30, 12), "1500        ");
    }
    EXPECT_EQ(h.Status(1), tStoreHul{eTTsale | eTT_void});
    // A void is not stored itself; a reversal is, with its own type.
    if (c.type == eTTvoid) {
      EXPECT_EQ(h.oStore.GetNStr(), 1);
    } else {
      ASSERT_EQ(h.oStore.GetNStr(), 2);
      EXPECT_EQ(h.Status(2), static_cast<tStoreHul>(c.type));
    }
  }
}

TEST_F(Storing, ReversalWithoutAnOriginalIsRefusedBeforeTheHost) {
  RecordingHost dev;
  SqueezeT t(32, 512);
  Reversal(t, eTTrevsale, Rfn(42), "000000001500");
  EXPECT_FALSE(VeltaM_Do_Auth(eTTrevsale, &dev, &home.oStore, &t));
  EXPECT_TRUE(dev.oKinds.empty());
  // Finding nothing leaves the store usable.
  EXPECT_EQ(home.Store(eTTsale, "000000001500", Rfn(43), 43, eTTsale), 1);
}

TEST_F(Storing, ReversalSearchesOlderRecordsWithTheKey) {
  // Two sales share the last four digits of their reference numbers; the newer one is voided.
  ASSERT_EQ(home.Store(eTTsale, "000000001500", Rfn(42), 42, eTTsale), 1);
  ASSERT_EQ(home.Store(eTTsale, "000000001500", "407510000042", 42, eTTsale | eTT_void), 2);
  tVMIdxField idx;
  SqueezeT t(32, 512);
  Reversal(t, eTTrevsale, Rfn(42), "000000001500");
  EXPECT_EQ(VeltaM_Find_For_Rev(eTTrevsale, &idx, &home.oStore, &t, false, false, nullptr),
            eTTrevsale);
  EXPECT_EQ(idx.oData.ulNum, 1u);
  EXPECT_EQ(Text(t, abisTRrfn), Rfn(42));
  // Only the newest with the key: that one is void, so nothing qualifies.
  SqueezeT u(32, 512);
  Reversal(u, eTTrevsale, Rfn(42), "000000001500");
  EXPECT_EQ(VeltaM_Find_For_Rev(eTTrevsale, &idx, &home.oStore, &u, true, false, nullptr), eTTnone);
  // A full reference number must match too.
  SqueezeT w(32, 512);
  Reversal(w, eTTrevsale, "407511000042", "000000001500");
  EXPECT_EQ(VeltaM_Find_For_Rev(eTTrevsale, &idx, &home.oStore, &w, false, false, abisTRrfn),
            eTTnone);
}

TEST_F(Storing, DuplicateTakesTheOriginalsFieldsWithTheExpiryMasked) {
  ASSERT_EQ(home.Store(eTTsale, "000000001500", Rfn(42), 42, eTTsale | eTT_exported), 1);
  tVMIdxField idx;
  SqueezeT t(32, 512);
  Put(t, abisTRrfn, Rfn(42));
  EXPECT_EQ(VeltaM_Find_For_Rev(eTTdublicate, &idx, &home.oStore, &t, true, true, abisTRrfn),
            eTTdublicate);
  EXPECT_EQ(Text(t, abisTRamt), "000000001500");
  EXPECT_EQ(Text(t, abisTMmid), "MERCHANT000001");
  EXPECT_EQ(Text(t, abisTRacd), "A1B2C3");
  EXPECT_EQ(Long(t, abisA7rcd), 0x303000);
  EXPECT_EQ(Text(t, abisTRedt), "****");
  EXPECT_EQ(Text(t, abisTRpex), "************1111=****");
  EXPECT_EQ(Long(t, abisTRtypR), static_cast<long>(eTTsale | eTT_exported));
  // A reversal copies neither the expiry nor the other fields.
  SqueezeT r(32, 512);
  ASSERT_EQ(home.Store(eTTsale, "000000001500", Rfn(43), 43, eTTsale), 2);
  Reversal(r, eTTrevsale, Rfn(43), "000000001500");
  EXPECT_EQ(VeltaM_Find_For_Rev(eTTrevsale, &idx, &home.oStore, &r, false, false, nullptr),
            eTTrevsale);
  EXPECT_EQ(Text(r, abisTRedt), "<none>");
  EXPECT_EQ(Text(r, abisTMmid), "<none>");
}

TEST_F(Storing, DuplicateNeverVoidsItsOriginal) {
  ASSERT_EQ(home.Store(eTTsale, "000000001500", Rfn(42), 42, eTTsale), 1);
  RecordingHost dev;
  dev.oResult.PutLong(abisA7rcd, 0x303000);
  SqueezeT t(32, 512);
  Put(t, abisTRrfn, Rfn(42));
  ASSERT_TRUE(VeltaM_Do_Auth(eTTdublicate, &dev, &home.oStore, &t));
  EXPECT_EQ(home.Status(1), tStoreHul{eTTsale});
  EXPECT_EQ(home.oStore.GetNStr(), 1);
}

TEST_F(Storing, FailedExportOrOutcomeChangesNothing) {
  ASSERT_EQ(home.Store(eTTsale, "000000001500", Rfn(42), 42, eTTsale), 1);
  struct {
    tUNum status;
    int outcome;
  } const cases[] = {{0xFFFFFFFFu, 1}, {0, 1}, {2, -1}, {2, 0}};
  for (const auto& c : cases) {
    RecordingHost dev;
    dev.oAnswers = {c.status};
    dev.iOutcome = c.outcome;
    SqueezeT t(32, 512);
    Reversal(t, eTTrevsale, Rfn(42), "000000001500");
    EXPECT_FALSE(VeltaM_Do_Auth(eTTrevsale, &dev, &home.oStore, &t)) << c.status << c.outcome;
    EXPECT_EQ(home.Status(1), tStoreHul{eTTsale});
    EXPECT_EQ(home.oStore.GetNStr(), 1);
  }
}

TEST_F(Storing, ApprovedSaleThatCannotBeStoredIsStillApproved) {
  // A directory in place of the record file: the append fails.
  ASSERT_EQ(::mkdir(home.File(".dta").c_str(), 0777), 0);
  RecordingHost dev;
  dev.oResult.PutLong(abisA7rcd, 0x303000);
  dev.oResult.PutLong(abisA7trn, 42);
  Put(dev.oResult, abisTRrfn, Rfn(42));
  SqueezeT t(32, 512);
  Sale(t);
  EXPECT_TRUE(VeltaM_Do_Auth(eTTsale, &dev, &home.oStore, &t));
  EXPECT_EQ(StoreLostCount(t), 1);
  // Kept in the general record at once, whatever the caller writes later.
  GnrFilterTree gnr;
  ASSERT_TRUE(home.oStore.ImportGnr(gnr));
  EXPECT_EQ(StoreLostCount(gnr), 1);
  // A second one counts on.
  SqueezeT u(32, 512);
  Sale(u);
  u.PutLong(abisUPlst, 1);
  EXPECT_TRUE(VeltaM_Do_Auth(eTTsale, &dev, &home.oStore, &u));
  EXPECT_EQ(StoreLostCount(u), 2);

  // The next end of day ends as not complete, and starts the count anew.
  ::rmdir(home.File(".dta").c_str());
  home.Reopen();
  EXPECT_EQ(StoreLostCount(home.oProg), 2);
  RecordingHost eod;
  EXPECT_FALSE(VeltaM_Do_EofD(&eod, &home.oStore, &home.oProg));
  EXPECT_EQ(StoreLostCount(home.oProg), 0);
  EXPECT_TRUE(VeltaM_Do_EofD(&eod, &home.oStore, &home.oProg));
}

TEST_F(Storing, ApprovedReversalWhoseOriginalCannotBeVoidedIsStillApproved) {
  ASSERT_EQ(home.Store(eTTsale, "000000001500", Rfn(42), 42, eTTsale), 1);
  RecordingHost dev;
  dev.oResult.PutLong(abisA7rcd, 0x303000);
  tVMIdxField idx;
  SqueezeT t(32, 512);
  Reversal(t, eTTrevsale, Rfn(42), "000000001500");
  ASSERT_EQ(VeltaM_Find_For_Rev(eTTrevsale, &idx, &home.oStore, &t, false, false, nullptr),
            eTTrevsale);
  idx.oData.ulNum = 7;  // no such record: the rewrite fails
  dev.DoMono(t, 0);
  EXPECT_TRUE(VeltaM_Do_AuthSave(eTTrevsale, &dev, &home.oStore, &t, &idx));
  EXPECT_EQ(StoreLostCount(t), 1);
}

// ---------------------------------------------------------------------------- end of day

class EndOfDay : public ::testing::Test {
 protected:
  // n sales; the ones in voided get eTT_void.
  void Fill(int n, const std::vector<int>& voided = {}) {
    for (int i = 1; i <= n; ++i) {
      tStoreHul st = eTTsale;
      for (int v : voided)
        if (v == i) st |= eTT_void;
      ASSERT_EQ(home.Store(eTTsale, "000000001500", Rfn(i), i, st), i);
    }
  }
  StoreHome home;
  RecordingHost dev;
};

TEST_F(EndOfDay, StepFlagsAndTheStoreAfterwards) {
  struct Case {
    const char* name;
    int n;
    std::vector<int> voided;
    std::vector<tUNum> kinds;
  } const cases[] = {
      {"no record", 0, {}, {}},
      {"one record", 1, {}, {0x61, 0x81}},
      {"three records", 3, {}, {0x21, 0x01, 0x41, 0x81}},
      {"second voided", 3, {2}, {0x21, 0x41, 0x81}},
      {"third voided", 3, {3}, {0x21, 0x01, 0x81}},
      {"first voided", 3, {1}, {0x21, 0x41, 0x81}},
      {"all voided", 2, {1, 2}, {0x81}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreHome h;
    for (int i = 1; i <= c.n; ++i) {
      tStoreHul st = eTTsale;
      for (int v : c.voided)
        if (v == i) st |= eTT_void;
      ASSERT_EQ(h.Store(eTTsale, "000000001500", Rfn(i), i, st), i);
    }
    RecordingHost d;
    EXPECT_TRUE(VeltaM_Do_EofD(&d, &h.oStore));
    EXPECT_EQ(d.oKinds, c.kinds);
    // Every record passed on: index and record file are gone.
    EXPECT_FALSE(kiv_test::FileExists(h.File(".dta")));
    EXPECT_TRUE(kiv_test::FileSize(h.File(".idx")) <= 0);
  }
}

TEST_F(EndOfDay, NineThousandNineHundredNinetyNineRecords) {
  Fill(9999);
  EXPECT_TRUE(VeltaM_Do_EofD(&dev, &home.oStore));
  ASSERT_EQ(dev.oKinds.size(), 10000u);
  EXPECT_EQ(dev.oKinds.front(), 0x21u);
  for (size_t i = 1; i + 2 < dev.oKinds.size(); ++i) ASSERT_EQ(dev.oKinds[i], 0x01u) << i;
  EXPECT_EQ(dev.oKinds[9998], 0x41u);
  EXPECT_EQ(dev.oKinds.back(), 0x81u);
  // Each record went out once, in order.
  EXPECT_EQ(dev.oRfns[0], Rfn(1));
  EXPECT_EQ(dev.oRfns[9998], Rfn(9999));
  EXPECT_FALSE(kiv_test::FileExists(home.File(".dta")));
}

TEST_F(EndOfDay, HostFailureStatusNeverMarksARecordExported) {
  Fill(3);
  dev.oAnswers = {1, 0xFFFFFFFFu, 1};
  EXPECT_FALSE(VeltaM_Do_EofD(&dev, &home.oStore));
  EXPECT_EQ(dev.oKinds, (std::vector<tUNum>{0x21, 0x01, 0x81}));
  // A failure read as a status is never an export: only the first record is marked.
  home.Reopen();
  ASSERT_EQ(home.oStore.GetNStr(), 3);
  EXPECT_EQ(home.Status(1), tStoreHul{eTTsale | eTT_exported});
  EXPECT_EQ(home.Status(2), tStoreHul{eTTsale});
  EXPECT_EQ(home.Status(3), tStoreHul{eTTsale});
  // The next end of day passes on the two that are left.
  RecordingHost again;
  EXPECT_TRUE(VeltaM_Do_EofD(&again, &home.oStore));
  EXPECT_EQ(again.oKinds, (std::vector<tUNum>{0x21, 0x41, 0x81}));
  EXPECT_EQ(again.oRfns[0], Rfn(2));
  EXPECT_FALSE(kiv_test::FileExists(home.File(".dta")));
}

TEST_F(EndOfDay, ZeroStatusStopsTheWalkToo) {
  Fill(2);
  dev.oAnswers = {0};
  EXPECT_FALSE(VeltaM_Do_EofD(&dev, &home.oStore));
  EXPECT_EQ(dev.oKinds, (std::vector<tUNum>{0x21, 0x81}));
  home.Reopen();
  EXPECT_EQ(home.oStore.GetNStr(), 2);
  EXPECT_EQ(home.Status(1), tStoreHul{eTTsale});
}

TEST_F(EndOfDay, UnusableStoreEndsTheDayIncomplete) {
  // A store whose transactions cannot be read has nothing to pass on, and says so.
  Fill(2);
  home.oStore.Close();
  ASSERT_FALSE(home.oStore.GoodStr());
  EXPECT_FALSE(VeltaM_Do_EofD(&dev, &home.oStore));
  EXPECT_TRUE(dev.oKinds.empty());
  home.Reopen();
  EXPECT_EQ(home.oStore.GetNStr(), 2);
}

TEST_F(EndOfDay, AgainstTheHostSimulator) {
  Fill(3, {2});
  A7Host a7;
  ASSERT_TRUE(a7.Start({"{}"}));
  EXPECT_TRUE(VeltaM_Do_EofD(a7.poDev.get(), &home.oStore));
  EXPECT_EQ(a7.Count("RECV 0 EXPT"), 2);
  EXPECT_EQ(a7.Count("CONN "), 1);
  EXPECT_FALSE(kiv_test::FileExists(home.File(".dta")));
}

TEST_F(EndOfDay, RefusedAcknowledgementKeepsTheRecords) {
  Fill(2);
  A7Host a7;
  ASSERT_TRUE(a7.Start({R"({"acks":[0,1]})"}));
  EXPECT_FALSE(VeltaM_Do_EofD(a7.poDev.get(), &home.oStore));
  home.Reopen();
  EXPECT_EQ(home.Status(1), tStoreHul{eTTsale | eTT_exported});
  EXPECT_EQ(home.Status(2), tStoreHul{eTTsale});
}

// ---------------------------------------------------------------------------- reference

TEST_F(Storing, LastReferenceNumber) {
  SqueezeT t(32, 512);
  EXPECT_FALSE(VeltaM_Get_Last_RFN(t, &home.oStore, nullptr));  // no record
  ASSERT_EQ(home.Store(eTTsale, "000000001500", Rfn(7), 7, eTTsale), 1);
  ASSERT_EQ(home.Store(eTTsale, "000000001500", Rfn(8), 8, eTTsale), 2);
  EXPECT_TRUE(VeltaM_Get_Last_RFN(t, &home.oStore, nullptr));
  EXPECT_EQ(Text(t, abisTRrfn), Rfn(7));
  // From the general record's counter.
  SqueezeT gnr(32, 512), u(32, 512);
  Put(gnr, abisTRdtt, kStamp);
  EXPECT_FALSE(VeltaM_Get_Last_RFN(u, &home.oStore, &gnr));  // no counter
  gnr.PutLong(abisA7trn, 41);
  EXPECT_TRUE(VeltaM_Get_Last_RFN(u, &home.oStore, &gnr));
  EXPECT_EQ(Text(u, abisTRrfn), Rfn(42));
}

}  // namespace
