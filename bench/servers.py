"""The servers and links of the shares section (shares.py), each of the
benchmark's own: an sshd mounted by sshfs without a cache, an smbd mounted by
smbnetfs, and a link delayed in network namespaces made for the run. Every
process started and every namespace made is undone by the ExitStack it is
registered with, on failure as at the end. No configuration of the
system's is used, and nothing of it changed but /run/sshd, which sshd needs
and which goes again when it was made here."""

import os
import signal
import socket
import subprocess
import time


class Unavailable(Exception):
    """A piece that cannot work on this machine, and why."""


def descendants(pid):
    """The processes started by `pid` and by those, as /proc shows them."""
    found, k = [pid], 0
    while k < len(found):
        try:
            for task in os.listdir(f"/proc/{found[k]}/task"):
                with open(f"/proc/{found[k]}/task/{task}/children") as f:
                    found += [int(c) for c in f.read().split()]
        except OSError:
            pass
        k += 1
    return found[1:]


def started(pid):
    """When the process `pid` started, which tells it from a later one of the same id; None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[19]
    except OSError:
        return None


def signal_each(family, number):
    """Sends the signal to each (pid, start) that is still the process it was."""
    for pid, start_time in family:
        if start_time is not None and started(pid) == start_time:
            try:
                os.kill(pid, number)
            except ProcessLookupError:
                pass


def start(stack, args, log, **kw):
    """Starts `args` in a session of its own, with its output in the file
    `log`; the process and all it started are ended when the stack unwinds.
    Its own session: smbd, as it ends, signals its whole process group."""
    kw.setdefault("stdin", subprocess.DEVNULL)
    with open(log, "ab") as out:
        proc = subprocess.Popen(args, stdout=out, stderr=out, start_new_session=True, **kw)

    def end():
        if proc.stdin:
            proc.stdin.close()
        family = [(pid, started(pid)) for pid in [proc.pid] + descendants(proc.pid)]
        signal_each(family, signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            pass
        signal_each(family, signal.SIGKILL)
        proc.wait()

    stack.callback(end)
    return proc


def in_namespace(namespace):
    """The prefix that runs a command in a network namespace made by namespace(),
    and only there: the mounts stay those of this process."""
    return [] if namespace is None else ["nsenter", f"--net=/run/netns/{namespace}"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_mounted(mount, proc, what):
    """Waits for a file system at `mount`, served by `proc`."""
    below = os.stat(os.path.dirname(mount)).st_dev
    for _ in range(400):
        if os.stat(mount).st_dev != below:
            return
        if proc.poll() is not None:
            break
        time.sleep(0.025)
    raise Unavailable(f"{what} did not mount")


def unmount_at_end(stack, mount):
    stack.callback(subprocess.run, ["umount", "-l", mount], stderr=subprocess.DEVNULL, check=False)


def sshfs(stack, state, source, mount, address, server_ns=None, client_ns=None):
    """`source` served by an sshd of its own at `address` and mounted at
    `mount` by sshfs -o cache=no; returns the port."""
    if not os.access("/usr/sbin/sshd", os.X_OK):
        raise Unavailable("sshd is not installed")
    os.makedirs(state)
    for key in ("host", "client"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{state}/{key}"], check=True)
    # Privilege separation needs this directory, which the system's sshd makes when it starts.
    if not os.path.isdir("/run/sshd"):
        os.mkdir("/run/sshd", 0o755)
        stack.callback(os.rmdir, "/run/sshd")
    port = 22 if server_ns else free_port()
    config = f"{state}/sshd_config"
    with open(config, "w") as f:
        f.write(f"Port {port}\nListenAddress {address}\nHostKey {state}/host\n"
                f"AuthorizedKeysFile {state}/client.pub\nPidFile {state}/sshd.pid\n"
                "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                "PermitRootLogin prohibit-password\nSubsystem sftp internal-sftp\n")
    server = start(stack, in_namespace(server_ns) + ["/usr/sbin/sshd", "-D", "-e", "-f", config], f"{state}/sshd.log")
    wait_listening(server, address, port, server_ns, "sshd")
    os.mkdir(mount)
    client = start(stack, in_namespace(client_ns) + [
        "sshfs", "-f", "-o", "cache=no", "-F", "/dev/null", "-o", f"IdentityFile={state}/client",
        "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
        "-o", f"port={port}", f"root@{address}:{source}", mount], f"{state}/sshfs.log")
    unmount_at_end(stack, mount)
    wait_mounted(mount, client, "sshfs")
    return port


def smbnetfs(stack, state, source, mount, address, server_ns=None, client_ns=None):
    """`source` shared by an smbd of its own at `address` and mounted by
    smbnetfs at `mount`; returns the tree's path there. libsmbclient takes a
    port from the host's name, so on loopback the server keeps a free port."""
    if not os.access("/usr/sbin/smbd", os.X_OK):
        raise Unavailable("smbd is not installed")
    port = 445 if server_ns else free_port()
    for d in ("private", "lock", "state", "cache", "pid", "ncalrpc", "home/.smb", "client"):
        os.makedirs(f"{state}/{d}")
    config = f"{state}/smb.conf"
    with open(config, "w") as f:
        f.write("[global]\n  server role = standalone server\n  disable netbios = yes\n"
                f"  interfaces = {address}\n  bind interfaces only = yes\n  smb ports = {port}\n"
                + "".join(f"  {d} = {state}/{d.split()[0]}\n" for d in
                          ("private dir", "lock directory", "state directory", "cache directory",
                           "pid directory", "ncalrpc dir"))
                + f"  log file = {state}/smbd.log\n  load printers = no\n  printcap name = /dev/null\n"
                "  disable spoolss = yes\n  map to guest = Bad User\n  guest account = root\n"
                # The trees' names differ in case only, and some hold a tilde.
                "[t]\n  path = " + source + "\n  read only = yes\n  guest ok = yes\n"
                "  case sensitive = yes\n  preserve case = yes\n  mangled names = no\n")
    server = start(stack, in_namespace(server_ns) + ["/usr/sbin/smbd", "-F", "--no-process-group", "-s", config],
                   f"{state}/smbd.out")
    wait_listening(server, address, port, server_ns, "smbd")
    home = f"{state}/home"
    # libsmbclient reads $HOME/.smb/smb.conf; its own state stays beside it.
    with open(f"{home}/.smb/smb.conf", "w") as f:
        f.write("[global]\n  client min protocol = SMB2\n  disable netbios = yes\n"
                + "".join(f"  {d} = {state}/client\n" for d in
                          ("private dir", "lock directory", "state directory", "cache directory")))
    with open(f"{home}/.smb/smbnetfs.conf", "w") as f:
        f.write('auth "guest" ""\nsmb_query_browsers "false"\nuse_libsecret "false"\n')
    # smbnetfs ignores a configuration that others may read.
    for name in ("smb.conf", "smbnetfs.conf"):
        os.chmod(f"{home}/.smb/{name}", 0o600)
    os.mkdir(mount)
    client = start(stack, in_namespace(client_ns) + [
        "smbnetfs", mount, "-f", "-o", f"config={home}/.smb/smbnetfs.conf"], f"{state}/smbnetfs.log",
        env=dict(os.environ, HOME=home))
    unmount_at_end(stack, mount)
    wait_mounted(mount, client, "smbnetfs")
    tree = os.path.join(mount, address if port == 445 else f"{address}:{port}", "t")
    for _ in range(200):
        if os.path.isdir(tree):
            return tree
        time.sleep(0.05)
    raise Unavailable("smbnetfs does not reach the share")


def wait_listening(server, address, port, namespace, what):
    """Waits until the server answers at address:port from its namespace."""
    probe = ("import socket,sys\ntry: socket.create_connection((sys.argv[1], int(sys.argv[2])), 1).close()\n"
             "except OSError: sys.exit(1)\n")
    for _ in range(200):
        if server.poll() is not None:
            raise Unavailable(f"{what} ended as it started")
        if subprocess.run(in_namespace(namespace) + ["python3", "-c", probe, address, str(port)]).returncode == 0:
            return
        time.sleep(0.05)
    raise Unavailable(f"{what} does not listen")


def netem_works(stack, name):
    """Whether this kernel delays packets with tc's netem."""
    namespace(stack, name)
    done = subprocess.run(in_namespace(name) + ["tc", "qdisc", "add", "dev", "lo", "root", "netem", "delay", "1ms"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return done.returncode == 0


def namespace(stack, name):
    subprocess.run(["ip", "netns", "add", name], check=True)
    stack.callback(subprocess.run, ["ip", "netns", "del", name], check=False)
    subprocess.run(in_namespace(name) + ["ip", "link", "set", "lo", "up"], check=True)


def delayed_link(stack, state, one_way_ms):
    """Two network namespaces joined by a link that delays each packet by
    `one_way_ms` each way: netem on a veth pair where the kernel has it, else
    a vde_switch in each with a wirefilter between them. Returns the server's
    namespace, the client's, the server's address and how the delay is made."""
    tag = f"dirtot-bench-{os.getpid()}"
    server_ns, client_ns = f"{tag}-server", f"{tag}-client"
    server_ip, client_ip = "10.231.0.1", "10.231.0.2"
    if netem_works(stack, f"{tag}-probe"):
        namespace(stack, server_ns)
        namespace(stack, client_ns)
        subprocess.run(["ip", "link", "add", "dts0", "netns", server_ns, "type", "veth",
                        "peer", "dtc0", "netns", client_ns], check=True)
        links = ((server_ns, "dts0", server_ip), (client_ns, "dtc0", client_ip))
        for ns, dev, _ in links:
            subprocess.run(in_namespace(ns) + ["tc", "qdisc", "add", "dev", dev, "root", "netem", "delay",
                                               f"{one_way_ms}ms"], check=True)
        how = f"veth pair, netem delay {one_way_ms} ms each way"
    else:
        for tool in ("vde_switch", "wirefilter"):
            if subprocess.run(["sh", "-c", f"command -v {tool}"], stdout=subprocess.DEVNULL).returncode:
                raise Unavailable(f"this kernel has no netem, and {tool} is not installed")
        os.makedirs(state)
        namespace(stack, server_ns)
        namespace(stack, client_ns)
        links = ((server_ns, "dts0", server_ip), (client_ns, "dtc0", client_ip))
        for ns, dev, _ in links:
            # -f: none of the system's switch configuration.
            start(stack, in_namespace(ns) + ["vde_switch", "-f", "/dev/null", "-s", f"{state}/{dev}.ctl",
                                             "-t", dev], f"{state}/{dev}.log",
                  # Its console ends it at the end of its input.
                  stdin=subprocess.PIPE)
        for _ in range(200):
            if all(os.path.exists(f"{state}/{dev}.ctl/ctl") for _, dev, _ in links):
                break
            time.sleep(0.025)
        start(stack, ["wirefilter", "-v", f"{state}/dts0.ctl:{state}/dtc0.ctl", "-d", str(one_way_ms)],
              f"{state}/wirefilter.log", stdin=subprocess.PIPE)
        how = f"vde_switch in each namespace, wirefilter -d {one_way_ms} between them (no netem in this kernel)"
    for ns, dev, ip in links:
        subprocess.run(in_namespace(ns) + ["ip", "addr", "add", f"{ip}/24", "dev", dev], check=True)
        subprocess.run(in_namespace(ns) + ["ip", "link", "set", dev, "up"], check=True)
    return server_ns, client_ns, server_ip, how


def round_trip_ms(stack, state, server_ns, client_ns, address):
    """The median time of 50 one-byte exchanges over TCP through the link."""
    echo = ("import socket\ns = socket.create_server((%r, 7))\nc = s.accept()[0]\n"
            "while (b := c.recv(1)):\n    c.sendall(b)\n" % address)
    start(stack, in_namespace(server_ns) + ["python3", "-c", echo], f"{state}/echo.log")
    ask = ("import socket, statistics, time\n"
           "for _ in range(200):\n    try:\n        c = socket.create_connection((%r, 7)); break\n"
           "    except OSError: time.sleep(0.025)\n"
           "c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)\nts = []\n"
           "for _ in range(50):\n    t = time.perf_counter(); c.sendall(b'x'); c.recv(1)\n"
           "    ts.append(time.perf_counter() - t)\nprint(statistics.median(ts) * 1000)\n" % address)
    out = subprocess.run(in_namespace(client_ns) + ["python3", "-c", ask], capture_output=True, text=True, check=True)
    return float(out.stdout)
