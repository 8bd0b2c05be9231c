// The update exchange by script: over one open channel to the update server, fetch
// "script.txt", then carry out its lines one after another: "!R #<name>:" uploads a file (the
// version text for "ver.info"), "!S #<name>:" downloads one (resumably, recorded in the update
// list; "update_vm.zip" becomes a package "<8 hex digits>.001" for the installer), "!E" ends
// the script. The exchange succeeds when every line before the end line did.
//
// Names from the script are used only when they are plain names: not empty, "." or "..", no
// "/", no control character, not the list, its lock file or temporary file, not the script,
// not a name ending in ".tmp". Any other name fails its line.
//
// Log lines: "[VeltaM::Update] verslist broken", "[VeltaM::Update] script size: %d",
// "[VeltaM::Update] script: %s-%s [%d/%d]", "[VeltaM::Update] update: %s [%d]",
// "[VeltaM::Update] script: ok" (level 150); and "[VeltaM::Update] <name> not written:
// <reason>" when a download cannot be written, with "; the partial download is removed" when
// the disk is full (level 150).
//
// Thread safety: one thread (the update device's) per object.
#pragma once

#include <string>
#include <vector>

#include "proxy/update/updtlist.h"
#include "units/base/types.h"
#include "units/chan/channel.h"

// The paths and addresses of one exchange.
struct ChInfo {
  tString sHost;      // the [FT] ADDR text, sent as the Host line
  tString sUpDir;     // <home>UPLOAD/<terminal id>/
  tString sDownDir;   // <home>DOWNLOAD/<terminal id>/
  tString sUpUrl;     // /update/upload?tid=<terminal id>&gid=<group id>
  tString sDownUrl;   // /update/download?tid=<terminal id>&gid=<group id>
  tString sTid;       // "TM.TID" without leading zeros ("0" when all zeros)
  tString sGid;       // "TM.GID" as it stands
  tString sVerInfo = "ver.info";
  tString sScript = "script.txt";
  tString sPackage = "update_vm.zip";

  // Download directory + "script.txt".
  tString ScriptPath() const { return sDownDir + sScript; }
};

class SLine;

class fi_transport : public ChInfo {
 public:
  // Fills the texts from the host, the two roots (ending in "/"), the terminal id and the
  // group id.
  fi_transport(const tString& oHost, const tString& oUpRoot, const tString& oDownRoot,
               const tString& oTid, const tString& oGid);

  // pccPath + "?tid=" + terminal id + "&gid=" + group id (the group id percent-encoded).
  tString appendIds(const char* pccPath) const;
  // Carries out the exchange over the open channel; true when the whole script succeeded.
  bool work(IChannel* poChannel);

  // The biggest script that is read.
  static constexpr long kMaxScriptBytes = 1 << 20;
};

// One line of the script.
class SLine {
 public:
  // Parses oLine (without its LF; a CR before the LF stays). Appends it to oList and returns
  // true when it is a script line: at least three characters, "!" first, the kind second,
  // the rest from the fourth on; for a kind other than "E" the rest must hold a name.
  static bool put(const tString& oLine, std::vector<SLine>& oList);
  // The name in oRest: after the first "#", up to the next ":" after it or, when there is
  // none, up to the next "#", every blank removed. False when there is none or it is empty.
  static bool parseName(const tString& oRest, tString& oName);
  // True when oName may name a file of the exchange (see the top of this file).
  static bool NameUsable(const tString& oName);

  bool isEOF() const { return sKind == "E"; }
  // Carries out the line; true on success. Logs its "script:" line.
  bool process(IChannel* poChannel, ChInfo& oInfo, FListStorage& oList);
  // Length and CRC of the list's entry for pccName into oStat; false when there is no usable
  // entry (oStat then keeps 0 and 0).
  static bool getStatFromStorage(const char* pccName, int& iLen, unsigned short& usCrc,
                                 FListStorage& oList);
  // "&<length>&<CRC>" of a local file; false when it cannot be read.
  static bool getStatFromFile(const char* pccPath, tString& oOut);
  // For "update_vm.zip": renames it to a new package name (out) and records that as [LAST] HI.
  // Other names: true, out empty.
  bool update(ChInfo& oInfo, FListStorage& oList, tString& oOut);

  tString sKind;  // "R", "S", "E" or another character
  tString sRest;  // the line from its fourth character on
  tString sName;  // the file name taken from the rest
};

// A channel probe: downloads "script.txt" from "/update/download" into oDir, then uploads the
// version text of oId as "ver.info" to "/update/upload" (empty Host line), ignoring both
// results.
void test(IChannel* poChannel, tString& oDir, tString& oId);
