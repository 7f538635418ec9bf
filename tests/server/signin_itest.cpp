// QR-code sign-in, the provider's authorisation address and page, and the start configuration of
// veko-devserver.

#include "server_client.h"
#include "support/devserver_process.h"

#include <gtest/gtest.h>

#include <memory>

namespace veko::servertest {
namespace {

using testsupport::DevServerProcess;

// One server started with --demo serves the whole suite, so the tests share its state. Each works
// on a code from its own new_qr call and plays desktop, phone or browser with separate clients.
class SignInRoutesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<DevServerProcess>(std::vector<std::string>{"--demo"}); }
    // Destroys the server object while the test run is still in progress, not during static
    // destruction at exit.
    static void TearDownTestSuite() { server_.reset(); }

    // A fresh client has the default credential and no token, so two of them in one test are
    // independent callers.
    Client client() { return Client(server_->base_url()); }

    // Asks for a login code tied to client_id; poll must name the same one, and both default to
    // "desk-1". The checks are EXPECT because gtest's ASSERT cannot be used in a function that
    // returns a value.
    std::string new_qr(Client& desktop, const std::string& client_id = "desk-1") {
        Reply reply = desktop.get("oauth/anyTenant/qr/generate?clientId=" + client_id);
        EXPECT_EQ(reply.code(), 200) << reply.body;
        EXPECT_EQ(reply.data()["type"], "login");
        return reply.data()["qrId"].get<std::string>();
    }

    // Returns the envelope's data: the status and, once confirmed, the token pair under a nested
    // "data". This is more than a look, since the poll that reports CONFIRMED also uses the code
    // up.
    OrderedJson poll(Client& desktop, const std::string& id, const std::string& client_id = "desk-1") {
        Reply reply = desktop.get("oauth/anyTenant/qr/status/query?qrId=" + id + "&clientId=" + client_id +
                                  "&deviceHash=h&deviceType=PC");
        EXPECT_EQ(reply.code(), 200) << reply.body;
        return reply.data();
    }

    static std::unique_ptr<DevServerProcess> server_;
};
std::unique_ptr<DevServerProcess> SignInRoutesTest::server_;

// Walks one code through WAITING, SCANNED, CONFIRMED and EXPIRED, polling after each step. The
// order matters, as each request relies on the state the last one left.
TEST_F(SignInRoutesTest, AQrCodeScannedAndConfirmedOnAPhoneHandsTheDesktopItsOwnPairOnce) {
    Client desktop = client();
    std::string id = new_qr(desktop);
    EXPECT_EQ(poll(desktop, id)["status"], "WAITING");

    Client phone = client();
    phone.sign_in("bob", "Bob@123");
    ASSERT_EQ(phone.post("oauth/qrcode/scan", {{"qrId", id}}).code(), 200);
    EXPECT_EQ(poll(desktop, id)["status"], "SCANNED");
    ASSERT_EQ(phone.post("oauth/qrcode/confirm", {{"qrId", id}}).code(), 200);

    OrderedJson confirmed = poll(desktop, id);
    // ASSERT, because the lines below read the nested pair, which is expected only in this state.
    ASSERT_EQ(confirmed["status"], "CONFIRMED") << confirmed.dump();
    EXPECT_EQ(confirmed["data"]["uid"], "10002");
    // The desktop gets a session of its own, not a copy of the phone's token.
    EXPECT_NE(confirmed["data"]["token"], *phone.token());

    // The pair works, and it is not handed out a second time.
    desktop.set_token(confirmed["data"]["token"].get<std::string>());
    EXPECT_EQ(desktop.get("im/user/userInfo").data()["account"], "bob");
    EXPECT_EQ(poll(desktop, id)["status"], "EXPIRED");
}

TEST_F(SignInRoutesTest, OnlyTheDeviceThatAskedCollectsAndOnlyTheScannerConfirms) {
    Client desktop = client();
    std::string id = new_qr(desktop, "desk-2");
    // Same connection, credential and code as the rightful desktop; the differing clientId alone
    // brings the 403.
    Reply other = desktop.get("oauth/anyTenant/qr/status/query?qrId=" + id + "&clientId=someone-else");
    EXPECT_EQ(other.code(), 403);

    Client bob = client();
    bob.sign_in("bob", "Bob@123");
    Client carol = client();
    carol.sign_in("carol", "Carol@123");
    // Must run before the scan below. Afterwards the same 400 would come from the code belonging
    // to another account, and the missing scan would go untested.
    EXPECT_EQ(carol.post("oauth/qrcode/confirm", {{"qrId", id}}).code(), 400) << "confirm before scan";
    ASSERT_EQ(bob.post("oauth/qrcode/scan", {{"qrId", id}}).code(), 200);
    // The code now belongs to the account that scanned it, so a second signed-in account can
    // neither scan nor confirm it.
    EXPECT_EQ(carol.post("oauth/qrcode/scan", {{"qrId", id}}).code(), 400);
    EXPECT_EQ(carol.post("oauth/qrcode/confirm", {{"qrId", id}}).code(), 400);

    // This client still sends the client credential. What it lacks is a user token, and that is
    // what the 401 is about.
    Client anonymous = client();
    EXPECT_EQ(anonymous.post("oauth/qrcode/scan", {{"qrId", id}}).code(), 401);
    EXPECT_EQ(bob.post("oauth/qrcode/scan", {{"qrId", "no-such-code"}}).code(), 404);
    // An unknown code is not an error to a poll: the envelope code is 200 with EXPIRED, whereas a
    // scan of it gets 404.
    EXPECT_EQ(poll(desktop, "no-such-code", "desk-2")["status"], "EXPIRED");
}

TEST_F(SignInRoutesTest, TheControlCallScansAndConfirmsWithTheAccountsPassword) {
    Client desktop = client();
    std::string id = new_qr(desktop);
    Client control = client();
    // The control call carries neither credential nor token; the account and password in its body
    // stand in for a signed-in phone.
    control.set_credential(std::nullopt);

    EXPECT_EQ(control.post("dev/qr/confirm", {{"qrId", id}, {"account", "alice"}, {"password", "wrong"}}).code(), 400);
    // A wrong password must leave the code as it was, or the scan below would start from another
    // state.
    EXPECT_EQ(poll(desktop, id)["status"], "WAITING");

    // The step "scan" stops at SCANNED. The later call leaves the step out and goes on to confirm.
    Reply scanned = control.post("dev/qr/confirm", {{"qrId", id}, {"account", "alice"}, {"password", "Alice@123"}, {"step", "scan"}});
    ASSERT_EQ(scanned.code(), 200) << scanned.body;
    EXPECT_EQ(poll(desktop, id)["status"], "SCANNED");

    ASSERT_EQ(control.post("dev/qr/confirm", {{"qrId", id}, {"account", "alice"}, {"password", "Alice@123"}}).code(), 200);
    OrderedJson confirmed = poll(desktop, id);
    EXPECT_EQ(confirmed["status"], "CONFIRMED");
    EXPECT_EQ(confirmed["data"]["uid"], "10001");
}

TEST_F(SignInRoutesTest, QrCodesNeedTheClientCredential) {
    Client stranger = client();
    stranger.set_credential(std::nullopt);
    // The same path gives 200 to a client with the credential, so its absence explains the 401.
    EXPECT_EQ(stranger.get("oauth/anyTenant/qr/generate").code(), 401);
}

// Follows a browser through the sign-in: ask for the provider's address, load the page it names,
// post the form, and read the callback from the redirect. No credential is sent, as a browser has
// none.
TEST_F(SignInRoutesTest, TheAuthorisationAddressLeadsToAPageThatSendsTheBrowserBackWithAPair) {
    Client page = client();
    page.set_credential(std::nullopt);
    const std::string callback = "http://127.0.0.1:36677/";
    Reply address = page.get("oauth/anyTenant/github/authorize-url?redirect=http%3A%2F%2F127.0.0.1%3A36677%2F");
    ASSERT_EQ(address.code(), 200) << address.body;
    EXPECT_EQ(address.header("Access-Control-Allow-Origin"), "*");
    std::string url = address.data().get<std::string>();
    const std::string prefix = server_->base_url() + "/";
    // rfind from position 0 can match only at the start, so this means "begins with". It is an
    // ASSERT because the substr below relies on it.
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;

    // The prefix is cut with its slash, since send puts one back between the base address and the
    // path.
    Reply form = page.get(url.substr(prefix.size()));
    EXPECT_EQ(form.status, 200);
    EXPECT_NE(form.body.find("GitHub"), std::string::npos);
    EXPECT_NE(form.body.find("value='http://127.0.0.1:36677/'"), std::string::npos);

    Reply refused = page.send("POST", "oauth/demo/authorize",
                              "provider=github&redirect=http%3A%2F%2F127.0.0.1%3A36677%2F&account=carol&password=nope");
    // A wrong password gets a 401 and no Location, so the browser is not sent back to the callback
    // at all.
    EXPECT_EQ(refused.status, 401);
    EXPECT_TRUE(refused.header("Location").empty());

    Reply signed_in = page.send("POST", "oauth/demo/authorize",
                                "provider=github&redirect=http%3A%2F%2F127.0.0.1%3A36677%2F&account=carol&password=Carol%40123");
    // libcurl does not follow redirects unless told to, so the 302 itself is seen and nothing has
    // to listen on the callback port.
    ASSERT_EQ(signed_in.status, 302) << signed_in.body;
    std::string location = signed_in.header("Location");
    ASSERT_EQ(location.rfind(callback + "?token=", 0), 0u) << location;
    EXPECT_NE(location.find("&refreshToken="), std::string::npos);
    EXPECT_NE(location.find("&uid=10003"), std::string::npos);
}

// The client's `state` goes through the provider's page and comes back on the callback, and the
// addresses handed out name the server's configured address whatever Host a request carried.
TEST_F(SignInRoutesTest, TheStateComesBackAndAddressesIgnoreTheHostHeader) {
    Client page = client();
    page.set_credential(std::nullopt);
    Reply address = page.send("GET", "oauth/anyTenant/gitee/authorize-url?redirect=http%3A%2F%2F127.0.0.1%3A36677%2F&state=5f0e9a",
                              "{}", {"Host: evil.example"});
    ASSERT_EQ(address.code(), 200) << address.body;
    std::string url = address.data().get<std::string>();
    const std::string prefix = server_->base_url() + "/";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    // The state is checked at three points: in the address handed out, in the hidden field of the
    // form, and on the final callback.
    EXPECT_NE(url.find("&state=5f0e9a"), std::string::npos) << url;
    Reply form = page.get(url.substr(prefix.size()));
    EXPECT_NE(form.body.find("name='state' value='5f0e9a'"), std::string::npos);
    Reply signed_in = page.send("POST", "oauth/demo/authorize",
                                "provider=gitee&redirect=http%3A%2F%2F127.0.0.1%3A36677%2F&state=5f0e9a&account=carol&password=Carol%40123");
    ASSERT_EQ(signed_in.status, 302) << signed_in.body;
    EXPECT_NE(signed_in.header("Location").find("&state=5f0e9a"), std::string::npos) << signed_in.header("Location");

    // The state decodes to "a&uid=1". Copied into the callback as it is, it would add a uid
    // parameter of its own, so it is refused when the address is asked for.
    EXPECT_EQ(page.get("oauth/anyTenant/gitee/authorize-url?redirect=http%3A%2F%2F127.0.0.1%3A36677%2F&state=a%26uid%3D1").code(), 400);

    Client c = client();
    Reply init = c.send("GET", "system/anyTenant/config/init", "{}", {"Host: evil.example"});
    ASSERT_EQ(init.code(), 200);
    EXPECT_EQ(init.data()["qiNiu"]["ossDomain"], server_->base_url() + "/oss");
    c.sign_in("alice", "Alice@123");
    // Object addresses come from two routes, the start configuration and this one, and both must
    // ignore the Host header.
    Reply oss = c.send("GET", "system/anyTenant/ossToken?scene=chat", "{}", {"Host: evil.example"});
    EXPECT_EQ(oss.data()["domain"], server_->base_url() + "/oss");
}

TEST_F(SignInRoutesTest, TokensGoOnlyToTheLocalCallback) {
    Client page = client();
    page.set_credential(std::nullopt);
    // In turn: another host, https, a host that merely begins with the loopback address, no port,
    // and an empty value. The rest hold an otherwise accepted address followed by encoded line
    // breaks.
    for (const char* redirect : {"http%3A%2F%2Fevil.example%2F", "https%3A%2F%2F127.0.0.1%3A36677%2F",
                                 "http%3A%2F%2F127.0.0.1.evil.example%3A80%2F", "http%3A%2F%2F127.0.0.1%2F", "",
                                 // line breaks would write headers of their own after the Location
                                 "http%3A%2F%2F127.0.0.1%3A36677%2F%0D%0ASet-Cookie%3A%20a%3D1",
                                 "http%3A%2F%2F127.0.0.1%3A36677%2F%0ASet-Cookie%3A%20a%3D1",
                                 "http%3A%2F%2F127.0.0.1%3A36677%2F%0D%0A%0D%0A%3Cscript%3E"}) {
        EXPECT_EQ(page.get(std::string("oauth/anyTenant/gitee/authorize-url?redirect=") + redirect).code(), 400) << redirect;
        // The form can be posted without asking for the address first, so it has to check the
        // redirect itself. The password is right, which leaves the redirect as the reason for the
        // 400.
        Reply post = page.send("POST", "oauth/demo/authorize",
                               std::string("provider=gitee&redirect=") + redirect + "&account=alice&password=Alice%40123");
        EXPECT_EQ(post.status, 400) << redirect;
        EXPECT_TRUE(post.header("Location").empty()) << redirect;
    }
    // The redirect is a loopback address with a port, so the 404 is about the provider's name.
    EXPECT_EQ(page.get("oauth/anyTenant/unknown/authorize-url?redirect=http%3A%2F%2F127.0.0.1%3A1%2F").code(), 404);
}

TEST_F(SignInRoutesTest, TheStartConfigurationNamesTheProductAndTheObjectAddress) {
    Client c = client();
    Reply reply = c.get("system/anyTenant/config/init");
    ASSERT_EQ(reply.code(), 200) << reply.body;
    EXPECT_EQ(reply.data()["name"], "Veko");
    EXPECT_EQ(reply.data()["qiNiu"]["ossDomain"], server_->base_url().substr(0, 7) + "127.0.0.1:" +
                                                     std::to_string(server_->port()) + "/oss");
}

}  // namespace
}  // namespace veko::servertest
