// Named memory blocks shared between processes, a named inter-process lock, and two
// message channels laid out inside such a block.
//
// TYQ_ShareMem maps a POSIX shared-memory object "/" + name; the side that created it
// removes the name when it is destroyed. TYQ_ShareLock is a process-shared robust mutex
// in a 0600 file in $XDG_RUNTIME_DIR (else the temporary folder), which every process of
// the name maps: taking and giving it costs no system call unless another holder meets it,
// and the kernel hands the lock of a holder that dies to the next taker, so a killed
// process never blocks it. Each process holds a shared flock on the file while it has it
// open; the first to open it (no other holds one) makes the mutex anew, so a lock left
// taken in the file by a machine that stopped never blocks either.
//
// Ring layout (one-way block: indexes at 0 and 4, ring from 64; two-way block: ring 0
// indexes at 0/4, ring 1 at 8/12, lock words at 16/20, rings from 64): a message is a u32
// length L >= 1 and L bytes; a length never straddles the ring's end (fewer than 4 bytes
// before the end are zeroed and the length goes to offset 0), the bytes may wrap. Indexes
// and lengths come from another process: each is checked against the ring before use,
// and a block whose indexes or lengths do not fit is treated as holding nothing.
//
// Designed for one sender and one receiver per ring (each may be several threads of one
// process). The one-way ring's sides need no lock between them; the two-way rings use
// their lock words.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/system/posix_io.h"

namespace qelt {

// The folder of the files processes share by name (the lock files, the paged database's
// shared copy): $XDG_RUNTIME_DIR when it is a folder, else $TMPDIR, else "/tmp".
std::string shared_runtime_folder();
// Opens (making it 0600 when missing) a file processes of this user share by name, read
// and write. The folder may be one others can write (the temporary folder): a link at the
// name, something other than a regular file, or a file of another user is refused (an
// invalid descriptor, errno set).
UniqueFd open_shared_private_file(const std::string& path);

class TYQ_ShareMem {
 public:
  // Creates (ACreate) or opens the block "/" + AName of ASize bytes; raises
  // std::runtime_error "ShareMem: cannot create/open \"AName\"" when nothing is mapped,
  // also when an existing block is smaller than ASize.
  TYQ_ShareMem(const std::string& AName, int64_t ASize, bool ACreate);
  ~TYQ_ShareMem();
  TYQ_ShareMem(const TYQ_ShareMem&) = delete;
  TYQ_ShareMem& operator=(const TYQ_ShareMem&) = delete;

  // Copy out of / into the block, clipped to its end: the bytes copied; 0 when nothing
  // is mapped, the offset is outside the block or ACount < 1.
  int64_t Read(int64_t AOffset, void* ABuffer, int64_t ACount) const;
  int64_t Write(int64_t AOffset, const void* ABuffer, int64_t ACount);
  void Clear(uint8_t AByte);

  uint8_t* Data() const { return FData; }
  int64_t Size() const { return FSize; }
  const std::string& Name() const { return FName; }

 private:
  std::string FName;
  int64_t FSize = 0;
  uint8_t* FData = nullptr;
  int FMapHandle = -1;
  bool created_ = false;
};

class TYQ_ShareLock {
 public:
  explicit TYQ_ShareLock(const std::string& AName);
  ~TYQ_ShareLock();
  TYQ_ShareLock(const TYQ_ShareLock&) = delete;
  TYQ_ShareLock& operator=(const TYQ_ShareLock&) = delete;

  void Acquire();
  // False when another process or thread holds it.
  bool TryAcquire();
  void Release();
  void lock() { Acquire(); }
  void unlock() { Release(); }
  bool try_lock() { return TryAcquire(); }

  // The lock file's path.
  const std::string& path() const { return path_; }

 private:
  UniqueFd fd_;
  std::string path_;
  void* page_ = nullptr;  // the file's first page, mapped shared; the mutex lies at its start
};

class TYQ_ShareMem_IPC {
 public:
  static constexpr int64_t kHead = 64;
  TYQ_ShareMem_IPC(const std::string& AName, int64_t ASize, bool ACreate);

  bool Send(const void* AData, int32_t ASize);
  // The length of the message copied into AData; 0 when there is none, when it is longer
  // than ABufSize (it stays) or when the ring's indexes do not fit.
  int32_t Receive(void* AData, int32_t ABufSize);
  int32_t Peek();
  // Drops every message waiting: the read index moves to the write index.
  void Clear();
  int64_t Used();
  int64_t ring_size() const { return FRingSize; }
  int64_t total_size() const { return FTotalSize; }

 private:
  std::unique_ptr<TYQ_ShareMem> FMem;
  // Taken when the block is made and by Clear; Send and Receive need no lock between the
  // two processes (see the unit).
  std::unique_ptr<TYQ_ShareLock> FLock;
  std::mutex send_mu_, recv_mu_;
  int64_t FTotalSize = 0;
  int64_t FRingSize = 0;
};

class TYQ_ShareMem_DuplexIPC {
 public:
  static constexpr int64_t kHead = 64;
  TYQ_ShareMem_DuplexIPC(const std::string& AName, int64_t ASize, int ASide, bool ACreate);

  bool Send(const void* AData, int32_t ASize);
  int32_t Receive(void* AData, int32_t ABufSize);
  int32_t Peek();
  void Clear();
  int64_t Used();
  uint8_t GetHeader() const;
  int Side() const { return FSide; }
  int64_t ring_size() const { return FRingSize; }
  int64_t total_size() const { return FTotalSize; }

 private:
  // Ring r: its index pair and lock word in the head, its bytes after the head.
  void lock_ring(int r);
  void unlock_ring(int r);

  int FSide = 0;
  std::unique_ptr<TYQ_ShareMem> FMem;
  int64_t FTotalSize = 0;
  int64_t FRingSize = 0;
};

}  // namespace qelt
