// The live parts of the pages, refreshed in place every few seconds from
// "players_json.vxcmd" (the session's token comes from the page, as for
// every command). Without scripts the pages still work: they carry a
// reload link, and the players page reloads itself.
(function () {
  "use strict";
  var live = document.querySelector("[data-token]");
  if (!live || !window.fetch) return;
  var token = live.getAttribute("data-token");

  function load(then) {
    fetch("players_json.vxcmd?vxtoken=" + encodeURIComponent(token), { credentials: "same-origin", cache: "no-store" })
      .then(function (r) { return r.ok ? r.json() : null; })
      .then(function (data) { if (data) then(data); })
      .catch(function () {});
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
    fetch("players.html", { credentials: "same-origin", cache: "no-store" })
      .then(function (r) { return r.text(); })
      .then(function (html) {
        var body = new DOMParser().parseFromString(html, "text/html").getElementById("player-rows");
        var current = document.getElementById("player-rows");
        if (body && current && !current.querySelector("details[open]"))
          current.replaceWith(document.importNode(body, true));
      })
      .catch(function () {});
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

  var players = document.getElementById("player-rows");
  setInterval(function () {
    load(function (data) {
      showFigures(data);
      if (players) showPlayers(data);
    });
  }, players ? 3000 : 5000);
})();
