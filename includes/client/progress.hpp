#ifndef CLIENT_PROGRESS_H
#define CLIENT_PROGRESS_H

#include "client/sender.hpp"

// The progress line on a terminal's standard error, redrawn in place.

// It starts once a transmission has run this long, and is redrawn at most
// this often.
constexpr long progress_after_ms = 1000;
constexpr long progress_every_ms = 200;

// Draws the line for where c stands, `elapsed_ms` after the start.
void progress_show(const t_client *c, long elapsed_ms);
// Clears the line, leaving the cursor where the line began.
void progress_clear();

#endif
