#ifndef SERVER_VISIBLE_H
#define SERVER_VISIBLE_H

// How a byte of a text shows on a terminal: a text must not drive the
// terminal it is shown on (clear it, move its cursor, retitle its window),
// so every byte that could is shown as `cat -v` shows it. A byte that
// prints, a newline and a tab stay as they are; any other control byte is
// ^ and the byte + 0x40 (^[ for ESC, ^G for BEL), 0x7f is ^?, and a byte
// above 0x7f is M- and then the form of the byte less 0x80, in which a
// newline and a tab are control bytes too (0x8a is M-^J).

// The longest form: M-^?.
constexpr int visible_max = 4;

// Writes the form of c into form, which has room for visible_max bytes;
// returns its length, 1 to visible_max.
int visible_form(unsigned char c, char *form);

#endif
