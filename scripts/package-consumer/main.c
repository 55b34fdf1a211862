/* Calls the installed library from C, through its installed header only:
   the header must compile as C11, and each routine must link by its plain
   name. */
#include <libqo.hpp>
#include <stdlib.h>

int main(void)
{
    char *neg = qo_itoa(-42);
    char *big = qo_utoa(18446744073709551615UL);
    char *word = qo_strdup("signal");
    char *hex =
        qo_convertbase_free(qo_strdup("255"), "0123456789", "0123456789abcdef");
    char *both = qo_concat_free(qo_strdup("SIG"), qo_strdup("USR1"));
    int n = -1;
    int wrote = -1;

    if (neg && big && word && hex && both) {
        n = qo_printf("c %s %s %s %d %s %s\n", neg, big, word,
                      (int)qo_strlen(word), hex, both);
        wrote = qo_write_byte(1, '>');
        qo_printf(" %d %d %s ", qo_atoi("  +123x"), qo_strcmp(word, "signal"),
                  qo_strchr("head-tail", '-') + 1);
        qo_putnbrendl(n);
    } else {
        qo_putstr_fd("c consumer: out of memory\n", 2);
    }
    free(neg);
    free(big);
    free(word);
    free(hex);
    free(both);
    return n == 47 && wrote == 1 ? 0 : 1;
}
