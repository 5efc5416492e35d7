"""A TCP relay between a client and a server on 127.0.0.1 that behaves like
a poor field link: it can stall (stop forwarding, keep the connection),
cut the connection after some bytes, hold each direction's bytes back for a
while, and limit the rate. It counts the bytes that crossed it.

Usage: relay.py TARGET_PORT
Listens on a free port of 127.0.0.1 and forwards every connection to
TARGET_PORT there. Prints "RELAY READY PORT CONTROL_PORT" when it listens;
stops on SIGTERM.

The control port takes one command a connection, one line, and answers one
line:
  set NAME=VALUE ...  the faults of the connections accepted from now on:
                      stall_up=N / stall_down=N  after N bytes client to
                        server / server to client, nothing more is
                        forwarded either way (the connection stays open)
                      cut_after=N   after N bytes both ways together, the
                                    link ends: what crossed has arrived, and
                                    both sides see the connection closed
                      delay_ms=N    each direction's bytes go on N ms after
                                    they arrived
                      rate=N        each direction at most N bytes a second
                      faulty=N      the faults apply to the next N
                                    connections only; -1 (the default): all
                      -1 (or 0 for delay_ms and rate) turns a fault off.
                      Answers "ok".
  stall               the open connections stop forwarding now. "ok"
  stats               "connections=C up=U down=D": connections accepted and
                      bytes forwarded each way since the start or `reset`
  reset               counts back to 0. "ok"
"""
import asyncio
import signal
import sys
import time

UP, DOWN = 0, 1
CHUNK = 64 * 1024


class Faults:
    def __init__(self):
        self.stall = [-1, -1]
        self.cut_after = -1
        self.delay_ms = 0
        self.rate = 0
        self.faulty = -1

    def copy(self):
        other = Faults()
        other.__dict__.update(self.__dict__)
        other.stall = list(self.stall)
        return other


class Relay:
    def __init__(self, target_port):
        self.target_port = target_port
        self.faults = Faults()
        self.connections = 0
        self.crossed = [0, 0]
        self.open = set()

    def faults_for_new_connection(self):
        if self.faults.faulty == 0:
            return Faults()
        faults = self.faults.copy()
        if self.faults.faulty > 0:
            self.faults.faulty -= 1
        return faults

    async def serve(self, client_reader, client_writer):
        self.connections += 1
        faults = self.faults_for_new_connection()
        try:
            server_reader, server_writer = await asyncio.open_connection(
                "127.0.0.1", self.target_port)
        except OSError:
            client_writer.transport.abort()
            return
        connection = Connection(self, faults, (client_writer, server_writer))
        self.open.add(connection)
        try:
            await asyncio.gather(
                connection.pump(UP, client_reader, server_writer),
                connection.pump(DOWN, server_reader, client_writer))
        finally:
            self.open.discard(connection)
            for writer in (client_writer, server_writer):
                writer.transport.abort()

    async def control(self, reader, writer):
        line = (await reader.readline()).decode().split()
        answer = "ok"
        if not line:
            answer = "error: empty command"
        elif line[0] == "set":
            for word in line[1:]:
                name, _, value = word.partition("=")
                number = int(value)
                if name == "stall_up":
                    self.faults.stall[UP] = number
                elif name == "stall_down":
                    self.faults.stall[DOWN] = number
                elif name in ("cut_after", "delay_ms", "rate", "faulty"):
                    setattr(self.faults, name, number)
                else:
                    answer = "error: no fault " + name
        elif line[0] == "stall":
            for connection in self.open:
                connection.stalled = True
        elif line[0] == "stats":
            answer = "connections=%d up=%d down=%d" % (
                self.connections, self.crossed[UP], self.crossed[DOWN])
        elif line[0] == "reset":
            self.connections = 0
            self.crossed = [0, 0]
        else:
            answer = "error: unknown command " + line[0]
        writer.write((answer + "\n").encode())
        await writer.drain()
        writer.close()


class Connection:
    def __init__(self, relay, faults, writers):
        self.relay = relay
        self.faults = faults
        self.writers = writers
        self.crossed = [0, 0]
        self.stalled = False
        self.cut = False

    def room(self, direction, size):
        """How much of `size` more bytes may go before a stall or a cut."""
        room = size
        stall = self.faults.stall[direction]
        if stall >= 0:
            room = min(room, max(stall - self.crossed[direction], 0))
        if self.faults.cut_after >= 0:
            room = min(room, max(self.faults.cut_after - sum(self.crossed), 0))
        return room

    async def pump(self, direction, reader, writer):
        queue = asyncio.Queue()
        sender = asyncio.ensure_future(self.send(direction, queue, writer))
        try:
            # Read on to the end, also after a stall or a cut: a peer that
            # closes is seen, and closing with bytes unread would reset the
            # other's connection and throw away what already crossed.
            while True:
                data = await reader.read(self.read_size())
                if not data:
                    break
                await queue.put((time.monotonic() + self.faults.delay_ms / 1000, data))
            await queue.put((time.monotonic() + self.faults.delay_ms / 1000, b""))
            await sender
        except (ConnectionError, OSError):
            sender.cancel()
        finally:
            if not sender.done():
                sender.cancel()

    def read_size(self):
        if self.faults.rate > 0:
            return max(1024, min(CHUNK, self.faults.rate // 20))
        return CHUNK

    async def send(self, direction, queue, writer):
        while True:
            due, data = await queue.get()
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if not self.stalled and writer.can_write_eof():
                    writer.write_eof()
                return
            if self.stalled or self.cut:
                continue  # lost on the way, as on a dead link
            room = self.room(direction, len(data))
            if room > 0:
                writer.write(data[:room])
                self.crossed[direction] += room
                self.relay.crossed[direction] += room
                await writer.drain()
                if self.faults.rate > 0:
                    await asyncio.sleep(room / self.faults.rate)
            if room < len(data):
                if self.faults.cut_after >= 0 and sum(self.crossed) >= self.faults.cut_after:
                    # Both sides see the end of the connection; what crossed
                    # before it is theirs to read.
                    self.cut = True
                    for other in self.writers:
                        if other.can_write_eof():
                            other.write_eof()
                    continue
                self.stalled = True


async def main():
    relay = Relay(int(sys.argv[1]))
    server = await asyncio.start_server(relay.serve, "127.0.0.1", 0)
    control = await asyncio.start_server(relay.control, "127.0.0.1", 0)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    print("RELAY READY %d %d" % (server.sockets[0].getsockname()[1],
                                 control.sockets[0].getsockname()[1]), flush=True)
    await stop.wait()


if __name__ == "__main__":
    asyncio.run(main())
