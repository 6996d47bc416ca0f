"""A web server drawing PNGs under a limit on its mappings: every request
must be answered with a PNG, or with 503 when the call found no memory.

    python bench/server_under_limit.py [--resources as,data] [--limits-gib 3]
                                       [--clients 64] [--seconds 60]

For each limit, a server process (http.server.ThreadingHTTPServer: a thread of
its own per request, as such servers make) is started under `ulimit -v` (as)
or `ulimit -d` (data) of the limit, with the engine imported before its
threads start.  Each request draws a raster plot of points on the GPU road,
of 64 to 1024 pixels a side, and answers it as a PNG; a call that fails with
MemoryError is answered with 503.  CLIENTS threads of this process request
plots for SECONDS.  Prints one line per limit and exits 1 when a request was
answered otherwise (another status, a body that is no PNG, a connection
refused or cut) or when the server did not end by itself with status 0 once
asked to stop.
"""

import argparse
import collections
import json
import os
import resource
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import urllib.error
import urllib.request

SERVER = textwrap.dedent(r'''
    import asyncio, http.server, struct, sys, threading, zlib
    import zelto_derad._internal as z  # before the server's threads

    def png(rgba, w, h):
        rows = b"".join(b"\0" + rgba[y * w * 4:(y + 1) * w * 4] for y in range(h))
        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))

    def plot(size):
        xs = [float((7 * i) % size) for i in range(200)]
        return dict(width=size, height=size, plot_type="LayeredPlot", format="Raster", plot_params={"layers": [{
            "layer_type": "PointLayer", "layer_params": {
                "data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels",
                "position_x": {"dtype": "Float32", "values": xs},
                "position_y": {"dtype": "Float32", "values": xs[::-1]}}}]})

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            if self.path == "/stop":
                self.send_response(200)
                self.end_headers()
                threading.Thread(target=self.server.shutdown).start()
                return
            size = int(self.path.rsplit("/", 1)[-1])
            try:
                async def draw():
                    return await z.render_py(**plot(size))
                out = asyncio.run(draw())
                body, status, kind = png(out[:-1], size, size), 200, "image/png"
            except MemoryError as e:
                body, status, kind = str(e).encode(), 503, "text/plain"
            except Exception as e:
                body, status, kind = f"{type(e).__name__}: {e}".encode(), 500, "text/plain"
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = False
    print(server.server_address[1], flush=True)
    server.serve_forever()
    server.server_close()  # waits for the threads still answering
    print("stopped", flush=True)
''')

RESOURCES = {"as": resource.RLIMIT_AS, "data": resource.RLIMIT_DATA}
SIZES = (64, 256, 1024)


def run(kind, limit_gib, clients, seconds):
    limit = int(limit_gib * (1 << 30))

    def limited():
        resource.setrlimit(RESOURCES[kind], (limit, limit))

    # Its stderr in a file: a pipe nobody reads while the clients run would
    # stop the server once full.
    errors = tempfile.TemporaryFile("w+")
    server = subprocess.Popen([sys.executable, "-c", SERVER], stdout=subprocess.PIPE, stderr=errors,
                              text=True, preexec_fn=limited, env={**os.environ, "XDG_RUNTIME_DIR": "/tmp"})
    port = int(server.stdout.readline())
    answers = collections.Counter()
    lock = threading.Lock()
    deadline = time.monotonic() + seconds

    def client(c):
        i = 0
        while time.monotonic() < deadline:
            size = SIZES[(c + i) % len(SIZES)]
            i += 1
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/plot/{size}", timeout=600) as r:
                    body = r.read()
                    answer = "png" if r.status == 200 and body.startswith(b"\x89PNG") else f"status {r.status}"
            except urllib.error.HTTPError as e:
                answer = "503" if e.code == 503 else f"status {e.code}: {e.read()[:200].decode(errors='replace')}"
            except Exception as e:  # noqa: BLE001 - counted
                answer = f"{type(e).__name__}: {e}"[:200]
            with lock:
                answers[answer] += 1

    threads = [threading.Thread(target=client, args=(c,)) for c in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    try:
        urllib.request.urlopen(f"http://127.0.0.1:{port}/stop", timeout=600).read()
    except Exception as e:  # noqa: BLE001 - the server's end says what happened
        answers[f"stop: {type(e).__name__}"] += 1
    try:
        out, _ = server.communicate(timeout=600)
    except subprocess.TimeoutExpired:
        server.kill()
        out, _ = server.communicate()
    errors.seek(0)
    err = errors.read()
    ok = server.returncode == 0 and "stopped" in out and set(answers) <= {"png", "503"} and answers["png"] > 0
    print(f"{kind} {limit_gib:g} GiB, {clients} clients: exit {server.returncode}, {json.dumps(answers)}"
          + ("" if ok else "\n" + err[-3000:]), flush=True)
    return ok


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--resources", default="as,data")
    ap.add_argument("--limits-gib", default="3")
    ap.add_argument("--clients", type=int, default=64)
    ap.add_argument("--seconds", type=float, default=60)
    a = ap.parse_args()
    results = [run(kind, float(limit), a.clients, a.seconds)
               for kind in a.resources.split(",") for limit in a.limits_gib.split(",")]
    sys.exit(0 if all(results) else 1)


if __name__ == "__main__":
    main()
