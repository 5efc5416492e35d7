"""FTP server for the tests (active and passive mode), one account whose
root is the given folder, every command logged to standard error.

Usage: ftpserver.py PORT ROOT
The account comes from the environment: FTP_TEST_USER, FTP_TEST_PASSWORD.
Prints "FTP READY" when it listens; stops on SIGTERM.

Test-only faults, from the environment, for the size checks of transfers:
FTP_TEST_KEEP_UPLOAD_BYTES=N keeps only the first N bytes of every upload,
FTP_TEST_SEND_DOWNLOAD_BYTES=N sends only the first N bytes of every
download; both still answer that the transfer went well.
"""
import logging
import os
import signal
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


class CutFile:
    """A file whose reads or writes stop counting after `limit` bytes."""

    def __init__(self, file, limit):
        self._file = file
        self._left = limit

    def read(self, size=-1):
        if self._left <= 0:
            return b""
        data = self._file.read(self._left if size < 0 else min(size, self._left))
        self._left -= len(data)
        return data

    def write(self, data):
        kept = data[:max(self._left, 0)]
        self._left -= len(kept)
        self._file.write(kept)
        return len(data)

    def __getattr__(self, name):
        return getattr(self._file, name)


def cutting_filesystem(keep_upload, send_download):
    class CuttingFS(AbstractedFS):
        def open(self, filename, mode):
            file = super().open(filename, mode)
            if "r" in mode and send_download >= 0:
                return CutFile(file, send_download)
            if ("w" in mode or "a" in mode) and keep_upload >= 0:
                return CutFile(file, keep_upload)
            return file

    return CuttingFS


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
    keep_upload = int(os.environ.get("FTP_TEST_KEEP_UPLOAD_BYTES", "-1"))
    send_download = int(os.environ.get("FTP_TEST_SEND_DOWNLOAD_BYTES", "-1"))
    if keep_upload >= 0 or send_download >= 0:
        handler.abstracted_fs = cutting_filesystem(keep_upload, send_download)
        handler.use_sendfile = False  # sendfile() would bypass the cut
    server = FTPServer(("127.0.0.1", port), handler)

    def stop(signum, frame):
        server.close_all()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    print("FTP READY", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
