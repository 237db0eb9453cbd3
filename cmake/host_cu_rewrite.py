#!/usr/bin/env python3
"""Prepares a CUDA source for the host backend's C++ compiler.

CUDA's `extern __shared__ T name[];` names the block's dynamic shared memory, which the host backend
keeps per block in its runtime. Each such declaration becomes a pointer to that memory: at block scope a
local constant, at namespace scope a macro (the name means the same memory in every kernel of the file).
Everything else is copied unchanged, line for line, and a #line directive keeps diagnostics and
debug information pointing at the original file.

usage: host_cu_rewrite.py <input.cu> <output.cpp>
"""
import os
import re
import sys

DECLARATION = re.compile(
    r"extern\s+__shared__\s+(?:__align__\s*\(\s*\d+\s*\)\s+)?"
    r"(?P<type>[A-Za-z_][\w:<>, ]*?)\s*(?:__align__\s*\(\s*\d+\s*\)\s*)?"
    r"\b(?P<name>[A-Za-z_]\w*)\s*\[\s*\]\s*;")
RUNTIME_MEMORY = "::varnix::gpu_host::detail::DynamicSharedMemory()"


def code_mask(text):
    """A copy of `text` with comments, string and character literals blanked (newlines kept)."""
    out = list(text)
    i, n = 0, len(text)
    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
        elif text[i] in "\"'":
            quote, j = text[i], i + 1
            while j < n and text[j] != quote and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
        else:
            i += 1
            continue
        for k in range(i, j):
            if out[k] != "\n":
                out[k] = " "
        i = j
    return "".join(out)


def namespace_scope_at(code, position):
    """True when `position` lies outside every function and class body."""
    stack = []
    statement_start = 0
    for i in range(position):
        c = code[i]
        if c == "{":
            head = code[statement_start:i]
            stack.append(bool(re.search(r'\bnamespace\b|\bextern\s*"C"', head)) or
                         bool(re.search(r"\bextern\s+$", head)))
            statement_start = i + 1
        elif c == "}":
            if stack:
                stack.pop()
            statement_start = i + 1
        elif c == ";":
            statement_start = i + 1
    return all(stack)


def rewrite(text):
    code = code_mask(text)
    pieces, last = [], 0
    for match in DECLARATION.finditer(code):
        kind, name = match.group("type").strip(), match.group("name")
        pointer = f"static_cast<{kind}*>({RUNTIME_MEMORY})"
        if namespace_scope_at(code, match.start()):
            line_start = text.rfind("\n", 0, match.start()) + 1
            line_end = text.find("\n", match.end())
            line_end = len(text) if line_end < 0 else line_end
            if text[line_start:match.start()].strip() or text[match.end():line_end].strip():
                raise SystemExit(f"host_cu_rewrite: put `extern __shared__ ... {name}[];` on a line of its own")
            pieces.append(text[last:line_start])
            pieces.append(f"#define {name} ({pointer})")
            last = line_end
        else:
            pieces.append(text[last:match.start()])
            # A declaration spread over several lines keeps them, so later line numbers stay right.
            pieces.append(f"{kind}* const {name} = {pointer};" + "\n" * text.count("\n", match.start(), match.end()))
            last = match.end()
    pieces.append(text[last:])
    return "".join(pieces)


def main():
    source, target = sys.argv[1], sys.argv[2]
    with open(source, encoding="utf-8") as f:
        text = f.read()
    escaped = source.replace("\\", "\\\\").replace('"', '\\"')
    result = f'#line 1 "{escaped}"\n' + rewrite(text)
    try:
        with open(target, encoding="utf-8") as f:
            if f.read() == result:
                return
    except FileNotFoundError:
        os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
    with open(target, "w", encoding="utf-8") as f:
        f.write(result)


if __name__ == "__main__":
    main()
