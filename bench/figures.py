#!/usr/bin/env python3
"""Helpers for bench/crashloop, bench/run and bench/input_rss.

  figures.py trace FILE ROOT
      Counts, in an `strace -f -y -ttt` log of a supervisor, the agent starts and what was written,
      synced and renamed below ROOT. Prints one line of KEY=VALUE fields.
  figures.py marks FILE...
      Restart latencies from healthy_agent's "start"/"exit" lines, one file per uninterrupted run
      loop: the gap from each exit to the next start. Prints one line of KEY=VALUE fields.
  figures.py table ROWS
      ROWS holds "row<TAB>metric<TAB>value<TAB>baseline" lines, several per metric when the
      benchmark was repeated, and "note<TAB>text" lines. Prints the median of each metric beside the
      median of its baseline and their ratio.
"""
import re
import statistics
import sys

# --- trace -----------------------------------------------------------------------------------------

LINE = re.compile(r"^(\d+)\s+(\d+\.\d+)\s+(.*)$")
CALL = re.compile(r"^(\w+)\((.*)\)\s+=\s+(-?\d+|\?)")
FD_PATH = re.compile(r"^\d+<([^>]*)>")
WRITES = {"write", "writev", "pwrite64", "pwritev", "pwritev2"}
SYNCS = {"fsync", "fdatasync", "sync_file_range", "syncfs", "sync"}
RENAMES = {"rename", "renameat", "renameat2"}
SYMLINKS = {"symlink", "symlinkat"}


def joined_calls(path):
    """(pid, time, call text) per finished system call; -f splits calls of threads that overlap."""
    pending = {}
    with open(path, errors="replace") as f:
        for raw in f:
            m = LINE.match(raw.rstrip("\n"))
            if not m:
                continue
            pid, t, text = m.group(1), float(m.group(2)), m.group(3)
            if text.endswith("<unfinished ...>"):
                pending[pid] = (t, text[: -len("<unfinished ...>")].rstrip())
                continue
            r = re.match(r"^<\.\.\. \w+ resumed>\s?(.*)$", text)
            if r:
                if pid not in pending:
                    continue
                t, head = pending.pop(pid)
                text = head + r.group(1)
            yield pid, t, text


def quoted_args(args):
    return re.findall(r'"((?:[^"\\]|\\.)*)"', args)


def trace(path, root):
    root = root.rstrip("/") + "/"
    state = root + "state.json"
    temp = root + ".state.json."
    agent = root + "current/tavrel-agent"
    c = dict(runs=0, state_writes=0, state_bytes=0, root_writes=0, root_bytes=0, fsyncs=0,
             fsyncs_state=0, fsyncs_dir=0, state_renames=0, link_swaps=0)
    first = last = None
    first_swap = None
    for _pid, t, text in joined_calls(path):
        m = CALL.match(text)
        if not m:
            continue
        name, args, ret = m.group(1), m.group(2), m.group(3)
        if first is None:
            first = t
        last = t
        ok = ret != "?" and int(ret) >= 0
        fd = FD_PATH.match(args)
        target = fd.group(1) if fd else ""
        if name == "execve":
            if ok and quoted_args(args)[:1] == [agent]:
                c["runs"] += 1
        elif name in WRITES and ok:
            if target.startswith(root):
                c["root_writes"] += 1
                c["root_bytes"] += int(ret)
            if target == state or target.startswith(temp):
                c["state_writes"] += 1
                c["state_bytes"] += int(ret)
        elif name in SYNCS:
            c["fsyncs"] += 1
            if target == state or target.startswith(temp):
                c["fsyncs_state"] += 1
            elif target + "/" == root:
                c["fsyncs_dir"] += 1
        elif name in RENAMES and ok:
            dest = quoted_args(args)[-1:]
            if dest == [state]:
                c["state_renames"] += 1
            elif dest == [root + "current"]:
                c["link_swaps"] += 1
                if first_swap is None:
                    first_swap = t
    c["seconds"] = f"{(last - first) if first is not None else 0:.3f}"
    # The supervisor's own execve is the first call in the log.
    c["first_revert_ms"] = f"{(first_swap - first) * 1000:.1f}" if first_swap is not None else "-"
    print(" ".join(f"{k}={v}" for k, v in c.items()))


# --- marks -----------------------------------------------------------------------------------------

def marks(paths):
    gaps = []
    runs = committed = 0
    for path in paths:
        exit_ns = None
        with open(path) as f:
            for line in f:
                parts = line.split()
                if not parts:
                    continue
                if parts[0] == "start":
                    runs += 1
                    if exit_ns is not None:
                        gaps.append((int(parts[1]) - exit_ns) / 1000.0)
                    exit_ns = None
                elif parts[0] == "exit":
                    exit_ns = int(parts[1])
                    committed += parts[2:3] == ["1"]
    if not gaps:
        print(f"runs={runs} committed={committed} gaps=0 median_us=- p90_us=- p99_us=-")
        return
    gaps.sort()
    pick = lambda q: gaps[min(len(gaps) - 1, int(q * len(gaps)))]
    print(f"runs={runs} committed={committed} gaps={len(gaps)} median_us={statistics.median(gaps):.0f} "
          f"p90_us={pick(0.9):.0f} p99_us={pick(0.99):.0f}")


# --- table -----------------------------------------------------------------------------------------

def number(s):
    try:
        return float(s)
    except ValueError:
        return None


def fmt(v):
    if v is None:
        return "-"
    if v == int(v) and abs(v) < 1e15:
        return str(int(v))
    if abs(v) >= 100:
        return f"{v:.0f}"
    if abs(v) >= 1:
        return f"{v:.2f}"
    return f"{v:.3f}"


def median_of(values):
    nums = [n for n in map(number, values) if n is not None]
    return statistics.median(nums) if nums else None


def table(args):
    if len(args) != 1:
        sys.exit("usage: figures.py table ROWS")
    rows_path = args[0]
    order, now, base, notes = [], {}, {}, []
    with open(rows_path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if parts[0] == "note" and len(parts) >= 2:
                if parts[1] not in notes:
                    notes.append(parts[1])
            elif parts[0] == "row" and len(parts) >= 4:
                metric = parts[1]
                if metric not in now:
                    order.append(metric)
                    now[metric], base[metric] = [], []
                now[metric].append(parts[2])
                base[metric].append(parts[3])

    width = max([len(m) for m in order] + [6])
    print(f"{'metric':<{width}} {'now':>10} {'baseline':>10} {'now/base':>10}")
    for m in order:
        n, b = median_of(now[m]), median_of(base[m])
        ratio = f"{n / b:.2f}" if n is not None and b else "-"
        print(f"{m:<{width}} {fmt(n):>10} {fmt(b):>10} {ratio:>10}")
    for text in notes:
        print(f"  * {text}")


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "trace":
        trace(sys.argv[2], sys.argv[3])
    elif len(sys.argv) >= 3 and sys.argv[1] == "marks":
        marks(sys.argv[2:])
    elif len(sys.argv) >= 3 and sys.argv[1] == "table":
        table(sys.argv[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
