#!/usr/bin/python3
# Prints, base64-encoded, the colour bitmap that the Noto Color Emoji font holds for one character.
import base64, sys
from fontTools.ttLib import TTFont

font = TTFont('/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf')
cmap = font.getBestCmap()
for text in sys.argv[1:]:
    glyph = cmap[ord(text[0])]
    glyph_data = font['CBDT'].strikeData[0][glyph]
    glyph_data.decompile()
    print(base64.b64encode(glyph_data.imageData).decode())
