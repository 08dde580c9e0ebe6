#!/usr/bin/env python3
"""The documentation's own test: README.md and docs/*.md as a reader uses them.

    docs_test.py REPO BUILD_DIR WORK_DIR

1. Every relative link and image resolves: the file exists, and a `#anchor`
   names a heading of the file it points into. The README links every guide.
2. Every fenced block marked runnable, by the line `<!-- runnable -->` (or
   `<!-- runnable: OPTIONS -->`) right before its fence, runs as written:
   - sh, bash: run with bash -e, in order, in one scratch folder per page;
   - c, cpp: compiled with warnings as errors against include/unpack7z.h,
     and linked against the built library when they have a main().
   Options: `file=NAME` saves a C/C++ block as NAME in the scratch folder
   (a later shell block of the same page may use it; a program is linked
   to NAME without its extension), `win32` compiles it with the i686 MinGW
   compiler instead, `both` natively and with it (that compiler's part is
   skipped when it is not installed).

The scratch folder stands for the repository's root after a Linux build:
include/, examples/ and samples/ link to the repository, out/linux to the
build, and PATH starts with a folder holding copies of the built `unpack7z`
and its library, as an installed command finds it beside itself. The
command's default stub `setup-stub.exe` is there too, played by the Linux
console stub, so that `--make-setup` examples run without a Windows build.

Prints each failure, and ends with the line "docs: N passed, N failed".
"""
import os
import re
import shutil
import subprocess
import sys

MARKER = re.compile(r"^<!--\s*runnable(?::\s*(.*?))?\s*-->\s*$")
FENCE = re.compile(r"^(\s*)(```+|~~~+)\s*([\w+-]*)")
LINK = re.compile(r"!?\[(?:[^\]\[]|\[[^\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
INLINE_CODE = re.compile(r"(`+)(?:(?!\1).)+?\1")
SHELL = {"sh", "bash", "shell"}
C_LANGS = {"c": "c", "cpp": "c++", "c++": "c++", "cxx": "c++"}
BLOCK_TIMEOUT = 120


class Page:
    """One Markdown file: its prose lines, its fenced blocks and headings."""

    def __init__(self, path):
        self.path = path
        self.prose = []  # (line number, text) outside fences
        self.blocks = []  # dicts: line, lang, options, text
        self.headings = []
        lines = open(path, encoding="utf-8").read().split("\n")
        fence = None
        pending = None  # options of a marker waiting for its fence
        body = []
        for number, line in enumerate(lines, 1):
            if fence is not None:
                if line.strip().startswith(fence[1]) and line.strip().strip(fence[1][0]) == "":
                    if fence[3] is not None:
                        self.blocks.append(dict(line=fence[0], lang=fence[2],
                                                options=fence[3], text="\n".join(body) + "\n"))
                    fence = None
                else:
                    indent = fence[4]
                    body.append(line[indent:] if line.startswith(" " * indent) else line)
                continue
            opened = FENCE.match(line)
            if opened:
                fence = (number, opened.group(2), opened.group(3).lower(), pending,
                         len(opened.group(1)))
                pending = None
                body = []
                continue
            marked = MARKER.match(line)
            if marked:
                pending = parse_options(marked.group(1) or "")
                continue
            if pending is not None and line.strip():
                self.blocks.append(dict(line=number, lang=None, options=pending, text=""))
                pending = None
            self.prose.append((number, line))
            heading = HEADING.match(line)
            if heading:
                self.headings.append(heading.group(2))

    def anchors(self):
        seen = {}
        result = set()
        for text in self.headings:
            slug = slugify(text)
            count = seen.get(slug, 0)
            seen[slug] = count + 1
            result.add(slug if count == 0 else f"{slug}-{count}")
        return result


def parse_options(text):
    options = {}
    for word in text.split():
        key, _, value = word.partition("=")
        options[key] = value or True
    return options


def slugify(heading):
    """The anchor a Markdown renderer (GitHub's rules) gives a heading."""
    text = re.sub(r"`([^`]*)`", r"\1", heading)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = text.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


class Run:
    def __init__(self, repo, build, work):
        self.repo = repo
        self.build = build
        self.work = work
        self.passed = 0
        self.failed = 0
        self.skipped = 0
        self.pages = {}

    def page(self, path):
        path = os.path.realpath(path)
        if path not in self.pages:
            self.pages[path] = Page(path)
        return self.pages[path]

    def fail(self, where, message):
        self.failed += 1
        print(f"FAIL {os.path.relpath(where[0], self.repo)}:{where[1]}: {message}")

    def check(self, ok, where, message):
        if ok:
            self.passed += 1
        else:
            self.fail(where, message)

    # --- links -------------------------------------------------------------

    def check_links(self, page):
        folder = os.path.dirname(page.path)
        for number, line in page.prose:
            for target in LINK.findall(INLINE_CODE.sub("", line)):
                if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                    continue  # a URL
                where = (page.path, number)
                file_part, _, anchor = target.partition("#")
                linked = os.path.normpath(os.path.join(folder, file_part)) if file_part \
                    else page.path
                if not os.path.exists(linked):
                    self.fail(where, f"link to a missing file: {target}")
                    continue
                if not linked.startswith(self.repo + os.sep):
                    self.fail(where, f"link out of the repository: {target}")
                    continue
                if anchor:
                    if not linked.endswith(".md"):
                        self.fail(where, f"anchor into a file that is no page: {target}")
                        continue
                    self.check(anchor in self.page(linked).anchors(), where,
                               f"no heading for the anchor: {target}")
                else:
                    self.passed += 1

    def check_map(self, readme, guides):
        linked = set()
        for _, line in readme.prose:
            for target in LINK.findall(line):
                linked.add(os.path.normpath(os.path.join(self.repo, target.partition("#")[0])))
        for guide in guides:
            self.check(guide in linked, (readme.path, 1),
                       f"the README's map does not lead to {os.path.relpath(guide, self.repo)}")

    # --- runnable blocks -----------------------------------------------------

    def scratch(self, page):
        name = os.path.relpath(page.path, self.repo).replace(os.sep, "_").removesuffix(".md")
        root = os.path.join(self.work, name)
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(os.path.join(root, "out"))
        for folder in ("include", "examples", "samples"):
            os.symlink(os.path.join(self.repo, folder), os.path.join(root, folder))
        os.symlink(self.build, os.path.join(root, "out", "linux"))
        return root

    def tools(self):
        """A folder with the command, its library and the stubs, as installed."""
        bin_dir = os.path.join(self.work, "bin")
        shutil.rmtree(bin_dir, ignore_errors=True)
        os.makedirs(bin_dir)
        for name in ("unpack7z", "libunpack7z.so", "setup-stub"):
            shutil.copy(os.path.join(self.build, name), os.path.join(bin_dir, name))
        shutil.copy(os.path.join(self.build, "setup-stub"), os.path.join(bin_dir, "setup-stub.exe"))
        return bin_dir

    def run_blocks(self, page, bin_dir):
        runnable = [block for block in page.blocks if block["options"] is not None]
        if not runnable:
            return
        root = self.scratch(page)
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""),
                   LC_ALL="C.UTF-8")
        for index, block in enumerate(runnable, 1):
            where = (page.path, block["line"])
            lang = block["lang"]
            if lang is None:
                self.fail(where, "a runnable marker without a fenced block after it")
            elif lang in SHELL:
                self.run_shell(block, index, root, env, where)
            elif lang in C_LANGS:
                self.compile(block, index, root, env, where, bin_dir)
            else:
                self.fail(where, f"a runnable block of a kind this test cannot run: '{lang}'")

    def run_shell(self, block, index, root, env, where):
        script = os.path.join(root, f".block-{index}.sh")
        with open(script, "w", encoding="utf-8") as file:
            file.write(block["text"])
        self.report(where, ["bash", "-e", "-o", "pipefail", script], root, env)

    def compile(self, block, index, root, env, where, bin_dir):
        lang = C_LANGS[block["lang"]]
        options = block["options"]
        name = options.get("file") or f"example-{index}.{'c' if lang == 'c' else 'cpp'}"
        source = os.path.join(root, name)
        with open(source, "w", encoding="utf-8") as file:
            file.write(block["text"])
        standard = ["-std=c11"] if lang == "c" else ["-std=c++17"]
        warnings = ["-Wall", "-Wextra", "-Werror", "-pedantic"]
        if options.get("win32") or options.get("both"):
            compiler = "i686-w64-mingw32-" + ("gcc" if lang == "c" else "g++")
            if shutil.which(compiler) is None:
                self.skipped += 1
                print(f"SKIP {os.path.relpath(where[0], self.repo)}:{where[1]}: no {compiler}")
            else:
                self.report(where, [compiler, *standard, *warnings, "-Iinclude", "-c", name,
                                    "-o", name + ".win32.o"], root, env)
            if not options.get("both"):
                return
        compiler = "cc" if lang == "c" else "c++"
        if re.search(r"\bint\s+main\s*\(", block["text"]):
            program = os.path.splitext(name)[0]
            self.report(where, [compiler, *standard, *warnings, "-Iinclude", name, "-o", program,
                                "-L" + bin_dir, "-lunpack7z", "-Wl,-rpath," + bin_dir], root, env)
        else:
            self.report(where, [compiler, *standard, *warnings, "-Iinclude", "-c", name,
                                "-o", name + ".o"], root, env)

    def report(self, where, command, cwd, env):
        try:
            done = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  timeout=BLOCK_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail(where, f"did not finish in {BLOCK_TIMEOUT} s: {' '.join(command)}")
            return
        if done.returncode == 0:
            self.passed += 1
            return
        output = done.stdout.decode("utf-8", "replace").rstrip().split("\n")
        self.fail(where, f"exit {done.returncode}: {' '.join(command)}\n    " +
                  "\n    ".join(output[-15:]))


def main():
    if len(sys.argv) != 4:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 64
    repo, build, work = (os.path.realpath(argument) for argument in sys.argv[1:])
    os.makedirs(work, exist_ok=True)
    run = Run(repo, build, work)
    docs = os.path.join(repo, "docs")
    guides = sorted(os.path.join(docs, name) for name in os.listdir(docs) if name.endswith(".md"))
    readme = run.page(os.path.join(repo, "README.md"))
    pages = [readme] + [run.page(guide) for guide in guides]
    run.check_map(readme, guides)
    bin_dir = run.tools()
    for page in pages:
        run.check_links(page)
        run.run_blocks(page, bin_dir)
    skipped = f", {run.skipped} skipped" if run.skipped else ""
    print(f"docs: {run.passed} passed, {run.failed} failed{skipped}")
    return 1 if run.failed else 0


if __name__ == "__main__":
    sys.exit(main())
