#!/usr/bin/env python3
"""Runs the voice relay scenarios against the real server and prints one table.

Called by "make bench" after a Release build in build-bench/.  Each scenario
gets a fresh server process in a temporary folder, started from one prepared
database: the default virtual server moved to a free loopback port, room for
5,000 players and twenty channels "bench01".."bench20".  voxtrel-loadgen
drives it; with two or more CPUs the server and the generator are pinned to
different ones (taskset).  The bare loopback figures come from
bench_transport_throughput in the same run: the flat-out rate, and the CPU
per datagram of a loop paced as the relay is (a burst of 249 datagrams every
1.67 ms to 1,000 sockets), which the server's CPU per relayed copy is set
against.

The login bursts (2,000 and 5,000 anonymous players at once) are set
against two things measured in the same run: the idle size of as many
players logged in twenty at a time, and the floor of the protocol's own
work. A burst of N players makes N(N-1)/2 arrival notices, each one
acknowledged: N(N-1) datagrams at the least, which at the bare loopback
rate take N(N-1) / rate seconds. That rate is of batched 50-byte datagrams
with a window ahead of the receiver, the nearest this bench has to a paced
rate; the server's notices are acknowledged one by one and wait for their
window, so the floor is a bound the server cannot reach, not its target.

"--soak MINUTES" runs the memory soak instead (see soak()): voice, query
and web churn together against one server, its resident memory printed
every minute.

"--scenario idle-servers --servers N" instead adds N empty virtual servers
to one process through the TCP query and prints the idle CPU, wake-ups per
second, threads and memory, the time of the N "serveradd", of a stop and of
a restart.

Only the standard library is used.  Figures from a busy machine mean
nothing: run it on a quiet one.
"""
import argparse
import http.client
import itertools
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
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


def free_tcp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpus():
    return sorted(os.sched_getaffinity(0))


def children(pid):
    """Every descendant of a process, from /proc."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            with open("/proc/%d/task/%d/children" % (p, p)) as f:
                kids = [int(k) for k in f.read().split()]
        except OSError:
            kids = []
        found += kids
        todo += kids
    return found


def pinned(cpu, command):
    """The command pinned to one CPU when taskset is there and there are two CPUs or more."""
    if cpu is None or shutil.which("taskset") is None:
        return command
    return ["taskset", "-c", str(cpu)] + command


class Server:
    """One server process in its own folder; stopped with SIGTERM."""

    def __init__(self, binary, folder, cpu=None, netns=False, extra=(), wrapper=()):
        self.folder = folder
        self.log_path = os.path.join(folder, "server.log")
        args = [binary, "-ini=" + os.path.join(folder, "server.ini"), "-log=" + self.log_path,
                "-db=" + os.path.join(folder, "server.dbs"),
                "-sql=" + os.path.join(SOURCE_DIR, "sql", "sqlite_sql") + "/",
                "-badnames=" + os.path.join(folder, "bad_names.txt"), "-nopwdialog"] + list(extra)
        args = list(wrapper) + args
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

    def server_pid(self, timeout=10):
        """The server's own pid, also under a wrapper (a heap profiler) that
        starts it as a child of its own."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for pid in [self.process.pid] + children(self.process.pid):
                try:
                    with open("/proc/%d/comm" % pid) as f:
                        if f.read().strip() == "voxtrel-server":
                            return pid
                except OSError:
                    pass
            time.sleep(0.1)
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


def prepare_with_query(binary, folder, port):
    """A server folder as prepare makes it, with the TCP query on a free
    port. Returns (query port, superadmin password)."""
    query_port = free_tcp_port()
    prepare(binary, folder, port)
    with open(os.path.join(folder, "server.ini"), "w") as f:
        f.write(SERVER_INI.replace("TCPQueryPort=0", "TCPQueryPort=%d" % query_port))
    return query_port, super_password(folder)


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


def admin_password(template, name="admin"):
    """The password of "admin" (or "superadmin"), as the first start printed it."""
    with open(os.path.join(template, "console.txt"), "rb") as f:
        m = re.search(rb"(?:^|\s)" + name.encode() + rb" account info: username: " + name.encode() +
                      rb" password: (\S+)", f.read())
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
            output, logins, profile = [], None, None
            profiled = args.profile and "speakers" in name
            if registered or burst or profiled:
                # The logins and the profile run while the voice flows: from
                # the line that says the voice starts.
                for line in gen.stdout:
                    output.append(line)
                    if line.startswith("channels in use:"):
                        if profiled:
                            profile = start_profile(args, name, server.pid())
                        if burst:
                            logins = registered_burst(args, port, admin_password(template) if burst_registered
                                                      else None, burst, gen_cpu)
                        elif registered:
                            logins = registered_logins(args, port, admin_password(template), registered, gen_cpu)
                        break
            try:
                rest, errors = gen.communicate(timeout=1200 + 4 * args.seconds)
            except subprocess.TimeoutExpired:
                gen.kill()
                rest, errors = gen.communicate()
            stop_profile(profile)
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
            before = process_memory(server.pid())[0]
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
            after, peak, _ = process_memory(server.pid())
            bound = max(1, min(os.cpu_count() or 1, 4))
            return ("web login flood: %d failed logins from %d addresses in %.1f s (answers %s): server RSS %s KiB "
                    "before, peak %s KiB (%+d KiB), %s KiB after; bound %d checks at once" %
                    (logins, addresses, took, ", ".join("%s x%d" % kv for kv in sorted(answers.items())), before,
                     peak, (peak or 0) - (before or 0), after, bound))
        finally:
            server.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
# ---------------------------------------------------------------------------
# Memory soak: every kind of churn at once against one server, for minutes.

# The pages a web administrator looks at; the account list grows and
# shrinks with the query sessions' accounts.
SOAK_PAGES = ["index.html", "server_settings.html", "basic_settings.html", "server_manager_servers_list.html",
              "database_client_manager_clientlist.html", "database_sclient_manager_clientlist.html",
              "permissions_sa.html"]


def process_memory(pid):
    """(VmRSS KiB, VmHWM KiB, threads) of a process, from /proc."""
    fields = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                name, _, value = line.partition(":")
                fields[name] = value.split()[0] if value.split() else "0"
    except OSError:
        pass
    return int(fields.get("VmRSS", 0)), int(fields.get("VmHWM", 0)), int(fields.get("Threads", 0))


class SoakCounts:
    """What the workers did, counted under one lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}

    def add(self, name, n=1):
        with self.lock:
            self.counts[name] = self.counts.get(name, 0) + n

    def text(self):
        with self.lock:
            return ", ".join("%s %d" % kv for kv in sorted(self.counts.items()))


class QuerySession:
    """One TCP query connection; a reply ends at "OK" or an error line."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.buffer = b""
        self.line()  # the greeting

    def line(self):
        while b"\r\n" not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("the query connection was closed")
            self.buffer += data
        line, _, self.buffer = self.buffer.partition(b"\r\n")
        return line.decode("latin-1")

    def command(self, text):
        self.sock.sendall(text.encode("latin-1") + b"\n")
        lines = []
        while True:
            line = self.line()
            lines.append(line)
            if line in ("OK", "error") or line.startswith("ERROR, "):
                return lines

    def close(self):
        try:
            self.sock.sendall(b"quit\n")
        except OSError:
            pass
        self.sock.close()


def soak_query_session(query_port, password, home_port, accounts, serial, counts):
    """A super administrator adds accounts to the first server, lists them
    and deletes all but a quarter; then adds a server with accounts of its
    own, and stops and deletes it again except every eighth time. So the
    data grows slowly, as on a real host, while most of the work is churn."""
    q = QuerySession(query_port)
    try:
        if q.command("slogin superadmin " + password)[-1] != "OK":
            raise RuntimeError("slogin refused")

        def add_accounts(prefix, n):
            names = ["%s_%d" % (prefix, k) for k in range(n)]
            for name in names:
                if q.command("dbuseradd %s pw%s pw%s 0" % (name, name, name))[-1] == "OK":
                    counts.add("accounts added")
            return names

        def delete_accounts(names):
            for name in names:
                reply = q.command("dbuserid " + name)
                if reply[-1] == "OK" and q.command("dbuserdel " + reply[0])[-1] == "OK":
                    counts.add("accounts deleted")

        q.command("sel %d" % home_port)
        names = add_accounts("soak%d" % serial, accounts)
        q.command("dbuserlist")
        delete_accounts(names[accounts // 4:])
        if q.command("serveradd %d" % free_udp_port())[-1] != "OK":
            counts.add("query errors")
            return
        counts.add("servers added")
        server_id = next(l[10:] for l in q.command("si") if l.startswith("server_id="))
        names = add_accounts("soaks%d" % serial, accounts // 4)
        q.command("dbuserlist")
        q.command("dbserverlist")
        if serial % 8 == 7:
            return
        delete_accounts(names)
        q.command("serverstop")
        if q.command("serverdel " + server_id)[-1] == "OK":
            counts.add("servers deleted")
    finally:
        q.close()


def soak_web_session(web_port, password, counts):
    """A super administrator logs in, looks at the pages, logs out; every
    request on a connection of its own."""
    cookie = []

    def request(method, target, body=None):
        c = http.client.HTTPConnection("127.0.0.1", web_port, timeout=60)
        headers = {"Connection": "close"}
        if cookie:
            headers["Cookie"] = "VXSESSION=" + cookie[0]
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        try:
            c.request(method, target, body, headers)
            answer = c.getresponse()
            answer.read()
            for name, value in answer.getheaders():
                if name.lower() == "set-cookie" and value.startswith("VXSESSION="):
                    cookie[:] = [value[10:].split(";")[0]]
            counts.add("web requests")
        finally:
            c.close()

    request("POST", "/login.vxcmd", "username=superadmin&password=%s&superadmin=1&serverport=0" %
            "".join(ch if ch.isalnum() else "%%%02X" % ord(ch) for ch in password))
    request("GET", "/select_server.vxcmd?serverid=1")
    for page in SOAK_PAGES:
        request("GET", "/" + page)
    request("GET", "/logout.vxcmd")


def soak_voice_session(client, udp_port, password, serial, counts):
    """The admin logs in by voice and creates a channel, which moves it
    there; it leaves, and the channel goes with it."""
    command = [client, "--port", str(udp_port), "--nick", "soak%d" % serial, "--login", "admin",
               "--password", password]
    p = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(p.stdout), daemon=True)
    reader.start()

    def wait_for(pattern, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end and p.poll() is None:
            for line in list(lines):
                m = re.search(pattern, line)
                if m:
                    return m
            time.sleep(0.02)
        return None

    try:
        m = wait_for(r"login reply: result (-?\d+)")
        if not m or m.group(1) != "1":
            counts.add("voice logins refused (%s)" % (m.group(1) if m else "no reply"))
            return
        counts.add("voice logins")
        name = "soakch%d" % serial
        p.stdin.write("/mkchannel %s\n" % name)
        p.stdin.flush()
        m = wait_for(r'channel created: (\d+) "%s"' % name)
        if m and wait_for(r"player switched: #\d+ from channel \d+ to %s\b" % m.group(1)):
            counts.add("channels created")
        p.stdin.write("/quit\n")
        p.stdin.close()
        p.wait(timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        counts.add("voice errors")
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        reader.join(timeout=5)


def soak_worker(stop, counts, name, session):
    serial = itertools.count()
    while not stop.is_set():
        try:
            session(next(serial))
        except (OSError, EOFError, RuntimeError, StopIteration, http.client.HTTPException) as e:
            counts.add(name + " errors")
            log("%s: %s" % (name, e))
            stop.wait(1)


def soak(args, template, port):
    """Voice logins and logouts with channel churn, query sessions that add
    and delete servers and accounts, and web administration sessions, all at
    once against one server for `args.soak` minutes. Prints the server's
    resident memory at the start and every minute; returns the series."""
    folder = tempfile.mkdtemp(prefix="voxtrel-soak-")
    server = None
    stop = threading.Event()
    workers = []
    try:
        for f in ("server.dbs", "bad_names.txt"):
            shutil.copy(os.path.join(template, f), folder)
        query_port, web_port = free_tcp_port(), free_tcp_port()
        with open(os.path.join(folder, "server.ini"), "w") as f:
            f.write("[Main Config]\nTCPQueryPort=%d\nHTTPServer Enabled=1\nHTTPServer Port=%d\n"
                    "ExternalIPDectection=0\n[WebPost]\nListHost=\nEnabled=0\n" % (query_port, web_port))
        # The web sessions log in hundreds of times; none of them may count
        # towards a lockout.
        with open(os.path.join(folder, "whitelist.txt"), "w") as f:
            f.write("127.0.0.1\n")
        binary = os.path.join(args.build_dir, "voxtrel-server")
        server = Server(binary, folder, extra=["-httpdocs=" + os.path.join(SOURCE_DIR, "httpdocs"),
                                               "-tcpquerydocs=" + os.path.join(SOURCE_DIR, "tcpquerydocs")],
                        wrapper=args.soak_wrapper.split() if args.soak_wrapper else ())
        if not server.wait_started():
            log("soak: the server did not start; see %s" % folder)
            return []
        pid = server.server_pid()
        admin, superadmin = admin_password(template), admin_password(template, "superadmin")
        client = os.path.join(args.build_dir, "tools", "voxtrel-client")
        loadgen = os.path.join(args.build_dir, "tools", "voxtrel-loadgen")
        counts = SoakCounts()
        serials = itertools.count()

        def logins_burst(_):
            # 100 anonymous players log in at once and leave again.
            run = subprocess.run([loadgen, "--port", str(port), "--players", "100", "--duration", "0",
                                  "--login-batch", "100", "--channels", ",".join(CHANNELS),
                                  "--nick-prefix", "s"], capture_output=True, text=True, timeout=300)
            counts.add("voice burst logins", int(parse_result(run.stdout).get("accepted", 0)))
            stop.wait(5)

        sessions = [("voice", lambda i: soak_voice_session(client, port, admin, next(serials), counts)),
                    ("voice burst", logins_burst)]
        sessions += [("query", lambda i: soak_query_session(query_port, superadmin, port, args.soak_accounts,
                                                             next(serials), counts))] * args.soak_query
        sessions += [("web", lambda i: soak_web_session(web_port, superadmin, counts))] * args.soak_web
        for name, session in sessions:
            t = threading.Thread(target=soak_worker, args=(stop, counts, name, session), daemon=True)
            t.start()
            workers.append(t)

        # RSS is read every second: a password hash holds 64 MiB for a
        # tenth of a second, so one reading a minute alone would say little
        # about the swing. Each line gives the minute's lowest and highest.
        series = []
        start = time.monotonic()
        print("soak: %d minutes, %d query and %d web workers, voice logins with channel churn and bursts of 100"
              % (args.soak, args.soak_query, args.soak_web), flush=True)
        low = high = None
        for second in range(60 * args.soak + 1):
            stop.wait(max(0.0, start + second - time.monotonic()))
            rss, hwm, threads = process_memory(pid)
            low, high = min(low or rss, rss), max(high or rss, rss)
            if second % 60 == 0:
                series.append((rss, low, high))
                print("minute %3d: RSS %6.1f MiB (this minute %6.1f to %6.1f, peak %6.1f), %3d threads; %s" %
                      (second // 60, rss / 1024, low / 1024, high / 1024, hwm / 1024, threads,
                       counts.text() or "-"), flush=True)
                low = high = None
            if server.process.poll() is not None:
                log("soak: the server ended with %s; see %s" % (server.process.returncode, folder))
                break
        stop.set()
        for t in workers:
            t.join(timeout=120)
        rss, hwm, threads = process_memory(pid)
        print("after the churn stopped: RSS %.1f MiB, %d threads" % (rss / 1024, threads), flush=True)
        print("soak RSS MiB by minute (lowest-highest): " +
              " ".join("%.0f (%.0f-%.0f)" % tuple(v / 1024 for v in r) for r in series), flush=True)
        return series
    finally:
        stop.set()
        if server:
            server.stop()
        if args.keep:
            log("soak: the server's folder is kept: " + folder)
        else:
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
    rss = process_memory(pid)[0]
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
    try:
        query_port, password = prepare_with_query(binary, folder, free_udp_port())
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
            profile = start_profile(args, "idle servers serveradd", pid)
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
            stop_profile(profile)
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
        profile = start_profile(args, "idle servers restart", server.pid())
        try:
            end = t0 + 600
            while time.monotonic() < end and server.process.poll() is None:
                if server.log_text().count("Server init finished") > before:
                    break
                time.sleep(0.05)
            restart_seconds = time.monotonic() - t0
            stop_profile(profile)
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
        if args.keep:
            log("idle servers: the server's folder is kept: " + folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)


# ---- busy servers: one among many idle ones, and several side by side ------

def server_cpu_seconds(pid):
    """CPU seconds of each virtual server's own threads ("vx12-listen",
    "vx12-send", "vx12-udp0", ...) by server id, from /proc."""
    tick = os.sysconf("SC_CLK_TCK")
    out = {}
    task_dir = "/proc/%d/task" % pid
    for tid in os.listdir(task_dir):
        try:
            with open(os.path.join(task_dir, tid, "comm")) as f:
                name = f.read().strip()
            with open(os.path.join(task_dir, tid, "stat")) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        m = re.match(r"vx(\d+)-", name)
        if m:
            sid = int(m.group(1))
            out[sid] = out.get(sid, 0.0) + (int(fields[11]) + int(fields[12])) / tick
    return out


def voice_load(args, players=None):
    """The 1,000-player, 20-channel, 20-speaker load of the voice table."""
    return ["--players", str(players or args.players), "--rate", "50", "--duration", str(args.seconds),
            "--channels", ",".join(CHANNELS), "--speakers", "20"]


def run_loads(args, pid, loads):
    """Runs one voxtrel-loadgen per (port, server id, CPU) in `loads` at once
    against the server process `pid`; returns one result per load: the
    generator's closing figures and "own_cpu", the CPU of that virtual
    server's own threads from its voice's start to the generator's end."""
    loadgen = os.path.join(args.build_dir, "tools", "voxtrel-loadgen")
    results = [None] * len(loads)

    def one(i, port, sid, cpu):
        command = [loadgen, "--port", str(port), "--server-pid", str(pid), "--nick-prefix", "b%d" % i] + \
            voice_load(args)
        gen = subprocess.Popen(pinned(cpu, command), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lines, start = [], None
        for line in gen.stdout:
            lines.append(line)
            if line.startswith("channels in use:"):
                start = (time.monotonic(), server_cpu_seconds(pid).get(sid, 0.0))
        gen.wait()
        end = (time.monotonic(), server_cpu_seconds(pid).get(sid, 0.0))
        log("-- load on port %d (server %d):\n%s" % (port, sid, "".join(lines).rstrip()))
        result = parse_result("".join(lines))
        if start and end[0] > start[0]:
            result["own_cpu"] = "%.2f" % ((end[1] - start[1]) / (end[0] - start[0]))
        if gen.returncode != 0:
            log("load on port %d: voxtrel-loadgen ended with %d: %s" % (port, gen.returncode,
                                                                         gen.stderr.read().strip()))
        results[i] = result

    threads = [threading.Thread(target=one, args=(i,) + tuple(load)) for i, load in enumerate(loads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def load_row(label, r):
    return [label, cell(r, "copies_per_s"), cell(r, "delivered_pct"), triple(r, "p50_ms", "p99_ms", "max_ms"),
            triple(r, "probe_p50_ms", "probe_p99_ms", "probe_max_ms"), cell(r, "own_cpu", " core"),
            "met" if within_ceiling(r) else "not met"]


LOAD_HEADER = ["load", "copies/s", "delivered %", "p50/p99/max gen ms", "p50/p99/max probe ms",
               "CPU of its threads", "p99 < 5 ms, 99.9 %"]


def busy_among_idle(args):
    """The 1,000-player, 20-speaker load on one server of a process, first
    with that server alone, then with args.servers - 1 idle servers added
    through the query beside it. The server process runs on one CPU, the
    generator on another. Returns True when the run finished."""
    binary = os.path.join(args.build_dir, "voxtrel-server")
    folder = tempfile.mkdtemp(prefix="voxtrel-bench-busy-idle-")
    port = free_udp_port()
    try:
        query_port, password = prepare_with_query(binary, folder, port)
        all_cpus = cpus()
        server_cpu, gen_cpu = (all_cpus[0], all_cpus[1]) if len(all_cpus) >= 2 else (None, None)
        server = Server(binary, folder, cpu=server_cpu)
        try:
            if not server.wait_started():
                log("busy among idle: the server did not start; see " + folder)
                return False
            pid = server.pid()
            db = sqlite3.connect(os.path.join(folder, "server.dbs"))
            sid, = db.execute("SELECT i_server_id FROM vx2_servers WHERE i_server_udpport = ?", (port,)).fetchone()
            db.close()
            log("== busy among idle: the load alone")
            alone = run_loads(args, pid, [(port, sid, gen_cpu)])[0]
            q = Query(query_port)
            if q.command("slogin superadmin %s" % password)[-1] != "OK":
                log("busy among idle: the super administrator login failed")
                return False
            added, udp, t0 = 0, args.first_port, time.monotonic()
            while added < args.servers - 1 and udp < 65536:
                if udp != port and q.command("serveradd %d" % udp)[-1] == "OK":
                    added += 1
                udp += 1
            q.close()
            log("%d idle servers added in %.1f s" % (added, time.monotonic() - t0))
            time.sleep(args.settle)
            log("== busy among idle: the load beside %d idle servers" % added)
            among = run_loads(args, pid, [(port, sid, gen_cpu)])[0]
        finally:
            server.stop()
        print()
        print("%s players, 20 channels, 20 speakers on one server, %s s of voice; server process on CPU %s, "
              "generator on CPU %s" % (args.players, args.seconds, server_cpu, gen_cpu))
        print_table(LOAD_HEADER, [load_row("alone in its process", alone),
                                  load_row("beside %d idle servers" % added, among)])
        return bool(alone) and bool(among) and added == args.servers - 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def busy_servers(args):
    """args.busy servers in one process, each with the 1,000-player,
    20-speaker load: each one alone first (the others idle), then all at
    once. The server process gets args.busy CPUs; the generators share the
    rest (alone: one generator on the first of them). Returns True when the
    run finished."""
    n = args.busy
    binary = os.path.join(args.build_dir, "voxtrel-server")
    folder = tempfile.mkdtemp(prefix="voxtrel-bench-busy-")
    first = free_udp_port()
    try:
        query_port, password = prepare_with_query(binary, folder, first)
        # The other servers are added through the query, then given the
        # first one's room and channels in the database.
        ports = [first]
        server = Server(binary, folder)
        try:
            if not server.wait_started():
                log("busy servers: the server did not start; see " + folder)
                return False
            q = Query(query_port)
            q.command("slogin superadmin %s" % password)
            while len(ports) < n:
                udp = free_udp_port()
                if q.command("serveradd %d" % udp)[-1] == "OK":
                    ports.append(udp)
            q.close()
        finally:
            server.stop()
        db = sqlite3.connect(os.path.join(folder, "server.dbs"))
        ids = {p: sid for sid, p in db.execute("SELECT i_server_id, i_server_udpport FROM vx2_servers")}
        created, = db.execute("SELECT dt_channel_created FROM vx2_channels ORDER BY i_channel_id LIMIT 1").fetchone()
        codec, = db.execute("SELECT i_channel_codec FROM vx2_channels WHERE i_channel_server_id = ? LIMIT 1",
                            (ids[first],)).fetchone()
        for p in ports[1:]:
            db.execute("UPDATE vx2_servers SET i_server_maxusers = ? WHERE i_server_id = ?", (MAX_USERS, ids[p]))
            for order, name in enumerate(CHANNELS, start=1):
                db.execute("INSERT INTO vx2_channels (i_channel_parent_id, i_channel_server_id, s_channel_name, "
                           "s_channel_topic, s_channel_description, s_channel_password, i_channel_codec, "
                           "i_channel_maxusers, i_channel_order, b_channel_flag_moderated, "
                           "b_channel_flag_hierarchical, b_channel_flag_default, dt_channel_created) "
                           "VALUES (-1, ?, ?, '', '', '', ?, ?, ?, 0, 0, 0, ?)",
                           (ids[p], name, codec, MAX_USERS, order, created))
        db.commit()
        db.close()

        all_cpus = cpus()
        if len(all_cpus) < n + 1:
            log("busy servers: %d servers need %d CPUs or more, %d given" % (n, n + 1, len(all_cpus)))
            return False
        server_cpus, gen_cpus = all_cpus[:n], all_cpus[n:]
        server = Server(binary, folder, cpu=",".join(str(c) for c in server_cpus))
        try:
            if not server.wait_started():
                log("busy servers: the server did not start; see " + folder)
                return False
            pid = server.pid()
            alone = []
            for p in ports:
                log("== busy servers: server %d alone" % ids[p])
                alone.append(run_loads(args, pid, [(p, ids[p], gen_cpus[0])])[0])
            log("== busy servers: all %d at once" % n)
            together = run_loads(args, pid, [(p, ids[p], gen_cpus[i % len(gen_cpus)]) for i, p in enumerate(ports)])
        finally:
            server.stop()
        print()
        print("%d servers in one process, each %s players, 20 channels, 20 speakers, %s s of voice; server process "
              "on CPUs %s, generators on CPUs %s (alone: one generator on CPU %d)" %
              (n, args.players, args.seconds, ",".join(map(str, server_cpus)), ",".join(map(str, gen_cpus)),
               gen_cpus[0]))
        rows = []
        for p, a, t in zip(ports, alone, together):
            rows.append(load_row("server %d alone" % ids[p], a))
            rows.append(load_row("server %d, all %d at once" % (ids[p], n), t))
        print_table(LOAD_HEADER, rows)
        return all(alone) and all(together)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build-bench"))
    parser.add_argument("--seconds", type=float, default=30, help="seconds of voice per scenario")
    parser.add_argument("--players", type=int, default=1000)
    parser.add_argument("--registered", type=int, default=50,
                        help="registered logins (one good, two wrong, ...) during the voice of one scenario")
    parser.add_argument("--registered-burst", type=int, default=300,
                        help="registered logins at once during the voice of one scenario (at most %d)" % ACCOUNTS)
    parser.add_argument("--only", help="run only the scenarios whose name holds this text (several: "
                        "separated by '|'; 'ceiling' for the ceiling)")
    parser.add_argument("--paced-seconds", type=float, default=10, help="seconds of the paced bare loop")
    parser.add_argument("--profile", help="a folder: perf record the server during the voice scenarios "
                        "(idle-servers: during the additions and the restart)")
    parser.add_argument("--soak", type=int, metavar="MINUTES",
                        help="run only the memory soak, this many minutes, printing RSS every minute")
    parser.add_argument("--soak-query", type=int, default=4, help="query sessions running at once in the soak")
    parser.add_argument("--soak-web", type=int, default=4, help="web sessions running at once in the soak")
    parser.add_argument("--soak-accounts", type=int, default=20, help="accounts each query session adds to the first server (a quarter stay)")
    parser.add_argument("--soak-wrapper", help="a command the soak's server runs under (a heap profiler)")
    parser.add_argument("--keep", action="store_true", help="keep the soak's (or idle-servers') server folder")
    parser.add_argument("--scenario", choices=["voice", "idle-servers", "busy-among-idle", "busy-servers"],
                        default="voice",
                        help="voice: the relay scenarios; idle-servers: many empty servers in one process; "
                        "busy-among-idle: the 1,000-player load on one of --servers servers; busy-servers: "
                        "--busy servers in one process, each with that load")
    parser.add_argument("--servers", type=int, default=1000,
                        help="idle-servers: servers added through the query; busy-among-idle: servers in all")
    parser.add_argument("--busy", type=int, default=4, help="busy-servers: servers carrying the load")
    parser.add_argument("--first-port", type=int, default=20000, help="idle-servers: UDP port of the first one")
    parser.add_argument("--window", type=float, default=20, help="idle-servers: seconds of the idle measurement")
    parser.add_argument("--settle", type=float, default=3, help="idle-servers: seconds before each measurement")
    args = parser.parse_args()
    # The server runs in its own folder: every path it gets must be absolute.
    args.build_dir = os.path.abspath(args.build_dir)
    if args.scenario == "idle-servers":
        return 0 if idle_servers(args) else 1
    if args.scenario == "busy-among-idle":
        return 0 if busy_among_idle(args) else 1
    if args.scenario == "busy-servers":
        return 0 if busy_servers(args) else 1

    template = tempfile.mkdtemp(prefix="voxtrel-bench-template-")
    port = free_udp_port()
    if args.soak is not None:
        try:
            prepare(os.path.join(args.build_dir, "voxtrel-server"), template, port)
            return 0 if soak(args, template, port) else 1
        finally:
            shutil.rmtree(template, ignore_errors=True)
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
        only = args.only.split("|") if args.only else []
        if only:
            scenarios = [sc for sc in scenarios if any(part in sc[0] for part in only)]
        results = [(name, run_scenario(args, template, port, name, *extra)) for name, *extra in scenarios]
        if not only or any(part in "ceiling" for part in only):
            results.append(ceiling(args, template, port))
        flood = None
        if not only or any(part in "web login flood" for part in only):
            flood = web_login_flood(args, template)
            log(flood)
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
    print()
    for text in per_copy_lines(results, paced):
        print(text)
    if flood:
        print(flood)
    return 0 if all(r for name, r in results if not name.startswith("ceiling")) and bare else 1


if __name__ == "__main__":
    sys.exit(main())
