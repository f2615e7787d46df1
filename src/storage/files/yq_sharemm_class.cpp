#include "storage/files/yq_sharemm_class.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace qelt {

namespace {

constexpr off_t kShareLockPage = 4096;

uint32_t shm_load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void shm_store_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// The two indexes are also read without the lock (to see whether there is anything to do
// before taking it), so they are always accessed atomically.
uint32_t shm_load_idx(const uint8_t* p) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(p)))
      .load(std::memory_order_acquire);
}
void shm_store_idx(uint8_t* p, uint32_t v) {
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(p)).store(v, std::memory_order_release);
}

// One ring inside a block: where its two indexes live and its bytes.
struct ShmRing {
  uint8_t* read_idx;
  uint8_t* write_idx;
  uint8_t* bytes;
  int64_t size;

  // False when an index written by the other side does not fit the ring.
  bool indexes(int64_t& r, int64_t& w) const {
    r = shm_load_idx(read_idx);
    w = shm_load_idx(write_idx);
    return r < size && w < size;
  }
  static int64_t used_of(int64_t r, int64_t w, int64_t size) { return w >= r ? w - r : w + size - r; }

  int64_t used() const {
    int64_t r, w;
    return indexes(r, w) ? used_of(r, w, size) : 0;
  }

  bool send(const void* data, int32_t len) {
    if (!data || len < 1) return false;
    int64_t r, w;
    if (!indexes(r, w)) return false;
    if (size - used_of(r, w, size) - 4 < static_cast<int64_t>(len) + 4) return false;
    int64_t pos = w;
    if (size - pos < 4) {
      std::memset(bytes + pos, 0, static_cast<size_t>(size - pos));
      pos = 0;
    }
    shm_store_u32(bytes + pos, static_cast<uint32_t>(len));
    pos += 4;
    if (pos == size) pos = 0;
    int64_t first = std::min<int64_t>(len, size - pos);
    std::memcpy(bytes + pos, data, static_cast<size_t>(first));
    if (first < len)
      std::memcpy(bytes, static_cast<const uint8_t*>(data) + first, static_cast<size_t>(len - first));
    pos = (pos + len) % size;
    shm_store_idx(write_idx, static_cast<uint32_t>(pos));
    return true;
  }

  // The next message's length and where its bytes start; 0 when there is none or the
  // length does not fit the bytes the ring holds.
  int64_t next(int64_t& data_at) const {
    int64_t r, w;
    if (!indexes(r, w) || r == w) return 0;
    int64_t used = used_of(r, w, size);
    int64_t pos = r, skipped = 0;
    if (size - pos < 4) {
      skipped = size - pos;
      pos = 0;
    }
    int64_t len = shm_load_u32(bytes + pos);
    if (len < 1 || skipped + 4 + len > used) return 0;
    pos += 4;
    if (pos == size) pos = 0;
    data_at = pos;
    return len;
  }

  int32_t receive(void* out, int32_t buf_size) {
    int64_t at = 0;
    int64_t len = next(at);
    if (len < 1 || len > buf_size || !out) return 0;
    int64_t first = std::min<int64_t>(len, size - at);
    std::memcpy(out, bytes + at, static_cast<size_t>(first));
    if (first < len) std::memcpy(static_cast<uint8_t*>(out) + first, bytes, static_cast<size_t>(len - first));
    shm_store_idx(read_idx, static_cast<uint32_t>((at + len) % size));
    return static_cast<int32_t>(len);
  }

  int32_t peek() const {
    int64_t at = 0;
    return static_cast<int32_t>(next(at));
  }

  void clear() {
    shm_store_idx(read_idx, 0);
    shm_store_idx(write_idx, 0);
  }

  // Empties the ring by moving only the read index, the receiver's own: a sender writing
  // at the same moment keeps a consistent ring.
  void drain() {
    int64_t r, w;
    if (indexes(r, w)) shm_store_idx(read_idx, static_cast<uint32_t>(w));
    else clear();
  }
};

}  // namespace

std::string shared_runtime_folder() {
  const char* d = std::getenv("XDG_RUNTIME_DIR");
  if (d && *d) {
    struct stat st;
    if (::stat(d, &st) == 0 && S_ISDIR(st.st_mode)) return d;
  }
  d = std::getenv("TMPDIR");
  return (d && *d) ? d : "/tmp";
}

UniqueFd open_shared_private_file(const std::string& path) {
  UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); }));
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return UniqueFd();
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    errno = EPERM;
    return UniqueFd();
  }
  return fd;
}

// ---- TYQ_ShareMem ----

TYQ_ShareMem::TYQ_ShareMem(const std::string& AName, int64_t ASize, bool ACreate)
    : FName("/" + AName), FSize(ASize) {
  auto fail = [&]() -> void {
    if (FMapHandle >= 0) ::close(FMapHandle);
    if (created_) ::shm_unlink(FName.c_str());
    throw std::runtime_error("ShareMem: cannot create/open \"" + AName + "\"");
  };
  if (ASize < 1 || AName.empty() || AName.find('/') != std::string::npos) fail();
  FMapHandle = retry_eintr([&] {
    return ::shm_open(FName.c_str(), ACreate ? (O_RDWR | O_CREAT) : O_RDWR, 0600);
  });
  if (FMapHandle < 0) fail();
  created_ = ACreate;
  struct stat st;
  if (ACreate) {
    if (retry_eintr([&] { return ::ftruncate(FMapHandle, ASize); }) != 0) fail();
  } else if (::fstat(FMapHandle, &st) != 0 || st.st_size < ASize) {
    // Touching a page past the object's end would fault.
    fail();
  }
  void* m = ::mmap(nullptr, static_cast<size_t>(ASize), PROT_READ | PROT_WRITE, MAP_SHARED,
                   FMapHandle, 0);
  if (m == MAP_FAILED) fail();
  FData = static_cast<uint8_t*>(m);
}

TYQ_ShareMem::~TYQ_ShareMem() {
  if (FData) ::munmap(FData, static_cast<size_t>(FSize));
  if (FMapHandle >= 0) ::close(FMapHandle);
  if (created_) ::shm_unlink(FName.c_str());
}

int64_t TYQ_ShareMem::Read(int64_t AOffset, void* ABuffer, int64_t ACount) const {
  if (!FData || !ABuffer || ACount < 1 || AOffset < 0 || AOffset >= FSize) return 0;
  int64_t n = std::min(ACount, FSize - AOffset);
  std::memcpy(ABuffer, FData + AOffset, static_cast<size_t>(n));
  return n;
}

int64_t TYQ_ShareMem::Write(int64_t AOffset, const void* ABuffer, int64_t ACount) {
  if (!FData || !ABuffer || ACount < 1 || AOffset < 0 || AOffset >= FSize) return 0;
  int64_t n = std::min(ACount, FSize - AOffset);
  std::memcpy(FData + AOffset, ABuffer, static_cast<size_t>(n));
  return n;
}

void TYQ_ShareMem::Clear(uint8_t AByte) {
  if (FData) std::memset(FData, AByte, static_cast<size_t>(FSize));
}

// ---- TYQ_ShareLock ----

TYQ_ShareLock::TYQ_ShareLock(const std::string& AName) {
  std::string n = AName + "_lock";
  std::replace(n.begin(), n.end(), '/', '_');
  path_ = shared_runtime_folder() + "/" + n;
  fd_ = open_shared_private_file(path_);
  if (!fd_) throw std::runtime_error("ShareLock: cannot open \"" + path_ + "\"");
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0 ||
      (st.st_size < kShareLockPage && ::ftruncate(fd_.get(), kShareLockPage) != 0))
    throw std::runtime_error("ShareLock: cannot size \"" + path_ + "\"");
  void* m = ::mmap(nullptr, kShareLockPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
  if (m == MAP_FAILED) throw std::runtime_error("ShareLock: cannot map \"" + path_ + "\"");
  page_ = m;
  // Alone with the file: whatever its bytes say (a lock taken when the machine stopped),
  // the mutex is made anew. A process opening it meanwhile waits for its shared flock
  // below, so it never uses a mutex being made; one that slips in while this one turns its
  // exclusive flock into a shared one makes it anew again before either has used it.
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(static_cast<pthread_mutex_t*>(page_), &a);
    pthread_mutexattr_destroy(&a);
  }
  if (retry_eintr([&] { return ::flock(fd_.get(), LOCK_SH); }) != 0) {
    ::munmap(page_, kShareLockPage);
    page_ = nullptr;
    throw std::runtime_error("ShareLock: cannot lock \"" + path_ + "\"");
  }
}

TYQ_ShareLock::~TYQ_ShareLock() {
  if (page_) ::munmap(page_, kShareLockPage);
}

void TYQ_ShareLock::Acquire() {
  // Holders keep the lock for a few copies: trying again for a moment is far cheaper than
  // sleeping in the kernel and being woken when it is free.
  for (int k = 0; k < 256; ++k) {
    if (TryAcquire()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  auto* m = static_cast<pthread_mutex_t*>(page_);
  const int rc = pthread_mutex_lock(m);
  // A holder died: what it guarded is whole or untouched by its writers' own rules, so the
  // lock is simply taken over.
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(m);
  } else if (rc != 0) {
    throw std::runtime_error("ShareLock: cannot lock \"" + path_ + "\"");
  }
}

bool TYQ_ShareLock::TryAcquire() {
  auto* m = static_cast<pthread_mutex_t*>(page_);
  const int rc = pthread_mutex_trylock(m);
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(m);
    return true;
  }
  return rc == 0;
}

void TYQ_ShareLock::Release() { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(page_)); }

// ---- TYQ_ShareMem_IPC ----

TYQ_ShareMem_IPC::TYQ_ShareMem_IPC(const std::string& AName, int64_t ASize, bool ACreate)
    : FTotalSize(ASize), FRingSize(ASize - kHead) {
  if (FRingSize <= 1023)
    throw std::runtime_error("ShareMem_IPC: total size too small (need >= 1088)");
  FMem = std::make_unique<TYQ_ShareMem>(AName + "_ipc", ASize, ACreate);
  FLock = std::make_unique<TYQ_ShareLock>(AName + "_ipc");
  if (ACreate) {
    std::lock_guard<TYQ_ShareLock> g(*FLock);
    FMem->Clear(0);
  }
}

namespace {
ShmRing one_way_ring(TYQ_ShareMem& m, int64_t ring) {
  return ShmRing{m.Data(), m.Data() + 4, m.Data() + TYQ_ShareMem_IPC::kHead, ring};
}
ShmRing duplex_ring(TYQ_ShareMem& m, int r, int64_t ring) {
  return ShmRing{m.Data() + 8 * r, m.Data() + 8 * r + 4,
                 m.Data() + TYQ_ShareMem_DuplexIPC::kHead + r * ring, ring};
}
}  // namespace

// One sender and one receiver: the sender alone moves the write index, after the bytes
// are in place (release), and the receiver alone moves the read index, after it has copied
// them out; each reads the other's index with acquire. So neither needs the named lock,
// and a side still taking it around its calls works with one that does not. Threads of
// one process sharing a side are serialised by that side's mutex.
bool TYQ_ShareMem_IPC::Send(const void* AData, int32_t ASize) {
  if (!AData || ASize < 1) return false;
  std::lock_guard<std::mutex> g(send_mu_);
  return one_way_ring(*FMem, FRingSize).send(AData, ASize);
}

int32_t TYQ_ShareMem_IPC::Receive(void* AData, int32_t ABufSize) {
  std::lock_guard<std::mutex> g(recv_mu_);
  return one_way_ring(*FMem, FRingSize).receive(AData, ABufSize);
}

int32_t TYQ_ShareMem_IPC::Peek() {
  std::lock_guard<std::mutex> g(recv_mu_);
  return one_way_ring(*FMem, FRingSize).peek();
}

void TYQ_ShareMem_IPC::Clear() {
  std::lock_guard<TYQ_ShareLock> g(*FLock);
  std::scoped_lock both(send_mu_, recv_mu_);
  one_way_ring(*FMem, FRingSize).drain();
}

int64_t TYQ_ShareMem_IPC::Used() { return one_way_ring(*FMem, FRingSize).used(); }

// ---- TYQ_ShareMem_DuplexIPC ----

TYQ_ShareMem_DuplexIPC::TYQ_ShareMem_DuplexIPC(const std::string& AName, int64_t ASize,
                                               int ASide, bool ACreate)
    : FSide(ASide == 0 ? 0 : 1), FTotalSize(ASize), FRingSize((ASize - kHead) / 2) {
  if (FRingSize <= 511)
    throw std::runtime_error("DuplexIPC: total size too small");
  FMem = std::make_unique<TYQ_ShareMem>(AName + "_dup", ASize, ACreate);
  if (ACreate) FMem->Clear(0);
}

void TYQ_ShareMem_DuplexIPC::lock_ring(int r) {
  std::atomic_ref<uint32_t> word(*reinterpret_cast<uint32_t*>(FMem->Data() + 16 + 4 * r));
  for (;;) {
    uint32_t expect = 0;
    if (word.compare_exchange_weak(expect, 1, std::memory_order_acquire)) return;
    ::sched_yield();
  }
}

void TYQ_ShareMem_DuplexIPC::unlock_ring(int r) {
  std::atomic_ref<uint32_t> word(*reinterpret_cast<uint32_t*>(FMem->Data() + 16 + 4 * r));
  word.store(0, std::memory_order_release);
}

bool TYQ_ShareMem_DuplexIPC::Send(const void* AData, int32_t ASize) {
  if (!AData || ASize < 1) return false;
  int r = FSide;  // side 0 sends on ring 0, side 1 on ring 1
  lock_ring(r);
  bool ok = duplex_ring(*FMem, r, FRingSize).send(AData, ASize);
  unlock_ring(r);
  return ok;
}

int32_t TYQ_ShareMem_DuplexIPC::Receive(void* AData, int32_t ABufSize) {
  int r = 1 - FSide;
  lock_ring(r);
  int32_t n = duplex_ring(*FMem, r, FRingSize).receive(AData, ABufSize);
  unlock_ring(r);
  return n;
}

int32_t TYQ_ShareMem_DuplexIPC::Peek() {
  int r = 1 - FSide;
  lock_ring(r);
  int32_t n = duplex_ring(*FMem, r, FRingSize).peek();
  unlock_ring(r);
  return n;
}

void TYQ_ShareMem_DuplexIPC::Clear() {
  lock_ring(0);
  lock_ring(1);
  duplex_ring(*FMem, 0, FRingSize).clear();
  duplex_ring(*FMem, 1, FRingSize).clear();
  unlock_ring(1);
  unlock_ring(0);
}

int64_t TYQ_ShareMem_DuplexIPC::Used() {
  int r = 1 - FSide;
  lock_ring(r);
  int64_t n = duplex_ring(*FMem, r, FRingSize).used();
  unlock_ring(r);
  return n;
}

uint8_t TYQ_ShareMem_DuplexIPC::GetHeader() const { return FMem->Data()[0]; }

}  // namespace qelt
