#ifndef QO_TEST_ALLOC_TEST_H
#define QO_TEST_ALLOC_TEST_H

#include <gtest/gtest.h>

#include "alloc_spy.hpp"

// A fixture that resets the alloc spy before each test and turns injected
// allocation failures off after it, passed or not.
class AllocTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        spy::alloc_reset();
    }
    void TearDown() override
    {
        spy::alloc_fail_at(0);
    }
};

#endif
