/*
 * Two lock-guarded containers. The first is a reorder buffer: push keeps payloads sorted by
 * sequence number, and Pop hands them out from the low end, holding back while a gap may still
 * fill and remembering the last number delivered. The second is a many-to-many relation between
 * two sets of integers, kept as a flat list of unique pairs that each carry a pointer. Its
 * additions go through add_pairs and its removals through remove_if_matching. Some operations call
 * others with the lock already held, so that lock must be re-entrant.
 */
#include "foundation/containers/ext_list_2_table.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "foundation/text/ex_funcs_num.h"

namespace qelt {

// ---------------------------------------------------------------------------------------
// TYQ_Data_Sequ_Queue

TYQ_Data_Sequ_Queue::TYQ_Data_Sequ_Queue(int32_t size) : FMaxLength(std::max(10, size)) {}

TYQ_Data_Sequ_Queue::~TYQ_Data_Sequ_Queue() { Clear(); }

uint64_t TYQ_Data_Sequ_Queue::last_get_sequ() {
  list.lockList();
  const uint64_t v = f_last_get_sequ;
  list.unlockList();
  return v;
}

// Scans from the head for the first larger number and inserts before it. A number still queued is
// refused, so the first payload to arrive wins.
bool TYQ_Data_Sequ_Queue::push(uint64_t Sequ, const void* Data, int32_t Dlen) {
  if (Dlen < 0 || (Dlen > 0 && !Data)) return false;
  list.lockList();
  const int32_t n = list.count();
  int32_t at = n;
  for (int32_t i = 0; i < n; ++i) {
    const auto* it = static_cast<const Item*>(list.ItemOf(i));
    if (it->sequ == Sequ) {
      list.unlockList();
      return false;
    }
    if (it->sequ > Sequ) {
      at = i;
      break;
    }
  }
  // The extra byte keeps the allocation non-empty for a zero-length payload. The buffer outlives
  // this local Item; Pop or Clear frees it.
  Item item{Sequ, new char[static_cast<size_t>(Dlen) + 1], Dlen};
  if (Dlen) std::memcpy(item.data, Data, static_cast<size_t>(Dlen));
  if (at == n) {
    list.Add(&item);
  } else {
    list.InsertBefore(at, &item);
  }
  list.unlockList();
  return true;
}

// Even an in-order head waits until three items are queued.
bool TYQ_Data_Sequ_Queue::Pop(uint64_t& Sequ, ByteString& Data, bool /*PopAll*/) {
  list.lockList();
  const int32_t n = list.count();
  if (n < 3) {
    list.unlockList();
    return false;
  }
  Item first = *static_cast<const Item*>(list.First());
  // A gap is waited out until the queue exceeds FMaxLength. With a limit of 10 and 5 delivered
  // last, head 7 stays while 3 to 10 items are queued; at 11 the gap is skipped and 7 is
  // delivered.
  if (first.sequ != f_last_get_sequ + 1 && n <= FMaxLength) {
    list.unlockList();
    return false;
  }
  list.Delete(0);
  // A head at or below the last number delivered is removed and freed, yet the call returns false,
  // so false does not mean nothing changed.
  const bool fresh = first.sequ > f_last_get_sequ;
  if (fresh) f_last_get_sequ = first.sequ;
  list.unlockList();
  std::unique_ptr<char[]> owned(first.data);
  if (!fresh) return false;
  Sequ = first.sequ;
  Data = ByteString(std::string(first.data, static_cast<size_t>(first.len)));
  return true;
}

void TYQ_Data_Sequ_Queue::Clear() {
  list.lockList();
  // Items hold raw buffers, so these must be freed before the list forgets them.
  for (int32_t i = 0; i < list.count(); ++i) delete[] static_cast<Item*>(list.ItemOf(i))->data;
  list.Clear();
  // After a clear, the number that counts as in order is 2.
  f_last_get_sequ = 1;
  list.unlockList();
}

// ---------------------------------------------------------------------------------------
// TYQ_Table_aaa_x_bbb

std::vector<int64_t> TYQ_Table_aaa_x_bbb::numbers(std::string_view text) {
  std::unique_ptr<TIntegerList> l(TIntegerList::Split(text, ','));
  return l->asArray();
}

int32_t TYQ_Table_aaa_x_bbb::count() {
  LockGuard g(lock);
  return static_cast<int32_t>(pairs_.size());
}

int32_t TYQ_Table_aaa_x_bbb::add_pairs(int64_t fixed, std::span<const int64_t> others,
                                       bool fixed_is_aaa) {
  // Values are checked before the narrowing to 32 bits below.
  if (!valid(fixed)) return 0;
  LockGuard g(lock);
  int32_t added = 0;
  for (int64_t o : others) {
    if (!valid(o)) continue;
    const auto a = static_cast<int32_t>(fixed_is_aaa ? fixed : o);
    const auto b = static_cast<int32_t>(fixed_is_aaa ? o : fixed);
    // The search includes pairs added by this same call, so with valid values 7, 7, 8 and an empty
    // table the result is 2.
    const bool present = std::any_of(pairs_.begin(), pairs_.end(),
                                     [&](const Pair& p) { return p.aaa == a && p.bbb == b; });
    if (present) continue;
    pairs_.push_back({a, b, nullptr});
    ++added;
  }
  return added;
}

int32_t TYQ_Table_aaa_x_bbb::Add_AAA(int64_t aaa, std::string_view bbbs) {
  const auto v = numbers(bbbs);
  return add_pairs(aaa, v, true);
}
int32_t TYQ_Table_aaa_x_bbb::Add_AAA(int64_t aaa, std::span<const int64_t> bbbs) {
  return add_pairs(aaa, bbbs, true);
}
int32_t TYQ_Table_aaa_x_bbb::Add_BBB(int64_t bbb, std::string_view aaas) {
  const auto v = numbers(aaas);
  return add_pairs(bbb, v, false);
}
int32_t TYQ_Table_aaa_x_bbb::Add_BBB(int64_t bbb, std::span<const int64_t> aaas) {
  return add_pairs(bbb, aaas, false);
}

// Here 0 matches any value, so callers check their arguments with valid first; an unchecked 0
// would widen the removal.
int32_t TYQ_Table_aaa_x_bbb::remove_if_matching(int64_t aaa, int64_t bbb) {
  LockGuard g(lock);
  const auto before = pairs_.size();
  std::erase_if(pairs_, [&](const Pair& p) {
    return (aaa == 0 || p.aaa == aaa) && (bbb == 0 || p.bbb == bbb);
  });
  return static_cast<int32_t>(before - pairs_.size());
}

int32_t TYQ_Table_aaa_x_bbb::Clear_AAA(int64_t aaa) {
  return valid(aaa) ? remove_if_matching(aaa, 0) : 0;
}
int32_t TYQ_Table_aaa_x_bbb::Clear_BBB(int64_t bbb) {
  return valid(bbb) ? remove_if_matching(0, bbb) : 0;
}

ByteString TYQ_Table_aaa_x_bbb::partners(int64_t v, bool of_aaa) {
  LockGuard g(lock);
  TIntegerList out;
  for (const Pair& p : pairs_) {
    if ((of_aaa ? p.aaa : p.bbb) == v) out.add(of_aaa ? p.bbb : p.aaa);
  }
  return out.join(',');
}

ByteString TYQ_Table_aaa_x_bbb::Get_AAA_X(int64_t aaa) { return partners(aaa, true); }
ByteString TYQ_Table_aaa_x_bbb::Get_BBB_X(int64_t bbb) { return partners(bbb, false); }

// One lock hold keeps other threads from seeing the gap between removal and refill. Pairs that
// reappear start with a null pointer, and the result counts additions only.
int32_t TYQ_Table_aaa_x_bbb::Replace_AAA_X(int64_t aaa, std::string_view bbbs) {
  LockGuard g(lock);
  Clear_AAA(aaa);
  return Add_AAA(aaa, bbbs);
}

int32_t TYQ_Table_aaa_x_bbb::Delete_AAA_X(int64_t aaa, std::string_view bbbs) {
  if (!valid(aaa)) return 0;
  LockGuard g(lock);
  int32_t removed = 0;
  for (int64_t b : numbers(bbbs)) {
    if (valid(b)) removed += remove_if_matching(aaa, b);
  }
  return removed;
}

// Null means either no such pair or a pair whose pointer is unset.
void* TYQ_Table_aaa_x_bbb::Get_Ptr_AAABBB(int64_t aaa, int64_t bbb) {
  LockGuard g(lock);
  for (const Pair& p : pairs_) {
    if (p.aaa == aaa && p.bbb == bbb) return p.ptr;
  }
  return nullptr;
}

// Never creates a pair: the pointer is stored only if the pair was added before.
bool TYQ_Table_aaa_x_bbb::Put_Ptr_AAABBB(int64_t aaa, int64_t bbb, void* ptr) {
  LockGuard g(lock);
  for (Pair& p : pairs_) {
    if (p.aaa == aaa && p.bbb == bbb) {
      p.ptr = ptr;
      return true;
    }
  }
  return false;
}

}  // namespace qelt
