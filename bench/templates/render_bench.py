"""The monitor page with 100 rows per table, rendered from Python by Ombrel
(render_template, context conversion included) and by Jinja2 from an
equivalent template, in the same process and run.

    .venv/bin/python bench/templates/render_bench.py [--renders N] [--rounds R]

Both outputs are checked to be the same page (compared after unescaping and
collapsing white space) before anything is timed. Each round renders N
pages per engine, the engines alternating round by round; the figure per
engine is its best round's mean time per render."""

import argparse
import html
import pathlib
import re
import sys
import time

import jinja2
from ombrel_framework._ombrel import render_template

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tests" / "python"))
from templating.panel import panel_context  # noqa: E402  (the tests' fixture)


def jinja_environment(ombrel_page: str) -> jinja2.Environment:
    """Jinja2 with autoescaping for .html, given the kit's stylesheet, the
    monitor page's head and the pager script as they ship in Ombrel."""
    env = jinja2.Environment(
        loader=jinja2.FileSystemLoader(HERE / "jinja"),
        autoescape=jinja2.select_autoescape(["html"]),
    )
    head = re.search(r'<meta http-equiv="refresh".*?</style>', ombrel_page, re.S).group(0)
    script = re.search(r"<script>.*?</script>", ombrel_page, re.S).group(0)
    env.globals.update(
        components_css=jinja2.utils.markupsafe.Markup(render_template("ombrel/components.css")),
        monitor_head=jinja2.utils.markupsafe.Markup(head),
        pager_script=jinja2.utils.markupsafe.Markup(script),
    )
    return env


def same_page(a: str, b: str) -> bool:
    def normal(text: str) -> str:
        return re.sub(r"\s+", " ", html.unescape(re.sub(r">\s+<", "><", text))).strip()

    return normal(a) == normal(b)


def best_mean(render, renders: int, rounds: int, results: list) -> None:
    start = time.perf_counter()
    for _ in range(renders):
        render()
    results.append((time.perf_counter() - start) / renders)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--renders", type=int, default=200, help="pages per round and engine (default 200)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds (default 5)")
    args = parser.parse_args()

    context = panel_context(entries=100, events=100, tasks=100)
    ombrel_page = render_template("ombrel/monitor.html", context)
    env = jinja_environment(ombrel_page)
    monitor = env.get_template("monitor.html")
    jinja_page = monitor.render(**context)
    if not same_page(ombrel_page, jinja_page):
        sys.exit("render_bench: the two engines do not render the same page")

    engines = {
        "ombrel": lambda: render_template("ombrel/monitor.html", context),
        "jinja2": lambda: monitor.render(**context),
    }
    times = {name: [] for name in engines}
    for render in engines.values():  # warm-up
        for _ in range(20):
            render()
    for _ in range(args.rounds):
        for name, render in engines.items():
            best_mean(render, args.renders, args.rounds, times[name])

    ombrel, jinja = min(times["ombrel"]), min(times["jinja2"])
    print(f"monitor page, 100 rows per table, {len(ombrel_page)} bytes; "
          f"best of {args.rounds} rounds of {args.renders} renders")
    print("| engine | µs per render | renders/s |")
    print("|---|---|---|")
    for name, best in (("ombrel", ombrel), ("jinja2", jinja)):
        print(f"| {name} | {best * 1e6:.0f} | {1 / best:.0f} |")
    print(f"ombrel is {jinja / ombrel:.1f}x jinja2 per render")


if __name__ == "__main__":
    main()
