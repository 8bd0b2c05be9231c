// The file transfer against the independent update server (tests/peers/update_server.py),
// over TCP and TLS: the server decodes the uploads itself and answers with lengths or chunks,
// resumes, and misbehaves on command.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "proxy/common/test_files.h"
#include "units/base/ticks.h"
#include "units/chanfactory/chanfactory.h"
#include "units/http/bounded_channel.h"
#include "units/http/file_transfer.h"
#include "units/http/mem_channel.h"
#include "units/http/update_peer.h"

using httptest::JsonText;
using httptest::Pattern;
using httptest::UpdatePeer;
using kiv_test::FileExists;
using kiv_test::ReadFile;
using kiv_test::TempDir;
using kiv_test::WriteFile;

namespace {

// The tid 42 here is the folder that Serve and Uploaded use, and the recorded request heads show
// the transfer appending &file=<name> to these paths.
const char kDown[] = "/update/download?tid=42&gid=0000";
const char kUp[] = "/update/upload?tid=42&gid=0000";

// Runs each test over TCP and over TLS.
class Transfer : public ::testing::TestWithParam<bool> {
 protected:
  // false runs the test over plain TCP and true over TLS, as the suite's name generator labels
  // them.
  bool Tls() const { return GetParam(); }

  // For TLS the CA and the server certificate must exist before Start, which hands the certificate
  // files to the server.
  void StartServer(const std::vector<std::string>& extra) {
    if (Tls()) {
      ca_.MakeCa("ca");
      ASSERT_TRUE(peer_.MakeCert(ca_.pem("ca"), ca_.key("ca")));
    }
    ASSERT_TRUE(peer_.Start(extra, Tls()));
  }
  // A fresh channel to the server (the previous one destroyed).
  IChannel* Connect() {
    // Destroying the previous channel first makes every call open a new connection; ch_ is null on
    // the first call.
    ChanellDestroy(&ch_);
    cc_ = std::make_unique<tChanellCfg>(Tls() ? eCTtcpipssl : eCTtcpip);
    cc_->oInitS = peer_.Addr();
    // Both fields carry the time-out in milliseconds, as the link tests' channel maker sets them.
    cc_->oParamS = "30000";
    cc_->iSSLto = 30000;
    EXPECT_TRUE(ChanellCreate(&ch_, *cc_));
    // The key names the test CA for verifying the server and is passed only for TLS; TCP gets
    // null.
    tChanellKey key;
    key.oCA = ca_.pem("ca");
    EXPECT_TRUE(ChanellInit(ch_, *cc_, Tls() ? &key : nullptr));
    return ch_;
  }
  void TearDown() override { ChanellDestroy(&ch_); }

  bool Download(IChannel* ch, HTTP::FileStat& rec, int& code, bool* fresh = nullptr) {
    return HTTP::GetToFile(ch, "127.0.0.1", kDown, dir_.Path().c_str(), &rec, &code, fresh);
  }
  // Only the name and the temporary suffix are set; a partial download stays under name + ".tmp",
  // as the cut test shows with a.bin.tmp.
  HTTP::FileStat Record(const char* name) {
    HTTP::FileStat rec;
    rec.pccName = name;
    rec.pccTmpPostfix = ".tmp";
    return rec;
  }

  // cadir_ is declared before ca_ because ca_ is built from cadir_.path(), and members are
  // constructed in declaration order.
  UpdatePeer peer_;
  chantest::TempDir cadir_;
  chantest::Certs ca_{cadir_.path()};
  TempDir dir_;
  std::unique_ptr<tChanellCfg> cc_;
  IChannel* ch_ = nullptr;
};

TEST_P(Transfer, LengthAndChunkedAnswersAndTwoResponsesOnOneConnection) {
  // Different lengths and seeds make the two files differ, so a swapped or mixed download shows.
  const std::string a = Pattern(100000), b = Pattern(3333, 9);
  peer_.Serve("42", "a.bin", a);
  peer_.Serve("", "b.bin", b);
  StartServer({"--encoding", "chunked", "--chunk-size", "1000", "--fault", "b.bin=chunked"});
  IChannel* ch = Connect();
  int code = 0;
  HTTP::FileStat ra = Record("a.bin"), rb = Record("b.bin");
  ASSERT_TRUE(Download(ch, ra, code));
  EXPECT_EQ(code, 200);
  ASSERT_TRUE(Download(ch, rb, code));
  EXPECT_EQ(ReadFile(dir_ / "a.bin"), a);
  EXPECT_EQ(ReadFile(dir_ / "b.bin"), b);
  const auto rec = peer_.Records();
  ASSERT_EQ(rec.size(), 2u);
  // "conn": 1 in both records means the second request reused the first connection.
  for (const std::string& r : rec) EXPECT_NE(r.find("\"conn\": 1"), std::string::npos) << r;
  EXPECT_EQ(JsonText(rec[0], "head"),
            "GET /update/download?tid=42&gid=0000&file=a.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Connection: keep-alive\r\n\r\n");
}

// With no extra options the server answers with lengths; after the download, the same channel
// carries an upload.
TEST_P(Transfer, ContentLengthAnswers) {
  const std::string a = Pattern(70000);
  peer_.Serve("42", "a.bin", a);
  StartServer({});
  IChannel* ch = Connect();
  int code = 0;
  HTTP::FileStat ra = Record("a.bin");
  ASSERT_TRUE(Download(ch, ra, code));
  EXPECT_EQ(ReadFile(dir_ / "a.bin"), a);
  // The same connection serves an upload next.
  WriteFile(dir_ / "up.bin", Pattern(1500, 5));
  ASSERT_TRUE(HTTP::PutFromFile(ch, "127.0.0.1", kUp, dir_.Path().c_str(), "up.bin", &code));
  EXPECT_EQ(code, 200);
  EXPECT_EQ(peer_.Uploaded("42", "up.bin"), Pattern(1500, 5));
  const auto rec = peer_.Records();
  ASSERT_EQ(rec.size(), 2u);
  // Read as [size, count] pairs: 1500 bytes go as two 512-byte chunks (1024), one of 476 (1500 −
  // 1024), then the zero-length end chunk.
  EXPECT_NE(rec[1].find("\"chunks\": [[512, 2], [476, 1], [0, 1]]"), std::string::npos) << rec[1];
  EXPECT_EQ(JsonText(rec[1], "head"),
            "PUT /update/upload?tid=42&gid=0000&file=up.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n");
}

// The server cuts the body after 120000 bytes, so the first call fails after a 200, keeping only
// the partial .tmp file.
TEST_P(Transfer, ConnectionCutInTheBodyIsResumedNextTime) {
  const std::string a = Pattern(300000);
  peer_.Serve("42", "a.bin", a);
  StartServer({"--fault", "a.bin=cut:120000"});
  int code = 0;
  HTTP::FileStat ra = Record("a.bin");
  EXPECT_FALSE(Download(Connect(), ra, code));
  EXPECT_EQ(code, 200);
  EXPECT_FALSE(FileExists(dir_ / "a.bin"));
  ASSERT_EQ(kiv_test::FileSize(dir_ / "a.bin.tmp"), 120000);
  // A fresh record is made, so only the partial file on disk carries over to the second attempt.
  ra = Record("a.bin");
  bool fresh = false;
  ASSERT_TRUE(Download(Connect(), ra, code, &fresh));
  EXPECT_EQ(code, 206);
  EXPECT_TRUE(fresh);
  EXPECT_EQ(ReadFile(dir_ / "a.bin"), a);
  EXPECT_FALSE(FileExists(dir_ / "a.bin.tmp"));
  const auto rec = peer_.Records();
  ASSERT_EQ(rec.size(), 2u);
  // The resume asks for the bytes from the partial file's length on, and the server answers 206.
  EXPECT_NE(JsonText(rec[1], "head").find("\r\nRange: bytes=120000-\r\n"), std::string::npos);
}

// A record filled from a file of the same content gets a 204, fresh false, and no file is written.
TEST_P(Transfer, RecordedDownloadIsAnsweredWith204) {
  const std::string a = Pattern(5000);
  peer_.Serve("42", "a.bin", a);
  StartServer({});
  HTTP::FileStat ra = Record("a.bin");
  // The comma expression writes x first and then yields its path for GetFileStat.
  ASSERT_TRUE(HTTP::GetFileStat((WriteFile(dir_ / "x", a), dir_ / "x").c_str(), ra));
  // The name and suffix are set again after the record was filled from x.
  ra.pccName = "a.bin";
  ra.pccTmpPostfix = ".tmp";
  int code = 0;
  bool fresh = true;
  ASSERT_TRUE(Download(Connect(), ra, code, &fresh));
  EXPECT_EQ(code, 204);
  EXPECT_FALSE(fresh);
  EXPECT_FALSE(FileExists(dir_ / "a.bin"));
}

// The .tmp file holds other content (seed 2, 2000 bytes) than the served file (seed 1, 5000
// bytes); two requests are recorded before the full file arrives.
TEST_P(Transfer, ChangedFileIsStartedOverAfter205) {
  peer_.Serve("42", "a.bin", Pattern(5000, 1));
  StartServer({});
  WriteFile(dir_ / "a.bin.tmp", Pattern(2000, 2));
  HTTP::FileStat ra = Record("a.bin");
  int code = 0;
  ASSERT_TRUE(Download(Connect(), ra, code));
  EXPECT_EQ(code, 200);
  EXPECT_EQ(ReadFile(dir_ / "a.bin"), Pattern(5000, 1));
  EXPECT_EQ(peer_.Records().size(), 2u);
}

// a.bin gets a 500, the unserved none.bin a 404, and the upload a 404, all on one connection; a
// last download of a.bin on the same channel must then succeed.
TEST_P(Transfer, ErrorPagesLeaveNoFileAndTheConnectionUsable) {
  const std::string a = Pattern(4000);
  peer_.Serve("42", "a.bin", a);
  StartServer({"--fault", "a.bin=status:500", "--fault", "up.bin=status:404"});
  IChannel* ch = Connect();
  int code = 0;
  HTTP::FileStat ra = Record("a.bin");
  EXPECT_FALSE(Download(ch, ra, code));
  EXPECT_EQ(code, 500);
  EXPECT_FALSE(FileExists(dir_ / "a.bin"));
  EXPECT_FALSE(FileExists(dir_ / "a.bin.tmp"));
  HTTP::FileStat missing = Record("none.bin");
  EXPECT_FALSE(Download(ch, missing, code));
  EXPECT_EQ(code, 404);
  WriteFile(dir_ / "up.bin", "data");
  // PutFromFile returns true although the server answered 404; the outcome is in code.
  EXPECT_TRUE(HTTP::PutFromFile(ch, "127.0.0.1", kUp, dir_.Path().c_str(), "up.bin", &code));
  EXPECT_EQ(code, 404);
  ra = Record("a.bin");
  ASSERT_TRUE(Download(ch, ra, code));
  EXPECT_EQ(code, 200);
  EXPECT_EQ(ReadFile(dir_ / "a.bin"), a);
}

TEST_P(Transfer, WrongContentLengthFails) {
  peer_.Serve("42", "a.bin", Pattern(4000));
  peer_.Serve("42", "b.bin", Pattern(100));
  StartServer({"--fault", "a.bin=longlen:10", "--fault", "b.bin=shortlen:7"});
  int code = 0;
  HTTP::FileStat ra = Record("a.bin");
  EXPECT_FALSE(Download(Connect(), ra, code));
  EXPECT_FALSE(FileExists(dir_ / "a.bin"));
  // Too short a length leaves body bytes in the stream, where the next answer is expected.
  IChannel* ch = Connect();
  HTTP::FileStat rb = Record("b.bin");
  // The outcome of this download is not checked; only the next request on the same connection must
  // fail.
  Download(ch, rb, code);
  HTTP::FileStat ra2 = Record("a.bin");
  EXPECT_FALSE(Download(ch, ra2, code));
  EXPECT_FALSE(FileExists(dir_ / "a.bin"));
}

TEST_P(Transfer, StalledServerFailsWithinTheLimit) {
  peer_.Serve("42", "a.bin", Pattern(100000));
  StartServer({"--fault", "a.bin=stall:20000"});
  // The download must fail within 15000 ms, well before the 20000 ms stall ends, with the bounded
  // channel reporting the time-out.
  HTTP::BoundedChannel bounded(Connect(), 60000, 300);
  int code = 0;
  HTTP::FileStat ra = Record("a.bin");
  const int64_t t0 = MonotonicMs();
  EXPECT_FALSE(Download(&bounded, ra, code));
  EXPECT_LT(MonotonicMs() - t0, 15000);
  EXPECT_TRUE(bounded.TimedOut());
  EXPECT_FALSE(FileExists(dir_ / "a.bin"));
  // The partial .tmp file keeps what arrived before the stall, and the final name is never
  // created.
  EXPECT_GT(kiv_test::FileSize(dir_ / "a.bin.tmp"), 0);
}

// The parameter is false for "Tcp" and true for "Tls".
INSTANTIATE_TEST_SUITE_P(Http, Transfer, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tls" : "Tcp"; });

}  // namespace
