#ifndef CPUS_H
#define CPUS_H

#include <sys/types.h>

// Where the two ends of a link may run. Polling for an answer pays only
// while the peer runs on another CPU; when both ends may run on one CPU
// only, the same one, the peer runs only once we sleep, and every poll is
// time taken from it.

// Whether this process and process pid may each run on one CPU only, and
// on the same one. False when either's CPUs cannot be read.
bool cpus_one_shared(pid_t pid);

#endif
