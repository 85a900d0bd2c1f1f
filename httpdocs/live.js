// The live parts of the pages, refreshed in place every few seconds from
// "players_json.vxcmd" and "channels_json.vxcmd" (the session's token comes
// from the page, as for every command). Without scripts the pages still
// work: they carry a reload link, and the players page reloads itself.
(function () {
  "use strict";
  var live = document.querySelector("[data-token]");
  if (!live || !window.fetch) return;
  var token = live.getAttribute("data-token");

  function load(command, then) {
    fetch(command + "?vxtoken=" + encodeURIComponent(token), { credentials: "same-origin", cache: "no-store" })
      .then(function (r) { return r.ok ? r.json() : null; })
      .then(function (data) { if (data) then(data); })
      .catch(function () {});
  }

  // The pages are sent in the site's single-byte character set, which
  // fetch's text() would read as UTF-8; the JSON gives the bytes from 0x80
  // up as the characters U+0080..U+00FF, which the page shows as that
  // character set does.
  var decoder = null;
  try { decoder = new TextDecoder("windows-1252"); } catch (e) {}
  function asPage(text) {
    if (!decoder) return text;
    return text.replace(/[\u0080-\u009f]/g, function (ch) {
      return decoder.decode(new Uint8Array([ch.charCodeAt(0)]));
    });
  }
  function fetchPage(url, then, always) {
    fetch(url, { credentials: "same-origin", cache: "no-store" })
      .then(function (r) { return r.ok ? r.arrayBuffer() : null; })
      .then(function (bytes) {
        if (!bytes) return;
        var text = (decoder || new TextDecoder()).decode(bytes);
        then(new DOMParser().parseFromString(text, "text/html"));
      })
      .catch(function () {})
      .then(function () { if (always) always(); });
  }

  // The overview's figures.
  var figures = { "fig-uptime": "uptime", "fig-players": "players", "fig-channels": "channels",
                  "fig-packets-sent": "packetsSent", "fig-packets-received": "packetsReceived",
                  "fig-bytes-sent": "bytesSent", "fig-bytes-received": "bytesReceived" };
  function showFigures(data) {
    if (!data.running) return;
    for (var id in figures) {
      var cell = document.getElementById(id);
      if (cell) cell.textContent = String(data.figures[figures[id]]);
    }
  }

  // The players list: rows of players who left go, the figures of those
  // present change; when somebody new arrives the rows are taken from a
  // fresh copy of the page, so every row is built (and escaped) by the
  // server alone. A row whose actions are open is never replaced.
  function swapRows() {
    fetchPage("players.html", function (page) {
      var body = page.getElementById("player-rows");
      var current = document.getElementById("player-rows");
      if (body && current && !current.querySelector("details[open]"))
        current.replaceWith(document.importNode(body, true));
    });
  }
  function showPlayers(data) {
    if (!data.running) { location.reload(); return; }
    var byId = {}, fresh = false;
    data.players.forEach(function (p) { byId[p.id] = p; });
    document.querySelectorAll("#player-rows tr[data-player-id]").forEach(function (tr) {
      var p = byId[tr.getAttribute("data-player-id")];
      if (!p) { tr.parentNode.removeChild(tr); return; }
      tr.querySelector(".channel").textContent = p.channel;
      tr.querySelector(".connected").textContent = p.connected;
      tr.querySelector(".idle").textContent = p.idle;
      delete byId[p.id];
    });
    for (var id in byId) fresh = true;
    if (fresh) swapRows();
  }

  // The channels page: the cells of every row follow the server in place.
  // The rows' forms hold the values the page was made with, so when a
  // channel comes, goes or changes, the rows and the new channel form are
  // taken from a fresh copy of the page, but never while the administrator
  // has an edit form open or has typed into any field: nothing typed is
  // ever lost, and a notice says that the list is behind.
  var typed = false;
  function noteTyping(e) {
    if (e.target && e.target.form) typed = true;
  }
  function busy() {
    var a = document.activeElement;
    return typed || !!document.querySelector("#channel-rows details[open]") ||
           !!(a && /^(INPUT|SELECT|TEXTAREA)$/.test(a.tagName));
  }
  function setCell(tr, name, text) {
    var cell = tr.querySelector("td." + name);
    text = asPage(text);
    if (cell && cell.textContent !== text) cell.textContent = text;
  }
  var swapping = false;
  function swapChannels() {
    var notice = document.getElementById("channels-changed");
    if (swapping) return;
    if (busy()) { if (notice) notice.hidden = false; return; }
    swapping = true;
    fetchPage("channels.html", function (page) {
      var pairs = [["channel-rows", page.getElementById("channel-rows")],
                   ["channel-create-fields", page.getElementById("channel-create-fields")]];
      if (busy() || !pairs[0][1]) return;
      pairs.forEach(function (pair) {
        var current = document.getElementById(pair[0]);
        if (current && pair[1]) current.replaceWith(document.importNode(pair[1], true));
      });
      if (notice) notice.hidden = true;
    }, function () { swapping = false; });
  }
  function showChannels(data) {
    if (!data.running) { if (!busy()) location.reload(); return; }
    var rows = document.querySelectorAll("#channel-rows tr[data-channel-id]");
    var stale = rows.length !== data.channels.length, byId = {};
    data.channels.forEach(function (c, i) {
      byId[c.id] = c;
      if (!stale && rows[i].getAttribute("data-channel-id") !== String(c.id)) stale = true;
    });
    rows.forEach(function (tr) {
      var c = byId[tr.getAttribute("data-channel-id")];
      tr.classList.toggle("gone", !c);
      if (!c) return;
      setCell(tr, "name", (c.parentId === -1 ? "" : "\u21b3 ") + c.name);
      setCell(tr, "flags", c.flags);
      setCell(tr, "codec", c.codec);
      setCell(tr, "limit", String(c.limit));
      setCell(tr, "topic", c.topic);
      setCell(tr, "players", c.players.join(", "));
      if (tr.getAttribute("data-channel-state") !== c.state) stale = true;
    });
    if (stale) swapChannels();
  }

  var players = document.getElementById("player-rows");
  var channels = document.getElementById("channel-rows");
  if (channels) {
    document.addEventListener("input", noteTyping, true);
    document.addEventListener("change", noteTyping, true);
  }
  setInterval(function () {
    if (channels) return load("channels_json.vxcmd", showChannels);
    load("players_json.vxcmd", function (data) {
      showFigures(data);
      if (players) showPlayers(data);
    });
  }, players || channels ? 3000 : 5000);
})();
