#include "base/permits.h"

#include <gtest/gtest.h>

using ostrel::Permit;
using ostrel::Permits;

TEST(Permits, TriedNeverWaitedForAndGivenBackWhenDropped) {
    Permits permits(2);
    auto a = permits.try_acquire();
    auto b = permits.try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(permits.try_acquire());
    EXPECT_EQ(permits.available(), 0u);
    {
        Permit moved = std::move(*a);  // a moved-from permit gives nothing back
        a.reset();
        EXPECT_EQ(permits.available(), 0u);
    }
    EXPECT_EQ(permits.available(), 1u);
    auto c = permits.try_acquire();
    ASSERT_TRUE(c);
    *b = std::move(*c);  // the permit taken over is given back, the one moved in is kept
    c.reset();
    EXPECT_EQ(permits.available(), 1u);
    b.reset();
    EXPECT_EQ(permits.available(), 2u);
}
