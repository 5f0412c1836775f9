"""The same job as one run of the tool with samples/config.json, written as a user would with
Pillow: a rounded-corner mask, a drop shadow blurred by box blurs, an alpha composite, and a PNG
at compress level 1 written to standard output.

usage: pillow_job.py IMAGE  (> PNG on standard output)
"""
import sys

from PIL import Image, ImageDraw, ImageFilter

CORNER_RADIUS = 12
BLUR = 20
OFFSET_X, OFFSET_Y = 0, 8
SHADOW_RGBA = (0, 0, 0, 128)


def main(path):
    image = Image.open(path).convert("RGBA")
    width, height = image.size

    mask = Image.new("L", image.size, 0)
    ImageDraw.Draw(mask).rounded_rectangle((0, 0, width - 1, height - 1), CORNER_RADIUS, fill=255)
    alpha = Image.new("L", image.size, 0)
    alpha.paste(image.getchannel("A"), mask=mask)
    image.putalpha(alpha)

    left = max(BLUR - max(-OFFSET_X, 0), 0)
    top = max(BLUR - max(-OFFSET_Y, 0), 0)
    canvas_size = (width + left + BLUR + max(OFFSET_X, 0), height + top + BLUR + max(OFFSET_Y, 0))
    shadow = Image.new("RGBA", canvas_size, (0, 0, 0, 0))
    silhouette = Image.new("RGBA", image.size, SHADOW_RGBA[:3] + (0,))
    silhouette.putalpha(alpha.point(lambda a: a * SHADOW_RGBA[3] // 255))
    shadow.paste(silhouette, (left + OFFSET_X, top + OFFSET_Y))
    # Two box blurs of the same radius: the spread of the tool's four passes.
    shadow = shadow.filter(ImageFilter.BoxBlur(BLUR)).filter(ImageFilter.BoxBlur(BLUR))

    canvas = Image.new("RGBA", canvas_size, (0, 0, 0, 0))
    canvas.alpha_composite(shadow)
    canvas.alpha_composite(image, (left, top))
    canvas.save(sys.stdout.buffer, format="PNG", compress_level=1)


if __name__ == "__main__":
    main(sys.argv[1])
