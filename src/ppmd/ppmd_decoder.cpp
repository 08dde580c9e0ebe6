#include "ppmd/ppmd_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define UNPACK7Z_PPMD_SSSE3 1
#include <cpuid.h>
#include <tmmintrin.h>
#endif

#include "common/cold_code.h"

// The model keeps contexts, symbol states and free-list nodes in one block
// of 12-byte units, and reuses a unit as another kind of record as the model
// changes. Those records are reached through pointers of the types below,
// which must therefore not be subject to type-based alias analysis.
#if defined(__GNUC__) || defined(__clang__)
#define UNPACK7Z_MAY_ALIAS __attribute__((__may_alias__))
#else
#define UNPACK7Z_MAY_ALIAS
#endif

namespace unpack7z {

namespace {

constexpr unsigned kUnitSize = 12;
constexpr unsigned kNumIndexes = 38;  // unit counts a free list can hold
constexpr unsigned kMaxFreq = 124;
constexpr unsigned kIntBits = 7;
constexpr unsigned kPeriodBits = 7;
constexpr unsigned kBinScale = 1u << (kIntBits + kPeriodBits);
constexpr uint32_t kTopValue = 1u << 24;
constexpr size_t kOutputSize = 1u << 16;

constexpr uint16_t kInitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3,
                                     0x64A1, 0x5ABC, 0x6632, 0x6051};
constexpr uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

// A symbol of a context: its frequency and the context that follows it (or,
// before that context exists, the position in the text after the symbol).
struct UNPACK7Z_MAY_ALIAS State {
  uint8_t Symbol;
  uint8_t Freq;
  uint16_t SuccessorLow;
  uint16_t SuccessorHigh;
};
static_assert(sizeof(State) == 6);

// A context of one symbol keeps that symbol's state in place of SummFreq and
// Stats (see OneState).
struct UNPACK7Z_MAY_ALIAS Context {
  uint16_t NumStats;
  uint16_t SummFreq;
  uint32_t Stats;
  uint32_t Suffix;
};
static_assert(sizeof(Context) == kUnitSize);

// A free block while the free lists are glued together.
struct UNPACK7Z_MAY_ALIAS Node {
  uint16_t Stamp;  // 0 for a free block; never 0 at the start of a used one
  uint16_t NU;
  uint32_t Next;
  uint32_t Prev;
};
static_assert(sizeof(Node) == kUnitSize);

using AliasU32 = uint32_t UNPACK7Z_MAY_ALIAS;

// Secondary escape estimation: an adaptive escape frequency.
struct See {
  uint16_t Summ;
  uint8_t Shift;
  uint8_t Count;
};

inline uint32_t Successor(const State* s) {
  return s->SuccessorLow | (uint32_t{s->SuccessorHigh} << 16);
}
inline void SetSuccessor(State* s, uint32_t v) {
  s->SuccessorLow = static_cast<uint16_t>(v);
  s->SuccessorHigh = static_cast<uint16_t>(v >> 16);
}

// The state of `symbol` among the first `numStats` at `stats`, which the
// model guarantees to hold it: every symbol of a context is in its suffix.
inline State* FindState(State* stats, unsigned numStats, unsigned symbol) {
  State* s = stats;
#if defined(__SSE2__)
  // Eight states (48 bytes) a step, while they are all the context's: the
  // symbols are the bytes at multiples of 6.
  const __m128i wanted = _mm_set1_epi8(static_cast<char>(symbol));
  for (; numStats >= 8; numStats -= 8, s += 8) {
    const auto* bytes = reinterpret_cast<const __m128i*>(s);
    const auto equal = [&](int i) {
      return static_cast<uint64_t>(static_cast<uint32_t>(
          _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(bytes + i), wanted))));
    };
    const uint64_t hits = (equal(0) | equal(1) << 16 | equal(2) << 32) & 0x041041041041u;
    if (hits != 0) return s + __builtin_ctzll(hits) / 6;
  }
#else
  (void)numStats;
#endif
  while (s->Symbol != symbol) s++;
  return s;
}

#if defined(UNPACK7Z_PPMD_SSSE3)
// CPUID leaf 1 directly: __builtin_cpu_supports would link libgcc's whole
// processor model table (5 KB in every image) for this one bit.
UNPACK7Z_COLD bool HasSsse3() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_SSSE3) != 0;
}
#endif

// Bytes a pass over a context's states may read past its last state.
constexpr unsigned kReadSlack = 96;

#if defined(UNPACK7Z_PPMD_SSSE3)
// 16 bytes of 0xFF, then 16 of 0: the 16 bytes at 16 - n keep n lanes.
alignas(16) constexpr uint8_t kFirstLanes[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The (symbol, frequency) pairs of the eight states in the 48 bytes at p.
__attribute__((target("ssse3"))) inline __m128i PairsOf(const uint8_t* p, __m128i fromFirst,
                                                        __m128i fromSecond, __m128i fromThird) {
  const auto* v = reinterpret_cast<const __m128i*>(p);
  return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(_mm_loadu_si128(v), fromFirst),
                                   _mm_shuffle_epi8(_mm_loadu_si128(v + 1), fromSecond)),
                      _mm_shuffle_epi8(_mm_loadu_si128(v + 2), fromThird));
}

// The frequencies of the first `numStats` states at `stats`, 0 for those
// whose symbol `mask` marks 0 (the others are 0xFF), into freqs[0..n) for n
// the next multiple of 16, with the sum of each eight into groupSums.
// Returns the whole sum. Reads up to kReadSlack bytes past the states.
// Sixteen states a step: their (symbol, frequency) pairs gathered, the mask
// looked up as a bitmap of 256 bits.
__attribute__((target("ssse3"))) uint32_t UnmaskedFreqsSsse3(const State* stats, unsigned numStats,
                                                             const uint8_t* mask, uint8_t* freqs,
                                                             uint16_t* groupSums) {
  uint16_t bitmap[16];
  for (unsigned i = 0; i < 16; i++) {
    bitmap[i] = static_cast<uint16_t>(_mm_movemask_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + 16 * i))));
  }
  // Unaligned loads only: 32-bit Windows promises no more than 4-byte
  // alignment of the stack.
  const __m128i keepLow = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bitmap));
  const __m128i keepHigh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bitmap + 8));
  // State j's symbol and frequency are bytes 6j and 6j + 1 of 48; they go
  // to bytes 2j and 2j + 1, from the 16-byte third that holds them (-1: not
  // from this third).
  const __m128i fromFirst = _mm_setr_epi8(0, 1, 6, 7, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i fromSecond = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 3, 8, 9, 14, 15, -1, -1, -1, -1);
  const __m128i fromThird = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 4, 5, 10, 11);
  const __m128i bitOf = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i lowByte = _mm_set1_epi16(0x00FF);
  const __m128i low4 = _mm_set1_epi8(0x0F);
  const __m128i low3 = _mm_set1_epi8(0x07);
  const __m128i zero = _mm_setzero_si128();

  const uint8_t* p = reinterpret_cast<const uint8_t*>(stats);
  uint32_t total = 0;
  for (unsigned first = 0; first < numStats; first += 16, p += 96) {
    const __m128i pairs0 = PairsOf(p, fromFirst, fromSecond, fromThird);
    const __m128i pairs1 = PairsOf(p + 48, fromFirst, fromSecond, fromThird);
    const __m128i symbols =
        _mm_packus_epi16(_mm_and_si128(pairs0, lowByte), _mm_and_si128(pairs1, lowByte));
    const __m128i stateFreqs = _mm_packus_epi16(_mm_srli_epi16(pairs0, 8), _mm_srli_epi16(pairs1, 8));
    // The bitmap byte of each symbol (symbol / 8, in the half its top bit
    // names) and the symbol's bit in it.
    const __m128i byteIndex = _mm_and_si128(_mm_srli_epi16(symbols, 3), low4);
    const __m128i high = _mm_cmpgt_epi8(zero, symbols);
    const __m128i bitmapByte =
        _mm_or_si128(_mm_and_si128(high, _mm_shuffle_epi8(keepHigh, byteIndex)),
                     _mm_andnot_si128(high, _mm_shuffle_epi8(keepLow, byteIndex)));
    const __m128i bit = _mm_shuffle_epi8(bitOf, _mm_and_si128(symbols, low3));
    const __m128i masked = _mm_cmpeq_epi8(_mm_and_si128(bitmapByte, bit), zero);
    const unsigned left = numStats - first;
    const __m128i inContext = _mm_loadu_si128(
        reinterpret_cast<const __m128i*>(kFirstLanes + 16 - (left < 16 ? left : 16)));
    const __m128i kept = _mm_and_si128(_mm_andnot_si128(masked, stateFreqs), inContext);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(freqs + first), kept);
    const __m128i sums = _mm_sad_epu8(kept, zero);
    const uint32_t low = static_cast<uint32_t>(_mm_cvtsi128_si32(sums));
    const uint32_t highSum = static_cast<uint32_t>(_mm_extract_epi16(sums, 4));
    groupSums[first / 8] = static_cast<uint16_t>(low);
    groupSums[first / 8 + 1] = static_cast<uint16_t>(highSum);
    total += low + highSum;
  }
  return total;
}
#endif

inline State* OneState(Context* c) { return reinterpret_cast<State*>(&c->SummFreq); }
inline void SwapStates(State* a, State* b) {
  State t = *a;
  *a = *b;
  *b = t;
}

}  // namespace

// The model and its range decoder.
class PpmdModel {
 public:
  PpmdModel();
  ~PpmdModel() { delete[] block_; }

  bool Allocate(uint32_t size);
  void Start(unsigned maxOrder, IByteSource& source);
  // Reads the range coder's first five bytes; false on a bad start.
  bool InitRangeDecoder();
  // The next symbol, -1 for an escape past the shortest context (the end
  // mark), -2 for a count beyond the total.
  int DecodeSymbol();

  bool InputEnded() const { return inputEnded_; }
  bool InputFailed() const { return inputFailed_; }
  uint64_t InputConsumed() const { return fetched_ - static_cast<uint64_t>(inEnd_ - in_); }
  uint32_t Size() const { return size_; }

 private:
  // Memory: offsets from base_, 0 meaning none.
  uint8_t* Ptr(uint32_t ref) const { return base_ + ref; }
  uint32_t Ref(const void* p) const {
    return static_cast<uint32_t>(static_cast<const uint8_t*>(p) - base_);
  }
  Context* Ctx(uint32_t ref) const { return reinterpret_cast<Context*>(base_ + ref); }
  State* Stats(const Context* c) const { return reinterpret_cast<State*>(base_ + c->Stats); }
  Context* Suffix(const Context* c) const { return Ctx(c->Suffix); }
  Node* NodeAt(uint32_t ref) const { return reinterpret_cast<Node*>(base_ + ref); }
  unsigned I2U(unsigned index) const { return indx2Units_[index]; }
  unsigned U2I(unsigned units) const { return units2Indx_[units - 1]; }

  void InsertNode(void* node, unsigned index);
  void* RemoveNode(unsigned index);
  void SplitBlock(void* ptr, unsigned oldIndex, unsigned newIndex);
  void GlueFreeBlocks();
  void* AllocUnitsRare(unsigned index);
  void* AllocUnits(unsigned index);
  void* ShrinkUnits(void* oldPtr, unsigned oldUnits, unsigned newUnits);

  void RestartModel();
  Context* CreateSuccessors(bool skip);
  void UpdateModel();
  void Rescale();
  void NextContext();
  void Update1();
  void Update1_0();
  void Update2();
  void UpdateBin();
  See* MakeEscFreq(unsigned numMasked, uint32_t* escFreq);

  // Range decoder.
  uint8_t ReadByte() {
    if (in_ != inEnd_) return *in_++;
    return ReadByteSlow();
  }
  uint8_t ReadByteSlow();
  void Normalize() {
    if (range_ < kTopValue) {
      code_ = (code_ << 8) | ReadByte();
      range_ <<= 8;
      if (range_ < kTopValue) {
        code_ = (code_ << 8) | ReadByte();
        range_ <<= 8;
      }
    }
  }
  // Damaged data can shrink the range below the total; such a step reads
  // as a count beyond the total.
  uint32_t GetThreshold(uint32_t total) {
    range_ /= total;
    if (range_ == 0) return 0xFFFFFFFFu;
    return code_ / range_;
  }
  void DecodeRange(uint32_t start, uint32_t size) {
    code_ -= start * range_;
    range_ *= size;
    Normalize();
  }

  uint8_t* block_ = nullptr;
  uint8_t* base_ = nullptr;
  uint32_t size_ = 0;
  uint32_t alignOffset_ = 0;

  Context* minContext_ = nullptr;
  Context* maxContext_ = nullptr;
  State* foundState_ = nullptr;
  unsigned orderFall_ = 0, initEsc_ = 0, prevSuccess_ = 0, maxOrder_ = 0, hiBitsFlag_ = 0;
  int32_t runLength_ = 0, initRL_ = 0;
  uint32_t glueCount_ = 0;
  uint8_t* loUnit_ = nullptr;
  uint8_t* hiUnit_ = nullptr;
  uint8_t* text_ = nullptr;
  uint8_t* unitsStart_ = nullptr;
  uint32_t freeList_[kNumIndexes];

  uint8_t indx2Units_[kNumIndexes];
  uint8_t units2Indx_[128];
  uint8_t ns2Indx_[256], ns2BSIndx_[256], hb2Flag_[256];
  See dummySee_;
  See see_[25][16];
  uint16_t binSumm_[128][64];

  IByteSource* source_ = nullptr;
  const uint8_t* in_ = nullptr;
  const uint8_t* inEnd_ = nullptr;
  uint64_t fetched_ = 0;
  bool inputEnded_ = false;
  bool inputFailed_ = false;
  uint32_t range_ = 0, code_ = 0;

  uint8_t charMask_[256];
#if defined(UNPACK7Z_PPMD_SSSE3)
  const bool vectorPass_ = HasSsse3();
#endif
};

UNPACK7Z_COLD PpmdModel::PpmdModel() {
  unsigned k = 0;
  for (unsigned i = 0; i < kNumIndexes; i++) {
    unsigned step = i >= 12 ? 4 : (i >> 2) + 1;
    do {
      units2Indx_[k++] = static_cast<uint8_t>(i);
    } while (--step);
    indx2Units_[i] = static_cast<uint8_t>(k);
  }
  ns2BSIndx_[0] = 0 << 1;
  ns2BSIndx_[1] = 1 << 1;
  std::memset(ns2BSIndx_ + 2, 2 << 1, 9);
  std::memset(ns2BSIndx_ + 11, 3 << 1, 256 - 11);
  unsigned i = 0;
  for (; i < 3; i++) ns2Indx_[i] = static_cast<uint8_t>(i);
  for (unsigned m = i, step = 1; i < 256; i++) {
    ns2Indx_[i] = static_cast<uint8_t>(m);
    if (--step == 0) step = ++m - 2;
  }
  std::memset(hb2Flag_, 0, 0x40);
  std::memset(hb2Flag_ + 0x40, 8, 0x100 - 0x40);
}

UNPACK7Z_COLD bool PpmdModel::Allocate(uint32_t size) {
  if (block_ != nullptr && size_ == size) return true;
  delete[] block_;
  block_ = nullptr;
  size_ = 0;
  // The units end on a 4-byte boundary, and one more unit past the end
  // holds the sentinel of GlueFreeBlocks. Offset 0 stays unused, so that
  // 0 can mean "none".
  const uint32_t alignOffset = 4 - (size & 3);
  const uint64_t total = uint64_t{alignOffset} + size + kUnitSize + kReadSlack;
  if (total > SIZE_MAX) return false;
  block_ = new (std::nothrow) uint8_t[static_cast<size_t>(total)];
  if (block_ == nullptr) return false;
  // What a pass reads past the last unit is masked out; it is zeroed so
  // that it is never read uninitialised.
  std::memset(block_ + total - kReadSlack, 0, kReadSlack);
  base_ = block_;
  alignOffset_ = alignOffset;
  size_ = size;
  return true;
}

void PpmdModel::Start(unsigned maxOrder, IByteSource& source) {
  source_ = &source;
  in_ = inEnd_ = nullptr;
  fetched_ = 0;
  inputEnded_ = inputFailed_ = false;
  maxOrder_ = maxOrder;
  RestartModel();
  dummySee_.Shift = kPeriodBits;
  dummySee_.Summ = 0;
  dummySee_.Count = 64;
}

uint8_t PpmdModel::ReadByteSlow() {
  if (!inputEnded_ && !inputFailed_) {
    const uint8_t* begin;
    const uint8_t* end;
    if (!source_->Fill(&begin, &end)) {
      inputFailed_ = true;
    } else if (begin == end) {
      inputEnded_ = true;
    } else {
      fetched_ += static_cast<uint64_t>(end - begin);
      in_ = begin + 1;
      inEnd_ = end;
      return *begin;
    }
  }
  return 0;
}

bool PpmdModel::InitRangeDecoder() {
  code_ = 0;
  range_ = 0xFFFFFFFFu;
  if (ReadByte() != 0) return false;
  for (int i = 0; i < 4; i++) code_ = (code_ << 8) | ReadByte();
  return code_ < 0xFFFFFFFFu;
}

// ---- Memory of units ----

void PpmdModel::InsertNode(void* node, unsigned index) {
  *static_cast<AliasU32*>(node) = freeList_[index];
  freeList_[index] = Ref(node);
}

void* PpmdModel::RemoveNode(unsigned index) {
  AliasU32* node = reinterpret_cast<AliasU32*>(Ptr(freeList_[index]));
  freeList_[index] = *node;
  return node;
}

void PpmdModel::SplitBlock(void* ptr, unsigned oldIndex, unsigned newIndex) {
  const unsigned nu = I2U(oldIndex) - I2U(newIndex);
  uint8_t* rest = static_cast<uint8_t*>(ptr) + I2U(newIndex) * kUnitSize;
  unsigned i = U2I(nu);
  if (I2U(i) != nu) {
    const unsigned k = I2U(--i);
    InsertNode(rest + k * kUnitSize, nu - k - 1);
  }
  InsertNode(rest, i);
}

void PpmdModel::GlueFreeBlocks() {
  // The sentinel sits in the spare unit past the end of the memory.
  const uint32_t head = alignOffset_ + size_;
  uint32_t n = head;
  glueCount_ = 255;

  // One doubly-linked list of every free block, each marked free.
  for (unsigned i = 0; i < kNumIndexes; i++) {
    const uint16_t nu = I2U(i);
    uint32_t next = freeList_[i];
    freeList_[i] = 0;
    while (next != 0) {
      Node* node = NodeAt(next);
      const uint32_t after = *reinterpret_cast<AliasU32*>(node);
      node->Next = n;
      NodeAt(n)->Prev = next;
      n = next;
      next = after;
      node->Stamp = 0;
      node->NU = nu;
    }
  }
  NodeAt(head)->Stamp = 1;
  NodeAt(head)->Next = n;
  NodeAt(n)->Prev = head;
  if (loUnit_ != hiUnit_) reinterpret_cast<Node*>(loUnit_)->Stamp = 1;

  // Merge each free block with the free blocks that follow it in memory.
  while (n != head) {
    Node* node = NodeAt(n);
    uint32_t nu = node->NU;
    for (;;) {
      Node* node2 = NodeAt(n + nu * kUnitSize);
      nu += node2->NU;
      if (node2->Stamp != 0 || nu >= 0x10000) break;
      NodeAt(node2->Prev)->Next = node2->Next;
      NodeAt(node2->Next)->Prev = node2->Prev;
      node->NU = static_cast<uint16_t>(nu);
    }
    n = node->Next;
  }

  // Hand the merged blocks back to the free lists.
  for (n = NodeAt(head)->Next; n != head;) {
    Node* node = NodeAt(n);
    const uint32_t next = node->Next;
    unsigned nu = node->NU;
    uint8_t* p = reinterpret_cast<uint8_t*>(node);
    for (; nu > 128; nu -= 128, p += 128 * kUnitSize) InsertNode(p, kNumIndexes - 1);
    unsigned i = U2I(nu);
    if (I2U(i) != nu) {
      const unsigned k = I2U(--i);
      InsertNode(p + k * kUnitSize, nu - k - 1);
    }
    InsertNode(p, i);
    n = next;
  }
}

void* PpmdModel::AllocUnitsRare(unsigned index) {
  if (glueCount_ == 0) {
    GlueFreeBlocks();
    if (freeList_[index] != 0) return RemoveNode(index);
  }
  unsigned i = index;
  do {
    if (++i == kNumIndexes) {
      const uint32_t numBytes = I2U(index) * kUnitSize;
      glueCount_--;
      if (static_cast<uint32_t>(unitsStart_ - text_) > numBytes) {
        unitsStart_ -= numBytes;
        return unitsStart_;
      }
      return nullptr;
    }
  } while (freeList_[i] == 0);
  void* block = RemoveNode(i);
  SplitBlock(block, i, index);
  return block;
}

void* PpmdModel::AllocUnits(unsigned index) {
  if (freeList_[index] != 0) return RemoveNode(index);
  const uint32_t numBytes = I2U(index) * kUnitSize;
  if (numBytes <= static_cast<uint32_t>(hiUnit_ - loUnit_)) {
    void* block = loUnit_;
    loUnit_ += numBytes;
    return block;
  }
  return AllocUnitsRare(index);
}

void* PpmdModel::ShrinkUnits(void* oldPtr, unsigned oldUnits, unsigned newUnits) {
  const unsigned i0 = U2I(oldUnits);
  const unsigned i1 = U2I(newUnits);
  if (i0 == i1) return oldPtr;
  if (freeList_[i1] != 0) {
    void* block = RemoveNode(i1);
    std::memcpy(block, oldPtr, newUnits * kUnitSize);
    InsertNode(oldPtr, i0);
    return block;
  }
  SplitBlock(oldPtr, i0, i1);
  return oldPtr;
}

// ---- The model ----

void PpmdModel::RestartModel() {
  std::memset(freeList_, 0, sizeof freeList_);
  text_ = base_ + alignOffset_;
  hiUnit_ = text_ + size_;
  loUnit_ = unitsStart_ = hiUnit_ - size_ / 8 / kUnitSize * 7 * kUnitSize;
  glueCount_ = 0;

  orderFall_ = maxOrder_;
  runLength_ = initRL_ = -static_cast<int32_t>(maxOrder_ < 12 ? maxOrder_ : 12) - 1;
  prevSuccess_ = 0;

  hiUnit_ -= kUnitSize;
  minContext_ = maxContext_ = reinterpret_cast<Context*>(hiUnit_);
  minContext_->Suffix = 0;
  minContext_->NumStats = 256;
  minContext_->SummFreq = 256 + 1;
  foundState_ = reinterpret_cast<State*>(loUnit_);
  loUnit_ += (256 / 2) * kUnitSize;
  minContext_->Stats = Ref(foundState_);
  for (unsigned i = 0; i < 256; i++) {
    State* s = &foundState_[i];
    s->Symbol = static_cast<uint8_t>(i);
    s->Freq = 1;
    SetSuccessor(s, 0);
  }

  for (unsigned i = 0; i < 128; i++)
    for (unsigned k = 0; k < 8; k++) {
      const uint16_t value = static_cast<uint16_t>(kBinScale - kInitBinEsc[k] / (i + 2));
      for (unsigned m = 0; m < 64; m += 8) binSumm_[i][k + m] = value;
    }

  for (unsigned i = 0; i < 25; i++)
    for (unsigned k = 0; k < 16; k++) {
      See* s = &see_[i][k];
      s->Shift = kPeriodBits - 4;
      s->Summ = static_cast<uint16_t>((5 * i + 10) << s->Shift);
      s->Count = 4;
    }
}

Context* PpmdModel::CreateSuccessors(bool skip) {
  Context* c = minContext_;
  const uint32_t upBranch = Successor(foundState_);
  // One state per context between here and the first suffix with a real
  // successor; the order bounds their number.
  State* ps[kPpmdMaxOrder + 1];
  unsigned numPs = 0;
  if (!skip) ps[numPs++] = foundState_;

  while (c->Suffix != 0) {
    c = Suffix(c);
    State* s;
    if (c->NumStats != 1) {
      s = FindState(Stats(c), c->NumStats, foundState_->Symbol);
    } else {
      s = OneState(c);
    }
    const uint32_t successor = Successor(s);
    if (successor != upBranch) {
      c = Ctx(successor);
      if (numPs == 0) return c;
      break;
    }
    if (numPs == kPpmdMaxOrder + 1) return nullptr;
    ps[numPs++] = s;
  }
  if (numPs == 0) return c;

  State upState;
  upState.Symbol = *Ptr(upBranch);
  SetSuccessor(&upState, upBranch + 1);
  if (c->NumStats == 1) {
    upState.Freq = OneState(c)->Freq;
  } else {
    const State* s = FindState(Stats(c), c->NumStats, upState.Symbol);
    const uint32_t cf = s->Freq - 1u;
    const uint32_t s0 = c->SummFreq - c->NumStats - cf;
    uint32_t freq;
    if (2 * cf <= s0)
      freq = 5 * cf > s0;
    else
      freq = s0 != 0 ? (2 * cf + 3 * s0 - 1) / (2 * s0) : 0;
    upState.Freq = static_cast<uint8_t>(1 + freq);
  }

  do {
    Context* c1;
    if (hiUnit_ != loUnit_) {
      hiUnit_ -= kUnitSize;
      c1 = reinterpret_cast<Context*>(hiUnit_);
    } else if (freeList_[0] != 0) {
      c1 = static_cast<Context*>(RemoveNode(0));
    } else {
      c1 = static_cast<Context*>(AllocUnitsRare(0));
      if (c1 == nullptr) return nullptr;
    }
    c1->NumStats = 1;
    *OneState(c1) = upState;
    c1->Suffix = Ref(c);
    SetSuccessor(ps[--numPs], Ref(c1));
    c = c1;
  } while (numPs != 0);
  return c;
}

void PpmdModel::UpdateModel() {
  uint32_t fSuccessor = Successor(foundState_);
  const unsigned fSymbol = foundState_->Symbol;
  const unsigned fFreq = foundState_->Freq;

  if (fFreq < kMaxFreq / 4 && minContext_->Suffix != 0) {
    Context* c = Suffix(minContext_);
    if (c->NumStats == 1) {
      State* s = OneState(c);
      if (s->Freq < 32) s->Freq++;
    } else {
      State* s = Stats(c);
      if (s->Symbol != fSymbol) {
        s = FindState(s + 1, c->NumStats - 1u, fSymbol);
        if (s[0].Freq >= s[-1].Freq) {
          SwapStates(&s[0], &s[-1]);
          s--;
        }
      }
      if (s->Freq < kMaxFreq - 9) {
        s->Freq += 2;
        c->SummFreq += 2;
      }
    }
  }

  if (orderFall_ == 0) {
    minContext_ = maxContext_ = CreateSuccessors(true);
    if (minContext_ == nullptr) {
      RestartModel();
      return;
    }
    SetSuccessor(foundState_, Ref(minContext_));
    return;
  }

  *text_++ = static_cast<uint8_t>(fSymbol);
  uint32_t successor = Ref(text_);
  if (text_ >= unitsStart_) {
    RestartModel();
    return;
  }

  if (fSuccessor != 0) {
    if (fSuccessor <= successor) {
      // The successor is still a position in the text: make it a context.
      Context* cs = CreateSuccessors(false);
      if (cs == nullptr) {
        RestartModel();
        return;
      }
      fSuccessor = Ref(cs);
    }
    if (--orderFall_ == 0) {
      successor = fSuccessor;
      text_ -= (maxContext_ != minContext_);
    }
  } else {
    SetSuccessor(foundState_, successor);
    fSuccessor = Ref(minContext_);
  }

  const unsigned ns = minContext_->NumStats;
  const uint32_t s0 = minContext_->SummFreq - ns - (fFreq - 1);

  for (Context* c = maxContext_; c != minContext_; c = Suffix(c)) {
    const unsigned ns1 = c->NumStats;
    if (ns1 != 1) {
      if ((ns1 & 1) == 0) {
        // The states fill their units: grow by one unit.
        const unsigned oldNU = ns1 >> 1;
        const unsigned i = U2I(oldNU);
        if (i != U2I(oldNU + 1)) {
          void* block = AllocUnits(i + 1);
          if (block == nullptr) {
            RestartModel();
            return;
          }
          void* oldBlock = Stats(c);
          std::memcpy(block, oldBlock, oldNU * kUnitSize);
          InsertNode(oldBlock, i);
          c->Stats = Ref(block);
        }
      }
      c->SummFreq = static_cast<uint16_t>(
          c->SummFreq + (2 * ns1 < ns) + 2 * ((4 * ns1 <= ns) & (c->SummFreq <= 8 * ns1)));
    } else {
      State* s = static_cast<State*>(AllocUnits(0));
      if (s == nullptr) {
        RestartModel();
        return;
      }
      *s = *OneState(c);
      c->Stats = Ref(s);
      if (s->Freq < kMaxFreq / 4 - 1)
        s->Freq = static_cast<uint8_t>(s->Freq << 1);
      else
        s->Freq = kMaxFreq - 4;
      c->SummFreq = static_cast<uint16_t>(s->Freq + initEsc_ + (ns > 3));
    }
    uint32_t cf = 2 * fFreq * (c->SummFreq + 6u);
    const uint32_t sf = s0 + c->SummFreq;
    if (cf < 6 * sf) {
      cf = 1 + (cf > sf) + (cf >= 4 * sf);
      c->SummFreq = static_cast<uint16_t>(c->SummFreq + 3);
    } else {
      cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
      c->SummFreq = static_cast<uint16_t>(c->SummFreq + cf);
    }
    State* s = Stats(c) + ns1;
    SetSuccessor(s, successor);
    s->Symbol = static_cast<uint8_t>(fSymbol);
    s->Freq = static_cast<uint8_t>(cf);
    c->NumStats = static_cast<uint16_t>(ns1 + 1);
  }
  maxContext_ = minContext_ = Ctx(fSuccessor);
}

void PpmdModel::Rescale() {
  State* stats = Stats(minContext_);
  State* s = foundState_;
  // The found state moves to the front.
  if (s != stats) {
    const State tmp = *s;
    do {
      s[0] = s[-1];
    } while (--s != stats);
    *s = tmp;
  }
  unsigned escFreq = minContext_->SummFreq - s->Freq;
  s->Freq = static_cast<uint8_t>(s->Freq + 4);
  const unsigned adder = orderFall_ != 0;
  s->Freq = static_cast<uint8_t>((s->Freq + adder) >> 1);
  unsigned sumFreq = s->Freq;

  unsigned i = minContext_->NumStats - 1u;
  do {
    escFreq -= (++s)->Freq;
    s->Freq = static_cast<uint8_t>((s->Freq + adder) >> 1);
    sumFreq += s->Freq;
    if (s[0].Freq > s[-1].Freq) {
      State* s1 = s;
      const State tmp = *s1;
      do {
        s1[0] = s1[-1];
      } while (--s1 != stats && tmp.Freq > s1[-1].Freq);
      *s1 = tmp;
    }
  } while (--i);

  if (s->Freq == 0) {
    const unsigned numStats = minContext_->NumStats;
    do {
      i++;
    } while ((--s)->Freq == 0);
    escFreq += i;
    minContext_->NumStats = static_cast<uint16_t>(numStats - i);
    if (minContext_->NumStats == 1) {
      State tmp = *stats;
      do {
        tmp.Freq = static_cast<uint8_t>(tmp.Freq - (tmp.Freq >> 1));
        escFreq >>= 1;
      } while (escFreq > 1);
      InsertNode(stats, U2I((numStats + 1) >> 1));
      *(foundState_ = OneState(minContext_)) = tmp;
      return;
    }
    const unsigned n0 = (numStats + 1) >> 1;
    const unsigned n1 = (minContext_->NumStats + 1u) >> 1;
    if (n0 != n1) minContext_->Stats = Ref(ShrinkUnits(stats, n0, n1));
  }
  minContext_->SummFreq = static_cast<uint16_t>(sumFreq + escFreq - (escFreq >> 1));
  foundState_ = Stats(minContext_);
}

inline void PpmdModel::NextContext() {
  const uint32_t successor = Successor(foundState_);
  if (orderFall_ == 0 && successor > Ref(text_))
    minContext_ = maxContext_ = Ctx(successor);
  else
    UpdateModel();
}

inline void PpmdModel::Update1() {
  State* s = foundState_;
  s->Freq = static_cast<uint8_t>(s->Freq + 4);
  minContext_->SummFreq = static_cast<uint16_t>(minContext_->SummFreq + 4);
  if (s[0].Freq > s[-1].Freq) {
    SwapStates(&s[0], &s[-1]);
    foundState_ = --s;
    if (s->Freq > kMaxFreq) Rescale();
  }
  NextContext();
}

inline void PpmdModel::Update1_0() {
  prevSuccess_ = 2u * foundState_->Freq > minContext_->SummFreq;
  runLength_ += static_cast<int32_t>(prevSuccess_);
  minContext_->SummFreq = static_cast<uint16_t>(minContext_->SummFreq + 4);
  foundState_->Freq = static_cast<uint8_t>(foundState_->Freq + 4);
  if (foundState_->Freq > kMaxFreq) Rescale();
  NextContext();
}

inline void PpmdModel::Update2() {
  State* s = foundState_;
  s->Freq = static_cast<uint8_t>(s->Freq + 4);
  minContext_->SummFreq = static_cast<uint16_t>(minContext_->SummFreq + 4);
  if (s->Freq > kMaxFreq) Rescale();
  runLength_ = initRL_;
  UpdateModel();
}

inline void PpmdModel::UpdateBin() {
  foundState_->Freq = static_cast<uint8_t>(foundState_->Freq + (foundState_->Freq < 128 ? 1 : 0));
  prevSuccess_ = 1;
  runLength_++;
  NextContext();
}

inline See* PpmdModel::MakeEscFreq(unsigned numMasked, uint32_t* escFreq) {
  const unsigned numStats = minContext_->NumStats;
  if (numStats == 256) {
    *escFreq = 1;
    return &dummySee_;
  }
  const unsigned nonMasked = numStats - numMasked;
  See* see = see_[ns2Indx_[nonMasked - 1]] +
             (nonMasked < static_cast<unsigned>(Suffix(minContext_)->NumStats) - numStats) +
             2 * static_cast<unsigned>(minContext_->SummFreq < 11 * numStats) +
             4 * static_cast<unsigned>(numMasked > nonMasked) + hiBitsFlag_;
  const unsigned r = see->Summ >> see->Shift;
  see->Summ = static_cast<uint16_t>(see->Summ - r);
  *escFreq = r + (r == 0);
  return see;
}

int PpmdModel::DecodeSymbol() {
  if (minContext_->NumStats != 1) {
    // The count would be code / (range / total); "count < hiCnt" is the same
    // as "code < hiCnt * (range / total)", which spares the division that
    // would stand between the context's arrival and the first comparison.
    // The product is taken in 64 bits: damaged data can make the range
    // smaller than the total (a step of 0, and every comparison then fails
    // as a count beyond the total does).
    State* s = Stats(minContext_);
    range_ /= minContext_->SummFreq;
    const uint64_t step = range_;
    uint32_t hiCnt = s->Freq;
    if (code_ < hiCnt * step) {
      DecodeRange(0, s->Freq);
      foundState_ = s;
      const uint8_t symbol = s->Symbol;
      Update1_0();
      return symbol;
    }
    prevSuccess_ = 0;
    unsigned i = minContext_->NumStats - 1u;
    do {
      if (code_ < (hiCnt += (++s)->Freq) * step) {
        DecodeRange(hiCnt - s->Freq, s->Freq);
        foundState_ = s;
        const uint8_t symbol = s->Symbol;
        Update1();
        return symbol;
      }
    } while (--i);
    if (code_ >= minContext_->SummFreq * step) return -2;
    hiBitsFlag_ = hb2Flag_[foundState_->Symbol];
    DecodeRange(hiCnt, minContext_->SummFreq - hiCnt);
    std::memset(charMask_, 0xFF, sizeof charMask_);
    charMask_[s->Symbol] = 0;
    i = minContext_->NumStats - 1u;
    do {
      charMask_[(--s)->Symbol] = 0;
    } while (--i);
  } else {
    State* one = OneState(minContext_);
    hiBitsFlag_ = hb2Flag_[foundState_->Symbol];
    uint16_t* prob =
        &binSumm_[one->Freq - 1][prevSuccess_ + ns2BSIndx_[Suffix(minContext_)->NumStats - 1] +
                                 hiBitsFlag_ + 2 * hb2Flag_[one->Symbol] +
                                 ((runLength_ >> 26) & 0x20)];
    const uint32_t bound = (range_ >> 14) * *prob;
    if (code_ < bound) {
      range_ = bound;
      Normalize();
      *prob = static_cast<uint16_t>(*prob + (1 << kIntBits) - ((*prob + 32u) >> 7));
      foundState_ = one;
      const uint8_t symbol = one->Symbol;
      UpdateBin();
      return symbol;
    }
    code_ -= bound;
    range_ -= bound;
    Normalize();
    *prob = static_cast<uint16_t>(*prob - ((*prob + 32u) >> 7));
    initEsc_ = kExpEscape[*prob >> 10];
    std::memset(charMask_, 0xFF, sizeof charMask_);
    charMask_[one->Symbol] = 0;
    prevSuccess_ = 0;
  }

  for (;;) {
    const unsigned numMasked = minContext_->NumStats;
    do {
      orderFall_++;
      if (minContext_->Suffix == 0) return -1;
      minContext_ = Suffix(minContext_);
    } while (minContext_->NumStats == numMasked);

    // One pass over every state, masked ones adding 0, with no early exit
    // to predict: sixteen states a step into sums by eights where SSSE3 is
    // there and the context is large, else one at a time into running
    // totals, which make the search below a bisection.
    State* stats = Stats(minContext_);
    const unsigned numStats = minContext_->NumStats;
    uint32_t cumFreq[256];
    uint32_t hiCnt = 0;
#if defined(UNPACK7Z_PPMD_SSSE3)
    // The frequencies with the masked ones made 0, and their sums by eights.
    uint8_t freqs[256];
    uint16_t groupSums[32];
    const bool byGroups = vectorPass_ && numStats >= 16;
    if (byGroups) {
      hiCnt = UnmaskedFreqsSsse3(stats, numStats, charMask_, freqs, groupSums);
    } else
#endif
    {
      for (unsigned i = 0; i < numStats; i++) {
        hiCnt += stats[i].Freq & charMask_[stats[i].Symbol];
        cumFreq[i] = hiCnt;
      }
    }

    uint32_t freqSum;
    See* see = MakeEscFreq(numMasked, &freqSum);
    freqSum += hiCnt;
    const uint32_t count = GetThreshold(freqSum);

    if (count < hiCnt) {
      // The first state whose running total passes the count; it is never a
      // masked one, whose total equals that of the state before it.
      unsigned first = 0;
      uint32_t before = 0;
#if defined(UNPACK7Z_PPMD_SSSE3)
      if (byGroups) {
        while (before + groupSums[first / 8] <= count) before += groupSums[first / 8], first += 8;
        while (before + freqs[first] <= count) before += freqs[first++];
      } else
#endif
      {
        // Three probes a step, each step a quarter of the length, and no
        // branch on the probes, which go either way at random.
        unsigned length = numStats;
        while (length > 3) {
          const unsigned quarter = length / 4;
          const unsigned passed = (cumFreq[first + quarter - 1] <= count) +
                                  (cumFreq[first + 2 * quarter - 1] <= count) +
                                  (cumFreq[first + 3 * quarter - 1] <= count);
          first += passed * quarter;
          length -= 3 * quarter;
        }
        while (length > 1) {
          const unsigned half = length / 2;
          first += half & (0u - static_cast<unsigned>(cumFreq[first + half - 1] <= count));
          length -= half;
        }
        before = cumFreq[first] - stats[first].Freq;
      }
      State* s = stats + first;
      DecodeRange(before, s->Freq);
      if (see->Shift < kPeriodBits && --see->Count == 0) {
        see->Summ = static_cast<uint16_t>(see->Summ << 1);
        see->Count = static_cast<uint8_t>(3 << see->Shift++);
      }
      foundState_ = s;
      const uint8_t symbol = s->Symbol;
      Update2();
      return symbol;
    }
    if (count >= freqSum) return -2;
    DecodeRange(hiCnt, freqSum - hiCnt);
    see->Summ = static_cast<uint16_t>(see->Summ + freqSum);
    for (unsigned i = 0; i < numStats; i++) charMask_[stats[i].Symbol] = 0;
  }
}

// ---- The decoder ----

UNPACK7Z_COLD Status ParsePpmdProperties(const uint8_t* data, size_t size, PpmdProperties* out) {
  if (size != 5) return Status::Unsupported;
  const unsigned order = data[0];
  const uint32_t memorySize = uint32_t{data[1]} | uint32_t{data[2]} << 8 |
                              uint32_t{data[3]} << 16 | uint32_t{data[4]} << 24;
  if (order < kPpmdMinOrder || order > kPpmdMaxOrder || memorySize < kPpmdMinMemorySize ||
      memorySize > kPpmdMaxMemorySize)
    return Status::Unsupported;
  out->Order = order;
  out->MemorySize = memorySize;
  return Status::Ok;
}

PpmdDecoder::PpmdDecoder() = default;
PpmdDecoder::~PpmdDecoder() = default;

UNPACK7Z_COLD Status PpmdDecoder::Init(const PpmdProperties& props, uint64_t unpackSize) {
  status_ = Status::Ok;
  unpackSize_ = unpackSize;
  decoded_ = 0;
  started_ = false;
  if (props.Order < kPpmdMinOrder || props.Order > kPpmdMaxOrder ||
      props.MemorySize < kPpmdMinMemorySize || props.MemorySize > kPpmdMaxMemorySize)
    return status_ = Status::Unsupported;
  if (!model_) model_.reset(new (std::nothrow) PpmdModel);
  if (!output_) output_.reset(new (std::nothrow) uint8_t[kOutputSize]);
  if (!model_ || !output_ || !model_->Allocate(props.MemorySize))
    return status_ = Status::OutOfMemory;
  order_ = props.Order;
  return Status::Ok;
}

uint64_t PpmdDecoder::InputConsumed() const {
  return started_ ? model_->InputConsumed() : 0;
}

Status PpmdDecoder::Decode(IByteSource& source, size_t maxOut, const uint8_t** out,
                           size_t* produced) {
  *produced = 0;
  *out = output_.get();
  if (status_ != Status::Ok) return status_;
  if (!model_) return status_ = Status::Damaged;
  if (Finished()) return Status::Ok;
  PpmdModel& model = *model_;
  if (!started_) {
    started_ = true;
    model.Start(order_, source);
    const bool ok = model.InitRangeDecoder();
    if (model.InputFailed()) return status_ = Status::InputFailed;
    if (model.InputEnded()) return status_ = Status::Truncated;
    if (!ok) return status_ = Status::Damaged;
  }
  const size_t want = static_cast<size_t>(
      std::min<uint64_t>({maxOut, kOutputSize, unpackSize_ - decoded_}));
  uint8_t* buffer = output_.get();
  for (size_t n = 0; n < want; n++) {
    const int symbol = model.DecodeSymbol();
    if (model.InputEnded() || model.InputFailed() || symbol < 0) {
      if (model.InputFailed()) return status_ = Status::InputFailed;
      if (model.InputEnded()) return status_ = Status::Truncated;
      return status_ = Status::Damaged;
    }
    buffer[n] = static_cast<uint8_t>(symbol);
  }
  decoded_ += want;
  *produced = want;
  return Status::Ok;
}

}  // namespace unpack7z
