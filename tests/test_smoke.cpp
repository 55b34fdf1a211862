/*
 * One call into the library shows that its header compiles and it links.
 */
#include <gtest/gtest.h>

#include "libqo.hpp"

TEST(Smoke, LibraryLinks)
{
    EXPECT_EQ(qo_atoi(" 42"), 42);
}
