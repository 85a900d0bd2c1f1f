#!/usr/bin/env python3
"""Runs the voice relay scenarios against the real server and prints one table.

Called by "make bench" after a Release build in build-bench/.  Each scenario
gets a fresh server process in a temporary folder, started from one prepared
database: the default virtual server moved to a free loopback port, room for
2,000 players and twenty channels "bench01".."bench20".  voxtrel-loadgen
drives it; with two or more CPUs the server and the generator are pinned to
different ones (taskset).  The bare loopback figures come from
bench_transport_throughput in the same run: the flat-out rate, and the CPU
per datagram of a loop paced as the relay is (a burst of 249 datagrams every
1.67 ms to 1,000 sockets), which the server's CPU per relayed copy is set
against.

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


def start_profile(args, name, pid):
    """perf record on the server for the scenario, when --profile names a
    folder; the report is written when the scenario ends."""
    if not args.profile or shutil.which("perf") is None:
        return None
    os.makedirs(args.profile, exist_ok=True)
    path = os.path.join(args.profile, re.sub(r"[^A-Za-z0-9]+", "-", name).strip("-") + ".data")
    return path, subprocess.Popen(["perf", "record", "-g", "-F", "2000", "-e", "cpu-clock", "-p", str(pid),
                                   "-o", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop_profile(profile):
    if not profile:
        return
    path, perf = profile
    perf.send_signal(signal.SIGINT)
    try:
        perf.wait(timeout=60)
    except subprocess.TimeoutExpired:
        perf.kill()
        perf.wait()
    with open(path + ".txt", "w") as out:
        subprocess.run(["perf", "report", "-i", path, "--no-children", "--stdio", "-g", "none",
                        "--percent-limit", "0.3"], stdout=out, stderr=subprocess.DEVNULL)
    log("profile: %s.txt" % path)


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
            output, logins, profile = [], None, None
            profiled = args.profile and "speakers" in name
            if registered or profiled:
                # The logins and the profile run while the voice flows: from
                # the line that says the voice starts.
                for line in gen.stdout:
                    output.append(line)
                    if line.startswith("channels in use:"):
                        if profiled:
                            profile = start_profile(args, name, server.pid())
                        if registered:
                            logins = registered_logins(args, port, admin_password(template), registered, gen_cpu)
                        break
            try:
                rest, errors = gen.communicate(timeout=600 + 4 * args.seconds)
            except subprocess.TimeoutExpired:
                gen.kill()
                rest, errors = gen.communicate()
            stop_profile(profile)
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
    """The flat-out rate (datagrams/s) and the paced loop's figures."""
    command = [os.path.join(args.build_dir, "bench", "bench_transport_throughput"), "400000",
               str(args.paced_seconds)]
    log("== bare loopback: %s" % " ".join(command))
    run = subprocess.run(command, capture_output=True, text=True, timeout=600)
    log(run.stdout.rstrip())
    m = re.search(r"^bare sendmmsg -> recvmmsg, flat out:\s+([0-9.]+)", run.stdout, re.M)
    flat = float(m.group(1)) if m else None
    paced = {}
    m = re.search(r"^paced bare loop: CPU \d+ busy ([0-9.]+) us per datagram \(([0-9.]+) core\), "
                  r"full-core rate ([0-9.]+)", run.stdout, re.M)
    if m:
        paced = {"us": float(m.group(1)), "core": float(m.group(2)), "full_core": float(m.group(3))}
    m = re.search(r"^paced bare loop, sending thread: user ([0-9.]+) us \+ kernel ([0-9.]+) us", run.stdout, re.M)
    if m:
        paced["thread_us"] = float(m.group(1)) + float(m.group(2))
    return flat, paced


def per_copy_lines(results, paced):
    """The server's own cost per relayed copy beside the paced bare loop's
    cost per datagram, for the 12-speaker scenario and the ceiling."""
    lines = []
    for name, r in results:
        if not ("12 speakers" in name or name.startswith("ceiling")) or "user_us_per_copy" not in r:
            continue
        user, kernel = float(r["user_us_per_copy"]), float(r["kernel_us_per_copy"])
        text = "%s: %s copies/s, server CPU per copy: user %.3f us, kernel %.3f us, all %.3f us" % (
            name, r.get("copies_per_s", "-"), user, kernel, user + kernel)
        if paced.get("us"):
            text += "; paced bare loop %.3f us per datagram (%.2f core), ratio %.2f, full-core rate %.0f/s" % (
                paced["us"], paced["core"], (user + kernel) / paced["us"], paced["full_core"])
            if "copies_per_s" in r and name.startswith("ceiling"):
                text += ", ceiling / full-core rate %.2f" % (float(r["copies_per_s"]) / paced["full_core"])
        if paced.get("thread_us"):
            text += " (the loop's own thread: %.3f us per datagram)" % paced["thread_us"]
        lines.append(text)
    return lines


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build-bench"))
    parser.add_argument("--seconds", type=float, default=30, help="seconds of voice per scenario")
    parser.add_argument("--players", type=int, default=1000)
    parser.add_argument("--registered", type=int, default=50,
                        help="registered logins (one good, two wrong, ...) during the voice of one scenario")
    parser.add_argument("--only", help="run only the scenarios whose name holds this text (several: "
                        "separated by '|'; 'ceiling' for the ceiling)")
    parser.add_argument("--paced-seconds", type=float, default=10, help="seconds of the paced bare loop")
    parser.add_argument("--profile", help="a folder: perf record the server during the voice scenarios")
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
            ("%s-login burst" % players,
             ["--players", players, "--login-batch", players, "--login-timeout", "120", "--duration", "0",
              "--channels", ",".join(CHANNELS)]),
            ("%s idle players (memory)" % players,
             ["--players", players, "--duration", "0", "--channels", ",".join(CHANNELS)]),
        ]
        only = args.only.split("|") if args.only else []
        if only:
            scenarios = [sc for sc in scenarios if any(part in sc[0] for part in only)]
        results = [(name, run_scenario(args, template, port, name, *extra)) for name, *extra in scenarios]
        if not only or any(part in "ceiling" for part in only):
            results.append(ceiling(args, template, port))
    finally:
        shutil.rmtree(template, ignore_errors=True)
    bare, paced = bare_loopback(args)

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
    rows.append(["bare sendmmsg -> recvmmsg loopback, flat out", "%.0f" % bare if bare else "-", "1.000"] +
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
    print()
    for text in per_copy_lines(results, paced):
        print(text)
    return 0 if all(r for name, r in results if not name.startswith("ceiling")) and bare else 1


if __name__ == "__main__":
    sys.exit(main())
