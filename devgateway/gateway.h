// The local development gateway as one object: it opens (or creates) its data directory,
// binds a loopback address, serves the gateway contract on its own threads, and stops
// cleanly. main.cc runs one; tests start them in-process on port 0.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "context.h"
#include "file_util.h"
#include "platform/result.h"

namespace keplux::devgw {

class LoopbackServer;
struct LoopRequest;
enum class LoopAnswer;

class Gateway {
 public:
  static Result<std::unique_ptr<Gateway>> start(GatewayOptions options);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // "http://127.0.0.1:43125/"
  const std::string& base_url() const { return base_url_; }
  uint16_t port() const { return ctx_->port; }
  const std::string& data_dir() const { return ctx_->data_dir; }
  Context& context() { return *ctx_; }

  // Ends open event streams and waiting relays, stops accepting, and waits for the workers.
  // A temporary data directory is removed afterwards.
  void stop();

 private:
  Gateway() = default;
  void dispatch(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader);
  void route(Call& call);
  bool loop_wants(std::string_view target);
  LoopAnswer serve_on_loop(LoopRequest& request);

  UniqueFd dir_lock_;  // held while this gateway uses the data directory
  std::unique_ptr<Context> ctx_;
  std::unique_ptr<LoopbackServer> server_;
  std::string base_url_;
  bool temporary_dir_ = false;
  bool stopped_ = false;
};

}  // namespace keplux::devgw
