// The terminal work layer's own rules, without a link: time classes, the port buffer, the
// cap of the terminal's channel requests, the session's waits and the answer wait classes.
#include "proxy/session/padswork.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "proxy/session/vmproxy.h"
#include "proxy/session/waits.h"

namespace {

// The last argument of PadsWorkInit is 1 for a framed port and 0 for a bare one; the tests below
// compare the two kinds built here, and the unique_ptr keeps the port for the test's length.
std::unique_ptr<tPortSEtx> MakePort(bool fFramed) {
  std::unique_ptr<tPortSEtx> p(new tPortSEtx());
  // No channel: reads deliver nothing and writes fail, which these tests never need.
  EXPECT_TRUE(PadsWorkInit(ePWDeftp, p.get(), nullptr, fFramed ? 1 : 0));
  return p;
}

// Each case checks both the returned period and the one left in oPortWork.oTimePeriod, so a setter
// that returns the right value but leaves the port alone still fails. Only the two data classes
// differ by port kind, both by 3000 ms: 8200 against 5200 and 3200 against 200. The unknown class
// 42 gets the same 3000 as ePWTTnone.
TEST(PadsWorkSetTO, PeriodsByClassAndPort) {
  auto framed = MakePort(true);
  auto bare = MakePort(false);
  struct {
    tPadsWorkTimeType oTT;
    tTicks msFramed, msBare;
  } const cases[] = {
      {ePWTTnone, 3000, 3000},
      {ePWTT00, 3000, 3000},
      {ePWTT10, 10000, 10000},
      {ePWTT30, 30000, 30000},
      {ePWTTena, 3000, 3000},
      {ePWTTdta, 8200, 5200},
      {ePWTTdtal, 3200, 200},
      {ePWTThttp, 3000, 3000},
      {ePWTTeot, 3000, 3000},
      {ePWTT03, 3000, 3000},
      {static_cast<tPadsWorkTimeType>(42), 3000, 3000},
  };
  for (const auto& c : cases) {
    // On a failure the class number is printed, so the failing row of the table can be found.
    SCOPED_TRACE(static_cast<int>(c.oTT));
    EXPECT_EQ(PadsWorkSetTO(framed.get(), c.oTT), c.msFramed);
    EXPECT_EQ(framed->oPortWork.oTimePeriod, c.msFramed);
    EXPECT_EQ(PadsWorkSetTO(bare.get(), c.oTT), c.msBare);
    EXPECT_EQ(bare->oPortWork.oTimePeriod, c.msBare);
  }
  // Without a port only the short values apply and nothing is set.
  EXPECT_EQ(PadsWorkSetTO(nullptr, ePWTT30), 30000u);
  // 5200 is the bare column's value, so the framed extra comes from the port and not from the
  // class.
  EXPECT_EQ(PadsWorkSetTO(nullptr, ePWTTdta), 5200u);
}

// With a tSessionWaits passed, classes 10 and 30 take msTerm10 and msTerm30 in place of the fixed
// 10000 and 30000 of the table above, and the port stores the value it returns.
TEST(PadsWorkSetTO, TerminalAnswerPeriodsComeFromTheSessionsWaits) {
  auto framed = MakePort(true);
  tSessionWaits w;
  w.msTerm10 = 1234;
  w.msTerm30 = 5678;
  EXPECT_EQ(PadsWorkSetTO(framed.get(), ePWTT10, w), 1234u);
  EXPECT_EQ(framed->oPortWork.oTimePeriod, 1234u);
  EXPECT_EQ(PadsWorkSetTO(framed.get(), ePWTT30, w), 5678u);
  // 8200 is the framed data value from the table above: the waits leave it unchanged.
  EXPECT_EQ(PadsWorkSetTO(framed.get(), ePWTTdta, w), 8200u) << "the link's own periods stay";
}

// Device types 0 and 2 are refused. A successful init installs PortConTimeEndKB as the port's
// time-end callback, so every port from MakePort carries it.
TEST(PadsWorkInit, OnlyTheEftpDeviceType) {
  std::unique_ptr<tPortSEtx> p(new tPortSEtx());
  EXPECT_FALSE(PadsWorkInit(0, p.get(), nullptr, 1));
  EXPECT_FALSE(PadsWorkInit(2, p.get(), nullptr, 1));
  EXPECT_TRUE(PadsWorkInit(ePWDeftp, p.get(), nullptr, 1));
  EXPECT_EQ(p->oPortWork.TimeEnd, &PortConTimeEndKB);
}

// The return is the frame's total length, and 0 when that length would pass 16384. A framed
// message gains 5 bytes (markers 2 + 2, check byte 1), so 16379 + 5 = 16384 fits and 16380 does
// not; a bare message fits up to exactly 16384.
TEST(PadsCmdPaste, FitsOnlyWithRoomForTheFrame) {
  auto framed = MakePort(true);  // markers 2 + 2, check byte 1
  auto bare = MakePort(false);
  // One byte longer than the largest length tried, so every call has bytes to read.
  std::string msg(16385, 'M');
  const tByte* pb = reinterpret_cast<const tByte*>(msg.data());
  EXPECT_EQ(PadsCmdPaste(framed.get(), pb, 16380), 0u);
  EXPECT_EQ(PadsCmdPaste(framed.get(), pb, 16379), 16384u);
  EXPECT_EQ(PadsCmdPaste(bare.get(), pb, 16385), 0u);
  EXPECT_EQ(PadsCmdPaste(bare.get(), pb, 16384), 16384u);
}

TEST(PadsCmdPaste, MessageSitsWhereAFrameHoldsIt) {
  auto framed = MakePort(true);
  // Filling with 0xEE first makes any byte that PadsCmdPaste leaves unwritten show up in the
  // checks below.
  std::memset(framed->pbCmd, 0xEE, 32);
  const std::string msg = "3000000000010";
  EXPECT_EQ(PadsCmdPaste(framed.get(), reinterpret_cast<const tByte*>(msg.data()), msg.size()),
            msg.size() + 5);
  EXPECT_EQ(framed->pbCmd[0], 0);
  EXPECT_EQ(framed->pbCmd[1], 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(framed->pbCmd) + 2, msg.size()), msg);
  for (size_t i = 2 + msg.size(); i < msg.size() + 5; ++i) EXPECT_EQ(framed->pbCmd[i], 0);
}

// The 11-byte frame is DLE STX, then 7 message bytes, then DLE ETX. The copy drops the 2-byte
// marker at each end, giving 7. A room of 6 is too small, and lengths of 4 and 3 leave no message,
// so each of those returns 0.
TEST(PadsCmdCopy, DropsMarkersAndRefusesWhatDoesNotFit) {
  auto framed = MakePort(true);
  const std::string frame = std::string("\x10\x02", 2) + "MESSAGE" + std::string("\x10\x03", 2);
  std::memcpy(framed->pbCmd, frame.data(), frame.size());
  tByte out[16] = {};
  EXPECT_EQ(PadsCmdCopy(framed.get(), out, sizeof out, frame.size()), 7u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 7), "MESSAGE");
  EXPECT_EQ(PadsCmdCopy(framed.get(), out, 6, frame.size()), 0u);  // longer than the room
  EXPECT_EQ(PadsCmdCopy(framed.get(), out, sizeof out, 4), 0u);    // markers only
  EXPECT_EQ(PadsCmdCopy(framed.get(), out, sizeof out, 3), 0u);
}

TEST(PadsWorkLogLine, ControlBytesByNameOthersInHex) {
  // The explicit length of 15 keeps the embedded \x00 inside the string.
  const std::string entry(
      "\x02\x03\x04\x05\x06\x10\x15"
      "A z~\x7F\x1B\x00\xFF",
      15);
  // Named control bytes become {NAME}. Other control bytes and 0x7F become {xHH} in upper-case
  // hex. Printable ASCII passes through unchanged, and 0xFF stays a raw byte.
  EXPECT_EQ(PadsWorkLogLine(entry), "{STX}{ETX}{EOT}{ENQ}{ACK}{DLE}{NAK}A z~{x7F}{x1B}{x00}\xFF");
}

TEST(PadsWorkLogLine, NationalTextIsNotEscaped) {
  // A slip line in code page 866 and a result text in code page 1251 ("Итого", "Одобрено").
  const std::string cp866 = "1\x88\xe2\xae\xa3\xae";
  const std::string cp1251 = "\xce\xe4\xee\xe1\xf0\xe5\xed\xee";
  // Only the control bytes around the text are replaced; the high bytes between them pass through
  // untouched.
  EXPECT_EQ(PadsWorkLogLine("\x10\x02" + cp866 + "\x10\x03"), "{DLE}{STX}" + cp866 + "{DLE}{ETX}");
  EXPECT_EQ(PadsWorkLogLine(cp1251 + "\x1b"), cp1251 + "{x1B}");
}

TEST(PadsWorkPopLog, EmptiesTheByteLogBase) {
  // oGLBase is shared global state, so the pop must leave it empty both for entries whose bytes
  // need escaping and for plain text.
  oGLBase.push_back(
      std::string("\x05\x06\x10\x02"
                  "30\x7F",
                  7));
  oGLBase.push_back("plain");
  char text[] = "[POP]";
  PadsWorkPopLog(text);
  EXPECT_TRUE(oGLBase.empty());
}

// The time field is lowered only in a request that starts with "XCOMMC" and has a second ";".
// Values above 29000, however many digits they have, become 29000. Values at or below 29000, an
// empty field, a missing second ";", the bare "XCOMM" and the other request names all stay as they
// are.
TEST(PadsCapChannelRequest, TimeOutOfAConnectionRequestIsLowered) {
  struct {
    const char* in;
    const char* out;
  } const cases[] = {
      {"XCOMMChost:1;60000;0", "XCOMMChost:1;29000;0"},
      {"XCOMMChost:1;15000;0", "XCOMMChost:1;15000;0"},
      {"XCOMMChost:1;123456;0", "XCOMMChost:1;29000;0"},
      {"XCOMMChost:1;29000;0", "XCOMMChost:1;29000;0"},
      {"XCOMMChost:1;28999;0", "XCOMMChost:1;28999;0"},
      {"XCOMMChost:1;9;0", "XCOMMChost:1;9;0"},
      {"XCOMMChost:1;;0", "XCOMMChost:1;;0"},
      {"XCOMMChost:1;99999", "XCOMMChost:1;99999"},  // no second ";"
      {"XCOMMC", "XCOMMC"},
      {"XFILES;60000;60000;", "XFILES;60000;60000;"},  // not a connection request
      {"XCOMM", "XCOMM"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    // The request is changed in place, so each case copies the input into s first.
    PadsCapChannelRequest(s);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

// msTerm10 and msTerm30 equal the fixed periods that PadsWorkSetTO returns for ePWTT10 and ePWTT30
// when no waits are passed.
TEST(SessionWaits, Defaults) {
  const tSessionWaits def;
  EXPECT_EQ(def.msRequest, 60000u);
  EXPECT_EQ(def.msTerm10, 10000u);
  EXPECT_EQ(def.msTerm30, 30000u);
  EXPECT_EQ(def.msSession, 1800000u);
  // 200 and 2000 ticks of a clock of 100 ticks per second.
  EXPECT_EQ(def.msForkPace, 2000u);
  EXPECT_EQ(def.msForkCollision, 20000u);
}

// S1 is the only state here whose class depends on the command: in S1 a sale waits in class 10 and
// an end of day in class 30. Every other state has one class whatever the command.
TEST(StateToTT, WaitClassByStateAndCommand) {
  struct {
    tEFTPStsId oSId;
    tEFTPWorkId oCmd;
    tPadsWorkTimeType oTT;
  } const cases[] = {
      {eEFTPsidStart, eEFTPwidSale, ePWTT30},    {eEFTPsidS2, eEFTPwidSale, ePWTT30},
      {eEFTPsidS2A, eEFTPwidSale, ePWTT30},      {eEFTPsidOnLine, eEFTPwidSale, ePWTT30},
      {eEFTPsidDataRp, eEFTPwidSale, ePWTT30},   {eEFTPsidDataRs, eEFTPwidSale, ePWTT30},
      {eEFTPsidCheque, eEFTPwidFinDay, ePWTT10}, {eEFTPsidDataRq, eEFTPwidFinDay, ePWTT10},
      {eEFTPsidDataRi, eEFTPwidFinDay, ePWTT10}, {eEFTPsidS1, eEFTPwidSale, ePWTT10},
      {eEFTPsidS1, eEFTPwidFinDay, ePWTT30},     {eEFTPsidSave, eEFTPwidFinAmount, ePWTT30},
      {eEFTPsidReady, eEFTPwidNone, ePWTT10},    {eEFTPsidS2B, eEFTPwidRepDay, ePWTT10},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StateToTT(c.oSId, c.oCmd), c.oTT) << c.oSId << " " << std::hex << c.oCmd;
}

}  // namespace
