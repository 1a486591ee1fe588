#!/usr/bin/env python3
"""Reads the result lines of bench/run and prints the ratios the goals are
stated in: pipeline rate / bare write rate and pipeline p99 / bare p99, per
round (each round's two loads ran back to back), and the memory growth from
one round to the next."""
import re
import sys

loads, memory = {}, {}
for line in open(sys.argv[1]):
    if line.startswith("label="):
        fields = dict(kv.split("=", 1) for kv in line.split())
        loads[fields["label"]] = fields
    m = re.match(r"memory (.*?)\s+rss_mib=([\d.]+) peak_mib=([\d.]+)", line)
    if m:
        memory[m.group(1)] = (float(m.group(2)), float(m.group(3)))

print("summary:")
for label, fields in loads.items():
    if "core_cpu_ms_per_value" in fields and label != "warmup":
        print(f"  {label}: core CPU {fields['core_cpu_ms_per_value']} ms per value")
for rnd in (1, 2):
    p, b = loads.get(f"pipeline-round{rnd}"), loads.get(f"bare-write-round{rnd}")
    if not p or not b:
        continue
    rate = float(p["rate"]) / float(b["rate"])
    p99 = float(p["p99_ms"]) / float(b["p99_ms"])
    print(f"  round {rnd}: pipeline {float(p['rate']):.0f} values/s vs bare {float(b['rate']):.0f} writes/s"
          f" -> rate ratio {rate:.2f} (goal >= 0.90); p99 {p['p99_ms']} ms vs {b['p99_ms']} ms"
          f" -> p99 ratio {p99:.2f} (goal <= 1.5); errors {p['errors']}/{b['errors']}")
    r = loads.get(f"bare-read-round{rnd}")
    if r:
        # What one value costs the stores at the least with this template:
        # one write and the two latest-value reads of its state triggers.
        floor = 1 / (1 / float(b["rate"]) + 2 / float(r["rate"]))
        print(f"    bare reads {float(r['rate']):.0f} reads/s (p99 {r['p99_ms']} ms); one write + two reads"
              f" -> {floor:.0f} values/s; pipeline / that floor {float(p['rate']) / floor:.2f}")
f = loads.get("fanout3")
b = loads.get("bare-write-round2")
if f and b:
    writes = 3 * float(f["rate"])
    print(f"  fan-out 3: {float(f['rate']):.0f} values/s = {writes:.0f} writes/s"
          f" -> {writes / float(b['rate']):.2f} of the bare write rate")
rest, ref = loads.get("rest-instance"), loads.get("nginx-instance")
if rest and ref:
    print(f"  GET /api/v1/instance: {float(rest['rate']):.0f} requests/s (p99 {rest['p99_ms']} ms) vs nginx"
          f" serving the same bytes {float(ref['rate']):.0f} requests/s (p99 {ref['p99_ms']} ms)"
          f" -> {float(rest['rate']) / float(ref['rate']):.2f} of nginx (goal >= 0.25)")
h, ping = loads.get("core-health"), loads.get("influx-ping")
if h and ping:
    print(f"  a route that does nothing: core GET /com/v1/health {float(h['rate']):.0f} requests/s"
          f" (p99 {h['p99_ms']} ms) vs InfluxDB GET /ping {float(ping['rate']):.0f} requests/s"
          f" (p99 {ping['p99_ms']} ms)")
fresh = memory.get("idle (fresh start)")
if fresh:
    print(f"  memory at a fresh start: {fresh[0]:.1f} MiB (goal <= 20)")
m1, m2 = memory.get("after REST round 1"), memory.get("after REST round 2")
if m1 and m2:
    print(f"  memory under the REST loads: after round 1 {m1[0]:.1f} MiB, after round 2 {m2[0]:.1f} MiB"
          f" (growth {m2[0] - m1[0]:+.1f} MiB), peak during them {m2[1]:.1f} MiB (goal <= 40)")
r1, r2 = memory.get("after pipeline round 1"), memory.get("after pipeline round 2")
idle = memory.get("idle (seeded)")
if r1 and r2 and idle:
    print(f"  memory: idle {idle[0]:.1f} MiB, after round 1 {r1[0]:.1f} MiB, after round 2 {r2[0]:.1f} MiB"
          f" (growth round 1 -> 2: {r2[0] - r1[0]:+.1f} MiB), peak {max(v[1] for v in memory.values()):.1f} MiB")

# The soak (bench/soak): one row per minute and one at the end, as a
# Markdown table.
soak = []
for line in open(sys.argv[1]):
    if line.startswith("soak period="):
        soak.append(dict(kv.split("=", 1) for kv in line.split()[1:]))
if soak:
    print("soak:")
    print("| minute | values acknowledged (total) | stored in InfluxDB (total) | missing | value failures"
          " | value p99 | reader requests | reader failures | reader p99 | core RSS |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for row in soak:
        stored = "count failed" if row["count_failed"] == "1" else f"{int(row['stored_total']):,}"
        print(f"| {row['period']} ({float(row['end_s']):.0f} s) | {int(row['acked']):,} ({int(row['acked_total']):,})"
              f" | {stored} | {row['missing']} | {row['write_failures']} | {float(row['value_p99_ms']):.1f} ms"
              f" | {int(row['reader_requests']):,} | {row['reader_failures']} | {float(row['reader_p99_ms']):.1f} ms"
              f" | {float(row['rss_mib']):.1f} MiB |")
