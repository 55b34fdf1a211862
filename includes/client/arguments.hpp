#ifndef CLIENT_ARGUMENTS_H
#define CLIENT_ARGUMENTS_H

// The client's command line.

// A server id is a decimal number from 1 to INT_MAX, optionally after white
// space and one '+', with nothing after it.
bool is_pid_text(const char *s);

// An argument that is one or two dashes and a word of letters, digits, '-'
// and '_' that begins with a letter ("-x", "--line", "--Lines"), or "--"
// alone, reads as an option; "-", "-5", "- a list" and "-> next" do not.
bool is_option_text(const char *s);

// What the argument after the server id asks to send.
enum e_source {
    source_argument, // the argument itself is the text
    source_input,    // "-": standard input, to its end, as one text
    source_lines,    // "--lines": each line of standard input as a text
    source_unknown,  // an option the client does not know
};

e_source source_of(const char *arg);

// The line that refuses an option the client does not know: in the place
// of the server id (pid 0), with where the help is; after server id pid,
// with the command that sends it as a text instead.
void refuse_option(const char *option, int pid);

#endif
