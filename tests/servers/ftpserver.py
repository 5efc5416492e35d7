"""FTP server for the tests (active and passive mode), one account whose
root is the given folder, every command logged to standard error.

Usage: ftpserver.py PORT ROOT
The account comes from the environment: FTP_TEST_USER, FTP_TEST_PASSWORD.
Prints "FTP READY" when it listens; stops on SIGTERM.
"""
import logging
import os
import signal
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    port = int(sys.argv[1])
    root = sys.argv[2]
    logging.basicConfig(level=logging.DEBUG, stream=sys.stderr,
                        format="ftpserver: %(message)s")
    authorizer = DummyAuthorizer()
    authorizer.add_user(os.environ["FTP_TEST_USER"], os.environ["FTP_TEST_PASSWORD"],
                        root, perm="elradfmwMT")
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.banner = "tolvane test ftp server ready"
    server = FTPServer(("127.0.0.1", port), handler)

    def stop(signum, frame):
        server.close_all()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    print("FTP READY", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
