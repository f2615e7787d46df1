// The Linux tap driver: a kernel tap interface (/dev/net/tun in tap mode, frames without a
// packet-information header) as the card. Frames the overlay brings are written to the
// device; frames the kernel sends through the interface are read from it. The interface
// is configured with ioctls in the network namespace of the thread that switches the
// driver on, never through a command line.
#pragma once

#include <sys/uio.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "overlay/card/yq_tap_vn_base.h"

namespace qelt {

class TTap_Write_Ring;

class TYQ_Tap_Drivers_linux : public TYQ_Tap_Drivers_base {
 public:
  struct NC_Rec {
    ByteString Device_UUID;
    ByteString device_name;  // the interface name once open
    int device_handle = -1;
    ByteString tapname;
    TByte6 mac_addr{};
  };

  TYQ_Tap_Drivers_linux();
  ~TYQ_Tap_Drivers_linux() override;

  void tick_30s() override;
  // Writes the frame under the driver's lock: the bytes written, -1 without a device or
  // when the write fails.
  int32_t Write_Data(const uint8_t* frame, int32_t len) override;
  // Writes n frames in order, as Write_Data would one after the other, but with one
  // system call for up to 64 of them where the kernel offers io_uring: on a machine whose
  // system calls are dear, entering the kernel costs more than the tap's work for a small
  // frame such as an acknowledgement. The number of frames written whole.
  int32_t Write_Frames(const iovec* frames, int32_t n);
  // Read_Data without a wait.
  int32_t Read_Data(const uint8_t*& data, int32_t& len) override;
  // Waits up to timeout_msec for a frame, then reads up to 2,048 bytes into the driver's
  // buffer: the length, 0 when inactive or nothing was read, -1 on an error, -2 when the
  // wait ended without a frame.
  int32_t Read_Data(const uint8_t*& data, int32_t& len, int32_t timeout_msec);
  // Reads one frame into buf (at most size bytes): its length, 0 when none waits, -1 on
  // an error.
  int32_t Read_Data_Directly(uint8_t* buf, int32_t size) override;
  void set_ip_address(std::string_view ip, std::string_view mask) override;
  // Before switching on: whether frames read and written carry the kernel's 10-byte
  // virtio-net header in front, with checksum and TCP segmentation offload on. The kernel
  // then hands over TCP segments of up to 64 KiB (with the size to cut them to) and
  // checksums left for the reader to finish, and takes such segments written to it, so a
  // bulk transfer costs one system call per 64 KiB instead of one per frame. The reader
  // needs a buffer of 64 KiB and more; Read_Data's own buffer is too small for it.
  void set_offload_header(bool on);

  NC_Rec nc() const;

 protected:
  void Activate() override;
  void Deactivate() override;

 private:
  void fail_open(ByteString text);
  int fd() const;

  mutable std::mutex nc_m_;  // guards nc_'s fields
  // Readers and writers of the device hold it shared for the length of their call; closing
  // takes it whole, so the descriptor is never closed (and its number reused) under them.
  mutable std::shared_mutex dev_m_;
  NC_Rec nc_;
  bool offload_header_ = false;  // under nc_m_
  std::unique_ptr<TTap_Write_Ring> ring_;  // under lock: made at the first Write_Frames
  bool ring_tried_ = false;                // under lock
  uint8_t ReadBuf[2048] = {};
};

}  // namespace qelt
