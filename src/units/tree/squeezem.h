// basic_squeezem: the memory block of the field tree, its node slots, dotted paths, search,
// linking, deletion, the generic walk, and the block as an image in files.
//
// The whole tree lives in one contiguous block that is also its file format (64-bit words,
// little-endian, as the target stores them):
//
//   offset 0   Empty    number of empty node slots
//          8   First    slot number of the first top-level node; 0 for an empty tree
//         16   NodsLen  length of the node table, header included: 32 * NodsNum
//         24   DataLst  offset of the first byte of the data area (= block length: no data)
//   32 * n     node slot n (1 <= n < NodsNum): iRight, iDown, nDataLen, nDataOfs
//   NodsLen .. DataLst      free gap; its bytes mean nothing
//   DataLst .. block end    records of all nodes, packed from the end without gaps
//
// The header is slot 0; its second word (First) stands where a node keeps its first child, so
// the top level is the child list of slot 0. New records go below the lowest one; a full block
// grows by the growth step (512 in every tree of the system, or the record's length when that
// is longer, which then stays the step).
//
// What a record holds is the derived tree's business (basic_squeezet); to this class it is an
// opaque byte string, compared through the virtual CompareTag and walked through the virtual
// Thinker.
//
// Images from outside (Load from a file or another tree, LoadImage) are checked by CheckImage
// before they replace the block: a damaged image is refused and the tree keeps its contents.
//
// Node pointers (ptNode) point into the block. Any operation that stores, removes, grows,
// shrinks or replaces moves records and may renumber slots: a ptNode is never used after one.
// Every operation that moves, frees or renumbers the block renews the stamp word the derived
// tree binds (see BindStamp), so stamped cursors go stale instead of dangling.
//
// Failures are return values (none, false, 0); only a failed allocation of the block raises
// std::bad_alloc, which the tree does not catch.
//
// Thread safety: none. One thread at a time per tree; a tree handed to another thread is not
// touched by the giver meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "units/tree/ssqueeze.h"

static_assert(sizeof(std::size_t) == 8, "the block layout assumes 64-bit words");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "tree images are little-endian");

// One node slot, 32 bytes.
struct tNode {
  uint64_t iRight;    // next sibling; 0 for the last of its list
  uint64_t iDown;     // first child; 0 for none
  uint64_t nDataLen;  // length of the record
  uint64_t nDataOfs;  // offset of the record in the block; 0 (with nDataLen 0): empty slot
};
static_assert(sizeof(tNode) == 32, "a slot is four 64-bit words");

// Codes of a walk step and of one walk round. Bit 2 "down", bit 4 "right"; every code with
// bit 16 ends the sibling list in which it is given.
enum tWalkerCode : uint32_t {
  eWCnone = 0,
  eWCnextdown = 2,   // go into this node's children
  eWCnextright = 4,  // go on to the right sibling
  eWCnextwidth = 6,  // both: children, then right sibling
  eWCnextback = 8,   // this sibling list is finished
  eWCstop = 16,      // end this sibling list now
  eWCfind = 48,      // this node is the result
  eWCerror = 80,     // error: end this list without a result
  eWCnull = 144,     // no node
  eWCfull = 4294967295u,
};

template <class CharT, class Traits, class Alloc>
class basic_squeezem : public Alloc {
 public:
  typedef std::basic_string<CharT, Traits, Alloc> string_type;
  typedef std::size_t size_type;
  typedef CharT* pointer;
  typedef ::tNode tNode;
  typedef tNode* ptNode;

  static constexpr size_type kHeaderLen = 32;  // the smallest block: the header alone
  static constexpr size_type kSlotLen = 32;

  // No block; growth step 512. The derived tree sets the block up.
  basic_squeezem();
  virtual ~basic_squeezem();
  // The block is owned; a copy would free it twice.
  basic_squeezem(const basic_squeezem&) = delete;
  basic_squeezem& operator=(const basic_squeezem&) = delete;

  // Fills the whole block with 0xBA and writes an empty header (Empty 0, First 0, NodsLen 32,
  // DataLst = block length). Keeps the block's length. No block: nothing.
  void Clear();

  // Drops every empty slot (renumbering the others) and, when the growth step is not 0, cuts
  // the free gap out: the block becomes exactly header, node table and records.
  void Shrink();

  // *ppoBuf = the block (none without one); returns its length (0 without one). The block stays
  // owned by the tree and is valid until the next change. Bytes written into it by the caller
  // are taken as they are: check them with CheckImage() before any other operation, or use
  // LoadImage instead.
  size_type GetBuf(pointer* ppoBuf);

  // Frees the block and sets up a cleared block of oLen bytes, keeping the growth step; returns
  // it. With oLen < 32 the tree is left without a block and the result is none.
  pointer ResetBuf(size_type oLen);

  // Writes the whole block to oPath (created or truncated). True when every byte was written;
  // false without a block or when the file cannot be written (a short file may be left).
  virtual bool Save(const string_type& oPath);

  // Replaces the block by the image in the file oPath. True when loaded. False, with the tree
  // unchanged, when the file cannot be opened, is not a regular file, cannot be read whole, or
  // holds no valid image (CheckImage). Never blocks on a FIFO.
  virtual bool Load(const string_type& oPath);

  // Replaces the block by a byte copy of oSrc's block. True when loaded (also for oSrc ==
  // *this, which changes nothing). False, with the tree unchanged, when oSrc has no block or
  // its block is not a valid image.
  virtual bool Load(basic_squeezem& oSrc);

  // Replaces the block by a copy of the oLen bytes at pvImage when they are a valid image.
  // False, with the tree unchanged, otherwise (also for pvImage none).
  bool LoadImage(const void* pvImage, size_type oLen);

  // True when the oLen bytes at pvImage are an image every operation can work on safely:
  // header words within the block, NodsLen a multiple of 32 with NodsLen <= DataLst <= oLen,
  // Empty equal to the number of empty slots, every record inside the data area with room for
  // its 2-byte header and tag, the records tiling the data area without gaps or overlaps,
  // every link naming a used slot, and every used slot reached exactly once from First (no
  // cycles, no shared or orphaned nodes).
  static bool CheckImage(const void* pvImage, size_type oLen);
  // CheckImage of this tree's own block; false without a block.
  bool CheckImage() const;

  // Slot iN (0: the header); none when iN >= NodsNum or without a block.
  ptNode node_get(size_type iN) const;
  // The slot number of a node of this block (the node must be one).
  size_type prop_GetNodNum(const tNode* poNode) const;

  // Header words as they are stored (0 without a block).
  uint64_t prop_GetEmpty() const { return Word(0); }
  uint64_t prop_GetFirst() const { return Word(1); }
  uint64_t prop_GetNodsLen() const { return Word(2); }
  uint64_t prop_GetDataLst() const { return Word(3); }
  size_type prop_GetNodsNum() const { return Word(2) / kSlotLen; }
  // DataLst - NodsLen, or 0 when DataLst is not above NodsLen.
  size_type prop_GetFree() const;
  size_type prop_GetLen() const { return oThisMemLen; }
  size_type prop_GetPlus() const { return oThisPlsLen; }

  // Number of components of a path: 0 for "", for a leading dot and for two dots in a row;
  // otherwise 1 + the number of dots (a trailing dot counts an empty last component).
  static size_type PathDeep(const string_type& oTName);

  // Component nDeep (from 1) of a path, or with fSlice false the whole rest from it, into
  // oTRes; returns its length. fLast is set when the component is the path's last. Fewer
  // components than nDeep (or nDeep 0): oTRes empty, result 0, fLast false.
  static size_type PathParser(const string_type& oTName, size_type nDeep, bool fSlice, bool& fLast,
                              string_type& oTRes);

  // The search of a non-empty path from poFrom (at depth 1, poFrom its own predecessor): each
  // component is compared (CompareTag) along a sibling list; a match of the last component is
  // the result, a match of an earlier one is continued in its children. With fUnlink the node
  // found is detached from its predecessor first; a found poFrom that is not the first
  // top-level node is then not detached and the result is none. The empty path walks instead
  // (see SearcherUni). Returns none when nothing is found or poFrom is none.
  ptNode Searcher(ptNode poFrom, const string_type& oPath, bool fUnlink);

 protected:
  // Walk step for one node at depth nCDeep (1: the start list); here eWCnextwidth.
  virtual tWalkerCode Thinker(ptNode poNode, size_type nCDeep, ptNode poBefore);
  // 0 when the node's tag equals oTag, 1 when it differs, -1 when it cannot be compared.
  // Here always 1: the base knows no tags.
  virtual int CompareTag(ptNode poNode, const string_type& oTag) const;

  // Sets up a cleared block of oLBase bytes (none below 32: no block, length 0) and the
  // growth step; returns the block. Frees any block held before.
  pointer mem_init(size_type oLBase, size_type oLPlus);
  // Frees the block; length 0.
  void mem_done();

  // Stores one record in a slot (lowest empty slot, else a new one) and returns the slot with
  // no links, or none when it does not fit and the block may not grow (fRealloc false or
  // growth step 0). The block may move when it grows.
  ptNode node_putdata(const CharT* poData, size_type oLData, bool fRealloc);

  // Removes the node's record, closing the hole in the data area; with fNodDtOnly the slot
  // stays as an empty slot, otherwise the slot itself leaves the table and the slots above it
  // are renumbered (the caller has removed every reference to it). Without a node: Shrink.
  void mem_squeeze(ptNode poNode, bool fNodDtOnly);
  void node_delete(ptNode poNode, bool fNodDtOnly) { mem_squeeze(poNode, fNodDtOnly); }
  // Removes every empty slot, renumbering the rest and every link to them.
  void mem_freeempty();

  // One search step (nMDeep != 0: CompareTag of component nCDeep) or one walk step (Thinker).
  // Search codes: eWCfind (last component matched), eWCnextwidth (earlier component matched:
  // children, then right), eWCnextright (differs), eWCerror (cannot compare).
  tWalkerCode Walker(ptNode poNode, const string_type& oPath, size_type nCDeep, size_type nMDeep,
                     ptNode poBefore);

  // By its arguments: with fDelete, turns poFrom, its subtree and its right siblings (with
  // theirs) into empty slots (no purge); else with a path depth (nMDeep, or the path's own
  // when 0) the search of Searcher starting at component nCDeep; else the walk: Thinker on
  // every visited node in pre-order from poFrom and its right siblings, as its codes direct.
  // Returns the node found (search, or a walk step's eWCfind) or none.
  ptNode SearcherUni(ptNode poFrom, const string_type& oPath, size_type nCDeep, size_type nMDeep,
                     ptNode poBefore, bool fUnlink, bool fDelete);

  // Links a stored node: at the top level (oParent none or slot 0) as First when the tree is
  // empty, else right after the first top-level node; with fDown as the parent's first child
  // when it has none, else right after that child; without fDown right after oParent itself.
  // False when First names no slot or oDaughter is none.
  bool LinkNode(ptNode oParent, ptNode oDaughter, bool fDown);

  // Detaches poTarget from its predecessor poBefore (previous sibling, parent, or itself when it
  // is the first top-level node); its iRight becomes 0. Returns it, or none when poBefore does
  // not precede it.
  ptNode Unlink(ptNode poTarget, ptNode poBefore);

  // Deletes poFrom with its subtree and its right siblings (with theirs), then purges the empty
  // slots. Callers detach the node first so that only it and its subtree go.
  void node_deleteall(ptNode poFrom);

  // Binds the stamp word that block moves renew (the derived tree's own word).
  void BindStamp(ptULong pulStamp) { pulBlockStamp = pulStamp; }
  // Renews the bound stamp: called whenever node pointers into the block stop being valid.
  void BlockChanged();

  // Exchanges the blocks (and growth steps) of two trees; both stamps are renewed.
  void SwapBlock(basic_squeezem& oOther);

  // Slot fields as they are stored.
  static uint64_t prop_GetRight(const tNode* p) { return p->iRight; }
  static uint64_t prop_GetDown(const tNode* p) { return p->iDown; }
  static uint64_t prop_GetDataLen(const tNode* p) { return p->nDataLen; }
  static uint64_t prop_GetDataOfs(const tNode* p) { return p->nDataOfs; }
  static void prop_PutRight(tNode* p, uint64_t v) { p->iRight = v; }
  static void prop_PutDown(tNode* p, uint64_t v) { p->iDown = v; }
  static void prop_PutDataLen(tNode* p, uint64_t v) { p->nDataLen = v; }
  static void prop_PutDataOfs(tNode* p, uint64_t v) { p->nDataOfs = v; }
  static void prop_AddDataOfs(tNode* p, uint64_t v) { p->nDataOfs += v; }
  void prop_PutEmpty(uint64_t v) { PutWord(0, v); }
  void prop_PutFirst(uint64_t v) { PutWord(1, v); }
  void prop_PutNodsLen(uint64_t v) { PutWord(2, v); }
  void prop_PutDataLst(uint64_t v) { PutWord(3, v); }

  // The node's record (none for an empty slot).
  const unsigned char* RecordOf(const tNode* p) const {
    return p->nDataLen == 0 ? nullptr
                            : reinterpret_cast<const unsigned char*>(poThisMem) + p->nDataOfs;
  }
  // p when it is a used-or-empty slot 1 .. NodsNum-1 of this block, else none.
  ptNode CheckedNode(const void* p) const;
  // Detaches and deletes with subtree, keeping *ppoKeep (a node outside that subtree) valid
  // across the renumbering.
  void DeleteSubtreeKeeping(ptNode poTarget, ptNode* ppoKeep);
  // The components of a path, split once (PathDeep rules; none for a path of depth 0). Short
  // paths need no allocation.
  class tPathParts {
   public:
    explicit tPathParts(const string_type& oPath);
    size_type size() const { return nParts; }
    const string_type& operator[](size_type i) const {
      return i < kInline ? maInline[i] : voMore[i - kInline];
    }

   private:
    static constexpr size_type kInline = 6;
    string_type maInline[kInline];
    std::vector<string_type> voMore;
    size_type nParts = 0;
  };
  // The search of Searcher along the list from poFrom (whose predecessor is poBefore) over the
  // components nStart to nEnd - 1 (from 0); returns the node found and sets *ppoBefore to its
  // predecessor.
  ptNode SearchList(ptNode poFrom, ptNode poBefore, const tPathParts& oParts, size_type nStart,
                    size_type nEnd, ptNode* ppoBefore) const;

  pointer poThisMem;      // the block, or none
  size_type oThisMemLen;  // its length
  size_type oThisPlsLen;  // growth step

 private:
  uint64_t Word(size_type i) const;
  void PutWord(size_type i, uint64_t v);
  void Grow(size_type oStep);
  void RemoveSlot(size_type n);
  // Packs the records of the used slots at the end of the block, closing the room of records
  // whose slots were emptied.
  void PackRecords();

  ptULong pulBlockStamp = nullptr;
};

extern template class basic_squeezem<char, std::char_traits<char>, std::allocator<char> >;
