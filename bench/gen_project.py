#!/usr/bin/env python3
"""Writes a reproducible project tree for the packaging benchmark.

The same seed and size always give the same bytes: many small source-like files, a few large
ones, part compressible (text, a file-system image with zero runs), part incompressible
(model weights, binary assets).

--layout small-large writes a fixed shape instead of a size: 2,000 small text files of about
1.4 KB (700 to 2,100 bytes) and six 24 MiB files, three of them random and three repetitive
text. --layout incompressible writes only what deflate cannot shrink: media-like random files
and gzip-compressed text files.
"""
import argparse
import gzip
import hashlib
import os
import random
import shutil

CHUNK = 1 << 20

DESCRIPTOR = """descriptor-schema-version: "2.2"
info:
  name: benchapp
  version: "1.0"
app:
  type: paas
  cpuarch: x86_64
  startup:
    runtime: python
    runtime-version: "3.9"
    target: app/main.py
"""


class Source:
    def __init__(self, seed):
        self.seed = seed
        rng = random.Random(seed)
        letters = "abcdefghijklmnopqrstuvwxyz_"
        words = ["".join(rng.choices(letters, k=rng.randint(2, 11))) for _ in range(3000)]
        words += ["def", "return", "import", "self", "class", "if", "else:", "for", "in", "None",
                  "=", "(", ")", ":", "\n", "\n    ", "\n        ", "#", "0", "1", "\"\"\""]
        parts = rng.choices(words, k=900_000)
        self.pool = " ".join(parts).encode()
        self.rng = rng

    def text(self, n):
        out = bytearray()
        while len(out) < n:
            start = self.rng.randrange(len(self.pool) - 70_000)
            out += self.pool[start:start + self.rng.randint(4_000, 64_000)]
        return bytes(out[:n])

    def noise(self, key, n):
        out = bytearray()
        i = 0
        while len(out) < n:
            out += hashlib.shake_256(f"{self.seed}/{key}/{i}".encode()).digest(min(CHUNK, n - len(out)))
            i += 1
        return bytes(out)


def write_file(path, chunks):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        for c in chunks:
            f.write(c)


def big_file(src, root, name, size, kind):
    path = os.path.join(root, name)

    def chunks():
        left, i = size, 0
        while left > 0:
            n = min(CHUNK, left)
            if kind == "noise":
                yield src.noise(name, n)
            elif kind == "text":
                yield src.text(n)
            else:  # image: zero runs, text and binary stretches, as in a file-system image
                pick = src.rng.random()
                if pick < 0.3:
                    yield bytes(n)
                elif pick < 0.7:
                    yield src.text(n)
                else:
                    yield src.noise(f"{name}/{i}", n)
            left -= n
            i += 1
    write_file(path, chunks())


def small_files(src, root, budget, prefix, ext, lo, hi, kind):
    used, i = 0, 0
    while used < budget:
        n = min(src.rng.randint(lo, hi), budget - used)
        name = f"{prefix}/pkg{i // 200:03d}/mod{i:05d}{ext}"
        data = src.text(n) if kind == "text" else src.noise(name, n)
        write_file(os.path.join(root, name), [data])
        used += n
        i += 1
    return i


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("root")
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--layout", choices=["mixed", "small-large", "incompressible"], default="mixed")
    ap.add_argument("--descriptor", help="package.yaml to copy in place of the built-in one")
    args = ap.parse_args()

    if os.path.exists(args.root):
        shutil.rmtree(args.root)
    os.makedirs(args.root)
    src = Source(args.seed)
    total = args.size_mib << 20
    share = lambda f: int(total * f)

    if args.descriptor:
        shutil.copyfile(args.descriptor, os.path.join(args.root, "package.yaml"))
    else:
        write_file(os.path.join(args.root, "package.yaml"), [DESCRIPTOR.encode()])
    write_file(os.path.join(args.root, "app", "main.py"), [b"print('hello')\n"])

    files = 2
    if args.layout == "small-large":
        for i in range(2000):
            name = f"src/pkg{i // 100:02d}/mod{i:04d}.py"
            write_file(os.path.join(args.root, name), [src.text(src.rng.randint(700, 2100))])
        for i in range(6):
            kind = "noise" if i % 2 == 0 else "text"
            big_file(src, args.root, f"data/blob-{i}.{'bin' if kind == 'noise' else 'txt'}", 24 << 20, kind)
        print(files + 2006)
        return
    if args.layout == "incompressible":
        files += small_files(src, args.root, share(0.60), "media", ".bin", 1 << 20, 32 << 20, "noise")
        used, i = 0, 0
        while used < share(0.40):
            data = gzip.compress(src.text(src.rng.randint(256 << 10, 12 << 20)), compresslevel=6, mtime=0)
            write_file(os.path.join(args.root, f"dist/part{i:04d}.gz"), [data])
            used += len(data)
            i += 1
        print(files + i)
        return
    files += small_files(src, args.root, share(0.20), "lib", ".py", 512, 48 << 10, "text")
    files += small_files(src, args.root, share(0.05), "assets", ".bin", 4 << 10, 256 << 10, "noise")
    for name, frac, kind in [("models/model-1.bin", 0.25, "noise"), ("models/model-2.bin", 0.15, "noise"),
                             ("data/corpus-1.txt", 0.12, "text"), ("data/corpus-2.txt", 0.08, "text"),
                             ("rootfs/rootfs.img", 0.15, "image")]:
        big_file(src, args.root, name, share(frac), kind)
        files += 1
    print(files)


if __name__ == "__main__":
    main()
