#ifndef DESCRIPTORS_H
#define DESCRIPTORS_H

// Standard descriptors secured before anything else is opened, so that no
// descriptor a program opens later (a pidfd, say) lands on 0, 1 or 2 and
// takes in what was meant for the standard input or output.

constexpr int std_in_closed = 1;
constexpr int std_out_closed = 2;

// Opens /dev/null on each of 0, 1 and 2 that is closed. Returns a bit,
// 1 << fd, for each that was (std_in_closed and std_out_closed name those
// the programs ask after), or -1 when one could not be filled.
int secure_std_descriptors();

#endif
