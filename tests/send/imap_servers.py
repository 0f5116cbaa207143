#!/usr/bin/env python3
"""Cyrus IMAP and Courier IMAP on loopback for the send tests, each from its Debian
packages unpacked into a cache folder of the tests' own (the packages conflict with the
installed Dovecot, so they are fetched with `apt-get download`, never installed).

    imap_servers.py cyrus|courier WORKDIR CACHEDIR

Runs the server in the foreground with its own configuration under WORKDIR, prints one
JSON line {"imaps": port, "imap": port, "cert": path, "users": {...}} when it answers, or
{"skip": reason} when it cannot run here, and ends its server when stdin closes or on
SIGTERM. Users "user1".."user9" with the password "pw-<name>".
"""
import fcntl
import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

PACKAGES = {
    "cyrus": ["cyrus-common", "cyrus-imapd", "libxapian30", "libical3", "sasl2-bin"],
    "courier": ["courier-imap", "courier-base", "courier-authlib", "libcourier-unicode4", "libgamin0"],
}
USERS = {"user%d" % i: "pw-user%d" % i for i in range(1, 10)}
children = []


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def skip(reason):
    say({"skip": reason})
    sys.exit(0)


def unpack(kind, cache):
    """The server's files under cache/<kind>/root, fetched once."""
    root = os.path.join(cache, kind, "root")
    done = os.path.join(cache, kind, "unpacked")
    if os.path.exists(done):
        return root
    debs = os.path.join(cache, kind, "debs")
    os.makedirs(debs, exist_ok=True)
    # Tests start their servers side by side: one fetches and unpacks, the others wait
    # for it (the lock goes with the process).
    lock = open(os.path.join(cache, kind, ".lock"), "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    if os.path.exists(done):
        return root
    for name in PACKAGES[kind]:
        if not glob.glob(os.path.join(debs, name + "_*.deb")):
            r = subprocess.run(["apt-get", "download", name], cwd=debs, capture_output=True, text=True)
            if r.returncode != 0:
                skip("apt-get download %s failed: %s" % (name, r.stderr.strip()[-300:]))
    for deb in glob.glob(os.path.join(debs, "*.deb")):
        if subprocess.run(["dpkg-deb", "-x", deb, root]).returncode != 0:
            skip("dpkg-deb could not unpack " + deb)
    open(done, "w").close()
    return root


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.settimeout(5)
            return s.recv(100).startswith(b"* ")
    except OSError:
        return False


def certificate(work):
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"],
                   check=True, capture_output=True)
    return cert, key


def start(args, env, log):
    p = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                         start_new_session=True)
    children.append(p)
    return p


def wait_ready(ports, proc, log_path):
    deadline = time.monotonic() + 30
    while not all(answers(p) for p in ports):
        if proc.poll() is not None or time.monotonic() > deadline:
            with open(log_path, errors="replace") as f:
                skip("the server did not start: " + f.read()[-1500:])
        time.sleep(0.1)


def cyrus(work, cache):
    root = unpack("cyrus", cache)
    lib = os.path.join(root, "usr/lib/x86_64-linux-gnu")
    env = dict(os.environ, LD_LIBRARY_PATH=lib)
    cert, key = certificate(work)
    for sub in ("conf/socket", "spool", "run/proc", "run/lock", "run/socket", "sieve"):
        os.makedirs(os.path.join(work, sub), exist_ok=True)
    imap, imaps = free_port(), free_port()
    sasldb = os.path.join(work, "conf", "sasldb2")
    conf = os.path.join(work, "imapd.conf")
    with open(conf, "w") as f:
        f.write("\n".join([
            "configdirectory: %s/conf" % work, "proc_path: %s/run/proc" % work,
            "mboxname_lockpath: %s/run/lock" % work, "defaultpartition: default",
            "partition-default: %s/spool" % work, "sievedir: %s/sieve" % work,
            "altnamespace: no", "unixhierarchysep: no", "admins: cyrusadmin", "allowplaintext: yes",
            "sasl_pwcheck_method: auxprop", "sasl_auxprop_plugin: sasldb", "sasl_sasldb_path: " + sasldb,
            "sasl_mech_list: PLAIN LOGIN", "autocreate_quota: 0",
            "specialusealways: 1", "umask: 077", "hashimapspool: true",
            "tls_server_cert: " + cert, "tls_server_key: " + key,
            "lmtpsocket: %s/run/socket/lmtp" % work, "idlesocket: %s/run/socket/idle" % work,
            "notifysocket: %s/run/socket/notify" % work, "syslog_prefix: cyrus-test",
            "cyrus_user: " + ("nobody" if os.geteuid() == 0 else str(os.getuid())), ""]))
    with open(os.path.join(work, "cyrus.conf"), "w") as f:
        f.write('START {\n  recover cmd="%s/usr/lib/cyrus/bin/ctl_cyrusdb -C %s -r"\n}\n'
                'SERVICES {\n  imap cmd="%s/usr/lib/cyrus/bin/imapd -C %s" listen="127.0.0.1:%d" prefork=1\n'
                '  imaps cmd="%s/usr/lib/cyrus/bin/imapd -s -C %s" listen="127.0.0.1:%d" prefork=1\n}\n'
                'EVENTS {\n}\n' % (root, conf, root, conf, imap, root, conf, imaps))
    for user, password in list(USERS.items()) + [("cyrusadmin", "pw-admin")]:
        r = subprocess.run([os.path.join(root, "usr/sbin/saslpasswd2"), "-f", sasldb, "-c", "-p", user],
                           input=password, env=env, capture_output=True, text=True)
        if r.returncode != 0:
            skip("saslpasswd2 failed: " + r.stderr.strip())
    if os.geteuid() == 0:
        subprocess.run(["chown", "-R", "nobody:nogroup", work], check=True)
    log_path = os.path.join(work, "cyrus.log")
    log = open(log_path, "wb")
    master = start([os.path.join(root, "usr/lib/cyrus/bin/master"), "-D", "-C", conf, "-M",
                    os.path.join(work, "cyrus.conf"), "-p", os.path.join(work, "run/master.pid")], env, log)
    wait_ready([imap], master, log_path)
    wait_tls(imaps, cert, master, log_path)
    import imaplib
    admin = imaplib.IMAP4("127.0.0.1", imap)
    admin.login("cyrusadmin", "pw-admin")
    for user in USERS:
        typ, data = admin.create("user.%s" % user)
        if typ != "OK":
            skip("Cyrus would not make the mailbox of %s: %s" % (user, data))
    admin.logout()
    return imap, imaps, cert


# Courier's login asks its user database daemon (authdaemond) over a socket; this stands
# in for it with the test users only. The IMAP server itself is Courier's own.
AUTHDAEMON = r'''
import os, socket, sys, json
path, users, maildirs, uid, gid = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
s = socket.socket(socket.AF_UNIX)
s.bind(path); os.chmod(path, 0o777); s.listen(16)
while True:
    c, _ = s.accept()
    try:
        f = c.makefile("rb")
        line = f.readline().decode().split()
        while line and "=" in line[0]:  # the client's address and such come first
            line = f.readline().decode().split()
        reply = "FAIL\n"
        if line and line[0] == "AUTH":
            body = f.read(int(line[1])).decode().split("\n")
            user, password = (body[2], body[3]) if len(body) > 3 else ("", "")
            if users.get(user) == password:
                home = os.path.join(maildirs, user)
                reply = "ADDRESS=%s\nUID=%s\nGID=%s\nHOME=%s\nMAILDIR=%s/Maildir\n.\n" % (
                    user, uid, gid, home, home)
        elif line and line[0] == "PRE":
            user = line[2]
            if user in users:
                home = os.path.join(maildirs, user)
                reply = "ADDRESS=%s\nUID=%s\nGID=%s\nHOME=%s\nMAILDIR=%s/Maildir\n.\n" % (user, uid, gid, home, home)
        c.sendall(reply.encode())
    except Exception:
        pass
    finally:
        c.close()
'''


def courier(work, cache):
    # Courier's login asks a user-database daemon over a socket at a path built into its
    # library; the run has a mount namespace of its own where a folder of ours stands there.
    if os.environ.get("IMAP_SERVERS_NS") != "1":
        if os.geteuid() != 0 or not shutil.which("unshare"):
            skip("Courier needs root and unshare for its own /run/courier")
        os.execvpe("unshare", ["unshare", "-m", "--propagation", "private", sys.executable, __file__, "courier",
                               work, cache], dict(os.environ, IMAP_SERVERS_NS="1"))
    root = unpack("courier", cache)
    libs = [os.path.join(root, "usr/lib/x86_64-linux-gnu"), os.path.join(root, "usr/lib"),
            os.path.join(root, "usr/lib/courier-authlib")]
    run_dir = os.path.join(work, "run")
    os.makedirs(os.path.join(run_dir, "authdaemon"), exist_ok=True)
    # Inside this run's own mount namespace: the system's /run/courier stays as it is.
    os.makedirs("/run/courier", exist_ok=True)
    subprocess.run(["mount", "--bind", run_dir, "/run/courier"], check=True)
    cert, key = certificate(work)
    pem = os.path.join(work, "server.pem")
    with open(pem, "w") as out:
        out.write(open(key).read() + open(cert).read())
    maildirs = os.path.join(work, "users")
    for user in USERS:
        md = os.path.join(maildirs, user, "Maildir")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(md, sub), exist_ok=True)
    uid = gid = "65534" if os.geteuid() == 0 else str(os.getuid())
    if os.geteuid() == 0:
        subprocess.run(["chown", "-R", "%s:%s" % (uid, gid), maildirs], check=True)
    log_path = os.path.join(work, "courier.log")
    log = open(log_path, "wb")
    auth = start([sys.executable, "-c", AUTHDAEMON, os.path.join(run_dir, "authdaemon", "socket"),
                  json.dumps(USERS), maildirs, uid, gid], dict(os.environ), log)
    imap, imaps = free_port(), free_port()
    env = dict(os.environ, LD_LIBRARY_PATH=":".join(libs),
               IMAP_CAPABILITY="IMAP4rev1 UIDPLUS CHILDREN NAMESPACE THREAD=ORDEREDSUBJECT THREAD=REFERENCES "
                               "SORT QUOTA IDLE",
               IMAP_CAPABILITY_TLS="IMAP4rev1 UIDPLUS CHILDREN NAMESPACE THREAD=ORDEREDSUBJECT "
                                   "THREAD=REFERENCES SORT QUOTA AUTH=PLAIN IDLE",
               IMAP_STARTTLS="YES", IMAP_ENHANCEDIDLE="0", IMAP_TLS_REQUIRED="0", IMAP_KEYWORDS="1", IMAP_ACL="1",
               IMAP_MOVE_EXPUNGE_TO_TRASH="0", IMAP_EMPTYTRASH="", IMAP_IDLE_TIMEOUT="60",
               IMAP_UMASK="022", IMAP_ULIMITD="", IMAPDSTART="YES", MAILDIRPATH="Maildir",
               COURIERTLS=os.path.join(root, "usr/bin/couriertls"), TLS_CERTFILE=pem,
               TLS_PROTOCOL="TLS1_2:TLS1_1", TLS_VERIFYPEER="NONE", TLS_CACHEFILE="",
               IMAP_USELOCKS="0", IMAP_OBSOLETE_CLIENT="0", IMAP_DISABLETHREADSORT="0",
               IMAP_TRASHFOLDERNAME="Trash", IMAP_MAILBOX_SANITY_CHECK="0")
    env.pop("IMAP_ULIMITD")
    tcpd = os.path.join(root, "usr/sbin/couriertcpd")
    login = os.path.join(root, "usr/lib/courier/courier/imaplogin")
    imapd = os.path.join(root, "usr/bin/imapd")
    common = [tcpd, "-nodnslookup", "-noidentlookup", "-address=127.0.0.1", "-maxprocs=40", "-maxperip=40",
              "-stderr=" + log_path + ".tcpd"]
    plain = start(common + [str(imap), login, imapd, "Maildir"], env, log)
    tls = start(common + [str(imaps), os.path.join(root, "usr/bin/couriertls"), "-server", "-tcpd", login, imapd,
                          "Maildir"], env, log)
    wait_ready([imap], plain, log_path)
    wait_tls(imaps, cert, tls, log_path)
    return imap, imaps, cert


def wait_tls(port, cert, proc, log_path):
    deadline = time.monotonic() + 30
    while not tls_answers(port, cert):
        if proc.poll() is not None or time.monotonic() > deadline:
            with open(log_path, errors="replace") as f:
                skip("the TLS port did not answer: " + f.read()[-1500:])
        time.sleep(0.1)


def tls_answers(port, cert):
    import ssl
    try:
        ctx = ssl.create_default_context(cafile=cert)
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            with ctx.wrap_socket(s, server_hostname="localhost") as t:
                t.settimeout(5)
                return t.recv(100).startswith(b"* ")
    except OSError:
        return False


def end(*_):
    for p in reversed(children):
        try:
            os.killpg(p.pid, signal.SIGTERM)
        except OSError:
            pass
    for p in children:
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
    os._exit(0)


def main():
    kind, work, cache = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    signal.signal(signal.SIGTERM, end)
    os.makedirs(work, exist_ok=True)
    os.makedirs(cache, exist_ok=True)
    try:
        imap, imaps, cert = (cyrus if kind == "cyrus" else courier)(work, cache)
    except SystemExit:
        end()
    except Exception as e:  # a machine where the server cannot run skips that server alone
        say({"skip": "%s: %s" % (type(e).__name__, e)})
        end()
    say({"imap": imap, "imaps": imaps, "cert": cert})
    # Ends with the test: stdin closes when the test's end of the pipe goes.
    def watch():
        while sys.stdin.buffer.read(4096):
            pass
        end()
    threading.Thread(target=watch, daemon=True).start()
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
