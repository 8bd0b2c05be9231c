// How long a proxy may take to say "HELLO": what its terminal channel's configured waits allow
// for the set-up, plus the margin for the proxy's own start.
#include "cashdesk/session/setup_bound.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cashdesk/cashdesk_test_util.h"
#include "units/chan/csocket.h"
#include "units/chan/sslchan.h"
#include "units/files/flock_helpers.h"

namespace {

using cashdesk_test::TestHome;

constexpr tTicks kMargin = 1000;
constexpr tTicks kConnect = 20000;
// A one-byte write to a serial port at 300 bit/s at the slowest, as the port bounds it.
constexpr tTicks kByte = 2067;

struct BoundCase {
  const char* name;
  const char* proxy;  // the [PROXY] section's lines
  size_t candidates;  // candidate ports of a detection
  tTicks channel;     // what the channel's set-up may take
};

class SetUpBoundTest : public ::testing::TestWithParam<BoundCase> {};

TEST_P(SetUpBoundTest, IsTheChannelsOwnBoundAndTheMargin) {
  const BoundCase& c = GetParam();
  CSimpleIniA cfg(false, false, false);
  ASSERT_GE(cfg.LoadData(std::string("[PROXY]\n") + c.proxy), 0);
  tSetUpWaits waits;
  waits.ulConnectMs = kConnect;
  waits.ulMarginMs = kMargin;
  EXPECT_EQ(ProxySetUpBoundMs(cfg, c.candidates, waits), c.channel + kMargin);
}

INSTANTIATE_TEST_SUITE_P(
    Channels, SetUpBoundTest,
    ::testing::Values(
        BoundCase{"TcpWithTimeOut", "TYPE=IP\nTO=5000\n", 0, 5000},
        BoundCase{"TcpWithoutTimeOut", "TYPE=IP\n", 0, kConnect},
        BoundCase{"TcpTimeOutNotANumber", "TYPE=IP\nTO=5s\n", 0, kConnect},
        BoundCase{"TcpTimeOutWithSign", "TYPE=IP\nTO=+45000\n", 0, 45000},
        BoundCase{"TcpNegativeTimeOut", "TYPE=IP\nTO=-5\n", 0, kConnect},
        BoundCase{"TlsTwiceItsTimeOut", "TYPE=IPS\nTO=1\nSSLTO=4000\n", 0, 8000},
        BoundCase{"TlsDefault", "TYPE=IPS\n", 0, 20000},
        BoundCase{"TlsZero", "TYPE=IPS\nSSLTO=0\n", 0, 20000},
        BoundCase{"SerialWithoutDetection", "TYPE=RS\nADDR=1:9600,8,N,1\nTO=90000\n", 5, 0},
        BoundCase{"SerialDetection", "TYPE=RS\nDETECT=500\n", 2, 3 * (500 + 2 * kByte)},
        BoundCase{"SerialDetectionDefaultProbe", "TYPE=RS\nDETECT=-1\n", 0, 300 + 2 * kByte},
        BoundCase{"PppWithTimeOut", "TYPE=PPP\nTO=9000\n", 0, 9000},
        BoundCase{"PppWithoutTimeOut", "TYPE=PPP\nTO=0\n", 0, 5000},
        BoundCase{"Null", "TYPE=NULL\nTO=90000\n", 0, 0},
        BoundCase{"TypeNamesNoChannel", "TYPE=ip\nTO=90000\n", 0, 0},
        BoundCase{"NoType", "TO=90000\n", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The numbers the channels themselves use.
TEST(SetUpBoundTest, AgreesWithTheChannels) {
  EXPECT_EQ(tSetUpWaits().ulConnectMs, static_cast<tTicks>(CTcpSocket::kConnectBoundMs));
  CSimpleIniA cfg(false, false, false);
  ASSERT_GE(cfg.LoadData("[PROXY]\nTYPE=IPS\nSSLTO=0\n"), 0);
  tSetUpWaits waits;
  waits.ulMarginMs = 0;
  EXPECT_EQ(ProxySetUpBoundMs(cfg, 0, waits),
            static_cast<tTicks>(2 * CRsViaIpSSL::kZeroTimeoutBoundMs));
}

// The working directory for the length of a test.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(old_); }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  std::filesystem::path old_;
};

// From the files the proxy reads: veltamgl.cfg, the terminal's own file over it, and the
// candidate ports in the working directory.
TEST(SetUpBoundFilesTest, ReadsWhatTheProxyReads) {
  TestHome home;
  ASSERT_TRUE(home.ok());
  tSetUpWaits waits;
  waits.ulMarginMs = kMargin;
  EXPECT_EQ(ProxySetUpBoundMs(home.Path(), "0001234567", waits), kMargin) << "no files";

  home.Write("veltamgl.cfg", "[PROXY]\nTYPE=IP\nTO=7000\n");
  EXPECT_EQ(ProxySetUpBoundMs(home.Path(), "0001234567", waits), 7000 + kMargin);
  home.Write("1234567.cfg", "[PROXY]\nTO=3000\n");
  EXPECT_EQ(ProxySetUpBoundMs(home.Path(), "0001234567", waits), 3000 + kMargin);
  EXPECT_EQ(ProxySetUpBoundMs(home.Path(), "0007654321", waits), 7000 + kMargin);
  home.Write("0.cfg", "[PROXY]\nTO=2000\n");
  EXPECT_EQ(ProxySetUpBoundMs(home.Path(), "0000000000", waits), 2000 + kMargin);

  home.Write("veltamgl.cfg", "[PROXY]\nTYPE=RS\nDETECT=100\n");
  home.Write("work/proxyrsd.cfg", std::string("\x01\x00\x02\x05", 4));
  InDirectory in(home.Path() + "work");
  EXPECT_EQ(ProxySetUpBoundMs(home.Path(), "0007654321", waits),
            4 * (100 + 2 * kByte) + kMargin) << "the port and three candidates";
}

// FIFOs where the terminal's own file and the candidate ports belong, with no writer ever:
// they count as missing files, at once. In a child, so that a wait shows as a failure.
TEST(SetUpBoundFilesTest, FifosCountAsMissingFiles) {
  TestHome home;
  ASSERT_TRUE(home.ok());
  tSetUpWaits waits;
  waits.ulMarginMs = kMargin;
  home.Write("veltamgl.cfg", "[PROXY]\nTYPE=RS\nDETECT=100\n");
  ASSERT_EQ(mkfifo((home.Path() + "1234567.cfg").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((home.Path() + "work/proxyrsd.cfg").c_str(), 0644), 0);
  InDirectory in(home.Path() + "work");
  const int status = ExitStatusWithin(60000, [&] {
    return ProxySetUpBoundMs(home.Path(), "0001234567", waits) == 100 + 2 * kByte + kMargin ? 0 : 1;
  });
  EXPECT_EQ(status, 0) << (status == -1 ? "a read waited for a writer" : "another bound");
}

}  // namespace
