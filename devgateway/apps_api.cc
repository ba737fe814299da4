#include "apps_api.h"

#include "app_view.h"
#include "platform/sha256.h"
#include "http_reply.h"
#include "keys.h"
#include "lifetime.h"

namespace keplux::devgw {
namespace {

constexpr int64_t kIdempotencyMemorySeconds = 24 * 3600;

std::string etag_for(int64_t revision) { return "\"" + std::to_string(revision) + "\""; }

nlohmann::json lifecycle_json(const Context& ctx, const AppRecord& app) {
  return {{"appId", app.app_id},
          {"canonicalUrl", canonical_url(app.app_id)},
          {"expiresAt", app.expires_at ? nlohmann::json(format_rfc3339(*app.expires_at))
                                       : nlohmann::json(nullptr)},
          {"revision", app.revision},
          {"schema", kAppSchema},
          {"state", app_state(ctx, app)}};
}

bool valid_idempotency_key(std::string_view key) {
  if (key.empty() || key.size() > 255) return false;
  for (char c : key) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// The requested change: a new lifetime, or none at all (expiresAt null).
struct LifetimeChange {
  std::optional<Lifetime> lifetime;
};

std::optional<LifetimeChange> parse_change(const nlohmann::json& body, std::string& problem) {
  bool has_in = body.contains("expiresIn");
  bool has_at = body.contains("expiresAt");
  if (body.size() != 1 || has_in == has_at) {
    problem = "Send either {\"expiresIn\": \"7d\"} or {\"expiresAt\": null}";
    return std::nullopt;
  }
  if (has_at) {
    if (!body.at("expiresAt").is_null()) {
      problem = "expiresAt can only be set to null (no scheduled expiration); use expiresIn for a time";
      return std::nullopt;
    }
    return LifetimeChange{};
  }
  if (!body.at("expiresIn").is_string()) {
    problem = "expiresIn must be a string such as \"7d\"";
    return std::nullopt;
  }
  Result<Lifetime> lifetime = parse_lifetime(body.at("expiresIn").get<std::string>());
  if (!lifetime) {
    problem = lifetime.error();
    return std::nullopt;
  }
  return LifetimeChange{*lifetime};
}

void lifecycle_patch(Context& ctx, Call& call, const AppRecord& app) {
  std::optional<nlohmann::json> body = read_json_object(call);
  if (!body) return;
  std::string idem_key = call.req.get_header_value("Idempotency-Key");
  bool has_idem = call.req.has_header("Idempotency-Key");
  if (has_idem && !valid_idempotency_key(idem_key)) {
    reply_error(call.res, 400, "invalid_idempotency_key",
                "Idempotency-Key must be 1 to 255 visible ASCII characters");
    return;
  }
  std::string if_match = call.req.get_header_value("If-Match");
  std::string fingerprint = sha256_hex(if_match + "\n" + body->dump());

  // Everything from here runs in one transaction so that two updates with the same revision
  // can't both pass the If-Match check, and a replayed key sees the recorded outcome.
  std::optional<IdempotencyRecord> outcome;
  std::string failure_code;
  std::string failure_message;
  int failure_status = 0;
  bool replay = false;
  Result<void> tx = ctx.store->transaction([&]() -> Result<void> {
    if (has_idem) {
      Result<std::optional<IdempotencyRecord>> seen = ctx.store->find_idempotency(app.app_id, idem_key);
      if (!seen) return fail(seen.error());
      if (*seen) {
        if ((*seen)->fingerprint != fingerprint) {
          failure_status = 422;
          failure_code = "idempotency_key_reused";
          failure_message = "That Idempotency-Key was already used for a different update";
          return {};
        }
        outcome = **seen;
        replay = true;
        return {};
      }
    }
    Result<std::optional<AppRecord>> current = ctx.store->find_app(app.app_id);
    if (!current) return fail(current.error());
    if (!*current) return fail("The app disappeared");
    AppRecord now_app = **current;
    if (if_match.empty()) {
      failure_status = 428;
      failure_code = "if_match_required";
      failure_message = "Send If-Match with the lifecycle ETag you read";
      return {};
    }
    if (if_match != etag_for(now_app.revision)) {
      failure_status = 409;
      failure_code = "revision_changed";
      failure_message = "The app's lifecycle changed since that ETag was read; read it again";
      return {};
    }
    std::string problem;
    std::optional<LifetimeChange> change = parse_change(*body, problem);
    if (!change) {
      failure_status = 400;
      failure_code = "invalid_lifetime";
      failure_message = problem;
      return {};
    }
    std::optional<int64_t> expires_at;
    if (change->lifetime) {
      Result<int64_t> at = expiry_after(ctx.now(), *change->lifetime);
      if (!at) {
        failure_status = 400;
        failure_code = "invalid_lifetime";
        failure_message = at.error();
        return {};
      }
      expires_at = *at;
    }
    now_app.expires_at = expires_at;
    now_app.revision += 1;
    if (Result<void> r = ctx.store->set_lifetime(app.app_id, expires_at, now_app.revision); !r) {
      return r;
    }
    IdempotencyRecord record;
    record.fingerprint = fingerprint;
    record.status = 200;
    record.body = lifecycle_json(ctx, now_app).dump() + "\n";
    record.etag = etag_for(now_app.revision);
    if (has_idem) {
      Result<void> saved = ctx.store->save_idempotency(app.app_id, idem_key, record, ctx.now(),
                                                       ctx.now() - kIdempotencyMemorySeconds);
      if (!saved) return saved;
    }
    outcome = record;
    return {};
  });
  if (!tx) {
    reply_error(call.res, 500, "store_failed", tx.error());
    return;
  }
  if (failure_status != 0) {
    reply_error(call.res, failure_status, failure_code, failure_message);
    return;
  }
  call.res.status = outcome->status;
  call.res.set_header("ETag", outcome->etag);
  call.res.set_header("Cache-Control", "no-store");
  if (replay) call.res.set_header("Idempotent-Replayed", "true");
  call.res.set_content(outcome->body, "application/json");
}

}  // namespace

void handle_health(Context&, Call& call) {
  reply_json(call.res, 200,
             {{"gateway", true},
              {"local", true},
              {"schemaVersion", kGatewaySchemaVersion},
              {"service", "keplux-dev-gateway"},
              {"version", "0.1.0"}});
}

void handle_create_app(Context& ctx, Call& call) {
  std::optional<nlohmann::json> body = read_json_object(call);
  if (!body) return;
  if (!body->contains("expiresIn") || !body->at("expiresIn").is_string()) {
    reply_error(call.res, 400, "invalid_lifetime", "Send {\"expiresIn\": \"30d\"} (hours h, days d or months mo)");
    return;
  }
  Result<Lifetime> lifetime = parse_lifetime(body->at("expiresIn").get<std::string>());
  if (!lifetime) {
    reply_error(call.res, 400, "invalid_lifetime", lifetime.error());
    return;
  }
  Result<int64_t> expires_at = expiry_after(ctx.now(), *lifetime);
  if (!expires_at) {
    reply_error(call.res, 400, "invalid_lifetime", expires_at.error());
    return;
  }

  AppRecord app;
  std::string key;
  Result<void> tx = ctx.store->transaction([&]() -> Result<void> {
    Result<int64_t> count = ctx.store->count_apps();
    if (!count) return fail(count.error());
    if (*count >= kMaxApps) return fail("This gateway already holds its limit of apps");
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string id = new_app_id();
      Result<std::optional<AppRecord>> existing = ctx.store->find_app(id);
      if (!existing) return fail(existing.error());
      if (!*existing) {
        app.app_id = id;
        break;
      }
    }
    if (app.app_id.empty()) return fail("Couldn't pick a fresh app ID");
    key = new_management_key(app.app_id);
    Sha256Digest digest = key_digest(key);
    app.key_digest.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
    app.created_at = ctx.now();
    app.expires_at = *expires_at;
    app.revision = 1;
    return ctx.store->insert_app(app);
  });
  if (!tx) {
    reply_error(call.res, 503, "not_created", tx.error());
    return;
  }
  nlohmann::json reply = app_json(ctx, app);
  reply["managementKey"] = key;
  reply_json(call.res, 201, reply);
}

void handle_app_details(Context& ctx, Call& call, const AppRecord& app) {
  reply_json(call.res, 200, app_json(ctx, app));
}

void handle_lifecycle(Context& ctx, Call& call, const AppRecord& app) {
  if (call.req.method == "GET" || call.req.method == "HEAD") {
    call.res.set_header("ETag", etag_for(app.revision));
    reply_json(call.res, 200, lifecycle_json(ctx, app));
    return;
  }
  if (call.req.method == "PATCH") {
    lifecycle_patch(ctx, call, app);
    return;
  }
  reply_method_not_allowed(call.res, "GET, PATCH");
}

}  // namespace keplux::devgw
