// Authorisation with storing, the original of a reversal or duplicate, and the end of day:
// the functions behind the command-line mode and the storing handler (vmpeep.h).
//
// The host device is used through IVMstd only: DoMono(tree, kind) runs its work and answers its
// status, Export(tree, 0) puts its answer into the tree, GetStatus(2) tells the outcome of the
// last authorisation (1 approved). Every status is read as a signed number, so a failure
// (0xFFFFFFFF) never counts as success.
//
// The store keeps one index record per transaction: its key (the SHA-1 of the last four
// characters of "TR.RFN", or "TR.SHA"), its type with the marks eTT_void (reversed) and
// eTT_exported (passed on at the end of the day). An end of day that passed every record on
// deletes them.
//
// An approved authorisation is answered as approved even when the store cannot keep it (the
// card was charged): the failure is logged as an error and counted in the general record
// ("UP.LST"), and the next end of day ends as not complete.
//
// Threads: the caller's thread; the devices, the store and the trees are the caller's.
#pragma once

#include "proxy/devices/ivmstd.h"
#include "proxy/session/vmproxyp.h"
#include "proxy/store/vmstoreh.h"
#include "units/tree/squeezet.h"
#include "units/tree/trtype.h"

// Step flags of an end of day, handed to the host device with each record.
constexpr tUNum kEofDExport = 0x01;  // an end-of-day export
constexpr tUNum kEofDFirst = 0x20;   // the first record passed on
constexpr tUNum kEofDLast = 0x40;    // the last stored record
constexpr tUNum kEofDClose = 0x80;   // the closing call

// An index record for the transaction in oST: all fields 0, the status oTrT, the key of
// FormPosHash (which may put "TR.SHA" into oST). False when no 20-byte key can be formed.
bool PrepareVMIdxField(tVMIdxField& oIdx, tTrType& oTrT, SqueezeT& oST);

// One authorisation of the transaction in *poST (of type oTrT) through poDev, stored in poSH:
// the original of a reversal is looked up first (VeltaM_Find_For_Rev, searching every record
// with the key), then the device works on the tree and VeltaM_Do_AuthSave takes the answer.
// True when the host approved. False at once (no host call) for eTTnone and for a reversal or
// duplicate whose original is missing, unsuitable or of a smaller amount; false when the host
// did not approve.
bool VeltaM_Do_Auth(tTrType oTrT, IVMstd* poDev, VMStoreH* poSH, SqueezeT* poST);

// Takes the device's answer into *poST and stores the outcome. False (nothing stored, no record
// changed) when the export does not answer a positive status or the outcome is not approval.
// When approved: a reversal (other than a duplicate) marks its original, *poIdx as
// VeltaM_Find_For_Rev left it, eTT_void; *poIdx becomes the new transaction's index record,
// which is appended unless the type is a void, a duplicate or a mark-only type (no operation
// part, or eTT_void or eTT_exported set). A store that cannot do its part leaves the answer
// approval (true) and counts the transaction in "UP.LST" of *poST and of the general record.
// poIdx may be null (a local record stands in); poSH may be null (nothing can be stored).
bool VeltaM_Do_AuthSave(tTrType oTrT, IVMstd* poDev, VMStoreH* poSH, SqueezeT* poST,
                        tVMIdxField* poIdx);

// For a reversal or duplicate (oTrT with eTT_reversal): finds its original in the store by the
// key of *poST (newest first; with fNewestOnly only the newest record with the key), checks it
// and completes the request: "TR.TPR" = the original's status; with fCopyAll its "TM.MID",
// "TR.ACD", "TR.CCD", "A7.MSG", "A7.CTP", "A7.RCD", "TR.EDT"; always its "TR.PEX", "TR.DTT",
// "TR.RFN", its amount for a void or duplicate, "TR.TYP" = oTrT and "A7.TRN" = its counter less
// one (the device sends the original's number). A smaller amount than the original's becomes
// "TR.RAM". With pccCmp the value at that path must be equal in both. Returns the type to go
// on with (oTrT; unchanged at once for other types), or eTTnone when the request must not go
// on. *poIdx holds the original's index record on success.
tTrType VeltaM_Find_For_Rev(tTrType oTrT, tVMIdxField* poIdx, VMStoreH* poSH, SqueezeT* poST,
                            bool fNewestOnly, bool fCopyAll, const char* pccCmp);

// Passes every stored transaction to poDev (VeltaM_Do_EofDfirst, then VeltaM_Do_EofDnext until
// it answers false). True when every record was passed on (the store is then emptied), and for
// an empty store (no host call). False when a record could not be read or passed on, or the
// store is unusable. With poGnr: a count of transactions the store could not keep ("UP.LST")
// makes the result false; an end of day that passed everything on removes the count from
// *poGnr (the caller writes the general record).
bool VeltaM_Do_EofD(IVMstd* poDev, VMStoreH* poSH, SqueezeT* poGnr = nullptr);
// Starts an end of day in *poEofD: fExp true (false for an unusable store), step flags 0x21,
// oN the number of stored transactions, oI and oUpl 0. True when there is a record to pass on.
bool VeltaM_Do_EofDfirst(IVMstd* poDev, VMStoreH* poSH, tEofD* poEofD);
// Passes on the next record (voided, exported and empty ones are skipped without a call) and
// answers true while there may be more. Once all are taken, or one failed: the closing call
// DoMono(record, 0x81), the store emptied when every one succeeded, and false.
bool VeltaM_Do_EofDnext(IVMstd* poDev, VMStoreH* poSH, tEofD* poEofD);

// A reference number for oST: without poGnr the "TR.RFN" of stored record 1; with poGnr the
// number A7MakeRefNum builds from *poGnr for its counter "A7.TRN" + 1. Puts it as "TR.RFN" into
// oST; false when there is none or the put fails.
bool VeltaM_Get_Last_RFN(SqueezeT& oST, VMStoreH* poSH, SqueezeT* poGnr);

// The count "UP.LST" of oST (0 when there is none).
long StoreLostCount(const SqueezeT& oST);
