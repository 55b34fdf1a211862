/*
 * Spells one byte in caret and M- notation, returning the length, at most four, with no
 * terminating zero.
 */
#include "server/visible.hpp"

int visible_form(unsigned char c, char *form)
{
    int n = 0;
    const bool high = c >= 0x80;

    if (high) {
        form[n++] = 'M';
        form[n++] = '-';
        c = static_cast<unsigned char>(c - 0x80);
    }
    if (c == 0x7f) {
        form[n++] = '^';
        form[n++] = '?';
    } else if (c < 0x20 && (high || (c != '\n' && c != '\t'))) {
        // Newline and tab get here only with the high bit set: 0x8a becomes 0x0a, giving M-^J.
        form[n++] = '^';
        form[n++] = static_cast<char>(c + 0x40);
    } else {
        form[n++] = static_cast<char>(c);
    }
    return n;
}
