#!/usr/bin/env python3
"""The remote console as an operator's script sees it: a plain socket client against the
console host (tests/tools/rcon_host.cpp). Checks the greeting, the authentication rules,
every command reply, the line limit and `stop`.

Usage: rcon_client.py <path to rcon_test_host>
"""
import socket
import subprocess
import sys

TOKEN = "script-test-token-4f1d2c"
GREETING = b"orrvik rcon. first line must be: auth <token>\n.\n"
TERMINATOR = b"\n.\n"
failures = []


def check(what, got, expected):
    if got != expected:
        failures.append(f"{what}: got {got!r}, expected {expected!r}")


class Console:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.held = b""

    def fill(self):
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            data = b""
        self.held += data
        return bool(data)

    def raw(self, count):
        while len(self.held) < count and self.fill():
            pass
        out, self.held = self.held[:count], self.held[count:]
        return out

    def message(self):
        while TERMINATOR not in self.held:
            if not self.fill():
                raise RuntimeError(f"stream ended inside a message: {self.held!r}")
        text, _, self.held = self.held.partition(TERMINATOR)
        return text.decode("utf-8")

    def ask(self, line):
        self.sock.sendall(line.encode("utf-8") + b"\n")
        return self.message()

    def closed(self):
        return not self.held and not self.fill()


def authenticated(port):
    console = Console(port)
    check("greeting", console.raw(48), GREETING)
    check("auth", console.ask("auth " + TOKEN), "ok: authenticated")
    return console


def main():
    host = subprocess.Popen([sys.argv[1], TOKEN], stdout=subprocess.PIPE, text=True)
    try:
        info = dict(part.split("=", 1) for part in host.stdout.readline().split())
        port = int(info["port"])
        alice, bob, key = info["alice"], info["bob"], info["key"]
        run(port, alice, bob, key)
        check("host exit status after stop", host.wait(timeout=10), 0)
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()
    for failure in failures:
        print("FAIL", failure)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


def run(port, alice, bob, key):
    # The greeting is 48 bytes and nothing follows it until the client speaks.
    console = Console(port)
    check("greeting bytes", console.raw(48), GREETING)
    console.sock.settimeout(0.2)
    try:
        extra = console.sock.recv(1)
    except socket.timeout:
        extra = None
    check("nothing after the greeting", extra, None)
    console.sock.settimeout(10)

    # One attempt: a line that is not an auth line, or a wrong token, closes.
    for first, reply in [
        ("status", "error: authenticate first: auth <token>"),
        ("auth", "error: authenticate first: auth <token>"),
        ("Auth " + TOKEN, "error: authenticate first: auth <token>"),
        ("auth\t" + TOKEN, "error: authenticate first: auth <token>"),
        ("auth " + TOKEN[:-1], "error: bad token"),
        ("auth " + TOKEN + "x", "error: bad token"),
    ]:
        console = Console(port)
        console.raw(48)
        check(f"first line {first!r}", console.ask(first), reply)
        check(f"closed after {first!r}", console.closed(), True)

    # Blank lines are ignored and the auth line is trimmed.
    console = Console(port)
    console.raw(48)
    console.sock.sendall(b"\n \r\n")
    check("trimmed auth", console.ask("auth   " + TOKEN + "  \r"), "ok: authenticated")

    console = authenticated(port)
    first, second = sorted([(alice, "alice"), (bob, "bob")])
    bad_uuid = "that is not a valid 64-character UUID"
    usage_rebind = "error: usage: rebind <uuid-hex> <new-root-pubkey-hex>"
    replies = [
        ("status", f"tick 600 | players 2/8 | dropped 0 | slowest tick 812us\n"
                   f"  {first[1]} ({first[0][:12]})\n  {second[1]} ({second[0][:12]})"),
        ("STATUS", "error: unknown command `STATUS`; try `help`"),
        ("save", "ok: save requested"),
        ("mods", "demo 1.0.0\nextra 0.3.1"),
        ("help", "status | save | stop | kick <name> [reason] | mods | rename <name> <new> | "
                 "rebind <uuid> <pubkey-hex> | allowlist [list|on|off|add <uuid>|remove <uuid>] "
                 "| quit"),
        ("kick", "error: usage: kick <name> [reason]"),
        ("kick alice  be   nice", "ok: kicked alice"),
        ("kick carol", "error: no player named `carol`"),
        ("kick Alice", "error: no player named `Alice`"),
        ("rename alice", "error: usage: rename <name> <new-name>"),
        ("rename zed zoe", "error: no player named `zed`"),
        ("rename alice bob", "error: `bob` is already held by someone else"),
        ("rename alice alicia", "ok: alice is now alicia"),
        ("rebind", usage_rebind),
        ("rebind " + alice[1:] + " " + key, "error: " + bad_uuid),
        ("rebind " + alice + " " + key[1:], "error: that is not a valid 64-character public key"),
        ("rebind " + alice + " 02" + "0" * 62, "error: that is not a usable Ed25519 public key"),
        ("rebind " + "a" * 64 + " " + key, "error: unknown identity"),
        ("rebind " + alice.upper() + " " + key, f"ok: {alice[:12]} rebound to {key}"),
        ("allowlist", "allowlist: open (everyone may join)"),
        ("allowlist on", "ok: allowlist on"),
        ("allowlist list", "allowlist: enforced, 0 permitted (nobody may join)"),
        ("allowlist add", "error: usage: allowlist add <uuid-hex>"),
        ("allowlist add xyz", "error: " + bad_uuid),
        ("allowlist add " + bob, f"ok: add {bob[:12]}"),
        ("allowlist list", f"allowlist: enforced, 1 permitted\n  {bob}"),
        ("allowlist remove " + alice, f"ok: remove {alice[:12]}"),
        ("allowlist off", "ok: allowlist off"),
        ("allowlist", "allowlist: open (everyone may join)"),
        ("allowlist frob", "error: unknown allowlist action `frob`; try list, on, off, add, or remove"),
    ]
    for line, reply in replies:
        check(line, console.ask(line), reply)

    # 8,191 bytes with the LF are served; 8,192 close the connection without a reply.
    console.sock.sendall(b"help" + b" " * (8191 - 5) + b"\n")
    check("8191-byte line", console.message().startswith("status | save"), True)
    console.sock.sendall(b"help" + b" " * (8192 - 5) + b"\n")
    check("8192-byte line closes", console.closed(), True)

    for word in ("quit", "exit"):
        console = authenticated(port)
        check(word, console.ask(word), "bye")
        check(f"closed after {word}", console.closed(), True)

    # The host exits once the stop has ended the listener (checked by the caller).
    console = authenticated(port)
    check("stop", console.ask("stop"), "ok: stopping")
    check("closed after stop", console.closed(), True)


if __name__ == "__main__":
    sys.exit(main())
