/*
 * Table-driven checks of the text parsers behind channel configuration: whole decimal numbers for
 * time-outs, host:port channel addresses, serial port addresses and the four-field serial
 * parameter text. Each case runs through a parser whose outputs were preset to sentinel values.
 * The outputs are compared only when the parse is expected to succeed, so a failed parse may leave
 * them in any state.
 */
#include "units/chan/chanparse.h"

#include <gtest/gtest.h>

#include <string>

using namespace kivchan;

// Only text made entirely of decimal digits, with an optional leading minus, gives its value.
// Empty text, trailing letters, spaces on either side and an embedded NUL all give 0. The NUL case
// is built with an explicit length of 4, so the parser sees all four bytes rather than stopping at
// "10".
TEST(WholeDecimalOrZero, TimeOutTexts) {
  struct Case {
    std::string text;
    long value;
  } cases[] = {{"1500", 1500},
               {"70000", 70000},
               {"", 0},
               {"15x", 0},
               {" 100", 0},
               {"100 ", 0},
               {"-30", -30},
               {std::string("10\0"
                            "0",
                            4),
                0}};
  for (const Case& c : cases) EXPECT_EQ(WholeDecimalOrZero(c.text), c.value) << c.text;
}

// An empty host marks a server address, and server comes back true. The port is the text after the
// first colon and must be all digits in 0..65535. A second colon, an empty port, a trailing
// letter, no colon at all, 65536 and -1 therefore all fail.
TEST(SplitChannelAddr, ClientServerAndBadAddresses) {
  struct Case {
    const char* addr;
    bool ok;
    const char* host;
    long port;
    bool server;
  } cases[] = {
      {"127.0.0.1:4001", true, "127.0.0.1", 4001, false},
      {"host.example:0", true, "host.example", 0, false},
      {":6000", true, "", 6000, true},
      {"a:b:1", false, "", 0, false},  // the port is the text after the first ':'
      {"127.0.0.1:", false, "", 0, false},
      {"127.0.0.1:80a", false, "", 0, false},
      {"127.0.0.1", false, "", 0, false},
      {"127.0.0.1:65536", false, "", 0, false},
      {"127.0.0.1:-1", false, "", 0, false},
      {"", false, "", 0, false},
  };
  for (const Case& c : cases) {
    // The sentinels "x", 9 and true show that a successful parse sets all three outputs, including
    // server back to false for client addresses.
    std::string host = "x";
    long port = 9;
    bool server = true;
    EXPECT_EQ(SplitChannelAddr(c.addr, host, port, server), c.ok) << c.addr;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.addr;
      EXPECT_EQ(port, c.port) << c.addr;
      EXPECT_EQ(server, c.server) << c.addr;
    }
  }
  std::string host;
  long port;
  bool server;
  // The length-5 string keeps the NUL between 1 and 2. Read as a C string it would be "h:1" and
  // valid, so the parser must go by the whole length and reject the address.
  EXPECT_FALSE(SplitChannelAddr(std::string("h:1\0"
                                            "2",
                                            5),
                                host, port, server));
}

// A device path (a leading '/', optionally inside double quotes) gets port -1 and the parameter
// text 115200,8,N,1. Otherwise the digits in front of the first ':' are the port number, whatever
// letters come before them, and the rest is returned unchanged as the parameter text. "x12:a:b"
// thus gives 12 and "a:b", while no digits or no colon fails.
TEST(ParseSerialAddr, DevicePathsAndNumberedPorts) {
  struct Case {
    const char* addr;
    bool ok;
    long port;
    const char* parm;
  } cases[] = {
      {"/dev/ttyUSB0", true, -1, "115200,8,N,1"},
      {"\"/dev/pts/3\"", true, -1, "115200,8,N,1"},
      {"2:9600,8,N,1", true, 2, "9600,8,N,1"},
      {"COM1:19200,8,E,1", true, 1, "19200,8,E,1"},
      {"x12:a:b", true, 12, "a:b"},
      {"dev3:9600,8,N,1", true, 3, "9600,8,N,1"},  // "dev" at the start is no device path
      {":9600,8,N,1", false, 0, ""},
      {"COM:9600", false, 0, ""},
      {"9600,8,N,1", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const Case& c : cases) {
    long port = 99;
    std::string parm = "keep";
    EXPECT_EQ(ParseSerialAddr(c.addr, port, parm), c.ok) << c.addr;
    if (c.ok) {
      EXPECT_EQ(port, c.port) << c.addr;
      EXPECT_EQ(parm, c.parm) << c.addr;
    }
  }
}

// The fields are speed, data bits, a one-character parity and stop bits, separated by commas.
// After the fourth field only the end of text or a double quote may follow, and anything after the
// quote is ignored. A leading space, a minus sign, an 11-digit speed, a two-letter parity,
// semicolons and a missing field all fail.
TEST(ParseSerialParams, FourFieldsThenEndOrQuote) {
  struct Case {
    const char* text;
    bool ok;
    long speed;
    int bits, parity, stops;
  } cases[] = {
      {"115200,8,N,1", true, 115200, 8, 'N', 1}, {"9600,7,E,2", true, 9600, 7, 'E', 2},
      {"9600,8,N,1\"", true, 9600, 8, 'N', 1},   {"9600,8,N,1\" trailing", true, 9600, 8, 'N', 1},
      {"9600,8,M,1", true, 9600, 8, 'M', 1},  // validity of the parity is the port's business
      {"9600,8,N", false, 0, 0, 0, 0},           {"9600;8;N;1", false, 0, 0, 0, 0},
      {"9600,8,N,1x", false, 0, 0, 0, 0},        {"9600,8,NN,1", false, 0, 0, 0, 0},
      {" 9600,8,N,1", false, 0, 0, 0, 0},        {"-9600,8,N,1", false, 0, 0, 0, 0},
      {"12345678901,8,N,1", false, 0, 0, 0, 0},  {"", false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    long speed = 0;
    int bits = 0, parity = 0, stops = 0;
    EXPECT_EQ(ParseSerialParams(c.text, speed, bits, parity, stops), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(speed, c.speed) << c.text;
      EXPECT_EQ(bits, c.bits) << c.text;
      EXPECT_EQ(parity, c.parity) << c.text;
      EXPECT_EQ(stops, c.stops) << c.text;
    }
  }
}
