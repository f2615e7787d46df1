// The host-object script run by node against stand-ins for the page (prompt, btoa, a
// Base64 class, document, its origin): the default text the bridge receives for each way
// of calling sendMessage, that the bridge key goes only to the prompt the document started
// with, and what the script does with and without a body.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "client/window/zuv_browser_helper.h"
#include "support/temp_tree.h"

namespace qelt {
namespace zuv_host_script_test {

// Each row: the case's name, the default text prompt got ("-" for no prompt) and what
// sendMessage returned, tab-separated; then the script's other effects.
constexpr const char* kHarness = R"JS(
const vm = require('vm');
const fs = require('fs');
const src = fs.readFileSync(process.argv[2], 'utf8');
function page(withBase64, withBody, origin) {
  const p = { prompts: [], alerts: [], threw: '' };
  const ctx = {
    prompt: (m, d) => { p.prompts.push([m, d]); return 'ANSWER'; },
    origin: origin || 'http://127.0.0.1:4567',
    location: { origin: 'http://127.0.0.1:4567' },
    btoa: btoa,  // node's, which refuses characters above U+00FF as a browser's does
    alert: (t) => { p.alerts.push(String(t)); },
    document: { body: withBody ? { style: {} } : null },
    console: { own: 'page console', log: () => {} },
  };
  if (withBase64) ctx.Base64 = function () { this.encode = (s) => Buffer.from(String(s), 'utf8').toString('base64'); };
  ctx.window = ctx;
  vm.createContext(ctx);
  try { vm.runInContext(src, ctx); } catch (e) { p.threw = e.name; }
  p.ctx = ctx;
  return p;
}
function row(name, p, f) {
  const before = p.prompts.length;
  let ret;
  try { ret = f(p.ctx.zuvHost); } catch (e) { ret = 'threw ' + e.name; }
  let seen = '-';
  if (p.prompts.length > before) {
    const [m, d] = p.prompts[p.prompts.length - 1];
    seen = (m === 'UMB-EHII-MPOXNF-11179:k3y' ? '' : 'WRONG MARKER ') + d;
  }
  console.log(name + '\t' + seen + '\t' + ret);
}
const b = page(true, false);
row('100 alone', b, (h) => h.sendMessage(100));
row('p1 empty', b, (h) => h.sendMessage(100, '', '', ''));
row('p1 false', b, (h) => h.sendMessage(100, false));
row('p1 zero', b, (h) => h.sendMessage(100, 0));
row('all fields', b, (h) => h.sendMessage(7, 12345678901234, 'abc', 'xyz'));
row('text command', b, (h) => h.sendMessage('kv_get', 3, 'k'));
row('gbk', b, (h) => h.sendMessage(5, 1, '\u4e2d\u6587'));
row('emoji', b, (h) => h.sendMessage(5, 1, '', '\u{1F600}'));
row('no command', b, (h) => h.sendMessage());
row('empty command', b, (h) => h.sendMessage('', 1, 'a'));
row('false command', b, (h) => h.sendMessage(false));
row('zero command', b, (h) => h.sendMessage(0));
const n = page(false, false);
row('btoa ascii', n, (h) => h.sendMessage(9, 2, 'abc'));
row('btoa gbk', n, (h) => h.sendMessage(9, 2, '\u4e2d'));
// Page script replaces prompt and everything it can reach of zuvHost: the key still goes
// only to the prompt the document started with, and no text of the object holds it.
const stolen = [];
b.ctx.prompt = (m, d) => { stolen.push(m); return 'STOLEN'; };
row('prompt replaced', b, (h) => h.sendMessage(100));
console.log('stolen\t' + stolen.length);
console.log('key in sight\t' + [JSON.stringify(b.ctx.zuvHost), String(b.ctx.zuvHost.sendMessage),
    Object.keys(b.ctx.zuvHost).join()].some((t) => t.indexOf('k3y') >= 0));
// A document without an origin of its own (sandboxed) gets no call through.
const o = page(true, false, 'null');
row('opaque document', o, (h) => h.sendMessage(100));
console.log('coreType\t' + b.ctx.zuvHost.coreType);
console.log('no body\t' + b.threw + '\t' + b.ctx.console.own + '\t' + typeof b.ctx.onerror);
const w = page(true, true);
w.ctx.console.log('a'); w.ctx.console.log('a', 'b'); w.ctx.console.warn('w'); w.ctx.console.info('i');
w.ctx.console.error('x'); w.ctx.onerror('E', 'u', 3);
console.log('body\t' + w.threw + '\t' + w.ctx.document.body.style.backgroundColor + '\t' +
            w.ctx.document.body.style.background + '\t' + w.alerts.join('|'));
)JS";

TEST(ZuvHostScript, DefaultTextsAndEffectsUnderNode) {
  if (!testing::program_on_path("node")) GTEST_SKIP() << "node is not installed";
  testing::TempDir dir;
  testing::write_file(dir / "host.js", zuv_host_object_script("k3y"));
  testing::write_file(dir / "harness.js", kHarness);
  const testing::CommandResult r = testing::run_command({"node", dir / "harness.js", dir / "host.js"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::map<std::string, std::string> got;
  size_t at = 0;
  while (at < r.output.size()) {
    size_t end = r.output.find('\n', at);
    if (end == std::string::npos) end = r.output.size();
    const std::string line = r.output.substr(at, end - at);
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) got[line.substr(0, tab)] = line.substr(tab + 1);
    at = end + 1;
  }
  // Expected default texts: Base64 of the UTF-8 bytes, worked out by hand
  // (E4 B8 AD E6 96 87 -> 5Lit5paH; F0 9F 98 80 -> 8J+YgA==).
  const std::map<std::string, std::string> want = {
      {"100 alone", "AAA:|100|0||\tANSWER"},
      {"p1 empty", "AAA:|100|0||\tANSWER"},
      {"p1 false", "AAA:|100|0||\tANSWER"},
      {"p1 zero", "AAA:|100|0||\tANSWER"},
      {"all fields", "AAA:|7|12345678901234|YWJj|eHl6\tANSWER"},
      {"text command", "AAA:|kv_get|3|aw==|\tANSWER"},
      {"gbk", "AAA:|5|1|5Lit5paH|\tANSWER"},
      {"emoji", "AAA:|5|1||8J+YgA==\tANSWER"},
      {"no command", "-\t"},
      {"empty command", "-\t"},
      {"false command", "-\t"},
      {"zero command", "-\t"},
      {"btoa ascii", "AAA:|9|2|YWJj|\tANSWER"},
      {"btoa gbk", "-\tthrew InvalidCharacterError"},
      {"prompt replaced", "AAA:|100|0||\tANSWER"},
      {"stolen", "0"},
      {"key in sight", "false"},
      {"opaque document", "-\t"},
      {"coreType", "wkwebview-osx"},
      // At document start there is no body: the fourth statement throws, the page keeps
      // its console and has no error handler of ours.
      {"no body", "TypeError\tpage console\tundefined"},
      {"body", "\t#111\t#111\ta|a, b|w|i|ERR: x|ERR:E, URL=u, Line:3"},
  };
  EXPECT_EQ(got, want) << r.output;
}

}  // namespace zuv_host_script_test
}  // namespace qelt
