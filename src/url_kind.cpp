/*
 * Gives each UrlKind its text name, HTTP method and relative path, and turns a name back into its
 * kind. One constexpr table, kRows, holds it all: from kind to endpoint or name is a plain array
 * index, from name to kind a binary search in kNameIndex, which is built from kRows at compile
 * time. A row's position is the enum value, so table and enum must be edited together. The
 * static_asserts stop the build when names repeat, a path has the wrong form, or the counts and
 * pinned positions disagree. Nothing changes at run time, so lookups need no lock or set-up call.
 */
#include "url_kind.h"

#include <algorithm>
#include <array>

namespace veko {
namespace {

// One request kind. The row carries no number of its own: its place in kRows is the UrlKind value,
// so a row moved without its enumerator answers for the wrong kind, and so do the rows it passes.
struct Row {
    // Text that parse_url_kind accepts and url_kind_name returns, capitals included. The spelling
    // follows no single rule: "ModifyUserInfo" and "WritePage" begin with a capital,
    // "modifyFriendRemark" does not, so it cannot be derived from the enumerator.
    std::string_view name;
    // Method and path count together, because one path can stand in several rows:
    // "im/room/group/admin" is revokeAdmin with Delete and addAdmin with Put, and "im/user/emoji"
    // is deleteEmoji or addEmoji. A path alone does not tell the kind.
    Endpoint endpoint;
};

// In enumeration order.
constexpr std::array<Row, kUrlKindCount> kRows{{
    // Sign-in, accounts and system services.
    {"login", {HttpMethod::Post, "oauth/anyTenant/login"}},
    {"refreshToken", {HttpMethod::Post, "oauth/anyTenant/refresh"}},
    {"forgetPassword", {HttpMethod::Put, "oauth/anyTenant/password"}},
    {"checkToken", {HttpMethod::Post, "oauth/check"}},
    {"logout", {HttpMethod::Post, "oauth/anyUser/logout"}},
    {"register", {HttpMethod::Post, "oauth/anyTenant/registerByEmail"}},
    {"getQiniuToken", {HttpMethod::Get, "system/anyTenant/ossToken"}},
    {"initConfig", {HttpMethod::Get, "system/anyTenant/config/init"}},
    {"storageProvider", {HttpMethod::Get, "system/anyTenant/storage/provider"}},
    {"mapCoordTranslate", {HttpMethod::Get, "system/anyTenant/map/coord/translate"}},
    {"mapReverseGeocode", {HttpMethod::Get, "system/anyTenant/map/geocoder/reverse"}},
    {"mapStatic", {HttpMethod::Get, "system/anyTenant/map/static"}},
    {"getAssistantModelList", {HttpMethod::Get, "system/model/list"}},
    {"sendCaptcha", {HttpMethod::Post, "oauth/anyTenant/sendEmailCode"}},
    {"getCaptcha", {HttpMethod::Get, "oauth/anyTenant/captcha"}},
    // Rooms and groups.
    {"announcement", {HttpMethod::Get, "im/room/announcement"}},
    {"editAnnouncement", {HttpMethod::Post, "im/room/announcement/edit"}},
    {"deleteAnnouncement", {HttpMethod::Post, "im/room/announcement/delete"}},
    {"pushAnnouncement", {HttpMethod::Post, "im/room/announcement/push"}},
    {"getAnnouncementList", {HttpMethod::Get, "im/room/announcement/list"}},
    {"applyGroup", {HttpMethod::Post, "im/room/apply/group"}},
    {"searchGroup", {HttpMethod::Get, "im/room/search"}},
    {"updateMyRoomInfo", {HttpMethod::Post, "im/room/updateMyRoomInfo"}},
    {"updateRoomInfo", {HttpMethod::Post, "im/room/updateRoomInfo"}},
    {"groupList", {HttpMethod::Get, "im/room/group/list"}},
    {"groupListMember", {HttpMethod::Get, "im/room/group/listMember"}},
    {"groupDetail", {HttpMethod::Get, "im/room/group/detail"}},
    {"groupInfo", {HttpMethod::Get, "im/room/group/info"}},
    {"revokeAdmin", {HttpMethod::Delete, "im/room/group/admin"}},
    {"addAdmin", {HttpMethod::Put, "im/room/group/admin"}},
    {"exitGroup", {HttpMethod::Delete, "im/room/group/member/exit"}},
    {"acceptInvite", {HttpMethod::Post, "im/room/group/invite/accept"}},
    {"inviteList", {HttpMethod::Get, "im/room/group/invite/list"}},
    {"inviteGroupMember", {HttpMethod::Post, "im/room/group/member"}},
    {"removeGroupMember", {HttpMethod::Delete, "im/room/group/member"}},
    {"createGroup", {HttpMethod::Post, "im/room/group"}},
    // Conversations, contacts, users, badges, feed, messages and QR-code sign-in.
    {"shield", {HttpMethod::Post, "im/chat/setShield"}},
    {"notification", {HttpMethod::Post, "im/chat/notification"}},
    {"deleteSession", {HttpMethod::Delete, "im/chat/delete"}},
    {"setSessionTop", {HttpMethod::Post, "im/chat/setTop"}},
    {"sessionDetailWithFriends", {HttpMethod::Get, "im/chat/contact/detail/friend"}},
    {"sessionDetail", {HttpMethod::Get, "im/chat/contact/detail"}},
    {"getMsgReadCount", {HttpMethod::Get, "im/chat/msg/read"}},
    {"getMsgReadList", {HttpMethod::Get, "im/chat/msg/read/page"}},
    {"modifyFriendRemark", {HttpMethod::Post, "im/user/friend/updateRemark"}},
    {"deleteFriend", {HttpMethod::Delete, "im/user/friend"}},
    {"sendAddFriendRequest", {HttpMethod::Post, "im/room/apply/apply"}},
    {"handleInvite", {HttpMethod::Post, "im/room/apply/handler/apply"}},
    {"noticeUnReadCount", {HttpMethod::Get, "im/room/notice/unread"}},
    {"requestNoticePage", {HttpMethod::Get, "im/room/notice/page"}},
    {"getContactList", {HttpMethod::Get, "im/chat/contact/list"}},
    {"searchFriend", {HttpMethod::Get, "im/user/friend/search"}},
    {"changeUserState", {HttpMethod::Post, "im/user/state/changeState"}},
    {"getAllUserState", {HttpMethod::Get, "im/user/state/list"}},
    {"uploadAvatar", {HttpMethod::Post, "im/user/avatar"}},
    {"getEmoji", {HttpMethod::Get, "im/user/emoji/list"}},
    {"deleteEmoji", {HttpMethod::Delete, "im/user/emoji"}},
    {"addEmoji", {HttpMethod::Post, "im/user/emoji"}},
    {"recallMsg", {HttpMethod::Put, "im/chat/msg/recall"}},
    {"blockUser", {HttpMethod::Put, "im/user/black"}},
    {"markMsg", {HttpMethod::Put, "im/chat/msg/mark"}},
    {"setUserBadge", {HttpMethod::Put, "im/user/badge"}},
    {"ModifyUserInfo", {HttpMethod::Put, "im/user/info"}},
    {"getUserInfoDetail", {HttpMethod::Get, "im/user/userInfo"}},
    {"getMsgList", {HttpMethod::Post, "im/chat/msg/list"}},
    {"getMsgPage", {HttpMethod::Get, "im/chat/msg/page"}},
    {"getAllUserBaseInfo", {HttpMethod::Get, "im/room/group/member/list"}},
    {"getBadgesBatch", {HttpMethod::Post, "im/user/badges/batch"}},
    {"getMemberStatistic", {HttpMethod::Get, "im/chat/member/statistic"}},
    {"getBadgeList", {HttpMethod::Get, "im/user/badges"}},
    {"feedDetail", {HttpMethod::Get, "im/feed/detail"}},
    {"feedList", {HttpMethod::Post, "im/feed/list"}},
    {"pushFeed", {HttpMethod::Post, "im/feed/pushFeed"}},
    {"delFeed", {HttpMethod::Post, "im/feed/del"}},
    {"editFeed", {HttpMethod::Post, "im/feed/edit"}},
    {"getFeedPermission", {HttpMethod::Get, "im/feed/getFeedPermission"}},
    {"feedLikeToggle", {HttpMethod::Post, "im/feed/like/toggle"}},
    {"feedLikeList", {HttpMethod::Get, "im/feed/like/list"}},
    {"feedLikeCount", {HttpMethod::Get, "im/feed/like/count"}},
    {"feedLikeHasLiked", {HttpMethod::Get, "im/feed/like/hasLiked"}},
    {"feedCommentAdd", {HttpMethod::Post, "im/feed/comment/add"}},
    {"feedCommentDelete", {HttpMethod::Post, "im/feed/comment/delete"}},
    {"feedCommentList", {HttpMethod::Post, "im/feed/comment/list"}},
    {"feedCommentAll", {HttpMethod::Get, "im/feed/comment/all"}},
    {"feedCommentCount", {HttpMethod::Get, "im/feed/comment/count"}},
    {"sendMsg", {HttpMethod::Post, "im/chat/msg"}},
    {"setHide", {HttpMethod::Post, "im/chat/setHide"}},
    {"getFriendPage", {HttpMethod::Get, "im/user/friend/page"}},
    {"markMsgRead", {HttpMethod::Put, "im/chat/msg/read"}},
    {"checkEmail", {HttpMethod::Get, "oauth/anyTenant/checkEmail"}},
    {"mergeMsg", {HttpMethod::Post, "im/room/mergeMessage"}},
    {"getUserByIds", {HttpMethod::Post, "im/user/getUserByIds"}},
    {"generateQRCode", {HttpMethod::Get, "oauth/anyTenant/qr/generate"}},
    {"checkQRStatus", {HttpMethod::Get, "oauth/anyTenant/qr/status/query"}},
    {"scanQRCode", {HttpMethod::Post, "oauth/qrcode/scan"}},
    {"confirmQRCode", {HttpMethod::Post, "oauth/qrcode/confirm"}},
    // Assistant features.
    {"messageSend", {HttpMethod::Post, "ai/chat/message/send"}},
    {"messageSendStream", {HttpMethod::Post, "ai/chat/message/send-stream"}},
    {"messageListByConversationId", {HttpMethod::Get, "ai/chat/message/list-by-conversation-id"}},
    {"messageDelete", {HttpMethod::Delete, "ai/chat/message/delete"}},
    {"messageDeleteByConversationId", {HttpMethod::Delete, "ai/chat/message/delete-by-conversation-id"}},
    {"messagePage", {HttpMethod::Get, "ai/chat/message/page"}},
    {"messageDeleteByAdmin", {HttpMethod::Delete, "ai/chat/message/delete-by-admin"}},
    {"messageSaveGeneratedContent", {HttpMethod::Post, "ai/chat/message/save-generated-content"}},
    {"conversationCreateMy", {HttpMethod::Post, "ai/chat/conversation/create-my"}},
    {"conversationUpdateMy", {HttpMethod::Put, "ai/chat/conversation/update-my"}},
    {"conversationMyList", {HttpMethod::Get, "ai/chat/conversation/my-list"}},
    {"conversationGetMy", {HttpMethod::Get, "ai/chat/conversation/get-my"}},
    {"conversationDeleteMy", {HttpMethod::Delete, "ai/chat/conversation/delete-my"}},
    {"conversationDeleteByUnpinned", {HttpMethod::Delete, "ai/chat/conversation/delete-by-unpinned"}},
    {"conversationPage", {HttpMethod::Get, "ai/chat/conversation/page"}},
    {"conversationDeleteByAdmin", {HttpMethod::Delete, "ai/chat/conversation/delete-by-admin"}},
    {"modelCreate", {HttpMethod::Post, "ai/model/create"}},
    {"modelUpdate", {HttpMethod::Put, "ai/model/update"}},
    {"modelDelete", {HttpMethod::Delete, "ai/model/delete"}},
    {"modelGet", {HttpMethod::Get, "ai/model/get"}},
    {"modelRemainingUsage", {HttpMethod::Get, "ai/model/get-remaining-usage"}},
    {"modelPage", {HttpMethod::Get, "ai/model/page"}},
    {"modelSimpleList", {HttpMethod::Get, "ai/model/simple-list"}},
    {"chatRoleMyPage", {HttpMethod::Get, "ai/chat-role/my-page"}},
    {"chatRoleGetMy", {HttpMethod::Get, "ai/chat-role/get-my"}},
    {"chatRoleCreateMy", {HttpMethod::Post, "ai/chat-role/create-my"}},
    {"chatRoleUpdateMy", {HttpMethod::Put, "ai/chat-role/update-my"}},
    {"chatRoleDeleteMy", {HttpMethod::Delete, "ai/chat-role/delete-my"}},
    {"chatRoleCategoryList", {HttpMethod::Get, "ai/chat-role/category-list"}},
    {"chatRoleCreate", {HttpMethod::Post, "ai/chat-role/create"}},
    {"chatRoleUpdate", {HttpMethod::Put, "ai/chat-role/update"}},
    {"chatRoleDelete", {HttpMethod::Delete, "ai/chat-role/delete"}},
    {"chatRoleGet", {HttpMethod::Get, "ai/chat-role/get"}},
    {"chatRolePage", {HttpMethod::Get, "ai/chat-role/page"}},
    {"apiKeyCreate", {HttpMethod::Post, "ai/api-key/create"}},
    {"apiKeyUpdate", {HttpMethod::Put, "ai/api-key/update"}},
    {"apiKeyDelete", {HttpMethod::Delete, "ai/api-key/delete"}},
    {"apiKeyGet", {HttpMethod::Get, "ai/api-key/get"}},
    {"apiKeyPage", {HttpMethod::Get, "ai/api-key/page"}},
    {"apiKeySimpleList", {HttpMethod::Get, "ai/api-key/simple-list"}},
    {"apiKeyBalance", {HttpMethod::Get, "ai/api-key/balance"}},
    {"platformList", {HttpMethod::Get, "ai/platform/list"}},
    {"platformAddModel", {HttpMethod::Post, "ai/platform/add-model"}},
    {"toolCreate", {HttpMethod::Post, "ai/tool/create"}},
    {"toolUpdate", {HttpMethod::Put, "ai/tool/update"}},
    {"toolDelete", {HttpMethod::Delete, "ai/tool/delete"}},
    {"toolGet", {HttpMethod::Get, "ai/tool/get"}},
    {"toolPage", {HttpMethod::Get, "ai/tool/page"}},
    {"toolSimpleList", {HttpMethod::Get, "ai/tool/simple-list"}},
    {"imageMyPage", {HttpMethod::Get, "ai/image/my-page"}},
    {"imagePublicPage", {HttpMethod::Get, "ai/image/public-page"}},
    {"imageGetMy", {HttpMethod::Get, "ai/image/get-my"}},
    {"imageMyListByIds", {HttpMethod::Get, "ai/image/my-list-by-ids"}},
    {"imageDraw", {HttpMethod::Post, "ai/image/draw"}},
    {"imageDeleteMy", {HttpMethod::Delete, "ai/image/delete-my"}},
    {"imageMidjourneyImagine", {HttpMethod::Post, "ai/image/midjourney/imagine"}},
    {"imageMidjourneyNotify", {HttpMethod::Post, "ai/image/midjourney/notify"}},
    {"imageMidjourneyAction", {HttpMethod::Post, "ai/image/midjourney/action"}},
    {"imagePage", {HttpMethod::Get, "ai/image/page"}},
    {"imageUpdate", {HttpMethod::Put, "ai/image/update"}},
    {"imageDelete", {HttpMethod::Delete, "ai/image/delete"}},
    {"videoMyPage", {HttpMethod::Get, "ai/video/my-page"}},
    {"videoGet", {HttpMethod::Get, "ai/video/get"}},
    {"videoMyListByIds", {HttpMethod::Get, "ai/video/my-list-by-ids"}},
    {"videoGenerate", {HttpMethod::Post, "ai/video/generate"}},
    {"videoDeleteMy", {HttpMethod::Delete, "ai/video/delete-my"}},
    {"audioMyPage", {HttpMethod::Get, "ai/audio/my-page"}},
    {"audioGetMy", {HttpMethod::Get, "ai/audio/get-my"}},
    {"audioMyListByIds", {HttpMethod::Get, "ai/audio/my-list-by-ids"}},
    {"audioGenerate", {HttpMethod::Post, "ai/audio/generate"}},
    {"audioDeleteMy", {HttpMethod::Delete, "ai/audio/delete-my"}},
    {"audioVoices", {HttpMethod::Get, "ai/audio/voices"}},
    {"knowledgePage", {HttpMethod::Get, "ai/knowledge/page"}},
    {"knowledgeGet", {HttpMethod::Get, "ai/knowledge/get"}},
    {"knowledgeCreate", {HttpMethod::Post, "ai/knowledge/create"}},
    {"knowledgeUpdate", {HttpMethod::Put, "ai/knowledge/update"}},
    {"knowledgeDelete", {HttpMethod::Delete, "ai/knowledge/delete"}},
    {"knowledgeSimpleList", {HttpMethod::Get, "ai/knowledge/simple-list"}},
    {"knowledgeDocumentPage", {HttpMethod::Get, "ai/knowledge/document/page"}},
    {"knowledgeDocumentGet", {HttpMethod::Get, "ai/knowledge/document/get"}},
    {"knowledgeDocumentCreate", {HttpMethod::Post, "ai/knowledge/document/create"}},
    {"knowledgeDocumentCreateList", {HttpMethod::Post, "ai/knowledge/document/create-list"}},
    {"knowledgeDocumentUpdate", {HttpMethod::Put, "ai/knowledge/document/update"}},
    {"knowledgeDocumentUpdateStatus", {HttpMethod::Put, "ai/knowledge/document/update-status"}},
    {"knowledgeDocumentDelete", {HttpMethod::Delete, "ai/knowledge/document/delete"}},
    {"knowledgeSegmentGet", {HttpMethod::Get, "ai/knowledge/segment/get"}},
    {"knowledgeSegmentPage", {HttpMethod::Get, "ai/knowledge/segment/page"}},
    {"knowledgeSegmentCreate", {HttpMethod::Post, "ai/knowledge/segment/create"}},
    {"knowledgeSegmentUpdate", {HttpMethod::Put, "ai/knowledge/segment/update"}},
    {"knowledgeSegmentUpdateStatus", {HttpMethod::Put, "ai/knowledge/segment/update-status"}},
    {"KnowledgeSegmentSplit", {HttpMethod::Get, "ai/knowledge/segment/split"}},
    {"KnowledgeSegmentGetProcessList", {HttpMethod::Get, "ai/knowledge/segment/get-process-list"}},
    {"KnowledgeSegmentSearch", {HttpMethod::Get, "ai/knowledge/segment/search"}},
    {"mindMapGenerateStream", {HttpMethod::Post, "ai/mind-map/generate-stream"}},
    {"mindMapDelete", {HttpMethod::Delete, "ai/mind-map/delete"}},
    {"mindMapPage", {HttpMethod::Get, "ai/mind-map/page"}},
    {"musicMyPage", {HttpMethod::Get, "ai/music/my-page"}},
    {"musicGenerate", {HttpMethod::Post, "ai/music/generate"}},
    {"musicDeleteMy", {HttpMethod::Delete, "ai/music/delete-my"}},
    {"musicGetMy", {HttpMethod::Get, "ai/music/get-my"}},
    {"musicUpdateMy", {HttpMethod::Post, "ai/music/update-my"}},
    {"musicPage", {HttpMethod::Get, "ai/music/page"}},
    {"musicDelete", {HttpMethod::Delete, "ai/music/delete"}},
    {"musicUpdate", {HttpMethod::Put, "ai/music/update"}},
    {"workflowCreate", {HttpMethod::Post, "ai/workflow/create"}},
    {"workflowUpdate", {HttpMethod::Put, "ai/workflow/update"}},
    {"workflowDelete", {HttpMethod::Delete, "ai/workflow/delete"}},
    {"workflowGet", {HttpMethod::Get, "ai/workflow/get"}},
    {"workflowPage", {HttpMethod::Get, "ai/workflow/page"}},
    {"workflowTest", {HttpMethod::Post, "ai/workflow/test"}},
    {"WriteGenerateStream", {HttpMethod::Post, "ai/write/generate-stream"}},
    {"WriteDelete", {HttpMethod::Delete, "ai/write/delete"}},
    {"WritePage", {HttpMethod::Get, "ai/write/page"}},
}};

// Entry of the name-ordered table. It holds another view of the row's literal, not a copy of the
// characters, and the row number that sorting would otherwise lose.
struct NameIndex {
    std::string_view name;
    // Row number in kRows, equal to the UrlKind value. One byte is enough for 209 rows, numbered 0
    // to 208. It can number 256 rows at most; from the 257th on, the cast in make_name_index would
    // wrap to 0 and name the wrong kind.
    std::uint8_t kind;
};

// Names sorted byte-wise, so a lookup is a binary search of about eight comparisons.
constexpr std::array<NameIndex, kUrlKindCount> make_name_index() {
    std::array<NameIndex, kUrlKindCount> index{};
    // The row number is stored before the sort, since a sorted position says nothing about the
    // kind. Row 0 becomes {"login", 0}, row 208 becomes {"WritePage", 208}, and each pair then
    // moves as one.
    for (std::size_t i = 0; i < kUrlKindCount; ++i) index[i] = {kRows[i].name, static_cast<std::uint8_t>(i)};
    // The order is by bytes, so capitals come ahead of small letters: "WriteDelete" sorts before
    // "acceptInvite". parse_url_kind must search by this same order; ignoring case in one of the
    // two places would make the binary search miss names that exist. Sorting inside a constant
    // expression needs C++20.
    std::sort(index.begin(), index.end(), [](const NameIndex& a, const NameIndex& b) { return a.name < b.name; });
    return index;
}

// Computed during compilation and stored as constant data, so it is complete before any run-time
// initialiser could ask for a name.
constexpr auto kNameIndex = make_name_index();

// Compares neighbours only, which is enough because sorting puts equal names side by side. With a
// repeated name, parse_url_kind could return just one of the two kinds, and url_kind_name would no
// longer be reversible.
constexpr bool names_unique() {
    // Starts at 1 because each step looks back at i - 1: 209 names take 208 comparisons.
    for (std::size_t i = 1; i < kNameIndex.size(); ++i)
        if (kNameIndex[i - 1].name == kNameIndex[i].name) return false;
    return true;
}

// Counts the rows that use one method, for the totals asserted below. A method changed by accident
// shifts two totals at once, for example Get from 93 to 92 and Post from 66 to 67.
constexpr std::size_t count_method(HttpMethod method) {
    return static_cast<std::size_t>(std::count_if(kRows.begin(), kRows.end(), [method](const Row& r) { return r.endpoint.method == method; }));
}

// Holds the paths to one form, as in "im/room/group": not empty, no slash at either end, no query
// part. Code that joins a path to something else can rely on having to add the separators itself.
constexpr bool paths_well_formed() {
    for (const auto& row : kRows) {
        const auto path = row.endpoint.path;
        // The empty test comes first because front() and back() are undefined on an empty view. It
        // also catches a table with fewer rows than kUrlKindCount: std::array value-initialises
        // the rest, and such a row has an empty path.
        if (path.empty() || path.front() == '/' || path.back() == '/') return false;
        // A '?' anywhere is refused, as in "im/feed/list?page=1"; parameters have no place in this
        // table.
        if (path.find('?') != std::string_view::npos) return false;
    }
    return true;
}

static_assert(names_unique());
static_assert(paths_well_formed());
// 93 + 66 + 22 + 28 = 209, the number of rows. Adding or removing a row, or changing its method,
// means adjusting these figures by hand. Two rows that trade places leave the totals as they are,
// so order is looked at by the position checks that follow.
static_assert(count_method(HttpMethod::Get) == 93 && count_method(HttpMethod::Post) == 66 &&
              count_method(HttpMethod::Put) == 22 && count_method(HttpMethod::Delete) == 28);
// Pins a row in the middle to its enumerator: "getMsgList" is row 64. A row added or dropped
// before it in the table but not in the enum, or the other way round, moves one side to 63 or 65
// and stops the build.
static_assert(kRows[static_cast<std::size_t>(UrlKind::GetMsgList)].name == "getMsgList");
// Pins the far end in the same way, at row 208, which catches a shift anywhere behind row 64.
static_assert(kRows[static_cast<std::size_t>(UrlKind::WritePage)].name == "WritePage");
// Ties the array size to the enum: WritePage is 208, and 208 + 1 = 209. A kind appended after it
// has to raise kUrlKindCount, bring its own row and take WritePage's place in this check.
static_assert(static_cast<std::size_t>(UrlKind::WritePage) + 1 == kUrlKindCount);

}  // namespace

// Gives the upper-case spelling, which matters because HTTP method names are case-sensitive. The
// view refers to a literal, so it stays valid for the whole run.
std::string_view http_method_name(HttpMethod method) {
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when HttpMethod grows.
    switch (method) {
        case HttpMethod::Get: return "GET";
        case HttpMethod::Post: return "POST";
        case HttpMethod::Put: return "PUT";
        case HttpMethod::Delete: return "DELETE";
    }
    // Reached only by a value that matches none of the cases, such as one cast from an integer.
    return "GET";
}

// A direct index without a range check: kind has to be a real enumerator, 0 to 208, so a number
// from outside must be checked before it is cast. UrlKind::GetMsgList reads row 64 and yields Post
// with "im/chat/msg/list". The reference points into the constant table and may be kept.
const Endpoint& url_kind_endpoint(UrlKind kind) { return kRows[static_cast<std::size_t>(kind)].endpoint; }

// The inverse of parse_url_kind: parsing the returned name gives the same kind back, which rests
// on the names being unique. The same precondition on kind holds as for url_kind_endpoint.
std::string_view url_kind_name(UrlKind kind) { return kRows[static_cast<std::size_t>(kind)].name; }

// Matches the whole name exactly, with no trimming or case folding: "getMsgList" gives the kind of
// row 64, "getmsglist" gives nullopt.
std::optional<UrlKind> parse_url_kind(std::string_view name) {
    // Finds the first entry not less than name, which need not be equal to it. The comparator
    // takes an entry on the left and plain text on the right, so no NameIndex has to be made up
    // for the search.
    auto it = std::lower_bound(kNameIndex.begin(), kNameIndex.end(), name,
                               [](const NameIndex& entry, std::string_view n) { return entry.name < n; });
    // There are two ways to miss. "zzz" lies behind the last name and gives end(), which must be
    // tested before it is dereferenced; "getMsg" stops at "getMsgList", a real entry with a
    // different name.
    if (it == kNameIndex.end() || it->name != name) return std::nullopt;
    // Always in range, since kind was filled from a row number below kUrlKindCount.
    return static_cast<UrlKind>(it->kind);
}

}  // namespace veko
