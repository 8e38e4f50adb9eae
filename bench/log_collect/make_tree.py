"""Writes the benchmark's application data folder: log-like text files plus some incompressible
ones, in a few sub-folders, the same bytes on every run (fixed seed).
    make_tree.py <folder> <total MiB> <files>"""
import os
import random
import sys

folder, total_mib, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(20261216)
random_files = max(1, files // 30)
random_bytes = total_mib * (1 << 20) // 3  # a third incompressible
text_bytes = total_mib * (1 << 20) - random_bytes
levels = ["INFO", "INFO", "INFO", "WARNING", "ERROR"]
words = ("connect state changed management interface route added metric dns flush adapter tap "
         "helper update bundle request answered client session handshake renegotiation").split()


def text_file(size):
    lines = []
    written = 0
    while written < size:
        line = "%02d/12/2026 %02d:%02d:%02d -*- [%s] -*- %d -*- %s\n" % (
            rng.randint(1, 28), rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59),
            rng.choice(levels), rng.choice([30, 50003, 60002, 91004, 110012]),
            " ".join(rng.choice(words) for _ in range(rng.randint(4, 14))))
        lines.append(line)
        written += len(line)
    return "".join(lines).encode()[:size]


for i in range(files):
    sub = os.path.join(folder, "session-%02d" % (i % 30))
    os.makedirs(sub, exist_ok=True)
    if i < random_files:
        data = os.urandom(random_bytes // random_files)
        name = "capture-%04d.bin" % i
    else:
        data = text_file(text_bytes // (files - random_files))
        name = "service-%04d.log" % i
    with open(os.path.join(sub, name), "wb") as f:
        f.write(data)
