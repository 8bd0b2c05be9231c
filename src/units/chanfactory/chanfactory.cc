/*
 * Builds byte channels of each configured type and brings them up. ChanellCreate picks the class
 * from oCC.oCT, and ChanellInit sets the time-out and dispatches to the TCP/TLS, serial or PPP
 * step. ChanellAccept serves listeners, and ChanellDestroy tears channels down. The TCP/TLS step
 * parses the address and either makes a listener in oCC.poSrv or connects the client; on failure
 * ChanellFailText turns the socket's progress code into the logged reason. The serial step can
 * detect its port through two working-directory files, a remembered port byte and a candidate
 * list, each port tried with an ENQ/ACK probe.
 */
#include "units/chanfactory/chanfactory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "log/slogger.h"
#include "units/base/ticks.h"
#include "units/chan/chanparse.h"
#include "units/chan/fdwait.h"
#include "units/chan/rs232chan.h"
#include "units/chan/sslchan.h"
#include "units/chan/tcpchan.h"
#include "units/files/file_io.h"
#include "units/ppp/ppp.h"
#include "units/ppp/pppchan.h"

namespace {

// One byte, the serial port that last answered the probe; 0 means none is remembered yet.
const char kPortMemory[] = "./proxyrsp.cfg";
// Candidate port numbers, one per byte, probed in file order.
const char kPortCandidates[] = "./proxyrsd.cfg";
// The probe's bytes: ENQ is sent, only ACK counts as an answer, and EOT always follows.
constexpr unsigned char kEnq = 0x05;
constexpr unsigned char kAck = 0x06;
constexpr unsigned char kEot = 0x04;

// A port memory file refused for not being a regular file.
constexpr int kPortMemoryRefused = -2;

// The first byte of the port memory; -1 when the file is missing or empty; kPortMemoryRefused
// when what is in its place is not a regular file (a FIFO, a directory): not waited for, named
// in the log, and not written over either.
int ReadPortMemory() {
  int iErr = 0;
  const kiv_files::Fd oFile(kiv_files::OpenRegularFile(kPortMemory, &iErr));
  if (oFile.get() < 0) {
    // Any other open failure, like a missing file, reads as nothing remembered (-1), which the
    // caller answers by creating the file with 0.
    if (!kiv_files::NotRegularFile(iErr)) return -1;
    KIV_LOG(kLogError, "[VeltaM::Channel] %s cannot be read (%s): no port remembered",
            kPortMemory, kiv_files::FileReadFailure(iErr).c_str());
    return kPortMemoryRefused;
  }
  unsigned char b = 0;
  ssize_t r;
  // Reads interrupted by a signal are retried; any other error or end of file gives -1, so only a
  // whole one-byte read yields a value.
  do {
    r = ::read(oFile.get(), &b, 1);
  } while (r < 0 && errno == EINTR);
  // b is 0..255 and never negative, so a stored 0 stays distinct from -1: the caller then keeps
  // the configured port and does not rewrite the file.
  return r == 1 ? b : -1;
}

// Truncates the file and writes the single port byte; false when the open fails, the object is not
// a regular file, or the byte does not go out whole.
bool WritePortMemory(unsigned char b) {
  // Never waits for a reader: a FIFO put in its place meanwhile is not written to.
  int fd = ::open(kPortMemory, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return false;
  const kiv_files::Fd oFile(fd);
  // RegularFileSize is negative for anything but a regular file, so a FIFO or device opened here
  // gets no byte.
  if (kiv_files::RegularFileSize(fd) < 0) return false;
  ssize_t r;
  do {
    r = ::write(fd, &b, 1);
  } while (r < 0 && errno == EINTR);
  return r == 1;
}

// The time-out text as milliseconds: 0 unless the whole text is one decimal number.
long TimeoutOf(const tString& oParamS) { return kivchan::WholeDecimalOrZero(oParamS); }

// The system's text for an error number (thread-safe).
tString ErrnoText(int iErr) {
  char mcBuf[128] = {};
  return strerror_r(iErr, mcBuf, sizeof mcBuf);
}

// Why a connection attempt ended as the socket's progress code says (csocket.h).
tString ConnectFailText(int iCode, long lWaitMs) {
  // The named progress codes get fixed texts; any other code is read as an error number and given
  // the system's text for it.
  switch (iCode) {
    case CTcpSocket::kErrResolve:
      return "the host name does not resolve";
    case CTcpSocket::kErrWaitConnect:
      return "timed out, no answer within " + std::to_string(lWaitMs) + " ms";
    case CTcpSocket::kErrSocket:
      return "no socket could be made";
    case CTcpSocket::kErrSoError:
      return "the connection's state could not be read";
    case CTcpSocket::kErrBlockingConnect:
      return "the connection failed";
    case CTcpSocket::kErrNotClosed:
      return "the channel was connected already";
    default:
      return ErrnoText(iCode);
  }
}

}  // namespace

// Destroys any previous channel first, so an unknown type leaves *ppoChannel null and returns
// false.
bool ChanellCreate(IChannel** ppoChannel, tChanellCfg& oCC) {
  if (ppoChannel == nullptr) return false;
  ChanellDestroy(ppoChannel);
  switch (oCC.oCT) {
    case eCTtcpip:
      CTcpSocket::init();
      *ppoChannel = new CRsViaIp();
      return true;
    case eCTtcpipssl:
      CTcpSocket::init();
      *ppoChannel = new CRsViaIpSSL();
      return true;
    case eCTrs232:
      *ppoChannel = new CRs232();
      return true;
    case eCTnull:
      *ppoChannel = new CEmpty();
      return true;
    case eCTppp:
      *ppoChannel = new IpViaPpp();
      return true;
    default:
      return false;
  }
}

bool ChanellInitTcpIp(IChannel* poChannel, tChanellCfg& oCC, tChanellKey* poCK) {
  std::string host;
  long port = 0;
  bool server = false;
  // SplitChannelAddr fills host and port, and sets server for a ':<port>' address without a host.
  if (poChannel == nullptr || !kivchan::SplitChannelAddr(oCC.oInitS, host, port, server))
    return false;
  // Only plain TCP listens: the listener takes the TO time-out, replaces any previous poSrv, and
  // poChannel stays unconnected until ChanellAccept.
  if (oCC.oCT == eCTtcpip && server) {
    CRsViaIp* listener = new CRsViaIp();
    long to = TimeoutOf(oCC.oParamS);
    listener->ioctl(IChannel::SET_TO, &to);
    delete oCC.poSrv;
    oCC.poSrv = listener;
    return listener->listen(static_cast<int>(port), 1);
  }
  // A server address of any other type fails here.
  if (server) return false;
  if (oCC.oCT == eCTtcpip) {
    CRsViaIp* ch = dynamic_cast<CRsViaIp*>(poChannel);
    // A TLS channel is also a CRsViaIp, but must not run as plain TCP.
    if (ch == nullptr || dynamic_cast<CRsViaIpSSL*>(poChannel) != nullptr) return false;
    // The connect bound limits the connection attempt itself, separately from the SET_TO wait that
    // ChanellInit set before.
    ch->set_connect_bound(oCC.lConnectBoundMs);
    return ch->init(host.c_str(), static_cast<int>(port));
  }
  if (oCC.oCT == eCTtcpipssl) {
    CRsViaIpSSL* ch = dynamic_cast<CRsViaIpSSL*>(poChannel);
    if (ch == nullptr) return false;
    // Set before init; with no key record, every file name passes as null.
    ch->SetTrustBundle(poCK != nullptr ? poCK->oTrust.c_str() : nullptr);
    ch->set_connect_bound(oCC.lConnectBoundMs);
    if (poCK == nullptr)
      return ch->init(host.c_str(), static_cast<int>(port), oCC.fAutoNone, nullptr, nullptr,
                      nullptr, nullptr);
    return ch->init(host.c_str(), static_cast<int>(port), oCC.fAutoNone, poCK->oCA.c_str(),
                    poCK->oCert.c_str(), poCK->oKey.c_str(), poCK->oPassword.c_str());
  }
  return false;
}

bool NameRS232(const tChanellCfg& oCC, long& oPort, tString& oParm) {
  bool ok = kivchan::ParseSerialAddr(oCC.oInitS, oPort, oParm);
  KIV_LOG(kLogNormal, "[VeltaM::Channel] Name232 %d", ok);
  return ok;
}

bool rs232enq(IChannel* poChannel, long lMainTOms) {
  if (poChannel == nullptr) return false;
  // A negative time-out falls back to 300 ms; 0 is kept. For example, iAutoName 1 gives the answer
  // a 1 ms wait.
  long wait = lMainTOms < 0 ? 300 : lMainTOms;
  if (!poChannel->ioctl(IChannel::SET_TO, &wait)) return false;
  char b = static_cast<char>(kEnq);
  if (!poChannel->put(&b, 1)) return false;
  char answer = 0;
  bool ok = poChannel->get(&answer, 1) == 1 && static_cast<unsigned char>(answer) == kAck;
  b = static_cast<char>(kEot);
  // EOT goes out even after a missing or wrong answer, and its failure alone also makes the result
  // false.
  if (!poChannel->put(&b, 1)) ok = false;
  return ok;
}

bool ChanellInitRS232(IChannel* poChannel, tChanellCfg& oCC) {
  CRs232* rs = dynamic_cast<CRs232*>(poChannel);
  long port = 0;
  tString parm;
  if (rs == nullptr || !NameRS232(oCC, port, parm)) return false;
  // iAutoName is both the detection switch and the probe's time-out in ms.
  const bool detect = oCC.iAutoName != 0;
  bool fMemory = true;  // the port memory may be written
  if (detect) {
    int remembered = ReadPortMemory();
    // A refused memory is never used, and it is not written later either, even when a candidate
    // answers.
    fMemory = remembered != kPortMemoryRefused;
    // A remembered port above 0 replaces the configured one, and a stored 0 leaves it as
    // configured.
    if (remembered > 0)
      port = remembered;
    else if (remembered == -1)
      WritePortMemory(0);
  }
  // Port -1 is the address form that names a device path: the path is handed to the port, cut to
  // 256 bytes.
  if (port == -1) {
    // Longer paths than the port keeps are refused there (SetDevName ignores them).
    rs->SetDevName(reinterpret_cast<const unsigned char*>(oCC.oInitS.data()),
                   static_cast<int>(oCC.oInitS.size() < 256 ? oCC.oInitS.size() : 256));
  }
  // Ports outside -1..256 are refused before init is tried.
  bool ok = port >= -1 && port <= 256 && rs->init(parm.c_str(), static_cast<int>(port));
  KIV_LOG(kLogNormal, "[VeltaM::Channel] Init %d", ok);
  // With detection, the opened port must also answer the probe, or else the candidates are tried.
  if (detect && ok) ok = rs232enq(rs, oCC.iAutoName);
  if (detect && !ok) {
    int iErr = 0;
    const int fd = kiv_files::OpenRegularFile(kPortCandidates, &iErr);
    // A missing candidate list is silent; only a non-regular file in its place is logged.
    if (fd < 0 && kiv_files::NotRegularFile(iErr)) {
      KIV_LOG(kLogError, "[VeltaM::Channel] %s cannot be read (%s): no other port probed",
              kPortCandidates, kiv_files::FileReadFailure(iErr).c_str());
    }
    if (fd >= 0) {
      unsigned char cand = 0;
      for (;;) {
        ssize_t r = ::read(fd, &cand, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r != 1) break;
        // Zero bytes in the list are skipped.
        if (cand == 0) continue;
        // Each candidate starts from a closed port with no device path, so init opens the numbered
        // port.
        rs->close();
        rs->CloseSerial();  // candidates are numbered ports: forget any device path
        if (rs->init(parm.c_str(), cand) && rs232enq(rs, oCC.iAutoName)) {
          ok = true;
          // Only the first candidate that answers is remembered, and only when the memory was not
          // refused.
          if (fMemory) WritePortMemory(cand);
          break;
        }
      }
      ::close(fd);
    }
    // When every port fails, the port is closed so no device stays open for the caller.
    if (!ok) rs->close();
  }
  return ok;
}

bool ChanellInitPpp(IChannel* poChannel, tChanellCfg& oCC, long lWaitMs) {
  IpViaPpp* ch = dynamic_cast<IpViaPpp*>(poChannel);
  long port = 0;
  tString parm;
  if (ch == nullptr) return false;
  // Same address rules as the serial step: -1 names a device path and 0..256 a numbered port.
  if (!NameRS232(oCC, port, parm) || port < -1 || port > 256) {
    KIV_LOG(kLogError, "[VeltaM::Channel] no PPP on \"%s\": not a serial port address",
            oCC.oInitS.c_str());
    return false;
  }
  if (port == -1) {
    pppPortName(reinterpret_cast<const unsigned char*>(oCC.oInitS.data()),
                static_cast<int>(oCC.oInitS.size() < 256 ? oCC.oInitS.size() : 256));
  }
  // Read before the start only to choose the log text: a nonzero status means the endpoint has
  // already run in this process.
  const bool fRunning = pppEndpoint().ppp.WStatus.load() != 0;
  if (!standaloneProxy(static_cast<int>(port), parm.c_str(), true)) {
    KIV_LOG(kLogError, "[VeltaM::Channel] no PPP on \"%s\": %s", oCC.oInitS.c_str(),
            fRunning ? "the PPP endpoint of this process has run already"
                     : "the serial port does not open");
    return false;
  }
  // Non-positive waits become 5000 ms, and longer ones are clamped to fit init's int. For example,
  // a TO text of "0" waits 5000 ms.
  if (lWaitMs <= 0) lWaitMs = 5000;
  if (lWaitMs > INT_MAX) lWaitMs = INT_MAX;
  const bool ok = ch->init("0.0.0.0", oCC.iPPort, static_cast<int>(lWaitMs), oCC.fPSync);
  if (!ok) {
    KIV_LOG(kLogError,
            "[VeltaM::Channel] no connection to the terminal's port %d over PPP on \"%s\": "
            "timed out, no answer within %ld ms",
            oCC.iPPort, oCC.oInitS.c_str(), lWaitMs);
  }
  return ok;
}

bool ChanellInit(IChannel* poChannel, tChanellCfg& oCC, tChanellKey* poCK) {
  if (poChannel == nullptr) return false;
  // TO is the whole-decimal parameter text: for example, "1500" gives 1500 ms and "15s" gives 0.
  long to = TimeoutOf(oCC.oParamS);
  switch (oCC.oCT) {
    case eCTtcpip:
    case eCTtcpipssl: {
      if (oCC.oCT == eCTtcpipssl) to = oCC.iSSLto;
      // The time-out is set before connecting, so the connection attempt already obeys it.
      if (!poChannel->ioctl(IChannel::SET_TO, &to)) return false;
      if (ChanellInitTcpIp(poChannel, oCC, poCK)) return true;
      // The reason is built right after the failure, while the socket still holds its progress
      // code.
      KIV_LOG(kLogError, "[VeltaM::Channel] %s", ChanellFailText(poChannel, oCC).c_str());
      return false;
    }
    case eCTrs232:
      // The serial time-out is set only after detection, because the probe leaves its own wait set
      // on the channel.
      return ChanellInitRS232(poChannel, oCC) && poChannel->ioctl(IChannel::SET_TO, &to);
    case eCTnull:
      return poChannel->bInit;
    case eCTppp:
      return ChanellInitPpp(poChannel, oCC, to);
    default:
      return false;
  }
}

tString ChanellFailText(IChannel* poChannel, const tChanellCfg& oCC) {
  std::string host;
  long port = 0;
  bool server = false;
  if (oCC.oCT != eCTtcpip && oCC.oCT != eCTtcpipssl) return tString();
  if (!kivchan::SplitChannelAddr(oCC.oInitS, host, port, server))
    return "the address \"" + oCC.oInitS + "\" is not <host>:<port>";
  if (server) {
    if (oCC.oCT == eCTtcpipssl) return "the address \"" + oCC.oInitS + "\" names no host";
    return "cannot listen on port " + std::to_string(port);
  }
  const tString oWhere = host + ":" + std::to_string(port);
  CTcpSocket* poSock = dynamic_cast<CTcpSocket*>(poChannel);
  if (poSock == nullptr) return "no connection to " + oWhere + ": not a TCP channel";
  const int iCode = poSock->error_code();
  const bool fTls = oCC.oCT == eCTtcpipssl;
  // A TLS channel whose socket shows success or the connect-called state got a connection, so the
  // TLS layer refused it; its error is read with GET_ERR_PRE.
  if (fTls && (iCode == 0 || iCode == CTcpSocket::kErrConnectCalled)) {
    // Connected: the TLS layer refused.
    long lTls = 0;
    poChannel->ioctl(IChannel::GET_ERR_PRE, &lTls);
    return "no TLS session with " + oWhere + ": the handshake failed (error " +
           std::to_string(lTls) + ")";
  }
  long lWaitMs = fTls ? oCC.iSSLto : TimeoutOf(oCC.oParamS);
  // Names the bound that actually applied. With a 0 time-out, TLS uses its fixed bound and TCP the
  // socket's connect bound, so TO "0" on IP never reports "0 ms".
  if (lWaitMs <= 0) lWaitMs = fTls ? CRsViaIpSSL::kZeroTimeoutBoundMs : poSock->connect_bound_ms();
  return "no connection to " + oWhere + ": " + ConnectFailText(iCode, lWaitMs);
}

void ChanellDestroy(IChannel** ppoChannel) {
  if (ppoChannel == nullptr || *ppoChannel == nullptr) return;
  // The endpoint may hold the channel in its relay table: it stops before the channel goes.
  if (dynamic_cast<IpViaPpp*>(*ppoChannel) != nullptr) standaloneProxyStop();
  delete *ppoChannel;
  *ppoChannel = nullptr;
}

bool ChanellAccept(IChannel** ppoChannel, tChanellCfg& oCC, bool fMono) {
  if (ppoChannel == nullptr || *ppoChannel == nullptr || oCC.poSrv == nullptr) return false;
  switch (oCC.oCT) {
    case eCTtcpip: {
      CRsViaIp* ch = dynamic_cast<CRsViaIp*>(*ppoChannel);
      if (ch == nullptr) return false;
      // A channel that already holds an accepted connection is returned as it is.
      if (ch->state() == CTcpSocket::ACCEPTED) return true;
      CRsViaIp* srv = dynamic_cast<CRsViaIp*>(oCC.poSrv);
      if (srv == nullptr) return false;
      // A closed listener, for example after an earlier fMono accept, is set up again from the
      // same record before accepting.
      if (srv->state() == CTcpSocket::CLOSED) {
        // Re-creates the listener in oCC.poSrv (deleting the closed one).
        if (!ChanellInit(oCC.poSrv, oCC, nullptr)) return false;
        // poSrv is read again because the set-up replaced the object that srv pointed to.
        srv = dynamic_cast<CRsViaIp*>(oCC.poSrv);
        if (srv == nullptr) return false;
      }
      // Only a result of 1 counts as an accepted connection.
      if (srv->accept(*ch) != 1) return false;
      ch->bInit = true;
      // With fMono the listener closes after one connection, and the next call reopens it.
      if (fMono) srv->close();
      return true;
    }
    case eCTrs232:
    case eCTnull:
    case eCTppp:
      return true;
    default:
      return false;
  }
}

bool ChanellTest(const char* pcCT, const char* pcInitS, const char* pcParamS) {
  tChanellCfg cc(ChanellTypeAssign(pcCT));
  cc.oInitS = pcInitS != nullptr ? pcInitS : "";
  cc.oParamS = pcParamS != nullptr ? pcParamS : "";
  tChanellKey key;
  IChannel* ch = nullptr;
  if (!ChanellCreate(&ch, cc)) return false;
  bool ok = ChanellInit(ch, cc, &key);
  // The channel is destroyed whatever the set-up gave, so testing a PPP channel also stops the
  // process's PPP endpoint.
  ChanellDestroy(&ch);
  return ok;
}
