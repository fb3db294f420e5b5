// The set of live chunk names the collection plan keeps: growth from empty, names crowding one
// place (at the end of the table too, where a look-up goes round to the start), the zero name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collect/live_names.h"
#include "crypto/crypto.h"

namespace ostrel::collect {
namespace {

ChunkName name_of(int i) { return crypto::sha256(std::to_string(i)); }

// A name whose first eight bytes are `head` (so all such names start at one place) and whose
// last byte is `tail`.
ChunkName crowded(std::uint8_t head, std::uint8_t tail) {
    ChunkName n{};
    for (int i = 0; i < 8; ++i) n[i] = head;
    n[31] = tail;
    return n;
}

TEST(LiveNames, HoldsWhatWasInsertedAndNothingElse) {
    struct Case {
        const char* what;
        std::size_t reserved;
        bool as_span;
    };
    for (const Case& c : {Case{"grown from nothing, one at a time", 0, false},
                          Case{"grown from too little, as a list", 100, true},
                          Case{"reserved for all", 50000, true}}) {
        SCOPED_TRACE(c.what);
        LiveNames live;
        live.reserve(c.reserved);
        std::vector<ChunkName> names;
        for (int i = 0; i < 50000; ++i) names.push_back(name_of(i));
        for (int i = 0; i < 1000; ++i) names.push_back(name_of(i));  // again
        if (c.as_span) {
            live.insert(names);
        } else {
            for (const auto& n : names) live.insert(n);
        }
        int missing = 0, extra = 0;
        for (int i = 0; i < 50000; ++i) missing += live.contains(name_of(i)) ? 0 : 1;
        for (int i = 50000; i < 100000; ++i) extra += live.contains(name_of(i)) ? 1 : 0;
        EXPECT_EQ(missing, 0);
        EXPECT_EQ(extra, 0);
    }
}

TEST(LiveNames, NamesCrowdingOnePlaceAtEitherEndOfTheTable) {
    LiveNames live;
    for (int t = 0; t < 40; ++t) {
        live.insert(crowded(0xff, static_cast<std::uint8_t>(t)));
        live.insert(crowded(0x00, static_cast<std::uint8_t>(t + 1)));
    }
    for (int t = 0; t < 40; ++t) {
        EXPECT_TRUE(live.contains(crowded(0xff, static_cast<std::uint8_t>(t)))) << t;
        EXPECT_TRUE(live.contains(crowded(0x00, static_cast<std::uint8_t>(t + 1)))) << t;
    }
    EXPECT_FALSE(live.contains(crowded(0xff, 200)));
    EXPECT_FALSE(live.contains(crowded(0x00, 200)));
    EXPECT_FALSE(live.contains(ChunkName{}));
}

TEST(LiveNames, TheZeroNameIsANameLikeAnyOther) {
    LiveNames live;
    EXPECT_FALSE(live.contains(ChunkName{}));
    live.insert(ChunkName{});
    EXPECT_TRUE(live.contains(ChunkName{}));
    EXPECT_FALSE(live.contains(name_of(1)));
    live.insert(name_of(1));
    EXPECT_TRUE(live.contains(name_of(1)));
    EXPECT_TRUE(live.contains(ChunkName{}));
}

}  // namespace
}  // namespace ostrel::collect
