// Reading the sign-in form and the server's answer, and the login request body.

#include <gtest/gtest.h>

#include "command/login_command.h"

namespace veko {
namespace {

// Checks how the sign-in form and the server's answer are read from JSON, and how both are written
// out again. Each case starts from the smallest valid form and changes it through with and
// without, so an error can be traced to one member. Reading ignores unknown members and stops with
// a text naming the missing field or the wrong type, while writing uses a fixed member order.
Json form() {
    return Json{{"grantType", "PASSWORD"}, {"systemType", "2"}, {"deviceType", "PC"}, {"clientId", "c"},
                {"account", "alice"},      {"password", "pw"},  {"asyncData", true}};
}

// Takes value as a copy, so the caller's JSON stays intact and calls can be nested. An existing
// member is replaced, a new one is added.
Json with(Json value, const std::string& key, Json member) {
    value[key] = std::move(member);
    return value;
}

// Erasing a key that is not there does nothing, so a misspelt key would return the form unchanged.
Json without(Json value, const std::string& key) {
    value.erase(key);
    return value;
}

TEST(LoginReq, OptionalMembersDefault) {
    // The extra member must be ignored, not refused.
    auto req = read_login_req(with(form(), "unknown", 1));
    ASSERT_TRUE(req.ok()) << req.error();
    EXPECT_FALSE(req->is_auto_login);
    EXPECT_TRUE(req->async_data);
    EXPECT_FALSE(req->code);
    EXPECT_FALSE(req->redirect_uri);
    EXPECT_FALSE(req->uid);

    // The body carries all eleven members in the form's order, absent ones as null.
    EXPECT_EQ(login_body(*req).dump(),
              R"({"grantType":"PASSWORD","systemType":"2","deviceType":"PC","clientId":"c","code":null,)"
              R"("redirectUri":null,"account":"alice","password":"pw","isAutoLogin":false,"asyncData":true,"uid":null})");

    // redirectUri is null here and absent in the form above; both must read as no value.
    auto full = read_login_req(with(with(with(with(form(), "code", "x"), "redirectUri", nullptr), "isAutoLogin", true),
                                    "uid", ""));
    ASSERT_TRUE(full.ok()) << full.error();
    EXPECT_EQ(full->code, "x");
    EXPECT_FALSE(full->redirect_uri);
    EXPECT_TRUE(full->is_auto_login);
    EXPECT_EQ(full->uid, "") << "an empty uid is not an absent one";
}

TEST(LoginReq, RejectsWhatIsNotTheForm) {
    // Each row has a single defect, so the expected text does not depend on the order in which
    // members are checked. Null shows a difference: redirectUri may be null, but isAutoLogin may
    // only be left out, and null there is a wrong type.
    const std::pair<Json, std::string> cases[] = {
        {Json("text"), "invalid type: string \"text\", expected struct LoginReq"},
        {without(form(), "grantType"), "missing field `grantType`"},
        {without(form(), "password"), "missing field `password`"},
        {without(form(), "asyncData"), "missing field `asyncData`"},
        {with(form(), "asyncData", nullptr), "invalid type: null, expected a boolean"},
        {with(form(), "isAutoLogin", nullptr), "invalid type: null, expected a boolean"},
        {with(form(), "isAutoLogin", "true"), "invalid type: string \"true\", expected a boolean"},
        {with(form(), "account", 5), "invalid type: integer `5`, expected a string"},
        {with(form(), "uid", 10001), "invalid type: integer `10001`, expected a string"},
        {with(form(), "code", false), "invalid type: boolean `false`, expected a string"},
    };
    for (const auto& [value, error] : cases) {
        auto req = read_login_req(value);
        // Stops here when a bad form is accepted, since there would be no error to read below.
        ASSERT_FALSE(req.ok()) << value;
        EXPECT_EQ(req.error(), error) << value;
    }
}

TEST(LoginResp, NeedsAllFiveTexts) {
    Json data = {{"token", "t"}, {"client", "c"}, {"refreshToken", "r"}, {"uid", "1"}, {"expire", "9"}, {"extra", 1}};
    auto resp = read_login_resp(data);
    ASSERT_TRUE(resp.ok());
    // The number under extra is dropped, and the five texts come out in a fixed order, with token
    // before client.
    EXPECT_EQ(login_resp_json(*resp).dump(), R"({"token":"t","client":"c","refreshToken":"r","uid":"1","expire":"9"})");

    EXPECT_EQ(read_login_resp(without(data, "expire")).error(), "missing field `expire`");
    EXPECT_EQ(read_login_resp(with(data, "uid", 1)).error(), "invalid type: integer `1`, expected a string");
    // An array is refused as a whole, before any field is looked for, so the text names the struct
    // and no member.
    EXPECT_EQ(read_login_resp(Json::array()).error(), "invalid type: sequence, expected struct LoginResp");
}

}  // namespace
}  // namespace veko
