// EP_Chq: the till's slip templates and slip message file, and the filling of slip lines.
//
// Five templates ("PT.D", "QT.D", "VT.D", "DT.D", "RT.D") are plain text files, one template
// line per file line; the LF ends a line and the CR before it stays as the line's last
// character, which filling removes. A file that ends with a line end yields one more, empty,
// line; the last template line of every copy is replaced by a single CR (the slip's end).
//
// A field is "\x" followed by one or more hexadecimal digits; its number is their value and its
// key is "x" followed by the digits as written. Filling replaces each field by a value from the
// transaction's field tree or from section "RUS" of the message file "cheque.msg", placed at the
// field, centred in the line or ending where the field ends; some fields drop the whole line.
// Card numbers are always printed masked (all but the last four characters replaced by "*").
//
// Ownership: EP_Chq owns its templates, its report lines and its message file object.
// Not thread-safe: the till device uses it from one thread.
#pragma once

// SimpleIni reads bytes as they are; its wide-character conversion is not wanted.
#include "units/ini/ini.h"

#include <string>
#include <vector>

#include "units/base/types.h"
#include "units/tree/squeezet.h"

typedef CSimpleIniA SimpleCfg;
typedef std::vector<tString> tStrVec;

// Placement of a field's value.
enum tEPCType {
  eEPCTnone = 0,    // drop the line
  eEPCTcur = 1,     // at the field
  eEPCTcenter = 2,  // centred in the line
  eEPCTright = 3,   // ending where the field ends
  eEPCTleft = 4,    // produced by no field
};

class EP_Chq {
 public:
  enum tType {
    eTypeNone = -1,
    eTypeStd = 0,     // "PT.D"
    eTypeQVoid = 1,   // "QT.D"
    eTypeVoid = 2,    // "VT.D"
    eTypeDublic = 3,  // "DT.D"
    eTypeReport = 4,  // "RT.D"
    eType_N = 5
  };
  enum tFmt { eFmtNone = -1, eFmtStd = 0, eFmt_N = 1 };
  // Status of the slip copy; the lowest bit: the copy carries the signature lines.
  enum tSts { eStsEmpty = 0, eStsSig = 1 };

  struct tPack {
    tStrVec oTemplate;
    int oLineCur = 0;
    int oLineMax = 0;
    bool fReportDue = true;  // the report is built when this copy reaches it first
  };

  // Largest template or message file read; a larger file is refused as not a slip file, and so
  // is, without waiting, one that is not a regular file (a FIFO, a directory: the log names it).
  static constexpr long kMaxFileBytes = 1 << 20;

  EP_Chq();
  ~EP_Chq();
  EP_Chq(const EP_Chq&) = delete;
  EP_Chq& operator=(const EP_Chq&) = delete;

  // Loads template oT from pccPath + its file name ("PT.D" for any number outside 1 to 4).
  // True when the file was read. False for a number outside 0 to 4 and when the file cannot be
  // read or is larger than kMaxFileBytes; the template is then empty.
  bool LoadT(const char* pccPath, tType oT);
  // Loads pccPath + "cheque.msg" into the message file on top of what it holds; true only when
  // the INI reader reports success.
  bool LoadB(const char* pccPath);
  // Rewinds template oT; false for a number outside 0 to 4 or an empty template.
  bool ResetT(tType oT);
  // Empties template oT and rewinds it; false for a number outside 0 to 4.
  bool FreeT(tType oT);
  // The next line of a slip from template oT into oLine; false (oLine empty) when the template
  // is exhausted or oT is outside 0 to 4. With eFmtStd the fields are filled from oSTin.
  bool GetNextLine(tString& oLine, SqueezeT& oSTin, tType oT, tFmt oFmt, tSts oSts);

  // Builds the report lines of "EF.REP" of oSTin into oReport; true when a report was built.
  bool PrepReport(SqueezeT& oSTin, tFmt oFmt, tSts oSts);
  // Append the lines of the full and of the list report for the report text oRep, consuming
  // it item by item; always true.
  bool PrepReportF(SqueezeT& oSTin, tFmt oFmt, tSts oSts, tString& oRep);
  bool PrepReportL(SqueezeT& oSTin, tFmt oFmt, tSts oSts, tString& oRep);

  // Read access for the till device and the tests.
  const tPack& Pack(tType oT) const { return moPack[oT]; }
  const tStrVec& Report() const { return oReport; }
  SimpleCfg& MsgB() { return oMsgB; }

 private:
  void AppendReportLine(const char* pccKey, SqueezeT& oST, tFmt oFmt, tSts oSts);

  tPack moPack[eType_N];
  tStrVec oReport;
  SimpleCfg oMsgB;
};

// Fills the fields of one line in place (see the header comment). A line whose field asks for
// it becomes empty. Afterwards a line longer than one character loses its last character (the
// template's CR, or the last character of a value that ran over the line's end).
void EP_Chq_ReformLineStd(SimpleCfg& oMsgB, tString& oLine, SqueezeT& oSTin, EP_Chq::tFmt oFmt,
                          EP_Chq::tSts oSts);
// The value and placement of field ulId; oVal comes in holding the field's key and goes out
// holding the value. True when a value was set; oEPCT eEPCTnone drops the line.
bool EP_Chq_ReturnVal(SimpleCfg& oMsgB, unsigned long ulId, tString& oVal, SqueezeT& oSTin,
                      tEPCType& oEPCT, EP_Chq::tSts oSts);
// The value of field oName ("NAME=value,") of one report item; empty when absent or when no ","
// follows it. Leading blanks are removed; "NC", "VC" and "CE" are filled to three places.
void EP_Chq_FindField(const tString& oLine, const tString& oName, tString& oVal);

// Value helpers.
// Puts "(X) " in front of oVal (nlVal is not used).
void InsertACType(tString& oVal, long nlVal);
// Appends the text of response code nlVal (MakeRCD with mask 0xFF and 8 bits).
void AppendRCD(tString& oVal, long nlVal);
// A 14-character time stamp (YYYYMMDDhhmmss) to "DD/MM/YYYY"; other lengths: unchanged, false.
bool ReformDDTtoD(tString& oVal);
// A 14-character time stamp to "hh:mm"; other lengths: unchanged, false.
bool ReformDDTtoT(tString& oVal);
// Keeps the last four characters.
void ReformRfnToChq(tString& oVal);
// Amount in minor units to its printed form: "." before the last two digits, leading "0"
// removed, "0.00" for zero ("000000012345" gives "123.45", "000000000050" gives ".50").
void ReformAmount(tString& oVal);
