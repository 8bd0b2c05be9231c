// Files of variable-length records with check sums.
//
// Layout (every number 2 bytes, most significant byte first):
//   record 1 ... record N, oldest first; each record is
//     L | data (n bytes) | record CRC (2 bytes, only in files written with record CRCs) | L
//     where L = n + 6 with a record CRC, n + 4 without;
//   trailer: N | version word | file CRC (seed 0 over every byte before the trailer).
// A file of 0 bytes is a valid file without records; any other valid file has at least 10.
// The store writes its files with version 0xBABE, record CRCs and flatcrc16.
//
// Every call opens the file, works and closes it; nothing is kept between calls. There are no
// locks: one writer per file is the caller's affair. The engine appends, reads and checks; it
// never rewrites, deletes or repairs a record. Every length read from a file is checked against
// the file's size before use, so a damaged file gives 0, never a long read. Every result of 0
// is a failure; nothing is logged here.
#pragma once

#include <cstddef>
#include <cstdio>

#include "units/crypto/crc16.h"

// Record limits that the 16-bit fields can carry.
constexpr unsigned kRecordMaxDataWithCrc = 65529;
constexpr unsigned kRecordMaxDataNoCrc = 65531;
constexpr unsigned kRecordMaxCount = 65535;

// Mode bits of logWork.
enum : char { eLogAppend = 1, eLogCheck = 2, eLogRead = 4 };

// The engine behind the four functions below. cModa: 1 appends, 2 checks, 4 reads (with no
// buffer and length 0: measures); the first of these bits that is set decides, and a mode
// without any returns 0 at once. procCRC null: no CRC is computed or compared (record CRC
// fields are written as 0 and the file CRC stays as it was).
unsigned short logWork(const char* pcFile, void* pvLog, unsigned short usLen, unsigned short usNi,
                       unsigned short usVer, char cModa, tProcCRC procCRC, char cCrcRec);

// Appends one record of usLen bytes at pvLog, with a record CRC when cCrcRec is set, and writes
// the new trailer with version usVer; creates the file when missing. Returns 1 when written;
// 0 when the file cannot be opened or created, its size is neither 0 nor at least 10, pvLog is
// null with a length, the record is longer than its length field can carry (over
// kRecordMaxDataWithCrc / kRecordMaxDataNoCrc bytes), the file already holds kRecordMaxCount
// records, or a write fails. The refusals write nothing; a failed write can leave a partial
// record, which the next logCheck reports.
unsigned short logAppend(const char* pcFile, const void* pvLog, unsigned short usLen,
                         unsigned short usVer, tProcCRC procCRC, char cCrcRec);

// Reads record usIr (from 0) into the usLen bytes at pvLog. Returns its data length (1 for a
// record of 0 bytes); 0 when the file is missing, empty, shorter than 10 bytes, of another
// version, has fewer records, a record before the wanted one is malformed, the buffer is too
// small, or the record CRC does not match. A null pvLog with usLen 0 measures (as logTest).
unsigned short logRead(const char* pcFile, void* pvLog, unsigned short usLen, unsigned short usIr,
                       unsigned short usVer, tProcCRC procCRC, char cCrcRec);

// Reads record usIr without keeping it: its data length (1 for 0 bytes), 0 on any failure of
// logRead, so that a caller can size a buffer.
unsigned short logTest(const char* pcFile, unsigned short usIr, unsigned short usVer,
                       tProcCRC procCRC, char cCrcRec);

// Checks the whole file: the version, the structure of every record, the count and (with
// procCRC) the file CRC. Returns the number of records, 1 for an empty file; 0 when the file
// is missing or not sound. A file CRC of 0 is an ordinary value.
unsigned short logCheck(const char* pcFile, unsigned short usVer, tProcCRC procCRC);

// logCheck and logRead on the bytes of a whole record file held in memory (nSize bytes at
// pvImage), for a caller that reads a small file once and then checks it and takes its
// records. The results are those of the file functions on a file of those bytes.
unsigned short logCheckImage(const void* pvImage, size_t nSize, unsigned short usVer,
                             tProcCRC procCRC);
unsigned short logReadImage(const void* pvImage, size_t nSize, void* pvLog, unsigned short usLen,
                            unsigned short usIr, unsigned short usVer, tProcCRC procCRC,
                            char cCrcRec);

// Flushes the stream and moves to its start (nothing for a null stream).
void rewind_my(FILE* stream);
