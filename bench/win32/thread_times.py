#!/usr/bin/env python3
"""Processor time per thread of some processes, sampled until a file appears.

    thread_times.py STOP_FILE INTERVAL NAME=PID [NAME=PID...]

Samples /proc/PID/task/*/stat every INTERVAL seconds until STOP_FILE exists,
then prints one line per process and thread name (the process's first
thread as "(main)"; threads seen in less than half of the samples apart, as
"NAME, short-lived"): the share of a core over
the sampled time, the threads of that name seen, and, as "(ended, unseen)",
what the process spent in threads that ended before a sample could see
their last time (its own total less what the samples saw of its threads).
A process that ends early is counted up to its last sample. Last, per
process, "summary NAME WHOLE OURS LASTING": the shares of the whole process, of
its first thread with the threads named "orb ..." (short-lived or not:
this holds wine's threads started from ours too, so ours are at most it),
and of the first thread with the "orb ..." threads that are not short-lived.
"""
import os
import sys
import time

HZ = os.sysconf("SC_CLK_TCK")


def stat_fields(path):
    with open(path) as f:
        text = f.read()
    # The name is in parentheses and may hold spaces or parentheses itself.
    name = text[text.index("(") + 1:text.rindex(")")]
    rest = text[text.rindex(")") + 2:].split()
    # utime and stime are fields 14 and 15, counted from 1 with pid and name.
    return name, int(rest[11]) + int(rest[12])


def sample(pid):
    """(process ticks, {tid: (name, ticks)}) or None once it has gone."""
    try:
        _, total = stat_fields(f"/proc/{pid}/stat")
        threads = {}
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                threads[int(tid)] = stat_fields(f"/proc/{pid}/task/{tid}/stat")
            except (FileNotFoundError, ProcessLookupError, ValueError):
                pass
        return total, threads
    except (FileNotFoundError, ProcessLookupError):
        return None


def main():
    stop, interval = sys.argv[1], float(sys.argv[2])
    processes = [arg.split("=", 1) for arg in sys.argv[3:]]
    first = {pid: sample(pid) for _, pid in processes}
    # Per process: ticks at the first sample, the last sample's total, and
    # per thread the ticks when first and last seen.
    state = {}
    for name, pid in processes:
        if first[pid] is None:
            continue
        total, threads = first[pid]
        state[pid] = {"start": total, "end": total,
                      "threads": {tid: [n, t, t, tid == int(pid), 1] for tid, (n, t) in threads.items()},
                      "born": {}}
    started = time.monotonic()
    print("sampling", flush=True)
    samples = 1
    while not os.path.exists(stop):
        time.sleep(interval)
        samples += 1
        for name, pid in processes:
            if pid not in state:
                continue
            now = sample(pid)
            if now is None:
                continue
            total, threads = now
            state[pid]["end"] = total
            for tid, (n, t) in threads.items():
                seen = state[pid]["threads"].get(tid)
                if seen is None:
                    # Born since the first sample: counted from 0.
                    state[pid]["threads"][tid] = [n, 0, t, False, 1]
                else:
                    seen[0], seen[2] = n, t
                    seen[4] += 1
    elapsed = time.monotonic() - started
    print(f"sampled {elapsed:.1f} s")
    for name, pid in processes:
        if pid not in state:
            print(f"{name:<16} gone before the first sample")
            continue
        s = state[pid]
        groups = {}
        seen_ticks = 0
        for tid, (n, t0, t1, main_thread, seen) in s["threads"].items():
            # A thread takes its creator's name on Linux: wine's helper
            # threads started from a named thread of ours carry its name.
            # Those seen in less than half the samples are shown apart.
            key = "(main)" if main_thread else n if 2 * seen >= samples else n + ", short-lived"
            used, count = groups.get(key, (0, 0))
            groups[key] = (used + t1 - t0, count + 1)
            seen_ticks += t1 - t0
        unseen = (s["end"] - s["start"]) - seen_ticks
        whole = s["end"] - s["start"]
        print(f"{name:<16} {100 * whole / HZ / elapsed:6.2f} % of a core in all")
        for key, (used, count) in sorted(groups.items(), key=lambda g: -g[1][0]):
            print(f"  {key:<22} {100 * used / HZ / elapsed:6.2f} %  ({count} thread{'s' if count != 1 else ''})")
        print(f"  {'(ended, unseen)':<22} {100 * unseen / HZ / elapsed:6.2f} %")
        ours = sum(used for key, (used, _) in groups.items() if key == "(main)" or key.startswith("orb "))
        lasting = sum(used for key, (used, _) in groups.items()
                      if key == "(main)" or (key.startswith("orb ") and not key.endswith("short-lived")))
        print(f"summary {name} {100 * whole / HZ / elapsed:.2f} {100 * ours / HZ / elapsed:.2f} "
              f"{100 * lasting / HZ / elapsed:.2f}")


if __name__ == "__main__":
    main()
