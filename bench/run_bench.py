#!/usr/bin/env python3
"""Runs the voice relay scenarios against the real server and prints one table.

Called by "make bench" after a Release build in build-bench/.  Each scenario
gets a fresh server process in a temporary folder, started from one prepared
database: the default virtual server moved to a free loopback port, room for
2,000 players and twenty channels "bench01".."bench20".  voxtrel-loadgen
drives it; with two or more CPUs the server and the generator are pinned to
different ones (taskset).  The bare loopback rate comes from
bench_transport_throughput in the same run.

"--scenario idle-servers --servers N" instead adds N empty virtual servers
to one process through the TCP query and prints the idle CPU, wake-ups per
second, threads and memory, the time of the N "serveradd", of a stop and of
a restart.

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
    db.execute("UPDATE vx2_servers SET i_server_udpport = ?, i_server_maxusers = 2000 WHERE i_server_id = ?",
               (port, server_id))
    codec, created = db.execute("SELECT i_channel_codec, dt_channel_created FROM vx2_channels "
                                "WHERE i_channel_server_id = ? ORDER BY i_channel_id LIMIT 1",
                                (server_id,)).fetchone()
    for order, name in enumerate(CHANNELS, start=1):
        db.execute("INSERT INTO vx2_channels (i_channel_parent_id, i_channel_server_id, s_channel_name, "
                   "s_channel_topic, s_channel_description, s_channel_password, i_channel_codec, "
                   "i_channel_maxusers, i_channel_order, b_channel_flag_moderated, b_channel_flag_hierarchical, "
                   "b_channel_flag_default, dt_channel_created) VALUES (-1, ?, ?, '', '', '', ?, 2000, ?, 0, 0, 0, ?)",
                   (server_id, name, codec, order, created))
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


def run_scenario(args, template, port, name, loadgen_args, registered=0):
    folder = tempfile.mkdtemp(prefix="voxtrel-bench-")
    try:
        for f in ("server.ini", "server.dbs", "bad_names.txt"):
            if os.path.exists(os.path.join(template, f)):
                shutil.copy(os.path.join(template, f), folder)
        all_cpus = cpus()
        server_cpu, gen_cpu = (all_cpus[0], all_cpus[1]) if len(all_cpus) >= 2 else (None, None)
        server = Server(os.path.join(args.build_dir, "voxtrel-server"), folder, cpu=server_cpu)
        try:
            if not server.wait_started():
                log("%s: the server did not start; see %s" % (name, folder))
                return {}
            command = [os.path.join(args.build_dir, "tools", "voxtrel-loadgen"), "--port", str(port),
                       "--server-pid", str(server.pid()), "--nick-prefix", "b"] + loadgen_args
            log("== %s: %s" % (name, " ".join(command[1:])))
            gen = subprocess.Popen(pinned(gen_cpu, command), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
            output, logins = [], None
            if registered:
                # The logins run while the voice flows: from the line that
                # says the voice starts.
                for line in gen.stdout:
                    output.append(line)
                    if line.startswith("channels in use:"):
                        logins = registered_logins(args, port, admin_password(template), registered, gen_cpu)
                        break
            try:
                rest, errors = gen.communicate(timeout=600 + 4 * args.seconds)
            except subprocess.TimeoutExpired:
                gen.kill()
                rest, errors = gen.communicate()
            stdout = "".join(output) + rest
            log(stdout.rstrip())
            if gen.returncode != 0:
                log("%s: voxtrel-loadgen ended with %d: %s" % (name, gen.returncode, errors.strip()))
            result = parse_result(stdout)
            if logins:
                result["registered"] = "%d answered, %d accepted" % logins
            return result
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


# ---- many idle virtual servers in one process -------------------------------

class Query:
    """A TCP query session: one command, its reply lines up to "OK" or "ERROR, "."""

    def __init__(self, port, timeout=60):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""
        self.greeting = self.line()

    def line(self):
        while b"\r\n" not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("the query closed the connection")
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode("latin-1")

    def command(self, text):
        self.sock.sendall(text.encode("latin-1") + b"\n")
        reply = []
        while True:
            line = self.line()
            reply.append(line)
            if line == "OK" or line.startswith("ERROR, ") or line == "error":
                return reply

    def close(self):
        self.sock.close()


def proc_figures(pid):
    """(CPU seconds, context switches summed over the threads, threads by name,
    context switches by thread id, RSS KiB) of a process."""
    tick = os.sysconf("SC_CLK_TCK")
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / tick
    switches, names, per_task = 0, {}, {}
    task_dir = "/proc/%d/task" % pid
    for tid in os.listdir(task_dir):
        try:
            with open(os.path.join(task_dir, tid, "status")) as f:
                status = f.read()
            with open(os.path.join(task_dir, tid, "comm")) as f:
                name = f.read().strip()
        except OSError:
            continue  # the thread ended meanwhile
        n = sum(int(m) for m in re.findall(r"^(?:non)?voluntary_ctxt_switches:\s+(\d+)", status, re.M))
        switches += n
        per_task[tid] = (name, n)
        names[name] = names.get(name, 0) + 1
    with open("/proc/%d/status" % pid) as f:
        rss = int(re.search(r"^VmRSS:\s+(\d+)", f.read(), re.M).group(1))
    return cpu, switches, names, per_task, rss


def role_of(name):
    """"vx12-listen" -> "vx*-listen": the figures of one role over every server."""
    return re.sub(r"^vx\d+-", "vx*-", name)


def idle_window(pid, seconds):
    """CPU share, wake-ups per second and the roles that woke, over a window."""
    cpu0, sw0, _, tasks0, _ = proc_figures(pid)
    t0 = time.monotonic()
    time.sleep(seconds)
    cpu1, sw1, names, tasks1, rss = proc_figures(pid)
    elapsed = time.monotonic() - t0
    by_role = {}
    for tid, (name, n) in tasks1.items():
        before = tasks0.get(tid, (name, 0))[1]
        by_role[role_of(name)] = by_role.get(role_of(name), 0) + n - before
    return (cpu1 - cpu0) / elapsed, (sw1 - sw0) / elapsed, names, by_role, rss, elapsed


def super_password(folder):
    with open(os.path.join(folder, "console.txt"), "rb") as f:
        m = re.search(rb"superadmin account info: username: superadmin password: (\S+)", f.read())
    return m.group(1).decode("latin-1") if m else None


def idle_servers(args):
    """N idle virtual servers added through the query, nobody connected, the
    process pinned to one CPU. Prints the figures; returns True when the run
    finished."""
    n = args.servers
    binary = os.path.join(args.build_dir, "voxtrel-server")
    folder = tempfile.mkdtemp(prefix="voxtrel-bench-idle-")
    query_port = free_tcp_port()
    try:
        prepare(binary, folder, free_udp_port())
        with open(os.path.join(folder, "server.ini"), "w") as f:
            f.write(SERVER_INI.replace("TCPQueryPort=0", "TCPQueryPort=%d" % query_port))
        password = super_password(folder)
        cpu = cpus()[0]
        server = Server(binary, folder, cpu=cpu)
        try:
            if not server.wait_started():
                log("idle servers: the server did not start; see " + folder)
                return False
            pid = server.pid()
            q = Query(query_port)
            if q.command("slogin superadmin %s" % password)[-1] != "OK":
                log("idle servers: the super administrator login failed")
                return False
            time.sleep(args.settle)
            one = idle_window(pid, args.window)
            log("1 server: %.4f core, %.1f wake-ups/s, %d threads, RSS %d KiB" %
                (one[0], one[1], sum(one[2].values()), one[4]))
            added, failed, udp = 0, 0, args.first_port
            t0 = time.monotonic()
            while added < n and udp < 65536:
                reply = q.command("serveradd %d" % udp)
                udp += 1
                if reply[-1] == "OK":
                    added += 1
                else:
                    failed += 1
                    if failed <= 5:
                        log("serveradd %d: %s" % (udp - 1, " / ".join(reply)))
                    if failed > n // 10 + 10:
                        break
                if added and added % 1000 == 0:
                    log("%d servers added, %.1f s" % (added, time.monotonic() - t0))
            add_seconds = time.monotonic() - t0
            q.close()
            if added < n:
                log("idle servers: only %d of %d added (%d refused)" % (added, n, failed))
            time.sleep(args.settle)
            many = idle_window(pid, args.window)
            t0 = time.monotonic()
            server.stop()
            stop_seconds = time.monotonic() - t0
        finally:
            server.stop()
        # The restart: every server in the database starts again.
        before = open(os.path.join(folder, "server.log"), "rb").read().count(b"Server init finished")
        t0 = time.monotonic()
        server = Server(binary, folder, cpu=cpu)
        try:
            end = t0 + 600
            while time.monotonic() < end and server.process.poll() is None:
                if server.log_text().count("Server init finished") > before:
                    break
                time.sleep(0.05)
            restart_seconds = time.monotonic() - t0
            t0 = time.monotonic()
            server.stop()
            restart_stop_seconds = time.monotonic() - t0
        finally:
            server.stop()

        total = added + 1
        cpu_share, wakeups, names, by_role, rss, window = many
        threads = sum(names.values())
        print()
        print("idle virtual servers in one process, pinned to CPU %d, %d CPUs on the machine, window %.0f s" %
              (cpu, os.cpu_count(), window))
        rows = [
            ("virtual servers", "1", "%d" % total),
            ("idle CPU (core)", "%.4f" % one[0], "%.4f" % cpu_share),
            ("wake-ups per second (all threads)", "%.1f" % one[1], "%.1f" % wakeups),
            ("threads", "%d" % sum(one[2].values()), "%d" % threads),
            ("resident memory (KiB)", "%d" % one[4], "%d" % rss),
            ("resident memory per added server (KiB)", "-", "%.1f" % ((rss - one[4]) / max(added, 1))),
            ("%d serveradd (s)" % added, "-", "%.2f" % add_seconds),
            ("stop (s)", "-", "%.2f" % stop_seconds),
            ("restart to \"Server init finished\" (s)", "-", "%.2f" % restart_seconds),
            ("stop after the restart (s)", "-", "%.2f" % restart_stop_seconds),
        ]
        width = max(len(r[0]) for r in rows)
        for r in rows:
            print("| %s | %10s | %12s |" % (r[0].ljust(width), r[1], r[2]))
        print("wake-ups per second by thread role:", ", ".join(
            "%s %.1f" % (role, count / window) for role, count in sorted(by_role.items(), key=lambda x: -x[1])
            if count))
        roles = {}
        for name, count in names.items():
            roles[role_of(name)] = roles.get(role_of(name), 0) + count
        print("threads by role:", ", ".join("%s %d" % rc for rc in sorted(roles.items(), key=lambda x: -x[1])))
        return added == n
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def free_tcp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build-bench"))
    parser.add_argument("--seconds", type=float, default=30, help="seconds of voice per scenario")
    parser.add_argument("--players", type=int, default=1000)
    parser.add_argument("--registered", type=int, default=50,
                        help="registered logins (one good, two wrong, ...) during the voice of one scenario")
    parser.add_argument("--only", help="run only the scenarios whose name holds this text")
    parser.add_argument("--scenario", choices=["voice", "idle-servers"], default="voice",
                        help="voice: the relay scenarios; idle-servers: many empty servers in one process")
    parser.add_argument("--servers", type=int, default=1000, help="idle-servers: servers added through the query")
    parser.add_argument("--first-port", type=int, default=20000, help="idle-servers: UDP port of the first one")
    parser.add_argument("--window", type=float, default=20, help="idle-servers: seconds of the idle measurement")
    parser.add_argument("--settle", type=float, default=3, help="idle-servers: seconds before each measurement")
    args = parser.parse_args()
    # The server runs in its own folder: every path it gets must be absolute.
    args.build_dir = os.path.abspath(args.build_dir)
    if args.scenario == "idle-servers":
        return 0 if idle_servers(args) else 1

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
            ("%s-login burst" % players,
             ["--players", players, "--login-batch", players, "--login-timeout", "120", "--duration", "0",
              "--channels", ",".join(CHANNELS)]),
            ("%s idle players (memory)" % players,
             ["--players", players, "--duration", "0", "--channels", ",".join(CHANNELS)]),
        ]
        if args.only:
            scenarios = [sc for sc in scenarios if args.only in sc[0]]
        results = [(name, run_scenario(args, template, port, name, *extra)) for name, *extra in scenarios]
        if not args.only or args.only in "ceiling":
            results.append(ceiling(args, template, port))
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

    widths = [max(len(str(row[i])) for row in rows + [header]) for i in range(len(header))]
    line = lambda row: "| " + " | ".join(str(v).ljust(w) for v, w in zip(row, widths)) + " |"
    print()
    print("voice relay, %s s of voice per scenario, %d CPUs%s" %
          (args.seconds, len(cpus()), ", server and generator pinned apart" if len(cpus()) >= 2 else ""))
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in rows:
        print(line(row))
    return 0 if all(r for name, r in results if not name.startswith("ceiling")) and bare else 1


if __name__ == "__main__":
    sys.exit(main())
