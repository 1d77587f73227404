#!/usr/bin/env python3
"""The SMTP peer of the mail tests: three listeners on loopback (plain, STARTTLS required,
TLS from the first byte) that take every message and store it, with its envelope, as one JSON
file in a folder the tests read. LOGIN and PLAIN accept one test user; the plain listener
offers them without TLS so that a client that logs in over plain text can be seen doing so."""
import argparse
import asyncio
import base64
import json
import os
import ssl
import time
import uuid

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class StoreMessages:
    def __init__(self, folder, mode):
        self.folder = folder
        self.mode = mode

    async def handle_DATA(self, server, session, envelope):
        record = {
            "mode": self.mode,
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "authenticated": bool(getattr(session, "authenticated", False)),
            "data_base64": base64.b64encode(envelope.original_content or b"").decode("ascii"),
        }
        name = f"{time.time_ns()}-{uuid.uuid4().hex}"
        tmp = os.path.join(self.folder, "." + name + ".tmp")
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(record, f)
        os.chmod(tmp, 0o644)
        os.rename(tmp, os.path.join(self.folder, name + ".json"))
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
