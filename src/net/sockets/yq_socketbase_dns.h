// Name resolution behind sock_resolve_host: the process cache of answers and failures,
// and the client's own DNS A query over UDP for when the system resolver knows nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/threads/rlock.h"

namespace qelt {

struct TDNS_Cache_item {
  ByteString NS;
  uint32_t ip_value = 0;
  int64_t at_create = 0;  // Unix ms (now_msec) when stored
};

// Earlier answers by name (letter case ignored). 0xFFFFFFFF marks a failed look-up.
class TYQ_DNS_Cacher {
 public:
  static constexpr int64_t kAnswerLifeMs = 1'800'000;
  static constexpr int64_t kFailureLifeMs = 60'000;

  TYQ_DNS_Cacher();
  TYQ_DNS_Cacher(const TYQ_DNS_Cacher&) = delete;
  TYQ_DNS_Cacher& operator=(const TYQ_DNS_Cacher&) = delete;

  // The stored address; 0 when there is none, it is older than 30 minutes, or it is a
  // failure older than a minute.
  uint32_t Get(std::string_view NS);
  // Stores (or replaces) the name's address with the current time; nothing for an empty
  // name, "127.0.0.1", "localhost" (any case) or a value of 0.
  void put(std::string_view NS, uint32_t Value);

  int64_t at_last_cache_clear = 0;

 private:
  std::unordered_map<std::string, TDNS_Cache_item> dns_cache_list;  // by lower-case name
  RecursiveLock lock;
};

// The process-wide cache, made on first use and preloaded with the two resolvers'
// addresses and "255.255.255.255".
TYQ_DNS_Cacher& dns_cacher();

// One A query as it goes on the wire.
struct TDNS_Request {
  static constexpr size_t kBufSize = 8192;
  std::string buf;  // the datagram
  uint16_t id = 0;
  size_t name_len = 0;  // the encoded name's length, from byte 12
};

// The query for host's A record with the identifier: a 12-byte head (id, flags 0x0100,
// one question), the name as length-prefixed labels ending in a zero byte, type 1, class
// 1. False (and no query) for an empty name, an empty label, a label over 63 bytes, or an
// encoded name over 255 bytes. One trailing "." is allowed.
bool dns_build_query(std::string_view host, uint16_t id, TDNS_Request& req);

struct TDNS_Response {
  static constexpr size_t kBufSize = 8192;
  int32_t len = 0;
  uint16_t id = 0;
  uint16_t flags = 0;
  uint32_t ip = 0;          // the first A address, network order in memory
  uint16_t last_type = 0;   // the type of the last answer record looked at
  std::vector<uint32_t> ips;
  ByteString name;          // the question's name, dotted
  bool has_aaaa = false;
  std::string question;     // the raw question section (name, type, class)
};

// Reads a reply through a bounded reader: the head, the questions, then exactly as many
// answer records as the head counts. Owner names are read whole, compression pointers
// followed only backwards within the message (a loop, a self-pointer or a pointer past
// the end spoils the record and stops the walk). An A address (class IN, 4 data bytes)
// counts only when its owner is the question's name or the end of its CNAME chain,
// letter case ignored. Records past the end stop the walk. False for a length outside
// 12..8191 or a head or question that does not fit.
bool dns_parse_reply(const void* data, int32_t len, TDNS_Response& r);
// True when the reply answers this query: same identifier, the response bit, a standard
// query, one question equal to the query's (name compared ignoring case). Only a matching
// reply with no error code gives addresses; a matching one with an error code (no such
// name, refused) is the answer "none".
bool dns_reply_matches(const TDNS_Request& q, const TDNS_Response& r);
// The address a reply gives to the query: its first A address when it matches and has no
// error code, else 0.
uint32_t dns_reply_address(const TDNS_Request& q, const TDNS_Response& r);

// A resolver setting "a.b.c.d" or "a.b.c.d:port" (port 53 when absent); false when it
// does not read so.
bool dns_parse_resolver(std::string_view text, uint32_t& ip, int32_t& port);

// The own A query: sent once to the first resolver, or to the second when the first
// cannot be reached; replies that do not match are dropped (a forged or stray datagram
// cannot end the wait); waits about 12.8 s at most.
// The first A address, or 0. A host that is a resolver's own dotted text answers itself.
uint32_t dns_query_a(std::string_view host);
// The same with the wait bound in milliseconds.
uint32_t dns_query_a(std::string_view host, int32_t wait_ms);

// The system resolver (getaddrinfo, IPv4): the first address, or 0.
uint32_t dns_system_resolve(std::string_view host);

}  // namespace qelt
