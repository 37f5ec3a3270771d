#!/usr/bin/env python3
"""Pictures a second the terminal host (--tty) holds over a pty.

Runs an effect with --tty on a pty of the given size, reads what it sends
for a few seconds (as fast as it comes, or at a capped link rate) and counts
the pictures: each is one synchronized update. Usage:
  bench/terminal_rate.py build/bin/tumble [seconds]
"""
import fcntl, os, pty, select, struct, sys, termios, time

def measure(program, columns, rows, seconds, link_bytes_per_s=None):
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(program, [program, "--tty"])
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    os.kill(pid, 28)  # SIGWINCH: the size set after the start
    start = time.monotonic()
    got, pictures, tail = 0, 0, b""
    while time.monotonic() - start < seconds:
        if link_bytes_per_s:
            allowed = link_bytes_per_s * (time.monotonic() - start) - got
            if allowed < 1024:
                time.sleep(0.005)
                continue
        r, _, _ = select.select([fd], [], [], 0.1)
        if not r:
            continue
        try:
            data = os.read(fd, 65536 if not link_bytes_per_s else min(65536, int(allowed)))
        except OSError:
            break
        got += len(data)
        chunk = tail + data
        pictures += chunk.count(b"\x1b[?2026l")
        tail = chunk[-8:]
    elapsed = time.monotonic() - start
    os.kill(pid, 15)
    # Read on until it ends, as a terminal would.
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if select.select([fd], [], [], 0.05)[0]:
            try:
                os.read(fd, 65536)
            except OSError:
                pass
    return pictures / elapsed, got / elapsed

if __name__ == "__main__":
    program = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 5
    for columns, rows, link in [(80, 25, None), (200, 60, None), (200, 60, 1_000_000), (200, 60, 100_000)]:
        fps, rate = measure(program, columns, rows, seconds, link)
        what = "unlimited" if link is None else f"{link // 1000} kB/s"
        print(f"{columns}x{rows} link {what}: {fps:.1f} pictures/s, {rate / 1000:.0f} kB/s sent")
