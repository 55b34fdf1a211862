#ifndef OPTIONS_H
#define OPTIONS_H

// The options both programs answer before anything else.

enum e_option {
    option_none,    // not an option of ours
    option_help,    // --help
    option_version, // --version
};

e_option option_of(const char *arg);
// Writes "<name> (qo) <version>" on standard output; 0, or -1 with errno set.
int print_version();
// The exit status of a --help or --version whose text was written (0) or
// not (-1, errno set): 0, or 1 after a line that says why, as GNU tools do.
int option_status(int printed);

#endif
