#include <cstdlib>

#include "libqo.hpp"

// Joins two heap texts into a new one; both arguments are consumed on every
// path, a null one included.
char *qo_concat_free(char *str1, char *str2)
{
    char *joined = nullptr;

    if (str1 && str2) {
        size_t l1 = qo_strlen(str1);
        size_t l2 = qo_strlen(str2);

        joined = static_cast<char *>(qo_memalloc(l1 + l2 + 1));
        if (joined) {
            qo_memmove(joined, str1, l1);
            qo_memmove(joined + l1, str2, l2);
        }
    }
    free(str1);
    free(str2);
    return joined;
}
