#include "create_app.h"

#include <chrono>
#include <filesystem>

#include "creation_reply.h"
#include "gateway_call.h"
#include "http/client.h"
#include "store/private_lock.h"
#include "store/recovery.h"
#include "store/selection.h"

namespace keplux {
namespace {

// Once the request has left, every failure says it was not retried and where the reply is.
std::string not_retried(std::string_view message, const std::filesystem::path& recovery) {
  return std::string(message) + ". Creation was not retried. Inspect the private recovery file at " +
         recovery.string() + " before creating another app";
}

// The store must be readable (and the selection, when there is a session) before we ask for a
// key that we might then have nowhere to put.
Result<void> check_store(const StoragePaths& paths, const std::optional<std::string>& context) {
  auto lock = lock_store(paths);
  if (!lock) return fail(lock.error());
  if (auto store = load_store(paths); !store) return fail(store.error());
  if (context) {
    if (auto selection = read_selection(paths, *context); !selection) {
      return fail(selection.error());
    }
  }
  return {};
}

// What came back for the creation request.
struct RawReply {
  ResponseHead head;
  std::string body;  // at most 65,537 bytes
  bool read_failed = false;
};

// Sends the request. A failure before any reply arrived is the transport sentence; after that
// the reply is returned even when its body broke off or ran past the limit.
Result<RawReply> send_creation(const Client& client, const Request& request) {
  RawReply reply;
  BodyCollector body(kApiBodyLimit.max_bytes);
  ResponseSink sink;
  sink.on_head = [&](const ResponseHead& head) {
    reply.head = head;
    return true;
  };
  sink.on_body = [&](std::string_view bytes) { return body.append(bytes); };
  auto ended = client.exchange(request, sink);
  if (!ended && !ended.error().head_received) {
    return fail(std::string(describe_transport_failure(ended.error().kind)));
  }
  reply.read_failed = !ended;
  reply.body = std::move(body.bytes());
  return reply;
}

}  // namespace

std::optional<std::string> retry_after_hint(const HeaderList& headers) {
  const std::string* value = find_header(headers, "retry-after");
  if (value == nullptr || value->empty() || value->size() > 9) return std::nullopt;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return *value;
}

Result<CreationResult> create_app(const AppOptions& options, const StoragePaths& paths,
                                  const std::optional<std::string>& context, Console& console) {
  // Nothing is asked for unless the store can take the answer.
  if (auto ready = check_store(paths, context); !ready) return fail(ready.error());

  // 2-3. The gateway and a client for it.
  const BaseUrl& gateway = options.base_url ? *options.base_url : default_base_url();
  auto client = build_client(std::chrono::seconds(10));
  if (!client) return fail(client.error());

  // The recovery file exists before the request leaves.
  Request request;
  request.method = "POST";
  request.url = gateway.resolve("api/app11/apps");
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json_line(nlohmann::json{{"expiresIn", options.expires_in}});
  std::get<std::string>(request.body).pop_back();  // the body is the compact JSON alone
  auto recovery = reserve_response_file(paths, ResponseFileKind::CreationResponse);
  if (!recovery) return fail(recovery.error());
  if (auto written = write_response_file(recovery->file, creation_request_record(request.url));
      !written) {
    return fail(written.error());
  }
  const std::filesystem::path& recovery_path = recovery->path;

  // 5-6. Send it, once.
  auto reply = send_creation(*client, request);
  if (!reply) return fail(not_retried(reply.error(), recovery_path));

  // Whatever arrived goes into the recovery file before it is judged.
  if (auto saved = write_response_file(recovery->file, reply->body); !saved) {
    return fail(not_retried("Couldn't save the creation response privately", recovery_path));
  }
  if (reply->read_failed) {
    return fail(not_retried("Couldn't finish reading the creation response; the outcome is uncertain",
                            recovery_path));
  }
  if (reply->head.status != 201) {
    std::string message = "App creation returned HTTP " + std::to_string(reply->head.status);
    if (auto wait = retry_after_hint(reply->head.headers)) {
      message += "; wait at least " + *wait + " seconds before trying again";
    }
    return fail(not_retried(message, recovery_path));
  }
  if (reply->body.size() > kApiBodyLimit.max_bytes) {
    return fail(not_retried("The creation response was larger than expected", recovery_path));
  }
  auto document = parse_json_body(reply->body);
  if (!document) {
    return fail(not_retried("The creation response wasn't valid JSON", recovery_path));
  }

  // 8-9. The record and its summary, both checked against the gateway we asked.
  auto app = app_from_creation_reply(*document, gateway);
  if (!app) return fail(not_retried(app.error(), recovery_path));
  auto summary = app_summary(*document, *app);
  if (!summary) return fail(not_retried(summary.error(), recovery_path));

  // Saved: from here on the key is safe and the creation has succeeded.
  if (auto added = add_app(paths, *app); !added) {
    return fail(not_retried(added.error(), recovery_path));
  }

  // Selecting is a convenience; failing to select doesn't undo a saved app.
  bool selected = false;
  if (context) {
    if (write_selection(paths, *context, selection_key(*app))) {
      selected = true;
    } else {
      console.err("The app and key are saved, but session selection failed. Use keplux app info "
                  "--app " + app->app_id + "\n");
    }
  }

  // The recovery copy is no longer needed.
  recovery->file.reset();
  if (!remove_response_file(*recovery)) {
    console.err("The app is saved; a private recovery copy was also retained.\n");
  }
  return CreationResult{std::move(*app), std::move(*summary), selected};
}

std::string shell_single_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string next_steps_hint(const AppOptions& options, const StoredApp& app,
                            const std::optional<std::string>& context) {
  std::string hint;
  constexpr std::string_view kNamed = "named-";
  if (options.app || !context) {
    hint = " --app " + app.app_id;
  } else if (context->starts_with(kNamed)) {
    hint = " --session " + context->substr(kNamed.size());
  }
  if (app.base_url != kDefaultGatewayOrigin) {
    hint += " --base-url " + shell_single_quote(app.base_url);
  }
  return hint;
}

}  // namespace keplux
