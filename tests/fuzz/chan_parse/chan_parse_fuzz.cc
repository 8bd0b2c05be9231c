// Feeds arbitrary bytes to the parsers of channel texts: ADDR and TO of the configuration and
// of the terminal's connection requests, serial parameters, device names. Checks what callers
// rely on: an accepted address has a port in range and splits the text exactly, an accepted
// number is the whole text, and nothing is read or written past the given bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "units/chan/channel.h"
#include "units/chan/chanparse.h"
#include "units/chan/scrambler.h"
#include "units/chan/serial.h"
#include "units/chanfactory/chanfactory.h"

using namespace kivchan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);

  std::string host;
  long port = -5;
  bool server = false;
  if (SplitChannelAddr(in, host, port, server)) {
    if (port < 0 || port > 65535) std::abort();
    if (in.compare(0, host.size() + 1, host + ":") != 0) std::abort();
    if (server != host.empty()) std::abort();
  }

  long serialPort = 0;
  std::string parm;
  if (ParseSerialAddr(in, serialPort, parm)) {
    if (serialPort == -1) {
      if (in.find("dev", 1) == std::string::npos) std::abort();
    } else if (serialPort < 0 || parm.size() >= in.size()) {
      std::abort();
    }
  }
  tChanellCfg cc(eCTrs232);
  cc.oInitS = in;
  long namePort = 0;
  tString nameParm;
  if (NameRS232(cc, namePort, nameParm) != ParseSerialAddr(in, serialPort, parm)) std::abort();

  long speed = 0;
  int bits = 0, parity = 0, stops = 0;
  if (ParseSerialParams(in, speed, bits, parity, stops)) {
    if (speed < 0 || speed > 999999999 || bits < 0 || stops < 0) std::abort();
  }

  // A time-out text: a number only when the whole text is one.
  const long timeout = WholeDecimalOrZero(in);
  if (timeout != 0 && (in.empty() || in.find_first_not_of("+-0123456789") != std::string::npos))
    std::abort();

  // Device names of any length: at most 255 bytes are kept, nothing is written beyond.
  RS232Interface port0(0);
  port0.SetDevName(data, static_cast<int>(size < 100000 ? size : 100000));

  // The scrambler with the input as key and buffer: unscrambling undoes scrambling.
  std::vector<char> buf(data, data + size);
  const std::string key = in.substr(0, in.find('\0'));
  axcoder(buf.data(), buf.size(), key.c_str(), 1);
  axcoder(buf.data(), buf.size(), key.c_str(), 0);
  if (size > 0 && std::memcmp(buf.data(), data, size) != 0) std::abort();
  return 0;
}
