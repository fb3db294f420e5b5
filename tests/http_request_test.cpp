#include <gtest/gtest.h>

#include <string>

#include "serve/http/http.h"

namespace ostrel::http {
namespace {

TEST(Request, PathAndQueryOfEveryTargetForm) {
    struct Case {
        std::string target, path, query;
    };
    const Case cases[] = {
        {"/v1/ping", "/v1/ping", ""},
        {"/v1/ping?x=1", "/v1/ping", "x=1"},
        {"/v1/ping/", "/v1/ping/", ""},
        {"", "/", ""},
        {"/a#frag", "/a", ""},
        {"http://store.example:8484/v1/ping?x=1", "/v1/ping", "x=1"},
        {"HTTPS://store.example/v1/sets", "/v1/sets", ""},
        {"http://store.example", "/", ""},
        {"http://store.example?x=1", "/", "x=1"},
    };
    for (const auto& c : cases) {
        Request r;
        r.target = c.target;
        EXPECT_EQ(r.path(), c.path) << c.target;
        EXPECT_EQ(r.query(), c.query) << c.target;
    }
}

}  // namespace
}  // namespace ostrel::http
