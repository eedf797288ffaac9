#!/usr/bin/env python3
"""The kit's documents name only what the kit holds.

Installs the kit, then reads every Markdown document in it (README.md,
CHANGES.md, doc/*.md) word by word. A word fails when it names
  - the build tree (build/...);
  - a path under one of the kit's own folders (bin/, sample/, vcodec/, ...)
    that the kit does not hold (a path may be given from its end, as an
    include names vcodec/vcodec.h for vcodec/include/vcodec/vcodec.h);
  - a file or folder of the source tree that the kit does not hold (by its
    path, its end, or a file's name);
  - in code, a CMake target, function or variable of the source tree that the
    kit's package does not define (vcodec_control, orv_add_gtest,
    ORV_VOXCAP_DLL);
  - a relative link that leads nowhere in the kit.
    kit_docs_test.py BUILD_DIR SOURCE_DIR
"""
import os
import re
import subprocess
import sys
import tempfile

FILE_KINDS = ("dll", "exe", "h", "c", "cpp", "hpp", "lib", "a", "def", "tlb", "json", "wav", "md", "cmake", "sh",
              "py", "txt", "idl", "rc", "rgs", "svg", "png", "zip", "in")
# The source tree's folders that no document of the kit may name.
SKIPPED = ("build", ".git", "__pycache__")
# File names the documents give to the reader's own files.
READERS_OWN = ("main.cpp",)


def tree_names(source):
    paths = set()
    for root, dirs, files in os.walk(source):
        rel = os.path.relpath(root, source)
        dirs[:] = [d for d in dirs if not any(d == s or d.startswith(s + "-") for s in SKIPPED)]
        if rel != ".":
            paths.add(rel.replace(os.sep, "/"))
        for f in files:
            paths.add(os.path.normpath(os.path.join(rel, f)).replace(os.sep, "/"))
    return paths


def kit_names(kit):
    paths = set()
    for root, dirs, files in os.walk(kit):
        rel = os.path.relpath(root, kit)
        if rel != ".":
            paths.add(rel.replace(os.sep, "/"))
        for f in files:
            paths.add(os.path.normpath(os.path.join(rel, f)).replace(os.sep, "/"))
    return paths


def cmake_identifiers(files):
    names = set()
    patterns = [r"\b(?:add_executable|add_library|add_custom_target|orv_add_gtest)\(\s*([A-Za-z_][\w:.-]*)",
                r"\b(?:function|macro)\(\s*([A-Za-z_]\w*)",
                r"\bset\(\s*([A-Z][A-Za-z0-9_]*_[A-Za-z0-9_]+)\b"]
    for path in files:
        try:
            text = open(path, encoding="utf-8", errors="replace").read()
        except OSError:
            continue
        for p in patterns:
            names.update(m.group(1) for m in re.finditer(p, text))
    # A keyword of a command's signature (NAME, COMMAND) is no name of ours.
    return {n for n in names if not re.fullmatch(r"[A-Z]+", n)}


def cmake_files(root, exclude=()):
    for r, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not any(d == s or d.startswith(s + "-") for s in SKIPPED)]
        for f in files:
            path = os.path.join(r, f)
            if (f == "CMakeLists.txt" or f.endswith(".cmake")) and not any(path.startswith(e) for e in exclude):
                yield path


def ends_with(paths, tail):
    return any(p == tail or p.endswith("/" + tail) for p in paths)


def code_spans(text):
    """The text of inline code and of fenced code blocks."""
    spans = re.findall(r"^```[^\n]*\n(.*?)^```", text, re.S | re.M)
    prose = re.sub(r"^```[^\n]*\n.*?^```", "", text, flags=re.S | re.M)
    spans += re.findall(r"`([^`\n]+)`", prose)
    return spans


def words(text):
    for w in re.split(r"[\s`'\"()\[\]{},;=|<>*]+", text):
        w = w.strip(".:!?")
        if w:
            yield w


def main():
    build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with tempfile.TemporaryDirectory() as tmp:
        kit = os.path.join(tmp, "kit")
        subprocess.run(["cmake", "--install", build, "--prefix", kit, "--component", "kit"], check=True,
                       stdout=subprocess.DEVNULL)
        held = kit_names(kit)
        tops = {p for p in held if "/" not in p and os.path.isdir(os.path.join(kit, p))}
        stems = {os.path.basename(p).split(".")[0] for p in held}
        basenames = {os.path.basename(p) for p in held}
        tree = tree_names(source) - held
        tree_basenames = {os.path.basename(p) for p in tree if os.path.isfile(os.path.join(source, p))}
        kit_ids = cmake_identifiers(os.path.join(kit, p) for p in held if p.endswith(".cmake"))
        tree_ids = cmake_identifiers(cmake_files(source, exclude=(os.path.join(source, "tools", "kit"),)))
        documents = sorted(p for p in held if p.endswith(".md"))
        problems = []
        for doc in documents:
            text = open(os.path.join(kit, doc), encoding="utf-8").read()
            code = " ".join(code_spans(text))

            def bad(word, why):
                problems.append(f"{doc}: {word}: {why}")

            for w in set(words(text)):
                if "\\" in w or "://" in w or w.startswith(("-", "%", "/")):
                    continue
                # A source line is named as path:line.
                path = re.sub(r"^(\$\w+/|\.\./|\./)+", "", re.sub(r":\d+$", "", w)).rstrip("/")
                if not path or path.startswith("$"):
                    continue
                if "/" in path:
                    if path == "build" or path.startswith("build/"):
                        bad(w, "the build tree")
                    elif path.split("/")[0] in tops:
                        if not ends_with(held, path):
                            bad(w, "the kit holds no such path")
                    elif ends_with(tree, path) and not ends_with(held, path):
                        bad(w, "a path of the source tree, not of the kit")
                elif re.fullmatch(r"[\w.+-]+\.(" + "|".join(FILE_KINDS) + ")", path):
                    if path in tree_basenames and path not in basenames and path not in READERS_OWN:
                        bad(w, "a file of the source tree, not of the kit")
            for w in set(words(code)):
                if w in tree_ids and w not in kit_ids and w not in stems and w not in basenames:
                    bad(w, "a CMake name of the source tree, not of the kit's package")
            for target in re.findall(r"\]\(([^)#\s]+)", text):
                if "://" in target:
                    continue
                if not os.path.exists(os.path.normpath(os.path.join(kit, os.path.dirname(doc), target))):
                    bad(target, "a link that leads nowhere in the kit")
        for p in sorted(set(problems)):
            print("FAIL:", p)
        print(f"{len(documents)} documents of the kit read: {', '.join(documents)}")
        return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
