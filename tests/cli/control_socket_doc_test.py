#!/usr/bin/python3
"""The control socket is described twice: docs/control-socket.md (the
source) and the man page norbeckd-control(7).  Every name the Markdown
gives in code (commands, keys, error codes, kinds, paths) and every request
line of its examples must appear in the man page, and each name in the
first column of a table (a key, an error code) as the tag of a paragraph
there, so that a key added to one is not forgotten in the other.

usage: control_socket_doc_test.py MARKDOWN MANPAGE
"""
import re
import sys


def man_text(roff: str) -> str:
    """The page's words with the escapes that stand for plain characters
    replaced and the font changes dropped."""
    text = roff.replace("\\-", "-").replace("\\(dq", '"').replace("\\(aq", "'")
    text = text.replace("\\e", "\\")
    return re.sub(r"\\f[BIRP]", "", text)


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        markdown = re.sub(r"<!--.*?-->", "", f.read(), flags=re.S)
    with open(sys.argv[2], encoding="utf-8") as f:
        man = man_text(f.read())
    names = set()
    for token in re.findall(r"`([^`\n]+)`", markdown):
        # Names and paths, not whole JSON examples or other documents.
        if re.fullmatch(r"[A-Za-z0-9_./\[\] =-]+", token) and not token.endswith(".md"):
            names.add(token)
    names.update(re.findall(r"^### (\S+)$", markdown, re.M))
    requests = set(re.findall(r"^    (\{\"cmd\".*\})$", markdown, re.M))
    missing = sorted(n for n in names | requests if n not in man)
    # Table rows: | `key`, `other` | meaning |; the man page tags them (.TP).
    tags = set()
    for tag in re.findall(r"^\.TP\n(.*)$", man, re.M):
        tags.update(re.findall(r"[A-Za-z0-9_-]+", tag))
    for row in re.findall(r"^\| ([^|]*`[^|]*) \|", markdown, re.M):
        missing += sorted(f"{n} (as a tagged paragraph)" for n in re.findall(r"`([^`]+)`", row)
                          if n not in tags)
    if missing:
        print(f"{sys.argv[2]} lacks what {sys.argv[1]} describes:", file=sys.stderr)
        for n in missing:
            print(f"  {n}", file=sys.stderr)
        return 1
    print(f"{len(names)} names and {len(requests)} requests of {sys.argv[1]} are in {sys.argv[2]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
