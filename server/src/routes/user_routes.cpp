// The signed-in user's own record.

#include "api/api_error.h"
#include "routes/routes.h"
#include "store/users.h"

#include <SQLiteCpp/Database.h>

namespace veko::devserver::routes {

// Registers the GET handler that returns the signed-in user's profile. The handler takes the uid
// from the request context, looks the user up inside a database read and copies the chosen fields
// into an ordered JSON object. It captures s by reference, so s must stay alive while requests are
// served.
void add_user_routes(api::Router& router, Services& s) {
    router.add("GET", "im/user/userInfo", api::Access::User, [&s](api::Context& ctx) {
        // Declared outside the read so that the result outlives it.
        std::optional<store::User> user;
        s.db.read([&](SQLite::Database& db) { user = store::find_user(db, ctx.uid()); });
        if (!user) throw api::ApiError(api::code::kSignInAgain, "the signed-in account no longer exists");
        return api::success_response(nlohmann::ordered_json{{"uid", user->uid},
                                                            {"account", user->account},
                                                            {"name", user->name},
                                                            {"avatar", user->avatar},
                                                            {"email", user->email},
                                                            {"sex", user->sex},
                                                            {"resume", user->resume}});
    });
}

}  // namespace veko::devserver::routes
