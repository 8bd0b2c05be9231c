// A cash desk reduced to its launcher, for the tests that kill a cash desk while its proxy
// works.
//
//   launcher_desk <own directory> <terminal id>
//
// Starts the proxy as a session does (MonoS with a new pipe pair), prints "<result> <proxy
// pid>" (pid 0 when none runs) and waits for the end of its standard input; then it ends the
// operation as a session does (DoAuthE: waits for the proxy, releases the terminal's lock).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cashdesk/launcher/launcher.h"
#include "units/proc/pipes.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: launcher_desk <own directory> <terminal id>\n");
    return 2;
  }
  UnnamedPipes oPipes;
  if (!oPipes.Open()) return 3;
  std::string oTag = std::string(argv[1]) + "[MonoS]";
  std::string oHandle = oPipes.Export();
  std::string oPath = "\"some.cfg\"";
  std::string oId = argv[2];
  char* mpcArgV[] = {&oTag[0], &oHandle[0], &oPath[0], &oId[0], nullptr};
  VeltaSGlData_tag oVSGD;
  const int iResult = MonoS(4, mpcArgV, &oVSGD);
  const int iPid = oVSGD.pvExHandle ? static_cast<int>(oVSGD.pvExHandle->Pid()) : 0;
  std::printf("%d %d\n", iResult, iPid);
  std::fflush(stdout);
  char mcByte;
  while (read(0, &mcByte, 1) > 0) {
  }
  DoAuthE(&oVSGD);
  return 0;
}
