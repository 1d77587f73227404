#!/usr/bin/env python3
"""The SMTP peer of the mail tests: three listeners on loopback (plain, STARTTLS required,
TLS from the first byte) that take every message and store it, with its envelope, as one JSON
file in a folder the tests read. LOGIN and PLAIN accept one test user; the plain listener
offers them without TLS so that a client that logs in over plain text can be seen doing so.

Recipients whose local part begins with one of these words make the server misbehave on
demand, so that tests can see how a client copes; every RCPT for them is recorded as one JSON
file (address, reply) in the folder "rcpt" of the mail folder:
  reject.  -> 550 on every attempt (a permanent refusal)
  defer.   -> 451 the first time the address is seen, then taken
  drop.    -> the connection is cut the first time the address is seen, then taken
Every other recipient is taken as always."""
import argparse
import asyncio
import base64
import json
import os
import ssl
import time
import uuid

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def write_record(folder, record):
    os.makedirs(folder, exist_ok=True)
    name = f"{time.time_ns()}-{uuid.uuid4().hex}"
    tmp = os.path.join(folder, "." + name + ".tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(record, f)
    os.chmod(tmp, 0o644)
    os.rename(tmp, os.path.join(folder, name + ".json"))


class StoreMessages:
    # Addresses seen by the misbehaving recipients, shared by the three listeners.
    seen = set()

    def __init__(self, folder, mode):
        self.folder = folder
        self.mode = mode

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        local = address.split("@", 1)[0]
        reply = "250 OK"
        first = address not in StoreMessages.seen
        if local.startswith(("reject.", "defer.", "drop.")):
            StoreMessages.seen.add(address)
            if local.startswith("reject."):
                reply = "550 5.1.1 Mailbox unavailable"
            elif local.startswith("defer.") and first:
                reply = "451 4.3.0 Try again later"
            elif local.startswith("drop.") and first:
                reply = "cut"
            write_record(os.path.join(self.folder, "rcpt"), {"address": address, "reply": reply[:3]})
        if reply == "cut":
            server.transport.abort()
            return "421 4.3.0 Connection cut"
        if reply.startswith("250"):
            envelope.rcpt_tos.append(address)
        return reply

    async def handle_DATA(self, server, session, envelope):
        record = {
            "mode": self.mode,
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "authenticated": bool(getattr(session, "authenticated", False)),
            "data_base64": base64.b64encode(envelope.original_content or b"").decode("ascii"),
        }
        write_record(self.folder, record)
        return "250 Message accepted"


def authenticator(user, password):
    def check(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == user.encode()
              and auth_data.password == password.encode())
        return AuthResult(success=ok, handled=False)
    return check


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--plain-port", type=int, required=True)
    p.add_argument("--starttls-port", type=int, required=True)
    p.add_argument("--tls-port", type=int, required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--maildir", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    a = p.parse_args()
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(a.cert, a.key)
    auth = authenticator(a.user, a.password)
    loop = asyncio.get_running_loop()

    def plain():
        return SMTP(StoreMessages(a.maildir, "plain"), hostname="localhost", authenticator=auth,
                    auth_require_tls=False)

    def starttls():
        return SMTP(StoreMessages(a.maildir, "starttls"), hostname="localhost", authenticator=auth,
                    tls_context=tls, require_starttls=True, auth_require_tls=True)

    def implicit():
        return SMTP(StoreMessages(a.maildir, "tls"), hostname="localhost", authenticator=auth,
                    auth_require_tls=False)

    await loop.create_server(plain, "127.0.0.1", a.plain_port)
    await loop.create_server(starttls, "127.0.0.1", a.starttls_port)
    await loop.create_server(implicit, "127.0.0.1", a.tls_port, ssl=tls)
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main())
