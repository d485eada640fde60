#!/usr/bin/python3
"""The logs list with 1000 long entries (log_layout_bench): the cost of scrolling by a page and
of one arriving entry, before long lines wrapped (rows of one height, text cut with an
ellipsis) and after (rows as tall as their wrapped text, heights kept per width), and with the
wrapping but no kept heights. Prints each figure and its ratio to the figure before."""

import json
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import peers  # noqa: E402


def main():
    program = peers.BUILD_DIR / "tests" / "bench" / "log_layout_bench"
    out = subprocess.run([str(program), "--benchmark_format=json",
                          "--benchmark_repetitions=5",
                          "--benchmark_report_aggregates_only=true"],
                         check=True, capture_output=True, text=True).stdout
    medians = {b["run_name"].removeprefix("BM_"): b["real_time"]
               for b in json.loads(out)["benchmarks"] if b["aggregate_name"] == "median"}
    for what in ("Scroll", "Append"):
        before = medians[f"{what}Before"]
        print(f"{what.lower()} by {'a page' if what == 'Scroll' else 'one entry at the cap'}, "
              f"1000 long entries:")
        for case in ("Before", "After", "Uncached"):
            figure = medians[f"{what}{case}"]
            print(f"  {case.lower():9} {figure / 1000:9.1f} µs  ({figure / before:.2f}× before)")
    print(f"a change of width (every row measured again): {medians['ResizeAfter'] / 1000:.1f} µs "
          f"({medians['ResizeAfter'] / medians['ScrollBefore']:.1f}× a page of scrolling before)")


main()
