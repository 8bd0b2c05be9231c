// basic_squeezet: the field tree as the system uses it. Records carry a tag and a typed value;
// values are put and got by dotted tag path ("TR.AMT"); lookups hand out stamped cursors
// (SSqueeze) that go stale when the tree changes; branches are removed whole; a tree or a branch
// is copied into another tree; single values are copied.
//
// Record layout (a node's record in the data area of the block, see squeezem.h):
//   byte 0       type (tDataType as an unsigned byte)
//   byte 1       tag length, 0 to 255
//   2 ..         tag, no terminator
//   2 + taglen ..  value (the rest of the record)
//
// Order: a put links its node right after the first node of its sibling list, so every list
// reads: the node created first, then the others newest first. Tags are unique among siblings
// (a put first deletes a node of the same path with its subtree), so a path names at most one
// node.
//
// Cursors: Find, PutData and PutLong return a cursor under the tree's current stamp. The stamp
// is renewed by construction, Clear, PutData, PutLong, a successful Remove, CopyItem (on its
// target) and by every operation that moves, frees or renumbers the block (growth, Shrink,
// ResetBuf, Load, deletions, a Copy into this tree that changes it). A stale cursor, a cursor
// of another tree and SQNull resolve to no node; they are never dereferenced.
//
// Ownership: the tree owns its block. It cannot be copied (its stamp word is part of itself);
// use Load(tree) or Copy to duplicate the contents.
//
// Thread safety: none. One thread at a time per tree. A cursor is used only with the tree that
// made it and only while that tree lives; a raw Node only until the next change of its tree.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "units/tree/squeezem.h"
#include "units/tree/ssqueeze.h"

// Value types of a record, and the results of reading one.
enum tDataType : int {
  eDTnode = 0,     // a branch: no value
  eDTpdata = 1,    // a byte string (any bytes)
  eDTshort = 2,    // a short number; nothing in the system stores one
  eDTlong = 8,     // a signed 64-bit number, 8 bytes in native order
  eDTpempel = 16,  // a value of length 0
  eDTnone = -1,    // result only: no value could be read
  eDTwrong = -2,   // result only: the value is of another type than asked
  eDTnull = -3,    // result only: no node
};

// Work mode of a walk. Held as an int: a derived tree may add modes of its own.
enum tThinkerWork : int { eTWnone = 0, eTWcopy = 1, eTWdbgpr = 2, eTWdbgexp = 3 };

// The fixed head of a record.
struct tHeaderD {
  uint8_t oDataType;
  uint8_t oTagLen;
};

template <class Alloc>
class basic_squeezet : public basic_squeezem<char, std::char_traits<char>, Alloc>, public SSqueeze {
  typedef basic_squeezem<char, std::char_traits<char>, Alloc> base_type;

 public:
  typedef typename base_type::string_type string_type;
  typedef typename base_type::size_type size_type;
  typedef typename base_type::pointer pointer;
  typedef typename base_type::ptNode ptNode;
  typedef void* Node;

  // State of the current walk.
  struct tThinkerData {
    int oTW = eTWnone;                 // work mode (tThinkerWork or a derived tree's own)
    std::vector<string_type> voData;   // per depth (index depth - 1): tag, or debug text
    string_type oToPath;               // copy: target path prefix
    basic_squeezet* poToST = nullptr;  // copy: target tree
  };

  // A block of oLBase bytes (below 32: no block) growing by oLPlus; the stamp is bound to the
  // tree's own word and renewed. Every tree of the system uses 32 and 512.
  explicit basic_squeezet(size_type oLBase = 32, size_type oLPlus = 512);
  ~basic_squeezet() override;
  basic_squeezet(const basic_squeezet&) = delete;
  basic_squeezet& operator=(const basic_squeezet&) = delete;

  // Empties the tree (keeps the block's length) and renews the stamp.
  void Clear();

  // Block length minus the free gap: header, node table and records.
  size_type GetBusySize() const;

  // Searches oPath from the node of oFrom (from the first top-level node when oFrom resolves to
  // none) and returns a cursor to the node found, or a cursor to none: also for "", a path
  // starting with a dot, a path with two dots in a row, and an empty tree. The search covers
  // the start node, its right siblings and their subtrees, and takes the first match
  // depth-first.
  SSqueeze Find(const string_type& oPath, const SSqueeze& oFrom = SQNull) const;

  // The same search from a raw node (none: the first top-level node). With fUnlink the node
  // found is detached from its predecessor (see Searcher). Returns none when not found.
  Node FindEx(const string_type& oPath, Node oFrom, bool fUnlink);

  // GetDataEx on the cursor's node (eDTnull for a stale or foreign cursor).
  tDataType GetData(const SSqueeze& Nod, string_type* poV, string_type* poT = nullptr) const;

  // eDTnull for no node (or a pointer that is no slot of this tree); eDTnone for an empty slot;
  // else copies the value into *poV and the tag into *poT (each when given) and returns the
  // record's type byte (0 to 255).
  tDataType GetDataEx(Node oNode, string_type* poV, string_type* poT) const;

  // Reads a long: eDTlong with oVal set; eDTwrong for a short, and for a long record whose
  // value is not 8 bytes; any other result of GetData (eDTpdata, eDTnode, eDTpempel, eDTnone,
  // eDTnull) unchanged. oVal is left as it was for every result but eDTlong.
  tDataType GetLong(const SSqueeze& oNode, long& oVal) const;

  // Renews the stamp and puts oLData bytes at oPath as a byte string (eDTpempel when oLData is
  // 0), creating missing branches and replacing a node of that path with its subtree. Returns a
  // cursor to the new node, or a cursor to none when nothing was put: a path of depth 0, an
  // empty component (a trailing dot creates the branches before it), a tag over 255 bytes,
  // poData none with oLData > 0.
  SSqueeze PutData(const string_type& oPath, const char* poData, size_type oLData);
  // The same with the 8 bytes of oVal in native order, type eDTlong.
  SSqueeze PutLong(const string_type& oPath, long oVal);

  // The put under PutData without renewing the stamp, with any type 0 to 255 (with oLData 0:
  // eDTnode stays eDTnode, any other type becomes eDTpempel). Returns the new node or none.
  Node PutDataEx(const string_type& oPath, const char* poData, size_type oLData, tDataType oDT);

  // Stores one record (oTag, value, type as for PutDataEx) and links it under oParent (none or
  // slot 0: the top level) as LinkNode does. Returns the new node, or none: tag empty or over
  // 255 bytes, type outside 0 to 255, poData none with oLData > 0, oParent no node of this
  // tree, or linking failed (the slot is then removed again).
  Node LinkData(Node oParent, const string_type& oTag, const char* poData, size_type oLData,
                tDataType oDT, bool fDown);

  // Finds oPath from the top, detaching it; when found, renews the stamp and deletes the node
  // with its subtree. A missing path changes nothing and keeps the stamp.
  void Remove(const string_type& oPath);

  // Walks this tree from the node of oFrom (the first top-level node when oFrom resolves to
  // none) over that node, its subtree and its right siblings with theirs, in work mode iTW (0:
  // eTWcopy). In copy mode every visited node is put into poTo under oToPath followed by its
  // tags relative to the start's list ("TR.AMT" copied from the top under "X" becomes
  // "X.TR.AMT"): values are replaced, existing branches kept with their other children. A
  // failed put ends the copy of that sibling list. poTo may be this tree: the copy then reads
  // the tree as it was before the call. Nothing is put when poTo is none.
  void Copy(const SSqueeze& oFrom, const string_type& oToPath, basic_squeezet* poTo, int iTW = 0);

  // Copies one value from oFromPath of this tree to oToPath of poTo (none: this tree), keeping
  // its type. eDTnone: oFromPath not found; eDTwrong: the node is a branch or unreadable;
  // eDTnull: the put failed; else the copied type. Renews poTo's stamp before the put.
  tDataType CopyItem(const string_type& oFromPath, const string_type& oToPath,
                     basic_squeezet* poTo = nullptr);

  // Does nothing: the debug print is reached only through Copy with eTWdbgpr.
  void DbgPr(const SSqueeze& oFrom);

 protected:
  // By oTD.oTW: eTWcopy ThinkerCopy, eTWdbgpr ThinkerDbgPr, eTWdbgexp ThinkerDbgExp, any other
  // mode eWCnextback.
  tWalkerCode Thinker(ptNode poNode, size_type nCDeep, ptNode poBefore) override;
  // -1: empty record or empty oTag; 1: record shorter than 2 + tag, or another tag; 0: equal.
  int CompareTag(ptNode poNode, const string_type& oTag) const override;
  // Copy step: puts the node into oTD.poToST under oTD.oToPath + its relative path. Returns
  // eWCnextwidth, or eWCerror when the put failed.
  virtual tWalkerCode ThinkerCopy(ptNode poNode, size_type nCDeep, ptNode poBefore);

  // Debug print step: one line per node (depth blanks, tag, " : ", value by type). Card data is
  // never shown: "TR.S.PAN" and the card number of "TR.PEX" and "TR.S.TR2" keep only their
  // last four characters, every other value under "TR.S" and "TR.PNB" is all "*".
  tWalkerCode ThinkerDbgPr(ptNode poNode, size_type nCDeep);
  // Debug export step: "Tag=<tag><DATA>" for a value, "Tmp=<tag>{" ... "}" for a branch, one
  // text per top-level node.
  tWalkerCode ThinkerDbgExp(ptNode poNode, size_type nCDeep);
  // Where the debug lines go: the global logger at level 300.
  virtual void DbgWrite(const string_type& oLine);

  // The cursor's node when the cursor belongs to this tree and is current, else none.
  ptNode NodeOf(const SSqueeze& oCursor) const;

  tThinkerData oTD;
  tULong oSSulGlobal = 0;  // the tree's stamp word

 private:
  void DbgExpClose(size_type nDepth);
  // Tags of the ancestors of poNode, from the top down.
  std::vector<string_type> AncestorTags(ptNode poNode) const;

  std::vector<string_type> voDbgBase;  // debug print: ancestors of the walk's start
};

extern template class basic_squeezet<std::allocator<char> >;

// The field tree of the system.
typedef basic_squeezet<std::allocator<char> > SqueezeT;
