// Transaction type, condition and entry mode: the long values the field tree carries under
// "TR.TYP"/"TR.TPR", "TR.CND" and "TR.ENM".
#pragma once

#include <cstdint>

// A 32-bit value: operation number in the low byte, account kind in the second byte,
// processing flags above, and marks in the high bits.
enum tTrType : uint32_t {
  eTTnone = 0,
  eTTopMn = 0xFF,    // operation number
  eTTopMe = 0xFF00,  // account kind
  eTT_debit = 0x100,
  eTT_credit = 0x200,
  eTT_cash = 0x400,
  eTT_bonus = 0x800,
  eTT_ibonus = 0x1000,
  eTT_reversal = 0x10000,
  eTT_online = 0x20000,
  eTT_offline = 0x40000,
  eTT_notrev = 0x80000,
  eTTopM = 0xFFFFF,  // the whole operation part
  eTT_void = 0x1000000,
  eTT_exported = 0x2000000,
  eTTeod = 0x10000000,
  eTTrep = 0x20000000,

  eTTsale = 0x101,
  eTTcredit = 0x202,
  eTTcash = 0x403,
  eTTprea = 0x104,
  eTTreqb = 0x2000005,
  eTTverify = 0x2000006,
  eTTactonly = 0x2000807,
  eTTactload = 0xA08,
  eTTvoid = 0x1010009,
  eTTsaler = 0x10A,
  eTTsaleb = 0x90B,
  eTTosaleb = 0x4090C,
  eTTrevsaleb = 0x1090D,
  eTTcredb = 0xA0E,
  eTTrevcredb = 0x10A0F,
  eTTcashb = 0xC10,
  eTTcredon = 0x20211,
  eTTrevsale = 0x10112,
  eTTosale = 0x40113,
  eTTocash = 0x40414,
  eTTmorder = 0x115,
  eTTecomm = 0x116,
  eTTrevcred = 0x10217,
  eTTrevcash = 0x10418,
  eTTinfob = 0x1119,
  eTTrevinfob = 0x111A,
  eTTcorrdebb = 0x111B,
  eTTdublicate = 0x20100C9,
};

// Value of "TR.CND".
enum tTrCond : int { eTCnone = 0, eTCbonus = 1, eTCverify = 2, eTCmoto = 3, eTCecom = 4 };

// Value of "TR.ENM"; the flags combine.
enum tEnMode : int { eEMnul = 0, eEMman = 1, eEMmag = 2, eEMchp = 4, eEMpin = 8 };
