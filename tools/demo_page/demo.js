// The demo's start page: signs in with the demo account, joins the overlay, starts the
// local proxy with the device as its uplink key and a port mapping to the device, and
// shows the device's page fetched over the overlay. Each step shows here and is reported
// to the demo service through the host bridge (a UDP datagram it sends for the page).
"use strict";

var cfg = null;
var rows = {};
var joinedResolve = null;
var joined = new Promise(function (resolve) { joinedResolve = resolve; });

var stepTitles = {
  loaded: "Start page loaded",
  signed_in: "Signed in with the demo account",
  joined: "Joined the overlay (the node took the client's registration)",
  proxy: "Local SOCKS proxy started, the device as uplink key",
  mapped: "Port mapping to the device's page over the overlay",
  device_page: "The device's page fetched over the overlay",
  ready: "Ready"
};

function row(step) {
  if (rows[step]) return rows[step];
  var tr = document.createElement("tr");
  var s = document.createElement("td");
  var t = document.createElement("td");
  s.className = "state wait";
  s.textContent = "...";
  t.textContent = stepTitles[step] || step;
  tr.appendChild(s);
  tr.appendChild(t);
  document.getElementById("steps").appendChild(tr);
  rows[step] = { state: s, text: t };
  return rows[step];
}

function report(obj) {
  try {
    if (cfg && cfg.report && window.zuvHost) zuvHost.sendMessage(114, 0, cfg.report, JSON.stringify(obj));
  } catch (e) {
    // The report is for the demo's observer; the page goes on without it.
  }
}

function done(step, detail, extra) {
  var r = row(step);
  r.state.className = "state done";
  r.state.textContent = "done";
  if (detail) r.text.textContent = (stepTitles[step] || step) + ": " + detail;
  var obj = { step: step };
  for (var k in (extra || {})) obj[k] = extra[k];
  report(obj);
}

function failed(step, msg) {
  var r = row(step);
  r.state.className = "state failed";
  r.state.textContent = "failed";
  r.text.textContent = (stepTitles[step] || step) + ": " + msg;
  report({ step: "error", at: step, msg: String(msg) });
}

function sleep(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }

// A function route of the client's own web server; the answer's text.
async function route(name, body) {
  var r = await fetch("/@func/" + name, { method: "POST", body: JSON.stringify(body) });
  return await r.text();
}

// A command of the overlay client: its name, a blank, the Base64 of its parameters.
function vornCmd(name, params) {
  return route("vorn", { cmd: "vorn_cmd", data: name + " " + btoa(params) });
}

// Events the host pushes into the page.
window._from_host_event = function (cmd, param, enc) {
  if (enc === "BASE64") { try { param = atob(param); } catch (e) { return; } }
  if (cmd !== "on_sdn_cli_event") return;
  try {
    if (JSON.parse(param).ev === "login_ok") joinedResolve();
  } catch (e) {
    // Not a JSON event: nothing to do.
  }
};

async function withTimeout(promise, ms, what) {
  var timer = null;
  var limit = new Promise(function (_, reject) { timer = setTimeout(function () { reject(new Error(what)); }, ms); });
  try { return await Promise.race([promise, limit]); } finally { clearTimeout(timer); }
}

// The device's page over the overlay; the first packets over the cards may take a while,
// so a failed fetch is tried again.
async function fetchDevicePage(url) {
  var u = "/@func/vorn?cmd=vudp_http_get&u=" + encodeURIComponent(btoa(url)) + "&h=";
  var until = Date.now() + 180000;
  var last = "";
  while (Date.now() < until) {
    var ctl = new AbortController();
    var timer = setTimeout(function () { ctl.abort(); }, 40000);
    try {
      var r = await fetch(u, { signal: ctl.signal });
      var text = await r.text();
      if (r.status === 200 && text.length > 0) return text;
      last = "status " + r.status;
    } catch (e) {
      last = String(e);
    } finally {
      clearTimeout(timer);
    }
    await sleep(1000);
  }
  throw new Error("no answer from the device: " + last);
}

async function main() {
  var step = "loaded";
  Object.keys(stepTitles).forEach(row);
  try {
    cfg = await (await fetch("/demo.json")).json();
    await route("call", { cmd: "load_completed" });
    done("loaded");

    step = "signed_in";
    var answer = await route("dologin", { mode: "zvlogin", user: cfg.user, pass: cfg.pass });
    var signin = JSON.parse(answer);
    if (signin.ret !== 1 || !signin.vorn) throw new Error("the sign-in answered " + answer);
    done("signed_in", "user " + cfg.user);

    step = "joined";
    var c = await route("vorn", { cmd: "connect", data: signin.vorn });
    if (c !== "OK") throw new Error("connect answered " + c);
    await withTimeout(joined, 120000, "the overlay did not confirm the sign-in of this client");
    done("joined");

    step = "proxy";
    await vornCmd("set_ens_uplink_key", btoa(signin.device_key));
    var ens = JSON.parse(await vornCmd("start_ens", ""));
    if (ens.ret !== 1 || !(ens.listen_port > 0)) throw new Error("start_ens answered " + JSON.stringify(ens));
    done("proxy", "127.0.0.1:" + ens.listen_port + ", uplink key " + atob(ens.uplink), { socks_port: ens.listen_port });

    step = "mapped";
    var rules = [{ local_port: cfg.map_port, dev_ip: "usocks6://" + signin.device_key,
                   dest_host: signin.device_host, enabled: 1 }];
    await vornCmd("portmap_update", JSON.stringify(rules));
    var st = JSON.parse(await vornCmd("portmap_state", String(cfg.map_port)));
    if (st.ret !== 1) throw new Error("port " + cfg.map_port + " does not listen");
    done("mapped", "127.0.0.1:" + cfg.map_port + " to " + signin.device_host + " through usocks6://" +
         signin.device_key, { map_port: cfg.map_port });

    step = "device_page";
    var page = await fetchDevicePage(signin.device_url);
    document.getElementById("device_frame").srcdoc = page;
    document.getElementById("device").style.display = "";
    done("device_page", page.length + " bytes from " + signin.device_url, { bytes: page.length });

    step = "ready";
    // Each line runs as it is, pasted into a terminal.
    var commands = "curl --socks5-hostname 127.0.0.1:" + ens.listen_port + " " + cfg.socks_url + "\n" +
      "curl http://127.0.0.1:" + cfg.map_port + "/";
    document.getElementById("commands").textContent = commands;
    document.getElementById("try").style.display = "";
    done("ready", "", { socks_port: ens.listen_port, map_port: cfg.map_port, commands: commands,
                        viewport: window.innerWidth + "x" + window.innerHeight });
  } catch (e) {
    failed(step, e && e.message ? e.message : e);
  }
}

main();
