/*
 * Checks the table that gives each UrlKind a name, an HTTP method and a relative path. Some tests
 * walk the whole table by number through kind_at and check rules that hold for each row; others
 * pin single rows and numbers by hand. Names are followed in both directions, from kind to name
 * and back through parse_url_kind. Because numbers such as 64 and 208 are pinned, a row inserted
 * or moved ahead of them breaks these tests even when its own data is right.
 */
#include "url_kind.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>

using namespace veko;

namespace {

// The cast checks nothing, so callers keep i below kUrlKindCount, and the kinds must be numbered
// from 0 without gaps.
UrlKind kind_at(std::size_t i) { return static_cast<UrlKind>(i); }

}  // namespace

TEST(UrlKind, RowsPerMethod) {
    std::map<std::string_view, int> per_method;
    for (std::size_t i = 0; i < kUrlKindCount; ++i) ++per_method[http_method_name(url_kind_endpoint(kind_at(i)).method)];
    // The four counts add up to 209, which fits WritePage being number 208. Comparing whole maps
    // also fails on a fifth method name.
    EXPECT_EQ(per_method, (std::map<std::string_view, int>{{"GET", 93}, {"POST", 66}, {"PUT", 22}, {"DELETE", 28}}));
}

TEST(UrlKind, OnlySevenNamesBeginWithACapital) {
    std::set<std::string_view> capitalised;
    for (std::size_t i = 0; i < kUrlKindCount; ++i) {
        auto name = url_kind_name(kind_at(i));
        // std::isupper is undefined for negative values, hence the cast. front() needs a name that
        // is not empty.
        if (std::isupper(static_cast<unsigned char>(name.front()))) capitalised.insert(name);
    }
    EXPECT_EQ(capitalised, (std::set<std::string_view>{"ModifyUserInfo", "KnowledgeSegmentSplit",
                                                       "KnowledgeSegmentGetProcessList", "KnowledgeSegmentSearch",
                                                       "WriteGenerateStream", "WriteDelete", "WritePage"}));
}

TEST(UrlKind, EveryNameParsesBackToItsKindAndEveryPathJoinsWithOneSlash) {
    for (std::size_t i = 0; i < kUrlKindCount; ++i) {
        auto name = url_kind_name(kind_at(i));
        // This also proves the names distinct: of two kinds sharing a name, one would parse back
        // to the other.
        EXPECT_EQ(parse_url_kind(name), kind_at(i)) << name;
        auto path = url_kind_endpoint(kind_at(i)).path;
        // The test for empty comes first because front() and back() on an empty view are
        // undefined.
        EXPECT_FALSE(path.empty() || path.front() == '/' || path.back() == '/') << name << " " << path;
        EXPECT_EQ(path.find("//"), std::string_view::npos) << path;
        EXPECT_EQ(path.find('?'), std::string_view::npos) << path;
    }
}

TEST(UrlKind, NameLookupIsExactAndCaseSensitive) {
    struct Case {
        std::string name;
        std::optional<int> kind;
    };
    // The explicit length 6 keeps the NUL inside the string; built from the bare literal it would
    // end at the NUL and equal the valid name login.
    const Case cases[] = {
        {"login", 0},
        {"getMsgList", 64},
        {"WritePage", 208},
        {"ModifyUserInfo", 62},
        {"KnowledgeSegmentSearch", 188},
        {"knowledgeSegmentPage", 182},
        {"noticeUnReadCount", 48},
        {"modifyUserInfo", std::nullopt},
        {"writePage", std::nullopt},
        {"knowledgeSegmentSearch", std::nullopt},
        {"KnowledgeSegmentPage", std::nullopt},
        {"noticeUnreadCount", std::nullopt},
        {"GetMsgList", std::nullopt},
        {"", std::nullopt},
        {"login ", std::nullopt},
        {" login", std::nullopt},
        {"LOGIN", std::nullopt},
        {"logi", std::nullopt},
        {"logins", std::nullopt},
        {std::string("login\0", 6), std::nullopt},
        {"oauth/anyTenant/login", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_url_kind(c.name);
        if (c.kind) {
            // ASSERT leaves the test here, so the next line does not dereference an empty
            // optional.
            ASSERT_TRUE(parsed.has_value()) << c.name;
            EXPECT_EQ(static_cast<int>(*parsed), *c.kind) << c.name;
        } else {
            EXPECT_FALSE(parsed.has_value()) << c.name;
        }
    }
}

TEST(UrlKind, RowsTheNativeSideAddressesItself) {
    struct Case {
        UrlKind kind;
        std::string_view name;
        std::string_view method;
        std::string_view path;
    };
    const Case cases[] = {
        {UrlKind::Login, "login", "POST", "oauth/anyTenant/login"},
        {UrlKind::RefreshToken, "refreshToken", "POST", "oauth/anyTenant/refresh"},
        {UrlKind::CheckToken, "checkToken", "POST", "oauth/check"},
        {UrlKind::Logout, "logout", "POST", "oauth/anyUser/logout"},
        {UrlKind::UpdateMyRoomInfo, "updateMyRoomInfo", "POST", "im/room/updateMyRoomInfo"},
        {UrlKind::GroupList, "groupList", "GET", "im/room/group/list"},
        {UrlKind::GroupListMember, "groupListMember", "GET", "im/room/group/listMember"},
        {UrlKind::GetContactList, "getContactList", "GET", "im/chat/contact/list"},
        {UrlKind::GetMsgList, "getMsgList", "POST", "im/chat/msg/list"},
        {UrlKind::SendMsg, "sendMsg", "POST", "im/chat/msg"},
        {UrlKind::SetHide, "setHide", "POST", "im/chat/setHide"},
        {UrlKind::MessageSendStream, "messageSendStream", "POST", "ai/chat/message/send-stream"},
        {UrlKind::WritePage, "WritePage", "GET", "ai/write/page"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url_kind_name(c.kind), c.name);
        EXPECT_EQ(http_method_name(url_kind_endpoint(c.kind).method), c.method) << c.name;
        EXPECT_EQ(url_kind_endpoint(c.kind).path, c.path) << c.name;
    }
    EXPECT_EQ(static_cast<int>(UrlKind::GetMsgList), 64);
    EXPECT_EQ(static_cast<int>(UrlKind::SendMsg), 85);
}
