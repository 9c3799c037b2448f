#!/usr/bin/env python3
"""Turns one bench/run's measurements into docs/performance.md."""
import datetime
import json
import re
import os
import platform
import subprocess
import sys

work = sys.argv[1]


def load(name):
    with open(os.path.join(work, name)) as f:
        return {r["command"]: r for r in json.load(f)["results"]}


def ms(r):
    return r["median"] * 1000


def cpu_model():
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor()


def rss(mib, prog):
    return int(open(os.path.join(work, f"rss-{mib}-{prog}")).read().split()[-1]) / 1024


def calls(prog):
    """The total of system calls in a `strace -c` summary."""
    for line in open(os.path.join(work, f"calls-{prog}")):
        fields = line.split()
        if fields and fields[-1] == "total":
            return int(fields[3])
    return 0


def verdict(ok):
    return "met" if ok else "**missed**"


out = []
p = out.append
p("# Performance")
p("")
p("Written by `bench/run`; do not edit by hand. All figures come from one run, so")
p("ratios compare like with like on a noisy machine.")
p("")
p(f"- Date: {datetime.date.today().isoformat()}")
p(f"- Machine: {cpu_model()}, {os.cpu_count()} cores, {platform.platform()}")
p("- Tools: hyperfine (medians; shell start-up is subtracted), `/usr/bin/time -f %M`")
p("  (peak resident memory), Google Benchmark")
p("")

p("## Commands")
p("")
p("Run by `bench/run` (`$B` is `build/linux`, `$W` its temporary folder; the key")
p("store is warmed first):")
p("")
p("```")
p("hyperfine -w 50 -r 500 '/bin/true < $W/short.txt > /dev/null' \\")
p("  '$B/pwprotect < $W/short.txt > /dev/null' '$B/pwunprotect < $W/short.hex > /dev/null' \\")
p("  'openssl enc -aes-256-cbc -pbkdf2 -pass pass:bench-only -in $W/short.txt > /dev/null' \\")
p("  'systemd-creds encrypt --with-key=host - - < $W/short.txt > /dev/null 2>&1' \\")
p("  'age -r <recipient> < $W/short.txt > /dev/null'")
p("7 × hyperfine -w 20 -r 200 '/bin/true < $W/short.txt …' '$B/pwprotect < $W/short.txt …'")
p("hyperfine -w 3 -r 50 --prepare 'rm -rf $W/fresh' 'XDG_DATA_HOME=$W/fresh $B/pwprotect < …'")
p("hyperfine -w 1 -r 7 '$B/pwprotect < $W/lineN.txt > /dev/null' '$B/bench/io_floor < $W/lineN.txt > /dev/null' \\")
p("  '$B/bench/nettle_floor < $W/lineN.txt > /dev/null'")
p("strace -f -c /bin/true|$B/pwprotect < $W/short.txt > /dev/null   # and $B/pwunprotect < $W/short.hex")
p("hyperfine -w 20 -r 200 '/bin/true < …' '$B/pwprotect < …' \\")
p("  'XDG_DATA_HOME=$W/sealed PWPROTECT_TPM2_TCTI=swtpm:host=127.0.0.1,port=N $B/pwprotect < …' \\")
p("  '… $B/pwunprotect < $W/sealed.hex'     # a store sealed by pwprotect-keys seal")
p("hyperfine -w 50 -r 500 '$B/pwprotect < $W/short.txt' '$S/pwprotect < $W/short.txt' \\")
p("  '$B/pwunprotect < $W/short.hex' '$S/pwunprotect < $W/short.hex'   # $S: build/bench-shared")
p("/usr/bin/time -f %M $B/pwprotect < $W/lineN.txt > /dev/null      # N = 1, 4, 16 MiB of 'x' and LF")
p("hyperfine -w 1 -r 10 'LC_ALL=ja_JP.EUC-JP $B/pwprotect < $W/eucjp-{valid,invalid}N.txt > /dev/null' \\")
p("  'LC_ALL=de_DE.ISO-8859-1 $B/pwunprotect < $W/latin1-{has,lacks}.hex > /dev/null'")
p("$B/bench/micro_bench --benchmark_min_time=0.2")
p("$B/bench/library_bench --json $W/library.json")
p("strace $B/bench/library_bench --strace-one   # the calls between its two close(-100)")
p("```")
p("")

short = load("short.json")
empty = load("empty.json")
true_ms = ms(short["/bin/true"])
pw_ms = ms(short["pwprotect"])
def ratio_table(title, intro, results, base):
    """A section with one row per command: its median and its ratio to base."""
    p(f"## {title}")
    p("")
    for line in intro:
        p(line)
    p("")
    p("| command | median ms | × /bin/true |")
    p("|---|---:|---:|")
    for name, r in results.items():
        p(f"| {name} | {ms(r):.2f} | {ms(r) / base:.2f} |")
    p("")


ratio_table("A short line, warm store",
            ["Each command reads `hunter2\\n` from a file and writes to /dev/null."],
            short, true_ms)
p(f"`/bin/true` without a shell around it: {ms(empty['/bin/true (no shell)']):.2f} ms.")
p("")
p("System calls of one such run (`strace -f -c`), the dynamic loader's included:")
p("")
p("| command | system calls |")
p("|---|---:|")
for prog in ("true", "pwprotect", "pwunprotect"):
    p(f"| {'/bin/true' if prog == 'true' else prog} | {calls(prog)} |")
p("")

sealed = load("sealed.json")
ratio_table("A short line, sealed store",
            ["The key sealed to a software TPM (swtpm on loopback, reached through",
             "`PWPROTECT_TPM2_TCTI`): each run loads the TSS2 libraries, takes the store's",
             "TPM lock, derives the storage parent, loads and unseals the key. A plain store",
             "loads none of it."],
            sealed, ms(sealed["/bin/true"]))

shared = load("shared.json")
ratio_table("The distribution build",
            ["The presets link Nettle and the C++ runtime into the programs; the Debian",
             "package and a plain `cmake` build (`PWPROTECT_STATIC_RUNTIME=OFF`, the",
             "default) load them as shared libraries, so that security updates of Nettle",
             "reach the programs. The cost is the dynamic loader's work at every start."],
            shared, ms(shared["/bin/true"]))
for prog in ("pwprotect", "pwunprotect"):
    extra = ms(shared[f"{prog}, shared (Debian package)"]) - ms(shared[f"{prog}, static (presets)"])
    p(f"- {prog}: the shared build costs {extra:+.2f} ms a start over the static one.")
p("")

first = load("first.json")
p("## First run on an empty store")
p("")
p("| command | median ms |")
p("|---|---:|")
for name, r in first.items():
    p(f"| {name} | {ms(r):.2f} |")
p("")

library = json.load(open(os.path.join(work, "library.json")))
library_load = open(os.path.join(work, "library-load")).read().split()[:3]
library_calls = open(os.path.join(work, "library-calls")).read().splitlines()
lib = {k: library[k]["median"] for k in ("protect", "unprotect", "pair", "first", "spawned")}
p("## The library on one context")
p("")
p(f"`bench/library_bench`: {library['rounds']} rounds of {library['calls_per_round']} calls of")
p("`pwp_protect_text` / `pwp_unprotect_text` on a 28-byte line, on one context")
p("that has protected before and whose store has settled; the first call is")
p("`pwp_open` + `pwp_protect_text` + `pwp_close` on the same store; the spawned")
p("pair is `pwprotect` and `pwunprotect` started with a pipe between them (no")
p("shell). Median and fastest round, µs per call; load average when it ran:")
p(f"{' '.join(library_load)} (this machine has {os.cpu_count()} cores).")
p("")
p("| call | µs median | µs min | ratio |")
p("|---|---:|---:|---|")
p(f"| warm `pwp_protect_text` | {lib['protect']:.1f} | {library['protect']['min']:.1f} | "
  f"{lib['protect'] / lib['unprotect']:.2f} × warm unprotect |")
p(f"| warm `pwp_unprotect_text` | {lib['unprotect']:.1f} | {library['unprotect']['min']:.1f} | |")
p(f"| warm pair (protect + unprotect) | {lib['pair']:.1f} | {library['pair']['min']:.1f} | |")
p(f"| first call (open + protect + close) | {lib['first']:.1f} | {library['first']['min']:.1f} | "
  f"{lib['first'] / lib['protect']:.1f} × warm protect |")
p(f"| spawned `pwprotect \\| pwunprotect` | {lib['spawned']:.0f} | {library['spawned']['min']:.0f} | "
  f"{lib['spawned'] / lib['pair']:.0f} × warm pair |")
p("")
p(f"System calls of one warm `pwp_protect_text` ({len(library_calls)}):")
p("")
p("```")
for call in library_calls:
    p(call)
p("```")
p("")

secrets = json.load(open(os.path.join(work, "secrets.json")))["lookups"]
secrets_load = open(os.path.join(work, "secrets-load")).read().split()[:3]
by_count = {r["records"]: r for r in secrets}
p("## A look-up among many named secrets")
p("")
p("`bench/secrets_bench`: `pwp_secret_lookup` of one record by two of its four")
p("attributes among 100, 1,000 and 10,000 records (up to 1,000 stored through the")
p("library, the rest copies of those under names of their own), the page cache")
p("warm. A warm context has looked up before and keeps the records it read; a")
p("fresh one is `pwp_open` + the look-up + `pwp_close`. Median and fastest round,")
p("ms per look-up, and the process's CPU time; load average when it ran:")
p(f"{' '.join(secrets_load)} (this machine has {os.cpu_count()} cores).")
p("")
p("| records | warm ms | min | CPU ms | fresh ms | min | CPU ms | µs per record, warm | µs per record, fresh |")
p("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for r in secrets:
    n = r["records"]
    p(f"| {n} | {r['warm_ms']:.2f} | {r['warm_min_ms']:.2f} | {r['warm_cpu_ms']:.2f} | "
      f"{r['fresh_ms']:.2f} | {r['fresh_min_ms']:.2f} | {r['fresh_cpu_ms']:.2f} | "
      f"{r['warm_ms'] * 1000 / n:.2f} | {r['fresh_ms'] * 1000 / n:.2f} |")
p("")

p("## Long lines")
p("")
p("`floor` is `bench/io_floor`: the same 128-byte reads and writes, no other work.")
p("")
p("| line | pwprotect ms | floor ms | × floor | pwprotect peak MiB | limit 8 × line + 8 MiB |")
p("|---|---:|---:|---:|---:|---:|")
long_ms = {}
for mib in (1, 4, 16):
    r = load(f"long{mib}.json")
    long_ms[mib] = ms(r["pwprotect"])
    p(f"| {mib} MiB | {ms(r['pwprotect']):.0f} | {ms(r['floor']):.0f} | "
      f"{ms(r['pwprotect']) / ms(r['floor']):.2f} | {rss(mib, 'pwprotect'):.1f} | {8 * mib + 8} |")
p("")

p("## Long lines against the least work")
p("")
p("`Nettle floor` is `bench/nettle_floor`: the same 128-byte reads and writes, and")
p("the least work of a blob: the line widened to UTF-16, encrypted with")
p("AES-256-CBC and signed with HMAC-SHA-512 by Nettle, written as hex; no key")
p("store, no blob fields, no wiping, no locked memory.")
p("")
p("| line | pwprotect ms | Nettle floor ms | × Nettle floor | pwprotect peak MiB | limit 4 × line + 8 MiB |")
p("|---|---:|---:|---:|---:|---:|")
for mib in (1, 4, 16):
    r = load(f"long{mib}.json")
    p(f"| {mib} MiB | {ms(r['pwprotect']):.0f} | {ms(r['Nettle floor']):.0f} | "
      f"{ms(r['pwprotect']) / ms(r['Nettle floor']):.2f} | {rss(mib, 'pwprotect'):.1f} | {4 * mib + 8} |")
p("")

invalid = load("invalid.json")
p("## Text the charset cannot take")
p("")
p("pwprotect under `ja_JP.EUC-JP` reads a line of 0xFF bytes (each one becomes")
p("U+FFFD) against a line of the same length of the valid two-byte character")
p("あ (half as many characters); pwunprotect writes 400,000 euro signs to a")
p("Latin-1 locale (each one becomes `?`) against as many ü. Each bad byte or")
p("character costs one more call into iconv.")
p("")
p("| input | valid ms | invalid ms | × valid |")
p("|---|---:|---:|---:|")
invalid_ratio = {}
for label, valid, bad in (("EUC-JP, 400 kB", "EUC-JP, 400 kB valid", "EUC-JP, 400 kB invalid"),
                          ("EUC-JP, 1.6 MB", "EUC-JP, 1.6 MB valid", "EUC-JP, 1.6 MB invalid"),
                          ("Latin-1, 400 k characters", "Latin-1, 400 k characters it has",
                           "Latin-1, 400 k characters it lacks")):
    invalid_ratio[label] = ms(invalid[bad]) / ms(invalid[valid])
    p(f"| {label} | {ms(invalid[valid]):.1f} | {ms(invalid[bad]):.1f} | {invalid_ratio[label]:.2f} |")
p("")
invalid_growth = ms(invalid["EUC-JP, 1.6 MB invalid"]) / ms(invalid["EUC-JP, 400 kB invalid"])

rounds = []
for i in range(1, 8):
    r = load(f"round{i}.json")
    rounds.append(ms(r["pwprotect"]) / ms(r["/bin/true"]))
rounds.sort()
ratio_short = rounds[len(rounds) // 2]
p("## pwprotect against /bin/true, alternating rounds")
p("")
p("The table above runs each command once in a row, so drift on this machine can")
p("favour either. The target's ratio is the median over seven alternating rounds")
p("of 200 runs each:")
p("")
p("| round ratios, sorted | median |")
p("|---|---:|")
p(f"| {', '.join(f'{x:.2f}' for x in rounds)} | {ratio_short:.2f} |")
p("")

r16 = load("long16.json")
ratio_16 = ms(r16["pwprotect"]) / ms(r16["floor"])
ratio_nettle = ms(r16["pwprotect"]) / ms(r16["Nettle floor"])
linear = long_ms[16] / long_ms[1]
mem16 = rss(16, "pwprotect")
p("## Targets")
p("")
p("| target | measured | verdict |")
p("|---|---:|---|")
p(f"| short line, warm store: ≤ 1.1 × /bin/true | {ratio_short:.2f} × | {verdict(ratio_short <= 1.1)} |")
p(f"| short line, warm store: system calls (/bin/true: {calls('true')}) | {calls('pwprotect')} | — |")
p(f"| library: warm protect ≤ 2 × warm unprotect | {lib['protect'] / lib['unprotect']:.2f} × | "
  f"{verdict(lib['protect'] <= 2 * lib['unprotect'])} |")
p(f"| library: warm pair ≤ 20 µs (quiet machine) | {lib['pair']:.1f} µs | {verdict(lib['pair'] <= 20)} |")
if 1000 in by_count:
    warm_1000 = by_count[1000]["warm_ms"]
    p(f"| named secrets: a look-up among 1,000 ≤ 10 ms warm (quiet machine) | {warm_1000:.2f} ms | "
      f"{verdict(warm_1000 <= 10)} |")
    if 10000 in by_count:
        # Linear growth: the time per record at 10,000 near that at 1,000.
        growth = (by_count[10000]["warm_ms"] / 10000) / (warm_1000 / 1000)
        p(f"| named secrets: µs per record at 10,000 ≤ 1.5 × at 1,000 (linear), warm | "
          f"{growth:.2f} × | {verdict(growth <= 1.5)} |")
p(f"| 16 MiB line: ≤ 1.2 × Nettle floor | {ratio_nettle:.2f} × | {verdict(ratio_nettle <= 1.2)} |")
p(f"| 16 MiB line: ≤ 1.2 × I/O floor | {ratio_16:.2f} × | {verdict(ratio_16 <= 1.2)} |")
p(f"| 16 MiB line: peak memory ≤ 72 MiB (4 × line + 8 MiB) | {mem16:.1f} MiB | {verdict(mem16 <= 72)} |")
p(f"| 16 MiB ≤ 18 × 1 MiB | {linear:.1f} × | {verdict(linear <= 18)} |")
p(f"| invalid EUC-JP: 1.6 MB ≤ 5 × 400 kB | {invalid_growth:.1f} × | {verdict(invalid_growth <= 5)} |")
worst = max(invalid_ratio.values())
p(f"| invalid text: ≤ 5 × valid text of the same length | {worst:.2f} × | {verdict(worst <= 5)} |")
p("")

micro = json.load(open(os.path.join(work, "micro.json")))
p("## Micro-benchmarks")
p("")
p("| benchmark | bytes | MiB/s |")
p("|---|---:|---:|")
for b in micro["benchmarks"]:
    name, size = b["name"].rsplit("/", 1)
    p(f"| {name} | {size} | {b.get('bytes_per_second', 0) / 1048576:.0f} |")
p("")

git_fill = os.path.join(work, "git-fill.txt")
if os.path.exists(git_fill):
    text = open(git_fill).read().rstrip()
    p("## git credential fill")
    p("")
    p("`bench/git_credential_fill`: `git credential fill` through")
    p("git-credential-pwprotect against git's own `store` helper (a plain-text")
    p("file), in turn, pair by pair. Goal: ≤ 1.3 ×. A helper named by a word")
    p("costs git a second git process that a built-in does without; the helper")
    p("that does nothing, named the same way, shows that floor.")
    p("")
    p("```")
    p(text)
    p("```")
    p("")
    for line in text.splitlines():
        m = re.search(r"^\s+(credential\.helper \S+).*ratio ([0-9.]+)$", line)
        if m and "nothing" not in line:
            ratio = float(m.group(2))
            p(f"- {m.group(1)}: {ratio:.2f} × ({verdict(ratio <= 1.3)})")
    p("")

notes = os.path.join(os.path.dirname(__file__), "performance-notes.md")
if os.path.exists(notes):
    p(open(notes).read().rstrip())
print("\n".join(out))
