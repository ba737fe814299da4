// The Origin relay with a scripted listener: ready, request, reply, cancel, time-out, and the
// statuses of the reply endpoint.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <set>
#include <vector>

#include "platform/ascii.h"
#include "platform/base64.h"
#include "support/gateway_harness.h"
#include "support/zip_builder.h"

namespace keplux::devgw {
namespace {

using nlohmann::json;
using test::GatewayHarness;
using test::ScriptedListener;
using test::TestApp;

GatewayOptions quick_relay() {
  GatewayOptions o;
  o.relay.reply_timeout = std::chrono::milliseconds(600);
  o.relay.cancelled_grace = std::chrono::milliseconds(200);
  o.keepalive_interval = std::chrono::milliseconds(200);
  return o;
}

// A listener with a single slot and a short queue, and replies given time to come.
GatewayOptions one_slot_relay(size_t queued) {
  GatewayOptions o = quick_relay();
  o.relay.max_in_flight_per_listener = 1;
  o.relay.max_queued = queued;
  o.relay.reply_timeout = std::chrono::milliseconds(5000);
  return o;
}

httplib::Result post_reply(GatewayHarness& h, const TestApp& app, const std::string& request_id,
                           const json& body) {
  return h.client()->Post(app.site + "api/origin10/requests/" + request_id + "/reply", app.auth(),
                          body.dump(), "application/json");
}

// Answers a relayed request with an empty 204; the gateway's status for the reply.
int answer_no_content(GatewayHarness& h, const TestApp& app, const test::SseEvent& request) {
  json reply = {{"bodyBase64", ""}, {"headers", json::array()},
                {"listenerId", request.data["listenerId"]}, {"status", 204}};
  return post_reply(h, app, request.data["requestId"], reply)->status;
}

// A public visit to `path` on the app's site, made on a thread of its own.
std::future<httplib::Result> visit(GatewayHarness& h, const TestApp& app, std::string path) {
  return std::async(std::launch::async,
                    [&h, &app, path] { return h.client()->Get(app.site + path); });
}

json reply_body(const std::string& listener, int status, const std::string& text) {
  return {{"bodyBase64", base64_encode(text)},
          {"headers", json::array({json::array({"content-type", "text/plain"}),
                                   json::array({"x-from", "listener"})})},
          {"listenerId", listener},
          {"status", status}};
}

TEST(Relay, ListenerAnswersAPublicRequest) {
  GatewayHarness h(quick_relay());
  TestApp app = h.create_app();
  ScriptedListener listener(h.port(), app);
  EXPECT_NE(listener.head.find("200"), std::string::npos) << listener.head;
  EXPECT_NE(listener.head.find("text/event-stream"), std::string::npos) << listener.head;
  std::optional<test::SseEvent> ready = listener.next();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->name, "ready");
  EXPECT_EQ(ready->data["appId"], app.id);
  EXPECT_EQ(ready->data["version"], "origin10.ready.v1");
  EXPECT_EQ(ready->data["canonicalUrl"], "http://127.0.0.1:" + std::to_string(h.port()) + app.site);
  std::string listener_id = ready->data["listenerId"];

  auto pending = std::async(std::launch::async, [&] {
    httplib::Headers headers = {{"X-Test", "1"}};
    return h.client()->Post(app.site + "tools/run?q=a%20b", headers, "payload", "text/plain");
  });
  std::optional<test::SseEvent> request = listener.next();
  ASSERT_TRUE(request);
  ASSERT_EQ(request->name, "request");
  json& e = request->data;
  EXPECT_EQ(e["appId"], app.id);
  EXPECT_EQ(e["listenerId"], listener_id);
  EXPECT_EQ(e["version"], "origin10.request.v1");
  EXPECT_EQ(e["method"], "POST");
  EXPECT_EQ(e["url"], "/tools/run?q=a%20b");
  EXPECT_EQ(e["bodyBase64"], base64_encode("payload"));
  bool saw_test_header = false;
  for (const json& pair : e["headers"]) {
    if (pair[0] == "x-test" && pair[1] == "1") saw_test_header = true;
    EXPECT_NE(pair[0], "remote_addr");
    EXPECT_NE(pair[0], "content-length");
    if (pair[0] == "host") {
      EXPECT_EQ(pair[1], app.host);
    }
  }
  EXPECT_TRUE(saw_test_header);

  std::string id = e["requestId"];
  auto accepted = post_reply(h, app, id, reply_body(listener_id, 201, "made"));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 202);
  EXPECT_EQ(accepted->body, "{\"accepted\":true,\"requestId\":\"" + id + "\"}\n");
  EXPECT_EQ(accepted->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(accepted->get_header_value("Cache-Control"), "no-store");
  auto result = pending.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 201);
  EXPECT_EQ(result->body, "made");
  EXPECT_EQ(result->get_header_value("x-from"), "listener");
  EXPECT_EQ(result->get_header_value("Content-Type"), "text/plain");

  // A second reply to the same request, or one for a request nobody made, is a conflict.
  EXPECT_EQ(post_reply(h, app, id, reply_body(listener_id, 200, "again"))->status, 409);
  EXPECT_EQ(post_reply(h, app, "req-unknown", reply_body(listener_id, 200, ""))->status, 409);
}

TEST(Relay, RepliesMustComeFromTheListenerThatGotTheRequest) {
  GatewayHarness h(quick_relay());
  TestApp app = h.create_app();
  ScriptedListener listener(h.port(), app);
  std::string listener_id = listener.next()->data["listenerId"];
  auto pending = visit(h, app, "x");
  std::optional<test::SseEvent> request = listener.next();
  ASSERT_TRUE(request);
  std::string id = request->data["requestId"];
  EXPECT_EQ(post_reply(h, app, id, reply_body("listener-other", 200, "no"))->status, 409);
  TestApp other = h.create_app();
  auto cross = h.client()->Post(other.site + "api/origin10/requests/" + id + "/reply", other.auth(),
                                reply_body(listener_id, 200, "no").dump(), "application/json");
  EXPECT_EQ(cross->status, 409);
  EXPECT_EQ(h.client()->Post(app.site + "api/origin10/requests/" + id + "/reply",
                             reply_body(listener_id, 200, "no").dump(), "application/json")->status,
            401);
  // A malformed reply is refused and the public request fails at once.
  json bad = reply_body(listener_id, 200, "x");
  bad["bodyBase64"] = "not base64!";
  EXPECT_EQ(post_reply(h, app, id, bad)->status, 400);
  EXPECT_EQ(pending.get()->status, 502);
}

TEST(Relay, InvalidReplyDocumentsAreRefused) {
  GatewayHarness h(quick_relay());
  TestApp app = h.create_app();
  ScriptedListener listener(h.port(), app);
  std::string listener_id = listener.next()->data["listenerId"];
  struct Case {
    const char* label;
    json body;
  };
  const std::vector<Case> cases = {
      {"status too small", {{"bodyBase64", ""}, {"headers", json::array()}, {"listenerId", listener_id}, {"status", 101}}},
      {"status as text", {{"bodyBase64", ""}, {"headers", json::array()}, {"listenerId", listener_id}, {"status", "200"}}},
      {"header with a line break", {{"bodyBase64", ""}, {"headers", json::array({json::array({"x", "a\r\nb"})})}, {"listenerId", listener_id}, {"status", 200}}},
      {"header name with a space", {{"bodyBase64", ""}, {"headers", json::array({json::array({"a b", "x"})})}, {"listenerId", listener_id}, {"status", 200}}},
      {"headers as object", {{"bodyBase64", ""}, {"headers", json::object()}, {"listenerId", listener_id}, {"status", 200}}},
      {"no listener", {{"bodyBase64", ""}, {"headers", json::array()}, {"status", 200}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(post_reply(h, app, "req-1", c.body)->status, 400);
  }
}

// Reply documents as texts: a member written twice counts as written last, the first problem
// found (status, then headers, then body) is the one told, and text that isn't one JSON object
// with a string listenerId is refused as such. A document that holds up finds nothing waiting
// under "req-1" (409).
TEST(Relay, ReplyDocumentTextsAreReadWholeAndCheckedInOrder) {
  GatewayHarness h(quick_relay());
  TestApp app = h.create_app();
  ScriptedListener listener(h.port(), app);
  const std::string id = "\"listenerId\":\"" + listener.next()->data["listenerId"].get<std::string>() + "\"";
  const std::string send = "Send {\"bodyBase64\", \"headers\", \"listenerId\", \"status\"} as JSON";
  const std::string status = "status must be an integer from 200 to 599";
  const std::string headers = "headers must be an array of at most 128 [name, value] pairs";
  const std::string pair = "every header must be a [name, value] pair of a valid name and value";
  const std::string body = "bodyBase64 must be standard Base64 with padding";
  auto pairs = [](int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + "[\"x-" + std::to_string(i) + "\",\"v\"]";
    return out + "]";
  };
  struct Case {
    std::string text;
    std::string problem;  // empty: the document holds up
  };
  const std::vector<Case> cases = {
      {"{\"bodyBase64\":\"aGk=\",\"headers\":[[\"a\",\"b\"]]," + id + ",\"status\":200}", ""},
      {" {\"status\":599,\"headers\":[]," + id + ",\"bodyBase64\":\"\",\"x\":{\"y\":[null,true]}}\n", ""},
      {"{\"status\":\"x\",\"status\":204,\"headers\":[]," + id + ",\"bodyBase64\":\"\"}", ""},
      {"{\"status\":204,\"status\":204.0,\"headers\":[]," + id + ",\"bodyBase64\":\"\"}", status},
      {"{\"status\":-1,\"headers\":[]," + id + ",\"bodyBase64\":\"\"}", status},
      {"{\"status\":600,\"headers\":[]," + id + ",\"bodyBase64\":\"\"}", status},
      {"{\"status\":18446744073709551616,\"headers\":[]," + id + ",\"bodyBase64\":\"\"}", status},
      {"{\"status\":2e2,\"headers\":[]," + id + ",\"bodyBase64\":\"\"}", status},
      {"{\"headers\":[]," + id + ",\"bodyBase64\":\"\"}", status},
      {"{\"status\":200,\"headers\":" + pairs(128) + "," + id + ",\"bodyBase64\":\"\"}", ""},
      {"{\"status\":200,\"headers\":" + pairs(129) + "," + id + ",\"bodyBase64\":\"\"}", headers},
      {"{\"status\":200,\"headers\":[[1]," + pairs(128).substr(1) + "," + id + ",\"bodyBase64\":\"\"}", headers},
      {"{\"status\":200,\"headers\":[[\"a b\",\"x\"]]," + id + ",\"bodyBase64\":5}", pair},
      {"{\"status\":200,\"headers\":[[\"a\",\"b\",\"c\"]]," + id + ",\"bodyBase64\":\"\"}", pair},
      {"{\"status\":200,\"headers\":[[\"a\"]]," + id + ",\"bodyBase64\":\"\"}", pair},
      {"{\"status\":200,\"headers\":[[\"a\",5]]," + id + ",\"bodyBase64\":\"\"}", pair},
      {"{\"status\":200,\"headers\":[[\"a\",\"b\"],\"c\"]," + id + ",\"bodyBase64\":\"\"}", pair},
      {"{\"status\":200,\"headers\":[[1]],\"headers\":[]," + id + ",\"bodyBase64\":\"\"}", ""},
      {"{\"status\":200,\"headers\":[],\"headers\":[[1]]," + id + ",\"bodyBase64\":\"\"}", pair},
      {"{\"status\":100,\"headers\":{}," + id + ",\"bodyBase64\":5}", status},
      {"{\"status\":200,\"headers\":{}," + id + ",\"bodyBase64\":5}", headers},
      {"{\"status\":200,\"headers\":[]," + id + "}", body},
      {"{\"status\":200,\"headers\":[]," + id + ",\"bodyBase64\":\"\",\"bodyBase64\":\"a\"}", body},
      {"{\"status\":200,\"headers\":[]," + id + ",\"listenerId\":1,\"bodyBase64\":\"\"}", send},
      {"{\"status\":200,\"headers\":[],\"bodyBase64\":\"\"}", send},
      {"{\"status\":200,\"headers\":[]," + id + ",\"bodyBase64\":\"\",\"x\":[1,]}", send},
      {"{\"status\":200,\"headers\":[]," + id + ",\"bodyBase64\":\"\"} x", send},
      {"{\"status\":200,\"headers\":[]," + id + ",\"bodyBase64\":\"\"}" + std::string(1, '\0'), send},
      {"[{\"status\":200,\"headers\":[]," + id + ",\"bodyBase64\":\"\"}]", send},
      {"{\"status\":200,\"headers\":[]," + id + ",\"bodyBase64\":\"\"", send},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = h.client()->Post(app.site + "api/origin10/requests/req-1/reply", app.auth(), c.text,
                              "application/json");
    ASSERT_TRUE(r);
    if (c.problem.empty()) {
      EXPECT_EQ(r->status, 409) << r->body;
      continue;
    }
    EXPECT_EQ(r->status, 400);
    json answer = json::parse(r->body, nullptr, false);
    EXPECT_EQ(answer.value("error", ""), "invalid_reply");
    EXPECT_EQ(answer.value("message", ""), c.problem);
  }
}

TEST(Relay, UnansweredRequestTimesOut) {
  GatewayHarness h(quick_relay());
  TestApp app = h.create_app();
  ScriptedListener listener(h.port(), app);
  listener.next();
  auto started = std::chrono::steady_clock::now();
  auto r = h.client()->Get(app.site + "never");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 504);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(600));
  std::optional<test::SseEvent> request = listener.next();
  ASSERT_TRUE(request);
  std::optional<test::SseEvent> cancel = listener.next();
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->name, "cancel");
  EXPECT_EQ(cancel->data["requestId"], request->data["requestId"]);
}

TEST(Relay, ReservedPathsAndNoListenerFallBackToTheSite) {
  GatewayHarness h(quick_relay());
  TestApp app = h.create_app();
  ASSERT_EQ(h.client()->Post(app.control + "/hosting", app.auth(),
                             test::build_zip({{"index.html", "published"}}), "application/zip")->status,
            200);
  EXPECT_EQ(h.client()->Get(app.site)->body, "published");
  {
    ScriptedListener listener(h.port(), app);
    listener.next();
    // Reserved paths never reach the listener, however they are spelled.
    for (std::string path : {"ws", "ws/x", ".well-known/keplux", "%61pi/x"}) {
      SCOPED_TRACE(path);
      EXPECT_EQ(h.client()->Get(app.site + path)->status, 404);
    }
    EXPECT_EQ(h.client()->Get(app.site + "api/anything")->status, 401);
    EXPECT_FALSE(listener.next(std::chrono::milliseconds(300)));
    // Keep-alive comments flow while the stream is idle.
    EXPECT_GT(listener.comments, 0);
  }
  // With the listener gone, the published site answers again.
  for (int i = 0; i < 50 && h.gateway->context().relay.has_listener(app.id); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(h.client()->Get(app.site)->body, "published");
}

TEST(Relay, ListenerLeavingFailsItsWaitingRequests) {
  GatewayHarness h(quick_relay());
  TestApp app = h.create_app();
  auto listener = std::make_unique<ScriptedListener>(h.port(), app);
  listener->next();
  auto pending = visit(h, app, "x");
  ASSERT_TRUE(listener->next());
  listener->disconnect();
  auto r = pending.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
}

TEST(Relay, ListenerIsNeverGivenMoreThanItsShare) {
  GatewayOptions o = quick_relay();
  o.relay.max_in_flight_per_listener = 2;
  o.relay.reply_timeout = std::chrono::milliseconds(1500);
  o.relay.queue_wait = std::chrono::milliseconds(0);
  GatewayHarness h(o);
  TestApp app = h.create_app();
  ScriptedListener listener(h.port(), app);
  listener.next();
  auto a = visit(h, app, "a");
  auto b = visit(h, app, "b");
  ASSERT_TRUE(listener.next());
  ASSERT_TRUE(listener.next());
  auto third = h.client()->Get(app.site + "c");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 503);
  EXPECT_EQ(third->get_header_value("Retry-After"), "1");
  a.get();
  b.get();
}

TEST(Relay, RequestBeyondTheShareWaitsForAFreeSlot) {
  GatewayHarness h(one_slot_relay(1));
  TestApp app = h.create_app();
  ScriptedListener listener(h.port(), app);
  listener.next();
  auto a = visit(h, app, "a");
  std::optional<test::SseEvent> first = listener.next();
  ASSERT_TRUE(first);
  auto b = visit(h, app, "b");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // b is queued, not refused
  // The queue is full: a third request holds no worker waiting, it is told to come back.
  auto c = h.client()->Get(app.site + "c");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, 503);
  ASSERT_EQ(answer_no_content(h, app, *first), 202);
  std::optional<test::SseEvent> second = listener.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data["url"], "/b");
  ASSERT_EQ(answer_no_content(h, app, *second), 202);
  EXPECT_EQ(a.get()->status, 204);
  EXPECT_EQ(b.get()->status, 204);
}

// A queued request is sent on by the reply that frees its slot; when its visitor then leaves,
// the listener hears of the cancel after the request, never before it, and a late reply is
// refused.
TEST(Relay, QueuedRequestSentOnByAReplyIsCancelledAfterItsEvent) {
  GatewayHarness h(one_slot_relay(RelayLimits{}.max_queued));
  TestApp app = h.create_app();
  ScriptedListener listener(h.port(), app);
  std::string listener_id = listener.next()->data["listenerId"];
  auto a = visit(h, app, "a");
  std::optional<test::SseEvent> first = listener.next();
  ASSERT_TRUE(first);
  test::RawConnection visitor(h.port());
  visitor.send("GET " + app.site + "b HTTP/1.1\r\nHost: " + h.host() + "\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // b is queued
  ASSERT_EQ(answer_no_content(h, app, *first), 202);
  std::optional<test::SseEvent> second = listener.next();
  ASSERT_TRUE(second);
  ASSERT_EQ(second->name, "request");
  EXPECT_EQ(second->data["url"], "/b");
  visitor.close();
  std::optional<test::SseEvent> cancel = listener.next(std::chrono::seconds(3));
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->name, "cancel");
  EXPECT_EQ(cancel->data["requestId"], second->data["requestId"]);
  EXPECT_EQ(post_reply(h, app, second->data["requestId"], reply_body(listener_id, 200, "late"))
                ->status,
            409);
  EXPECT_EQ(a.get()->status, 204);
}

// A queued request that a reply sent on no longer takes a place in the queue: the next
// visitor is queued, not told the listener is busy.
TEST(Relay, QueuedRequestSentOnLeavesItsPlaceInTheQueue) {
  GatewayHarness h(one_slot_relay(1));
  TestApp app = h.create_app();
  ScriptedListener listener(h.port(), app);
  listener.next();
  auto a = visit(h, app, "a");
  std::optional<test::SseEvent> first = listener.next();
  ASSERT_TRUE(first);
  auto b = visit(h, app, "b");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // b is queued
  ASSERT_EQ(answer_no_content(h, app, *first), 202);
  std::optional<test::SseEvent> second = listener.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data["url"], "/b");
  auto c = visit(h, app, "c");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(answer_no_content(h, app, *second), 202);
  std::optional<test::SseEvent> third = listener.next();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->data["url"], "/c");
  ASSERT_EQ(answer_no_content(h, app, *third), 202);
  EXPECT_EQ(a.get()->status, 204);
  EXPECT_EQ(b.get()->status, 204);
  EXPECT_EQ(c.get()->status, 204);
}

// Queued requests each hold a server worker, and so does the stream: the replies that free
// the slots must still find one, however few workers are asked for.
TEST(Relay, QueuedRequestsLeaveWorkersForTheReplies) {
  GatewayOptions o = one_slot_relay(3);
  o.threads = 1;
  o.relay.queue_wait = std::chrono::milliseconds(4000);
  GatewayHarness h(o);
  TestApp app = h.create_app();
  ScriptedListener listener(h.port(), app);
  listener.next();
  std::vector<std::future<httplib::Result>> visitors;
  for (const char* path : {"a", "b", "c", "d"}) visitors.push_back(visit(h, app, path));
  std::set<std::string> served;
  for (int i = 0; i < 4; ++i) {
    std::optional<test::SseEvent> request = listener.next();
    ASSERT_TRUE(request);
    ASSERT_EQ(request->name, "request");
    served.insert(request->data["url"].get<std::string>());
    ASSERT_EQ(answer_no_content(h, app, *request), 202);
  }
  EXPECT_EQ(served, (std::set<std::string>{"/a", "/b", "/c", "/d"}));
  for (auto& visitor : visitors) EXPECT_EQ(visitor.get()->status, 204);
}

// A cancelled request keeps its slot through the grace period; when that ends, nothing signals
// it, and the queued request must still get the slot.
TEST(Relay, SlotOfACancelledRequestGoesToTheQueueAfterItsGrace) {
  GatewayOptions o = quick_relay();
  o.relay.max_in_flight_per_listener = 1;
  o.relay.queue_wait = std::chrono::milliseconds(5000);
  GatewayHarness h(o);
  TestApp app = h.create_app();
  ScriptedListener listener(h.port(), app);
  listener.next();
  auto a = visit(h, app, "a");
  std::optional<test::SseEvent> first = listener.next();
  ASSERT_TRUE(first);
  auto b = visit(h, app, "b");
  EXPECT_EQ(a.get()->status, 504);
  std::optional<test::SseEvent> cancel = listener.next();
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->name, "cancel");
  std::optional<test::SseEvent> second = listener.next();
  ASSERT_TRUE(second);
  ASSERT_EQ(second->name, "request");
  EXPECT_EQ(second->data["url"], "/b");
  ASSERT_EQ(answer_no_content(h, app, *second), 202);
  EXPECT_EQ(b.get()->status, 204);
}

TEST(Relay, EventStreamNeedsAnActiveAppAndItsKey) {
  GatewayHarness h(quick_relay());
  TestApp app = h.create_app("1h");
  EXPECT_EQ(h.client()->Get(app.site + "api/origin10/events")->status, 401);
  h.now += 3600;
  EXPECT_EQ(h.client()->Get(app.site + "api/origin10/events", app.auth())->status, 409);
}

TEST(Relay, StoppingTheGatewayEndsStreamsCleanly) {
  GatewayHarness h(quick_relay());
  TestApp app = h.create_app();
  ScriptedListener listener(h.port(), app);
  listener.next();
  auto started = std::chrono::steady_clock::now();
  h.gateway->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_TRUE(listener.ended(std::chrono::seconds(2)));
}


// A public request is relayed by the server's accepting thread when it can be, or by a worker;
// a gateway with fault injection on keeps every request on the workers. Both must answer alike.
struct RelayWay {
  const char* what;
  bool workers_only;
};
constexpr RelayWay kRelayWays[] = {{"accepting thread", false}, {"workers", true}};

GatewayOptions relay_by(const RelayWay& way) {
  GatewayOptions o = quick_relay();
  o.faults_enabled = way.workers_only;
  return o;
}

// Where each comparison of the two paths starts: a gateway relaying one way, an app with its
// listener connected, and a visitor's connection.
struct RelayScene {
  explicit RelayScene(const RelayWay& way) : RelayScene(relay_by(way)) {}
  explicit RelayScene(const GatewayOptions& options)
      : h(options),
        app(h.create_app()),
        listener(h.port(), app),
        listener_id(listener.next()->data["listenerId"].get<std::string>()),
        visitor(h.port()) {}

  GatewayHarness h;
  TestApp app;
  ScriptedListener listener;
  std::string listener_id;
  test::RawConnection visitor;
};

// The raw answer on `conn` once its head has come (a moment collects the rest).
std::string raw_answer(test::RawConnection& conn) {
  std::string answer = conn.read_until("\r\n\r\n", std::chrono::seconds(10));
  // Nothing sends this: what came is returned when the moment is over.
  answer += conn.read_until("\r\n\r\n\r\n\r\n", std::chrono::milliseconds(300));
  if (conn.closed()) answer += "<closed>";
  return answer;
}

// A visitor may end its side of the connection once its requests are sent (a half-close, as
// HTTP allows): on either path each relayed request still gets the listener's answer, and the
// connection closes after the last. The gateway may first ask an HTTP/1.1 visitor with an
// interim 100 (Continue) whether it is still there; what counts is the answers that follow.
TEST(Relay, AVisitorThatEndsItsSideStillGetsItsAnswers) {
  struct Case {
    int requests;
    const char* version;
  };
  for (const Case& c : {Case{1, "HTTP/1.1"}, Case{2, "HTTP/1.1"}}) {
    for (const RelayWay& way : kRelayWays) {
      SCOPED_TRACE(std::to_string(c.requests) + " " + c.version + " by " + way.what);
      const int requests = c.requests;
      RelayScene s(way);
      std::string sent;
      for (int i = 0; i < requests; ++i) {
        sent += "GET " + s.app.site + "page-" + std::to_string(i) + " " + c.version + "\r\nHost: " +
                s.h.host() + "\r\n\r\n";
      }
      s.visitor.send(sent);
      s.visitor.end_sending();
      for (int i = 0; i < requests; ++i) {
        std::optional<test::SseEvent> request = s.listener.next();
        ASSERT_TRUE(request);
        ASSERT_EQ(request->name, "request");
        EXPECT_EQ(request->data["url"], "/page-" + std::to_string(i));
        // Time for the gateway to read the end of the visitor's side before the answer comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        json reply = reply_body(s.listener_id, 200, "answer-" + std::to_string(i));
        ASSERT_EQ(post_reply(s.h, s.app, request->data["requestId"], reply)->status, 202);
      }
      bool closed = false;
      std::string got = s.visitor.read_all(std::chrono::seconds(10), &closed);
      EXPECT_TRUE(closed);
      size_t at = 0;
      for (int i = 0; i < requests; ++i) {
        // Each answer comes whole, after its interim one if any.
        static const std::string kInterim = "HTTP/1.1 100 Continue\r\n\r\n";
        if (got.compare(at, kInterim.size(), kInterim) == 0) at += kInterim.size();
        ASSERT_EQ(got.compare(at, 13, "HTTP/1.1 200 "), 0) << got;
        std::string body = "answer-" + std::to_string(i);
        at = got.find("\r\n\r\n", at);
        ASSERT_NE(at, std::string::npos) << got;
        ASSERT_EQ(got.compare(at + 4, body.size(), body), 0) << got;
        at += 4 + body.size();
      }
      EXPECT_EQ(at, got.size()) << got;
    }
  }
}

// A visitor that closes its connection while its request waits has the request cancelled, on
// either path: an HTTP/1.1 one after the interim answer drew a reset, an HTTP/1.0 one (which may
// not be sent an interim answer) as soon as the end of its side is read.
TEST(Relay, PublicClientGoingAwaySendsCancel) {
  for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
    for (const RelayWay& way : kRelayWays) {
      SCOPED_TRACE(std::string(version) + " by " + way.what);
      // Replies may take far longer than the wait for the cancel: only the visitor's leaving
      // can bring it.
      GatewayOptions options = relay_by(way);
      options.relay.reply_timeout = std::chrono::seconds(60);
      RelayScene s(options);
      s.visitor.send("GET " + s.app.site + "slow " + version + "\r\nHost: " + s.h.host() +
                     "\r\n\r\n");
      std::optional<test::SseEvent> request = s.listener.next();
      ASSERT_TRUE(request);
      std::string id = request->data["requestId"];
      s.visitor.close();
      std::optional<test::SseEvent> cancel = s.listener.next(std::chrono::seconds(3));
      ASSERT_TRUE(cancel);
      EXPECT_EQ(cancel->name, "cancel");
      EXPECT_EQ(cancel->data["requestId"], id);
      // The late reply finds nothing waiting.
      EXPECT_EQ(post_reply(s.h, s.app, id, reply_body(s.listener_id, 200, "late"))->status, 409);
    }
  }
}

// The listener gets each field of the public request as it came, on either path: one with an
// empty value (HTTP allows it) too, in its place among others of its name, and a value with
// '%' in it undecoded (a cookie's escapes are the site's to read).
TEST(Relay, FieldsReachTheListenerAsTheyCame) {
  for (const RelayWay& way : kRelayWays) {
    SCOPED_TRACE(way.what);
    RelayScene s(way);
    s.visitor.send("GET " + s.app.site + "page HTTP/1.1\r\nHost: " + s.h.host() +
                   "\r\nX-Empty:\r\nX-Blank: \t \r\nX-Many: 1\r\nx-many:\r\nX-MANY: 2\r\n"
                   "Cookie: id=a%3Db; n=%E2%82%AC\r\nX-Plain: a+b\r\n\r\n");
    std::optional<test::SseEvent> request = s.listener.next();
    ASSERT_TRUE(request);
    std::vector<std::pair<std::string, std::string>> got;
    for (const json& pair : request->data["headers"]) {
      if (pair[0] != "host") got.emplace_back(pair[0], pair[1]);
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"cookie", "id=a%3Db; n=%E2%82%AC"},
        {"x-blank", ""},
        {"x-empty", ""},
        {"x-many", "1"},
        {"x-many", ""},
        {"x-many", "2"},
        {"x-plain", "a+b"},
    };
    EXPECT_EQ(got, expected) << request->data["headers"].dump();
    EXPECT_EQ(answer_no_content(s.h, s.app, *request), 202);
  }
}

// A query may hold '?' again (HTTP allows it there), and the listener gets the target as it
// came, on either path.
TEST(Relay, ATargetWithASecondQuestionMarkIsRelayedAsItCame) {
  for (const RelayWay& way : kRelayWays) {
    SCOPED_TRACE(way.what);
    RelayScene s(way);
    s.visitor.send("GET " + s.app.site + "page?next=/a?b=1&q=? HTTP/1.1\r\nHost: " +
                   s.h.host() + "\r\n\r\n");
    std::optional<test::SseEvent> request = s.listener.next();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->data["url"], "/page?next=/a?b=1&q=?");
    EXPECT_EQ(answer_no_content(s.h, s.app, *request), 202);
  }
}

// A chunked public request with trailer fields reaches the listener with its body, on either
// path, and the request after it on the connection is served as its own.
TEST(Relay, ChunkedBodyWithTrailerFieldsIsRelayed) {
  for (const RelayWay& way : kRelayWays) {
    SCOPED_TRACE(way.what);
    RelayScene s(way);
    const std::string host = "Host: " + s.h.host() + "\r\n";
    s.visitor.send("POST " + s.app.site + "upload HTTP/1.1\r\n" + host +
                   "Transfer-Encoding: chunked\r\n\r\n4\r\ndata\r\n0\r\nX-Sum: 1\r\n\r\n" +
                   "GET /api/ HTTP/1.1\r\n" + host + "\r\n");
    std::optional<test::SseEvent> request = s.listener.next();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->data["method"], "POST");
    EXPECT_EQ(request->data["bodyBase64"], base64_encode("data"));
    ASSERT_EQ(answer_no_content(s.h, s.app, *request), 202);
    std::string got = s.visitor.read_until("\"gateway\":true", std::chrono::seconds(10));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 204 ")) << got;
    EXPECT_NE(got.find("\r\n\r\nHTTP/1.1 200 "), std::string::npos) << got;
  }
}

TEST(Relay, AcceptingThreadAndWorkersSendTheSameAnswers) {
  struct Case {
    const char* what;
    std::string request_line;
    std::string extra;  // header lines and body
    json headers;
    int status;
    std::string body;
    std::string version = "HTTP/1.1";
  };
  json many_headers = json::array({json::array({"Content-Type", "text/html"})});
  for (const char* name : {"Set-Cookie", "x-b", "X-A", "set-cookie", "Vary", "x-b"}) {
    many_headers.push_back(json::array({name, std::string(name) + "-value"}));
  }
  const std::string page = "<p>" + std::string(3000, 'x') + "</p>";
  const Case cases[] = {
      {"own headers, hop-by-hop ones dropped", "GET /page?x=1", "",
       json::array({json::array({"Content-Type", "text/html"}), json::array({"X-A", "1"}),
                    json::array({"Connection", "close"}), json::array({"Transfer-Encoding", "chunked"}),
                    json::array({"Content-Length", "99"})}),
       201, "<p>made</p>"},
      {"no content type", "POST /form", "Content-Length: 4\r\n\r\ndata", json::array(), 200,
       std::string("\0\1\2", 3)},
      {"HEAD", "HEAD /file", "", json::array({json::array({"content-type", "text/plain"})}), 200,
       "abc"},
      {"OPTIONS", "OPTIONS /any", "", json::array({json::array({"Allow", "GET, OPTIONS"})}), 204,
       ""},
      {"DELETE with a body", "DELETE /item", "Content-Length: 2\r\n\r\nid", json::array(), 200,
       "gone"},
      {"client closes after", "GET /bye", "Connection: close\r\n", json::array(), 204, ""},
      {"a part of the body", "GET /file", "Range: bytes=1-2\r\n",
       json::array({json::array({"content-type", "text/plain"})}), 200, "abcdef"},
      {"compression offered", "GET /page", "Accept-Encoding: gzip, deflate, br\r\n",
       json::array({json::array({"Content-Type", "text/html"})}), 200, page},
      {"many fields each way", "GET /many?a=%20b&c",
       "User-Agent: test\r\nAccept: */*\r\nCookie: a=1; b=2\r\nx-many: 1\r\nX-Many: 2\r\n"
       "Accept-Language: en\r\nConnection: keep-alive\r\nConnection: close\r\n",
       many_headers, 200, "many"},
      {"HTTP/1.0", "GET /old", "", json::array(), 200, "old", "HTTP/1.0"},
      {"HTTP/1.0 kept alive", "GET /old", "Connection: Keep-Alive\r\n", json::array(), 200, "old",
       "HTTP/1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> answers;
    for (const RelayWay& way : kRelayWays) {
      SCOPED_TRACE(way.what);
      RelayScene s(way);
      std::string line = c.request_line;
      line.insert(line.find(' ') + 2, s.app.site.substr(1));
      std::string extra = c.extra.find("\r\n\r\n") == std::string::npos ? c.extra + "\r\n" : c.extra;
      s.visitor.send(line + " " + c.version + "\r\nHost: " + s.h.host() + "\r\n" + extra);
      std::optional<test::SseEvent> request = s.listener.next();
      ASSERT_TRUE(request);
      json reply = {{"bodyBase64", base64_encode(c.body)}, {"headers", c.headers},
                    {"listenerId", s.listener_id}, {"status", c.status}};
      ASSERT_EQ(post_reply(s.h, s.app, request->data["requestId"], reply)->status, 202);
      answers.push_back(raw_answer(s.visitor));
    }
    EXPECT_TRUE(answers[0].starts_with("HTTP/1.1 " + std::to_string(c.status))) << answers[0];
    EXPECT_EQ(answers[0], answers[1]);
  }
}

// A 204 or 304 answer ends with its head on either path, even when the listener sent a body
// with it: a client reads no body after such a head, so those bytes would be taken for the
// start of the answer to its next request.
TEST(Relay, AnswersWithoutContentEndWithTheirHead) {
  for (int status : {204, 304}) {
    for (const RelayWay& way : kRelayWays) {
      SCOPED_TRACE(std::to_string(status) + " by " + way.what);
      RelayScene s(way);
      const std::string host = "Host: " + s.h.host() + "\r\n\r\n";
      s.visitor.send("GET " + s.app.site + "page HTTP/1.1\r\n" + host + "GET /api/ HTTP/1.1\r\n" +
                     host);
      std::optional<test::SseEvent> request = s.listener.next();
      ASSERT_TRUE(request);
      json reply = {{"bodyBase64", base64_encode("stray")},
                    {"headers", json::array()}, {"listenerId", s.listener_id}, {"status", status}};
      ASSERT_EQ(post_reply(s.h, s.app, request->data["requestId"], reply)->status, 202);
      std::string got = s.visitor.read_until("\"gateway\":true", std::chrono::seconds(10));
      ASSERT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(status))) << got;
      size_t end = got.find("\r\n\r\n") + 4;
      EXPECT_TRUE(got.substr(end).starts_with("HTTP/1.1 200 ")) << got;
      EXPECT_EQ(got.find("stray"), std::string::npos) << got;
    }
  }
}

// The listener's answer goes out as it made it, on either path: it saw the request's Range
// and Accept-Encoding itself, so its answer is cut to a part or compressed already when it
// chose to; the gateway cutting or compressing it again breaks it.
TEST(Relay, AnswersGoOutAsTheListenerMadeThem) {
  struct Case {
    const char* what;
    std::string fields;  // of the public request
    json headers;        // of the reply
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"a part the listener cut", "Range: bytes=1-2\r\n",
       json::array({json::array({"content-type", "text/plain"}),
                    json::array({"content-range", "bytes 1-2/6"})}),
       206, "bc"},
      {"the whole to a range request", "Range: bytes=1-2\r\n",
       json::array({json::array({"content-type", "text/plain"})}), 200, "abcdef"},
      {"compressed by the listener", "Accept-Encoding: gzip\r\n",
       json::array({json::array({"content-type", "text/html"}),
                    json::array({"content-encoding", "gzip"})}),
       200, std::string("\x1f\x8b\x08\x00", 4) + std::string(200, 'z')},
      // A field line as long as a line may be, written without a space after its colon: the
      // answer must not depend on how the field looked on the wire.
      {"a longest field line", "Accept-Encoding:" + std::string(8174, 'a') + "\r\n",
       json::array({json::array({"content-type", "text/plain"})}), 200, "hello"},
      {"a longest Range line", "Range:items=" + std::string(8178, '1') + "\r\n",
       json::array({json::array({"content-type", "text/plain"})}), 200, "hello"},
  };
  for (const Case& c : cases) {
    for (const RelayWay& way : kRelayWays) {
      SCOPED_TRACE(std::string(c.what) + " by " + way.what);
      RelayScene s(way);
      s.visitor.send("GET " + s.app.site + "file HTTP/1.1\r\nHost: " + s.h.host() + "\r\n" +
                     c.fields + "\r\n");
      std::optional<test::SseEvent> request = s.listener.next();
      ASSERT_TRUE(request);
      json reply = {{"bodyBase64", base64_encode(c.body)}, {"headers", c.headers},
                    {"listenerId", s.listener_id}, {"status", c.status}};
      ASSERT_EQ(post_reply(s.h, s.app, request->data["requestId"], reply)->status, 202);
      std::string got = raw_answer(s.visitor);
      ASSERT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << got;
      size_t end = got.find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos) << got;
      std::string head = ascii_lowercase(got.substr(0, end + 2));
      EXPECT_TRUE(got.substr(end + 4) == c.body) << got;
      EXPECT_EQ(head.find("content-range:") == std::string::npos, c.status != 206) << got;
      EXPECT_EQ(head.find("content-range:"), head.rfind("content-range:")) << got;
      EXPECT_EQ(head.find("content-encoding:"), head.rfind("content-encoding:")) << got;
    }
  }
}

// A Range the gateway can't read (another unit, or bytes written wrong) is the listener's to
// judge: the request reaches it with the field as sent, on either path, and its answer goes out.
TEST(Relay, RangesTheGatewayCantReadAreRelayedUnchanged) {
  for (const char* range : {"items=0-5", "bytes=x-2"}) {
    for (const RelayWay& way : kRelayWays) {
      SCOPED_TRACE(std::string(range) + " by " + way.what);
      RelayScene s(way);
      s.visitor.send("GET " + s.app.site + "list HTTP/1.1\r\nHost: " + s.h.host() +
                     "\r\nRange: " + range + "\r\n\r\n");
      std::optional<test::SseEvent> request = s.listener.next(std::chrono::seconds(3));
      ASSERT_TRUE(request);
      EXPECT_TRUE(std::ranges::count(request->data["headers"], json::array({"range", range})) == 1)
          << request->data["headers"].dump();
      ASSERT_EQ(post_reply(s.h, s.app, request->data["requestId"],
                           reply_body(s.listener_id, 200, "items"))->status,
                202);
      std::string got = raw_answer(s.visitor);
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
      EXPECT_TRUE(got.ends_with("\r\n\r\nitems")) << got;
    }
  }
}

// Every way a relayed request can end without a reply, on either path: the client leaving
// (cancel sent, slot freed), no reply in time (504, cancel), the listener leaving (502), and
// the gateway stopping (stop returns, the client isn't left hanging).
TEST(Relay, UnansweredRequestsEndAlikeOnEitherPath) {
  for (const RelayWay& way : kRelayWays) {
    SCOPED_TRACE(way.what);
    GatewayOptions o = relay_by(way);
    o.relay.max_in_flight_per_listener = 1;
    GatewayHarness h(o);
    TestApp app = h.create_app();
    auto listener = std::make_unique<ScriptedListener>(h.port(), app);
    std::string listener_id = listener->next()->data["listenerId"];
    const std::string get = " HTTP/1.1\r\nHost: " + h.host() + "\r\n\r\n";
    {
      test::RawConnection leaving(h.port());
      leaving.send("GET " + app.site + "leaving" + get);
      std::optional<test::SseEvent> request = listener->next();
      ASSERT_TRUE(request);
      leaving.close();
      std::optional<test::SseEvent> cancel = listener->next(std::chrono::seconds(3));
      ASSERT_TRUE(cancel);
      EXPECT_EQ(cancel->name, "cancel");
      EXPECT_EQ(cancel->data["requestId"], request->data["requestId"]);
      EXPECT_EQ(post_reply(h, app, request->data["requestId"], reply_body(listener_id, 200, "late"))->status,
                409);
    }
    // The one slot comes back after the grace: the next request is relayed and times out.
    test::RawConnection waiting(h.port());
    waiting.send("GET " + app.site + "unanswered" + get);
    std::optional<test::SseEvent> request = listener->next();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->data["url"], "/unanswered");
    EXPECT_TRUE(raw_answer(waiting).starts_with("HTTP/1.1 504 "));
    std::optional<test::SseEvent> cancel = listener->next();
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->data["requestId"], request->data["requestId"]);

    std::this_thread::sleep_for(o.relay.cancelled_grace + std::chrono::milliseconds(100));
    test::RawConnection lost(h.port());
    lost.send("GET " + app.site + "lost" + get);
    ASSERT_TRUE(listener->next());
    listener->disconnect();
    std::string answer = raw_answer(lost);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 ")) << answer;

    ScriptedListener last(h.port(), app);
    last.next();
    test::RawConnection stopping(h.port());
    stopping.send("GET " + app.site + "stopping" + get);
    ASSERT_TRUE(last.next());
    auto started = std::chrono::steady_clock::now();
    h.gateway->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    bool closed = false;
    answer = stopping.read_all(std::chrono::seconds(10), &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 502 ")) << answer;
  }
}


// Requests waiting for the one slot, on either path: one past the queue's time is answered
// busy, one whose client leaves gives up its place, one left when the listener goes is
// answered by the published site.
TEST(Relay, QueuedRequestsEndAlikeOnEitherPath) {
  for (const RelayWay& way : kRelayWays) {
    SCOPED_TRACE(way.what);
    GatewayOptions o = relay_by(way);
    o.relay.max_in_flight_per_listener = 1;
    o.relay.queue_wait = std::chrono::milliseconds(1500);
    o.relay.reply_timeout = std::chrono::milliseconds(10000);
    GatewayHarness h(o);
    TestApp app = h.create_app();
    ASSERT_EQ(h.client()->Post(app.control + "/hosting", app.auth(),
                               test::build_zip({{"index.html", "published"}}), "application/zip")->status,
              200);
    auto listener = std::make_unique<ScriptedListener>(h.port(), app);
    std::string listener_id = listener->next()->data["listenerId"];
    auto get = [&](const std::string& path) {
      return "GET " + app.site + path + " HTTP/1.1\r\nHost: " + h.host() + "\r\n\r\n";
    };
    test::RawConnection a(h.port());
    a.send(get("a"));
    std::optional<test::SseEvent> first = listener->next();
    ASSERT_TRUE(first);

    test::RawConnection b(h.port());
    b.send(get("b"));
    std::string busy = raw_answer(b);
    EXPECT_TRUE(busy.starts_with("HTTP/1.1 503 ")) << busy;
    EXPECT_NE(busy.find("Retry-After: 1\r\n"), std::string::npos) << busy;

    {
      test::RawConnection c(h.port());
      c.send(get("c"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    test::RawConnection d(h.port());
    d.send(get("d"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(answer_no_content(h, app, *first), 202);
    EXPECT_TRUE(raw_answer(a).starts_with("HTTP/1.1 204 "));
    std::optional<test::SseEvent> second = listener->next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->data["url"], "/d");

    test::RawConnection e(h.port());
    e.send(get(""));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    listener->disconnect();
    EXPECT_TRUE(raw_answer(d).starts_with("HTTP/1.1 502 "));
    std::string site = raw_answer(e);
    EXPECT_TRUE(site.starts_with("HTTP/1.1 200 ")) << site;
    EXPECT_TRUE(site.ends_with("published")) << site;
  }
}

// A method the gateway serves no route for is refused the same way whichever thread meets the
// request: the accepting thread doesn't relay to the listener what a worker would refuse.
TEST(Relay, MethodsWithoutARouteAreRefusedAlikeOnEitherPath) {
  for (const char* method : {"TRACE", "PROPFIND"}) {
    SCOPED_TRACE(method);
    std::vector<std::string> status_lines;
    for (const RelayWay& way : kRelayWays) {
      SCOPED_TRACE(way.what);
      RelayScene s(way);
      s.visitor.send(std::string(method) + " " + s.app.site + "x HTTP/1.1\r\nHost: " +
                     s.h.host() + "\r\n\r\n");
      if (std::optional<test::SseEvent> request = s.listener.next(std::chrono::seconds(1))) {
        post_reply(s.h, s.app, request->data["requestId"],
                   reply_body(s.listener_id, 200, "relayed"));
      }
      std::string answer = raw_answer(s.visitor);
      status_lines.push_back(answer.substr(0, answer.find("\r\n")));
    }
    EXPECT_EQ(status_lines[0], status_lines[1]);
  }
}

// A relay with one listener for "app", whose `ready` has been read, and requests relayed to it
// as the accepting thread relays them (their events held for the next flush).
struct BatchedRelay {
  explicit BatchedRelay(RelayLimits limits = {}, std::optional<int64_t> end_after = std::nullopt)
      : relay(limits), listener(relay.connect("app", "http://gateway/", end_after)) {
    std::string ready = next_text().value_or("");
    const std::string marker = "\"listenerId\":\"";
    size_t at = ready.find(marker);
    EXPECT_NE(at, std::string::npos) << ready;
    if (at != std::string::npos) {
      at += marker.size();
      listener_id = ready.substr(at, ready.find('"', at) - at);
    }
  }
  ~BatchedRelay() {
    if (!listener) return;
    relay.stop_writing_directly(*listener);
    relay.disconnect(listener);
  }

  // Events are written straight to the stream, which answers `answer`; each write is kept.
  void write_directly(DirectWrite answer) {
    relay.write_directly(*listener, [this, answer](std::string_view events, bool) {
      writes.emplace_back(events);
      return answer;
    });
  }
  // Relays a GET of each path; their request IDs.
  std::vector<std::string> relay_gets(std::initializer_list<const char*> paths) {
    std::vector<std::string> ids;
    for (const char* path : paths) {
      RelayRequest request{"GET", path, {}, ""};
      ids.push_back(
          relay.relay_async("app", request, [](RelayOutcome, RelayReply) {}, true).value()
              .request_id);
    }
    return ids;
  }
  // What the stream's own thread would write now.
  std::optional<std::string> next_text() {
    return relay.next_stream_text(*listener, std::chrono::milliseconds(0));
  }

  Relay relay;
  std::shared_ptr<Listener> listener;
  std::string listener_id;
  std::vector<std::string> writes;
};

// Request events held back for a batch go out at the flush, in their order and in one write
// when the stream takes them; otherwise each is queued on its own for the stream's thread, and
// a cancel never overtakes the event of its request.
TEST(RelayBatch, HeldEventsGoOutTogetherInOrderAndBeforeTheirCancels) {
  struct Case {
    const char* name;
    DirectWrite answer;      // the stream's answer to the flush's write
    bool client_leaves;      // the second request's client leaves before the flush
  };
  const Case cases[] = {
      {"written", DirectWrite::kWritten, false},
      {"no room", DirectWrite::kNotNow, false},
      {"written, then cancelled", DirectWrite::kWritten, true},
      {"no room, then cancelled", DirectWrite::kNotNow, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchedRelay s;
    ASSERT_TRUE(s.listener);
    s.write_directly(c.answer);
    std::vector<std::string> ids = s.relay_gets({"/a", "/b"});
    if (c.client_leaves) s.relay.client_gone(ids[1]);
    EXPECT_TRUE(s.writes.empty()) << "nothing goes out before the flush";
    // What reaches the listener, in order: what the stream's thread writes before the flush,
    // the flush's own write (when taken), then what the stream's thread writes after it.
    std::string seen = *s.next_text();
    s.relay.flush_batched();
    ASSERT_EQ(s.writes.size(), 1u);
    if (c.answer == DirectWrite::kWritten) seen += s.writes[0];
    seen += *s.next_text();
    size_t a = seen.find("\"requestId\":\"" + ids[0]);
    size_t b = seen.find("\"requestId\":\"" + ids[1]);
    size_t cancel = seen.find("event: cancel");
    ASSERT_NE(a, std::string::npos) << seen;
    ASSERT_NE(b, std::string::npos) << seen;
    EXPECT_LT(a, b) << seen;
    EXPECT_EQ(seen.find("event: request", b), std::string::npos) << "each event once: " << seen;
    if (c.client_leaves) {
      ASSERT_NE(cancel, std::string::npos) << seen;
      EXPECT_GT(cancel, b) << seen;
      EXPECT_NE(seen.find(ids[1], cancel), std::string::npos) << seen;
    } else {
      EXPECT_EQ(cancel, std::string::npos) << seen;
    }
  }
}

// A reply that frees its slot for a queued request: on the accepting thread (batched) that
// request's event is held for the turn's flush like the turn's own, still ahead of its cancel;
// elsewhere it is written at once.
TEST(RelayBatch, AQueuedRequestLetGoByAReplyGoesOutWithTheBatch) {
  struct Case {
    const char* name;
    bool batched;
    bool client_leaves;  // the queued request's client leaves before the flush
  };
  const Case cases[] = {
      {"batched", true, false},
      {"batched, then cancelled", true, true},
      {"not batched", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayLimits limits;
    limits.max_in_flight_per_listener = 1;
    BatchedRelay s(limits);
    ASSERT_TRUE(s.listener);
    s.write_directly(DirectWrite::kWritten);
    std::vector<std::string> ids = s.relay_gets({"/a", "/b"});
    s.relay.flush_batched();
    ASSERT_EQ(s.writes.size(), 1u);
    ASSERT_EQ(s.writes[0].find(ids[1]), std::string::npos) << "the second waits for the slot";
    s.writes.clear();

    ASSERT_TRUE(s.relay.deliver_reply("app", ids[0], s.listener_id, RelayReply{200, {}, "ok"},
                                      nullptr, c.batched));
    if (c.batched) {
      EXPECT_TRUE(s.writes.empty()) << "held until the flush";
      if (c.client_leaves) s.relay.client_gone(ids[1]);
      s.relay.flush_batched();
    }
    ASSERT_EQ(s.writes.size(), 1u);
    EXPECT_NE(s.writes[0].find(ids[1]), std::string::npos) << s.writes[0];
    std::string later = *s.next_text();
    if (c.client_leaves) {
      EXPECT_NE(later.find("event: cancel"), std::string::npos) << later;
      EXPECT_NE(later.find(ids[1]), std::string::npos) << later;
    } else {
      EXPECT_EQ(later.find("event: cancel"), std::string::npos) << later;
    }
  }
}

// A stream that ends after a number of events (fault injection) counts held events one by one.
TEST(RelayBatch, AStreamEndingAfterSomeEventsCountsEachHeldEvent) {
  BatchedRelay s(RelayLimits{}, 2);
  ASSERT_TRUE(s.listener);
  std::vector<std::string> ids = s.relay_gets({"/a", "/b"});
  s.relay.flush_batched();
  std::optional<std::string> last = s.next_text();
  ASSERT_TRUE(last);
  EXPECT_NE(last->find(ids[0]), std::string::npos) << *last;
  EXPECT_EQ(last->find(ids[1]), std::string::npos) << *last;
  EXPECT_FALSE(s.next_text());
}

}  // namespace
}  // namespace keplux::devgw
