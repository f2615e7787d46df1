#include "foundation/containers/ext_list_kv.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/text/ex_funcs_text.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"

namespace qelt {
namespace ext_list_kv_test {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs pairs_of(TYQ_KV_List& l) {
  Pairs out;
  for (int32_t i = 0; i < l.Count(); ++i) out.emplace_back(l.GetName_idx(i).str(), l.GetValueFromIndex(i).str());
  return out;
}

TEST(KVList, HeaderTextRoundTrip) {
  TYQ_KV_List l;
  l.SetNameValueSeparator(':');
  const ByteString text("Host: a\r\nAccept:*/*\r\nbad line\r\n: x\r\n");
  l.SetText(text);
  EXPECT_EQ(pairs_of(l), (Pairs{{"Host", " a"}, {"Accept", "*/*"}}));
  EXPECT_EQ(l.GetText(), text);  // exactly what was written
  l.SetValues("host", " b");
  EXPECT_EQ(l.GetName_idx(0), "Host");  // the stored name stays
  EXPECT_EQ(l.GetText(), "Host: b\r\nAccept:*/*\r\n");
  EXPECT_EQ(l.GetValues("ACCEPT"), "*/*");
  EXPECT_EQ(l.GetValues(""), "");
}

TEST(KVList, TextLines) {
  struct Case {
    const char* text;
    Pairs want;
  };
  const Case cases[] = {
      {"A=1\nB=2\n", {{"A", "1"}, {"B", "2"}}},
      {"A=1", {{"A", "1"}}},
      {"A=1\r", {{"A", "1\r"}}},  // a last line without a break keeps all its bytes
      {"  A  =x=y\r\n\r\n=z\nB", {{"A", "x=y"}}},  // names trimmed, later separators in the value
      {"A=", {{"A", ""}}},        // a final name with its separator gives an empty value
      {"", {}},
  };
  for (const Case& c : cases) {
    TYQ_KV_List l;
    l.SetText(ByteString(c.text));
    EXPECT_EQ(pairs_of(l), c.want) << c.text;
  }
}

TEST(KVList, NamesAreCutAt198Bytes) {
  TYQ_KV_List l;
  const std::string name(250, 'n');
  l.Add(ByteString(name), ByteString("v"));
  EXPECT_EQ(l.GetName_idx(0).size(), 198u);
  // The look-up cuts the name by the same rule, so the full name finds its pair.
  EXPECT_EQ(l.IndexOfName(name), 0);
  EXPECT_EQ(l.IndexOfName(name.substr(0, 198)), 0);
  EXPECT_EQ(l.IndexOfName(name.substr(0, 197)), -1);
  l.setName_idx(0, ByteString(std::string(300, 'm')));
  EXPECT_EQ(l.GetName_idx(0), std::string(198, 'm'));
  EXPECT_EQ(l.GetValues(std::string(300, 'M')), "v");
  // A name cut where a blank falls keeps no blank at its end, and is still found by the
  // text it was stored from, through every way of storing a name.
  const std::string spaced = std::string(197, 'a') + " \t" + std::string(60, 'b');
  l.SetText(ByteString(spaced + "=v\r\n"));
  EXPECT_EQ(l.GetName_idx(0), std::string(197, 'a'));
  EXPECT_EQ(l.IndexOfName(spaced), 0);
  EXPECT_EQ(l.GetValues(spaced), "v");
  TYQ_KV_List a;
  a.Add(ByteString(spaced), ByteString("1"));
  a.SetValues(ByteString(spaced), ByteString("2"));
  a.Add(ByteString(spaced + "=3"));
  EXPECT_EQ(a.Count(), 2);
  EXPECT_EQ(a.GetName_idx(0), std::string(197, 'a'));
  EXPECT_EQ(a.GetValues(spaced), "2");
  a.Remove(spaced);
  EXPECT_EQ(a.GetValues(spaced), "3");
}

TEST(KVList, LongValuesAndLongTexts) {
  TYQ_KV_List l;
  const std::string v201(201, 'x'), v70k(70000, 'y');
  l.Add(ByteString("A"), ByteString(v201));
  EXPECT_EQ(l.GetValues("a"), v201);
  l.SetValues("A", ByteString("short"));  // back inline, the block released
  EXPECT_EQ(l.GetValues("A"), "short");
  l.SetValues("Big", ByteString(v70k));
  EXPECT_EQ(l.GetValues("big"), v70k);
  // A header text of more than 100 KiB comes back whole.
  for (int i = 0; i < 3; ++i) l.Add(ByteString("K" + std::to_string(i)), ByteString(v70k));
  const ByteString text = l.GetText();
  EXPECT_GT(text.size(), 100u * 1024);
  TYQ_KV_List back;
  back.SetText(text);
  EXPECT_EQ(pairs_of(back), pairs_of(l));
  EXPECT_EQ(back.GetText(), text);
}

TEST(KVList, EditingOperations) {
  TYQ_KV_List l;
  l.Add(ByteString("a=1"));
  l.Add(ByteString("noval"));
  l.Add(ByteString("=skip"));
  l.Add(ByteString(""), ByteString("x"));
  l.Add("raw", 3, "v", 1);
  l.Add("k", 1, nullptr, 5);
  l.Add(nullptr, 3, "v", 1);
  l.Add("k", 0, "v", 1);
  EXPECT_EQ(pairs_of(l), (Pairs{{"a", "1"}, {"noval", ""}, {"raw", "v"}, {"k", ""}}));
  EXPECT_EQ(l.GetItems(0), "a=1");
  EXPECT_EQ(l.GetItems(9), "");
  l.SetItems(1, ByteString("x=y=z"));
  l.SetItems(3, ByteString("justname"));
  l.SetItems(7, ByteString("q=q"));
  l.SetValueFromIndex(0, ByteString(std::string(300, 'v')));
  l.SetValueFromIndex(-1, ByteString("w"));
  EXPECT_EQ(pairs_of(l), (Pairs{{"a", std::string(300, 'v')}, {"x", "y=z"}, {"raw", "v"}, {"justname", ""}}));
  EXPECT_EQ(l.Delete(10), 4);
  EXPECT_EQ(l.Delete(0), 3);  // its long value released (the leak check sees it)
  l.Remove("RAW");
  l.Remove("none");
  EXPECT_EQ(pairs_of(l), (Pairs{{"x", "y=z"}, {"justname", ""}}));
  TYQ_KV_List copy;
  copy.Add(ByteString("old"), ByteString(std::string(500, 'o')));
  l.SetValues("x", ByteString(std::string(400, 'q')));
  (void)l.GetText();
  copy.Assign(&l);
  copy.Assign(nullptr);
  EXPECT_EQ(pairs_of(copy), pairs_of(l));
  EXPECT_EQ(copy.GetText(), l.GetText());
  l.Clear();
  EXPECT_EQ(l.Count(), 0);
  EXPECT_EQ(l.GetText(), "");
  EXPECT_EQ(copy.GetValues("x"), std::string(400, 'q'));  // copied, not shared
}

TEST(KVList, CopyToAFixedBuffer) {
  TYQ_KV_List l;
  l.SetNameValueSeparator(':');
  l.Add(ByteString("A"), ByteString("1"));
  l.Add(ByteString("B"), ByteString("2"));
  char mem[64];
  TYQ_Stack_Buf buf;
  buf.Init(mem, sizeof mem);
  l.CopyTo(&buf);
  EXPECT_EQ(buf.asString(), "A:1\r\nB:2\r\n");
  l.SetText(ByteString("C: 3\n"));
  buf.Clear();
  l.CopyTo(&buf);
  EXPECT_EQ(buf.asString(), "C: 3\n");  // the cached text as written
  char small[8];
  buf.Init(small, sizeof small);
  l.SetValues("C", ByteString("too long for it"));
  l.CopyTo(&buf);
  EXPECT_EQ(buf.asString(), "C:\r\n");  // the value did not fit and was left out
}

// ---- node's http module as the peer ----

std::string b64(const std::string& s) { return base64_encode(s).str(); }
std::string unb64(const std::string& s) { return base64_decode(s).str(); }

// The script: (A) node's client sends a request with the given headers to a plain TCP
// server that keeps the raw bytes; the bytes are then replayed to node's HTTP server,
// which reports rawHeaders. (B) the header text we wrote is sent to node's HTTP server,
// which reports what it parsed. Lines: "A <raw>", "N <name> <value>", "O <name> <value>",
// each field in Base64.
constexpr const char* kNodeScript = R"JS(
const http = require('http'), net = require('net');
const ours = Buffer.from(process.argv[1], 'base64').toString('latin1');
const b = (s) => Buffer.from(s, 'latin1').toString('base64');
function parse(raw, tag) {
  return new Promise((resolve) => {
    const srv = http.createServer({maxHeaderSize: 1 << 20}, (req, res) => {
      for (let i = 0; i < req.rawHeaders.length; i += 2)
        console.log(tag + ' ' + b(req.rawHeaders[i]) + ' ' + b(req.rawHeaders[i + 1]));
      res.end('ok');
      srv.close();
      resolve();
    });
    srv.listen(0, '127.0.0.1', () => {
      const c = net.connect(srv.address().port, '127.0.0.1', () => c.end(raw, 'latin1'));
      c.on('error', () => {});
    });
  });
}
const cap = net.createServer((s) => {
  let buf = Buffer.alloc(0);
  s.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    const end = buf.indexOf('\r\n\r\n');
    if (end < 0) return;
    const raw = buf.subarray(0, end + 4).toString('latin1');
    console.log('A ' + b(raw));
    s.end('HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    cap.close();
    parse(raw, 'N').then(() => parse('GET / HTTP/1.1\r\n' + ours + '\r\n', 'O'));
  });
});
cap.listen(0, '127.0.0.1', () => {
  const req = http.request({host: '127.0.0.1', port: cap.address().port, path: '/p?q=1',
    headers: {'X-Mixed-Case': 'Value', 'x-empty': '', 'X-Colon': 'a:b: c',
              'Cookie': ['a=b', 'c=d'], 'X-Spaces': 'in  side', 'X-Long': 'z'.repeat(70000),
              'Accept': '*/*'}});
  req.on('error', () => {});
  req.end();
});
)JS";

TEST(KVList, NodeHttpHeaderBlocksBothWays) {
  TYQ_KV_List ours;
  ours.SetNameValueSeparator(':');
  ours.SetValues("Host", "127.0.0.1");
  ours.SetValues("X-Ours", "v1");
  ours.SetValues("x-empty", "");
  ours.SetValues("X-Long", ByteString(std::string(70000, 'q')));
  ours.SetValues("Content-Type", "text/plain; charset=utf-8");
  const auto r = testing::run_command({"node", "-e", kNodeScript, b64(ours.GetText().str())});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::string raw;
  Pairs node_sent, node_read_ours;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string tag, x, y;
    f >> tag >> x >> y;
    if (tag == "A") raw = unb64(x);
    if (tag == "N") node_sent.emplace_back(unb64(x), unb64(y));
    if (tag == "O") node_read_ours.emplace_back(unb64(x), unb64(y));
  }
  ASSERT_FALSE(raw.empty()) << r.output;
  ASSERT_GE(node_sent.size(), 8u) << r.output;

  // Node's block, from after the request line to the blank line, parsed by us.
  const size_t first = raw.find("\r\n");
  TYQ_KV_List l;
  l.SetNameValueSeparator(':');
  l.SetText(ByteString(raw.substr(first + 2, raw.size() - first - 4)));
  Pairs got;
  for (auto [n, v] : pairs_of(l)) got.emplace_back(n, trim_text(ByteString(v)).str());
  EXPECT_EQ(got, node_sent);

  // Our text, parsed by node.
  EXPECT_EQ(node_read_ours, pairs_of(ours));
}

// ---- Sessions ----

struct MySession : TSession_Base_TMO {
  int activations = 0;
  void Activate() override {
    TSession_Base_TMO::Activate();
    ++activations;
  }
};

TEST(SessionRegistry, CreateFindIndexAndRemove) {
  TSessions_List_Base reg;
  std::vector<TSession_Base*> created;
  reg.onSessionCreate = [&](TSession_Base* s) { created.push_back(s); };
  EXPECT_EQ(reg.Find_By_UUID("u1", false), nullptr);
  TSession_Base* s = reg.Find_By_UUID("u1", true);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->Active());
  EXPECT_EQ(s->UUID, "u1");
  EXPECT_EQ(s->Hub, &reg);
  EXPECT_EQ(reg.Find_By_UUID("U1", true), s);  // found again, not made twice
  EXPECT_EQ(created.size(), 1u);
  reg.update_index(s, "user", "ann");
  reg.update_index(nullptr, "user", "x");
  EXPECT_EQ(reg.find_by_index("user", "ann"), s);
  EXPECT_EQ(reg.find_by_index("user", "bob"), nullptr);
  EXPECT_TRUE(reg.SessionExists(s));
  EXPECT_EQ(reg.count(), 1);
  // Removed: no key answers with it any more, index keys included.
  reg.Remove(s);
  EXPECT_FALSE(reg.SessionExists(s));
  EXPECT_EQ(reg.find_by_index("user", "ann"), nullptr);
  EXPECT_EQ(reg.Find_By_UUID("u1", false), nullptr);
  delete s;  // its own now; freeing it does not touch the registry
  // A session freed by its owner leaves the registry by itself.
  TSession_Base* t = reg.Find_By_UUID("u2", true);
  reg.update_index(t, "k", "v");
  delete t;
  EXPECT_EQ(reg.count(), 0);
  EXPECT_EQ(reg.find_by_index("k", "v"), nullptr);
  reg.Find_By_UUID("u3", true);
  reg.Find_By_UUID("u4", true);
  int seen = 0;
  TSession_Base* stopped = reg.ForEach([&](TSession_Base*, int64_t tag, bool& next) {
    EXPECT_EQ(tag, 5);
    next = ++seen < 2;
  }, 5);
  EXPECT_NE(stopped, nullptr);
  EXPECT_EQ(seen, 2);
  reg.clear();
  EXPECT_EQ(reg.count(), 0);
}

TEST(SessionRegistry, TimeoutListDropsIdleAndInactiveSessions) {
  testing::ManualClock clock;
  TSessions_List_In_Timeout reg;
  reg.SessionClass = [] { return new MySession(); };
  std::vector<std::string> timed_out;
  reg.onSessionTimeout = [&](TSession_Base* s) { timed_out.push_back(s->UUID.str()); };
  auto* a = static_cast<MySession*>(reg.Find_By_UUID("a", true));
  auto* b = static_cast<MySession*>(reg.Find_By_UUID("b", true));
  auto* c = static_cast<MySession*>(reg.Find_By_UUID("c", true));
  EXPECT_EQ(a->activations, 1);
  reg.Execute();  // timeout 0: nothing expires
  EXPECT_EQ(reg.count(), 3);
  reg.timeout_msec = 5000;
  clock.advance(4000);
  b->popo();
  c->SetActive(false);
  reg.Execute();  // c is off
  EXPECT_EQ(timed_out, (std::vector<std::string>{"c"}));
  clock.advance(500);
  reg.Execute();  // less than a second since the last check: nothing
  clock.advance(1000);  // a idle 5500 ms, b 1500 ms
  reg.Execute();
  EXPECT_EQ(timed_out, (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(reg.count(), 1);
  EXPECT_EQ(reg.Find_By_UUID("b", false), b);
}

}  // namespace
}  // namespace qelt
