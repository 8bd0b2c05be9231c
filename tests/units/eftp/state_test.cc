/*
 * Checks the EFTP session state machine against a transition table written as text: each row is a
 * state in enum order, each column a work group, and each cell the next state, or "-" for none.
 * The table is parsed into cells and compared with both the raw array mccIdToId and
 * EFTPActionToState. Further tests check the work of each state (mccStsToDo, EFTPStateIODo), the
 * answers for out-of-range input, how a message and the session command map to a work group, and
 * one complete sale.
 */
#include "units/eftp/state.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The transitions as the design writes them: one row per state, one column per group.
const char kGolden[] =
    "| state | Login | Payment | FstStp | FstRsp | PinReq | OnlReq | AthRes | AddRes | TrnRes | "
    "PrtLin | TimOut | Break | Wait | UniErr | PrtLst | Notify | ResLst | DtaRQs | DtaRQe | DtaRSs "
    "| DtaRSe |\n"
    "| Start | Ready | S1 | - | - | - | - | - | - | - | - | End | Start | - | End | - | S0 | - | "
    "DataRq | DataRi | - | - |\n"
    "| Ready | Final | S1 | - | - | - | - | - | - | - | - | End | Ready | Ready | End | - | S0 | - "
    "| - | - | - | - |\n"
    "| S0 | - | - | Final | Final | - | - | - | - | - | - | End | S0 | S0 | End | - | - | - | - | "
    "- | - | - |\n"
    "| S1 | - | - | Final | S2 | - | - | Save | S2B | - | - | End | S1 | S1 | End | - | - | - | - "
    "| - | - | - |\n"
    "| S2 | - | - | - | S2 | S2A | OnLine | Save | - | S2B | - | End | S2 | S2 | End | - | - | "
    "Final | - | - | - | - |\n"
    "| S2A | - | - | - | - | S2A | OnLine | Save | - | - | - | End | S2A | S2A | End | - | - | "
    "Final | - | - | - | - |\n"
    "| S2B | - | - | Final | - | - | - | - | - | - | Cheque | End | S2B | S2B | End | Final | - | "
    "- | - | - | - | - |\n"
    "| SE | - | - | Final | - | - | - | - | Final | SE | - | End | SE | SE | End | - | - | - | - | "
    "- | - | - |\n"
    "| OnLine | - | - | - | - | - | OnLine | Save | - | - | - | End | OnLine | OnLine | End | - | "
    "- | Final | - | - | - | - |\n"
    "| Save | - | - | - | - | - | - | - | - | - | Cheque | End | - | Save | End | Final | - | - | "
    "- | - | - | - |\n"
    "| Cheque | - | - | - | - | - | - | - | - | - | Cheque | End | - | Cheque | End | Final | - | "
    "- | - | - | - | - |\n"
    "| End | - | - | - | - | - | - | - | - | - | - | - | - | - | - | - | - | - | - | - | - | - |\n"
    "| Final | - | - | - | - | - | - | - | - | - | - | - | - | - | - | - | - | - | - | - | - | - "
    "|\n"
    "| DataRq | - | - | - | - | - | - | - | - | - | - | End | DataRq | DataRq | End | - | - | - | "
    "DataRq | DataRi | - | - |\n"
    "| DataRi | - | - | Final | DataRp | - | - | - | - | - | - | End | DataRi | DataRi | End | - | "
    "- | - | - | - | - | - |\n"
    "| DataRp | - | - | - | - | DataRs | - | - | - | - | - | End | DataRp | DataRp | End | - | - | "
    "- | - | - | DataRs | Final |\n"
    "| DataRs | - | - | - | - | - | - | - | - | - | - | End | DataRs | DataRs | End | - | - | - | "
    "- | - | DataRs | Final |\n";

// Maps the names used in the golden table to state ids; "-" stands for eEFTPsidErr, the answer
// when no transition exists. at() throws on a misspelt name, which fails the test.
const std::map<std::string, int> kStates = {
    {"-", eEFTPsidErr},         {"Start", eEFTPsidStart},   {"Ready", eEFTPsidReady},
    {"S0", eEFTPsidS0},         {"S1", eEFTPsidS1},         {"S2", eEFTPsidS2},
    {"S2A", eEFTPsidS2A},       {"S2B", eEFTPsidS2B},       {"SE", eEFTPsidSE},
    {"OnLine", eEFTPsidOnLine}, {"Save", eEFTPsidSave},     {"Cheque", eEFTPsidCheque},
    {"End", eEFTPsidEnd},       {"Final", eEFTPsidFinal},   {"DataRq", eEFTPsidDataRq},
    {"DataRi", eEFTPsidDataRi}, {"DataRp", eEFTPsidDataRp}, {"DataRs", eEFTPsidDataRs},
};

// Splits one table line at each bar, drops the text before the first bar, trims spaces and skips
// blank cells such as the empty one after the last bar: "| Start | Ready |" gives {"Start",
// "Ready"}.
std::vector<std::string> Cells(const std::string& oLine) {
  std::vector<std::string> vo;
  std::stringstream ss(oLine);
  std::string oCell;
  std::getline(ss, oCell, '|');  // before the first bar
  while (std::getline(ss, oCell, '|')) {
    const size_t b = oCell.find_first_not_of(' '), e = oCell.find_last_not_of(' ');
    if (b != std::string::npos) vo.push_back(oCell.substr(b, e - b + 1));
  }
  return vo;
}

}  // namespace

TEST(EFTPStateTable, MatchesGoldenTable) {
  std::stringstream ss(kGolden);
  std::string oLine;
  // The first line is the header: "state", then one name per work group, 21 in all, where column g
  // is group g.
  std::getline(ss, oLine);
  const std::vector<std::string> voHead = Cells(oLine);
  ASSERT_EQ(voHead.size(), 1u + eEFTPwgid_num);
  int iRow = 0;
  while (std::getline(ss, oLine)) {
    const std::vector<std::string> voRow = Cells(oLine);
    ASSERT_EQ(voRow.size(), 1u + eEFTPwgid_num) << oLine;
    // A row's position must equal its state's value, so reordering the table rows fails here.
    ASSERT_EQ(kStates.at(voRow[0]), iRow) << "rows are in state order";
    for (int g = 0; g < eEFTPwgid_num; ++g) {
      SCOPED_TRACE(voRow[0] + " / " + voHead[1 + g]);
      const int iWant = kStates.at(voRow[1 + g]);
      // The flat array is indexed state * eEFTPwgid_num + group: for S1 (3) and FstRsp (column 3)
      // that is 3 * 21 + 3 = 66, which must hold S2.
      EXPECT_EQ(mccIdToId[iRow * eEFTPwgid_num + g], iWant);
      EXPECT_EQ(EFTPActionToState(static_cast<tEFTPStsId>(iRow), static_cast<tEFTPWorkGId>(g)),
                iWant);
    }
    ++iRow;
  }
  // Exactly eEFTPsid_num rows, one per state.
  EXPECT_EQ(iRow, eEFTPsid_num);
}

TEST(EFTPStateTable, WorkOfEachState) {
  // End and Final have no work (0, which equals eEFTPsioNone per the sale test); Start and DataRq
  // have 12, and every other state has 3.
  const int kWant[eEFTPsid_num] = {12, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 0, 0, 12, 3, 3, 3};
  for (int s = 0; s < eEFTPsid_num; ++s) {
    EXPECT_EQ(mccStsToDo[s], kWant[s]) << s;
    EXPECT_EQ(EFTPStateIODo(static_cast<tEFTPStsId>(s)), kWant[s]) << s;
  }
}

TEST(EFTPStateTable, OutsideTheTable) {
  // Spot checks inside the table: Start on Payment moves to S1, while Save has no Break
  // transition.
  EXPECT_EQ(EFTPActionToState(eEFTPsidStart, eEFTPwgidPayment), eEFTPsidS1);
  EXPECT_EQ(EFTPActionToState(eEFTPsidSave, eEFTPwgidBreak), eEFTPsidErr);
  // End has no transitions, and group values one below and one past the range, -1 and 21, also
  // give eEFTPsidErr.
  for (int g = -1; g <= eEFTPwgid_num; ++g)
    EXPECT_EQ(EFTPActionToState(eEFTPsidEnd, static_cast<tEFTPWorkGId>(g)), eEFTPsidErr);
  // 17 is eEFTPsid_num, the first value past the table, and eEFTPsidErr is not a row; both yield
  // eEFTPsidErr, as do group 21 and eEFTPwgidErr.
  EXPECT_EQ(EFTPActionToState(static_cast<tEFTPStsId>(17), eEFTPwgidTimOut), eEFTPsidErr);
  EXPECT_EQ(EFTPActionToState(eEFTPsidErr, eEFTPwgidTimOut), eEFTPsidErr);
  EXPECT_EQ(EFTPActionToState(eEFTPsidS1, static_cast<tEFTPWorkGId>(21)), eEFTPsidErr);
  EXPECT_EQ(EFTPActionToState(eEFTPsidS1, eEFTPwgidErr), eEFTPsidErr);
  // No state outside the table has work, including a far negative value.
  EXPECT_EQ(EFTPStateIODo(static_cast<tEFTPStsId>(17)), eEFTPsioNone);
  EXPECT_EQ(EFTPStateIODo(eEFTPsidErr), eEFTPsioNone);
  EXPECT_EQ(EFTPStateIODo(static_cast<tEFTPStsId>(-1000)), eEFTPsioNone);
}

TEST(EFTPWorkGroups, GroupOfEveryMessage) {
  struct Case {
    tEFTPWorkId oWId;
    tEFTPWorkId oCmd;
    tEFTPWorkGId oWant;
  };
  // Each case gives a received message, the session command (eEFTPwidNone where none is given) and
  // the expected group. For example, eEFTPwidRespLast gives ResLst under TransDt or Sale but
  // TrnRes under RepDay, and the variant eEFTPwidBrkNow is UniErr while its base BrkRes is Break.
  const Case kCases[] = {
      {eEFTPwidSale, eEFTPwidNone, eEFTPwgidPayment},
      {eEFTPwidActivLoad, eEFTPwidNone, eEFTPwgidPayment},
      {EFTPWorkIdOf('1', 'Z'), eEFTPwidNone, eEFTPwgidPayment},  // any second character
      {eEFTPwidClRefRevs, eEFTPwidTransDt, eEFTPwgidPayment},
      {eEFTPwidClRefSale, eEFTPwidRepDay, eEFTPwgidPayment},
      {eEFTPwidTransDt, eEFTPwidNone, eEFTPwgidPayment},
      {eEFTPwidFinDay, eEFTPwidNone, eEFTPwgidPayment},
      {eEFTPwidFinAmount, eEFTPwidNone, eEFTPwgidPayment},
      {eEFTPwidRepDay, eEFTPwidNone, eEFTPwgidPayment},
      {eEFTPwidLogin, eEFTPwidNone, eEFTPwgidLogin},
      {eEFTPwidLogok, eEFTPwidLogin, eEFTPwgidLogin},
      {eEFTPwidRespDay, eEFTPwidFinDay, eEFTPwgidAddRes},
      {eEFTPwidRespAmount, eEFTPwidFinAmount, eEFTPwgidAddRes},
      {eEFTPwidRespInfo, eEFTPwidSale, eEFTPwgidAddRes},
      {eEFTPwidTransConf, eEFTPwidNone, eEFTPwgidNotify},
      {eEFTPwidPrLine, eEFTPwidSale, eEFTPwgidPrtLin},
      {eEFTPwidPrLast, eEFTPwidSale, eEFTPwgidPrtLst},
      {eEFTPwidBrkRes, eEFTPwidSale, eEFTPwgidBreak},
      {eEFTPwidBrkNow, eEFTPwidSale, eEFTPwgidUniErr},
      {eEFTPwidRubad, eEFTPwidSale, eEFTPwgidUniErr},
      {eEFTPwidMsgInfo, eEFTPwidSale, eEFTPwgidWait},
      {eEFTPwidRhldrq, eEFTPwidSale, eEFTPwgidWait},
      {eEFTPwidRmsgcon, eEFTPwidSale, eEFTPwgidWait},
      {eEFTPwidDtaReq, eEFTPwidNone, eEFTPwgidDtaRQs},
      {eEFTPwidDtaReqLst, eEFTPwidNone, eEFTPwgidDtaRQe},
      {eEFTPwidDtaRes, eEFTPwidDtaReq, eEFTPwgidDtaRSs},
      {eEFTPwidDtaResLst, eEFTPwidDtaReq, eEFTPwgidDtaRSe},
      {eEFTPwidRfok, eEFTPwidSale, eEFTPwgidFstRsp},
      {eEFTPwidRfnoLog, eEFTPwidSale, eEFTPwgidFstStp},
      {eEFTPwidRfnoRef, eEFTPwidSale, eEFTPwgidFstStp},
      {eEFTPwidRpinrq, eEFTPwidSale, eEFTPwgidPinReq},
      {eEFTPwidRonlrq, eEFTPwidSale, eEFTPwgidOnlReq},
      // The result of an authorisation depends on the command that started the session.
      {eEFTPwidRespons, eEFTPwidTransDt, eEFTPwgidTrnRes},
      {eEFTPwidRespons, eEFTPwidRepDay, eEFTPwgidTrnRes},
      {eEFTPwidRespons, eEFTPwidSale, eEFTPwgidAthRes},
      {eEFTPwidRespons, eEFTPwidFinDay, eEFTPwgidAthRes},
      {eEFTPwidRespLast, eEFTPwidTransDt, eEFTPwgidResLst},
      {eEFTPwidRespLast, eEFTPwidRepDay, eEFTPwgidTrnRes},
      {eEFTPwidRespLast, eEFTPwidSale, eEFTPwgidResLst},
      // Messages no state expects.
      {eEFTPwidBrkReq, eEFTPwidSale, eEFTPwgidErr},
      {eEFTPwidRespAck, eEFTPwidSale, eEFTPwgidErr},
      {eEFTPwidForkUni, eEFTPwidSale, eEFTPwgidErr},
      {eEFTPwidEndOk, eEFTPwidSale, eEFTPwgidErr},
      {eEFTPwidEndBad, eEFTPwidSale, eEFTPwgidErr},
      {eEFTPwidCancel, eEFTPwidSale, eEFTPwgidErr},
      {eEFTPwidNone, eEFTPwidSale, eEFTPwgidErr},
      {eEFTPwidEmpty, eEFTPwidSale, eEFTPwgidErr},
      {eEFTPwidOpClass, eEFTPwidSale, eEFTPwgidErr},
      {eEFTPwidClClass, eEFTPwidSale, eEFTPwgidErr},
  };
  for (const Case& c : kCases) {
    // Prints ids in hex, where a variant's upper part shows apart from its base.
    EXPECT_EQ(EFTPWIdToWGId(c.oWId, c.oCmd), c.oWant) << std::hex << c.oWId << " cmd " << c.oCmd;
  }
}

TEST(EFTPStateTable, SaleRunsFromStartToFinal) {
  // A sale with a PIN request, an online step, the result and two print lines.
  const tEFTPWorkId kMessages[] = {eEFTPwidSale,   eEFTPwidRfok,    eEFTPwidRhldrq, eEFTPwidRpinrq,
                                   eEFTPwidRonlrq, eEFTPwidRespons, eEFTPwidPrLine, eEFTPwidPrLast};
  // Feeds each message through the group mapping with Sale as the command: Start -> S1 (Payment)
  // -> S2 (FstRsp) -> S2 (Wait) -> S2A (PinReq) -> OnLine (OnlReq) -> Save (AthRes) -> Cheque
  // (PrtLin) -> Final (PrtLst).
  tEFTPStsId oState = eEFTPsidStart;
  for (tEFTPWorkId oWId : kMessages) {
    oState = EFTPActionToState(oState, EFTPWIdToWGId(oWId, eEFTPwidSale));
    // Stops at the first message that has no transition and names it.
    ASSERT_NE(oState, eEFTPsidErr) << std::hex << oWId;
  }
  EXPECT_EQ(oState, eEFTPsidFinal);
  EXPECT_EQ(EFTPStateIODo(oState), eEFTPsioNone);
}

TEST(EFTPStateTable, EveryWorkingStateTimesOutToEnd) {
  for (int s = 0; s < eEFTPsid_num; ++s) {
    const tEFTPStsId oS = static_cast<tEFTPStsId>(s);
    // Skips End and Final, the states with no work, whose rows hold no transitions.
    if (EFTPStateIODo(oS) == eEFTPsioNone) continue;
    // Every state that still has work ends the session on a timeout or a unit error.
    EXPECT_EQ(EFTPActionToState(oS, eEFTPwgidTimOut), eEFTPsidEnd) << s;
    EXPECT_EQ(EFTPActionToState(oS, eEFTPwgidUniErr), eEFTPsidEnd) << s;
  }
  // No transition of the table leads into SE.
  for (int i = 0; i < eEFTPsid_num * eEFTPwgid_num; ++i) {
    // SE's own row is skipped because its TrnRes cell keeps it in SE; no other cell holds SE, so
    // the table offers no way into it.
    if (i / eEFTPwgid_num == eEFTPsidSE) continue;
    EXPECT_NE(mccIdToId[i], eEFTPsidSE) << i;
  }
}
