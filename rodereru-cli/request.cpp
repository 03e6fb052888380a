#include "request.hpp"

#include <unistd.h>

#include <expected>

#include "answer.hpp"
#include "log.hpp"
#include "marker_update.hpp"
#include "notification_policy.hpp"
#include "rodereru/core/accounts.hpp"
#include "rodereru/core/notifications.hpp"
#include "rodereru/core/text.hpp"
#include "rodereru/core/userns.hpp"

namespace rodereru::cli {
namespace {

struct QueryResult {
    bool notify_user = true;
    bool notifications_allowed = false;
};

std::expected<QueryResult, std::string> query(core::Uid uid)
{
    const auto name = core::user_name_by_uid(uid);
    if (!name) {
        return std::unexpected(core::uid_not_found_text(uid));
    }
    // The entry found by this name gives the home here and the uid to the policy below: one pass
    // over the password database where asking for each field would make two. Found by name, it
    // may be another entry than the one found by uid when two accounts share the name.
    const auto account = core::account_by_name(*name);
    if (!account || !account->has_value() || !(**account).home) {
        return std::unexpected("user " + *name + " not found");
    }
    const bool notify_user = !core::is_opted_out(*(**account).home);
    const auto allowed = notifications_allowed(*name, (**account).uid);
    if (!allowed) {
        return std::unexpected(allowed.error());
    }
    return QueryResult {notify_user, *allowed};
}

std::string run_query(core::Uid uid)
{
    log_event(Level::info, "querying notification settings", {{"uid", std::uint64_t {uid}}});
    const auto result = query(uid);
    if (!result) {
        log_event(Level::error, "failed to query notification settings",
            {{"uid", std::uint64_t {uid}}, {"error", UnquotedText {result.error()}}});
        return error_document(result.error(), current_timestamp());
    }
    return query_document(current_timestamp(), result->notify_user, result->notifications_allowed);
}

std::string run_update(core::Uid uid, bool notify)
{
    log_event(Level::info, "setting notification preference", {{"uid", std::uint64_t {uid}}, {"notify", notify}});
    const auto result = update_opt_out_marker(uid, notify);
    if (!result) {
        log_event(Level::error, "failed to update notification preference",
            {{"uid", std::uint64_t {uid}}, {"error", UnquotedText {result.error()}}});
        return error_document(result.error(), current_timestamp());
    }
    log_event(Level::info, "notification preference updated", {{"uid", std::uint64_t {uid}}, {"notify", notify}});
    return update_document(current_timestamp());
}

} // namespace

std::string handle_request(const Cli& cli)
{
    if (!cli.json) {
        return std::string(kOnlyJson);
    }
    // Root inside a user namespace may be anybody on the host: nobody there is served.
    if (!core::in_initial_user_namespace()) {
        return error_document(kPermissionDenied, current_timestamp());
    }
    const core::Uid caller = ::getuid();
    // The check runs again here, and again in every later step that depends on it, rather than
    // reusing the answer above: each decision that needs root of the host asks at that point.
    // Do not shorten this to `caller == 0`.
    const bool host_root = core::is_host_root();
    if (host_root && !cli.id) {
        return std::string(kSpecifyId);
    }
    std::optional<bool> notify;
    if (cli.notify_user) {
        notify = core::to_lower_full(*cli.notify_user) == "true";
    }
    // Everybody but root of the host acts on their own account; a foreign --id is ignored.
    const core::Uid target = host_root ? *cli.id : caller;
    log_event(
        Level::info, "processing request", {{"uid", std::uint64_t {target}}, {"caller_uid", std::uint64_t {caller}}});
    return notify ? run_update(target, *notify) : run_query(target);
}

} // namespace rodereru::cli
