#include "publication.h"

#include <fcntl.h>
#include <unistd.h>

#include "app_view.h"
#include "file_util.h"
#include "lifetime.h"

namespace keplux::devgw {

std::string live_bundle_path(const Context& ctx, const AppRecord& app) {
  if (!app.selector) return "";
  return ctx.sites_dir() + "/" + app.app_id + "/" + *app.selector + ".zip";
}

Result<AppRecord> publish_bundle(Context& ctx, const std::string& app_id,
                                 const std::string& bundle_file, const BundleFacts& facts) {
  std::lock_guard lock(ctx.publish_mutex);
  std::string dir = ctx.sites_dir() + "/" + app_id;
  if (Result<void> r = ensure_private_dir(dir); !r) return fail(r.error());

  // The selector names the content: publishing the same bundle again lands on the same file.
  std::string selector = facts.sha256;
  std::string dest = dir + "/" + selector + ".zip";
  int fd = ::open(bundle_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 || ::fsync(fd) != 0) {
    if (fd >= 0) ::close(fd);
    return fail("Couldn't keep the bundle");
  }
  ::close(fd);
  if (::rename(bundle_file.c_str(), dest.c_str()) != 0) return fail("Couldn't keep the bundle");
  if (Result<void> r = fsync_dir(dir); !r) return fail(r.error());

  Result<std::optional<AppRecord>> before = ctx.store->find_app(app_id);
  if (!before || !*before) return fail("The app disappeared");
  std::optional<std::string> old_selector = (*before)->selector;
  Result<void> switched = ctx.store->set_publication(app_id, selector, int64_t(facts.size),
                                                     int64_t(facts.files), ctx.now());
  if (!switched) return fail(switched.error());
  if (old_selector && *old_selector != selector) {
    ::unlink((dir + "/" + *old_selector + ".zip").c_str());
  }
  Result<std::optional<AppRecord>> after = ctx.store->find_app(app_id);
  if (!after || !*after) return fail("The app disappeared");
  return **after;
}

nlohmann::json completion_reply(const Context& ctx, const AppRecord& app,
                                const BundleFacts& facts) {
  return {{"app", app_json(ctx, app)},
          {"drovane",
           {{"active", true},
            {"bytes", facts.size},
            {"files", facts.files},
            {"indexSha256", facts.index_sha256},
            {"publishedAt", format_rfc3339(app.published_at.value_or(ctx.now()))},
            {"selector", *app.selector}}}};
}

}  // namespace keplux::devgw
