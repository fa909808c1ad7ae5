#!/usr/bin/env python3
"""Start-up time with many installed extensions: exec of out/nimbra to the first answered /api/health
on an existing data folder that holds 100 registered extensions (each a folder with a manifest, a skill
file and a tool), side by side with the same data folder holding only the three built-ins.

Usage: bench/extensions_startup_bench.py [--runs N] [--binary out/nimbra] [--extensions 100]
"""
import argparse, json, os, shutil, sys, tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from startup_bench import free_port, start, stop, summary  # noqa: E402


def add_extensions(data, count):
    for i in range(count):
        folder = os.path.join(data, "extensions", "bench-ext-%03d" % i)
        os.makedirs(folder, exist_ok=True)
        manifest = {
            "name": "bench-ext-%03d" % i, "version": "1.0.%d" % i, "description": "基准扩展 %d" % i,
            "skills": [{"name": "技能 %d" % i, "description": "说明", "file": "SKILL.md"}],
            "tools": [{"name": "echo", "description": "回显", "command": "echo {msg}",
                       "parameters": {"type": "object", "properties": {"msg": {"type": "string"}}}}],
        }
        with open(os.path.join(folder, "manifest.json"), "w", encoding="utf-8") as f:
            json.dump(manifest, f, ensure_ascii=False, indent=2)
        with open(os.path.join(folder, "SKILL.md"), "w", encoding="utf-8") as f:
            f.write("# 技能 %d\n\n按规范输出。\n" % i)


def measure(binary, data, runs):
    out = []
    for _ in range(runs):
        p, ms = start(binary, data, free_port())
        out.append(ms)
        stop(p)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--extensions", type=int, default=100)
    ap.add_argument("--binary", default=os.path.join(os.path.dirname(__file__), "..", "out", "nimbra"))
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="nimbra-bench-")
    try:
        plain = os.path.join(tmp, "builtins-only")
        p, _ = start(a.binary, plain, free_port()); stop(p)

        many = os.path.join(tmp, "many")
        p, _ = start(a.binary, many, free_port()); stop(p)
        add_extensions(many, a.extensions)
        p, _ = start(a.binary, many, free_port()); stop(p)  # this start registers them
        registered = len([n for n in os.listdir(os.path.join(many, "extensions"))])

        print("%-20s %s" % ("built-ins only", summary(measure(a.binary, plain, a.runs))))
        print("%-20s %s" % ("%d extensions" % registered, summary(measure(a.binary, many, a.runs))))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
