/*
 * Runs the publish command. It packs the path into a bundle under a progress line of unknown
 * total, then resolves or creates the app and takes a named lock. It checks that the app is
 * active, then uploads under a progress line sized to the bundle. It requires confirmation and
 * verification before removing any resume checkpoint and printing the result. Each step returns
 * its error at once, so no later step runs after a failure.
 */
#include "publish/publish_command.h"

#include <chrono>

#include "app/app_details.h"
#include "app/app_summary.h"
#include "app/ensure_app.h"
#include "platform/sha256.h"
#include "publish/bundle.h"
#include "publish/progress_line.h"
#include "publish/upload.h"
#include "publish/verify.h"
#include "store/private_lock.h"
#include "store/recovery.h"
#include "store/storage_paths.h"

namespace keplux {

namespace {

constexpr auto kPublishTimeout = std::chrono::seconds(180);

void print_published(Console& console, const StoredApp& app, const AppSummary& summary,
                     const BundleInfo& bundle, bool json) {
  if (json) {
    // "verified" is fixed to true because this output is reached only after verify_publication has
    // succeeded.
    nlohmann::json result = {{"appId", app.app_id},
                             {"bytes", bundle.size},
                             {"canonicalUrl", summary.canonical_url},
                             {"expiresAt", summary.expires_at ? nlohmann::json(*summary.expires_at)
                                                              : nlohmann::json(nullptr)},
                             {"files", bundle.files},
                             {"published", true},
                             {"verified", true}};
    console.out(json_line(result));
    return;
  }
  std::string text = "Published.\n\n" + summary.canonical_url + "\n\n";
  text += summary.expires_at ? "Online until: " + *summary.expires_at + "\n"
                             : std::string("No scheduled expiration.\n");
  console.out(text);
}

}  // namespace

Result<void> run_app_publish(const AppOptions& options, const std::string& path, bool chunks,
                             Console& console) {
  // Disabled for JSON output or when standard error isn't a terminal; start, update and clear then
  // do nothing.
  ProgressLine progress(!options.json && stderr_is_terminal());

  // Storage first, then the bundle: a bad folder or ZIP ends the command before any app is
  // looked up or created and before anything is sent.
  auto paths = storage_paths();
  if (!paths) return fail(paths.error());
  // Packing has no known total, so this line shows bytes and rate but no percentage or time left.
  progress.start("Packing", std::nullopt);
  auto bundle = build_bundle(*paths, path,
                             {2, [&](std::uint64_t done) { progress.update(done); }});
  // Cleared before the result is checked, so the line is erased on failure as well as on success.
  progress.clear();
  if (!bundle) return fail(bundle.error());

  auto app = ensure_app(options, /*allow_create=*/true, console);
  if (!app) return fail(app.error());
  // The lock name comes from a hash of the app's selection key, and the lock object lives until
  // this function returns, covering the upload, verification and checkpoint removal.
  auto lock = lock_named(*paths, "publish-" + sha256_hex(selection_key(*app)));
  if (!lock) return fail(lock.error());
  auto client = build_client(kPublishTimeout);
  if (!client) return fail(client.error());

  auto summary = fetch_app_details(*app, DetailsVariant::kInspect, &*client);
  if (!summary) return fail(summary.error());
  // An app that isn't active stops the command here, before any byte is uploaded.
  if (summary->state != "active") {
    return fail("This app isn't active. Inspect/renew it; a replacement was not created");
  }

  // The total is the bundle size, so this step shows a percentage and time left.
  progress.start("Uploading", bundle->size);
  auto reply = upload_bundle(*bundle, *app, *client, chunks, *paths,
                             [&](std::uint64_t done) { progress.update(done); });
  progress.clear();
  if (!reply) return fail(reply.error());
  if (!publication_confirmed(*reply, *app)) {
    return fail("Publication wasn't confirmed for this app; inspect its link before retrying");
  }
  if (auto verified = verify_publication(*client, *app, *summary, bundle->index_sha256);
      !verified) {
    return fail(verified.error());
  }
  // Whichever path the upload took, a checkpoint of an earlier attempt with this bundle is done.
  if (auto removed = remove_checkpoint(*paths, checkpoint_name(*app, *bundle)); !removed) {
    return fail(removed.error());
  }
  print_published(console, *app, *summary, *bundle, options.json);
  return {};
}

}  // namespace keplux
