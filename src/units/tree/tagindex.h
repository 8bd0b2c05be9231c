// TagIndex: a field tree's table from (parent slot, tag) to the child slot that carries the tag,
// so that a search costs one probe per path component instead of a walk along each sibling
// list, and a put of a new field does not walk its whole list to learn that the tag is new.
//
// The table keeps slot numbers only. Whether a candidate slot really carries the tag asked for
// is decided by the caller, which reads the tag from the block. When the table
// describes the block is the tree's business (see basic_squeezet).
//
// Thread safety: none; the table belongs to its tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class TagIndex {
 public:
  TagIndex() { Clear(); }
  // poTab points into the object itself.
  TagIndex(const TagIndex&) = delete;
  TagIndex& operator=(const TagIndex&) = delete;

  // Tags are a few bytes long: those of up to eight bytes are read as two overlapping words
  // (or three bytes) and mixed by one multiplication, instead of a step per byte.
  static uint32_t Hash(uint64_t nParent, const char* pcTag, std::size_t nTag) {
    uint64_t w;
    if (nTag >= 4 && nTag <= 8) {
      uint32_t nLo, nHi;
      std::memcpy(&nLo, pcTag, 4);
      std::memcpy(&nHi, pcTag + nTag - 4, 4);
      w = (uint64_t{nHi} << 32) | nLo;
    } else if (nTag != 0 && nTag < 4) {
      const unsigned char* pb = reinterpret_cast<const unsigned char*>(pcTag);
      w = (uint64_t{pb[0]} << 16) | (uint64_t{pb[nTag / 2]} << 8) | pb[nTag - 1];
    } else {
      w = 14695981039346656037ull;  // FNV-1a
      for (std::size_t i = 0; i < nTag; ++i) {
        w ^= static_cast<unsigned char>(pcTag[i]);
        w *= 1099511628211ull;
      }
    }
    w ^= (nParent << 8 | nTag) * 0x9E3779B97F4A7C15ull;
    // Folding the high half down before the multiplication lets every bit of w reach the bits
    // that pick the entry (the low bits of the product's high half).
    w ^= w >> 29;
    w *= 0xBF58476D1CE4E5B9ull;
    return static_cast<uint32_t>(w >> 32);
  }

  // Forgets every entry; keeps the room.
  void Clear() {
    std::memset(static_cast<void*>(poTab), 0, (nMask + 1) * sizeof(tEntry));
    nCount = 0;
  }

  // The slot of an entry under nParent that fIs(slot) accepts, looked up by the hash nHash of
  // its tag; 0 when none.
  template <class Is>
  uint64_t Find(uint64_t nParent, uint32_t nHash, const Is& fIs) const {
    for (std::size_t i = nHash & nMask;; i = (i + 1) & nMask) {
      const tEntry& e = poTab[i];
      if (e.nSlot == 0) return 0;
      if (e.nParent == nParent && fIs(uint64_t{e.nSlot})) return e.nSlot;
    }
  }

  // Adds slot nSlot (not 0) under nParent, with the hash nHash of its tag. False, with nothing
  // added, when a slot number does not fit the table (a block of more than 2^32 slots).
  // rehash(slot, parent) gives the hash of an entry again when the table grows.
  template <class Rehash>
  bool Add(uint64_t nParent, uint64_t nSlot, uint32_t nHash, const Rehash& rehash) {
    if (nSlot == 0 || nSlot > UINT32_MAX || nParent > UINT32_MAX) return false;
    // At most half full, so that a probe, above all one for a tag that is not there, ends
    // soon at a free entry.
    if (2 * (nCount + 1) > nMask + 1) Double(rehash);
    Put(tEntry{static_cast<uint32_t>(nSlot), static_cast<uint32_t>(nParent)}, nHash);
    ++nCount;
    return true;
  }

 private:
  struct tEntry {
    uint32_t nSlot;  // 0: a free entry (slot 0 is the header, never a child)
    uint32_t nParent;
  };
  static constexpr std::size_t kInline = 128;  // a message of tens of fields needs no more

  void Put(const tEntry& e, uint32_t nHash) {
    std::size_t i = nHash & nMask;
    while (poTab[i].nSlot != 0) i = (i + 1) & nMask;
    poTab[i] = e;
  }
  template <class Rehash>
  void Double(const Rehash& rehash) {
    std::vector<tEntry> voNew(2 * (nMask + 1), tEntry{0, 0});
    const tEntry* poOld = poTab;
    const std::size_t nOld = nMask + 1;
    voHeap.swap(voNew);  // voNew now holds the old heap table, if any, until the end
    poTab = voHeap.data();
    nMask = voHeap.size() - 1;
    for (std::size_t i = 0; i < nOld; ++i) {
      const tEntry& e = poOld[i];
      if (e.nSlot != 0) Put(e, rehash(uint64_t{e.nSlot}, uint64_t{e.nParent}));
    }
  }

  tEntry maInline[kInline];
  std::vector<tEntry> voHeap;
  tEntry* poTab = maInline;
  std::size_t nMask = kInline - 1;
  std::size_t nCount = 0;
};
