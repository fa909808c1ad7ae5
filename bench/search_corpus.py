#!/usr/bin/env python3
"""Makes the code-search corpus: 100000 source-like files (about 1 GB) in 100 folders, every file with
a suffix search_code reads, a few rare tokens planted for the benchmark's patterns. Written to /tmp,
never to the repository; a second run keeps an existing corpus of the same size.

    bench/search_corpus.py [--dir /tmp/nimbra-search-corpus] [--files 100000]

Planted (each line once, in distinct files): "zqxvortexkey" 120 times, "wombatquill" 60 times,
"vombatquill" 30 times, so every benchmark pattern has fewer than 200 hits and the whole corpus is read.
"""
import argparse
import os
import random
import sys

SUFFIXES = [".c", ".cpp", ".css", ".go", ".h", ".html", ".java", ".js", ".json", ".jsx", ".md", ".ps1", ".py",
            ".rs", ".sh", ".sql", ".toml", ".ts", ".tsx", ".txt", ".yaml", ".yml"]
WORDS = ("alpha beta gamma delta config value result buffer index count parse render update request "
         "response handler stream token model session project folder worker thread queue event error "
         "status output input offset length cursor widget layout memory budget summary").split()
KEYWORDS = ["if", "for", "while", "return", "const", "let", "def", "fn", "int", "auto", "struct", "class"]
COMMENTS = ["// 读取配置并返回结果", "# 处理用户请求", "/* 计算缓冲区长度 */", "-- 统计会话数量", "// TODO: handle the error path"]


def line_pool(rng, n=6000):
    pool = []
    for _ in range(n):
        kind = rng.random()
        a, b, c = rng.choice(WORDS), rng.choice(WORDS), rng.choice(WORDS)
        indent = " " * (2 * rng.randint(0, 4))
        if kind < 0.1:
            pool.append(indent + rng.choice(COMMENTS))
        elif kind < 0.5:
            pool.append(f"{indent}{rng.choice(KEYWORDS)} {a}_{b} = {c}({a}, {rng.randint(0, 9999)});")
        elif kind < 0.8:
            pool.append(f"{indent}{a}.{b}({c}_{rng.randint(0, 99)}, \"{a} {b} {c}\");")
        elif kind < 0.95:
            pool.append(f"{indent}}}")
        else:
            pool.append("")
    return pool


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default="/tmp/nimbra-search-corpus")
    ap.add_argument("--files", type=int, default=100000)
    ap.add_argument("--size", type=int, default=10240, help="average file size in bytes")
    args = ap.parse_args()
    stamp = os.path.join(args.dir, ".corpus-done")
    if os.path.exists(stamp) and open(stamp).read().strip() == f"{args.files} {args.size}":
        print(f"corpus ready in {args.dir}")
        return
    rng = random.Random(20240512)
    pool = line_pool(rng)
    planted = {}
    picks = rng.sample(range(args.files), 210)
    for i, f in enumerate(picks):
        planted[f] = "zqxvortexkey" if i < 120 else ("wombatquill" if i < 180 else "vombatquill")
    total = 0
    for f in range(args.files):
        folder = os.path.join(args.dir, f"pkg{f % 100:02d}", f"mod{(f // 100) % 10}")
        os.makedirs(folder, exist_ok=True)
        target = int(args.size * (0.5 + rng.random()))
        lines, size = [], 0
        while size < target:
            ln = rng.choice(pool)
            lines.append(ln)
            size += len(ln.encode()) + 1
        if f in planted:
            lines.insert(rng.randrange(len(lines)), f"    let marker = \"{planted[f]}\";  // planted")
        data = ("\n".join(lines) + "\n").encode()
        total += len(data)
        with open(os.path.join(folder, f"file{f:06d}{SUFFIXES[f % len(SUFFIXES)]}"), "wb") as out:
            out.write(data)
        if f % 10000 == 0:
            print(f"{f} files, {total / 1e6:.0f} MB", file=sys.stderr)
    with open(stamp, "w") as s:
        s.write(f"{args.files} {args.size}\n")
    print(f"corpus ready in {args.dir}: {args.files} files, {total / 1e9:.2f} GB")


if __name__ == "__main__":
    main()
