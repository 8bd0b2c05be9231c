// Shared pieces of the storing tests: a terminal's store in a temporary home, the A7 host
// simulator with an A7online device on it, and a recording host device for the cases where
// only the calls matter.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "proxy/a7/a7_testutil.h"
#include "proxy/a7/a7online.h"
#include "proxy/common/test_files.h"
#include "proxy/session/vmauth.h"
#include "proxy/store/vmstoreh.h"
#include "units/chan/chan_testutil.h"
#include "units/ini/ini.h"
#include "units/tree/abis.h"

namespace storing_test {

constexpr char kTid[] = "00000001";
// A card's track 2 as the terminal reads it (test card).
constexpr char kTrack2[] = "4111111111111111=25121010000012300000";
// 15 March 2024, 09:30:00: reference numbers built for it begin with 407509.
using a7test::kStamp;
using a7test::Long;
using a7test::Put;
using a7test::Text;

// The reference number the host gives the transaction with counter trn (at kStamp).
inline std::string Rfn(long trn) {
  char mc[32];
  std::snprintf(mc, sizeof mc, "407509%06ld", trn);
  return mc;
}

inline int32_t Signed(tUNum u) { return static_cast<int32_t>(u); }

// A host device that records the work kinds it is given and answers as scripted: DoMono
// answers the next of oAnswers (the last one again when they run out); Export answers the
// status and copies oResult; GetStatus(2) answers iOutcome.
class RecordingHost : public IVMstd {
 public:
  RecordingHost() { oStatus.store(1); }
  ~RecordingHost() override { DoEnd(); }
  void operator()() override {
    if (!BeginWork()) return;
    if (oDoD.poSTin != nullptr) DoMono(*oDoD.poSTin, oDoD.oDType);
    EndWork();
  }
  tUNum DoMono(SqueezeT& oST, tUNum oDType) override {
    oKinds.push_back(oDType);
    std::string rfn;
    oST.GetData(oST.Find(abisTRrfn), &rfn);
    oRfns.push_back(rfn);
    const size_t i = oKinds.size() - 1;
    const tUNum r = oAnswers.empty() ? 1 : oAnswers[i < oAnswers.size() ? i : oAnswers.size() - 1];
    oStatus.store(r);
    return r;
  }
  tUNum GetStatus(tUNum oSType) override {
    return oSType == 2 ? static_cast<tUNum>(iOutcome) : oStatus.load();
  }
  tUNum Export(SqueezeT& oST, tUNum) override {
    oResult.Copy(SQNull, "", &oST);
    return oStatus.load();
  }
  tUNum MakeRetRes(SqueezeT&, tUNum, void*) override { return 0; }

  std::vector<tUNum> oKinds;
  std::vector<std::string> oRfns;
  std::vector<tUNum> oAnswers;
  int iOutcome = 1;
  SqueezeT oResult{32, 512};
};

// A terminal's store in a temporary home, opened, with its general record in oProg.
class StoreHome {
 public:
  StoreHome() {
    oDir = oHome.Path() + kTid + "/";
    ::mkdir(oDir.c_str(), 0777);
    Reopen();
  }
  void Reopen() {
    oStore.Close();
    oStore.Open(oDir, kTid);
    oProg.Clear();
    oStore.ImportGnr(oProg);
  }
  std::string File(const char* ext) const { return oDir + kTid + ext; }

  // A transaction as the storing handler keeps it after an approval.
  static void Txn(SqueezeT& t, long type, const std::string& amount, const std::string& rfn,
                  long trn) {
    t.PutLong(abisTRtyp, type);
    Put(t, abisTRamt, amount);
    Put(t, abisTRrfn, rfn);
    Put(t, abisTRdtt, kStamp);
    Put(t, abisTRpex, "4111111111111111=2512");
    Put(t, abisTRedt, "2512");
    Put(t, abisTRacd, "A1B2C3");
    Put(t, abisTRccd, "643");
    Put(t, abisTMmid, "MERCHANT000001");
    Put(t, abisTMtid, kTid);
    Put(t, abisA7ctp, "VI");
    Put(t, abisA7msg, "APPROVED");
    t.PutLong(abisA7rcd, 0x303000);
    t.PutLong(abisA7trn, trn);
  }
  // Appends a transaction with index status ulStatus; returns its record number (0 on failure).
  tPos Store(long type, const std::string& amount, const std::string& rfn, long trn,
             tStoreHul ulStatus) {
    SqueezeT t(32, 512);
    Txn(t, type, amount, rfn, trn);
    tTrType oType = static_cast<tTrType>(type);
    tVMIdxField f;
    if (!PrepareVMIdxField(f, oType, t)) return 0;
    f.oData.ulStatus = ulStatus;
    if (!oStore.AppendStr(f, t)) return 0;
    return static_cast<tPos>(f.oData.ulNum);
  }
  tStoreHul Status(tPos n) {
    tVMIdxField f;
    SqueezeT t(32, 512);
    return oStore.FindStr(f, t, &n, false) ? f.oData.ulStatus : ~tStoreHul{0};
  }

  kiv_test::TempDir oHome;
  std::string oDir;
  VMStoreH oStore;
  GnrFilterTree oProg;
};

// The A7 host simulator with an A7online on it ([AUTH] TYPE IP, TO 3000 ms).
class A7Host {
 public:
  bool Start(const std::vector<std::string>& conns, const char* to = "3000") {
    std::vector<std::string> args;
    for (const std::string& c : conns) {
      args.push_back("--conn");
      args.push_back(c);
    }
    if (!oSim.Start(chantest::PeerArgs("a7_host_sim.py", args)) || oSim.port() <= 0) return false;
    oCfg.SetValue("AUTH", "TYPE", "IP");
    oCfg.SetValue("AUTH", "ADDR", ("127.0.0.1:" + std::to_string(oSim.port())).c_str());
    oCfg.SetValue("AUTH", "TO", to);
    tString home = "/nonexistent/", params;
    SqueezeT prog(32, 512);
    poDev.reset(new A7online(home, params, prog, oCfg));
    return Signed(poDev->GetStatus(0)) == 1;
  }
  // The next event line of the simulator beginning with prefix; "" when none came in time.
  std::string Next(const std::string& prefix, int ms = 10000) {
    std::string line;
    const auto start = std::chrono::steady_clock::now();
    while (chantest::MsSince(start) < ms &&
           oSim.ReadLine(line, static_cast<int>(ms - chantest::MsSince(start)))) {
      oSeen.push_back(line);
      if (line.compare(0, prefix.size(), prefix) == 0) return line;
    }
    return "";
  }
  // How many lines beginning with prefix came within ms (reads until a quiet gap of ms).
  int Count(const std::string& prefix, int ms = 500) {
    std::string line;
    while (oSim.ReadLine(line, ms)) oSeen.push_back(line);
    int n = 0;
    for (const std::string& l : oSeen)
      if (l.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
  }

  chantest::PeerProcess oSim;
  CSimpleIniA oCfg{false, false, false};
  std::unique_ptr<A7online> poDev;
  std::vector<std::string> oSeen;
};

}  // namespace storing_test
