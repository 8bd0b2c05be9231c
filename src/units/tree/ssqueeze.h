// SSqueeze: the stamp-checked cursor of the field tree, and the number/text conversions that
// the whole system shares.
//
// A stamp is a 64-bit word: the clock tick count (PClock) of the last change in the high half,
// a change counter in the low half. A field tree is itself an SSqueeze bound to its own stamp
// word (a "holder"); every cursor it hands out remembers a node address together with the
// stamp of that moment and resolves to the node only while the tree's stamp is unchanged.
//
// Thread safety: SSqueeze has no lock. A cursor is read by the thread that uses its tree.
// fmtLongToString and fmtGetLong keep no state and may run on any thread.
#pragma once

#include <cstdint>

#include "units/base/types.h"

typedef uint64_t tULong;
typedef tULong* ptULong;

// Format flags of fmtLongToString / fmtGetLong. Combinable; the named combinations are given.
enum tFmt : int {
  eFnone = 0,
  eFdec = 1,  // decimal (wins over eFhex)
  eFajl = 2,  // align left: the fill goes on the right (wins over eFajr)
  eFajr = 4,  // align right: the fill goes on the left, a minus sign stays next to the digits
  eFhex = 8,  // hexadecimal, upper-case digits, no prefix when writing
  eFdecajl = 3,
  eFdecajr = 5,
  eFhexajl = 10,
  eFhexajr = 12,
};
constexpr tFmt operator|(tFmt a, tFmt b) { return static_cast<tFmt>(int(a) | int(b)); }

class SSqueeze {
 public:
  typedef tString string_type;

  // A cursor to nothing, bound to no tree.
  constexpr SSqueeze() : pvSome(nullptr), pulGlobal(nullptr), ulLocal(0) {}

  // The stamp that follows ulGlobal: (PClock() << 32) | ((ulGlobal + 1) & 0xFFFFFFFF). Two calls
  // within one clock tick still differ because the low half counts.
  static tULong ss_make(tULong ulGlobal);

  // Renews the holder's stamp. A cursor (ulLocal != 0) is left alone. When the holder is not
  // bound yet and pulGlb is given, it is bound to *pulGlb, which is set to 0 first. A holder that
  // is bound to no word has nothing to renew: the call then does nothing.
  void ss_next(ptULong pulGlb);

  // A cursor to pvSm under the holder's current stamp. An unbound holder gives a cursor that
  // never resolves.
  SSqueeze ss_put(void* pvSm) const;

  // The cursor's node while its tree's stamp is still the one it was made under; otherwise
  // none (always none for SQNull and for a holder). The tree must still live: a cursor is
  // never used after its tree is destroyed.
  void* ss_get() const;

  // The stamp word the cursor is bound to (none for SQNull): lets a tree tell its own cursors
  // from those of another tree.
  const tULong* ss_owner() const { return pulGlobal; }

  // Writes `in` as text into `out` (emptied first) and returns the text's length.
  // Base: eFdec decimal, else eFhex upper-case hexadecimal (a negative number as its 64-bit
  // two's complement), else decimal. When iPadL > 0 the text is filled with cFill up to iPadL
  // characters: on the right with eFajl, otherwise on the left (before a minus sign). A text
  // longer than iPadL is never cut.
  static int fmtLongToString(long in, string_type& out, int iPadL, tFmt oFmt, char cFill);

  // Reads the whole NUL-terminated text as one signed 64-bit number: an optional "+" or "-",
  // then digits. Base: eFdec decimal; else eFhex hexadecimal with an optional "0x"/"0X"; else
  // by the text: "0x"/"0X" hexadecimal, a leading "0" octal, anything else decimal.
  // Returns the text's length with `out` set, or 0 with `out` set to 0 when the text is not
  // wholly one number (none, empty, a blank anywhere, trailing characters, no digits, out of
  // range). `out` is always overwritten, so a default set before the call is lost.
  static int fmtGetLong(const char* pccStr, long& out, tFmt oFmt);

 private:
  void* pvSome;       // the remembered node (cursor) or none
  ptULong pulGlobal;  // the stamp word of the tree the cursor belongs to; none when unbound
  tULong ulLocal;     // the stamp the cursor was made under; 0 in a holder
};

// The empty cursor: resolves to no node; as a start of Find or Copy it means the first
// top-level node. Constant-initialised, so usable before main.
extern const SSqueeze SQNull;
