// The conversation list and a large group's members from veko-devserver:
//   - list_contacts_command answering from a cache of 10,000 contacts (the command alone, its
//     select and decoding alone, and with the answer written as the JSON text the page receives);
//   - the refresh of those 10,000 contacts (fetch_and_store_contacts: HTTP, decoding, and the
//     replacement of the cached rows in one transaction), with the replacement also alone;
//   - get_room_members for a group of 5,000 members (plus its owner).
//
//   contacts_bench [--runs N] [--contacts N] [--members N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <time.h>
#include <vector>

#include "command/contact_command.h"
#include "command/room_member_command.h"
#include "log/log.h"
#include "repository/im_contact_repository.h"
#include "signin/app_state_fixture.h"
#include "support/demo_sign_in.h"
#include "support/devserver_process.h"

namespace {

using namespace veko;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// This thread's processor time: what the work costs whatever else the machine is doing.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "contacts_bench: %s\n", what.c_str());
    std::exit(1);
}

void sign_in(testsupport::AppState& state) {
    auto uid = testsupport::sign_in_demo_account(*state.data.request_client->lock(), "alice", "Alice@123");
    if (!uid) fail("sign-in failed: " + uid.error());
    state.data.session->lock()->uid = *uid;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 9;
    std::size_t contacts = 10000;
    std::size_t members = 5000;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        else if (arg == "--contacts") contacts = std::stoul(argv[i + 1]);
        else if (arg == "--members") members = std::stoul(argv[i + 1]);
    }

    log::Config config;
    config.to_stdout = false;
    config.default_level = log::Level::Warn;
    log::init(config);

    testsupport::DevServerProcess server(
        {"--contacts", std::to_string(contacts), "--group-members", std::to_string(members)}, std::chrono::minutes(5));
    testsupport::AppState state(server.base_url());
    sign_in(state);
    const std::string uid = state.data.session->lock()->uid;

    // The refresh, foreground: the whole fetch and store.
    std::vector<double> refresh, replace, cache, cache_cpu, cache_text, load, load_json, step, former, member_list;
    std::size_t listed = 0;
    for (int run = 0; run < runs; ++run) {
        auto t0 = Clock::now();
        auto fetched = fetch_and_store_contacts(state.data.db_conn, state.data.request_client, uid);
        refresh.push_back(ms_since(t0));
        if (!fetched) fail("refresh: " + fetched.error().display());
        listed = fetched->size();

        auto conn = *state.data.db_conn->read();
        t0 = Clock::now();
        if (!repository::im_contact_repository::replace_contacts(conn, *fetched, uid)) fail("replace");
        replace.push_back(ms_since(t0));
    }

    // The cache answer. Each call starts a background refresh; it is let finish before the next
    // call so that calls do not measure each other's refreshes.
    const auto settle = std::chrono::milliseconds(static_cast<long>(median(refresh) * 2 + 50));
    for (int run = 0; run < runs; ++run) {
        auto t0 = Clock::now();
        const double cpu0 = thread_cpu_ms();
        auto answer = list_contacts_command(state.data);
        cache.push_back(ms_since(t0));
        cache_cpu.push_back(thread_cpu_ms() - cpu0);
        if (!answer) fail("cache answer: " + answer.error());
        if (answer->size() != listed) fail("the cache answer has " + std::to_string(answer->size()) + " contacts");
        std::string text = answer->dump();
        cache_text.push_back(ms_since(t0));
        std::this_thread::sleep_for(settle);

        auto conn = *state.data.db_conn->read();
        t0 = Clock::now();
        auto rows = repository::im_contact_repository::load_contacts(conn, uid);
        load.push_back(ms_since(t0));
        if (!rows) fail("load");

        t0 = Clock::now();
        auto json = repository::im_contact_repository::load_contacts_json(conn, uid);
        load_json.push_back(ms_since(t0));
        if (!json) fail("load json");

        // SQLite's share: the same select stepped through, its columns left unread.
        t0 = Clock::now();
        if (!conn->for_each_row(entity::select_sql<entity::im_contact::Entity>() + " WHERE \"login_uid\" = ?", {uid},
                                [](const db::RowView&) -> db::DbResult<void> { return {}; }))
            fail("select");
        step.push_back(ms_since(t0));

        // The answer as it was built before: rows copied out, decoded into records, then JSON.
        t0 = Clock::now();
        {
            auto records = repository::im_contact_repository::load_contacts(conn, uid);
            if (!records) fail("load");
            OrderedJson answer = OrderedJson::array();
            for (auto& c : *records) answer.push_back(entity::to_json<entity::im_contact::Entity>(std::move(c)));
            former.push_back(ms_since(t0));
            if (answer != *json) fail("the former answer differs");
        }
    }

    std::size_t member_count = 0;
    for (int run = 0; run < runs; ++run) {
        auto t0 = Clock::now();
        auto answer = get_room_members("39999", state.data);
        member_list.push_back(ms_since(t0));
        if (!answer) fail("members: " + answer.error());
        member_count = answer->size();
    }

    std::printf("median of %d runs\n", runs);
    std::printf("list_contacts_command, cache answer, %zu contacts:            %8.2f ms (processor %.2f ms)\n", listed,
                median(cache), median(cache_cpu));
    std::printf("  of which load_contacts alone (select and decode):             %8.2f ms\n", median(load));
    std::printf("  of which load_contacts_json alone (select into the answer):   %8.2f ms\n", median(load_json));
    std::printf("    of which the select stepped through, columns unread:       %8.2f ms\n", median(step));
    std::printf("the former cache answer (rows, records, then JSON):             %8.2f ms\n", median(former));
    std::printf("list_contacts_command, cache answer and its JSON text:          %8.2f ms\n", median(cache_text));
    std::printf("refresh (fetch_and_store_contacts), %zu contacts:              %8.2f ms\n", listed, median(refresh));
    std::printf("  of which replace_contacts alone:                               %8.2f ms\n", median(replace));
    std::printf("get_room_members, %zu members:                                   %8.2f ms\n", member_count,
                median(member_list));
    return 0;
}
