/*
 * Writes n and a newline to descriptor 1 through the descriptor-taking variant.
 */
#include "libqo.hpp"

void qo_putnbrendl(int n)
{
    qo_putnbrendl_fd(n, 1);
}
