/*
 * Turns host names into IPv4 addresses held in network byte order. sock_resolve_host tries dotted
 * text first, then the process cache, then getaddrinfo, and last a DNS query over a UDP socket
 * opened for that one look-up, and it stores the outcome. The query path builds a request, sends
 * it once and parses incoming datagrams until one matches the request or the time runs out. An
 * address of 0 means "none", while the cache keeps failures as 0xFFFFFFFF so that they differ from
 * a missing entry.
 */
#include "net/sockets/yq_socketbase_dns.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "foundation/bytes/bounded_reader.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/system/posix_io.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_text.h"
#include "net/sockets/net_constants.h"
#include "net/sockets/yq_socket_basefunc.h"

namespace qelt {

namespace {

// Folds only A to Z, so the result does not depend on the locale and other bytes pass unchanged.
// Get and put must fold alike, or a stored name would not be found again.
std::string lower_ascii(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

constexpr uint32_t kNone = 0xFFFFFFFFu;

}  // namespace

// ---- The cache ----

TYQ_DNS_Cacher::TYQ_DNS_Cacher() : at_last_cache_clear(now_msec()) {}

// An expired entry is reported as missing but not erased; it stays in the map until put overwrites
// it.
uint32_t TYQ_DNS_Cacher::Get(std::string_view NS) {
  std::string key = lower_ascii(NS);
  LockGuard g(lock);
  auto it = dns_cache_list.find(key);
  if (it == dns_cache_list.end()) return 0;
  int64_t age = now_msec() - it->second.at_create;
  if (age > kAnswerLifeMs) return 0;
  // Failures expire sooner so that a name is soon tried again: at an age of 61,000 ms a failure
  // gives 0, while a real address of the same age is still returned.
  if (it->second.ip_value == kNone && age > kFailureLifeMs) return 0;
  return it->second.ip_value;
}

void TYQ_DNS_Cacher::put(std::string_view NS, uint32_t Value) {
  // A value of 0 cannot be stored because Get uses 0 to say "no entry"; a caller records a failure
  // as kNone instead.
  if (NS.empty() || NS == "127.0.0.1" || same_text(NS, "localhost") || Value == 0) return;
  TDNS_Cache_item item{ByteString(NS), Value, now_msec()};
  std::string key = lower_ascii(NS);
  LockGuard g(lock);
  dns_cache_list[key] = std::move(item);
}

TYQ_DNS_Cacher& dns_cacher() {
  // The static initialiser runs once even when several threads arrive together. The cache is never
  // deleted, so it stays usable while other static objects are destroyed at exit.
  static TYQ_DNS_Cacher* c = [] {
    auto* cache = new TYQ_DNS_Cacher();
    TNet_Constants k = net_constants();
    for (const ByteString& r : {k.dns_resolver1, k.dns_resolver2}) {
      uint32_t ip = 0;
      int32_t port = 0;
      // The port is parsed only to accept the setting; the entry's key is the bare dotted address.
      if (dns_parse_resolver(r, ip, port)) cache->put(sock_ip_int_to_str(ip), ip);
    }
    cache->put("255.255.255.255", kNone);
    cache->put("0.0.0.0", 0);  // skipped by put: "0.0.0.0" is answered before the cache
    return cache;
  }();
  return *c;
}

// ---- Query and reply ----

bool dns_build_query(std::string_view host, uint16_t id, TDNS_Request& req) {
  // Only one dot is dropped, so "a.b.." still ends in an empty label and is refused below.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  std::string name;
  size_t pos = 0;
  for (;;) {
    size_t dot = host.find('.', pos);
    std::string_view label =
        host.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // A length byte has six usable bits, since its top two mark compression pointers; hence the
    // limit of 63. "ab.c" is encoded as 2 a b 1 c 0, six bytes in all.
    if (label.empty() || label.size() > 63) return false;
    name += static_cast<char>(label.size());
    name += label;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  name += '\0';
  // The limit counts the length bytes and the closing zero, not just the visible characters.
  if (name.size() > 255) return false;
  req.buf.clear();
  ByteWriter w(req.buf);
  // 0x0100 is the recursion-desired bit, which asks the resolver to find the answer itself. The
  // last three zeros are the answer, authority and additional counts.
  w.u16be(id).u16be(0x0100).u16be(1).u16be(0).u16be(0).u16be(0);
  // Type A and class IN close the question. Nothing may follow them, because dns_reply_matches
  // takes everything from byte 12 on as the question.
  w.text(name).u16be(1).u16be(1);
  req.id = id;
  req.name_len = name.size();
  return true;
}

namespace {

// A name compared as DNS compares it: the labels in wire form (length bytes included),
// ASCII letters folded to lower case.
void dns_name_fold(std::string& wire) {
  // Length bytes are at most 63 and 'A' is 65, so folding the whole wire form cannot alter a
  // length.
  for (char& ch : wire) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
}

// Reads one name at rd's position into `wire` (folded), following compression pointers
// inside the message. A pointer must lead back to an earlier byte than itself, which
// refuses loops, self-pointers and pointers past the end; the hops and the name's length
// are bounded besides. rd ends after the name as it stands in its record (after the first
// pointer).
bool dns_read_name(BoundedReader& rd, std::string& wire) {
  wire.clear();
  constexpr int kMaxHops = 32;
  constexpr size_t kMaxName = 255;
  // The walk uses a copy, so rd can be placed just after the name in its record even when the rest
  // of the name lies elsewhere.
  BoundedReader cur = rd;
  bool jumped = false;
  for (int hops = 0;;) {
    const size_t at = cur.pos();
    uint8_t len = 0;
    if (!cur.u8(len)) return rd.fail();
    if (len == 0) {
      wire.push_back('\0');
      if (!jumped) rd = cur;
      dns_name_fold(wire);
      // The closing zero counts too: 255 bytes of labels pass the check in the loop but make 256
      // here and are refused.
      return wire.size() <= kMaxName || rd.fail();
    }
    if ((len & 0xC0) == 0xC0) {
      uint8_t low = 0;
      if (!cur.u8(low)) return rd.fail();
      // The low six bits and the next byte form an offset from the start of the message: C0 0C
      // gives 12, where the first question's name begins.
      const size_t target = (static_cast<size_t>(len & 0x3F) << 8) | low;
      // Labels read after a jump can run forward into the same pointer again, which passes the
      // backward test each time; the hop count ends such a circle.
      if (target >= at || ++hops > kMaxHops) return rd.fail();
      // Only the first pointer ends the name within its record; later jumps must not move rd.
      if (!jumped) {
        rd = cur;
        jumped = true;
      }
      if (!cur.seek(target)) return rd.fail();
      continue;
    }
    if (len & 0xC0) return rd.fail();  // the reserved label kinds
    std::string_view label;
    if (!cur.text(len, label)) return rd.fail();
    wire.push_back(static_cast<char>(len));
    wire.append(label);
    if (wire.size() > kMaxName) return rd.fail();
  }
}

// The uncompressed question name as dotted text (labels joined by ".").
bool read_question_name(BoundedReader& rd, ByteString& name) {
  std::string out;
  // A name of 255 bytes holds at most 127 one-byte labels (127 * 2 + 1), so the 128th round is
  // there to read the closing zero.
  for (int labels = 0; labels < 128; labels++) {
    uint8_t len = 0;
    if (!rd.u8(len)) return false;
    if (len == 0) {
      name = ByteString(std::move(out));
      return true;
    }
    if (len & 0xC0) return rd.fail();  // a question of our own is never compressed
    std::string_view label;
    if (!rd.text(len, label)) return false;
    if (!out.empty()) out += '.';
    out += label;
  }
  return rd.fail();
}

}  // namespace

bool dns_parse_reply(const void* data, int32_t len, TDNS_Response& r) {
  // dns_query_a parses several datagrams into the same object, so whatever an earlier one left
  // must go first.
  r = TDNS_Response{};
  // A datagram that fills the whole receive buffer may have been cut short, so that length is
  // refused as well.
  if (!data || len < 12 || len >= static_cast<int32_t>(TDNS_Response::kBufSize)) return false;
  r.len = len;
  BoundedReader rd(ByteSpan(static_cast<const uint8_t*>(data), static_cast<size_t>(len)));
  uint16_t qd = 0, an = 0, ns = 0, ar = 0;
  rd.u16be(r.id);
  rd.u16be(r.flags);
  rd.u16be(qd);
  rd.u16be(an);
  rd.u16be(ns);
  rd.u16be(ar);
  if (!rd.ok()) return false;
  // The empty question left here can never equal a request's question, so dns_reply_matches turns
  // such a reply down.
  if (qd == 0) return true;
  for (uint16_t i = 0; i < qd; i++) {
    size_t start = rd.pos();
    ByteString name;
    // The four skipped bytes are the question's type and class. Questions after the first are read
    // only to reach the answers.
    if (!read_question_name(rd, name) || !rd.skip(4)) return false;
    if (i == 0) {
      r.name = name;
      r.question.assign(static_cast<const char*>(data) + start, rd.pos() - start);
    }
  }
  // An answer counts only for the question's name or the end of its alias chain: an
  // address owned by any other name (or behind a broken name) is not ours.
  const ByteSpan msg(static_cast<const uint8_t*>(data), static_cast<size_t>(len));
  struct Record {
    std::string owner;
    uint16_t type;
    std::string alias;  // CNAME target
    uint32_t ip;
    bool is_a;
  };
  std::vector<Record> records;
  for (uint16_t i = 0; i < an; i++) {
    Record rec{};
    uint16_t cls = 0, rdlen = 0;
    uint32_t ttl = 0;
    // A broken record ends the walk without failing the reply: addresses from the records before
    // it still count.
    if (!dns_read_name(rd, rec.owner) || !rd.u16be(rec.type) || !rd.u16be(cls) ||
        !rd.u32be(ttl) || !rd.u16be(rdlen))
      break;
    const size_t rdata_at = rd.pos();
    ByteSpan rdata;
    if (!rd.bytes(rdlen, rdata)) break;
    r.last_type = rec.type;
    if (rec.type == 1 && cls == 1 && rdlen == 4) {
      rec.ip = load_le32(rdata);  // the octets as they stand: network order in memory
      rec.is_a = true;
    } else if (rec.type == 28) {
      r.has_aaaa = true;
    } else if (rec.type == 5) {
      // The alias may point back into earlier parts of the message, so it is read through a reader
      // over the whole message and not over the record's data alone.
      BoundedReader target(msg);
      if (!target.seek(rdata_at) || !dns_read_name(target, rec.alias) ||
          target.pos() > rdata_at + rdlen) {
        // Only this record is dropped; rd already stands behind its data, so the next one can be
        // read.
        continue;
      }
    }
    records.push_back(std::move(rec));
  }
  // The last four bytes are type and class. What remains is the name in wire form, directly
  // comparable with what dns_read_name returns.
  std::string want = r.question.size() >= 4 ? r.question.substr(0, r.question.size() - 4) : std::string();
  dns_name_fold(want);
  std::string end = want;
  // Each step searches all records again, so their order does not matter. With w to a and a to b,
  // end moves from w to a to b, and addresses owned by w or b count but not those of a. The step
  // limit ends circles that do not pass through w.
  for (int hops = 0; hops < 16; ++hops) {
    auto next = std::find_if(records.begin(), records.end(),
                             [&](const Record& x) { return x.type == 5 && x.owner == end && !x.alias.empty(); });
    if (next == records.end() || next->alias == want) break;
    end = next->alias;
  }
  for (const Record& rec : records) {
    if (!rec.is_a || (rec.owner != want && rec.owner != end)) continue;
    if (r.ips.empty()) r.ip = rec.ip;
    r.ips.push_back(rec.ip);
  }
  return true;
}

bool dns_reply_matches(const TDNS_Request& q, const TDNS_Response& r) {
  if (r.len < 12 || r.id != q.id) return false;
  if (!(r.flags & 0x8000)) return false;        // QR: a response
  if ((r.flags & 0x7800) != 0) return false;    // OPCODE: a standard query
  if (q.buf.size() < 12) return false;
  // Everything after the 12-byte head is name, type and class, so one comparison covers all three.
  std::string_view want = std::string_view(q.buf).substr(12);
  return r.question.size() == want.size() && same_text(r.question, want);
}

uint32_t dns_reply_address(const TDNS_Request& q, const TDNS_Response& r) {
  // An error code and a reply without a usable address both give 0, so the caller sees them alike.
  if (!dns_reply_matches(q, r) || (r.flags & 0x000F) != 0) return 0;  // RCODE
  return r.ip;
}

bool dns_parse_resolver(std::string_view text, uint32_t& ip, int32_t& port) {
  std::string_view host = text;
  int32_t p = 53;
  size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    host = text.substr(0, colon);
    std::string_view pt = text.substr(colon + 1);
    auto [end, ec] = std::from_chars(pt.data(), pt.data() + pt.size(), p);
    if (ec != std::errc() || end != pt.data() + pt.size() || p <= 0 || p > 65535) return false;
  }
  uint32_t a = sock_ip_str_to_int(host);
  if (a == 0 || a == kNone) return false;
  ip = a;
  port = p;
  return true;
}

// 799 * 16 is 12,784 ms.
uint32_t dns_query_a(std::string_view host) { return dns_query_a(host, 799 * 16); }

uint32_t dns_query_a(std::string_view host, int32_t wait_ms) {
  TNet_Constants k = net_constants();
  uint32_t ip1 = 0, ip2 = 0;
  int32_t port1 = 0, port2 = 0;
  bool have1 = dns_parse_resolver(k.dns_resolver1, ip1, port1);
  bool have2 = dns_parse_resolver(k.dns_resolver2, ip2, port2);
  if (have1 && same_text(host, sock_ip_int_to_str(ip1))) return ip1;
  if (have2 && same_text(host, sock_ip_int_to_str(ip2))) return ip2;

  uint16_t id = 0;
  rand_bytes(&id, sizeof id);
  TDNS_Request req;
  if (!dns_build_query(host, id, req)) return 0;

  UniqueFd fd(sock_new_udp());
  if (!fd) return 0;
  sock_set_option(fd.get(), 5, 1);
  // The second resolver is tried only when this step fails for the first; silence after sending
  // does not switch over.
  bool connected = have1 && sock_connect_host(fd.get(), sock_ip_int_to_str(ip1), port1) == 0;
  if (!connected)
    connected = have2 && sock_connect_host(fd.get(), sock_ip_int_to_str(ip2), port2) == 0;
  if (!connected) return 0;
  if (sock_send(fd.get(), req.buf.data(), static_cast<int32_t>(req.buf.size())) <= 0) return 0;

  // Replies that do not answer this query (a stray or forged datagram) are dropped and the
  // wait goes on within the same bound.
  using clock = std::chrono::steady_clock;
  // The deadline is fixed before the loop, so unrelated datagrams cannot lengthen the wait, and
  // the steady clock ignores changes of the wall time.
  const auto deadline = clock::now() + std::chrono::milliseconds(std::max(wait_ms, 0));
  std::string buf(TDNS_Response::kBufSize, '\0');
  TDNS_Response resp;
  for (;;) {
    // Rounding up turns a remaining 0.4 ms into 1, so the wait does not give up before the
    // deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd.get(), POLLIN, 0};
    int r = poll_retry(&p, 1, static_cast<int>(left));
    if (r <= 0) return 0;
    if (p.revents & (POLLERR | POLLNVAL)) return 0;
    int32_t n = sock_recv(fd.get(), buf.data(), static_cast<int32_t>(buf.size()), false);
    if (n < 0) {
      if (sock_would_block(sock_errno())) continue;
      return 0;  // refused: nothing listens at the resolver
    }
    // A matching reply ends the wait even when it carries no address; the result is then 0.
    if (dns_parse_reply(buf.data(), n, resp) && dns_reply_matches(req, resp))
      return dns_reply_address(req, resp);
  }
}

uint32_t dns_system_resolve(std::string_view host) {
  if (host.empty()) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // getaddrinfo needs a terminating zero, which a string_view does not promise.
  std::string h(host);
  if (::getaddrinfo(h.c_str(), nullptr, &hints, &res) != 0 || !res) return 0;
  uint32_t ip = 0;
  for (addrinfo* i = res; i; i = i->ai_next) {
    if (i->ai_family == AF_INET && i->ai_addr) {
      ip = reinterpret_cast<const sockaddr_in*>(i->ai_addr)->sin_addr.s_addr;
      break;
    }
  }
  ::freeaddrinfo(res);
  return ip;
}

uint32_t sock_resolve_host(std::string_view host) {
  // This address reads as 0, the same as "none", and would otherwise go on to a look-up.
  if (host == "0.0.0.0") return 0;
  uint32_t a = sock_ip_str_to_int(host);
  if (a != 0 && a != kNone) return a;
  TYQ_DNS_Cacher& cache = dns_cacher();
  // Names ending in ".lan" skip the cache read and are looked up afresh on each call.
  bool lan = host.size() >= 4 && same_text(host.substr(host.size() - 4), ".lan");
  if (!lan) {
    uint32_t c = cache.Get(host);
    if (c == kNone) return a;
    if (c != 0) return c;
  }
  uint32_t r = dns_system_resolve(host);
  if (r == 0) r = dns_query_a(host);
  // Failure is stored as kNone because put ignores 0; calls within the next minute then skip both
  // look-ups.
  cache.put(host, (r != 0 && r != kNone) ? r : kNone);
  return r;
}

}  // namespace qelt
