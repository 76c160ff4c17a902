"""Rows of the results table, printed to the terminal and written as Markdown."""
import os
import statistics

from .loadgen import ratio_summary

NOTES_MARKER = "<!-- Everything below this line is kept when bench/run rewrites this file. -->"


class Row:
    """One figure: per-pair samples of ours and of the reference, and the goal on their ratio.

    goal is (">=" or "<=", value) on the ratio ours/reference, or on ours alone when absolute
    is set (value in the row's unit). reference=None with no reference samples is a figure of
    ours alone (its goal must be absolute).
    """

    def __init__(self, figure, unit, ours, theirs, goal=None, absolute=False, digits=2,
                 reference="nginx"):
        self.figure = figure
        self.unit = unit
        self.ours = ours
        self.theirs = theirs
        self.goal = goal
        self.absolute = absolute
        self.digits = digits
        self.reference = reference
        self.summary = ratio_summary(ours, theirs) if ours and theirs else None
        if ours and not theirs and reference is None:  # a figure of ours alone
            self.summary = {"ours": statistics.median(ours), "theirs": None, "ratio": None,
                            "min": min(ours), "max": max(ours), "n": len(ours)}
        self.unavailable = None

    @classmethod
    def missing(cls, figure, unit, reason, goal=None, absolute=False):
        row = cls(figure, unit, [], [], goal, absolute)
        row.unavailable = reason
        return row

    def cells(self):
        s = self.summary
        goal = ""
        if self.goal:
            goal = f"{self.goal[0]} {self.goal[1]:g}" + (f" {self.unit} (ours)" if self.absolute
                                                         else "")
        if s is None:
            return [self.figure, self.unit, "n/a", "n/a", "n/a", goal,
                    "not run" if self.unavailable else "", ]
        ours = _fmt(s["ours"], self.digits)
        if s["theirs"] is None:  # no reference: the range is of ours
            ratio = f"— [ours {_fmt(s['min'], self.digits)}–{_fmt(s['max'], self.digits)}]"
            return [self.figure, self.unit, ours, "—", ratio, goal, self.verdict()]
        theirs = _fmt(s["theirs"], self.digits)
        if self.reference != "nginx":
            theirs += f" ({self.reference})"
        ratio = f"{s['ratio']:.2f} [{s['min']:.2f}–{s['max']:.2f}]"
        return [self.figure, self.unit, ours, theirs, ratio, goal, self.verdict()]

    def verdict(self):
        if not self.goal or self.summary is None:
            return ""
        op, limit = self.goal
        value = self.summary["ours"] if self.absolute else self.summary["ratio"]
        met = value >= limit if op == ">=" else value <= limit
        return "met" if met else "MISSED"


def _fmt(value, digits):
    if abs(value) >= 1000:
        return f"{value:,.0f}"
    return f"{value:.{digits}f}"


HEADER = ["figure", "unit", "ours", "nginx", "ratio ours/nginx: median [min–max]", "goal",
          "result"]


def text_table(rows):
    table = [HEADER] + [row.cells() for row in rows]
    widths = [max(len(r[i]) for r in table) for i in range(len(HEADER))]
    lines = []
    for n, r in enumerate(table):
        lines.append("  ".join(cell.ljust(widths[i]) for i, cell in enumerate(r)).rstrip())
        if n == 0:
            lines.append("  ".join("-" * w for w in widths))
    return "\n".join(lines)


def markdown_table(rows):
    lines = ["| " + " | ".join(HEADER) + " |", "|" + "---|" * len(HEADER)]
    for row in rows:
        lines.append("| " + " | ".join(row.cells()) + " |")
    return "\n".join(lines)


def write_results(path, rows, context):
    kept = ""
    if os.path.exists(path):
        with open(path) as f:
            text = f.read()
        if NOTES_MARKER in text:
            kept = text.split(NOTES_MARKER, 1)[1]
    m = context["machine"]
    out = [
        "# Benchmarks against nginx",
        "",
        f"Written by `bench/run` ({context['mode']} mode) on {context['started']}, "
        f"run time {context['elapsed_min']:.1f} min.",
        "",
        "## Machine",
        "",
        f"- {m['nproc']} CPUs ({m['cpu']}), {m['memory_gib']} GiB memory, kernel {m['kernel']}",
        f"- load average at start {m['loadavg']}, at end {context['loadavg_end']}",
        f"- {context['versions']}; {context['priority']}",
        "- Noise: the machine is shared; other jobs (compilers) ran on the same cores during "
        "the run, and the load generators (wrk, curl) share those cores with the servers. "
        "Each figure is therefore a ratio of paired, interleaved runs (ours, nginx, nginx, "
        "ours, ...), given as the median of the per-pair ratios with their min–max; the "
        "absolute values are medians too and move with the load.",
        "",
        "## Results",
        "",
        markdown_table(rows),
        "",
        "## How each figure was taken",
        "",
    ]
    out += [f"- {line}" for line in context["method"]]
    if context["notes"]:
        out += ["", "## Notes from this run", ""] + [f"- {n}" for n in context["notes"]]
    out += ["", NOTES_MARKER]
    with open(path, "w") as f:
        f.write("\n".join(out) + (kept if kept else "\n"))
