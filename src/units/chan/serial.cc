/*
 * Drives one POSIX tty through a non-blocking descriptor. OpenSerial finds the path from devName
 * or the shared numbered-port format, lowers DTR and RTS, saves the old settings and applies raw
 * line settings through SetSerialParams, which stores valid values before FillLineSettings turns
 * them into a termios. ReadSerial and WriteSerial loop on read/write and, on EAGAIN, wait with
 * PollFd against one Deadline per call, so every wait is bounded. The port format is process-wide
 * and guarded by one mutex.
 */
#include "units/chan/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "units/base/ticks.h"
#include "units/chan/fdwait.h"

using kivchan::Deadline;
using kivchan::PollFd;

namespace {

// One lock shared by SetNumberedPortFormat and NumberedPortPath, so a path is never built from a
// half-assigned format.
std::mutex& FormatLock() {
  static std::mutex m;
  return m;
}

std::string& PortFormat() {
  static std::string fmt = "/dev/ttyS%d";
  return fmt;
}

// Rates not listed, e.g. 110 or 14400, fall back to B9600.
speed_t LineRate(long speed) {
  switch (speed) {
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    default:
      return B9600;
  }
}

// A device without modem lines answers these ioctls with ENOTTY (pseudo-terminals) or EINVAL.
bool NoModemLines(int err) { return err == ENOTTY || err == EINVAL; }

}  // namespace

RS232Interface::RS232Interface(int com_no) {
  if (com_no != 0) OpenSerial(com_no);
}

RS232Interface::~RS232Interface() { CloseSerial(); }

bool RS232Interface::SetNumberedPortFormat(const std::string& fmt) {
  size_t pos = fmt.find("%d");
  // Exactly one '%' is allowed, and it must begin the "%d": "/dev/pts/%d" passes; "%d%d" and
  // "/dev/%s%d" fail.
  if (pos == std::string::npos || fmt.find('%', pos + 2) != std::string::npos ||
      fmt.find('%') != pos)
    return false;
  std::lock_guard<std::mutex> g(FormatLock());
  PortFormat() = fmt;
  return true;
}

std::string RS232Interface::NumberedPortPath(int no) {
  std::lock_guard<std::mutex> g(FormatLock());
  const std::string& fmt = PortFormat();
  size_t pos = fmt.find("%d");
  // E.g. the default format and no = 1 give "/dev/ttyS0". pos is always found, because only
  // validated formats are stored.
  return fmt.substr(0, pos) + std::to_string(no - 1) + fmt.substr(pos + 2);
}

int RS232Interface::OpenSerial(int no) {
  // With a device name set, no is ignored, even when it is out of range.
  if (devName[0] == 0 && (no < 1 || no > 256)) return kSerialErr;
  CloseKeepName();
  std::string path =
      devName[0] != 0 ? std::string(reinterpret_cast<const char*>(devName)) : NumberedPortPath(no);
  // O_NOCTTY: a port must never become the process's controlling terminal, whose hang-up
  // would signal the whole process.
  int d = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (d < 0) return kSerialErr;
  fd = d;
  bool ok = true;
  int lines = 0;
  // Both modem lines are dropped on open. Devices without modem lines only skip this step.
  if (::ioctl(fd, TIOCMGET, &lines) == 0) {
    lines &= ~(TIOCM_DTR | TIOCM_RTS);
    if (::ioctl(fd, TIOCMSET, &lines) != 0 && !NoModemLines(errno)) ok = false;
  } else if (!NoModemLines(errno)) {
    ok = false;
  }
  if (ok) ok = ::tcgetattr(fd, &old_termios) == 0;
  // -1 keeps every stored value; with speed -1 the line rate becomes 9600 whatever actual_speed
  // holds.
  if (ok) ok = SetSerialParams(-1, -1, -1, -1, -1) == 0;
  if (!ok) {
    ::close(fd);
    fd = -1;
    return kSerialErr;
  }
  // The descriptor stays non-blocking: every read and write waits through poll with a bound.
  return 0;
}

void RS232Interface::CloseKeepName() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void RS232Interface::CloseSerial() {
  CloseKeepName();
  devName[0] = 0;
}

void RS232Interface::SetDevName(const unsigned char* name, int len) {
  // len is capped at 255 so that devName keeps room for its terminator.
  if (name == nullptr || len < 0 || len >= 256) return;
  const unsigned char* from = name;
  int n = len;
  if (n >= 1 && name[0] == '"') {
    from = name + 1;
    // Both ends are cut without checking the closing quote; a lone '"' (len 1) stores an empty
    // name.
    n = n >= 2 ? n - 2 : 0;
  }
  std::memcpy(devName, from, static_cast<size_t>(n));
  devName[n] = 0;
}

int RS232Interface::SetSerialParams(long speed, int bits, int parity, int stops, int flow_control) {
  if (fd < 0) return kSerialErr;
  // The stored speed and the applied rate can differ: 230400 is not stored (above 115200), yet
  // LineRate still sets B230400.
  if (speed > 299 && speed <= 115200) actual_speed = speed;
  if (bits >= 1 && bits <= 16) actual_bits = bits;
  if (parity == 'N' || parity == 'E' || parity == 'O') actual_parity = parity;
  if (stops == 1 || stops == 2) actual_stops = stops;
  if (flow_control >= 0 && flow_control <= 2) actual_flowcontrol = flow_control;

  termios t{};
  if (::tcgetattr(fd, &t) != 0) return kSerialErr;
  FillLineSettings(t, speed);
  return ::tcsetattr(fd, TCSANOW, &t) == 0 ? 0 : kSerialErr;
}

void RS232Interface::FillLineSettings(termios& t, long speed) const {
  ::cfmakeraw(&t);
  // CLOCAL ignores the modem status lines and CREAD enables the receiver; cfmakeraw does not set
  // them.
  t.c_cflag |= CLOCAL | CREAD;
  switch (actual_flowcontrol) {
    case 1:
      t.c_cflag |= CRTSCTS;
      t.c_iflag &= ~(IXON | IXOFF);
      break;
    case 2:
      t.c_cflag &= ~CRTSCTS;
      t.c_iflag |= IXON | IXOFF;
      break;
    default:
      t.c_cflag &= ~CRTSCTS;
      t.c_iflag &= ~(IXON | IXOFF);
      break;
  }
  t.c_cflag &= ~CSIZE;
  // bits 1..5 give CS5, and 9..16 give CS8.
  if (actual_bits <= 5)
    t.c_cflag |= CS5;
  else if (actual_bits == 6)
    t.c_cflag |= CS6;
  else if (actual_bits == 7)
    t.c_cflag |= CS7;
  else
    t.c_cflag |= CS8;
  if (actual_stops == 2)
    t.c_cflag |= CSTOPB;
  else
    t.c_cflag &= ~CSTOPB;
  // Any parity other than 'N' or 'E' gives odd parity.
  if (actual_parity == 'N') {
    t.c_cflag &= ~(PARENB | PARODD);
  } else if (actual_parity == 'E') {
    t.c_cflag |= PARENB;
    t.c_cflag &= ~PARODD;
  } else {
    t.c_cflag |= PARENB | PARODD;
  }
  speed_t rate = LineRate(speed);
  ::cfsetispeed(&t, rate);
  ::cfsetospeed(&t, rate);
  // These matter little, because the descriptor is non-blocking: read returns EAGAIN and the wait
  // happens in poll.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

int RS232Interface::SetSerialTimeouts(long init_read, long while_read) {
  // Only stores the values; ReadSerial bounds the whole read by read_total_timeout alone.
  if (init_read >= 0) read_total_timeout = init_read;
  if (while_read >= 0) read_interval_timeout = while_read;
  return 0;
}

long RS232Interface::ReadSerial(unsigned char* buffer, unsigned long len) {
  if (fd < 0 || (buffer == nullptr && len > 0)) return kSerialErr;
  // One deadline covers the whole call. A time-out of 0 gives an expired deadline, so poll returns
  // at once and the bytes read so far are returned.
  Deadline dl = Deadline::AfterMs(read_total_timeout, false);
  unsigned long got = 0;
  // Bytes already received are handed out even when the line fails afterwards; the next
  // read reports the failure.
  auto fail = [&got]() -> long { return got > 0 ? static_cast<long>(got) : kSerialErr; };
  while (got < len) {
    ssize_t r = ::read(fd, buffer + got, len - got);
    if (r > 0) {
      got += static_cast<unsigned long>(r);
      continue;
    }
    if (r == 0) return fail();  // end of file: the line hung up
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail();
    short rev = 0;
    int w = PollFd(fd, POLLIN, dl, &rev);
    // Time ran out: the partial count, possibly 0, is a success, not an error.
    if (w == 0) return static_cast<long>(got);
    if (w < 0) return fail();
    // When data is also readable, the loop reads it first; the hang-up is reported only when
    // nothing is left.
    if ((rev & (POLLHUP | POLLERR)) && !(rev & POLLIN)) return fail();
  }
  return static_cast<long>(got);
}

long long RS232Interface::WriteBoundMs(unsigned long len) const {
  // Twice the time ten bits per byte take at the stored rate, plus a margin for the driver.
  long rate = actual_speed >= 300 ? actual_speed : 300;
  // E.g. 960 bytes at 9600 baud: 2000 + 960*20000/9600 = 4000 ms. The floor of 300 keeps the
  // divisor non-zero.
  return 2000 + static_cast<long long>(len) * 20000 / rate;
}

long RS232Interface::WriteSerial(const unsigned char* buffer, unsigned long len, int wait_end_tx) {
  if (fd < 0 || (buffer == nullptr && len > 0)) return kSerialErr;
  Deadline dl = Deadline::AfterMs(WriteBoundMs(len), false);
  unsigned long sent = 0;
  while (sent < len) {
    ssize_t r = ::write(fd, buffer + sent, len - sent);
    if (r > 0) {
      sent += static_cast<unsigned long>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // Because of the short-circuit, errno is only checked when r < 0.
    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return kSerialErr;
    short rev = 0;
    // A time-out fails the whole call, even when some bytes were already written.
    if (PollFd(fd, POLLOUT, dl, &rev) <= 0) return kSerialErr;
    if ((rev & (POLLHUP | POLLERR)) && !(rev & POLLOUT)) return kSerialErr;
  }
  if (wait_end_tx != 0) {
    // tcdrain has no bound; watch the output queue instead, within the same deadline.
    for (;;) {
      int queued = 0;
      // TIOCOUTQ gives the bytes still queued for output. Where it is unsupported, the code falls
      // back to the unbounded tcdrain.
      if (::ioctl(fd, TIOCOUTQ, &queued) != 0) {
        ::tcdrain(fd);
        break;
      }
      if (queued <= 0) break;
      if (dl.Expired()) return kSerialErr;
      // Polls the queue about every millisecond until it is empty or the deadline passes.
      SleepMS(1);
    }
  }
  return static_cast<long>(len);
}

void RS232Interface::WaitForTxEmpty() {
  if (fd >= 0) ::tcdrain(fd);
}

int RS232Interface::SerialFlushRx() {
  return fd >= 0 ? (::tcflush(fd, TCIFLUSH) == 0 ? 0 : -1) : -1;
}

int RS232Interface::SerialFlushTx() {
  return fd >= 0 ? (::tcflush(fd, TCOFLUSH) == 0 ? 0 : -1) : -1;
}

int RS232Interface::ModemLines(int set_bits, int clear_bits) {
  if (fd < 0) return -1;
  int lines = 0;
  if (::ioctl(fd, TIOCMGET, &lines) != 0) return -1;
  // Sets first, then clears, so a bit given in both is cleared.
  lines = (lines | set_bits) & ~clear_bits;
  return ::ioctl(fd, TIOCMSET, &lines) == 0 ? 0 : -1;
}

int RS232Interface::SetSerialDTR(int dtr) {
  return dtr ? ModemLines(TIOCM_DTR, 0) : ModemLines(0, TIOCM_DTR);
}

int RS232Interface::SetSerialRTS(int rts) {
  return rts ? ModemLines(TIOCM_RTS, 0) : ModemLines(0, TIOCM_RTS);
}

int RS232Interface::SetSerialRTSDTR(int state) {
  const int both = TIOCM_RTS | TIOCM_DTR;
  return state ? ModemLines(both, 0) : ModemLines(0, both);
}

int RS232Interface::GetSerialDSR() {
  int lines = 0;
  if (fd < 0 || ::ioctl(fd, TIOCMGET, &lines) != 0) return kSerialErr;
  // Returns the masked bit itself, not 0/1.
  return lines & TIOCM_DSR;
}

int RS232Interface::GetSerialCTS() {
  int lines = 0;
  if (fd < 0 || ::ioctl(fd, TIOCMGET, &lines) != 0) return kSerialErr;
  return lines & TIOCM_CTS;
}

int RS232Interface::SetSerialBreak(int state) {
  if (fd < 0) return -1;
  return ::ioctl(fd, state ? TIOCSBRK : TIOCCBRK, 0);
}

// Accepts the mask and does nothing with it.
void RS232Interface::SetSerialEventMask(long) {}

// Clears echo, canonical mode, signals, output processing and input translation, and sets 8 bits
// without parity. The speeds are left as they are.
void RS232Interface::cfmakeraw_forsun(termios* t) {
  if (t == nullptr) return;
  t->c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t->c_oflag &= ~OPOST;
  t->c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t->c_cflag &= ~(CSIZE | PARENB);
  t->c_cflag |= CS8;
  t->c_cc[VMIN] = 1;
  t->c_cc[VTIME] = 0;
}

int RS232Interface::fd_clear_flag(int d, int flags) {
  int fl = ::fcntl(d, F_GETFL, 0);
  if (fl < 0) return -1;
  // E.g. passing O_NONBLOCK makes the descriptor blocking again.
  return ::fcntl(d, F_SETFL, fl & ~flags) == 0 ? 0 : -1;
}

long RS232Interface::PendingBytes() const {
  int n = 0;
  // A failed query or a negative count reads as 0 pending bytes.
  if (fd < 0 || ::ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
  return n;
}
