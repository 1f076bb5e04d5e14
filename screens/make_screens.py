#!/usr/bin/env python3
"""Makes the door's two screens, QOVITIT.ANS (title) and QOVIMAIN.ANS (main).

    python3 screens/make_screens.py          # writes both files next to this script
    python3 screens/make_screens.py DIR      # writes them into DIR

Plain Python 3, standard library only. Each screen is drawn on a canvas of
80 columns by 24 rows of cells (a code page 437 character, a foreground
colour 0-15, a background colour 0-7) and then encoded as ANSI:

  * the file starts with ESC[0m ESC[2J ESC[1;1H: attributes reset, screen
    cleared, cursor home, so a screen fully replaces what was shown before;
  * every row starts with its own cursor position (ESC[row;1H) and ends with
    CR LF, except the last row, which has no line end at all: the art never
    scrolls the screen;
  * only the rows of the message box (4 to 8) write the 80th column, and
    each writes it first, then goes back to the row's start with a cursor
    position: no line end follows the 80th column, so a terminal that
    wraps at once after that column never moves down twice;
  * colours are the sixteen of the IBM PC: bright foregrounds use bold (1),
    backgrounds stay in 40-47 (no blink, no iCE colours);
  * after the art: a Ctrl-Z, which ends the file for the door (it shows
    nothing after it), and the 128-byte SAUCE record that art viewers read.

To restyle a screen, change draw_title() or draw_main() and run the script
again. What the door writes over the main screen is fixed, so keep these
in draw_main():

  * rows 5 to 7, columns 3 to 79: light grey background (47). The door
    writes the author's name (bright red), "said," and the two message lines
    (dark grey) there, all on light grey, starting at column 4; the cell
    between a name and "said," is not written and shows the box;
  * row 10: empty. The door's prompt (bright blue, terminal's default
    background) and its "Aborted!!" notice go there.
"""

import os
import sys

WIDTH = 80
HEIGHT = 24

# The sixteen colours of the IBM PC by name, numbered in the order of the
# ANSI colour sequences (30 + n for a foreground, 40 + n for a
# background). 0-7 work as foreground and background; 8-15, their bright
# forms (bold), only as foreground.
BLACK, RED, GREEN, BROWN, BLUE, MAGENTA, CYAN, LIGHT_GREY = range(8)
DARK_GREY, BRIGHT_RED, BRIGHT_GREEN, YELLOW = 8, 9, 10, 11
BRIGHT_BLUE, BRIGHT_MAGENTA, BRIGHT_CYAN, WHITE = 12, 13, 14, 15

# SAUCE fields shared by both screens. The date is fixed so that making the
# screens again gives the same bytes; change it when you restyle them.
SAUCE_AUTHOR = "qovi"
SAUCE_GROUP = "qovi"
SAUCE_DATE = "20261222"

# Pixels for the big letters: two pixels per cell, one above the other,
# drawn with the half blocks; a pixel is about square on a VGA screen.
# Each letter is 14 pixels wide and 14 high (7 rows).
LETTERS = {
    "Q": [
        "...########...",
        ".############.",
        "####......####",
        "###........###",
        "###........###",
        "###........###",
        "###........###",
        "###........###",
        "###...##...###",
        "###...###..###",
        "####...#######",
        ".#############",
        "...##########.",
        "..........####",
    ],
    "O": [
        "...########...",
        ".############.",
        "####......####",
        "###........###",
        "###........###",
        "###........###",
        "###........###",
        "###........###",
        "###........###",
        "###........###",
        "####......####",
        ".############.",
        "...########...",
        "..............",
    ],
    "V": [
        "###........###",
        "###........###",
        "###........###",
        "###........###",
        "###........###",
        "###........###",
        "####......####",
        ".###......###.",
        ".####....####.",
        "..###....###..",
        "..####..####..",
        "...########...",
        ".....####.....",
        "..............",
    ],
    "I": [
        "..##########..",
        "..##########..",
        ".....####.....",
        ".....####.....",
        ".....####.....",
        ".....####.....",
        ".....####.....",
        ".....####.....",
        ".....####.....",
        ".....####.....",
        ".....####.....",
        "..##########..",
        "..##########..",
        "..............",
    ],
}


class Canvas:
    """80 by 24 cells; rows and columns count from 1, as on the terminal."""

    def __init__(self):
        self.cells = [[(" ", LIGHT_GREY, BLACK) for _ in range(WIDTH)] for _ in range(HEIGHT)]

    def put(self, row, col, char, fg, bg=BLACK):
        if 1 <= row <= HEIGHT and 1 <= col <= WIDTH:
            assert bg < 8, "backgrounds are colours 0 to 7"
            self.cells[row - 1][col - 1] = (char, fg, bg)

    def text(self, row, col, text, fg, bg=BLACK):
        for offset, char in enumerate(text):
            self.put(row, col + offset, char, fg, bg)

    def centred(self, row, text, fg, bg=BLACK, left=1, right=WIDTH - 1):
        self.text(row, left + (right - left + 1 - len(text)) // 2, text, fg, bg)

    def fill(self, row, col, width, height, char, fg, bg=BLACK):
        for r in range(row, row + height):
            for c in range(col, col + width):
                self.put(r, c, char, fg, bg)

    def frame(self, top, left, bottom, right, fg, bg, chars="╔═╗║╚╝"):
        """A box outline with its corners at the given cells."""
        tl, horizontal, tr, vertical, bl, br = chars
        self.put(top, left, tl, fg, bg)
        self.put(top, right, tr, fg, bg)
        self.put(bottom, left, bl, fg, bg)
        self.put(bottom, right, br, fg, bg)
        for c in range(left + 1, right):
            self.put(top, c, horizontal, fg, bg)
            self.put(bottom, c, horizontal, fg, bg)
        for r in range(top + 1, bottom):
            self.put(r, left, vertical, fg, bg)
            self.put(r, right, vertical, fg, bg)

    def pixels(self, top_row, left_col, picture):
        """Draws a picture of pixel colours (None: leave the cell's own
        background). picture[y][x], two pixel rows per cell row."""
        for y in range(0, len(picture), 2):
            upper_row = picture[y]
            lower_row = picture[y + 1] if y + 1 < len(picture) else [None] * len(upper_row)
            for x, (upper, lower) in enumerate(zip(upper_row, lower_row)):
                row, col = top_row + y // 2, left_col + x
                if upper is None and lower is None:
                    continue
                under = self.cells[row - 1][col - 1][2]
                self.put(row, col, *half_block(upper, lower, under))


def half_block(upper, lower, under):
    """One cell for an upper and a lower pixel colour (None: the cell's
    background `under`). A background must be 0-7, so where both pixels are
    bright the lower one is shown in its dark form."""
    upper = under if upper is None else upper
    lower = under if lower is None else lower
    if upper == lower:
        return ("█", upper, under) if upper >= 8 else (" ", LIGHT_GREY, upper)
    if lower < 8:
        return ("▀", upper, lower)
    if upper < 8:
        return ("▄", lower, upper)
    return ("▀", upper, lower - 8)


def big_word(word, colours, shadow, gap=3):
    """The pixel picture of a word in the big letters: each pixel row takes
    its colour from `colours` (top to bottom), with a drop shadow one pixel
    down and one to the right in the colour `shadow`."""
    glyphs = [LETTERS[letter] for letter in word]
    height = len(glyphs[0])
    width = sum(len(g[0]) for g in glyphs) + gap * (len(glyphs) - 1)
    ink = [[False] * width for _ in range(height)]
    x = 0
    for glyph in glyphs:
        for y, line in enumerate(glyph):
            for dx, mark in enumerate(line):
                ink[y][x + dx] = mark == "#"
        x += len(glyph[0]) + gap
    picture = [[None] * (width + 1) for _ in range(height + 1)]
    for y in range(height):
        for x in range(width):
            if ink[y][x]:
                picture[y + 1][x + 1] = shadow
    for y in range(height):
        for x in range(width):
            if ink[y][x]:
                picture[y][x] = colours[y]
    return picture


def shade_bar(canvas, row, left, right, fg, bg=BLACK):
    """A bar that fades in from both ends: ░▒▓ then solid, then ▓▒░."""
    width = right - left + 1
    ramp = "░▒▓"
    for i in range(width):
        edge = min(i, width - 1 - i)
        char = ramp[edge] if edge < len(ramp) else "█"
        canvas.put(row, left + i, char, fg, bg)


# The letters' colours, pixel row by pixel row: white chrome at the top,
# through the cyans, down to blue. The colours change only between cell
# rows (after an even number of pixel rows): two bright colours cannot
# share one cell.
CHROME = [WHITE, WHITE, BRIGHT_CYAN, BRIGHT_CYAN, BRIGHT_CYAN, BRIGHT_CYAN, CYAN, CYAN,
          CYAN, CYAN, BRIGHT_BLUE, BRIGHT_BLUE, BLUE, BLUE]


def draw_title():
    canvas = Canvas()
    # A thin frame around the whole screen, in blue.
    canvas.frame(1, 1, 24, 79, BLUE, BLACK, "┌─┐│└┘")
    # Fading bars above and below the logo.
    shade_bar(canvas, 2, 2, 78, BLUE)
    # The logo: QOVI in big chrome letters, centred.
    logo = big_word("QOVI", CHROME, DARK_GREY)
    logo_width = len(logo[0])
    canvas.pixels(4, 1 + (WIDTH - 1 - logo_width) // 2 + 1, logo)
    canvas.centred(13, "m e s s a g e   d o o r", WHITE)
    canvas.centred(14, "─" * 23, CYAN)
    canvas.centred(16, "One message lives here, left by the last caller.", LIGHT_GREY)
    canvas.centred(17, "Read it, then leave two lines of your own", LIGHT_GREY)
    canvas.centred(18, "for whoever calls next.", LIGHT_GREY)
    canvas.centred(20, "· a door for bulletin-board hosts ·", DARK_GREY)
    shade_bar(canvas, 23, 2, 78, BLUE)
    return canvas, "qovi title screen"


def draw_main():
    canvas = Canvas()
    # Rows 1 to 3: a header bar with the door's name, two rows high: the
    # lower half of row 1, row 2 and the upper half of row 3.
    for col in range(1, 80):
        canvas.put(1, col, "▄", BLUE)
        canvas.put(3, col, "▀", BLUE)
    canvas.fill(2, 1, 79, 1, " ", LIGHT_GREY, BLUE)
    canvas.text(2, 3, "Q O V I", WHITE, BLUE)
    canvas.text(2, 11, "│", CYAN, BLUE)
    canvas.text(2, 13, "message door", BRIGHT_CYAN, BLUE)
    canvas.text(2, 44, "one message, from caller to caller", LIGHT_GREY, BLUE)
    # Rows 4 to 8: the message box. Its frame stands on row 4 and row 8 and
    # in columns 2 and 80; its inside, rows 5 to 7 and columns 3 to 79, is
    # light grey, where the door writes the message.
    canvas.fill(4, 2, 79, 5, " ", BLACK, LIGHT_GREY)
    canvas.frame(4, 2, 8, 80, BLUE, LIGHT_GREY)
    canvas.text(4, 5, "╡", BLUE, LIGHT_GREY)
    canvas.text(4, 6, " the last caller's message ", BLACK, LIGHT_GREY)
    canvas.text(4, 33, "╞", BLUE, LIGHT_GREY)
    # A shadow below and to the left of the box.
    for row in range(5, 9):
        canvas.put(row, 1, "▐", DARK_GREY)
    for col in range(1, 80):
        canvas.put(9, col, "▀", DARK_GREY)
    # Row 10 stays empty: the door asks its question there.
    # Rows 12 to 20: what the keys do.
    canvas.frame(12, 3, 20, 77, DARK_GREY, BLACK, "┌─┐│└┘")
    canvas.text(12, 5, " keys ", LIGHT_GREY)
    keys = [
        ("Y", "leave a new message under your own name"),
        ("N, Enter", "leave the message as it is"),
        (None, None),
        ("Enter", "ends a line; on an empty first line it cancels"),
        ("Backspace", "erases; at the start of line two it goes back"),
        (None, "to the end of line one"),
    ]
    for offset, (key, meaning) in enumerate(keys):
        row = 14 + offset
        if key:
            canvas.text(row, 7, key, YELLOW)
        if meaning:
            canvas.text(row, 19, meaning, LIGHT_GREY)
    canvas.text(16, 7, "While you type:", CYAN)
    # The foot of the screen.
    shade_bar(canvas, 23, 1, 79, BLUE)
    canvas.centred(24, "qovi · one stored message · two lines each", DARK_GREY)
    return canvas, "qovi main screen"


def sgr(fg, bg):
    """The select-graphic-rendition sequence for a cell's colours, from a
    reset: ESC[0;1;3f;4bm, bold only for bright, no 40 for black."""
    params = ["0"]
    if fg >= 8:
        params.append("1")
    params.append(str(30 + fg % 8))
    if bg != BLACK:
        params.append(str(40 + bg))
    return "\x1b[" + ";".join(params) + "m"


def encode(canvas):
    """The art's bytes and its number of lines."""
    out = [b"\x1b[0m\x1b[2J\x1b[1;1H"]
    # The last row that holds anything: the art's number of lines.
    lines = max(r + 1 for r, row in enumerate(canvas.cells) if any(cell != (" ", LIGHT_GREY, BLACK) for cell in row))
    current = None
    for r in range(lines):
        row = canvas.cells[r]
        out.append(b"\x1b[%d;1H" % (r + 1))
        # Blank cells on black at the end of a row are left to the clear.
        end = WIDTH
        while end > 0 and row[end - 1][0] == " " and row[end - 1][2] == BLACK:
            end -= 1
        assert r in range(3, 8) or end < WIDTH, "only the box rows may use column 80 (row %d)" % (r + 1)
        if end == WIDTH:
            # The 80th column goes first, so that no line end ever follows
            # it: a terminal that wraps at once after it would move down
            # twice. The cursor position then brings the cursor back.
            char, fg, bg = row[WIDTH - 1]
            out.append(b"\x1b[%d;%dH" % (r + 1, WIDTH))
            if (fg, bg) != current:
                out.append(sgr(fg, bg).encode("ascii"))
                current = (fg, bg)
            out.append(char.encode("cp437"))
            out.append(b"\x1b[%d;1H" % (r + 1))
            end = WIDTH - 1
        col = 0
        while col < end:
            char, fg, bg = row[col]
            if char == " " and bg == BLACK:
                # A run of blanks on black: skip it with a cursor move when
                # that is shorter.
                run = col
                while run < end and row[run][0] == " " and row[run][2] == BLACK:
                    run += 1
                if run - col > 4:
                    out.append(b"\x1b[%dC" % (run - col))
                    col = run
                    continue
            if char == " ":
                fg = current[0] if current and current[1] == bg else fg
            if (fg, bg) != current:
                out.append(sgr(fg, bg).encode("ascii"))
                current = (fg, bg)
            out.append(char.encode("cp437"))
            col += 1
        if r < lines - 1:
            out.append(b"\r\n")
    out.append(b"\x1b[0m")
    return b"".join(out), lines


def sauce(title, size, lines):
    """The 128-byte SAUCE record: character data, ANSi, 80 columns, the
    art's lines, font IBM VGA."""
    def field(text, width):
        data = text.encode("cp437")[:width]
        return data + b" " * (width - len(data))
    record = b"SAUCE" + b"00"
    record += field(title, 35) + field(SAUCE_AUTHOR, 20) + field(SAUCE_GROUP, 20) + SAUCE_DATE.encode("ascii")
    record += size.to_bytes(4, "little")
    record += bytes([1, 1])  # data type: character; file type: ANSi
    record += (80).to_bytes(2, "little") + lines.to_bytes(2, "little")  # TInfo1, TInfo2
    record += (0).to_bytes(2, "little") * 2  # TInfo3, TInfo4
    record += bytes([0, 0])  # no comment lines; TFlags: no iCE colours, no preferences
    record += b"IBM VGA".ljust(22, b"\0")  # TInfoS: the font
    assert len(record) == 128
    return record


def write_screen(path, drawing):
    canvas, title = drawing
    art, lines = encode(canvas)
    assert lines <= HEIGHT
    with open(path, "wb") as screen:
        screen.write(art + b"\x1a" + sauce(title, len(art), lines))


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    write_screen(os.path.join(target, "QOVITIT.ANS"), draw_title())
    write_screen(os.path.join(target, "QOVIMAIN.ANS"), draw_main())


if __name__ == "__main__":
    main()
