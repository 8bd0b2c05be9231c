// Parse and rebuild of EFTP messages: a typical "60" answer (target: under 10 us per message)
// and a message of the largest data a header can carry. Reported per message.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "units/eftp/body.h"

namespace {

std::string Message(tEFTPWorkId oWId, const std::string& oData) {
  const std::string oTid = "0000000042";
  std::string oMsg;
  EFTPMakeHeader(oMsg, oWId, &oTid, &oData);
  return oMsg;
}

std::string Result60() {
  return Message(eEFTPwidRespons,
                 "0"
                 "000000001500"
                 "643"
                 "20240315093000"
                 "000000123456789"
                 "REF000000042"
                 "00"
                 "123456\x1B"
                 "4111111111111111=2512\x1B"
                 "VISA\x1B"
                 "APPROVED\x1B");
}

// One round as the proxy does it: parse a message into a fresh tree, build it again.
void ParseAndRebuild(benchmark::State& state, const std::string& oMsg) {
  std::vector<tByte> vIn(oMsg.begin(), oMsg.end());
  std::vector<tByte> vOut(16384);
  tEFTPCmdBuf oIn;
  oIn.pbCmd = vIn.data();
  oIn.lCmdMax = vIn.size();
  tEFTPCmdBuf oOut;
  oOut.pbCmd = vOut.data();
  oOut.lCmdMax = vOut.size();
  for (auto _ : state) {
    SqueezeT oTree;
    tPadsData oPD;
    oPD.poSTout = &oTree;
    if (!EFTPParsCmd(oIn, &oPD, vIn.size())) state.SkipWithError("parse failed");
    oPD.poSTin = &oTree;
    const tLen l = EFTPMakeCmd(oOut, &oPD);
    if (l != vIn.size()) state.SkipWithError("rebuild differs");
    benchmark::DoNotOptimize(vOut.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(oMsg.size()));
}

void BM_Result60(benchmark::State& state) { ParseAndRebuild(state, Result60()); }
BENCHMARK(BM_Result60);

void BM_LargestServiceBlock(benchmark::State& state) {
  ParseAndRebuild(state, Message(eEFTPwidForkUni, "XDATAP1;" + std::string(kEFTPMaxData - 8, 'd')));
}
BENCHMARK(BM_LargestServiceBlock);

void BM_LargestDayTotals(benchmark::State& state) {
  const tLen lData = kEFTPMaxData / 18 * 18;
  ParseAndRebuild(state, Message(eEFTPwidRespDay, std::string(lData, '7')));
}
BENCHMARK(BM_LargestDayTotals);

}  // namespace
