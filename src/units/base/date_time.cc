/*
 * Reads and writes 14-character YYYYMMDDhhmmss stamps. MakeLocTm parses the six digit fields into
 * a calendar time, read as local time or UTC, and tDateTame fills, takes and formats a stamp. Most
 * formats of Get are slices of mcDT. eDTTref and the package names go through MakeLocTm, the names
 * as seconds since kNameEpoch.
 */
#include "units/base/date_time.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kStampLen = 14;
// Update package names count seconds from here.
constexpr char kNameEpoch[] = "20090101000000";

// The field of `width` digits at `pos`, or -1 when any of them is not a digit.
int ReadDigits(const char* pc, int pos, int width) {
  // The caller must supply at least pos + width readable bytes. "2024" at width 4 gives 2024.
  int v = 0;
  for (int i = pos; i < pos + width; ++i) {
    if (pc[i] < '0' || pc[i] > '9') return -1;
    v = v * 10 + (pc[i] - '0');
  }
  return v;
}

}  // namespace

long MakeLocTm(tm* poTm, const char* mcDaTin, char fLocal) {
  if (mcDaTin == nullptr) return -1;
  static const int kWidth[6] = {4, 2, 2, 2, 2, 2};
  int field[6];
  // The fields start at offsets 0, 4, 6, 8, 10 and 12: "20240315123000" gives 2024, 3, 15, 12, 30
  // and 0.
  for (int i = 0, pos = 0; i < 6; pos += kWidth[i], ++i) {
    field[i] = ReadDigits(mcDaTin, pos, kWidth[i]);
    if (field[i] < 0) return -1;
  }
  tm t{};
  // tm counts years from 1900 and months from 0, so 2024 becomes 124 and March becomes 2.
  t.tm_year = field[0] - 1900;
  t.tm_mon = field[1] - 1;
  t.tm_mday = field[2];
  t.tm_hour = field[3];
  t.tm_min = field[4];
  t.tm_sec = field[5];
  t.tm_isdst = -1;  // local stamps carry no DST mark: let the zone rules decide
  // A UTC stamp goes through timegm: mktime would read it as local time and daylight saving
  // would shift it.
  const time_t cal = fLocal ? mktime(&t) : timegm(&t);
  if (cal == static_cast<time_t>(-1)) return -1;
  if (poTm != nullptr) {
    tm out{};
    if ((fLocal ? localtime_r(&cal, &out) : gmtime_r(&cal, &out)) == nullptr) return -1;
    *poTm = out;
  }
  return static_cast<long>(cal);
}

bool tDateTame::Fill(bool fLocal) {
  const time_t now = time(nullptr);
  tm t{};
  char buf[32];
  if (now != static_cast<time_t>(-1) &&
      (fLocal ? localtime_r(&now, &t) : gmtime_r(&now, &t)) != nullptr &&
      strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &t) == kStampLen) {
    std::memcpy(mcDT, buf, kStampLen);
    return true;
  }
  std::memset(mcDT, ' ', kStampLen);
  return false;
}

bool tDateTame::Assign(const tString& oStr) {
  if (oStr.size() != kStampLen) return false;
  std::memcpy(mcDT, oStr.data(), kStampLen);
  return true;
}

void tDateTame::Get(tString& oStr, tDTType oDTT) const {
  char buf[32];
  switch (oDTT) {
    case eDTTyymmddhhmmss: oStr.assign(mcDT + 2, 12); return;
    case eDTTmmddhhmmss: oStr.assign(mcDT + 4, 10); return;
    case eDTThhmm: oStr.assign(mcDT + 8, 4); return;
    case eDTThhmmss: oStr.assign(mcDT + 8, 6); return;
    case eDTTyymmdd: oStr.assign(mcDT + 2, 6); return;
    case eDTTref: {
      tm t{};
      if (MakeLocTm(&t, mcDT, 1) == -1) {
        oStr.clear();
        return;
      }
      const int year = t.tm_year + 1900;
      // The double modulo keeps the digit non-negative for a negative year. tm_yday counts from 0,
      // so 2024-03-15 at 14h gives "407514".
      std::snprintf(buf, sizeof buf, "%1d%03d%02d", (year % 10 + 10) % 10, t.tm_yday + 1,
                    t.tm_hour);
      oStr = buf;
      return;
    }
    case eDTTvmft:
    case eDTTvmfi: {
      const long stamp = MakeLocTm(nullptr, mcDT, 0);
      const long epoch = MakeLocTm(nullptr, kNameEpoch, 0);
      if (stamp == -1 || epoch == -1) {
        oStr.clear();
        return;
      }
      // 2009-01-01 00:01:40 UTC gives 100 seconds, which formats as "00000064.zip".
      const unsigned seconds = static_cast<unsigned>(static_cast<unsigned long>(stamp) -
                                                     static_cast<unsigned long>(epoch));
      std::snprintf(buf, sizeof buf, oDTT == eDTTvmft ? "%08x.zip" : "%08x.001", seconds);
      oStr = buf;
      return;
    }
    case eDTTasis:
    default: oStr.assign(mcDT, kStampLen); return;
  }
}

bool tDateTame::Convert(tString& oInOut, tDTType oDTT) {
  if (!Assign(oInOut)) return false;
  Get(oInOut, oDTT);
  return true;
}
