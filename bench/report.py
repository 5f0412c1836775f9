"""Turns one benchmark run into Markdown tables: the stage medians from bench_stages' JSON and
the end-to-end lines of run_timed, each quoted as a ratio to a baseline of the same run.

usage: report.py STAGES.json END_TO_END.tsv CORES
"""
import json
import sys

SIZES = [(1920, 1080), (2560, 1440), (3840, 2160)]
STAGES = [
    "baseline_copy", "baseline_deflate", "decode_png", "decode_png_rgb", "unfilter_rgba",
    "unfilter_rgb", "image_to_pixmap", "pixmap_to_image",
    "blur_horizontal_r20", "blur_vertical_r20", "blur_four_passes_r20", "blur_horizontal_r200",
    "blur_vertical_r200", "blur_four_passes_r200", "blur_plane_four_passes_r20",
    "blur_plane_four_passes_r200", "rounded_corners", "drop_shadow", "png_encode",
    "whole_pipeline",
]  # the ISA-L stages have a table of their own
# The README's settings: blur 20, offset (0, 8).
PAD, DOWN = 20, 8


def canvas_bytes(width, height):
    return (width + 2 * PAD) * (height + 2 * PAD + DOWN) * 4


def stage_medians(path):
    """Median milliseconds by (stage, size), and the compressors' output sizes in MB."""
    with open(path) as f:
        data = json.load(f)
    medians, compressed = {}, {}
    aggregated = any(b.get("aggregate_name") == "median" for b in data["benchmarks"])
    for b in data["benchmarks"]:
        if aggregated and b.get("aggregate_name") != "median":
            continue
        name = b["run_name"].split("/real_time")[0]
        stage, size = name.split("/")
        medians[(stage, size)] = b["real_time"]  # milliseconds
        if "compressed_MB" in b:
            compressed[(stage, size)] = b["compressed_MB"]
    return medians, compressed


def compression_table(medians, compressed):
    """libdeflate level 1 against ISA-L's levels on each filtered canvas."""
    out = ["### Compression of the filtered canvas: libdeflate 1 against ISA-L 1 to 3\n"]
    out.append("| canvas | libdeflate 1 ms | MB |" + "".join(
        f" ISA-L {level} ms | × time | × size |" for level in (1, 2, 3)))
    out.append("|---|---:|---:|" + "---:|---:|---:|" * 3)
    images = [f"{w}x{h}" for w, h in SIZES] + [f"photo-{w}x{h}" for w, h in SIZES[-1:]]
    for size in images:
        base_ms = medians.get(("baseline_deflate", size))
        base_mb = compressed.get(("baseline_deflate", size))
        if base_ms is None or base_mb is None:
            continue
        cells = [f" {base_ms:.1f} | {base_mb:.2f} |"]
        for level in (1, 2, 3):
            t = medians.get((f"isal_deflate_l{level}", size))
            mb = compressed.get((f"isal_deflate_l{level}", size))
            cells.append(" – | – | – |" if t is None or mb is None else
                         f" {t:.1f} | {t / base_ms:.2f} | {mb / base_mb:.3f} |")
        out.append(f"| {size} |" + "".join(cells))
    out.append("")
    return out


def end_to_end(path):
    rows = {}
    with open(path) as f:
        for line in f:
            label, median, low, high, peak_kib, failed = line.rstrip("\n").split("\t")
            rows[label] = (float(median), float(low), float(high), int(peak_kib), int(failed))
    return rows


def main(stages_path, e2e_path, cores):
    medians, compressed = stage_medians(stages_path)
    e2e = end_to_end(e2e_path)
    out = []
    out.append(f"Machine: {cores} cores. All figures are medians of one run; ratios compare "
               "figures of that same run.\n")

    out.append("### Stages (bench/bench_stages)\n")
    header = "| stage |" + "".join(f" {w}×{h} ms | × copy | × deflate |" for w, h in SIZES)
    out.append(header)
    out.append("|---|" + "---:|---:|---:|" * len(SIZES))
    for stage in STAGES:
        cells = []
        for w, h in SIZES:
            size = f"{w}x{h}"
            t = medians.get((stage, size))
            copy = medians.get(("baseline_copy", size))
            deflate = medians.get(("baseline_deflate", size))
            if t is None:
                cells.append(" – | – | – |")
                continue
            cells.append(f" {t:.2f} | {t / copy:.2f} | {t / deflate:.2f} |")
        out.append(f"| {stage} |" + "".join(cells))
    out.append("")
    w, h = SIZES[-1]
    photo = [(stage, medians.get((stage, f"photo-{w}x{h}")))
             for stage in ("decode_png", "decode_png_rgb", "unfilter_rgba", "unfilter_rgb")]
    if any(t is not None for _, t in photo):
        out.append(f"Reading the photo-like {w}×{h} PNG (rows mostly Average and Paeth filtered): " +
                   ", ".join(f"{stage} {t:.2f} ms" for stage, t in photo if t is not None) + ".\n")
    out.append("Blur cost against its radius (radius 200 / radius 20, same canvas):\n")
    out.append("| pass |" + "".join(f" {w}×{h} |" for w, h in SIZES))
    out.append("|---|" + "---:|" * len(SIZES))
    for p in ("blur_horizontal", "blur_vertical", "blur_four_passes", "blur_plane_four_passes"):
        cells = []
        for w, h in SIZES:
            size = f"{w}x{h}"
            a, b = medians.get((p + "_r200", size)), medians.get((p + "_r20", size))
            cells.append(f" {a / b:.2f} |" if a and b else " – |")
        out.append(f"| {p} |" + "".join(cells))
    out.append("")

    out.extend(compression_table(medians, compressed))

    out.append("### End to end (scripts/bench): image file to PNG read by the stand-in swappy\n")
    out.append("| image | `true` ms | morvex ms | morvex − `true` ms | ImageMagick ms | "
               "Pillow ms | ImageMagick / morvex | Pillow / morvex | morvex peak MiB | "
               "morvex peak / canvas | ImageMagick peak / canvas | Pillow peak / canvas |")
    out.append("|---|" + "---:|" * 11)
    for w, h in [(1, 1)] + SIZES:
        size = f"{w}x{h}"
        if f"morvex-{size}" not in e2e:
            continue
        true_ms = e2e["true"][0]
        m = e2e[f"morvex-{size}"]
        im = e2e[f"imagemagick-{size}"]
        pil = e2e[f"pillow-{size}"]
        cb = canvas_bytes(w, h)
        out.append(
            f"| {w}×{h} | {true_ms:.2f} | {m[0]:.2f} | {m[0] - true_ms:.2f} | {im[0]:.1f} | "
            f"{pil[0]:.1f} | {im[0] / m[0]:.1f} | {pil[0] / m[0]:.1f} | {m[3] / 1024:.1f} | "
            f"{m[3] * 1024 / cb:.2f} | {im[3] * 1024 / cb:.2f} | {pil[3] * 1024 / cb:.2f} |")
    failed = {k: v[4] for k, v in e2e.items() if v[4]}
    if failed:
        out.append("")
        out.append("Runs that did not exit 0: " + ", ".join(f"{k} {v}" for k, v in failed.items()))
    out.append("")
    out.append("Canvas bytes: (W + 40) × (H + 48) × 4, the size of the PNG's pixels. The 1×1 "
               "peaks are the process's own size, not a multiple that means anything.")
    if "hand-off-floor" in e2e and "morvex-missing-file" in e2e and "morvex-1x1" in e2e:
        true_ms = e2e["true"][0]
        out.append("")
        out.append("### Start-up: the 1×1 run beside its floor\n")
        out.append("| command | ms | − `true` ms |")
        out.append("|---|---:|---:|")
        for label, text in [("true", "`true`"),
                            ("hand-off-floor", "a static program that only hands a small PNG "
                                               "to the stand-in (`bench/hand_off_floor.c`)"),
                            ("morvex-missing-file", "morvex on a file that does not exist"),
                            ("morvex-1x1", "morvex on the 1×1 image")]:
            ms = e2e[label][0]
            out.append(f"| {text} | {ms:.2f} | {ms - true_ms:.2f} |")
    print("\n".join(out))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3])
