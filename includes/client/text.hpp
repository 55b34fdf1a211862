#ifndef CLIENT_TEXT_H
#define CLIENT_TEXT_H

// What the bytes of a text mean to the link.

// Whether text holds a byte above 0x7f: then it goes as eight data signals
// a byte to a server of ours.
bool has_high_bytes(const char *text);
// Writes on standard error what a seven-bit server will do to the bytes of
// text above 0x7f.
void warn_high_bytes(const char *text);

#endif
