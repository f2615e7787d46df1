// Two small containers of the FIFO unit: a queue that puts numbered blocks back in
// sequence order (for a receiver whose blocks may arrive out of order), and a table of
// number pairs.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/ext_list_vector.h"
#include "foundation/threads/rlock.h"

namespace qelt {

// Holds copies of numbered blocks in ascending sequence order and hands them out in
// order, or the oldest anyway once more than MaxLength are waiting.
class TYQ_Data_Sequ_Queue {
 public:
  // MaxLength is the larger of 10 and size.
  explicit TYQ_Data_Sequ_Queue(int32_t size = 10);
  ~TYQ_Data_Sequ_Queue();
  TYQ_Data_Sequ_Queue(const TYQ_Data_Sequ_Queue&) = delete;
  TYQ_Data_Sequ_Queue& operator=(const TYQ_Data_Sequ_Queue&) = delete;

  // Queues a copy of the block; false (nothing queued) when Sequ is already queued.
  bool push(uint64_t Sequ, const void* Data, int32_t Dlen);
  // Nothing while fewer than 3 blocks wait. Otherwise takes the first block when it is
  // the next expected one or when more than MaxLength wait: true (with the block) when
  // its number is above last_get_sequ, which then advances; an old block is dropped and
  // the result is false. PopAll is not used.
  bool Pop(uint64_t& Sequ, ByteString& Data, bool PopAll = false);
  void Clear();
  void Execute() {}
  int32_t count() const noexcept { return list.count(); }

  int32_t MaxLength() const noexcept { return FMaxLength; }
  uint64_t last_get_sequ();

 private:
  struct Item {
    uint64_t sequ;
    char* data;
    int32_t len;
  };
  TVector_List list{sizeof(Item)};
  int32_t FMaxLength;
  uint64_t f_last_get_sequ = 1;
};

// A locked table of pairs of positive 32-bit numbers (aaa, bbb), each pair with a pointer.
class TYQ_Table_aaa_x_bbb {
 public:
  // Adds (aaa, b) for every b of a comma-separated text not yet present; returns how
  // many were added. Numbers that are not positive are skipped.
  int32_t Add_AAA(int64_t aaa, std::string_view bbbs);
  int32_t Add_AAA(int64_t aaa, std::span<const int64_t> bbbs);
  int32_t Add_BBB(int64_t bbb, std::string_view aaas);
  int32_t Add_BBB(int64_t bbb, std::span<const int64_t> aaas);
  // Remove every pair with that first / second number; return how many went.
  int32_t Clear_AAA(int64_t aaa);
  int32_t Clear_BBB(int64_t bbb);
  // The partners of a number as a comma-separated text, in the order they were added.
  ByteString Get_AAA_X(int64_t aaa);
  ByteString Get_BBB_X(int64_t bbb);
  // The partners of aaa become exactly bbbs; returns how many pairs it now has.
  int32_t Replace_AAA_X(int64_t aaa, std::string_view bbbs);
  // Removes the listed partners of aaa; returns how many went.
  int32_t Delete_AAA_X(int64_t aaa, std::string_view bbbs);
  // Null when the pair is absent.
  void* Get_Ptr_AAABBB(int64_t aaa, int64_t bbb);
  // False when the pair is absent.
  bool Put_Ptr_AAABBB(int64_t aaa, int64_t bbb, void* ptr);

  bool Allow_Zero_Value() const noexcept { return FAllow_Zero_Value; }
  void SetAllow_Zero_Value(bool v) noexcept { FAllow_Zero_Value = v; }
  int32_t count();

 private:
  struct Pair {
    int32_t aaa;
    int32_t bbb;
    void* ptr;
  };
  static std::vector<int64_t> numbers(std::string_view text);
  static bool valid(int64_t v) { return v > 0 && v <= INT32_MAX; }
  int32_t add_pairs(int64_t fixed, std::span<const int64_t> others, bool fixed_is_aaa);
  ByteString partners(int64_t v, bool of_aaa);
  int32_t remove_if_matching(int64_t aaa, int64_t bbb);  // 0 = any

  RecursiveLock lock;
  std::vector<Pair> pairs_;
  bool FAllow_Zero_Value = true;
};

}  // namespace qelt
