#!/usr/bin/env python3
"""Runs the voice relay scenarios against the real server and prints one table.

Called by "make bench" after a Release build in build-bench/.  Each scenario
gets a fresh server process in a temporary folder, started from one prepared
database: the default virtual server moved to a free loopback port, room for
5,000 players and twenty channels "bench01".."bench20".  voxtrel-loadgen
drives it; with two or more CPUs the server and the generator are pinned to
different ones (taskset).  The bare loopback rate comes from
bench_transport_throughput in the same run.

The login bursts (2,000 and 5,000 anonymous players at once) are set
against two things measured in the same run: the idle size of as many
players logged in twenty at a time, and the floor of the protocol's own
work. A burst of N players makes N(N-1)/2 arrival notices, each one
acknowledged: N(N-1) datagrams at the least, which at the bare loopback
rate take N(N-1) / rate seconds. That rate is of batched 50-byte datagrams
with a window ahead of the receiver, the nearest this bench has to a paced
rate; the server's notices are acknowledged one by one and wait for their
window, so the floor is a bound the server cannot reach, not its target.

Only the standard library is used.  Figures from a busy machine mean
nothing: run it on a quiet one.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The server must not reach out anywhere during a measurement: no query
# port, no web administration, no external address check, no web list.
SERVER_INI = """[Main Config]
TCPQueryPort=0
HTTPServer Enabled=0
ExternalIPDectection=0
[WebPost]
ListHost=
Enabled=0
"""

CHANNELS = ["bench%02d" % i for i in range(1, 21)]
# The login bursts, and the room the server makes for them.
BURSTS = (2000, 5000)
MAX_USERS = max(BURSTS)

# Registered accounts the prepared database holds ("reg0".."reg999").
ACCOUNTS = 1000


def log(text):
    print(text, file=sys.stderr, flush=True)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpus():
    return sorted(os.sched_getaffinity(0))


def pinned(cpu, command):
    """The command pinned to one CPU when taskset is there and there are two CPUs or more."""
    if cpu is None or shutil.which("taskset") is None:
        return command
    return ["taskset", "-c", str(cpu)] + command


class Server:
    """One server process in its own folder; stopped with SIGTERM."""

    def __init__(self, binary, folder, cpu=None, netns=False):
        self.folder = folder
        self.log_path = os.path.join(folder, "server.log")
        args = [binary, "-ini=" + os.path.join(folder, "server.ini"), "-log=" + self.log_path,
                "-db=" + os.path.join(folder, "server.dbs"),
                "-sql=" + os.path.join(SOURCE_DIR, "sql", "sqlite_sql") + "/",
                "-badnames=" + os.path.join(folder, "bad_names.txt"), "-nopwdialog"]
        if netns:
            args = ["unshare", "-n"] + args
        self.console = open(os.path.join(folder, "console.txt"), "ab")
        self.process = subprocess.Popen(pinned(cpu, args), cwd=folder, stdin=subprocess.DEVNULL,
                                        stdout=self.console, stderr=subprocess.STDOUT)

    def log_text(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("latin-1")
        except OSError:
            return ""

    def wait_started(self, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if "Server init finished" in self.log_text():
                return True
            if self.process.poll() is not None:
                return False
            time.sleep(0.1)
        return False

    def pid(self):
        # taskset and unshare exec the server, so the child's pid is the server's.
        return self.process.pid

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.console.close()


def prepare(binary, folder, port):
    """First start, then the database made ready for the scenarios."""
    with open(os.path.join(folder, "server.ini"), "w") as f:
        f.write(SERVER_INI)
    # The first start creates the default server on the default port, which
    # may be taken on this machine: where network namespaces are allowed it
    # runs in one of its own.
    netns = subprocess.run(["unshare", "-n", "true"], stderr=subprocess.DEVNULL).returncode == 0
    server = Server(binary, folder, netns=netns)
    started = server.wait_started()
    server.stop()
    if not started:
        sys.exit("the server's first start did not finish; see " + folder)
    db = sqlite3.connect(os.path.join(folder, "server.dbs"))
    server_id, = db.execute("SELECT i_server_id FROM vx2_servers ORDER BY i_server_id LIMIT 1").fetchone()
    db.execute("UPDATE vx2_servers SET i_server_udpport = ?, i_server_maxusers = ? WHERE i_server_id = ?",
               (port, MAX_USERS, server_id))
    codec, created = db.execute("SELECT i_channel_codec, dt_channel_created FROM vx2_channels "
                                "WHERE i_channel_server_id = ? ORDER BY i_channel_id LIMIT 1",
                                (server_id,)).fetchone()
    for order, name in enumerate(CHANNELS, start=1):
        db.execute("INSERT INTO vx2_channels (i_channel_parent_id, i_channel_server_id, s_channel_name, "
                   "s_channel_topic, s_channel_description, s_channel_password, i_channel_codec, "
                   "i_channel_maxusers, i_channel_order, b_channel_flag_moderated, b_channel_flag_hierarchical, "
                   "b_channel_flag_default, dt_channel_created) VALUES (-1, ?, ?, '', '', '', ?, ?, ?, 0, 0, 0, ?)",
                   (server_id, name, codec, MAX_USERS, order, created))
    # Registered accounts "reg0".."reg<N-1>" for the registered-login
    # scenarios, each its own row holding a copy of the admin account's hash
    # (made by the first start with the server's own cost): the password is
    # the admin's, and every login still costs a full check, as each account
    # is checked on its own.
    stored, = db.execute("SELECT s_client_password FROM vx2_clients WHERE i_client_server_id = ? "
                         "AND s_client_name = 'admin'", (server_id,)).fetchone()
    db.executemany("INSERT INTO vx2_clients (i_client_server_id, s_client_name, s_client_password, "
                   "b_client_privilege_serveradmin, dt_client_created) VALUES (?, ?, ?, 0, ?)",
                   [(server_id, "reg%d" % i, stored, created) for i in range(ACCOUNTS)])
    db.commit()
    db.close()
    os.remove(os.path.join(folder, "server.log"))


def parse_result(output):
    for line in output.splitlines():
        if line.startswith("result:"):
            return dict(item.split("=", 1) for item in line[len("result:"):].split())
    return {}


def idle(command):
    """The command at the idle scheduling class when chrt is there: the login
    clients share the generator's CPU and must never delay its measurement."""
    if shutil.which("chrt") is None:
        return command
    return ["chrt", "--idle", "0"] + command


def admin_password(template):
    """The default server's admin password, as its first start printed it."""
    with open(os.path.join(template, "console.txt"), "rb") as f:
        m = re.search(rb"admin account info: username: admin password: (\S+)", f.read())
    return m.group(1).decode("latin-1") if m else None


def registered_logins(args, port, password, count, cpu):
    """`count` registered logins of the admin account, one after the other:
    two wrong passwords, then the right one, and so on, so that the right one
    clears the failed-login count before it blocks the address and every
    login costs a password check. Returns (answered, accepted)."""
    client = os.path.join(args.build_dir, "tools", "voxtrel-client")
    answered = accepted = 0
    for i in range(count):
        good = i % 3 == 2
        command = [client, "--port", str(port), "--nick", "reg%d" % i, "--login", "admin",
                   "--password", password if good else password + "-wrong"]
        run = subprocess.run(idle(pinned(cpu, command)), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=60)
        m = re.search(r"login reply: result (-?\d+)", run.stdout)
        if m:
            answered += 1
            accepted += m.group(1) == "1"
    return answered, accepted


def registered_burst(args, port, password, count, cpu):
    """`count` registered logins at once, each account from its own loopback
    address, while the voice flows (anonymous ones when `password` is None,
    which shows what the arrivals cost without their password checks).
    Returns (accepted, count, last in after s)."""
    command = [os.path.join(args.build_dir, "tools", "voxtrel-loadgen"), "--port", str(port),
               "--players", str(count), "--login-batch", str(count), "--login-timeout", "120", "--duration", "0",
               "--probe-listeners", "0", "--login-retries", "60", "--nick-prefix", "burst",
               "--source-addresses", str(count)]
    if password is not None:
        command += ["--account-prefix", "reg", "--account-password", password]
    run = subprocess.run(idle(pinned(cpu, command)), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=600)
    r = parse_result(run.stdout)
    return (int(r.get("accepted", 0)), count, float(r.get("last_login_ms", "0")) / 1000)


def run_scenario(args, template, port, name, loadgen_args, registered=0, burst=0, server_cpus=1,
                 burst_registered=True):
    folder = tempfile.mkdtemp(prefix="voxtrel-bench-")
    try:
        for f in ("server.ini", "server.dbs", "bad_names.txt"):
            if os.path.exists(os.path.join(template, f)):
                shutil.copy(os.path.join(template, f), folder)
        all_cpus = cpus()
        # Password checks run side by side: the registered-login scenarios
        # give the server two CPUs, as a small machine has.
        if len(all_cpus) > server_cpus:
            server_cpu = ",".join(str(c) for c in all_cpus[:server_cpus])
            gen_cpu = all_cpus[server_cpus]
        else:
            server_cpu, gen_cpu = None, None
        server = Server(os.path.join(args.build_dir, "voxtrel-server"), folder, cpu=server_cpu)
        try:
            if not server.wait_started():
                log("%s: the server did not start; see %s" % (name, folder))
                return {}
            loadgen_args = [admin_password(template) if a == "{admin}" else a for a in loadgen_args]
            command = [os.path.join(args.build_dir, "tools", "voxtrel-loadgen"), "--port", str(port),
                       "--server-pid", str(server.pid()), "--nick-prefix", "b"] + loadgen_args
            log("== %s: %s" % (name, " ".join(command[1:])))
            gen = subprocess.Popen(pinned(gen_cpu, command), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
            output, logins = [], None
            if registered or burst:
                # The logins run while the voice flows: from the line that
                # says the voice starts.
                for line in gen.stdout:
                    output.append(line)
                    if line.startswith("channels in use:"):
                        if burst:
                            logins = registered_burst(args, port, admin_password(template) if burst_registered
                                                      else None, burst, gen_cpu)
                        else:
                            logins = registered_logins(args, port, admin_password(template), registered, gen_cpu)
                        break
            try:
                rest, errors = gen.communicate(timeout=1200 + 4 * args.seconds)
            except subprocess.TimeoutExpired:
                gen.kill()
                rest, errors = gen.communicate()
            stdout = "".join(output) + rest
            log(stdout.rstrip())
            if gen.returncode != 0:
                log("%s: voxtrel-loadgen ended with %d: %s" % (name, gen.returncode, errors.strip()))
            result = parse_result(stdout)
            if logins and burst:
                result["registered"] = "burst: %d of %d accepted, last in after %.1f s" % logins
                if not burst_registered:
                    result["registered"] = result["registered"].replace("burst", "anonymous burst", 1)
            elif logins:
                result["registered"] = "%d answered, %d accepted" % logins
            return result
        finally:
            server.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def proc_status_kib(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def free_tcp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def web_login_flood(args, template, logins=240, addresses=120):
    """`logins` failed web logins at once (a wrong super-admin password), from
    `addresses` loopback addresses 127.0.0.x, against a server with the web
    administration on; the server's resident memory before and its peak
    (VmHWM) after. Every check takes the hash memory while it runs, and only
    a bounded number run at once. Returns a line of text."""
    import http.client
    import threading
    folder = tempfile.mkdtemp(prefix="voxtrel-bench-web-")
    try:
        for f in ("server.ini", "server.dbs", "bad_names.txt"):
            if os.path.exists(os.path.join(template, f)):
                shutil.copy(os.path.join(template, f), folder)
        web_port = free_tcp_port()
        with open(os.path.join(folder, "server.ini"), "w") as f:
            f.write(SERVER_INI.replace("HTTPServer Enabled=0", "HTTPServer Enabled=1\nHTTPServer Port=%d" % web_port))
        all_cpus = cpus()
        server = Server(os.path.join(args.build_dir, "voxtrel-server"), folder,
                        cpu=all_cpus[0] if len(all_cpus) >= 2 else None)
        try:
            if not server.wait_started():
                return "web login flood: the server did not start"
            time.sleep(1)
            before = proc_status_kib(server.pid(), "VmRSS")
            answers = {}
            lock = threading.Lock()
            go = threading.Event()

            def one(i):
                go.wait()
                status = "error"
                # A connection the listening queue had no room for is tried
                # again, as a browser would: every login is to be answered.
                for attempt in range(50):
                    try:
                        c = http.client.HTTPConnection("127.0.0.1", web_port, timeout=300,
                                                       source_address=("127.0.0.%d" % (2 + i % addresses), 0))
                        c.request("POST", "/login.vxcmd", body="username=admin&password=wrong-%d&superadmin=1" % i,
                                  headers={"Content-Type": "application/x-www-form-urlencoded"})
                        r = c.getresponse()
                        r.read()
                        status = str(r.status)
                        c.close()
                        break
                    except OSError as e:
                        status = type(e).__name__
                        time.sleep(0.05 * (attempt + 1))
                with lock:
                    answers[status] = answers.get(status, 0) + 1

            threads = [threading.Thread(target=one, args=(i,)) for i in range(logins)]
            for t in threads:
                t.start()
            started = time.monotonic()
            go.set()
            for t in threads:
                t.join()
            took = time.monotonic() - started
            peak = proc_status_kib(server.pid(), "VmHWM")
            after = proc_status_kib(server.pid(), "VmRSS")
            bound = max(1, min(os.cpu_count() or 1, 4))
            return ("web login flood: %d failed logins from %d addresses in %.1f s (answers %s): server RSS %s KiB "
                    "before, peak %s KiB (%+d KiB), %s KiB after; bound %d checks at once" %
                    (logins, addresses, took, ", ".join("%s x%d" % kv for kv in sorted(answers.items())), before,
                     peak, (peak or 0) - (before or 0), after, bound))
        finally:
            server.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def bare_loopback(args):
    command = [os.path.join(args.build_dir, "bench", "bench_transport_throughput")]
    log("== bare loopback: %s" % " ".join(command))
    run = subprocess.run(command, capture_output=True, text=True, timeout=600)
    log(run.stdout.rstrip())
    m = re.search(r"^bare sendmmsg -> recvmmsg:\s+([0-9.]+)", run.stdout, re.M)
    return float(m.group(1)) if m else None


CEILING_P99_MS = 5.0
CEILING_DELIVERED_PCT = 99.9


def within_ceiling(result):
    """Delivered and fast enough: both the generator's and the probe's p99."""
    try:
        return (float(result["delivered_pct"]) >= CEILING_DELIVERED_PCT and
                max(float(result["p99_ms"]), float(result["probe_p99_ms"])) < CEILING_P99_MS)
    except (KeyError, ValueError):
        return False


def ceiling(args, template, port):
    """The highest relay rate that stays within the limits: four channels,
    more speakers each step (at most 15 s of voice each), until a step misses
    them. Returns the row of the last step that kept them (its name says how
    many speakers)."""
    voice = ["--players", str(args.players), "--rate", "50", "--duration", str(min(args.seconds, 15))]
    best = ("ceiling: none within p99 < %g ms, %g %% delivered" % (CEILING_P99_MS, CEILING_DELIVERED_PCT), {})
    for speakers in range(4, 64, 4):
        name = "ceiling step: 4 channels, %d speakers" % speakers
        result = run_scenario(args, template, port, name,
                              voice + ["--channels", ",".join(CHANNELS[:4]), "--speakers", str(speakers)])
        log("%s: %s copies/s, delivered %s %%, p99 %s / probe %s ms" %
            (name, result.get("copies_per_s"), result.get("delivered_pct"), result.get("p99_ms"),
             result.get("probe_p99_ms")))
        if not within_ceiling(result):
            break
        best = ("ceiling (p99 < %g ms, %g %%): 4 channels, %d speakers" %
                (CEILING_P99_MS, CEILING_DELIVERED_PCT, speakers), result)
    return best


def cell(result, key, suffix=""):
    return result[key] + suffix if key in result else "-"


def triple(result, *keys):
    if not any(k in result for k in keys):
        return "-"
    return " / ".join(result.get(k, "-") for k in keys)


def burst_scenarios():
    """For each burst: the idle size of as many players (logged in twenty at
    a time), then all of them at once, with the memory 10 s after the last
    is in."""
    channels = ",".join(CHANNELS)
    out = []
    for n in BURSTS:
        out.append(("%d idle players (memory)" % n,
                    ["--players", str(n), "--duration", "0", "--login-timeout", "120", "--channels", channels]))
        out.append(("%d-login storm" % n,
                    ["--players", str(n), "--login-batch", str(n), "--login-timeout", "120", "--duration", "0",
                     "--memory-after", "10", "--channels", channels]))
    return out


def kib(value):
    return int(value) if value not in (None, "", "-1") else None


def burst_rows(results, bare):
    """One line per burst: logins, the time of the last against the floor,
    memory against the idle size of as many players."""
    by_name = dict(results)
    header = ["burst", "accepted, never answered, resent", "last in", "floor", "last in / floor",
              "last notice", "idle RSS", "peak above idle", "10 s after vs idle"]
    rows = []
    for n in BURSTS:
        r = by_name.get("%d-login storm" % n)
        if r is None:
            continue
        idle_kib = kib(by_name.get("%d idle players (memory)" % n, {}).get("rss_idle_kib"))
        floor = n * (n - 1) / bare if bare else None
        last = float(r.get("last_login_ms", "0")) / 1000
        row = ["%d anonymous" % n,
               "%s/%s, %s, %s" % (r.get("accepted", "-"), r.get("players", "-"), r.get("never_accepted", "-"),
                                  r.get("login_resends", "-")),
               "%.1f s" % last, "%.1f s" % floor if floor else "-", "%.2f" % (last / floor) if floor else "-",
               "%.1f s" % (float(r["last_notice_ms"]) / 1000) if "last_notice_ms" in r else "-",
               "%d KiB" % idle_kib if idle_kib else "-"]
        peak, after = kib(r.get("rss_peak_kib")), kib(r.get("rss_after_kib"))
        row.append("%.1f MiB" % ((peak - idle_kib) / 1024) if peak and idle_kib else "-")
        after_text = "%+.1f %%" % (100.0 * (after - idle_kib) / idle_kib) if after and idle_kib else "-"
        if r.get("accepted") != r.get("players"):
            # Fewer players than the idle size was measured with.
            after_text += " (%s in)" % r.get("accepted", "-")
        row.append(after_text)
        rows.append(row)
    return header, rows


def print_table(header, rows):
    widths = [max(len(str(row[i])) for row in rows + [header]) for i in range(len(header))]
    line = lambda row: "| " + " | ".join(str(v).ljust(w) for v, w in zip(row, widths)) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in rows:
        print(line(row))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build-bench"))
    parser.add_argument("--seconds", type=float, default=30, help="seconds of voice per scenario")
    parser.add_argument("--players", type=int, default=1000)
    parser.add_argument("--registered", type=int, default=50,
                        help="registered logins (one good, two wrong, ...) during the voice of one scenario")
    parser.add_argument("--registered-burst", type=int, default=300,
                        help="registered logins at once during the voice of one scenario (at most %d)" % ACCOUNTS)
    parser.add_argument("--only", help="run only the scenarios whose name holds this text")
    args = parser.parse_args()
    # The server runs in its own folder: every path it gets must be absolute.
    args.build_dir = os.path.abspath(args.build_dir)

    template = tempfile.mkdtemp(prefix="voxtrel-bench-template-")
    port = free_udp_port()
    try:
        prepare(os.path.join(args.build_dir, "voxtrel-server"), template, port)
        players = str(args.players)
        voice = ["--players", players, "--rate", "50", "--duration", str(args.seconds)]
        scenarios = [
            ("%s players, 20 channels, 20 speakers" % players,
             voice + ["--channels", ",".join(CHANNELS), "--speakers", "20"]),
            ("%s players, 4 channels, 12 speakers" % players,
             voice + ["--channels", ",".join(CHANNELS[:4]), "--speakers", "12"]),
            ("%s players, 20 channels, 20 speakers, %d registered logins" % (players, args.registered),
             voice + ["--channels", ",".join(CHANNELS), "--speakers", "20"], args.registered),
            ("%s players, 20 channels, 20 speakers, a burst of %d registered logins, server on 2 CPUs" %
             (players, min(args.registered_burst, ACCOUNTS)),
             voice + ["--channels", ",".join(CHANNELS), "--speakers", "20"], 0, min(args.registered_burst, ACCOUNTS),
             2),
            ("%s players, 20 channels, 20 speakers, a burst of %d anonymous logins, server on 2 CPUs" %
             (players, min(args.registered_burst, ACCOUNTS)),
             voice + ["--channels", ",".join(CHANNELS), "--speakers", "20"], 0, min(args.registered_burst, ACCOUNTS),
             2, False),
            ("%d registered accounts at once, server on 2 CPUs" % ACCOUNTS,
             ["--players", str(ACCOUNTS), "--login-batch", str(ACCOUNTS), "--login-timeout", "120", "--duration", "0",
              "--login-retries", "60", "--channels", ",".join(CHANNELS), "--account-prefix", "reg",
              "--account-password", "{admin}", "--source-addresses", str(ACCOUNTS)], 0, 0, 2),
            ("%s-login burst" % players,
             ["--players", players, "--login-batch", players, "--login-timeout", "120", "--duration", "0",
              "--channels", ",".join(CHANNELS)]),
            ("%s idle players (memory)" % players,
             ["--players", players, "--duration", "0", "--channels", ",".join(CHANNELS)]),
        ] + burst_scenarios()
        if args.only:
            scenarios = [sc for sc in scenarios if args.only in sc[0]]
        results = [(name, run_scenario(args, template, port, name, *extra)) for name, *extra in scenarios]
        if not args.only or args.only in "ceiling":
            results.append(ceiling(args, template, port))
        flood = None
        if not args.only or args.only in "web login flood":
            flood = web_login_flood(args, template)
            log(flood)
    finally:
        shutil.rmtree(template, ignore_errors=True)
    bare = bare_loopback(args)

    header = ["scenario", "copies/s", "of bare", "delivered %", "p50/p99/max gen ms", "p50/p99/max probe ms",
              "p99 as read gen/probe ms", "probe deliv. %", "server CPU", "RSS KiB / per player",
              "logins: in, never accepted, not finished, resent, last in"]
    rows = []
    for name, r in results:
        ratio = "-"
        if bare and "copies_per_s" in r:
            ratio = "%.3f" % (float(r["copies_per_s"]) / bare)
        rss = "-"
        if "rss_idle_kib" in r:
            rss = "%s / %s" % (r["rss_idle_kib"], r.get("rss_per_player_kib", "-"))
        logins = "-"
        if "accepted" in r:
            logins = "%s/%s, %s, %s, %s, %.1f s" % (
                r["accepted"], r["players"], r.get("never_accepted", "-"), r.get("unfinished", "-"),
                r.get("login_resends", "-"), float(r.get("last_login_ms", "0")) / 1000)
        if "registered" in r:
            logins = "registered: " + r["registered"]
        rows.append([name, cell(r, "copies_per_s"), ratio, cell(r, "delivered_pct"),
                     triple(r, "p50_ms", "p99_ms", "max_ms"),
                     triple(r, "probe_p50_ms", "probe_p99_ms", "probe_max_ms"),
                     triple(r, "read_p99_ms", "probe_read_p99_ms"), cell(r, "probe_delivered_pct"),
                     cell(r, "server_cpu", " core"), rss, logins])
    rows.append(["bare sendmmsg -> recvmmsg loopback", "%.0f" % bare if bare else "-", "1.000"] +
                ["-"] * (len(header) - 3))

    print()
    print("voice relay, %s s of voice per scenario, %d CPUs%s" %
          (args.seconds, len(cpus()), ", server and generator pinned apart" if len(cpus()) >= 2 else ""))
    print_table(header, rows)
    burst_header, burst_lines = burst_rows(results, bare)
    if burst_lines:
        print()
        print("login storms; floor = N(N-1) datagrams (the notices and their acknowledgements) "
              "at the bare loopback rate of this run")
        print_table(burst_header, burst_lines)
    if flood:
        print(flood)
    return 0 if all(r for name, r in results if not name.startswith("ceiling")) and bare else 1


if __name__ == "__main__":
    sys.exit(main())
