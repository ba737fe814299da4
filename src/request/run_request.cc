// The request command as a list of passes: resolve the app, build and check the target, read
// the body, open the output file, send, sanitise, save, print. Everything that can be refused
// is refused before the request leaves the machine.
#include "request/run_request.h"

#include <chrono>

#include "app/app_trust.h"
#include "app/ensure_app.h"
#include "http/client.h"
#include "platform/output.h"
#include "request/redaction_response.h"
#include "request/request_args.h"
#include "request/request_files.h"
#include "request/request_print.h"
#include "request/request_target.h"
#include "store/storage_paths.h"

namespace keplux {
namespace {

constexpr BodyLimit kResponseLimit{kRequestBodyLimit, "The response body exceeds 64 MiB",
                                   "Couldn't finish reading the response body", true};

constexpr std::string_view kCaptureNotice =
    "Recognized credentials were hidden. Original response saved privately: ";

AppOptions app_options(const RequestOptions& options) {
  AppOptions app;
  app.base_url = options.base_url;
  app.session = options.session;
  app.app = options.app;
  app.json = options.json;
  return app;
}

Request build_request(const RequestOptions& options, std::string target, Header authorization,
                      std::optional<std::string> body) {
  Request request;
  request.method = options.method;
  request.url = std::move(target);
  // The user's headers in the order given; a name among them replaces the client's default of
  // that name (Accept, Cache-Control).
  for (const auto& [name, value] : options.headers) request.headers.push_back({name, value});
  request.headers.push_back(std::move(authorization));
  if (body) request.body = std::move(*body);
  return request;
}

Result<void> print_text(const RequestOptions& options, const SanitizedResponse& response) {
  if (options.include && !write_stdout(response_head_text(response))) {
    return fail("Couldn't write response headers");
  }
  if (!options.output && !write_stdout(response.display_body)) {
    return fail("Couldn't write the response");
  }
  if (response.capture_path) {
    write_stderr(std::string(kCaptureNotice) + response.capture_path->string() + "\n");
  }
  return {};
}

Result<void> print_json(const RequestOptions& options, const SanitizedResponse& response) {
  auto line = response_json_line(response, options.output);
  if (!line) return fail(line.error());
  if (!write_stdout(*line)) return fail("Couldn't write the response");
  return {};
}

}  // namespace

Result<void> run_request(const RequestOptions& options) {
  // The app: --app, else the session's selection; never a new one.
  auto app = ensure_app(app_options(options), /*allow_create=*/false);
  if (!app) return fail(app.error());
  auto paths = storage_paths();
  if (!paths) return fail(paths.error());

  // 2-3. The path again, then the one URL the key may go to.
  if (!validate_api_path(options.path)) return fail(std::string(kUnsafeApiPath));
  auto target = request_target(app->control, options.path);
  if (!target) return fail(target.error());
  auto authorization = bearer_authorization(*app);
  if (!authorization) return fail(authorization.error());

  // 4-5. The body, then the output file (which exists from here on, whatever happens next).
  auto body = read_request_body(options.data);
  if (!body) return fail(body.error());
  std::optional<UniqueFd> output;
  if (options.output) {
    auto created = create_output_file(*options.output);
    if (!created) return fail(created.error());
    output = std::move(*created);
  }

  // 6-7. Sent once; the answer read whole, up to 64 MiB.
  auto client = build_client(std::chrono::seconds(options.max_time));
  if (!client) return fail(client.error());
  const Request request =
      build_request(options, std::move(*target), std::move(*authorization), std::move(*body));
  // A HEAD answer's length describes a body that never comes.
  BodyLimit limit = kResponseLimit;
  limit.refuse_declared_length = request.method != "HEAD";
  auto response = client->fetch(request, limit);
  if (!response) return fail(std::move(response.error().message));

  // Credentials hidden; the untouched answer kept privately when anything was.
  ResponseHeaders received;
  received.reserve(response->headers.size());
  for (Header& h : response->headers) received.emplace_back(std::move(h.name), std::move(h.value));
  const auto status = static_cast<std::uint16_t>(response->status);
  auto sanitized = sanitize_response(status, received, std::move(response->body),
                                     app->management_key, *paths);
  if (!sanitized) return fail(sanitized.error());

  // 9-10. Saved, then shown.
  if (output) {
    if (auto done = finish_output_file(*output, sanitized->display_body); !done) return done;
  }
  auto printed = options.json ? print_json(options, *sanitized) : print_text(options, *sanitized);
  if (!printed) return printed;

  // Anything but 2xx fails the command, after the answer was shown.
  if (status < 200 || status > 299) {
    return fail("Request returned HTTP " + std::to_string(status) +
                "; it was not redirected or retried");
  }
  return {};
}

}  // namespace keplux
