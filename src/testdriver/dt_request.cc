/*
 * Turns the test driver's command line into a tDtCommand and builds the request message from it.
 * ParseDtCommand removes a leading option and a trailing break count and pads the terminal id. It
 * then hands the operation and its remaining arguments to BuildOperation, which picks the
 * two-character work id and lays out the data fields with Amount and Code. Errors travel in the
 * returned command's oError, from which oProblem is derived. DtRequest frames a work id, terminal
 * id and data with the EFTP header and gives an empty string when the result does not fit.
 */
#include "testdriver/dt_request.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "units/eftp/header.h"

const char kDtDefaultTid[] = "12345678";
const char kDtUsage[] =
    "usage: kiv_dt [-E | -N] [<terminal id> [<operation> [<argument> ...]]] [b<count>]";

namespace {

constexpr size_t kRequestMax = kMsgBufLen;

enum tShape {
  eAmountTrack,       // A [+ track]
  eAmountCodeTrack,   // A + C [+ track]
  eRef,               // R
  eRefAmountCorr,     // R + A [+ corrected amount]
  eNone,              // nothing (further arguments ignored)
  eReportType,        // the first character of the report type
  eRefAmount,         // R + A
  eFlagTypeData,      // flag + type (4) [+ data]
  eClass8,            // A + C + card (12) + card type
  eClass8Reversal,    // card (12) + A + C + card type + ESC [+ corrected amount]
};

struct tDtOperation {
  const char* pccOps;  // operation characters (after ":" for class 8)
  char cFirst;         // first character of the work id; 0: the operation character itself
  tShape oShape;
  int iMin, iMax;      // arguments
  const char* pccCountError;
};

// BuildOperation searches these rows in order. The first row whose pccOps contains the operation
// character gives the work id (cFirst, then the character: '0' gives "10"), the data layout and
// the allowed argument counts. Characters in no row go to WidOf.
const tDtOperation kDtOperations[] = {
    {"0123458DFIJKLMNOPQ", '1', eAmountTrack, 1, 2, "KIV_DT: only amount or tr2 may be prersent"},
    {"67E", '1', eAmountCodeTrack, 2, 3,
     "KIV_DT: only amount, authcode and track info may be present"},
    {"9", '1', eRef, 1, 1, "KIV_DT: only ref num may be present"},
    {"ABCGH", '1', eRefAmountCorr, 2, 3,
     "KIV_DT: only ref num, amount and corr amount may be present"},
};

// Work ids of the operations outside kDtOperations; nullptr marks an unsupported character.
const char* WidOf(char cOp) {
  switch (cOp) {
    case '#': return "21";
    case '*': return "25";
    case '$': return "23";
    case '?': return "20";
    case '!': return "26";
    case '=': return "37";
    default: return nullptr;
  }
}

// Zero-pads on the left to twelve characters, so "150" becomes "000000000150"; a longer text keeps
// its last twelve.
tString Amount(const tString& oText) {
  tString oOut;
  LeftPad(oOut, 12, '0', oText.c_str());
  return oOut;
}

// Space-pads on the right to six characters, so "AB" becomes "AB    "; a longer text keeps its
// first six.
tString Code(const tString& oText) {
  tString oOut;
  RightPad(oOut, 6, ' ', oText.c_str());
  return oOut;
}

bool CountOk(size_t n, int iMin, int iMax) {
  return static_cast<int>(n) >= iMin && static_cast<int>(n) <= iMax;
}

// Builds cmd's work id and data; false with cmd.oError set for a wrong argument count.
bool BuildOperation(tDtCommand& cmd, const tString& oOp, const std::vector<tString>& a) {
  const char c = oOp[0];
  // This check must come before any strchr, because strchr matches the terminating null. An empty
  // operation (ParseDtCommand passes "\0") would otherwise hit the first table row.
  if (c == '\0') {
    cmd.oError = "KIV_DT: COp is unsupport";
    return false;
  }
  if (c == ':') {
    const char c2 = oOp.size() > 1 ? oOp[1] : '\0';
    // The c2 != '\0' test is there for the same strchr reason. For example, ":1" with arguments
    // 150 AB 1234 X gives work id "81" and data "000000000150AB    000000001234X".
    if (c2 != '\0' && std::strchr("0146", c2) != nullptr) {
      if (a.size() != 4) {
        cmd.oError = "KIV_DT: only amount, conf code, card info and card type may be present";
        return false;
      }
      tString oCard;
      LeftPad(oCard, 12, '0', a[2].c_str());
      cmd.oData = Amount(a[0]) + Code(a[1]) + oCard + a[3];
    } else if (c2 == 'A') {
      if (!CountOk(a.size(), 4, 5)) {
        cmd.oError =
            "KIV_DT: only card info, amount, conf code, card type and corr amount may be present";
        return false;
      }
      tString oCard;
      LeftPad(oCard, 12, '0', a[0].c_str());
      // The ESC separates the card type from the optional corrected amount.
      cmd.oData = oCard + Amount(a[1]) + Code(a[2]) + a[3] + "\x1b";
      if (a.size() == 5) cmd.oData += Amount(a[4]);
    } else {
      cmd.oError = "KIV_DT: incorrect code operation";
      return false;
    }
    cmd.mcWid[0] = '8';
    cmd.mcWid[1] = c2;
    return true;
  }
  for (const tDtOperation& op : kDtOperations) {
    if (std::strchr(op.pccOps, c) == nullptr) continue;
    if (!CountOk(a.size(), op.iMin, op.iMax)) {
      cmd.oError = op.pccCountError;
      return false;
    }
    cmd.mcWid[0] = op.cFirst;
    cmd.mcWid[1] = c;
    switch (op.oShape) {
      case eAmountTrack:
        cmd.oData = Amount(a[0]) + (a.size() > 1 ? a[1] : tString());
        break;
      case eAmountCodeTrack:
        cmd.oData = Amount(a[0]) + Code(a[1]) + (a.size() > 2 ? a[2] : tString());
        break;
      case eRef:
        cmd.oData = Amount(a[0]);
        break;
      case eRefAmountCorr:
        cmd.oData = Amount(a[0]) + Amount(a[1]) + (a.size() > 2 ? Amount(a[2]) : tString());
        break;
      default:
        break;
    }
    return true;
  }
  const char* pccWid = WidOf(c);
  if (pccWid == nullptr) {
    cmd.oError = "KIV_DT: COp is unsupport";
    return false;
  }
  cmd.mcWid[0] = pccWid[0];
  cmd.mcWid[1] = pccWid[1];
  switch (c) {
    case '#':
      cmd.oData.clear();
      return true;
    case '*':
      if (a.size() != 1) {
        cmd.oError = "KIV_DT: only report type may be present";
        return false;
      }
      cmd.oData = a[0].substr(0, 1);
      return true;
    case '$':
      if (a.size() != 2) {
        cmd.oError = "KIV_DT: only ref num and amount";
        return false;
      }
      cmd.oData = Amount(a[0]) + Amount(a[1]);
      return true;
    case '?':
    case '!':
      if (a.size() != 1) {
        cmd.oError = "KIV_DT: only ref num may be present";
        return false;
      }
      cmd.oData = Amount(a[0]);
      return true;
    // Only '=' reaches here, since WidOf returns non-null for just these six characters. Arguments
    // 0 12 abc give "00012abc": the flag's first byte, the type padded to "0012", then the data.
    default: {  // '='
      if (!CountOk(a.size(), 2, 3)) {
        cmd.oError = "KIV_DT: only flag, type, and opt data may be present";
        return false;
      }
      tString oType;
      LeftPad(oType, 4, '0', a[1].c_str());
      cmd.oData = a[0].substr(0, 1) + oType + (a.size() > 2 ? a[2] : tString());
      return true;
    }
  }
}

}  // namespace

// With a null data, str itself is padded or cut. A negative iLen is taken as 0 and empties str.
void LeftPad(tString& str, int iLen, char ch, const char* data) {
  if (data != nullptr) str = data;
  if (iLen < 0) iLen = 0;
  const size_t lLen = static_cast<size_t>(iLen);
  if (str.size() < lLen) {
    str.insert(0, lLen - str.size(), ch);
  } else if (str.size() > lLen) {
    str.erase(0, str.size() - lLen);
  }
}

void RightPad(tString& str, int iLen, char ch, const char* data) {
  if (data != nullptr) str = data;
  if (iLen < 0) iLen = 0;
  str.resize(static_cast<size_t>(iLen), ch);
}

tDtCommand ParseDtCommand(const std::vector<tString>& oArgs) {
  tDtCommand cmd;
  size_t lFirst = 0;
  size_t lEnd = oArgs.size();
  // Only the first argument is looked at as an option.
  if (lFirst < lEnd && !oArgs[lFirst].empty() && oArgs[lFirst][0] == '-') {
    const tString& oOpt = oArgs[lFirst];
    if (oOpt == "-h" || oOpt == "--help" || oOpt == "-?") {
      cmd.fHelp = true;
      return cmd;
    }
    // One letter, as "-N": "--help" or "-100" taken for "no login" would run the rest anyway.
    if (oOpt.size() != 2 || std::isalpha(static_cast<unsigned char>(oOpt[1])) == 0) {
      cmd.oError = "KIV_DT: unknown option " + oOpt;
      cmd.oProblem = "unknown option " + oOpt;
      return cmd;
    }
    // Any accepted letter other than E, such as -N or -x, means no login.
    cmd.oLogin = oOpt == "-E" ? eDtLoginExtended : eDtLoginNone;
    ++lFirst;
  }
  // A last argument beginning with 'b' is taken as the break count, so a lone last terminal id
  // beginning with 'b' is read as a count. atoi of "bx" gives 0, and then no break is asked for.
  if (lFirst < lEnd && !oArgs[lEnd - 1].empty() && oArgs[lEnd - 1][0] == 'b') {
    cmd.iBreak = std::atoi(oArgs[lEnd - 1].c_str() + 1);
    --lEnd;
  }
  if (lFirst < lEnd) {
    // A long id is refused rather than passed on, because LeftPad would keep only its last ten
    // characters.
    if (oArgs[lFirst].size() > static_cast<size_t>(kEFTPTidLen)) {
      cmd.oError = "KIV_DT: TId is longer than 10 characters: " + oArgs[lFirst];
      cmd.oProblem = "the terminal id \"" + oArgs[lFirst] + "\" is longer than 10 characters";
      return cmd;
    }
    LeftPad(cmd.oTid, 10, '0', oArgs[lFirst].c_str());
    ++lFirst;
  } else {
    cmd.fDefaultTid = true;
    LeftPad(cmd.oTid, 10, '0', kDtDefaultTid);
  }
  if (lFirst < lEnd) {
    // An empty operation becomes "\0", so oOp[0] is defined in BuildOperation and is reported as
    // unsupported.
    const tString oOp = oArgs[lFirst].empty() ? tString(1, '\0') : oArgs[lFirst];
    const std::vector<tString> oFields(oArgs.begin() + static_cast<long>(lFirst) + 1,
                                       oArgs.begin() + static_cast<long>(lEnd));
    cmd.fOperation = BuildOperation(cmd, oOp, oFields);
    // The driver's own line without its "KIV_DT: " says what is wrong.
    if (!cmd.oError.empty()) cmd.oProblem = cmd.oError.substr(cmd.oError.find(": ") + 2);
  }
  return cmd;
}

// pcWid must point to at least two characters. The result is empty when EFTPMakeHeader returns 0
// or the message is longer than kRequestMax.
tString DtRequest(const char* pcWid, const tString& oTid, const tString& oData) {
  tString oMsg;
  const tEFTPWorkId oWId = EFTPWorkIdOf(static_cast<unsigned char>(pcWid[0]),
                                        static_cast<unsigned char>(pcWid[1]));
  if (EFTPMakeHeader(oMsg, oWId, &oTid, &oData) == 0 || oMsg.size() > kRequestMax) return tString();
  return oMsg;
}
