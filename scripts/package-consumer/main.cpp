// Calls the installed library through its installed header only.
#include <libqo.hpp>

int main()
{
    int n =
        qo_printf("%s %d %#x [%-5s] %5.2s%%\n", "qo", -42, 255U, "ok", "abc");

    qo_printf("%d bytes\n", n);
    return n == 27 ? 0 : 1;
}
