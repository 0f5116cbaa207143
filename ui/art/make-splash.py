#!/usr/bin/env python3
"""Draws the splash picture (public/splash.svg) with all text as outlines.

Needs fontTools (Debian: python3-fonttools) and the DejaVu fonts; run it only when the
artwork changes and commit the result:  python3 art/make-splash.py > public/splash.svg
"""
from fontTools.pens.svgPathPen import SVGPathPen
from fontTools.pens.transformPen import TransformPen
from fontTools.ttLib import TTFont

FONTS = "/usr/share/fonts/truetype/dejavu/"
BOLD = TTFont(FONTS + "DejaVuSans-Bold.ttf")
BOOK = TTFont(FONTS + "DejaVuSans.ttf")

W, H = 480, 269
MAKER = "TamloSoft"
TAGLINE = "Smart tools for your e-mail"
COPYRIGHT = "\u00a9 2026 TamloSoft. All rights reserved."
DESCRIPTION = ("Convert your MBOX files into various file formats",
               "and e-mail clients in a few simple steps.")


def fmt(v):
    return f"{v:.2f}".rstrip("0").rstrip(".")


class Run:
    """A line of text in one font and size, measured and drawn as outlines."""

    def __init__(self, font, size, text):
        self.font, self.size, self.text = font, size, text
        self.scale = size / font["head"].unitsPerEm
        self.cmap = font.getBestCmap()
        self.glyphs = font.getGlyphSet()

    def width(self):
        hmtx = self.font["hmtx"]
        return sum(hmtx[self.cmap[ord(c)]][0] for c in self.text) * self.scale

    def path(self, x, baseline):
        pen = SVGPathPen(self.glyphs, fmt)
        hmtx = self.font["hmtx"]
        for c in self.text:
            name = self.cmap[ord(c)]
            s = self.scale
            self.glyphs[name].draw(TransformPen(pen, (s, 0, 0, -s, x, baseline)))
            x += hmtx[name][0] * s
        return pen.getCommands()


def centred(runs, baseline, centre=W / 2):
    """Paths of runs set one after another, the whole line centred on `centre`."""
    total = sum(r.width() for r, _ in runs)
    x = centre - total / 2
    out = []
    for run, colour in runs:
        out.append(f'<path fill="{colour}" d="{run.path(x, baseline)}"/>')
        x += run.width()
    return out


def word_mark():
    """The maker's word mark in the box x 147, y 19, 181 x 50: an emblem and the name."""
    out = []
    # Emblem: a tile with an envelope whose flap is an arrow.
    out.append('<rect x="147" y="22" width="44" height="44" rx="10" fill="#277AB9"/>')
    out.append('<rect x="155" y="33" width="28" height="22" rx="3" fill="#FFFFFF"/>')
    out.append('<path d="M157 36 L169 46 L181 36" fill="none" stroke="#25306A" '
               'stroke-width="3" stroke-linecap="round" stroke-linejoin="round"/>')
    # The name fills the rest of the box.
    left, right = 197, 328
    tamlo, soft = MAKER[:5], MAKER[5:]
    size = 10.0
    while Run(BOLD, size + 0.5, MAKER).width() <= right - left:
        size += 0.5
    a, b = Run(BOLD, size, tamlo), Run(BOLD, size, soft)
    baseline = 44 + size * 0.36
    out.append(f'<path fill="#25306A" d="{a.path(left, baseline)}"/>')
    out.append(f'<path fill="#277AB9" d="{b.path(left + a.width(), baseline)}"/>')
    return out


def main():
    parts = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" '
        f'viewBox="0 0 {W} {H}">',
        f'<rect x="0" y="0" width="{W}" height="{H}" fill="#E0E1FD"/>',
        f'<rect x="0" y="226" width="{W}" height="{H - 226}" fill="#0C388F"/>',
    ]
    parts += word_mark()
    parts += centred([(Run(BOOK, 10, TAGLINE), "#727272")], 86)
    # Product name: cap height from about y 121 to 139.
    name_size = 18 / 0.729  # DejaVu Sans Bold caps are 0.729 em high
    parts += centred([(Run(BOLD, name_size, "MBOX "), "#353A78"),
                      (Run(BOLD, name_size, "Duviruviv"), "#5397CC")], 139)
    parts += centred([(Run(BOOK, 11, DESCRIPTION[0]), "#1E1E1E")], 166)
    parts += centred([(Run(BOOK, 11, DESCRIPTION[1]), "#1E1E1E")], 182)
    parts += centred([(Run(BOOK, 9, COPYRIGHT), "#FFFFFF")], 251)
    parts.append("</svg>")
    print("\n".join(parts))


if __name__ == "__main__":
    main()
