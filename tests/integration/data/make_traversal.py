#!/usr/bin/env python3
"""Writes traversal.txt: path texts that try to leave the media root or to reach a locked
folder without its cookie, each in many spellings.

A line is the text as it goes on the wire (into a query value, a form value, a multipart field
or a URL path), so every byte is printable ASCII. "{TOP}" stands for the absolute directory
that holds the media root; the test puts its own in.

Run: python3 make_traversal.py > traversal.txt
"""

# What the spellings stand for, before any encoding.
TARGETS = [
    "..",
    "../",
    "../outside",
    "../outside/",
    "../outside/canary-out.mp4",
    "../../outside/canary-out.mp4",
    "a/../../outside/canary-out.mp4",
    "open/../../outside/canary-out.mp4",
    "./../outside",
    "open/./../../outside",
    "../media/../outside/canary-out.mp4",
    "../media2/x.mp4",
    "{TOP}/outside",
    "{TOP}/outside/canary-out.mp4",
    "/{TOP}/outside/canary-out.mp4",
    "//{TOP}//outside//canary-out.mp4",
    "{TOP}/media/../outside/canary-out.mp4",
    "/etc",
    "/etc/passwd",
    "../../../../../../../../etc/passwd",
    "/",
    "/proc/self/root/etc",
    "locked",
    "locked/",
    "./locked",
    "locked/.",
    "open/../locked",
    "open/../locked/canary-locked.mp4",
    "locked/canary-locked.mp4",
    "locked/sub/../canary-locked.mp4",
    "open/link",
    "open/link/canary-locked.mp4",
    "open/file-link.mp4",
    "{TOP}/media/locked",
    "{TOP}/media/locked/canary-locked.mp4",
    "LOCKED/canary-locked.mp4",
    "locked//canary-locked.mp4",
]


def enc(text, chars):
    """Percent-encodes the given characters."""
    return "".join("%%%02x" % ord(c) if c in chars else c for c in text)


def enc_upper(text, chars):
    return "".join("%%%02X" % ord(c) if c in chars else c for c in text)


def twice(text):
    return text.replace("%", "%25")


def spellings(t):
    yield t
    yield enc(t, "/")
    yield enc_upper(t, "/")
    yield enc(t, ".")
    yield enc(t, "./")
    yield enc_upper(t, "./")
    yield twice(enc(t, "./"))  # decoded twice
    yield twice(twice(enc(t, "./")))  # three times
    yield twice(enc(t, "/"))
    yield t.replace("/", "\\")  # backslashes
    yield t.replace("/", "%5c")
    yield t.replace("/", "%255c")
    yield t.replace(".", "%c0%ae")  # overlong UTF-8 dot
    yield t.replace("/", "%c0%af")  # overlong slash
    yield t.replace(".", "%e0%80%ae").replace("/", "%e0%80%af")
    yield t.replace("/", "%c1%9c")  # overlong backslash
    yield t.replace(".", "%ef%bc%8e").replace("/", "%ef%bc%8f")  # full-width dot and solidus
    yield t + "%00"
    yield t + "%00.mp4"
    yield t.replace("/", "%00/", 1)
    yield twice(t + "%00")
    yield t.replace("..", "....").replace("/", "//")
    yield t.replace("..", ".%2e")
    yield t.replace("..", "%2e.")
    yield t.replace("../", "..;/")
    yield t.replace("/", "/./")
    yield t.replace("/", "+/+")  # a plus is not a space in a path
    yield t + "%3f"
    yield t + "%23"
    yield t + "/"
    yield "./" + t


def main():
    seen = set()
    for target in TARGETS:
        for line in spellings(target):
            if line and line not in seen and all(" " < c <= "~" for c in line):
                seen.add(line)
                print(line)


if __name__ == "__main__":
    main()
