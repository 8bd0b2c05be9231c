// The serial port and the serial channel on pseudo-terminals: the test holds the terminal
// side (master), the channel opens the port side by its device path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "units/chan/chan_testutil.h"
#include "units/chan/channel.h"
#include "units/chan/chanparse.h"
#include "units/chan/rs232chan.h"
#include "units/chanfactory/chanfactory.h"

using chantest::MsSince;
using Clock = std::chrono::steady_clock;

namespace {

// The shared pty with a look at the line settings the channel made.
struct Pty : chantest::Pty {
  // A failure to make the pty shows as a test failure here; the test then goes on with an empty
  // name.
  Pty() { EXPECT_FALSE(name.empty()) << "no pseudo-terminal"; }
  termios Settings() const {
    termios t{};
    EXPECT_EQ(tcgetattr(master, &t), 0);
    return t;
  }
};

// A serial channel on the pty, set up through the factory with the given time-out text.
IChannel* OpenRs(const Pty& pty, const std::string& to, tChanellCfg& cc) {
  // cc is filled in place, so the caller's record outlives the channel. If Init fails, the channel
  // is destroyed and nullptr is returned, which each test catches with ASSERT_NE.
  cc.oCT = eCTrs232;
  cc.oInitS = pty.name;
  cc.oParamS = to;
  IChannel* ch = nullptr;
  EXPECT_TRUE(ChanellCreate(&ch, cc));
  if (!ChanellInit(ch, cc, nullptr)) ChanellDestroy(&ch);
  return ch;
}

}  // namespace

// A device path alone gives 115200 baud, 8 bits, no parity and one stop bit. CLOCAL is set, and
// canonical mode, echo and signals are off.
TEST(SerialChannel, DevicePathOpensRawAt115200WithoutModemLines) {
  Pty pty;
  tChanellCfg cc;
  IChannel* ch = OpenRs(pty, "1000", cc);
  ASSERT_NE(ch, nullptr);
  termios t = pty.Settings();
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_FALSE(t.c_cflag & PARENB);
  EXPECT_FALSE(t.c_cflag & CSTOPB);
  EXPECT_TRUE(t.c_cflag & CLOCAL);
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
  // A pseudo-terminal has no modem lines: the port opened all the same and says so.
  CRs232* rs = dynamic_cast<CRs232*>(ch);
  EXPECT_EQ(rs->GetSerialDSR(), RS232Interface::kSerialErr);
  EXPECT_EQ(rs->SetSerialDTR(1), -1);
  ChanellDestroy(&ch);
}

TEST(SerialPort, LineSettingsFromTheParameterText) {
  // A pseudo-terminal keeps 8 bits without parity whatever it is told, so the character
  // format is checked on the settings the port computes, the rate and stop bits on the line.
  struct Case {
    const char* params;
    speed_t rate;
    tcflag_t size;
    bool parenb, parodd, cstopb;
    long stored_speed;
    int stored_parity;
  } cases[] = {
      {"9600,7,E,2", B9600, CS7, true, false, true, 9600, 'E'},
      {"19200,8,O,1", B19200, CS8, true, true, false, 19200, 'O'},
      {"300,5,N,1", B300, CS5, false, false, false, 300, 'N'},
      {"2400,6,N,2", B2400, CS6, false, false, true, 2400, 'N'},
      {"14400,8,N,1", B9600, CS8, false, false, false, 14400, 'N'},    // unknown rate: 9600
      {"230400,8,N,1", B230400, CS8, false, false, false, 9600, 'N'},  // rate set, not stored
      {"9600,8,M,1", B9600, CS8, false, false, false, 9600, 'N'},      // bad parity ignored
  };
  // Each case gets a fresh pty and port. actual_speed and actual_parity follow their own rules:
  // 14400 is stored even though the line falls back to 9600; 230400 is set on the line while 9600
  // is stored; the unknown parity M is stored as N.
  for (const Case& c : cases) {
    Pty pty;
    CRs232 rs;
    rs.SetDevName(reinterpret_cast<const unsigned char*>(pty.name.c_str()),
                  static_cast<int>(pty.name.size()));
    ASSERT_TRUE(rs.init(c.params, -1)) << c.params;
    termios line = pty.Settings();
    EXPECT_EQ(cfgetospeed(&line), c.rate) << c.params;
    EXPECT_EQ(cfgetispeed(&line), c.rate) << c.params;
    EXPECT_EQ(!!(line.c_cflag & CSTOPB), c.cstopb) << c.params;
    EXPECT_EQ(rs.actual_speed, c.stored_speed) << c.params;
    EXPECT_EQ(rs.actual_parity, c.stored_parity) << c.params;

    // FillLineSettings fills a blank termios from the parsed speed. This is where character size
    // and parity can be checked, since the pty keeps neither.
    long speed = 0;
    int bits = 0, parity = 0, stops = 0;
    ASSERT_TRUE(kivchan::ParseSerialParams(c.params, speed, bits, parity, stops));
    termios t{};
    rs.FillLineSettings(t, speed);
    EXPECT_EQ(cfgetospeed(&t), c.rate) << c.params;
    EXPECT_EQ(t.c_cflag & CSIZE, c.size) << c.params;
    EXPECT_EQ(!!(t.c_cflag & PARENB), c.parenb) << c.params;
    EXPECT_EQ(!!(t.c_cflag & PARODD), c.parodd) << c.params;
    EXPECT_EQ(!!(t.c_cflag & CSTOPB), c.cstopb) << c.params;
    EXPECT_TRUE(t.c_cflag & CLOCAL) << c.params;
    // With these texts neither RTS/CTS nor XON/XOFF flow control is set.
    EXPECT_FALSE(t.c_cflag & CRTSCTS) << c.params;
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF)) << c.params;
  }
}

// -1 is passed for speed, bits, parity and stops while the flow value varies. 1 selects RTS/CTS, 2
// sets both IXON and IXOFF, and 0 or an unknown 7 gives neither.
TEST(SerialPort, FlowControlSettings) {
  Pty pty;
  CRs232 rs;
  rs.SetDevName(reinterpret_cast<const unsigned char*>(pty.name.c_str()),
                static_cast<int>(pty.name.size()));
  ASSERT_TRUE(rs.init("9600,8,N,1", -1));
  struct Case {
    int flow;
    bool rtscts, xonxoff;
  } cases[] = {{1, true, false}, {2, false, true}, {0, false, false}, {7, false, false}};
  for (const Case& c : cases) {
    rs.SetSerialParams(-1, -1, -1, -1, c.flow);
    termios t{};
    rs.FillLineSettings(t, 9600);
    EXPECT_EQ(!!(t.c_cflag & CRTSCTS), c.rtscts) << c.flow;
    EXPECT_EQ((t.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF), c.xonxoff) << c.flow;
  }
}

// For each bad text init fails, and the port is left closed and not set up.
TEST(SerialPort, BadParameterTextFailsAndFreesThePort) {
  for (const char* params : {"9600,8,N", "9600;8;N;1", "9600,8,N,1x", "", "fast"}) {
    Pty pty;
    CRs232 rs;
    rs.SetDevName(reinterpret_cast<const unsigned char*>(pty.name.c_str()),
                  static_cast<int>(pty.name.size()));
    EXPECT_FALSE(rs.init(params, -1)) << params;
    EXPECT_FALSE(rs.bInit);
    EXPECT_FALSE(rs.IsOpen()) << params;
  }
}

// A port built with 0 starts closed, and numbers 0, 257 and -1 are refused. Reads, writes and
// settings on the closed port all return kSerialErr.
TEST(SerialPort, NumberedPortsOutOfRangeOpenNothing) {
  RS232Interface port(0);
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(port.OpenSerial(0), RS232Interface::kSerialErr);
  EXPECT_EQ(port.OpenSerial(257), RS232Interface::kSerialErr);
  EXPECT_EQ(port.OpenSerial(-1), RS232Interface::kSerialErr);
  EXPECT_FALSE(port.IsOpen());
  unsigned char buf[4];
  EXPECT_EQ(port.ReadSerial(buf, 4), RS232Interface::kSerialErr);
  EXPECT_EQ(port.WriteSerial(buf, 4, 1), RS232Interface::kSerialErr);
  EXPECT_EQ(port.SetSerialParams(9600, 8, 'N', 1, 0), RS232Interface::kSerialErr);
}

TEST(SerialPort, DeviceNameInQuotesAndOverlongNames) {
  Pty pty;
  RS232Interface port(0);
  std::string quoted = "\"" + pty.name + "\"";
  port.SetDevName(reinterpret_cast<const unsigned char*>(quoted.c_str()),
                  static_cast<int>(quoted.size()));
  // The name set in double quotes opens with OpenSerial(-1), so the quotes are stripped.
  EXPECT_EQ(port.OpenSerial(-1), 0);
  port.CloseSerial();
  EXPECT_EQ(port.OpenSerial(-1), RS232Interface::kSerialErr) << "closing forgets the name";

  // A 256-byte name is refused.
  std::string longName(256, 'a');
  port.SetDevName(reinterpret_cast<const unsigned char*>(longName.c_str()), 256);
  EXPECT_EQ(port.OpenSerial(-1), RS232Interface::kSerialErr);
}

TEST(SerialPort, NumberedPortFormatNamesTheDevice) {
  chantest::TempDir dir;
  Pty pty;
  // Numbered port 5 names tty4, its number minus one, which links to the pty.
  ASSERT_EQ(symlink(pty.name.c_str(), dir.file("tty4").c_str()), 0);
  // A format needs exactly one %d: one with %s, or with two %d, is refused.
  EXPECT_FALSE(RS232Interface::SetNumberedPortFormat(dir.file("tty%s")));
  EXPECT_FALSE(RS232Interface::SetNumberedPortFormat(dir.file("tty%d%d")));
  ASSERT_TRUE(RS232Interface::SetNumberedPortFormat(dir.file("tty%d")));
  tChanellCfg cc(eCTrs232);
  cc.oInitS = "5:9600,8,N,1";
  IChannel* ch = nullptr;
  ASSERT_TRUE(ChanellCreate(&ch, cc));
  EXPECT_TRUE(ChanellInit(ch, cc, nullptr));
  termios t = pty.Settings();
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
  ChanellDestroy(&ch);
  // The format is static, so the default is put back for later tests.
  RS232Interface::SetNumberedPortFormat("/dev/ttyS%d");
}

TEST(SerialChannel, WritesReachTheTerminal) {
  Pty pty;
  tChanellCfg cc;
  IChannel* ch = OpenRs(pty, "1000", cc);
  ASSERT_NE(ch, nullptr);
  // The bytes arrive unchanged, control characters included, because the line is raw.
  ASSERT_TRUE(ch->put("\x05hello\x04", 7));
  EXPECT_EQ(pty.Receive(7), "\x05hello\x04");
  ChanellDestroy(&ch);
}

TEST(SerialChannel, ZeroTimeOutReturnsWhatHasArrivedAtOnce) {
  Pty pty;
  tChanellCfg cc;
  IChannel* ch = OpenRs(pty, "", cc);  // TO absent: every get returns at once
  ASSERT_NE(ch, nullptr);
  char buf[10];
  auto start = Clock::now();
  EXPECT_EQ(ch->get(buf, 10), 0u);
  ASSERT_TRUE(pty.Send("1234"));
  auto arrived = Clock::now();
  while (ch->maybeget() < 4 && MsSince(arrived) < 5000) usleep(1000);
  EXPECT_EQ(ch->maybeget(), 4u);
  // maybeget reported the 4 waiting bytes without taking them, so get still returns all four.
  EXPECT_EQ(ch->get(buf, 10), 4u);
  EXPECT_EQ(std::string(buf, 4), "1234");
  EXPECT_LT(MsSince(start), 5000);
  ChanellDestroy(&ch);
}

// With a 500 ms time-out, get waits for the 10 bytes it asked for and returns the 4 that came once
// the time-out has passed. The lower bound of 450 leaves slack for timing.
TEST(SerialChannel, ReadWaitsTheTimeOutForMissingBytes) {
  Pty pty;
  tChanellCfg cc;
  IChannel* ch = OpenRs(pty, "500", cc);
  ASSERT_NE(ch, nullptr);
  ASSERT_TRUE(pty.Send("abcd"));
  char buf[10];
  auto start = Clock::now();
  EXPECT_EQ(ch->get(buf, 10), 4u);
  EXPECT_GE(MsSince(start), 450);
  EXPECT_LT(MsSince(start), 10000);
  long to = 0;
  EXPECT_TRUE(ch->ioctl(IChannel::GET_TO, &to));
  EXPECT_EQ(to, 500);
  ChanellDestroy(&ch);
}

// With a 60 s time-out the read would wait a long time. Closing the master after 300 ms ends it at
// once.
TEST(SerialChannel, HangUpEndsAReadAtOnce) {
  Pty pty;
  tChanellCfg cc;
  IChannel* ch = OpenRs(pty, "60000", cc);
  ASSERT_NE(ch, nullptr);
  ASSERT_TRUE(pty.Send("xyz"));
  // The terminal side goes away while the read still waits for more bytes.
  std::thread hangup([&pty] {
    usleep(300000);
    pty.CloseMaster();
  });
  char buf[10];
  auto start = Clock::now();
  size_t first = ch->get(buf, 10);
  hangup.join();
  EXPECT_EQ(first, 3u) << "bytes before the hang-up are delivered";
  EXPECT_EQ(ch->get(buf, 10), IChannel::kFail) << "then the hang-up fails the read";
  EXPECT_LT(MsSince(start), 10000);
  ChanellDestroy(&ch);
}

// A CRs232 that was never set up fails get, put and SET_TO.
TEST(SerialChannel, EveryFailedGetIsMinusOne) {
  CRs232 unset;
  char b;
  EXPECT_EQ(unset.get(&b, 1), IChannel::kFail);
  EXPECT_FALSE(unset.put("x", 1));
  long v = 5;
  EXPECT_FALSE(unset.ioctl(IChannel::SET_TO, &v));

  Pty pty;
  tChanellCfg cc;
  IChannel* ch = OpenRs(pty, "60000", cc);
  ASSERT_NE(ch, nullptr);
  pty.CloseMaster();
  EXPECT_EQ(ch->get(&b, 1), IChannel::kFail);  // the port layer's own code is -16
  // The failed read adds nothing to iCIn.
  EXPECT_EQ(ch->iCIn, 0u);
  ChanellDestroy(&ch);
}

TEST(SerialChannel, RemoveDropsWhatIsThere) {
  Pty pty;
  tChanellCfg cc;
  IChannel* ch = OpenRs(pty, "0", cc);
  ASSERT_NE(ch, nullptr);
  ASSERT_TRUE(pty.Send("abc"));
  auto start = Clock::now();
  while (ch->maybeget() < 3 && MsSince(start) < 5000) usleep(1000);
  // remove(5) drops up to 5 bytes and reports the 3 it dropped.
  EXPECT_EQ(ch->remove(5), 3u);
  ChanellDestroy(&ch);
}

// Once set up, a larger time-out of 70000 is accepted and read back. GET_ERR_NET fails on the
// serial channel, and a negative time-out is refused.
TEST(SerialChannel, TimeOutControlOnlyWhenSetUp) {
  Pty pty;
  tChanellCfg cc;
  IChannel* ch = OpenRs(pty, "250", cc);
  ASSERT_NE(ch, nullptr);
  long v = 70000;
  EXPECT_TRUE(ch->ioctl(IChannel::SET_TO, &v));
  long got = 0;
  EXPECT_TRUE(ch->ioctl(IChannel::GET_TO, &got));
  EXPECT_EQ(got, 70000);
  EXPECT_FALSE(ch->ioctl(IChannel::GET_ERR_NET, &got));
  long neg = -1;
  EXPECT_FALSE(ch->ioctl(IChannel::SET_TO, &neg));
  ChanellDestroy(&ch);
}

// The second init reuses the device name set once and switches the line to 19200. close then
// clears bInit and closes the port.
TEST(SerialChannel, ReinitKeepsTheDevicePath) {
  Pty pty;
  CRs232 rs;
  rs.SetDevName(reinterpret_cast<const unsigned char*>(pty.name.c_str()),
                static_cast<int>(pty.name.size()));
  ASSERT_TRUE(rs.init("9600,8,N,1", -1));
  ASSERT_TRUE(rs.init("19200,8,N,1", -1));
  termios t = pty.Settings();
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
  rs.close();
  EXPECT_FALSE(rs.bInit);
  EXPECT_FALSE(rs.IsOpen());
}
