// A python3 HTTP peer on 127.0.0.1 for download and upload tests: it records every
// request head, serves a fixed byte pattern (with ranges, and once cut short on
// request), and takes multipart uploads, checking their parts.
//
//   GET  /file?n=N            N bytes of transfer_pattern, honouring "Range: bytes=X-"
//   GET  /drop?n=N&cut=C&k=K  the first request of key K sends the head for N bytes, then
//                             C bytes, then closes; later ones are served as /file
//   POST /upload              reads a multipart/form-data body; answers JSON
//                             {"ok", "parts":[names in order], "types":[content types],
//                              "filename", "fileSize", "size", "sha256", "error"}
//
// Delimiter lines may be "--" + boundary (RFC 7578) or the boundary alone (the form this
// client's own builder writes, whose boundary already begins with dashes).
// Each request head goes as one JSON line {"method","path","headers":{lower-case name:
// value}} to the log file given as the script's argument. The first line on stdout is
// "PORT <n>".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace qelt::testing {

inline const char* kTransferPeer = R"(
import hashlib, json, sys, threading
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
from urllib.parse import urlparse, parse_qs
LOG = sys.argv[1]
lock = threading.Lock()
dropped = set()
def pattern(a, b):
    return bytes(((i * 131 + (i >> 8)) & 0xff) for i in range(a, b))
def parse_multipart(body, ctype):
    if "boundary=" not in ctype:
        return {"ok": False, "error": "no boundary"}
    b = ctype.split("boundary=", 1)[1].strip().strip('"').encode()
    first = body.split(b"\r\n", 1)[0]
    if first == b"--" + b:
        delim = b"--" + b
    elif first == b:
        delim = b
    else:
        return {"ok": False, "error": "body does not start with a delimiter"}
    pieces = body.split(b"\r\n" + delim)
    pieces[0] = pieces[0][len(delim):]
    if not pieces[-1].startswith(b"--"):
        return {"ok": False, "error": "no closing delimiter"}
    out = {"ok": True, "parts": [], "types": [], "error": ""}
    for p in pieces[:-1]:
        if not p.startswith(b"\r\n"):
            return {"ok": False, "error": "delimiter not followed by CR LF"}
        head, sep, data = p[2:].partition(b"\r\n\r\n")
        if not sep:
            return {"ok": False, "error": "part without head"}
        name, ctype_p = None, ""
        for line in head.split(b"\r\n"):
            k, _, v = line.decode("latin-1").partition(":")
            if k.strip().lower() == "content-disposition":
                for item in v.split(";"):
                    ik, _, iv = item.strip().partition("=")
                    if ik == "name":
                        name = iv.strip('"')
            elif k.strip().lower() == "content-type":
                ctype_p = v.strip()
        out["parts"].append(name)
        out["types"].append(ctype_p)
        if name == "data":
            out["size"] = len(data)
            out["sha256"] = hashlib.sha256(data).hexdigest()
        else:
            out[name] = data.decode("latin-1")
    return out
class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def record(self):
        rec = {"method": self.command, "path": self.path,
               "headers": {k.lower(): v for k, v in self.headers.items()}}
        with lock:
            with open(LOG, "a") as f:
                f.write(json.dumps(rec) + "\n")
    def do_GET(self):
        self.record()
        u = urlparse(self.path)
        q = parse_qs(u.query)
        n = int(q.get("n", ["0"])[0])
        if u.path == "/drop":
            key = q.get("k", [""])[0]
            with lock:
                first = key not in dropped
                dropped.add(key)
            if first and "Range" not in self.headers:
                cut = int(q.get("cut", ["0"])[0])
                self.send_response(200)
                self.send_header("Content-Length", str(n))
                self.end_headers()
                self.wfile.write(pattern(0, cut))
                self.wfile.flush()
                self.close_connection = True
                return
        elif u.path != "/file":
            self.send_error(404)
            return
        start = 0
        r = self.headers.get("Range", "")
        if r.startswith("bytes=") and r[6:].split("-")[0]:
            start = int(r[6:].split("-")[0])
        if start:
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, n - 1, n))
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(n - start))
        self.end_headers()
        at = start
        while at < n:
            step = min(1 << 20, n - at)
            self.wfile.write(pattern(at, at + step))
            at += step
    def do_POST(self):
        self.record()
        n = int(self.headers.get("Content-Length", "0"))
        body = bytearray()
        while len(body) < n:
            chunk = self.rfile.read(min(1 << 20, n - len(body)))
            if not chunk:
                break
            body += chunk
        res = parse_multipart(bytes(body), self.headers.get("Content-Type", ""))
        out = json.dumps(res).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
s = ThreadingHTTPServer(("127.0.0.1", 0), H)
s.daemon_threads = True
print("PORT", s.server_address[1], flush=True)
s.serve_forever()
)";

// The bytes /file serves from offset a up to b.
inline std::string transfer_pattern(size_t a, size_t b) {
  std::string s;
  s.reserve(b - a);
  for (size_t i = a; i < b; ++i) s.push_back(static_cast<char>((i * 131 + (i >> 8)) & 0xff));
  return s;
}

// The peer as a child: started on construction, its port read from its first line. It runs in
// the test's session (see ChildSession): the transfers it serves run under the client's
// stall and quiet limits, so it must get the processor whenever the test does.
class TransferPeer {
 public:
  explicit TransferPeer(const std::string& log_file)
      : log_(log_file),
        child_({"/usr/bin/python3", "-c", kTransferPeer, log_file}, false, ChildSession::shared) {
    const std::string line = child_.read_line();
    if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
  }
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The recorded heads, one JSON text each, in arrival order.
  std::vector<std::string> heads() const {
    std::vector<std::string> out;
    const std::string all = read_file(log_).value_or("");
    size_t at = 0;
    while (at < all.size()) {
      size_t end = all.find('\n', at);
      if (end == std::string::npos) break;
      out.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

 private:
  std::string log_;
  Child child_;
  int port_ = 0;
};

}  // namespace qelt::testing
