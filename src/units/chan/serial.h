// RS232Interface: one POSIX serial port (termios) in raw 8-bit mode.
//
// A port is a number 1..256 (/dev/ttyS0../dev/ttyS255) or a device path set with SetDevName
// before opening. Reads wait at most read_total_timeout milliseconds in all (0: return at once
// with what has arrived); writes send everything, bounded by the time the line needs plus a
// margin, so a stalled line (flow control, a peer that never reads) cannot hang the caller.
// A device without modem lines (a pseudo-terminal) is fine: the modem-line steps are skipped.
//
// Results: 0 for success and -16 (kSerialErr) for failure unless said otherwise.
// Thread safety: one port is used by one thread at a time. SetNumberedPortFormat may be
// called from any thread, but before the ports it concerns are opened.
#pragma once

#include <termios.h>

#include <string>

class RS232Interface {
 public:
  static constexpr int kSerialErr = -16;

  // Sets the defaults and opens port com_no (0 opens nothing).
  explicit RS232Interface(int com_no);
  virtual ~RS232Interface();
  RS232Interface(const RS232Interface&) = delete;
  RS232Interface& operator=(const RS232Interface&) = delete;

  // Opens devName, or else numbered port no (1..256); -16 when neither applies or the open or
  // the initial settings (raw, 9600 baud, stored size/parity/stops/flow) fail.
  int OpenSerial(int no);
  // Closes the port when open and forgets the device name.
  void CloseSerial();
  // Stores a device path for the next OpenSerial; ignored when len >= 256 or name is null.
  // A name in double quotes is stored without them.
  void SetDevName(const unsigned char* name, int len);

  // Stores each valid argument (speed 300..115200, bits 1..16, parity 'N'/'E'/'O', stops 1/2,
  // flow 0..2; anything else keeps the stored value) and applies them with the line rate
  // taken from speed itself (300..230400, otherwise 9600). -16 when closed or not applied.
  int SetSerialParams(long speed, int bits, int parity, int stops, int flow_control);
  // Values >= 0 are stored (total and interval read time-out, ms); negatives keep the old.
  int SetSerialTimeouts(long init_read, long while_read);

  // Reads up to len bytes within read_total_timeout. Returns the count (len when all came,
  // fewer when the time ran out or the line hung up after some bytes), -16 when closed, on a
  // read error, or on a hang-up before any byte.
  long ReadSerial(unsigned char* buffer, unsigned long len);
  // Writes all len bytes; with wait_end_tx also waits until the line has sent them. Returns
  // len, or -16 when closed, on a write error or when the line does not take the bytes in time.
  long WriteSerial(const unsigned char* buffer, unsigned long len, int wait_end_tx);

  void WaitForTxEmpty();
  int SerialFlushRx();  // 0, or -1 when closed or failed
  int SerialFlushTx();
  // Modem lines: 0 or -1 (the ioctl's result; -1 also when closed or there are none).
  int SetSerialDTR(int dtr);
  int SetSerialRTS(int rts);
  int SetSerialRTSDTR(int state);
  // The DSR (0x100) or CTS (0x20) bit; -16 when the lines cannot be read.
  int GetSerialDSR();
  int GetSerialCTS();
  // Starts (non-zero) or ends a break; the control call's result (-1 when closed).
  int SetSerialBreak(int state);
  void SetSerialEventMask(long mask);

  // Raw mode for platforms without cfmakeraw.
  static void cfmakeraw_forsun(termios* t);
  // Clears file status flags; 0 or -1.
  static int fd_clear_flag(int fd, int flags);

  // Turns t into the raw settings of the stored size, parity, stop bits and flow control at
  // the line rate of speed (what SetSerialParams applies after storing its arguments).
  void FillLineSettings(termios& t, long speed) const;

  // Bytes waiting to be read (FIONREAD); 0 when closed or it cannot be asked.
  long PendingBytes() const;
  bool IsOpen() const { return fd >= 0; }
  int Handle() const { return fd; }

  // The path of numbered ports: a format with one "%d", given the port number minus one.
  // Default "/dev/ttyS%d". Tests point it at pseudo-terminals. False (and no change) for a
  // format without exactly one "%d" or with any other '%'.
  static bool SetNumberedPortFormat(const std::string& fmt);
  static std::string NumberedPortPath(int no);

  long read_total_timeout = 0;
  long read_interval_timeout = 0;
  long actual_speed = 9600;
  int actual_bits = 8;
  int actual_parity = 'N';
  int actual_stops = 1;
  int actual_flowcontrol = 0;

 protected:
  // Closes the descriptor but keeps the device name for the next OpenSerial.
  void CloseKeepName();

  int fd = -1;
  termios old_termios{};
  unsigned char devName[256] = {};

 private:
  int ModemLines(int set_bits, int clear_bits);
  long long WriteBoundMs(unsigned long len) const;
};
