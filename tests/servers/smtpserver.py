"""SMTP server for the tests: STARTTLS with the given certificate, AUTH
(PLAIN and LOGIN, only after STARTTLS) for one account, and every message
it accepts kept in a folder: N.envelope (sender, then one recipient a line)
and N.eml (the DATA bytes as received, dot-stuffing removed).

Usage: smtpserver.py PORT FOLDER CERT KEY [--no-starttls | --implicit-tls]
                     [--stall-on COMMAND]
--implicit-tls: the listener speaks TLS from the first byte (port 465's way,
RFC 8314), and offers no STARTTLS.
--stall-on COMMAND: from that command on (EHLO, MAIL, RCPT, DATA: after the
message) the server answers nothing and keeps the connection open.
The account comes from the environment: SMTP_TEST_USER, SMTP_TEST_PASSWORD.
Prints "SMTP READY" when it listens; stops on SIGTERM.
"""
import asyncio
import os
import signal
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


STALL_SECONDS = 3600


class KeepingHandler:
    def __init__(self, folder, stall_on):
        self.folder = folder
        self.count = 0
        self.stall_on = stall_on

    async def stall(self, command):
        if self.stall_on == command:
            print("smtpserver: stalls on %s" % command, file=sys.stderr, flush=True)
            await asyncio.sleep(STALL_SECONDS)

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        await self.stall("EHLO")
        session.host_name = hostname
        return responses

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        await self.stall("MAIL")
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        await self.stall("RCPT")
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        await self.stall("DATA")
        self.count += 1
        base = os.path.join(self.folder, "%06d" % self.count)
        with open(base + ".eml.part", "wb") as f:
            f.write(envelope.original_content)
        with open(base + ".envelope.part", "w") as f:
            f.write(envelope.mail_from + "\n")
            for rcpt in envelope.rcpt_tos:
                f.write(rcpt + "\n")
        os.rename(base + ".eml.part", base + ".eml")
        # The envelope file appears last: a reader that sees it sees both.
        os.rename(base + ".envelope.part", base + ".envelope")
        return "250 OK kept as %06d" % self.count


def main():
    port = int(sys.argv[1])
    folder = sys.argv[2]
    cert, key = sys.argv[3], sys.argv[4]
    options = sys.argv[5:]
    implicit = "--implicit-tls" in options
    starttls = "--no-starttls" not in options and not implicit
    stall_on = options[options.index("--stall-on") + 1] if "--stall-on" in options else ""
    user = os.environ["SMTP_TEST_USER"].encode()
    password = os.environ["SMTP_TEST_PASSWORD"].encode()

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == user and auth_data.password == password)
        return AuthResult(success=ok, handled=False)

    context = None
    if starttls or implicit:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(cert, key)

    handler = KeepingHandler(folder, stall_on)

    def factory():
        # Over implicit TLS the whole session is encrypted, so AUTH needs no
        # STARTTLS first.
        kwargs = dict(hostname="tolvane-test-smtp", authenticator=authenticator,
                      auth_required=True, auth_require_tls=starttls)
        if starttls:
            kwargs.update(tls_context=context, require_starttls=True)
        return SMTP(handler, **kwargs)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(
        loop.create_server(factory, "127.0.0.1", port, ssl=context if implicit else None))
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    print("SMTP READY", flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
