#include "units/proc/pipedata.h"

#include <cstring>

#include "log/slogger.h"

PipeData::PipeData() { std::memset(Data, 0, sizeof(Data)); }

int PipeData::WriteBlock(const char* sData, short Len) {
  if (Len < 0 || (sData == nullptr && Len > 0)) return -1;
  std::lock_guard<std::mutex> guard(oLock);
  if (PosR > 0 && PosR == PosW) PosR = PosW = 0;
  if (PosW + static_cast<int>(sizeof(short)) + Len > kSize) return -1;
  std::memcpy(Data + PosW, &Len, sizeof(short));
  if (Len > 0) std::memcpy(Data + PosW + sizeof(short), sData, static_cast<size_t>(Len));
  PosW += static_cast<int>(sizeof(short)) + Len;
  return Len;
}

int PipeData::ReadBlock(char* rData, short Size) {
  std::lock_guard<std::mutex> guard(oLock);
  if (PosW - PosR < 1) return 0;
  short len;
  std::memcpy(&len, Data + PosR, sizeof(short));
  PosR += static_cast<int>(sizeof(short)) + len;
  if (len > Size || (rData == nullptr && len > 0)) {
    KIV_LOG(300, "[PipeData] Block of %d bytes does not fit %d, dropped", len, Size);
    return -1;
  }
  if (len > 0) std::memcpy(rData, Data + PosR - len, static_cast<size_t>(len));
  return len;
}
