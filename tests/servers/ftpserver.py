"""FTP server for the tests (active and passive mode), one account whose
root is the given folder, every command logged to standard error, and every
data transfer logged with its byte count ("RETR /path completed=0 bytes=N").

Usage: ftpserver.py PORT ROOT
The account comes from the environment: FTP_TEST_USER, FTP_TEST_PASSWORD.
Prints "FTP READY" when it listens; stops on SIGTERM.

Test-only faults, from the environment:
FTP_TEST_KEEP_UPLOAD_BYTES=N keeps only the first N bytes of every upload,
FTP_TEST_SEND_DOWNLOAD_BYTES=N sends only the first N bytes of every
download; both still answer that the transfer went well.
The faults of a field link:
FTP_TEST_STALL_ON=COMMAND: from that command on the session answers nothing
  (the connection stays open); BANNER: not even the greeting.
FTP_TEST_STALL_DATA_AFTER=N: every data connection stops moving after N
  bytes, and stays open.
FTP_TEST_CUT_DATA_AFTER=N: every data connection is reset after N bytes,
  and the transfer answered 426.
FTP_TEST_RATE=N: data moves at about N bytes a second each way.
FTP_TEST_FAULTY_TRANSFERS=N: the stall and the cut hold only for the first N
  data connections (-1: for all of them).
FTP_TEST_REFUSE=COMMAND: the command is not known (500), as on a server
  without it (MDTM, SIZE).
FTP_TEST_ENDLESS_FILE=NAME: a file of that name reads without end, while
  SIZE tells its size on disk (a source that lies).
FTP_TEST_DEVICE_FILE=NAME: the same, and SIZE refuses it as no regular file
  (as for a device such as /dev/zero).
"""
import logging
import os
import signal
import socket
import struct
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.ioloop import RetryError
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


class EndlessFile:
    """Reads give zeros for ever, whatever the file holds."""

    def __init__(self, name):
        self.name = name
        self.closed = False

    def read(self, size=-1):
        return b"\0" * (65536 if size < 0 else size)

    def seek(self, offset, whence=0):
        return offset

    def close(self):
        self.closed = True


def faulty_filesystem(keep_upload, send_download, endless, device):
    class FaultyFS(AbstractedFS):
        def open(self, filename, mode):
            name = os.path.basename(filename)
            if "r" in mode and name in (endless, device):
                return EndlessFile(filename)
            file = super().open(filename, mode)
            if "r" in mode and send_download >= 0:
                return CutFile(file, send_download)
            if ("w" in mode or "a" in mode) and keep_upload >= 0:
                return CutFile(file, keep_upload)
            return file

        def isfile(self, path):
            if device and os.path.basename(path) == device:
                return False
            return super().isfile(path)

    return FaultyFS


def faulty_data_handler(stall_after, cut_after, rate, faulty_transfers):
    class FaultyDTPHandler(ThrottledDTPHandler):
        read_limit = rate
        write_limit = rate
        opened = 0  # data connections so far

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self._faulty = faulty_transfers < 0 or FaultyDTPHandler.opened < faulty_transfers
            FaultyDTPHandler.opened += 1

        def _limit(self, moved):
            """Bytes that may still move; after a stall or a cut, none."""
            if not self._faulty:
                return None
            limits = [n for n in (stall_after, cut_after) if n >= 0]
            return min(limits) - moved if limits else None

        def _fault(self):
            if cut_after >= 0 and (stall_after < 0 or cut_after <= stall_after):
                # A reset, as a broken link gives it, then 426.
                self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
                self._resp = ("426 Connection reset; transfer aborted.", logging.info)
                self.close()
            else:
                self.del_channel()  # nothing moves any more, nothing closes

        def send(self, data):
            left = self._limit(self.tot_bytes_sent)
            if left is not None:
                if left <= 0:
                    self._fault()
                    return 0
                data = data[:left]
            return super().send(data)

        def recv(self, buffer_size):
            left = self._limit(self.tot_bytes_received)
            if left is not None:
                if left <= 0:
                    self._fault()
                    raise RetryError
                buffer_size = min(buffer_size, left)
            return super().recv(buffer_size)

    return FaultyDTPHandler


def stalling_handler(stall_on, refuse):
    class StallingHandler(FTPHandler):
        _stalled = False
        proto_cmds = {name: info for name, info in FTPHandler.proto_cmds.items()
                      if name != refuse}

        def handle(self):
            if stall_on == "BANNER":
                self.on_connect()
                self._stalled = True
                return
            super().handle()

        def pre_process_command(self, line, cmd, arg):
            if cmd == stall_on:
                self._stalled = True
                self.log("stalls on %s" % cmd)
            if self._stalled:
                return
            super().pre_process_command(line, cmd, arg)

    return StallingHandler


def number(name, default):
    return int(os.environ.get(name, str(default)))


def main():
    port = int(sys.argv[1])
    root = sys.argv[2]
    logging.basicConfig(level=logging.DEBUG, stream=sys.stderr,
                        format="ftpserver: %(message)s")
    authorizer = DummyAuthorizer()
    authorizer.add_user(os.environ["FTP_TEST_USER"], os.environ["FTP_TEST_PASSWORD"],
                        root, perm="elradfmwMT")
    handler = stalling_handler(os.environ.get("FTP_TEST_STALL_ON", ""),
                               os.environ.get("FTP_TEST_REFUSE", ""))
    handler.authorizer = authorizer
    handler.banner = "tolvane test ftp server ready"
    keep_upload = number("FTP_TEST_KEEP_UPLOAD_BYTES", -1)
    send_download = number("FTP_TEST_SEND_DOWNLOAD_BYTES", -1)
    endless = os.environ.get("FTP_TEST_ENDLESS_FILE", "")
    device = os.environ.get("FTP_TEST_DEVICE_FILE", "")
    handler.abstracted_fs = faulty_filesystem(keep_upload, send_download, endless, device)
    handler.dtp_handler = faulty_data_handler(number("FTP_TEST_STALL_DATA_AFTER", -1),
                                              number("FTP_TEST_CUT_DATA_AFTER", -1),
                                              number("FTP_TEST_RATE", 0),
                                              number("FTP_TEST_FAULTY_TRANSFERS", -1))
    handler.use_sendfile = False  # sendfile() would bypass the faults
    server = FTPServer(("127.0.0.1", port), handler)

    def stop(signum, frame):
        server.close_all()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    print("FTP READY", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
